// The systemd watchdog: sends WATCHDOG=1 only while every watched worker
// thread (relay, post-processing, tasks) makes progress, so that systemd
// restarts a service one of whose threads hangs. A thread makes progress
// when its pass counter moved since the last check or it waits by design
// (threads/thread_progress.h); one that did neither for half the watchdog
// interval is stuck. The log and the status line name the stuck thread,
// and say when it moves again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "threads/thread_progress.h"

namespace kirv {

class TProgressWatchdog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    // systemd's WatchdogSec (WATCHDOG_USEC); zero: the watchdog does nothing.
    std::chrono::microseconds interval{0};
    // Test-only ([TEST] HoldThreadFile): while this file exists and names a
    // watched thread (FZeroMQThread, FCnsSumThread, FTaskThread), that
    // thread is held at its next pass. Empty: no holds.
    std::string hold_file;
    // Where the notifications go; SystemdNotify unless a test replaces it.
    std::function<bool(const std::string&)> notify;
    Clock clock;
  };

  // The interval systemd asks for: WATCHDOG_USEC, when WATCHDOG_PID is
  // unset or names this process; else zero.
  static std::chrono::microseconds IntervalFromEnvironment();

  explicit TProgressWatchdog(Options options);
  // Stop.
  ~TProgressWatchdog();
  TProgressWatchdog(const TProgressWatchdog&) = delete;
  TProgressWatchdog& operator=(const TProgressWatchdog&) = delete;

  // Checks every quarter interval on a thread of its own; nothing when the
  // interval is zero.
  void Start();
  // Ends the thread; idempotent.
  void Stop();

  // One check, on the caller's thread (the watchdog's own thread, or a
  // test with Start not called): applies the hold file, judges each
  // watched thread, sends WATCHDOG=1 when none is stuck, logs a change.
  // Returns the stuck thread's name, empty when none is.
  std::string Check();

 private:
  struct Seen {
    uint64_t passes = 0;
    std::chrono::steady_clock::time_point moved_at{};
  };
  void ApplyHoldFile();
  void Run();

  Options options_;
  Seen seen_[kWatchedThreadCount];
  std::string stuck_;  // the check's own: the thread last reported stuck
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kirv
