// The minute refresh: accounts that left the database removed (and their
// removal published), accounts whose row changed merged into the cache and
// published. It reads either the whole active data set or the row versions
// and then the rows of the accounts that changed.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/business.h"
#include "cache/cache_figures.h"
#include "cache/load_tables.h"
#include "cache/publish.h"
#include "cache/purse_codes.h"
#include "cache/test_points.h"
#include "common/app_state.h"
#include "common/date_time.h"
#include "common/figures.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "db/result_table.h"
#include "db/sql_conn_pool.h"

namespace kirv {
namespace {

// What the refresh running on this thread has done so far, for its figures.
thread_local int tRefreshMerged = 0;
thread_local int tRefreshRemoved = 0;
thread_local int64_t tRefreshRows = 0;
thread_local int64_t tRefreshChanged = 0;

int64_t RowsOf(const TResultTable& AAccounts, const TResultTable& ACards, const TResultTable& APurses) {
  return AAccounts.RecordCount() + ACards.RecordCount() + APurses.RecordCount();
}

}  // namespace

bool TBusiness::UpdateCacheListFromDB() {
  if (FCacheUpdateing) return false;
  const uint64_t generation = FLoadGeneration.load();
  int step = 1;
  const int64_t start_ms = FigureNowMs();
  const uint64_t published_before = PublishedOnThisThread();
  tRefreshMerged = 0;
  tRefreshRemoved = 0;
  tRefreshRows = 0;
  tRefreshChanged = 0;
  try {
    if (!FPurseCodes->LoadFromDB()) return false;
    TSQLConnPool* pool = GSQLPool;
    if (pool == nullptr) return false;
    step = 2;
    LogTo(GSysLog, "DoUpdateCache 加载数据...", llDebug);
    const bool finished = FRefreshMode.load() == TRefreshMode::kChangedOnly
                              ? RefreshFromChangedRead(*pool, generation, step)
                              : RefreshFromFullRead(*pool, generation, step);
    if (!finished) return false;
    LogTo(GSysLog, "DoUpdateCache 更新缓存...Finish");
    NoteCacheCounts(*this);
    NoteCacheRefreshReads(tRefreshRows, tRefreshChanged);
    NoteCacheRefresh(start_ms, tRefreshMerged, tRefreshRemoved, PublishedOnThisThread() - published_before);
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoUpdateCache Err... step %d - %s", step, e.what()));
  }
  return false;
}

bool TBusiness::RefreshStops(uint64_t AGeneration) const {
  // A load put in place meanwhile: positions and decisions were the old
  // cache's.
  return GClosing || FCacheUpdateing || FLoadGeneration.load() != AGeneration;
}

bool TBusiness::RefreshFromFullRead(TSQLConnPool& APool, uint64_t AGeneration, int& step) {
  TLoadTables tables;
  // A station change applied after this instant may be newer than what
  // the statements read: it is never merged over.
  const int64_t read_start = GetTimestampMs();
  if (!tables.Fetch(APool, "", "", "", "DoUpdateCache")) return false;
  tRefreshRows += RowsOf(tables.Accounts, tables.Cards, tables.Purses) + tables.Totals.RecordCount();
  tRefreshChanged = GetEmpCount();
  CachePausePoint("refresh.fetched");
  step = 3;
  LogTo(GSysLog, "DoUpdateCache 建立索引...", llDebug);
  tables.Index();
  tables.IndexCardAccounts();
  LogTo(GSysLog, "DoUpdateCache 更新缓存...", llDebug);
  step = 4;
  for (int pos = GetEmpCount() - 1; pos >= 0; --pos) {
    if (RefreshStops(AGeneration)) return false;
    step = 10001;
    TTransCachePtr visited = GetEmpByIndex(pos);
    if (visited == nullptr) continue;
    step = 10004;
    const std::string account_id = visited->Get(&TTransCacheData::AccountID);
    if (account_id.empty()) continue;
    {
      TWriterBarrier::Scope inside(FWriters);
      TAccountGates::Hold gate(FGates, account_id);
      // The account's relayed messages first: the decision below sees
      // them, and one whose job was refused waits no longer than a run.
      DrainRelayed(account_id);
      // Removed or replaced since the position was read.
      if (GetEmpCache(account_id) == visited) RefreshAccount(tables, *visited, read_start, step);
    }
    RunDeferredLoads();
  }
  return true;
}

bool TBusiness::RefreshFromChangedRead(TSQLConnPool& APool, uint64_t AGeneration, int& step) {
  const int64_t read_start = GetTimestampMs();
  LogTo(GSysLog, "DoUpdateCache 载入人员版本...", llDebug);
  TResultTable versions;
  if (!APool.SQLQuery(VersionStatement(), versions, false)) return false;
  step = 3;
  tRefreshRows += versions.RecordCount();
  versions.AddIndex("fAccountID");
  const std::vector<std::string> changed = ChangedAccounts(versions, read_start);
  tRefreshChanged = static_cast<int64_t>(changed.size());
  if (RefreshStops(AGeneration)) return false;
  const int cached = GetEmpCount();
  if (static_cast<double>(changed.size()) > kChangedShareForFullRead * cached) {
    LogTo(GSysLog, StrFmt("DoUpdateCache 变动账户 %zu / %d - 全部载入", changed.size(), cached), llDebug);
    return RefreshFromFullRead(APool, AGeneration, step);
  }
  if (changed.empty()) CachePausePoint("refresh.fetched");
  LogTo(GSysLog, "DoUpdateCache 更新缓存...", llDebug);
  step = 4;
  for (size_t first = 0; first < changed.size(); first += kChangedBatch) {
    if (RefreshStops(AGeneration)) return false;
    const size_t last = std::min(changed.size(), first + kChangedBatch);
    const std::vector<std::string> batch(changed.begin() + static_cast<std::ptrdiff_t>(first),
                                         changed.begin() + static_cast<std::ptrdiff_t>(last));
    if (!RefreshBatch(APool, batch, read_start, step)) return false;
  }
  return true;
}

std::vector<std::string> TBusiness::ChangedAccounts(TResultTable& AVersions, int64_t AReadStartMs) {
  const int rver_col = AVersions.FieldByName("rver").Index();
  std::vector<std::string> changed;
  // In the full sweep's order, so the stations hear of them in that order.
  for (int pos = GetEmpCount() - 1; pos >= 0; --pos) {
    TTransCachePtr visited = GetEmpByIndex(pos);
    if (visited == nullptr) continue;
    const std::string account_id = visited->Get(&TTransCacheData::AccountID);
    if (account_id.empty()) continue;
    TTransCacheData cached;
    {
      // The relayed messages first, as the full sweep does: the decision
      // sees them, and none waits longer than a run.
      TWriterBarrier::Scope inside(FWriters);
      TAccountGates::Hold gate(FGates, account_id);
      DrainRelayed(account_id);
      cached = visited->Snapshot();
    }
    RunDeferredLoads();
    if (!AVersions.FindKey({account_id})) {
      changed.push_back(account_id);
      continue;
    }
    const std::string rver = RverText(AVersions.TextView(AVersions.CurrentRow(), rver_col));
    // RefreshAccount's tests; it makes them again on the rows it reads.
    if (rver.compare(cached.Rver) <= 0) continue;
    if (GetTimestampMs() - cached.LastUpdateTimestamp <= kStationChangeGraceMs) continue;
    if (cached.LastUpdateTimestamp > AReadStartMs) continue;
    changed.push_back(account_id);
  }
  return changed;
}

bool TBusiness::RefreshBatch(TSQLConnPool& APool, const std::vector<std::string>& AIds, int64_t AReadStartMs,
                             int& step) {
  TLoadTables tables;
  const std::string filter = AccountsFilter(AIds);
  if (!tables.Fetch(APool, filter, filter, "", "DoUpdateCache", true, false)) return false;
  tRefreshRows += RowsOf(tables.Accounts, tables.Cards, tables.Purses);
  tables.Index();
  tables.IndexCardAccounts();
  // Every row is read before any is merged, as the full sweep does: a day
  // that changes meanwhile finds the totals of the day before.
  std::vector<TResultTable> totals(AIds.size());
  std::vector<int> days(AIds.size(), 0);
  // An account the rows lack is removed without its totals.
  std::vector<size_t> present;
  for (size_t i = 0; i < AIds.size(); ++i)
    if (tables.FindAccount(AIds[i]) >= 0) present.push_back(i);
  // The totals procedure takes one account: a few calls at once keep the
  // batch from waiting on each round trip in turn.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto read_totals = [&] {
    for (size_t k = next++; k < present.size() && !failed; k = next++) {
      const size_t i = present[k];
      const TDateTime now = NowDateTime();
      if (!APool.SQLExec(TotalsCallFor(now, AIds[i]), totals[i], false)) failed = true;
      days[i] = static_cast<int>(now);
    }
  };
  {
    std::vector<std::thread> readers;
    for (int r = 1; r < kTotalsReaders; ++r) readers.emplace_back(read_totals);
    read_totals();
    for (std::thread& t : readers) t.join();
  }
  if (failed) return false;
  for (size_t i : present) tRefreshRows += totals[i].RecordCount();
  CachePausePoint("refresh.fetched");
  for (size_t i = 0; i < AIds.size(); ++i) {
    const std::string& account_id = AIds[i];
    if (days[i] != 0) {
      // Each with the day it was read for: a batch may span midnight.
      tables.Totals = std::move(totals[i]);
      tables.TotalsDay = days[i];
      tables.IndexTotals();
    }
    {
      TWriterBarrier::Scope inside(FWriters);
      TAccountGates::Hold gate(FGates, account_id);
      DrainRelayed(account_id);
      TTransCachePtr visited = GetEmpCache(account_id);
      if (visited != nullptr) RefreshAccount(tables, *visited, AReadStartMs, step);
    }
    RunDeferredLoads();
  }
  return true;
}

