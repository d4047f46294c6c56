// Installing and removing the service's systemd unit.
#include "host/service_installer.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "common/spawn_attr.h"
#include "common/text.h"

extern char** environ;

namespace kirv {
namespace {

const char* const kDefaultUnitFolder = "/etc/systemd/system";

bool IsSwitch(std::string_view arg, std::string_view name) {
  return arg.size() == name.size() + 1 && (arg[0] == '/' || arg[0] == '-') && SameText(arg.substr(1), name);
}

// systemd's quoting for one ExecStart= word: spaces kept inside double quotes,
// and "%" and "$" doubled so that no specifier or variable is expanded.
std::string QuoteExecWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Runs systemctl with fixed arguments (no shell); True when it exits with 0.
bool RunSystemctl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "systemctl";
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const TUnblockedSpawnAttr attr;
  if (posix_spawnp(&pid, "systemctl", nullptr, attr.get(), argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// systemctl is asked only when systemd runs and the unit goes to its folder.
bool ManageSystemd() {
  struct stat st {};
  return SystemdUnitFolder() == kDefaultUnitFolder && stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string UnitPath() { return SystemdUnitFolder() + "/" + kServiceName + ".service"; }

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

std::string SystemdUnitFolder() {
  const char* dir = std::getenv("KIRV_SYSTEMD_UNIT_DIR");
  return (dir != nullptr && dir[0] != '\0') ? std::string(dir) : std::string(kDefaultUnitFolder);
}

std::string ServiceUnitText(const std::string& exe_path) {
  std::string t;
  t += "[Unit]\n";
  t += StrFmt("Description=%s\n", kServiceDescription);
  t += StrFmt("After=network.target %s\n", kDatabaseUnit);
  t += StrFmt("Wants=%s\n", kDatabaseUnit);
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + QuoteExecWord(exe_path) + "\n";
  t += "# The stations' clock and the daily work assume local time is UTC+8.\n";
  t += "Environment=TZ=Asia/Shanghai\n";
  t += "KillSignal=SIGTERM\n";
  t += "TimeoutStopSec=60\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

int RunServiceInstaller(const ServiceSwitches& switches) {
  const std::string unit_path = UnitPath();
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", kServiceName, what.c_str());
    return 1;
  };
  if (switches.install) {
    LogTo(GSysLog, "ServiceBeforeInstall");
    std::ofstream out(unit_path, std::ios::binary | std::ios::trunc);
    out << ServiceUnitText(platform::ExecutablePath());
    out.close();
    if (!out) return fail("cannot write " + unit_path);
    // The unit's Description= carries the service description.
    LogTo(GSysLog, "ServiceAfterInstall");
    if (ManageSystemd()) {
      RunSystemctl({"daemon-reload"});
      if (!RunSystemctl({"enable", std::string(kServiceName) + ".service"})) {
        return fail("systemctl enable failed");
      }
    }
    if (!switches.silent) std::printf("Service installed successfully: %s\n", unit_path.c_str());
    return 0;
  }
  LogTo(GSysLog, "ServiceBeforeUninstall");
  if (ManageSystemd()) RunSystemctl({"disable", std::string(kServiceName) + ".service"});
  if (unlink(unit_path.c_str()) != 0 && errno != ENOENT) return fail("cannot remove " + unit_path);
  if (ManageSystemd()) RunSystemctl({"daemon-reload"});
  LogTo(GSysLog, "ServiceAfterUninstall");
  if (!switches.silent) std::printf("Service uninstalled successfully: %s\n", unit_path.c_str());
  return 0;
}

}  // namespace kirv
