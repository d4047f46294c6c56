// Applying a station's account message to the cache: an "ACC_UPDATE" newer
// than the cached account is written into the cached account, card and
// purse records in place; "ACC_ADD", "ACC_ADDFK" and an update that names a
// record the cache does not hold reload the card's account from the
// database. Nothing is published here: the relay has already passed the
// message on to every station.
#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/business.h"
#include "cache/test_points.h"
#include "common/date_time.h"
#include "common/log.h"
#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/secret_mask.h"

namespace kirv {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Memory for the document of one station message and the parser's stack.
constexpr size_t kMessageDocumentBlock = 16 * 1024;
constexpr size_t kMessageParseStack = 8 * 1024;

// The text a section routine is given: a section sent as an object is its
// JSON text; one sent as a string holding JSON is that string.
std::string SectionText(const JsonValue& section) {
  if (section.IsString()) return std::string(section.GetString(), section.GetStringLength());
  return ToCompactJson(section);
}

// Keys of the purse section's period members, built once.
struct TPeriodKeys {
  std::string count, amount, count_limit, amount_limit;
};

const std::array<TPeriodKeys, 12>& PeriodKeys() {
  // Meal periods 1 to 8, then day, week, month and year.
  static const std::array<TPeriodKeys, 12> keys = [] {
    std::array<TPeriodKeys, 12> k;
    const char* const endings[12] = {"1", "2", "3", "4", "5", "6", "7", "8", "_d", "_w", "_m", "_y"};
    for (size_t i = 0; i < k.size(); ++i) {
      k[i] = {std::string("fcount") + endings[i], std::string("famount") + endings[i],
              std::string("fcountlimit") + endings[i], std::string("famountlimit") + endings[i]};
    }
    return k;
  }();
  return keys;
}

void ReadPeriod(const JsonValue& section, const TPeriodKeys& keys, RPurseSum& sum) {
  ReadInt32(section, keys.count, sum.Count);
  ReadAmount(section, keys.amount, sum.Amount);
  ReadInt32(section, keys.count_limit, sum.CountLimit);
  ReadAmount(section, keys.amount_limit, sum.AmountLimit);
}

// The key "Purse01" ... "Purse10" of purse code n.
const std::string& PurseSectionKey(int code) {
  static const std::array<std::string, 10> keys = [] {
    std::array<std::string, 10> k;
    for (int n = 1; n <= 10; ++n) k[static_cast<size_t>(n - 1)] = StrFmt("Purse%.2d", n);
    return k;
  }();
  return keys[static_cast<size_t>(code - 1)];
}

// The serial numbers whose loads from the database the messages applied on
// this thread asked for, in the order asked (RunDeferredLoads).
thread_local std::vector<std::string> tDeferredLoads;

std::string AccountIDOf(std::string_view text) {
  JsonDocument doc;
  std::string id;
  if (ParseJson(text, doc)) ReadText(doc, "AccountID", id);
  return id;
}

// The day (whole days of TDateTime, local time) of a stamp in ms.
int DayOfStamp(int64_t stamp_ms) {
  const SysTime at{std::chrono::milliseconds(stamp_ms)};
  return static_cast<int>(EncodeDateTime(ToLocalTime(at)));
}

}  // namespace

bool TBusiness::UpdateTransCacheFromZMQ(std::string_view AAccJson) {
  if (AAccJson.empty()) return false;
  bool ok = false;
  {
    TWriterBarrier::Scope inside(FWriters);
    const std::string account_id = AccountIDOf(AAccJson);
    TAccountGates::Hold gate(FGates, account_id);
    // What the relay published before this message is applied before it.
    DrainRelayed(account_id);
    ok = ApplyAndRecord(AAccJson);
  }
  const bool loads = RunDeferredLoads();
  return ok && loads;
}

void TBusiness::RelayStationMessage(std::string_view AAccountID, std::string_view AAccJson,
                                    const std::function<void()>& publish) {
  TAccountGates::Hold gate(FGates, AAccountID);
  {
    std::lock_guard g(FRelayedLock);
    FRelayed[std::string(AAccountID)].emplace_back(AAccJson);
    ++FRelayedCount;
  }
  publish();
}

