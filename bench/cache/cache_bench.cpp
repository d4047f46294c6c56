// The cache primitives on 100,000 accounts, each with one card and two
// purses: lookups by key (target: at least 5 million per second) and the
// memory one account costs with its records, collection entries, hash
// index slots and list entries (target: at most 2 KB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cache/business.h"
#include "cache/message_sections.h"

namespace kirv {
namespace {

constexpr int kAccounts = 100000;

std::string AccountID(int i) { return std::to_string(100000 + i); }

// Fills the cache the way the full load does: card, purses, account, lists.
class FilledBusiness : public TBusiness {
 public:
  void Fill(int accounts) {
    for (int i = 0; i < accounts; ++i) {
      std::string id = AccountID(i);
      TTransCacheData a;
      a.AccountID = id;
      a.EmpCode = "E" + id;
      a.Name = "张三丰";
      a.DeptCode = "0102";
      a.IDCard = "110101199001011234";
      a.PhoneNo = "13800000000";
      a.Rver = "00000000000A3F20";
      TCardData c;
      c.AccountID = id;
      c.SerialNo = "5E" + id;
      c.SerialID = "000" + id;
      TCardItem card(c);
      TCardPtr stored_card = SetCardCache(c.SerialNo, &card);
      std::vector<TPursePtr> purses;
      for (int code : {1, 2}) {
        TPurseData p;
        p.AccountID = id;
        p.PurseCode = static_cast<uint8_t>(code);
        p.PurseID = MakePurseID(id, code);
        TPurseSingleItem purse(p);
        purses.push_back(SetPurseCache(p.PurseID, &purse));
      }
      {
        std::lock_guard g(FCS_Emp);
        FCache_Emp.Append(id, std::make_shared<TTransCacheItem>(a));
      }
      SetEmpCard(id, c.SerialNo, stored_card, true);
      SetEmpPurse(id, "1", purses[0], true);
      SetEmpPurse(id, "2", purses[1], true);
    }
  }
};

FilledBusiness& Cache() {
  static auto* b = [] {
    auto* created = std::make_unique<FilledBusiness>().release();
    created->Fill(kAccounts);
    return created;
  }();
  return *b;
}

void BM_GetEmpCache(benchmark::State& state) {
  FilledBusiness& b = Cache();
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(AccountID((i * 7919) % kAccounts));
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(b.GetEmpCache(keys[n++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetEmpCache);

void BM_GetCardCacheLowerCase(benchmark::State& state) {
  FilledBusiness& b = Cache();
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back("5e" + AccountID((i * 7919) % kAccounts));
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(b.GetCardCache(keys[n++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCardCacheLowerCase);

void BM_GetPurseByIndex(benchmark::State& state) {
  FilledBusiness& b = Cache();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.GetPurseByIndex(i));
    i = (i + 1) % (2 * kAccounts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPurseByIndex);

// The change selection of the refresh on an unchanged purse (the common case).
void BM_GetPurseJsonUnchanged(benchmark::State& state) {
  TPursePtr p = Cache().GetPurseCache(MakePurseID(AccountID(5), 1));
  TPurseData a = p->Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(GetPurseJson(&a, a));
}
BENCHMARK(BM_GetPurseJsonUnchanged);

// Applying a station's ACC_UPDATE with an account and a purse section, each
// message newer than the last: the cost per message, and with two threads
// on different accounts whether they hold each other up.
void BM_ApplyStationMessage(benchmark::State& state) {
  FilledBusiness& b = Cache();
  constexpr int kMessages = 200000;
  const int first = state.thread_index() * (kAccounts / 2);
  // Stamps only grow, run after run, so every message is newer than the
  // cached account and is applied in full.
  static std::atomic<int64_t> next_stamp{1};
  const int64_t base = next_stamp.fetch_add(kMessages);
  std::vector<std::string> messages;
  messages.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = AccountID(first + (i * 7919) % (kAccounts / 2));
    messages.push_back("{\"Acc\":{\"AccountID\":\"" + id +
                       "\",\"Name\":\"张三丰\",\"PhoneNo\":\"13800000001\"},\"Purse01\":{\"PurseID\":\"" +
                       MakePurseID(id, 1) +
                       "\",\"PurseCode\":\"1\",\"Balance\":12.5,\"TransNo\":7},\"cmd\":\"ACC_UPDATE\","
                       "\"stationid\":\"03\",\"timestamp\":1,\"AccountID\":\"" +
                       id + "\",\"SerialNo\":\"5E" + id + "\",\"LastUpdateTimestamp\":" + std::to_string(base + i) +
                       ",\"Rver\":\"FFFFFFFFFFFFFFFF\"}");
  }
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(b.UpdateTransCacheFromZMQ(messages[n++ % kMessages]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyStationMessage)->Threads(1)->Threads(2)->UseRealTime()->Iterations(150000);

// Heap bytes per account: the cache of kAccounts accounts built from an
// empty heap, divided by the number of accounts.
void BM_MemoryPerAccount(benchmark::State& state) {
  double per_account = 0;
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    auto b = std::make_unique<FilledBusiness>();
    b->Fill(kAccounts);
    size_t after = mallinfo2().uordblks;
    per_account = static_cast<double>(after - before) / kAccounts;
  }
  state.counters["bytes_per_account"] = per_account;
}
BENCHMARK(BM_MemoryPerAccount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kirv

BENCHMARK_MAIN();
