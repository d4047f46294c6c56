// Procedure calls on a pooled connection that keeps the parameter lists it
// has read: a procedure dropped, re-created with other parameters or failing
// on its own between calls on the same connection is still called right and
// reported as before.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "db/sql_conn_pool.h"
#include "tests/support/child_process.h"
#include "tests/support/devdb.h"

namespace kirv {
namespace {

using testing::DevDb;
using testing::TestLog;

class ProcCacheTest : public ::testing::Test {
 protected:
  // A database of the case's own: CTest runs the cases as processes side by
  // side, and one case's drop would end the other's sessions.
  void SetUp() override {
    db_ = DevDb::DatabaseName(std::string("t_proc_param_cache_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    pool_ = std::make_unique<TSQLConnPool>(DevDb::CloneDatabase(db_), TSQLConnPool::Timing{});
  }
  void TearDown() override {
    pool_.reset();
    DevDb::DropDatabase(db_);
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(pool_->SQLExec(sql, false)) << sql; }
  // Calls kirv_shape with a, b and r; its result, or "FAILED".
  std::string Shape(int a, const char* b) {
    TDBParams p;
    p.Add("@a", a);
    p.Add("@B", b);
    p.Add("@r", int64_t{7});
    std::string ret = "unset";
    if (!pool_->SQLExecPro("KIRV_SHAPE", p, ret, true, false)) return "FAILED";
    return ret;
  }

  std::string db_;
  TestLog log_{"SQL"};
  std::unique_ptr<TSQLConnPool> pool_;
};

TEST_F(ProcCacheTest, RecreatedDroppedAndFailingProceduresOnOneConnection) {
  const std::string not_found = "SQLExecPro Err Stored procedure 'KIRV_SHAPE' not found - KIRV_SHAPE";
  Sql("CREATE FUNCTION kirv_shape(a integer, INOUT r integer) LANGUAGE plpgsql AS "
      "$$ BEGIN IF a < 0 THEN RAISE EXCEPTION 'kirv negative %', a; END IF; r := r + a * 10; END $$");
  EXPECT_EQ(Shape(3, "x"), "37");
  EXPECT_EQ(Shape(4, "x"), "47");

  // A failure of the procedure itself keeps its own message.
  EXPECT_EQ(Shape(-1, "x"), "FAILED");
  EXPECT_TRUE(log_.HasLineContaining("kirv negative -1"));
  EXPECT_EQ(log_.CountEndingWith(not_found), 0);
  EXPECT_EQ(Shape(5, "x"), "57");

  // Dropped and created again alike, with another body.
  Sql("DROP FUNCTION kirv_shape(integer, integer)");
  Sql("CREATE FUNCTION kirv_shape(a integer, INOUT r integer) LANGUAGE plpgsql AS $$ BEGIN r := r - a; END $$");
  EXPECT_EQ(Shape(5, "x"), "2");

  // Re-created with more parameters in another order: the next call binds
  // the new list, by name.
  Sql("DROP FUNCTION kirv_shape(integer, integer)");
  Sql("CREATE FUNCTION kirv_shape(b text, a integer, INOUT r text) LANGUAGE plpgsql AS "
      "$$ BEGIN r := b || a || '/' || r; END $$");
  EXPECT_EQ(Shape(6, "y"), "y6/7");
  EXPECT_EQ(Shape(8, "z"), "z8/7");

  // Dropped: every call fails with its own line; nothing found is kept.
  Sql("DROP FUNCTION kirv_shape(text, integer, text)");
  EXPECT_EQ(Shape(1, "x"), "FAILED");
  EXPECT_EQ(Shape(1, "x"), "FAILED");
  EXPECT_EQ(log_.CountEndingWith(not_found), 2);

  // Created again with fewer parameters.
  Sql("CREATE FUNCTION kirv_shape(INOUT r integer) LANGUAGE plpgsql AS $$ BEGIN r := r * 2; END $$");
  EXPECT_EQ(Shape(1, "x"), "14");

  // All of it ran on one connection, which stays open.
  EXPECT_EQ(pool_->IdleCount(), 1);
  EXPECT_EQ(pool_->PoolCount(), 0);
  EXPECT_FALSE(log_.HasLineContaining("FrieDac Conn Recover"));
}

// The server stops answering while a procedure's parameter list is read
// (its catalog locked by another session): a stop's cancel cuts the read
// off at once, as it cuts off a running query, and the call fails.
TEST_F(ProcCacheTest, StopCancelsAParameterReadThatWaits) {
  using namespace std::chrono_literals;
  Sql("CREATE FUNCTION kirv_shape(a integer, INOUT r integer) LANGUAGE plpgsql AS $$ BEGIN r := r + a; END $$");
  // The connection is open before the catalog is locked: the wait is the
  // read, not the login.
  TResultTable t;
  ASSERT_TRUE(pool_->SQLQuery("SELECT 1", t, false));

  std::future<std::string> call;  // awaited after the lock's release
  {
    testing::HeldLock lock(db_, "pg_catalog.pg_proc", true);
    ASSERT_TRUE(lock.Held()) << lock.Stderr();
    call = std::async(std::launch::async, [&] { return Shape(3, "x"); });
    ASSERT_TRUE(testing::WaitUntil([&] { return lock.Waiting() == 1; }, 20000ms)) << "the read never waited";
    const auto asked = std::chrono::steady_clock::now();
    pool_->CancelRunning();
    ASSERT_EQ(call.wait_for(5000ms), std::future_status::ready) << "the parameter read was not cancelled";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5000ms);
    EXPECT_EQ(call.get(), "FAILED");
  }
  EXPECT_TRUE(log_.HasLineContaining("SQLExecPro Err "));
}

}  // namespace
}  // namespace kirv
