// The file a log writes on one day: its name (with the day, or with the
// process id when another process holds the day's file), the in-use lock,
// the byte order mark at every open and the roll-over to a time-stamped name.
// Used by the log's writer thread only (and by its constructor before that
// thread starts), so it has no lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/platform/files.h"

namespace kirv {

class LogCompressor;

class LogDayFile {
 public:
  // `folder` ends with "/"; `file_name` is the configured name ("SYS.log").
  LogDayFile(std::string folder, const std::string& file_name, LogCompressor& compressor);
  // Closes the file (it is not rolled over).
  ~LogDayFile();
  LogDayFile(const LogDayFile&) = delete;
  LogDayFile& operator=(const LogDayFile&) = delete;

  // Opens the file of the local day `day_key` (yyyymmdd as a number): the
  // folder is created if missing, a day file in use by another open moves on
  // to the name with the process id and a counter, a day file last written on
  // another day is rolled over first, and FF FE is written at the position of
  // the open. On failure returns false with "无法创建指定的日志文件 "%s"。" in `error`.
  bool Open(int day_key, std::string& error);
  bool IsOpen() const { return file_.IsOpen(); }
  // Appends bytes; on failure returns false with the system's reason.
  bool Write(const char* data, size_t size, std::string& error);
  // Moves the open file to "<name>_yyyymmddhhnnsszzz<ext>" and hands it to
  // the compressor, or deletes it when it holds no more than the byte order
  // mark; closes it either way.
  void RollOver();
  void Close();

  uint64_t Size() const { return size_; }
  int DayKey() const { return day_key_; }
  const std::string& Path() const { return path_; }

 private:
  enum class TryResult { kOpened, kInUse, kFailed };
  TryResult TryOpen(const std::string& path, int day_key, std::string& error);
  // Rolls over the file open in file_ (named `path`) and closes it.
  void RollOverFile(const std::string& path);

  std::string folder_;
  std::string stem_;  // "SYS"
  std::string ext_;   // ".log"
  LogCompressor& compressor_;
  platform::AppendFile file_;
  int day_key_ = 0;
  uint64_t size_ = 0;
  std::string path_;
};

// yyyymmdd of a local time as a number, the key the writer compares days by.
int DayKeyOf(int year, int month, int day);

}  // namespace kirv
