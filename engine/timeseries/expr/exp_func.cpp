/*
 * exp_func.cpp - the function table, the mathematical constants and the
 * functions that expressions run.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "eci_ctime.h"
#include "eci_exp.h"
#include "eci_rtut.h"
#include "exp_int.h"
#include "tsf_rts.h"

namespace {

// The kind picks the path in exp_func_exec_buf: math rows go to run_math, special rows are handled
// there one by one, and aggregate rows are refused. An aggregate gets its value from
// eci_exp_stat_basic_func instead, which in turn answers null for the other two kinds.
enum { kMath = 0, kSpecial = 1, kAggregate = 2 };
// These codes fill a row's akind list, one for each argument position. FMT_TMS has three entries
// although its last argument is optional, so a reader must stop at the actual argument count.
enum { kNum = 1, kNotTruth = 2, kTruth = 3, kText = 4, kColumn = 5 };
const int8_t kD = ECI_EXP_T_DOUBLE;

// Sorted by name: looked up by binary search, and each row's number is its
// position.
const ecifunc_t kFuncs[ECI_EXP_FUNC_COUNT] = {
    {"ABS", 0, kMath, 1, 1, ECI_EXP_T_INT, {kNum}, 0},
    {"ACOS", 1, kMath, 1, 1, kD, {kNum}, 0},
    {"ASIN", 2, kMath, 1, 1, kD, {kNum}, 0},
    {"ATAN", 3, kMath, 1, 1, kD, {kNum}, 0},
    {"AVG", 4, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"CEIL", 5, kMath, 1, 1, kD, {kNum}, 0},
    {"COS", 6, kMath, 1, 1, kD, {kNum}, 0},
    {"COSH", 7, kMath, 1, 1, kD, {kNum}, 0},
    {"CV", 8, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"EXP", 9, kMath, 1, 1, kD, {kNum}, 0},
    {"FABS", 10, kMath, 1, 1, kD, {kNum}, 0},
    {"FLOOR", 11, kMath, 1, 1, kD, {kNum}, 0},
    {"FMOD", 12, kMath, 2, 2, kD, {kNum, kNum}, 0},
    {"FMT_ISO_TMS", 13, kSpecial, 1, 1, ECI_EXP_T_TEXT, {kNum}, 0},
    {"FMT_TMS", 14, kSpecial, 2, 3, ECI_EXP_T_TEXT, {kNum, kText, kText}, 0},
    {"IF", 15, kSpecial, 3, 3, -1, {kTruth, kNotTruth, kNotTruth}, 0},
    {"LOG", 16, kMath, 1, 1, kD, {kNum}, 0},
    {"LOG10", 17, kMath, 1, 1, kD, {kNum}, 0},
    {"MAX", 18, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"MIN", 19, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"POW", 20, kMath, 2, 2, kD, {kNum, kNum}, 0},
    {"RNG", 21, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"ROUND", 22, kMath, 1, 1, kD, {kNum}, 0},
    {"SE", 23, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"SIN", 24, kMath, 1, 1, kD, {kNum}, 0},
    {"SINH", 25, kMath, 1, 1, kD, {kNum}, 0},
    {"SQRT", 26, kMath, 1, 1, kD, {kNum}, 0},
    {"STDEV", 27, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"STDEVP", 28, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"SUM", 29, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"SUMSQ", 30, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"TAN", 31, kMath, 1, 1, kD, {kNum}, 0},
    {"TANH", 32, kMath, 1, 1, kD, {kNum}, 0},
    {"VAR", 33, kAggregate, 1, 1, kD, {kColumn}, 2},
    {"VARP", 34, kAggregate, 1, 1, kD, {kColumn}, 2},
};

struct MathConst {
    const char *name;
    double value;
};

// Callers name a constant by its position here, and value and name are fetched separately with the
// same index, so reordering rows changes what an index already handed out means.
const MathConst kConsts[ECI_EXP_MCONST_COUNT] = {
    {"M_E", 2.718281828459045},      {"M_LOG2E", 1.4426950408889634}, {"M_LOG10E", 0.4342944819032518},
    {"M_LN2", 0.6931471805599453},   {"M_LN10", 2.302585092994046},   {"M_PI", 3.141592653589793},
    {"M_PI_2", 1.5707963267948966},  {"M_PI_4", 0.7853981633974483},  {"M_1_PI", 0.3183098861837907},
    {"M_2_PI", 0.6366197723675814},  {"M_2_SQRTPI", 1.1283791670955126}, {"M_SQRT2", 1.4142135623730951},
    {"M_SQRT1_2", 0.7071067811865476},
};

const char *const kArgTypeMsg = "Function arguments(%d) data type is incorrect '%s'.";

// pos counts from 1, so callers pass their loop index plus one. The position and the name must
// stay in this order to match the conversions in kArgTypeMsg.
void arg_type_error(int pos, const char *name)
{
    eci_error_set(nullptr, 0, 149007, 0, kArgTypeMsg, nullptr, 0, pos, name);
}

bool is_number(const ecival_t *v)
{
    return v->type == ECI_EXP_T_INT || v->type == ECI_EXP_T_UINT || v->type == ECI_EXP_T_DOUBLE;
}

// Any type other than the three numeric ones gives 0.0, text included, so the caller must have
// rejected text first, as exp_func_exec_buf does before run_math.
double as_double(const ecival_t *v)
{
    switch (v->type) {
    case ECI_EXP_T_DOUBLE: return v->w.d;
    case ECI_EXP_T_UINT: return (double)v->w.u;
    case ECI_EXP_T_INT: return (double)v->w.i;
    default: return 0.0; // null
    }
}

void set_double(ecival_t *res, double d)
{
    memset(res, 0, sizeof *res);
    res->type = ECI_EXP_T_DOUBLE;
    res->flags = ECI_EXP_F_CALC;
    res->w.d = d;
}

// Infinities leave through the size test unchanged. NaN fails that test and passes through ceil or
// floor as NaN. For -2.5 the result is -2 going up and -3 going down.
double floor_ceil(double x, bool up)
{
    // From 2^52 on every double is an integer already.
    if (fabs(x) >= 4503599627370496.0) return x;
    return up ? ceil(x) : floor(x);
}

// Argument types and count must be checked before the call. Both paths read their arguments before
// they clear res, so res may be the same record as an argument.
int run_math(const ecifunc_t *f, ecival_t **a, ecival_t *res)
{
    // ABS yields an integer, so it is split off before the conversion to double, which would lose
    // low digits of integers beyond 2^53. A double argument is truncated first: -2.7 becomes -2
    // and the result is 2.
    if (f->num == 0) { // ABS
        int64_t i;
        if (a[0]->type == ECI_EXP_T_DOUBLE) i = eci_rt_ut_dbl_to_i64(a[0]->w.d);
        else if (a[0]->type == ECI_EXP_T_NULL) i = 0;
        else i = a[0]->w.i;
        memset(res, 0, sizeof *res);
        res->type = ECI_EXP_T_INT;
        res->flags = ECI_EXP_F_CALC;
        // The minimum's absolute value wraps to itself, as integer
        // negation does.
        res->w.i = i < 0 ? (int64_t)(0 - (uint64_t)i) : i;
        return 0;
    }
    double x = as_double(a[0]);
    // amax tells the two-argument functions, FMOD and POW, from the rest; a[1] must not be touched
    // for the others because it may not exist.
    double y = f->amax > 1 ? as_double(a[1]) : 0.0;
    double r;
    // The case labels are row numbers of kFuncs, so inserting a row there means renumbering here
    // and in eci_exp_stat_basic_func. The default stands for TANH, row 32: a new math row without
    // its own case would silently compute tanh.
    switch (f->num) {
    case 1: r = acos(x); break;
    case 2: r = asin(x); break;
    case 3: r = atan(x); break;
    case 5: r = floor_ceil(x, true); break;
    case 6: r = cos(x); break;
    case 7: r = cosh(x); break;
    case 9: r = exp(x); break;
    case 10: r = fabs(x); break;
    case 11: r = floor_ceil(x, false); break;
    case 12: r = fmod(x, y); break;
    case 16: r = log(x); break;
    case 17: r = log10(x); break;
    case 20: r = pow(x, y); break;
    // Halves round away from zero: 2.5 gives floor(3.0) = 3 and -2.5 gives ceil(-3.0) = -3.
    case 22: r = x >= 0 ? floor(x + 0.5) : ceil(x - 0.5); break;
    case 24: r = sin(x); break;
    case 25: r = sinh(x); break;
    case 26: r = sqrt(x); break;
    case 31: r = tan(x); break;
    default: r = tanh(x); break;
    }
    // A domain error is not a failure of the call: the square root of -1 is stored as NaN and the
    // logarithm of 0 as minus infinity.
    set_double(res, r);
    return 0;
}

/* The microseconds since 1970 of a time argument: an integer as its
 * unsigned bits, a double truncated toward zero (NaN and values outside
 * the range settle as the type conversions do). */
