// The pool while its server goes away and comes back: a private instance of
// the development database (beside the shared one) is stopped and started
// mid-test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "db/sql_conn_pool.h"
#include "tests/support/devdb.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::DevDb;
using testing::TestLog;

class PrivateInstance {
 public:
  PrivateInstance() {
    std::string out;
    if (DevDb::RunScript("start", env_, &out) != 0) throw std::runtime_error("devdb start: " + out);
    const size_t at = out.find("iPort=");
    if (at == std::string::npos) throw std::runtime_error("no port: " + out);
    port_ = std::stoi(out.substr(at + 6));
  }
  ~PrivateInstance() { Stop(); }
  void Stop() { DevDb::RunScript("stop", env_); }
  bool Start() {
    std::string out;
    return DevDb::RunScript("start", env_, &out) == 0 &&
           out.find("iPort=" + std::to_string(port_)) != std::string::npos;
  }
  TDBConfig Config() const {
    TDBConfig c = DevDb::Config();
    c.Port = port_;
    return c;
  }

 private:
  // A root beside the shared one: `scripts/devdb stop` stops it too.
  std::string env_ =
      "KIRV_DEVDB_ROOT=" + DevDb::Env().at("KIRV_DEVDB_DATA").substr(0, DevDb::Env().at("KIRV_DEVDB_DATA").rfind('/')) +
      "-restart ";
  int port_ = 0;
};

TEST(PoolRecovery, ServerStoppedAndStartedAgain) {
  TestLog log("SQL");
  PrivateInstance server;
  TSQLConnPool pool(server.Config(), TSQLConnPool::Timing{});
  TResultTable t;
  ASSERT_TRUE(pool.SQLQuery("SELECT count(*) FROM T_B_PurseCode", t, false));

  // A statement running when the server stops fails, and so do the
  // operations while it is down; none hangs, none throws.
  auto running = std::async(std::launch::async, [&] {
    TResultTable r;
    return pool.SQLQuery("SELECT pg_sleep(30)", r, false);
  });
  std::this_thread::sleep_for(300ms);
  server.Stop();
  EXPECT_FALSE(running.get());
  EXPECT_FALSE(pool.SQLQuery("SELECT 1", t, false));
  std::string ret;
  EXPECT_FALSE(pool.SQLExecPro("UP_InsertOnLineRecord_Step2", {}, ret, true, false));
  EXPECT_TRUE(log.HasLineContaining("FrieDac Conn Error - "));
  EXPECT_TRUE(log.HasLineContaining("FrieDac Conn Recover - "));
  EXPECT_GE(log.CountEndingWith(" - SELECT 1"), 1);
  EXPECT_GE(log.CountEndingWith(" - UP_InsertOnLineRecord_Step2"), 1);

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(pool.SQLQuery("SELECT count(*) FROM T_B_PurseCode", t, false));
  EXPECT_EQ(t.AsInt64(0, 0), 3);
  EXPECT_EQ(pool.PoolCount(), 0);
}

}  // namespace
}  // namespace kirv
