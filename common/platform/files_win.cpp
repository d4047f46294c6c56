// Files on Windows: share modes for "in use", volume serial and file index
// for identity, and the real creation times the file system keeps.
#include "common/platform/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "common/platform/wide_path_win.h"

namespace kirv::platform {
namespace {

// Seconds from the Windows epoch (1601) to the Unix one (1970).
constexpr int64_t kEpochOffsetSeconds = 11644473600;

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as
  // no arguments are passed for them.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A code the system has no text for still gives a readable reason, for example "error 1234".
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  if (text != nullptr) LocalFree(text);
  // System messages end in a line break, which would split the line the reason is printed in.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return Narrow(message);
}

SysTime ToSysTime(const FILETIME& ft) {
  // A FILETIME counts steps of 100 nanoseconds since 1601 in two 32-bit halves. The Unix epoch is
  // 116444736000000000 steps; that is 11644473600 seconds, so subtracting the offset gives exactly
  // 0.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const auto since_1601 = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(static_cast<int64_t>(ticks));
  return SysTime(std::chrono::duration_cast<SysTime::duration>(since_1601 - std::chrono::seconds(kEpochOffsetSeconds)));
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  // The index is unique only within one volume, so the serial number goes with it; its two halves
  // are joined into one 64-bit number.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A handle of a regular file at `path` itself: never a link or other reparse
// point there, nor a folder or device. INVALID_HANDLE_VALUE with the reason
// in `error` otherwise; `code` is the system's error.
HANDLE OpenRegular(const std::string& path, DWORD access, DWORD share, DWORD disposition, std::string& error,
                   DWORD& code) {
  // OPEN_REPARSE_POINT opens a link itself instead of its target, so the attribute check below can
  // see and refuse it. The null security attributes keep child processes from inheriting the
  // handle.
  HANDLE h = CreateFileW(Widen(path).c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    error = ErrorText(code);
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The type check comes first and rules out pipes and consoles, which have no file information to
  // ask for.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    // A fixed code is set because the refusal may come from the attributes, with no failed system
    // call behind it. It differs from a sharing violation, so AppendFile::Open reports kFailed and
    // not kInUse.
    code = ERROR_INVALID_PARAMETER;
    error = ErrorText(code);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The file information of the name `path` itself, or (follow) of what a link
// there leads to.
bool InfoOf(const std::string& path, BY_HANDLE_FILE_INFORMATION& info, bool follow = false) {
  // Without BACKUP_SEMANTICS, CreateFileW opens no folders, and this function must answer for any
  // name.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // Asking for attributes only, and sharing everything, lets this succeed on a day file that an
  // AppendFile holds open.
  HANDLE h =
      CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok;
}

bool HandleIdentity(HANDLE h, FileIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  // A closed object passes INVALID_HANDLE_VALUE here, so callers need no check of their own.
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return false;
  id = IdentityOf(info);
  return true;
}

}  // namespace

struct AppendFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() { Close(); }

AppendFile::OpenResult AppendFile::Open(const std::string& path, std::string& error) {
  Close();
  // Others may read the file and rename or delete it (the roll-over of a
  // file another process holds), but never write it while it is open here:
  // that share mode is what "in use" means.
  DWORD code = 0;
  // FILE_APPEND_DATA without the right to write data makes each write land at the file's end, with
  // no seeking. SYNCHRONIZE is needed for ordinary blocking writes. OPEN_ALWAYS creates a missing
  // file and keeps the content of an existing one.
  HANDLE h = OpenRegular(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_ALWAYS, error, code);
  if (h == INVALID_HANDLE_VALUE) {
    // A sharing violation means that some other handle conflicts with the access or sharing asked
    // for here, as a second AppendFile on the same file does.
    return code == ERROR_SHARING_VIOLATION ? OpenResult::kInUse : OpenResult::kFailed;
  }
  impl_->handle = h;
  return OpenResult::kOpened;
}

bool AppendFile::IsOpen() const { return impl_->handle != INVALID_HANDLE_VALUE; }

bool AppendFile::Write(const char* data, size_t size, std::string& error) {
  if (!IsOpen()) {
    error = "no log file open";
    return false;
  }
  while (size > 0) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5. The loop advances by what was really written.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(impl_->handle, data, chunk, &written, nullptr)) {
      error = ErrorText(GetLastError());
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool AppendFile::Identity(FileIdentity& id) const { return HandleIdentity(impl_->handle, id); }

bool AppendFile::SizeAndWriteTime(uint64_t& size, SysTime& written) const {
  BY_HANDLE_FILE_INFORMATION info{};
  // Asks the handle and not the name, so a renamed file still answers. Both outputs stay untouched
  // on failure.
  if (!IsOpen() || !GetFileInformationByHandle(impl_->handle, &info)) return false;
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  written = ToSysTime(info.ftLastWriteTime);
  return true;
}

void AppendFile::Close() {
  if (IsOpen()) CloseHandle(impl_->handle);
  // Resetting the handle makes a repeated Close harmless; a stale value could otherwise close an
  // unrelated handle that reuses the number.
  impl_->handle = INVALID_HANDLE_VALUE;
}

struct FollowedFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

FollowedFile::FollowedFile() : impl_(std::make_unique<Impl>()) {}
FollowedFile::~FollowedFile() { Close(); }

bool FollowedFile::Open(const std::string& path) {
  Close();
  // Sharing writing and deleting lets the writer go on and roll the file
  // over (rename it) while it is read here.
  impl_->handle = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return IsOpen();
}

bool FollowedFile::IsOpen() const { return impl_->handle != INVALID_HANDLE_VALUE; }

ptrdiff_t FollowedFile::Read(char* data, size_t size) {
  DWORD got = 0;
  // The cap keeps the size within ReadFile's 32-bit length. A larger request simply gets fewer
  // bytes, which the caller must expect anyway.
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  // At the file's present end ReadFile succeeds with a count of 0, so -1 is left for errors and a
  // closed object.
  if (!IsOpen() || !ReadFile(impl_->handle, data, chunk, &got, nullptr)) return -1;
  return static_cast<ptrdiff_t>(got);
}

bool FollowedFile::Identity(FileIdentity& id) const { return HandleIdentity(impl_->handle, id); }

void FollowedFile::Close() {
  if (IsOpen()) CloseHandle(impl_->handle);
  impl_->handle = INVALID_HANDLE_VALUE;
}

bool IdentityOfPath(const std::string& path, FileIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  // Passes true to follow links; NameIsFile keeps the default and examines the name itself.
  if (!InfoOf(path, info, true)) return false;
  id = IdentityOf(info);
  return true;
}

bool NameIsFile(const std::string& path, const FileIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  return InfoOf(path, info) && IdentityOf(info) == id;
}

bool PathExists(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsRegularFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsPlainFolder(const std::string& path, const std::string& name) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  constexpr DWORD kFurther =
      FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
  // One of these attributes is enough to refuse the folder, as is a leading dot, which Windows
  // itself does not treat as hidden.
  return name[0] != '.' && (attributes & kFurther) == 0;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(Widen(path).c_str()) != 0; }

bool RenameFile(const std::string& from, const std::string& to, std::string& error) {
  // Without REPLACE_EXISTING an existing target would make the call fail. Copying is not allowed
  // for, so a move to another volume fails too and comes back with its reason.
  if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  error = ErrorText(GetLastError());
  return false;
}

std::optional<std::vector<std::string>> FolderNames(const std::string& folder) {
  std::string pattern = folder;
  if (pattern.empty() || (pattern.back() != '/' && pattern.back() != '\\')) pattern.push_back('/');
  pattern.push_back('*');
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(Widen(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    // An empty folder still has "." and ".."; nothing found means no folder.
    return std::nullopt;
  }
  std::vector<std::string> names;
  // FindFirstFileW has already delivered the first entry, so the body must run once before
  // FindNextFileW is asked.
  do {
    const std::string name = Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

std::optional<FileTimes> ReadFileTimes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FileTimes times;
  times.created = ToSysTime(data.ftCreationTime);
  times.written = ToSysTime(data.ftLastWriteTime);
  times.accessed = ToSysTime(data.ftLastAccessTime);
  return times;
}

FILE* OpenReadStream(const std::string& path, std::string& error) {
  DWORD code = 0;
  // Sharing writing and deleting lets this open a file that another handle is still writing, and
  // lets others rename it meanwhile.
  HANDLE h = OpenRegular(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                         error, code);
  // OpenRegular has already put the reason in the error text.
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // From here on the descriptor owns the handle: _close releases both. Until this call succeeds,
  // CloseHandle is the way to release it, and after it only _close or fclose may be used. Binary
  // mode prevents line-end translation.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    error = "cannot take the file into the C runtime";
    return nullptr;
  }
  FILE* stream = _fdopen(fd, "rb");
  if (stream == nullptr) {
    _close(fd);
    error = "cannot open a stream on the file";
  }
  return stream;
}

int OpenWriteDescriptor(const std::string& path, std::string& error) {
  DWORD code = 0;
  // CREATE_ALWAYS empties an existing file. Others may read while it is being written, but no
  // second writer can open it.
  HANDLE h = OpenRegular(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, error, code);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    error = "cannot take the file into the C runtime";
  }
  // Returns -1 when the runtime took no descriptor; otherwise the caller owns it and releases it
  // through CloseDescriptor or whatever it hands it to.
  return fd;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) _close(fd);
}

}  // namespace kirv::platform
