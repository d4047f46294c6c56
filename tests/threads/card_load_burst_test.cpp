// A burst of "ACC_ADD" from a station, from outside: real PUSH and SUB
// sockets, the relay thread, the job pool and a cache loaded from a private
// copy of the development database. The single card loads it asks for are
// coalesced per card and bounded in number at once, so the pool's
// connections stay free for the refresh running meanwhile: no statement is
// refused for want of a connection (issue 27).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "messaging/messaging_globals.h"
#include "tests/cache/cache_ops_test_util.h"
#include "tests/support/devdb.h"
#include "tests/support/process_objects.h"
#include "tests/support/wait_until.h"
#include "tests/support/zmq_station.h"
#include "threads/background_jobs.h"
#include "threads/relay_thread.h"

extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }

namespace kirv {
namespace {

using testing::FreePort;
using testing::StationSocket;
using testing::TestLog;

TEST(CardLoadBurst, ThreeThousandAddsLeaveThePoolToTheRefresh) {
  TestLog sql_log("SQL");  // GSqlLog: the pool's refusals
  TestLog sys_log("SYS", false);
  testing::ScopedGlobal sys_installed(GSysLog, &sys_log.Log());
  testing::CloneDb db;
  TStations stations;
  TPullServer pull;
  TPubServer pub;
  pull.SetPort(FreePort());
  pub.SetPort(FreePort());
  ASSERT_TRUE(pull.Start());
  ASSERT_TRUE(pub.Start());
  testing::TestProcessObjects messaging;
  messaging.Install(GStations, &stations).Install(GPullServer, &pull).Install(GPubServer, &pub);
  CreateWorkers();
  auto business = std::make_unique<TBusiness>();
  ASSERT_TRUE(business->PurseCodes().LoadFromDB());
  ASSERT_TRUE(business->LoadCacheListFromDB());
  testing::ScopedGlobal business_installed(GBusiness, business.get());
  std::vector<std::string> serials;
  std::vector<std::string> accounts;
  for (int i = 0; i < business->GetCardCount(); ++i) {
    const TCardData card = business->GetCardByIndex(i)->Snapshot();
    serials.push_back(card.SerialNo);
    accounts.push_back(card.AccountID);
  }
  ASSERT_GT(serials.size(), 1000u);
  {
    auto relay = StartThread<TZeroMQThread>(false);
    StationSocket push(ZMQ_PUSH, pull.Port());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The refresh runs while the burst is applied.
    std::atomic<bool> stop{false};
    std::atomic<int> refreshes{0};
    std::thread refresh([&] {
      while (!stop) {
        GBusiness->UpdateCacheListFromDB();
        ++refreshes;
      }
    });
    constexpr int kAdds = 3000;
    for (int i = 0; i < kAdds; ++i) {
      const size_t k = static_cast<size_t>(i) % serials.size();
      push.Send(StrFmt(
          R"({"cmd":"ACC_ADD","stationid":"03","timestamp":%lld,"AccountID":"%s","SerialNo":"%s","LastUpdateTimestamp":%lld,"Rver":""})",
          static_cast<long long>(GetTimestampMs()), accounts[k].c_str(), serials[k].c_str(),
          static_cast<long long>(GetTimestampMs())));
    }
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          return relay->ForwardCount() >= kAdds && GWorkers->PendingCount(kUpdateCacheFromZMQKind) == 0 &&
                 GBusiness->RelayedPending() == 0;
        },
        std::chrono::seconds(120)));
    // Once the last job has finished too.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int during = refreshes;
    stop = true;
    refresh.join();
    EXPECT_GT(during, 0);
  }
  int refused = 0;
  for (const std::string& line : sql_log.Lines())
    if (line.find("All pooled connections in use") != std::string::npos) ++refused;
  std::printf("refused for want of a connection: %d\n", refused);
  EXPECT_EQ(refused, 0);
  EXPECT_GT(sys_log.CountEndingWith("DoUpdateCache 更新缓存...Finish"), 0);
  FreeWorkers();
}

}  // namespace
}  // namespace kirv
