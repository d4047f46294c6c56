// A DBG (or SYS) log of the test's own in a temporary folder, installed in
// the global for the test's duration, whose text the test can read back.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "tests/support/log_lines.h"

namespace kirv::testing_logs {

class LogCapture {
 public:
  explicit LogCapture(THSLog*& global, const char* name = "DBG.log") : FGlobal(global) {
    char pattern[] = "/tmp/kirv_comm_log_XXXXXX";
    FFolder = mkdtemp(pattern);
    THSLog::Options options;
    options.folder = FFolder + "/";
    FLog = std::make_unique<THSLog>(name, false, true, options);
    FLog->SetLevel(llDebug);
    FGlobal = FLog.get();
  }
  ~LogCapture() {
    FGlobal = nullptr;
    FLog.reset();
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, as UTF-8.
  std::string Text() {
    FLog->Flush();
    std::string text;
    for (const std::string& line : kirv::testing::ReadRunLogLines(FLog->CurrentFileName())) text += line + "\r\n";
    return text;
  }
  size_t Count(const std::string& needle) {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  THSLog*& FGlobal;
  std::string FFolder;
  std::unique_ptr<THSLog> FLog;
};

}  // namespace kirv::testing_logs
