// The purse code table: the card address parts and the code lookup.
#include "cache/purse_codes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/sql_conn_pool.h"

namespace kirv {
namespace {

// Checks the bit layout of a purse's card address, the lookup of purse codes and the loading of
// the code table from rows. The address holds the sector in its upper six bits and the block in
// its lower two, so 29 = 7 * 4 + 1 is sector 7, block 1, and setting one part leaves the other
// alone. PurseCodeRows supplies the rows for the load tests, which also pin down what remains
// after a load that fails.
TEST(PurseItem, SectorAndBlockOfTheCardAddress) {
  TPurseItem item;
  item.M1Addr = 29;
  EXPECT_EQ(item.Sector(), 7);
  EXPECT_EQ(item.Block(), 1);
  item.SetBlock(6);  // only the low two bits fit
  // 6 is cut to 2, so the address is 7 * 4 + 2 = 30 and the sector is still 7.
  EXPECT_EQ(item.M1Addr, 30);
  item.M1Addr = 29;
  item.SetSector(3);
  // 3 * 4 + 1 = 13: the block survives a change of sector.
  EXPECT_EQ(item.M1Addr, 13);
  item.SetSector(0xFF);  // only the low six bits fit
  // 0xFF is cut to 63, and 63 * 4 + 1 = 253, which is 0xFD.
  EXPECT_EQ(item.M1Addr, 0xFD);
}

TEST(PurseCodes, LocateFindsTheFirstItemOfACode) {
  TPurseCodes codes;
  for (int code : {1, 2, 5, 5}) {
    // The lock is held until code and name are set, because the item already belongs to the list
    // once Add returns.
    codes.Lock();
    TPurseItem& item = codes.Items().Add();
    item.PurseCode = static_cast<uint8_t>(code);
    // Count already includes the new item, so the names run from p1 to p4 and the two items with
    // code 5 are p3 and p4.
    item.PurseName = "p" + std::to_string(codes.Items().Count());
    codes.Unlock();
  }
  EXPECT_EQ(codes.Count(), 4);
  for (int code = 0; code <= 10; ++code) {
    bool exists = code == 1 || code == 2 || code == 5;
    EXPECT_EQ(codes.LocateByPurseCode(static_cast<uint8_t>(code)) != nullptr, exists) << code;
  }
  EXPECT_EQ(codes.LocateByPurseCode(5)->PurseName, "p3");
  TPurseItemPtr held = codes.LocateByPurseCode(1);
  codes.Clear();
  EXPECT_EQ(codes.Count(), 0);
  EXPECT_EQ(codes.LocateByPurseCode(1), nullptr);
  EXPECT_EQ(held->PurseName, "p1");  // an item looked up before a clear stays readable
}

}  // namespace
}  // namespace kirv

namespace kirv {
namespace {

// Rows as T_B_PurseCode delivers them.
TResultTable PurseCodeRows(std::initializer_list<int> codes, bool with_upper_limit = true) {
  TResultTable t;
  int code = t.AddColumn("fpursecode", TFieldType::ftInteger);
  int name = t.AddColumn("fpursename", TFieldType::ftString);
  int type = t.AddColumn("fpursetype", TFieldType::ftInteger);
  int recharge = t.AddColumn("frechargetype", TFieldType::ftInteger);
  int online = t.AddColumn("fonline", TFieldType::ftBoolean);
  int state = t.AddColumn("fstate", TFieldType::ftInteger);
  int limit = t.AddColumn("flimitenabled", TFieldType::ftBoolean);
  int bottom = t.AddColumn("fbottomline", TFieldType::ftMoney);
  int is_main = t.AddColumn("fismain", TFieldType::ftBoolean);
  int m1 = t.AddColumn("fm1addr", TFieldType::ftInteger);
  int day = t.AddColumn("fdaylimitmoney", TFieldType::ftMoney);
  // With the column left out, -1 marks it as absent and the row loop skips its value.
  int upper = with_upper_limit ? t.AddColumn("fupperlimitmoney", TFieldType::ftFloat) : -1;
  for (int c : codes) {
    t.AddRow();
    t.SetInt(code, c);
    t.SetText(name, "钱包" + std::to_string(c));
    // For code 1 this stores 257, whose low byte is 1, the PurseType the load test expects.
    t.SetInt(type, 256 + c);  // the low byte is kept
    t.SetInt(recharge, 2);
    t.SetBool(online, true);
    t.SetInt(state, 1);
    t.SetBool(limit, c == 1);
    t.SetMoney(bottom, -500000);
    t.SetBool(is_main, c == 1);
    t.SetInt(m1, 29);
    t.SetMoney(day, 1000000);
    // Rounded to four decimals this is 100.0000, held as 1000000; cutting off the fifth decimal
    // would give 999999 instead.
    if (upper >= 0) t.SetFloat(upper, 99.99995);
  }
  t.First();
  return t;
}

TEST(PurseCodes, LoadFromTableCopiesEveryColumn) {
  TPurseCodes codes;
  TResultTable rows = PurseCodeRows({1, 2, 5});
  codes.LoadFromTable(rows);
  ASSERT_EQ(codes.Count(), 3);
  for (int code = 1; code <= 10; ++code)
    EXPECT_EQ(codes.LocateByPurseCode(static_cast<uint8_t>(code)) != nullptr, code == 1 || code == 2 || code == 5);
  TPurseItemPtr one = codes.LocateByPurseCode(1);
  EXPECT_EQ(one->PurseName, "钱包1");
  EXPECT_EQ(one->PurseType, 1);
  EXPECT_EQ(one->RechargeType, 2);
  EXPECT_TRUE(one->ONLine);
  EXPECT_EQ(one->State, 1);
  EXPECT_TRUE(one->LimitEnabled);
  EXPECT_EQ(one->BottomLine, -500000);
  EXPECT_TRUE(one->IsMain);
  EXPECT_EQ(one->Sector(), 7);
  EXPECT_EQ(one->DayLimitMoney, 1000000);
  EXPECT_EQ(one->UpperLimitMoney, 1000000);  // a floating column rounded to four decimals
  EXPECT_FALSE(codes.LocateByPurseCode(2)->IsMain);
}

// The exception comes while the first row is copied, so the count is 1 and the row with code 2 is
// never reached.
TEST(PurseCodes, MissingColumnThrowsAndKeepsTheItemsCopied) {
  TPurseCodes codes;
  TResultTable rows = PurseCodeRows({1, 2}, false);
  EXPECT_THROW(codes.LoadFromTable(rows), std::out_of_range);
  EXPECT_EQ(codes.Count(), 1);  // appended before the missing column was read
}

TEST(PurseCodes, FailedReloadKeepsTheCodesLoadedBefore) {
  TPurseCodes codes;
  TResultTable rows = PurseCodeRows({1, 2, 5});
  codes.LoadFromTable(rows);
  // A null pool is reported as false, not as an exception. Both failing loads run on the same
  // object, so the final checks cover the two together.
  EXPECT_FALSE(codes.LoadFromDB(nullptr));
  // A pool whose server does not answer: the query fails.
  TDBConfig config;
  config.DriverID = "PG";
  config.Server = "127.0.0.1";
  config.Port = 1;  // nothing listens there
  config.Database = "none";
  config.ConnTimeOut = 1000;
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  EXPECT_FALSE(codes.LoadFromDB(&pool));
  EXPECT_EQ(codes.Count(), 3);
  EXPECT_NE(codes.LocateByPurseCode(5), nullptr);
}

}  // namespace
}  // namespace kirv
