// The service object in-process: start-up, the status line, pause, continue
// and stop, read back from the system log.
#include "host/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/app_paths.h"
#include "common/platform/service_manager_systemd_posix.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "host/app_factory.h"
#include "host/app_run.h"
#include "threads/relay_thread.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/process_objects.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;

// What the service tells its manager, in order.
class RecordingManager final : public ServiceManagerLink {
 public:
  void Ready() override { Add("ready"); }
  void Paused() override { Add("paused"); }
  void Continued() override { Add("continued"); }
  // Keeps the text up to the first blank: "内存占用: 12.00 M" is recorded as "status 内存占用:". Changing
  // figures thus give equal events, which Add can merge. Without a blank the whole text is kept.
  void Status(const std::string& text) override { Add("status " + text.substr(0, text.find(' '))); }
  void Stopping() override { Add("stopping"); }
  // Returns a copy made under the lock, since the service thread may still be adding events.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops an event equal to the one just before it, so a run of status notices becomes one
    // entry. The same event after a different one is kept.
    if (events_.empty() || events_.back() != event) events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { TAppPara::SetAppPathForTests(dir_.Path()); }
  void TearDown() override {
    // Still joinable when a failed ASSERT left the test early; destroying a joinable std::thread
    // would terminate the whole test program. After Stop or a direct join this branch is skipped.
    if (thread_.joinable()) {
      service_->PostRequest(ServiceRequest::Stop);
      thread_.join();
    }
    // The order matters: the service goes while GSysLog still points at a live log, and the global
    // is restored before the log it points at is freed.
    service_.reset();
    objects_.Restore();
    log_.reset();
    TAppPara::SetAppPathForTests("");
    ServiceClock::Reset();
  }

  // Service may be a class derived from TKirvOnlineService, which lets a test replace a step of
  // the start; it needs the same (timing, manager) constructor. A short pass keeps the loop
  // turning quickly.
  template <typename Service = TKirvOnlineService>
  void Start(const std::string& ini, std::chrono::milliseconds pass = 5ms, ServiceManagerLink* manager = nullptr) {
    // An empty text writes no file at all, which is how a test gets a missing configuration.
    if (!ini.empty()) dir_.Write("SYSTEM.INI", ini);
    THSLog::Options options;
    options.folder = dir_ / "log";
    log_ = std::make_unique<THSLog>("SYS.log", true, true, options);
    // Installed before the service is built, so that its very first line, ServiceCreate, already
    // lands in this file.
    objects_.Install(GSysLog, log_.get());
    TKirvOnlineService::Timing timing;
    timing.pass = pass;
    service_ = std::make_unique<Service>(timing, manager);
    // The thread works on service_ through this, so service_ must not be reset or replaced before
    // the join.
    thread_ = std::thread([this] { service_->Run(); });
  }

  std::vector<std::string> Texts() {
    log_->Flush();
    return testing::ReadRunLogTexts(log_->CurrentFileName());
  }
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& t : Texts()) n += t.rfind(text, 0) == 0 ? 1 : 0;
    return n;
  }
  // On a time-out the lines written so far go into the failure message.
  ::testing::AssertionResult WaitFor(const std::string& text, size_t times = 1) {
    if (testing::WaitUntil([&] { return Count(text) >= times; }, 5000ms)) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no " << times << " x \"" << text << "\"; the log has:";
    for (const auto& t : Texts()) failure << "\n  " << t;
    return failure;
  }
  void Stop() {
    service_->PostRequest(ServiceRequest::Stop);
    thread_.join();
  }

  testing::TempFolder dir_;
  // Declared before the service: a test that ends early leaves the service
  // to TearDown's stop, which still tells the manager.
  RecordingManager manager_;
  std::unique_ptr<THSLog> log_;
  // Held by its base type so that a derived service fits as well; the test that needs the derived
  // members casts back.
  std::unique_ptr<TKirvOnlineService> service_;
  std::thread thread_;
  testing::TestProcessObjects objects_;
};

