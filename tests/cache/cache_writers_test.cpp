// The cache's writers meeting on one account: station messages against each
// other, against a refresh merge, a single card load and the reload, each
// interleaving chosen with the cache's pause points. Against a private copy
// of the development database where the database takes part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/business.h"
#include "cache/message_sections.h"
#include "cache/purse_codes.h"
#include "cache/test_points.h"
#include "cache_ops_test_util.h"
#include "cache_test_util.h"
#include "common/text.h"
#include "messaging/message_json.h"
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

// A station as the model test runs it: every frame it receives applied by
// the rules the cache applies station messages by. Where a real station
// would reload a card or purse it lacks from the database, the model takes
// the frame's section (a card or purse new to the cache is published whole).
class ModelStation {
 public:
  struct Account {
    std::string rver;
    int64_t stamp = 0;
    std::string name;
    std::map<int, TMoney> balances;  // by purse code
    std::set<std::string> cards;     // usable cards, upper case
  };

  // Starts from what the cache holds (the stations loaded the same data).
  explicit ModelStation(testing::TestBusiness& b) {
    for (int i = 0; i < b.GetEmpCount(); ++i) {
      TTransCachePtr a = b.GetEmpByIndex(i);
      const TTransCacheData d = a->Snapshot();
      Account& m = accounts_[d.AccountID];
      m.rver = d.Rver;
      m.stamp = d.LastUpdateTimestamp;
      m.name = d.Name;
      for (int c = 0; c < a->CardList().Count(); ++c)
        if (a->CardList()[c].record->Get(&TCardData::CardState) == 0) m.cards.insert(UpperAscii(a->CardList()[c].text));
      for (int p = 0; p < a->PurseList().Count(); ++p) {
        const TPurseData purse = a->PurseList()[p].record->Snapshot();
        m.balances[purse.PurseCode] = purse.Balance;
      }
    }
  }

  // One frame as published ("00 " and the message).
  void Apply(const std::string& frame) {
    JsonDocument msg;
    ASSERT_TRUE(frame.size() > 3 && ParseJson(std::string_view(frame).substr(3), msg)) << frame;
    std::string cmd, account_id, serial, rver, station;
    int64_t stamp = 0;
    ReadText(msg, "cmd", cmd);
    ReadText(msg, "AccountID", account_id);
    ReadText(msg, "SerialNo", serial);
    ReadText(msg, "Rver", rver);
    ReadText(msg, "stationid", station);
    ReadInt64(msg, "LastUpdateTimestamp", stamp);
    const bool own = station == "00";
    if (cmd == "ACC_DEL") {
      accounts_.erase(account_id);
      deleted_.insert(account_id);
      return;
    }
    if (cmd != "ACC_UPDATE") return;  // a station's "ACC_ADD": the cache's load says what follows
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) return;  // reloaded from the database: retired there
    Account& a = it->second;
    if (own) {
      // What the service publishes for an account never goes back in time.
      EXPECT_GT(stamp, last_own_[account_id]) << frame;
      last_own_[account_id] = stamp;
    }
    if (!(rver.compare(a.rver) >= 0 && stamp > a.stamp)) {
      if (own)
        ADD_FAILURE() << "a station refuses the service's frame (stamp " << a.stamp << ", version " << a.rver
                      << "): " << frame;
      return;
    }
    if (const JsonValue* acc = FindMember(msg, "Acc")) {
      ReadString(*acc, "Name", a.name);
      ReadString(*acc, "Rver", a.rver);
    }
    int cards = 0;
    for (auto m = msg.MemberBegin(); m != msg.MemberEnd(); ++m)
      if (std::string_view(m->name.GetString(), m->name.GetStringLength()) == "Card") ++cards;
    EXPECT_LE(cards, 1) << frame;
    if (const JsonValue* card = FindMember(msg, "Card")) {
      std::string section_serial;
      ReadText(*card, "SerialNo", section_serial);
      EXPECT_EQ(section_serial, serial) << "a frame's card section names another card: " << frame;
      int64_t state = 0;
      ReadInt64(*card, "CardState", state);
      if (state != 0) {
        a.cards.erase(UpperAscii(serial));
      } else {
        a.cards.insert(UpperAscii(serial));
      }
    }
    for (int code = 1; code <= 10; ++code) {
      const JsonValue* purse = FindMember(msg, PurseSectionName(code));
      if (purse == nullptr) continue;
      TMoney balance = 0;
      if (ReadAmount(*purse, "Balance", balance)) a.balances[code] = balance;
    }
    a.stamp = stamp;
  }

  const std::map<std::string, Account>& Accounts() const { return accounts_; }
  bool Deleted(const std::string& account) const { return deleted_.count(account) > 0; }

 private:
  std::map<std::string, Account> accounts_;
  std::set<std::string> deleted_;
  std::map<std::string, int64_t> last_own_;
};

