// The jobs without a database: the first load's failure and exception both
// post the next attempt, and a station message job logs only what failed,
// with the account password masked.
#include "threads/background_jobs.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "cache/business.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"
#include "messaging/messaging_globals.h"
#include "messaging/zmq_endpoints.h"
#include "tests/cache/cache_test_util.h"
#include "tests/support/devdb.h"
#include "tests/support/process_objects.h"
#include "tests/support/zmq_station.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::TestLog;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    objects_.Install(GSysLog, &sys_log_.Log());
    TYXDWorkers::Options options;
    options.delay_scale = 1e5;  // whatever is posted stays waiting
    CreateWorkers(options);
  }
  void TearDown() override {
    FreeWorkers();
    objects_.Restore();
  }
  TestLog sys_log_{"SYS", false};
  testing::TestProcessObjects objects_;
};

TEST_F(JobsTest, FailedOrRaisingLoadIsTriedAgain) {
  LoadCacheAndGoLive([] { return false; });
  EXPECT_EQ(sys_log_.CountEndingWith("]:DoLoadCacheFromDB - Fail"), 1);
  EXPECT_EQ(GWorkers->PendingCount(), 1u);

  LoadCacheAndGoLive([]() -> bool { throw std::runtime_error("connection reset"); });
  EXPECT_EQ(sys_log_.CountEndingWith("]:DoLoadCacheFromDB Err - connection reset"), 1);
  EXPECT_EQ(GWorkers->PendingCount(), 2u);

  // Without a cache object the job itself does nothing and posts nothing.
  GWorkers->SetDelayScale(0);
  GWorkers->Clear(true);
  EXPECT_EQ(PostLoadCacheFromDB(kLoadCacheRetryDelayMs) > 0, true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(GWorkers->PendingCount(), 0u);
  EXPECT_EQ(sys_log_.CountEndingWith("]:DoLoadCacheFromDB - Fail"), 1);
}

// The first load's failure is warned about with its reason (the driver's
// message, the exception's text) once for as long as the reason stays.
TEST_F(JobsTest, FailedFirstLoadIsWarnedWithItsReasonOnce) {
  TDBConfig config;
  config.DriverID = "PG";
  config.Server = "127.0.0.1";
  config.Port = 1;  // nothing listens there
  config.Database = "kirv";
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  objects_.Install(GSQLPool, &pool);
  auto load = [&] {
    TResultTable rows;
    return pool.SQLQuery("SELECT 1", rows, false);
  };
  auto warned = [&](const std::string& reason) {
    return sys_log_.CountEndingWith("[WARN]:首次加载缓存失败 - " + reason + " (每 30 秒重试)");
  };
  LoadCacheAndGoLive(load);
  const std::string reason = pool.LastError();
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(warned(reason), 1);
  LoadCacheAndGoLive(load);
  EXPECT_EQ(warned(reason), 1);
  EXPECT_EQ(sys_log_.CountEndingWith("]:DoLoadCacheFromDB - Fail"), 2);

  LoadCacheAndGoLive([]() -> bool { throw std::runtime_error("connection reset"); });
  EXPECT_EQ(warned("connection reset"), 1);
  // Back to the first reason: a change, so said again.
  LoadCacheAndGoLive(load);
  EXPECT_EQ(warned(reason), 2);
}

TEST_F(JobsTest, StationMessageJobLogsFailuresMasked) {
  testing::TestBusiness business;
  TTransCacheData account = testing::Account("20315");
  account.LastUpdateTimestamp = 1;
  business.AddAccount(account);
  objects_.Install(GBusiness, &business);
  GWorkers->SetDelayScale(0);

  // Jobs run side by side: each waits for the one before so the stamps
  // arrive in order.
  auto run = [](const std::string& text) {
    ASSERT_GT(GWorkers->Post(DoUpdateCacheFromZMQ, std::make_unique<TJobExtData>(text), 0), 0);
    for (int i = 0; i < 400 && (GWorkers->PendingCount() > 0 || GWorkers->BusyCount() > 0); ++i)
      std::this_thread::sleep_for(5ms);
  };
  // Blanks only: nothing, not even a line.
  run(" \t\r\n ");
  // An account section for another account fails the message.
  const std::string failing =
      R"({"Acc":{"ActPwd":"s3cr3t","AccountID":"99999"},"cmd":"ACC_UPDATE","stationid":"03","timestamp":1,"AccountID":"20315","SerialNo":"S1","LastUpdateTimestamp":2,"Rver":""})";
  run("  " + failing + "\n");
  // An applied one writes nothing either.
  run(R"({"Acc":{"Name":"李四","AccountID":"20315"},"cmd":"ACC_UPDATE","stationid":"03","timestamp":1,"AccountID":"20315","SerialNo":"S1","LastUpdateTimestamp":3,"Rver":""})");

  EXPECT_EQ(business.GetEmpCache("20315")->Get(&TTransCacheData::Name), "李四");
  const std::vector<std::string> lines = sys_log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(]:账户缓存更新 Err - {"Acc":{"ActPwd":"***","AccountID":"99999"},"cmd":"ACC_UPDATE")"),
            std::string::npos)
      << lines[0];
}

