// The closing flag for the cache's long operations.
#include "cache/closing_flag.h"

#include "common/app_state.h"

namespace kirv {

bool ServiceClosing() { return GClosing.load(std::memory_order_relaxed); }

}  // namespace kirv
