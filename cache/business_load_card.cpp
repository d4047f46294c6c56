// The single card load: one card with its account, purses and purse totals
// read from the database, merged into the cached account or added as a new
// one.
#include <exception>
#include <shared_mutex>
#include <string>

#include "cache/business.h"
#include "cache/load_tables.h"
#include "cache/purse_codes.h"
#include "cache/test_points.h"
#include "common/pub_func.h"
#include "common/log.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"

namespace kirv {

bool TBusiness::LoadCacheFromDBBySerialno(std::string_view aserialno, bool ANeedZMQ) {
  bool ok = false;
  {
    TWriterBarrier::Scope inside(FWriters);
    ok = LoadCardFromDB(aserialno, ANeedZMQ);
  }
  // Loads that relayed messages applied on the way asked for.
  const bool loads = RunDeferredLoads();
  return ok && loads;
}

bool TBusiness::LoadCardFromDB(std::string_view aserialno, bool ANeedZMQ) {
  TSQLConnPool* pool = GSQLPool;
  if (pool == nullptr) return false;
  TLoadTables tables;
  int step = 0;
  // What the database says is as of this instant at the earliest: a station
  // change after it, or a removal after it, is newer than what is read.
  const int64_t read_start = GetTimestampMs();
  const uint64_t removals = FRemovals.load();
  CachePausePoint("card.read", aserialno);
  try {
    // The serial number comes from a station message: it reaches the
    // server as a bound value, never inside the statement.
    if (!pool->SQLQuery(CardStatement(" fSerialNo=? AND "), {std::string(aserialno)}, tables.Cards, false) ||
        tables.Cards.IsEmpty())
      return false;
    tables.Cards.First();
    const std::string first_account = tables.Cards.FieldByName("fAccountID").AsString();
    const std::string account_filter = " fAccountID='" + SqlQuoted(first_account) + "' AND ";
    if (!tables.Fetch(*pool, {}, account_filter, first_account, "", false)) return false;

    tables.Index();
    TTransCacheItem account;
    TPurseArr purses;
    std::string account_id;
    TCardData card_data;
    const int card_row = tables.FindCard(aserialno);
    if (card_row >= 0) {
      step = 4;
      tables.ReadCard(card_row, card_data);
      account_id = card_data.AccountID;
    }
    if (account_id.empty()) return false;
    CachePausePoint("card.loaded", account_id);
    // From the look-up of the cached account to the merge or insert, no
    // other writer of the account comes between.
    TAccountGates::Hold gate(FGates, account_id);
    // What the relay published before is applied before the load's data.
    DrainRelayed(account_id);
    TTransCachePtr cached = GetEmpCache(account_id);
    if (cached != nullptr) account.AssignBase(cached.get());
    const int account_row = tables.FindAccount(account_id);
    if (account_row >= 0) {
      TTransCacheData data = account.Snapshot();
      tables.ReadAccount(account_row, data);
      account.Store(std::move(data));
    }
    tables.GatherPurses(*FPurseCodes, account_id, purses);
    const TCardItem card(std::move(card_data));
    if (cached != nullptr) {
      TMergeSource source;
      source.SerialNo = aserialno;
      source.Account = &account;
      source.Cards.push_back(&card);
      source.Purses = &purses;
      source.TotalsDay = tables.TotalsDay;
      source.ReadStartMs = read_start;
      source.Kind = TMergeKind::kCardLoad;
      return MergeAccount(source) != TMergeResult::kFailed;
    }
    // Removed after the read began (the refresh found it retired): what was
    // read is older than the removal.
    if (RemovedSince(account_id, removals)) return false;
    // A new account's totals of another day than the cache's start at 0.
    // The day's reset waits until the account is in: the check and the
    // insert are one step. The account's gate is held, so the insert never
    // turns into a merge (which would take this lock again).
    std::shared_lock sums(FSumLock);
    for (int code = TPurseArr::kLow; code <= TPurseArr::kHigh; ++code) {
      if (purses[code] == nullptr) continue;
      TPurseData data = purses[code]->Snapshot();
      KeepTotalsOfDay(tables.TotalsDay, data, nullptr);
      purses[code]->Store(std::move(data));
    }
    return AddTransCache(aserialno, account_id, &account, &card, purses, ANeedZMQ);
  } catch (const std::exception& e) {
    LogTo(GSysLog,
          StrFmt("从数据库Load 赋值异常,卡号:%s,step:%d,Err:%s", std::string(aserialno).c_str(), step, e.what()));
    return false;
  }
}

}  // namespace kirv
