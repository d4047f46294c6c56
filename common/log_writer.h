// The asynchronous file writer behind THSLog: one writer thread per log that
// writes the UTF-16LE day files, rolls them over and has them gzipped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"

namespace kirv {

class LogFileWriter {
 public:
  // Opens the day's file at once; throws std::runtime_error
  // ("无法创建指定的日志文件 "%s"。") when it cannot.
  LogFileWriter(const std::string& file_name, const THSLog::Options& options);
  // Writes every posted line, stops the writer thread, closes the file.
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Queues a line with the posting time and thread; returns at once and
  // never waits for the disk. Lines posted once destruction began are dropped.
  void Post(std::string_view text, TQLogLevel level);
  // Waits until every line posted before the call is in the file.
  void Flush();
  // Full path of the file being written.
  std::string CurrentFileName() const;
  // The last write or open failure the writer noted, empty when none.
  std::string LastError() const;
  // Any thread.
  TLogFigures Figures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kirv