// Every kind of writer on the same accounts, as a site runs them: stations
// send balances with shuffled stamps, "ACC_ADD"s and lost cards, relayed as
// the relay does (published, left in the cache's queue, applied by job
// threads); single card loads; the database renames accounts, changes
// balances, marks cards lost, saves rows unchanged (each a new row version)
// and retires two accounts, while the refresh runs; the day is reset; a
// reload builds and takes over at the start. The service's clock moves past
// the two minutes' grace during the run. Afterwards the cache holds every
// account once, the quiet accounts (no database change) their newest station
// balance, every account the database's name and row version, every card the
// database's state; every removed account got its "ACC_DEL"; and a station
// that applied every frame it received ends with the cache's accounts, cards,
// balances and row versions, never having refused a frame of the service's.
TEST_F(CacheWritersDbTest, StressOfEveryWriterAgainstAModel) {
  ASSERT_FALSE(HasFailure()) << "the station side did not start";
  FreezeClock();
  constexpr int kQuiet = 6;  // accounts 1-6: no database change
  std::vector<std::string> ids;
  for (int i = 1; i <= 20; ++i) ids.push_back(StrFmt("%.8d", i));
  ids.push_back("00000050");
  const std::vector<std::string> removed{"00000019", "00000020"};
  std::map<std::string, std::vector<std::string>> serials;
  for (const std::string& id : ids) {
    TTransCachePtr a = b_.GetEmpCache(id);
    ASSERT_NE(a, nullptr) << id;
    for (int c = 0; c < a->CardList().Count(); ++c) serials[id].push_back(a->CardList()[c].text);
  }
  ASSERT_EQ(serials["00000050"].size(), 2u);
  ModelStation model(b_);

  // What a station subscribed from the start receives, in order.
  std::vector<std::string> frames;
  std::atomic<bool> end_seen{false};
  Worker subscriber([&] {
    for (int idle = 0; !end_seen && idle < 300;) {
      std::vector<std::string> got = station_.Frames();
      if (got.empty()) ++idle;
      for (std::string& f : got) {
        if (f == "99 END") {
          end_seen = true;
        } else {
          frames.push_back(std::move(f));
        }
      }
    }
  });

  // The reload waits before it takes over; the writers are slowed at their
  // pause points by random short waits, and a quarter of the single card
  // loads by a long one after their read, so that they meet one another.
  std::mutex install_lock;
  std::condition_variable install_changed;
  bool install_reached = false, install_go = false;
  std::atomic<uint32_t> jitter_seed{1};
  const std::set<std::string> retired(removed.begin(), removed.end());
  SetCachePauseHandler([&](std::string_view point, std::string_view account) {
    if (point == "load.install") {
      std::unique_lock g(install_lock);
      install_reached = true;
      install_changed.notify_all();
      install_changed.wait(g, [&] { return install_go; });
      return;
    }
    const uint32_t r = jitter_seed.fetch_add(2654435761u) * 2246822519u >> 8;
    if (point == "card.loaded") {
      // A load of a retired account is slow: it meets the removal.
      const bool slow = retired.count(std::string(account)) > 0;
      std::this_thread::sleep_for(std::chrono::microseconds(slow ? 250000 : r % 2000));
    } else if (point == "merge.read" || point == "station.decided" || point == "card.read") {
      std::this_thread::sleep_for(std::chrono::microseconds(r % 500));
    }
  });
  struct ClearHandler {
    ~ClearHandler() { SetCachePauseHandler({}); }
  } clear_handler;

  // The relay: the frame leaves and the message waits in the cache's queue;
  // job threads apply it a little later, as the pool does.
  std::mutex jobs_lock;
  std::condition_variable jobs_changed;
  std::deque<std::string> jobs;
  std::atomic<int> stations_running{0};
  auto relay = [&](const std::string& account, const std::string& message) {
    b_.RelayStationMessage(account, message, [&] { station_.Pub().SendString("00 " + message); });
    std::lock_guard g(jobs_lock);
    jobs.push_back(message);
    jobs_changed.notify_one();
  };
  std::atomic<bool> day_reset{false};
  std::atomic<int> yesterdays_totals{0};
  std::vector<std::unique_ptr<Worker>> job_threads;
  for (int j = 0; j < 4; ++j) {
    job_threads.push_back(std::make_unique<Worker>([&] {
      for (;;) {
        std::string message;
        {
          std::unique_lock g(jobs_lock);
          jobs_changed.wait_for(g, std::chrono::milliseconds(20));
          if (jobs.empty()) {
            if (stations_running == 0) return;
            continue;
          }
          message = std::move(jobs.front());
          jobs.pop_front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b_.ApplyRelayedMessages(message);
        // After the day's reset no purse holds yesterday's totals, whatever
        // was sent before midnight and applied after it.
        if (day_reset) {
          const size_t at = message.find("\"AccountID\":\"");
          if (TPursePtr purse = b_.GetPurseCache(MakePurseID(message.substr(at + 13, 8), 1))) {
            if (purse->Get(&TPurseData::SumDay).Count == 1001) ++yesterdays_totals;
          }
        }
      }
    }));
  }

  // The clock: from 20:00, twenty seconds per step while the writers run,
  // so that the stations' changes of an account leave their grace now and
  // then; past midnight only once the reload has taken over.
  std::atomic<int> phase{0};  // 1 once the reload has taken over
  std::atomic<bool> stop{false};
  const int64_t ten = FreezeClock();
  const int64_t midnight = ten + 14 * 3600 * 1000LL;
  std::atomic<int64_t> clock_offset{10 * 3600 * 1000LL};
  FreezeClock(clock_offset);
  Worker clock([&] {
    while (!stop && clock_offset < 22 * 3600 * 1000LL) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      if (phase == 0 && ten + clock_offset + 20000 >= midnight - 60000) continue;
      clock_offset += 20000;
      FreezeClock(clock_offset);
    }
  });

  // The stations. Stamps around the service's clock, shuffled, each unique;
  // balance = a count, so the newest stamp's balance is known; the day's
  // count of consumptions names the day of the stamp (1001 before midnight,
  // 1002 after). The busy accounts hear from stations only before midnight.
  std::mutex stamps_lock;
  std::set<int64_t> used_stamps;
  std::map<std::string, std::pair<int64_t, int>> newest;  // quiet accounts: stamp, balance
  std::atomic<int> sent{0};
  constexpr int kStations = 3;
  constexpr int kMessagesPerStation = 160;
  std::vector<std::unique_ptr<Worker>> station_threads;
  stations_running = kStations;
  for (int st = 0; st < kStations; ++st) {
    station_threads.push_back(std::make_unique<Worker>([&, st] {
      std::mt19937 random(20270103 + st);
      for (int m = 0; m < kMessagesPerStation; ++m) {
        // Most of the traffic on the quiet accounts: a busy account's station
        // changes leave room for the database's.
        const bool after_midnight = GetTimestampMs() >= midnight - 1000;
        const size_t which =
            random() % 4 != 0 || after_midnight ? random() % kQuiet : kQuiet + random() % (ids.size() - kQuiet);
        const std::string& id = ids[which];
        const bool quiet = which < static_cast<size_t>(kQuiet);
        const int kind = static_cast<int>(random() % 20);
        TTransCachePtr cached = b_.GetEmpCache(id);
        const std::string rver = cached != nullptr ? cached->Get(&TTransCacheData::Rver) : std::string();
        const std::vector<std::string>& cards = serials[id];
        const std::string& serial = cards[random() % cards.size()];
        int64_t stamp = 0;
        int balance = 0;
        {
          std::lock_guard g(stamps_lock);
          do {
            stamp = GetTimestampMs() + static_cast<int64_t>(random() % 601) - 300;
          } while (!used_stamps.insert(stamp).second);
          balance = ++sent;
        }
        std::string message;
        if (kind < 2) {
          message = Message("", id, serial, stamp, "", "ACC_ADD");
        } else if (kind == 2 && !quiet && phase == 1) {
          message =
              Message(StrFmt(R"("Card":{"SerialNo":"%s","CardState":2},)", serial.c_str()), id, serial, stamp, rver);
        } else {
          message = Message(StrFmt(R"("Purse01":{"PurseID":"%s","PurseCode":"1","Balance":%d,"fcount_d":%d},)",
                                   MakePurseID(id, 1).c_str(), balance, stamp < midnight ? 1001 : 1002),
                            id, cards[0], stamp, rver);
          if (quiet) {
            std::lock_guard g(stamps_lock);
            auto& n = newest[id];
            if (stamp > n.first) n = {stamp, balance};
          }
        }
        relay(id, message);
        // A few seconds of traffic once the reload has taken over.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase == 1 ? 15 : 1));
      }
      --stations_running;
    }));
  }

  // The reload builds at the start and takes over while the stations send.
  {
    Worker reload([&] { EXPECT_TRUE(b_.LoadCacheListFromDB()); });
    {
      std::unique_lock g(install_lock);
      EXPECT_TRUE(install_changed.wait_for(g, std::chrono::seconds(30), [&] { return install_reached; }));
    }
    EXPECT_TRUE(PausePoints::WaitUntil([&] { return sent >= 60; }));
    {
      std::lock_guard g(install_lock);
      install_go = true;
    }
    install_changed.notify_all();
  }
  phase = 1;

  // Single card loads of the same accounts.
  Worker loads([&] {
    std::mt19937 random(7);
    for (int n = 0; n < 60 && stations_running > 0; ++n) {
      const std::string& id = ids[random() % ids.size()];
      const std::vector<std::string>& cards = serials[id];
      b_.LoadCacheFromDBBySerialno(cards[random() % cards.size()], false);
    }
  });
  // Loads of the accounts the database retires, one after the other until
  // the stations stop: one of them reads the account before it is retired
  // and would store it after the refresh removed it.
  std::atomic<bool> retired_done{false};
  std::vector<std::unique_ptr<Worker>> stale_loads;
  for (const std::string& r : removed) {
    stale_loads.push_back(std::make_unique<Worker>([&, r] {
      // Until a few loads after the refresh removed it.
      for (int after = 0, n = 0; after < 3 && !stop && n < 200; ++n) {
        b_.LoadCacheFromDBBySerialno(serials[r].front(), false);
        if (retired_done && b_.GetEmpCache(r) == nullptr) ++after;
      }
    }));
  }
  // The database, as a site's: every change of an account's row gives it a
  // new row version.
  std::map<std::string, std::string> names;
  std::atomic<int> db_ops{0};
  std::string busy;
  for (size_t i = kQuiet; i < ids.size(); ++i)
    if (std::find(removed.begin(), removed.end(), ids[i]) == removed.end())
      busy += (busy.empty() ? "'" : ",'") + ids[i] + "'";
  Worker database([&] {
    std::mt19937 random(11);
    for (int n = 0; n < 40 || (stations_running > 0 && n < 1000); ++n) {
      const std::string& id = ids[static_cast<size_t>(kQuiet) + random() % (ids.size() - kQuiet - removed.size())];
      switch (n % 5) {
        case 0:
          names[id] = "改名" + std::to_string(n);
          db_.Exec("UPDATE T_B_Employee SET fName = '" + names[id] + "' WHERE fAccountID = '" + id + "'");
          break;
        case 1:
          db_.Exec(StrFmt("UPDATE T_B_Purses SET fBalance = %d WHERE fPurseID = '%s'", 5000 + n,
                          MakePurseID(id, 1).c_str()));
          db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '" + id + "'");
          break;
        case 2:
          // A save of every busy account without change: new row versions only.
          db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID IN (" + busy + ")");
          break;
        case 3:
          if (n == 3 || n == 18) {
            const std::string serial = n == 3 ? "20000032" : serials[id].front();
            const std::string owner = n == 3 ? "00000050" : id;
            db_.Exec("UPDATE T_B_Cards SET fCardState = 2 WHERE fSerialNo = '" + serial + "'");
            db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '" + owner + "'");
          }
          break;
        default:
          if (n == 4) {
            for (const std::string& r : removed)
              db_.Exec("UPDATE T_B_Employee SET fCard_State = 3 WHERE fAccountID = '" + r + "'");
            retired_done = true;
          }
          break;
      }
      ++db_ops;
    }
  });
  std::atomic<int> refresh_runs{0};
  Worker refresh([&] {
    while (!stop) {
      b_.UpdateCacheListFromDB();
      ++refresh_runs;
    }
  });
  // The day change, as the task thread makes it at its first pass after
  // midnight.
  Worker day([&] {
    while (GetTimestampMs() < midnight && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(b_.ClearTransCacheSumary(true, false, false));
    day_reset = true;
  });

  for (auto& w : station_threads) w->Join();
  for (auto& w : job_threads) w->Join();
  loads.Join();
  for (auto& w : stale_loads) w->Join();
  database.Join();
  day.Join();
  stop = true;
  refresh.Join();
  clock.Join();

  SetCachePauseHandler({});
  // A last refresh once every station change is past its grace.
  FreezeClock(clock_offset + 600000);
  EXPECT_GT(ten + clock_offset, midnight + 600000) << "the clock did not pass midnight well before the end";
  // Yesterday's totals, sent before midnight and applied after the reset,
  // were not taken.
  EXPECT_EQ(yesterdays_totals, 0);
  for (int i = 0; i < b_.GetPurseCount(); ++i) {
    const TPurseData purse = b_.GetPurseByIndex(i)->Snapshot();
    EXPECT_NE(purse.SumDay.Count, 1001) << purse.PurseID;
  }
  b_.UpdateCacheListFromDB();
  EXPECT_EQ(b_.RelayedPending(), 0u);
  station_.Pub().SendString("99 END");
  subscriber.Join();
  ASSERT_TRUE(end_seen);

  ExpectWholeCache(b_);
  EXPECT_EQ(b_.GetEmpCount(), accounts_ - static_cast<int>(removed.size()));
  for (const std::string& r : removed) EXPECT_EQ(b_.GetEmpCache(r), nullptr) << r;
  // The quiet accounts: the newest station balance and stamp.
  for (const auto& [id, n] : newest) {
    EXPECT_EQ(b_.GetPurseCache(MakePurseID(id, 1))->Get(&TPurseData::Balance), static_cast<TMoney>(n.second) * 10000)
        << id;
    EXPECT_EQ(b_.GetEmpCache(id)->Get(&TTransCacheData::LastUpdateTimestamp), n.first) << id;
  }
  // The database's names, row versions and card states.
  for (const std::string& id : ids) {
    TTransCachePtr a = b_.GetEmpCache(id);
    if (a == nullptr) continue;
    EXPECT_EQ(a->Get(&TTransCacheData::Rver), db_.Rver(id)) << id;
    if (names.count(id)) {
      EXPECT_EQ(a->Get(&TTransCacheData::Name), names[id]) << id;
    }
    TResultTable cards;
    ASSERT_TRUE(db_.Pool().SQLQuery("SELECT fSerialNo, fCardState FROM T_B_Cards WHERE fAccountID = '" + id + "'",
                                    cards, false));
    for (int row = 0; row < cards.RecordCount(); ++row) {
      TCardPtr card = b_.GetCardCache(cards.AsString(row, 0));
      if (card != nullptr) {
        EXPECT_EQ(std::to_string(card->Get(&TCardData::CardState)), cards.AsString(row, 1)) << id;
      }
    }
  }

  // The run met what it is about: the service published merges, loads and
  // removals among the stations' messages.
  int own = 0, with_card = 0, merged_acc = 0;
  for (const std::string& frame : frames) {
    if (frame.find("\"stationid\":\"00\"") == std::string::npos) continue;
    ++own;
    if (frame.find("\"Card\":") != std::string::npos) ++with_card;
    if (frame.find("\"Acc\":") != std::string::npos) ++merged_acc;
  }
  std::printf(
      "frames %zu, the service's %d (with a card %d, with an account section %d), clock +%lld ms, %d refresh runs, %d "
      "changes in the database\n",
      frames.size(), own, with_card, merged_acc, static_cast<long long>(clock_offset.load()), refresh_runs.load(),
      db_ops.load());
  EXPECT_GT(with_card, 0);
  EXPECT_GT(merged_acc, 0);

  // The station's view, frame by frame.
  for (const std::string& frame : frames) {
    model.Apply(frame);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // One "ACC_DEL" for each retired account: none was brought back meanwhile.
  for (const std::string& r : removed) {
    int dels = 0;
    for (const std::string& frame : frames)
      if (frame.find("\"cmd\":\"ACC_DEL\"") != std::string::npos &&
          frame.find("\"AccountID\":\"" + r + "\"") != std::string::npos)
        ++dels;
    EXPECT_EQ(dels, 1) << "ACC_DEL for " << r;
  }
  EXPECT_EQ(model.Accounts().size(), static_cast<size_t>(b_.GetEmpCount()));
  for (const auto& [id, m] : model.Accounts()) {
    TTransCachePtr a = b_.GetEmpCache(id);
    ASSERT_NE(a, nullptr) << id;
    const TTransCacheData d = a->Snapshot();
    EXPECT_EQ(m.rver, d.Rver) << id;
    EXPECT_EQ(m.name, d.Name) << id;
    std::set<std::string> usable;
    for (int c = 0; c < a->CardList().Count(); ++c)
      if (a->CardList()[c].record->Get(&TCardData::CardState) == 0) usable.insert(UpperAscii(a->CardList()[c].text));
    EXPECT_EQ(m.cards, usable) << id;
    std::map<int, TMoney> balances;
    for (int p = 0; p < a->PurseList().Count(); ++p) {
      const TPurseData purse = a->PurseList()[p].record->Snapshot();
      balances[purse.PurseCode] = purse.Balance;
    }
    EXPECT_EQ(m.balances, balances) << id;
  }
}

#endif

}  // namespace
}  // namespace kirv
