// Windows: the SQL Server driver the service names, chosen among the drivers
// the driver manager lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/platform/odbc_drivers_win.h"
#include "common/platform/odbc_settings.h"

namespace kirv::platform {
namespace {

TEST(OdbcDrivers, TheNewestMicrosoftSqlServerDriverIsChosen) {
  const struct {
    std::vector<std::string> installed;
    const char* chosen;
  } cases[] = {
      {{}, "SQL Server"},
      {{"SQL Server"}, "SQL Server"},
      {{"SQL Server", "ODBC Driver 17 for SQL Server"}, "ODBC Driver 17 for SQL Server"},
      {{"ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server", "SQL Server"},
       "ODBC Driver 18 for SQL Server"},
      {{"odbc driver 18 for sql server"}, "ODBC Driver 18 for SQL Server"},
      // Older or other drivers are not taken for SQL Server.
      {{"ODBC Driver 13 for SQL Server", "SQL Server Native Client 11.0", "PostgreSQL Unicode(x64)"}, "SQL Server"},
      {{"ODBC Driver 18 for SQL Server Preview"}, "SQL Server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSqlServerDriver(c.installed), c.chosen) << ::testing::PrintToString(c.installed);
  }
}

TEST(OdbcDrivers, KnownDriversAndTheSqlServerDialect) {
  EXPECT_EQ(KnownOdbcDriver("PG"), "PostgreSQL Unicode(x64)");
  EXPECT_EQ(KnownOdbcDriver("pg"), "PostgreSQL Unicode(x64)");
  EXPECT_EQ(KnownOdbcDriver("MySQL"), "");
  EXPECT_EQ(KnownOdbcDriver(""), "");
  EXPECT_TRUE(SqlServerDriverDialect().port_in_server);
  EXPECT_STREQ(SqlServerDriverDialect().client_attributes, "");
}

// Under Wine the driver manager is the build machine's unixODBC, whose
// driver list the test wiring writes (KIRV_TEST_WIRED_DRIVERS names its
// entries, KIRV_TEST_ODBCINST_FOLDER its folder). On Windows itself the
// list is the machine's: nothing is known in advance.
TEST(OdbcDrivers, TheDriverManagersListDecides) {
  const char* folder = std::getenv("ODBCSYSINI");
  if (folder == nullptr || std::string(folder) != KIRV_TEST_ODBCINST_FOLDER) {
    GTEST_SKIP() << "not under the test wiring's driver manager";
  }
  const std::vector<std::string> installed = InstalledOdbcDrivers();
  const std::vector<std::string> wired = KIRV_TEST_WIRED_DRIVERS;
  EXPECT_EQ(installed, wired);
  // The wiring offers driver 17 and no 18.
  EXPECT_EQ(KnownOdbcDriver("MSSQL"), "ODBC Driver 17 for SQL Server");
}

}  // namespace
}  // namespace kirv::platform
