// The purse code table loaded from the development card database.
#include <gtest/gtest.h>

#include <memory>

#include "cache/purse_codes.h"
#include "db/sql_conn_pool.h"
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
  auto pool_holder = std::make_unique<TSQLConnPool>(testing::DevDb::CloneDatabase("purse_codes_db_test"),
                                                    TSQLConnPool::Timing{});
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
  ASSERT_TRUE(pool.SQLExec("CREATE TABLE T_B_PurseCode (fPurseCode smallint, fPurseName varchar(50), "
                           "fPurseType smallint, fRechargeType smallint, fOnLine boolean, fState smallint, "
                           "fLimitEnabled boolean, fBottomLine numeric(18,4), fIsMain boolean, fM1Addr smallint, "
                           "fDayLimitMoney numeric(18,4), fUpperLimitMoney numeric(18,4))",
                           false));
  EXPECT_TRUE(codes.LoadFromDB(&pool));
  EXPECT_EQ(codes.Count(), 0);
}

}  // namespace
}  // namespace kirv
