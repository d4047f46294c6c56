// TBusiness, the owner of the account cache: the store of accounts, cards
// and purses (TCacheStore) with the purse code table, and the operations
// that keep it true to the database and to the stations while they run at
// once on the pool's and the task thread's threads:
//   the full load and the daily reload   business_load.cpp
//   the single card load                 business_load_card.cpp
//   the minute refresh                   business_refresh.cpp
//   merging loaded data, removals        business_edit.cpp
//   station account messages             business_station.cpp
//   the period totals reset, the notice  business_periods.cpp
//   publication to the stations          publish.cpp
//
// Ordering. Every operation that decides on an account's cached state and
// then writes it holds that account's gate (account_gates.h) across both,
// so a station message, a merge and a removal of one account never
// interleave; writers of different accounts run side by side. Writers also
// stay inside FWriters, which the full load closes for the moment it puts
// the cache it built aside in place. The period totals reset and the merge
// of loaded totals are ordered by FSumLock. Lock order: FWriters, an
// account gate, FSumLock, the collection locks (card, purse, account), a
// record's lock.
//
// What stations receive. Stations apply every frame in the order they
// receive it, by the rules the cache applies station messages by. So that
// they end where the cache ends, the cache applies a station's account
// message in the order the relay published it, before any publication of
// its own for that account that the stations receive after it: the relay
// publishes the message under the account's gate and leaves it in the
// account's queue of relayed messages (RelayStationMessage), and every
// writer of the account applies that queue, under the gate, before it
// decides (DrainRelayed). Loads from the database that the messages ask for
// run afterwards, outside every gate and with the writers' barrier open
// (RunDeferredLoads). Every publication of the cache's own is stamped later
// than the account's stamp, and a frame carries at most one "Card" section,
// of the card its "SerialNo" names.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/account_gates.h"
#include "cache/cache_records.h"
#include "cache/cache_store.h"
#include "cache/writer_barrier.h"

namespace kirv {

class TPurseCodes;
class TResultTable;
class TSQLConnPool;

class TBusiness : public TCacheStore {
 public:
  // Creates the empty collections and the purse code table (not loaded).
  TBusiness();
  ~TBusiness();
  TBusiness(const TBusiness&) = delete;
  TBusiness& operator=(const TBusiness&) = delete;

  // ---- Edits that change several collections at once, and their
  // publication to the stations (cache/business_edit.cpp).
  // Inserts one freshly loaded account with its card and purses (copies),
  // holding the three collection locks; publishes "ACC_ADD" when asked. An
  // account already cached (another thread added it first) is merged into
  // instead, as EditCacheList does. False, changing nothing, unless the
  // records are given and agree with AAccountID and ASerialNo.
  bool AddTransCache(std::string_view ASerialNo, std::string_view AAccountID, const TTransCacheItem* ATransItem,
                     const TCardItem* ACardItem, const TPurseArr& APurses, bool ANeedZMQ);
  // Merges loaded data into the cached account and publishes what changed
  // as "ACC_UPDATE". True, changing nothing, when the account is not cached.
  // The one-card form (single card load) and the card-list form (refresh).
  bool EditCacheList(std::string_view ASerialNo, const TTransCacheItem* ATransCheItem, const TCardItem* ACardCacheItem,
                     const TPurseArr& APurseCacheArr);
  bool EditCacheList(std::string_view ASerialNo, const TTransCacheItem* ATransCheItem,
                     const std::vector<TCardPtr>& ACards, const TPurseArr& APurseCacheArr);
  // Removes one account with its cards and purses (also the cards its
  // emptied CardList no longer names); publishes "ACC_DEL" with the main
  // card's serial number when asked.
  bool FreeCacheByAccountID(std::string_view AAccountID, bool ANeedSendMQ);
  // Removes every account in state 4 (publishing each removal). Always True.
  bool FreeInvalidTransCache();
  // Empties the whole cache, holding the three locks.
  bool FreeAllTransCache();

  // ---- Loading from the database.
  // The full load of every active account (cache/business_load.cpp), also
  // the daily reload: the new cache is built aside and put in place of what
  // the cache holds in one step; a failed load keeps the cache as it was.
  // Station messages applied while the new cache is built are applied to it
  // again before it takes over, so none is lost.
  bool LoadCacheListFromDB();
  // One card with its account and purses (cache/business_load_card.cpp);
  // ANeedZMQ is the publish flag when the account is not cached yet.
  bool LoadCacheFromDBBySerialno(std::string_view aserialno, bool ANeedZMQ);
  // The minute refresh of the cached accounts (cache/business_refresh.cpp).
  bool UpdateCacheListFromDB();
  // How the refresh finds what changed. kFullSweep reads every active
  // account, card, purse and totals row; kChangedOnly reads the ids and row
  // versions of the active accounts, then the rows of the accounts that
  // changed or left (everything, as kFullSweep, when more than
  // kChangedShareForFullRead of the cache did). Both leave the cache and
  // the stations the same; kChangedOnly is the default. Safe from any
  // thread; the next run uses it.
  enum class TRefreshMode { kFullSweep, kChangedOnly };
  void SetRefreshMode(TRefreshMode AMode) { FRefreshMode.store(AMode); }
  TRefreshMode RefreshMode() const { return FRefreshMode.load(); }
  // Accounts per statement of the changed-accounts read: an "in" list of
  // this length stays well within what both databases parse quickly.
  static constexpr size_t kChangedBatch = 500;
  // Above this share of the cached accounts the rows are read as a whole.
  static constexpr double kChangedShareForFullRead = 0.2;
  // Totals calls of the changed-accounts read running at once.
  static constexpr int kTotalsReaders = 4;

