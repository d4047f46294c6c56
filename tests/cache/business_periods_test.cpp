// The reset of the purses' period totals and the reload notice.
#include <gtest/gtest.h>

#include <string>

#include "cache/business.h"
#include "cache_ops_test_util.h"

namespace kirv {
namespace {

using testing::FreezeClock;
using testing::StationSide;

// Gives four different non-zero members for an n of 1 or more, so a total that was kept can't pass
// for a cleared one or for another period's: Sum(12) is {12, 13, 120000, 130000}.
RPurseSum Sum(int n) { return RPurseSum{n, n + 1, n * 10000, (n + 1) * 10000}; }

// One account with purses 1 and 2, every total and member non-zero.
void Seed(TBusiness& b) {
  TTransCacheData a;
  a.AccountID = "7";
  TTransCacheItem account(a);
  TCardData c;
  c.AccountID = "7";
  c.SerialNo = "S7";
  TCardItem card(c);
  TPurseArr purses;
  for (int code : {1, 2}) {
    TPurseData p;
    p.AccountID = "7";
    p.PurseCode = static_cast<uint8_t>(code);
    // The code goes in as two digits, so the purses get the ids 701 and 702 by which the test
    // fetches them.
    p.PurseID = MakePurseID("7", code);
    p.Balance = 123400;
    p.TransNo = 9;
    p.PutRightCount = 2;
    p.PutRightMoney = 30000;
    // Meals take Sum(1) to Sum(8) and day to year Sum(11) to Sum(14), so no two periods hold the
    // same total and a mix-up of week and month would show.
    for (int m = 0; m < 8; ++m) p.SumMeals[static_cast<size_t>(m)] = Sum(m + 1);
    p.SumDay = Sum(11);
    p.SumWeek = Sum(12);
    p.SumMonth = Sum(13);
    p.SumYear = Sum(14);
    purses[code] = std::make_shared<TPurseSingleItem>(p);
  }
  ASSERT_TRUE(b.AddTransCache("S7", "7", &account, &card, purses, false));
}

TEST(ClearTransCacheSumary, ResetsTheChosenPeriodsOnly) {
  struct Case {
    bool week, month, year;
  };
  // The first case sets no flag at all and shows that meals and day are cleared even then; the
  // others add year alone, week alone and all three.
  for (Case c :
       {Case{false, false, false}, Case{false, false, true}, Case{true, false, false}, Case{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.week << c.month << c.year);
    // Each case needs a freshly seeded cache, because totals cleared by one case would look
    // cleared in the next.
    TBusiness b;
    Seed(b);
    ASSERT_TRUE(b.ClearTransCacheSumary(c.week, c.month, c.year));
    for (const char* id : {"701", "702"}) {
      const TPurseData p = b.GetPurseCache(id)->Snapshot();
      for (const RPurseSum& meal : p.SumMeals) EXPECT_EQ(meal, RPurseSum{});
      EXPECT_EQ(p.SumDay, RPurseSum{});
      EXPECT_EQ(p.SumWeek, c.week ? RPurseSum{} : Sum(12));
      EXPECT_EQ(p.SumMonth, c.month ? RPurseSum{} : Sum(13));
      EXPECT_EQ(p.SumYear, c.year ? RPurseSum{} : Sum(14));
      EXPECT_EQ(p.Balance, 123400);
      EXPECT_EQ(p.TransNo, 9);
      EXPECT_EQ(p.PutRightCount, 2);
      EXPECT_EQ(p.PutRightMoney, 30000);
    }
  }
  TBusiness empty;
  EXPECT_TRUE(empty.ClearTransCacheSumary(true, true, true));
}

TEST(NoticeStationReLoadCache, PublishesTheNoticeAndLogsTheOutcome) {
  StationSide station;
  // With the clock held, the timestamp inside the notice is known beforehand and the frame can be
  // compared as a whole, member order included.
  const int64_t t = FreezeClock();
  TBusiness b;
  ASSERT_TRUE(b.NoticeStationReLoadCache());
  const std::string expected =
      "00 {\"cmd\":\"CACHE_RELOAD\",\"stationid\":\"00\",\"timestamp\":" + std::to_string(t) + "}";
  EXPECT_EQ(station.Frames(), std::vector<std::string>{expected});
  EXPECT_EQ(station.Zmq().CountEndingWith("[重载缓存] Send - 结果[-1] " + expected), 1);

  // A stopped endpoint fails the send; no endpoint at all is no notice and no line.
  station.Pub().Stop();
  // The clock still stands at t, so the failed notice is logged with the same text; the result
  // changes from -1 to 0.
  EXPECT_FALSE(b.NoticeStationReLoadCache());
  EXPECT_EQ(station.Zmq().CountEndingWith("[重载缓存] Send - 结果[0] " + expected), 1);
  testing::ScopedGlobal no_endpoint(GPubServer, nullptr);
  const size_t lines = station.Zmq().Lines().size();
  EXPECT_FALSE(b.NoticeStationReLoadCache());
  EXPECT_EQ(station.Zmq().Lines().size(), lines);
}

TEST(NoticeStationReLoadCache, NoSubscriberStillSucceeds) {
  testing::TestLog zmq("ZeroMQ", false);
  testing::ScopedGlobal zmq_log(GZmqLog, &zmq.Log());
  TPubServer pub;
  pub.SetPort(testing::FreePort());
  ASSERT_TRUE(pub.Start());
  // Declared after pub and so destroyed before it: the global stops pointing at the endpoint
  // before the endpoint goes.
  testing::ScopedGlobal pub_server(GPubServer, &pub);
  const int64_t t = FreezeClock();
  TBusiness b;
  EXPECT_TRUE(b.NoticeStationReLoadCache());
  // The -1 says that the endpoint took the frame, not that a station received it.
  EXPECT_EQ(zmq.CountEndingWith("[重载缓存] Send - 结果[-1] 00 {\"cmd\":\"CACHE_RELOAD\",\"stationid\":\"00\","
                                "\"timestamp\":" +
                                std::to_string(t) + "}"),
            1);
  ServiceClock::Reset();
}

}  // namespace
}  // namespace kirv
