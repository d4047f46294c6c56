// The log reader on real files written here in the writer's layout: UTF-16LE,
// FF FE at every open, CR LF line ends, day lines, gzip-compressed rolled
// files, and the rename-then-reopen of a roll-over while following.
#include "tools/log/log_reader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kirv::logtool {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Comes before a record wherever the writer would have opened the file, so a test file may hold it
// in the middle as well as at its start.
const std::string kBom("\xFF\xFE", 2);

// UTF-8 to UTF-16LE, written out here so the files do not depend on the
// service's own encoder.
std::string Utf16(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    // The lead byte gives the sequence length and the first payload bits: 0xE5, the lead byte of
    // "张" (E5 BC A0), lies below 0xF0, so len is 3 and cp starts at 5. The input must be
    // well-formed UTF-8, because continuation bytes are not checked.
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    int len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    // Each continuation byte adds six bits. For "张", 5 becomes 0x17C with 0xBC and then 0x5F20
    // with 0xA0.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    // Writes the low byte first by arithmetic, so the files are little-endian whatever the byte
    // order of the machine.
    auto unit = [&](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    // Code points above U+FFFF need two units. For U+1F600 the remainder is 0xF600: its top bits
    // 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// The stamp defaults and the number 4712 is fixed, so that expected lines can be spelled out as
// literals. No byte order mark is included; the caller adds kBom where an open is meant.
std::string Record(const std::string& tag, const std::string& text, const std::string& stamp = "03-15 08:00:01.250") {
  return Utf16("[" + stamp + "][4712][" + tag + "]:" + text + "\r\n");
}

// Creates the file if it is missing, and closes it on return, so the bytes are in the file before
// the next Poll or read. Binary mode keeps the CR LF and the zero bytes of UTF-16 as they are.
void Append(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

class LogReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kirv_log_reader_" + std::to_string(::getpid()));
    // The process id can come round again, and the tests of one process share this folder name.
    // Left-over files would matter because a follower chooses its file from the names it finds
    // here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(LogDecoder, KnownBytesAndJoins) {
  const struct {
    const char* name;
    std::string bytes;
    Lines lines;
  } cases[] = {
      // "张" is U+5F20, the grinning face U+1F600 a surrogate pair.
      {"hand-made bytes", std::string("\xFF\xFE\x20\x5F\x3D\xD8\x00\xDE\r\0\n\0", 12), {"张\xF0\x9F\x98\x80"}},
      {"bom at every open",
       kBom + Record("MSG", "ServiceStart - True") + kBom + Record("MSG", "second run"),
       {"[03-15 08:00:01.250][4712][MSG]:ServiceStart - True", "[03-15 08:00:01.250][4712][MSG]:second run"}},
      {"opened twice without a line", kBom + kBom + Record("EMG", "x"), {"[03-15 08:00:01.250][4712][EMG]:x"}},
      {"only a bom", kBom, {}},
      {"text with its own line break",
       kBom + Utf16("[03-15 08:00:01.250][1][MSG]:a\r\nb\r\n"),
       {"[03-15 08:00:01.250][1][MSG]:a", "b"}},
      {"last line cut short",
       kBom + Record("MSG", "a") + Utf16("[03-15 08:0"),
       {"[03-15 08:00:01.250][4712][MSG]:a", "[03-15 08:0"}},
      {"bom inside a text stays",
       Utf16("a\xEF\xBB\xBF"
             "b\r\n"),
       {"a\xEF\xBB\xBF"
        "b"}},
  };
  for (const auto& c : cases) {
    // The size plus one passes everything in a single Feed. Pieces of one byte cut every code unit
    // in half, and pieces of three cut units, marks and surrogate pairs at shifting places. The
    // lines must come out the same each time.
    for (size_t piece : {c.bytes.size() + 1, size_t{1}, size_t{3}}) {  // whole, byte by byte, odd pieces
      LogDecoder decoder;
      Lines lines;
      for (size_t i = 0; i < c.bytes.size(); i += piece)
        decoder.Feed(std::string_view(c.bytes).substr(i, piece), lines);
      // Hands over a last line that has no line end, such as "[03-15 08:0" in the cut-short case.
      // Where only a mark was fed there is nothing to hand over, and no empty line may appear.
      decoder.Finish(lines);
      EXPECT_EQ(lines, c.lines) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(LevelFilter, RecordsUpToTheLevelDayLinesAlwaysContinuationsWithTheirRecord) {
  // The last entry looks like an EMG record, but its stamp is malformed, so it counts as a
  // continuation of the WARN record before it. It is therefore shown at levels 6 and 4 and hidden
  // at 0, although EMG itself is level 0.
  const Lines file = {
      "[12-31 23:59:59.999][7][MSG]:a",   "[2026-01-01]", "[01-01 00:00:00.001][7][EMG]:b",  "continued b",
      "[01-01 00:00:00.002][7][DEBUG]:c", "continued c",  "[01-01 00:00:00.003][7][WARN]:d", "[bad][7][EMG]:e"};
  const struct {
    int level;
    Lines shown;
  } cases[] = {
      {7, file},
      {6, {file[0], file[1], file[2], file[3], file[6], file[7]}},
      {4, {file[1], file[2], file[3], file[6], file[7]}},
      {0, {file[1], file[2], file[3]}},
  };
  for (const auto& c : cases) {
    // The filter remembers whether the last record passed, because continuation lines follow that
    // decision. Each level needs a fresh filter, fed with the lines in file order.
    LevelFilter filter(c.level);
    Lines shown;
    for (const auto& line : file)
      if (filter.Passes(line)) shown.push_back(line);
    EXPECT_EQ(shown, c.shown) << "level " << c.level;
  }
}

TEST(LevelFilter, LevelNamesAndNumbers) {
  const struct {
    const char* text;
    std::optional<int> level;
  } cases[] = {{"MSG", 6},          {"msg", 6},
               {"[MSG]", 6},        {"6", 6},
               {"EMG", 0},          {"0", 0},
               {"DEBUG", 7},        {"warn", 4},
               {"8", std::nullopt}, {"MESSAGE", std::nullopt},
               {"", std::nullopt},  {"-1", std::nullopt}};
  // A name must match as a whole, in either case and with or without brackets, so "MESSAGE" is
  // refused although "MSG" is known. Numbers run from 0 to 7, which puts "8" and "-1" outside.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
  EXPECT_EQ(RecordLevel("[03-15 08:00:01.250][4712][ALERT]:x"), 1);
  // Three near misses, each with one part of the record head wrong: no colon after the level, no
  // milliseconds in the stamp, and a letter in the number. Text like this must not be taken for
  // the start of a record.
  EXPECT_EQ(RecordLevel("[03-15 08:00:01.250][4712][MSG]x"), std::nullopt);
  EXPECT_EQ(RecordLevel("[03-15 08:00:01][4712][MSG]:x"), std::nullopt);
  EXPECT_EQ(RecordLevel("[03-15 08:00:01.250][47a2][MSG]:x"), std::nullopt);
}

TEST_F(LogReaderTest, ReadsPlainAndGzipFilesAlike) {
  // The second mark stands where a writer reopened the file. The expected lines show that it is
  // dropped there and does not end up in front of the EMG record.
  const std::string bytes = kBom + Record("MSG", "DoLoadCacheFromDB - OK") + Utf16("[2026-01-02]\r\n") + kBom +
                            Record("EMG", "消费记录后处理 Err - 连接断开");
  const Lines expected = {"[03-15 08:00:01.250][4712][MSG]:DoLoadCacheFromDB - OK", "[2026-01-02]",
                          "[03-15 08:00:01.250][4712][EMG]:消费记录后处理 Err - 连接断开"};
  const fs::path plain = dir_ / "SYS_20260101.log";
  Append(plain, bytes);
  const fs::path packed = dir_ / "SYS_20260101_20260102000000123.log.gz";
  gzFile gz = gzopen(packed.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  // The file is complete only after gzclose, which writes out the remaining compressed data and
  // the trailer. It has to come before the reading loop below.
  gzclose(gz);

  for (const fs::path& path : {plain, packed}) {
    Lines lines;
    std::string error;
    ASSERT_TRUE(ReadLogFile(path, lines, error)) << error;
    EXPECT_EQ(lines, expected) << path;
  }
  Lines lines;
  std::string error;
  // A file that cannot be opened is reported by the return value, with a message that names it, so
  // a user who passed several files can tell which one failed.
  EXPECT_FALSE(ReadLogFile((dir_ / "missing.log").string(), lines, error));
  EXPECT_NE(error.find("missing.log"), std::string::npos);
}

TEST_F(LogReaderTest, FollowsAcrossSizeRollOverAndDayChange) {
  const fs::path day1 = dir_ / "SYS_20260101.log";
  Append(day1, kBom + Record("MSG", "one"));
  // The three decoys have names close to the followed one: a roll-over stamp after the day, extra
  // number parts, and another log's name. If one were picked, its text would show up in the first
  // Poll.
  Append(dir_ / "SYS_20251231_20260101000000001.log", kBom + Record("MSG", "rolled before"));  // not followed
  Append(dir_ / "SYS_20260101_4711_1.log", kBom + Record("MSG", "other process"));             // not followed
  Append(dir_ / "ZMQ_20260101.log", kBom + Record("MSG", "other log"));                        // not followed
  LogFollower follower(dir_.string(), "SYS", ".log");
  const std::string p = "[03-15 08:00:01.250][4712][MSG]:";

  EXPECT_EQ(follower.Poll(), (Lines{p + "one"}));
  EXPECT_EQ(follower.Poll(), Lines{});
  // Half a line now, the rest later: only complete lines come out.
  const std::string two = Record("MSG", "two");
  // Nine bytes are the four units of "[03-" and the first half of the fifth, so the follower has
  // to keep both a partial line and a split code unit until the next Poll.
  Append(day1, two.substr(0, 9));
  EXPECT_EQ(follower.Poll(), Lines{});
  Append(day1, two.substr(9));
  EXPECT_EQ(follower.Poll(), (Lines{p + "two"}));

  // Size roll-over: the last line, then the rename, then a new file of the
  // same day's name. Between rename and reopen the follower waits.
  Append(day1, Record("MSG", "last before limit"));
  // The last line has not been polled yet when the name changes. The follower must finish the
  // renamed file before it turns to a new one, or this line would be lost.
  fs::rename(day1, dir_ / "SYS_20260101_20260101120000000.log");
  EXPECT_EQ(follower.Poll(), (Lines{p + "last before limit"}));
  Append(day1, kBom + Record("MSG", "after limit"));
  EXPECT_EQ(follower.Poll(), (Lines{p + "after limit"}));
  EXPECT_EQ(follower.CurrentFile(), day1.string());

  // Day change: the old file is renamed and gzipped away (deleted), the new
  // day's file starts with its day line.
  Append(day1, Record("MSG", "before midnight"));
  fs::rename(day1, dir_ / "SYS_20260101_20260102000000050.log");
  const fs::path day2 = dir_ / "SYS_20260102.log";
  Append(day2, kBom + Utf16("[2026-01-02]\r\n") + Record("MSG", "after midnight", "01-02 00:00:00.050"));
  // The old file still holds an unread line when its name disappears. On POSIX systems a removed
  // file stays readable through a handle that is already open, which is how "before midnight" can
  // still arrive, ahead of the new day's lines.
  fs::remove(dir_ / "SYS_20260101_20260102000000050.log");
  EXPECT_EQ(follower.Poll(),
            (Lines{p + "before midnight", "[2026-01-02]", "[01-02 00:00:00.050][4712][MSG]:after midnight"}));
  EXPECT_EQ(follower.CurrentFile(), day2.string());
  Append(day2, kBom + Record("MSG", "restart appends"));
  EXPECT_EQ(follower.Poll(), (Lines{p + "restart appends"}));
}

TEST_F(LogReaderTest, FollowWaitsForAFileThatDoesNotExistYet) {
  LogFollower follower(dir_.string(), "SQL", ".log");
  EXPECT_EQ(follower.Poll(), Lines{});
  // As long as no matching file exists, Poll gives no lines and no file is named. The same
  // follower then picks the file up once it appears, without being built again.
  EXPECT_EQ(follower.CurrentFile(), "");
  Append(dir_ / "SQL_20260301.log", kBom + Record("MSG", "pool"));
  EXPECT_EQ(follower.Poll(), (Lines{"[03-15 08:00:01.250][4712][MSG]:pool"}));
}

TEST_F(LogReaderTest, WhatAUserTypesNamesTheLogToFollow) {
  fs::create_directories(dir_ / "svc");
  fs::create_directories(dir_ / "x");
  for (const char* file : {"svc/SYS_20260101.log", "svc/ZMQ_20260101.log", "svc/ZMQ_20251231.log", "x/DBG_20251231.log",
                           "x/DBG_20260101.log", "x/DBG_20260101.txt"})
    Append(dir_ / file, kBom + Record("MSG", file));
  // The second argument of FromName is the folder for names typed without one, such as "SYS". A
  // name that carries its own folder, like the DBG cases, is looked up there instead.
  const std::string svc = (dir_ / "svc").string() + "/";
  const struct {
    std::string name;
    fs::path followed;
  } cases[] = {
      {"SYS", dir_ / "svc/SYS_20260101.log"},
      {"ZMQ.log", dir_ / "svc/ZMQ_20260101.log"},
      // A day file's path: that log in that folder, whichever day is newest.
      {(dir_ / "x/DBG_20251231.log").string(), dir_ / "x/DBG_20260101.log"},
      {(dir_ / "x/DBG.log").string(), dir_ / "x/DBG_20260101.log"},
      {"SQL", ""},
  };
  for (const auto& c : cases) {
    auto follower = LogFollower::FromName(c.name, svc);
    // One Poll lets the follower look for its file; the lines it returns do not matter here. For
    // "SQL" there is no file, so the current file stays empty.
    follower->Poll();
    EXPECT_EQ(follower->CurrentFile(), c.followed.string()) << c.name;
  }
}

#ifdef KIRV_LOG_TOOL
// Runs the built tool; returns its exit status and its standard output.
int RunTool(const std::string& args, std::string& out) {
  // The command goes through the shell and the arguments are not quoted, so they must hold no
  // spaces or shell characters. Standard error is discarded, and out holds only what the tool
  // prints as its result.
  FILE* pipe = popen((std::string(KIRV_LOG_TOOL) + " " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  out.clear();
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  // An exit status lies between 0 and 255, so -1 cannot be mistaken for one. It stands for a tool
  // ended by a signal or a pipe that did not open.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LogReaderTest, ToolPrintsFilesInOrderWithTheLevelFilter) {
  const fs::path old_gz = dir_ / "SYS_20260101_20260102000000123.log.gz";
  const std::string old_bytes = kBom + Record("DEBUG", "trace") + Record("MSG", "昨天");
  gzFile gz = gzopen(old_gz.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  gzwrite(gz, old_bytes.data(), static_cast<unsigned>(old_bytes.size()));
  gzclose(gz);
  const fs::path today = dir_ / "SYS_20260102.log";
  Append(today, kBom + Utf16("[2026-01-02]\r\n") + Record("EMG", "今天") + kBom + Record("MSG", "重启"));

  std::string out;
  EXPECT_EQ(RunTool("-l MSG " + old_gz.string() + " " + today.string(), out), 0);
  EXPECT_EQ(out,
            "[03-15 08:00:01.250][4712][MSG]:昨天\n[2026-01-02]\n[03-15 08:00:01.250][4712][EMG]:今天\n"
            "[03-15 08:00:01.250][4712][MSG]:重启\n");
  EXPECT_EQ(RunTool("-l 0 " + today.string(), out), 0);
  EXPECT_EQ(out, "[2026-01-02]\n[03-15 08:00:01.250][4712][EMG]:今天\n");
  // The exit status tells the failures apart: 1 for a file that cannot be read, even when another
  // one could, and 2 for a bad command line, here an unknown level or no file at all.
  EXPECT_EQ(RunTool(today.string() + " " + (dir_ / "missing.log").string(), out), 1);
  EXPECT_EQ(RunTool("-l LOUD " + today.string(), out), 2);
  EXPECT_EQ(RunTool("", out), 2);
}
TEST_F(LogReaderTest, ToolShowsControlCharactersOfAFileEscaped) {
  // A file from before the writer escaped them, or one written by hand:
  // terminal escapes, a bare CR, C1 CSI and the line separator, raw.
  const fs::path file = dir_ / "ZMQ_20260102.log";
  // The literal is broken after \x9B and \xA8 because a hex escape takes in every hex digit that
  // follows; without the break the "1" or the "e" would become part of it.
  Append(file, kBom + Record("MSG",
                             "\x1B[2J\x1B[31mred\rforged\x07 \xC2\x9B"
                             "1m \xE2\x80\xA8"
                             "end\ttab 张三"));
  std::string out;
  EXPECT_EQ(RunTool(file.string(), out), 0);
  EXPECT_EQ(out,
            "[03-15 08:00:01.250][4712][MSG]:\\x1B[2J\\x1B[31mred\\x0Dforged\\x07 \\x9B"
            "1m \\u2028end\ttab 张三\n");
}

// The tool following a log as a child process; its output is read through a pipe.
class FollowingTool {
 public:
  explicit FollowingTool(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all = {KIRV_LOG_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in `all`, which must not change from here until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KIRV_LOG_TOOL, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the writing end. If it kept it, read would not report the
    // end of the output after the tool had exited.
    close(fds[1]);
    fd_ = fds[0];
  }
  ~FollowingTool() {
    // The check matters because kill with -1 addresses every process the user may signal. A
    // following tool does not end by itself, so it is stopped here and then waited for, which
    // leaves no zombie behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until the output so far ends with `tail`, for up to ten seconds.
  std::string ReadUntil(const std::string& tail) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The output is gathered in out_ across calls, so a later call returns everything since the
    // start, and its expected text must repeat the earlier lines.
    while (!(out_.size() >= tail.size() && out_.compare(out_.size() - tail.size(), tail.size(), tail) == 0) &&
           std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop look at the deadline again when the tool is silent. A timeout
      // or an interrupted call simply leads to another round.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) break;
      out_.append(buffer, static_cast<size_t>(n));
    }
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

TEST_F(LogReaderTest, ToolFollowsFromTheLastLinesAcrossARename) {
  const fs::path day1 = dir_ / "ZMQ_20260101.log";
  Append(day1, kBom + Record("MSG", "a") + Record("DEBUG", "b") + Record("MSG", "c") + Record("MSG", "d"));
  FollowingTool tool({"-i", "20", "-n", "2", "-l", "MSG", "-f", (dir_ / "ZMQ.log").string()});
  const std::string p = "[03-15 08:00:01.250][4712][MSG]:";
  // This wait also sets the order: the tool has the file open before "e" is written and the file
  // renamed. Otherwise the rename could come first and the tool would start with the next day's
  // file.
  EXPECT_EQ(tool.ReadUntil(p + "d\n"), p + "c\n" + p + "d\n");
  Append(day1, Record("MSG", "e"));
  fs::rename(day1, dir_ / "ZMQ_20260101_20260101235959999.log");
  Append(dir_ / "ZMQ_20260102.log", kBom + Utf16("[2026-01-02]\r\n") + Record("DEBUG", "hidden") + Record("MSG", "f"));
  EXPECT_EQ(tool.ReadUntil(p + "f\n"), p + "c\n" + p + "d\n" + p + "e\n[2026-01-02]\n" + p + "f\n");
}
#endif

}  // namespace
}  // namespace kirv::logtool
