// The worker thread base with a real thread: the liveness rule on the service
// clock, the pass counter while paused, the interruptible sleep, and tasks
// that throw.
#include "threads/base_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "tests/support/process_objects.h"
#include "tests/support/wait_until.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::WaitUntil;

// A worker following the pass contract. Each active pass needs a permit from
// the test, so the test decides exactly how many passes end and when.
class StepThread : public TBaseThread, public TPauseFlag {
 public:
  explicit StepThread(bool sub, int64_t pass_delay_ms = 1) : TBaseThread(sub), TPauseFlag(sub), FDelay(pass_delay_ms) {}
  ~StepThread() override {
    Pause();
    StopBody();
  }

  void Permit(int n = 1) { FPermits += n; }
  std::atomic<int> paused_passes{0};
  std::function<void()> work;  // set before Start

 protected:
  void Execute() override {
    while (!Terminated()) {
      if (Paused()) {
        ++paused_passes;
        Sleep(kPausedStepMs);
        continue;
      }
      if (FPermits.load() == 0) {
        Sleep(1);
        continue;
      }
      --FPermits;
      RunTask("StepThread.Work", [this] {
        if (work) work();
      });
      PassDone();
      Sleep(FDelay);
    }
  }

 private:
  static constexpr int64_t kPausedStepMs = 5;
  const int64_t FDelay;
  std::atomic<int> FPermits{0};
};

SysTime At(int y, int mo, int d, int h, int mi, int s, int ms) { return FromLocalTime({y, mo, d, h, mi, s, ms}); }

class BaseThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { ServiceClock::Reset(); }
};

TEST_F(BaseThreadTest, NotLiveBeforeTheFirstActivePass) {
  StepThread never_started(false);
  EXPECT_FALSE(never_started.IsLive());
  EXPECT_EQ(never_started.LoopCount(), 0u);
  never_started.WaitFor();  // nothing to wait for

  auto paused = StartThread<StepThread>(true);
  paused->Permit(5);
  ASSERT_TRUE(WaitUntil([&] { return paused->paused_passes >= 3; }));
  EXPECT_FALSE(paused->IsLive());
  EXPECT_EQ(paused->LoopCount(), 0u);
  EXPECT_EQ(paused->LastLoopTime(), 0.0);
}

TEST_F(BaseThreadTest, LiveForExactlySixtySecondsEitherWayAfterTheLastPassWhilePaused) {
  // Several moments, so the float error of a TDateTime cannot hide behind
  // one lucky value; the rule is on the absolute span.
  const SysTime moments[] = {At(2026, 3, 15, 8, 0, 1, 250), At(2026, 12, 31, 23, 59, 30, 999),
                             At(2030, 7, 1, 12, 34, 56, 789), At(2026, 1, 1, 0, 0, 0, 1)};
  const struct {
    int64_t offset_ms;
    bool live;
  } cases[] = {{0, true},      {1, true},       {59999, true},    {60000, true},     {60001, false},
               {-60000, true}, {-60001, false}, {3600000, false}, {-86400000, false}};
  for (const SysTime t0 : moments) {
    ServiceClock::SetFixed(t0);
    auto thread = StartThread<StepThread>(false);
    thread->Permit(2);
    ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() == 2; }));
    thread->Pause();
    // Once the body has gone through a paused step no pass can end any more.
    const int seen = thread->paused_passes.load();
    ASSERT_TRUE(WaitUntil([&] { return thread->paused_passes > seen + 1; }));
    const uint64_t count = thread->LoopCount();
    EXPECT_EQ(count, 2u);
    for (const auto& c : cases) {
      ServiceClock::SetFixed(t0 + std::chrono::milliseconds(c.offset_ms));
      EXPECT_EQ(thread->IsLive(), c.live) << "offset " << c.offset_ms << " ms";
    }
    thread->Permit(3);  // permits do nothing while paused
    const int now = thread->paused_passes.load();
    ASSERT_TRUE(WaitUntil([&] { return thread->paused_passes > now + 2; }));
    EXPECT_EQ(thread->LoopCount(), count) << "a paused pass counted";
  }
}

TEST_F(BaseThreadTest, ClockSetBackIsNotLiveUntilTheNextPassEnds) {
  const SysTime t0 = At(2026, 6, 1, 10, 0, 0, 0);
  ServiceClock::SetFixed(t0);
  auto thread = StartThread<StepThread>(false);
  thread->Permit();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() == 1; }));
  EXPECT_TRUE(thread->IsLive());
  ServiceClock::SetFixed(t0 - 61s);
  EXPECT_FALSE(thread->IsLive());
  thread->Permit();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() == 2; }));
  EXPECT_TRUE(thread->IsLive());
}

TEST_F(BaseThreadTest, StatusReadersRaceTheBody) {
  // The status text reads the liveness fields from another thread while the
  // body writes them; the sanitizer build checks this is race-free.
  auto thread = StartThread<StepThread>(false, 0);
  thread->Permit(2000);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!stop) {
      const uint64_t now = thread->LoopCount();
      EXPECT_GE(now, last);
      last = now;
      (void)thread->IsLive();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() == 2000; }));
  EXPECT_TRUE(thread->IsLive());
  stop = true;
  reader.join();
}

TEST_F(BaseThreadTest, TerminateCutsShortALongPassDelay) {
  auto thread = StartThread<StepThread>(false, 5000);
  thread->Permit();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() == 1; }));
  const auto start = Clock::now();
  thread->Terminate();
  thread->WaitFor();
  EXPECT_LT(Clock::now() - start, 2500ms) << "shut-down waited out the pass delay";
  EXPECT_TRUE(thread->Terminated());
}

TEST_F(BaseThreadTest, AThrowingTaskIsLoggedAndThePassesGoOn) {
  const std::string folder = (std::filesystem::temp_directory_path() / "kirv_base_thread_log").string();
  std::filesystem::remove_all(folder);
  THSLog::Options lo;
  lo.folder = folder;
  int logged = 0;
  {
    THSLog log("SYS.log", true, true, lo);
    {
      testing::ScopedGlobal sys_log(GSysLog, &log);
      auto thread = std::make_unique<StepThread>(false);
      std::atomic<int> calls{0};
      thread->work = [&] {
        if (++calls <= 2) throw std::runtime_error("connection lost");
      };
      thread->Start();
      thread->Permit(4);
      ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() == 4; }));
      EXPECT_EQ(calls.load(), 4);
    }
    for (const std::string& line : log.LogList())
      logged += line.find("StepThread.Work Err - connection lost") != std::string::npos;
  }  // the log's file closes here: Windows removes no folder that holds an open file
  EXPECT_EQ(logged, 2);
  std::filesystem::remove_all(folder);
}

// A worker whose derived fields are set in the constructor body, after the
// base is built: the body must see them complete.
class LateFieldThread : public TBaseThread {
 public:
  LateFieldThread() : TBaseThread(false) {
    std::this_thread::sleep_for(20ms);
    FReady = 42;
  }
  ~LateFieldThread() override { StopBody(); }
  std::atomic<int> seen{-1};

 protected:
  void Execute() override { seen = FReady; }

 private:
  int FReady = 0;
};

TEST_F(BaseThreadTest, TheBodyStartsAfterTheWholeConstruction) {
  auto thread = StartThread<LateFieldThread>();
  thread->WaitFor();
  EXPECT_EQ(thread->seen.load(), 42);
  thread->Start();  // a second start does nothing
}

}  // namespace
}  // namespace kirv
