// The cache edits that touch several collections at once (insert an account,
// merge loaded data into a cached account, remove accounts, empty the cache)
// and the publication of each change to the stations.
#include <algorithm>
#include <array>
#include <utility>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cache/business.h"
#include "cache/message_sections.h"
#include "cache/publish.h"
#include "cache/test_points.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "messaging/messaging_globals.h"
#include "messaging/station_messages.h"

namespace kirv {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The "Acc" section of a merge: every member that differs, the row version
// included, so that the stations record the version the cache records; none
// when nothing but the time of the last change differs.
std::string AccSection(const TTransCacheData& cached, const TTransCacheData& loaded) {
  TTransCacheData probe = cached;
  probe.LastUpdateTimestamp = loaded.LastUpdateTimestamp;
  if (GetAccJson(&probe, loaded).empty()) return {};
  return GetAccJson(&cached, loaded);
}

struct TCardSection {
  std::string serial;
  std::string json;
};

}  // namespace

TBusiness::TMergeResult TBusiness::MergeAccount(const TMergeSource& ASource) {
  int step = 1;
  try {
    if (ASource.SerialNo.empty() || ASource.Account == nullptr || ASource.Purses == nullptr)
      return TMergeResult::kFailed;
    step = 2;
    TTransCacheData work = ASource.Account->Snapshot();
    TWriterBarrier::Scope inside(FWriters);
    TAccountGates::Hold gate(FGates, work.AccountID);
    // What the relay published for the account before this merge reaches
    // the stations before it: the cache applies it first too.
    DrainRelayed(work.AccountID);
    TTransCachePtr cached = GetEmpCache(work.AccountID);
    if (cached == nullptr) return TMergeResult::kNotCached;
    std::vector<TMessageSection> sections;
    std::vector<TCardSection> card_sections;

    step = 3;
    const TTransCacheData prev = cached->Snapshot();
    CachePausePoint("merge.read", work.AccountID);
    const int64_t now = GetTimestampMs();
    // Whether cached values may be replaced, or only what the cache lacks
    // (cards, purses) added.
    bool replace = true;
    // The stamp of the first frame: later than the account's, so the
    // stations take it, and never earlier than the account's own.
    int64_t stamp = std::max(now, prev.LastUpdateTimestamp + 1);
    if (ASource.Kind == TMergeKind::kRefresh) {
      if (prev.LastUpdateTimestamp > ASource.ReadStartMs) return TMergeResult::kStationNewer;
      // The time its data was read: a station message stamped after that
      // is newer than this merge and wins over it.
      stamp = std::max(ASource.ReadStartMs, prev.LastUpdateTimestamp + 1);
      work.LastUpdateTimestamp = stamp;
    } else {
      // The loaded record's time is not the cache's.
      work.LastUpdateTimestamp = prev.LastUpdateTimestamp;
      if (ASource.Kind == TMergeKind::kCardLoad) {
        replace = work.Rver.compare(prev.Rver) > 0 && prev.LastUpdateTimestamp <= ASource.ReadStartMs &&
                  now - prev.LastUpdateTimestamp > kStationChangeGraceMs;
        // Its card row was read before the account's row: a card changed in
        // between would be recorded as seen. The row version is the
        // refresh's to record, whose statements read the account first.
        work.Rver = prev.Rver;
      }
    }
    step = 3001;
    std::string acc = replace ? AccSection(prev, work) : std::string();
    step = 3002;
    if (!acc.empty()) {
      cached->Store(work);
      sections.push_back({"Acc", std::move(acc)});
    }
    const std::string account_id = prev.AccountID;

    step = 4;
    for (const TCardItem* loaded : ASource.Cards) {
      if (loaded == nullptr) continue;
      step = 4001;
      const TCardData card = loaded->Snapshot();
      const std::string serial(card.SerialNo.empty() ? ASource.SerialNo : std::string_view(card.SerialNo));
      step = 4002;
      if (TCardPtr cached_card = GetCardCache(serial)) {
        if (!replace) continue;
        step = 4003;
        const TCardData old = cached_card->Snapshot();
        step = 4004;
        std::string section = GetCardJson(&old, card);
        step = 4005;
        if (!section.empty()) {
          cached_card->Store(card);
          card_sections.push_back({serial, std::move(section)});
        }
        continue;
      }
      step = 4006;
      std::string section = GetCardJson(nullptr, card);
      step = 4007;
      SetCardCache(serial, loaded);
      step = 4008;
      if (TCardPtr stored = GetCardCache(serial)) {
        step = 4009;
        const std::string owner = stored->Get(&TCardData::AccountID);
        step = 4010;
        SetEmpCard(owner, serial, stored, false);
      }
      step = 4011;
      card_sections.push_back({serial, std::move(section)});
    }

    step = 5;
    // Totals and the day's reset are one step: a reset never falls between
    // the check of the totals' day and their store.
    std::shared_lock sums(FSumLock);
    for (int code = TPurseArr::kLow; code <= TPurseArr::kHigh; ++code) {
      step = 5001;
      const TPursePtr& loaded = (*ASource.Purses)[code];
      if (loaded == nullptr) continue;
      TPurseData purse = loaded->Snapshot();
      if (purse.PurseCode == 0) continue;
      step = 5000000 + code * 1000 + 1;
      const std::string purse_id = MakePurseID(account_id, purse.PurseCode);
      step = 5000000 + code * 1000 + 2;
      if (TPursePtr cached_purse = GetPurseCache(purse_id)) {
        if (!replace) continue;
        step = 5000000 + code * 1000 + 3;
        const TPurseData old = cached_purse->Snapshot();
        KeepTotalsOfDay(ASource.TotalsDay, purse, &old);
        std::string section = GetPurseJson(&old, purse);
        step = 5000000 + code * 1000 + 4;
        if (!section.empty()) {
          cached_purse->Store(purse);
          sections.push_back({PurseSectionName(code), std::move(section)});
        }
        continue;
      }
      KeepTotalsOfDay(ASource.TotalsDay, purse, nullptr);
      step = 5000000 + code * 1000 + 11;
      std::string section = GetPurseJson(nullptr, purse);
      step = 5000000 + code * 1000 + 12;
      const TPurseSingleItem copy(purse);
      SetPurseCache(purse_id, &copy);
      step = 5000000 + code * 1000 + 13;
      if (TPursePtr stored = GetPurseCache(purse_id)) {
        step = 5000000 + code * 1000 + 14;
        SetEmpPurse(account_id, PurseCodeText(purse.PurseCode), stored, false);
      }
      step = 5000000 + code * 1000 + 16;
      sections.push_back({PurseSectionName(code), std::move(section)});
    }
    sums.unlock();

    step = 6;
    if (sections.empty() && card_sections.empty()) return TMergeResult::kMerged;
    // Stations apply a "Card" section to the card the frame's "SerialNo"
    // names: one frame per changed card, the account's and purses' sections
    // in the first, each frame stamped after the one before.
    std::vector<std::pair<std::string, std::vector<TMessageSection>>> frames;
    if (card_sections.empty()) {
      frames.push_back({std::string(ASource.SerialNo), std::move(sections)});
    } else {
      for (size_t i = 0; i < card_sections.size(); ++i) {
        std::vector<TMessageSection> frame;
        if (i == 0) {
          for (TMessageSection& section : sections) {
            if (section.name == "Acc") frame.push_back(std::move(section));
          }
        }
        frame.push_back({"Card", std::move(card_sections[i].json)});
        if (i == 0) {
          for (TMessageSection& section : sections) {
            if (section.name != "Acc" && !section.name.empty()) frame.push_back(std::move(section));
          }
        }
        frames.push_back({card_sections[i].serial, std::move(frame)});
      }
    }
    const int64_t last_stamp = stamp + static_cast<int64_t>(frames.size()) - 1;
    cached->Set(&TTransCacheData::LastUpdateTimestamp, last_stamp);
    const std::string rver = cached->Get(&TTransCacheData::Rver);
    if (GPubServer == nullptr) return TMergeResult::kFailed;
    for (size_t i = 0; i < frames.size(); ++i) {
      const int64_t frame_stamp = stamp + static_cast<int64_t>(i);
      const TAccountTrailer trailer{"ACC_UPDATE", now, account_id, frames[i].first, frame_stamp, rver};
      PublishStationMessage(BuildAccountMessageJson(frames[i].second, trailer), "ZMQ Send Succ : ");
    }
    step = 7;
    return TMergeResult::kMerged;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("TBusiness.EditCacheList - Err step[%d] - SerialNo[%s] %s", step,
                          std::string(ASource.SerialNo).c_str(), e.what()));
    return TMergeResult::kFailed;
  }
}

