// Provisional synchronous writer; replaced by the asynchronous one.
#include "common/log_writer.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "common/app_paths.h"
#include "common/date_time.h"
#include "common/platform.h"
#include "common/text.h"

namespace kirv {

struct LogFileWriter::Impl {
  std::mutex mutex;
  std::string path;
  FILE* file = nullptr;
};

LogFileWriter::LogFileWriter(const std::string& file_name, const THSLog::Options& options) : impl_(new Impl) {
  std::string folder = options.folder.empty() ? TAppPara::AppPath() + "log/" : options.folder;
  if (folder.back() != '/') folder.push_back('/');
  mkdir(folder.c_str(), 0755);
  const LocalTime now = NowLocal();
  const size_t dot = file_name.rfind('.');
  const std::string base = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : file_name.substr(dot);
  impl_->path = folder + base + StrFmt("_%04d%02d%02d", now.year, now.month, now.day) + ext;
  impl_->file = std::fopen(impl_->path.c_str(), "ab");
  if (!impl_->file) {
    delete impl_;
    throw std::runtime_error(StrFmt("无法创建指定的日志文件 \"%s\"。", (folder + file_name).c_str()));
  }
  std::fwrite("\xFF\xFE", 1, 2, impl_->file);
}

LogFileWriter::~LogFileWriter() {
  if (impl_->file) std::fclose(impl_->file);
  delete impl_;
}

void LogFileWriter::Post(std::string_view text, TQLogLevel level) {
  const LocalTime t = NowLocal();
  std::string line = StrFmt("[%02d-%02d %02d:%02d:%02d.%03d][%llu]%s:", t.month, t.day, t.hour, t.minute,
                            t.second, t.millisecond,
                            static_cast<unsigned long long>(platform::CurrentThreadId()), LevelTag(level));
  line += text;
  line += "\r\n";
  std::string bytes;
  AppendUtf16LE(bytes, line);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::fwrite(bytes.data(), 1, bytes.size(), impl_->file);
  std::fflush(impl_->file);
}

void LogFileWriter::Flush() {}

std::string LogFileWriter::CurrentFileName() const { return impl_->path; }

}  // namespace kirv
