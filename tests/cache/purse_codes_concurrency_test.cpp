// Loaders look purse codes up on worker threads while the refresh reloads
// the table: a reader must never see the table half emptied.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cache/purse_codes.h"

namespace kirv {
namespace {

TResultTable Rows() {
  TResultTable t;
  int code = t.AddColumn("fPurseCode", TFieldType::ftInteger);
  for (const char* name : {"fPurseName", "fPurseType", "fRechargeType", "fOnLine", "fState", "fLimitEnabled",
                           "fBottomLine", "fIsMain", "fM1Addr", "fDayLimitMoney", "fUpperLimitMoney"})
    t.AddColumn(name, TFieldType::ftInteger);
  for (int c : {1, 2, 5}) {
    t.AddRow();
    t.SetInt(code, c);
  }
  return t;
}

TEST(PurseCodesConcurrency, ReloadIsNeverSeenHalfDone) {
  TPurseCodes codes;
  TResultTable rows = Rows();
  codes.LoadFromTable(rows);
  std::atomic<bool> stop{false};
  std::atomic<long> misses{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        for (uint8_t c : {1, 2, 5}) {
          TPurseItemPtr item = codes.LocateByPurseCode(c);
          if (item == nullptr || item->PurseCode != c) ++misses;
          ++lookups;
        }
      }
    });
  }
  // Reload until the readers have really overlapped the reloads: on a busy
  // machine they may not get a core before a fixed number of reloads is over.
  for (int i = 0; i < 2000 || lookups.load() < 3000; ++i) codes.LoadFromTable(rows);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace kirv
