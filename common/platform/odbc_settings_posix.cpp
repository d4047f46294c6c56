#include "common/platform/odbc_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/text.h"

namespace kirv::platform {

namespace {

constexpr const char* kFreeTdsDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
constexpr const char* kPsqlOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

// unixODBC reads odbcinst.ini from ODBCSYSINI. Debian's entry for psqlODBC
// switches its communication log on, which would write /tmp/psqlodbc_*.log
// for every connection; the pool names drivers by path and points ODBCSYSINI
// at a folder of its own with empty files.
void PointOdbcSysIniAtOwnFolder() {
  std::string folder = StrFmt("/tmp/kirv-odbc-%u", static_cast<unsigned>(getuid()));
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') {
    folder = StrFmt("%s/kirv-odbc-%u", tmp, static_cast<unsigned>(getuid()));
  }
  mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return;
  for (const char* name : {"/odbcinst.ini", "/odbc.ini"}) {
    const std::string path = folder + name;
    if (access(path.c_str(), F_OK) != 0) std::ofstream(path).flush();
  }
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
}

}  // namespace

std::string KnownOdbcDriver(std::string_view driver_id) {
  if (driver_id == "MSSQL") return kFreeTdsDriver;
  if (SameText(driver_id, "PG")) return kPsqlOdbcDriver;
  return std::string();
}

bool OdbcDriverRegistered(std::string_view) { return false; }

SqlServerDialect SqlServerDriverDialect() {
  // TDS 7.4 is SQL Server 2012 and later; texts travel as UTF-8.
  return SqlServerDialect{false, "TDS_Version=7.4;ClientCharset=UTF-8;"};
}

std::string SqlServerEncryptionAttribute(std::string_view setting) {
  // FreeTDS takes the three levels by name; its own default is "request".
  if (setting.empty()) return std::string();
  return "Encryption=" + std::string(setting) + ";";
}

void UsePrivateOdbcSettings() {
  static std::once_flag once;
  std::call_once(once, PointOdbcSysIniAtOwnFolder);
}

}  // namespace kirv::platform