  // ---- Scheduled work (cache/business_periods.cpp).
  // Zeroes the meal and day totals of every cached purse, and the week,
  // month and year totals as asked; from then on the cache holds today's
  // totals. True when every purse was handled.
  bool ClearTransCacheSumary(bool bClearWeek, bool bClearMonth, bool bClearYear);
  // Publishes "CACHE_RELOAD"; True when the notice was sent.
  bool NoticeStationReLoadCache();

  // ---- Station account messages (cache/business_station.cpp).
  // Applies one account message as a station sent it; False when it is
  // rejected or a section fails. Of several messages for one account the
  // one with the latest stamp wins, whatever order they are applied in.
  bool UpdateTransCacheFromZMQ(std::string_view AAccJson);

  // ---- The relay's side of the station messages the cache follows
  // (cache/business_station.cpp).
  // Under the account's gate, `AAccJson` joins the account's queue of
  // relayed messages and `publish` sends its frame, so no publication of
  // the cache's own for the account falls between the two. Any thread; the
  // caller holds no cache lock.
  void RelayStationMessage(std::string_view AAccountID, std::string_view AAccJson,
                           const std::function<void()>& publish);
  // The job of a relayed message: applies the account's queue in the order
  // relayed (what another writer has not applied already), then the loads
  // they ask for. False when one of them failed.
  bool ApplyRelayedMessages(std::string_view AAccJson);
  // Relayed messages not applied yet (all accounts).
  size_t RelayedPending();

  TPurseCodes& PurseCodes() { return *FPurseCodes; }

  bool CacheUpdateing() const { return FCacheUpdateing.load(std::memory_order_relaxed); }

  // The day (whole days of TDateTime) whose totals the purses hold; 0 until
  // a load or a reset has said.
  int SumDay() const { return FSumDay.load(std::memory_order_acquire); }

 protected:
  struct TLoadTables;
  // What a merge works from: the loaded records, the day its totals were
  // read for (0: unknown, merged as they are), and for the refresh the
  // time its reading began (0: none), so that a station change newer than
  // what was read is never overwritten.
  // A station's own change wins for this long before the database's view of
  // the account is merged over it.
  static constexpr int64_t kStationChangeGraceMs = 120000;
  // kEdit: EditCacheList as called from outside, merged whole. kRefresh:
  // the account's row changed; its read time is ReadStartMs. kCardLoad: the
  // single card load, whose read began at ReadStartMs: it adds the cards and
  // purses the cache lacks, and replaces cached values only as the refresh
  // would (the row version advanced, no station change after the read began
  // nor within the grace).
  enum class TMergeKind { kEdit, kRefresh, kCardLoad };
  struct TMergeSource {
    std::string_view SerialNo;
    const TTransCacheItem* Account = nullptr;
    std::vector<const TCardItem*> Cards;
    const TPurseArr* Purses = nullptr;
    int TotalsDay = 0;
    int64_t ReadStartMs = 0;
    TMergeKind Kind = TMergeKind::kEdit;
  };
  enum class TMergeResult { kMerged, kNotCached, kStationNewer, kFailed };
  // Holds the account's gate. cache/business_edit.cpp.
  TMergeResult MergeAccount(const TMergeSource& ASource);
  // The single card load's data as it arrives, under the account's gate.
  bool StoreLoadedCard(std::string_view ASerialNo, const TTransCacheItem& AAccount, const TCardItem& ACard,
                       const TPurseArr& APurses, int ATotalsDay, bool ANeedZMQ);
  // Totals read for another day than the cache's are not taken: the purse
  // keeps `cached`'s totals, or zero ones when it is new.
  void KeepTotalsOfDay(int ATotalsDay, TPurseData& ALoaded, const TPurseData* ACached) const;
  // The refresh of one account, under its gate: removed when the database
  // no longer holds it active, merged when its row changed and no station
  // change is newer than the reading or within its grace.
  void RefreshAccount(TLoadTables& ATables, TTransCacheItem& AVisited, int64_t AReadStartMs, int& step);
  // The refresh over the whole active data set; False when it stopped.
  bool RefreshFromFullRead(TSQLConnPool& APool, uint64_t AGeneration, int& step);
  // The refresh over the accounts whose row version moved or that left the
  // database; False when it stopped or a statement failed.
  bool RefreshFromChangedRead(TSQLConnPool& APool, uint64_t AGeneration, int& step);
  // The ids, in cache position order, of the accounts the answer of the
  // version statement lacks or holds with an advanced row version outside
  // the grace.
  std::vector<std::string> ChangedAccounts(TResultTable& AVersions, int64_t AReadStartMs);
  // Reads and refreshes `AIds` (at most kChangedBatch of them) together.
  bool RefreshBatch(TSQLConnPool& APool, const std::vector<std::string>& AIds, int64_t AReadStartMs, int& step);
  // Whether a refresh must stop: closing, a load running or put in place.
  bool RefreshStops(uint64_t AGeneration) const;
  // Builds the whole cache from the database into `AStore`.
  bool BuildCache(TCacheStore& AStore, int& ATotalsDay);
  // The rows of totals in hand into the purses of a cache being built.
  void AddTotals(TLoadTables& ATables, TCacheStore& AStore, int AAccountCol, int ACodeCol);
  // The per-card step of the full load; False when the card is skipped.
  bool SetDataToItem(TLoadTables& ATables, TCacheStore& AStore, std::string_view ASerialNo);
  // Puts a built cache in place, applies the messages recorded meanwhile.
  bool InstallCache(TCacheStore& ABuilt, int ATotalsDay);
  // Applies one station message in memory (the caller is inside FWriters);
  // a load from the database it asks for is left to RunDeferredLoads.
  bool ApplyStationMessage(std::string_view AAccJson);
  // ApplyStationMessage, noted for a reload that builds meanwhile.
  bool ApplyAndRecord(std::string_view AAccJson);
  // Applies the account's queue of relayed messages; the caller holds the
  // account's gate and is inside FWriters. False when one of them failed.
  bool DrainRelayed(std::string_view AAccountID);
  // The loads from the database that the messages applied on this thread
  // asked for; the caller holds no gate, and the barrier is open. True when
  // there were none or all succeeded.
  bool RunDeferredLoads();
  // The single card load (the caller is inside FWriters).
  bool LoadCardFromDB(std::string_view ASerialNo, bool ANeedZMQ);
  // The single card load that station messages ask for: a load of the same
  // card that has not begun to read covers it, one that reads already reads
  // once more afterwards; at most kCardLoadsAtOnce read at once. The caller
  // holds no gate. True when coalesced.
  bool LoadCardCoalesced(const std::string& ASerialNo);
  // Whether the account was removed after the removal count was `ASince`.
  bool RemovedSince(std::string_view AAccountID, uint64_t ASince);