uint64_t time_arg(const ecival_t *v)
{
    if (v->type == ECI_EXP_T_DOUBLE) return (uint64_t)eci_rt_ut_dbl_to_i64(v->w.d);
    return v->w.u;
}

/* Calendar time of usec, local or UTC; false with the conversion's error. */
bool calendar(uint64_t usec, bool utc, ecictime_t *out)
{
    return eci_etime_cvt_ctime(&usec, out, utc ? 1 : 0) == 0;
}

/* "2024-06-01T12:00:00+09:00+000250"; the length, or -1. */
int fmt_iso(uint64_t usec, char *buf)
{
    ecictime_t c;
    if (!calendar(usec, false, &c)) return -1;
    // The offset in force at that time: the local calendar fields read as
    // UTC, less the instant itself.
    int64_t as_utc;
    if (eci_ctime_cvt_etime(&c, &as_utc, 1) != 0) return -1;
    int64_t off = (as_utc - (int64_t)(usec - usec % 1000000)) / 1000000;
    int n;
    // A zero offset is written as Z, also when the local zone merely coincides with UTC at that
    // instant.
    if (off == 0) {
        n = snprintf(buf, EXP_FMT_BUF, "%04d-%02d-%02dT%02d:%02d:%02dZ+%06d", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, (int)c.usec);
    } else {
        // The sign is printed separately, so hours and minutes are taken from the magnitude. An
        // offset of 19800 seconds gives 19800 / 3600 = 5 and 1800 / 60 = 30, printed as 05:30.
        int64_t m = off < 0 ? -off : off;
        n = snprintf(buf, EXP_FMT_BUF, "%04d-%02d-%02dT%02d:%02d:%02d%s%02d:%02d+%06d", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, off > 0 ? "+" : "-", (int)(m / 3600), (int)(m % 3600 / 60), (int)c.usec);
    }
    // snprintf returns the length the full text would have had, so a cut text must report what the
    // buffer really holds.
    return n < EXP_FMT_BUF ? n : EXP_FMT_BUF - 1;
}

