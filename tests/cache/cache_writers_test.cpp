// The cache's writers meeting on one account: station messages against each
// other, against a refresh merge, a single card load and the reload, each
// interleaving chosen with the cache's pause points. Against a private copy
// of the development database where the database takes part.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "cache_ops_test_util.h"
#include "cache_test_util.h"
#include "common/text.h"
#include "pause_points.h"

namespace kirv {
namespace {

using testing::CloneDb;
using testing::FreezeClock;
using testing::PausePoints;
using testing::StationSide;

// An account message as a station sends it.
std::string Message(const std::string& sections, const std::string& account, const std::string& serial, int64_t stamp,
                    const std::string& rver, const std::string& cmd = "ACC_UPDATE") {
  return StrFmt(
      R"({%s"cmd":"%s","stationid":"03","timestamp":1,"AccountID":"%s","SerialNo":"%s","LastUpdateTimestamp":%lld,"Rver":"%s"})",
      sections.c_str(), cmd.c_str(), account.c_str(), serial.c_str(), static_cast<long long>(stamp), rver.c_str());
}

std::string BalanceSection(const std::string& account, int balance) {
  return StrFmt(R"("Purse01":{"PurseID":"%s","PurseCode":"1","Balance":%d},)", MakePurseID(account, 1).c_str(),
                balance);
}

// Runs `work` on a thread and says when it is done.
class Worker {
 public:
  explicit Worker(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          work();
          done_ = true;
        }) {}
  ~Worker() { Join(); }
  bool Done() const { return done_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

#if !defined(KIRV_REFRESH_CASES)
// The older of two messages for one account decides first and is held
// there; the newer one comes meanwhile. Whatever order they finish in, the
// newer one's balance and stamp stay.
TEST(CacheWriters, OlderStationMessageNeverWinsOverNewerOne) {
  testing::TestBusiness b;
  TTransCacheData a = testing::Account("20315");
  a.Rver = "00000000000A3F20";
  a.LastUpdateTimestamp = 1000;
  b.AddAccount(a);
  TPurseSingleItem purse(testing::Purse("20315", 1));
  ASSERT_TRUE(b.SetEmpPurse("20315", "1", b.SetPurseCache("2031501", &purse), true));
  TCardItem card(testing::Card("5E3A9C17", "20315"));
  ASSERT_TRUE(b.SetEmpCard("20315", "5E3A9C17", b.SetCardCache("5E3A9C17", &card), true));

  PausePoints pauses;
  pauses.Hold("station.decided", "20315");
  Worker older(
      [&] { b.UpdateTransCacheFromZMQ(Message(BalanceSection("20315", 10), "20315", "5E3A9C17", 2000, a.Rver)); });
  ASSERT_TRUE(pauses.WaitHeld());
  const int waiting = pauses.Reached("gate.wait", "20315");
  Worker newer(
      [&] { b.UpdateTransCacheFromZMQ(Message(BalanceSection("20315", 20), "20315", "5E3A9C17", 3000, a.Rver)); });
  // The newer one either finished or waits for the account.
  ASSERT_TRUE(PausePoints::WaitUntil([&] { return newer.Done() || pauses.Reached("gate.wait", "20315") > waiting; }));
  pauses.Release();
  older.Join();
  newer.Join();
  EXPECT_EQ(b.GetPurseCache("2031501")->Get(&TPurseData::Balance), 20 * 10000);
  EXPECT_EQ(b.GetEmpCache("20315")->Get(&TTransCacheData::LastUpdateTimestamp), 3000);
}

#endif

// A loaded cache on the test's clone, with the station side listening.
class CacheWritersDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreezeClock();
    ASSERT_TRUE(b_.PurseCodes().LoadFromDB());
    ASSERT_TRUE(b_.LoadCacheListFromDB());
    accounts_ = b_.GetEmpCount();
  }
  std::string CachedRver(const std::string& account) { return b_.GetEmpCache(account)->Get(&TTransCacheData::Rver); }
  void Apply(const std::string& message) { EXPECT_TRUE(b_.UpdateTransCacheFromZMQ(message)) << message; }

