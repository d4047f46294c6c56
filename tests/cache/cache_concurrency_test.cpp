// Jobs, the task thread and the relay's application jobs use the cache at
// once: lookups, inserts, deletions and record field reads and writes race
// here on real threads. The ThreadSanitizer build runs this test; it must
// stay free of data races and lock-order inversions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cache/business.h"
#include "cache_test_util.h"

namespace kirv {
namespace {

using testing::Account;
using testing::Card;
using testing::Purse;

// The shape of the multi-collection edits: all three locks in the order
// card, purse, account.
class RacingBusiness : public testing::TestBusiness {
 public:
  void AddWholeAccount(const std::string& id) {
    std::lock_guard gc(FCS_Card);
    std::lock_guard gp(FCS_Purse);
    std::lock_guard ge(FCS_Emp);
    TCardItem card(Card("S" + id, id));
    TPurseSingleItem purse(Purse(id, 1));
    TCardPtr c = SetCardCache("S" + id, &card);
    TPursePtr p = SetPurseCache(MakePurseID(id, 1), &purse);
    AddAccount(Account(id));
    SetEmpCard(id, "S" + id, c, false);
    SetEmpPurse(id, "1", p, false);
  }
};

TEST(CacheConcurrency, PrimitivesAndRecordFieldsRaceFree) {
  RacingBusiness b;
  constexpr int kAccounts = 200;
  for (int i = 0; i < kAccounts; ++i) b.AddWholeAccount(std::to_string(10000 + i));

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  // Writers of record fields (as the station-message application does).
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) {
      for (int i = 0; i < kAccounts; ++i) {
        std::string id = std::to_string(10000 + i);
        if (TPursePtr p = b.GetPurseCache(MakePurseID(id, 1))) {
          p->Update([&](TPurseData& d) {
            d.Balance += 1;
            d.SumDay.Count = round;
          });
        }
        if (TTransCachePtr a = b.GetEmpCache(id)) a->Set(&TTransCacheData::Name, "name " + std::to_string(round));
      }
    }
  });
  // A sweep by position with one lookup per position (the refresh).
  threads.emplace_back([&] {
    while (!stop) {
      for (int i = 0; i < b.GetEmpCount(); ++i) {
        if (TTransCachePtr a = b.GetEmpByIndex(i)) {
          TTransCacheData d = a->Snapshot();
          if (!d.Name.empty()) ++reads;
        }
      }
    }
  });
  // Deletions and re-inserts of whole accounts, all locks in order.
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) {
      std::string id = std::to_string(10000 + round % kAccounts);
      b.DelEmpCard(id, "S" + id);
      b.DelCardCache("S" + id);
      b.DelEmpPurse(id, "1");
      b.DelPurseCache(MakePurseID(id, 1));
      b.DelEmpCache(id);
      b.AddWholeAccount(id);
    }
  });
  // Readers of purses by position and cards by key.
  threads.emplace_back([&] {
    while (!stop) {
      for (int i = 0; i < b.GetPurseCount(); ++i)
        if (TPursePtr p = b.GetPurseByIndex(i)) reads += p->Get(&TPurseData::Balance) >= 0;
      for (int i = 0; i < kAccounts; ++i)
        if (TCardPtr c = b.GetCardCache("s" + std::to_string(10000 + i))) reads += c->Get(&TCardData::CardTypeID);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(b.GetEmpCount(), kAccounts);
  EXPECT_EQ(b.GetPurseCount(), kAccounts);
  EXPECT_EQ(b.GetCardCount(), kAccounts);
  for (int i = 0; i < kAccounts; ++i) {
    std::string id = std::to_string(10000 + i);
    TTransCachePtr a = b.GetEmpCache(id);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->CardList().Count(), 1);
    EXPECT_EQ(a->CardList()[0].record, b.GetCardCache("S" + id));
  }
}

}  // namespace
}  // namespace kirv
