// How the pool names its database to ODBC: the connection string for a
// [DB%d] definition, with the driver chosen by its DriverID (the platform
// layer knows where the drivers are: common/platform/odbc_settings.h).
#pragma once

#include <string>

#include "db/db_config.h"

namespace kirv {

// Empty when the configuration's DriverID names a driver the service may
// load: "MSSQL" ("SQL Server"), "PG", or a name the driver manager has
// registered (DriverRefusal below). Else the reason: an identifier that
// names a library by its path (or anything else) is never handed to the
// driver manager, which would load whatever it names into the service.
std::string DriverRefusal(const TDBConfig& config);

// The ODBC connection string for a configuration. Drivers by DriverID:
// "MSSQL" is MS SQL Server through FreeTDS (Linux) or Microsoft's newest
// installed driver (Windows); "PG" is PostgreSQL through psqlODBC; any other
// identifier the driver manager has registered is handed to ODBC as the
// driver's name. Empty when DriverRefusal refuses the identifier.
// Values that would end or change an attribute are braced. Holds the
// password: never logged, and wiped by the caller after use.
std::string ConnectionString(const TDBConfig& config);

}  // namespace kirv
