// TCacheStore, the account cache's storage: the three keyed collections of
// accounts, cards and purses with their re-entrant locks, and the primitives
// every loader and editor is built on (look up, look up by position, insert
// or update, delete). It holds no policy: which change wins, what is
// published and when the cache is reloaded belong to TBusiness and the
// operations built on it.
//
// Locks: FCS_Card, FCS_Purse and FCS_Emp each guard their collection, and
// FCS_Emp also every account's CardList and PurseList. Where several are
// held they are taken in the order FCS_Card, FCS_Purse, FCS_Emp. Record
// fields have a lock of their own, always taken last (cache_records.h).
// Every primitive is safe to call from any number of threads at once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_records.h"
#include "cache/keyed_list.h"

namespace kirv {

class TCacheStore {
 public:
  TCacheStore() = default;
  TCacheStore(const TCacheStore&) = delete;
  TCacheStore& operator=(const TCacheStore&) = delete;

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
  TCardPtr GetCardByIndex(int AIndex);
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
  // nothing when the arguments do not agree.
  TCardPtr SetCardCache(std::string_view ASerialNo, const TCardItem* ACard);
  TPursePtr SetPurseCache(std::string_view APurseID, const TPurseSingleItem* APurse);
  // Puts a stored card record into the account's CardList: appended when
  // AAppend is set or the serial number is not listed, otherwise copied into
  // the listed record.
  bool SetEmpCard(std::string_view AAccountID, std::string_view ASerialNo, const TCardPtr& ACard, bool AAppend);
  // The same for PurseList; the code text must be the purse's code in
  // decimal without leading zeros ("1", not "01").
  bool SetEmpPurse(std::string_view AAccountID, std::string_view APurseCode, const TPursePtr& APurse, bool AAppend);

  // ---- Whole accounts, holding the three locks.
  // Stores an account with one card and its purses (copies). An account
  // already stored keeps its record and purses and lists the card after its
  // others, so every account, card and purse is held once. False, changing
  // nothing, when the card's serial number is already stored.
  bool StoreAccountCard(const TTransCacheData& AAccount, const TCardData& ACard,
                        const std::vector<TPurseData>& APurses);
  // The serial numbers of the cards whose AccountID is the account's, by a
  // walk over the card collection: for an account whose CardList was
  // emptied (the account or its last card was declared unusable).
  std::vector<std::string> CardSerialsOwnedBy(std::string_view AAccountID);
  // Empties the three collections.
  void ClearAll();
  // Exchanges the contents of two stores, holding the three locks of both
  // (this store's first). Used to put a cache built aside in place at once.
  void SwapContents(TCacheStore& AOther);

 protected:
  TKeyedList<TCardItem> FCache_Card;
  TKeyedList<TPurseSingleItem> FCache_Purse;
  TKeyedList<TTransCacheItem> FCache_Emp;
  // Re-entrant: an operation holding a lock calls primitives that take it
  // again on the same thread.
  std::recursive_mutex FCS_Card;
  std::recursive_mutex FCS_Purse;
  std::recursive_mutex FCS_Emp;
};

}  // namespace kirv
