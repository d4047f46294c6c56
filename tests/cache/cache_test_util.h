// Small builders of cache records for the cache tests, and a TBusiness that
// lets a test put an account in (the account insert proper belongs to the
// edit operations).
#pragma once

#include <memory>
#include <string>

#include "cache/business.h"
#include "cache/cache_records.h"

namespace kirv::testing {

inline TTransCacheData Account(const std::string& id) {
  TTransCacheData a;
  a.AccountID = id;
  a.EmpCode = "E" + id;
  a.Name = "name";
  return a;
}

inline TCardData Card(const std::string& serial, const std::string& account) {
  TCardData c;
  c.SerialNo = serial;
  c.AccountID = account;
  c.CardTypeID = 1;
  return c;
}

inline TPurseData Purse(const std::string& account, int code) {
  TPurseData p;
  p.AccountID = account;
  p.PurseCode = static_cast<uint8_t>(code);
  p.PurseID = MakePurseID(account, code);
  p.Enabled = true;
  return p;
}

class TestBusiness : public TBusiness {
 public:
  TTransCachePtr AddAccount(const TTransCacheData& data) {
    std::lock_guard g(FCS_Emp);
    auto a = std::make_shared<TTransCacheItem>(data);
    FCache_Emp.Append(data.AccountID, a);
    return a;
  }
  std::string EmpKeyAt(int i) {
    std::lock_guard g(FCS_Emp);
    return FCache_Emp.KeyAt(i);
  }
};

}  // namespace kirv::testing