// A port another program holds at go-live: the bind is tried again by a
// job of its own until it succeeds, warned about once with the system's
// reason, and the relay is switched on once both endpoints are bound.
TEST_F(JobsTest, BusyPortIsBoundOnceFreed) {
  auto holder = std::make_unique<TPubServer>();
  holder->SetPort(testing::FreePort());
  ASSERT_TRUE(holder->Start());
  TPubServer pub;
  pub.SetPort(holder->Port());
  TPullServer pull;
  pull.SetPort(testing::FreePort());
  objects_.Install(GPubServer, &pub).Install(GPullServer, &pull);
  int activations = 0;
  SetGoLiveSteps({nullptr, [&] { return ++activations > 0; }});
  const int port = pub.Port();
  const std::string warning =
      StrFmt("[WARN]:ZeroMQ-GPubServer Port:%d 绑定失败 - %s (每 30 秒重试)", port, zmq_strerror(EADDRINUSE));

  LoadCacheAndGoLive([] { return true; });
  EXPECT_FALSE(pub.Active());
  EXPECT_TRUE(pull.Active());
  EXPECT_EQ(activations, 0);
  EXPECT_EQ(sys_log_.CountEndingWith(warning), 1);
  EXPECT_EQ(sys_log_.CountEndingWith(StrFmt("]:ZeroMQ-GPubServer Port:%d 启动 - Err", port)), 1);
  // The reload notice, the first refresh and the next bind.
  EXPECT_EQ(GWorkers->PendingCount(), 3u);

  // Still held: the retry posts the next one and warns no more.
  TJob job;
  DoBindStationEndpoints(job);
  EXPECT_EQ(GWorkers->PendingCount(), 4u);
  EXPECT_EQ(sys_log_.CountEndingWith(warning), 1);
  EXPECT_EQ(sys_log_.CountEndingWith(StrFmt("]:ZeroMQ-GPubServer Port:%d 启动 - Err", port)), 2);

  // Freed: bound at the next attempt, the relay switched on, no retry left.
  // Its context ends only once the listening socket is closed.
  holder.reset();
  DoBindStationEndpoints(job);
  EXPECT_TRUE(pub.Active());
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(GWorkers->PendingCount(), 4u);
  EXPECT_EQ(sys_log_.CountEndingWith(StrFmt("[WARN]:ZeroMQ-GPubServer Port:%d 已绑定 - 不再重试", port)), 1);
  EXPECT_EQ(sys_log_.CountEndingWith("]:[通讯线程(ActiveZeroMQThread)] 激活 - OK"), 1);
  // A stray retry changes nothing once both are bound.
  DoBindStationEndpoints(job);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(GWorkers->PendingCount(), 4u);
  SetGoLiveSteps({});
}

TEST_F(JobsTest, NoticeWithoutCacheObject) {
  GWorkers->SetDelayScale(0);
  EXPECT_GT(GWorkers->Post(DoNoticeStationReLoadCache, nullptr, kNoticeStationDelayMs), 0);
  for (int i = 0; i < 200 && sys_log_.Lines().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sys_log_.CountEndingWith("]:通知工作站更新缓存 GBusiness - 对象未创建"), 1);
}

}  // namespace
}  // namespace kirv
