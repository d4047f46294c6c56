// Control signals on Linux: blocked in every thread, taken by sigtimedwait.
#include "common/platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace kirv::platform {

// Blocks four signals and takes them one at a time as events. The constructor fills the set that
// Wait later passes to sigtimedwait; blocking comes first, since an unblocked SIGTERM would by
// default end the process.
struct ControlSignals::Impl {
  sigset_t signals;
};

ControlSignals::ControlSignals() : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&impl_->signals, s);
  pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
}

ControlSignals::~ControlSignals() = default;

ControlEvent ControlSignals::Wait(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() > 0 ? timeout.count() : 0;
  // Splits the time into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000 * 1000};
  switch (sigtimedwait(&impl_->signals, nullptr, &wait)) {
    case SIGINT: return ControlEvent::kInterrupt;
    case SIGTERM: return ControlEvent::kTerminate;
    case SIGUSR1: return ControlEvent::kPause;
    case SIGUSR2: return ControlEvent::kContinue;
    // A timeout and an interrupted wait both end here, so kNone can come before the time is up.
    default: return ControlEvent::kNone;
  }
}

}  // namespace kirv::platform
