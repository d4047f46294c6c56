// The table of live figures and its text in the exposition format.
#include "common/figures.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "common/clock.h"

namespace kirv {

namespace figures_detail {
// The storage behind FigureAdd, FigureSet and FigureValue, indexed by the enum's number; the rest
// of the code turns it into text. AppendTableFigures walks kTable, loads each row's slot and
// passes the value to AppendFigureText, which writes the comment lines and the sample and leaves
// the number to AppendNumber. It then walks kSince and derives ages from slots already shown as
// times. The slots are constant-initialised to 0, so a figure can be moved even while other static
// objects are still being constructed.
TFigureSlot GFigureSlots[static_cast<size_t>(TFigure::kCount)];
}  // namespace figures_detail

namespace {

// Joins one slot to one sample line. Rows of one family repeat name, help and type, but only the
// help and type of the family's first row reach the text.
struct TFigureInfo {
  TFigure figure;
  const char* name;
  const char* help;
  const char* type;
  // Copied between the braces as it stands, quotes included; an empty text leaves the braces out.
  const char* labels;
  // Times and durations are kept in milliseconds and shown in seconds.
  bool milliseconds;
};

constexpr const char* kDroppedHelp = "Station frames neither relayed nor applied, by reason.";

// In the order of the text. The samples of one family stand together.
constexpr TFigureInfo kTable[] = {
    {TFigure::FramesReceived, "kirv_relay_frames_received_total", "Station frames received on the PULL endpoint.",
     "counter", "", false},
    {TFigure::FramesRelayed, "kirv_relay_frames_relayed_total", "Frames queued for publication by the relay.",
     "counter", "", false},
    {TFigure::DroppedExpired, "kirv_relay_frames_dropped_total", kDroppedHelp, "counter", "reason=\"expired\"", false},
    {TFigure::DroppedUnreadable, "kirv_relay_frames_dropped_total", kDroppedHelp, "counter", "reason=\"unreadable\"",
     false},
    {TFigure::DroppedMissingStamp, "kirv_relay_frames_dropped_total", kDroppedHelp, "counter",
     "reason=\"missing_stamp\"", false},
    {TFigure::DroppedDuplicateMember, "kirv_relay_frames_dropped_total", kDroppedHelp, "counter",
     "reason=\"duplicate_member\"", false},
    {TFigure::DroppedRefusedPeer, "kirv_relay_frames_dropped_total", kDroppedHelp, "counter", "reason=\"refused_peer\"",
     false},
    {TFigure::HeartbeatsEchoed, "kirv_relay_heartbeats_echoed_total", "Heartbeats answered with an echo.", "counter",
     "", false},
    {TFigure::StationJobsRefused, "kirv_station_applications_refused_total",
     "Station account messages relayed but not applied to the cache because too many applications waited.", "counter",
     "", false},
    {TFigure::StationConnectionsRefused, "kirv_connections_refused_total",
     "Connections refused because the endpoint held its most connections already.", "counter", "endpoint=\"station\"",
     false},
    {TFigure::MetricsConnectionsRefused, "kirv_connections_refused_total",
     "Connections refused because the endpoint held its most connections already.", "counter", "endpoint=\"metrics\"",
     false},
    {TFigure::CacheAccounts, "kirv_cache_accounts", "Accounts in the cache.", "gauge", "", false},
    {TFigure::CacheCards, "kirv_cache_cards", "Cards in the cache.", "gauge", "", false},
    {TFigure::CachePurses, "kirv_cache_purses", "Purses in the cache.", "gauge", "", false},
    {TFigure::LoadLastTimeMs, "kirv_cache_load_last_end_time_seconds",
     "Unix time at which the last full load ended (0: none yet).", "gauge", "", true},
    {TFigure::LoadLastDurationMs, "kirv_cache_load_last_duration_seconds", "Duration of the last full load.", "gauge",
     "", true},
    {TFigure::LoadLastSucceeded, "kirv_cache_load_last_success", "1 when the last full load succeeded, else 0.",
     "gauge", "", false},
    {TFigure::LoadsSucceeded, "kirv_cache_loads_total", "Full loads of the cache, by result.", "counter",
     "result=\"ok\"", false},
    {TFigure::LoadsFailed, "kirv_cache_loads_total", "Full loads of the cache, by result.", "counter",
     "result=\"failed\"", false},
    {TFigure::RefreshLastTimeMs, "kirv_cache_refresh_last_end_time_seconds",
     "Unix time at which the last minute refresh ended (0: none yet).", "gauge", "", true},
    {TFigure::RefreshLastDurationMs, "kirv_cache_refresh_last_duration_seconds", "Duration of the last refresh.",
     "gauge", "", true},
    {TFigure::RefreshLastMerged, "kirv_cache_refresh_last_merged_accounts",
     "Accounts the last refresh merged from the database.", "gauge", "", false},
    {TFigure::RefreshLastRemoved, "kirv_cache_refresh_last_removed_accounts",
     "Accounts the last refresh removed from the cache.", "gauge", "", false},
    {TFigure::RefreshLastPublished, "kirv_cache_refresh_last_publications",
     "Messages the last refresh published to the stations.", "gauge", "", false},
    {TFigure::RefreshLastRowsRead, "kirv_cache_refresh_last_rows_read", "Rows the last refresh read from the database.",
     "gauge", "", false},
    {TFigure::RefreshLastChangedFound, "kirv_cache_refresh_last_changed_accounts",
     "Accounts the last refresh found changed or gone (every cached account for a full read).", "gauge", "", false},
    {TFigure::RefreshMerged, "kirv_cache_refresh_merged_accounts_total",
     "Accounts merged from the database by refreshes.", "counter", "", false},
    {TFigure::RefreshRemoved, "kirv_cache_refresh_removed_accounts_total", "Accounts removed by refreshes.", "counter",
     "", false},
    {TFigure::RefreshPublished, "kirv_cache_refresh_publications_total",
     "Messages published to the stations by refreshes.", "counter", "", false},
    {TFigure::Step2Booked, "kirv_postproc_records_booked_total", "Staged records booked, by stage.", "counter",
     "stage=\"step2\"", false},
    {TFigure::Step3Booked, "kirv_postproc_records_booked_total", "Staged records booked, by stage.", "counter",
     "stage=\"step3\"", false},
    {TFigure::Step2Refused, "kirv_postproc_records_refused_total",
     "Staged records the stage procedure refused, by stage.", "counter", "stage=\"step2\"", false},
    {TFigure::Step3Refused, "kirv_postproc_records_refused_total",
     "Staged records the stage procedure refused, by stage.", "counter", "stage=\"step3\"", false},
    {TFigure::RecordsSetAside, "kirv_postproc_records_set_aside", "Staged records set aside after repeated failures.",
     "gauge", "", false},
    {TFigure::PostProcLastPollMs, "kirv_postproc_last_poll_time_seconds",
     "Unix time of the last poll of the staging tables (0: none yet).", "gauge", "", true},
    {TFigure::DbConnectsFailed, "kirv_db_connects_failed_total", "Database connects that failed.", "counter", "",
     false},
    {TFigure::DbStatementsCancelled, "kirv_db_statements_cancelled_total",
     "Running statements cancelled because a stop could not wait for them.", "counter", "", false},
    {TFigure::ServicePaused, "kirv_service_paused", "1 while the service is paused, else 0.", "gauge", "", false},
};
// Adding an enumerator before kCount without a row, or a row without an enumerator, stops the
// build. Rows need not follow the enum's order, since each names its figure: Step3Booked stands
// right after Step2Booked here, while the enum has Step2Refused between them.
static_assert(std::size(kTable) == static_cast<size_t>(TFigure::kCount), "every figure has its line in the table");

// The "seconds since" figures of the times above.
struct TSinceInfo {
  // Has to be a figure kept in Unix milliseconds, because the age is the scrape's milliseconds
  // minus this value, divided by 1000.
  TFigure time;
  const char* name;
  const char* help;
};
// These ages have no slot of their own, so the count asserted above leaves them out. They are
// computed at the scrape and go on growing when the work they watch stops.
constexpr TSinceInfo kSince[] = {
    {TFigure::LoadLastTimeMs, "kirv_cache_load_age_seconds", "Seconds since the last full load ended (-1: none yet)."},
    {TFigure::RefreshLastTimeMs, "kirv_cache_refresh_age_seconds",
     "Seconds since the last refresh ended (-1: none yet)."},
    {TFigure::PostProcLastPollMs, "kirv_postproc_last_poll_age_seconds",
     "Seconds since the last poll of the staging tables (-1: none yet)."},
};

// Whole values below 9.0e15 in magnitude print without a decimal point, others with six decimals:
// 2000 ms arrives as 2.0 and prints 2, while 1500 ms arrives as 1.5 and prints 1.500000.
void AppendNumber(std::string& out, double value) {
  // Holds whatever a slot can yield: the longest text, the lowest int64 with six decimals, takes
  // 27 characters and a terminating zero.
  char buf[40];
  // Whole values (nearly every figure) print as integers; %.17g keeps an
  // int64 counter exact up to 2^53.
  const int n = std::nearbyint(value) == value && std::fabs(value) < 9.0e15
                    ? std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value))
                    : std::snprintf(buf, sizeof buf, "%.6f", value);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// Drops the part below a millisecond. Times stored in the figures and the now_unix_ms of a scrape
// have to come from the same clock, or the ages would measure the gap between two clocks as well.
int64_t FigureNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ServiceClock::Now().time_since_epoch()).count();
}

