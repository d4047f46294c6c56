// The daily summary rebuild of the task thread: for every finished day from
// the day after the last summarised one (or from the first day the system
// was used) up to yesterday, the database's rebuild procedures are called
// one day at a time, oldest first. Kept apart from the thread body because
// it is the task thread's only database work.
#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/app_state.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "db/result_table.h"
#include "db/sql_conn_pool.h"
#include "threads/task_thread.h"

namespace kirv {

namespace {

constexpr const char* kBeginUseQuery = "SELECT  MIN(fDate) fSysBeginUseDate FROM T_C_SUM_OPER";
constexpr const char* kSumEmpDayQuery =
    "select fParamValue  as [fDate] from T_B_SysParam where fParamName = 'SUM_EMP_DAY'";
constexpr const char* kSumSysDayQuery =
    "select fParamValue  as [fDate] from T_B_SysParam where fParamName = 'SUM_SYS_DAY'";

// Reads 1 to `max` digits; false when there is none.
bool ReadNumber(std::string_view text, size_t& pos, int max, int& value) {
  const size_t start = pos;
  value = 0;
  while (pos < text.size() && pos - start < static_cast<size_t>(max) &&
         std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
    value = value * 10 + (text[pos++] - '0');
  }
  return pos > start;
}

bool ReadChar(std::string_view text, size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// A stored summary day: "yyyy-mm-dd", optionally followed by a time of day
// "hh:mm:ss" (seconds and milliseconds optional). Anything else is refused
// with an exception, which the rebuild reports with its step number.
TDateTime ParseSummaryDay(const std::string& stored) {
  const std::string text = Trim(stored);
  const std::string_view t(text);
  size_t pos = 0;
  LocalTime v;
  bool ok = ReadNumber(t, pos, 4, v.year) && pos == 4 && ReadChar(t, pos, '-') && ReadNumber(t, pos, 2, v.month) &&
            ReadChar(t, pos, '-') && ReadNumber(t, pos, 2, v.day);
  if (ok && pos < t.size()) {
    ok = false;
    if (t[pos] == ' ' || t[pos] == 'T') {
      while (pos < t.size() && (t[pos] == ' ' || t[pos] == 'T')) ++pos;
      ok = ReadNumber(t, pos, 2, v.hour) && ReadChar(t, pos, ':') && ReadNumber(t, pos, 2, v.minute);
      if (ok && ReadChar(t, pos, ':')) ok = ReadNumber(t, pos, 2, v.second);
      if (ok && ReadChar(t, pos, '.')) {
        const size_t start = pos;
        ok = ReadNumber(t, pos, 3, v.millisecond);
        for (size_t n = pos - start; ok && n < 3; ++n) v.millisecond *= 10;
      }
      ok = ok && pos == t.size();
    }
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  ok = ok && v.year >= 1 && v.month >= 1 && v.month <= 12 && v.day >= 1 && v.day <= kDays[v.month - 1] &&
       v.hour <= 23 && v.minute <= 59 && v.second <= 59;
  // 29 February only in a leap year: the civil date must come back unchanged.
  if (ok) {
    int y = 0, m = 0, d = 0;
    CivilFromDays(DaysFromCivil(v.year, v.month, v.day), y, m, d);
    ok = d == v.day && m == v.month;
  }
  if (!ok) throw std::invalid_argument("'" + stored + "' is not a valid date and time");
  return EncodeDateTime(v);
}

TSQLConnPool* Pool() { return GSQLPool; }

}  // namespace

bool TTaskThread::Rebuild_Sum_Emp_Day() {
  int step = 0;
  std::string day;
  try {
    step = 1;
    TResultTable begin;
    TResultTable stored;
    TSQLConnPool* pool = Pool();
    step = 2;
    if (pool == nullptr || !pool->SQLQuery(kBeginUseQuery, begin, false)) return false;
    step = 3;
    if (!pool->SQLQuery(kSumEmpDayQuery, stored, false)) return false;
    step = 4;
    // An empty operator summary: the system has not been used yet.
    if (begin.IsEmpty() || begin.FieldByName("fSysBeginUseDate").IsNull()) {
      step = 8;
      return true;
    }
    step = 5;
    const TDateTime start = stored.IsEmpty() ? begin.FieldByName("fSysBeginUseDate").AsDateTime()
                                             : ParseSummaryDay(stored.FieldByName("fDate").AsString()) + 1;
    step = 6;
    const TDateTime today = std::floor(NowDateTime());
    step = 7;
    for (int i = 0;; ++i) {
      if (GClosing.load() || Terminated()) return false;
      step = 701;
      const TDateTime d = start + i;
      if (d >= today) return true;
      day = FormatDateYMD(d);
      step = 702;
      {
        TDBParams params;
        params.Add("@Date", day.c_str());
        step = 703;
        std::string ignored;
        step = 704;
        if (!pool->SQLExecPro("SP_REBUILD_SUM_EMP_DAY", params, ignored, false, false)) return false;
        step = 705;
        LogTo(GSysLog, StrFmt("重建汇总[个人账户结余] - %s", day.c_str()));
        RebuildGap();
      }
      step = 706;
    }
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("Rebuild_Sum_Emp_Day Err - %s %s step:%d", e.what(), day.c_str(), step));
    return false;
  }
}

bool TTaskThread::Rebuild_Sum_Sys_Day() {
  int step = 0;
  std::string day;
  TSQLConnPool* pool = Pool();
  // One procedure call for the day: a day range of one day, or the day.
  auto call = [&](const char* procedure, bool range) {
    TDBParams params;
    if (range) {
      params.Add("@BDate", day.c_str());
      params.Add("@EDate", day.c_str());
    } else {
      params.Add("@Date", day.c_str());
    }
    std::string ignored;
    return pool->SQLExecPro(procedure, params, ignored, false, false);
  };
  try {
    step = 1;
    TResultTable begin;
    TResultTable stored;
    step = 2;
    if (pool == nullptr || !pool->SQLQuery(kBeginUseQuery, begin, false)) return false;
    step = 3;
    if (!pool->SQLQuery(kSumSysDayQuery, stored, false)) return false;
    step = 4;
    if (begin.IsEmpty() || begin.FieldByName("fSysBeginUseDate").IsNull()) {
      step = 14;
      return true;
    }
    step = 5;
    const TDateTime start = stored.IsEmpty() ? begin.FieldByName("fSysBeginUseDate").AsDateTime()
                                             : ParseSummaryDay(stored.FieldByName("fDate").AsString()) + 1;
    const TDateTime today = std::floor(NowDateTime());
    for (int i = 0;; ++i) {
      step = 5;
      if (GClosing.load() || Terminated()) return false;
      const TDateTime d = start + i;
      if (d >= today) return true;
      day = FormatDateYMD(d);
      step = 7;
      // The parameters of each call are built inside `call`.
      step = 8;
      if (!call("SP_REBUILD_SUM_POS", true)) return false;
      step = 9;
      LogTo(GSysLog, StrFmt("重建汇总[设备] - %s", day.c_str()));
      RebuildGap();
      step = 10;
      if (!call("SP_REBUILD_SUM_OPER", true)) return false;
      step = 11;
      LogTo(GSysLog, StrFmt("重建汇总[操作员] - %s", day.c_str()));
      RebuildGap();
      step = 12;
      if (!call("SP_REBUILD_SUM_SYS_DAY", false)) return false;
      step = 13;
      LogTo(GSysLog, StrFmt("重建汇总[系统总表] - %s", day.c_str()));
      RebuildGap();
    }
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("Rebuild_Sum_Sys_Day Err - %s %s step:%d", e.what(), day.c_str(), step));
    return false;
  }
}

}  // namespace kirv
