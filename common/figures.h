// The service's live figures for monitoring: a fixed table of counters and
// gauges that every subsystem moves with one relaxed atomic operation, and
// their text in the Prometheus exposition format (version 0.0.4).
//
// Moving a figure costs one uncontended atomic add or store on a cache line
// of its own, with no lock and no allocation, so the relay counts every
// frame. Reading is for the scrape: any thread, at any time; a scrape sees
// each figure as it stood at some moment during the scrape, not all of them
// at one instant.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kirv {

enum class TFigure : uint16_t {
  // The station relay.
  FramesReceived,
  FramesRelayed,
  DroppedExpired,
  DroppedUnreadable,
  DroppedMissingStamp,
  DroppedDuplicateMember,
  DroppedRefusedPeer,
  HeartbeatsEchoed,
  StationJobsRefused,
  // Connections refused because an endpoint held its most already.
  StationConnectionsRefused,
  MetricsConnectionsRefused,
  // The account cache: counts after the last load or refresh, the last full
  // load and the last refresh. Times are Unix milliseconds, durations
  // milliseconds; the text shows both in seconds.
  CacheAccounts,
  CacheCards,
  CachePurses,
  LoadLastTimeMs,
  LoadLastDurationMs,
  LoadLastSucceeded,
  LoadsSucceeded,
  LoadsFailed,
  RefreshLastTimeMs,
  RefreshLastDurationMs,
  RefreshLastMerged,
  RefreshLastRemoved,
  RefreshLastPublished,
  RefreshLastRowsRead,
  RefreshLastChangedFound,
  RefreshMerged,
  RefreshRemoved,
  RefreshPublished,
  // Post-processing.
  Step2Booked,
  Step2Refused,
  Step3Booked,
  Step3Refused,
  RecordsSetAside,
  PostProcLastPollMs,
  // The database pool.
  DbConnectsFailed,
  DbStatementsCancelled,
  // The service.
  ServicePaused,
  kCount
};

namespace figures_detail {
// One figure on a cache line of its own: counters moved by different
// threads never share a line.
struct alignas(64) TFigureSlot {
  std::atomic<int64_t> value{0};
};
extern TFigureSlot GFigureSlots[static_cast<size_t>(TFigure::kCount)];
}  // namespace figures_detail

// Adds `n` to a counter. Any thread; never blocks, never allocates.
inline void FigureAdd(TFigure figure, int64_t n = 1) noexcept {
  figures_detail::GFigureSlots[static_cast<size_t>(figure)].value.fetch_add(n, std::memory_order_relaxed);
}
// Sets a gauge. Any thread.
inline void FigureSet(TFigure figure, int64_t value) noexcept {
  figures_detail::GFigureSlots[static_cast<size_t>(figure)].value.store(value, std::memory_order_relaxed);
}
inline int64_t FigureValue(TFigure figure) noexcept {
  return figures_detail::GFigureSlots[static_cast<size_t>(figure)].value.load(std::memory_order_relaxed);
}

// The service clock's Unix milliseconds: the unit of the figures' times.
int64_t FigureNowMs();

// Writes one sample with its "# HELP" and "# TYPE" lines. `labels` is empty
// or the text between the braces (reason="expired"); a family whose samples
// differ by labels is written with consecutive calls, and `first` tells the
// first of them, which carries the two comment lines. `type` is "counter"
// or "gauge".
void AppendFigureText(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                      std::string_view labels, double value, bool first = true);

// Appends every figure of the table above in the exposition format, with
// its help line, and the "seconds since" figures computed against
// `now_unix_ms` (the service clock's Unix milliseconds at the scrape).
void AppendTableFigures(std::string& out, int64_t now_unix_ms);

}  // namespace kirv