TEST_F(ServiceTest, NormalStartAndStopWriteTheirLinesInOrder) {
  Start("[OTHER]\niLogLevel=6\n[COM]\nComport=3\n");
  // The status line comes after the factory has succeeded, so from here on the global objects can
  // be looked at.
  ASSERT_TRUE(WaitFor("内存占用"));
  // The configuration is read, and the serial port number is reset by the start-up sequence.
  ASSERT_NE(GAppRun, nullptr);
  EXPECT_EQ(GAppRun->RunPara().iComport, 0);
  Stop();
  EXPECT_EQ(GAppFactory, nullptr);
  EXPECT_EQ(GAppRun, nullptr);
  const std::vector<std::string> want = {
      "ServiceCreate",
      "一卡通服务(联机写卡) 版本 - " + GetFileVersionText(),
      "读取配置参数-" + dir_.Path() + "SYSTEM.INI",
      "读取配置参数-OK",
      "ServiceStart - True",
      "ServiceExecute",
      "投递 加载缓存线程 DoLoadCacheFromDB - OK",
      "GAppFactory.Factory Succ",
      "内存占用",
      "ServiceStop",
  };
  const auto texts = Texts();
  // Must hold before the loop indexes texts by want's positions. The equal size also catches an
  // extra line, which prefix matching alone would miss.
  ASSERT_EQ(texts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(texts[i].rfind(want[i], 0), 0u) << texts[i];
  // The debug trace of the start stays out at the default level.
  for (const auto& t : texts) EXPECT_EQ(t.find("ServiceStart 0"), std::string::npos);
}

TEST_F(ServiceTest, DebugLevelShowsOnlyTheLastStartTraceLine) {
  Start("[OTHER]\niLogLevel=7\n");
  ASSERT_TRUE(WaitFor("GAppFactory.Factory Succ"));
  // Trace 04 appears at level 7 while 01 and 03 stay out, although the same ini applies to the
  // whole start; a change in when the configured level takes hold shows up here.
  EXPECT_EQ(Count("ServiceStart 04"), 1u);
  EXPECT_EQ(Count("ServiceStart 01"), 0u);
  EXPECT_EQ(Count("ServiceStart 03"), 0u);
}

TEST_F(ServiceTest, MissingConfigurationLeavesOnlyEmergencyLines) {
  Start("");
  // The warning that the file is missing is the last line the level lets
  // through; the start goes on silently after it.
  ASSERT_TRUE(WaitFor("配置文件 "));
  std::this_thread::sleep_for(50ms);
  Stop();
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "ServiceCreate");
  EXPECT_EQ(texts[2], "读取配置参数-" + dir_.Path() + "SYSTEM.INI");
  EXPECT_EQ(texts[3], "配置文件 " + dir_.Path() + "SYSTEM.INI 不存在 - 全部使用默认值");
}

TEST_F(ServiceTest, StatusLineOncePerMinuteOfTheServiceClock) {
  Start("[OTHER]\niLogLevel=6\n");
  ASSERT_TRUE(WaitFor("内存占用"));
  // Room for up to about twenty passes of 5 ms, so a status line written on each pass would push
  // the count well above 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("内存占用"), 1u);
  // One second past the minute makes the next line due without waiting for it in real time.
  ServiceClock::SetOffset(61s);
  ASSERT_TRUE(WaitFor("内存占用", 2));
  // Waits again to show that the jump yields one line and does not leave the status due on every
  // later pass.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("内存占用"), 2u);
}

TEST_F(ServiceTest, PauseHaltsTheLoopUntilContinue) {
  Start("[OTHER]\niLogLevel=6\n");
  ASSERT_TRUE(WaitFor("内存占用"));
  service_->PostRequest(ServiceRequest::Pause);
  ASSERT_TRUE(WaitFor("ServicePause"));
  // While paused no status line comes, however much time passes.
  ServiceClock::SetOffset(120s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("内存占用"), 1u);
  service_->PostRequest(ServiceRequest::Continue);
  ASSERT_TRUE(WaitFor("ServiceContinue"));
  // The first of the two lines dates from before the pause; the second became due during it and
  // comes only after the continue.
  ASSERT_TRUE(WaitFor("内存占用", 2));
  // A stop while paused is still answered.
  service_->PostRequest(ServiceRequest::Pause);
  ASSERT_TRUE(WaitFor("ServicePause", 2));
  Stop();
  EXPECT_EQ(Count("ServiceStop"), 1u);
}

TEST_F(ServiceTest, TheManagerHearsReadyPauseContinueStatusAndStopping) {
  Start("[OTHER]\niLogLevel=6\n", 5ms, &manager_);
  ASSERT_TRUE(WaitFor("内存占用"));
  service_->PostRequest(ServiceRequest::Pause);
  ASSERT_TRUE(WaitFor("ServicePause"));
  service_->PostRequest(ServiceRequest::Continue);
  ASSERT_TRUE(WaitFor("ServiceContinue"));
  Stop();
  const std::vector<std::string> events = manager_.Events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "ready");
  EXPECT_EQ(events[1].rfind("status ", 0), 0u) << events[1];
  // The status line goes to the manager as the log has it.
  const std::vector<std::string> texts = Texts();
  EXPECT_NE(texts.end(), std::find_if(texts.begin(), texts.end(),
                                      [&](const std::string& t) { return t.rfind(events[1].substr(7), 0) == 0; }));
  EXPECT_EQ(events[2], "paused");
  EXPECT_EQ(events[3], "continued");
  EXPECT_EQ(events.back(), "stopping");
}

