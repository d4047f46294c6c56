// Conversions of the card system's day-count dates.
#include "common/date_time.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/platform/local_time.h"

namespace kirv {
namespace {

// 1899-12-30 counted from 1970-01-01.
const int64_t kDelphiEpochDays = DaysFromCivil(1899, 12, 30);

}  // namespace

// Counts in years that start in March, so a leap day falls at the end of its year and the month
// lengths follow one formula. For 1970-01-01: y = 1969, era 4, yoe 369, mp 10, doy 306, doe
// 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int year, int month, int day) {
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Integer division truncates towards zero; taking off 399 first makes it round down for negative
  // years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, going through the same March-based 400-year eras of 146097 days.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, doe 146096, gives
  // (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

LocalTime ToLocalTime(SysTime at) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(at.time_since_epoch()).count();
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  // Before 1970 the remainder is negative: -1 ms becomes second -1 with 999 ms, so the millisecond
  // stays within 0 to 999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  // The relay and the logs ask many times a second; the zone's offset cannot
  // change within a second, so the last second's answer is kept per thread.
  thread_local int64_t cached_secs = INT64_MIN;
  thread_local LocalTime cached;
  if (secs == cached_secs) {
    LocalTime out = cached;
    // The kept answer carries the milliseconds of the call that filled it, so they are replaced on
    // each hit.
    out.millisecond = static_cast<int>(ms);
    return out;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  platform::LocalCalendar(t, tm);
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.millisecond = static_cast<int>(ms);
  out.day_of_week = tm.tm_wday;
  cached_secs = secs;
  cached = out;
  return out;
}

SysTime FromLocalTime(const LocalTime& local) {
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  // Negative lets mktime decide from the zone's rules whether daylight saving applies at that
  // time.
  tm.tm_isdst = -1;
  const std::time_t t = mktime(&tm);
  return SysTime(std::chrono::seconds(t)) + std::chrono::milliseconds(local.millisecond);
}

LocalTime NowLocal() { return ToLocalTime(ServiceClock::Now()); }

// 1899-12-30 gives 0, 1900-01-01 gives 2 and 1970-01-01 gives 25569.
TDateTime EncodeDate(int year, int month, int day) {
  return static_cast<double>(DaysFromCivil(year, month, day) - kDelphiEpochDays);
}

// 1899-12-29 06:00 is day -1 with a quarter day, written as -1.25 and not -0.75. DecodeDateTime
// relies on this when it splits the value.
TDateTime EncodeDateTime(const LocalTime& local) {
  const double ms_of_day = ((local.hour * 60.0 + local.minute) * 60.0 + local.second) * 1000.0 + local.millisecond;
  const double date = EncodeDate(local.year, local.month, local.day);
  // Before 1899-12-30 the fraction counts forward from the (negative) day, as in the card system.
  return date >= 0 ? date + ms_of_day / kMsPerDay : date - ms_of_day / kMsPerDay;
}

LocalTime DecodeDateTime(TDateTime value) {
  LocalTime out;
  // NaN and the infinities have no date; they return the defaults of LocalTime, the same as the
  // value 0.
  if (!std::isfinite(value)) return out;
  const double whole = std::trunc(value);
  // The absolute value makes -1.25 a quarter day after the start of day -1, matching
  // EncodeDateTime.
  const double frac = std::fabs(value - whole);
  // Most times of day have no exact binary fraction, so cutting off instead of rounding could lose
  // a millisecond.
  auto ms_of_day = static_cast<int64_t>(std::llround(frac * kMsPerDay));
  auto days = static_cast<int64_t>(whole);
  if (ms_of_day >= 86400000) {
    ms_of_day -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  CivilFromDays(days + kDelphiEpochDays, out.year, out.month, out.day);
  out.hour = static_cast<int>(ms_of_day / 3600000);
  out.minute = static_cast<int>(ms_of_day / 60000 % 60);
  out.second = static_cast<int>(ms_of_day / 1000 % 60);
  out.millisecond = static_cast<int>(ms_of_day % 1000);
  // 1899-12-30 was a Saturday.
  out.day_of_week = static_cast<int>(((days % 7) + 7 + 6) % 7);
  return out;
}

// Goes through NowLocal, so a frozen or shifted service clock shows here too.
TDateTime NowDateTime() { return EncodeDateTime(NowLocal()); }

std::string FormatDateTimeMs(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return buf;
}

std::string FormatDateTimeSec(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace kirv