bool TBusiness::ApplyRelayedMessages(std::string_view AAccJson) {
  const std::string account_id = AccountIDOf(AAccJson);
  if (account_id.empty()) return UpdateTransCacheFromZMQ(AAccJson);
  bool ok = false;
  {
    TWriterBarrier::Scope inside(FWriters);
    TAccountGates::Hold gate(FGates, account_id);
    ok = DrainRelayed(account_id);
  }
  const bool loads = RunDeferredLoads();
  return ok && loads;
}

size_t TBusiness::RelayedPending() {
  std::lock_guard g(FRelayedLock);
  return FRelayedCount;
}

bool TBusiness::DrainRelayed(std::string_view AAccountID) {
  if (AAccountID.empty()) return true;
  bool ok = true;
  for (;;) {
    std::string text;
    {
      std::lock_guard g(FRelayedLock);
      auto it = FRelayed.find(AAccountID);
      if (it == FRelayed.end()) break;
      text = std::move(it->second.front());
      it->second.pop_front();
      --FRelayedCount;
      if (it->second.empty()) FRelayed.erase(it);
    }
    // Whoever applies it, a failed message is logged as the job would.
    if (!ApplyAndRecord(text)) {
      ok = false;
      LogTo(GSysLog, "账户缓存更新 Err - " + MaskSecretsForLog(text));
    }
  }
  return ok;
}

bool TBusiness::ApplyAndRecord(std::string_view AAccJson) {
  {
    // A reload building its cache aside applies the message again there.
    std::lock_guard g(FBacklogLock);
    if (FRecordBacklog) FBacklog.emplace_back(AAccJson);
  }
  return ApplyStationMessage(AAccJson);
}

bool TBusiness::RunDeferredLoads() {
  bool ok = true;
  std::set<std::string> done;
  while (!tDeferredLoads.empty()) {
    std::string serial = std::move(tDeferredLoads.front());
    tDeferredLoads.erase(tDeferredLoads.begin());
    // One load of a card brings everything the messages asked for.
    if (!done.insert(UpperAscii(serial)).second) continue;
    ok = LoadCardCoalesced(serial) && ok;
  }
  return ok;
}

bool TBusiness::LoadCardCoalesced(const std::string& ASerialNo) {
  constexpr int kWaiting = 1, kReading = 2, kReadAgain = 3;
  {
    std::lock_guard g(FCardLoadsLock);
    auto [it, added] = FCardLoads.try_emplace(ASerialNo, kWaiting);
    if (!added) {
      // A load that has not begun to read reads what this one would; one
      // that reads already may have read before the change asked about.
      if (it->second == kReading) it->second = kReadAgain;
      return true;
    }
  }
  // Whatever happens, the card's entry goes and the slot comes back.
  struct Done {
    TBusiness& b;
    const std::string& serial;
    bool holding = false;
    ~Done() {
      if (holding) b.FCardLoadSlots.release();
      std::lock_guard g(b.FCardLoadsLock);
      b.FCardLoads.erase(serial);
    }
  } done{*this, ASerialNo};
  for (;;) {
    FCardLoadSlots.acquire();
    done.holding = true;
    {
      std::lock_guard g(FCardLoadsLock);
      FCardLoads[ASerialNo] = kReading;
    }
    bool ok = false;
    {
      TWriterBarrier::Scope inside(FWriters);
      ok = LoadCardFromDB(ASerialNo, false);
    }
    FCardLoadSlots.release();
    done.holding = false;
    std::lock_guard g(FCardLoadsLock);
    auto it = FCardLoads.find(ASerialNo);
    if (it == FCardLoads.end() || it->second != kReadAgain) return ok;
    it->second = kWaiting;
  }
}

