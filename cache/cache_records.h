// The records of the account cache: an account (TTransCacheItem), a card
// (TCardItem) and a purse (TPurseSingleItem) with its period totals
// (RPurseSum, TPurseSumArr), and the purse set of one account (TPurseArr).
//
// Records are held by std::shared_ptr: the collections of TBusiness own them,
// an account's CardList and PurseList refer to them, and a caller that looked
// a record up keeps it alive while other threads delete it from its
// collection. Each record's fields sit behind the record's own lock (the
// innermost lock of the cache), so a job may read a record while another
// writes it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/record_lock.h"
#include "common/date_time.h"
#include "common/text.h"

namespace kirv {

// Money: 1/10000 units, four decimal places.
using TMoney = int64_t;

// The two counts come first so that the record packs into 24 bytes; twelve
// of them sit in every cached purse.
struct RPurseSum {
  int32_t Count = 0;
  int32_t CountLimit = 0;
  TMoney Amount = 0;
  TMoney AmountLimit = 0;
  bool operator==(const RPurseSum&) const = default;
};

// Meal periods 1 to 8 in elements 0 to 7.
using TPurseSumArr = std::array<RPurseSum, 8>;

struct TTransCacheData {
  std::string Name;
  std::string IDCard;
  uint8_t State = 0;
  std::string AccountID;
  std::string ActPwd;
  std::string EmpCode;
  std::string PhoneNo;
  int32_t ManTypeID = 0;
  std::string DeptCode;
  int32_t HaveKhWater = 0;
  int32_t ConsGroup = 0;
  std::string Rver;                 // 16 upper-case hex digits; empty until set
  int64_t LastUpdateTimestamp = 0;  // service clock in ms; 0 until set
};

struct TCardData {
  std::string AccountID;
  uint8_t CardTypeID = 0;
  std::string SerialID;
  std::string SerialNo;
  int32_t CardTransNo = 0;
  int32_t CardState = 0;
  int32_t CardBatchID = 0;
  TDateTime CreateDate = 0;
  TMoney CardDeposit = 0;
  TDateTime LimitDate = 0;
  TDateTime DeleteDate = 0;
  bool IsMainCard = false;
};

struct TPurseData {
  std::string PurseID;  // AccountID followed by the purse code as two digits
  int32_t TransNo = 0;
  bool Enabled = false;
  TDateTime CreateDate = 0;
  std::string AccountID;
  TDateTime LimitDate = 0;
  TMoney Balance = 0;
  uint8_t PurseCode = 0;  // 1 to 10
  int32_t PutRightCount = 0;
  TMoney PutRightMoney = 0;
  TPurseSumArr SumMeals{};
  RPurseSum SumDay;
  RPurseSum SumWeek;
  RPurseSum SumMonth;
  RPurseSum SumYear;
};

// "%s%.2d": the purse id of an account's purse.
std::string MakePurseID(std::string_view account_id, int purse_code);
// "%d": the text of a purse code in an account's PurseList.
std::string PurseCodeText(int purse_code);

// An account's list of its cards or purses: (text, record) in order, searched
// by whole text without regard to case. It refers to records that the card
// and purse collections own. Guarded by TBusiness::FCS_Emp.
template <class T>
class TRecordList {
 public:
  struct Entry {
    std::string text;
    std::shared_ptr<T> record;
  };

  int Count() const { return static_cast<int>(entries_.size()); }
  const Entry& operator[](int index) const { return entries_[static_cast<size_t>(index)]; }
  Entry& operator[](int index) { return entries_[static_cast<size_t>(index)]; }
  // Position of the first entry whose text equals `text` ignoring case, or -1.
  int IndexOf(std::string_view text) const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (SameText(entries_[i].text, text)) return static_cast<int>(i);
    return -1;
  }
  void Add(std::string text, std::shared_ptr<T> record) { entries_.push_back({std::move(text), std::move(record)}); }
  void Delete(int index) { entries_.erase(entries_.begin() + index); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

class TCardItem;
class TPurseSingleItem;

class TTransCacheItem : public TGuardedFields<TTransCacheData> {
 public:
  TTransCacheItem() = default;
  explicit TTransCacheItem(TTransCacheData data) : TGuardedFields(std::move(data)) {}
  // Copies every field of `source` but the two lists; nothing for nullptr.
  void AssignBase(const TTransCacheItem* source);

  // Both lists are guarded by TBusiness::FCS_Emp, not by the record's lock.
  TRecordList<TCardItem>& CardList() { return FCardList; }
  TRecordList<TPurseSingleItem>& PurseList() { return FPurseList; }

 private:
  TRecordList<TCardItem> FCardList;
  TRecordList<TPurseSingleItem> FPurseList;
};

class TCardItem : public TGuardedFields<TCardData> {
 public:
  TCardItem() = default;
  explicit TCardItem(TCardData data) : TGuardedFields(std::move(data)) {}
  // Copies all twelve fields of `source`; nothing for nullptr.
  void Assign(const TCardItem* source);
};

class TPurseSingleItem : public TGuardedFields<TPurseData> {
 public:
  TPurseSingleItem() = default;
  explicit TPurseSingleItem(TPurseData data) : TGuardedFields(std::move(data)) {}
  // Copies every purse field, the period sums included; nothing for nullptr.
  void Assign(const TPurseSingleItem* source);
};

using TTransCachePtr = std::shared_ptr<TTransCacheItem>;
using TCardPtr = std::shared_ptr<TCardItem>;
using TPursePtr = std::shared_ptr<TPurseSingleItem>;

// One account's purses between a loader and the edit operations: element n
// (1 to 10) holds the purse of code n, or nothing. The filler owns them.
class TPurseArr {
 public:
  static constexpr int kLow = 1;
  static constexpr int kHigh = 10;
  TPursePtr& operator[](int code) { return items_.at(static_cast<size_t>(code - kLow)); }
  const TPursePtr& operator[](int code) const { return items_.at(static_cast<size_t>(code - kLow)); }

 private:
  std::array<TPursePtr, kHigh - kLow + 1> items_;
};

}  // namespace kirv
