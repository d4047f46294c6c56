// The log folder's 15-day rule while the service runs: the task thread
// applies it at the first pass of each new day, paused or not, and not again
// within the day. Real files in a temporary AppPath, a frozen service clock
// standing more than 15 days after the files were made.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/app_paths.h"
#include "common/clock.h"
#include "common/date_time.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "threads/task_thread.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LogCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAppPara::SetAppPathForTests(dir_.Path());
    fs::create_directories(dir_ / "log/old");
    for (const char* name :
         {"log/SYS_20260101.log", "log/ZMQ_20260101_20260101120000000.log.gz", "log/old/DBG_20260101.log"}) {
      dir_.Write(name, "x");
    }
  }
  void TearDown() override {
    thread_.reset();
    ServiceClock::Reset();
    TAppPara::SetAppPathForTests("");
  }

  // `days` after the machine's date (the files' birth day), at the given time.
  static SysTime Day(int days, int hour, int minute) {
    const LocalTime now = ToLocalTime(std::chrono::system_clock::now());
    const LocalTime day = DecodeDateTime(EncodeDate(now.year, now.month, now.day) + days);
    return FromLocalTime(LocalTime{day.year, day.month, day.day, hour, minute, 0, 0, 0});
  }
  void Start(bool paused) {
    TTaskThread::Timing timing;
    timing.PassDelayMs = 1;
    timing.FailedPassDelayMs = 1;
    timing.PausedSleepMs = 1;
    thread_ = StartThread<TTaskThread>(paused, timing);
  }
  // Waits until the body has completed `n` more whole active passes.
  void Passes(int n) {
    const uint64_t target = thread_->LoopCount() + static_cast<uint64_t>(n) + 1;
    ASSERT_TRUE(testing::WaitUntil([&] { return thread_->LoopCount() >= target; }, 10000ms));
  }
  bool Exists(const std::string& name) const { return fs::exists(dir_ / name); }
  bool Cleaned() const {
    return !Exists("log/SYS_20260101.log") && !Exists("log/ZMQ_20260101_20260101120000000.log.gz");
  }

  testing::TempFolder dir_;
  std::unique_ptr<TTaskThread> thread_;
};

// The first day change cleans; a later file of the same day waits for the
// next one. Subfolders are never cleaned.
TEST_F(LogCleanupTest, ActiveThreadCleansAtEachDayChangeOnly) {
  // Every file is older than 15 days by this clock, but the thread began on
  // this day, which the start has already cleaned.
  ServiceClock::SetFixed(Day(16, 23, 59));
  Start(false);
  Passes(3);
  EXPECT_TRUE(Exists("log/SYS_20260101.log"));

  ServiceClock::SetFixed(Day(17, 0, 0));
  ASSERT_TRUE(testing::WaitUntil([&] { return Cleaned(); }, 10000ms));
  EXPECT_TRUE(Exists("log/old/DBG_20260101.log"));

  dir_.Write("log/SQL_20260101.log", "x");
  ServiceClock::SetFixed(Day(17, 12, 0));
  Passes(3);
  EXPECT_TRUE(Exists("log/SQL_20260101.log"));
  ServiceClock::SetFixed(Day(18, 0, 1));
  EXPECT_TRUE(testing::WaitUntil([&] { return !Exists("log/SQL_20260101.log"); }, 10000ms));
}

// Paused until the first cache load, which may not come for days while the
// database is away: the logs are cleaned all the same.
TEST_F(LogCleanupTest, PausedThreadCleansToo) {
  ServiceClock::SetFixed(Day(16, 23, 59));
  Start(true);
  ServiceClock::SetFixed(Day(17, 0, 0));
  EXPECT_TRUE(testing::WaitUntil([&] { return Cleaned(); }, 10000ms));
  EXPECT_EQ(thread_->LoopCount(), 0u);
}

}  // namespace
}  // namespace kirv
