// The [DB%d] reader: defaults, the "SQL Server" rule, bad numbers.
#include "db/db_config.h"

#include <gtest/gtest.h>

#include "common/platform/odbc_settings.h"
#include "db/connection_string.h"
#include "db/sql_conn_pool.h"
#include "tests/support/devdb.h"

namespace kirv {
namespace {

#ifdef _WIN32
// Microsoft's SQL Server drivers, by their registered names (braced: they
// hold blanks), read the port after a comma in the server's address.
const std::string kMssqlDriver = "Driver={" + platform::KnownOdbcDriver("MSSQL") + "};";
constexpr const char* kLocalMssqlAddress = ";Server=127.0.0.1,1433;Database=;UID=sa;PWD=;";
constexpr const char* kQuotedMssqlAddress = ";Server={db;1,1433};Database=";  // the port inside the braces
constexpr const char* kPgDriver = "Driver={PostgreSQL Unicode(x64)};";
#else
const std::string kMssqlDriver = "libtdsodbc.so;";
constexpr const char* kLocalMssqlAddress = ";Server=127.0.0.1;Port=1433;Database=;UID=sa;PWD=;";
// Here the port is an attribute of its own, so the braces close around the host alone.
constexpr const char* kQuotedMssqlAddress = ";Server={db;1};Port=1433;Database=";
constexpr const char* kPgDriver = "psqlodbcw.so;";
#endif

using testing::ScopedDevDbAppPath;

TEST(DBConfig, MissingFileGivesEveryDefault) {
  ScopedDevDbAppPath app("");
  // The file is removed so that the reader finds none, not merely an empty one.
  std::remove((app.Folder() + "/SYSTEM.INI").c_str());
  TDBConfig c;
  // A value set beforehand shows that the reader overwrites the field even when it has only
  // defaults to give.
  c.Server = "changed";
  ASSERT_TRUE(TSQLConnPool::GetParameter(iDBChlServer, c));
  EXPECT_EQ(c.DriverID, "MSSQL");
  EXPECT_EQ(c.Server, "(local)");
  EXPECT_EQ(c.Port, 1433);
  EXPECT_EQ(c.Database, "");
  EXPECT_EQ(c.User_Name, "sa");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.MinPoolSize, 0);
  EXPECT_EQ(c.MaxPoolSize, 30);
  EXPECT_EQ(c.ConnTimeOut, 5000);
  EXPECT_EQ(c.ExecTimeOut, 10000);
}

// The numbers follow the profile rules: 0x10 is 16 and $A is 10. Blanks around a value are
// dropped, but the ';' and '}' inside the password stay, since quoting is left to
// ConnectionString.
TEST(DBConfig, ReadsTheChannelsSection) {
  ScopedDevDbAppPath app(
      "[db1]\nSTYPE = PG \nsServer=db.local\niPort=0x10\nsDataName=卡务\nsLoginName=kirv\nsLoginPW= p;w} \n"
      "iMinPoolSize=2\niMaxPoolSize=$A\niConnTimeOut=abc\niExecTimeOut=99999999999\n"
      "[DB2]\nsType=SQL Server\n[DB3]\nsType=MySQL\n[DB1]\nsServer=second section ignored\n");
  TDBConfig c;
  TSQLConnPool::GetParameter(iDBChlServer, c);
  EXPECT_EQ(c.DriverID, "PG");
  // The later [DB1] is read past, so its server name does not replace this one.
  EXPECT_EQ(c.Server, "db.local");
  EXPECT_EQ(c.Port, 16);
  EXPECT_EQ(c.Database, "卡务");
  EXPECT_EQ(c.User_Name, "kirv");
  EXPECT_EQ(c.Password, "p;w}");
  EXPECT_EQ(c.MinPoolSize, 2);
  EXPECT_EQ(c.MaxPoolSize, 10);
  EXPECT_EQ(c.ConnTimeOut, 5000);   // not a number
  EXPECT_EQ(c.ExecTimeOut, 10000);  // beyond 32 bits
  // The same record is reused: each call has to replace what the channel before it left. "SQL
  // Server" is read as MSSQL.
  TSQLConnPool::GetParameter(iDBChlLocal, c);
  EXPECT_EQ(c.DriverID, "MSSQL");
  // The channel's number picks the section, so 3 reads [DB3].
  TSQLConnPool::GetParameter(static_cast<TDataBaseChannel>(3), c);
  EXPECT_EQ(c.DriverID, "MySQL");
}

TEST(DBConfig, ConnectionStringsQuoteValuesAndSelectTheDriver) {
  TDBConfig c;
  c.Password = "a;b}c";
  c.Server = "srv";
  const std::string mssql = ConnectionString(c);
  EXPECT_NE(mssql.find(kMssqlDriver), std::string::npos) << mssql;
  // Inside braces a '}' is doubled, so a;b}c is written {a;b}}c}. Unquoted, its ';' would end the
  // value and the rest would be read as another attribute.
  EXPECT_NE(mssql.find("PWD={a;b}}c};"), std::string::npos);  // cannot add attributes
  TDBConfig local;                                            // the defaults: "(local)", no database
  EXPECT_NE(ConnectionString(local).find(kLocalMssqlAddress), std::string::npos) << ConnectionString(local);
  local.Server = "db;1";
  EXPECT_NE(ConnectionString(local).find(kQuotedMssqlAddress), std::string::npos) << ConnectionString(local);
  c.DriverID = "PG";
  EXPECT_NE(ConnectionString(c).find(kPgDriver), std::string::npos) << ConnectionString(c);
  EXPECT_NE(ConnectionString(c).find("CommLog=0;"), std::string::npos);
  // Another name only when the driver manager has it registered.
  c.DriverID = "MySQL ODBC 8.0";
  // Which branch runs depends on the drivers registered on the machine; both are valid outcomes.
  if (platform::OdbcDriverRegistered(c.DriverID)) {
    EXPECT_EQ(ConnectionString(c).rfind("Driver={MySQL ODBC 8.0};", 0), 0U);
    EXPECT_NE(ConnectionString(c).find("CharacterSet=UTF8"), std::string::npos);
  } else {
    EXPECT_EQ(ConnectionString(c), "");
  }
  c.DriverID = "MySQL";
  if (platform::OdbcDriverRegistered(c.DriverID)) {
    // rfind with position 0 tests for a prefix. A name without blanks goes in without braces, and
    // this driver gets gb2312 where the 8.0 one gets UTF8.
    EXPECT_EQ(ConnectionString(c).rfind("Driver=MySQL;", 0), 0U);
    EXPECT_NE(ConnectionString(c).find("CharacterSet=gb2312"), std::string::npos);
  } else {
    EXPECT_EQ(ConnectionString(c), "");
  }
}

// sType chooses the library the driver manager loads: only the drivers the
// service knows or the driver manager has registered, never a path.
TEST(DBConfig, DriverIsAKnownOrRegisteredNameNeverAPath) {
  // An empty type is refused here, although a missing sType key reads as MSSQL.
  struct Case {
    const char* type;
    bool accepted;
  } cases[] = {
      {"MSSQL", true},
      {"PG", true},
      {"pg", true},
      {"/tmp/marker.so", false},
      {"./marker.so", false},
      {"C:\\temp\\marker.dll", false},
      {"marker.so;x=1", false},
      {"", false},
      {"No Such Driver 9", false},
  };
  for (const Case& c : cases) {
    TDBConfig config;
    config.DriverID = c.type;
    const std::string refusal = DriverRefusal(config);
    EXPECT_EQ(refusal.empty(), c.accepted) << c.type << ": " << refusal;
    // The two functions must agree: a config that is refused gives no connection string, and one
    // that is accepted gives no refusal text.
    EXPECT_EQ(ConnectionString(config).empty(), !c.accepted) << c.type;
    if (!c.accepted) {
      // The message names the key, so whoever reads it knows which setting to correct.
      EXPECT_NE(refusal.find("sType"), std::string::npos) << refusal;
    }
  }
}

// sEncrypt: three levels, case and blanks ignored; anything else keeps the
// driver's default, and so does every driver but MS SQL Server's.
TEST(DBConfig, EncryptionLevelReachesOnlyTheSqlServerDriver) {
#ifdef _WIN32
  const char* const require = "Encrypt=yes;";
  const char* const off = "Encrypt=no;";
  // This level is still read, but no attribute is written for it on Windows.
  const char* const request = "";
#else
  const char* const require = "Encryption=require;";
  const char* const off = "Encryption=off;";
  const char* const request = "Encryption=request;";
#endif
  struct Case {
    const char* ini;
    const char* read;
    const char* attribute;  // "" : no encryption attribute at all
  } cases[] = {
      {"sEncrypt= Require \n", "require", require},
      {"sEncrypt=off\n", "off", off},
      {"sEncrypt=REQUEST\n", "request", request},
      {"sEncrypt=yes\n", "", ""},
      {"", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ini);
    ScopedDevDbAppPath app(std::string("[DB1]\nsType=MSSQL\n") + k.ini);
    TDBConfig c;
    TSQLConnPool::GetParameter(iDBChlServer, c);
    // The level is stored trimmed and in lower case; an unknown word is stored as empty.
    EXPECT_EQ(c.Encrypt, k.read);
    const std::string text = ConnectionString(c);
    // Empty needs its own branch, because searching for an empty string succeeds in any text.
    if (*k.attribute == '\0') {
      EXPECT_EQ(text.find("ncrypt"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(k.attribute), std::string::npos) << text;
      // The first and last match being the same means there is exactly one. Leaving out the E lets
      // the search find both Encrypt and Encryption.
      EXPECT_EQ(text.find("ncrypt"), text.rfind("ncrypt")) << text;  // one attribute only
    }
    // The level stays set in the record while the driver changes, so it is ConnectionString that
    // must leave it out.
    c.DriverID = "PG";
    EXPECT_EQ(ConnectionString(c).find("ncrypt"), std::string::npos);
  }
}

}  // namespace
}  // namespace kirv
