// Record copies and the purse id and purse code texts.
#include "cache/cache_records.h"

#include "common/text.h"

namespace kirv {

std::string MakePurseID(std::string_view account_id, int purse_code) {
  return std::string(account_id) + StrFmt("%.2d", purse_code);
}

std::string PurseCodeText(int purse_code) { return StrFmt("%d", purse_code); }

// A copy is taken from the source under its lock and stored under ours, so
// the two record locks are never held together.
void TTransCacheItem::AssignBase(const TTransCacheItem* source) {
  if (source != nullptr) Store(source->Snapshot());
}

void TCardItem::Assign(const TCardItem* source) {
  if (source != nullptr) Store(source->Snapshot());
}

void TPurseSingleItem::Assign(const TPurseSingleItem* source) {
  if (source != nullptr) Store(source->Snapshot());
}

}  // namespace kirv
