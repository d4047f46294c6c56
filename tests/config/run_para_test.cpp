// The service's settings: defaults, checks and the lines the reader logs.
#include "host/run_para.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "tests/support/process_objects.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

// Fixture that puts a real log in the process-wide slot, so that a test can read back the lines
// written while settings load. One log serves the whole test: lines of earlier Load calls stay in
// it.
class RunParaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    THSLog::Options options;
    options.folder = dir_ / "log";
    log_ = std::make_unique<THSLog>("SYS.log", true, true, options);
    objects_.Install(GSysLog, log_.get());
  }
  // The global is restored first, so that it no longer points at the log when the log is
  // destroyed.
  void TearDown() override {
    objects_.Restore();
    log_.reset();
  }
  // Replaces SYSTEM.INI and fills a new record each time, so no value carries over from one case
  // to the next. A test that cares about the return value passes found.
  TRunPara Load(const std::string& content, bool* found = nullptr) {
    dir_.Write("SYSTEM.INI", content);
    TRunPara para;
    const bool ok = LoadRunParaFromFile(dir_ / "SYSTEM.INI", para);
    if (found) *found = ok;
    return para;
  }

  // Declared before the log, and so destroyed after it: the log writes into a folder inside this
  // one.
  testing::TempFolder dir_;
  std::unique_ptr<THSLog> log_;
  testing::TestProcessObjects objects_;
};

TEST_F(RunParaTest, EmptyFileGivesEveryDefault) {
  bool found = false;
  const TRunPara p = Load("", &found);
  // An empty file counts as found; only a missing one makes the load fail.
  EXPECT_TRUE(found);
  EXPECT_EQ(p.sDBServer, "(local)");
  EXPECT_EQ(p.sDBLoginName, "sa");
  EXPECT_EQ(p.sDBLoginPW, kDefaultSysDBLoginPW);
  EXPECT_EQ(p.sDBDataName, "Mensora");
  EXPECT_EQ(p.sDBackupPath, "D:\\");
  EXPECT_EQ(p.iDBTimeOut, 15);
  EXPECT_EQ(p.iHttpPort, 42000);
  EXPECT_EQ(p.iSockPort, 41589);
  EXPECT_EQ(p.iTimeout, 12000);
  EXPECT_EQ(p.iComport, 0);
  EXPECT_EQ(p.sBaudRate, "38400");
  EXPECT_EQ(p.iLogLevel, 6);
  EXPECT_EQ(p.iCacheReLoadTime, 3);
  EXPECT_EQ(p.signkey, "");
}

// The level is clamped to 0..7, but text that is no 32-bit number, such as 4294967296, gives the
// default 6 instead. The hour is cut to its low byte before it is clamped to 1..23: 256 becomes 0
// and then 1, 300 becomes 44 and then 23, -1 becomes 255 and then 23.
TEST_F(RunParaTest, LogLevelAndReloadHourAreClamped) {
  struct Case {
    const char* level;
    int32_t want_level;
    const char* hour;
    int want_hour;
  } cases[] = {
      {"9", 7, "0", 1},   {"-3", 0, "24", 23},         {"7", 7, "256", 1},    {"0", 0, "300", 23},
      {"x", 6, "23", 23}, {"4294967296", 6, "-1", 23}, {"0x7", 7, "$101", 1},
  };
  for (const auto& c : cases) {
    const TRunPara p = Load(std::string("[OTHER]\niLogLevel=") + c.level + "\niCacheReLoadTime=" + c.hour + "\n");
    EXPECT_EQ(p.iLogLevel, c.want_level) << c.level;
    EXPECT_EQ(p.iCacheReLoadTime, c.want_hour) << c.hour;
  }
}

TEST_F(RunParaTest, ReadsEverySection) {
  const TRunPara p = Load(
      "[db]\nsDBServer=srv\nsDBLoginName=u\nsDBLoginPW=secret\nsDBDataName=Card\nsDBackupPath=/b\niDBTimeOut=30\n"
      "[PORT]\niHttpPort=8080\niSockPort=9000\niTimeout=500\nsSignKey=k1\n"
      "[COM]\nComport=3\nsBaudRate=9600\n[OTHER]\niLogLevel=5\niCacheReLoadTime=4\n");
  EXPECT_EQ(p.sDBServer, "srv");
  EXPECT_EQ(p.sDBLoginPW, "secret");
  EXPECT_EQ(p.sDBDataName, "Card");
  EXPECT_EQ(p.iDBTimeOut, 30);
  EXPECT_EQ(p.iHttpPort, 8080);
  EXPECT_EQ(p.iSockPort, 9000);
  EXPECT_EQ(p.iTimeout, 500);
  // This field is filled from sSignKey in [PORT].
  EXPECT_EQ(p.signkey, "k1");
  EXPECT_EQ(p.iComport, 3);
  EXPECT_EQ(p.sBaudRate, "9600");
  EXPECT_EQ(p.iLogLevel, 5);
  EXPECT_EQ(p.iCacheReLoadTime, 4);
}

