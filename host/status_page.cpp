// Drawing the status page from a snapshot.
#include "host/status_page.h"

#include <algorithm>
#include <chrono>

#include "common/date_time.h"
#include "common/text.h"

namespace kirv {
namespace {

// Every text on the page passes here: station identifiers and log lines come
// from outside.
std::string Html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop works byte by byte, which also suits Chinese text: the bytes of a multi-byte UTF-8
  // character are all 0x80 or higher, so none can match the five ASCII characters escaped here.
  for (const char c : SanitizeUtf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Zero or a negative time stands for "never happened" and gives a dash.
std::string When(int64_t unix_ms) {
  if (unix_ms <= 0) return "—";
  return FormatDateTimeSec(ToLocalTime(SysTime(std::chrono::milliseconds(unix_ms))));
}

// Whole divisions, with a remainder that keeps each field in its range: 93784 is drawn as "1d
// 02:03:04". Below one day the day part is left out, so 3661 is "01:01:01".
std::string Span(int64_t seconds) {
  // Negative remainders would put minus signs into the fields, so anything below zero counts as
  // zero.
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  const int64_t h = seconds / 3600 % 24;
  const int64_t m = seconds / 60 % 60;
  const int64_t s = seconds % 60;
  if (days > 0)
    return StrFmt("%lldd %02lld:%02lld:%02lld", static_cast<long long>(days), static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  return StrFmt("%02lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                static_cast<long long>(s));
}

// Goes into the page unescaped, so it may hold nothing from outside. The functions below write the
// class names ok, bad, silent and mark into their tags; renaming one only here takes its colour
// away.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.4em}"
    "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:.2em .6em;text-align:left}"
    "th{background:#eee}.ok{color:#060;font-weight:bold}.bad{color:#b00;font-weight:bold}"
    "tr.silent td{background:#fde2e2}.mark{color:#b00;font-weight:bold}"
    "pre{background:#f6f6f6;padding:.5em;white-space:pre-wrap}";

// Opens html and body, which RenderStatusPage closes after the last section, so this must run
// first.
void AppendHead(std::string& out, const TStatusSnapshot& s) {
  out += "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">";
  out += StrFmt("<meta http-equiv=\"refresh\" content=\"%d\">", kStatusPageRefreshSeconds);
  out += "<title>KirvOnlineService status</title><style>";
  out += kStyle;
  out += "</style></head><body>\n<h1>KirvOnlineService</h1>\n";
  // A health status other than 200 is drawn as bad, also the default 0. The text is an argument
  // and not part of the format, so a percent sign in it stays plain text.
  out += StrFmt("<p id=\"health\" class=\"%s\">%d %s</p>\n", s.health_status == 200 ? "ok" : "bad", s.health_status,
                Html(s.health_text).c_str());
  out += "<table><tr><th>version</th><td id=\"version\">" + Html(s.version) + "</td></tr>";
  out += "<tr><th>uptime</th><td id=\"uptime\">" + Span(s.uptime_s) + "</td></tr>";
  out += "<tr><th>now</th><td>" + When(s.now_ms) + "</td></tr></table>\n";
}

void AppendStations(std::string& out, const TStatusSnapshot& s) {
  // The snapshot is const and lists its stations in any order, so a copy is sorted; rows then keep
  // their order from one refresh to the next.
  std::vector<TStationActivity> stations = s.stations;
  std::sort(stations.begin(), stations.end(),
            [](const TStationActivity& a, const TStationActivity& b) { return a.id < b.id; });
  out += StrFmt("<h2>Stations heard (%zu)</h2>\n", stations.size());
  out +=
      "<table id=\"stations\"><tr><th>station</th><th>address</th><th>first heard</th><th>last heard</th>"
      "<th>frames</th><th>heartbeats</th><th></th></tr>\n";
  for (const TStationActivity& st : stations) {
    // Strictly longer than the limit: at 120000 ms a station is not yet silent, at 125000 ms it
    // is, marked "silent for 00:02:05".
    const bool silent = s.now_ms - st.last_ms > kStationSilentMs;
    out += silent ? "<tr class=\"silent\">" : "<tr>";
    out += "<td>" + Html(st.id) + "</td><td>" + Html(st.address) + "</td><td>" + When(st.first_ms) + "</td><td>" +
           When(st.last_ms) + "</td>";
    out += StrFmt("<td>%llu</td><td>%llu</td>", static_cast<unsigned long long>(st.frames),
                  static_cast<unsigned long long>(st.heartbeats));
    out += silent ? StrFmt("<td class=\"mark\">silent for %s</td>", Span((s.now_ms - st.last_ms) / 1000).c_str())
                  : std::string("<td></td>");
    out += "</tr>\n";
  }
  out += "</table>\n";
}

void AppendRun(std::string& out, const char* name, const TStatusSnapshot::TRun& run) {
  out += StrFmt("<tr><th>%s</th>", name);
  // LoadRun and RefreshRun fill the result text even when no run has ended, so it must not be
  // drawn here: a load that never ran could read as failed.
  if (run.end_ms <= 0) {
    out += "<td>—</td><td>—</td><td>none yet</td></tr>";
    return;
  }
  out += "<td>" + When(run.end_ms) + "</td>" +
         StrFmt("<td>%.1f s</td>", static_cast<double>(run.duration_ms) / 1000.0) + "<td>" + Html(run.result) +
         "</td></tr>";
}

void AppendCache(std::string& out, const TStatusSnapshot& s) {
  out += "<h2>Account cache</h2>\n<table id=\"cache\">";
  // int64_t is long on some platforms and long long on others; the casts make the arguments match
  // %lld on both.
  out += StrFmt(
      "<tr><th>accounts</th><td>%lld</td></tr><tr><th>cards</th><td>%lld</td></tr>"
      "<tr><th>purses</th><td>%lld</td></tr></table>\n",
      static_cast<long long>(s.accounts), static_cast<long long>(s.cards), static_cast<long long>(s.purses));
  out += "<table id=\"runs\"><tr><th></th><th>ended</th><th>took</th><th>result</th></tr>";
  AppendRun(out, "last full load", s.load);
  AppendRun(out, "last refresh", s.refresh);
  out += "</table>\n";
}

void AppendPostProcessing(std::string& out, const TStatusSnapshot& s) {
  out += "<h2>Post-processing</h2>\n<table id=\"postproc\"><tr><th>stage</th><th>booked</th><th>refused</th></tr>";
  for (const TStatusSnapshot::TStage& stage : s.stages) {
    out += "<tr><td>" + Html(stage.name) + "</td>" +
           StrFmt("<td>%lld</td><td>%lld</td></tr>", static_cast<long long>(stage.booked),
                  static_cast<long long>(stage.refused));
  }
  // The snapshot has no set-aside figure per stage, so the total stands below the table.
  out += StrFmt("</table>\n<p>set aside now (both stages): %lld</p>\n", static_cast<long long>(s.set_aside));
}

void AppendDatabase(std::string& out, const TStatusSnapshot& s) {
  out += "<h2>Database pool</h2>\n<table id=\"pool\">";
  out += StrFmt("<tr><th>lent</th><td>%d</td></tr><tr><th>idle</th><td>%d</td></tr>", s.pool_lent, s.pool_idle);
  // Each alternative closes the class attribute and the tag and then gives the cell's text, so
  // colour and words are chosen together.
  out += std::string("<tr><th>database</th><td class=\"") +
         (s.database_unreachable ? "bad\">out of reach" : "ok\">reached") + "</td></tr>";
  // Does not depend on the row above: an error text is shown also while the database is reached.
  if (!s.database_last_error.empty()) out += "<tr><th>last error</th><td>" + Html(s.database_last_error) + "</td></tr>";
  out += "</table>\n";
}

void AppendThreads(std::string& out, const TStatusSnapshot& s) {
  out += "<h2>Threads</h2>\n<table id=\"threads\"><tr><th>thread</th><th>state</th><th>passes</th></tr>";
  for (const TStatusSnapshot::TThread& t : s.threads) {
    // Compared by text with what ThreadState returns: new wording there must be repeated here, or
    // a stuck thread loses its red mark.
    const bool bad = t.state == "stopped moving";
    out += "<tr><td>" + Html(t.name) + "</td><td" + (bad ? " class=\"bad\"" : "") + ">" + Html(t.state) + "</td>" +
           StrFmt("<td>%llu</td></tr>", static_cast<unsigned long long>(t.passes));
  }
  out += "</table>\n";
}

void AppendWarnings(std::string& out, const TStatusSnapshot& s) {
  out += "<h2>Last warnings and errors</h2>\n<pre id=\"warnings\">";
  if (s.warnings.empty()) out += "none";
  for (const std::string& line : s.warnings) out += Html(line) + "\n";
  out += "</pre>\n";
}

}  // namespace

// The sections all append to one string, so the order of the calls is the order on the page. The
// reserve is only a starting size; a longer page makes the string grow.
std::string RenderStatusPage(const TStatusSnapshot& snapshot) {
  std::string out;
  out.reserve(16 * 1024);
  AppendHead(out, snapshot);
  AppendStations(out, snapshot);
  AppendCache(out, snapshot);
  AppendPostProcessing(out, snapshot);
  AppendDatabase(out, snapshot);
  AppendThreads(out, snapshot);
  AppendWarnings(out, snapshot);
  out += "</body></html>\n";
  return out;
}

}  // namespace kirv
