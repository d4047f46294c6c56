// What the Windows service tests share: an owned handle of the service
// control manager, a service's state and the wait for one, the stations'
// clock in the service's zone, the folder the test program runs from and
// the folder the services under test are installed from.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "common/platform/wide_path_win.h"
#include "tests/support/wait_until.h"

namespace kirv::testing {

struct ScHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
// A service control manager or service handle, closed when it goes.
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// The service `name` with every access right; empty when not registered.
inline ScHandle OpenNamedService(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  return ScHandle(OpenServiceW(scm.get(), platform::Widen(name).c_str(), SERVICE_ALL_ACCESS));
}

inline DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

inline bool WaitForState(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return WaitUntil([&] { return StateOf(service) == state; }, limit);
}

// The stations' protocol clock as a station in the service's own time zone
// keeps it: its local wall clock read as UTC, less the 8 hours of China
// Standard Time. (Equal to UTC where the machine is on China Standard Time.)
inline int64_t LocalStationClockMs() {
  const int64_t utc_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::time_t now = static_cast<std::time_t>(utc_ms / 1000);
  std::tm wall{};
  localtime_s(&wall, &now);
  return (static_cast<int64_t>(_mkgmtime(&wall)) - 8 * 3600) * 1000 + utc_ms % 1000;
}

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