bool TBusiness::AddTransCache(std::string_view ASerialNo, std::string_view AAccountID,
                              const TTransCacheItem* ATransItem, const TCardItem* ACardItem, const TPurseArr& APurses,
                              bool ANeedZMQ) {
  if (ATransItem == nullptr || ACardItem == nullptr) return false;
  TTransCacheData account = ATransItem->Snapshot();
  const TCardData card = ACardItem->Snapshot();
  if (AAccountID != account.AccountID || ASerialNo != card.SerialNo) return false;
  TWriterBarrier::Scope inside(FWriters);
  TAccountGates::Hold gate(FGates, AAccountID);
  DrainRelayed(AAccountID);
  if (GetEmpCache(AAccountID) != nullptr) {
    // Another thread cached the account first: this card joins it.
    return EditCacheList(ASerialNo, ATransItem, ACardItem, APurses);
  }
  int step = 1;
  try {
    step = 2;
    Guard card_lock(FCS_Card);
    Guard purse_lock(FCS_Purse);
    Guard emp_lock(FCS_Emp);
    step = 3;
    auto item = std::make_shared<TTransCacheItem>(std::move(account));
    step = 4;
    auto card_item = std::make_shared<TCardItem>(card);
    step = 5;
    FCache_Card.Append(card.SerialNo, card_item);
    step = 6;
    item->CardList().Add(card.SerialNo, card_item);
    step = 7;
    std::array<std::optional<TPurseData>, TPurseArr::kHigh> purses;
    for (int code = TPurseArr::kLow; code <= TPurseArr::kHigh; ++code) {
      step = 8001;
      const TPursePtr& source = APurses[code];
      if (source == nullptr) continue;
      step = 8002;
      auto& data = purses[static_cast<size_t>(code - 1)];
      step = 8003;
      data = source->Snapshot();
      auto purse_item = std::make_shared<TPurseSingleItem>(*data);
      step = 8004;
      FCache_Purse.Append(data->PurseID, purse_item);
      step = 8005;
      std::string code_text = PurseCodeText(code);
      step = 8006;
      item->PurseList().Add(std::move(code_text), purse_item);
    }
    step = 9;
    const TTransCacheData stored = item->Snapshot();
    FCache_Emp.Append(std::string(AAccountID), std::move(item));
    if (ANeedZMQ && GPubServer != nullptr) {
      step = 10;
      std::array<const TPurseData*, 10> sections{};
      for (size_t i = 0; i < purses.size(); ++i) sections[i] = purses[i] ? &*purses[i] : nullptr;
      step = 10001;
      if (TTransCachePtr found = GetEmpCache(AAccountID)) {
        const int64_t now = GetTimestampMs();
        found->Set(&TTransCacheData::LastUpdateTimestamp, now);
        const std::string json = BuildAccAddJson(stored, card, sections, ASerialNo, now, now);
        step = 10002;
        PublishStationMessage(json, "ZMQ Send OK : ");
      }
    }
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("AddTransCache Err - step[%.6d] 账号[%s] 卡号[%s] %s", step, std::string(AAccountID).c_str(),
                          std::string(ASerialNo).c_str(), e.what()));
    return false;
  }
}

