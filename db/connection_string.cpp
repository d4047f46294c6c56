/*
 * Builds ODBC connection text from a TDBConfig along one of three branches: MSSQL, PG, or another
 * registered driver name. The first two take the driver's name from the platform layer; the third
 * passes DriverID itself on, so DriverRefusal has to clear it first. Configured texts go through
 * OdbcValue on their way in, which keeps a value from adding attributes of its own. An empty
 * result means refusal, and DriverRefusal gives the reason for the same configuration.
 */
#include "db/connection_string.h"

#include <string_view>

#include "common/platform/odbc_settings.h"
#include "common/text.h"

namespace kirv {

namespace {

// A value inside a connection string: braced when it holds a character that
// would end or change the attribute, with "}" doubled.
std::string OdbcValue(std::string_view value) {
  // The password a}b;c becomes {a}}b;c}; a value with none of these characters, even an empty one,
  // goes out unbraced.
  if (value.find_first_of(";{}= ") == std::string_view::npos) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

std::string DriverRefusal(const TDBConfig& c) {
  if (!platform::KnownOdbcDriver(c.DriverID).empty()) return std::string();
  // The characters are checked before the driver manager is asked, so a path such as /tmp/x.so is
  // refused without a lookup.
  if (c.DriverID.find_first_of("/\\:;{}=") == std::string::npos && !c.DriverID.empty() &&
      platform::OdbcDriverRegistered(c.DriverID))
    return std::string();
  return "[DB1] sType \"" + c.DriverID.substr(0, 64) + "\" is not a driver the service knows (MSSQL, SQL Server, PG)";
}

std::string ConnectionString(const TDBConfig& c) {
  if (c.DriverID == "MSSQL") {
    // "(local)" and "." are SQL Server's names for this machine.
    const std::string server = c.Server == "(local)" || c.Server == "." ? std::string("127.0.0.1") : c.Server;
    const platform::SqlServerDialect dialect = platform::SqlServerDriverDialect();
    // Server db1 with port 1433 gives "Server=db1,1433;" in the first form and
    // "Server=db1;Port=1433;" in the second. The comma pair is quoted as one value.
    const std::string address = dialect.port_in_server
                                    ? StrFmt("Server=%s;", OdbcValue(StrFmt("%s,%d", server.c_str(), c.Port)).c_str())
                                    : StrFmt("Server=%s;Port=%d;", OdbcValue(server).c_str(), c.Port);
    return StrFmt("Driver=%s;%sDatabase=%s;UID=%s;PWD=%s;%s%s",
                  OdbcValue(platform::KnownOdbcDriver(c.DriverID)).c_str(), address.c_str(),
                  OdbcValue(c.Database).c_str(), OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str(),
                  dialect.client_attributes, platform::SqlServerEncryptionAttribute(c.Encrypt).c_str());
  }
  if (SameText(c.DriverID, "PG")) {
    // Booleans as SQL_BIT; no communication or debug log files.
    return StrFmt(
        "Driver=%s;Server=%s;Port=%d;Database=%s;Uid=%s;Pwd=%s;BoolsAsChar=0;CommLog=0;Debug=0;"
        "UseDeclareFetch=1;Fetch=4096;",
        OdbcValue(platform::KnownOdbcDriver(c.DriverID)).c_str(), OdbcValue(c.Server).c_str(), c.Port,
        OdbcValue(c.Database).c_str(), OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str());
  }
  // Must come before the format below, which hands DriverID to ODBC as the driver's name.
  if (!DriverRefusal(c).empty()) return std::string();
  return StrFmt("Driver=%s;Server=%s;Port=%d;Database=%s;UID=%s;PWD=%s;CharacterSet=%s;", OdbcValue(c.DriverID).c_str(),
                OdbcValue(c.Server).c_str(), c.Port, OdbcValue(c.Database).c_str(), OdbcValue(c.User_Name).c_str(),
                OdbcValue(c.Password).c_str(), SameText(c.DriverID, "MYSQL") ? "gb2312" : "UTF8");
}

}  // namespace kirv
