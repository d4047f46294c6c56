// The start-up check of SYSTEM.INI: one warning line in the system log for
// each mistake an administrator can make in it, so that a setting that does
// not take effect is said where operators look. The check only reads and
// tells; the settings' readers (host/run_para.cpp, db/db_config.cpp,
// messaging/messaging_globals.cpp) keep using their defaults and limits.
#pragma once

#include <string>
#include <vector>

namespace kirv {

// The warnings for the file at `path`, each a complete line: the file
// missing; a section or key the service does not read; a line it passes
// over; a number that is not one; a number outside the range the service
// accepts, with the value it uses instead. Empty when all is well.
// Any thread; reads the file once.
std::vector<std::string> CheckSystemIni(const std::string& path);

// Every section and key the service reads, [DB1] standing for the database
// channels, in the order of the example file.
struct TSettingName {
  std::string section;
  std::string key;
};
std::vector<TSettingName> KnownSystemIniKeys();

// Writes CheckSystemIni's lines to GSysLog at WARN; returns how many.
size_t LogSystemIniMistakes(const std::string& path);

}  // namespace kirv
