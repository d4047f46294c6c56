// The checks of SYSTEM.INI before it is read.
#include "common/ini_file_check.h"

#include "common/platform/settings_file.h"
#include "common/text.h"

namespace kirv {

// Returns the first reason that applies, and the order matters: the facts are used only once the
// examination has succeeded, and a missing file is accepted before its kind, size and writers are
// looked at.
std::string IniFileRefusal(const std::string& path) {
  platform::SettingsFileFacts facts;
  std::string error;
  if (!platform::ExamineSettingsFile(path, facts, error)) return StrFmt("cannot examine it: %s", error.c_str());
  if (!facts.exists) return std::string();
  if (!facts.regular) return "it is not a regular file";
  // A file of exactly 4194304 bytes still passes; one byte more is refused.
  if (facts.size > kMaxIniFileBytes)
    return StrFmt("it holds %llu bytes, more than %llu", static_cast<unsigned long long>(facts.size),
                  static_cast<unsigned long long>(kMaxIniFileBytes));
  if (!facts.writers.empty())
    return StrFmt("it can be changed by %s; only its owner and the administrators may", facts.writers.c_str());
  return std::string();
}

}  // namespace kirv
