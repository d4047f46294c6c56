// The install switches on the command line, read alike on both platforms.
#include <string_view>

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
  }
  return s;
}

}  // namespace kirv
