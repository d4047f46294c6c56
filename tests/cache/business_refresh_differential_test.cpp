// The minute refresh read both ways, the whole data set and only what
// changed, on two caches loaded alike from one private database that
// changes between the runs: every run's publications and the caches
// afterwards are the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "common/figures.h"
#include "cache_ops_test_util.h"

namespace kirv {
namespace {

using testing::CloneDb;
using testing::FreezeClock;
using testing::StationSide;

std::string Sum(const RPurseSum& s) {
  return std::to_string(s.Count) + "/" + std::to_string(s.Amount) + "/" + std::to_string(s.CountLimit) + "/" +
         std::to_string(s.AmountLimit);
}

// Every record of the cache as text, in its collections' order.
std::vector<std::string> CacheText(TBusiness& b) {
  std::vector<std::string> out;
  for (int i = 0; i < b.GetEmpCount(); ++i) {
    TTransCachePtr a = b.GetEmpByIndex(i);
    const TTransCacheData d = a->Snapshot();
    std::string line = "A " + d.AccountID + " " + d.Name + " " + d.IDCard + " " + std::to_string(d.State) + " " +
                       d.EmpCode + " " + d.PhoneNo + " " + d.DeptCode + " " + d.ActPwd + " " +
                       std::to_string(d.ManTypeID) + " " + std::to_string(d.HaveKhWater) + " " +
                       std::to_string(d.ConsGroup) + " " + d.Rver + " " + std::to_string(d.LastUpdateTimestamp);
    for (int c = 0; c < a->CardList().Count(); ++c) line += " c:" + a->CardList()[c].text;
    for (int p = 0; p < a->PurseList().Count(); ++p) line += " p:" + a->PurseList()[p].text;
    out.push_back(line);
  }
  for (int i = 0; i < b.GetCardCount(); ++i) {
    const TCardData c = b.GetCardByIndex(i)->Snapshot();
    out.push_back("C " + c.SerialNo + " " + c.AccountID + " " + c.SerialID + " " + std::to_string(c.CardTypeID) + " " +
                  std::to_string(c.CardTransNo) + " " + std::to_string(c.CardState) + " " +
                  std::to_string(c.CardBatchID) + " " + std::to_string(c.CardDeposit) + " " +
                  std::to_string(c.LimitDate) + " " + std::to_string(c.IsMainCard));
  }
  for (int i = 0; i < b.GetPurseCount(); ++i) {
    const TPurseData p = b.GetPurseByIndex(i)->Snapshot();
    std::string line = "P " + p.PurseID + " " + p.AccountID + " " + std::to_string(p.PurseCode) + " " +
                       std::to_string(p.Balance) + " " + std::to_string(p.TransNo) + " " + std::to_string(p.Enabled) +
                       " " + std::to_string(p.PutRightCount) + " " + std::to_string(p.PutRightMoney) + " " +
                       Sum(p.SumDay) + " " + Sum(p.SumWeek) + " " + Sum(p.SumMonth) + " " + Sum(p.SumYear);
    for (const RPurseSum& s : p.SumMeals) line += " " + Sum(s);
    out.push_back(line);
  }
  return out;
}

class RefreshDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    full_.SetRefreshMode(TBusiness::TRefreshMode::kFullSweep);
    changed_.SetRefreshMode(TBusiness::TRefreshMode::kChangedOnly);
    for (TBusiness* b : {&full_, &changed_}) {
      ASSERT_TRUE(b->PurseCodes().LoadFromDB());
      ASSERT_TRUE(b->LoadCacheListFromDB());
    }
    ASSERT_EQ(CacheText(full_), CacheText(changed_));
  }
  // One refresh of each cache at the same instant: the same frames, the
  // same cache. Returns the frames for the caller's own checks.
  std::vector<std::string> RefreshBoth(int64_t offset_ms) {
    FreezeClock(offset_ms);
    full_.UpdateCacheListFromDB();
    const std::vector<std::string> by_full = station_.Frames();
    const int64_t full_rows = FigureValue(TFigure::RefreshLastRowsRead);
    EXPECT_EQ(FigureValue(TFigure::RefreshLastChangedFound), full_.GetEmpCount() + Removals(by_full));
    changed_.UpdateCacheListFromDB();
    const std::vector<std::string> by_changed = station_.Frames();
    // The version statement's one row per account, and little besides.
    EXPECT_LT(FigureValue(TFigure::RefreshLastRowsRead), full_rows / 2);
    EXPECT_EQ(by_changed, by_full);
    EXPECT_EQ(CacheText(changed_), CacheText(full_));
    return by_full;
  }
  // A station's change to the account in both caches `ago_ms` before now.
  void StationChanged(const std::string& account_id, int64_t now, int64_t ago_ms) {
    for (TBusiness* b : {&full_, &changed_})
      b->GetEmpCache(account_id)->Set(&TTransCacheData::LastUpdateTimestamp, now - ago_ms);
  }
  static int Removals(const std::vector<std::string>& frames) {
    int n = 0;
    for (const std::string& f : frames) n += f.find("ACC_DEL") != std::string::npos ? 1 : 0;
    return n;
  }
  static bool Mentions(const std::vector<std::string>& frames, const std::string& text) {
    for (const std::string& f : frames)
      if (f.find(text) != std::string::npos) return true;
    return false;
  }

