// The log files as operators and their tools read them: names, the UTF-16LE
// line layout, byte order marks, day change and size roll-over with gzip,
// the level filter, the display list, the second-process names and the
// failures at creation.
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/date_time.h"
#include "common/log.h"
#include "common/log_writer.h"
#include "common/platform/process.h"
#include "log_test_files.h"

namespace kirv {
namespace {

using testing::kBom;
using testing::ListFolder;
using testing::ReadBytes;
using testing::ReadLogText;
using testing::SplitLines;
using testing::TempFolder;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock({2026, 3, 15, 8, 0, 1, 250}); }
  void TearDown() override { ServiceClock::Reset(); }

  static void SetClock(const LocalTime& at) { ServiceClock::SetFixed(FromLocalTime(at)); }

  std::unique_ptr<THSLog> MakeLog(bool display = false, uint64_t size_limit = 20971520) {
    THSLog::Options options;
    options.folder = folder_.Path();
    options.size_limit = size_limit;
    return std::make_unique<THSLog>("SYS.log", display, true, options);
  }

  // The file's last write moved to a local time: the writer compares it
  // with the day it opens, and the tests run on a set clock.
  static void SetLastWrite(const std::string& path, const LocalTime& at) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(FromLocalTime(at).time_since_epoch());
    const struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string Path(const std::string& name) const { return folder_.Path() + name; }

  const std::string tid_ = std::to_string(platform::CurrentThreadId());
  TempFolder folder_;
};

TEST_F(LogFileTest, LineLayoutWithDayInNameAndBom) {
  auto log = MakeLog();
  log->SetLevel(llDebug);
  EXPECT_EQ(log->CurrentFileName(), Path("SYS_20260315.log"));
  log->AddLog("ServiceStart - True");
  struct Case {
    TQLogLevel level;
    const char* tag;
  } tags[] = {{llEmergency, "[EMG]"}, {llAlert, "[ALERT]"}, {llFatal, "[FATAL]"}, {llError, "[ERROR]"},
              {llWarning, "[WARN]"},  {llHint, "[HINT]"},   {llMessage, "[MSG]"}, {llDebug, "[DEBUG]"}};
  for (const auto& c : tags) log->AddLog("x", c.level);
  SetClock({2026, 3, 15, 23, 59, 59, 9});
  log->AddLog("账号[0001] 卡号[12] - OK");
  log->AddLog("bad \xFF\xC3( end");  // ill-formed UTF-8
  log->AddLog("");                   // ignored entirely
  log->Flush();

  const std::string bytes = ReadBytes(Path("SYS_20260315.log"));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string expected = kBom + "[03-15 08:00:01.250][" + tid_ + "][MSG]:ServiceStart - True\r\n";
  for (const auto& c : tags) expected += "[03-15 08:00:01.250][" + tid_ + "]" + c.tag + ":x\r\n";
  expected += "[03-15 23:59:59.009][" + tid_ + "][MSG]:账号[0001] 卡号[12] - OK\r\n";
  expected += "[03-15 23:59:59.009][" + tid_ + "][MSG]:bad \xEF\xBF\xBD\xEF\xBF\xBD( end\r\n";
  EXPECT_EQ(ReadLogText(Path("SYS_20260315.log")), expected);
}

TEST_F(LogFileTest, ControlCharactersAreEscapedSoEveryCallIsOneLine) {
  const std::string pad = "0123456789abcdef";  // puts characters inside and across 8-byte words
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"ok\r\n[03-15 08:00:01.250][1][MSG]:forged", "ok\\x0D\\x0A[03-15 08:00:01.250][1][MSG]:forged"},
      {"tab\tstays", "tab\tstays"},
      {"\x1B[2J bell\x07 del\x7F " + std::string("nul\0!", 5), "\\x1B[2J bell\\x07 del\\x7F nul\\x00!"},
      {pad + "\n" + pad + "\x1F", pad + "\\x0A" + pad + "\\x1F"},
      {"C1 \xC2\x80 \xC2\x85 \xC2\x9B" + pad, "C1 \\x80 \\x85 \\x9B" + pad},
      {pad + "a\xE2\x80\xA8" + "b\xE2\x80\xA9", pad + "a\\u2028b\\u2029"},
      // Other characters, whatever bytes they share with the ones above, stay.
      {"张三 — … \xC2\xA0 \xC2\x7F \xE2\x80\xA7 \xE2\x80\xAA \xE2\x81\xA8 " + pad,
       "张三 — … \xC2\xA0 \xEF\xBF\xBD\\x7F \xE2\x80\xA7 \xE2\x80\xAA \xE2\x81\xA8 " + pad},
      // Ill-formed bytes still become U+FFFD; a control after them is escaped.
      {"cut \xC2\r\xE2\x80", "cut \xEF\xBF\xBD\\x0D\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  auto log = MakeLog();
  for (const auto& c : cases) log->AddLog(c.text);
  log->Flush();
  const std::string text = ReadLogText(Path("SYS_20260315.log"));
  const std::vector<std::string> lines = SplitLines(text.substr(kBom.size()));
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "[03-15 08:00:01.250][" + tid_ + "][MSG]:" + cases[i].written) << i;
    EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << i;
  }
}

