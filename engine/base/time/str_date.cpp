/*
 * str_date.cpp - local date-time texts of the fixed layout and the digit
 * mask check applied to date texts.
 */
#include <stdint.h>

#include "eci_ctime.h"
#include "eci_strconv.h"

namespace {

constexpr const char *kLocalMask = "####-##-## ##:##:##";
/* Mask positions from here on never match a digit or a literal. */
constexpr int kMaskPositions = 255;
constexpr int64_t kUsecPerSec = 1000000;

int two(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

} // namespace

extern "C" {

int eci_str_date_checkmask(const char *text, const char *mask)
{
    if (text == nullptr || mask == nullptr)
        return 0;
    for (int i = 0;; i++) {
        const char m = mask[i];
        if (m == '*')
            return 1;
        if (m == '\0')
            return text[i] == '\0' ? 1 : 0;
        if (i >= kMaskPositions)
            return 0;
        if (m == '#') {
            if (text[i] < '0' || text[i] > '9')
                return 0;
        } else if (text[i] != m) {
            return 0;
        }
    }
}

int eci_str_local_to_ts(uint64_t *out, const char *text, int64_t usec)
{
    if (out == nullptr)
        return -1;
    if (text == nullptr) {
        *out = (uint64_t)eci_time_epoch();
        return 0;
    }
    if (eci_str_date_checkmask(text, kLocalMask) != 1)
        return -1;

    ecictime_t rec = {};
    rec.year = (int16_t)(two(text) * 100 + two(text + 2));
    rec.month = (int8_t)two(text + 5);
    rec.day = (int8_t)two(text + 8);
    rec.hour = (int8_t)two(text + 11);
    rec.minute = (int8_t)two(text + 14);
    rec.second = (int8_t)two(text + 17);

    int64_t local_usec;
    if (eci_ctime_cvt_etime(&rec, &local_usec, 0) != 0)
        return -1;
    const int64_t seconds = local_usec / kUsecPerSec;

    /* The system normalises fields that do not exist (02-30, an hour that
     * daylight saving skips) into another instant; reading the instant back
     * exposes them. */
    ecictime_t back;
    if (eci_sys_etime_to_local(&back, seconds) != 0 ||
        back.year != rec.year || back.month != rec.month ||
        back.day != rec.day || back.hour != rec.hour ||
        back.minute != rec.minute || back.second != rec.second)
        return -1;

    const int64_t ts = seconds * kUsecPerSec + usec;
    if (seconds < 0 || ts < 0)
        return -1;
    *out = (uint64_t)ts;
    return 0;
}

} // extern "C"
