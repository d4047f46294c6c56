// The primitives of the account cache's storage: lookups, deletions and
// inserts on one collection at a time, each under that collection's lock,
// and the few operations on whole accounts and whole stores.
#include "cache/cache_store.h"

#include <exception>
#include <utility>

namespace kirv {

using Guard = std::lock_guard<std::recursive_mutex>;

// The lock covers only the search. Another thread may delete the account right after it is
// released, so a record in hand does not prove that the account is still cached.
TTransCachePtr TCacheStore::GetEmpCache(std::string_view AAccountID) {
  if (AAccountID.empty()) return nullptr;
  Guard g(FCS_Emp);
  return FCache_Emp.Find(AAccountID);
}

TCardPtr TCacheStore::GetCardCache(std::string_view ASerialNo) {
  if (ASerialNo.empty()) return nullptr;
  Guard g(FCS_Card);
  return FCache_Card.Find(ASerialNo);
}

TPursePtr TCacheStore::GetPurseCache(std::string_view APurseID) {
  if (APurseID.empty()) return nullptr;
  Guard g(FCS_Purse);
  return FCache_Purse.Find(APurseID);
}

// A position holds only for the moment of the call, since a clear or swap between two calls
// changes what it refers to. An exception becomes nullptr here, unlike in the card and purse
// versions.
TTransCachePtr TCacheStore::GetEmpByIndex(int AIndex) {
  try {
    Guard g(FCS_Emp);
    return FCache_Emp.At(AIndex);
  } catch (const std::exception&) {
    return nullptr;
  }
}

TCardPtr TCacheStore::GetCardByIndex(int AIndex) {
  Guard g(FCS_Card);
  return FCache_Card.At(AIndex);
}

TPursePtr TCacheStore::GetPurseByIndex(int AIndex) {
  Guard g(FCS_Purse);
  return FCache_Purse.At(AIndex);
}

// Only the account's own entry goes. Its cards and purses stay in their collections and must be
// deleted separately.
bool TCacheStore::DelEmpCache(std::string_view AAccountID) {
  if (AAccountID.empty()) return false;
  try {
    Guard g(FCS_Emp);
    return FCache_Emp.Delete(AAccountID);
  } catch (const std::exception&) {
    return false;
  }
}

bool TCacheStore::DelCardCache(std::string_view ASerialNo) {
  if (ASerialNo.empty()) return false;
  try {
    Guard g(FCS_Card);
    // The result is dropped on purpose: an absent card is already the wanted state. The account's
    // CardList still refers to the record until DelEmpCard removes that entry too.
    FCache_Card.Delete(ASerialNo);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TCacheStore::DelPurseCache(std::string_view APurseID) {
  if (APurseID.empty()) return false;
  try {
    Guard g(FCS_Purse);
    // An account's PurseList is not touched, so its entry keeps the record alive until DelEmpPurse
    // is called.
    return FCache_Purse.Delete(APurseID);
  } catch (const std::exception&) {
    return false;
  }
}

bool TCacheStore::DelEmpCard(std::string_view AAccountID, std::string_view ASerialNo) {
  if (AAccountID.empty() || ASerialNo.empty()) return false;
  try {
    Guard g(FCS_Emp);
    if (TTransCachePtr account = FCache_Emp.Find(AAccountID)) {
      auto& list = account->CardList();
      int i = list.IndexOf(ASerialNo);
      // Only the first match goes; a serial number listed twice through AAppend needs a second
      // call. An unknown account or unlisted card still gives true.
      if (i >= 0) list.Delete(i);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TCacheStore::DelEmpPurse(std::string_view AAccountID, std::string_view APurseCode) {
  if (AAccountID.empty() || APurseCode.empty()) return false;
  try {
    Guard g(FCS_Emp);
    if (TTransCachePtr account = FCache_Emp.Find(AAccountID)) {
      auto& list = account->PurseList();
      int i = list.IndexOf(APurseCode);
      // The list holds codes as "1", so "01" matches nothing and the call still returns true.
      if (i >= 0) list.Delete(i);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TCardPtr TCacheStore::SetCardCache(std::string_view ASerialNo, const TCardItem* ACard) {
  try {
    // Held from the search to the append, so two threads storing the same new serial number cannot
    // both add it.
    Guard g(FCS_Card);
    if (ASerialNo.empty() || ACard == nullptr) return nullptr;
    TCardData data = ACard->Snapshot();
    if (data.AccountID.empty() || ASerialNo != data.SerialNo) return nullptr;
    if (TCardPtr stored = FCache_Card.Find(ASerialNo)) {
      // Writing into the stored record, rather than replacing it, lets account lists and callers
      // that hold it see the new values.
      stored->Store(std::move(data));
      return stored;
    }
    std::string key = std::string(ASerialNo);
    auto stored = std::make_shared<TCardItem>(std::move(data));
    FCache_Card.Append(std::move(key), stored);
    return stored;
  } catch (const std::exception&) {
    return nullptr;
  }
}

TPursePtr TCacheStore::SetPurseCache(std::string_view APurseID, const TPurseSingleItem* APurse) {
  try {
    Guard g(FCS_Purse);
    if (APurseID.empty() || APurse == nullptr) return nullptr;
    TPurseData copy = APurse->Snapshot();
    // The id is compared with the record's own PurseID and is not rebuilt from account and code,
    // so the caller must have filled it in.
    if (copy.AccountID.empty() || APurseID != copy.PurseID) return nullptr;
    if (TPursePtr stored = FCache_Purse.Find(APurseID)) {
      stored->Store(std::move(copy));
      return stored;
    }
    auto stored = std::make_shared<TPurseSingleItem>(std::move(copy));
    FCache_Purse.Append(std::string(APurseID), stored);
    return stored;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool TCacheStore::SetEmpCard(std::string_view AAccountID, std::string_view ASerialNo, const TCardPtr& ACard,
                             bool AAppend) {
  try {
    Guard g(FCS_Emp);
    if (AAccountID.empty() || ASerialNo.empty() || ACard == nullptr) return false;
    if (ASerialNo != ACard->Get(&TCardData::SerialNo)) return false;
    TTransCachePtr account = FCache_Emp.Find(AAccountID);
    if (account == nullptr) return false;
    auto& list = account->CardList();
    // With AAppend the search is skipped and -1 forces the add below, even if the serial number is
    // already listed, which leaves two entries.
    int i = AAppend ? -1 : list.IndexOf(ASerialNo);
    if (i < 0) {
      list.Add(std::string(ASerialNo), ACard);
    } else if (list[i].record != nullptr) {
      // A different record is copied into the listed one, so the list keeps its old pointer and
      // ACard itself is not linked. The same record needs no copy.
      if (list[i].record != ACard) list[i].record->Assign(ACard.get());
    } else {
      // The replacement goes to the end of the list, so the card's position may change.
      list.Delete(i);
      list.Add(std::string(ASerialNo), ACard);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Unlike SetEmpCard, a failure here reaches the caller (after the lock is
// released by the guard), which reports it with its own step number.
bool TCacheStore::SetEmpPurse(std::string_view AAccountID, std::string_view APurseCode, const TPursePtr& APurse,
                              bool AAppend) {
  if (APurse == nullptr) return false;
  // The record's lock is taken and released inside Get, before FCS_Emp is taken.
  if (APurseCode != PurseCodeText(APurse->Get(&TPurseData::PurseCode))) return false;
  Guard g(FCS_Emp);
  if (AAccountID.empty() || APurseCode.empty()) return false;
  TTransCachePtr account = FCache_Emp.Find(AAccountID);
  if (account == nullptr) return false;
  auto& list = account->PurseList();
  int i = AAppend ? -1 : list.IndexOf(APurseCode);
  if (i < 0) {
    list.Add(std::string(APurseCode), APurse);
  } else if (list[i].record != nullptr) {
    // As for cards, the listed record stays and only its fields change.
    if (list[i].record != APurse) list[i].record->Assign(APurse.get());
  } else {
    list.Delete(i);
    list.Add(std::string(APurseCode), APurse);
  }
  return true;
}

bool TCacheStore::StoreAccountCard(const TTransCacheData& AAccount, const TCardData& ACard,
                                   const std::vector<TPurseData>& APurses) {
  Guard card_lock(FCS_Card);
  Guard purse_lock(FCS_Purse);
  Guard emp_lock(FCS_Emp);
  // Checked before anything is changed, so a refusal leaves all three collections as they were.
  if (FCache_Card.Find(ACard.SerialNo) != nullptr) return false;
  TTransCachePtr account = FCache_Emp.Find(AAccount.AccountID);
  const bool is_new = account == nullptr;
  // For an account already stored, AAccount's other fields and APurses are ignored. Storing two
  // cards of one account with purses 1 and 2 adds both purses on the first call and only the card
  // on the second.
  if (is_new) account = std::make_shared<TTransCacheItem>(AAccount);
  auto card = std::make_shared<TCardItem>(ACard);
  FCache_Card.Append(ACard.SerialNo, card);
  // The collection and the list share one record, so a change made through either is seen in both.
  account->CardList().Add(ACard.SerialNo, std::move(card));
  if (is_new) {
    for (const TPurseData& data : APurses) {
      // A purse id already in the collection is skipped entirely: the stored purse is neither
      // updated nor listed under the new account.
      if (FCache_Purse.Find(data.PurseID) != nullptr) continue;
      auto purse = std::make_shared<TPurseSingleItem>(data);
      FCache_Purse.Append(data.PurseID, purse);
      account->PurseList().Add(PurseCodeText(data.PurseCode), std::move(purse));
    }
    FCache_Emp.Append(AAccount.AccountID, std::move(account));
  }
  return true;
}

// Returns copies of the serial numbers, so the caller can work through them after the lock is
// released, though the cards may have changed by then.
std::vector<std::string> TCacheStore::CardSerialsOwnedBy(std::string_view AAccountID) {
  std::vector<std::string> serials;
  if (AAccountID.empty()) return serials;
  Guard g(FCS_Card);
  for (int i = 0; i < FCache_Card.Count(); ++i) {
    TCardPtr card = FCache_Card.At(i);
    if (card == nullptr) continue;
    card->Read([&](const TCardData& d) {
      if (d.AccountID == AAccountID) serials.push_back(d.SerialNo);
    });
  }
  return serials;
}

void TCacheStore::ClearAll() {
  // All three locks for the whole clear: no thread may follow an account's
  // list into a card or purse that has already gone.
  Guard card_lock(FCS_Card);
  Guard purse_lock(FCS_Purse);
  Guard emp_lock(FCS_Emp);
  FCache_Card.Clear();
  FCache_Purse.Clear();
  // The lists are emptied as well because a caller may still hold an account, whose lists would
  // otherwise keep its cards and purses alive.
  for (int i = FCache_Emp.Count() - 1; i >= 0; --i) {
    if (TTransCachePtr account = FCache_Emp.At(i)) {
      account->CardList().Clear();
      account->PurseList().Clear();
    }
  }
  FCache_Emp.Clear();
}

void TCacheStore::SwapContents(TCacheStore& AOther) {
  // The other store is private to its builder, so taking its locks after
  // this one's cannot meet another thread taking them the other way round.
  Guard card_lock(FCS_Card);
  Guard purse_lock(FCS_Purse);
  Guard emp_lock(FCS_Emp);
  Guard other_card(AOther.FCS_Card);
  Guard other_purse(AOther.FCS_Purse);
  Guard other_emp(AOther.FCS_Emp);
  // Accounts move together with the cards and purses their lists refer to, so those references
  // stay valid. A caller holding a record from before the swap keeps the old one, which now
  // belongs to AOther.
  FCache_Card.Swap(AOther.FCache_Card);
  FCache_Purse.Swap(AOther.FCache_Purse);
  FCache_Emp.Swap(AOther.FCache_Emp);
}

}  // namespace kirv