TEST(LineControls, FoundAtEveryPlaceOfALine) {
  const std::string controls[] = {"\n", "\r", std::string(1, '\0'), "\x7F", "\xC2\x85", "\xE2\x80\xA8"};
  for (const std::string& control : controls) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string text(20, 'x');
      text.insert(at, control);
      EXPECT_TRUE(HasLineControls(text)) << at;
      std::string escaped;
      AppendLineControlsEscaped(escaped, text);
      EXPECT_FALSE(HasLineControls(escaped)) << at;
      EXPECT_EQ(escaped.substr(0, at), std::string(at, 'x'));
    }
  }
  EXPECT_FALSE(HasLineControls(""));
  EXPECT_FALSE(HasLineControls("plain text with\ttabs, 张三 and … only"));
}

TEST_F(LogFileTest, RestartOnTheSameDayAppendsWithANewBom) {
  MakeLog()->AddLog("first run");  // destroyed at once: the line must still be written
  SetLastWrite(Path("SYS_20260315.log"), {2026, 3, 15, 8, 0, 1, 0});
  SetClock({2026, 3, 15, 9, 0, 0, 0});
  MakeLog()->AddLog("second run");
  EXPECT_EQ(ReadLogText(Path("SYS_20260315.log")), kBom + "[03-15 08:00:01.250][" + tid_ + "][MSG]:first run\r\n" +
                                                       kBom + "[03-15 09:00:00.000][" + tid_ + "][MSG]:second run\r\n");
  EXPECT_EQ(ListFolder(folder_.Path()), std::vector<std::string>{"SYS_20260315.log"});
}

TEST_F(LogFileTest, EveryLinePostedBeforeDestructionIsWritten) {
  {
    auto log = MakeLog();
    for (int i = 0; i < 20000; ++i) log->AddLog("line " + std::to_string(i));
  }
  const auto lines = SplitLines(ReadLogText(Path("SYS_20260315.log")));
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.back(), "[03-15 08:00:01.250][" + tid_ + "][MSG]:line 19999");
}

TEST_F(LogFileTest, FirstLineAfterMidnightGoesToTheNewDayAndTheOldFileIsGzipped) {
  SetClock({2026, 1, 1, 23, 59, 59, 900});
  {
    auto log = MakeLog();
    log->AddLog("last of the day");
    SetClock({2026, 1, 2, 0, 0, 0, 123});
    log->AddLog("first of the day");
    log->AddLog("second of the day");
    log->Flush();
    EXPECT_EQ(log->CurrentFileName(), Path("SYS_20260102.log"));
  }  // waits for the gzip of the rolled file
  EXPECT_EQ(ListFolder(folder_.Path()),
            (std::vector<std::string>{"SYS_20260101_20260102000000123.log.gz", "SYS_20260102.log"}));
  EXPECT_EQ(ReadLogText(Path("SYS_20260101_20260102000000123.log.gz")),
            kBom + "[01-01 23:59:59.900][" + tid_ + "][MSG]:last of the day\r\n");
  EXPECT_EQ(ReadLogText(Path("SYS_20260102.log")), kBom + "[2026-01-02]\r\n[01-02 00:00:00.123][" + tid_ +
                                                       "][MSG]:first of the day\r\n[01-02 00:00:00.123][" + tid_ +
                                                       "][MSG]:second of the day\r\n");
}

