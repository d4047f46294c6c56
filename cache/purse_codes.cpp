// The purse code table and its collection of purse code definitions.
#include "cache/purse_codes.h"

namespace kirv {

namespace cache {
TObjBase::TObjBase() = default;
TObjBase::~TObjBase() = default;
}  // namespace cache

TPurseItem& TPurseItems::Add() {
  auto item = std::make_shared<TPurseItem>();
  TPurseItem& ref = *item;
  items_.push_back(std::move(item));
  return ref;
}

void TPurseItems::Delete(int index) {
  if (index >= 0 && index < Count()) items_.erase(items_.begin() + index);
}

TPurseCodes::TPurseCodes() : FPurseItems(this) {}

TPurseCodes::~TPurseCodes() {
  std::lock_guard g(FCS);
  FPurseItems.Clear();
}

void TPurseCodes::Clear() {
  std::lock_guard g(FCS);
  FPurseItems.Clear();
}

int TPurseCodes::Count() {
  std::lock_guard g(FCS);
  return FPurseItems.Count();
}

TPurseItemPtr TPurseCodes::LocateByPurseCode(uint8_t APurseCode) {
  std::lock_guard g(FCS);
  for (int i = 0; i < FPurseItems.Count(); ++i)
    if (FPurseItems.Items(i)->PurseCode == APurseCode) return FPurseItems.Items(i);
  return nullptr;
}

}  // namespace kirv
