// The base of the service's long-running worker threads (post-processing,
// message relay, scheduled tasks): the thread object with its terminate flag
// and interruptible sleep, the liveness test and pass counter the status text
// reads, and the pause flag each worker is created with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "common/date_time.h"
#include "threads/thread_progress.h"

namespace kirv {

class TBaseThread {
 public:
  // The span after the last active pass within which a thread counts as live.
  static constexpr int64_t kLiveSpanMs = 60000;
  // How long a paused body sleeps before it looks at its pause flag again.
  static constexpr int64_t kPausedSleepMs = 200;

  // `sub` is the derived class's initial pause state; the base ignores it.
  // The body does not run yet: the creator calls Start once the whole object,
  // derived fields included, exists (StartThread does both).
  explicit TBaseThread(bool sub);
  // Zeroes the liveness fields, then terminates and waits for a body still
  // running. A derived class whose Execute uses its own members must have
  // its body stopped (Terminate and WaitFor) before its members go; the
  // owners' shut-down does that, and derived destructors call StopBody().
  virtual ~TBaseThread();
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  // Starts the body on its own thread; a second call does nothing.
  void Start();
  // Asks the body to leave its loop and cuts short the sleep it is in.
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Waits until the body has ended (at once when it never started). Called
  // from the body itself it returns at once instead of waiting for itself.
  void WaitFor();

  // True when the last active pass ended at most 60000 ms from now, either
  // way (a clock set back counts as far away as one set forward).
  bool IsLive() const;
  uint64_t LoopCount() const { return iLoopCount.load(std::memory_order_relaxed); }
  TDateTime LastLoopTime() const { return iLastLoopTime.load(std::memory_order_relaxed); }

 protected:
  // The derived body. It follows the pass contract: loop until Terminated;
  // while paused sleep 200 ms without touching the liveness fields; else run
  // the pass's tasks through RunTask, call PassDone and sleep the pass delay
  // with Sleep.
  virtual void Execute() = 0;

  // Sleeps up to `ms` milliseconds; returns early (False) once Terminate is
  // called, so a shut-down never waits out a long pass delay.
  bool Sleep(int64_t ms);
  // Ends an active pass: the last loop time becomes now, the count grows by
  // one, and the watchdog sees progress (NoteProgress).
  void PassDone();
  // Makes this thread one the host's watchdog watches through `slot`; called
  // by the derived constructor, before Start.
  void WatchAs(TWatchedThread slot);
  // Shows the watchdog a pass that is not an active one (the relay's pass
  // that had nothing to publish); PassDone calls it. While a test holds the
  // thread's slot, waits here until the hold is lifted or Terminate.
  void NoteProgress();
  // Shows whether the body now sees its pause flag set. Body only.
  void NotePaused(bool paused);
  // Runs one task of a pass; an exception is written to GSysLog as
  // "<what> Err - <message>" and the pass carries on.
  bool RunTask(std::string_view what, const std::function<void()>& task);
  // Terminate and WaitFor, for derived destructors.
  void StopBody();

 private:
  void Body();

  std::atomic<TDateTime> iLastLoopTime{0};
  std::atomic<uint64_t> iLoopCount{0};
  std::atomic<bool> FTerminated{false};
  std::mutex FSleepLock;  // pairs with FWake for the interruptible sleep
  std::condition_variable FWake;
  // The watchdog's slot, or none; set before the body starts.
  TThreadProgress* FProgress = nullptr;
  bool FNotedPaused = false;  // the body's own
  std::mutex FStartLock;      // guards FThread's start and join
  std::thread FThread;
};

// The pause flag every worker thread carries: created with its initial state
// (`sub`), switched by the start-up sequence and the destructors, read by the
// body at each pass. A derived thread inherits it beside TBaseThread.
class TPauseFlag {
 public:
  explicit TPauseFlag(bool sub) : FPauseFlag(sub) {}
  void Pause() { FPauseFlag.store(true, std::memory_order_relaxed); }
  void Goon() { FPauseFlag.store(false, std::memory_order_relaxed); }
  bool Paused() const { return FPauseFlag.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> FPauseFlag;
};

// Creates a worker thread and starts its body once construction has ended.
template <class T, class... Args>
std::unique_ptr<T> StartThread(Args&&... args) {
  auto thread = std::make_unique<T>(std::forward<Args>(args)...);
  thread->Start();
  return thread;
}

}  // namespace kirv