bool TBusiness::ApplyStationMessage(std::string_view AAccJson) {
  // One message after another on the pool's threads: parsed in place in a
  // copy, into memory on this stack (a station's message fits; a larger one
  // takes more from the heap), so the common case allocates once.
  std::string text(AAccJson);
  alignas(16) char block[kMessageDocumentBlock];
  rapidjson::MemoryPoolAllocator<> pool(block, sizeof block);
  JsonDocument msg(&pool, kMessageParseStack);
  if (!ParseJsonInPlace(text, msg)) return false;

  std::string account_id, serial_no, rver, cmd;
  int64_t last_update_timestamp = 0;
  ReadText(msg, "AccountID", account_id);
  ReadText(msg, "SerialNo", serial_no);
  ReadText(msg, "Rver", rver);
  ReadInt64(msg, "LastUpdateTimestamp", last_update_timestamp);
  if (account_id.empty() || serial_no.empty()) return false;
  ReadText(msg, "cmd", cmd);

  bool acc_ok = true;
  bool card_ok = true;
  bool purse_ok = true;
  bool reload = false;

  if (cmd == "ACC_UPDATE") {
    // Deciding and applying are one step for the account: of two messages
    // applied at once, the later-stamped one is applied last or not needed.
    TAccountGates::Hold gate(FGates, account_id);
    TTransCachePtr account = GetEmpCache(account_id);
    if (account == nullptr) {
      reload = true;
    } else {
      // Apply only what is newer than the cache: a version not below the
      // cached one, and a strictly later stamp. std::string compares bytes
      // as unsigned, which orders the hexadecimal versions as the stations do.
      const auto [cached_rver, cached_stamp] =
          account->Read([](const TTransCacheData& d) { return std::make_pair(d.Rver, d.LastUpdateTimestamp); });
      CachePausePoint("station.decided", account_id);
      if (rver.compare(cached_rver) >= 0 && last_update_timestamp > cached_stamp) {
        // An exception here stops where it stands: what was written stays,
        // the stamp is not advanced, and the message is reported failed.
        try {
          // Period totals of a message stamped on another day than the
          // cache's totals are that day's: the day's reset is not undone.
          // No reset falls between this check and the purses' stores.
          std::shared_lock sums(FSumLock);
          const int sum_day = FSumDay.load(std::memory_order_acquire);
          const bool with_totals = sum_day == 0 || DayOfStamp(last_update_timestamp) == sum_day;
          [&] {
            CachePausePoint("station.apply", account_id);
            if (const JsonValue* acc = FindMember(msg, "Acc")) {
              acc_ok = Update_CachBase(*account, SectionText(*acc));
              if (!acc_ok) return;
            }
            if (const JsonValue* card_section = FindMember(msg, "Card")) {
              const std::string card_text = SectionText(*card_section);
              JsonDocument card_doc;
              int64_t card_state = 0;
              if (ParseJson(card_text, card_doc)) ReadInt64(card_doc, "CardState", card_state);
              if (card_state != 0) {
                // A card that is no longer usable leaves the cache; its
                // other members do not matter any more.
                DelCardCache(serial_no);
                DelEmpCard(account_id, serial_no);
              } else {
                TCardPtr card = GetCardCache(serial_no);
                if (card == nullptr) {
                  reload = true;
                  return;
                }
                card_ok = Update_Card(*card, card_text);
                if (!card_ok) return;
              }
            }
            for (int code = 1; code <= 10; ++code) {
              const JsonValue* purse_section = FindMember(msg, PurseSectionKey(code));
              if (purse_section == nullptr) continue;
              const std::string purse_text = SectionText(*purse_section);
              JsonDocument purse_doc;
              std::string purse_id;
              if (ParseJson(purse_text, purse_doc)) ReadText(purse_doc, "PurseID", purse_id);
              if (purse_id.empty()) continue;
              TPursePtr purse = GetPurseCache(purse_id);
              if (purse == nullptr) {
                reload = true;
                return;
              }
              purse_ok = Update_Purse(*purse, purse_text, with_totals);
              if (!purse_ok) return;
            }
            // Only a message applied in full advances the account's stamp, so
            // one that failed part-way is still taken when sent again.
            account->Set(&TTransCacheData::LastUpdateTimestamp, last_update_timestamp);
          }();
        } catch (const std::exception& e) {
          LogTo(GSysLog, StrFmt("UpdateTransCacheFromZMQ Err - %s - ", e.what()) + MaskSecretsForLog(AAccJson));
          acc_ok = false;
        }
      }
    }
  } else if (cmd == "ACC_ADD" || cmd == "ACC_ADDFK") {
    reload = true;
  }

  // Outside the gate and the barrier's closing: the card's account in the
  // database may be another, and the database is slow.
  if (reload) tDeferredLoads.push_back(serial_no);
  return acc_ok && card_ok && purse_ok;
}

