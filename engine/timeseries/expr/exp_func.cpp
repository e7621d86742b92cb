/*
 * exp_func.cpp - the function table, the mathematical constants and the
 * functions that expressions run.
 */
#include <math.h>
#include <string.h>
#include <strings.h>

#include "eci_exp.h"
#include "eci_rtut.h"
#include "exp_int.h"

namespace {

enum { kMath = 0, kSpecial = 1, kAggregate = 2 };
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

const MathConst kConsts[ECI_EXP_MCONST_COUNT] = {
    {"M_E", 2.718281828459045},      {"M_LOG2E", 1.4426950408889634}, {"M_LOG10E", 0.4342944819032518},
    {"M_LN2", 0.6931471805599453},   {"M_LN10", 2.302585092994046},   {"M_PI", 3.141592653589793},
    {"M_PI_2", 1.5707963267948966},  {"M_PI_4", 0.7853981633974483},  {"M_1_PI", 0.3183098861837907},
    {"M_2_PI", 0.6366197723675814},  {"M_2_SQRTPI", 1.1283791670955126}, {"M_SQRT2", 1.4142135623730951},
    {"M_SQRT1_2", 0.7071067811865476},
};

const char *const kArgTypeMsg = "Function arguments(%d) data type is incorrect '%s'.";

void arg_type_error(int pos, const char *name)
{
    eci_error_set(nullptr, 0, 149007, 0, kArgTypeMsg, nullptr, 0, pos, name);
}

bool is_number(const ecival_t *v)
{
    return v->type == ECI_EXP_T_INT || v->type == ECI_EXP_T_UINT || v->type == ECI_EXP_T_DOUBLE;
}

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

double floor_ceil(double x, bool up)
{
    // From 2^52 on every double is an integer already.
    if (fabs(x) >= 4503599627370496.0) return x;
    return up ? ceil(x) : floor(x);
}

int run_math(const ecifunc_t *f, ecival_t **a, ecival_t *res)
{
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
    double y = f->amax > 1 ? as_double(a[1]) : 0.0;
    double r;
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
    case 22: r = x >= 0 ? floor(x + 0.5) : ceil(x - 0.5); break;
    case 24: r = sin(x); break;
    case 25: r = sinh(x); break;
    case 26: r = sqrt(x); break;
    case 31: r = tan(x); break;
    default: r = tanh(x); break;
    }
    set_double(res, r);
    return 0;
}

} // namespace

extern "C" {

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
    if (f->kind == kAggregate) return -1; // computed by the SQL query, unreachable here
    if (f->kind == kMath) {
        for (int i = 0; i < argc; i++)
            if (!is_number(args[i]) && args[i]->type != ECI_EXP_T_NULL) {
                arg_type_error(i + 1, f->name);
                return -1;
            }
        return run_math(f, args, res);
    }
    if (f->num == 15) { // IF
        if ((args[0]->flags & ECI_EXP_F_TRUTH) == 0) {
            exp_fail(149008);
            return -1;
        }
        for (int i = 1; i < 3; i++)
            if ((args[i]->flags & ECI_EXP_F_TRUTH) != 0) {
                arg_type_error(i + 1, f->name);
                return -1;
            }
        *res = args[0]->w.i == 1 ? *args[1] : *args[2];
        res->flags |= ECI_EXP_F_CALC;
        res->origin = nullptr;
        return 0;
    }
    // The time formatting functions come with the engine's time-series
    // library entry; until then their arguments are refused.
    for (int i = 0; i < argc; i++)
        if (f->akind[i] == kNum ? !is_number(args[i]) : args[i]->type != ECI_EXP_T_TEXT) {
            arg_type_error(i + 1, f->name);
            return -1;
        }
    arg_type_error(1, f->name);
    return -1;
}

} // extern "C"
