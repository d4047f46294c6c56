// The database channel settings of SYSTEM.INI: section [DB%d] (the service
// uses [DB1]) read into TDBConfig with the built-in defaults.
#pragma once

#include <cstdint>
#include <string>

namespace kirv {

enum TDataBaseChannel : int32_t {
  iDBChlNone = 0,
  iDBChlServer = 1,
  iDBChlLocal = 2,
};

// [DB%d] has no built-in password: empty unless sLoginPW sets one. The
// password is never written to a log.
inline constexpr const char* kDefaultDBLoginPW = "";

struct TDBConfig {
  std::string DriverID = "MSSQL";  // "MSSQL", "PG", or an ODBC driver name
  std::string Server = "(local)";
  int32_t Port = 1433;
  std::string Database;
  std::string User_Name = "sa";
  std::string Password = kDefaultDBLoginPW;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 30;
  int32_t ConnTimeOut = 5000;   // ms; the login time-out of a new connection
  int32_t ExecTimeOut = 10000;  // ms; read and kept, not applied
  // MS SQL Server only: "request" (encrypt where the server offers it),
  // "require" (refuse a server that does not) or "off"; empty keeps the
  // driver's own default. Any other value reads as empty.
  std::string Encrypt;
};

// Reads [DB<channel>] of SYSTEM.INI beside the executable (FindIniFile).
// A missing file, section or key gives the defaults above; the exact driver
// identifier "SQL Server" becomes "MSSQL". Always True; logs nothing.
bool ReadDBConfig(TDataBaseChannel channel, TDBConfig& config);

}  // namespace kirv
