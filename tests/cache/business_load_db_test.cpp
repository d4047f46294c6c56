// The full load and the single card load against the development database
// (generated data: purse codes 1, 2 and 5 defined, code 3 purses without
// definition, every 50th account with a second non-main card, every 97th in
// state 3, every 89th in state 4, every 113th without card, person type 5
// without consumption group).
#include <gtest/gtest.h>

#include <string>

#include "cache/business.h"
#include "cache/load_tables.h"
#include "cache/purse_codes.h"
#include "cache_ops_test_util.h"
#include "common/text.h"
#include "tests/support/card_statements.h"

namespace kirv {
namespace {

using testing::CloneDb;
using testing::FreezeClock;
using testing::StationSide;

// GSQLPool on the shared database, which these tests only read.
class SharedDb {
 public:
  SharedDb() : pool_(testing::DevDb::Config(), TSQLConnPool::Timing{}) {}
  TSQLConnPool& Pool() { return pool_; }

 private:
  TSQLConnPool pool_;
  // Declared after pool_, so it is set up once the pool exists and undone before the pool is
  // destroyed. Swapping the two members would leave GSQLPool pointing at a dead pool for a moment.
  testing::ScopedGlobal<TSQLConnPool*> installed_{GSQLPool, &pool_};
};

// A result without rows gives -1, which differs from a genuine count of 0. EXPECT_TRUE does not
// stop the calling test, so the comparison there still runs after a failed query, whose text is
// printed.
int Count(TSQLConnPool& pool, const std::string& sql) {
  TResultTable t;
  EXPECT_TRUE(pool.SQLQuery(sql, t, false)) << sql;
  return t.IsEmpty() ? -1 : t.AsInteger(0, 0);
}

TEST(LoadStatements, AreTheCardSystemsTexts) {
  EXPECT_EQ(AccountStatement(""), StrFmt(testing::kAccountStatement, ""));
  // The filter is pasted into the statement as it stands, so it has to bring its own leading space
  // and trailing AND. An empty filter selects without restriction to one card.
  EXPECT_EQ(CardStatement(" fSerialNo='A' AND "), StrFmt(testing::kCardStatement, " fSerialNo='A' AND "));
  EXPECT_EQ(PurseStatement(""), StrFmt(testing::kPurseStatement, ""));
  EXPECT_EQ(SqlQuoted("O'Brien''"), "O''Brien''''");
  // The length 8 is passed explicitly because the first byte is zero and would otherwise end the
  // string. Eight bytes become sixteen upper-case hex digits; the shorter inputs below give
  // sixteen zeros instead of a shortened text.
  EXPECT_EQ(RverText(std::string("\x00\x01\x02\x03\x04\x05\xAB\xFF", 8)), "000102030405ABFF");
  EXPECT_EQ(RverText("\x01\x02"), "0000000000000000");
  EXPECT_EQ(RverText(""), "0000000000000000");
}

TEST(FullLoad, CachesEveryActiveCardWithItsAccountAndPurses) {
  FreezeClock();  // the totals below are those of the data's day
  StationSide station;
  SharedDb db;
  TBusiness b;
  // The purse codes come first because the load keeps a purse only if its code is defined.
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  ASSERT_TRUE(b.LoadCacheListFromDB());
  EXPECT_FALSE(b.CacheUpdateing());
  EXPECT_EQ(station.Sys().CountEndingWith("LoadCacheListFromDB 加载缓存...OK"), 1);
  for (const char* line :
       {"LoadCacheListFromDB 载入人员资料...", "LoadCacheListFromDB 载入卡号...", "LoadCacheListFromDB 载入钱包...",
        "LoadCacheListFromDB 载入钱包汇总...", "LoadCacheListFromDB 建立索引..."})
    EXPECT_EQ(station.Sys().CountEndingWith(line), 1) << line;
  EXPECT_TRUE(station.Frames().empty());

  // One account record per active account with cards, each card and each
  // purse of a defined code once.
  const int cards = Count(db.Pool(),
                          "SELECT count(*) FROM T_B_Cards WHERE fAccountID IN (SELECT fAccountID FROM T_B_Employee "
                          "WHERE fCard_State NOT IN (3,4))");
  const int accounts = Count(db.Pool(),
                             "SELECT count(DISTINCT fAccountID) FROM T_B_Cards WHERE fAccountID IN (SELECT fAccountID "
                             "FROM T_B_Employee WHERE fCard_State NOT IN (3,4))");
  EXPECT_EQ(b.GetCardCount(), cards);
  EXPECT_EQ(b.GetEmpCount(), accounts);
  // Fewer accounts than cards proves that the data has accounts with several cards, so the equal
  // counts above really test that cards are grouped under one record.
  EXPECT_LT(accounts, cards);
  const int purses = Count(db.Pool(),
                           "SELECT count(*) FROM T_B_Purses P JOIN T_B_Employee E ON E.fAccountID = P.fAccountID "
                           "WHERE E.fCard_State NOT IN (3,4) AND P.fAccountID IN (SELECT fAccountID FROM T_B_Cards) "
                           "AND P.fPurseCode IN (SELECT fPurseCode FROM T_B_PurseCode)");
  EXPECT_EQ(b.GetPurseCount(), purses);

  // Account 50 has cards 10000032 (main) and 20000032: one record listing
  // both, the lower serial number first.
  TTransCachePtr a50 = b.GetEmpCache("00000050");
  ASSERT_NE(a50, nullptr);
  // The serial numbers in the data follow the account number in hex: account 50 is 0x32, hence
  // 10000032, and account 97 is 0x61, hence 10000061 further down.
  ASSERT_EQ(a50->CardList().Count(), 2);
  EXPECT_EQ(a50->CardList()[0].text, "10000032");
  EXPECT_EQ(a50->CardList()[1].text, "20000032");
  // Compares the record itself, not its contents: the account's list and the card index must share
  // one object, or a change made through one would be missed through the other.
  EXPECT_EQ(a50->CardList()[1].record, b.GetCardCache("20000032"));
  EXPECT_TRUE(b.GetCardCache("10000032")->Get(&TCardData::IsMainCard));
  EXPECT_FALSE(b.GetCardCache("20000032")->Get(&TCardData::IsMainCard));
  int copies = 0;
  // Walks by position because a lookup by account number returns a single record and would hide a
  // second one for the same account.
  for (int i = 0; i < b.GetEmpCount(); ++i)
    copies += b.GetEmpByIndex(i)->Get(&TTransCacheData::AccountID) == "00000050";
  EXPECT_EQ(copies, 1);

  // Inactive accounts and accounts without card stay out.
  for (const char* id : {"00000097", "00000089", "00000113"}) EXPECT_EQ(b.GetEmpCache(id), nullptr) << id;
  EXPECT_EQ(b.GetCardCache("10000061"), nullptr);  // account 97's card

  // Account 7: the quote in the name, purse 3 has no definition.
  TTransCachePtr a7 = b.GetEmpCache("00000007");
  ASSERT_NE(a7, nullptr);
  const TTransCacheData d7 = a7->Snapshot();
  EXPECT_EQ(d7.Name, "O'Brien 欧文");
  EXPECT_EQ(d7.Rver, "0000000000000007");
  EXPECT_EQ(d7.LastUpdateTimestamp, 0);
  EXPECT_EQ(d7.ConsGroup, 3);
  EXPECT_EQ(d7.EmpCode, "E0000007");
  // A purse number is the account number followed by the two-digit purse code: account 00000007
  // with code 3 gives 0000000703.
  EXPECT_EQ(b.GetPurseCache("0000000703"), nullptr);
  const TPurseData p7 = b.GetPurseCache("0000000701")->Snapshot();
  EXPECT_EQ(p7.Balance, 480486);
  EXPECT_EQ(p7.TransNo, 8);
  EXPECT_TRUE(p7.Enabled);
  EXPECT_EQ(a7->PurseList().Count(), 1);

  // Person type 5 has no consumption group.
  EXPECT_EQ(b.GetEmpCache("00000004")->Get(&TTransCacheData::ConsGroup), 255);
  // A purse with a totals row carries it; the disabled purse 2 of account
  // 39 has none and keeps zero totals.
  const TPurseData p39 = b.GetPurseCache("0000003901")->Snapshot();
  EXPECT_EQ(p39.SumDay.Count, 1);
  EXPECT_EQ(p39.SumDay.Amount, 205000);
  EXPECT_EQ(p39.SumYear.Count, 3);
  const TPurseData p39b = b.GetPurseCache("0000003902")->Snapshot();
  EXPECT_FALSE(p39b.Enabled);
  EXPECT_EQ(p39b.SumDay, RPurseSum{});
  EXPECT_EQ(p39b.SumYear, RPurseSum{});
}

TEST(FullLoad, AwkwardRowsLoadWithoutHarm) {
  StationSide station;
  // This test changes rows and even column types, so it uses CloneDb and not SharedDb, which is
  // only read.
  CloneDb db;
  // An account and a card with NULL wherever the table allows it.
  db.Exec("INSERT INTO T_B_Employee (fAccountID) VALUES ('N0000001')");
  db.Exec("INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID) VALUES ('N1', 'N0000001', 'N0000001')");
  // Row versions of the wrong length and none at all.
  db.Exec("ALTER TABLE T_B_Employee DISABLE TRIGGER t_b_employee_rver");
  // Runs after the trigger is disabled, so that the row version written here stays in the row. The
  // value is two bytes long instead of eight and must load as sixteen zeros, the same as NULL.
  db.Exec("UPDATE T_B_Employee SET rver = '\\x0102'::bytea WHERE fAccountID = '00000002'");
  db.Exec("UPDATE T_B_Employee SET rver = NULL WHERE fAccountID = 'N0000001'");
  // A defined purse code above 10, an amount beyond the money range, a card
  // of an account that does not exist.
  db.Exec("INSERT INTO T_B_PurseCode (fPurseCode, fPurseName) VALUES (11, 'eleven')");
  db.Exec("INSERT INTO T_B_Purses (fPurseID, fAccountID, fPurseCode) VALUES ('0000000111', '00000001', 11)");
  // numeric(30,4) leaves 26 digits before the point, enough to store the 21-digit amount set next.
  // That amount, 10^20, is above the largest signed 64-bit value, about 9.2 * 10^18. The purse is
  // still expected in the cache, with balance 0.
  db.Exec("ALTER TABLE T_B_Purses ALTER COLUMN fBalance TYPE numeric(30,4)");
  db.Exec("UPDATE T_B_Purses SET fBalance = 100000000000000000000 WHERE fPurseID = '0000000201'");
  // A card without an account is skipped and the load goes on, unlike a duplicate serial number,
  // which makes the whole load fail.
  db.Exec("INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID) VALUES ('Z1', 'Z0000001', 'ZZZ')");

  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  ASSERT_TRUE(b.LoadCacheListFromDB());

  const TTransCacheData n = b.GetEmpCache("N0000001")->Snapshot();
  EXPECT_EQ(n.Name, "");
  EXPECT_EQ(n.IDCard, "");
  EXPECT_EQ(n.State, 1);
  EXPECT_EQ(n.ManTypeID, 0);
  // With no person type there is no group to look up, so the result is 255, the same value that
  // person type 5 gets.
  EXPECT_EQ(n.ConsGroup, 255);
  EXPECT_EQ(n.ActPwd, "");
  EXPECT_EQ(n.Rver, "0000000000000000");
  const TCardData c = b.GetCardCache("N0000001")->Snapshot();
  EXPECT_EQ(c.CardTypeID, 0);
  EXPECT_EQ(c.CreateDate, 0);
  EXPECT_EQ(c.DeleteDate, 0);
  EXPECT_FALSE(c.IsMainCard);
  EXPECT_EQ(b.GetEmpCache("00000002")->Get(&TTransCacheData::Rver), "0000000000000000");
  EXPECT_EQ(b.GetPurseCache("0000000111"), nullptr);
  // Code 11 is defined, yet its purse stays out: a definition alone is not enough when the code is
  // above 10. The one purse left is the account's own.
  EXPECT_EQ(b.GetEmpCache("00000001")->PurseList().Count(), 1);
  EXPECT_EQ(b.GetPurseCache("0000000201")->Get(&TPurseData::Balance), 0);
  EXPECT_EQ(b.GetCardCache("Z0000001"), nullptr);
}

// A serial number must lead to exactly one card, so a clash rejects the whole load instead of
// picking a winner. The cache stays empty and the log names the serial number with both accounts.
TEST(FullLoad, DuplicateSerialNumbersLoadNothing) {
  struct Case {
    const char* insert;
    const char* line;
  };
  // Another account's serial number, and the same account's in other letter case.
  const Case cases[] = {
      {"INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID, fCardTypeID) VALUES ('X1', '10000001', '00000002', 2)",
       "系统数据异常 - 卡号[10000001] 对应了多个不同的账号 [00000001] [00000002]"},
      {"INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID, fCardTypeID) VALUES ('X1', '1000000a', '00000010', 2)",
       "系统数据异常 - 卡号[1000000a] 对应了多个不同的账号 [00000010] [00000010]"},
  };
  StationSide station;
  CloneDb db;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    // The second case adds 1000000a to account 10, which already holds 1000000A (10 is 0x0A).
    // Serial numbers are compared without regard to letter case, so this clashes too, and the
    // message names the same account twice.
    db.Exec(c.insert);
    TBusiness b;
    ASSERT_TRUE(b.PurseCodes().LoadFromDB());
    EXPECT_FALSE(b.LoadCacheListFromDB());
    // Counts cannot be negative, so a sum of 0 means that accounts, cards and purses are each
    // empty.
    EXPECT_EQ(b.GetEmpCount() + b.GetCardCount() + b.GetPurseCount(), 0);
    EXPECT_EQ(station.Sys().CountEndingWith(c.line), 1);
    // Once the data is put right the next load succeeds.
    db.Exec("DELETE FROM T_B_Cards WHERE fSerialID = 'X1'");
    EXPECT_TRUE(b.LoadCacheListFromDB());
    EXPECT_GT(b.GetEmpCount(), 0);
  }
  // The station is created outside the loop, so its log covers both cases: one failed load each,
  // two in total.
  EXPECT_EQ(station.Sys().CountEndingWith("LoadCacheListFromDB 加载缓存...Err"), 2);
}

// Accounts still exist in the table here, but they enter the cache only through their cards. An
// empty cache is therefore no sign of failure; the return value is what tells the two apart.
TEST(FullLoad, NoCardRowsIsSuccessWithAnEmptyCache) {
  StationSide station;
  CloneDb db;
  db.Exec("DELETE FROM T_B_Cards");
  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  EXPECT_TRUE(b.LoadCacheListFromDB());
  EXPECT_EQ(b.GetEmpCount() + b.GetCardCount() + b.GetPurseCount(), 0);
  EXPECT_EQ(station.Sys().CountEndingWith("LoadCacheListFromDB 加载缓存...OK"), 1);
}

TEST(FullLoad, FailedStatementAddsNothingAndTheNextRunSucceeds) {
  StationSide station;
  CloneDb db;
  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  // Hiding the purse table makes the load fail midway, after persons and cards have been read.
  // What was read so far must not reach the cache, and the later step for the purse totals must
  // not start.
  db.Exec("ALTER TABLE T_B_Purses RENAME TO T_B_Purses_away");
  EXPECT_FALSE(b.LoadCacheListFromDB());
  EXPECT_FALSE(b.CacheUpdateing());
  EXPECT_EQ(b.GetEmpCount(), 0);
  EXPECT_EQ(station.Sys().CountEndingWith("LoadCacheListFromDB 加载缓存...Err"), 1);
  EXPECT_EQ(station.Sys().CountEndingWith("LoadCacheListFromDB 载入钱包汇总..."), 0);
  db.Exec("ALTER TABLE T_B_Purses_away RENAME TO T_B_Purses");
  EXPECT_TRUE(b.LoadCacheListFromDB());
  EXPECT_GT(b.GetEmpCount(), 0);
}

TEST(FullLoad, ClosingServiceStopsTheLoad) {
  StationSide station;
  SharedDb db;
  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  {
    // The flag holds only inside this block. The load after it uses the same object, which shows
    // that an interrupted load leaves nothing behind that blocks the next one.
    testing::ScopedGlobal closing(GClosing, true);
    EXPECT_FALSE(b.LoadCacheListFromDB());
    EXPECT_EQ(b.GetEmpCount(), 0);
    EXPECT_FALSE(b.CacheUpdateing());
    EXPECT_EQ(station.Sys().CountEndingWith("LoadCacheListFromDB 加载缓存...Err"), 1);
  }
  EXPECT_TRUE(b.LoadCacheListFromDB());
}

TEST(SingleCardLoad, SecondCardOfAnUncachedAccount) {
  StationSide station;
  SharedDb db;
  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  ASSERT_TRUE(b.LoadCacheFromDBBySerialno("20000032", false));
  EXPECT_EQ(b.GetEmpCount(), 1);
  EXPECT_EQ(b.GetCardCount(), 1);
  TTransCachePtr a = b.GetEmpCache("00000050");
  ASSERT_NE(a, nullptr);
  // Only the requested card is read, so it stands at position 0. After a full load the same card
  // is at position 1, behind 10000032.
  EXPECT_EQ(a->CardList()[0].text, "20000032");
  EXPECT_EQ(a->Get(&TTransCacheData::EmpCode), "E0000050");
  EXPECT_NE(b.GetPurseCache("0000005001"), nullptr);
  EXPECT_EQ(b.GetPurseCount(), 1);
  EXPECT_TRUE(station.Frames().empty());

  // Account 7: its purse of undefined code 3 stays out.
  ASSERT_TRUE(b.LoadCacheFromDBBySerialno("10000007", false));
  EXPECT_EQ(b.GetEmpCache("00000007")->Get(&TTransCacheData::Name), "O'Brien 欧文");
  EXPECT_NE(b.GetPurseCache("0000000701"), nullptr);
  EXPECT_EQ(b.GetPurseCache("0000000703"), nullptr);
}

TEST(SingleCardLoad, UnknownInactiveOrHostileSerialNumbersChangeNothing) {
  StationSide station;
  SharedDb db;
  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  // 10000061 and 10000059 belong to accounts 97 (state 3) and 89 (state 4). The last two contain
  // quotes that would end the SQL literal early and widen the condition to other cards; taken as
  // plain text they match no card.
  for (const char* serial : {"FFFF0000", "10000061", "10000059", "", "x' OR ''='", "x' OR '1'='1' --"}) {
    EXPECT_FALSE(b.LoadCacheFromDBBySerialno(serial, false)) << serial;
  }
  EXPECT_EQ(b.GetEmpCount() + b.GetCardCount() + b.GetPurseCount(), 0);
  EXPECT_TRUE(station.Frames().empty());
}

TEST(SingleCardLoad, NewCardOfACachedAccountIsMergedAndPublished) {
  StationSide station;
  CloneDb db;
  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  ASSERT_TRUE(b.LoadCacheListFromDB());
  const int accounts = b.GetEmpCount();
  db.Exec(
      "INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID, fCardTypeID, fCardTransNo, fCardState, "
      "fCardBatchID, fCreateDate, fLimitDate, fCardDeposit) VALUES ('AB1', 'AB000001', '00000001', 2, 0, 1, 0, "
      "'2024-03-01 08:30:00', '2030-12-31', 20)");
  // The name changes along with the new card, so the frame must carry both: from the account only
  // the changed name and its key, from the new card the full set of fields.
  db.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  const std::string rver = db.Rver("00000001");
  // The clock is frozen so that the timestamps in the expected frame can be compared exactly.
  const int64_t t = FreezeClock();

  ASSERT_TRUE(b.LoadCacheFromDBBySerialno("AB000001", false));
  const std::string ts = std::to_string(t);
  // The row version is left for the refresh to record (issue 26: the card
  // row was read before the account's).
  const std::string old_rver = b.GetEmpCache("00000001")->Get(&TTransCacheData::Rver);
  // Dates are sent as days since 30 December 1899 with the time as a fraction: 2024-03-01 is day
  // 45352 and 08:30 is 8.5/24 = 0.3541666667. The missing delete date becomes 0.
  const std::string expected =
      "00 {\"Acc\":{\"Name\":\"新名\",\"AccountID\":\"00000001\"},"
      "\"Card\":{\"AccountID\":\"00000001\",\"CardTypeID\":2,\"SerialID\":\"AB1\",\"CardTransNo\":0,\"CardState\":1,"
      "\"CardBatchID\":0,\"CreateDate\":45352.3541666667,\"LimitDate\":47848,\"DeleteDate\":0,\"CardDeposit\":20,"
      "\"SerialNo\":\"AB000001\"},\"cmd\":\"ACC_UPDATE\",\"stationid\":\"00\",\"timestamp\":" +
      ts + ",\"AccountID\":\"00000001\",\"SerialNo\":\"AB000001\",\"LastUpdateTimestamp\":" + ts + ",\"Rver\":\"" +
      old_rver + "\"}";
  EXPECT_EQ(station.Frames(), std::vector<std::string>{expected});
  EXPECT_EQ(b.GetEmpCount(), accounts);
  TTransCachePtr a = b.GetEmpCache("00000001");
  EXPECT_EQ(a->Get(&TTransCacheData::Name), "新名");
  EXPECT_EQ(a->Get(&TTransCacheData::Rver), old_rver);
  // Shows that the update really gave the database row a new version, so the check before it
  // proves that the cache kept the earlier one.
  EXPECT_NE(old_rver, rver);
  EXPECT_EQ(a->CardList().Count(), 2);
  EXPECT_EQ(a->CardList()[1].record, b.GetCardCache("AB000001"));

  // Loaded again, nothing differs: nothing is published.
  ASSERT_TRUE(b.LoadCacheFromDBBySerialno("AB000001", false));
  // The earlier call to Frames() already took out the first frame, so an empty result means that
  // the second load sent none.
  EXPECT_TRUE(station.Frames().empty());
}

}  // namespace
}  // namespace kirv