TEST_F(LogFileTest, FileLastWrittenOnAnEarlierDayIsRolledOverAtOpen) {
  MakeLog()->AddLog("yesterday");
  SetLastWrite(Path("SYS_20260315.log"), {2026, 3, 14, 22, 0, 0, 0});  // as if the name had been reused
  SetClock({2026, 3, 15, 10, 0, 0, 5});
  MakeLog()->AddLog("today");
  EXPECT_EQ(ListFolder(folder_.Path()),
            (std::vector<std::string>{"SYS_20260315.log", "SYS_20260315_20260315100000005.log.gz"}));
  EXPECT_EQ(ReadLogText(Path("SYS_20260315_20260315100000005.log.gz")),
            kBom + "[03-15 08:00:01.250][" + tid_ + "][MSG]:yesterday\r\n");
  EXPECT_EQ(ReadLogText(Path("SYS_20260315.log")), kBom + "[03-15 10:00:00.005][" + tid_ + "][MSG]:today\r\n");
}

TEST_F(LogFileTest, FileHoldingOnlyTheBomIsDeletedInsteadOfRolledOver) {
  { auto log = MakeLog(); }
  SetLastWrite(Path("SYS_20260315.log"), {2026, 3, 14, 22, 0, 0, 0});
  { auto log = MakeLog(); }
  EXPECT_EQ(ListFolder(folder_.Path()), std::vector<std::string>{"SYS_20260315.log"});
  EXPECT_EQ(ReadBytes(Path("SYS_20260315.log")), "\xFF\xFE");
}

// A size limit that the lines reach after exactly three of them (and one
// byte either side) shows that the line reaching the limit stays in the file.
TEST_F(LogFileTest, SizeLimitRollsOverAfterTheLineThatReachedIt) {
  const std::string one_line = "[03-15 08:00:01.250][" + tid_ + "][MSG]:line 0\r\n";
  const uint64_t line_bytes = 2 * one_line.size();
  struct Case {
    uint64_t limit;
    size_t lines_in_first_file;
  } cases[] = {{2 + 3 * line_bytes - 1, 3}, {2 + 3 * line_bytes, 3}, {2 + 3 * line_bytes + 1, 4}};
  for (const auto& c : cases) {
    TempFolder folder;
    THSLog::Options options{folder.Path(), c.limit};
    {
      THSLog log("SYS.log", false, true, options);
      for (int i = 0; i < 5; ++i) log.AddLog("line " + std::to_string(i));
    }
    const auto names = ListFolder(folder.Path());
    ASSERT_EQ(names.size(), 2u) << c.limit;
    EXPECT_EQ(names[0], "SYS_20260315.log");
    EXPECT_EQ(names[1], "SYS_20260315_20260315080001250.log.gz");
    const std::string rolled = ReadLogText(folder.Path() + names[1]);
    const std::string current = ReadLogText(folder.Path() + names[0]);
    EXPECT_EQ(rolled.substr(0, kBom.size()), kBom);
    EXPECT_EQ(current.substr(0, kBom.size()), kBom);
    const auto first = SplitLines(rolled.substr(kBom.size()));
    const auto second = SplitLines(current.substr(kBom.size()));
    ASSERT_EQ(first.size(), c.lines_in_first_file) << c.limit;
    ASSERT_EQ(first.size() + second.size(), 5u);
    EXPECT_EQ(second.back(), "[03-15 08:00:01.250][" + tid_ + "][MSG]:line 4");
  }
}

TEST_F(LogFileTest, RollOversWithinOneMillisecondGetDistinctNames) {
  const uint64_t limit = 2 + 2 * 2 * std::string("[03-15 08:00:01.250][" + tid_ + "][MSG]:line 0\r\n").size();
  {
    auto log = MakeLog(false, limit);
    for (int i = 0; i < 7; ++i) log->AddLog("line " + std::to_string(i));
  }
  EXPECT_EQ(
      ListFolder(folder_.Path()),
      (std::vector<std::string>{"SYS_20260315.log", "SYS_20260315_20260315080001250.log.gz",
                                "SYS_20260315_20260315080001251.log.gz", "SYS_20260315_20260315080001252.log.gz"}));
  EXPECT_NE(ReadLogText(Path("SYS_20260315_20260315080001252.log.gz")).find(":line 5\r\n"), std::string::npos);
  EXPECT_NE(ReadLogText(Path("SYS_20260315.log")).find(":line 6\r\n"), std::string::npos);
}

