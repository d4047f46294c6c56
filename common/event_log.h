// What the service reports to the system's event log (the Windows
// Application log; nothing on Linux, see common/platform/event_log.h):
// its start and stop, and the failures an operator must act on, each beside
// its line in the system log. A failure that repeats is written at most
// once per topic every ten minutes, so that a database away for a day
// cannot fill the event log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/platform/event_log.h"

namespace kirv {

enum class TEventTopic : size_t {
  ServiceStart,
  ServiceStop,
  FirstLoadFailed,
  PortNotBound,
  DatabaseLost,
  DatabaseBack,
  ThreadStuck,
  RecordSetAside,
  Count,
};

inline constexpr int64_t kEventLogTopicIntervalMs = 10 * 60 * 1000;

// Which entries may be written: the first of each topic, and the next once
// `interval_ms` has passed since the last one written; start and stop
// always. Safe to call from any thread.
class TEventLimiter {
 public:
  explicit TEventLimiter(int64_t interval_ms) : interval_ms_(interval_ms) {}
  // True when an entry of `topic` at `now_ms` (any steady count of
  // milliseconds) is to be written; it then counts as written.
  bool Allow(TEventTopic topic, int64_t now_ms);

 private:
  const int64_t interval_ms_;
  std::mutex mutex_;
  std::array<int64_t, static_cast<size_t>(TEventTopic::Count)> last_ms_{};
  std::array<bool, static_cast<size_t>(TEventTopic::Count)> written_{};
};

// Writes `text` to the event log under `topic`, as the process-wide limiter
// allows (on the service clock). Any thread.
void ReportToEventLog(TEventTopic topic, platform::EventLogKind kind, std::string_view text);

}  // namespace kirv
