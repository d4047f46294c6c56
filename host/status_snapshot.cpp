// The running service's state for the status page, read from the figures
// and the process-wide objects at the request.
#include <chrono>
#include <utility>

#include "common/figures.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "db/sql_conn_pool.h"
#include "host/metrics_endpoint.h"
#include "host/status_page.h"
#include "messaging/messaging_globals.h"
#include "messaging/stations.h"
#include "threads/thread_progress.h"

namespace kirv {
namespace {

// Uptime counts from the first use of this file's statics, which the
// process makes while it starts.
const std::chrono::steady_clock::time_point kStartedAt = std::chrono::steady_clock::now();

// The order of the tests ranks the states: a missing instance comes before the flags, and stuck
// outranks paused and idle, so that a stuck thread is not shown as merely waiting. The loads are
// separate and relaxed, so a flag that changes between them may show only on the next page.
const char* ThreadState(const TThreadProgress& p) {
  if (p.instances.load(std::memory_order_relaxed) == 0) return "not created";
  if (p.stuck.load(std::memory_order_relaxed)) return "stopped moving";
  if (p.paused.load(std::memory_order_relaxed)) return "paused";
  if (p.idle.load(std::memory_order_relaxed)) return "waiting";
  return "running";
}

TStatusSnapshot::TRun LoadRun() {
  TStatusSnapshot::TRun run;
  run.end_ms = FigureValue(TFigure::LoadLastTimeMs);
  run.duration_ms = FigureValue(TFigure::LoadLastDurationMs);
  // The first word tells of the last load, the counts of all loads, as in "failed (3 succeeded, 1
  // failed in all)".
  run.result = StrFmt("%s (%lld succeeded, %lld failed in all)",
                      FigureValue(TFigure::LoadLastSucceeded) != 0 ? "succeeded" : "failed",
                      static_cast<long long>(FigureValue(TFigure::LoadsSucceeded)),
                      static_cast<long long>(FigureValue(TFigure::LoadsFailed)));
  return run;
}

TStatusSnapshot::TRun RefreshRun() {
  TStatusSnapshot::TRun run;
  run.end_ms = FigureValue(TFigure::RefreshLastTimeMs);
  run.duration_ms = FigureValue(TFigure::RefreshLastDurationMs);
  run.result = StrFmt("%lld merged, %lld removed, %lld published",
                      static_cast<long long>(FigureValue(TFigure::RefreshLastMerged)),
                      static_cast<long long>(FigureValue(TFigure::RefreshLastRemoved)),
                      static_cast<long long>(FigureValue(TFigure::RefreshLastPublished)));
  return run;
}

}  // namespace

TStatusSnapshot TakeStatusSnapshot() {
  TStatusSnapshot s;
  // Taken before the stations are read: one heard in between can be newer than this, and its
  // negative age then counts as not silent.
  s.now_ms = FigureNowMs();
  s.version = GetFileVersionText();
  // The steady clock does not follow changes to the system time, so setting the clock leaves the
  // uptime right. Part seconds are dropped.
  s.uptime_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStartedAt).count();
  // One call serves both fields, so the status and its text come from the same check.
  const THealth health = CheckHealth();
  s.health_status = health.status;
  s.health_text = health.text;
  if (GStations != nullptr) s.stations = GStations->Activity();
  s.accounts = FigureValue(TFigure::CacheAccounts);
  s.cards = FigureValue(TFigure::CacheCards);
  s.purses = FigureValue(TFigure::CachePurses);
  s.load = LoadRun();
  s.refresh = RefreshRun();
  s.stages = {{"Step2", FigureValue(TFigure::Step2Booked), FigureValue(TFigure::Step2Refused)},
              {"Step3", FigureValue(TFigure::Step3Booked), FigureValue(TFigure::Step3Refused)}};
  s.set_aside = FigureValue(TFigure::RecordsSetAside);
  // The global is read once, so the null test and the calls below use the same pointer. Without a
  // pool the fields keep their defaults.
  if (const TSQLConnPool* pool = GSQLPool; pool != nullptr) {
    s.pool_lent = pool->PoolCount();
    s.pool_idle = pool->IdleCount();
    s.database_unreachable = pool->Unreachable();
    s.database_last_error = pool->LastError();
  }
  // Each watched thread gets a row, in the order of the enum's values, also one without an
  // instance, which reads "not created".
  for (size_t k = 0; k < kWatchedThreadCount; ++k) {
    const auto thread = static_cast<TWatchedThread>(k);
    const TThreadProgress& p = ThreadProgress(thread);
    s.threads.push_back({WatchedThreadName(thread), ThreadState(p), p.passes.load(std::memory_order_relaxed)});
  }
  // Without a system log the list stays empty and the page says "none".
  if (GSysLog != nullptr) s.warnings = GSysLog->RecentWarnings();
  return s;
}

}  // namespace kirv