  StationSide station_;
  CloneDb db_;
  testing::TestBusiness b_;
  int accounts_ = 0;
};

#if !defined(KIRV_REFRESH_CASES)
// The refresh has read the account and is about to merge the database's
// name when a station renames it: the station's newer change stays.
TEST_F(CacheWritersDbTest, RefreshMergeNeverOverwritesANewerStationChange) {
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  const int64_t t = FreezeClock();
  PausePoints pauses;
  pauses.Hold("merge.read", "00000001");
  Worker refresh([&] { b_.UpdateCacheListFromDB(); });
  ASSERT_TRUE(pauses.WaitHeld());
  const int waiting = pauses.Reached("gate.wait", "00000001");
  Worker station([&] {
    Apply(Message(R"("Acc":{"AccountID":"00000001","Name":"站名"},)", "00000001", "10000001", t + 1000,
                  "FFFFFFFFFFFFFFFF"));
  });
  ASSERT_TRUE(
      PausePoints::WaitUntil([&] { return station.Done() || pauses.Reached("gate.wait", "00000001") > waiting; }));
  pauses.Release();
  refresh.Join();
  station.Join();
  EXPECT_EQ(b_.GetEmpCache("00000001")->Get(&TTransCacheData::Name), "站名");
  EXPECT_EQ(b_.GetEmpCache("00000001")->Get(&TTransCacheData::LastUpdateTimestamp), t + 1000);
}

#endif

// The refresh's single-threaded cases run in their own program (built from
// this file without the race tests), outside the ThreadSanitizer stage.
#if !defined(KIRV_WRITERS_RACES)
// A station declared the account's only card lost; the database then
// renames the account. The refresh still publishes it, naming the card the
// database holds, and records the row version only with the merge.
TEST_F(CacheWritersDbTest, AccountWithEmptiedCardListIsStillRefreshed) {
  const int64_t t = FreezeClock();
  Apply(Message(R"("Card":{"SerialNo":"10000001","CardState":2},)", "00000001", "10000001", t, CachedRver("00000001")));
  ASSERT_EQ(b_.GetEmpCache("00000001")->CardList().Count(), 0);
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  const std::string rver = db_.Rver("00000001");
  const int64_t later = FreezeClock(200000);
  b_.UpdateCacheListFromDB();
  const std::string ts = std::to_string(later);
  EXPECT_EQ(station_.Frames(),
            std::vector<std::string>{
                "00 {\"Acc\":{\"Name\":\"新名\",\"Rver\":\"" + rver + "\",\"LastUpdateTimestamp\":" + ts +
                ",\"AccountID\":\"00000001\"},\"cmd\":"
                "\"ACC_UPDATE\",\"stationid\":\"00\",\"timestamp\":" +
                ts + ",\"AccountID\":\"00000001\",\"SerialNo\":\"10000001\",\"LastUpdateTimestamp\":" + ts +
                ",\"Rver\":\"" + rver + "\"}"});
  EXPECT_EQ(CachedRver("00000001"), rver);
  FreezeClock(400000);
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
}

// The same, but the database holds no card of the account either: there is
// no card to name, so the account is left as it is, with one debug line,
// and nothing is published.
TEST_F(CacheWritersDbTest, AccountWithoutAnyCardIsLeftAsItIs) {
  const int64_t t = FreezeClock();
  Apply(Message(R"("Card":{"SerialNo":"10000001","CardState":2},)", "00000001", "10000001", t, CachedRver("00000001")));
  station_.Frames();
  db_.Exec("DELETE FROM T_B_Cards WHERE fAccountID = '00000001'");
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  const std::string before = CachedRver("00000001");
  FreezeClock(200000);
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_TRUE(station_.Sys().HasLineContaining("DoUpdateCache 账户[00000001] 无卡 - 不更新"));
  EXPECT_NE(b_.GetEmpCache("00000001")->Get(&TTransCacheData::Name), "新名");
  EXPECT_EQ(CachedRver("00000001"), before);
}

// A station declared the account unusable (its list emptied, its cards
// still cached); the database then retires it. The removal takes the cards
// too and names the main card.
TEST_F(CacheWritersDbTest, RemovalOfAnAccountWithEmptiedListTakesItsCards) {
  const int64_t t = FreezeClock();
  Apply(Message(R"("Acc":{"AccountID":"00000001","State":1},)", "00000001", "10000001", t, CachedRver("00000001")));
  ASSERT_EQ(b_.GetEmpCache("00000001")->CardList().Count(), 0);
  ASSERT_NE(b_.GetCardCache("10000001"), nullptr);
  db_.Exec("UPDATE T_B_Employee SET fCard_State = 3 WHERE fAccountID = '00000001'");
  const int64_t later = FreezeClock(200000);
  b_.UpdateCacheListFromDB();
  EXPECT_EQ(station_.Frames(),
            std::vector<std::string>{"00 {\"cmd\":\"ACC_DEL\",\"stationid\":\"00\",\"timestamp\":" +
                                     std::to_string(later) + ",\"AccountID\":\"00000001\",\"SerialNo\":\"10000001\"}"});
  EXPECT_EQ(b_.GetEmpCache("00000001"), nullptr);
  EXPECT_EQ(b_.GetCardCache("10000001"), nullptr);
}

// Account 50 has two cards. A station changed it 30 s ago; the database's
// change waits out the station's two minutes whichever card it came by.
TEST_F(CacheWritersDbTest, TwoCardAccountKeepsTheStationsGrace) {
  const int64_t t = FreezeClock();
  Apply(Message(BalanceSection("00000050", 5), "00000050", "20000032", t, CachedRver("00000050")));
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000050'");
  FreezeClock(30000);
  b_.UpdateCacheListFromDB();
  EXPECT_TRUE(station_.Frames().empty());
  EXPECT_EQ(b_.GetPurseCache("0000005001")->Get(&TPurseData::Balance), 5 * 10000);
  FreezeClock(121000);
  b_.UpdateCacheListFromDB();
  EXPECT_EQ(station_.Frames().size(), 1u);
}

// A listed card that neither the database nor the card collection knows:
// the account is merged without it, and the sweep goes on to the others.
TEST_F(CacheWritersDbTest, StaleCardListingDoesNotStopTheRefresh) {
  ASSERT_TRUE(b_.DelCardCache("20000032"));
  db_.Exec("DELETE FROM T_B_Cards WHERE fSerialNo = '20000032'");
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID IN ('00000050', '00000001')");
  FreezeClock();
  b_.UpdateCacheListFromDB();
  const std::vector<std::string> frames = station_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].find("\"AccountID\":\"00000050\",\"SerialNo\":\"10000032\""), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find("\"AccountID\":\"00000001\""), std::string::npos) << frames[1];
  EXPECT_EQ(station_.Sys().CountEndingWith("DoUpdateCache 账户[00000050] 卡号[20000032] 不存在 - 跳过"), 1);
  EXPECT_EQ(station_.Sys().CountEndingWith("DoUpdateCache 更新缓存...Finish"), 1);
}

