// The minute refresh: the whole active data set read again, accounts that
// left the database removed (and their removal published), accounts whose
// row changed merged into the cache and published.
#include <exception>
#include <string>
#include <vector>

#include "cache/business.h"
#include "cache/load_tables.h"
#include "cache/purse_codes.h"
#include "common/app_state.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"

namespace kirv {
namespace {

// A station's own change wins for this long before the database's view of
// the account is merged over it.
constexpr int64_t kStationChangeGraceMs = 120000;

}  // namespace

bool TBusiness::UpdateCacheListFromDB() {
  if (FCacheUpdateing) return false;
  int step = 1;
  try {
    if (!FPurseCodes->LoadFromDB()) return false;
    TSQLConnPool* pool = GSQLPool;
    if (pool == nullptr) return false;
    TLoadTables tables;
    step = 2;
    LogTo(GSysLog, "DoUpdateCache 加载数据...", llDebug);
    TTransCacheItem work;
    if (!tables.Fetch(*pool, "", "", "", "DoUpdateCache")) return false;
    step = 3;
    LogTo(GSysLog, "DoUpdateCache 建立索引...", llDebug);
    tables.Index();
    tables.IndexCardAccounts();
    LogTo(GSysLog, "DoUpdateCache 更新缓存...", llDebug);
    step = 4;
    for (int pos = GetEmpCount() - 1; pos >= 0; --pos) {
      if (GClosing || FCacheUpdateing) return false;
      step = 10001;
      TTransCachePtr visited = GetEmpByIndex(pos);
      if (visited == nullptr) continue;
      step = 10004;
      const TTransCacheData cached = visited->Snapshot();
      if (cached.AccountID.empty()) continue;

      int row = -1;
      std::string rver;
      try {
        step = 10005;
        row = tables.FindAccount(cached.AccountID);
        step = 10006;
        if (row < 0) {
          // Deleted, or now in state 3 or 4.
          step = 10006007;
          FreeCacheByAccountID(cached.AccountID, true);
          step = 10007;
          continue;
        }
        step = 10006001;
        rver = RverText(tables.Accounts.TextView(row, tables.AccountCols.Rver));
        step = 10006002;
        if (rver.compare(cached.Rver) <= 0) continue;
        if (GetTimestampMs() - cached.LastUpdateTimestamp <= kStationChangeGraceMs) continue;
      } catch (const std::exception& e) {
        LogTo(GSysLog, StrFmt("账户[%s]载入更新 Err - %s", cached.AccountID.c_str(), e.what()));
        continue;
      }

      std::string merge_serial;
      try {
        step = 10006003;
        TTransCacheData data;
        tables.ReadAccount(row, data);
        data.Rver = rver;
        data.LastUpdateTimestamp = GetTimestampMs();
        work.Store(std::move(data));

        step = 10006004;
        std::vector<std::string> serials;
        {
          std::lock_guard g(FCS_Emp);
          auto& list = visited->CardList();
          for (int i = 0; i < list.Count(); ++i) serials.push_back(list[i].text);
        }
        if (!serials.empty()) merge_serial = serials.front();
        // An account with several cards is cached once per card, each copy
        // listing one. The merge below records the new row version in the
        // copy that lookups find, so that copy is never visited with an
        // older one: the cards of the other copies join this merge. They
        // are the cached cards of this account that the database still
        // holds, and those listed by the copy that lookups find, which a
        // deleted card may have left only there.
        std::vector<std::string> others = tables.CardSerialsOfAccount(cached.AccountID);
        if (TTransCachePtr found = GetEmpCache(cached.AccountID); found != nullptr && found != visited) {
          std::lock_guard g(FCS_Emp);
          auto& list = found->CardList();
          for (int i = 0; i < list.Count(); ++i) others.push_back(list[i].text);
        }
        for (std::string& serial : others) {
          bool listed = false;
          for (const std::string& s : serials) listed = listed || SameText(s, serial);
          if (listed || serial.empty()) continue;
          TCardPtr other = GetCardCache(serial);
          if (other != nullptr && other->Get(&TCardData::AccountID) == cached.AccountID)
            serials.push_back(std::move(serial));
        }
        std::vector<TCardPtr> cards;
        for (const std::string& serial : serials) {
          if (serial.empty()) continue;
          TCardData card;
          const int card_row = tables.FindCard(serial);
          if (card_row >= 0) {
            tables.ReadCard(card_row, card);
          } else if (TCardPtr cached_card = GetCardCache(serial)) {
            // Gone from the database, still listed: the stations learn it
            // is no longer valid.
            card = cached_card->Snapshot();
            card.CardState = 4;
          } else {
            // Listed but known nowhere: the run ends; the next one starts over.
            return false;
          }
          cards.push_back(std::make_shared<TCardItem>(std::move(card)));
        }

        step = 10006005;
        TPurseArr purses;
        tables.GatherPurses(*FPurseCodes, cached.AccountID, purses, &step);

        step = 10006006;
        EditCacheList(merge_serial, &work, cards, purses);
        // The record visited here may be a second copy of the account that
        // the merge (which works on the first) did not touch: it records the
        // row version too, so the account is not read again next minute.
        visited->Set(&TTransCacheData::Rver, rver);
        step = 10007;
      } catch (const std::exception& e) {
        LogTo(GSysLog,
              StrFmt("DoUpdateCache Err... step %d - %s SerialNo %s", step, e.what(), merge_serial.c_str()));
      }
    }
    LogTo(GSysLog, "DoUpdateCache 更新缓存...Finish");
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoUpdateCache Err... step %d - %s", step, e.what()));
  }
  return false;
}

}  // namespace kirv
