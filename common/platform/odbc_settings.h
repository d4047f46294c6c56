// What naming a database driver takes on this platform: the drivers the
// service knows by their configured identifier, and the driver manager's
// settings the process uses. odbc_settings_posix.cpp (unixODBC with
// Debian's FreeTDS and psqlODBC) implements it.
#pragma once

#include <string>
#include <string_view>

namespace kirv::platform {

// The value of a connection string's "Driver=" for the drivers the service
// knows: "MSSQL" (MS SQL Server) and "PG" (PostgreSQL, case ignored). Empty
// for any other identifier, which the caller hands over as the driver's name.
std::string KnownOdbcDriver(std::string_view driver_id);

// Points the driver manager at settings of the service's own, once per
// process, before the first ODBC call and before any worker thread reads
// the environment. Thread-safe; later calls do nothing.
void UsePrivateOdbcSettings();

}  // namespace kirv::platform
