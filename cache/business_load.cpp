// The full load: every active account with its cards, purses and purse
// totals read with four statements and added to the cache card by card.
#include <exception>
#include <string>
#include <unordered_map>

#include "cache/business.h"
#include "cache/load_tables.h"
#include "cache/purse_codes.h"
#include "cache/closing_flag.h"
#include "common/log.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"

namespace kirv {

bool TBusiness::LoadCacheListFromDB() {
  auto tables = std::make_unique<TLoadTables>();
  FCacheUpdateing = true;
  bool result = false;
  // Step 10 on every way out: the closing line, the tables and the flag.
  struct Finish {
    TBusiness& b;
    std::unique_ptr<TLoadTables>& tables;
    bool& result;
    ~Finish() {
      LogTo(GSysLog, result ? "LoadCacheListFromDB 加载缓存...OK" : "LoadCacheListFromDB 加载缓存...Err");
      tables.reset();
      b.FCacheUpdateing = false;
    }
  } finish{*this, tables, result};

  TSQLConnPool* pool = GSQLPool;
  if (pool == nullptr) return false;
  if (!tables->Fetch(*pool, "", "", "", "LoadCacheListFromDB")) return false;
  LogTo(GSysLog, "LoadCacheListFromDB 建立索引...", llDebug);
  tables->Index();

  TResultTable& cards = tables->Cards;
  const int count = cards.RecordCount();
  const int serial_col = tables->CardCols.SerialNo;
  const int account_col = tables->CardCols.AccountID;
  {
    // A serial number on two card rows would give one card two accounts:
    // nothing is loaded until the data is put right.
    std::unordered_map<std::string_view, std::string_view, CaseInsensitiveHash, CaseInsensitiveEqual> seen;
    seen.reserve(static_cast<size_t>(count));
    for (int pos = 0; pos < count; ++pos) {
      if (ServiceClosing()) return false;
      cards.MoveBy(pos);
      const int row = cards.CurrentRow();
      const std::string_view serial = cards.TextView(row, serial_col);
      if (serial.empty()) continue;
      const std::string_view account = cards.TextView(row, account_col);
      auto [it, added] = seen.emplace(serial, account);
      if (!added) {
        LogTo(GSysLog, StrFmt("系统数据异常 - 卡号[%s] 对应了多个不同的账号 [%s] [%s]", std::string(serial).c_str(),
                              std::string(it->second).c_str(), std::string(account).c_str()));
        return false;
      }
    }
  }
  for (int pos = 0; pos < count; ++pos) {
    if (ServiceClosing()) return false;
    cards.MoveBy(pos);
    const std::string serial(cards.TextView(cards.CurrentRow(), serial_col));
    if (!serial.empty()) SetDataToItem(*tables, serial);
  }
  result = true;
  return true;
}

bool TBusiness::SetDataToItem(TLoadTables& ATables, std::string_view ASerialNo) {
  if (ASerialNo.empty()) return false;
  try {
    TTransCacheItem account;
    TPurseArr purses;
    const int card_row = ATables.FindCard(ASerialNo);
    if (card_row < 0) return false;
    TCardData card_data;
    ATables.ReadCard(card_row, card_data);
    const std::string account_id = card_data.AccountID;
    if (account_id.empty()) return false;
    const int account_row = ATables.FindAccount(account_id);
    if (account_row < 0) return false;
    TTransCacheData account_data;
    ATables.ReadAccount(account_row, account_data);
    account.Store(std::move(account_data));
    ATables.GatherPurses(*FPurseCodes, account_id, purses);
    const TCardItem card(std::move(card_data));
    return AddTransCache(ASerialNo, account_id, &account, &card, purses, false);
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("TBusiness.LoadCacheListFromDB.SetDataToItem 异常...%s", e.what()), llDebug);
    return false;
  }
}

}  // namespace kirv