TEST_F(LogFileTest, LevelFilterAndRecordFlag) {
  auto log = MakeLog(true);
  log->SetLevel(0);
  log->AddLog("message dropped", llMessage);
  log->AddLog("emergency kept", llEmergency);
  log->SetLevel(llMessage);
  log->AddLog("debug dropped", llDebug);
  log->SetNeedRecord(false);
  log->AddLog("display only", llMessage);
  log->Flush();
  EXPECT_EQ(ReadLogText(log->CurrentFileName()), kBom + "[03-15 08:00:01.250][" + tid_ + "][EMG]:emergency kept\r\n");
  EXPECT_EQ(log->LogList(), (std::vector<std::string>{"2026-03-15 08:00:01.250 | display only",
                                                      "2026-03-15 08:00:01.250 | emergency kept"}));
}

TEST_F(LogFileTest, DisplayListKeepsTheNewestSixteenFirst) {
  auto shown = MakeLog(true);
  THSLog::Options options{folder_.Path(), 20971520};
  THSLog not_shown("DBG.log", false, true, options);
  for (int i = 0; i < 20; ++i) {
    SetClock({2026, 3, 15, 8, 0, i, 0});
    shown->AddLog("line " + std::to_string(i));
    not_shown.AddLog("line " + std::to_string(i));
  }
  const auto list = shown->LogList();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front(), "2026-03-15 08:00:19.000 | line 19");
  EXPECT_EQ(list.back(), "2026-03-15 08:00:04.000 | line 4");
  EXPECT_TRUE(not_shown.LogList().empty());
}

// flock locks belong to the open file description, so a second log object on
// the same name in this process stands for a second process.
TEST_F(LogFileTest, DayFileInUseMakesTheNextOpenerUseItsProcessId) {
  auto first = MakeLog();
  auto second = MakeLog();
  auto third = MakeLog();
  const std::string pid = std::to_string(platform::CurrentProcessId());
  EXPECT_EQ(first->CurrentFileName(), Path("SYS_20260315.log"));
  EXPECT_EQ(second->CurrentFileName(), Path("SYS_20260315_" + pid + "_1.log"));
  EXPECT_EQ(third->CurrentFileName(), Path("SYS_20260315_" + pid + "_2.log"));
  second->AddLog("from the second");
  second->Flush();
  EXPECT_EQ(ReadLogText(second->CurrentFileName()),
            kBom + "[03-15 08:00:01.250][" + tid_ + "][MSG]:from the second\r\n");
  EXPECT_EQ(ReadBytes(third->CurrentFileName()), "\xFF\xFE");

  // Once the holder closes, the day's name is free again.
  first.reset();
  EXPECT_EQ(MakeLog()->CurrentFileName(), Path("SYS_20260315.log"));
}

// Whoever can write the log folder plants links; the service never writes,
// truncates or copies the file a link points to.
class LogFileLinkTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    std::ofstream(victim_.Path() + "secret") << kSecret;
  }
  std::string Victim() const { return victim_.Path() + "secret"; }
  // Every regular file in the log folder that holds the victim's text.
  std::vector<std::string> Leaks() const {
    std::vector<std::string> out;
    for (const std::string& name : ListFolder(folder_.Path())) {
      const std::string path = Path(name);
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // the planted link itself
      const std::string text =
          name.size() > 3 && name.substr(name.size() - 3) == ".gz" ? testing::Gunzip(path) : ReadBytes(path);
      if (text.find(kSecret) != std::string::npos) out.push_back(name);
    }
    return out;
  }

  static constexpr const char* kSecret = "root:secret-hash:19000";
  TempFolder victim_;
};

TEST_F(LogFileLinkTest, LinkUnderTheDayFileNameIsNeverOpened) {
  ASSERT_EQ(symlink(Victim().c_str(), Path("SYS_20260315.log").c_str()), 0);
  {
    auto log = MakeLog();
    log->AddLog("goes elsewhere");
    log->Flush();
    EXPECT_NE(log->CurrentFileName(), Path("SYS_20260315.log"));
    EXPECT_NE(ReadLogText(log->CurrentFileName()).find("goes elsewhere"), std::string::npos);
  }
  EXPECT_EQ(ReadBytes(Victim()), kSecret);
}

