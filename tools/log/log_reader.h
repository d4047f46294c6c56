// Reading the service's UTF-16LE log files for people: decoding to UTF-8 lines
// with the byte order marks of every open removed, the level filter, and
// following the day's file across the writer's roll-overs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/files.h"

namespace kirv::logtool {

// Turns UTF-16LE bytes, fed in pieces of any size, into UTF-8 lines without
// their CR LF. The writer puts FF FE at the position of every open of a file
// (also when it appends), so a byte order mark at the start of a line is a
// join and is dropped.
class LogDecoder {
 public:
  void Feed(std::string_view bytes, std::vector<std::string>& lines);
  // Hands out a last line that has no line end (a file cut short).
  void Finish(std::vector<std::string>& lines);

 private:
  static void Emit(std::string_view unit_bytes, std::vector<std::string>& lines);
  std::string FPending;  // bytes after the last complete line
  size_t FScanned = 0;   // bytes of FPending already searched for a line end
};

// The level of a record line ("[mm-dd hh:nn:ss.zzz][tid][MSG]:text"): 0 for
// [EMG] to 7 for [DEBUG]; nullopt for any other line.
std::optional<int> RecordLevel(std::string_view line);
// True for the "[yyyy-mm-dd]" line the writer puts before the first line of a day.
bool IsDayLine(std::string_view line);
// "MSG", "[msg]", "6" and the like; nullopt for anything else.
std::optional<int> ParseLevel(std::string_view text);

// Lets through the records whose level is at most the given one. Day lines
// always pass; a line that is not a record (a logged text with line breaks
// of its own) goes with the record it belongs to.
class LevelFilter {
 public:
  explicit LevelFilter(int max_level = 7) : FMaxLevel(max_level) {}
  bool Passes(std::string_view line);

 private:
  int FMaxLevel;
  bool FLastPassed = true;
};

// All lines of one file, plain or gzip-compressed. False (with `error` set)
// when the file cannot be read.
bool ReadLogFile(const std::string& path, std::vector<std::string>& lines, std::string& error);

// Follows the day's file of one log ("SYS" + "_yyyymmdd" + ".log" in a
// folder). The writer renames the file at a day change and when it reaches
// its size limit, then opens a new file under the day's name; the follower
// reads the renamed file to its end through its open handle and then goes on
// with the new file from its start.
class LogFollower {
 public:
  LogFollower(std::string folder, std::string base, std::string ext);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Every complete line written since the last call (the first call returns
  // the whole current file).
  std::vector<std::string> Poll();
  // The file being followed; empty while none exists.
  const std::string& CurrentFile() const { return FPath; }

  // Splits what a user names (a day file's path, "SYS", "SYS.log" or
  // "log/ZMQ.log") into folder, base and extension; a bare name lies in
  // `default_folder`.
  static std::unique_ptr<LogFollower> FromName(const std::string& name, const std::string& default_folder);

 private:
  std::string NewestDayFile() const;
  void ReadNew(std::vector<std::string>& lines);
  void Open(const std::string& path);
  void Close();

  std::string FFolder, FBase, FExt;
  std::string FPath;
  platform::FollowedFile FFile;
  platform::FileIdentity FIdentity;
  LogDecoder FDecoder;
};

}  // namespace kirv::logtool
