// The profile-file rules of the SYSTEM.INI reader.
#include "common/ini_file.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

// An empty optional means the text is not a number. Hexadecimal is taken as a 32-bit pattern, so
// $FFFFFFFF becomes -1, while decimal must fit the signed range: 2147483648 is refused.
// 0x100000000 needs 33 bits and is refused as well.
TEST(IniInteger, ProfileNumberRules) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"-3", -3},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$FF", 255},
      {"$FFFFFFFF", -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", {}},
      {"99999999999", {}},
      {"0x100000000", {}},
      {"12a", {}},
      {"", {}},
      {"0x", {}},
      {"$", {}},
      {"1.5", {}},
      {"- 3", {}},
      {"\xE4\xB8\x80", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(TIniFile::ParseInteger(c.text), c.value) << c.text;
}

TEST(IniFile, NamesWithoutCaseFirstOccurrenceWins) {
  testing::TempFolder dir;
  // The byte order mark must be dropped, or the first header would not be recognised. Of the two
  // sServer keys in [Db] the upper one counts. iPort=77 stands in the repeated section and
  // iPort=88 under a header without its closing bracket, so neither is found.
  dir.Write("a.ini",
            "\xEF\xBB\xBF[Db]\r\n"
            "  sServer =  first  \r\n"
            "SSERVER=second\n"
            "garbage line without equals\n"
            "=no key\n"
            "; comment=1\n"
            "[DB]\n"
            "sServer=from duplicate section\n"
            "iPort=77\n"
            "[other\n"
            "iPort=88\n"
            "[Empty]\n"
            "key=\n");
  const TIniFile ini(dir / "a.ini");
  EXPECT_TRUE(ini.Exists());
  EXPECT_EQ(ini.ReadString("db", "SSERVER", "x"), "first");
  // The repeated section is read past, and so is everything under a broken header.
  EXPECT_EQ(ini.ReadInteger("DB", "iPort", 5), 5);
  // A key that is present but empty gives the empty text; the default is only for a key or section
  // that is not there.
  EXPECT_EQ(ini.ReadString("empty", "key", "def"), "");
  EXPECT_EQ(ini.ReadString("missing", "key", "def"), "def");
}

TEST(IniFile, MissingFileReadsAsDefaults) {
  // Building the reader on a path that does not exist is no error: it reports Exists() as false
  // and hands back each caller's default.
  const TIniFile ini("/nonexistent/folder/SYSTEM.INI");
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadInteger("DB1", "iPort", 1433), 1433);
  EXPECT_EQ(ini.ReadString("DB1", "sServer", "(local)"), "(local)");
}

TEST(IniFile, InvalidUtf8IsKeptAsBytes) {
  testing::TempFolder dir;
  // The byte \xFF can never occur in valid UTF-8. As text it comes back unchanged; as a number it
  // is refused and the default 9 is used.
  dir.Write("b.ini", "[X]\nname=\xFF\xFE ok\nn=\xFF\n");
  const TIniFile ini(dir / "b.ini");
  EXPECT_EQ(ini.ReadString("X", "name", ""), "\xFF\xFE ok");
  EXPECT_EQ(ini.ReadInteger("X", "n", 9), 9);
}

}  // namespace
}  // namespace kirv
