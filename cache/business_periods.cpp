// The scheduled work on the cache: the reset of the purses' period totals
// at the change of day (week, month, year) and the notice that tells the
// stations to reload their caches.
#include <exception>
#include <shared_mutex>

#include "cache/business.h"
#include "common/date_time.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "messaging/messaging_globals.h"
#include "messaging/secret_mask.h"
#include "messaging/station_messages.h"

namespace kirv {

bool TBusiness::ClearTransCacheSumary(bool bClearWeek, bool bClearMonth, bool bClearYear) {
  try {
    // No merge of loaded totals falls between the check of their day and
    // their store (business_edit.cpp): from here on the cache holds today's.
    std::unique_lock sums(FSumLock);
    FSumDay.store(static_cast<int>(NowDateTime()), std::memory_order_release);
    // Held for the whole sweep: no purse enters or leaves meanwhile.
    std::lock_guard g(FCS_Purse);
    const int count = GetPurseCount();
    for (int i = 0; i < count; ++i) {
      TPursePtr purse = GetPurseByIndex(i);
      if (purse == nullptr) continue;
      purse->Update([&](TPurseData& p) {
        for (RPurseSum& meal : p.SumMeals) meal = RPurseSum{};
        p.SumDay = RPurseSum{};
        if (bClearWeek) p.SumWeek = RPurseSum{};
        if (bClearMonth) p.SumMonth = RPurseSum{};
        if (bClearYear) p.SumYear = RPurseSum{};
      });
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TBusiness::NoticeStationReLoadCache() {
  TPubServer* pub = GPubServer;
  if (pub == nullptr) return false;
  const std::string frame = MakePubFrame(kServiceStationID, BuildCacheReloadJson(GetTimestampMs()));
  const bool sent = pub->SendString(frame);
  LogTo(GZmqLog, StrFmt("[重载缓存] Send - 结果[%s] %s", sent ? "-1" : "0", MaskSecretsForLog(frame).c_str()));
  return sent;
}

}  // namespace kirv
