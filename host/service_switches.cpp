// The install switches on the command line, read alike on both platforms,
// and their refusal while the service runs.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "host/service_installer.h"

namespace kirv {
namespace {

bool IsSwitch(std::string_view arg, std::string_view name) {
  return arg.size() == name.size() + 1 && (arg[0] == '/' || arg[0] == '-') && SameText(arg.substr(1), name);
}

}  // namespace

ServiceSwitches ParseServiceSwitches(int argc, const char* const* argv) {
  ServiceSwitches s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (IsSwitch(arg, "INSTALL")) s.install = true;
    if (IsSwitch(arg, "UNINSTALL")) s.uninstall = true;
    if (IsSwitch(arg, "SILENT")) s.silent = true;
    if (IsSwitch(arg, "MOVE")) s.move = true;
  }
  return s;
}

int RefuseSwitchesWhileRunning(const ServiceSwitches& switches) {
  const char* what = switches.install ? "Install" : "Uninstall";
  LogTo(GSysLog, StrFmt("Service%sRefused - 服务正在运行, 请先停止服务", what), llError);
  // Also with /silent: a refusal is not a confirmation.
  std::fprintf(stderr, "%s: %s refused: the service is running; stop it first\n", kServiceName,
               switches.install ? "install" : "uninstall");
  return 2;
}

}  // namespace kirv