  // The section routines of UpdateTransCacheFromZMQ: each writes one
  // section's members into a cached record; False when the section does not
  // parse or does not belong to the record.
  bool Update_CachBase(TTransCacheItem& AItem, std::string_view ASection);
  bool Update_Card(TCardItem& AItem, std::string_view ASection);
  // Without AWithTotals the period totals of the section are left out.
  bool Update_Purse(TPurseSingleItem& AItem, std::string_view ASection, bool AWithTotals = true);

  // True while a full load or a full clear runs; the refresh keeps out.
  std::atomic<bool> FCacheUpdateing{false};
  std::atomic<TRefreshMode> FRefreshMode{TRefreshMode::kChangedOnly};
  std::unique_ptr<TPurseCodes> FPurseCodes;
  TAccountGates FGates;
  TWriterBarrier FWriters;
  std::shared_mutex FSumLock;
  // Counts the loads put in place: a refresh that sees it move stops, its
  // positions belong to the cache that was replaced.
  std::atomic<uint64_t> FLoadGeneration{0};
  std::atomic<int> FSumDay{0};
  // Station messages applied while a reload builds its cache aside, to be
  // applied again to the new cache; guarded by FBacklogLock.
  std::mutex FBacklogLock;
  bool FRecordBacklog = false;
  std::vector<std::string> FBacklog;
  // Relayed station messages not applied yet, per account in the order
  // relayed; guarded by FRelayedLock, a leaf lock (nothing is called under
  // it).
  std::mutex FRelayedLock;
  std::unordered_map<std::string, std::deque<std::string>, CaseInsensitiveHash, CaseInsensitiveEqual> FRelayed;
  size_t FRelayedCount = 0;
  // Single card loads reading the database at once: a burst of "ACC_ADD"
  // leaves the pool's other connections to the refresh, the post-processing
  // and the stations' lookups.
  static constexpr int kCardLoadsAtOnce = 4;
  std::counting_semaphore<kCardLoadsAtOnce> FCardLoadSlots{kCardLoadsAtOnce};
  // The serial numbers whose load waits for a slot (1), reads (2), or reads
  // and is to read again (3); guarded by FCardLoadsLock, a leaf lock.
  std::mutex FCardLoadsLock;
  std::unordered_map<std::string, int, CaseInsensitiveHash, CaseInsensitiveEqual> FCardLoads;
  // Removals, counted, and the count at each removed account's removal, so
  // that a load whose read began before it does not bring the account back;
  // guarded by FRemovedLock, a leaf lock.
  std::mutex FRemovedLock;
  std::atomic<uint64_t> FRemovals{0};
  std::unordered_map<std::string, uint64_t, CaseInsensitiveHash, CaseInsensitiveEqual> FRemoved;
};

// The process-wide cache, created and freed by the composition root; tested
// before use.
extern TBusiness* GBusiness;

}  // namespace kirv
