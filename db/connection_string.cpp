#include "db/connection_string.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>

#include "common/text.h"

namespace kirv {

namespace {

constexpr const char* kFreeTdsDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
constexpr const char* kPsqlOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

// A value inside a connection string: braced when it holds a character that
// would end or change the attribute, with "}" doubled.
std::string OdbcValue(std::string_view value) {
  if (value.find_first_of(";{}= ") == std::string_view::npos) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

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

void UsePrivateOdbcSettings() {
  static std::once_flag once;
  std::call_once(once, PointOdbcSysIniAtOwnFolder);
}

std::string ConnectionString(const TDBConfig& c) {
  if (c.DriverID == "MSSQL") {
    // "(local)" and "." are SQL Server's names for this machine.
    const std::string server = c.Server == "(local)" || c.Server == "." ? std::string("127.0.0.1") : c.Server;
    return StrFmt("Driver=%s;Server=%s;Port=%d;Database=%s;UID=%s;PWD=%s;TDS_Version=7.4;ClientCharset=UTF-8;",
                  kFreeTdsDriver, OdbcValue(server).c_str(), c.Port, OdbcValue(c.Database).c_str(),
                  OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str());
  }
  if (SameText(c.DriverID, "PG")) {
    // Booleans as SQL_BIT; no communication or debug log files.
    return StrFmt(
        "Driver=%s;Server=%s;Port=%d;Database=%s;Uid=%s;Pwd=%s;BoolsAsChar=0;CommLog=0;Debug=0;"
        "UseDeclareFetch=1;Fetch=4096;",
        kPsqlOdbcDriver, OdbcValue(c.Server).c_str(), c.Port, OdbcValue(c.Database).c_str(),
        OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str());
  }
  return StrFmt("Driver=%s;Server=%s;Port=%d;Database=%s;UID=%s;PWD=%s;CharacterSet=%s;",
                OdbcValue(c.DriverID).c_str(), OdbcValue(c.Server).c_str(), c.Port, OdbcValue(c.Database).c_str(),
                OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str(),
                SameText(c.DriverID, "MYSQL") ? "gb2312" : "UTF8");
}

}  // namespace kirv
