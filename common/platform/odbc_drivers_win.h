// Windows only: the ODBC drivers the system's driver manager has installed,
// and the choice among Microsoft's SQL Server drivers.
#pragma once

#include <string>
#include <vector>

namespace kirv::platform {

// The names of the installed drivers, as the driver manager lists them
// (SQLDrivers). Empty when the driver manager cannot be asked. Thread-safe.
std::vector<std::string> InstalledOdbcDrivers();

// The newest Microsoft SQL Server driver among `installed`: "ODBC Driver 18
// for SQL Server", else "ODBC Driver 17 for SQL Server", else the "SQL
// Server" driver that every Windows has. Names compare without regard to
// case, as the driver manager does.
std::string ChooseSqlServerDriver(const std::vector<std::string>& installed);

}  // namespace kirv::platform