bool TBusiness::Update_CachBase(TTransCacheItem& AItem, std::string_view ASection) {
  try {
    JsonDocument section;
    if (!ParseJson(ASection, section)) return false;
    std::string section_account;
    if (!ReadText(section, "AccountID", section_account)) return false;
    bool belongs = false;
    uint8_t state = 0;
    AItem.Update([&](TTransCacheData& d) {
      // The section must be this account's, unless the record has no
      // identity yet.
      if (!d.AccountID.empty() && d.AccountID != section_account) return;
      belongs = true;
      ReadString(section, "AccountID", d.AccountID);
      ReadString(section, "EmpCode", d.EmpCode);
      ReadString(section, "Name", d.Name);
      ReadString(section, "IDCard", d.IDCard);
      ReadString(section, "DeptCode", d.DeptCode);
      ReadInt32(section, "ManTypeID", d.ManTypeID);
      ReadString(section, "PhoneNo", d.PhoneNo);
      ReadInt32(section, "ConsGroup", d.ConsGroup);
      ReadString(section, "ActPwd", d.ActPwd);
      ReadUInt8(section, "State", d.State);
      ReadInt32(section, "HaveKhWater", d.HaveKhWater);
      ReadString(section, "Rver", d.Rver);
      ReadInt64(section, "LastUpdateTimestamp", d.LastUpdateTimestamp);
      state = d.State;
    });
    if (!belongs) return false;
    // An account that is no longer active has no usable card; the card
    // records themselves stay in the card collection.
    if (state != 0) {
      Guard g(FCS_Emp);
      AItem.CardList().Clear();
    }
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("Update_CachBase Err - %s", e.what()));
    return false;
  }
}

bool TBusiness::Update_Card(TCardItem& AItem, std::string_view ASection) {
  try {
    JsonDocument section;
    if (!ParseJson(ASection, section)) return false;
    std::string section_serial;
    if (!ReadText(section, "SerialNo", section_serial)) return false;
    bool belongs = false;
    AItem.Update([&](TCardData& d) {
      if (!d.SerialNo.empty() && d.SerialNo != section_serial) return;
      belongs = true;
      ReadString(section, "AccountID", d.AccountID);
      ReadUInt8(section, "CardTypeID", d.CardTypeID);
      ReadString(section, "SerialID", d.SerialID);
      ReadString(section, "SerialNo", d.SerialNo);
      ReadInt32(section, "CardTransNo", d.CardTransNo);
      ReadInt32(section, "CardState", d.CardState);
      ReadInt32(section, "CardBatchID", d.CardBatchID);
      ReadDate(section, "CreateDate", d.CreateDate);
      ReadDate(section, "LimitDate", d.LimitDate);
      ReadDate(section, "DeleteDate", d.DeleteDate);
      ReadAmount(section, "CardDeposit", d.CardDeposit);
      ReadBool(section, "IsMainCard", d.IsMainCard);
    });
    return belongs;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("Update_Card Err - %s", e.what()));
    return false;
  }
}

bool TBusiness::Update_Purse(TPurseSingleItem& AItem, std::string_view ASection, bool AWithTotals) {
  try {
    JsonDocument section;
    if (!ParseJson(ASection, section)) return false;
    std::string section_code;
    if (!ReadText(section, "PurseCode", section_code)) return false;
    bool belongs = false;
    AItem.Update([&](TPurseData& d) {
      // The code as the purse lists name it: "1", not "01".
      if (d.PurseCode != 0 && PurseCodeText(d.PurseCode) != section_code) return;
      belongs = true;
      ReadString(section, "PurseID", d.PurseID);
      ReadUInt8(section, "PurseCode", d.PurseCode);
      ReadString(section, "AccountID", d.AccountID);
      ReadDate(section, "LimitDate", d.LimitDate);
      ReadBool(section, "Enabled", d.Enabled);
      ReadAmount(section, "Balance", d.Balance);
      ReadInt32(section, "TransNo", d.TransNo);
      ReadDate(section, "CreateDate", d.CreateDate);
      ReadAmount(section, "PutRightMoney", d.PutRightMoney);
      ReadInt32(section, "PutRightCount", d.PutRightCount);
      if (!AWithTotals) return;
      const auto& keys = PeriodKeys();
      for (size_t n = 0; n < d.SumMeals.size(); ++n) ReadPeriod(section, keys[n], d.SumMeals[n]);
      ReadPeriod(section, keys[8], d.SumDay);
      ReadPeriod(section, keys[9], d.SumWeek);
      ReadPeriod(section, keys[10], d.SumMonth);
      ReadPeriod(section, keys[11], d.SumYear);
    });
    return belongs;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("Update_Purse Err - %s", e.what()));
    return false;
  }
}

}  // namespace kirv
