// TBusiness, the owner of the account cache: the three keyed collections of
// accounts, cards and purses, their re-entrant locks, the purse code table
// and the flag that keeps the minute refresh out of a full load or clear.
// This file holds the primitives every loader and editor is built on; the
// loaders, editors and the station-message application are further member
// functions of the same class in their own files.
//
// Locks: FCS_Card, FCS_Purse and FCS_Emp each guard their collection, and
// FCS_Emp also every account's CardList and PurseList. Where several are
// held they are taken in the order FCS_Card, FCS_Purse, FCS_Emp. Record
// fields have a lock of their own, always taken last (cache_records.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_records.h"
#include "cache/keyed_list.h"

namespace kirv {

class TPurseCodes;

class TBusiness {
 public:
  // Creates the empty collections and the purse code table (not loaded).
  TBusiness();
  ~TBusiness();
  TBusiness(const TBusiness&) = delete;
  TBusiness& operator=(const TBusiness&) = delete;

  // ---- Counts, without a lock.
  int GetEmpCount() const { return FCache_Emp.Count(); }
  int GetPurseCount() const { return FCache_Purse.Count(); }
  int GetCardCount() const { return FCache_Card.Count(); }

  // ---- Lookups; nothing for an empty key (without touching the lock) or a
  // key not in the collection. The record stays valid while it is held.
  TTransCachePtr GetEmpCache(std::string_view AAccountID);
  TCardPtr GetCardCache(std::string_view ASerialNo);
  TPursePtr GetPurseCache(std::string_view APurseID);
  // Nothing for a position that is negative or not below the count.
  TTransCachePtr GetEmpByIndex(int AIndex);
  TPursePtr GetPurseByIndex(int AIndex);

  // ---- Deletions of the first entry with the key. The record leaves its
  // collection; it lives on while anyone holds it.
  // True only if an entry was found; empty id gives False.
  bool DelEmpCache(std::string_view AAccountID);
  // True also when the serial number is absent; empty gives False.
  bool DelCardCache(std::string_view ASerialNo);
  // True only if found; empty gives False.
  bool DelPurseCache(std::string_view APurseID);
  // Removes the entry from the account's CardList (the card stays in its
  // collection). True whenever both arguments are non-empty.
  bool DelEmpCard(std::string_view AAccountID, std::string_view ASerialNo);
  // The same for PurseList and a purse code text.
  bool DelEmpPurse(std::string_view AAccountID, std::string_view APurseCode);

  // ---- Inserts and updates. A copy of the caller's record is stored, or
  // the stored record is updated from it; the stored record is returned, or
  // nothing when the arguments do not agree (see the definitions).
  TCardPtr SetCardCache(std::string_view ASerialNo, const TCardItem* ACard);
  TPursePtr SetPurseCache(std::string_view APurseID, const TPurseSingleItem* APurse);
  // Puts a stored card record into the account's CardList: appended when
  // AAppend is set or the serial number is not listed, otherwise copied into
  // the listed record.
  bool SetEmpCard(std::string_view AAccountID, std::string_view ASerialNo, const TCardPtr& ACard, bool AAppend);
  // The same for PurseList; the code text must be the purse's code in
  // decimal without leading zeros ("1", not "01").
  bool SetEmpPurse(std::string_view AAccountID, std::string_view APurseCode, const TPursePtr& APurse, bool AAppend);

  // ---- Edits that change several collections at once, and their
  // publication to the stations (cache/business_edit.cpp).
  // Inserts one freshly loaded account with its card and purses (copies),
  // holding the three collection locks; publishes "ACC_ADD" when asked.
  // False, changing nothing, unless the records are given and agree with
  // AAccountID and ASerialNo.
  bool AddTransCache(std::string_view ASerialNo, std::string_view AAccountID, const TTransCacheItem* ATransItem,
                     const TCardItem* ACardItem, const TPurseArr& APurses, bool ANeedZMQ);
  // Merges loaded data into the cached account and publishes what changed
  // as "ACC_UPDATE". True, changing nothing, when the account is not cached.
  // The one-card form (single card load) and the card-list form (refresh).
  bool EditCacheList(std::string_view ASerialNo, const TTransCacheItem* ATransCheItem, const TCardItem* ACardCacheItem,
                     const TPurseArr& APurseCacheArr);
  bool EditCacheList(std::string_view ASerialNo, const TTransCacheItem* ATransCheItem,
                     const std::vector<TCardPtr>& ACards, const TPurseArr& APurseCacheArr);
  // Removes one account with its cards and purses; publishes "ACC_DEL" with
  // the main card's serial number when asked.
  bool FreeCacheByAccountID(std::string_view AAccountID, bool ANeedSendMQ);
  // Removes every account in state 4 (publishing each removal). Always True.
  bool FreeInvalidTransCache();
  // Empties the whole cache before a full reload, holding the three locks.
  bool FreeAllTransCache();

  // ---- Loading from the database.
  // The full load of every active account (cache/business_load.cpp).
  bool LoadCacheListFromDB();
  // One card with its account and purses (cache/business_load_card.cpp);
  // ANeedZMQ is the publish flag when the account is not cached yet.
  bool LoadCacheFromDBBySerialno(std::string_view aserialno, bool ANeedZMQ);
  // The minute refresh of the cached accounts (cache/business_refresh.cpp).
  bool UpdateCacheListFromDB();

  // ---- Scheduled work (cache/business_periods.cpp).
  // Zeroes the meal and day totals of every cached purse, and the week,
  // month and year totals as asked. True when every purse was handled.
  bool ClearTransCacheSumary(bool bClearWeek, bool bClearMonth, bool bClearYear);
  // Publishes "CACHE_RELOAD"; True when the notice was sent.
  bool NoticeStationReLoadCache();

  // ---- Station account messages (cache/business_station.cpp).
  // Applies one account message as a station sent it; False when it is
  // rejected or a section fails.
  bool UpdateTransCacheFromZMQ(std::string_view AAccJson);

  TPurseCodes& PurseCodes() { return *FPurseCodes; }

  bool CacheUpdateing() const { return FCacheUpdateing.load(std::memory_order_relaxed); }

 protected:
  // True while a full load or a full clear runs; the refresh keeps out.
  std::atomic<bool> FCacheUpdateing{false};
  TKeyedList<TCardItem> FCache_Card;
  TKeyedList<TPurseSingleItem> FCache_Purse;
  TKeyedList<TTransCacheItem> FCache_Emp;
  std::unique_ptr<TPurseCodes> FPurseCodes;
  // Re-entrant: an operation holding a lock calls primitives that take it
  // again on the same thread.
  std::recursive_mutex FCS_Card;
  std::recursive_mutex FCS_Purse;
  std::recursive_mutex FCS_Emp;

  // The section routines of UpdateTransCacheFromZMQ: each writes one
  // section's members into a cached record; False when the section does not
  // parse or does not belong to the record.
  bool Update_CachBase(TTransCacheItem& AItem, std::string_view ASection);
  bool Update_Card(TCardItem& AItem, std::string_view ASection);
  bool Update_Purse(TPurseSingleItem& AItem, std::string_view ASection);

 private:
  struct TLoadTables;
  // The per-card step of the full load; False when the card is skipped.
  bool SetDataToItem(TLoadTables& ATables, std::string_view ASerialNo);
};

// The process-wide cache, created and freed by the composition root; tested
// before use.
extern TBusiness* GBusiness;

}  // namespace kirv
