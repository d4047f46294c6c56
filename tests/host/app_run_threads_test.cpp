// The worker threads in the run-time owner: created by the start-up step,
// switched on, reported in the status text and stopped at shut-down.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/app_paths.h"
#include "host/app_run.h"
#include "tests/support/wait_until.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;

using testing::WaitUntil;

class AppRunThreads : public ::testing::Test {
 protected:
  void SetUp() override { TAppPara::SetAppPathForTests(dir.Path()); }
  void TearDown() override {
    run.reset();
    TAppPara::SetAppPathForTests("");
  }
  bool Shows(const std::string& piece) { return run->GetThreadsInfo("; ").find(piece) != std::string::npos; }

  testing::TempFolder dir;
  std::unique_ptr<TAppRunClass> run = std::make_unique<TAppRunClass>();
};

TEST_F(AppRunThreads, PostProcessingRunsAtOnceAndTheTaskThreadWhenSwitchedOn) {
  EXPECT_FALSE(run->ActiveTaskThread());  // not created yet
  ASSERT_TRUE(run->InitThread(false));
  ASSERT_TRUE(WaitUntil([&] { return Shows("; FCnsSumThread - 状态 OK 循环 1 次; "); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Shows("; FTaskThread - 状态 Err 循环 0 次; "));

  EXPECT_TRUE(run->ActiveTaskThread());
  ASSERT_TRUE(WaitUntil([&] { return Shows("; FTaskThread - 状态 OK 循环 1 次; "); }));

  // A repeated start-up step keeps the running threads; the relay waits
  // for the first cache load.
  ASSERT_TRUE(run->InitThread(false));
  EXPECT_FALSE(Shows("FCnsSumThread - 状态 Err 循环 0 次"));
  EXPECT_FALSE(Shows("FTaskThread - 状态 Err 循环 0 次"));
  EXPECT_TRUE(Shows("FZeroMQThread - 状态 Err 循环 0 次 转发量 0 次; FCnsSumThread - 状态 OK"));

  ASSERT_TRUE(run->DestroyThread());
  const std::string info = run->GetThreadsInfo("; ");
  const std::string tail = " M; FZeroMQThread - 未创建; FCnsSumThread - 未创建; FTaskThread - 未创建; ";
  ASSERT_GT(info.size(), tail.size());
  EXPECT_EQ(info.substr(info.size() - tail.size()), tail);
  EXPECT_FALSE(run->ActiveTaskThread());
  EXPECT_TRUE(run->DestroyThread());  // nothing left to stop
}

TEST_F(AppRunThreads, PostProcessingCanBeCreatedPaused) {
  ASSERT_TRUE(run->InitThread(true));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Shows("; FCnsSumThread - 状态 Err 循环 0 次; FTaskThread - 状态 Err 循环 0 次; "));
  // Freeing the owner stops the threads it still holds.
  run.reset();
}

}  // namespace
}  // namespace kirv
