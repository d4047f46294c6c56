// The database outage as the pool sees it: the warning once an outage has
// lasted three minutes (on a test clock), its end, and the last failure's
// message the service's lines give as the reason.
#include "db/db_outage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/log.h"
#include "db/sql_conn_pool.h"
#include "tests/support/devdb.h"
#include "tests/support/process_objects.h"

namespace kirv {
namespace {

using testing::DevDb;
using testing::TestLog;

class DbOutageTest : public ::testing::Test {
 protected:
  void SetUp() override { objects_.Install(GSysLog, &sys_log_.Log()); }
  void TearDown() override { objects_.Restore(); }
  int Warnings(const std::string& text) {
    int n = 0;
    for (const std::string& line : sys_log_.Lines())
      if (line.find("[WARN]:") != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
  }

  std::atomic<int64_t> now_ms_{1000000};
  TestLog sys_log_{"SYS", false};
  testing::TestProcessObjects objects_;
};

TEST_F(DbOutageTest, WarnsOncePastThreeMinutesAndSaysTheEnd) {
  TDbOutage outage([this] { return now_ms_.load(); });
  struct Step {
    int64_t advance_ms;
    bool reachable;
    int lost_lines;  // "数据库连接中断" lines written so far
    int back_lines;  // "数据库连接恢复" lines written so far
  } steps[] = {
      {0, false, 0, 0},
      {TDbOutage::kWarnAfterMs - 1, false, 0, 0},
      {1, false, 1, 0},      // three minutes: the warning
      {60000, false, 1, 0},  // once per outage
      {0, true, 1, 1},       // the end of a warned outage is said
      {0, true, 1, 1},       // and only once
      {0, false, 1, 1},      // a new outage
      {60000, true, 1, 1},   // too short to be warned about: its end is not said either
      {0, false, 1, 1},      // another one
      {TDbOutage::kWarnAfterMs, false, 2, 1},
  };
  int k = 0;
  for (const Step& step : steps) {
    now_ms_ += step.advance_ms;
    if (step.reachable) {
      outage.NoteReachable();
    } else {
      outage.NoteUnreachable("could not connect to server");
    }
    EXPECT_EQ(outage.Unreachable(), !step.reachable) << k;
    EXPECT_EQ(Warnings("数据库连接中断已超过 "), step.lost_lines) << k;
    EXPECT_EQ(Warnings("数据库连接恢复 - 中断 "), step.back_lines) << k;
    ++k;
  }
  EXPECT_EQ(Warnings("数据库连接中断已超过 3 分钟 - could not connect to server"), 2);
  EXPECT_EQ(Warnings("数据库连接恢复 - 中断 4 分钟"), 1);
}

TEST_F(DbOutageTest, FailureWithTheServerAnsweringKeepsOnlyItsMessage) {
  TDbOutage outage([this] { return now_ms_.load(); });
  EXPECT_EQ(outage.LastError(), "");
  outage.NoteFailure("relation \"nope\" does not exist");
  EXPECT_FALSE(outage.Unreachable());
  EXPECT_EQ(outage.LastError(), "relation \"nope\" does not exist");
  now_ms_ += 10 * TDbOutage::kWarnAfterMs;
  outage.NoteFailure("again");
  EXPECT_EQ(Warnings("数据库"), 0);
}

// A real pool whose server does not listen: its operations time the outage,
// and the warning carries the driver's own message.
TEST_F(DbOutageTest, PoolWithoutItsServerWarnsWithTheDriversMessage) {
  TDBConfig config = DevDb::Config();
  config.Server = "127.0.0.1";
  config.Port = 1;  // nothing listens there
  TSQLConnPool::Timing timing;
  timing.OutageClockMs = [this] { return now_ms_.load(); };
  TSQLConnPool pool(config, timing);
  TResultTable rows;
  EXPECT_FALSE(pool.SQLQuery("SELECT 1", rows, false));
  EXPECT_TRUE(pool.Unreachable());
  const std::string reason = pool.LastError();
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(Warnings("数据库连接中断"), 0);
  now_ms_ += TDbOutage::kWarnAfterMs;
  EXPECT_FALSE(pool.SQLQuery("SELECT 1", rows, false));
  EXPECT_EQ(Warnings("数据库连接中断已超过 3 分钟 - " + reason), 1);
}

// The shared development database: a statement the server refuses is a
// failure with the server's message, not an outage.
TEST_F(DbOutageTest, PoolKeepsTheServersMessageOfAFailedStatement) {
  TSQLConnPool pool(DevDb::Config(), TSQLConnPool::Timing{});
  TResultTable rows;
  EXPECT_FALSE(pool.SQLQuery("SELECT * FROM T_No_Such_Table", rows, false));
  EXPECT_FALSE(pool.Unreachable());
  EXPECT_NE(pool.LastError().find("t_no_such_table"), std::string::npos) << pool.LastError();
  EXPECT_TRUE(pool.SQLQuery("SELECT 1", rows, false));
  EXPECT_FALSE(pool.Unreachable());
}

}  // namespace
}  // namespace kirv
