// The day file of a log: naming, in-use lock, byte order mark, roll-over.
#include "common/log_day_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/date_time.h"
#include "common/log_compressor.h"
#include "common/platform.h"
#include "common/text.h"

namespace kirv {
namespace {

constexpr const char* kCannotCreate = "无法创建指定的日志文件 \"%s\"。";
constexpr int kMaxProcessNames = 99;

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// True when `path` itself (not what a link there points to) is the file `st`
// describes.
bool SameFile(const std::string& path, const struct stat& st) {
  struct stat named {};
  return lstat(path.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev;
}

int DayKeyOfFileTime(const struct timespec& ts) {
  const SysTime at = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  const LocalTime local = ToLocalTime(at);
  return DayKeyOf(local.year, local.month, local.day);
}

}  // namespace

int DayKeyOf(int year, int month, int day) { return year * 10000 + month * 100 + day; }

LogDayFile::LogDayFile(std::string folder, const std::string& file_name, LogCompressor& compressor)
    : folder_(std::move(folder)), compressor_(compressor) {
  const size_t dot = file_name.rfind('.');
  stem_ = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  ext_ = dot == std::string::npos ? std::string() : file_name.substr(dot);
}

LogDayFile::~LogDayFile() { Close(); }

bool LogDayFile::Open(int day_key, std::string& error) {
  Close();
  const std::string day_name = folder_ + stem_ + StrFmt("_%08d", day_key);
  const std::string main_path = day_name + ext_;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    error = StrFmt(kCannotCreate, main_path.c_str());
    return false;
  }
  std::string reason;
  if (TryOpen(main_path, day_key, reason) == TryResult::kOpened) return true;
  // The day's file is held by another process (or another log object on the
  // same name): this one writes under its process id instead.
  const int pid = platform::CurrentProcessId();
  for (int n = 1; n <= kMaxProcessNames; ++n) {
    const std::string path = day_name + StrFmt("_%d_%d", pid, n) + ext_;
    if (TryOpen(path, day_key, reason) == TryResult::kOpened) return true;
  }
  error = StrFmt(kCannotCreate, main_path.c_str());
  return false;
}

LogDayFile::TryResult LogDayFile::TryOpen(const std::string& path, int day_key, std::string& error) {
  // A few rounds: the file may be rolled over by its holder between our open
  // and our lock, or be rolled over here because it belongs to an earlier day.
  for (int round = 0; round < 8; ++round) {
    // A symbolic link (or anything but a regular file) planted under the
    // name is never opened: the service must not append to another file.
    const int fd = platform::OpenNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
      error = std::strerror(-fd);
      return TryResult::kFailed;
    }
    // The lock belongs to this open file description and is dropped when the
    // file is closed (or the process ends), so "in use" means exactly that.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      error = std::strerror(err);
      return err == EWOULDBLOCK ? TryResult::kInUse : TryResult::kFailed;
    }
    struct stat own {};
    struct stat named {};
    if (fstat(fd, &own) != 0) {
      error = std::strerror(errno);
      close(fd);
      return TryResult::kFailed;
    }
    if (lstat(path.c_str(), &named) != 0 || named.st_ino != own.st_ino || named.st_dev != own.st_dev) {
      close(fd);  // we locked a file its holder has just moved away
      continue;
    }
    if (own.st_size > 0 && DayKeyOfFileTime(own.st_mtim) != day_key) {
      RollOverFile(fd, path);
      continue;
    }
    fd_ = fd;
    path_ = path;
    day_key_ = day_key;
    size_ = static_cast<uint64_t>(own.st_size);
    std::string write_error;
    if (!Write("\xFF\xFE", 2, write_error)) platform::DebugOutput(path + ": " + write_error);
    return TryResult::kOpened;
  }
  error = "the file keeps changing";
  return TryResult::kFailed;
}

bool LogDayFile::Write(const char* data, size_t size, std::string& error) {
  if (fd_ < 0) {
    error = "no log file open";
    return false;
  }
  while (size > 0) {
    const ssize_t n = write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

void LogDayFile::RollOver() {
  if (fd_ < 0) return;
  RollOverFile(fd_, path_);
  fd_ = -1;
  size_ = 0;
}

void LogDayFile::RollOverFile(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  // The name may have been replaced since the file was opened (a symbolic
  // link planted by whoever can write the folder): only the open file itself
  // is removed, moved or handed to the compressor.
  if (!SameFile(path, st)) {
    platform::DebugOutput(path + ": replaced under its name, not rolled over");
    close(fd);
    return;
  }
  if (st.st_size <= 2) {
    // Only the byte order mark: nothing worth keeping.
    unlink(path.c_str());
    close(fd);
    return;
  }
  const std::string ext = path.size() >= ext_.size() && path.compare(path.size() - ext_.size(), ext_.size(), ext_) == 0
                              ? ext_
                              : std::string();
  const std::string stem = path.substr(0, path.size() - ext.size());
  // Two roll-overs within one millisecond (a tiny size limit, a set clock)
  // would share a name: move on by a millisecond until the name is free.
  SysTime at = ServiceClock::Now();
  std::string target;
  for (int tries = 0; tries < 100000; ++tries) {
    const LocalTime t = ToLocalTime(at);
    target = stem + StrFmt("_%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                           t.millisecond) +
             ext;
    if (!PathExists(target) && !PathExists(target + ".gz")) break;
    at += std::chrono::milliseconds(1);
  }
  if (rename(path.c_str(), target.c_str()) != 0) {
    platform::DebugOutput(StrFmt("%s: %s", path.c_str(), std::strerror(errno)));
    close(fd);
    return;
  }
  close(fd);
  if (!SameFile(target, st)) {
    platform::DebugOutput(target + ": replaced under its name, not compressed");
    return;
  }
  compressor_.Add(target);
}

void LogDayFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace kirv