#endif

#if !defined(KIRV_REFRESH_CASES)
// The refresh read today's totals; the day changes and the totals are
// reset before it merges: yesterday's totals are not published today.
TEST_F(CacheWritersDbTest, TotalsReadBeforeTheDayChangeAreNotMergedAfterIt) {
  std::string account;
  for (int i = 0; i < b_.GetPurseCount() && account.empty(); ++i) {
    const TPurseData p = b_.GetPurseByIndex(i)->Snapshot();
    if (p.SumDay.Count > 0 && p.PurseCode == 1) account = p.AccountID;
  }
  ASSERT_FALSE(account.empty()) << "no purse with consumption today";
  const std::string purse_id = MakePurseID(account, 1);
  // The totals as a station would have them, so the database's differ.
  b_.GetPurseCache(purse_id)->Update([](TPurseData& p) { p.SumDay.Count += 1; });
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '" + account + "'");
  FreezeClock();
  PausePoints pauses;
  pauses.Hold("refresh.fetched");
  Worker refresh([&] { b_.UpdateCacheListFromDB(); });
  ASSERT_TRUE(pauses.WaitHeld());
  FreezeClock(24 * 3600 * 1000LL);
  ASSERT_TRUE(b_.ClearTransCacheSumary(false, false, false));
  pauses.Release();
  refresh.Join();
  const std::vector<std::string> frames = station_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].find("Purse01"), std::string::npos) << frames[0];
  EXPECT_EQ(b_.GetPurseCache(purse_id)->Get(&TPurseData::SumDay), RPurseSum{});
}

