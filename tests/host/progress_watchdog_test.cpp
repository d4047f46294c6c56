// The watchdog's judgement over real worker threads, with its clock and its
// notifications in the test's hands: a thread held at its pass (the
// test-only hold) stops WATCHDOG=1 and is named; released, the
// notifications resume; a thread waiting out a long pass delay is idle by
// design and never stuck.
#include "host/progress_watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "threads/base_thread.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;

// A worker in a watched slot: passes without pause, or sleeps a long pass
// delay after each pass.
class Worker : public TBaseThread {
 public:
  Worker(TWatchedThread slot, int64_t pass_delay_ms) : TBaseThread(false), delay_ms_(pass_delay_ms) { WatchAs(slot); }
  ~Worker() override { StopBody(); }

 protected:
  void Execute() override {
    while (!Terminated()) {
      PassDone();
      if (delay_ms_ > 0) Sleep(delay_ms_);
    }
  }

 private:
  int64_t delay_ms_;
};

class ProgressWatchdogTest : public ::testing::Test {
 protected:
  TProgressWatchdog::Options Options() {
    TProgressWatchdog::Options o;
    o.interval = 10s;
    o.hold_file = hold_.Path() + "hold";
    o.clock = [this] { return now_; };
    o.notify = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(s);
      return true;
    };
    return o;
  }
  std::vector<std::string> TakeSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sent_, {});
  }

  std::chrono::steady_clock::time_point now_{};
  testing::TempFolder hold_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

TEST_F(ProgressWatchdogTest, AHeldThreadStopsTheNotificationsUntilReleased) {
  Worker relay(TWatchedThread::Relay, 0);
  Worker tasks(TWatchedThread::Tasks, 3600000);
  relay.Start();
  tasks.Start();
  ASSERT_TRUE(testing::WaitUntil([] { return ThreadProgress(TWatchedThread::Tasks).idle.load(); }));
  TProgressWatchdog watchdog(Options());

  // The clock is the test's: the relay's pass is awaited in real time.
  const uint64_t first = ThreadProgress(TWatchedThread::Relay).passes.load();
  ASSERT_TRUE(testing::WaitUntil([&] { return ThreadProgress(TWatchedThread::Relay).passes.load() > first; }));
  now_ += 6s;
  EXPECT_EQ(watchdog.Check(), "");
  EXPECT_EQ(TakeSent(), std::vector<std::string>{"WATCHDOG=1"});

  hold_.Write("hold", "FZeroMQThread\n");
  // The check reads the hold file and the relay stops at its next pass.
  EXPECT_EQ(watchdog.Check(), "");
  ASSERT_TRUE(testing::WaitUntil([] { return ThreadProgress(TWatchedThread::Relay).held.load(); }));
  TakeSent();
  EXPECT_EQ(watchdog.Check(), "");  // no time has passed on the watchdog's clock
  // Half the interval without a pass and not idle: stuck. The sleeping
  // task thread is not.
  now_ += 5s;
  EXPECT_EQ(watchdog.Check(), "FZeroMQThread");
  now_ += 3s;
  EXPECT_EQ(watchdog.Check(), "FZeroMQThread");
  const std::vector<std::string> stuck = TakeSent();
  ASSERT_EQ(stuck.size(), 2u);  // the first check before the stall, then one status line
  EXPECT_EQ(stuck[0], "WATCHDOG=1");
  EXPECT_EQ(stuck[1], "STATUS=看门狗 - 线程 FZeroMQThread 停止运行, 不再通知 WATCHDOG=1");

  // Released as the next check would release it, and seen to pass again
  // before that check.
  ASSERT_EQ(unlink((hold_.Path() + "hold").c_str()), 0);
  const uint64_t passes = ThreadProgress(TWatchedThread::Relay).passes.load();
  ThreadProgress(TWatchedThread::Relay).hold.store(false);
  ASSERT_TRUE(testing::WaitUntil([&] { return ThreadProgress(TWatchedThread::Relay).passes.load() > passes; }));
  now_ += 1s;
  EXPECT_EQ(watchdog.Check(), "");
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{"STATUS=看门狗 - 线程 FZeroMQThread 恢复运行", "WATCHDOG=1"}));
}

TEST_F(ProgressWatchdogTest, ThreadsThatDoNotExistOrSleepByDesignAreNeverStuck) {
  Worker post(TWatchedThread::PostProcessing, 3600000);
  post.Start();
  ASSERT_TRUE(testing::WaitUntil([] { return ThreadProgress(TWatchedThread::PostProcessing).idle.load(); }));
  TProgressWatchdog watchdog(Options());
  for (int i = 0; i < 5; ++i) {
    now_ += 1h;
    EXPECT_EQ(watchdog.Check(), "");
  }
  EXPECT_EQ(TakeSent(), std::vector<std::string>(5, "WATCHDOG=1"));
}

TEST(ProgressWatchdogInterval, ReadFromSystemdsEnvironment) {
  struct Case {
    const char* usec;
    std::string pid;
    int64_t expected;
  };
  const std::string own = std::to_string(getpid());
  const Case cases[] = {
      {nullptr, "", 0},          {"", "", 0},         {"abc", "", 0}, {"-5", "", 0}, {"3000000", "", 3000000},
      {"3000000", own, 3000000}, {"3000000", "1", 0}, {"12x", "", 0},
  };
  for (const Case& c : cases) {
    if (c.usec != nullptr)
      setenv("WATCHDOG_USEC", c.usec, 1);
    else
      unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty())
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    else
      unsetenv("WATCHDOG_PID");
    EXPECT_EQ(TProgressWatchdog::IntervalFromEnvironment().count(), c.expected)
        << (c.usec ? c.usec : "(unset)") << " pid " << c.pid;
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

TEST(ProgressWatchdogThread, StartsOnlyWithAnIntervalAndStopsPromptly) {
  std::atomic<int> pings{0};
  TProgressWatchdog::Options o;
  o.notify = [&](const std::string& s) {
    if (s == "WATCHDOG=1") ++pings;
    return true;
  };
  {
    TProgressWatchdog off(o);
    off.Start();
    off.Stop();
  }
  EXPECT_EQ(pings.load(), 0);
  o.interval = 40ms;
  TProgressWatchdog on(o);
  on.Start();
  EXPECT_TRUE(testing::WaitUntil([&] { return pings.load() >= 3; }));
  on.Stop();
}

}  // namespace
}  // namespace kirv
