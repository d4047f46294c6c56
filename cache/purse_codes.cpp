// The purse code table and its collection of purse code definitions.
#include "cache/purse_codes.h"

#include "db/sql_conn_pool.h"

namespace kirv {

namespace cache {
TObjBase::TObjBase() : FDataSet(std::make_unique<TResultTable>()) {}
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

bool TPurseCodes::LoadFromDB() { return LoadFromDB(GSQLPool); }

bool TPurseCodes::LoadFromDB(TSQLConnPool* pool) {
  if (pool == nullptr) return false;
  // The query and the copy run outside the table's lock: a database that is
  // slow to answer must not hold up every lookup of a purse code (each
  // single-card load and reload asks). Only the swap is done under the lock.
  auto rows = std::make_unique<TResultTable>();
  if (!pool->SQLQuery("SELECT  * FROM T_B_PurseCode ORDER BY fPurseCode", *rows, false)) return false;
  TPurseItems fresh(this);
  CopyRows(*rows, fresh);
  std::lock_guard g(FCS);
  FPurseItems.Swap(fresh);
  FDataSet.swap(rows);
  return true;
}

void TPurseCodes::LoadFromTable(TResultTable& table) {
  std::lock_guard g(FCS);
  FPurseItems.Clear();
  CopyRows(table, FPurseItems);
}

void TPurseCodes::CopyRows(TResultTable& table, TPurseItems& items) {
  auto low_byte = [](const TField& f) { return static_cast<uint8_t>(static_cast<uint64_t>(f.AsInt64())); };
  for (table.First(); !table.Eof(); table.Next()) {
    TPurseItem& item = items.Add();
    item.PurseCode = low_byte(table.FieldByName("fPurseCode"));
    item.PurseName = table.FieldByName("fPurseName").AsString();
    item.PurseType = low_byte(table.FieldByName("fPurseType"));
    item.RechargeType = low_byte(table.FieldByName("fRechargeType"));
    item.ONLine = table.FieldByName("fOnLine").AsBoolean();
    item.State = low_byte(table.FieldByName("fState"));
    item.LimitEnabled = table.FieldByName("fLimitEnabled").AsBoolean();
    item.BottomLine = table.FieldByName("fBottomLine").AsMoney();
    item.IsMain = table.FieldByName("fIsMain").AsBoolean();
    item.M1Addr = low_byte(table.FieldByName("fM1Addr"));
    item.DayLimitMoney = table.FieldByName("fDayLimitMoney").AsMoney();
    item.UpperLimitMoney = table.FieldByName("fUpperLimitMoney").AsMoney();
  }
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
