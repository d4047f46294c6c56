// The minute refresh against a private copy of the development database:
// what it merges, removes and publishes, and what it leaves alone.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "cache_ops_test_util.h"

namespace kirv {
namespace {

using testing::CloneDb;
using testing::FreezeClock;
using testing::StationSide;

// A loaded cache on the test's clone.
class RefreshTest : public ::testing::Test {
 protected:
  // Purse codes are loaded ahead of the accounts, and both come from the clone that db_ has
  // already put behind GSQLPool. The account count taken here is the baseline that later tests
  // compare with, so it must be read before a test changes anything.
  void SetUp() override {
    ASSERT_TRUE(b_.PurseCodes().LoadFromDB());
    ASSERT_TRUE(b_.LoadCacheListFromDB());
    accounts_ = b_.GetEmpCount();
  }
  // `stamp` is the frame's "LastUpdateTimestamp" when it differs from `t`.
  std::string Trailer(int64_t t, const std::string& account, const std::string& serial, const std::string& rver,
                      int64_t stamp = 0) {
    // A stamp of 0 means "same as t". Only a second frame for one account in the same run needs
    // another value, such as t + 1.
    const std::string ts = std::to_string(t);
    return ",\"cmd\":\"ACC_UPDATE\",\"stationid\":\"00\",\"timestamp\":" + ts + ",\"AccountID\":\"" + account +
           "\",\"SerialNo\":\"" + serial + "\",\"LastUpdateTimestamp\":" + std::to_string(stamp != 0 ? stamp : t) +
           ",\"Rver\":\"" + rver + "\"}";
  }
  // The "Acc" section of a row version recorded without another change.
  static std::string RverAcc(const std::string& rver, int64_t t, const std::string& account) {
    return "\"Acc\":{\"Rver\":\"" + rver + "\",\"LastUpdateTimestamp\":" + std::to_string(t) + ",\"AccountID\":\"" +
           account + "\"}";
  }
  // The log is not cleared between runs, so this is a running total: after two completed refreshes
  // in one test it gives 2.
  int Finished() { return station_.Sys().CountEndingWith("DoUpdateCache 更新缓存...Finish"); }

