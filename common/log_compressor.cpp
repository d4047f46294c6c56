// Gzip of rolled-over log files on a background thread (zlib).
#include "common/log_compressor.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "common/platform/files.h"
#include "common/platform/process.h"
#include "common/text.h"

namespace kirv {
namespace {

// Lets unique_ptr own the C stream, so every return from GzipFile closes the source.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool GzipFile(const std::string& source, const std::string& target, int level, std::string& error) {
  // Neither name is followed when it is a symbolic link: whoever can write
  // the log folder must not make the service read or overwrite another file.
  std::string reason;
  std::unique_ptr<FILE, FileCloser> in(platform::OpenReadStream(source, reason));
  if (!in) {
    error = StrFmt("gzip %s: %s", source.c_str(), reason.c_str());
    return false;
  }
  // zlib reads the compression level from the mode string: level 1 gives "wb1".
  const std::string mode = StrFmt("wb%d", level);
  const int out_fd = platform::OpenWriteDescriptor(target, reason);
  gzFile out = out_fd >= 0 ? gzdopen(out_fd, mode.c_str()) : nullptr;
  if (out == nullptr) {
    error = StrFmt("gzip %s: %s", target.c_str(), out_fd >= 0 ? std::strerror(errno) : reason.c_str());
    platform::CloseDescriptor(out_fd);
    return false;
  }
  // zlib accepts a new buffer size only before the first write on the stream.
  gzbuffer(out, 256 * 1024);
  std::vector<char> buf(256 * 1024);
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    // A source of exactly 524288 bytes gives two full reads and then n = 0, which must skip the
    // write and end the loop below.
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      error = StrFmt("gzip %s: %s", target.c_str(), gzerror(out, &zerr));
      ok = false;
      break;
    }
    // fread comes back short only at the end of the file or on an error, so ferror has to tell the
    // two apart.
    if (n < buf.size()) {
      if (std::ferror(in.get())) {
        error = StrFmt("gzip %s: %s", source.c_str(), std::strerror(errno));
        ok = false;
      }
      break;
    }
  }
  // gzclose writes out what is still buffered plus the gzip trailer, so a full disk may show only
  // here. It stands first in the condition to run after a failed copy too, while `ok` keeps the
  // earlier error text.
  if (gzclose(out) != Z_OK && ok) {
    error = StrFmt("gzip %s: close failed", target.c_str());
    ok = false;
  }
  if (!ok) std::remove(target.c_str());
  return ok;
}

LogCompressor::~LogCompressor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when no file was ever added, as Add starts the thread.
  if (thread_.joinable()) thread_.join();
}

void LogCompressor::Add(std::string path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(path));
    // Started under the lock, so two simultaneous callers cannot both create the thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void LogCompressor::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The queue alone is not enough: Run takes a path out before compressing it, and busy_ covers
  // that time.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::string LogCompressor::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

void LogCompressor::Run() {
  // Compression can wait; the lines being logged and relayed cannot.
  platform::SetCurrentThreadName("log-gzip");
  platform::LowerCurrentThreadPriority();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // At shut-down the queue is still finished: a rolled file left plain
    // would only be compressed by hand.
    if (queue_.empty()) break;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    std::string error;
    // An exception leaving the thread function would end the whole process.
    try {
      if (GzipFile(path, path + ".gz", kLevel, error)) {
        if (std::remove(path.c_str()) != 0) error = StrFmt("gzip %s: %s", path.c_str(), std::strerror(errno));
      }
    } catch (const std::exception& e) {
      error = StrFmt("gzip %s: %s", path.c_str(), e.what());
    }
    if (!error.empty()) platform::DebugOutput(error);
    lock.lock();
    // Only a new failure overwrites the text; a later success leaves the old one readable.
    if (!error.empty()) last_error_ = std::move(error);
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace kirv
