// The four daily log files of the service (SYS, DBG, ZMQ, SQL). A THSLog adds
// a level filter, a small display list and the debugger echo to an
// asynchronous writer: AddLog only queues the line; one writer thread per log
// formats, encodes as UTF-16LE and writes, rolls over at a day change and at
// 20 MiB, and a background thread gzips the rolled file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kirv {

enum TQLogLevel : uint8_t {
  llEmergency = 0,
  llAlert = 1,
  llFatal = 2,
  llError = 3,
  llWarning = 4,
  llHint = 5,
  llMessage = 6,
  llDebug = 7,
};

// The tag written into the file for a level, "[MSG]" for llMessage.
const char* LevelTag(TQLogLevel level);

class LogFileWriter;  // log_writer.h

// What a log's writer has done since it was created, for the live figures.
struct TLogFigures {
  uint64_t lines_written = 0;
  uint64_t lines_dropped = 0;  // could not be written: no file, a failed write
  uint64_t bytes_written = 0;
  uint64_t roll_overs = 0;
};

class THSLog {
 public:
  // Settings a test may change; the service uses the defaults.
  struct Options {
    std::string folder;              // empty: AppPath + "log/"
    uint64_t size_limit = 20971520;  // roll-over size in bytes
  };

  // Opens (or creates) the day's file at once; throws std::runtime_error with
  // "无法创建指定的日志文件 "%s"。" when no file can be opened.
  THSLog(const std::string& FilePathName, bool ANeedDisPlay, bool ANeedRecord);
  THSLog(const std::string& FilePathName, bool ANeedDisPlay, bool ANeedRecord, const Options& options);
  // Writes every line posted before, then closes the file.
  ~THSLog();
  THSLog(const THSLog&) = delete;
  THSLog& operator=(const THSLog&) = delete;

  // The one entry point of every log line; callers pass the finished text.
  void AddLog(std::string_view LogStr, TQLogLevel _Level = llMessage);

  // The most recent displayable lines, newest first, at most 16.
  std::vector<std::string> LogList() const;
  // The most recent lines at WARN or worse that the level let through,
  // newest first, at most 16, each "time | [LEVEL] text" (the status page).
  std::vector<std::string> RecentWarnings() const;

  uint8_t Level() const { return FLevel.load(std::memory_order_relaxed); }
  void SetLevel(uint8_t level) { FLevel.store(level, std::memory_order_relaxed); }
  bool NeedRecord() const { return FNeedRecord.load(std::memory_order_relaxed); }
  void SetNeedRecord(bool value) { FNeedRecord.store(value, std::memory_order_relaxed); }

  // Waits until every line posted so far is in the file (tests, shut-down).
  void Flush();
  // Full path of the file the writer currently writes.
  std::string CurrentFileName() const;
  // Any thread.
  TLogFigures Figures() const;

 private:
  static constexpr size_t kDisPlayMax = 16;

  mutable std::mutex FCS;  // guards the display list
  std::unique_ptr<LogFileWriter> FQLogWriter;
  // The display list as a ring: the newest line at FDisPlayHead - 1; a new
  // line reuses the oldest slot's memory instead of shifting the others.
  std::array<std::string, kDisPlayMax> FDisPlayList;
  size_t FDisPlayHead = 0;
  size_t FDisPlayCount = 0;
  // The same ring for the lines at WARN or worse; FCS guards it too.
  std::array<std::string, kDisPlayMax> FWarnList;
  size_t FWarnHead = 0;
  size_t FWarnCount = 0;
  std::atomic<bool> FNeedDisPlay;
  std::atomic<bool> FNeedRecord;
  std::atomic<uint8_t> FLevel{llMessage};
};

// The process-wide logs, created and freed from main in the documented
// order; code tests a log for emptiness before use (LogTo does).
extern THSLog* GSysLog;
extern THSLog* GDbgLog;
extern THSLog* GZmqLog;
extern THSLog* GSqlLog;

inline void LogTo(THSLog* log, std::string_view text, TQLogLevel level = llMessage) {
  if (log != nullptr) log->AddLog(text, level);
}

}  // namespace kirv
