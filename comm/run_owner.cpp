// The run-time owner test of the communication handlers.
#include "comm/run_owner.h"

#include <atomic>

namespace kirv {

namespace {
std::atomic<TRunOwnerProbe> g_probe{nullptr};
}

void SetRunOwnerProbe(TRunOwnerProbe probe) { g_probe.store(probe, std::memory_order_release); }

bool RunOwnerExists() {
  const TRunOwnerProbe probe = g_probe.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

}  // namespace kirv
