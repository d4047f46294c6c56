// The process-wide event log limiter and the report call.
#include "common/event_log.h"

#include <chrono>

#include "common/clock.h"

namespace kirv {

bool TEventLimiter::Allow(TEventTopic topic, int64_t now_ms) {
  if (topic == TEventTopic::ServiceStart || topic == TEventTopic::ServiceStop) return true;
  const auto k = static_cast<size_t>(topic);
  if (k >= last_ms_.size()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // A clock set back counts as time passed: the entry is not held back for
  // as long as it went back.
  if (written_[k] && now_ms >= last_ms_[k] && now_ms - last_ms_[k] < interval_ms_) return false;
  written_[k] = true;
  last_ms_[k] = now_ms;
  return true;
}

void ReportToEventLog(TEventTopic topic, platform::EventLogKind kind, std::string_view text) {
  if (!platform::ServiceEventLogOpen()) return;
  static TEventLimiter limiter(kEventLogTopicIntervalMs);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ServiceClock::Now().time_since_epoch()).count();
  if (limiter.Allow(topic, now_ms)) platform::WriteEventLogEntry(kind, text);
}

}  // namespace kirv