  StationSide station_;
  CloneDb db_;
  TBusiness full_;
  TBusiness changed_;
};

TEST_F(RefreshDifferentialTest, BothReadsPublishAndHoldTheSame) {
  const int64_t t = FreezeClock();
  EXPECT_TRUE(RefreshBoth(0).empty());

  // Names, balances, a card lost, a card new, a purse added, an account
  // gone, a row version alone, and an account a station changed lately.
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  db_.Exec("UPDATE T_B_Purses SET fBalance = 85.5, fTransNo = 42 WHERE fPurseID = '0000000201'");
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000002'");
  db_.Exec("DELETE FROM T_B_Cards WHERE fSerialNo = '20000032'");
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000050'");
  db_.Exec(
      "INSERT INTO T_B_Cards (fAccountID, fCardTypeID, fSerialID, fSerialNo, fCardTransNo, fCardState, fCardBatchID, "
      "fCreateDate, fLimitDate, fDeleteDate, fCardDeposit) SELECT fAccountID, fCardTypeID, fSerialID || 'N', "
      "'30000004', 0, fCardState, fCardBatchID, fCreateDate, fLimitDate, fDeleteDate, fCardDeposit FROM T_B_Cards "
      "WHERE fSerialNo = '10000004'");
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000004'");
  db_.Exec(
      "INSERT INTO T_B_Purses (fPurseID, fPurseCode, fAccountID, fCreateDate, fLimitDate, fEnabled, fBalance, "
      "fTransNo) SELECT fAccountID || '02', 2, fAccountID, fCreateDate, fLimitDate, fEnabled, 12, 1 FROM T_B_Purses "
      "WHERE fPurseID = '0000000501'");
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000005'");
  db_.Exec("UPDATE T_B_Employee SET fCard_State = 3 WHERE fAccountID = '00000006'");
  db_.Exec("DELETE FROM T_B_Employee WHERE fAccountID = '00000007'");
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000008'");
  db_.Exec("UPDATE T_B_Employee SET fName = '近改' WHERE fAccountID = '00000009'");
  StationChanged("00000009", t, 30000);
  db_.Exec("UPDATE T_B_Employee SET fName = '早改' WHERE fAccountID = '00000010'");
  StationChanged("00000010", t, 130000);

  const std::vector<std::string> first = RefreshBoth(0);
  for (const char* account :
       {"00000001", "00000002", "00000004", "00000005", "00000006", "00000007", "00000008", "00000010", "00000050"})
    EXPECT_TRUE(Mentions(first, std::string("\"AccountID\":\"") + account + "\"")) << account;
  EXPECT_FALSE(Mentions(first, "近改"));
  EXPECT_TRUE(Mentions(first, "ACC_DEL"));

  // Account 11's update takes its row version, account 12's a later one and
  // commits first; the refresh runs between the commits.
  const std::string reserved = db_.Scalar("SELECT nextval('kirv_rver_seq')");
  db_.Exec("UPDATE T_B_Employee SET fName = '后改' WHERE fAccountID = '00000012'");
  const std::vector<std::string> between = RefreshBoth(1000);
  EXPECT_TRUE(Mentions(between, "后改"));
  db_.Exec("ALTER TABLE T_B_Employee DISABLE TRIGGER USER");
  db_.Exec("UPDATE T_B_Employee SET fName = '先改', rver = int8send(" + reserved +
           "::bigint) WHERE fAccountID = '00000011'");
  db_.Exec("ALTER TABLE T_B_Employee ENABLE TRIGGER USER");
  const std::vector<std::string> late = RefreshBoth(2000);
  EXPECT_TRUE(Mentions(late, "先改"));

  // The station's change left its grace: the database's row is merged.
  const std::vector<std::string> after_grace = RefreshBoth(100000);
  EXPECT_TRUE(Mentions(after_grace, "近改"));
  EXPECT_TRUE(RefreshBoth(200000).empty());
}

}  // namespace
}  // namespace kirv
