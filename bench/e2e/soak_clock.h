// The soak's time base: wall-clock milliseconds, so that every event the
// soak records lines up with the service's logs, and their printed form.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace kirv::soak {

using SteadyClock = std::chrono::steady_clock;

// Wall-clock milliseconds: the stations' protocol clock (the service runs at
// UTC+8, where that clock is plain Unix time) and the time base of every
// event the soak records, so that it lines up with the service's logs.
inline int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "hh:mm:ss UTC" of a wall time.
inline std::string WallText(int64_t wall_ms) {
  const time_t t = static_cast<time_t>(wall_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf) + " UTC";
}

}  // namespace kirv::soak
