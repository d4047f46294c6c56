// Registering the service with the service control manager and removing it.
#include "common/platform/service_install_win.h"

#include <windows.h>
#include <winsvc.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/platform/process.h"
#include "common/platform/wide_path_win.h"
#include "common/text.h"

namespace kirv::platform {
namespace {

struct ScHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

std::string SystemError(const char* what, DWORD code = GetLastError()) {
  return std::string(what) + " (error " + std::to_string(code) + ")";
}

// The SCM's form of a dependency list: names separated and ended by NUL,
// one more NUL at the end; an empty list is two NULs (which also clears an
// existing list on a reinstall).
std::wstring DependencyList(const std::vector<std::string>& names) {
  std::wstring list;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    list += Widen(name);
    list.push_back(L'\0');
  }
  list.push_back(L'\0');
  list.push_back(L'\0');
  return list;
}

bool SetDescription(SC_HANDLE service, const std::string& description, std::string& error) {
  std::wstring text = Widen(description);
  SERVICE_DESCRIPTIONW info{text.data()};
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return true;
  error = SystemError("cannot set the service description");
  return false;
}

// Restart after every failure; the flag makes an end with an error code
// count as a failure too, not only a crash.
bool SetRecovery(SC_HANDLE service, const ScmServiceSettings& settings, std::string& error) {
  SC_ACTION restart{SC_ACTION_RESTART, static_cast<DWORD>(settings.restart_delay.count() * 1000)};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = static_cast<DWORD>(settings.failure_reset_period.count());
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
    error = SystemError("cannot set the recovery action");
    return false;
  }
  // An SCM that does not know the flag (Wine's) still restarts the service
  // after a crash; the registration stands without it.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    error = SystemError("cannot set the recovery action for an end with an error code");
    return false;
  }
  return true;
}

// An existing registration brought up to the settings, as a reinstall of
// the unit on Linux replaces it.
// The command line the registration runs now; empty when unreadable.
std::wstring RegisteredCommand(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed) || config->lpBinaryPathName == nullptr) return {};
  return config->lpBinaryPathName;
}

ScHandle UpdateService(SC_HANDLE scm, const std::wstring& name, const std::wstring& command,
                       const std::wstring& dependencies, const std::wstring& display, bool replace_other,
                       std::string& error) {
  ScHandle service(OpenServiceW(scm, name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START));
  if (!service) {
    error = SystemError("cannot open the existing service");
    return nullptr;
  }
  // Paths on Windows are the same in any letter case.
  const std::wstring registered = RegisteredCommand(service.get());
  if (!replace_other && !registered.empty() && _wcsicmp(registered.c_str(), command.c_str()) != 0) {
    error = "install refused: the service is registered for another copy (" + Narrow(registered) +
            "); /install /move registers this one instead";
    return nullptr;
  }
  if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                            command.c_str(), nullptr, nullptr, dependencies.c_str(), nullptr, nullptr,
                            display.c_str())) {
    error = SystemError("cannot update the existing service");
    return nullptr;
  }
  return service;
}

// Waits until the service has stopped, asking it to stop first when it
// runs; False when it has not stopped by the deadline.
bool StopAndWait(SC_HANDLE service, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool asked = false;
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    // A service still starting may not take a stop yet: ask again.
    if (!asked && status.dwCurrentState != SERVICE_STOP_PENDING) {
      asked = ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string ExecutableOf(const ScmServiceSettings& settings) {
  return settings.executable.empty() ? ExecutablePath() : settings.executable;
}

}  // namespace

std::vector<std::string> ServiceDependencyList(std::string_view setting) {
  std::vector<std::string> names;
  while (!setting.empty()) {
    const size_t end = setting.find_first_of(",;");
    std::string name = Trim(setting.substr(0, end));
    if (!name.empty()) names.push_back(std::move(name));
    setting = end == std::string_view::npos ? std::string_view() : setting.substr(end + 1);
  }
  return names;
}

std::string ScmCommandLine(const std::string& executable) {
  std::string path = executable;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "\"" + path + "\"";
}

bool InstallScmService(const ScmServiceSettings& settings, std::string& error) {
  const std::string executable = ExecutableOf(settings);
  const std::string refusal = ScmInstallRefusal(executable);
  if (!refusal.empty()) {
    error = "install refused: " + refusal;
    return false;
  }
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    error = SystemError("cannot open the service control manager");
    return false;
  }
  const std::wstring name = Widen(settings.name);
  const std::wstring display = Widen(settings.display_name.empty() ? settings.name : settings.display_name);
  const std::wstring command = Widen(ScmCommandLine(executable));
  const std::wstring dependencies = DependencyList(settings.dependencies);
  // SERVICE_START: the recovery action's restart needs it on the handle
  // that sets it.
  auto create = [&] {
    return ScHandle(CreateServiceW(scm.get(), name.c_str(), display.c_str(),
                                   SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                   nullptr, nullptr, dependencies.c_str(), nullptr, nullptr));
  };
  ScHandle service = create();
  // A registration just removed while its service was still ending (an
  // installer's upgrade) stays marked for deletion until its process is
  // gone: waited for, up to 10 s, rather than failing the install.
  for (int k = 0; !service && GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE && k < 50; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service = create();
  }
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
    service = UpdateService(scm.get(), name, command, dependencies, display, settings.replace_other_executable, error);
    if (!service) return false;
  } else if (!service) {
    error = SystemError("cannot create the service");
    return false;
  }
  return SetDescription(service.get(), settings.description, error) && SetRecovery(service.get(), settings, error);
}

bool UninstallScmService(const ScmServiceSettings& settings, std::string& error) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    error = SystemError("cannot open the service control manager");
    return false;
  }
  ScHandle service(OpenServiceW(scm.get(), Widen(settings.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    error = SystemError("cannot open the service");
    return false;
  }
  const bool stopped = StopAndWait(service.get(), settings.stop_timeout);
  if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    error = SystemError("cannot remove the service");
    return false;
  }
  if (!stopped) {
    error = "the service did not stop within " + std::to_string(settings.stop_timeout.count()) +
            " ms; it is removed once it has stopped";
    return false;
  }
  return true;
}

int RunScmServiceInstaller(bool install, bool silent, const ScmServiceSettings& settings) {
  std::string error;
  if (install) {
    const std::string refusal = ScmInstallRefusal(ExecutableOf(settings));
    if (!refusal.empty()) {
      LogTo(GSysLog, "ServiceInstallRefused - " + refusal);
      std::fprintf(stderr, "%s: install refused: %s\n", settings.name.c_str(), refusal.c_str());
      return 1;
    }
  }
  LogTo(GSysLog, install ? "ServiceBeforeInstall" : "ServiceBeforeUninstall");
  const bool done = install ? InstallScmService(settings, error) : UninstallScmService(settings, error);
  if (!done) {
    LogTo(GSysLog, (install ? "ServiceInstallFailed - " : "ServiceUninstallFailed - ") + error);
    std::fprintf(stderr, "%s: %s\n", settings.name.c_str(), error.c_str());
    return 1;
  }
  LogTo(GSysLog, install ? "ServiceAfterInstall" : "ServiceAfterUninstall");
  if (!silent) {
    std::printf("Service %s successfully: %s\n", install ? "installed" : "uninstalled", settings.name.c_str());
  }
  return 0;
}

}  // namespace kirv::platform
