/*
 * sys.cpp - the platform layer's clock, time zone and mutex operations.
 *
 * Conversions between ecictime_t, seconds since 1970, local time and UTC go
 * through the system's reentrant functions (localtime_r, gmtime_r, mktime,
 * timegm); only the process's time zone is shared. These functions return
 * -1 without recording an error: the error layer itself takes its time
 * stamps here, and the eci_ctime_ wrappers record error 302 for callers that
 * want one.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "ctime_jd.h"
#include "eci_ctime.h"
#include "eci_mem.h"

namespace {

void tm_from_ctime(struct tm *tm, const ecictime_t *in)
{
    memset(tm, 0, sizeof(*tm));
    tm->tm_year = in->year - 1900;
    tm->tm_mon = in->month - 1;
    tm->tm_mday = in->day;
    tm->tm_hour = in->hour;
    tm->tm_min = in->minute;
    tm->tm_sec = in->second;
}

/* -1 when the year does not fit the record's 16 bits. */
int ctime_from_tm(ecictime_t *out, const struct tm *tm, int32_t usec)
{
    const long year = (long)tm->tm_year + 1900;
    if (year < INT16_MIN || year > INT16_MAX)
        return -1;
    out->year = (int16_t)year;
    out->month = (int8_t)(tm->tm_mon + 1);
    out->day = (int8_t)tm->tm_mday;
    out->hour = (int8_t)tm->tm_hour;
    out->minute = (int8_t)tm->tm_min;
    out->second = (int8_t)tm->tm_sec;
    out->reserved = 0;
    out->usec = usec;
    return 0;
}

bool same_fields(const struct tm *a, const struct tm *b)
{
    return a->tm_year == b->tm_year && a->tm_mon == b->tm_mon &&
           a->tm_mday == b->tm_mday && a->tm_hour == b->tm_hour &&
           a->tm_min == b->tm_min && a->tm_sec == b->tm_sec;
}

/* mktime and timegm answer -1 both for failure and for 1969-12-31
 * 23:59:59 UTC; on success they normalise tm to the instant, so reading -1
 * back tells the two apart. */
int local_seconds(const ecictime_t *in, time_t *out)
{
    struct tm tm;
    tm_from_ctime(&tm, in);
    /* The system decides whether the time falls in daylight saving. */
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == (time_t)-1) {
        struct tm chk;
        if (localtime_r(&t, &chk) == nullptr || !same_fields(&tm, &chk))
            return -1;
    }
    *out = t;
    return 0;
}

int gmt_seconds(const ecictime_t *in, time_t *out)
{
    struct tm tm;
    tm_from_ctime(&tm, in);
    const time_t t = timegm(&tm);
    if (t == (time_t)-1) {
        struct tm chk;
        if (gmtime_r(&t, &chk) == nullptr || !same_fields(&tm, &chk))
            return -1;
    }
    *out = t;
    return 0;
}

/* Days from 1970-01-01 to a proleptic Gregorian date, the calendar timegm
 * counts in, for years from -399 on. The year is shifted to start in March,
 * so that the leap day ends it, and by one 400-year cycle, so that the
 * arithmetic stays unsigned. */
int64_t days_from_civil(int y, int m, int d)
{
    const uint32_t yy = (uint32_t)(y + 400 - (m <= 2));
    const uint32_t era = yy / 400, yoe = yy % 400;
    const uint32_t doy = (uint32_t)((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1);
    const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (int64_t)era * 146097 + doe - 719468 - 146097;
}

/* The seconds of UTC fields that need no normalising, counted directly
 * (timegm costs more than the local conversion that follows it). Anything
 * else - fields out of range, which timegm carries over, and years outside
 * 1..9999 - answers false and is left to timegm. */
static_assert(sizeof(time_t) == 8, "years 1..9999 need a 64-bit time_t");

bool plain_gmt_seconds(const ecictime_t *in, time_t *out)
{
    const int y = in->year, mo = in->month, d = in->day;
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > ctime_month_days(y, mo) ||
        in->hour < 0 || in->hour > 23 || in->minute < 0 || in->minute > 59 ||
        in->second < 0 || in->second > 59)
        return false;
    *out = (time_t)(days_from_civil(y, mo, d) * 86400 + in->hour * 3600 +
                    in->minute * 60 + in->second);
    return true;
}

/* A zone with a leap-second table makes timegm and localtime_r count the
 * inserted seconds, which the direct count above does not. Where the table
 * corrects nothing, the local fields lie exactly the UTC offset from t
 * (and timegm would have answered t); anywhere else they do not, and the
 * caller converts through timegm. */
bool offset_only(time_t t, const struct tm *local)
{
    /* Years 1..9999 in UTC stay within 0..10000 in any zone of real offsets. */
    if (local->tm_sec > 59 || local->tm_year < -1900 || local->tm_year > 10000 - 1900)
        return false;
    const int64_t fields =
        days_from_civil(local->tm_year + 1900, local->tm_mon + 1, local->tm_mday) * 86400 +
        local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
    return fields - local->tm_gmtoff == (int64_t)t;
}

} // namespace

