// What the stations are told: one test per fault of issue 26, each failing
// without its fix. Single card loads against newer station changes, the
// grace and removals; frames of multi-card accounts; row versions; a
// refresh merge against a relayed station message; other days' totals; a
// failure during a station message; the reload's loads from the database.
// Races have their interleaving fixed with the cache's pause points; the
// database is a private clone of the development database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "cache/test_points.h"
#include "cache_ops_test_util.h"
#include "cache_test_util.h"
#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/messaging_globals.h"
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

// The value of a top-level member of a frame ("00 {...}") as text.
std::string TopMember(const std::string& frame, const std::string& name) {
  JsonDocument doc;
  if (frame.size() < 3 || !ParseJson(std::string_view(frame).substr(3), doc)) return {};
  std::string value;
  ReadText(doc, name, value);
  return value;
}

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

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreezeClock();
    ASSERT_TRUE(b_.PurseCodes().LoadFromDB());
    ASSERT_TRUE(b_.LoadCacheListFromDB());
  }
  TTransCacheData Cached(const std::string& account) { return b_.GetEmpCache(account)->Snapshot(); }
  TMoney Balance(const std::string& account) {
    return b_.GetPurseCache(MakePurseID(account, 1))->Get(&TPurseData::Balance);
  }

  StationSide station_;
  CloneDb db_;
  testing::TestBusiness b_;
};

// Fault 1. A station paid (balance 90, stamped 5 s ahead of the service's
// clock); the database, behind, renamed the account. An "ACC_ADD" of the
// account's card then brings nothing back: the balance and the stamp stay,
// no frame carries the database's balance, and an older station message is
// still refused.
TEST_F(PublicationTest, SingleCardLoadKeepsANewerStationChange) {
  const int64_t t = FreezeClock();
  const std::string rver = Cached("00000001").Rver;
  ASSERT_TRUE(
      b_.UpdateTransCacheFromZMQ(Message(BalanceSection("00000001", 90), "00000001", "10000001", t + 5000, rver)));
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message("", "00000001", "10000001", t, "", "ACC_ADD")));
  EXPECT_EQ(Balance("00000001"), 90 * 10000);
  EXPECT_EQ(Cached("00000001").LastUpdateTimestamp, t + 5000);
  EXPECT_TRUE(station_.Frames().empty());
  ASSERT_TRUE(
      b_.UpdateTransCacheFromZMQ(Message(BalanceSection("00000001", 40), "00000001", "10000001", t + 4000, rver)));
  EXPECT_EQ(Balance("00000001"), 90 * 10000);
}

// Fault 1. A top-up lands between the load's read and its merge: it stays,
// and nothing stale is published.
TEST_F(PublicationTest, TopUpBetweenTheLoadsReadAndItsMergeStays) {
  const int64_t t = FreezeClock();
  const std::string rver = Cached("00000001").Rver;
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  PausePoints pauses;
  pauses.Hold("card.loaded", "00000001");
  Worker load([&] { b_.UpdateTransCacheFromZMQ(Message("", "00000001", "10000001", t, "", "ACC_ADD")); });
  ASSERT_TRUE(pauses.WaitHeld());
  FreezeClock(1000);
  ASSERT_TRUE(
      b_.UpdateTransCacheFromZMQ(Message(BalanceSection("00000001", 95), "00000001", "10000001", t + 1000, rver)));
  pauses.Release();
  load.Join();
  EXPECT_EQ(Balance("00000001"), 95 * 10000);
  EXPECT_GE(Cached("00000001").LastUpdateTimestamp, t + 1000);
  for (const std::string& frame : station_.Frames()) EXPECT_EQ(frame.find("Purse01"), std::string::npos) << frame;
}

// Fault 1. Within the two minutes after a station's change the load replaces
// nothing; after them it merges the database's change as the refresh would.
TEST_F(PublicationTest, SingleCardLoadKeepsTheStationsGrace) {
  const int64_t t = FreezeClock();
  const std::string rver = Cached("00000001").Rver;
  ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message(BalanceSection("00000001", 90), "00000001", "10000001", t, rver)));
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  FreezeClock(60000);
  ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message("", "00000001", "10000001", t, "", "ACC_ADD")));
  EXPECT_EQ(Cached("00000001").Name, "王伟一");
  EXPECT_EQ(Balance("00000001"), 90 * 10000);
  EXPECT_TRUE(station_.Frames().empty());
  const int64_t later = FreezeClock(121000);
  ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message("", "00000001", "10000001", t, "", "ACC_ADD")));
  EXPECT_EQ(Cached("00000001").Name, "新名");
  EXPECT_EQ(Cached("00000001").LastUpdateTimestamp, later);
  EXPECT_EQ(station_.Frames().size(), 1u);
}

