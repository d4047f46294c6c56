// The service's side of the soak: folder, settings, memory, liveness, logs.
#include "bench/e2e/soak_process.h"

#include <stdlib.h>
#include <zlib.h>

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
  const time_t local_now = static_cast<time_t>(ServiceClockPlan::NowMs() / 1000 + 8 * 3600);
  std::tm today{};
  gmtime_r(&local_now, &today);
  const int y = today.tm_year + 1900 - ((mo - 1) * 32 + d > today.tm_mon * 32 + today.tm_mday ? 1 : 0);
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return ServiceClockPlan::WallOf((static_cast<int64_t>(timegm(&t)) - 8 * 3600) * 1000 + ms);
}

// The lines of a log file, also of one gzipped by a roll-over (the day's
// file is rolled over and gzipped at midnight).
std::vector<std::string> ReadLogFileLines(const std::string& path) {
  if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return kirv::testing::ReadLogLines(path);
  std::string bytes;
  if (gzFile in = gzopen(path.c_str(), "rb"); in != nullptr) {
    char buf[65536];
    for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    gzclose(in);
  }
  // UTF-16LE, byte order marks dropped, CR LF ends split off, as
  // ReadLogLines does for a plain file.
  std::string text = kirv::Utf16LEToUtf8(bytes);
  const std::string bom = "\xEF\xBB\xBF";
  for (size_t pos; (pos = text.find(bom)) != std::string::npos;) text.erase(pos, bom.size());
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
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

ServicePorts InstallService(const std::string& folder, const Database& db, int reload_hour) {
  std::filesystem::copy_file(KIRV_SERVICE_EXE, folder + "KirvOnlineService");
  ServicePorts ports;
  ports.pull = kirv::testing::FreePort();
  ports.pub = kirv::testing::FreePort();
  while (ports.pub == ports.pull) ports.pub = kirv::testing::FreePort();
  {
    std::ofstream ini(folder + "SYSTEM.INI");
    ini << "[OTHER]\niLogLevel=6\n"
        << (reload_hour > 0 ? "iCacheReLoadTime=" + std::to_string(reload_hour) + "\n" : std::string())
        << "\n[DB1]\nsType=PG\nsServer=" << db.Host() << "\niPort=" << db.Port() << "\nsDataName=" << kSoakDatabase
        << "\nsLoginName=" << db.User() << "\nsLoginPW=" << db.Password() << "\n\n[ZEROMQ]\nPortPull=" << ports.pull
        << "\nPortPub=" << ports.pub << "\nAllowFrom=127.0.0.1\n";
  }
  std::filesystem::permissions(folder + "SYSTEM.INI",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return ports;
}

namespace {
constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
}  // namespace

std::vector<std::string> FakeTimeEnvironment(const std::string& folder) {
  if (!std::filesystem::exists(kFakeTimeLibrary)) return {};
  // An offset (never the "@" form, which starts every process at one
  // instant), read from a file so that the soak can move it; monotonic time
  // stays real: the service's waits and libzmq's timers use it, and
  // libfaketime's absolute monotonic sleeps fail with EINVAL.
  return {std::string("LD_PRELOAD=") + kFakeTimeLibrary, "FAKETIME_TIMESTAMP_FILE=" + folder + "faketime.rc",
          "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

bool WriteFakeTimeOffset(const std::string& folder, int64_t offset_s) {
  const std::string path = folder + "faketime.rc";
  {
    // "+N" or "-N" seconds; "+-N" would be ignored without a word.
    std::ofstream out(path + ".new");
    out << (offset_s >= 0 ? "+" : "-") << (offset_s >= 0 ? offset_s : -offset_s) << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(path + ".new", path, ec);
  if (ec) return false;
  ServiceClockPlan::Move(WallMs(), offset_s * 1000);
  return true;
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
  for (const auto& entry : std::filesystem::directory_iterator(folder + "log", ec))
    if (entry.path().filename().string().rfind(kind + "_", 0) == 0) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::vector<LogLine> lines;
  for (const auto& file : files)
    for (const auto& line : ReadLogFileLines(file)) lines.push_back({LineWallMs(line), kirv::testing::LogText(line)});
  // A day's rolled-over parts sort after its current file by name: the
  // lines' own times give the order they were written in.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LogLine& a, const LogLine& b) { return a.wall_ms < b.wall_ms; });
  return lines;
}

}  // namespace kirv::soak
