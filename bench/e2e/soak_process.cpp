// The service's side of the soak: folder, settings, memory, liveness, logs.
#include "bench/e2e/soak_process.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/e2e/soak_clock.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/zmq_station.h"

namespace kirv::soak {

namespace {

using namespace std::chrono_literals;

// The time of a line "[mm-dd hh:nn:ss.zzz]..." written at UTC+8; the year
// is the current one there, or the last one for a date ahead of today.
int64_t LineWallMs(const std::string& line) {
  int mo, d, h, mi, s, ms;
  if (std::sscanf(line.c_str(), "[%d-%d %d:%d:%d.%d]", &mo, &d, &h, &mi, &s, &ms) != 6) return 0;
  // Shifted by eight hours so that gmtime_r gives the calendar date at UTC+8, whatever time zone
  // this machine uses.
  const time_t local_now = static_cast<time_t>(WallMs() / 1000 + 8 * 3600);
  std::tm today{};
  gmtime_r(&local_now, &today);
  // Month times 32 plus day orders dates within a year, as no month has 32 days. A line of 12-31
  // read on 01-01 gives 11 * 32 + 31 = 383 against 1, so it belongs to last year.
  const int y = today.tm_year + 1900 - ((mo - 1) * 32 + d > today.tm_mon * 32 + today.tm_mday ? 1 : 0);
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm takes the fields as UTC, so the eight hours come off again: 08:00:00.250 in the log is
  // 00:00:00.250 UTC.
  return (static_cast<int64_t>(timegm(&t)) - 8 * 3600) * 1000 + ms;
}

}  // namespace

ServiceFolder::ServiceFolder(bool keep) : keep_(keep) {
  std::string pattern = (std::filesystem::temp_directory_path() / "service_soak-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `pattern`. On failure both paths stay empty,
  // which is what Made() tests.
  if (mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  path_ = pattern + "/";
}

ServiceFolder::~ServiceFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (Made() && !keep_) std::filesystem::remove_all(path_, ignored);
}

ServicePorts InstallService(const std::string& folder, const Database& db) {
  std::filesystem::copy_file(KIRV_SERVICE_EXE, folder + "KirvOnlineService");
  ServicePorts ports;
  ports.pull = kirv::testing::FreePort();
  // The two ports are asked for separately and may come out equal, so the second is drawn again
  // until they differ.
  ports.pub = kirv::testing::FreePort();
  while (ports.pub == ports.pull) ports.pub = kirv::testing::FreePort();
  {
    // The enclosing block closes the stream, so the settings are fully written before the
    // permissions change and the ports are returned.
    std::ofstream ini(folder + "SYSTEM.INI");
    ini << "[OTHER]\niLogLevel=6\n\n[DB1]\nsType=PG\nsServer=" << db.Host() << "\niPort=" << db.Port()
        << "\nsDataName=" << kSoakDatabase << "\nsLoginName=" << db.User() << "\nsLoginPW=" << db.Password()
        << "\n\n[ZEROMQ]\nPortPull=" << ports.pull << "\nPortPub=" << ports.pub << "\nAllowFrom=127.0.0.1\n";
  }
  // The file holds the database password, so only its owner may read it.
  std::filesystem::permissions(folder + "SYSTEM.INI",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return ports;
}

bool WaitForEndpoints(const std::string& folder, uint16_t pull_port, pid_t pid) {
  const std::string bound = kirv::StrFmt("ZeroMQ-GPullServer Port:%d 启动 - OK", pull_port);
  // The wait also ends when the process has died, rather than running out the 60 s. That is why
  // the result is combined with a last Alive() check.
  const bool endpoints = kirv::testing::WaitUntil(
      [&] {
        for (const auto& line : ReadLogs(folder, "SYS"))
          if (line.text == bound) return true;
        return !Alive(pid);
      },
      60s);
  return endpoints && Alive(pid);
}

// A zombie's status has no VmRSS line, so it gives -1 just as a missing process does.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The state is a capital letter, as in "S (sleeping)"; Z is a zombie and X is dead. No status file
// means the process is gone.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
  return false;
}

std::string RssByKind(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long heap = 0, anon = 0, file = 0;
  int anon_maps = 0;
  enum { kHeap, kAnon, kFile } kind = kAnon;
  for (std::string line; std::getline(in, line);) {
    // A mapping's header starts with its address range, such as 7f12a4000000-7f12a4021000. The
    // dash is tested too because attribute names like "Anonymous" also begin with a hex digit.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, path;
      f >> range >> perms >> offset >> dev >> inode >> path;
      // The kind holds for the attribute lines that follow, up to the next header. Bracketed names
      // other than the heap, such as [stack], count as anonymous.
      kind = path == "[heap]" ? kHeap : (path.empty() || path[0] == '[') ? kAnon : kFile;
      anon_maps += kind == kAnon ? 1 : 0;
    } else if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::atol(line.c_str() + 4);
      (kind == kHeap ? heap : kind == kAnon ? anon : file) += kb;
    }
  }
  return kirv::StrFmt("heap %.1f, other anonymous %.1f (%d mappings), files %.1f", heap / 1024.0, anon / 1024.0,
                      anon_maps, file / 1024.0);
}

std::vector<LogLine> ReadLogs(const std::string& folder, const std::string& kind) {
  std::vector<std::string> files;
  std::error_code ec;
  // With an error_code a missing log folder gives an empty loop, hence no lines, instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder + "log", ec))
    if (entry.path().filename().string().rfind(kind, 0) == 0) files.push_back(entry.path().string());
  // Directory order is unspecified; sorting by name fixes the order in which the files' lines are
  // joined.
  std::sort(files.begin(), files.end());
  std::vector<LogLine> lines;
  for (const auto& file : files)
    for (const auto& line : kirv::testing::ReadLogLines(file))
      lines.push_back({LineWallMs(line), kirv::testing::LogText(line)});
  return lines;
}

}  // namespace kirv::soak
