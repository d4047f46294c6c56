// What naming a database driver takes on this platform: the drivers the
// service knows by their configured identifier, how MS SQL Server's driver
// takes its address, and the driver manager's settings the process uses.
// odbc_settings_posix.cpp (unixODBC with Debian's FreeTDS and psqlODBC) and
// odbc_settings_win.cpp (the system's driver manager with Microsoft's
// drivers and psqlODBC) implement it.
#pragma once

#include <string>
#include <string_view>

namespace kirv::platform {

// The value of a connection string's "Driver=" for the drivers the service
// knows: "MSSQL" (MS SQL Server) and "PG" (PostgreSQL, case ignored). Empty
// for any other identifier, which the caller hands over as the driver's name.
// Thread-safe; on Windows the first MSSQL call asks the driver manager which
// drivers are installed, and the answer holds for the process's life.
std::string KnownOdbcDriver(std::string_view driver_id);

// Whether the driver manager has a driver registered under `name` (exactly
// that name, without regard to case). Linux: the service points unixODBC at
// settings of its own that register none, so never. Windows: the installed
// drivers (SQLDrivers). Thread-safe.
bool OdbcDriverRegistered(std::string_view name);

// How the MS SQL Server driver of KnownOdbcDriver("MSSQL") takes the
// server's address, and the attributes it needs besides the common ones.
struct SqlServerDialect {
  // True: "Server=host,port" (Microsoft's drivers); false: "Server=host;
  // Port=port" (FreeTDS).
  bool port_in_server = false;
  // Attributes to append after the password, each ending in ";".
  const char* client_attributes = "";
};
SqlServerDialect SqlServerDriverDialect();

// The driver's attribute for the [DB] setting sEncrypt ("request",
// "require" or "off"), ending in ";"; empty for an empty setting, which
// leaves the driver's own default.
std::string SqlServerEncryptionAttribute(std::string_view setting);

// Points the driver manager at settings of the service's own, once per
// process, before the first ODBC call and before any worker thread reads
// the environment. Thread-safe; later calls do nothing.
void UsePrivateOdbcSettings();

}  // namespace kirv::platform
