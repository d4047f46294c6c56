// The control signals as the program's entry receives them: each signal
// becomes its event once, nothing pending is a time-out, and threads made
// after the watcher leave the signals to it.
#include "common/platform/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

namespace kirv::platform {
namespace {

using std::chrono::milliseconds;

class PlatformStopSignals : public ::testing::Test {
 protected:
  // One watcher for the whole program, made before any thread as the
  // service's entry makes it.
  static void SetUpTestSuite() {
    if (signals_ == nullptr) signals_ = new ControlSignals();
  }
  static ControlSignals* signals_;
};

ControlSignals* PlatformStopSignals::signals_ = nullptr;

TEST_F(PlatformStopSignals, EachSignalSentToTheProcessBecomesItsEventOnce) {
  const struct {
    int signal;
    ControlEvent event;
  } cases[] = {{SIGINT, ControlEvent::kInterrupt},
               {SIGTERM, ControlEvent::kTerminate},
               {SIGUSR1, ControlEvent::kPause},
               {SIGUSR2, ControlEvent::kContinue}};
  for (const auto& c : cases) {
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    EXPECT_EQ(signals_->Wait(milliseconds(5000)), c.event) << c.signal;
    EXPECT_EQ(signals_->Wait(milliseconds(0)), ControlEvent::kNone) << c.signal;
  }
}

TEST_F(PlatformStopSignals, NothingPendingIsATimeOut) {
  EXPECT_EQ(signals_->Wait(milliseconds(20)), ControlEvent::kNone);
  EXPECT_EQ(signals_->Wait(milliseconds(-5)), ControlEvent::kNone);
}

TEST_F(PlatformStopSignals, SignalsPendingTogetherAreAllDelivered) {
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  std::set<ControlEvent> got;
  got.insert(signals_->Wait(milliseconds(5000)));
  got.insert(signals_->Wait(milliseconds(5000)));
  EXPECT_EQ(got, (std::set<ControlEvent>{ControlEvent::kPause, ControlEvent::kTerminate}));
  EXPECT_EQ(signals_->Wait(milliseconds(0)), ControlEvent::kNone);
}

TEST_F(PlatformStopSignals, ThreadsMadeLaterLeaveTheSignalsToTheWait) {
  sigset_t blocked;
  sigemptyset(&blocked);
  // A later thread inherits the blocked set; a signal sent from there to the
  // process still reaches the wait.
  std::thread([&] {
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    kill(getpid(), SIGUSR2);
  }).join();
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) EXPECT_EQ(sigismember(&blocked, s), 1) << s;
  EXPECT_EQ(signals_->Wait(milliseconds(5000)), ControlEvent::kContinue);
}

}  // namespace
}  // namespace kirv::platform
