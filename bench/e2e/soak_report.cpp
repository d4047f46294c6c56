// The summary of a soak run: figures from what the run observed and from the
// service's logs, the checks made of them, and the result.
#include "bench/e2e/soak_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/e2e/soak_clock.h"
#include "bench/e2e/soak_process.h"
#include "bench/support/bench_devdb.h"
#include "common/text.h"

namespace kirv::soak {

namespace {

using kirv::bench::Median;

// Every relayed account message and heartbeat echo against what was sent.
struct Delivery {
  // `issued` includes the numbers never sent. `duplicated` counts numbers, not copies: one
  // received three times adds 1.
  int64_t issued = 0, missing = 0, duplicated = 0;
  int64_t echoes = 0, beats = 0;
  int stations_short = 0;
};

// Resident memory over the run, in kB.
struct Memory {
  // All three samples are `window` minutes long: `early` starts at early_from, `middle` ends at
  // middle_to, `late` ends with the run.
  double window = 0, early_from = 0, middle_to = 0;  // run minutes
  std::vector<long> early, middle, late;
  long rss_max = 0, rss_end = 0;
  double warmup_kb = 0, growth_kb = 0, growth_limit_kb = 0;
};

// The service's status lines.
struct StatusLines {
  // Index 0 is the first minute after run_start_wall.
  std::vector<int> per_minute;  // per run minute
  size_t count = 0;
  double longest_gap = 0;  // seconds
};

// The database's changes as the subscriber saw them published.
struct Changes {
  // `published` counts among those `due`; published_all also takes the changes made too late to be
  // due.
  int64_t due = 0, published = 0, published_all = 0;
  int64_t by_reload = 0;                 // made while the reload read the tables: its CACHE_RELOAD covers them
  std::vector<std::string> unpublished;  // the first few of those due
};

// The staged consumption records as post-processing booked them.
struct Bookings {
  // The two pairs overlap: a record staged after the restart and well before the end is in both.
  int64_t due = 0, due_booked = 0, staged_after_restart = 0, booked_after_restart = 0;
};

// The cache refreshes the system log reports finished.
struct Refreshes {
  int finished = 0, in_outage = 0;
  int64_t first_after_restart = 0;  // wall time; 0 for none
};

// The outage as the service saw it.
struct Failures {
  // `sys` and `sql` count inside the outage, sys_all from the start of the run on.
  int64_t sys = 0, sql = 0, sys_all = 0;
  std::vector<std::string> shapes;  // distinct failure lines, digits as '#'
};

// The service's day as its task thread and its publications show it: the
// day change, the reload and its notice, the summaries.
struct ServiceDay {
  // Begun and OK are counted apart, so that a step that started but did not end well shows up in
  // the checks.
  int day_changes_begun = 0, day_changes_ok = 0;
  int64_t day_change_at = 0;  // wall time of the first "[自动换天]结束...OK"
  int reloads_begun = 0, reloads_ok = 0;
  int64_t reload_from = 0, reload_to = 0;               // wall times of the first reload's lines
  int64_t notices = 0, notices_after_reload = 0;        // from the reload's start on
  int64_t refresh_before_reload = 0;                    // wall time of the last refresh before it
  int64_t day_totals_before = 0, day_totals_after = 0;  // own updates with a day total
  int64_t relayed_in_reload = 0;
  // The days each summary rebuilt ("重建汇总[系统总表] - <day>"), per run.
  std::vector<std::vector<std::string>> summaries;
  int summaries_ok = 0;
  std::string day0, day_before, day_after;  // the start's day, the one before and after
};

// `day` keeps its zeros when the run did not set the service's clock; a reload_to of 0 then tells
// CountPublishedChanges that no reload took changes over.
struct Figures {
  Delivery delivery;
  Memory memory;
  StatusLines status;
  Changes changes;
  Bookings bookings;
  Refreshes refreshes;
  Failures failures;
  int64_t relayed_in_outage = 0;
  double outage_seconds = 0;
  ServiceDay day;
};

// `what` is the text printed for the check, and one false `ok` fails the run.
struct Check {
  std::string what;
  bool ok;
};

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// `n` counts bytes, and the dots come on top of it.
std::string Clip(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n) + "..."; }

// Both ends belong to the outage. A start of 0 means there was none, and the answer is then false
// for any time.
bool InOutage(const Observed& r, int64_t t) { return r.outage_start != 0 && t >= r.outage_start && t <= r.outage_end; }

// Numbers given out but never sent are not expected.
Delivery CountDelivery(const Options& o, const Observed& r) {
  Delivery d;
  d.issued = r.shared.next_seq;
  // A set, because the loop below looks up each number issued.
  const std::set<int64_t> unsent(r.shared.unsent.begin(), r.shared.unsent.end());
  const std::vector<uint8_t>& seen = r.received.seen;
  for (int64_t s = 0; s < d.issued; ++s) {
    // `seen` may be shorter than the numbers issued; a number past its end was never received and
    // counts as 0.
    const int n = static_cast<size_t>(s) < seen.size() ? seen[static_cast<size_t>(s)] : 0;
    if (unsent.count(s) != 0) continue;
    if (n == 0) ++d.missing;
    if (n > 1) ++d.duplicated;
  }
  // Stations are numbered from 1, so both arrays need o.stations + 1 entries.
  for (int i = 1; i <= o.stations; ++i) {
    const int64_t echoes = r.received.echoes[static_cast<size_t>(i)], beats = r.heartbeats[static_cast<size_t>(i)];
    d.echoes += echoes;
    d.beats += beats;
    // Compared per station, since in the totals a surplus at one would hide a lack at another. A
    // station with more echoes than beats counts here too.
    d.stations_short += echoes != beats ? 1 : 0;
  }
  return d;
}

// The cache's own memory is what the first load brought. Under traffic the
// allocator's per-thread pools fill up over the first minutes and then stay
// (a warm-up, shown apart); a leak keeps growing, so the check is the second
// half of the run: the last minutes against those before the middle.
Memory MeasureMemory(const Options& o, const Observed& r) {
  Memory m;
  // A planned 10 minutes give a window of 2: early is minute 1 to 3, middle 3 to 5. Planned 4
  // minutes give a window of 1: early is 0.4 to 1.4, middle 1 to 2. The quarter keeps the middle
  // window inside the first half of a short run.
  m.window = std::min(2.0, o.minutes / 4.0);
  m.early_from = std::min(1.0, o.minutes / 10.0);
  m.middle_to = o.minutes / 2.0;
  // Starts from the value after the load, so the maximum is never below it even when no sample
  // could be read.
  m.rss_max = r.rss_after_load;
  for (const auto& s : r.rss) {
    // A negative value stands for a failed reading, as RssKb returns it, and would pull the
    // medians down.
    if (s.kb < 0) continue;
    m.rss_max = std::max(m.rss_max, s.kb);
    if (s.minute >= m.early_from && s.minute < m.early_from + m.window) m.early.push_back(s.kb);
    if (s.minute >= m.middle_to - m.window && s.minute < m.middle_to) m.middle.push_back(s.kb);
    // Measured back from the real length of the run, while the middle follows the planned one. A
    // run cut short can therefore leave `middle` empty, which Checks tests for.
    if (s.minute >= r.run_minutes - m.window) m.late.push_back(s.kb);
  }
  // Taken as it is, so a failed last reading shows as a negative figure.
  m.rss_end = r.rss.empty() ? -1 : r.rss.back().kb;
  // Medians, so that a single spike in a window does not pass for growth.
  m.warmup_kb = Median(m.middle) - Median(m.early);
  m.growth_kb = Median(m.late) - Median(m.middle);
  // Ten percent of the memory after the load, but at least 8 MB: 50000 kB after the load still
  // allow 8192 kB, 200000 kB allow 20000.
  m.growth_limit_kb = std::max(8192.0, 0.10 * static_cast<double>(r.rss_after_load));
  return m;
}

// Status lines per run minute, and the longest gap between two.
StatusLines CountStatusLines(const std::vector<LogLine>& sys, const Observed& r) {
  StatusLines st;
  // The 0.01 keeps a run that ended a moment late from getting an empty extra minute: 10.005 gives
  // 10 entries, 10.4 gives 11.
  st.per_minute.assign(static_cast<size_t>(std::ceil(r.run_minutes - 0.01)), 0);
  std::vector<int64_t> times;
  for (const auto& line : sys) {
    if (!Contains(line.text, "内存占用:")) continue;
    // Taken before the range test below, so lines from before the run count towards the total and
    // the gaps, though not towards a minute.
    times.push_back(line.wall_ms);
    const double minute = static_cast<double>(line.wall_ms - r.run_start_wall) / 60000.0;
    // The test for negatives has to come before the cast, which would turn -0.5 into minute 0.
    if (minute >= 0 && minute < static_cast<double>(st.per_minute.size())) ++st.per_minute[static_cast<size_t>(minute)];
  }
  // ReadLogs sorts by wall time, so no difference is negative. Fewer than two lines leave the gap
  // at 0, which is why the check also asks for a count of 2.
  for (size_t i = 1; i < times.size(); ++i)
    st.longest_gap = std::max(st.longest_gap, static_cast<double>(times[i] - times[i - 1]) / 1000.0);
  st.count = times.size();
  return st;
}

// A change made long enough before the end for a refresh (every 60 s) to
// have found it must have been published after it.
constexpr int64_t kPublishMarginMs = 90000;

Changes CountPublishedChanges(const Observed& r, const ServiceDay& day) {
  Changes c;
  for (const auto& change : r.work.changes) {
    // Changes from the last refresh before the reload up to the reload's end are left out of both
    // published figures, as no update of their own is expected. If no refresh came before, the
    // span opens at 0 and takes in all changes up to the reload's end.
    if (day.reload_to != 0 && change.wall_ms >= day.refresh_before_reload && change.wall_ms <= day.reload_to) {
      ++c.by_reload;
      continue;
    }
    // A publication counts when it names the same account and is no older than the change. One
    // publication can thus answer for several changes of one account, while an earlier one does
    // not count.
    bool published = false;
    for (const auto& p : r.received.own_updates)
      published = published || (p.account == change.account && p.wall_ms >= change.wall_ms);
    c.published_all += published ? 1 : 0;
    // Skipped after published_all has been counted. If sending ended at 600000 ms, a change at
    // 510000 is still due and one at 510001 is not.
    if (change.wall_ms > r.sending_ended - kPublishMarginMs) continue;
    ++c.due;
    c.published += published ? 1 : 0;
    // Five examples are enough for the report; c.due and c.published still count the rest.
    if (!published && c.unpublished.size() < 5)
      c.unpublished.push_back(change.account + " at " + WallText(change.wall_ms));
  }
  return c;
}

// Each record staged 60 s before the end must be booked.
Bookings CountBookings(const Observed& r) {
  Bookings b;
  for (const auto& s : r.work.staged) {
    const bool is_booked = r.booked.count(s.key) != 0;
    // Counted before the cut-off below, so records of the last minute are in these two figures as
    // well.
    if (r.outage_end != 0 && s.wall_ms >= r.outage_end) {
      ++b.staged_after_restart;
      b.booked_after_restart += is_booked ? 1 : 0;
    }
    // Leaves post-processing a minute to reach the record; a later one may rightly be unbooked
    // when the run ends.
    if (s.wall_ms > r.sending_ended - 60000) continue;
    ++b.due;
    b.due_booked += is_booked ? 1 : 0;
  }
  return b;
}

Refreshes CountRefreshes(const std::vector<LogLine>& sys, const Observed& r) {
  Refreshes f;
  for (const auto& line : sys) {
    if (!Contains(line.text, "DoUpdateCache 更新缓存...Finish")) continue;
    // A finish 3 s after the stop counts here but not in in_outage; one 6 s after it counts in
    // both.
    ++f.finished;
    // A run that had read its tables before the stop may still finish.
    f.in_outage += InOutage(r, line.wall_ms) && line.wall_ms > r.outage_start + 5000 ? 1 : 0;
    // The lines come in time order, so the first match is the earliest; the test for 0 keeps later
    // ones from replacing it.
    if (r.outage_end != 0 && line.wall_ms > r.outage_end && f.first_after_restart == 0)
      f.first_after_restart = line.wall_ms;
  }
  return f;
}

// Collapses lines that differ in their digits alone: "Err 1042" and "Err 2077" both become "SYS:
// Err ####". A number with more digits makes another shape. `log` goes in front, so equal texts of
// the two logs stay apart.
void NoteShape(const std::string& log, const std::string& line_text, std::vector<std::string>& shapes) {
  std::string shape = log + ": ";
  // Works on bytes; those of a multi-byte UTF-8 character are never ASCII digits, so the Chinese
  // text stays whole.
  for (char c : line_text) shape += (c >= '0' && c <= '9') ? '#' : c;
  for (const auto& d : shapes)
    if (d == shape) return;
  // The cap bounds the list and the linear search above, so a printed count of 200 may mean more.
  if (shapes.size() < 200) shapes.push_back(shape);
}

// Failure lines of the system log ("Err", "Fail", or the same in the
// system's own words) and of the SQL log, which holds the driver's messages.
Failures CountFailures(const std::vector<LogLine>& sys, const Observed& r) {
  Failures f;
  for (const auto& line : sys) {
    const bool failure = Contains(line.text, "Err") || Contains(line.text, "Fail") || Contains(line.text, "失败") ||
                         Contains(line.text, "异常");
    // Failures logged before the run began, during start-up, are left out. Those in the outage are
    // counted here and again in `sys`.
    if (line.wall_ms >= r.run_start_wall && failure) ++f.sys_all;
    if (!failure || !InOutage(r, line.wall_ms)) continue;
    ++f.sys;
    NoteShape("SYS", line.text, f.shapes);
  }
  // Read here because no other figure needs the SQL log, while the system log is read once in
  // Measure and handed round.
  for (const auto& line : ReadLogs(r.folder, "SQL")) {
    if (!(Contains(line.text, "Err") || Contains(line.text, "Fail")) || !InOutage(r, line.wall_ms)) continue;
    ++f.sql;
    NoteShape("SQL", line.text, f.shapes);
  }
  return f;
}

// The date is the first ten characters of LocalText; PrintServiceDay takes the time of day from
// position 11 on.
std::string DayText(int64_t local_s) { return LocalText(local_s).substr(0, 10); }

// Relies on `sys` being in time order: the first match of a text gives its wall time, and the
// lines between a summary's start and end belong to that summary.
ServiceDay CountServiceDay(const std::vector<LogLine>& sys, const Observed& r) {
  ServiceDay d;
  d.day0 = DayText(r.start_local_s);
  // One day is 86400 s, counted on the service's local time.
  d.day_before = DayText(r.start_local_s - 86400);
  d.day_after = DayText(r.start_local_s + 86400);
  bool in_summary = false;
  for (const auto& line : sys) {
    const std::string& t = line.text;
    if (t == "[自动换天]开始...") ++d.day_changes_begun;
    // The && leaves the counter alone unless the text matches. Its old value, 0 on the first
    // match, then decides whether the time is kept, so later matches are counted but do not move
    // it.
    if (t == "[自动换天]结束...OK" && d.day_changes_ok++ == 0) d.day_change_at = line.wall_ms;
    if (t == "[重载缓存]开始..." && d.reloads_begun++ == 0) d.reload_from = line.wall_ms;
    if (t == "[重载缓存]结束...OK" && d.reloads_ok++ == 0) d.reload_to = line.wall_ms;
    // Opens a new list even if the summary goes on to rebuild nothing, so the number of lists is
    // the number of summaries begun.
    if (t == "[每日汇总]开始...") {
      in_summary = true;
      d.summaries.emplace_back();
    }
    // Matches the beginning of the line, so an end other than OK closes the summary too, without
    // being counted as OK.
    if (t.rfind("[每日汇总]结束...", 0) == 0) {
      in_summary = false;
      d.summaries_ok += t == "[每日汇总]结束...OK" ? 1 : 0;
    }
    const std::string sys_day = "重建汇总[系统总表] - ";
    // in_summary is set only after a list has been added, so back() has one to return. The same
    // text outside a daily summary is ignored.
    if (in_summary && t.rfind(sys_day, 0) == 0) d.summaries.back().push_back(t.substr(sys_day.size()));
  }
  // The start-up sends one notice of its own, 30 s after the first load.
  for (int64_t t : r.received.reloads_at) {
    // Without the test for 0, a run with no reload would count all its notices.
    d.notices += d.reload_from != 0 && t >= d.reload_from ? 1 : 0;
    // A notice sent while the reload was still running is in `notices` but not here; Checks uses
    // the difference.
    d.notices_after_reload += d.reload_to != 0 && t >= d.reload_to ? 1 : 0;
  }
  // Changes made after the last refresh before the reload are read by the
  // reload itself, and reach the stations with its CACHE_RELOAD.
  for (const auto& line : sys)
    if (line.text == "DoUpdateCache 更新缓存...Finish" && line.wall_ms < d.reload_from)
      d.refresh_before_reload = line.wall_ms;
  for (int64_t t : r.received.day_totals_at) {
    // Without a day change all totals count as before it.
    if (d.day_change_at == 0 || t < d.day_change_at) {
      ++d.day_totals_before;
    } else {
      ++d.day_totals_after;
    }
  }
  // With no reload both bounds are 0 and no wall time falls between them.
  for (int64_t t : r.received.relayed_at) d.relayed_in_reload += t >= d.reload_from && t <= d.reload_to ? 1 : 0;
  return d;
}

// The last day a summary rebuilt; empty for none.
std::string LastDay(const std::vector<std::string>& days) {
  // The greatest in text order, wherever it stands in the list, so the order of rebuilding does
  // not matter.
  return days.empty() ? std::string() : *std::max_element(days.begin(), days.end());
}

// Needs the service's log files still in place, so it has to run before the ServiceFolder is
// destroyed; ReadLogs gives no lines for a missing folder.
Figures Measure(const Options& o, const Observed& r) {
  const std::vector<LogLine> sys = ReadLogs(r.folder, "SYS");
  Figures f;
  f.delivery = CountDelivery(o, r);
  f.memory = MeasureMemory(o, r);
  f.status = CountStatusLines(sys, r);
  // Has to come before the changes are counted, which need the reload's times from f.day.
  if (r.start_local_s != 0) f.day = CountServiceDay(sys, r);
  f.changes = CountPublishedChanges(r, f.day);
  f.bookings = CountBookings(r);
  f.refreshes = CountRefreshes(sys, r);
  f.failures = CountFailures(sys, r);
  for (int64_t t : r.received.relayed_at) f.relayed_in_outage += InOutage(r, t) ? 1 : 0;
  // Stays 0 without an outage, and PrintOutage tests for that before it divides.
  f.outage_seconds = r.outage_start != 0 ? static_cast<double>(r.outage_end - r.outage_start) / 1000.0 : 0;
  return f;
}

void PrintRun(const Options& o, const Observed& r) {
  std::printf("\n==== service_soak summary ====\n");
  // Put together from the parsed options, not the original arguments, so defaults show as well.
  // The clock's start and moves are left to PrintServiceDay.
  std::printf(
      "%-44s %s\n", "command",
      kirv::StrFmt("--minutes %g --rate %d --stations %d %s%s", o.minutes, o.rate, o.stations,
                   o.fault ? kirv::StrFmt("--fault-at %g --fault-minutes %g", o.fault_at, o.fault_minutes).c_str()
                           : "--no-fault",
                   o.reload_hour > 0 ? kirv::StrFmt(" --reload-hour %d", o.reload_hour).c_str() : "")
          .c_str());
  std::printf("%-44s %.2f min (service up %.1f s before; first load done %.1f s after start)\n", "duration",
              r.run_minutes, static_cast<double>(r.run_start_wall - r.service_started) / 1000.0,
              static_cast<double>(r.load_done - r.service_started) / 1000.0);
}

void PrintMessages(const Observed& r, const Delivery& d) {
  const Shared& shared = r.shared;
  const Received& received = r.received;
  // Failed sends have a counter of their own and are not part of this sum.
  const int64_t total_sent = shared.account_sent + shared.heartbeats_sent;
  // The rate is over the real length of the run: 300000 messages in 10 minutes are 500.0 msg/s.
  // The counters go through load() because printf's variable arguments cannot take an atomic.
  std::printf("%-44s %lld (%.1f msg/s): %lld account updates, %lld heartbeats; send time-outs %lld, >1 s late %lld\n",
              "messages sent", static_cast<long long>(total_sent),
              static_cast<double>(total_sent) / (r.run_minutes * 60),
              static_cast<long long>(shared.account_sent.load()), static_cast<long long>(shared.heartbeats_sent.load()),
              static_cast<long long>(shared.send_failures.load()), static_cast<long long>(shared.late_sends.load()));
  std::printf("%-44s %lld / missing %lld / duplicated %lld / malformed %lld\n", "relayed account msgs received",
              static_cast<long long>(received.relayed), static_cast<long long>(d.missing),
              static_cast<long long>(d.duplicated), static_cast<long long>(received.relayed_bad));
  // The totals may agree while stations are short, so the number of those is printed next to them;
  // the check goes by it.
  std::printf("%-44s %lld of %lld sent (%d stations short)\n", "heartbeat echoes", static_cast<long long>(d.echoes),
              static_cast<long long>(d.beats), d.stations_short);
  std::printf("%-44s ACC_UPDATE %lld, ACC_DEL %lld, CACHE_RELOAD %lld, other %lld\n", "service-published messages",
              static_cast<long long>(received.own_update), static_cast<long long>(received.own_del),
              static_cast<long long>(received.own_reload), static_cast<long long>(received.own_other));
}

void PrintMemory(const Observed& r, const Memory& m) {
  std::printf("%-44s before load %.1f, post-load %.1f, max %.1f, end %.1f\n", "RSS (MB)", r.rss_before_load / 1024.0,
              r.rss_after_load / 1024.0, m.rss_max / 1024.0, m.rss_end / 1024.0);
  std::string per_minute_rss;
  // Prints a sample when the next one lies in another whole minute, or when it is the last: of
  // samples at 0.5, 0.9 and 1.1, those at 0.9 and 1.1.
  for (size_t i = 0; i < r.rss.size(); ++i)
    if (i + 1 == r.rss.size() || static_cast<int>(r.rss[i + 1].minute) != static_cast<int>(r.rss[i].minute))
      per_minute_rss += kirv::StrFmt("%.1f ", r.rss[i].kb / 1024.0);
  std::printf("%-44s %s\n", "RSS at the end of each run minute (MB)", per_minute_rss.c_str());
  std::printf("%-44s %s\n", "RSS at the end by kind (MB)", r.rss_by_kind.c_str());
  std::printf("%-44s %.1f MB (medians: min %.1f-%.1f %.1f MB -> min %.1f-%.1f %.1f MB)\n",
              "RSS warm-up under load (first half)", m.warmup_kb / 1024.0, m.early_from, m.early_from + m.window,
              Median(m.early) / 1024.0, m.middle_to - m.window, m.middle_to, Median(m.middle) / 1024.0);
  // The check compares these same two figures, growth and limit, in kB.
  std::printf("%-44s %.1f MB (medians: min %.1f-%.1f %.1f MB -> last %.1f min %.1f MB; limit %.1f MB)\n",
              "RSS growth in the second half", m.growth_kb / 1024.0, m.middle_to - m.window, m.middle_to,
              Median(m.middle) / 1024.0, m.window, Median(m.late) / 1024.0, m.growth_limit_kb / 1024.0);
}

void PrintDatabaseWork(const Observed& r, const Figures& f) {
  std::string per_minute;
  for (int n : f.status.per_minute) per_minute += std::to_string(n) + " ";
  std::printf("%-44s %zu in all; per run minute: %s; longest gap %.1f s\n", "status lines", f.status.count,
              per_minute.c_str(), f.status.longest_gap);
  // The number made includes the changes read by the reload, which are in neither published figure
  // nor among the due, so the figures need not add up.
  std::printf(
      "%-44s %zu made (%lld failed while down), %lld published; of %lld made >= %lld s before the end, "
      "%lld published; %lld read by the reload instead\n",
      "database changes", r.work.changes.size(), static_cast<long long>(r.work.change_failures),
      static_cast<long long>(f.changes.published_all), static_cast<long long>(f.changes.due),
      static_cast<long long>(kPublishMarginMs / 1000), static_cast<long long>(f.changes.published),
      static_cast<long long>(f.changes.by_reload));
  std::printf("%-44s %d (%d of them during the outage)\n", "refresh runs finished", f.refreshes.finished,
              f.refreshes.in_outage);
  std::printf(
      "%-44s %zu staged (%lld tries failed while down), %zu booked; of %lld staged >= 60 s before the end, "
      "%lld booked\n",
      "consumption records", r.work.staged.size(), static_cast<long long>(r.work.stage_failures), r.booked.size(),
      static_cast<long long>(f.bookings.due), static_cast<long long>(f.bookings.due_booked));
}

void PrintOutage(const Observed& r, const Figures& f) {
  std::printf("%-44s %s - %s (%.1f s); stop %s, start %s, port %s -> %s\n", "database outage",
              WallText(r.outage_start).c_str(), WallText(r.outage_end).c_str(), f.outage_seconds,
              r.stop_ok ? "ok" : "FAILED", r.start_ok ? "ok" : "FAILED", r.db_port.c_str(),
              r.port_after_restart.c_str());
  std::printf("%-44s SYS %lld, SQL %lld (%zu distinct shapes); SYS failure lines in the whole run %lld\n",
              "failure lines logged during the outage", static_cast<long long>(f.failures.sys),
              static_cast<long long>(f.failures.sql), f.failures.shapes.size(),
              static_cast<long long>(f.failures.sys_all));
  // The shapes stand in the order they were found, system log first, so many system shapes can
  // leave no room for the SQL log's.
  for (size_t i = 0; i < f.failures.shapes.size() && i < 8; ++i)
    std::printf("%-44s   %s\n", "", Clip(f.failures.shapes[i], 150).c_str());
  std::printf("%-44s %lld (%.1f msg/s)\n", "relayed msgs received during the outage",
              static_cast<long long>(f.relayed_in_outage),
              f.outage_seconds > 0 ? static_cast<double>(f.relayed_in_outage) / f.outage_seconds : 0.0);
  if (f.refreshes.first_after_restart != 0) {
    std::printf("%-44s %.1f s after the restart\n", "first refresh Finish after restart",
                static_cast<double>(f.refreshes.first_after_restart - r.outage_end) / 1000.0);
  } else {
    std::printf("%-44s none\n", "first refresh Finish after restart");
  }
  std::printf("%-44s %lld of %lld\n", "records staged after restart booked",
              static_cast<long long>(f.bookings.booked_after_restart),
              static_cast<long long>(f.bookings.staged_after_restart));
}

void PrintServiceDay(const Options& o, const Observed& r, const ServiceDay& d) {
  std::string moves;
  // A second of the day goes through LocalText as if it were a full local time; the date that
  // comes out means nothing and is cut off.
  for (const auto& m : o.moves)
    moves += kirv::StrFmt("%g=%s ", m.minute, LocalText(m.second_of_day).substr(11).c_str());
  std::printf("%-44s starts %s; moves %s(%zu made)\n", "service clock", LocalText(r.start_local_s).c_str(),
              moves.c_str(), r.clock_moves_done);
  // A wall time of 0 means that it did not happen and prints as a dash.
  std::printf("%-44s %d begun, %d OK, at %s\n", "day changes", d.day_changes_begun, d.day_changes_ok,
              d.day_change_at != 0 ? WallText(d.day_change_at).c_str() : "-");
  std::printf("%-44s %d begun, %d OK, %s - %s; %lld relayed msgs received meanwhile\n", "reloads", d.reloads_begun,
              d.reloads_ok, d.reload_from != 0 ? WallText(d.reload_from).c_str() : "-",
              d.reload_to != 0 ? WallText(d.reload_to).c_str() : "-", static_cast<long long>(d.relayed_in_reload));
  std::printf("%-44s %zu in all (the start-up's included); %lld from the reload's start on, %lld after its end\n",
              "CACHE_RELOAD notices", r.received.reloads_at.size(), static_cast<long long>(d.notices),
              static_cast<long long>(d.notices_after_reload));
  std::printf("%-44s %lld before the day change, %lld after it\n", "own updates with a day total other than 0",
              static_cast<long long>(d.day_totals_before), static_cast<long long>(d.day_totals_after));
  std::string runs;
  for (const auto& days : d.summaries) runs += kirv::StrFmt("[%zu days, last %s] ", days.size(), LastDay(days).c_str());
  std::printf("%-44s %zu begun, %d OK: %s(start day %s)\n", "daily summaries", d.summaries.size(), d.summaries_ok,
              runs.c_str(), d.day0.c_str());
}

// Turns the figures into the list that decides the result. The checks on the outage and on the
// service's day are added only when the run had them, as they would fail without.
std::vector<Check> Checks(const Options& o, const Observed& r, const Figures& f, bool interrupted) {
  const Delivery& d = f.delivery;
  const Memory& m = f.memory;
  // Several checks also ask that there was something to measure, such as issued > 0 or two status
  // lines; otherwise a run that did nothing would pass them.
  std::vector<Check> checks{
      {"the service ran to the end", r.died_at == 0},
      {"no relayed message missing", d.missing == 0 && d.issued > 0},
      {"no relayed message duplicated", d.duplicated == 0},
      {"relayed messages well-formed", r.received.relayed_bad == 0},
      {"every heartbeat echoed", d.stations_short == 0 && d.beats > 0},
      {"RSS flat in the second half", !m.middle.empty() && !m.late.empty() && m.growth_kb <= m.growth_limit_kb},
      {"a status line at least every 70 s", f.status.count >= 2 && f.status.longest_gap <= 70.0},
      {"database changes published", f.changes.due == f.changes.published},
      {"staged records booked", f.bookings.due == f.bookings.due_booked},
      {"stopped by SIGTERM with exit code 0", r.exit_code == 0},
  };
  if (o.fault) {
    // The port must be the same as before, because the service's settings file was written with
    // it.
    checks.push_back({"database stopped and started", r.stop_ok && r.start_ok && r.port_after_restart == r.db_port});
    checks.push_back({"failures logged during the outage", f.failures.sys > 0});
    // A refresh needs the database, so a finish reported while it was down would mean that a
    // failure was taken for success.
    checks.push_back({"no refresh reported finished while the database was down", f.refreshes.in_outage == 0});
    checks.push_back({"relaying went on during the outage", f.relayed_in_outage > 0});
    checks.push_back({"a refresh finished after the restart", f.refreshes.first_after_restart != 0});
    checks.push_back({"post-processing resumed after the restart", f.bookings.booked_after_restart > 0});
  }
  if (r.start_local_s != 0) {
    const ServiceDay& day = f.day;
    checks.push_back({"service clock moved as planned", r.clock_moves_ok && r.clock_moves_done == o.moves.size()});
    checks.push_back({"exactly one day change", day.day_changes_begun == 1 && day.day_changes_ok == 1});
    // Both counts are tested: a second reload that began but did not end OK would leave reloads_ok
    // at 1.
    checks.push_back({"exactly one reload", day.reloads_begun == 1 && day.reloads_ok == 1});
    // Both being 1 means that the single notice since the reload's start came after its end, not
    // in the middle.
    checks.push_back({"one CACHE_RELOAD, after the reload", day.notices == 1 && day.notices_after_reload == 1});
    checks.push_back({"day totals published before midnight", day.day_totals_before > 0});
    checks.push_back({"no day total of yesterday published after midnight", day.day_totals_after == 0});
    checks.push_back({"relaying went on during the reload", day.relayed_in_reload > 0});
    // Tested first in the check below, so that summaries[0] and summaries[1] are read only when
    // they exist.
    const bool two = day.summaries.size() == 2 && day.summaries_ok == 2;
    checks.push_back({"summaries: at start up to the day before, at 02:00 up to the start's day",
                      two && LastDay(day.summaries[0]) == day.day_before && LastDay(day.summaries[1]) == day.day0});
  }
  // Always false once added, so an interrupted run fails even if the other checks held.
  if (interrupted) checks.push_back({"not interrupted", false});
  return checks;
}

// Prints the checks; true when every one held.
bool PrintChecks(const std::vector<Check>& checks) {
  // Goes through the whole list after a failure, so that one run shows all the checks that did not
  // hold.
  bool all = true;
  std::printf("\nchecks:\n");
  for (const auto& c : checks) {
    std::printf("  %-52s %s\n", c.what.c_str(), c.ok ? "ok" : "FAILED");
    all = all && c.ok;
  }
  return all;
}

}  // namespace