void TBusiness::RefreshAccount(TLoadTables& ATables, TTransCacheItem& AVisited, int64_t AReadStartMs, int& step) {
  const TTransCacheData cached = AVisited.Snapshot();
  int row = -1;
  std::string rver;
  try {
    step = 10005;
    row = ATables.FindAccount(cached.AccountID);
    step = 10006;
    if (row < 0) {
      // Deleted, or now in state 3 or 4.
      step = 10006007;
      FreeCacheByAccountID(cached.AccountID, true);
      ++tRefreshRemoved;
      step = 10007;
      return;
    }
    step = 10006001;
    rver = RverText(ATables.Accounts.TextView(row, ATables.AccountCols.Rver));
    step = 10006002;
    if (rver.compare(cached.Rver) <= 0) return;
    const int64_t now = GetTimestampMs();
    if (now - cached.LastUpdateTimestamp <= kStationChangeGraceMs) return;
    if (cached.LastUpdateTimestamp > AReadStartMs) return;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("账户[%s]载入更新 Err - %s", cached.AccountID.c_str(), e.what()));
    return;
  }

  std::string merge_serial;
  try {
    step = 10006003;
    TTransCacheData data;
    ATables.ReadAccount(row, data);
    data.Rver = rver;
    const TTransCacheItem work(std::move(data));

    step = 10006004;
    std::vector<std::string> serials;
    {
      std::lock_guard g(FCS_Emp);
      auto& list = AVisited.CardList();
      for (int i = 0; i < list.Count(); ++i) serials.push_back(list[i].text);
    }
    // The account's cards that the database holds and the cache knows as
    // this account's join the merge even when its list lost them.
    const std::vector<std::string> in_database = ATables.CardSerialsOfAccount(cached.AccountID);
    for (const std::string& serial : in_database) {
      bool listed = false;
      for (const std::string& s : serials) listed = listed || SameText(s, serial);
      if (listed || serial.empty()) continue;
      TCardPtr other = GetCardCache(serial);
      if (other != nullptr && other->Get(&TCardData::AccountID) == cached.AccountID) serials.push_back(serial);
    }
    // The message names a card of the account: a listed one, else one the
    // database holds (a station may have declared every listed card unusable).
    merge_serial = !serials.empty() ? serials.front() : !in_database.empty() ? in_database.front() : std::string();
    if (merge_serial.empty()) {
      LogTo(GSysLog, StrFmt("DoUpdateCache 账户[%s] 无卡 - 不更新", cached.AccountID.c_str()), llDebug);
      return;
    }
    std::vector<std::unique_ptr<TCardItem>> cards;
    for (const std::string& serial : serials) {
      if (serial.empty()) continue;
      TCardData card;
      const int card_row = ATables.FindCard(serial);
      if (card_row >= 0) {
        ATables.ReadCard(card_row, card);
      } else if (TCardPtr cached_card = GetCardCache(serial)) {
        // Gone from the database, still listed: the stations learn it
        // is no longer valid.
        card = cached_card->Snapshot();
        card.CardState = 4;
      } else {
        // Listed but known nowhere: the account is merged without it.
        LogTo(GSysLog,
              StrFmt("DoUpdateCache 账户[%s] 卡号[%s] 不存在 - 跳过", cached.AccountID.c_str(), serial.c_str()));
        continue;
      }
      cards.push_back(std::make_unique<TCardItem>(std::move(card)));
    }

    step = 10006005;
    TPurseArr purses;
    ATables.GatherPurses(*FPurseCodes, cached.AccountID, purses, &step);

    step = 10006006;
    TMergeSource source;
    source.SerialNo = merge_serial;
    source.Account = &work;
    for (const auto& card : cards) source.Cards.push_back(card.get());
    source.Purses = &purses;
    source.TotalsDay = ATables.TotalsDay;
    source.ReadStartMs = AReadStartMs;
    source.Kind = TMergeKind::kRefresh;
    if (MergeAccount(source) == TMergeResult::kMerged) ++tRefreshMerged;
    step = 10007;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoUpdateCache Err... step %d - %s SerialNo %s", step, e.what(), merge_serial.c_str()));
  }
}

}  // namespace kirv
