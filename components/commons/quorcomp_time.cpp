// Date-time conversions between epoch seconds, microseconds, nanosecond time stamps, the
// broken-down quorcomp_datetime and ISO 8601 text, in local time and UTC.
//
// Local conversions let mktime decide summer or winter time (tm_isdst = -1): a zone's winter
// dates convert as readily as its summer ones.
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "quorcomp_common.h"

namespace {

// Converts through struct tm and the C library's time functions, with quorcomp_datetime as the
// callers' form. Reading a time goes from epoch seconds through localtime_r or gmtime_r into
// fillDatetime; writing goes back through mktime. Because mktime silently normalises impossible
// dates, text input is converted there and back and accepted only if sameFields finds no
// difference. The ISO formatters skip quorcomp_datetime and print struct tm directly, adding the
// nanoseconds left over from the division by this constant.
constexpr uint64_t NS_PER_SECOND = 1000000000ULL;

// Refuses a year outside 0 to 65535 before writing anything, so a false return leaves out as it
// was. Shifts the month from 0-11 to 1-12, and zeroes the microseconds because struct tm has none.
bool fillDatetime(quorcomp_datetime* out, const struct tm& tm) {
    const long year = static_cast<long>(tm.tm_year) + 1900;
    if (year < 0 || year > UINT16_MAX) return false;
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint8_t>(tm.tm_mon + 1);
    out->day = static_cast<uint8_t>(tm.tm_mday);
    out->hour = static_cast<uint8_t>(tm.tm_hour);
    out->minute = static_cast<uint8_t>(tm.tm_min);
    out->second = static_cast<uint8_t>(tm.tm_sec);
    out->reserved = 0;
    out->microsecond = 0;
    return true;
}

// Leaves out microsecond and reserved: a value rebuilt by fillDatetime has both at zero, so
// comparing them would reject valid input.
bool sameFields(const quorcomp_datetime& a, const quorcomp_datetime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

// Does not check its input: both characters must already be known to be digits. "07" gives 0 * 10
// + 7 = 7.
int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

extern "C" {

int quorcomp_localtime(const time_t* t, struct tm* out) {
    if (t == nullptr || out == nullptr) return -1;
    return localtime_r(t, out) != nullptr ? 0 : -1;
}

int quorcomp_gmtime(const time_t* t, struct tm* out) {
    if (t == nullptr || out == nullptr) return -1;
    return gmtime_r(t, out) != nullptr ? 0 : -1;
}

int64_t quorcomp_sys_gettime(void) {
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void quorcomp_sys_get_ctime(quorcomp_datetime* out) {
    if (out == nullptr) return;
    // One reading, so that the microseconds belong to the second shown.
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm{};
    if (localtime_r(&now.tv_sec, &tm) == nullptr || !fillDatetime(out, tm)) {
        // There is no return value, so an all-zero result, with month 0, is how a caller can tell
        // that the conversion failed.
        memset(out, 0, sizeof *out);
        return;
    }
    // Must follow fillDatetime, which resets this field to 0.
    out->microsecond = static_cast<uint32_t>(now.tv_nsec / 1000);
}

int quorcomp_sys_get_offset_from_utc(int* seconds) {
    if (seconds == nullptr) return -1;
    time_t now = time(nullptr);
    struct tm utc{};
    if (gmtime_r(&now, &utc) == nullptr) return -1;
    // Reads the UTC fields as local standard time, so the difference below leaves out any
    // summer-time hour. One hour east of UTC, 12:00 UTC read as local is the instant 11:00 UTC,
    // and now - asLocal is 3600.
    utc.tm_isdst = 0;
    time_t asLocal = mktime(&utc);
    if (asLocal == static_cast<time_t>(-1)) return -1;
    *seconds = static_cast<int>(now - asLocal);
    return 0;
}

int quorcomp_etime_to_local(quorcomp_datetime* out, const time_t* t) {
    struct tm tm{};
    if (out == nullptr || quorcomp_localtime(t, &tm) != 0) return -1;
    return fillDatetime(out, tm) ? 0 : -1;
}

int quorcomp_etime_to_utc(quorcomp_datetime* out, const time_t* t) {
    struct tm tm{};
    if (out == nullptr || quorcomp_gmtime(t, &tm) != 0) return -1;
    return fillDatetime(out, tm) ? 0 : -1;
}

// Drops in->microsecond, as time_t holds whole seconds. Out-of-range fields are normalised by
// mktime, not refused; callers needing strictness must compare the way quorcomp_str_local_to_ts
// does.
int quorcomp_local_to_etime(time_t* out, const quorcomp_datetime* in) {
    if (out == nullptr || in == nullptr) return -1;
    struct tm tm{};
    // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    tm.tm_year = in->year - 1900;
    tm.tm_mon = in->month - 1;
    tm.tm_mday = in->day;
    tm.tm_hour = in->hour;
    tm.tm_min = in->minute;
    tm.tm_sec = in->second;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) {
        // -1 is also the second before 1970 UTC; it counts only when it converts back.
        quorcomp_datetime back{};
        if (quorcomp_etime_to_local(&back, &t) != 0 || !sameFields(back, *in)) return -1;
    }
    *out = t;
    return 0;
}

// The result is in microseconds since the epoch. The microsecond argument is added as given, and
// is ignored when text is null and the current time is used.
int quorcomp_str_local_to_ts(int64_t* out, const char* text, unsigned int microsecond) {
    if (out == nullptr) return -1;
    if (text == nullptr) {
        *out = quorcomp_sys_gettime();
        return 0;
    }
    // Has to come before the twoDigits calls, whose fixed offsets follow this mask: year at 0,
    // month at 5, day at 8, hour at 11.
    if (quorcomp_str_date_checkmask(text, "####-##-## ##:##:##") != 1) return -1;
    quorcomp_datetime in{};
    in.year = static_cast<uint16_t>(twoDigits(text) * 100 + twoDigits(text + 2));
    in.month = static_cast<uint8_t>(twoDigits(text + 5));
    in.day = static_cast<uint8_t>(twoDigits(text + 8));
    in.hour = static_cast<uint8_t>(twoDigits(text + 11));
    in.minute = static_cast<uint8_t>(twoDigits(text + 14));
    in.second = static_cast<uint8_t>(twoDigits(text + 17));
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[quorcomp_str_local_to_ts]%04d-%02d-%02d %02d:%02d:%02d", in.year, in.month,
             in.day, in.hour, in.minute, in.second);

    // mktime normalises 02-30 to 03-01 and 25:00 to the next day: only a date-time that comes
    // back unchanged exists.
    time_t seconds = 0;
    quorcomp_datetime back{};
    // This also refuses a local time skipped when clocks go forward, since mktime moves it to an
    // hour that exists.
    if (quorcomp_local_to_etime(&seconds, &in) != 0 || quorcomp_etime_to_local(&back, &seconds) != 0 ||
        !sameFields(back, in))
        return -1;
    *out = static_cast<int64_t>(seconds) * 1000000 + microsecond;
    return 0;
}

// 1500000000 ns splits into second 1 and the fraction .500000000; nine padded digits keep the
// leading zeros. The offset has the "%z" form, such as +0100, without a colon.
int quorcomp_ts2str_iso_local(char* buf, size_t size, uint64_t ns) {
    const time_t seconds = static_cast<time_t>(ns / NS_PER_SECOND);
    struct tm tm{};
    char offset[16];
    // strftime returns 0 when it stores no text, so a time without an offset is never printed.
    if (quorcomp_localtime(&seconds, &tm) != 0 || strftime(offset, sizeof offset, "%z", &tm) == 0) {
        if (buf != nullptr && size > 0) buf[0] = '\0';
        return -1;
    }
    return quorcomp_sprintf_s(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%09llu%s", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<unsigned long long>(ns % NS_PER_SECOND), offset);
}

int quorcomp_ts2str_iso_utc(char* buf, size_t size, uint64_t ns) {
    const time_t seconds = static_cast<time_t>(ns / NS_PER_SECOND);
    struct tm tm{};
    if (quorcomp_gmtime(&seconds, &tm) != 0) {
        // Leaves an empty string, so a caller that ignores the -1 does not print old buffer
        // contents.
        if (buf != nullptr && size > 0) buf[0] = '\0';
        return -1;
    }
    return quorcomp_sprintf_s(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%09lluZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<unsigned long long>(ns % NS_PER_SECOND));
}

}  // extern "C"
