// The progress slots of the watched worker threads.
#include "threads/thread_progress.h"

namespace kirv {
namespace {
TThreadProgress gSlots[kWatchedThreadCount];
}  // namespace

TThreadProgress& ThreadProgress(TWatchedThread thread) { return gSlots[static_cast<size_t>(thread)]; }

const char* WatchedThreadName(TWatchedThread thread) {
  switch (thread) {
    case TWatchedThread::Relay: return "FZeroMQThread";
    case TWatchedThread::PostProcessing: return "FCnsSumThread";
    case TWatchedThread::Tasks: return "FTaskThread";
    case TWatchedThread::kCount: break;
  }
  return "?";
}

}  // namespace kirv
