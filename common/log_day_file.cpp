// The day file of a log: naming, in-use lock, byte order mark, roll-over.
#include "common/log_day_file.h"

#include <filesystem>

#include "common/date_time.h"
#include "common/log_compressor.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "common/text.h"

namespace kirv {
namespace {

constexpr const char* kCannotCreate = "无法创建指定的日志文件 \"%s\"。";
constexpr int kMaxProcessNames = 99;

int DayKeyOfFileTime(SysTime at) {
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
    const platform::AppendFile::OpenResult opened = file_.Open(path, error);
    if (opened == platform::AppendFile::OpenResult::kInUse) return TryResult::kInUse;
    if (opened != platform::AppendFile::OpenResult::kOpened) return TryResult::kFailed;
    platform::FileIdentity own{};
    uint64_t size = 0;
    SysTime written{};
    if (!file_.Identity(own) || !file_.SizeAndWriteTime(size, written)) {
      error = "cannot read the open file's state";
      file_.Close();
      return TryResult::kFailed;
    }
    if (!platform::NameIsFile(path, own)) {
      file_.Close();  // we locked a file its holder has just moved away
      continue;
    }
    if (size > 0 && DayKeyOfFileTime(written) != day_key) {
      RollOverFile(path);
      continue;
    }
    path_ = path;
    day_key_ = day_key;
    size_ = size;
    std::string write_error;
    if (!Write("\xFF\xFE", 2, write_error)) platform::DebugOutput(path + ": " + write_error);
    return TryResult::kOpened;
  }
  error = "the file keeps changing";
  return TryResult::kFailed;
}

bool LogDayFile::Write(const char* data, size_t size, std::string& error) {
  if (!file_.Write(data, size, error)) return false;
  size_ += size;
  return true;
}

void LogDayFile::RollOver() {
  if (!file_.IsOpen()) return;
  RollOverFile(path_);
  size_ = 0;
}

void LogDayFile::RollOverFile(const std::string& path) {
  platform::FileIdentity id{};
  uint64_t size = 0;
  SysTime written{};
  if (!file_.Identity(id) || !file_.SizeAndWriteTime(size, written)) {
    file_.Close();
    return;
  }
  // The name may have been replaced since the file was opened (a symbolic
  // link planted by whoever can write the folder): only the open file itself
  // is removed, moved or handed to the compressor.
  if (!platform::NameIsFile(path, id)) {
    platform::DebugOutput(path + ": replaced under its name, not rolled over");
    file_.Close();
    return;
  }
  if (size <= 2) {
    // Only the byte order mark: nothing worth keeping.
    platform::RemoveFile(path);
    file_.Close();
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
    target =
        stem +
        StrFmt("_%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond) +
        ext;
    if (!platform::PathExists(target) && !platform::PathExists(target + ".gz")) break;
    at += std::chrono::milliseconds(1);
  }
  std::string rename_error;
  if (!platform::RenameFile(path, target, rename_error)) {
    platform::DebugOutput(StrFmt("%s: %s", path.c_str(), rename_error.c_str()));
    file_.Close();
    return;
  }
  file_.Close();
  if (!platform::NameIsFile(target, id)) {
    platform::DebugOutput(target + ": replaced under its name, not compressed");
    return;
  }
  compressor_.Add(target);
}

void LogDayFile::Close() {
  file_.Close();
  size_ = 0;
}

}  // namespace kirv
