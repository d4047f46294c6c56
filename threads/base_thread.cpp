// TBaseThread: thread start and stop, the interruptible sleep, and the
// liveness fields the status text reads from other threads.
#include "threads/base_thread.h"

#include <cmath>

#include "common/log.h"
#include "common/text.h"

namespace kirv {

TBaseThread::TBaseThread(bool /*sub*/) {}

TBaseThread::~TBaseThread() {
  iLastLoopTime.store(0, std::memory_order_relaxed);
  iLoopCount.store(0, std::memory_order_relaxed);
  StopBody();
  if (FProgress != nullptr) {
    FProgress->idle.store(false, std::memory_order_relaxed);
    FProgress->instances.fetch_sub(1, std::memory_order_relaxed);
  }
}

void TBaseThread::WatchAs(TWatchedThread slot) {
  if (FProgress != nullptr) return;
  FProgress = &ThreadProgress(slot);
  FProgress->instances.fetch_add(1, std::memory_order_relaxed);
}

void TBaseThread::Start() {
  std::lock_guard<std::mutex> lock(FStartLock);
  if (FThread.joinable()) return;
  FThread = std::thread(&TBaseThread::Body, this);
}

void TBaseThread::Body() {
  // A body that lets an exception escape ends; it must not end the process.
  try {
    Execute();
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("TBaseThread.Execute Err - %s", e.what()));
  } catch (...) {
    LogTo(GSysLog, "TBaseThread.Execute Err - unknown exception");
  }
}

void TBaseThread::Terminate() {
  {
    // Set under the sleep lock so a body about to sleep cannot miss it.
    std::lock_guard<std::mutex> lock(FSleepLock);
    FTerminated.store(true, std::memory_order_release);
  }
  FWake.notify_all();
}

void TBaseThread::WaitFor() {
  std::lock_guard<std::mutex> lock(FStartLock);
  if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
  FThread.join();
}

void TBaseThread::StopBody() {
  Terminate();
  WaitFor();
}

bool TBaseThread::Sleep(int64_t ms) {
  // A thread waiting out its pass delay is idle by design, not stuck.
  if (FProgress != nullptr) FProgress->idle.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(FSleepLock);
  const bool slept = !FWake.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return Terminated(); });
  if (FProgress != nullptr) FProgress->idle.store(false, std::memory_order_relaxed);
  return slept;
}

void TBaseThread::PassDone() {
  iLastLoopTime.store(NowDateTime(), std::memory_order_relaxed);
  iLoopCount.fetch_add(1, std::memory_order_relaxed);
  NoteProgress();
}

void TBaseThread::NoteProgress() {
  if (FProgress == nullptr) return;
  FProgress->passes.fetch_add(1, std::memory_order_relaxed);
  if (!FProgress->hold.load(std::memory_order_relaxed)) return;
  // Held by a test: the thread stands as a hung one would, neither passing
  // nor idle, until the hold goes or the service stops.
  FProgress->held.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(FSleepLock);
  while (FProgress->hold.load(std::memory_order_relaxed) && !Terminated())
    FWake.wait_for(lock, std::chrono::milliseconds(10));
  FProgress->held.store(false, std::memory_order_relaxed);
}

void TBaseThread::NotePaused(bool paused) {
  if (FProgress == nullptr || paused == FNotedPaused) return;
  FNotedPaused = paused;
  FProgress->paused.store(paused, std::memory_order_relaxed);
}

bool TBaseThread::RunTask(std::string_view what, const std::function<void()>& task) {
  try {
    task();
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("%.*s Err - %s", static_cast<int>(what.size()), what.data(), e.what()));
  } catch (...) {
    LogTo(GSysLog, StrFmt("%.*s Err - unknown exception", static_cast<int>(what.size()), what.data()));
  }
  return false;
}

bool TBaseThread::IsLive() const {
  // Both times are read from the millisecond service clock; rounding the
  // span to whole milliseconds keeps the TDateTime's float error from turning
  // an exact 60000 ms into 60000.0000001.
  const double span_ms = std::fabs(NowDateTime() - iLastLoopTime.load(std::memory_order_relaxed)) * kMsPerDay;
  return std::llround(span_ms) <= kLiveSpanMs;
}

}  // namespace kirv
