// What the end-to-end tests send and await as a station does: the stations'
// protocol clock, heartbeats, and waiting for a published frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/text.h"
#include "tests/support/zmq_station.h"

namespace kirv::testing {

// Unix milliseconds of the real clock.
inline int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A station's protocol clock as the stations compute it: the wall clock of
// their own zone (China Standard Time, UTC+8, with no daylight saving) read
// as if it were UTC, less 8 hours.
inline int64_t StationClockMs() {
  const int64_t utc_ms = UnixMs();
  const std::time_t beijing = static_cast<std::time_t>(utc_ms / 1000) + 8 * 3600;
  std::tm wall{};
#ifdef _WIN32
  gmtime_s(&wall, &beijing);
  const int64_t days = static_cast<int64_t>(_mkgmtime(&wall) / 86400);
#else
  gmtime_r(&beijing, &wall);
  const int64_t days = static_cast<int64_t>(timegm(&wall) / 86400);
#endif
  const int64_t secs = days * 86400 + wall.tm_hour * 3600 + wall.tm_min * 60 + wall.tm_sec;
  return (secs - 8 * 3600) * 1000 + utc_ms % 1000;
}

inline std::string Heartbeat(const std::string& station, int64_t timestamp) {
  return StrFmt(R"({"cmd":"HEARTBEAT","stationid":"%s","timestamp":%lld})", station.c_str(),
                static_cast<long long>(timestamp));
}

// Receives frames until one starts with `prefix`, for up to `limit`.
inline std::string ReceiveStartingWith(StationSocket& sub, const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string frame = sub.Receive();
    if (frame.rfind(prefix, 0) == 0) return frame;
  }
  return {};
}

// Pushes heartbeats until the echo comes back: the subscription has reached
// the service. The echo's text, or empty.
inline std::string HeartbeatRoundTrip(StationSocket& push, StationSocket& sub, const std::string& station,
                                      int64_t (*clock)() = StationClockMs, int tries = 25) {
  for (int i = 0; i < tries; ++i) {
    push.Send(Heartbeat(station, clock()));
    const std::string echo = ReceiveStartingWith(sub, station + " ", std::chrono::milliseconds(200));
    if (!echo.empty()) return echo;
  }
  return {};
}

}  // namespace kirv::testing
