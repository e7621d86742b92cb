/*
 * ctime.cpp - conversions, comparison, text form and stopwatch of
 * ecictime_t.
 *
 * These wrap the platform conversions of sys.cpp and record error 302 when
 * the system cannot convert, so that callers of the calendar record get the
 * engine's usual failure report.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "eci_ctime.h"
#include "eci_error.h"

namespace {

/* Date-time values of the data types: the first 8 bytes of ecictime_t
 * (no microseconds) or the whole record. */
constexpr int DTM_SIZE_NO_USEC = 8;
constexpr int DTM_SIZE_FULL = 12;
// eci_ctime_cvt_dtm copies raw bytes by these sizes, so a changed field or padding must stop the
// build.
static_assert(sizeof(ecictime_t) == DTM_SIZE_FULL, "ecictime_t is 12 bytes");
static_assert(offsetof(ecictime_t, usec) == DTM_SIZE_NO_USEC,
              "microseconds follow the 8-byte date-time");

// The result is -1 in every case, so a caller can record the error and fail in one return
// statement.
int convert_failed(const char *what)
{
    eci_error_set(nullptr, 0, ECI_CTIME_ERR_CONVERT, 0,
                  "Failed to convert calendar time.(%s)", nullptr, 0, what);
    return -1;
}

// Gives -1, 0 or 1. The 64-bit parameters take record fields of different widths without loss.
int cmp_field(int64_t a, int64_t b)
{
    if (a < b)
        return -1;
    return a > b ? 1 : 0;
}

} // namespace

extern "C" {

int eci_ctime_cvt(ecictime_t *out, const ecictime_t *in, int direction)
{
    if (out == nullptr || in == nullptr)
        return convert_failed("null argument");
    if (direction == ECI_CTIME_LOCAL_TO_GMT) {
        // Any direction other than ECI_CTIME_LOCAL_TO_GMT is treated as GMT to local; no value is
        // rejected.
        if (eci_sys_local_to_gmt(out, in) != 0)
            return convert_failed("local to gmt");
    } else if (eci_sys_gmt_to_local(out, in) != 0) {
        return convert_failed("gmt to local");
    }
    return 0;
}

int eci_ctime_cvt_dtm(void *out, const void *in, int direction, int size)
{
    if (out == nullptr || in == nullptr)
        return convert_failed("null argument");
    if (size != DTM_SIZE_NO_USEC && size != DTM_SIZE_FULL)
        return convert_failed("invalid date-time value size");
    /* Only size bytes of either value may be touched: an 8-byte value has
     * no room for microseconds. */
    ecictime_t src = {};
    // Work is done on zeroed local records, so an 8-byte input is converted with usec 0. The
    // caller's output is written only after success, and in and out may be the same buffer.
    ecictime_t dst = {};
    memcpy(&src, in, (size_t)size);
    // The failure was already recorded inside eci_ctime_cvt, so only the result is passed on.
    if (eci_ctime_cvt(&dst, &src, direction) != 0)
        return -1;
    memcpy(out, &dst, (size_t)size);
    return 0;
}

int eci_ctime_cvt_etime(const ecictime_t *in, int64_t *usec, int utc)
{
    if (in == nullptr || usec == nullptr)
        return convert_failed("null argument");
    int64_t seconds;
    // A nonzero utc reads the record's fields as GMT, zero reads them as local time.
    const int rc = utc != 0 ? eci_sys_gmt_to_etime(&seconds, in)
                            : eci_sys_local_to_etime(&seconds, in);
    if (rc != 0)
        return convert_failed(utc != 0 ? "gmt to epoch" : "local to epoch");
    *usec = seconds * 1000000 + in->usec;
    return 0;
}

int eci_etime_cvt_ctime(const uint64_t *usec, ecictime_t *out, int utc)
{
    if (usec == nullptr || out == nullptr)
        return convert_failed("null argument");
    // Dividing while still unsigned keeps the quotient well inside int64_t, even for the largest
    // input. 1500000 gives 1 second here and leaves 500000 for usec below. Instants before the
    // epoch cannot be passed in.
    const int64_t seconds = (int64_t)(*usec / 1000000);
    const int rc = utc != 0 ? eci_sys_etime_to_gmt(out, seconds)
                            : eci_sys_etime_to_local(out, seconds);
    if (rc != 0)
        return convert_failed(utc != 0 ? "epoch to gmt" : "epoch to local");
    // Set after the conversion, which receives whole seconds only. The remainder is below 1000000
    // and fits the field.
    out->usec = (int32_t)(*usec % 1000000);
    return 0;
}

int eci_ctime_cmp(const ecictime_t *a, const ecictime_t *b)
{
    // A null record sorts before any other, and two nulls are equal.
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    // Fields run from most to least significant, so the first difference decides. 2024-01-31
    // against 2024-02-01 gives -1 at the month, and the days are never compared. Both records
    // should be in the same time zone, since only the fields are looked at.
    const int64_t fa[7] = {a->year,   a->month,  a->day, a->hour,
                           a->minute, a->second, a->usec};
    const int64_t fb[7] = {b->year,   b->month,  b->day, b->hour,
                           b->minute, b->second, b->usec};
    for (int i = 0; i < 7; i++) {
        const int c = cmp_field(fa[i], fb[i]);
        if (c != 0)
            return c;
    }
    return 0;
}

char *eci_ctime_str(char *buf, int size, const ecictime_t *rec, int form)
{
    // A negative size must be stopped here, because the cast to size_t would turn it into a huge
    // limit.
    if (buf == nullptr || rec == nullptr || size <= 0)
        return nullptr;
    // With a four-digit year, form 1 needs 27 bytes including the terminator and any other form
    // needs 15. A smaller buffer gets a cut but terminated text, and buf is returned all the same.
    if (form == 1)
        snprintf(buf, (size_t)size, "%04d/%02d/%02d %02d:%02d:%02d.%06d",
                 rec->year, rec->month, rec->day, rec->hour, rec->minute,
                 rec->second, rec->usec);
    else
        snprintf(buf, (size_t)size, "%04d%02d%02d%02d%02d%02d", rec->year,
                 rec->month, rec->day, rec->hour, rec->minute, rec->second);
    return buf;
}

void eci_ctime_sw_start(struct timeval *start)
{
    if (start != nullptr)
        eci_sys_get_tmval(start);
}

double eci_ctime_sw_stop(const struct timeval *start)
{
    // A null start gives 0.0, which looks the same as no elapsed time.
    if (start == nullptr)
        return 0.0;
    struct timeval now;
    eci_sys_get_tmval(&now);
    // The microsecond difference may be negative and then corrects the seconds: from 10.900000 to
    // 12.100000 is 2 - 0.8 = 1.2.
    return (double)(now.tv_sec - start->tv_sec) +
           (double)(now.tv_usec - start->tv_usec) / 1000000.0;
}

} // extern "C"
