// Dates of the card system: a TDateTime counts days since 1899-12-30 in local
// time, with the time of day as the fraction. This file converts between it,
// broken-down local time and the system clock, and formats the few layouts the
// service writes.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"

namespace kirv {

using TDateTime = double;

constexpr double kMsPerDay = 86400000.0;

// Broken-down local time, calendar fields as people write them.
struct LocalTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int day_of_week = 6;  // 0 = Sunday
};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int year, int month, int day);
// The civil date of a day count from 1970-01-01.
void CivilFromDays(int64_t days, int& year, int& month, int& day);

// Local time of a system time point, in the machine's time zone.
LocalTime ToLocalTime(SysTime at);
// The system time point of a local time (the machine's time zone).
SysTime FromLocalTime(const LocalTime& local);
// Local time of the service clock.
LocalTime NowLocal();

TDateTime EncodeDateTime(const LocalTime& local);
TDateTime EncodeDate(int year, int month, int day);
// Rounds to the nearest millisecond before splitting, as the card system does.
LocalTime DecodeDateTime(TDateTime value);
// The service clock as a TDateTime.
TDateTime NowDateTime();

// "yyyy-mm-dd hh:nn:ss.zzz"
std::string FormatDateTimeMs(const LocalTime& local);
// "yyyy-mm-dd hh:nn:ss"
std::string FormatDateTimeSec(const LocalTime& local);

}  // namespace kirv
