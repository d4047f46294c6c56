// THSLog: level filter, display list and debugger echo in front of the file
// writer.
#include "common/log.h"

#include "common/date_time.h"
#include "common/log_writer.h"
#include "common/platform.h"
#include "common/text.h"

namespace kirv {

THSLog* GSysLog = nullptr;
THSLog* GDbgLog = nullptr;
THSLog* GZmqLog = nullptr;
THSLog* GSqlLog = nullptr;

const char* LevelTag(TQLogLevel level) {
  static const char* const kTags[] = {"[EMG]", "[ALERT]", "[FATAL]", "[ERROR]",
                                      "[WARN]", "[HINT]", "[MSG]", "[DEBUG]"};
  return level <= llDebug ? kTags[level] : "[DEBUG]";
}

THSLog::THSLog(const std::string& FilePathName, bool ANeedDisPlay, bool ANeedRecord)
    : THSLog(FilePathName, ANeedDisPlay, ANeedRecord, Options{}) {}

THSLog::THSLog(const std::string& FilePathName, bool ANeedDisPlay, bool ANeedRecord, const Options& options)
    : FQLogWriter(std::make_unique<LogFileWriter>(FilePathName, options)),
      FNeedDisPlay(ANeedDisPlay),
      FNeedRecord(ANeedRecord) {}

THSLog::~THSLog() = default;

void THSLog::AddLog(std::string_view LogStr, TQLogLevel _Level) {
  if (LogStr.empty()) return;
  const bool passes = _Level <= FLevel.load(std::memory_order_relaxed);
  if (passes && FNeedRecord.load(std::memory_order_relaxed)) FQLogWriter->Post(LogStr, _Level);
  platform::DebugOutput(LogStr);
  if (passes && FNeedDisPlay.load(std::memory_order_relaxed)) {
    std::string line = FormatDateTimeMs(NowLocal());
    line += " | ";
    line += LogStr;
    std::lock_guard<std::mutex> lock(FCS);
    if (FDisPlayList.size() > 15) FDisPlayList.pop_back();
    FDisPlayList.insert(FDisPlayList.begin(), std::move(line));
  }
}

std::vector<std::string> THSLog::LogList() const {
  std::lock_guard<std::mutex> lock(FCS);
  return FDisPlayList;
}

void THSLog::Flush() { FQLogWriter->Flush(); }

std::string THSLog::CurrentFileName() const { return FQLogWriter->CurrentFileName(); }

}  // namespace kirv
