// How the pool names its database to ODBC: the connection string for a
// [DB%d] definition, with the driver chosen by its DriverID (the platform
// layer knows where the drivers are: common/platform/odbc_settings.h).
#pragma once

#include <string>

#include "db/db_config.h"

namespace kirv {

// The ODBC connection string for a configuration. Drivers by DriverID:
// "MSSQL" is MS SQL Server through FreeTDS (Linux) or Microsoft's newest
// installed driver (Windows); "PG" is PostgreSQL through psqlODBC; any other
// identifier is handed to ODBC as the driver's name.
// Values that would end or change an attribute are braced. Holds the
// password: never logged, and wiped by the caller after use.
std::string ConnectionString(const TDBConfig& config);

}  // namespace kirv
