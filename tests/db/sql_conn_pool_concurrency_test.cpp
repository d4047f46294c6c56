// Many threads sharing one pool: every borrowed connection comes back, and
// a full pool refuses rather than blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/sql_conn_pool.h"
#include "tests/support/card_statements.h"
#include "tests/support/devdb.h"

namespace kirv {
namespace {

using testing::DevDb;

// Runs a mix of queries and procedure calls from several threads against one pool and sorts every
// attempt into one of two atomic counters. The two tests differ in the size of the pool: with as
// many connections as threads nothing may be refused, and with fewer the refusals must match the
// log.
struct Outcome {
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
};

void Hammer(TSQLConnPool& pool, int threads, int rounds, Outcome& out) {
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < rounds; ++i) {
        TResultTable t;
        bool ok = false;
        // The worker number shifts the pattern, so procedure calls and plain queries overlap:
        // worker 0 calls the procedure in rounds 0, 3, 6 and worker 1 in rounds 2, 5, 8.
        if ((i + w) % 3 == 0) {
          TDBParams p;
          p.Add("@sumdate", "2026-01-01");
          p.Add("@accountid", "00000001");
          p.Add("@flag", 0);
          ok = pool.SQLExecPro("SP_GetEmpSumInfo_Backstage", p, t, false) && t.RecordCount() == 1;
        } else {
          ok = pool.SQLQuery(testing::kPurseCodeQuery, t, false) && t.RecordCount() == 3;
        }
        (ok ? out.ok : out.refused)++;
      }
    });
  }
  for (auto& w : workers) w.join();
}

TEST(PoolConcurrency, EveryConnectionComesBack) {
  TDBConfig config = DevDb::Config();
  config.MaxPoolSize = 6;
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  Outcome out;
  Hammer(pool, 6, 40, out);
  // 6 threads times 40 rounds; a worker holds one connection at a time, so six are enough.
  EXPECT_EQ(out.ok, 240);
  EXPECT_EQ(pool.PoolCount(), 0);
  EXPECT_LE(pool.IdleCount(), 6);
}

TEST(PoolConcurrency, FullPoolRefusesAndNeverHangs) {
  testing::TestLog log("SQL");
  TDBConfig config = DevDb::Config();
  config.MaxPoolSize = 2;
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  Outcome out;
  Hammer(pool, 6, 40, out);
  EXPECT_EQ(out.ok + out.refused, 240);
  EXPECT_GT(out.ok, 0);
  // A wrong row count is also tallied as refused but logs no such line, so equality proves that
  // the pool limit caused every refusal.
  EXPECT_EQ(
      log.CountEndingWith("SQLQuery(ClientDataSet) Err All pooled connections in use (maximum 2) - " +
                          std::string(testing::kPurseCodeQuery)) +
          log.CountEndingWith("SQLExecPro Err All pooled connections in use (maximum 2) - SP_GetEmpSumInfo_Backstage"),
      out.refused.load());
  EXPECT_EQ(pool.PoolCount(), 0);
  EXPECT_LE(pool.IdleCount(), 2);
}

}  // namespace
}  // namespace kirv
