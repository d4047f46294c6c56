// The systemd watchdog over the worker threads' progress.
#include "host/progress_watchdog.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include "common/event_log.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/platform/service_manager.h"
#include "common/text.h"

namespace kirv {

// A zero result keeps the watchdog off, since Start returns at once on it. The whole text must be
// a number: "300000000" gives 300 seconds, while "300s" stops the parse at the "s" and gives zero.
std::chrono::microseconds TProgressWatchdog::IntervalFromEnvironment() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || usec[0] == '\0') return std::chrono::microseconds(0);
  // systemd sets WATCHDOG_PID when the notifications are expected from one
  // process of several; another process's interval is not ours.
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && pid[0] != '\0' && std::strtoll(pid, nullptr, 10) != platform::CurrentProcessId())
    return std::chrono::microseconds(0);
  char* end = nullptr;
  const long long value = std::strtoll(usec, &end, 10);
  return *end == '\0' && value > 0 ? std::chrono::microseconds(value) : std::chrono::microseconds(0);
}

TProgressWatchdog::TProgressWatchdog(Options options) : options_(std::move(options)) {
  if (!options_.notify) options_.notify = NotifyServiceManagerWatchdog;
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  // Counters and time are taken now, so a thread that never moves is judged stuck half an interval
  // after construction at the earliest.
  const auto now = options_.clock();
  for (size_t k = 0; k < kWatchedThreadCount; ++k) {
    seen_[k].passes = ThreadProgress(static_cast<TWatchedThread>(k)).passes.load(std::memory_order_relaxed);
    seen_[k].moved_at = now;
  }
}

TProgressWatchdog::~TProgressWatchdog() { Stop(); }

void TProgressWatchdog::Start() {
  // Assigning over a thread that is still joinable would terminate the process, so a second Start
  // does nothing.
  if (options_.interval.count() <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void TProgressWatchdog::Stop() {
  {
    // Setting the flag under the mutex keeps Run from missing the wake-up between testing it and
    // going to sleep. The lock must be gone before the join, because Run needs it to leave its
    // wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A hold outliving the watchdog would hold its thread through the stop.
  if (!options_.hold_file.empty()) {
    for (size_t k = 0; k < kWatchedThreadCount; ++k)
      ThreadProgress(static_cast<TWatchedThread>(k)).hold.store(false, std::memory_order_relaxed);
  }
}

void TProgressWatchdog::Run() {
  platform::SetCurrentThreadName("watchdog");
  // An interval of 300 s is checked every 75 s; one of 20 ms would give 5 ms and is raised to 10
  // ms.
  const auto period = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(options_.interval / 4),
                               std::chrono::milliseconds(10));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The lock is dropped for the check so that Stop can set its flag without waiting for file,
    // log or notification work.
    lock.unlock();
    Check();
    lock.lock();
    wake_.wait_for(lock, period, [this] { return stopping_; });
  }
}

void TProgressWatchdog::ApplyHoldFile() {
  if (options_.hold_file.empty()) return;
  std::string named;
  std::ifstream in(options_.hold_file);
  if (in) std::getline(in, named);
  named = Trim(named);
  for (size_t k = 0; k < kWatchedThreadCount; ++k) {
    const auto thread = static_cast<TWatchedThread>(k);
    // Every thread's flag is written on each check, so deleting the file or naming another thread
    // in it releases the earlier hold.
    ThreadProgress(thread).hold.store(!named.empty() && named == WatchedThreadName(thread), std::memory_order_relaxed);
  }
}

// seen_ and stuck_ are used here without a lock, so two checks must not overlap.
std::string TProgressWatchdog::Check() {
  ApplyHoldFile();
  const auto now = options_.clock();
  const auto stall_after = options_.interval / 2;
  std::string stuck;
  for (size_t k = 0; k < kWatchedThreadCount; ++k) {
    const auto thread = static_cast<TWatchedThread>(k);
    const TThreadProgress& progress = ThreadProgress(thread);
    Seen& seen = seen_[k];
    const uint64_t passes = progress.passes.load(std::memory_order_relaxed);
    const bool waiting =
        progress.idle.load(std::memory_order_relaxed) || progress.instances.load(std::memory_order_relaxed) == 0;
    // Waiting also renews moved_at, so idle time does not count against a thread that has just
    // taken up work.
    if (passes != seen.passes || waiting) {
      seen.passes = passes;
      seen.moved_at = now;
      ThreadProgress(thread).stuck.store(false, std::memory_order_relaxed);
      continue;
    }
    const bool stalled = now - seen.moved_at >= stall_after;
    ThreadProgress(thread).stuck.store(stalled, std::memory_order_relaxed);
    // The first stuck thread in enumeration order is named; the loop still goes on, to bring the
    // other threads' stuck flags up to date.
    if (stuck.empty() && stalled) stuck = WatchedThreadName(thread);
  }
  // Only a change of name is reported. When one stuck thread recovers while another is stuck, the
  // line names the new one and no recovery is logged for the first.
  if (stuck != stuck_) {
    const std::string line = stuck.empty() ? StrFmt("看门狗 - 线程 %s 恢复运行", stuck_.c_str())
                                           : StrFmt("看门狗 - 线程 %s 停止运行, 不再通知 WATCHDOG=1", stuck.c_str());
    LogTo(GSysLog, line, stuck.empty() ? llMessage : llEmergency);
    if (!stuck.empty()) ReportToEventLog(TEventTopic::ThreadStuck, platform::EventLogKind::Error, line);
    options_.notify("STATUS=" + line);
    stuck_ = stuck;
  }
  // Without this message for a whole interval, systemd ends the service as failed.
  if (stuck.empty()) options_.notify("WATCHDOG=1");
  return stuck;
}

}  // namespace kirv