  // Declaration order matters. The logs and publisher are in place before the clone, and the clone
  // before the cache; destruction runs backwards, so the cache is gone before its database is
  // dropped.
  StationSide station_;
  CloneDb db_;
  TBusiness b_;
  int accounts_ = 0;
};

TEST_F(RefreshTest, UnchangedDatabasePublishesNothing) {
  // Without this the default mode would stop at the row versions, and the loading lines expected
  // below would not be logged.
  b_.SetRefreshMode(TBusiness::TRefreshMode::kFullSweep);
  FreezeClock();
  EXPECT_FALSE(b_.UpdateCacheListFromDB());
  EXPECT_EQ(Finished(), 1);
  // The match is on the end of a line, so the last entry here does not also count the "...Finish"
  // line that Finished() looks for.
  for (const char* line : {"DoUpdateCache 加载数据...", "DoUpdateCache 载入人员资料...", "DoUpdateCache 载入卡号...",
                           "DoUpdateCache 载入钱包...", "DoUpdateCache 载入钱包汇总...", "DoUpdateCache 建立索引...",
                           "DoUpdateCache 更新缓存..."})
    EXPECT_EQ(station_.Sys().CountEndingWith(line), 1) << line;
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_EQ(b_.GetEmpCount(), accounts_);

  // An empty cache still runs the statements and finishes.
  TBusiness empty;
  ASSERT_TRUE(empty.PurseCodes().LoadFromDB());
  empty.UpdateCacheListFromDB();
  // One finish from b_ and one from the empty cache.
  EXPECT_EQ(Finished(), 2);
}

// By default only the row versions are read when none moved.
TEST_F(RefreshTest, UnchangedDatabaseReadsOnlyTheRowVersions) {
  FreezeClock();
  EXPECT_FALSE(b_.UpdateCacheListFromDB());
  EXPECT_EQ(Finished(), 1);
  EXPECT_EQ(station_.Sys().CountEndingWith("DoUpdateCache 载入人员版本..."), 1);
  for (const char* line : {"DoUpdateCache 载入人员资料...", "DoUpdateCache 载入卡号...", "DoUpdateCache 载入钱包...",
                           "DoUpdateCache 载入钱包汇总..."})
    EXPECT_EQ(station_.Sys().CountEndingWith(line), 0) << line;
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_EQ(b_.GetEmpCount(), accounts_);
}

// The stations record the new row version too (issue 26: it travels in the
// "Acc" section, which stations apply, not only in the trailer).
TEST_F(RefreshTest, MealPaymentPublishesThePurseOnceWithTheNewRowVersion) {
  db_.Exec("UPDATE T_B_Purses SET fBalance = 85.5, fTransNo = 42 WHERE fPurseID = '0000000101'");
  // Setting the name to itself changes no data but gives the account row a new version through its
  // trigger. The refresh finds changed accounts by that version, so the purse change is picked up
  // with it.
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000001'");
  // Read after the updates, because each one on the employee row moves the version again.
  const std::string rver = db_.Rver("00000001");
  const int64_t t = FreezeClock();
  b_.UpdateCacheListFromDB();
  // Only the purse fields that changed are sent, followed by the code and ID that identify the
  // purse. The account section comes first and the trailer closes the object.
  const std::string expected =
      "00 {" + RverAcc(rver, t, "00000001") +
      ",\"Purse01\":{\"Balance\":85.5,\"TransNo\":42,\"PurseCode\":\"1\",\"PurseID\":\"0000000101\"}" +
      Trailer(t, "00000001", "10000001", rver);
  EXPECT_EQ(station_.Frames(), std::vector<std::string>{expected});
  TTransCachePtr a = b_.GetEmpCache("00000001");
  EXPECT_EQ(a->Get(&TTransCacheData::Rver), rver);
  EXPECT_EQ(a->Get(&TTransCacheData::LastUpdateTimestamp), t);

  // The row version is recorded: later runs do not read the account again.
  FreezeClock(600000);
  // The clock now stands ten minutes past the first run. That is beyond the two minutes in which
  // the fresh LastUpdateTimestamp would itself hold back a merge, so silence here really shows
  // that the version was recorded.
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_EQ(Finished(), 2);
}

TEST_F(RefreshTest, InactiveAccountIsRemovedAndItsMainCardNamed) {
  db_.Exec("UPDATE T_B_Employee SET fCard_State = 3 WHERE fAccountID = '00000001'");
  const int64_t t = FreezeClock();
  b_.UpdateCacheListFromDB();
  EXPECT_EQ(station_.Frames(),
            std::vector<std::string>{"00 {\"cmd\":\"ACC_DEL\",\"stationid\":\"00\",\"timestamp\":" + std::to_string(t) +
                                     ",\"AccountID\":\"00000001\",\"SerialNo\":\"10000001\"}"});
  // Only the employee row was changed. The card and purse rows are still in the database, yet
  // their cached records must go together with the account.
  EXPECT_EQ(b_.GetEmpCache("00000001"), nullptr);
  EXPECT_EQ(b_.GetCardCache("10000001"), nullptr);
  EXPECT_EQ(b_.GetPurseCache("0000000101"), nullptr);
  EXPECT_EQ(b_.GetEmpCount(), accounts_ - 1);
}

TEST_F(RefreshTest, StationChangeWinsForTwoMinutes) {
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  const std::string rver = db_.Rver("00000001");
  // A station changed the account 30 seconds ago.
  const int64_t t = FreezeClock();
  TTransCachePtr a = b_.GetEmpCache("00000001");
  // This stands in for a station message by moving only the cached timestamp. The first run sees a
  // change 30000 ms old, the second one 120000 ms old, and both must leave the account alone; the
  // limit itself still belongs to the station.
  a->Set(&TTransCacheData::LastUpdateTimestamp, t - 30000);
  b_.UpdateCacheListFromDB();
  FreezeClock(90000);  // exactly 2 minutes after the station's change
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_EQ(a->Get(&TTransCacheData::Name), "王伟一");

  // Offsets count from the fixed base, not from the previous call, so the station's change is now
  // 90001 + 30000 = 120001 ms old, one past the limit, and the database wins.
  const int64_t later = FreezeClock(90001);
  b_.UpdateCacheListFromDB();
  const std::string expected = "00 {\"Acc\":{\"Name\":\"新名\",\"Rver\":\"" + rver +
                               "\",\"LastUpdateTimestamp\":" + std::to_string(later) + ",\"AccountID\":\"00000001\"}" +
                               Trailer(later, "00000001", "10000001", rver);
  EXPECT_EQ(station_.Frames(), std::vector<std::string>{expected});
  // The pointer was taken before the refresh, so this also checks that the merge writes into the
  // existing record instead of replacing it.
  EXPECT_EQ(a->Get(&TTransCacheData::Name), "新名");
}

// Account 50 is cached once, listing cards 10000032 and 20000032. Whichever
// card left the database, both travel in the order listed, each in a frame
// of its own named after it (issue 26; the account's section goes with the
// first): the one still there with its change, the one gone in state 4.
struct GoneCard {
  // Serial number of the card deleted from the database.
  const char* gone;
  // Serial number of the card that stays and gets transaction number 77.
  const char* kept;
};

class RefreshGoneCardTest : public RefreshTest, public ::testing::WithParamInterface<GoneCard> {};

TEST_P(RefreshGoneCardTest, CardGoneFromTheDatabaseIsMergedInStateFour) {
  const GoneCard c = GetParam();
  db_.Exec(std::string("DELETE FROM T_B_Cards WHERE fSerialNo = '") + c.gone + "'");
  db_.Exec(std::string("UPDATE T_B_Cards SET fCardTransNo = 77 WHERE fSerialNo = '") + c.kept + "'");
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000050'");
  const std::string rver = db_.Rver("00000050");
  const int64_t t = FreezeClock();
  b_.UpdateCacheListFromDB();
  const std::string gone = std::string("\"Card\":{\"CardState\":4,\"SerialNo\":\"") + c.gone + "\"}";
  const std::string kept = std::string("\"Card\":{\"CardTransNo\":77,\"SerialNo\":\"") + c.kept + "\"}";
  // The frame order follows the account's card list, where 10000032 comes first, and not which
  // card was deleted.
  const bool gone_first = std::string(c.gone) == "10000032";
  const std::string first = gone_first ? c.gone : c.kept;
  const std::string second = gone_first ? c.kept : c.gone;
  // With 10000032 gone, the first frame holds the account section and that card in state 4,
  // stamped t; the second holds 20000032 with 77, stamped t + 1. The clock is frozen, so the added
  // millisecond keeps the two stamps apart while "timestamp" stays t in both.
  const std::vector<std::string> expected{
      "00 {" + RverAcc(rver, t, "00000050") + "," + (gone_first ? gone : kept) + Trailer(t, "00000050", first, rver),
      "00 {" + (gone_first ? kept : gone) + Trailer(t, "00000050", second, rver, t + 1)};
  EXPECT_EQ(station_.Frames(), expected);
  EXPECT_EQ(b_.GetEmpCache("00000050")->Get(&TTransCacheData::LastUpdateTimestamp), t + 1);
  // The lost card stays in the cache with its new state, and the later run therefore finds nothing
  // more to publish.
  EXPECT_EQ(b_.GetCardCache(c.gone)->Get(&TCardData::CardState), 4);
  EXPECT_EQ(b_.GetCardCache(c.kept)->Get(&TCardData::CardTransNo), 77);
  FreezeClock(600000);
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoneCard.
void PrintTo(const GoneCard& c, std::ostream* out) { *out << "card " << c.gone << " gone"; }

INSTANTIATE_TEST_SUITE_P(EitherCopy, RefreshGoneCardTest,
                         ::testing::Values(GoneCard{"20000032", "10000032"}, GoneCard{"10000032", "20000032"}),
                         [](const ::testing::TestParamInfo<GoneCard>& param) {
                           return std::string("Card") + param.param.gone + "Gone";
                         });

// Nothing but the version differs: the version alone is published (issue
// 26; before, it was recorded silently and the stations' next messages,
// carrying the old one, were refused).
TEST_F(RefreshTest, EmptyCachedRowVersionIsMergedOnce) {
  const int64_t t = FreezeClock();
  // Only the cached version is cleared. The database row is untouched, so its version can be read
  // after the run.
  b_.GetEmpCache("00000002")->Set(&TTransCacheData::Rver, std::string());
  b_.UpdateCacheListFromDB();
  const std::string rver = db_.Rver("00000002");
  EXPECT_EQ(station_.Frames(),
            std::vector<std::string>{"00 {" + RverAcc(rver, t, "00000002") + Trailer(t, "00000002", "10000002", rver)});
  EXPECT_EQ(b_.GetEmpCache("00000002")->Get(&TTransCacheData::Rver), rver);
  FreezeClock(600000);
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
}

TEST_F(RefreshTest, NewPurseIsAddedButNewCardIsNot) {
  db_.Exec(
      "INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID, fCardTypeID) VALUES ('AB3', 'AB000003', "
      "'00000001', 2)");
  db_.Exec(
      "INSERT INTO T_B_Purses (fPurseID, fAccountID, fPurseCode, fBalance) VALUES ('0000000102', '00000001', 2, "
      "12.5)");
  // Inserting the card and purse leaves the employee row as it was; this moves its version so that
  // the account is read again.
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000001'");
  FreezeClock();
  b_.UpdateCacheListFromDB();
  const auto frames = station_.Frames();
  // Stops the test here if there is no frame, since frames[0] is used below.
  ASSERT_EQ(frames.size(), 1u);
  // After the "Acc" section of the new row version (issue 26).
  EXPECT_NE(frames[0].find(",\"Purse02\":{\"AccountID\":\"00000001\",\"LimitDate\":0,\"Enabled\":true,"
                           "\"Balance\":12.5,"),
            std::string::npos)
      << frames[0];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(frames[0].rfind("00 {\"Acc\":{\"Rver\":", 0), 0u) << frames[0];
  EXPECT_NE(frames[0].find("\"PurseCode\":\"2\",\"PurseID\":\"0000000102\"},\"cmd\":\"ACC_UPDATE\""),
            std::string::npos);
  EXPECT_EQ(frames[0].find("\"Card\""), std::string::npos);
  EXPECT_EQ(b_.GetCardCache("AB000003"), nullptr);
  TTransCachePtr a = b_.GetEmpCache("00000001");
  ASSERT_EQ(a->PurseList().Count(), 2);
  EXPECT_EQ(a->PurseList()[1].text, "2");
  // The account's list and the purse collection must share one record, or a change through one
  // would not show in the other.
  EXPECT_EQ(a->PurseList()[1].record, b_.GetPurseCache("0000000102"));
}

TEST_F(RefreshTest, UnreadableRowVersionCountsAsZero) {
  // With the trigger on, the update below would get a regular version in place of the one-byte
  // value written by hand.
  db_.Exec("ALTER TABLE T_B_Employee DISABLE TRIGGER t_b_employee_rver");
  // The name changes too, so the absence of a frame shows that the row was passed over and not
  // merely found equal.
  db_.Exec("UPDATE T_B_Employee SET fName = '新名', rver = '\\x01'::bytea WHERE fAccountID = '00000005'");
  FreezeClock();
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_EQ(Finished(), 1);
}

TEST_F(RefreshTest, ClosingOrALoadEndsTheRun) {
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  FreezeClock();
  {
    // The flag is put back at the end of the block, which lets the second run go through.
    testing::ScopedGlobal closing(GClosing, true);
    b_.UpdateCacheListFromDB();
  }
  EXPECT_EQ(Finished(), 0);
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_EQ(b_.GetEmpCache("00000001")->Get(&TTransCacheData::Name), "王伟一");
  // The next run does the work.
  b_.UpdateCacheListFromDB();
  EXPECT_EQ(Finished(), 1);
  EXPECT_EQ(station_.Frames().size(), 1u);
}

TEST_F(RefreshTest, DatabaseGoingAwayLeavesTheCacheAndTheNextRunRecovers) {
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  // The statement on the cards now fails after the accounts have been read, breaking the run
  // halfway.
  db_.Exec("ALTER TABLE T_B_Cards RENAME TO T_B_Cards_away");
  FreezeClock();
  b_.UpdateCacheListFromDB();
  EXPECT_EQ(Finished(), 0);
  EXPECT_EQ(b_.GetEmpCount(), accounts_);
  // The new name had to be readable by then, but nothing is merged until the reads have succeeded.
  EXPECT_EQ(b_.GetEmpCache("00000001")->Get(&TTransCacheData::Name), "王伟一");
  EXPECT_EQ(station_.Sys().CountEndingWith("DoUpdateCache 载入钱包..."), 0);
  db_.Exec("ALTER TABLE T_B_Cards_away RENAME TO T_B_Cards");
  // The failed run recorded no version for the account, so this one still sees it as changed, even
  // at the same frozen time.
  b_.UpdateCacheListFromDB();
  EXPECT_EQ(Finished(), 1);
  EXPECT_EQ(b_.GetEmpCache("00000001")->Get(&TTransCacheData::Name), "新名");
}

}  // namespace
}  // namespace kirv
