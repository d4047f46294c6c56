// The requests the operator or the service manager sends the running process
// from outside: stop, pause and continue. stop_signals_posix.cpp (SIGINT,
// SIGTERM, SIGUSR1, SIGUSR2 blocked in every thread and taken by a wait) and
// stop_signals_win.cpp (console control events) implement it. On Windows the
// service control manager's pause and continue come through its own handler,
// never through here.
#pragma once

#include <chrono>
#include <memory>

namespace kirv::platform {

enum class ControlEvent {
  kNone,       // nothing arrived within the wait
  kInterrupt,  // the operator's stop: SIGINT; Windows: Ctrl-C, Ctrl-Break, closing the console
  kTerminate,  // the manager's stop, also sent when the machine goes down: SIGTERM
  kPause,      // SIGUSR1
  kContinue,   // SIGUSR2
};

// Watches for the control events of the process. One object per process,
// made by the program's entry before it starts any thread (on Linux every
// thread made later inherits the blocked signals, so that they reach only
// Wait). Not thread-safe: one thread waits.
class ControlSignals {
 public:
  ControlSignals();
  // Stops watching (Windows: the console handler is removed; Linux: the
  // signals stay blocked, as the process is ending).
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // The next event, waiting for it at most `timeout`; kNone when none came.
  ControlEvent Wait(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kirv::platform
