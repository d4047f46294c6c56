// Installing and removing the service with the Windows service control
// manager: the registration's settings, with the dependency from SYSTEM.INI.
#include <cstdio>
#include <exception>

#include "common/app_paths.h"
#include "common/platform/service_install_win.h"
#include "common/run_para.h"
#include "host/run_para.h"
#include "host/service_installer.h"

namespace kirv {

int RunServiceInstaller(const ServiceSwitches& switches) {
  TRunPara para;
  try {
    // A missing SYSTEM.INI leaves the default dependency.
    LoadRunParaFromFile(FindIniFile(), para);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot read the settings: %s\n", kServiceName, e.what());
    return 1;
  }
  platform::ScmServiceSettings settings;
  settings.name = kServiceName;
  settings.description = kServiceDescription;
  settings.dependencies = platform::ServiceDependencyList(para.sServiceDependsOn);
  settings.replace_other_executable = switches.move;
  return platform::RunScmServiceInstaller(switches.install, switches.silent, settings);
}

}  // namespace kirv
