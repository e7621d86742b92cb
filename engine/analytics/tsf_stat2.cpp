/*
 * tsf_stat2.cpp - running window statistics: accumulation per value, the
 * completion of the basic record, the order and moment statistics of the
 * window buffer, and the confidence interval of the mean.
 *
 * Accumulation runs for every inserted sample: constant time, no
 * allocation. The extended records cost one sort or one pass over the
 * caller's buffer and allocate nothing.
 */
#include <math.h>
#include <stdlib.h>

#include <stddef.h>
#include <type_traits>

#include "eci_flt.h"
#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_math.h"
#include "tsf_rts.h"

// The window statistics record of the time-series interface embeds these
// records as they stand.
static_assert(std::is_standard_layout<tsf_rts_param_t>::value && sizeof(tsf_rts_param_t) == 16, "tsf_rts_param_t");
static_assert(std::is_standard_layout<tsf_rts_basic_t>::value && sizeof(tsf_rts_basic_t) == 112 &&
                  offsetof(tsf_rts_basic_t, sum) == 8 && offsetof(tsf_rts_basic_t, cv) == 104,
              "tsf_rts_basic_t");
static_assert(std::is_standard_layout<tsf_rts_ex1_t>::value && sizeof(tsf_rts_ex1_t) == 64 &&
                  offsetof(tsf_rts_ex1_t, mode) == 48 && offsetof(tsf_rts_ex1_t, mcnt) == 56,
              "tsf_rts_ex1_t");
static_assert(std::is_standard_layout<tsf_rts_ex2_t>::value && sizeof(tsf_rts_ex2_t) == 40 &&
                  offsetof(tsf_rts_ex2_t, skew) == 32,
              "tsf_rts_ex2_t");
static_assert(std::is_standard_layout<tsf_rts_ci_t>::value && sizeof(tsf_rts_ci_t) == 64 &&
                  offsetof(tsf_rts_ci_t, upper) == 56,
              "tsf_rts_ci_t");

extern "C" {

// level is a confidence level here: 0.95 asks for a 95 % interval in tsf_rts_ci_calc.
void tsf_rts_set_defpar(tsf_rts_param_t *param)
{
    if (param == nullptr) return;
    param->level = 0.95;
    param->test_mean = 0;
}

int tsf_rts_basic_acc(tsf_rts_basic_t *b, const tsf_rts_param_t *, double value)
{
    // A count of 0 is all a caller needs to start a window. The clearing wipes stale derived
    // fields, and the first value seeds both extremes, since a zero minimum would be wrong for a
    // window of positive values.
    if (b->count == 0) {
        memset(b, 0, sizeof *b);
        b->sum = value;
        b->sumsq = value * value;
        b->min = b->max = value;
        b->count = 1;
        return 0;
    }
    b->sum += value;
    b->sumsq += value * value;
    if (value > b->max) b->max = value;
    if (value < b->min) b->min = value;
    b->count++;
    return 0;
}

// Light completion for callers that need only range and mean; an empty window leaves both fields
// as they were.
int tsf_rts_extract_calc(tsf_rts_basic_t *b)
{
    if (b->count > 0) {
        b->range = b->max - b->min;
        b->mean = b->sum / b->count;
    }
    return 0;
}

// Derives everything from count, sum, sumsq, min and max and changes none of them, so accumulation
// can go on afterwards and this can run again. For 2, 4, 9: sumsqd 26, var 8.67, uvar 13, stder
// 2.08, cv 0.72.
int tsf_rts_basic_calc(tsf_rts_basic_t *b)
{
    if (b->count <= 0) return 0;
    double n = b->count;
    b->range = b->max - b->min;
    b->sumsqd = b->sumsq - b->sum * b->sum / n;
    b->mean = b->sum / n;
    b->var = b->sumsq / n - b->mean * b->mean;
    b->stdev = sqrt(b->var);
    // A single sample has no spread estimate with divisor n - 1; NaN marks the four fields that
    // depend on it.
    if (b->count == 1) {
        b->uvar = b->ustdev = b->stder = b->cv = tsf::nan_result();
        return 0;
    }
    b->uvar = (b->sumsq - n * b->mean * b->mean) / (n - 1);
    b->ustdev = sqrt(b->uvar);
    b->stder = b->ustdev / sqrt(n);
    b->cv = b->ustdev / b->mean;
    return 0;
}

// Sorts the caller's buffer in place, so anything that depends on arrival order must read v before
// this call. v must hold b->count values.
int tsf_rts_ex1_calc(double *v, const tsf_rts_basic_t *b, tsf_rts_ex1_t *e, const tsf_rts_param_t *)
{
    const double nan = tsf::nan_result();
    e->median = e->quart_min = e->quart_1 = e->quart_2 = e->quart_3 = e->quart_max = e->mode = nan;
    e->mcnt = 0;
    int n = b->count;
    // Windows of fewer than two values leave v unsorted and report NaN with mcnt 0.
    if (n < 2) return 0;
    qsort(v, (size_t)n, sizeof(double), dblcmp);
    e->median = (n & 1) ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
    if (n > 4) {
        e->quart_min = v[0];
        e->quart_2 = e->median;
        e->quart_max = v[n - 1];
        tsf::quartiles(v, n, &e->quart_1, &e->quart_3);
    }
    // Runs of values within the tolerance of the run's first value; a
    // later run must be strictly longer, so ties go to the smallest value.
    int best = 0;
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && eci_flt_cmp_double(v[j], v[i]) == 0) j++;
        // best starts at 0, so a run of one counts: when no two values match, the mode is the
        // smallest value and mcnt is 1. order_stats in tsf_stat1.cpp reports no mode for such
        // data.
        if (j - i > best) {
            best = j - i;
            e->mode = v[i];
        }
        i = j;
    }
    e->mcnt = best;
    return 0;
}

