// The scheduled task thread: once a day it resets the cached period totals
// at the first pass of the new day ("自动换天") and applies the log folder's
// 15-day rule, empties and reloads the
// whole account cache from the configured hour on and tells the stations to
// reload theirs ("重载缓存"), and from 02:00 has the database rebuild its
// daily summaries up to yesterday ("每日汇总"). Created paused; the first
// successful cache load switches it on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/date_time.h"
#include "threads/base_thread.h"

namespace kirv {

class TTaskThread : public TBaseThread, public TPauseFlag {
 public:
  // The thread's waits. The service uses the defaults; tests shorten them
  // so that a failed task is retried without waiting five real seconds.
  struct Timing {
    int64_t PassDelayMs = 1000;        // after a pass whose three tasks all succeeded
    int64_t FailedPassDelayMs = 5000;  // otherwise
    int64_t PausedSleepMs = kPausedSleepMs;
    int64_t RebuildCallGapMs = 50;  // after every successful summary procedure call
  };

  // The hour from which the daily summary is due.
  static constexpr int kSummaryHour = 2;

  explicit TTaskThread(bool _Sub);
  TTaskThread(bool _Sub, const Timing& timing);
  // Pauses the thread, then stops its body.
  ~TTaskThread() override;

  // The tasks; each True on success. They are called by the body; tests
  // call them directly.
  bool Task_DayChange();
  bool Task_ReLoadCache();
  bool Task_MakeDataByDay();
  bool Rebuild_Sum_Emp_Day();
  bool Rebuild_Sum_Sys_Day();

  // When each task last succeeded (the first two start at the creation
  // time, the summary at 0, so that only the summary runs on the first day).
  TDateTime LastDayChange() const { return FLastDayChange.load(std::memory_order_relaxed); }
  TDateTime LastReLoadCache() const { return FLastReLoadCache.load(std::memory_order_relaxed); }
  TDateTime LastSumSystem() const { return FLastSumSystem.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  // Sleeps between two summary procedure calls; False once the thread is
  // told to end.
  bool RebuildGap();
  // The log folder's 15-day rule at the first pass of each new day.
  void CleanLogsAtDayChange();

  const Timing FTiming;
  // Written by the body (and by a task a test calls), read by tests and the
  // status text from other threads.
  std::atomic<TDateTime> FLastDayChange;
  std::atomic<TDateTime> FLastReLoadCache;
  std::atomic<TDateTime> FLastSumSystem{0};
  // When the log folder was last cleaned; the start cleans it on the day
  // the thread is created. Body only.
  TDateTime FLastLogCleanup;
};

// The ISO 8601 week of the year (weeks start on Monday; week 1 holds the
// year's first Thursday) of a date.
int IsoWeekOf(TDateTime value);
// True when `value` lies on the day of `now`: not before its 00:00 and
// before the next day's 00:00 (a time in the future is another day).
bool IsSameDay(TDateTime value, TDateTime now);

}  // namespace kirv