// Fault 1. A card the cache lacks is added even while a station's change is
// within its grace: only the card is published, and the stamp moves on.
TEST_F(PublicationTest, SingleCardLoadAddsTheMissingCardOnly) {
  const int64_t t = FreezeClock();
  const std::string rver = Cached("00000001").Rver;
  ASSERT_TRUE(
      b_.UpdateTransCacheFromZMQ(Message(BalanceSection("00000001", 90), "00000001", "10000001", t + 5000, rver)));
  db_.Exec(
      "INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID, fCardTypeID, fCardTransNo, fCardState, "
      "fCardBatchID, fCreateDate, fLimitDate, fCardDeposit) VALUES ('AB1', 'AB000001', '00000001', 2, 0, 0, 0, "
      "'2024-03-01 08:30:00', '2030-12-31', 20)");
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message("", "00000001", "AB000001", t, "", "ACC_ADD")));
  const std::vector<std::string> frames = station_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].find("\"Acc\""), std::string::npos) << frames[0];
  EXPECT_EQ(frames[0].find("Purse01"), std::string::npos) << frames[0];
  EXPECT_EQ(TopMember(frames[0], "SerialNo"), "AB000001");
  EXPECT_EQ(TopMember(frames[0], "LastUpdateTimestamp"), std::to_string(t + 5001));
  EXPECT_NE(b_.GetCardCache("AB000001"), nullptr);
  EXPECT_EQ(Cached("00000001").Name, "王伟一");
  EXPECT_EQ(Cached("00000001").Rver, rver);
  EXPECT_EQ(Cached("00000001").LastUpdateTimestamp, t + 5001);
}

// Fault 2. The database marks account 50's second card lost: the frame
// names that card, and every frame carries one "Card" section at most.
TEST_F(PublicationTest, SecondCardsChangeIsPublishedUnderItsOwnSerialNumber) {
  db_.Exec("UPDATE T_B_Cards SET fCardState = 2 WHERE fSerialNo = '20000032'");
  db_.Exec("UPDATE T_B_Cards SET fCardTransNo = 9 WHERE fSerialNo = '10000032'");
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000050'");
  FreezeClock();
  b_.UpdateCacheListFromDB();
  const std::vector<std::string> frames = station_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  std::vector<std::string> named;
  for (const std::string& frame : frames) {
    const size_t first = frame.find("\"Card\":");
    ASSERT_NE(first, std::string::npos) << frame;
    EXPECT_EQ(frame.find("\"Card\":", first + 1), std::string::npos) << frame;
    const std::string serial = TopMember(frame, "SerialNo");
    EXPECT_NE(frame.find("\"SerialNo\":\"" + serial + "\"}"), std::string::npos) << frame;
    named.push_back(serial);
  }
  EXPECT_EQ(named, (std::vector<std::string>{"10000032", "20000032"}));
  EXPECT_NE(frames[1].find("\"CardState\":2"), std::string::npos) << frames[1];
}

// Fault 3. Only the row version moved (a save without change): it is
// published, so the stations' next message, carrying it, is taken.
TEST_F(PublicationTest, RowVersionAloneIsPublished) {
  db_.Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000001'");
  const std::string rver = db_.Rver("00000001");
  const int64_t t = FreezeClock(200000);
  b_.UpdateCacheListFromDB();
  const std::vector<std::string> frames = station_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rfind("00 {\"Acc\":{\"Rver\":\"" + rver + "\",\"LastUpdateTimestamp\":" + std::to_string(t) +
                                ",\"AccountID\":\"00000001\"},\"cmd\":\"ACC_UPDATE\"",
                            0),
            0u)
      << frames[0];
  EXPECT_EQ(TopMember(frames[0], "Rver"), rver);
}

