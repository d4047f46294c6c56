// Database drivers through the system's driver manager (odbc32): Microsoft's
// SQL Server drivers and psqlODBC, each by its registered name.
#include <windows.h>
// The driver manager's headers need windows.h first.
#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <mutex>

#include "common/platform/odbc_drivers_win.h"
#include "common/platform/odbc_settings.h"
#include "common/platform/wide_path_win.h"
#include "common/text.h"

namespace kirv::platform {

namespace {

// Newest first. The ODBC Driver 18 and 17 are Microsoft's current ones (TLS
// 1.2, current servers); "SQL Server" is the old driver shipped with Windows.
constexpr const char* kSqlServerDrivers[] = {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server"};
constexpr const char* kBuiltInSqlServerDriver = "SQL Server";
// The name psqlODBC's 64-bit installer registers for its Unicode driver.
constexpr const char* kPsqlOdbcDriver = "PostgreSQL Unicode(x64)";

struct EnvDeleter {
  void operator()(SQLHENV env) const { SQLFreeHandle(SQL_HANDLE_ENV, env); }
};
using EnvHandle = std::unique_ptr<void, EnvDeleter>;

EnvHandle OpenEnvironment() {
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return nullptr;
  EnvHandle handle(env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  return handle;
}

}  // namespace

bool OdbcDriverRegistered(std::string_view name) {
  for (const std::string& installed : InstalledOdbcDrivers())
    if (SameText(installed, name)) return true;
  return false;
}

std::vector<std::string> InstalledOdbcDrivers() {
  std::vector<std::string> names;
  EnvHandle env = OpenEnvironment();
  if (!env) return names;
  SQLWCHAR name[512];
  SQLWCHAR attributes[2048];
  SQLSMALLINT name_len = 0;
  SQLSMALLINT attributes_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // A name longer than the buffer comes back cut and flagged with
  // SQL_SUCCESS_WITH_INFO; no SQL Server driver's name is that long.
  while (SQL_SUCCEEDED(SQLDriversW(env.get(), direction, name, sizeof name / sizeof name[0], &name_len, attributes,
                                   sizeof attributes / sizeof attributes[0], &attributes_len))) {
    names.push_back(Narrow(reinterpret_cast<const wchar_t*>(name)));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

std::string ChooseSqlServerDriver(const std::vector<std::string>& installed) {
  for (const char* wanted : kSqlServerDrivers) {
    for (const std::string& name : installed) {
      if (SameText(name, wanted)) return wanted;
    }
  }
  return kBuiltInSqlServerDriver;
}

std::string KnownOdbcDriver(std::string_view driver_id) {
  if (driver_id == "MSSQL") {
    // Drivers are installed with the server's software, not while the
    // service runs: one look per process.
    static const std::string chosen = ChooseSqlServerDriver(InstalledOdbcDrivers());
    return chosen;
  }
  if (SameText(driver_id, "PG")) return kPsqlOdbcDriver;
  return std::string();
}

SqlServerDialect SqlServerDriverDialect() {
  // Microsoft's drivers read the port after a comma in the server's
  // address and need nothing more.
  return SqlServerDialect{true, ""};
}

std::string SqlServerEncryptionAttribute(std::string_view setting) {
  // Microsoft's drivers know yes and no; "request" leaves the driver's own
  // default (Driver 18: yes, the older ones: no).
  if (setting == "require") return "Encrypt=yes;";
  if (setting == "off") return "Encrypt=no;";
  return std::string();
}

// The system's driver manager keeps its settings in the registry, which the
// driver installers fill in; there is nothing of the service's own to set.
void UsePrivateOdbcSettings() {}

}  // namespace kirv::platform