/* FMT_TMS: runs of equal characters in format; the length, or -1. */
int fmt_tms(uint64_t usec, const ecival_t *format, const ecival_t *zone, char *buf)
{
    if (format->len > EXP_FMT_BUF - 1) {
        exp_fail(149009);
        return -1;
    }
    // A missing zone means local time. The only zone accepted is UTC in any letter case, and its
    // presence alone selects the UTC conversion below.
    if (zone != nullptr && (zone->len != 3 || strncasecmp(zone->w.s, "UTC", 3) != 0)) {
        exp_fail(149010);
        return -1;
    }
    ecictime_t c;
    if (!calendar(usec, zone != nullptr, &c)) return -1;
    const char *f = format->w.s;
    int32_t flen = format->len;
    int n = 0;
    for (int32_t i = 0; i < flen;) {
        char ch = f[i];
        int32_t run = 1;
        while (i + run < flen && f[i + run] == ch) run++;
        // Zero marks a run to copy as it stands, a positive width a zero-padded number, and -1 a
        // field letter repeated a wrong number of times. Letter case matters: "yyyy-mm-dd HH:MM"
        // takes the month from mm and the minute from MM.
        int width = 0;
        long value = 0;
        switch (ch) {
        case 'y':
            if (run == 4) value = c.year, width = 4;
            else if (run == 2) value = c.year % 100, width = 2;
            else width = -1;
            break;
        case 'm': value = c.month, width = run == 2 ? 2 : -1; break;
        case 'd': value = c.day, width = run == 2 ? 2 : -1; break;
        case 'H': value = c.hour, width = run == 2 ? 2 : -1; break;
        case 'M': value = c.minute, width = run == 2 ? 2 : -1; break;
        case 'S': value = c.second, width = run == 2 ? 2 : -1; break;
        case 'n':
            // Three letters keep whole milliseconds by truncation: 123987 microseconds print as
            // 123, not 124.
            if (run == 3) value = c.usec / 1000, width = 3;
            else if (run == 6) value = c.usec, width = 6;
            else width = -1;
            break;
        default: break;
        }
        if (width < 0) {
            exp_fail(149011);
            return -1;
        }
        // Each run's output is as long as the run (a year beyond 9999
        // excepted), so a 63-byte format fits; the text is cut at the
        // buffer's end all the same.
        int room = EXP_FMT_BUF - 1 - n;
        int w;
        if (width == 0) {
            w = run < room ? run : room;
            memcpy(buf + n, f + i, (size_t)w);
        } else {
            // The size passed includes the terminator, hence room + 1. The return value may exceed
            // what was written, and the clamp below keeps n within EXP_FMT_BUF - 1, so the final
            // terminator always lands inside buf.
            w = snprintf(buf + n, (size_t)room + 1, "%0*ld", width, value);
            if (w < 0) w = 0;
            if (w > room) w = room;
        }
        n += w;
        i += run;
    }
    buf[n] = '\0';
    return n;
}

} // namespace

