// THSLog: level filter, display list and debugger echo in front of the file
// writer.
#include "common/log.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/date_time.h"
#include "common/log_writer.h"
#include "common/platform/process.h"
#include "common/text.h"

namespace kirv {

THSLog* GSysLog = nullptr;
THSLog* GDbgLog = nullptr;
THSLog* GZmqLog = nullptr;
THSLog* GSqlLog = nullptr;

namespace {

// "yyyy-mm-dd hh:nn:ss.zzz" of the service clock into `out` (24 bytes). The
// broken-down local time is cached per thread for the current second: the
// conversion is by far the dearest part and the display list wants it on
// every line of the system log.
void FormatDisplayTime(char* out) {
  using namespace std::chrono;
  struct Cache {
    int64_t second = INT64_MIN;
    char text[24] = {};
  };
  thread_local Cache cache;
  const SysTime now = ServiceClock::Now();
  const auto second = floor<seconds>(now);
  if (second.time_since_epoch().count() != cache.second) {
    cache.second = second.time_since_epoch().count();
    const std::string text = FormatDateTimeMs(ToLocalTime(second));
    std::memcpy(cache.text, text.data(), std::min<size_t>(text.size(), 23));
  }
  std::memcpy(out, cache.text, 20);  // "yyyy-mm-dd hh:nn:ss."
  const auto ms = static_cast<int>(duration_cast<milliseconds>(now - second).count());
  out[20] = static_cast<char>('0' + ms / 100);
  out[21] = static_cast<char>('0' + ms / 10 % 10);
  out[22] = static_cast<char>('0' + ms % 10);
  out[23] = '\0';
}

}  // namespace

const char* LevelTag(TQLogLevel level) {
  static const char* const kTags[] = {"[EMG]", "[ALERT]", "[FATAL]", "[ERROR]", "[WARN]", "[HINT]", "[MSG]", "[DEBUG]"};
  return level <= llDebug ? kTags[level] : "[DEBUG]";
}

THSLog::THSLog(const std::string& FilePathName, bool ANeedDisPlay, bool ANeedRecord)
    : THSLog(FilePathName, ANeedDisPlay, ANeedRecord, Options{}) {}

THSLog::THSLog(const std::string& FilePathName, bool ANeedDisPlay, bool ANeedRecord, const Options& options)
    : FQLogWriter(std::make_unique<LogFileWriter>(FilePathName, options)),
      FNeedDisPlay(ANeedDisPlay),
      FNeedRecord(ANeedRecord) {}

THSLog::~THSLog() {
  // The writer first: it writes every line posted so far and closes the file
  // while the rest of the object still stands.
  FQLogWriter.reset();
}

void THSLog::AddLog(std::string_view LogStr, TQLogLevel _Level) {
  if (LogStr.empty()) return;
  const bool passes = _Level <= FLevel.load(std::memory_order_relaxed);
  if (passes && FNeedRecord.load(std::memory_order_relaxed)) FQLogWriter->Post(LogStr, _Level);
  platform::DebugOutput(LogStr);
  if (passes && FNeedDisPlay.load(std::memory_order_relaxed)) {
    // "%s | %s": the time is formatted before the lock; under it only bytes move.
    char time_text[24];
    FormatDisplayTime(time_text);
    std::lock_guard<std::mutex> lock(FCS);
    std::string& slot = FDisPlayList[FDisPlayHead];  // the oldest once the list is full
    slot.assign(time_text, 23);
    slot.append(" | ");
    slot.append(LogStr);
    FDisPlayHead = (FDisPlayHead + 1) % kDisPlayMax;
    if (FDisPlayCount < kDisPlayMax) ++FDisPlayCount;
  }
  if (passes && _Level <= llWarning) {
    char time_text[24];
    FormatDisplayTime(time_text);
    std::lock_guard<std::mutex> lock(FCS);
    std::string& slot = FWarnList[FWarnHead];
    slot.assign(time_text, 23);
    slot.append(" | ");
    slot.append(LevelTag(_Level));
    slot.append(" ");
    slot.append(LogStr);
    FWarnHead = (FWarnHead + 1) % kDisPlayMax;
    if (FWarnCount < kDisPlayMax) ++FWarnCount;
  }
}

std::vector<std::string> THSLog::RecentWarnings() const {
  std::lock_guard<std::mutex> lock(FCS);
  std::vector<std::string> list;
  list.reserve(FWarnCount);
  for (size_t k = 1; k <= FWarnCount; ++k) list.push_back(FWarnList[(FWarnHead + kDisPlayMax - k) % kDisPlayMax]);
  return list;
}

std::vector<std::string> THSLog::LogList() const {
  std::lock_guard<std::mutex> lock(FCS);
  std::vector<std::string> list;
  list.reserve(FDisPlayCount);
  for (size_t k = 1; k <= FDisPlayCount; ++k) {
    list.push_back(FDisPlayList[(FDisPlayHead + kDisPlayMax - k) % kDisPlayMax]);
  }
  return list;
}

void THSLog::Flush() { FQLogWriter->Flush(); }

std::string THSLog::CurrentFileName() const { return FQLogWriter->CurrentFileName(); }

TLogFigures THSLog::Figures() const { return FQLogWriter->Figures(); }

}  // namespace kirv
