// The primitives of the account cache: lookups, deletions and inserts on one
// collection at a time, each under that collection's lock.
#include "cache/business.h"

#include <exception>

#include "cache/purse_codes.h"

namespace kirv {

TBusiness* GBusiness = nullptr;

using Guard = std::lock_guard<std::recursive_mutex>;

TBusiness::TBusiness() : FPurseCodes(std::make_unique<TPurseCodes>()) {}

TBusiness::~TBusiness() = default;

TTransCachePtr TBusiness::GetEmpCache(std::string_view AAccountID) {
  if (AAccountID.empty()) return nullptr;
  Guard g(FCS_Emp);
  return FCache_Emp.Find(AAccountID);
}

TCardPtr TBusiness::GetCardCache(std::string_view ASerialNo) {
  if (ASerialNo.empty()) return nullptr;
  Guard g(FCS_Card);
  return FCache_Card.Find(ASerialNo);
}

TPursePtr TBusiness::GetPurseCache(std::string_view APurseID) {
  if (APurseID.empty()) return nullptr;
  Guard g(FCS_Purse);
  return FCache_Purse.Find(APurseID);
}

TTransCachePtr TBusiness::GetEmpByIndex(int AIndex) {
  try {
    Guard g(FCS_Emp);
    return FCache_Emp.At(AIndex);
  } catch (const std::exception&) {
    return nullptr;
  }
}

TPursePtr TBusiness::GetPurseByIndex(int AIndex) {
  Guard g(FCS_Purse);
  return FCache_Purse.At(AIndex);
}

bool TBusiness::DelEmpCache(std::string_view AAccountID) {
  if (AAccountID.empty()) return false;
  try {
    Guard g(FCS_Emp);
    return FCache_Emp.Delete(AAccountID);
  } catch (const std::exception&) {
    return false;
  }
}

bool TBusiness::DelCardCache(std::string_view ASerialNo) {
  if (ASerialNo.empty()) return false;
  try {
    Guard g(FCS_Card);
    FCache_Card.Delete(ASerialNo);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TBusiness::DelPurseCache(std::string_view APurseID) {
  if (APurseID.empty()) return false;
  try {
    Guard g(FCS_Purse);
    return FCache_Purse.Delete(APurseID);
  } catch (const std::exception&) {
    return false;
  }
}

bool TBusiness::DelEmpCard(std::string_view AAccountID, std::string_view ASerialNo) {
  if (AAccountID.empty() || ASerialNo.empty()) return false;
  try {
    Guard g(FCS_Emp);
    if (TTransCachePtr account = FCache_Emp.Find(AAccountID)) {
      auto& list = account->CardList();
      int i = list.IndexOf(ASerialNo);
      if (i >= 0) list.Delete(i);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TBusiness::DelEmpPurse(std::string_view AAccountID, std::string_view APurseCode) {
  if (AAccountID.empty() || APurseCode.empty()) return false;
  try {
    Guard g(FCS_Emp);
    if (TTransCachePtr account = FCache_Emp.Find(AAccountID)) {
      auto& list = account->PurseList();
      int i = list.IndexOf(APurseCode);
      if (i >= 0) list.Delete(i);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TCardPtr TBusiness::SetCardCache(std::string_view ASerialNo, const TCardItem* ACard) {
  try {
    Guard g(FCS_Card);
    if (ASerialNo.empty() || ACard == nullptr) return nullptr;
    TCardData data = ACard->Snapshot();
    if (data.AccountID.empty() || ASerialNo != data.SerialNo) return nullptr;
    if (TCardPtr stored = FCache_Card.Find(ASerialNo)) {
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

TPursePtr TBusiness::SetPurseCache(std::string_view APurseID, const TPurseSingleItem* APurse) {
  try {
    Guard g(FCS_Purse);
    if (APurseID.empty() || APurse == nullptr) return nullptr;
    TPurseData copy = APurse->Snapshot();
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

bool TBusiness::SetEmpCard(std::string_view AAccountID, std::string_view ASerialNo, const TCardPtr& ACard,
                           bool AAppend) {
  try {
    Guard g(FCS_Emp);
    if (AAccountID.empty() || ASerialNo.empty() || ACard == nullptr) return false;
    if (ASerialNo != ACard->Get(&TCardData::SerialNo)) return false;
    TTransCachePtr account = FCache_Emp.Find(AAccountID);
    if (account == nullptr) return false;
    auto& list = account->CardList();
    int i = AAppend ? -1 : list.IndexOf(ASerialNo);
    if (i < 0) {
      list.Add(std::string(ASerialNo), ACard);
    } else if (list[i].record != nullptr) {
      if (list[i].record != ACard) list[i].record->Assign(ACard.get());
    } else {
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
bool TBusiness::SetEmpPurse(std::string_view AAccountID, std::string_view APurseCode, const TPursePtr& APurse,
                            bool AAppend) {
  if (APurse == nullptr) return false;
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
    if (list[i].record != APurse) list[i].record->Assign(APurse.get());
  } else {
    list.Delete(i);
    list.Add(std::string(APurseCode), APurse);
  }
  return true;
}

}  // namespace kirv
