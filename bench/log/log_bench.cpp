// What logging costs: the time AddLog takes from its caller (median, p99,
// worst) with the writer thread running, the lines per second the writer
// gets into the UTF-16LE file, and the worst AddLog time while 20 MiB files
// are rolled over and gzipped. Prints its figures; takes an optional folder
// for the files (default: a fresh folder under /tmp).
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using kirv::THSLog;

struct Figures {
  double median_ns, p99_ns, p999_ns, max_ns;
  size_t over_50us;    // calls that took longer than 50 microseconds
  long preempted = 0;  // involuntary context switches of the calling thread meanwhile
};

Figures Summarise(std::vector<uint32_t>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]);
  };
  const size_t over = static_cast<size_t>(ns.end() - std::upper_bound(ns.begin(), ns.end(), 50000u));
  return {at(0.5), at(0.99), at(0.999), static_cast<double>(ns.back()), over};
}

double CpuSeconds(int who) {
  struct rusage usage {};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long InvoluntarySwitches() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// An 80-character line such as the service writes.
std::string Line80() {
  std::string line = "UpdateCacheFromDB - OK 账号[00012345] 卡号[1234567890] 余额[12.3400] ";
  while (line.size() < 80) line.push_back('x');
  line.resize(80);
  return line;
}

size_t CountFiles(const std::string& folder, const char* suffix) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= std::strlen(suffix) &&
        name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
      ++n;
  }
  return n;
}

// Times each AddLog call; `gap_ns` > 0 paces the calls (spinning) so that
// the writer is not simply flooded.
Figures TimeAddLog(THSLog& log, size_t calls, int64_t gap_ns) {
  const std::string line = Line80();
  std::vector<uint32_t> ns(calls);
  const long switches_before = InvoluntarySwitches();
  Clock::time_point next = Clock::now();
  for (size_t i = 0; i < calls; ++i) {
    if (gap_ns > 0) {
      next += std::chrono::nanoseconds(gap_ns);
      while (Clock::now() < next) {
      }
    }
    const auto t0 = Clock::now();
    log.AddLog(line);
    const auto t1 = Clock::now();
    ns[i] = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  const long switches = InvoluntarySwitches() - switches_before;
  log.Flush();
  Figures f = Summarise(ns);
  f.preempted = switches;
  return f;
}

double TimerOverheadNs() {
  std::vector<uint32_t> ns(100000);
  for (auto& v : ns) {
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();
    v = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  return Summarise(ns).median_ns;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-58s median %4.0f ns  p99 %5.0f ns  p99.9 %5.0f ns  max %8.0f ns  >50us %zu (preempted %ld)\n", what,
              f.median_ns, f.p99_ns, f.p999_ns, f.max_ns, f.over_50us, f.preempted);
}

std::string FreshFolder(const std::string& base, const char* name) {
  const std::string folder = base + "/" + name + "/";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    std::string pattern = "/tmp/kirv_log_bench_XXXXXX";
    base = mkdtemp(pattern.data());
  }
  std::printf("files under %s; timer overhead (included below) %.0f ns\n", base.c_str(), TimerOverheadNs());
  const uint64_t kNoRoll = uint64_t{1} << 40;

  // 1. Caller cost with the writer running.
  {
    THSLog log("ZMQ.log", false, true, THSLog::Options{FreshFolder(base, "cost"), kNoRoll});
    TimeAddLog(log, 100000, 0);  // warm-up: queue buffers, page cache
    Print("AddLog, 80 chars, back to back (1,000,000 calls)", TimeAddLog(log, 1000000, 0));
    Print("AddLog, 80 chars, paced 200,000/s (400,000 calls)", TimeAddLog(log, 400000, 5000));
  }
  {
    THSLog log("SYS.log", true, true, THSLog::Options{FreshFolder(base, "cost_display"), kNoRoll});
    TimeAddLog(log, 100000, 0);
    Print("AddLog with display list (SYS), back to back (1,000,000)", TimeAddLog(log, 1000000, 0));
  }

  // 2. Sustained writing: lines posted by one thread until Flush returns.
  const std::string line = Line80();
  for (const bool roll : {false, true}) {
    const size_t lines = 3000000;
    const std::string folder = FreshFolder(base, roll ? "sustained_roll" : "sustained");
    THSLog log("SYS.log", false, true, THSLog::Options{folder, roll ? 20971520 : kNoRoll});
    const double process_cpu0 = CpuSeconds(RUSAGE_SELF);
    const double caller_cpu0 = CpuSeconds(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < lines; ++i) log.AddLog(line);
    log.Flush();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // CPU of the other threads: the writer (and the gzip thread with roll-over).
    const double other_cpu = (CpuSeconds(RUSAGE_SELF) - process_cpu0) - (CpuSeconds(RUSAGE_THREAD) - caller_cpu0);
    std::printf("sustained writing, %zu lines of 80 chars%s: %.2f s, %.0f lines/s; writer%s CPU %.0f ns/line\n", lines,
                roll ? " (20 MiB roll-over + gzip)" : "", s, static_cast<double>(lines) / s, roll ? "+gzip" : "",
                other_cpu * 1e9 / static_cast<double>(lines));
  }

  // 3. Roll-overs of 20 MiB files with their gzip while callers keep posting.
  {
    const std::string folder = FreshFolder(base, "rollover");
    Figures f{};
    {
      THSLog log("SYS.log", false, true, THSLog::Options{folder, 20971520});
      f = TimeAddLog(log, 1000000, 2000);  // 500,000 lines/s, about 226 MB
    }
    std::printf("rolled-over files gzipped meanwhile: %zu\n", CountFiles(folder, ".gz"));
    Print("AddLog across 20 MiB roll-overs, paced 500,000/s (1,000,000)", f);
  }
  std::filesystem::remove_all(base);
  return 0;
}
