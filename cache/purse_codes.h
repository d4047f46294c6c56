// The purse code table: the in-memory copy of T_B_PurseCode, which says
// which purse codes (1 to 10) exist. The loaders cache only the purses whose
// code is found here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache_records.h"
#include "db/result_table.h"

namespace kirv {

namespace cache {

// Base of the cache module's data objects: a re-entrant lock guarding the
// object's contents and the result table its query fills.
class TObjBase {
 public:
  TObjBase();
  virtual ~TObjBase();
  TObjBase(const TObjBase&) = delete;
  TObjBase& operator=(const TObjBase&) = delete;

  void Lock() { FCS.lock(); }
  void Unlock() { FCS.unlock(); }
  // Empties the object's contents.
  virtual void Clear() = 0;
  TResultTable& DataSet() { return *FDataSet; }

 protected:
  std::recursive_mutex FCS;
  // Receives the rows of the object's query; created and freed with it.
  std::unique_ptr<TResultTable> FDataSet;
};

}  // namespace cache

// One purse code definition (a row of T_B_PurseCode).
class TPurseItem {
 public:
  uint8_t PurseCode = 0;
  std::string PurseName;
  uint8_t PurseType = 0;
  uint8_t RechargeType = 0;
  bool ONLine = false;
  uint8_t State = 0;
  bool LimitEnabled = false;
  TMoney BottomLine = 0;
  bool IsMain = false;
  // The purse's place on a Mifare Classic card: sector in bits 7-2, block
  // within the sector in bits 1-0.
  uint8_t M1Addr = 0;
  TMoney DayLimitMoney = 0;
  TMoney UpperLimitMoney = 0;

  uint8_t Sector() const { return static_cast<uint8_t>(M1Addr >> 2); }
  void SetSector(uint8_t value) { M1Addr = static_cast<uint8_t>((M1Addr & 0x03) | ((value & 0x3F) << 2)); }
  uint8_t Block() const { return static_cast<uint8_t>(M1Addr & 0x03); }
  void SetBlock(uint8_t value) { M1Addr = static_cast<uint8_t>((M1Addr & 0xFC) | (value & 0x03)); }
};

using TPurseItemPtr = std::shared_ptr<const TPurseItem>;

// The owned collection of a table's items, in the order of the query.
class TPurseItems {
 public:
  explicit TPurseItems(class TPurseCodes* owner) : owner_(owner) {}
  // Appends a new empty item and returns it for filling.
  TPurseItem& Add();
  void Delete(int index);
  int Count() const { return static_cast<int>(items_.size()); }
  // Items are shared so that a reader keeps its item through a reload.
  const TPurseItemPtr& Items(int index) const { return items_.at(static_cast<size_t>(index)); }
  TPurseCodes* Owner() const { return owner_; }
  void Clear() { items_.clear(); }
  // Exchanges the items of two collections of the same owner.
  void Swap(TPurseItems& other) { items_.swap(other.items_); }

 private:
  TPurseCodes* owner_;
  std::vector<TPurseItemPtr> items_;
};

class TSQLConnPool;

class TPurseCodes : public cache::TObjBase {
 public:
  TPurseCodes();
  ~TPurseCodes() override;

  // Replaces the contents with the current rows of T_B_PurseCode. The rows
  // are read and copied into a new collection without the table's lock,
  // which is taken only to swap the new collection in: lookups never wait
  // for the database. False, with the contents unchanged, when the query
  // fails (the pool logs why). A missing column throws std::out_of_range to
  // the caller, with the contents unchanged. The first form uses GSQLPool.
  // Two reloads at once each swap in a whole table; the later swap stays.
  bool LoadFromDB();
  bool LoadFromDB(TSQLConnPool* pool);
  // Fills the table from the rows of a T_B_PurseCode result, in order, under
  // the table's lock. A missing column throws std::out_of_range, leaving
  // the items copied so far.
  void LoadFromTable(TResultTable& table);

  // Empties the table under its lock.
  void Clear() override;
  int Count();
  // The first item of this code, or nothing. Takes the table's lock, so a
  // reload is never seen half-done.
  TPurseItemPtr LocateByPurseCode(uint8_t APurseCode);

  // The collection; hold Lock() while walking it.
  TPurseItems& Items() { return FPurseItems; }

 private:
  // Appends one item per row of `table`, in order.
  static void CopyRows(TResultTable& table, TPurseItems& items);

  TPurseItems FPurseItems;
};

}  // namespace kirv
