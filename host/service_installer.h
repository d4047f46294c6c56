// The install and uninstall switches: they write or remove the systemd unit
// that runs the service at boot, after the database's unit.
#pragma once

#include <string>

namespace kirv {

inline constexpr const char* kServiceName = "KirvOnlineService";
inline constexpr const char* kServiceDescription = "一卡通(联机写卡)服务程序，提供通讯服务、业务服务等";
// The database the service depends on; on Linux the SQL Server unit.
inline constexpr const char* kDatabaseUnit = "mssql-server.service";

struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool any() const { return install || uninstall; }
};

// Reads "INSTALL", "UNINSTALL" and "SILENT", each with a leading "/" or "-",
// in any letter case; other arguments are ignored.
ServiceSwitches ParseServiceSwitches(int argc, const char* const* argv);

// Where units go: /etc/systemd/system, or $KIRV_SYSTEMD_UNIT_DIR (tests).
std::string SystemdUnitFolder();

// The unit's text for the executable at `exe_path` (absolute).
std::string ServiceUnitText(const std::string& exe_path);

// Runs the install or uninstall with its log lines and, unless silent, a
// confirmation on standard output. Returns the process exit code.
int RunServiceInstaller(const ServiceSwitches& switches);

}  // namespace kirv
