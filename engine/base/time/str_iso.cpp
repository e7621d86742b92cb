/*
 * str_iso.cpp - ISO-8601 date-time texts to times since 1970.
 *
 * Accepted layout (positions of the date from 0):
 *
 *   YYYY-MM-DD | YYYYMMDD                     date; alone: midnight
 *   ("T" | " ") (hh:mm:ss | hhmmss)           time of day, in UTC
 *   ["." fraction]                            up to "+", "-", "Z" or the end
 *   ["Z" ...anything | ("+"|"-") (hhmm | hh)] zone; the offset runs to the end
 *
 * The result is unsigned, so a text that lands before 1970 or beyond the
 * 64-bit range is refused rather than wrapped. The texts come from outside
 * (SQL conditions, request parameters), so a date or time that does not
 * exist is refused too instead of being normalised into another one by the
 * calendar conversion: month 1-12, a day of that month, hour 0-23, minute
 * 0-59, second 0-59 or a leap second 60, and an offset of at most 14 hours
 * with minutes 0-59.
 */
#include <stdint.h>
#include <string.h>

#include "ctime_jd.h"
#include "eci_ctime.h"
#include "eci_strconv.h"

namespace {

constexpr int64_t kUsecPerSec = 1000000;
constexpr int64_t kUsecPerMin = 60 * kUsecPerSec;
constexpr uint64_t kNsecPerUsec = 1000;
constexpr int kMaxOffsetMin = 14 * 60;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* n decimal digits at p into *out; false when one is not a digit (the
 * terminator included, so reading stops inside the text). */
bool read_digits(const char *p, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!is_digit(p[i]))
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

/* Reads the date at text into rec; returns the position after the day or
 * null. */
const char *read_date(const char *text, ecictime_t *rec)
{
    const bool extended = text[4] == '-' && text[7] == '-';
    int y, mo, d;
    if (!read_digits(text, 4, &y))
        return nullptr;
    const char *p = text + (extended ? 5 : 4);
    if (!read_digits(p, 2, &mo))
        return nullptr;
    p += extended ? 3 : 2;
    if (!read_digits(p, 2, &d))
        return nullptr;
    if (mo < 1 || mo > 12 || d < 1 || d > ctime_month_days(y, mo))
        return nullptr;
    rec->year = (int16_t)y;
    rec->month = (int8_t)mo;
    rec->day = (int8_t)d;
    return p + 2;
}

/* Reads hh:mm:ss or hhmmss at p; returns the position after the seconds or
 * null. */
const char *read_time(const char *p, ecictime_t *rec)
{
    if (strnlen(p, 6) < 6)
        return nullptr;
    const bool extended = p[2] == ':' && p[5] == ':';
    const int step = extended ? 3 : 2;
    int h, mi, s;
    if (!read_digits(p, 2, &h) || !read_digits(p + step, 2, &mi) ||
        !read_digits(p + 2 * step, 2, &s))
        return nullptr;
    if (h > 23 || mi > 59 || s > 60)
        return nullptr;
    rec->hour = (int8_t)h;
    rec->minute = (int8_t)mi;
    rec->second = (int8_t)s;
    return p + 3 * step - (extended ? 1 : 0);
}

/* The fraction between frac and end as nanoseconds: 3, 6 or 9 digits. */
bool read_fraction_ns(const char *frac, const char *end, uint64_t *ns)
{
    const long n = end - frac;
    if (n != 3 && n != 6 && n != 9)
        return false;
    int v;
    if (!read_digits(frac, (int)n, &v))
        return false;
    *ns = (uint64_t)v * (n == 3 ? 1000000 : n == 6 ? 1000 : 1);
    return true;
}

/* "+hhmm" / "-hh" at p (sign included) up to the end of the text, as a
 * correction in microseconds to add to the UTC value. */
bool read_offset(const char *p, int64_t *delta_usec)
{
    const size_t n = strlen(p + 1);
    int h, m = 0;
    if (n != 4 && n != 2)
        return false;
    if (!read_digits(p + 1, 2, &h) || (n == 4 && !read_digits(p + 3, 2, &m)))
        return false;
    if (m > 59 || h * 60 + m > kMaxOffsetMin)
        return false;
    const int64_t usec = (int64_t)(h * 60 + m) * kUsecPerMin;
    *delta_usec = *p == '+' ? -usec : usec;
    return true;
}

} // namespace

extern "C" int eci_str_iso_to_epoch(const char *text, uint64_t *out,
                                    int date_utc, int nano)
{
    if (out == nullptr)
        return -1;
    *out = 0;
    if (text == nullptr || *text == '\0' || strnlen(text, 8) < 8)
        return -1;

    ecictime_t rec = {};
    const char *p = read_date(text, &rec);
    if (p == nullptr)
        return -1;

    int64_t usec;
    uint64_t frac_ns = 0;
    if (*p == '\0') {
        if (eci_ctime_cvt_etime(&rec, &usec, date_utc != 0 ? 1 : 0) != 0)
            return -1;
    } else {
        if (*p != 'T' && *p != ' ')
            return -1;
        p = read_time(p + 1, &rec);
        if (p == nullptr)
            return -1;
        const char *frac = nullptr;
        if (*p == '.') {
            frac = ++p;
            while (*p != '\0' && *p != '+' && *p != '-' && *p != 'Z')
                p++;
            if (nano != 0 && !read_fraction_ns(frac, p, &frac_ns))
                return -1;
        }
        int64_t delta = 0;
        if (*p == '+' || *p == '-') {
            if (!read_offset(p, &delta))
                return -1;
        } else if (*p != 'Z' && *p != '\0') {
            return -1;
        }
        if (eci_ctime_cvt_etime(&rec, &usec, 1) != 0)
            return -1;
        usec += delta;
    }

    if (usec < 0)
        return -1;
    if (nano == 0) {
        *out = (uint64_t)(usec / kUsecPerSec);
        return 0;
    }
    if ((uint64_t)usec > (UINT64_MAX - frac_ns) / kNsecPerUsec)
        return -1;
    *out = (uint64_t)usec * kNsecPerUsec + frac_ns;
    return 0;
}
