// The profile-file rules of the SYSTEM.INI reader.
#include "common/ini_file.h"

#include <gtest/gtest.h>

#include <iterator>
#include <utility>

#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

// An empty optional means the whole text was refused, so a caller can put its own default in
// place. Hexadecimal after 0x or $ fills 32 bits: $FFFFFFFF becomes -1, while 0x100000000 needs a
// 33rd bit and is refused. Decimal must fit the signed range, so 2147483648 is refused although it
// would fit in 32 bits.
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
  // The byte-order mark must be dropped before the first line is parsed, or [Db] would not be seen
  // as a header. Line ends are mixed on purpose.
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
  // A key with nothing after '=' is present, so its empty value is returned and the default is not
  // used.
  EXPECT_EQ(ini.ReadString("empty", "key", "def"), "");
  EXPECT_EQ(ini.ReadString("missing", "key", "def"), "def");
}

TEST(IniFile, MissingFileReadsAsDefaults) {
  const TIniFile ini("/nonexistent/folder/SYSTEM.INI");
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadInteger("DB1", "iPort", 1433), 1433);
  EXPECT_EQ(ini.ReadString("DB1", "sServer", "(local)"), "(local)");
}

TEST(IniFile, InvalidUtf8IsKeptAsBytes) {
  testing::TempFolder dir;
  // FF FE marks UTF-16 only at the start of a file; inside a value these are plain bytes.
  dir.Write("b.ini", "[X]\nname=\xFF\xFE ok\nn=\xFF\n");
  const TIniFile ini(dir / "b.ini");
  EXPECT_EQ(ini.ReadString("X", "name", ""), "\xFF\xFE ok");
  EXPECT_EQ(ini.ReadInteger("X", "n", 9), 9);
}

// What Notepad saves as "Unicode": UTF-16 with its byte-order mark, read as
// the Windows profile functions read it.
TEST(IniFile, Utf16WithByteOrderMarkIsDecoded) {
  const std::string text = "[ZEROMQ]\r\nPortPull=6001\r\n[DB1]\r\nsDataName=\xE4\xB8\x80\xE5\x8D\xA1\r\n";
  std::string little = "\xFF\xFE";
  AppendUtf16LE(little, text);
  std::string big = "\xFE\xFF";
  // Starts at 2 to pass over the little-endian mark, then swaps each pair: '[' goes from 5B 00 to
  // 00 5B.
  for (size_t k = 2; k + 1 < little.size(); k += 2) {
    big.push_back(little[k + 1]);
    big.push_back(little[k]);
  }
  for (const auto& [name, bytes] : {std::pair{"little", little}, std::pair{"big", big}}) {
    testing::TempFolder dir;
    dir.Write("u.ini", bytes);
    const TIniFile ini(dir / "u.ini");
    EXPECT_EQ(ini.ReadInteger("ZEROMQ", "PortPull", 5558), 6001) << name;
    EXPECT_EQ(ini.ReadString("db1", "sDataName", ""), "\xE4\xB8\x80\xE5\x8D\xA1") << name;
    // A mark or zero byte left in the text would show up here as a malformed line.
    EXPECT_TRUE(ini.SkippedLines().empty()) << name;
  }
}

TEST(IniFile, SkippedLinesAndEntriesAreListed) {
  testing::TempFolder dir;
  dir.Write("c.ini",
            "stray=1\n"
            "[A]\n"
            "k1=1\n"
            "no equals\n"
            "=v\n"
            "[b]\n"
            "[a]\n"
            "k2=2\n"
            "[broken\n");
  const TIniFile ini(dir / "c.ini");
  struct Skip {
    int number;
    const char* reason;
  } expected[] = {{1, "outside any section"}, {4, "no '='"}, {5, "no key"}, {7, "section repeated"}, {9, "no ']'"}};
  ASSERT_EQ(ini.SkippedLines().size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(ini.SkippedLines()[k].number, expected[k].number) << k;
    EXPECT_EQ(ini.SkippedLines()[k].reason, expected[k].reason) << k;
  }
  // The key of the repeated section is not an entry: it is never read.
  ASSERT_EQ(ini.Entries().size(), 2u);
  EXPECT_EQ(ini.Entries()[0].section, "A");
  EXPECT_EQ(ini.Entries()[0].key, "k1");
  EXPECT_EQ(ini.Entries()[1].section, "b");
  // A section without keys still gives one entry, with an empty key.
  EXPECT_EQ(ini.Entries()[1].key, "");
}

}  // namespace
}  // namespace kirv