// Every account, card and purse is held once, every listed record is the
// stored one and every stored card and purse is listed by its account.
void ExpectWholeCache(testing::TestBusiness& b) {
  std::set<std::string> accounts;
  int listed_cards = 0;
  int listed_purses = 0;
  for (int i = 0; i < b.GetEmpCount(); ++i) {
    TTransCachePtr a = b.GetEmpByIndex(i);
    const std::string id = a->Get(&TTransCacheData::AccountID);
    EXPECT_TRUE(accounts.insert(UpperAscii(id)).second) << "account twice: " << id;
    EXPECT_EQ(b.GetEmpCache(id), a) << id;
    for (int c = 0; c < a->CardList().Count(); ++c, ++listed_cards) {
      EXPECT_EQ(b.GetCardCache(a->CardList()[c].text), a->CardList()[c].record) << id;
      EXPECT_EQ(a->CardList()[c].record->Get(&TCardData::AccountID), id);
    }
    for (int p = 0; p < a->PurseList().Count(); ++p, ++listed_purses) {
      const TPursePtr& purse = a->PurseList()[p].record;
      EXPECT_EQ(b.GetPurseCache(purse->Get(&TPurseData::PurseID)), purse) << id;
    }
  }
  EXPECT_EQ(listed_cards, b.GetCardCount());
  EXPECT_EQ(listed_purses, b.GetPurseCount());
}

// Station messages applied while the reload builds its cache aside are
// applied to the new cache too, and nothing is held twice.
TEST_F(CacheWritersDbTest, ReloadKeepsStationChangesMadeWhileItBuilds) {
  const int64_t t = FreezeClock();
  PausePoints pauses;
  pauses.Hold("load.install");
  Worker reload([&] { EXPECT_TRUE(b_.LoadCacheListFromDB()); });
  ASSERT_TRUE(pauses.WaitHeld());
  Apply(Message(BalanceSection("00000001", 77), "00000001", "10000001", t, CachedRver("00000001")));
  Apply(Message("", "00000002", "10000002", t, "", "ACC_ADD"));
  pauses.Release();
  reload.Join();
  EXPECT_EQ(b_.GetPurseCache("0000000101")->Get(&TPurseData::Balance), 77 * 10000);
  EXPECT_EQ(b_.GetEmpCount(), accounts_);
  ExpectWholeCache(b_);
}

// A reload that read its totals before a day reset that happened meanwhile
// holds yesterday's day and meal sums: it is not put in place, the cache the
// service had stays, and the next attempt reads today's.
TEST_F(CacheWritersDbTest, ReloadWhoseTotalsPrecedeADayResetIsNotPutInPlace) {
  FreezeClock();
  int with_day_totals = 0;
  for (int i = 0; i < b_.GetPurseCount(); ++i) with_day_totals += b_.GetPurseByIndex(i)->Snapshot().SumDay.Count > 0;
  ASSERT_GT(with_day_totals, 0) << "no purse with consumption today";
  PausePoints pauses;
  pauses.Hold("load.install");
  Worker reload([&] { EXPECT_FALSE(b_.LoadCacheListFromDB()); });
  ASSERT_TRUE(pauses.WaitHeld());
  FreezeClock(24 * 3600 * 1000LL);
  ASSERT_TRUE(b_.ClearTransCacheSumary(false, false, false));
  pauses.Release();
  reload.Join();
  EXPECT_TRUE(station_.Sys().HasLineContaining("LoadCacheListFromDB 换天 - 汇总日期不符"));
  EXPECT_EQ(b_.GetEmpCount(), accounts_);
  for (int i = 0; i < b_.GetPurseCount(); ++i)
    EXPECT_EQ(b_.GetPurseByIndex(i)->Get(&TPurseData::SumDay), RPurseSum{}) << i;
  EXPECT_TRUE(b_.LoadCacheListFromDB());
}

