// TTaskThread: the pass that decides which daily task is due, the day change
// with its week, month and year comparisons, the cache reload with its
// notice to the stations, and the daily summary around the two rebuilds
// (threads/summary_rebuild.cpp).
#include "threads/task_thread.h"

#include <cmath>
#include <exception>

#include "cache/business.h"
#include "common/app_state.h"
#include "common/delete_old_files.h"
#include "common/log.h"
#include "common/text.h"

namespace kirv {

namespace {

const char* OkFail(bool ok) { return ok ? "OK" : "FAIL"; }
const char* OkErr(bool ok) { return ok ? "OK" : "Err"; }

bool Closing() { return GClosing.load(std::memory_order_relaxed); }

}  // namespace

int IsoWeekOf(TDateTime value) {
  const LocalTime t = DecodeDateTime(value);
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  // 1970-01-01 was a Thursday: weekday 1 (Monday) to 7 (Sunday).
  const int weekday = static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;
  // The week's Thursday decides its year; the week is the count of
  // Thursdays of that year up to it.
  const int64_t thursday = days - weekday + 4;
  int year = 0, month = 0, day = 0;
  CivilFromDays(thursday, year, month, day);
  return static_cast<int>((thursday - DaysFromCivil(year, 1, 1)) / 7) + 1;
}

bool IsSameDay(TDateTime value, TDateTime now) {
  const double today = std::floor(now);
  return value >= today && value < today + 1;
}

TTaskThread::TTaskThread(bool _Sub) : TTaskThread(_Sub, Timing{}) {}

TTaskThread::TTaskThread(bool _Sub, const Timing& timing)
    : TBaseThread(_Sub),
      TPauseFlag(_Sub),
      FTiming(timing),
      FLastDayChange(NowDateTime()),
      FLastReLoadCache(NowDateTime()),
      FLastLogCleanup(NowDateTime()) {
  WatchAs(TWatchedThread::Tasks);
}

TTaskThread::~TTaskThread() {
  Pause();
  StopBody();
}

void TTaskThread::Execute() {
  // The result of each task's latest attempt; a failed one makes the next
  // pass come after the longer delay.
  bool day_ok = false;
  bool reload_ok = false;
  bool summary_ok = false;

  // Runs a due task and records its success. The time stored is the one at
  // which the pass found the task due: a task that starts just before
  // midnight and ends after it has done the old day's work, not the new one's.
  auto run = [](const char* error_text, bool& ok, std::atomic<TDateTime>& last, TDateTime due_at, auto task) {
    ok = false;
    try {
      ok = task();
      if (ok) last.store(due_at, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      ok = false;
      LogTo(GSysLog, StrFmt("%s Err - %s", error_text, e.what()));
    }
  };

  while (!Terminated()) {
    try {
      CleanLogsAtDayChange();
      if (Paused()) {
        Sleep(FTiming.PausedSleepMs);
        continue;
      }
      TDateTime now = NowDateTime();
      if (!IsSameDay(LastDayChange(), now)) {
        run("Task_DayChange", day_ok, FLastDayChange, now, [this] { return Task_DayChange(); });
      }

      now = NowDateTime();
      const TAppRunBase* app = GAppRun;
      // Without the run-time owner the reload cannot run; it is attempted
      // (and fails) so that the pass delay shows it.
      const int reload_hour = app != nullptr ? app->RunPara().iCacheReLoadTime : 0;
      if (!IsSameDay(LastReLoadCache(), now) && DecodeDateTime(now).hour >= reload_hour) {
        run("Task_ReLoadCache", reload_ok, FLastReLoadCache, now, [this] { return Task_ReLoadCache(); });
      }

      now = NowDateTime();
      if (!IsSameDay(LastSumSystem(), now) && DecodeDateTime(now).hour >= kSummaryHour) {
        run("Task_MakeDataByDay", summary_ok, FLastSumSystem, now, [this] { return Task_MakeDataByDay(); });
      }

      PassDone();
      Sleep(day_ok && reload_ok && summary_ok ? FTiming.PassDelayMs : FTiming.FailedPassDelayMs);
    } catch (const std::exception& e) {
      LogTo(GSysLog, StrFmt("TTaskThread.Execute Err - %s", e.what()));
    }
  }
}

bool TTaskThread::Task_DayChange() {
  TBusiness* business = GBusiness;
  if (Closing() || business == nullptr) return false;
  try {
    LogTo(GSysLog, "[自动换天]开始...");
    const TDateTime now = NowDateTime();
    const TDateTime last = LastDayChange();
    // Each period is compared by its own number alone, as the stations do.
    const LocalTime n = DecodeDateTime(now);
    const LocalTime l = DecodeDateTime(last);
    const bool bClearWeek = IsoWeekOf(now) != IsoWeekOf(last);
    const bool bClearMonth = n.month != l.month;
    const bool bClearYear = n.year != l.year;
    const bool ok = business->ClearTransCacheSumary(bClearWeek, bClearMonth, bClearYear);
    LogTo(GSysLog, StrFmt("%s - %s", "01 清除账户缓存", OkFail(ok)));
    LogTo(GSysLog, StrFmt("[自动换天]结束...%s", OkFail(ok)));
    return ok;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("[自动换天] Task_DayChange Err : %s", e.what()));
    return false;
  }
}

bool TTaskThread::Task_ReLoadCache() {
  TBusiness* business = GBusiness;
  if (business == nullptr || GAppRun == nullptr) return false;
  try {
    LogTo(GSysLog, "[重载缓存]开始...");
    // The new cache is built aside and takes over in one step; a load that
    // fails keeps the cache the service has, and is tried again.
    const bool ok = business->LoadCacheListFromDB();
    LogTo(GSysLog, StrFmt("[重载缓存]结束...%s", OkErr(ok)));
    if (!ok) return false;
    // One notice, once the reload succeeded: the stations reload theirs
    // from a cache that is whole.
    const bool sent = business->NoticeStationReLoadCache();
    LogTo(GSysLog, StrFmt("通知工作站更新缓存(Task_ReLoadCache) - %s", sent ? "OK" : "Fail"));
    return ok;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("[重载缓存] Task_ReLoadCache Err - %s", e.what()));
    return false;
  }
}

bool TTaskThread::Task_MakeDataByDay() {
  if (GBusiness == nullptr) return false;
  try {
    LogTo(GSysLog, "[每日汇总]开始...");
    const bool emp = Rebuild_Sum_Emp_Day();
    // The system summaries are rebuilt even when the personal one failed.
    const bool sys = Rebuild_Sum_Sys_Day();
    const bool ok = emp && sys;
    LogTo(GSysLog, StrFmt("[每日汇总]结束...%s", OkErr(ok)));
    return ok;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("[每日汇总] Task_MakeDataByDay Err - %s", e.what()));
    return false;
  }
}

bool TTaskThread::RebuildGap() { return Sleep(FTiming.RebuildCallGapMs); }

// Also while the thread waits paused for the first cache load: a service
// whose database stays away for weeks still writes its logs every day.
void TTaskThread::CleanLogsAtDayChange() {
  const TDateTime now = NowDateTime();
  if (IsSameDay(FLastLogCleanup, now)) return;
  FLastLogCleanup = now;
  DeleteOldLogFiles(now);
}

}  // namespace kirv
