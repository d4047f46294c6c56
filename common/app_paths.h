// Paths of the running service: everything it reads or writes lies beside
// its executable (SYSTEM.INI, the folder "log", the folder "Data").
#pragma once

#include <string>

namespace kirv {

class TAppPara {
 public:
  // The folder of the running executable, with a trailing separator.
  static std::string AppPath();
  // The file name of the running executable.
  static std::string AppName();
  // Tests run the service's pieces from a temporary folder; an empty text
  // returns to the executable's folder.
  static void SetAppPathForTests(const std::string& folder);
};

class TFilePath : public TAppPara {
 public:
  static std::string DBPath() { return AppPath() + "Data/"; }
  static std::string IniFile() { return AppPath() + "SYSTEM.INI"; }
};

// SYSTEM.INI beside the executable, found without regard to the case of its
// name (the stations' installers write "SYSTEM.INI" or "SYSTEM.ini").
std::string FindIniFile();

}  // namespace kirv
