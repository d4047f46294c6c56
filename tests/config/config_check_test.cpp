// The start-up check of SYSTEM.INI: which mistakes it names, and that a
// sound file gives no line.
#include "host/config_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/ini_file.h"
#include "common/log.h"
#include "common/text.h"
#include "tests/support/log_lines.h"
#include "tests/support/process_objects.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

// Runs the start-up check on INI text: the text goes into a SYSTEM.INI in a temporary folder, and
// the lines CheckSystemIni returns come back, one string for each mistake. The table tests and the
// UTF-16 test go through here, and so does the example file, as a copy. The missing-file and
// logging tests build their own folder, because they need the path itself or the log beside it.
// Expected lines are mostly compared whole, so a change to the checker's wording must be made here
// too.
std::vector<std::string> Check(const std::string& content) {
  testing::TempFolder dir;
  dir.Write("SYSTEM.INI", content);
  return CheckSystemIni(dir / "SYSTEM.INI");
}

TEST(ConfigCheck, EachMistakeGivesOneLine) {
  // The value named after "使用" is not always the nearest end of the range. PortPub=70000 gives
  // 4464, which is 70000 - 65536, its low 16 bits. iCacheReLoadTime=256 gives 1 and 300 gives 23,
  // as when the low byte is taken first (0 and 44) and then held to 1..23.
  struct Case {
    const char* content;
    const char* line;  // the single line expected
  } cases[] = {
      {"[ZEROMQ]\nPortPull=55O8\n", "配置 [ZEROMQ] PortPull=55O8 不是数字 - 使用默认值"},
      {"[ZEROMQ]\nPortPub=70000\n", "配置 [ZEROMQ] PortPub=70000 超出范围 1..65535 - 使用 4464"},
      {"[OTHER]\niLogLevel=9\n", "配置 [OTHER] iLogLevel=9 超出范围 0..7 - 使用 7"},
      {"[OTHER]\niLogLevel=-2\n", "配置 [OTHER] iLogLevel=-2 超出范围 0..7 - 使用 0"},
      {"[OTHER]\niCacheReLoadTime=256\n", "配置 [OTHER] iCacheReLoadTime=256 超出范围 1..23 - 使用 1"},
      {"[OTHER]\niCacheReLoadTime=300\n", "配置 [OTHER] iCacheReLoadTime=300 超出范围 1..23 - 使用 23"},
      {"[PORT]\niMaxLinks=0\n", "配置 [PORT] iMaxLinks=0 超出范围 1..2147483647 - 使用 默认值"},
      {"[METRICS]\nPort=99999\n", "配置 [METRICS] Port=99999 超出范围 0..65535 - 使用 默认值"},
      {"[TEST]\nDelayScale=2\n", "配置 [TEST] DelayScale=2 超出范围 (0, 1] - 使用默认值"},
      {"[TEST]\nDelayScale=fast\n", "配置 [TEST] DelayScale=fast 不是数字 - 使用默认值"},
      {"[db1]\niMaxPoolSize=0\n", "配置 [db1] iMaxPoolSize=0 超出范围 1..2147483647 - 使用 1"},
      {"[DB1]\nsPassword=x\n", "配置 未知的键 [DB1] sPassword - 忽略"},
      {"[DB3]\nsServer=x\n", "配置 未知的节 [DB3] - 忽略"},
      {"[ZERO MQ]\nPortPull=1\nPortPub=2\n", "配置 未知的节 [ZERO MQ] - 忽略"},
      {"[Metric]\n", "配置 未知的节 [Metric] - 忽略"},
      {"PortPull=1\n[ZEROMQ]\n", "配置 第 1 行 \"PortPull=1\" 未读取 (outside any section)"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = Check(c.content);
    // Exactly one line also means that an unknown section is reported once and its keys are not:
    // [ZERO MQ] holds two keys and still gives a single line. The assertion stops the test before
    // lines[0] is read from an empty result.
    ASSERT_EQ(lines.size(), 1u) << c.content;
    EXPECT_EQ(lines[0], c.line);
  }
}

// Among the edges, iCacheReLoadTime=0x17 is 23 and iPort=$FFFF is 65535, both the top of their
// range in a hexadecimal form. Keys with nothing after "=" are accepted here as well.
TEST(ConfigCheck, SoundFileGivesNoLine) {
  // Every key the service reads, names in another case, numbers in every
  // form the readers take, at the edges of their ranges.
  const std::vector<std::string> lines = Check(
      "[db]\nsDBServer=(local)\nsDBLoginName=sa\nsDBLoginPW=kv\nsDBDataName=M\nsDBackupPath=D:\\\niDBTimeOut=15\n"
      "[PORT]\niHttpPort=42000\niSockPort=41589\niTimeout=12000\nsSignKey=k\niMaxLinks=1\niLinkIdleTimeout=0\n"
      "[COM]\nComport=0\nsBaudRate=38400\n"
      "[OTHER]\niLogLevel=7\niCacheReLoadTime=0x17\n"
      "[SERVICE]\nDependsOn=\n"
      "[METRICS]\nPort=0\nBind=127.0.0.1\n"
      "[TEST]\nDelayScale=0.05\nHoldThreadFile=\n"
      "[DB1]\nsType=PG\nsServer=h\niPort=$FFFF\nsDataName=d\nsLoginName=u\nsLoginPW=p\niMinPoolSize=0\n"
      "iMaxPoolSize=30\niConnTimeOut=5000\niExecTimeOut=10000\n"
      "[DB2]\nsType=MSSQL\n"
      "[zeromq]\nportpull=65535\nPortPub=1\nAllowFrom=127.0.0.1\nMaxMsgSize=1\nMaxSubscribeSize=256\n");
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(ConfigCheck, MissingFileIsSaidOnce) {
  testing::TempFolder dir;
  // The folder exists but nothing was written to it, so only the file is missing.
  const std::vector<std::string> lines = CheckSystemIni(dir / "SYSTEM.INI");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("不存在"), std::string::npos);
}

TEST(ConfigCheck, Utf16FileIsCheckedAsItsText) {
  // FF FE is the byte order mark of little-endian UTF-16. The expected line is the same as for the
  // plain file with this mistake, so the encoding must not show in the report.
  std::string bytes = "\xFF\xFE";
  AppendUtf16LE(bytes, "[ZEROMQ]\r\nPortPull=55O8\r\n");
  const std::vector<std::string> lines = Check(bytes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "配置 [ZEROMQ] PortPull=55O8 不是数字 - 使用默认值");
}

TEST(ConfigCheck, LinesGoToTheSystemLogAtWarn) {
  testing::TempFolder dir;
  THSLog::Options options;
  options.folder = dir / "log";
  auto log = std::make_unique<THSLog>("SYS.log", true, true, options);
  // Declared after the log, so that on leaving the scope the global is put back before the log is
  // destroyed.
  testing::TestProcessObjects objects;
  objects.Install(GSysLog, log.get());
  dir.Write("SYSTEM.INI", "[ZEROMQ]\nPortPull=x\n[Nope]\n");
  // The two mistakes are the value "x", which is no number, and the unknown section [Nope].
  EXPECT_EQ(LogSystemIniMistakes(dir / "SYSTEM.INI"), 2u);
  // The name has to be asked for while the log still exists. Restore then comes before reset, or
  // GSysLog would point at a destroyed log.
  const std::string file = log->CurrentFileName();
  objects.Restore();
  log.reset();
  size_t warnings = 0;
  for (const std::string& line : testing::ReadLogLines(file)) {
    // Both marks are required, so a warning about something else does not enter the count.
    if (line.find("[WARN]") != std::string::npos && line.find("配置") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
}

// The example every site starts from: CRLF line ends (Notepad's), every key
// the service reads (those of [TEST] only as comments), and no warning.
TEST(ConfigCheck, TheExampleFileHoldsEveryKeyAndNoMistake) {
  // Binary mode keeps each CR; in text mode Windows would turn CRLF into LF and the check below
  // would fail.
  std::ifstream in(KIRV_EXAMPLE_INI, std::ios::binary);
  ASSERT_TRUE(in) << KIRV_EXAMPLE_INI;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // Visits each LF in turn; one at byte 0 fails too, having no byte before it.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "LF without CR at byte " << at;
  EXPECT_TRUE(Check(text).empty()) << Check(text).front();
  const TIniFile ini(KIRV_EXAMPLE_INI);
  for (const TSettingName& name : KnownSystemIniKeys()) {
    if (name.section == "TEST") {
      // The text is searched for the commented form, "; " then key and "=", since the INI reader
      // would not find a key that stands only in a comment.
      EXPECT_NE(text.find("; " + name.key + "="), std::string::npos) << name.key;
      continue;
    }
    EXPECT_TRUE(ini.ValueExists(name.section, name.key)) << "[" << name.section << "] " << name.key;
  }
}

}  // namespace
}  // namespace kirv
