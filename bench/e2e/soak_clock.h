// The soak's time base: wall-clock milliseconds, so that every event the
// soak records lines up with the service's logs, and their printed form.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace kirv::soak {

using SteadyClock = std::chrono::steady_clock;

// Wall-clock milliseconds: the stations' protocol clock (the service runs at
// UTC+8, where that clock is plain Unix time) and the time base of every
// event the soak records, so that it lines up with the service's logs.
inline int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The service's clock as the soak moves it (libfaketime, --start and
// --move): wall-clock milliseconds plus an offset that changes only forward,
// at moments the soak records. Thread-safe.
class ServiceClockPlan {
 public:
  // From `wall_ms` on, the service's clock reads `offset_ms` ahead of the
  // wall clock. Calls come in wall-time order.
  static void Move(int64_t wall_ms, int64_t offset_ms) {
    std::lock_guard<std::mutex> lock(Mutex());
    Steps().push_back({wall_ms, offset_ms});
    Offset().store(offset_ms);
  }
  static int64_t OffsetMs() { return Offset().load(); }
  // The service's clock now: what its stations stamp their messages with.
  static int64_t NowMs() { return WallMs() + OffsetMs(); }
  // The wall time at which the service's clock read `service_ms`: each
  // step's readings start at its wall time plus its offset, and a later
  // step always reads ahead of an earlier one.
  static int64_t WallOf(int64_t service_ms) {
    std::lock_guard<std::mutex> lock(Mutex());
    int64_t offset = 0;
    for (const Step& s : Steps())
      if (service_ms >= s.wall_ms + s.offset_ms) offset = s.offset_ms;
    return service_ms - offset;
  }

 private:
  struct Step {
    int64_t wall_ms, offset_ms;
  };
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Step>& Steps() {
    static std::vector<Step> steps;
    return steps;
  }
  static std::atomic<int64_t>& Offset() {
    static std::atomic<int64_t> offset{0};
    return offset;
  }
};

// "yyyy-mm-dd hh:mm:ss" of seconds of local time since the epoch.
inline std::string LocalText(int64_t local_s) {
  const time_t t = static_cast<time_t>(local_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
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
