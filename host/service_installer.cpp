// Installing and removing the service's systemd unit.
#include "host/service_installer.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/platform/file_owners_posix.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "common/platform/service_manager_systemd_posix.h"
#include "common/text.h"

namespace kirv {
namespace {

const char* const kDefaultUnitFolder = "/etc/systemd/system";

// systemd's quoting for one word of a unit setting: spaces kept inside double
// quotes, and "%" doubled so that no specifier is expanded. A "$" stays as it
// is: the only word of ExecStart= is the program's path, in which systemd
// expands no variable and would not undo a doubled "$".
std::string QuoteUnitWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Runs a program with fixed arguments (no shell), found on PATH; True when it
// exits with 0.
bool RunSucceeds(const std::vector<std::string>& argv) { return platform::RunProgram(argv) == 0; }

bool RunSystemctl(const std::string& verb, const std::string& unit = {}) {
  return RunSucceeds(unit.empty() ? std::vector<std::string>{"systemctl", verb}
                                  : std::vector<std::string>{"systemctl", verb, unit});
}

// A name useradd and the unit's User= both take as it is.
bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32 || !(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  for (unsigned char c : name) {
    if (!(std::islower(c) || std::isdigit(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

bool HasControlCharacter(std::string_view text);

// A name shown in a message: printable ASCII as it is, anything else as "?".
std::string LoggedName(std::string_view name) {
  std::string out;
  for (unsigned char c : name.substr(0, 64)) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Who besides root can write the file or folder `st` describes; empty when
// no one.
std::string OtherWriters(const platform::OwnerAndMode& st) {
  if (st.owner != 0) return StrFmt("its owner (uid %u)", static_cast<unsigned>(st.owner));
  if (st.others_may_write) return "everyone";
  if (st.group_may_write && st.group != 0) return StrFmt("group %u", static_cast<unsigned>(st.group));
  return std::string();
}

// The service user, created as a system user without a home or a login
// shell when missing.
bool EnsureServiceUser(const std::string& user, platform::AccountIds& ids, std::string& error) {
  if (!platform::FindUser(user) && !RunSucceeds({"useradd", "--system", "--user-group", "--no-create-home",
                                                 "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", user})) {
    error = "cannot create the service user " + user + " (useradd failed)";
    return false;
  }
  const std::optional<platform::AccountIds> found = platform::FindUser(user);
  if (!found) {
    error = "no service user " + user;
    return false;
  }
  ids = *found;
  return true;
}

// systemctl is asked only when systemd runs and the unit goes to its folder.
bool ManageSystemd() { return SystemdUnitFolder() == kDefaultUnitFolder && SystemdRuns(); }

// The ExecStart= line of the unit at `path`, empty when there is none.
std::string RegisteredExecStart(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) == 0) return line;
  }
  return {};
}

std::string UnitPath() { return SystemdUnitFolder() + "/" + kServiceName + ".service"; }

}  // namespace

std::string SystemdUnitFolder() {
  const char* dir = std::getenv("KIRV_SYSTEMD_UNIT_DIR");
  return (dir != nullptr && dir[0] != '\0') ? std::string(dir) : std::string(kDefaultUnitFolder);
}

std::string ServiceUserName() {
  const char* user = std::getenv("KIRV_SERVICE_USER");
  return (user != nullptr && user[0] != '\0') ? std::string(user) : std::string(kServiceUser);
}

std::string LogFolderOf(const std::string& exe_path) {
  return std::filesystem::path(exe_path).parent_path().string() + "/log";
}

std::string InstallRefusal(const std::string& exe_path) {
  if (exe_path.empty() || exe_path[0] != '/') return "the executable's path is unknown";
  if (HasControlCharacter(exe_path)) return "the executable's path holds a control character";
  for (std::filesystem::path p = exe_path;; p = p.parent_path()) {
    std::string error;
    const std::optional<platform::OwnerAndMode> st = platform::ReadOwnerAndMode(p.string(), error);
    if (!st) return StrFmt("cannot examine %s: %s", p.c_str(), error.c_str());
    const std::string who = OtherWriters(*st);
    if (!who.empty()) {
      return StrFmt("%s is writable by %s; the executable and every folder above it must be writable by root alone",
                    p.c_str(), who.c_str());
    }
    if (p == p.root_path()) return std::string();
  }
}

std::string ServiceUnitText(const std::string& exe_path, const std::string& user) {
  std::string t;
  t += "[Unit]\n";
  t += StrFmt("Description=%s\n", kServiceDescription);
  t += StrFmt("After=network.target %s\n", kDatabaseUnit);
  t += StrFmt("Wants=%s\n", kDatabaseUnit);
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + QuoteUnitWord(exe_path) + "\n";
  // Without Group= systemd runs the service in the user's own primary group.
  t += "User=" + user + "\n";
  // No TZ here: the service keeps the machine's zone, as the stations do. A
  // site that needs another sets it in a drop-in, which /install leaves alone.
  t += "KillSignal=SIGTERM\n";
  t += "TimeoutStopSec=60\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  t += "# Room for the most station and monitoring connections peers may hold,\n";
  t += "# with descriptors left for the database, the logs and listed stations.\n";
  t += StrFmt("LimitNOFILE=%llu\n", static_cast<unsigned long long>(platform::kWantedDescriptors));
  t += "# WATCHDOG=1 comes only while the relay, post-processing and task threads\n";
  t += "# make progress; a thread stuck for half of this gets the service restarted.\n";
  t += "# Generous: a daily full reload of a million accounts takes about 2 minutes.\n";
  t += "WatchdogSec=300\n";
  t += "# The service writes its log folder and its single-instance lock, nothing else.\n";
  t += "ReadWritePaths=" + QuoteUnitWord(LogFolderOf(exe_path)) + " /run/lock\n";
  t += "UMask=0027\n";
  t += "NoNewPrivileges=yes\n";
  t += "CapabilityBoundingSet=\n";
  t += "AmbientCapabilities=\n";
  t += "ProtectSystem=strict\n";
  t += "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "PrivateDevices=yes\n";
  t += "DevicePolicy=closed\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "ProtectProc=invisible\n";
  t += "ProcSubset=pid\n";
  t += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "RemoveIPC=yes\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  t += "SystemCallFilter=~@privileged\n";
  t += "SystemCallErrorNumber=EPERM\n";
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
    const std::string exe = platform::ExecutablePath();
    const std::string refusal = InstallRefusal(exe);
    if (!refusal.empty()) {
      LogTo(GSysLog, "ServiceInstallRefused - " + refusal);
      return fail("install refused: " + refusal);
    }
    const std::string registered = RegisteredExecStart(unit_path);
    const std::string wanted = "ExecStart=" + QuoteUnitWord(exe);
    if (!registered.empty() && registered != wanted && !switches.move) {
      const std::string why =
          "the service is registered for another copy (" + registered + "); /install /move registers this one instead";
      LogTo(GSysLog, "ServiceInstallRefused - " + why);
      return fail("install refused: " + why);
    }
    LogTo(GSysLog, "ServiceBeforeInstall");
    const std::string user = ServiceUserName();
    if (!ValidUserName(user)) return fail("the service user name is not valid: " + LoggedName(user));
    platform::AccountIds ids;
    std::string error;
    // The log folder is the service user's own (0750), with the files already
    // in it. The unit is written under a temporary name and renamed into
    // place: a reader never sees half a unit, and a link planted under its
    // name is replaced, never followed.
    if (!EnsureServiceUser(user, ids, error) || !platform::GiveFolderTo(LogFolderOf(exe), ids, 0750, error) ||
        !platform::WriteFileAtomically(unit_path, ServiceUnitText(exe, user), 0644, error)) {
      return fail(error);
    }
    // The unit's Description= carries the service description.
    LogTo(GSysLog, "ServiceAfterInstall");
    if (ManageSystemd()) {
      RunSystemctl("daemon-reload");
      if (!RunSystemctl("enable", std::string(kServiceName) + ".service")) {
        return fail("systemctl enable failed");
      }
    }
    if (!switches.silent) std::printf("Service installed successfully: %s\n", unit_path.c_str());
    return 0;
  }
  LogTo(GSysLog, "ServiceBeforeUninstall");
  if (ManageSystemd()) RunSystemctl("disable", std::string(kServiceName) + ".service");
  if (!platform::RemoveFile(unit_path) && platform::PathExists(unit_path)) return fail("cannot remove " + unit_path);
  if (ManageSystemd()) RunSystemctl("daemon-reload");
  LogTo(GSysLog, "ServiceAfterUninstall");
  if (!switches.silent) std::printf("Service uninstalled successfully: %s\n", unit_path.c_str());
  return 0;
}

}  // namespace kirv