// Many writers at once on overlapping accounts: stations send balances with
// shuffled stamps on four threads, single card loads and the minute refresh
// run while the database renames accounts, the day changes, and a reload
// builds and takes over in the middle of it all. Afterwards the cache holds
// every account once, each touched account with its newest station balance
// and each untouched one with the database's newest name, and every
// publication names an account the cache holds.
TEST_F(CacheWritersDbTest, StressOfEveryWriterAgainstAModel) {
  const int64_t t = FreezeClock();
  constexpr int kStationAccounts = 24;
  constexpr int kThreads = 4;
  constexpr int kMessagesPerThread = 150;
  auto account_of = [](int i) { return StrFmt("%.8d", i + 1); };
  auto serial_of = [&](const std::string& account) { return b_.GetEmpCache(account)->CardList()[0].text; };
  std::vector<std::string> serials;
  for (int i = 0; i < kStationAccounts; ++i) serials.push_back(serial_of(account_of(i)));

  // The messages: stamps shuffled per thread; balance = stamp offset, so
  // the newest stamp's balance is the largest.
  std::mt19937 random(20261215);
  std::vector<std::vector<std::string>> batches(kThreads);
  std::vector<int> newest(kStationAccounts, 0);
  for (int th = 0; th < kThreads; ++th) {
    for (int m = 0; m < kMessagesPerThread; ++m) {
      const int i = static_cast<int>(random() % kStationAccounts);
      const int offset = 1 + th + kThreads * m;
      newest[static_cast<size_t>(i)] = std::max(newest[static_cast<size_t>(i)], offset);
      const std::string id = account_of(i);
      batches[static_cast<size_t>(th)].push_back(Message(
          BalanceSection(id, offset), id, serials[static_cast<size_t>(i)], t - 100000 + offset, "FFFFFFFFFFFFFFFF"));
    }
    std::shuffle(batches[static_cast<size_t>(th)].begin(), batches[static_cast<size_t>(th)].end(), random);
  }

  PausePoints pauses;
  pauses.Hold("load.install");
  Worker reload([&] { EXPECT_TRUE(b_.LoadCacheListFromDB()); });
  ASSERT_TRUE(pauses.WaitHeld());
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int th = 0; th < kThreads; ++th) {
    workers.push_back(std::make_unique<Worker>([&, th] {
      const auto& batch = batches[static_cast<size_t>(th)];
      for (size_t m = 0; m < batch.size(); ++m) {
        b_.UpdateTransCacheFromZMQ(batch[m]);
        if (th == 0 && m == batch.size() / 3) pauses.Release();  // the reload takes over mid-way
      }
    }));
  }
  // Single card loads of accounts no station touches.
  workers.push_back(std::make_unique<Worker>([&] {
    for (int round = 0; round < 20; ++round) {
      const std::string id = account_of(kStationAccounts + round % 10);
      b_.UpdateTransCacheFromZMQ(Message("", id, serial_of(id), t, "", "ACC_ADD"));
    }
  }));
  // The database renames untouched accounts while the refresh runs.
  std::vector<std::string> renamed;
  for (int i = kStationAccounts + 10; i < kStationAccounts + 30; ++i) renamed.push_back(account_of(i));
  workers.push_back(std::make_unique<Worker>([&] {
    int n = 0;
    for (const std::string& id : renamed)
      db_.Exec("UPDATE T_B_Employee SET fName = '改名" + std::to_string(n++) + "' WHERE fAccountID = '" + id + "'");
  }));
  Worker refresh([&] {
    while (!stop) b_.UpdateCacheListFromDB();
  });
  Worker day([&] { EXPECT_TRUE(b_.ClearTransCacheSumary(true, false, false)); });
  for (auto& w : workers) w->Join();
  reload.Join();
  stop = true;
  refresh.Join();
  day.Join();

  // A last refresh after the database's changes, the stations' changes still
  // within their grace.
  b_.UpdateCacheListFromDB();
  ExpectWholeCache(b_);
  EXPECT_EQ(b_.GetEmpCount(), accounts_);
  for (int i = 0; i < kStationAccounts; ++i) {
    if (newest[static_cast<size_t>(i)] == 0) continue;
    const std::string id = account_of(i);
    EXPECT_EQ(b_.GetPurseCache(MakePurseID(id, 1))->Get(&TPurseData::Balance),
              static_cast<TMoney>(newest[static_cast<size_t>(i)]) * 10000)
        << id;
    EXPECT_EQ(b_.GetEmpCache(id)->Get(&TTransCacheData::LastUpdateTimestamp),
              t - 100000 + newest[static_cast<size_t>(i)])
        << id;
  }
  int n = 0;
  for (const std::string& id : renamed)
    EXPECT_EQ(b_.GetEmpCache(id)->Get(&TTransCacheData::Name), "改名" + std::to_string(n++)) << id;
  for (const std::string& frame : station_.Frames()) {
    const size_t at = frame.rfind("\"AccountID\":\"");
    ASSERT_NE(at, std::string::npos) << frame;
    EXPECT_NE(b_.GetEmpCache(frame.substr(at + 13, 8)), nullptr) << frame;
  }
}

#endif

}  // namespace
}  // namespace kirv
