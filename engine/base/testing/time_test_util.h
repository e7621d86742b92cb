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