// Fault 4. A payment is relayed 30 ms after the refresh began to read and
// applied after the refresh reached the account: it wins, and the stations,
// who received it first, are not told the older merge.
TEST_F(PublicationTest, StationMessageRelayedAfterTheRefreshsReadWins) {
  const int64_t t = FreezeClock();
  const std::string rver = Cached("00000001").Rver;
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  PausePoints pauses;
  pauses.Hold("refresh.fetched");
  Worker refresh([&] { b_.UpdateCacheListFromDB(); });
  ASSERT_TRUE(pauses.WaitHeld());
  FreezeClock(30);
  const std::string payment = Message(BalanceSection("00000001", 77), "00000001", "10000001", t + 30, rver);
  b_.RelayStationMessage("00000001", payment, [&] { station_.Pub().SendString("00 " + payment); });
  pauses.Release();
  refresh.Join();
  ASSERT_TRUE(b_.ApplyRelayedMessages(payment));
  EXPECT_EQ(Balance("00000001"), 77 * 10000);
  EXPECT_EQ(Cached("00000001").LastUpdateTimestamp, t + 30);
  EXPECT_EQ(station_.Frames(), std::vector<std::string>{"00 " + payment});
  EXPECT_EQ(b_.RelayedPending(), 0u);
}

// Fault 4. The merge is stamped with the time its data was read, not with
// the time it was merged: a payment made 10 ms after the read began, by a
// station that already holds the merge's row version, is taken.
TEST_F(PublicationTest, StationMessageStampedAfterTheReadWinsOverTheMerge) {
  const int64_t t = FreezeClock();
  db_.Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  const std::string rver = db_.Rver("00000001");
  PausePoints pauses;
  pauses.Hold("refresh.fetched");
  Worker refresh([&] { b_.UpdateCacheListFromDB(); });
  ASSERT_TRUE(pauses.WaitHeld());
  FreezeClock(30);
  pauses.Release();
  refresh.Join();
  ASSERT_EQ(Cached("00000001").Name, "新名");
  const std::vector<std::string> frames = station_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(TopMember(frames[0], "LastUpdateTimestamp"), std::to_string(t));
  ASSERT_TRUE(
      b_.UpdateTransCacheFromZMQ(Message(BalanceSection("00000001", 66), "00000001", "10000001", t + 10, rver)));
  EXPECT_EQ(Balance("00000001"), 66 * 10000);
  EXPECT_EQ(Cached("00000001").LastUpdateTimestamp, t + 10);
}

// Fault 5. A single card load read the account while it was active; the
// database then retires it and the refresh removes it, publishing
// "ACC_DEL". The load does not bring it back.
TEST_F(PublicationTest, StaleSingleCardLoadDoesNotBringBackARemovedAccount) {
  FreezeClock();
  PausePoints pauses;
  pauses.Hold("card.loaded", "00000001");
  Worker load([&] { b_.LoadCacheFromDBBySerialno("10000001", false); });
  ASSERT_TRUE(pauses.WaitHeld());
  db_.Exec("UPDATE T_B_Employee SET fCard_State = 3 WHERE fAccountID = '00000001'");
  b_.UpdateCacheListFromDB();
  ASSERT_EQ(b_.GetEmpCache("00000001"), nullptr);
  pauses.Release();
  load.Join();
  EXPECT_EQ(b_.GetEmpCache("00000001"), nullptr);
  EXPECT_EQ(b_.GetCardCache("10000001"), nullptr);
  const std::vector<std::string> frames = station_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(TopMember(frames[0], "cmd"), "ACC_DEL");
}

// Fault 6. A message stamped before midnight is applied after the day's
// reset: its balance is taken, yesterday's totals are not.
TEST_F(PublicationTest, YesterdaysTotalsDoNotComeBackThroughAStationMessage) {
  const int64_t t = FreezeClock();
  const std::string rver = Cached("00000001").Rver;
  FreezeClock(24 * 3600 * 1000LL);
  ASSERT_TRUE(b_.ClearTransCacheSumary(false, false, false));
  const std::string section =
      StrFmt(R"("Purse01":{"PurseID":"%s","PurseCode":"1","Balance":33,"fcount_d":5,"famount_d":12,"fcount1":2},)",
             MakePurseID("00000001", 1).c_str());
  ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message(section, "00000001", "10000001", t + 1000, rver)));
  const TPurseData purse = b_.GetPurseCache(MakePurseID("00000001", 1))->Snapshot();
  EXPECT_EQ(purse.Balance, 33 * 10000);
  EXPECT_EQ(purse.SumDay, RPurseSum{});
  EXPECT_EQ(purse.SumMeals[0], RPurseSum{});
  // Today's message brings today's totals.
  ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message(section, "00000001", "10000001", t + 24 * 3600 * 1000LL, rver)));
  EXPECT_EQ(b_.GetPurseCache(MakePurseID("00000001", 1))->Get(&TPurseData::SumDay).Count, 5);
}

