// The settings file's facts from a handle opened for its attributes alone
// (no read of its content), and its access list.
#include <windows.h>

#include "common/platform/file_changers_win.h"
#include "common/platform/settings_file.h"
#include "common/platform/wide_path_win.h"

namespace kirv::platform {

// Reads type and size through a short-lived handle, then asks UntrustedFileWriter about the access
// list by path, once that handle is closed.
bool ExamineSettingsFile(const std::string& path, SettingsFileFacts& facts, std::string& error) {
  facts = SettingsFileFacts{};
  const std::wstring wide = Widen(path);
  // Backup semantics let a directory open too, so it is reported as existing but not regular
  // rather than as an error. Sharing everything keeps this handle from blocking other programs'
  // reads, writes or deletes.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
    error = "error " + std::to_string(code);
    return false;
  }
  facts.exists = true;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  const bool read = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!read) {
    error = "error " + std::to_string(GetLastError());
    return false;
  }
  facts.regular = disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // Widened before the shift, as the high half is only 32 bits: high 1 and low 5 give 4294967301.
  facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  std::string security_error;
  facts.writers = UntrustedFileWriter(path, security_error);
  // On this failure exists, regular and size are already filled in, so only the return value
  // tells.
  if (!security_error.empty()) {
    error = security_error;
    return false;
  }
  return true;
}

}  // namespace kirv::platform
