// The platform's names for the database drivers and the driver manager's own
// settings folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/platform/odbc_settings.h"

namespace kirv::platform {
namespace {

TEST(OdbcSettings, KnownDriversByIdentifier) {
  const struct {
    const char* id;
    const char* library;  // part of the driver's name; empty: not a known driver
  } cases[] = {
      {"MSSQL", "libtdsodbc.so"},
      {"PG", "psqlodbcw.so"},
      {"pg", "psqlodbcw.so"},
      {"mssql", ""},
      {"MYSQL", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string driver = KnownOdbcDriver(c.id);
    if (*c.library == '\0') {
      EXPECT_EQ(driver, "") << c.id;
    } else {
      EXPECT_NE(driver.find(c.library), std::string::npos) << c.id << ": " << driver;
    }
  }
}

TEST(OdbcSettings, TheDriverManagerReadsAFolderOfTheUsersOwn) {
  const std::string tmp = (std::filesystem::temp_directory_path() / "kirv-odbc-settings-test").string();
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
  UsePrivateOdbcSettings();
  UsePrivateOdbcSettings();  // once per process: the second call changes nothing
  const char* sysini = std::getenv("ODBCSYSINI");
  ASSERT_NE(sysini, nullptr);
  EXPECT_EQ(std::string(sysini).rfind(tmp + "/kirv-odbc-", 0), 0U) << sysini;
  struct stat st {};
  ASSERT_EQ(lstat(sysini, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::string(sysini) + "/odbcinst.ini"));
  EXPECT_EQ(std::string(std::getenv("ODBCINI")), std::string(sysini) + "/odbc.ini");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace kirv::platform
