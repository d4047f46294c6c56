// The service clock: the system clock with an optional test override. Two
// atomics keep the override race-free for the many threads that read it.
#include "common/clock.h"

#include <atomic>
#include <cstdint>

namespace kirv {
namespace {

enum ClockMode : int { kSystem = 0, kFixed = 1, kOffset = 2 };

std::atomic<int> g_mode{kSystem};
std::atomic<int64_t> g_value_us{0};  // fixed time or offset, in microseconds

}  // namespace

SysTime ServiceClock::Now() {
  using namespace std::chrono;
  switch (g_mode.load(std::memory_order_acquire)) {
    case kFixed:
      return SysTime(duration_cast<SysTime::duration>(microseconds(g_value_us.load(std::memory_order_relaxed))));
    case kOffset:
      return system_clock::now() +
             duration_cast<SysTime::duration>(microseconds(g_value_us.load(std::memory_order_relaxed)));
    default: return system_clock::now();
  }
}

void ServiceClock::SetFixed(SysTime at) {
  using namespace std::chrono;
  g_value_us.store(duration_cast<microseconds>(at.time_since_epoch()).count(), std::memory_order_relaxed);
  g_mode.store(kFixed, std::memory_order_release);
}

void ServiceClock::SetOffset(std::chrono::milliseconds offset) {
  using namespace std::chrono;
  g_value_us.store(duration_cast<microseconds>(offset).count(), std::memory_order_relaxed);
  g_mode.store(kOffset, std::memory_order_release);
}

void ServiceClock::Reset() { g_mode.store(kSystem, std::memory_order_release); }

}  // namespace kirv