// Returns 0 when all checks held and 1 otherwise. The figures are worked out once, before
// printing, so the summary and the checks rest on the same numbers.
int Report(const Options& o, const Observed& r, bool interrupted) {
  const Figures f = Measure(o, r);
  PrintRun(o, r);
  PrintMessages(r, f.delivery);
  PrintMemory(r, f.memory);
  PrintDatabaseWork(r, f);
  if (o.fault) PrintOutage(r, f);
  if (r.start_local_s != 0) PrintServiceDay(o, r, f.day);
  std::printf("%-44s exit code %d after %.1f s\n", "SIGTERM", r.exit_code, r.stop_seconds);
  // At most five, as CountPublishedChanges keeps no more; they help to find the cause when that
  // check fails.
  for (const auto& u : f.changes.unpublished) std::printf("unpublished change: %s\n", u.c_str());
  const bool all = PrintChecks(Checks(o, r, f, interrupted));
  // Cut at 2000 bytes, so that a service that writes a lot does not bury the result line.
  if (!r.service_stderr.empty()) std::printf("service standard error:\n%s\n", Clip(r.service_stderr, 2000).c_str());
  // Without `keep` the folder goes away with its ServiceFolder, and its path would be of no use.
  if (o.keep) std::printf("service folder kept: %s\n", r.folder.c_str());
  std::printf("result: %s\n", all ? "PASS" : "FAIL");
  return all ? 0 : 1;
}

}  // namespace kirv::soak
