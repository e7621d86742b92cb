/*
 * ctime_calc.cpp - calendar arithmetic on ecictime_t.
 *
 * Adding years, months, days and smaller units with carries, weekdays, day
 * and week of the year, the next given weekday and the last day of a month.
 * Everything that crosses a day boundary goes through Julian day numbers
 * (ctime_jd.h), so the Julian/Gregorian switch of October 1582 is honoured.
 */
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "ctime_jd.h"
#include "eci_ctime.h"

namespace {

const char *const g_day_names[7] = {"Sunday",   "Monday", "Tuesday",
                                    "Wednesday", "Thursday", "Friday",
                                    "Saturday"};

/* Amounts come from callers unchecked; saturating keeps the arithmetic
 * defined, and results that far out are not representable anyway. */
int64_t sat_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t weekday_of_jd(int64_t j)
{
    int64_t w = (j + 1) % 7;
    return w < 0 ? w + 7 : w;
}

void add_days(ecictime_t *t, int64_t days)
{
    ctime_set_date_from_jd(t, sat_add(ctime_jd_of(t), days));
}

void add_years(ecictime_t *t, int64_t years)
{
    t->year = (int16_t)sat_add(t->year, years);
    if (t->month == 2 && t->day == 29 && !ctime_is_leap(t->year)) {
        t->month = 3;
        t->day = 1;
    }
}

void add_months(ecictime_t *t, int64_t months)
{
    int64_t m = sat_add(t->month, months);
    if (m > CTIME_JD_LIMIT)
        m = CTIME_JD_LIMIT;
    if (m < -CTIME_JD_LIMIT)
        m = -CTIME_JD_LIMIT;
    int64_t year = t->year;
    if (m >= 1) {
        t->month = (int8_t)((m - 1) % 12 + 1);
        year += (m - 1) / 12;
    } else {
        t->month = (int8_t)(12 - (-m) % 12);
        year -= (-m) / 12 + 1;
    }
    t->year = (int16_t)year;

    /* A day the target month lacks spills into the next month rather than
     * being clamped: 31 January plus one month is 3 March (2 in a leap
     * year). */
    if (t->day < 29)
        return;
    if (t->month == 2) {
        const int feb = ctime_month_days(t->year, 2);
        if (t->day > feb) {
            t->day = (int8_t)(t->day - feb);
            t->month = 3;
        }
    } else if (t->day == 31 && (t->month == 4 || t->month == 6 ||
                                t->month == 9 || t->month == 11)) {
        t->day = 1;
        t->month = (int8_t)(t->month + 1);
    }
}

/* Adds amount to one time field, normalised into [0, base), and hands the
 * carry (negative when borrowing) to the next larger unit. The remainder is
 * taken with % rather than as total - carry * base: for a total near
 * INT64_MIN the floored carry times base lies below INT64_MIN. */
template <typename F>
void add_field(ecictime_t *t, F ecictime_t::*field, int64_t base, int64_t amount,
               void (*add_larger)(ecictime_t *, int64_t))
{
    const int64_t total = sat_add(t->*field, amount);
    const int64_t carry = ctime_floor_div(total, base);
    int64_t rest = total % base;
    if (rest < 0)
        rest += base;
    t->*field = (F)rest;
    if (carry != 0)
        add_larger(t, carry);
}

void add_hours(ecictime_t *t, int64_t amount)
{
    add_field(t, &ecictime_t::hour, 24, amount, add_days);
}

void add_minutes(ecictime_t *t, int64_t amount)
{
    add_field(t, &ecictime_t::minute, 60, amount, add_hours);
}

void add_seconds(ecictime_t *t, int64_t amount)
{
    add_field(t, &ecictime_t::second, 60, amount, add_minutes);
}

void add_usecs(ecictime_t *t, int64_t amount)
{
    add_field(t, &ecictime_t::usec, 1000000, amount, add_seconds);
}

} // namespace

extern "C" {

void eci_ctime_calc(const ecictime_t *in, int unit, int32_t *out)
{
    if (in == nullptr || out == nullptr)
        return;
    switch (unit) {
    case ECI_CTIME_YEAR: *out = in->year; break;
    case ECI_CTIME_MONTH: *out = in->month; break;
    case ECI_CTIME_DAY: *out = in->day; break;
    case ECI_CTIME_HOUR: *out = in->hour; break;
    case ECI_CTIME_MINUTE: *out = in->minute; break;
    case ECI_CTIME_SECOND: *out = in->second; break;
    case ECI_CTIME_USEC: *out = in->usec; break;
    default: *out = 0; break;
    }
}

void eci_ctime_calc2(const ecictime_t *in, int direction, int unit,
                     int64_t amount, ecictime_t *out)
{
    if (in == nullptr || out == nullptr)
        return;
    ecictime_t t = *in;
    int64_t a = amount;
    if (direction != ECI_CTIME_PLUS)
        a = amount == INT64_MIN ? INT64_MAX : -amount;
    switch (unit) {
    case ECI_CTIME_ADD_YEARS: add_years(&t, a); break;
    case ECI_CTIME_ADD_MONTHS: add_months(&t, a); break;
    case ECI_CTIME_ADD_DAYS: add_days(&t, a); break;
    case ECI_CTIME_ADD_HOURS: add_hours(&t, a); break;
    case ECI_CTIME_ADD_MINUTES: add_minutes(&t, a); break;
    case ECI_CTIME_ADD_SECONDS: add_seconds(&t, a); break;
    case ECI_CTIME_ADD_USECS: add_usecs(&t, a); break;
    default: break;
    }
    *out = t;
}

void eci_ctime_datenext(const ecictime_t *in, int weekday, ecictime_t *out)
{
    if (in == nullptr || out == nullptr)
        return;
    ecictime_t t = *in;
    if (weekday >= 0 && weekday <= 6) {
        const int64_t j = ctime_jd_of(&t);
        int64_t delta = (weekday - weekday_of_jd(j) + 7) % 7;
        if (delta == 0)
            delta = 7;
        ctime_set_date_from_jd(&t, j + delta);
    }
    *out = t;
}

int eci_ctime_lastday(ecictime_t *rec)
{
    if (rec == nullptr)
        return -1;
    rec->day = (int8_t)ctime_month_days(rec->year, rec->month);
    return rec->day;
}

int eci_ctime_dayofweek(const ecictime_t *rec)
{
    if (rec == nullptr)
        return -1;
    return (int)weekday_of_jd(ctime_jd_of(rec));
}

int eci_ctime_dayofyear(const ecictime_t *rec)
{
    if (rec == nullptr)
        return -1;
    return (int)(ctime_jd_of(rec) - ctime_jd_from_date(rec->year - 1, 12, 31));
}

int eci_ctime_weekofyear(const ecictime_t *rec)
{
    if (rec == nullptr)
        return -1;
    const int64_t jan1 = ctime_jd_from_date(rec->year, 1, 1);
    const int64_t first_sunday = jan1 + (7 - weekday_of_jd(jan1)) % 7;
    const int64_t j = ctime_jd_of(rec);
    if (j < first_sunday)
        return 0;
    return (int)((j - first_sunday) / 7 + 1);
}

int eci_ctime_weekno(const char *name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < 7; i++) {
        if (strcasecmp(name, g_day_names[i]) == 0)
            return i;
    }
    return -1;
}

const char *eci_ctime_dayname(int weekday)
{
    if (weekday < 0 || weekday > 6)
        return "";
    return g_day_names[weekday];
}

} // extern "C"