// TotalsDay and ReadStartMs stay 0, so the loaded totals are taken as they are and a newer station
// change does not hold the merge back. A null card is skipped, and the account and purses still
// merge.
bool TBusiness::EditCacheList(std::string_view ASerialNo, const TTransCacheItem* ATransCheItem,
                              const TCardItem* ACardCacheItem, const TPurseArr& APurseCacheArr) {
  TMergeSource source;
  source.SerialNo = ASerialNo;
  source.Account = ATransCheItem;
  source.Cards.push_back(ACardCacheItem);
  source.Purses = &APurseCacheArr;
  return MergeAccount(source) != TMergeResult::kFailed;
}

bool TBusiness::EditCacheList(std::string_view ASerialNo, const TTransCacheItem* ATransCheItem,
                              const std::vector<TCardPtr>& ACards, const TPurseArr& APurseCacheArr) {
  TMergeSource source;
  source.SerialNo = ASerialNo;
  source.Account = ATransCheItem;
  for (const TCardPtr& card : ACards) source.Cards.push_back(card.get());
  source.Purses = &APurseCacheArr;
  return MergeAccount(source) != TMergeResult::kFailed;
}

bool TBusiness::FreeCacheByAccountID(std::string_view AAccountID, bool ANeedSendMQ) {
  if (AAccountID.empty()) return false;
  TWriterBarrier::Scope inside(FWriters);
  TAccountGates::Hold gate(FGates, AAccountID);
  // What the relay published before the removal is applied before it.
  DrainRelayed(AAccountID);
  TTransCachePtr account = GetEmpCache(AAccountID);
  if (account == nullptr) return false;
  {
    // A load whose read began before this removal does not bring it back.
    std::lock_guard g(FRemovedLock);
    FRemoved[std::string(AAccountID)] = FRemovals.fetch_add(1) + 1;
  }
  // The lists are read under FCS_Emp; the removals below take the card and
  // purse locks, which must never be taken while FCS_Emp is held.
  std::vector<std::string> serials;
  std::vector<std::string> codes;
  {
    Guard g(FCS_Emp);
    for (int i = 0; i < account->CardList().Count(); ++i) serials.push_back(account->CardList()[i].text);
    for (int i = 0; i < account->PurseList().Count(); ++i) codes.push_back(account->PurseList()[i].text);
  }
  // A list emptied by a station (the account or its cards declared
  // unusable) still leaves the cards in their collection: they go too.
  if (serials.empty()) serials = CardSerialsOwnedBy(AAccountID);
  std::string main_serial;
  for (auto it = serials.rbegin(); it != serials.rend(); ++it) {
    if (!it->empty()) {
      if (TCardPtr card = GetCardCache(*it)) {
        TCardData data = card->Snapshot();
        if (data.IsMainCard) main_serial = data.SerialNo;
      }
      DelCardCache(*it);
    }
    DelEmpCard(AAccountID, *it);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    if (!it->empty()) {
      int code = 0;
      for (char ch : *it) code = ch >= '0' && ch <= '9' ? code * 10 + (ch - '0') : code;
      DelPurseCache(MakePurseID(AAccountID, code));
    }
    DelEmpPurse(AAccountID, *it);
  }
  DelEmpCache(AAccountID);
  CachePausePoint("free.removed", AAccountID);
  if (ANeedSendMQ && GPubServer != nullptr)
    PublishStationMessage(BuildAccDelJson(GetTimestampMs(), AAccountID, main_serial), "ZMQ Send OK : ");
  return true;
}