// The two limits treat zero differently: zero links falls back to 256, as a negative or unreadable
// number does, while an idle timeout of 0 is kept and only a negative or unreadable one becomes
// 300.
TEST_F(RunParaTest, TerminalLinkLimits) {
  const TRunPara defaults = Load("");
  EXPECT_EQ(defaults.iMaxLinks, 256);
  EXPECT_EQ(defaults.iLinkIdleTimeout, 300);
  const struct {
    const char* text;
    int links;
    int idle;
  } cases[] = {
      {"[PORT]\niMaxLinks=10\niLinkIdleTimeout=60\n", 10, 60},
      {"[PORT]\niMaxLinks=0\niLinkIdleTimeout=0\n", 256, 0},
      {"[PORT]\niMaxLinks=-5\niLinkIdleTimeout=-1\n", 256, 300},
      {"[PORT]\niMaxLinks=x\niLinkIdleTimeout=y\n", 256, 300},
  };
  for (const auto& c : cases) {
    const TRunPara p = Load(c.text);
    EXPECT_EQ(p.iMaxLinks, c.links) << c.text;
    EXPECT_EQ(p.iLinkIdleTimeout, c.idle) << c.text;
  }
}

// The services the Windows install registers as dependencies: the database
// server's by default, a list or none when the key says so.
TEST_F(RunParaTest, ServiceDependencyIsTheDatabaseServerUnlessSet) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "MSSQLSERVER"},
      {"[SERVICE]\n", "MSSQLSERVER"},
      {"[SERVICE]\nDependsOn=\n", ""},
      {"[service]\ndependson=MSSQL$CARDS, KirvDbProxy\n", "MSSQL$CARDS, KirvDbProxy"},
  };
  // A missing key gives the default, but a key left empty gives an empty list. The list is stored
  // as written, comma and blank included; it is not split here.
  for (const auto& c : cases) EXPECT_EQ(Load(c.text).sServiceDependsOn, c.want) << c.text;
}

// Only a number above 0 and up to 1 is accepted; everything else, trailing text included, reads as
// 1.0. A range check has to refuse nan as well, which compares false with every bound.
TEST_F(RunParaTest, TestDelayScaleOnlyEverShortens) {
  EXPECT_EQ(Load("").fTestDelayScale, 1.0);
  const struct {
    const char* text;
    double want;
  } cases[] = {{"0.1", 0.1}, {"1", 1.0},   {"0.25", 0.25}, {"0", 1.0}, {"-0.5", 1.0},  {"2", 1.0},
               {"nan", 1.0}, {"inf", 1.0}, {"0.5x", 1.0},  {"", 1.0},  {"1e-3", 0.001}};
  for (const auto& c : cases)
    EXPECT_EQ(Load(std::string("[TEST]\nDelayScale=") + c.text + "\n").fTestDelayScale, c.want) << c.text;
}

// A monitoring port that no socket can bind leaves the endpoint off and
// says so; a port that can, or none at all, says nothing.
TEST_F(RunParaTest, MetricsPortOutsideTheRangeIsLogged) {
  const struct {
    const char* text;
    int port;
    bool logged;
  } cases[] = {{"-5", 0, true},       {"70000", 0, true},      {"0", 0, true},     {"x", 0, true},
               {"9100", 9100, false}, {"65535", 65535, false}, {nullptr, 0, false}};
  for (const auto& c : cases) {
    // A null text leaves the key out altogether. That gives port 0 in silence, while a written 0
    // gives the same port and a warning.
    const std::string ini = c.text == nullptr ? "[OTHER]\n" : std::string("[METRICS]\nPort=") + c.text + "\n";
    EXPECT_EQ(Load(ini).iMetricsPort, c.port) << ini;
    // This read's lines are the newest three (path, warning, result).
    const auto lines = log_->LogList();
    int said = 0;
    // The list runs newest first. A read without a warning writes two lines, so the third one seen
    // here is the previous read's result; that read's warning would be fourth and is not counted
    // by mistake.
    for (size_t i = 0; i < std::min<size_t>(3, lines.size()); ++i)
      if (lines[i].find(StrFmt("监控端口 Port=%s 无效(1..65535) - 不启动", c.text == nullptr ? "" : c.text)) !=
          std::string::npos)
        ++said;
    EXPECT_EQ(said, c.logged ? 1 : 0) << ini;
  }
}

TEST_F(RunParaTest, LogsThePathThenTheResultAndNeverThePassword) {
  Load("[DB]\nsDBLoginPW=TopSecret\n");
  const auto lines = log_->LogList();
  // Asserted because both lines are indexed below; the newest, the result, is at 0.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("| 读取配置参数-" + (dir_ / "SYSTEM.INI")), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("| 读取配置参数-OK"), std::string::npos) << lines[0];
  for (const auto& l : lines) EXPECT_EQ(l.find("TopSecret"), std::string::npos);
}

// Defaults come from the load, not from the record: without a file the level stays 0, not 6. A
// caller must check the return value before using the fields.
TEST_F(RunParaTest, MissingFileLeavesTheRecordEmpty) {
  TRunPara para;
  EXPECT_FALSE(LoadRunParaFromFile(dir_ / "NONE.INI", para));
  EXPECT_EQ(para.iLogLevel, 0);
  EXPECT_EQ(para.iCacheReLoadTime, 0);
  EXPECT_EQ(para.sDBServer, "");
  ASSERT_EQ(log_->LogList().size(), 1u);
}

TEST_F(RunParaTest, GarbageNeverBreaksTheRead) {
  bool found = false;
  // The zero byte is added as a string of its own, since a literal converted to std::string would
  // end at it.
  const TRunPara p = Load(std::string("\xEF\xBB\xBF[OTHER]\n\xFF\xFE=\x80\n[OTHER]\niLogLevel=2\n[[[\n===\n") +
                              std::string(1, '\0') + "iLogLevel=1\n",
                          &found);
  EXPECT_TRUE(found);
  // Neither level counts: the 2 stands in a repeated section and the 1 comes after a broken
  // header, so the default remains.
  EXPECT_EQ(p.iLogLevel, 6);
}

}  // namespace
}  // namespace kirv
