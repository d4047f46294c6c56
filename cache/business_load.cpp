// The full load: every active account with its cards, purses and purse
// totals read with four statements into a cache built aside, which then
// takes the place of what the cache held in one step. The daily reload is
// the same load: while it builds, the old cache keeps serving and station
// messages go on being applied to it; they are recorded and applied again
// to the new cache before it takes over.
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/business.h"
#include "cache/cache_figures.h"
#include "cache/load_tables.h"
#include "cache/purse_codes.h"
#include "cache/test_points.h"
#include "common/figures.h"
#include "common/app_state.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"

namespace kirv {
namespace {

// Rows of the totals read before they are put into the purses.
constexpr int kTotalsPortionRows = 4096;

// A serial number on two card rows would give one card two accounts:
// nothing is loaded until the data is put right.
bool SerialNumbersUnique(TResultTable& cards, int serial_col, int account_col) {
  const int count = cards.RecordCount();
  std::unordered_map<std::string_view, std::string_view, CaseInsensitiveHash, CaseInsensitiveEqual> seen;
  seen.reserve(static_cast<size_t>(count));
  for (int pos = 0; pos < count; ++pos) {
    if (GClosing) return false;
    cards.MoveBy(pos);
    const int row = cards.CurrentRow();
    const std::string_view serial = cards.TextView(row, serial_col);
    if (serial.empty()) continue;
    const std::string_view account = cards.TextView(row, account_col);
    auto [it, added] = seen.emplace(serial, account);
    if (!added) {
      LogTo(GSysLog, StrFmt("系统数据异常 - 卡号[%s] 对应了多个不同的账号 [%s] [%s]", std::string(serial).c_str(),
                            std::string(it->second).c_str(), std::string(account).c_str()));
      return false;
    }
  }
  return true;
}

}  // namespace

bool TBusiness::LoadCacheListFromDB() {
  FCacheUpdateing = true;
  bool result = false;
  // On every way out: the closing line, the figures and the flag.
  struct Finish {
    TBusiness& b;
    bool& result;
    int64_t start_ms = FigureNowMs();
    ~Finish() {
      LogTo(GSysLog, result ? "LoadCacheListFromDB 加载缓存...OK" : "LoadCacheListFromDB 加载缓存...Err");
      NoteCacheCounts(b);
      NoteCacheLoad(result, start_ms);
      b.FCacheUpdateing = false;
    }
  } finish{*this, result};

  {
    std::lock_guard g(FBacklogLock);
    FRecordBacklog = true;
    FBacklog.clear();
  }
  TCacheStore built;
  int totals_day = 0;
  bool ok = false;
  try {
    ok = BuildCache(built, totals_day);
  } catch (...) {
    std::lock_guard g(FBacklogLock);
    FRecordBacklog = false;
    FBacklog.clear();
    throw;
  }
  if (ok) {
    ok = InstallCache(built, totals_day);
  } else {
    std::lock_guard g(FBacklogLock);
    FRecordBacklog = false;
    FBacklog.clear();
  }
  result = ok;
  // `built` now holds the replaced cache; it is freed here, outside every
  // lock.
  return result;
}

bool TBusiness::BuildCache(TCacheStore& AStore, int& ATotalsDay) {
  TSQLConnPool* pool = GSQLPool;
  if (pool == nullptr) return false;
  auto tables = std::make_unique<TLoadTables>();
  // The totals are read once the other three tables have been turned into
  // records and freed, so the load never holds all four tables and the
  // whole new cache at once.
  if (!tables->Fetch(*pool, "", "", "", "LoadCacheListFromDB", true, false)) return false;
  LogTo(GSysLog, "LoadCacheListFromDB 建立索引...", llDebug);
  tables->Index();

  TResultTable& cards = tables->Cards;
  const int serial_col = tables->CardCols.SerialNo;
  if (!SerialNumbersUnique(cards, serial_col, tables->CardCols.AccountID)) return false;
  const int count = cards.RecordCount();
  for (int pos = 0; pos < count; ++pos) {
    if (GClosing) return false;
    cards.MoveBy(pos);
    const std::string serial(cards.TextView(cards.CurrentRow(), serial_col));
    if (!serial.empty()) SetDataToItem(*tables, AStore, serial);
  }
  tables->Accounts.Clear();
  tables->Cards.Clear();
  tables->Purses.Clear();
  // Their memory goes back to the system before the totals arrive.
  platform::ReleaseFreeMemory();
  // The totals arrive in portions straight into the purses: the largest of
  // the four results is never held whole beside the new cache.
  bool resolved = false;
  int account_col = -1;
  int code_col = -1;
  tables->Totals.SetPortionSink(kTotalsPortionRows, [&](const TResultTable& totals) {
    if (!resolved) {
      tables->TotalsCols.Resolve(totals);
      account_col = totals.FieldByName("fAccountID").Index();
      code_col = totals.FieldByName("fpurseID").Index();
      resolved = true;
    }
    AddTotals(*tables, AStore, account_col, code_col);
  });
  if (!tables->FetchTotals(*pool, "", "LoadCacheListFromDB")) return false;
  ATotalsDay = tables->TotalsDay;
  return !GClosing;
}

void TBusiness::AddTotals(TLoadTables& ATables, TCacheStore& AStore, int AAccountCol, int ACodeCol) {
  const TResultTable& totals = ATables.Totals;
  for (int row = 0; row < totals.RecordCount(); ++row) {
    const std::string_view account = totals.TextView(row, AAccountCol);
    const int64_t code = totals.AsInt64(row, ACodeCol);
    if (code < TPurseArr::kLow || code > TPurseArr::kHigh) continue;
    TPursePtr purse = AStore.GetPurseCache(MakePurseID(account, static_cast<int>(code)));
    if (purse == nullptr) continue;
    TPurseData data = purse->Snapshot();
    if (data.AccountID != account) continue;
    ATables.ReadTotals(row, data);
    purse->Store(std::move(data));
  }
}

bool TBusiness::SetDataToItem(TLoadTables& ATables, TCacheStore& AStore, std::string_view ASerialNo) {
  if (ASerialNo.empty()) return false;
  try {
    const int card_row = ATables.FindCard(ASerialNo);
    if (card_row < 0) return false;
    TCardData card;
    ATables.ReadCard(card_row, card);
    const std::string account_id = card.AccountID;
    if (account_id.empty()) return false;
    const int account_row = ATables.FindAccount(account_id);
    if (account_row < 0) return false;
    TTransCacheData account;
    std::vector<TPurseData> purses;
    // An account's purses are read with its first card; its further cards
    // join the same record.
    if (AStore.GetEmpCache(account_id) == nullptr) {
      ATables.ReadAccount(account_row, account);
      TPurseArr slots;
      ATables.GatherPurses(*FPurseCodes, account_id, slots);
      for (int code = TPurseArr::kLow; code <= TPurseArr::kHigh; ++code)
        if (slots[code] != nullptr) purses.push_back(slots[code]->Snapshot());
    } else {
      account.AccountID = account_id;
    }
    return AStore.StoreAccountCard(account, card, purses);
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("TBusiness.LoadCacheListFromDB.SetDataToItem 异常...%s", e.what()), llDebug);
    return false;
  }
}