// Takes mean and ustdev from b, so tsf_rts_basic_calc must have run on it; tsf_rts_extract_calc
// does not set ustdev. The order of v does not matter, so this may run before or after
// tsf_rts_ex1_calc.
int tsf_rts_ex2_calc(const double *v, const tsf_rts_basic_t *b, tsf_rts_ex2_t *e, const tsf_rts_param_t *)
{
    const double nan = tsf::nan_result();
    e->mdev = e->hmean = e->gmean = e->kurt = e->skew = nan;
    int n = b->count;
    if (n < 2) return 0;
    double m = b->mean, absdev = 0, sum3 = 0, sum4 = 0, sumlog = 0;
    tsf::RecipSum recip;
    for (int i = 0; i < n; i++) {
        double d = v[i] - m;
        absdev += fabs(d);
        sum3 += d * d * d;
        sum4 += d * d * d * d;
        sumlog += log(v[i]);
        recip.add(v[i]);
    }
    e->mdev = absdev / n;
    e->gmean = exp(sumlog / n);
    e->hmean = recip.hmean(n);
    // Same minimum of four values as tsf_stat_kurt and tsf_stat_skew; below it both stay NaN.
    if (n > 3) tsf::kurt_skew(n, sum4, sum3, b->ustdev, &e->kurt, &e->skew);
    return 0;
}

// level is the confidence level. The two-sided quantile leaves half the remainder in each tail:
// 0.95 becomes 0.025 + 0.95 = 0.975. Taking -fabs(t) makes p_one a tail probability whatever the
// sign of t. With n = 3, mean 5 and ustdev 3.606, t_two is 4.303, half_width 8.96 and the interval
// -3.96 to 13.96. Nothing is checked here; the caller ensures n > 1.
int tsf_stat_ttest_intest_int(int n, int df, double *t, double *t_one, double *t_two, double *p_one, double mean,
                              double ustdev, double stder, double level, double test_mean, double *p_two,
                              double *half_width, double *lower, double *upper)
{
    *t_one = tsf_math_stdtri(df, level);
    *t_two = tsf_math_stdtri(df, (1 - level) * 0.5 + level);
    *t = (mean - test_mean) / stder;
    *p_one = tsf_math_stdtr(df, -fabs(*t));
    *p_two = 2 * *p_one;
    *half_width = ustdev * *t_two / sqrt((double)n);
    *lower = mean - *half_width;
    *upper = mean + *half_width;
    return 0;
}

int tsf_rts_ci_calc(const tsf_rts_basic_t *b, tsf_rts_ci_t *ci, const tsf_rts_param_t *param)
{
    const double nan = tsf::nan_result();
    ci->t = ci->t_one = ci->t_two = ci->p_one = ci->p_two = ci->half_width = ci->lower = ci->upper = nan;
    // Returns with all fields NaN before param is read. Larger windows need b completed by
    // tsf_rts_basic_calc, as mean, ustdev and stder come from it.
    if (b->count <= 1) return 0;
    return tsf_stat_ttest_intest_int(b->count, b->count - 1, &ci->t, &ci->t_one, &ci->t_two, &ci->p_one, b->mean,
                                     b->ustdev, b->stder, param->level, param->test_mean, &ci->p_two,
                                     &ci->half_width, &ci->lower, &ci->upper);
}

}  // extern "C"