// A start-up sequence that fails its first three attempts.
class FailingStart : public TKirvOnlineService {
 public:
  using TKirvOnlineService::TKirvOnlineService;
  // Atomic, like the two times below, because the service thread writes them while the test thread
  // reads.
  std::atomic<int> attempts{0};
  std::atomic<int64_t> first_ms{0}, last_ms{0};

 protected:
  // Notes the time of each call, fails the first three and hands the fourth and later ones to the
  // real start-up.
  bool RunFactory(std::string& error) override {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // The post-increment is true only for the first call, and attempts already counts the current
    // call below: calls 1, 2 and 3 fail, call 4 goes through.
    if (attempts++ == 0) first_ms = now;
    last_ms = now;
    if (attempts <= 3) {
      error = "初始化错误- 对象";
      return false;
    }
    return TKirvOnlineService::RunFactory(error);
  }
};

TEST_F(ServiceTest, FailingStartIsRetriedEvery25PassesWithoutAStatusLine) {
  Start<FailingStart>("[OTHER]\niLogLevel=6\n", 2ms);
  auto& service = static_cast<FailingStart&>(*service_);
  ASSERT_TRUE(WaitFor("GAppFactory.Factory Err - 初始化错误- 对象", 3));
  // Checked right after the third failure, when the fourth attempt is still 25 passes, at least 50
  // ms, away.
  EXPECT_EQ(Count("内存占用"), 0u);
  EXPECT_EQ(Count("GAppFactory.Factory Succ"), 0u);
  ASSERT_TRUE(WaitFor("内存占用"));
  EXPECT_EQ(service.attempts.load(), 4);
  // Three failed attempts, 25 passes of at least 2 ms apart.
  EXPECT_GE(service.last_ms - service.first_ms, 3 * 25 * 2);
  Stop();
  const auto texts = Texts();
  std::vector<std::string> start_lines;
  for (const auto& t : texts) {
    if (t.rfind("GAppFactory.Factory", 0) == 0) start_lines.push_back(t);
  }
  EXPECT_EQ(start_lines, (std::vector<std::string>{
                             "GAppFactory.Factory Err - 初始化错误- 对象", "GAppFactory.Factory Err - 初始化错误- 对象",
                             "GAppFactory.Factory Err - 初始化错误- 对象", "GAppFactory.Factory Succ"}));
}

// The machine going down writes only its own line; the threads still end
// and the factory is freed.
TEST_F(ServiceTest, ShutdownWritesOnlyItsLine) {
  Start("[OTHER]\niLogLevel=6\n");
  ASSERT_TRUE(WaitFor("内存占用"));
  service_->PostRequest(ServiceRequest::Shutdown);
  // Joins directly, because Stop would post a second request on top of the shutdown.
  thread_.join();
  EXPECT_EQ(GAppFactory, nullptr);
  EXPECT_EQ(GAppRun, nullptr);
  const auto texts = Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "ServiceShutdown");
  EXPECT_EQ(Count("ServiceStop"), 0u);
}

// Whether systemd takes the machine down comes from systemctl's answer; a
// stand-in program answers here, as systemd does not run on test machines.
TEST(SystemIsStopping, OnlyAStoppingSystemCounts) {
  testing::TempFolder dir;
  // The printed word decides, not the exit code: "stopping" counts even with exit 1, while silence
  // with exit 0 does not.
  const struct {
    const char* script;
    bool stopping;
  } cases[] = {
      {"#!/bin/sh\necho stopping\nexit 1\n", true},  {"#!/bin/sh\necho running\n", false},
      {"#!/bin/sh\necho degraded\nexit 1\n", false}, {"#!/bin/sh\nexit 0\n", false},
      {"#!/bin/sh\nexec sleep 30\n", false},  // no answer within the limit
  };
  for (const auto& c : cases) {
    dir.Write("systemctl", c.script);
    // The execute bit is needed for the script to be started as a program.
    std::filesystem::permissions(dir / "systemctl", std::filesystem::perms::owner_all);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(SystemIsStopping(dir / "systemctl"), c.stopping) << c.script;
    // Aimed at the script that sleeps 30 s: the call has to give up on it long before it would
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.script;
  }
  EXPECT_FALSE(SystemIsStopping(dir / "missing"));
}

