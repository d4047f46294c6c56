// Control events on Windows: the console's Ctrl-C, Ctrl-Break and close,
// taken by a console control handler (which the system runs on a thread of
// its own) and handed to the waiting thread.
#include "common/platform/stop_signals.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kirv::platform {
namespace {

// The handler is a plain function, so what it hands over lives here.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ControlEvent> events;
  bool watching = false;
};

EventQueue& Queue() {
  static EventQueue queue;
  return queue;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      EventQueue& q = Queue();
      std::unique_lock<std::mutex> lock(q.mutex);
      q.events.push_back(ControlEvent::kInterrupt);
      q.arrived.notify_all();
      // The system ends the process as soon as the handler returns from a
      // close: hold it while the stop runs (the system's own grace time
      // still bounds the wait).
      if (type == CTRL_CLOSE_EVENT) q.arrived.wait(lock, [&] { return !q.watching; });
      return TRUE;
    }
    default:
      // Log-off and shutdown reach a service through the service control
      // manager; the default handling stays.
      return FALSE;
  }
}

}  // namespace

struct ControlSignals::Impl {};

ControlSignals::ControlSignals() : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard<std::mutex> lock(Queue().mutex);
    Queue().watching = true;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

ControlSignals::~ControlSignals() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  {
    std::lock_guard<std::mutex> lock(Queue().mutex);
    Queue().watching = false;
  }
  Queue().arrived.notify_all();
}

ControlEvent ControlSignals::Wait(std::chrono::milliseconds timeout) {
  EventQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (!q.arrived.wait_for(lock, timeout, [&] { return !q.events.empty(); })) return ControlEvent::kNone;
  const ControlEvent event = q.events.front();
  q.events.pop_front();
  return event;
}

}  // namespace kirv::platform