bool TBusiness::RemovedSince(std::string_view AAccountID, uint64_t ASince) {
  std::lock_guard g(FRemovedLock);
  auto it = FRemoved.find(AAccountID);
  if (it == FRemoved.end()) return false;
  if (it->second > ASince) return true;
  // Read after the removal: the account is active in the database again.
  FRemoved.erase(it);
  return false;
}

bool TBusiness::FreeInvalidTransCache() {
  try {
    TWriterBarrier::Scope inside(FWriters);
    for (int i = GetEmpCount() - 1; i >= 0; --i) {
      TTransCachePtr account = GetEmpByIndex(i);
      if (account == nullptr) continue;
      const std::string id = account->Get(&TTransCacheData::AccountID);
      // The state is read again under the account's gate, so a station
      // that just made the account usable again keeps it.
      {
        TAccountGates::Hold gate(FGates, id);
        DrainRelayed(id);
        if (account->Get(&TTransCacheData::State) == 4) FreeCacheByAccountID(id, true);
      }
      RunDeferredLoads();
    }
  } catch (const std::exception&) {
    // The sweep ends; the next one starts over.
  }
  return true;
}

bool TBusiness::FreeAllTransCache() {
  FCacheUpdateing = true;
  // Clears the flag on both returns, after an exception too; left set, it would go on keeping the
  // refresh out.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{FCacheUpdateing};
  try {
    TWriterBarrier::Scope inside(FWriters);
    ClearAll();
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("FreeAllTransCache Err - %s", e.what()));
    return false;
  }
}

}  // namespace kirv