TEST(AppFactory, StartRemovesLogFilesCreatedMoreThan15DaysAgo) {
  testing::TempFolder dir;
  TAppPara::SetAppPathForTests(dir.Path());
  std::filesystem::create_directories(dir / "log/keep");
  dir.Write("log/SYS_20000101.log", "x");
  dir.Write("log/SYS_20000101_20000102000000000.log.gz", "x");
  dir.Write("log/keep/old.log", "x");
  // Every file was created just now; sixteen days later they are all too old.
  ServiceClock::SetOffset(std::chrono::hours(24 * 16));
  { TAppFactory factory; }
  ServiceClock::Reset();
  TAppPara::SetAppPathForTests("");
  EXPECT_FALSE(std::filesystem::exists(dir / "log/SYS_20000101.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "log/SYS_20000101_20000102000000000.log.gz"));
  // The clean-up of the log folder does not reach into its subfolders, however old their files
  // are.
  EXPECT_TRUE(std::filesystem::exists(dir / "log/keep/old.log"));
}

TEST(AppFactory, StartKeepsLogFilesOfTheLast15Days) {
  testing::TempFolder dir;
  TAppPara::SetAppPathForTests(dir.Path());
  std::filesystem::create_directories(dir / "log");
  // The name carries a date in 2000, yet the file stays: its age comes from its creation, not from
  // its name.
  dir.Write("log/SYS_20000101.log", "x");
  ServiceClock::SetOffset(std::chrono::hours(24 * 14));
  { TAppFactory factory; }
  ServiceClock::Reset();
  TAppPara::SetAppPathForTests("");
  EXPECT_TRUE(std::filesystem::exists(dir / "log/SYS_20000101.log"));
}

TEST(GetThreadsInfo, ThreadsNotCreatedYet) {
  testing::TempFolder dir;
  TAppPara::SetAppPathForTests(dir.Path());
  TAppRunClass run;
  const std::string info = run.GetThreadsInfo("; ");
  TAppPara::SetAppPathForTests("");
  EXPECT_EQ(info.rfind("内存占用: ", 0), 0u);
  const std::string tail = " M; FZeroMQThread - 未创建; FCnsSumThread - 未创建; FTaskThread - 未创建; ";
  // Keeps the unsigned subtraction below from wrapping when the text is shorter than the expected
  // tail.
  ASSERT_GT(info.size(), tail.size());
  EXPECT_EQ(info.substr(info.size() - tail.size()), tail);
}

// The memory part of the status line in MiB, also past 4 GiB, where a
// 32-bit figure would wrap and show 6 GiB as 2 GiB.
TEST(GetThreadsInfo, MemoryFigureInMebibytesAlsoPastFourGibibytes) {
  // 1572864 is 1.5 × 1048576. The last case is 4096 + 1 MiB, which a 32-bit figure would show as
  // 1.00.
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "内存占用: 0.00 M"},
      {1572864, "内存占用: 1.50 M"},
      {6ull << 30, "内存占用: 6144.00 M"},
      {(4ull << 30) + (1ull << 20), "内存占用: 4097.00 M"},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryStatusText(c.bytes), c.text) << c.bytes;
}

TEST(InitThread, CreatesTheRelayPausedAndPostsTheFirstLoad) {
  testing::TempFolder dir;
  TAppPara::SetAppPathForTests(dir.Path());
  TYXDWorkers::Options options;
  options.delay_scale = 1e5;  // the load stays waiting
  CreateWorkers(options);
  {
    // The inner scope ends the run object before FreeWorkers takes away the pool it posted to.
    TAppRunClass run;
    EXPECT_FALSE(run.ActiveZeroMQThread());  // nothing to switch on yet
    ASSERT_TRUE(run.InitThread(false));
    // The one waiting job is the first cache load, held back by the huge delay scale.
    EXPECT_EQ(GWorkers->PendingCount(), 1u);
    ASSERT_NE(run.ZeroMQThread(), nullptr);
    EXPECT_TRUE(run.ZeroMQThread()->Paused());
    // A failed attempt repeated keeps the thread it made.
    TZeroMQThread* first = run.ZeroMQThread();
    ASSERT_TRUE(run.InitThread(false));
    EXPECT_EQ(run.ZeroMQThread(), first);
    EXPECT_NE(run.GetThreadsInfo("; ").find("; FZeroMQThread - 状态 Err 循环 0 次 转发量 0 次; "), std::string::npos);
    EXPECT_TRUE(run.ActiveZeroMQThread());
    EXPECT_FALSE(run.ZeroMQThread()->Paused());
    EXPECT_TRUE(run.DestroyThread());
    // From here on first points to a destroyed thread and must not be used.
    EXPECT_EQ(run.ZeroMQThread(), nullptr);
    EXPECT_NE(run.GetThreadsInfo("; ").find("; FZeroMQThread - 未创建; "), std::string::npos);
  }
  FreeWorkers();
  TAppPara::SetAppPathForTests("");
}

}  // namespace
}  // namespace kirv
