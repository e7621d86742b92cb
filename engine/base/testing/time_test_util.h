/*
 * Test helpers for dates and zones: calendar fields built in one call, and
 * a fixture that may switch the process's time zone and puts the caller's
 * zone back afterwards, so no test leaks its zone into the next.
 */
#ifndef CORVANTA_TESTS_TIME_TEST_UTIL_H
#define CORVANTA_TESTS_TIME_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "eci_ctime.h"

/* POSIX rules, so the tests need no zone database: Central Europe switches
 * on the last Sundays of March (01:00 UTC) and October (01:00 UTC). */
inline const char *const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
inline const char *const kTokyo = "JST-9";

inline ecictime_t Ctime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  ecictime_t t = {};
  t.year = (int16_t)y;
  t.month = (int8_t)mo;
  t.day = (int8_t)d;
  t.hour = (int8_t)h;
  t.minute = (int8_t)mi;
  t.second = (int8_t)s;
  t.usec = us;
  return t;
}

/* Seconds since 1970 of calendar fields read as local time, or as UTC, by
 * the C library: the expected value of a conversion under test. */
inline int64_t EpochOf(int y, int mo, int d, int h, int mi, int s, bool utc = false) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return (int64_t)(utc ? timegm(&t) : mktime(&t));
}

/* UTC fields brought to local time by the C library alone - timegm, then
 * localtime_r - into a record with a 16-bit year: the expected value of a
 * UTC-to-local conversion under test, for any fields (timegm carries
 * out-of-range ones over). False where the library cannot convert or the
 * year does not fit; timegm's -1 is an answer only when it reads back as
 * the fields given. */
inline bool LibcGmtToLocal(const ecictime_t &utc, ecictime_t *local) {
  struct tm in = {};
  in.tm_year = utc.year - 1900;
  in.tm_mon = utc.month - 1;
  in.tm_mday = utc.day;
  in.tm_hour = utc.hour;
  in.tm_min = utc.minute;
  in.tm_sec = utc.second;
  const time_t t = timegm(&in);
  struct tm l;
  if (t == (time_t)-1) {
    if (gmtime_r(&t, &l) == nullptr || l.tm_year != in.tm_year || l.tm_mon != in.tm_mon ||
        l.tm_mday != in.tm_mday || l.tm_hour != in.tm_hour || l.tm_min != in.tm_min || l.tm_sec != in.tm_sec)
      return false;
  }
  if (localtime_r(&t, &l) == nullptr) return false;
  const long year = (long)l.tm_year + 1900;
  if (year < INT16_MIN || year > INT16_MAX) return false;
  *local = Ctime((int)year, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec, utc.usec);
  return true;
}

/* UTC fields that timegm carries over or cannot take, and years at the
 * edges of the record and of 1..9999: conversions and stored-key order
 * must follow the library on each, or fail where it fails. */
