// The install and uninstall switches: they write or remove the systemd unit
// that runs the service at boot, after the database's unit.
#pragma once

#include <string>

namespace kirv {

inline constexpr const char* kServiceName = "KirvOnlineService";
inline constexpr const char* kServiceDescription = "一卡通(联机写卡)服务程序，提供通讯服务、业务服务等";
// The database the service depends on; on Linux the SQL Server unit.
inline constexpr const char* kDatabaseUnit = "mssql-server.service";
// The system user the installed service runs as; /install creates it when
// missing. $KIRV_SERVICE_USER names another (tests).
inline constexpr const char* kServiceUser = "kirv";

struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  // /MOVE: install over a registration that runs a copy in another folder.
  bool move = false;
  bool any() const { return install || uninstall; }
};

// Reads "INSTALL", "UNINSTALL", "SILENT" and "MOVE", each with a leading "/" or "-",
// in any letter case; other arguments are ignored.
ServiceSwitches ParseServiceSwitches(int argc, const char* const* argv);

// Where units go: /etc/systemd/system, or $KIRV_SYSTEMD_UNIT_DIR (tests).
std::string SystemdUnitFolder();

// The user the unit runs the service as: kServiceUser or $KIRV_SERVICE_USER.
std::string ServiceUserName();

// The log folder of the executable at `exe_path`: "log" beside it.
std::string LogFolderOf(const std::string& exe_path);

// Why the executable at `exe_path` (absolute, without links) must not be
// installed, or empty when it may: a control character in the path, or the
// file or any folder above it writable by anyone but root (owned by another
// user, writable by a group other than root's, or by everyone, sticky or not).
// Whoever could write there could replace what root starts at boot.
std::string InstallRefusal(const std::string& exe_path);

// The unit's text for the executable at `exe_path` (absolute), run as `user`
// in systemd's sandbox: everything read-only to it but its log folder and the
// lock folder of the single-instance lock.
std::string ServiceUnitText(const std::string& exe_path, const std::string& user);

// The install or uninstall switch run while the service runs (another
// process holds the single-instance lock): says so on standard error and in
// the system log ("ServiceInstallRefused - 服务正在运行, 请先停止服务",
// "ServiceUninstallRefused - …") and returns the exit code, 2.
int RefuseSwitchesWhileRunning(const ServiceSwitches& switches);

// Runs the install or uninstall with its log lines and, unless silent, a
// confirmation on standard output. Install refuses an executable InstallRefusal
// objects to, creates the service user when missing (useradd), gives it the
// log folder (mode 0750) and writes the unit atomically with mode 0644.
// Install refuses a unit that starts a copy in another folder unless
// `switches.move`: the site's service would silently move.
// Returns the process exit code.
int RunServiceInstaller(const ServiceSwitches& switches);

}  // namespace kirv
