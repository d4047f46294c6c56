// Where the long-running worker threads show that they make progress, for
// the host's watchdog: one slot per watched thread, each with its pass
// counter, whether the thread now waits by design (an interruptible sleep,
// an idle pass), and a test-only hold that stops the thread at its next
// pass. The slots live for the whole process, so the watchdog reads them
// without caring whether the thread objects exist yet or still.
//
// Every field is a relaxed atomic: the threads write, the watchdog reads,
// any thread may request a hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kirv {

enum class TWatchedThread : uint8_t { Relay, PostProcessing, Tasks, kCount };

inline constexpr size_t kWatchedThreadCount = static_cast<size_t>(TWatchedThread::kCount);

struct TThreadProgress {
  // Thread objects of this kind that exist; 0 means nothing to watch.
  std::atomic<int> instances{0};
  // Passes since the process started: moves on every pass, active or idle.
  std::atomic<uint64_t> passes{0};
  // The thread is in a wait that belongs to its design (its pass delay, a
  // paused sleep): it is not stuck even though its counter stands still.
  std::atomic<bool> idle{false};
  // The thread's pause flag is set (the relay before its endpoints are bound).
  std::atomic<bool> paused{false};
  // Test-only: while set, the thread waits at its next pass.
  std::atomic<bool> hold{false};
  // Set while the thread waits in a hold, so a test knows it got there.
  std::atomic<bool> held{false};
  // Set by the watchdog while it judges the thread stuck, for the status line.
  std::atomic<bool> stuck{false};
};

// The slot of a watched thread. Any thread.
TThreadProgress& ThreadProgress(TWatchedThread thread);
// The name the status line and the log give the thread ("FZeroMQThread").
const char* WatchedThreadName(TWatchedThread thread);

}  // namespace kirv
