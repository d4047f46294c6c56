// Whether the executable may be registered: the service runs as the local
// system account, so whoever could replace the executable, plant a library
// beside it or rename a folder on its path could run code as the system.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/platform/file_changers_win.h"
#include "common/platform/service_install_win.h"
#include "common/platform/wide_path_win.h"

namespace kirv::platform {
namespace {

// Rights that let their holder change what the SCM starts. On the
// executable: its content, its security, or the file itself. On its folder
// also adding a file (a library there is loaded before the system's) and
// removing one. On every folder above: renaming or removing what it holds,
// or its security. Creating a new subfolder in an upper folder (every user
// may, in C:\) changes nothing on the path.
constexpr ACCESS_MASK kTakeOver = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL;
constexpr ACCESS_MASK kChangeExecutable = kTakeOver | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;
constexpr ACCESS_MASK kChangeOwnFolder = kTakeOver | FILE_ADD_FILE | FILE_DELETE_CHILD | GENERIC_WRITE;
constexpr ACCESS_MASK kChangeUpperFolder = kTakeOver | FILE_DELETE_CHILD;

// The system's service installer of components (TrustedInstaller).
const wchar_t* const kTrustedInstallerSid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return Narrow(text);
}

// The accounts that may change the executable and its path: the system,
// the administrators, TrustedInstaller and the installing user (an
// administrator, or the SCM would refuse the install anyway).
class TrustedAccounts {
 public:
  TrustedAccounts() {
    AddWellKnown(WinLocalSystemSid);
    AddWellKnown(WinBuiltinAdministratorsSid);
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(kTrustedInstallerSid, &sid)) {
      std::unique_ptr<void, LocalFreer> owned(sid);
      Add(sid);
    }
    AddTokenUser();
  }

  bool Contains(PSID sid) const {
    for (const auto& trusted : sids_) {
      if (EqualSid(const_cast<BYTE*>(trusted.data()), sid)) return true;
    }
    return false;
  }

 private:
  void Add(PSID sid) {
    const auto* bytes = static_cast<const BYTE*>(sid);
    sids_.emplace_back(bytes, bytes + GetLengthSid(sid));
  }

  void AddWellKnown(WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (CreateWellKnownSid(type, nullptr, sid, &size)) Add(sid);
  }

  void AddTokenUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      Add(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    CloseHandle(token);
  }

  std::vector<std::vector<BYTE>> sids_;
};

// Who besides the trusted accounts may use `rights` on the file or folder
// at `path`; empty when no one. Deny entries are not weighed: an allow entry
// that a deny entry cancels still refuses, which errs on the safe side.
std::string OtherChangers(const std::wstring& path, ACCESS_MASK rights, const TrustedAccounts& trusted,
                          std::string& error) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code =
      GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    error = "cannot examine " + Narrow(path) + " (error " + std::to_string(code) + ")";
    return std::string();
  }
  std::unique_ptr<void, LocalFreer> owned(descriptor);
  // The owner may always rewrite the access list.
  if (owner != nullptr && !trusted.Contains(owner)) return "its owner " + SidText(owner);
  if (dacl == nullptr) return "everyone (no access list)";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // An inherit-only entry applies to what is created inside, not here.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & rights) != 0 && !trusted.Contains(sid)) return SidText(sid);
  }
  return std::string();
}

}  // namespace

std::string UntrustedFileWriter(const std::string& path, std::string& error) {
  std::filesystem::path file(Widen(path));
  file.make_preferred();
  return OtherChangers(file.wstring(), kChangeExecutable, TrustedAccounts(), error);
}

std::string ScmInstallRefusal(const std::string& executable) {
  std::filesystem::path path(Widen(executable));
  path.make_preferred();
  if (!path.is_absolute()) return "the executable's path is not absolute";
  const TrustedAccounts trusted;
  ACCESS_MASK rights = kChangeExecutable;
  for (int level = 0;; ++level) {
    std::string error;
    const std::string who = OtherChangers(path.wstring(), rights, trusted, error);
    if (!error.empty()) return error;
    if (!who.empty()) {
      return Narrow(path.wstring()) + " can be changed by " + who +
             "; the executable and every folder above it must be changeable by the system and administrators alone";
    }
    if (path == path.root_path() || !path.has_relative_path()) return std::string();
    path = path.parent_path();
    rights = level == 0 ? kChangeOwnFolder : kChangeUpperFolder;
  }
}

}  // namespace kirv::platform
