// Gzip of rolled-over log files. A log's writer thread hands each rolled file
// to its compressor, whose own thread writes "<name>.gz" and then deletes the
// plain file, so a 20 MiB compression never holds up the writer or a caller.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kirv {

// Writes the gzip form of `source` to `target` at the given zlib level
// (1..9). On failure removes the partial target, leaves the source in place
// and returns false with the reason in `error`.
bool GzipFile(const std::string& source, const std::string& target, int level, std::string& error);

class LogCompressor {
 public:
  // Level 1 compresses a 20 MiB log in well under a second, which keeps up
  // with a log rolling over every 20 MiB; higher levels save little on log text.
  static constexpr int kLevel = 1;

  LogCompressor() = default;
  // Finishes every file handed over so far, then stops the thread.
  ~LogCompressor();
  LogCompressor(const LogCompressor&) = delete;
  LogCompressor& operator=(const LogCompressor&) = delete;

  // Queues a rolled file; it becomes `path` + ".gz" and the plain file is
  // deleted. Returns at once. Any thread may call.
  void Add(std::string path);
  // Waits until every queued file is done.
  void WaitIdle();
  // The last failure, empty when none.
  std::string LastError() const;

 private:
  void Run();

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::string last_error_;
  std::thread thread_;  // started with the first file
};

}  // namespace kirv
