// The purse code table loaded from the development card database.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "cache/purse_codes.h"
#include "db/sql_conn_pool.h"
#include "tests/support/child_process.h"
#include "tests/support/devdb.h"

namespace kirv {
namespace {

TEST(PurseCodesDb, LoadsTheRowsInCodeOrder) {
  TSQLConnPool pool(testing::DevDb::Config(), TSQLConnPool::Timing{});
  TPurseCodes codes;
  ASSERT_TRUE(codes.LoadFromDB(&pool));
  ASSERT_EQ(codes.Count(), 3);
  codes.Lock();
  EXPECT_EQ(codes.Items().Items(0)->PurseCode, 1);
  EXPECT_EQ(codes.Items().Items(1)->PurseCode, 2);
  EXPECT_EQ(codes.Items().Items(2)->PurseCode, 5);
  codes.Unlock();
  for (int code = 1; code <= 10; ++code)
    EXPECT_EQ(codes.LocateByPurseCode(static_cast<uint8_t>(code)) != nullptr, code == 1 || code == 2 || code == 5);
  TPurseItemPtr cash = codes.LocateByPurseCode(1);
  EXPECT_EQ(cash->PurseName, "现金钱包");
  EXPECT_EQ(cash->PurseType, 1);
  EXPECT_TRUE(cash->ONLine);
  EXPECT_TRUE(cash->LimitEnabled);
  EXPECT_TRUE(cash->IsMain);
  EXPECT_EQ(cash->M1Addr, 29);
  EXPECT_EQ(cash->Sector(), 7);
  EXPECT_EQ(cash->Block(), 1);
  EXPECT_EQ(cash->DayLimitMoney, 5000000);
  EXPECT_EQ(cash->UpperLimitMoney, 50000000);
  EXPECT_FALSE(codes.LocateByPurseCode(5)->ONLine);
}

TEST(PurseCodesDb, ReloadFollowsTheTableAndAFailedOneKeepsTheCodes) {
  struct DropClone {
    ~DropClone() { testing::DevDb::DropDatabase("purse_codes_db_test"); }
  } drop_clone;
  auto pool_holder =
      std::make_unique<TSQLConnPool>(testing::DevDb::CloneDatabase("purse_codes_db_test"), TSQLConnPool::Timing{});
  TSQLConnPool& pool = *pool_holder;  // freed before the clone is dropped
  TPurseCodes codes;
  ASSERT_TRUE(codes.LoadFromDB(&pool));
  ASSERT_TRUE(pool.SQLExec("DELETE FROM T_B_PurseCode WHERE fPurseCode = 2", false));
  ASSERT_TRUE(codes.LoadFromDB(&pool));
  EXPECT_EQ(codes.Count(), 2);
  EXPECT_EQ(codes.LocateByPurseCode(2), nullptr);

  ASSERT_TRUE(pool.SQLExec("DROP TABLE T_B_PurseCode CASCADE", false));
  EXPECT_FALSE(codes.LoadFromDB(&pool));
  EXPECT_EQ(codes.Count(), 2);
  EXPECT_NE(codes.LocateByPurseCode(5), nullptr);

  // An empty table loads as no codes, and that is success.
  ASSERT_TRUE(
      pool.SQLExec("CREATE TABLE T_B_PurseCode (fPurseCode smallint, fPurseName varchar(50), "
                   "fPurseType smallint, fRechargeType smallint, fOnLine boolean, fState smallint, "
                   "fLimitEnabled boolean, fBottomLine numeric(18,4), fIsMain boolean, fM1Addr smallint, "
                   "fDayLimitMoney numeric(18,4), fUpperLimitMoney numeric(18,4))",
                   false));
  EXPECT_TRUE(codes.LoadFromDB(&pool));
  EXPECT_EQ(codes.Count(), 0);
}

// A reload whose query waits for the database (the table locked by another
// session) holds no lock of the table meanwhile: a lookup answers at once
// from the codes loaded before, and the reload's codes replace them whole
// once its query is answered.
TEST(PurseCodesDb, LookupsDoNotWaitForAReloadsQuery) {
  using namespace std::chrono_literals;
  struct DropClone {
    ~DropClone() { testing::DevDb::DropDatabase("purse_codes_reload_wait"); }
  } drop_clone;
  const TDBConfig config = testing::DevDb::CloneDatabase("purse_codes_reload_wait");
  auto pool = std::make_unique<TSQLConnPool>(config, TSQLConnPool::Timing{});
  TPurseCodes codes;
  ASSERT_TRUE(codes.LoadFromDB(pool.get()));
  ASSERT_TRUE(pool->SQLExec("DELETE FROM T_B_PurseCode WHERE fPurseCode = 2", false));

  // Declared before the lock, so that they are awaited after its release.
  std::future<bool> reload;
  std::future<bool> lookup;
  {
    testing::HeldLock lock(config.Database, "T_B_PurseCode");
    ASSERT_TRUE(lock.Held()) << lock.Stderr();
    reload = std::async(std::launch::async, [&] { return codes.LoadFromDB(pool.get()); });
    ASSERT_TRUE(testing::WaitUntil([&] { return lock.Waiting() == 1; }, 20000ms)) << "the reload never queried";
    lookup = std::async(std::launch::async, [&] { return codes.LocateByPurseCode(2) != nullptr; });
    ASSERT_EQ(lookup.wait_for(5000ms), std::future_status::ready) << "the lookup waited for the reload's query";
    EXPECT_TRUE(lookup.get());
    EXPECT_EQ(codes.Count(), 3);
    EXPECT_EQ(reload.wait_for(0ms), std::future_status::timeout);
  }
  EXPECT_TRUE(reload.get());
  EXPECT_EQ(codes.Count(), 2);
  EXPECT_EQ(codes.LocateByPurseCode(2), nullptr);
  EXPECT_NE(codes.LocateByPurseCode(5), nullptr);
  pool.reset();
}

}  // namespace
}  // namespace kirv
