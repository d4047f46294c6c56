// What the Windows service tests share: an owned handle of the service
// control manager and the folder the test program runs from.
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

}  // namespace kirv::testing
