// The cache owner's life and the rule on the day of purse totals.
#include "cache/business.h"

#include "cache/purse_codes.h"

namespace kirv {

TBusiness* GBusiness = nullptr;

TBusiness::TBusiness() : FPurseCodes(std::make_unique<TPurseCodes>()) {}

TBusiness::~TBusiness() = default;

void TBusiness::KeepTotalsOfDay(int ATotalsDay, TPurseData& ALoaded, const TPurseData* ACached) const {
  const int day = SumDay();
  if (ATotalsDay == 0 || day == 0 || ATotalsDay == day) return;
  // Read before the day changed and merged after the reset (or the other
  // way round): these totals belong to another day than the cache's.
  TPurseData kept = ACached != nullptr ? *ACached : TPurseData{};
  ALoaded.SumMeals = kept.SumMeals;
  ALoaded.SumDay = kept.SumDay;
  ALoaded.SumWeek = kept.SumWeek;
  ALoaded.SumMonth = kept.SumMonth;
  ALoaded.SumYear = kept.SumYear;
  ALoaded.PutRightCount = kept.PutRightCount;
  ALoaded.PutRightMoney = kept.PutRightMoney;
}

}  // namespace kirv
