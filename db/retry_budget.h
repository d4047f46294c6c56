// How many times in a row an operation may be retried on a fresh connection
// after the server dropped one: three grants, shared by every connection of
// the pool; the fourth loss is refused and starts the count again.
// Thread-safe (one atomic).
#pragma once

#include <atomic>
#include <cstdint>

namespace kirv::odbc {

class TRetryBudget {
 public:
  static constexpr int32_t kGrants = 3;

  // True when a retry is granted (the count goes up); False when the grants
  // are spent (the count goes back to 0).
  bool Take();
  int32_t Count() const { return fReTryCount.load(); }

 private:
  std::atomic<int32_t> fReTryCount{0};
};

}  // namespace kirv::odbc