// Fault 8. A failure while a station message is applied is logged and
// reported as a failure.
TEST_F(PublicationTest, FailureDuringAStationMessageIsReported) {
  const int64_t t = FreezeClock();
  SetCachePauseHandler([](std::string_view point, std::string_view) {
    if (point == "station.apply") throw std::runtime_error("injected");
  });
  const bool result = b_.UpdateTransCacheFromZMQ(
      Message(BalanceSection("00000001", 12), "00000001", "10000001", t, Cached("00000001").Rver));
  SetCachePauseHandler({});
  EXPECT_FALSE(result);
  EXPECT_EQ(station_.Sys().CountEndingWith(
                "UpdateTransCacheFromZMQ Err - injected - " +
                Message(BalanceSection("00000001", 12), "00000001", "10000001", t, Cached("00000001").Rver)),
            1);
}

// Fault 9. The reload applies again what stations sent while it built; an
// "ACC_ADD" among them is loaded from the database after the writers'
// barrier has opened: another account's message does not wait for it.
TEST_F(PublicationTest, ReloadLoadsReplayedAddsWithTheBarrierOpen) {
  const int64_t t = FreezeClock();
  // The reload waits before it puts its cache in place; once let go, the
  // load it replays waits after its read.
  std::mutex lock;
  std::condition_variable changed;
  bool install_reached = false, install_go = false, load_held = false, load_go = false;
  SetCachePauseHandler([&](std::string_view point, std::string_view account) {
    std::unique_lock g(lock);
    if (point == "load.install") {
      install_reached = true;
      changed.notify_all();
      changed.wait(g, [&] { return install_go; });
    } else if (point == "card.loaded" && account == "00000002" && install_go && !load_held) {
      load_held = true;
      changed.notify_all();
      changed.wait(g, [&] { return load_go; });
    }
  });
  struct Unhook {
    std::mutex& lock;
    std::condition_variable& changed;
    bool& install_go;
    bool& load_go;
    ~Unhook() {
      {
        std::lock_guard g(lock);
        install_go = load_go = true;
      }
      changed.notify_all();
    }
  };
  {
    Unhook unhook{lock, changed, install_go, load_go};
    Worker reload([&] { EXPECT_TRUE(b_.LoadCacheListFromDB()); });
    {
      std::unique_lock g(lock);
      ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(10), [&] { return install_reached; }));
    }
    ASSERT_TRUE(b_.UpdateTransCacheFromZMQ(Message("", "00000002", "10000002", t, "", "ACC_ADD")));
    {
      std::unique_lock g(lock);
      install_go = true;
      changed.notify_all();
      ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(10), [&] { return load_held; }));
    }
    Worker other([&] {
      EXPECT_TRUE(b_.UpdateTransCacheFromZMQ(
          Message(BalanceSection("00000003", 8), "00000003", "10000003", t + 1, Cached("00000003").Rver)));
    });
    EXPECT_TRUE(PausePoints::WaitUntil([&] { return other.Done(); }));
    {
      std::lock_guard g(lock);
      load_go = true;
    }
    changed.notify_all();
    reload.Join();
    other.Join();
  }
  SetCachePauseHandler({});
  EXPECT_EQ(Balance("00000003"), 8 * 10000);
}

// Issue 27. A load of a card asked for while one of the same card reads
// does not read beside it: the reading one reads once more afterwards.
TEST_F(PublicationTest, LoadsOfOneCardAreCoalesced) {
  const int64_t t = FreezeClock();
  PausePoints pauses;
  pauses.Hold("card.loaded", "00000001");
  Worker first([&] { EXPECT_TRUE(b_.UpdateTransCacheFromZMQ(Message("", "00000001", "10000001", t, "", "ACC_ADD"))); });
  ASSERT_TRUE(pauses.WaitHeld());
  EXPECT_TRUE(b_.UpdateTransCacheFromZMQ(Message("", "00000001", "10000001", t, "", "ACC_ADD")));
  EXPECT_EQ(pauses.Reached("card.read", "10000001"), 1);
  pauses.Release();
  first.Join();
  EXPECT_EQ(pauses.Reached("card.read", "10000001"), 2);
}

}  // namespace
}  // namespace kirv