TEST_F(LogFileLinkTest, RollOverLeavesALinkPlantedUnderTheOpenFilesName) {
  SetClock({2026, 1, 1, 23, 59, 59, 900});
  {
    auto log = MakeLog();
    log->AddLog("last of the day");
    log->Flush();
    // The open file is moved away and a link takes its name before midnight.
    ASSERT_EQ(rename(Path("SYS_20260101.log").c_str(), Path("moved.log").c_str()), 0);
    ASSERT_EQ(symlink(Victim().c_str(), Path("SYS_20260101.log").c_str()), 0);
    SetClock({2026, 1, 2, 0, 0, 0, 123});
    log->AddLog("first of the day");
    log->Flush();
  }
  EXPECT_EQ(ReadBytes(Victim()), kSecret);
  EXPECT_EQ(Leaks(), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(lstat(Path("SYS_20260101.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // left where it was, not renamed for the compressor
}

TEST_F(LogFileTest, NoUsableNameAfterNinetyNineRaisesTheCreationError) {
  auto holder = MakeLog();
  const std::string pid = std::to_string(platform::CurrentProcessId());
  for (int n = 1; n <= 99; ++n) {
    std::filesystem::create_directory(Path("SYS_20260315_" + pid + "_" + std::to_string(n) + ".log"));
  }
  try {
    MakeLog();
    FAIL() << "the log was created";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "无法创建指定的日志文件 \"" + Path("SYS_20260315.log") + "\"。");
  }
}

TEST_F(LogFileTest, FolderThatCannotBeCreatedRaisesTheCreationError) {
  // A regular file where a parent folder should be: ENOTDIR even for root.
  { std::ofstream(Path("plain_file")) << "x"; }
  THSLog::Options options{Path("plain_file") + "/log/", 20971520};
  try {
    THSLog log("SYS.log", true, true, options);
    FAIL() << "the log was created";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "无法创建指定的日志文件 \"" + Path("plain_file") + "/log/SYS_20260315.log\"。");
  }
}

TEST_F(LogFileTest, MissingFolderIsCreated) {
  THSLog::Options options{Path("a/b/log"), 20971520};
  THSLog log("ZMQ.log", false, true, options);
  EXPECT_EQ(log.CurrentFileName(), Path("a/b/log/ZMQ_20260315.log"));
  EXPECT_EQ(ReadBytes(log.CurrentFileName()), "\xFF\xFE");
}

// A write the file system refuses loses that write only: the writer notes the
// reason and the next line is written again. The file size limit of the
// process makes the write fail (the signal it raises is ignored).
TEST_F(LogFileTest, FailedWriteIsNotedAndWritingGoesOn) {
  THSLog::Options options{folder_.Path(), 20971520};
  LogFileWriter writer("SQL.log", options);
  const std::string path = writer.CurrentFileName();
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 2;  // only the byte order mark fits
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  writer.Post("refused", llMessage);
  writer.Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  EXPECT_NE(writer.LastError().find(path), std::string::npos) << writer.LastError();
  writer.Post("written", llMessage);
  writer.Flush();
  EXPECT_EQ(ReadLogText(path), kBom + "[03-15 08:00:01.250][" + tid_ + "][MSG]:written\r\n");
  // The monitoring figures count the lost line apart from the written one.
  const TLogFigures figures = writer.Figures();
  EXPECT_EQ(figures.lines_dropped, 1u);
  EXPECT_EQ(figures.lines_written, 1u);
}

// The monitoring figures: lines and bytes as written (UTF-16LE, without the
// byte order marks the opens write), and one roll-over once the size limit
// is reached.
TEST_F(LogFileTest, FiguresCountLinesBytesAndRollOvers) {
  auto log = MakeLog(false, 200);
  const std::string line = "[03-15 08:00:01.250][" + tid_ + "][MSG]:line\r\n";
  ASSERT_LT(2 + 2 * 2 * line.size(), 200u) << "two lines must fit below the limit";
  ASSERT_GE(2 + 3 * 2 * line.size(), 200u) << "the third must reach it";
  for (int i = 0; i < 2; ++i) log->AddLog("line");
  log->Flush();
  EXPECT_EQ(log->Figures().roll_overs, 0u);
  log->AddLog("line");
  log->Flush();
  const TLogFigures figures = log->Figures();
  EXPECT_EQ(figures.lines_written, 3u);
  EXPECT_EQ(figures.bytes_written, 3 * 2 * line.size());
  EXPECT_EQ(figures.roll_overs, 1u);
  EXPECT_EQ(figures.lines_dropped, 0u);
}

}  // namespace
}  // namespace kirv