struct UnusualUtc {
  const char *name;
  ecictime_t utc;
};
inline const UnusualUtc kUnusualUtc[] = {
    {"month 0", Ctime(2026, 0, 15, 12, 0, 0, 5)},
    {"month 13", Ctime(2026, 13, 15, 12, 0, 0, 5)},
    {"month -1", Ctime(2026, -1, 15, 12)},
    {"month 127", Ctime(2026, 127, 1)},
    {"day 0", Ctime(2026, 3, 0, 12)},
    {"day 32", Ctime(2026, 1, 32, 12)},
    {"April 31", Ctime(2026, 4, 31, 12)},
    {"February 29 of a common year", Ctime(2023, 2, 29, 12)},
    {"February 29 of 1900", Ctime(1900, 2, 29, 12)},
    {"February 29 of 2000", Ctime(2000, 2, 29, 12)},
    {"February 29 of 2024", Ctime(2024, 2, 29, 12)},
    {"February 30 of a leap year", Ctime(2024, 2, 30, 12)},
    {"day -128", Ctime(2026, 6, -128)},
    {"hour 24", Ctime(2026, 12, 31, 24)},
    {"hour -1", Ctime(2026, 1, 1, -1)},
    {"minute 60 into the gap", Ctime(2026, 3, 29, 0, 60)},
    {"minute -1", Ctime(2026, 3, 29, 1, -1)},
    {"second 60", Ctime(2016, 12, 31, 23, 59, 60, 999999)},
    {"second 61", Ctime(2026, 10, 25, 0, 59, 61)},
    {"second -1 into the fold", Ctime(2026, 10, 25, 1, 0, -1)},
    {"every field at 127", Ctime(2026, 127, 127, 127, 127, 127)},
    {"the second before 1970", Ctime(1969, 12, 31, 23, 59, 59)},
    {"year 0", Ctime(0, 6, 1, 12)},
    {"year 1 first second", Ctime(1, 1, 1)},
    {"year 9999 last second", Ctime(9999, 12, 31, 23, 59, 59)},
    {"year 10000", Ctime(10000, 1, 1)},
    {"year -1", Ctime(-1, 12, 31, 23, 59, 59)},
    {"year -32768 first second", Ctime(-32768, 1, 1)},
    {"year 32767 last hour", Ctime(32767, 12, 31, 23)},
    {"year 32767 last second carried over", Ctime(32767, 12, 31, 23, 59, 60)},
};

/* The UTC fields of an instant as the C library gives them in the current
 * zone (a zone counting leap seconds shows one as second 60). */
inline ecictime_t UtcFields(time_t t, int usec = 0) {
  struct tm g = {};
  gmtime_r(&t, &g);
  return Ctime(g.tm_year + 1900, g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, usec);
}

/* Zones to sweep conversions through: offset changes of an hour north and
 * south, of half an hour (Lord Howe), a half-hour offset that never changes
 * (Kolkata) and none. The POSIX rules need no zone database; the named
 * zones add their history where one is installed (a missing zone reads as
 * UTC), and the right/ zones count leap seconds. */
inline const char *const kSweepZones[] = {
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "IST-5:30",
    "UTC0",
    "Europe/Berlin",
    "America/New_York",
    "Australia/Lord_Howe",
    "Asia/Kolkata",
    "UTC",
    "right/Europe/Berlin",
    "right/UTC",
};

/* Instants of a year in the current zone, dense where the UTC offset
 * changes: every 7 seconds (so every second of the minute comes up) from
 * three hours before to two after each change, every second around the
 * year's turn and midsummer (where leap seconds go), and a coarse step
 * through the rest. */
inline std::vector<time_t> SweepInstants(int year) {
  struct tm jan1 = {};
  jan1.tm_year = year - 1900;
  jan1.tm_mday = 1;
  const time_t start = timegm(&jan1);
  std::vector<time_t> out;
  struct tm l;
  long prev_off = 0;
  for (time_t t = start; t < start + 366 * 86400; t += 3600) {
    if (localtime_r(&t, &l) == nullptr) break;
    if (t != start && l.tm_gmtoff != prev_off)
      for (time_t u = t - 3 * 3600; u <= t + 2 * 3600; u += 7) out.push_back(u);
    prev_off = l.tm_gmtoff;
    if ((t - start) % (5 * 3600) == 0) out.push_back(t + 13);
  }
  struct tm mid = jan1;
  mid.tm_mon = 6;
  for (time_t edge : {start, timegm(&mid)})
    for (time_t u = edge - 120; u <= edge + 120; u++) out.push_back(u);
  return out;
}

/* Remembers TZ when made and restores it (or its absence) when gone. The C
 * library reads TZ only in tzset, so every change is followed by one. */
class TzGuard {
 public:
  TzGuard() {
    const char *old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
  }
  ~TzGuard() {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TzGuard(const TzGuard &) = delete;
  TzGuard &operator=(const TzGuard &) = delete;

  static void Set(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

/* Tests that move between zones with Zone(). */
class ZoneTest : public ::testing::Test {
 protected:
  static void Zone(const char *tz) { TzGuard::Set(tz); }

 private:
  TzGuard tz_;
};

#endif /* CORVANTA_TESTS_TIME_TEST_UTIL_H */
