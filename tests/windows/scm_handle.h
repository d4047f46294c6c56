// What the Windows service tests share: an owned handle of the service
// control manager, the folder the test program runs from and the folder
// the services under test are installed from.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

namespace kirv::testing {

struct ScHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
// A service control manager or service handle, closed when it goes.
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// The folder of the running test program.
inline std::filesystem::path ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n)).parent_path();
}

// A folder of `program`'s own on the system drive, made if missing, for the
// services it installs. The install refuses an executable below a folder
// others could change, and the build folder may lie below one (a clone in
// /tmp, which Wine shows as changeable by everyone). Under Wine C:\ is the
// prefix's own drive_c, with no folder above it.
inline std::filesystem::path ServiceTestFolder(const std::string& program) {
  const std::filesystem::path folder = std::filesystem::path(L"C:\\kirv-tests") / program;
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace kirv::testing
