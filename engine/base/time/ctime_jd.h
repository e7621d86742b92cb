/*
 * ctime_jd.h - Julian day numbers, the ground of all calendar arithmetic.
 *
 * A Julian day number counts whole days from the astronomical epoch (day 0
 * begins 4713 BC). Dates from 1582-10-15 on are read in the Gregorian
 * calendar (day numbers above 2299160), earlier dates in the Julian
 * calendar, so 1582-10-04 is followed directly by 1582-10-15.
 *
 * The formulas are the classic floating-point ones with truncation toward
 * zero; every 16-bit year lies well inside their exact range.
 */
#ifndef ECI_CTIME_JD_H
#define ECI_CTIME_JD_H

#include <stdint.h>

#include "eci_ctime.h"

/* Last day number of the Julian calendar (1582-10-04). */
static const int64_t CTIME_JD_GREGORIAN_START = 2299160;

/* Day numbers far outside the reach of a 16-bit year are clamped so that
 * the arithmetic below never overflows; such dates are not representable
 * anyway. */
static const int64_t CTIME_JD_LIMIT = (int64_t)1 << 40;

static inline int64_t ctime_trunc(double v) { return (int64_t)v; }

static inline int64_t ctime_jd_from_date(int64_t y, int64_t m, int64_t d)
{
    const int64_t ymd = y * 10000 + m * 100 + d;
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    int64_t b = 0;
    if (ymd >= 15821015)
        b = 2 - y / 100 + y / 400;
    return ctime_trunc(365.25 * (double)(y + 4716)) +
           ctime_trunc(30.6001 * (double)(m + 1)) + d + b - 1524;
}

static inline void ctime_jd_to_date(int64_t j, int64_t *y, int64_t *m,
                                    int64_t *d)
{
    if (j > CTIME_JD_LIMIT)
        j = CTIME_JD_LIMIT;
    if (j < -CTIME_JD_LIMIT)
        j = -CTIME_JD_LIMIT;
    if (j > CTIME_JD_GREGORIAN_START) {
        const int64_t a = ctime_trunc(((double)j - 1867216.25) / 36524.25);
        j = j + 1 + a - a / 4;
    }
    const int64_t b = j + 1524;
    const int64_t c = ctime_trunc(((double)b - 122.1) / 365.25);
    const int64_t e = b - ctime_trunc(365.25 * (double)c);
    const int64_t f = ctime_trunc((double)e / 30.6001);
    *d = e - ctime_trunc(30.6001 * (double)f);
    *m = f < 14 ? f - 1 : f - 13;
    *y = *m > 2 ? c - 4716 : c - 4715;
}

static inline int64_t ctime_jd_of(const ecictime_t *t)
{
    return ctime_jd_from_date(t->year, t->month, t->day);
}

/* Writes the date of day number j into t, leaving the time of day. */
static inline void ctime_set_date_from_jd(ecictime_t *t, int64_t j)
{
    int64_t y, m, d;
    ctime_jd_to_date(j, &y, &m, &d);
    t->year = (int16_t)y;
    t->month = (int8_t)m;
    t->day = (int8_t)d;
}

/* Leap years follow the Gregorian rule for every year, as the month
 * lengths of lastday and the year and month arithmetic do. */
static inline int ctime_is_leap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static inline int ctime_month_days(int64_t y, int64_t m)
{
    static const int8_t days[12] = {31, 28, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};
    if (m == 2)
        return ctime_is_leap(y) ? 29 : 28;
    if (m < 1 || m > 12)
        return 31;
    return days[m - 1];
}

/* Floor division and its remainder, so that negative amounts borrow. */
static inline int64_t ctime_floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

#endif /* ECI_CTIME_JD_H */
