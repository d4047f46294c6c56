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
};

// The process-wide cache, created and freed by the composition root; tested
// before use.
extern TBusiness* GBusiness;

}  // namespace kirv