// Appends to what `out` already holds and escapes nothing, so a line break in `help` or a quote
// inside a label value must arrive already escaped. With `first` false, the label
// reason="unreadable" and the value 3, the result is the single line
// kirv_relay_frames_dropped_total{reason="unreadable"} 3.
void AppendFigureText(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                      std::string_view labels, double value, bool first) {
  // The format allows one HELP and one TYPE line for a metric name, ahead of its samples.
  if (first) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  AppendNumber(out, value);
  // The format wants a line feed after the last line too, so each sample ends its own line and
  // further text can follow directly.
  out.push_back('\n');
}

// Each slot is loaded on its own, and the time figures are loaded again for the ages. A refresh
// that ends between the two loops can therefore show in its age but not yet in its end time.
void AppendTableFigures(std::string& out, int64_t now_unix_ms) {
  // Starts empty, which matches no row's name, so the first row gets its comment lines.
  std::string_view previous;
  for (const TFigureInfo& info : kTable) {
    const auto raw = static_cast<double>(FigureValue(info.figure));
    // Compares the text with the row just before only. A family split up in kTable would get its
    // HELP and TYPE lines twice, which is why its rows must stay together.
    const bool first = previous != info.name;
    // The division is done in double to keep the fraction: 1500 ms becomes 1.5 s, not 1.
    AppendFigureText(out, info.name, info.help, info.type, info.labels, info.milliseconds ? raw / 1000.0 : raw, first);
    previous = info.name;
  }
  for (const TSinceInfo& since : kSince) {
    const int64_t at = FigureValue(since.time);
    // A time of 0 means the event has not happened yet and gives -1 instead of an age of decades.
    // A time 2500 ms before now_unix_ms gives 2.5; one stamped just after now_unix_ms was taken
    // gives a small negative age.
    const double age = at > 0 ? static_cast<double>(now_unix_ms - at) / 1000.0 : -1.0;
    AppendFigureText(out, since.name, since.help, "gauge", "", age);
  }
}

}  // namespace kirv
