/*
 * time.cpp - the current time as the engine's numbers: microseconds since
 * 1970 and the local date as YYYYMMDD (the engine log names its files by
 * it).
 */
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "ctime_jd.h"
#include "eci_ctime.h"

extern "C" {

int64_t eci_time_epoch(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return -1;
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int32_t eci_time_get_datei(int64_t seconds, int32_t days_back)
{
    const time_t t = seconds != 0 ? (time_t)seconds : time(nullptr);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return -1;
    int64_t y = (int64_t)tm.tm_year + 1900;
    int64_t m = tm.tm_mon + 1;
    int64_t d = tm.tm_mday;
    /* Stepping back by calendar days, not by 86400 seconds, keeps the date
     * right across daylight-saving changes. */
    if (days_back > 0)
        ctime_jd_to_date(ctime_jd_from_date(y, m, d) - days_back, &y, &m, &d);
    return (int32_t)(y * 10000 + m * 100 + d);
}

} // extern "C"
