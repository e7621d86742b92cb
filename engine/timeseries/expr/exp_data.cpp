/*
 * exp_data.cpp - time literals and time units of the expression language
 * and the SQL dialect.
 */
#include <string.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_exp.h"
#include "exp_int.h"

namespace {

// Does no checking: the caller has already verified that the characters are digits, and six of
// them at most fit easily in an int.
int digits(const char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
    return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
int days_in(int y, int m)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

} // namespace

void exp_time_to_val(const ecitmlit_t *t, int type, ecival_t *v)
{
    // Value word: year (16 bits, host order like the record it comes from),
    // month, day, hour, minute, second, a zero byte; length: microseconds.
    memset(v->w.t, 0, sizeof v->w.t);
    // cmp_time reads the year back with the same two-byte memcpy, so both sides must change
    // together.
    memcpy(v->w.t, &t->year, 2);
    v->w.t[2] = t->month;
    v->w.t[3] = t->day;
    v->w.t[4] = t->hour;
    v->w.t[5] = t->minute;
    v->w.t[6] = t->second;
    v->type = (int16_t)type;
    v->len = t->usec;
    v->size = 0;
}

extern "C" {

// Accepts 8, 14 or 20 digits and returns 11, 12 or 13. Null or empty input raises 149018, whereas
// malformed text just returns -1 and leaves the error to the caller, as gen_literal does with
// 149006.
int eci_exp_data_time_stoi(const char *text, int len, ecitmlit_t *out)
{
    if (text == nullptr || len <= 0 || out == nullptr) {
        exp_fail(149018);
        return -1;
    }
    memset(out, 0, sizeof *out);
    if (len != 8 && len != 14 && len != 20) return -1;
    for (int i = 0; i < len; i++)
        if (text[i] < '0' || text[i] > '9') return -1;
    int y = digits(text, 4), mo = digits(text + 4, 2), d = digits(text + 6, 2);
    // The month is tested first, so days_in is never called with one outside its table. 20230229
    // fails here, 20240229 passes.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo)) return -1;
    // Built aside and copied out at the end, so a rejected time of day leaves *out all zero
    // instead of half filled.
    ecitmlit_t t{};
    t.year = (uint16_t)y;
    t.month = (uint8_t)mo;
    t.day = (uint8_t)d;
    int kind = 11;
    if (len >= 14) {
        int h = digits(text + 8, 2), mi = digits(text + 10, 2), s = digits(text + 12, 2);
        if (h > 23 || mi > 59 || s > 59) return -1;
        t.hour = (uint8_t)h;
        t.minute = (uint8_t)mi;
        t.second = (uint8_t)s;
        kind = 12;
    }
    if (len == 20) {
        t.usec = digits(text + 14, 6);
        kind = 13;
    }
    *out = t;
    return kind;
}

int eci_exp_time_stoi(const char *text, int len, ecitmlit_t *out)
{
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_save_clear_int();
    int kind = eci_exp_data_time_stoi(text, len, out);
    if (kind < 0) eci_error_save();
    return kind;
}

int64_t eci_exp_cvt_ts_unit(int unit, int64_t count)
{
    static const int64_t kFactor[] = {3600000000000LL, 60000000000LL, 1000000000LL, 1000000LL, 1000LL};
    // An unknown unit leaves the count unscaled; unit 4 with count 5 gives 5000.
    if (unit < 0 || unit > 4) return count;
    // Wraps like the engine's integer arithmetic instead of overflowing.
    return (int64_t)((uint64_t)count * (uint64_t)kFactor[unit]);
}

} // extern "C"