bool TBusiness::InstallCache(TCacheStore& ABuilt, int ATotalsDay) {
  CachePausePoint("load.install");
  FWriters.Close();
  struct Reopen {
    TWriterBarrier& writers;
    bool open = false;
    void operator()() {
      if (!open) writers.Open();
      open = true;
    }
    ~Reopen() { (*this)(); }
  } writers_open{FWriters};
  std::vector<std::string> backlog;
  {
    std::lock_guard g(FBacklogLock);
    backlog.swap(FBacklog);
    FRecordBacklog = false;
  }
  {
    std::unique_lock sums(FSumLock);
    const int day = FSumDay.load();
    if (day != 0 && ATotalsDay < day) {
      // The day was reset while the new cache was read: its totals are
      // yesterday's. The load is tried again.
      LogTo(GSysLog, "LoadCacheListFromDB 换天 - 汇总日期不符");
      return false;
    }
    SwapContents(ABuilt);
    FSumDay.store(ATotalsDay, std::memory_order_release);
  }
  FLoadGeneration.fetch_add(1);
  // Only the applications in memory run with the writers shut out; the
  // loads from the database they ask for run once the barrier is open.
  for (const std::string& message : backlog) ApplyStationMessage(message);
  writers_open();
  RunDeferredLoads();
  return true;
}

}  // namespace kirv