extern "C" {

void eci_sys_get_ctime(ecictime_t *out)
{
    if (out == nullptr)
        return;
    struct timeval tv;
    struct tm tm;
    memset(out, 0, sizeof(*out));
    if (gettimeofday(&tv, nullptr) != 0)
        return;
    const time_t t = tv.tv_sec;
    if (localtime_r(&t, &tm) == nullptr)
        return;
    ctime_from_tm(out, &tm, (int32_t)tv.tv_usec);
}

int eci_sys_get_tmval(struct timeval *out)
{
    if (out == nullptr)
        return -1;
    return gettimeofday(out, nullptr) == 0 ? 0 : -1;
}

int eci_sys_local_to_gmt(ecictime_t *out, const ecictime_t *in)
{
    if (out == nullptr || in == nullptr)
        return -1;
    time_t t;
    struct tm tm;
    if (local_seconds(in, &t) != 0 || gmtime_r(&t, &tm) == nullptr)
        return -1;
    return ctime_from_tm(out, &tm, in->usec);
}

/* Index comparisons convert every stored time key they visit here, so
 * plain fields skip timegm; the local step stays with localtime_r, which
 * follows the process's zone as tzset last set it. out may be in. */
int eci_sys_gmt_to_local(ecictime_t *out, const ecictime_t *in)
{
    if (out == nullptr || in == nullptr)
        return -1;
    time_t t;
    struct tm tm;
    if (plain_gmt_seconds(in, &t) && localtime_r(&t, &tm) != nullptr && offset_only(t, &tm))
        return ctime_from_tm(out, &tm, in->usec);
    if (gmt_seconds(in, &t) != 0 || localtime_r(&t, &tm) == nullptr)
        return -1;
    return ctime_from_tm(out, &tm, in->usec);
}

int eci_sys_local_to_etime(int64_t *seconds, const ecictime_t *in)
{
    if (seconds == nullptr || in == nullptr)
        return -1;
    time_t t;
    if (local_seconds(in, &t) != 0)
        return -1;
    *seconds = t;
    return 0;
}

/* UTC fields are converted directly: a detour through local time would be
 * an hour off around daylight-saving changes. */
int eci_sys_gmt_to_etime(int64_t *seconds, const ecictime_t *in)
{
    if (seconds == nullptr || in == nullptr)
        return -1;
    time_t t;
    if (gmt_seconds(in, &t) != 0)
        return -1;
    *seconds = t;
    return 0;
}

int eci_sys_etime_to_local(ecictime_t *out, int64_t seconds)
{
    if (out == nullptr)
        return -1;
    const time_t t = (time_t)seconds;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return -1;
    return ctime_from_tm(out, &tm, 0);
}

int eci_sys_etime_to_gmt(ecictime_t *out, int64_t seconds)
{
    if (out == nullptr)
        return -1;
    const time_t t = (time_t)seconds;
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return -1;
    return ctime_from_tm(out, &tm, 0);
}

/* The UTC fields of now, read back as local standard time (tm_isdst 0),
 * give the zone's standard offset whatever the season. */
int eci_sys_dtime_from_gmt(int32_t *offset)
{
    if (offset == nullptr)
        return -1;
    const time_t now = time(nullptr);
    struct tm g;
    if (now == (time_t)-1 || gmtime_r(&now, &g) == nullptr)
        return -1;
    g.tm_isdst = 0;
    const time_t as_local = mktime(&g);
    if (as_local == (time_t)-1)
        return -1;
    *offset = (int32_t)(now - as_local);
    return 0;
}

int eci_sys_init(void) { return 0; }

int eci_sys_end(void) { return 0; }

pthread_mutex_t *eci_sys_lock_init(void)
{
    pthread_mutex_t *m =
        (pthread_mutex_t *)eci_g_memdrv.mem_malloc(sizeof(pthread_mutex_t));
    if (m == nullptr)
        return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        eci_g_memdrv.mem_free(m);
        return nullptr;
    }
    return m;
}

int eci_sys_lock_end(pthread_mutex_t *mutex)
{
    if (mutex == nullptr)
        return -1;
    /* A mutex that cannot be destroyed may still be held; freeing it would
     * pull the memory from under its owner. */
    if (pthread_mutex_destroy(mutex) != 0)
        return -1;
    eci_g_memdrv.mem_free(mutex);
    return 0;
}

int64_t eci_sys_fseek(FILE *stream, int64_t offset, int origin)
{
    if (stream == nullptr)
        return -1;
    int whence = SEEK_SET;
    if (origin == 1)
        whence = SEEK_CUR;
    else if (origin == 2)
        whence = SEEK_END;
    if (fseeko(stream, (off_t)offset, whence) != 0)
        return -1;
    return (int64_t)ftello(stream);
}

} // extern "C"
