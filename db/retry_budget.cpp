/*
 * Moves one shared counter by compare-and-swap, so two threads cannot take the same grant.
 */
#include "db/retry_budget.h"

namespace kirv::odbc {

bool TRetryBudget::Take() {
  int32_t count = fReTryCount.load();
  while (true) {
    if (count < kGrants) {
      // A failed exchange reloads count, so the next pass decides on the current value.
      if (fReTryCount.compare_exchange_weak(count, count + 1)) return true;
    } else if (fReTryCount.compare_exchange_weak(count, 0)) {
      return false;
    }
  }
}

}  // namespace kirv::odbc
