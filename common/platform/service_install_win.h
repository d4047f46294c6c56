// Windows only: the install and uninstall switches. Install registers the
// service with the service control manager (own process, automatic start,
// after the database server's service, restarted by the SCM when it fails);
// uninstall stops it when it runs and removes it. Called from the program's
// entry; the functions keep no state of their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kirv::platform {

// The database server's service, which must run before ours.
inline constexpr const char* kDefaultServiceDependency = "MSSQLSERVER";

struct ScmServiceSettings {
  std::string name;
  // Shown in the services list; empty: the name.
  std::string display_name;
  std::string description;
  // The executable's absolute path ("/" or "\" separators); empty: this
  // process's executable.
  std::string executable;
  // Services the SCM starts first and stops after ours. Empty: none (a site
  // whose database runs on another machine).
  std::vector<std::string> dependencies{kDefaultServiceDependency};
  // The recovery action: restart this long after a failure (an end without
  // a regular stop, or a stop with an error code), the count of failures
  // starting again after the reset period.
  std::chrono::seconds restart_delay{60};
  std::chrono::seconds failure_reset_period{std::chrono::hours(24)};
  // Install over a registration whose command line runs another executable
  // (a copy in another folder): refused unless set (the /MOVE switch).
  bool replace_other_executable = false;
  // Uninstall: how long to wait for a running service to stop.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(30)};
};

// The dependency setting's value (the host reads it from SYSTEM.INI, with
// kDefaultServiceDependency when the key is missing): service names
// separated by commas or semicolons, blanks around them dropped; an empty
// value means none.
std::vector<std::string> ServiceDependencyList(std::string_view setting);

// The command line the SCM runs: the executable's path in double quotes
// (a path with blanks must not be read as a shorter program and its
// arguments), with "\" separators.
std::string ScmCommandLine(const std::string& executable);

// Why the executable at `executable` (absolute) must not be registered, or
// empty when it may: the service runs as the local system account, so the
// executable, its folder and every folder above it must be changeable by
// the system, the administrators, TrustedInstaller and the installing user
// alone (owner and access list: no one else may write the executable, add
// or remove a file beside it, rename or remove a folder on its path, or
// change an owner or access list on it).
std::string ScmInstallRefusal(const std::string& executable);

// Registers the service, or brings an existing registration up to these
// settings, with its description and recovery action. False with the reason
// in `error` when ScmInstallRefusal objects to the executable, when the
// registration runs another executable and replace_other_executable is not
// set, or when the SCM refuses any step.
bool InstallScmService(const ScmServiceSettings& settings, std::string& error);

// Stops the service when it runs (waiting at most stop_timeout) and removes
// it. A service that is not installed counts as removed. False with the
// reason in `error`; a service that did not stop in time is still marked
// for removal, which the SCM completes once it has stopped.
bool UninstallScmService(const ScmServiceSettings& settings, std::string& error);

// The switches' run: the log lines around the step ("ServiceInstallRefused
// - <reason>" alone when ScmInstallRefusal objects), the reason on standard
// error and in the system log when it fails, and unless `silent` a
// confirmation on standard output. Returns the process exit code (0, or 1
// on failure).
int RunScmServiceInstaller(bool install, bool silent, const ScmServiceSettings& settings);

}  // namespace kirv::platform