extern "C" {

// The search ignores case, so a new row must be placed in strcasecmp order. A row with key 0
// matches any key, while the aggregates need key 2: "sum" looked up with key 0 gives nullptr, just
// like an unknown name.
const ecifunc_t *eci_exp_func_lookup(const char *name, int key)
{
    int lo = 0, hi = ECI_EXP_FUNC_COUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcasecmp(name, kFuncs[mid].name);
        if (c == 0) return kFuncs[mid].key == 0 || kFuncs[mid].key == key ? &kFuncs[mid] : nullptr;
        if (c < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return nullptr;
}

const ecifunc_t *eci_exp_func_desc(int num)
{
    return num >= 0 && num < ECI_EXP_FUNC_COUNT ? &kFuncs[num] : nullptr;
}

// An index out of range gives 0.0, which no constant in the table has as its value.
double eci_exp_math_const(int index)
{
    return index >= 0 && index < ECI_EXP_MCONST_COUNT ? kConsts[index].value : 0.0;
}

const char *eci_exp_math_const_name(int index)
{
    return index >= 0 && index < ECI_EXP_MCONST_COUNT ? kConsts[index].name : "";
}

int eci_exp_func_exec(const ecifunc_t *f, int argc, ecival_t **args, ecival_t *res)
{
    // Text results of a call outside a compiled expression live here until
    // the thread's next such call.
    static thread_local char buf[EXP_FMT_BUF];
    return exp_func_exec_buf(f, argc, args, res, buf);
}

// The call returns 0 in every case. Without a row or statistics, or for a row that is no
// aggregate, res stays zeroed, which is the null type, so callers must look at the type rather
// than the return code.
int eci_exp_stat_basic_func(const ecifunc_t *f, const tsf_rts_basic_t *b, ecival_t *res)
{
    memset(res, 0, sizeof *res);
    res->flags = ECI_EXP_F_CALC;
    if (f == nullptr || b == nullptr || f->kind != kAggregate) return 0;
    double d;
    // STDEV and VAR read ustdev and uvar, while STDEVP and VARP read the plain stdev and var; the
    // pairs are easily swapped.
    switch (f->num) {
    case 4: d = b->mean; break;    // AVG
    case 8: d = b->cv; break;      // CV
    case 18: d = b->max; break;    // MAX
    case 19: d = b->min; break;    // MIN
    case 21: d = b->range; break;  // RNG
    case 23: d = b->stder; break;  // SE
    case 27: d = b->ustdev; break; // STDEV
    case 28: d = b->stdev; break;  // STDEVP
    case 29: d = b->sum; break;    // SUM
    case 30: d = b->sumsq; break;  // SUMSQ
    case 33: d = b->uvar; break;   // VAR
    default: d = b->var; break;    // VARP
    }
    res->type = ECI_EXP_T_DOUBLE;
    res->w.d = d;
    return 0;
}

} // extern "C"

// buf must hold EXP_FMT_BUF bytes and outlive res, because a text result points into it. argc is
// trusted: it must already fit the row's amin and amax, and IF reads three arguments whatever argc
// says.
int exp_func_exec_buf(const ecifunc_t *f, int argc, ecival_t **args, ecival_t *res, char *buf)
{
    if (f->kind == kAggregate) return -1; // computed by the SQL query, unreachable here
    if (f->kind == kMath) {
        // Null passes here and is computed as 0, unlike in the time functions further down, which
        // refuse a null time.
        for (int i = 0; i < argc; i++)
            if (!is_number(args[i]) && args[i]->type != ECI_EXP_T_NULL) {
                arg_type_error(i + 1, f->name);
                return -1;
            }
        return run_math(f, args, res);
    }
    if (f->num == 15) { // IF
        // The condition must carry the truth flag; a plain number 1 without it is refused.
        if ((args[0]->flags & ECI_EXP_F_TRUTH) == 0) {
            exp_fail(149008);
            return -1;
        }
        // Both branches are checked, including the one that will not be chosen, so whether the
        // call is accepted does not depend on the condition's value.
        for (int i = 1; i < 3; i++)
            if ((args[i]->flags & ECI_EXP_F_TRUTH) != 0) {
                arg_type_error(i + 1, f->name);
                return -1;
            }
        *res = args[0]->w.i == 1 ? *args[1] : *args[2];
        res->flags |= ECI_EXP_F_CALC;
        // The copied value may come from a variable, whose record points back to it through
        // origin. The result is a computed value, so that link is dropped.
        res->origin = nullptr;
        return 0;
    }
    for (int i = 0; i < argc; i++)
        if (f->akind[i] == kNum ? !is_number(args[i]) : args[i]->type != ECI_EXP_T_TEXT) {
            arg_type_error(i + 1, f->name);
            return -1;
        }
    uint64_t usec = time_arg(args[0]);
    // Only rows 13 and 14 get this far, so anything but 13 is FMT_TMS. Its zone argument is
    // optional and passed as nullptr when absent.
    int n = f->num == 13 ? fmt_iso(usec, buf) : fmt_tms(usec, args[1], argc > 2 ? args[2] : nullptr, buf);
    if (n < 0) return -1;
    memset(res, 0, sizeof *res);
    res->type = ECI_EXP_T_TEXT;
    res->flags = ECI_EXP_F_CALC;
    res->w.s = buf;
    res->len = n;
    // len leaves out the terminator and size counts it.
    res->size = n + 1;
    return 0;
}
