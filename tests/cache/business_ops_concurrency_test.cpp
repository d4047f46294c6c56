// A full reload, the minute refresh, the period reset, the reload notice and
// station-style edits run on the cache at the same time, against the
// development database and a real PUB endpoint. The ThreadSanitizer build
// runs this test: it must stay free of data races and lock-order inversions,
// and the cache must come out whole.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "cache_ops_test_util.h"

// libzmq's own internals are not instrumented; their races are not ours.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }

namespace kirv {
namespace {

TEST(CacheOperations, LoadRefreshResetAndStationEditsRunTogether) {
  testing::TestLog sys("System", false);
  testing::TestLog zmq("ZeroMQ", false);
  testing::ScopedGlobal sys_log(GSysLog, &sys.Log());
  testing::ScopedGlobal zmq_log(GZmqLog, &zmq.Log());
  TPubServer pub;
  pub.SetPort(testing::FreePort());
  ASSERT_TRUE(pub.Start());
  testing::ScopedGlobal pub_server(GPubServer, &pub);
  TSQLConnPool pool(testing::DevDb::Config(), TSQLConnPool::Timing{});
  testing::ScopedGlobal sql_pool(GSQLPool, &pool);

  TBusiness b;
  ASSERT_TRUE(b.PurseCodes().LoadFromDB());
  ASSERT_TRUE(b.LoadCacheListFromDB());
  const int accounts = b.GetEmpCount();
  const int cards = b.GetCardCount();
  const int purses = b.GetPurseCount();
  ASSERT_GT(accounts, 1000);

  std::atomic<bool> done{false};
  std::atomic<int> loads_ok{0};
  std::atomic<int> refreshes{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {  // the cache reload task
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      b.FreeAllTransCache();
      loads_ok += b.LoadCacheListFromDB();
      b.NoticeStationReLoadCache();
    }
    done = true;
  });
  threads.emplace_back([&] {  // the refresh job
    while (!done) {
      b.UpdateCacheListFromDB();
      ++refreshes;
    }
  });
  threads.emplace_back([&] {  // the day change
    while (!done) {
      b.ClearTransCacheSumary(true, true, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int worker = 0; worker < 2; ++worker) {
    threads.emplace_back([&, worker] {  // station messages applied by the job pool
      std::mt19937 random(static_cast<unsigned>(worker + 1));
      while (!done) {
        const int count = b.GetEmpCount();
        if (count == 0) {
          std::this_thread::yield();
          continue;
        }
        TTransCachePtr account = b.GetEmpByIndex(static_cast<int>(random() % static_cast<unsigned>(count)));
        if (account == nullptr) continue;
        const TTransCacheData data = account->Snapshot();
        switch (random() % 6) {
          case 0: {  // a balance pushed by a station
            TPursePtr purse = b.GetPurseCache(MakePurseID(data.AccountID, 1));
            if (purse == nullptr) break;
            TPurseData changed = purse->Snapshot();
            changed.Balance += 10000;
            ++changed.TransNo;
            TPurseArr slots;
            slots[1] = std::make_shared<TPurseSingleItem>(changed);
            TTransCacheItem work(data);
            b.EditCacheList(data.AccountID, &work, nullptr, slots);
            break;
          }
          case 1:  // an account the next refresh must read again
            account->Set(&TTransCacheData::Rver, std::string());
            account->Set(&TTransCacheData::LastUpdateTimestamp, int64_t{0});
            break;
          case 2: b.FreeCacheByAccountID(data.AccountID, true); break;
          case 3: {
            TCardPtr card = nullptr;
            for (const char* serial : {"10000001", "10000032", "20000032"})
              if ((card = b.GetCardCache(serial)) != nullptr) b.LoadCacheFromDBBySerialno(serial, false);
            break;
          }
          default:
            b.GetEmpCache(data.AccountID);
            b.GetCardCache(data.EmpCode);
            break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(loads_ok.load(), 3);
  EXPECT_GT(refreshes.load(), 0);
  EXPECT_FALSE(b.CacheUpdateing());
  // A reload on a quiet cache gives the same cache as the first load.
  ASSERT_TRUE(b.FreeAllTransCache());
  ASSERT_TRUE(b.LoadCacheListFromDB());
  EXPECT_EQ(b.GetEmpCount(), accounts);
  EXPECT_EQ(b.GetCardCount(), cards);
  EXPECT_EQ(b.GetPurseCount(), purses);
}

}  // namespace
}  // namespace kirv
