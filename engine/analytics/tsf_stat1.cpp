/*
 * tsf_stat1.cpp - one-shot descriptive statistics of an array of doubles:
 * the single-value operations and the combined record.
 */
#include <float.h>
#include <math.h>

#include <stddef.h>
#include <type_traits>

#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_matx.h"
#include "tsf_stat.h"

// Descriptive statistics of a caller's array of doubles, offered both as single values and as one
// allocated record. The single-value functions validate their arguments, compute through the small
// helpers below, write the result through out and return 0, or record a code with tsf::fail and
// return -1. Several build on one another: the range on the extremes, the standard error on the
// unbiased deviation. tsf_stat_get_basic gathers the same figures in one record and adds shape or
// order statistics when flags ask for them; its caller releases the record with
// tsf_stat_free_basic. The assertions pin the layouts of the parameter and result records.
static_assert(std::is_standard_layout<tsf_stat_param_t>::value && sizeof(tsf_stat_param_t) == 24,
              "tsf_stat_param_t layout");
static_assert(offsetof(tsf_stat_param_t, level) == 8 && offsetof(tsf_stat_param_t, test_mean) == 16,
              "tsf_stat_param_t offsets");
static_assert(std::is_standard_layout<tsf_stat_basic_t>::value && sizeof(tsf_stat_basic_t) == 224,
              "tsf_stat_basic_t layout");
static_assert(offsetof(tsf_stat_basic_t, mean) == 8 && offsetof(tsf_stat_basic_t, modes) == 72 &&
                  offsetof(tsf_stat_basic_t, mcnt) == 88 && offsetof(tsf_stat_basic_t, quart_min) == 96 &&
                  offsetof(tsf_stat_basic_t, sumsq) == 136 && offsetof(tsf_stat_basic_t, skew) == 216,
              "tsf_stat_basic_t offsets");

namespace {

constexpr int kDefaultModes = 10;
// Caps the modes buffer at 1000 doubles, or 8000 bytes, whatever mode_limit asks for.
constexpr int kMaxModes = 1000;

// The common checks: null pointers record `bad_ptr`, a count below `min_n`
// records `few`.
bool check(const void *x, const void *out, int n, int min_n, int few)
{
    // Pointers are tested before the count, so a null pointer with n = 0 records TSF_ERR_STAT_ARG
    // whatever few is.
    if (x == nullptr || out == nullptr) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return false;
    }
    if (n < min_n) {
        tsf::fail(few);
        return false;
    }
    return true;
}

// Moves the mean by (x[i] - m) / (i + 1) at each value, so no total is formed that could overflow
// where the mean itself would not. For 2, 4, 9 it goes 2, 3, 5. Needs n >= 1 to mean anything; an
// empty array gives 0.
double running_mean(const double *x, int n)
{
    double m = 0;
    for (int i = 0; i < n; i++) m += (x[i] - m) / (i + 1);
    return m;
}

double plain_sum(const double *x, int n)
{
    double s = 0;
    for (int i = 0; i < n; i++) s += x[i];
    return s;
}

double sum_squares(const double *x, int n)
{
    double s = 0;
    for (int i = 0; i < n; i++) s += x[i] * x[i];
    return s;
}

// Uses sum of squares minus n * mean^2, divided by n - 1, so n must be at least 2. For 2, 4, 9:
// (101 - 3 * 25) / 2 = 13.
double unbiased_var(const double *x, int n)
{
    double mean = plain_sum(x, n) / n;
    return (sum_squares(x, n) - n * mean * mean) / (n - 1);
}

// Sum of (x - m)^power with the running mean m.
double central_sum(const double *x, int n, double power)
{
    // Callers pass the whole powers 3 and 4, for which pow accepts the negative deviations.
    double m = running_mean(x, n), s = 0;
    for (int i = 0; i < n; i++) s += pow(x[i] - m, power);
    return s;
}

// Median, quartiles and modes of the record from a sorted copy of the
// values. False after recording the failure.
bool order_stats(tsf_stat_basic_t *r, const double *x, int n, int limit)
{
    tsf_matx_t *m = tsf_matx_allocset(x, n, 1, 0);
    if (m == nullptr || tsf_matx_sort(m, m) == nullptr) {
        tsf_matx_free(m);
        return false;
    }
    const double *v = m->data;
    // For n = 5 this is v[2]; for n = 4 it is the midpoint of v[1] and v[2].
    r->median = (n & 1) ? v[n / 2] : (v[n / 2] + v[n / 2 - 1]) * 0.5;
    // With four values or fewer the quartile fields keep the NaN that tsf_stat_get_basic stored
    // before the call.
    if (n > 4) {
        r->quart_min = v[0];
        r->quart_2 = r->median;
        r->quart_max = v[n - 1];
        tsf::quartiles(v, n, &r->quart_1, &r->quart_3);
    }
    // The buffer has limit slots even when n is smaller; slots from modes_stored on stay NaN.
    r->modes = static_cast<double *>(tsf::mem_alloc((uint64_t)limit * sizeof(double)));
    if (r->modes == nullptr) {
        tsf_matx_free(m);
        tsf::fail(TSF_ERR_MEMORY);
        return false;
    }
    for (int i = 0; i < limit; i++) r->modes[i] = tsf::nan_result();
    // Longest run of exactly equal neighbours, counting runs of two or more.
    int longest = 0;
    // Each step jumps a whole run. Because j starts at i + 1, the scan also advances over a NaN,
    // which equals nothing, itself included.
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && v[j] == v[i]) j++;
        if (j - i >= 2 && j - i > longest) longest = j - i;
        i = j;
    }
    // A second pass is needed because the longest length is known only after the first. For 1, 1,
    // 2, 3, 3 the length is 2 and the modes are 1 and 3. With all values distinct, longest stays 0
    // and no mode is reported.
    if (longest > 0) {
        for (int i = 0; i < n;) {
            int j = i + 1;
            while (j < n && v[j] == v[i]) j++;
            if (j - i == longest) {
                r->modes_found++;
                // modes_found keeps counting past the limit while modes_stored stops, so a
                // difference between them shows that the list was cut.
                if (r->modes_stored < limit) r->modes[r->modes_stored++] = v[i];
            }
            i = j;
        }
    }
    r->mcnt = longest;
    tsf_matx_free(m);
    return true;
}

}  // namespace

extern "C" {

int tsf_stat_max(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_DATA)) return -1;
    double r = x[0];
    for (int i = 1; i < n; i++)
        if (x[i] > r) r = x[i];
    *out = r;
    return 0;
}

int tsf_stat_min(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_DATA)) return -1;
    double r = x[0];
    for (int i = 1; i < n; i++)
        if (x[i] < r) r = x[i];
    *out = r;
    return 0;
}

// The extremes go to locals, so neither call sees out; it is tested afterwards. A bad x or n is
// therefore reported ahead of a null out.
int tsf_stat_rng(const double *x, int n, double *out)
{
    double hi, lo;
    if (tsf_stat_max(x, n, &hi) != 0) return -1;
    if (tsf_stat_min(x, n, &lo) != 0) return -1;
    if (out == nullptr) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    *out = hi - lo;
    return 0;
}

int tsf_stat_sum(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_DATA)) return -1;
    *out = plain_sum(x, n);
    return 0;
}

int tsf_stat_sumsq(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_DATA)) return -1;
    *out = sum_squares(x, n);
    return 0;
}

// Gets the squared deviations from the mean without a second pass: for 2, 4, 9, 101 - 15 * 15 / 3
// = 26.
int tsf_stat_sumsqd(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_DATA)) return -1;
    double s = plain_sum(x, n);
    *out = sum_squares(x, n) - s * s / n;
    return 0;
}

int tsf_stat_sumpr(const double *x, const double *y, int n, double *out)
{
    // check knows nothing of y. When y is null the test short-circuits, so only one failure is
    // recorded.
    if (y == nullptr || !check(x, out, n, 1, TSF_ERR_STAT_DATA)) {
        if (y == nullptr) tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    double s = 0;
    for (int i = 0; i < n; i++) s += x[i] * y[i];
    *out = s;
    return 0;
}

int tsf_stat_avg(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_DATA)) return -1;
    *out = plain_sum(x, n) / n;
    return 0;
}

// Same quantity as tsf_stat_avg, but through the running mean instead of a total, and a count
// below 1 records TSF_ERR_STAT_ARG instead of TSF_ERR_STAT_DATA.
int tsf_stat_mean(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_ARG)) return -1;
    *out = running_mean(x, n);
    return 0;
}

// Averages logarithms instead of multiplying, which keeps a long product from overflowing: 2 and 8
// give exp(ln 4) = 4. A negative value makes the result NaN.
int tsf_stat_gmean(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_ARG)) return -1;
    double s = 0;
    for (int i = 0; i < n; i++) s += log(x[i]);
    *out = exp(s / n);
    return 0;
}

// Count over the sum of reciprocals: 1 and 4 give 2 / 1.25 = 1.6.
int tsf_stat_hmean(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_ARG)) return -1;
    double h = 0;
    for (int i = 0; i < n; i++) h += 1 / x[i];
    *out = n / h;
    return 0;
}

int tsf_stat_mdev(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_ARG)) return -1;
    double m = running_mean(x, n), s = 0;
    for (int i = 0; i < n; i++) s += fabs(x[i] - m);
    *out = s / n;
    return 0;
}

// Population variance, divided by n: 2, 4, 9 give 101 / 3 - 25 = 8.67, against 13 from
// tsf_stat_uvar.
int tsf_stat_var(const double *x, int n, double *out)
{
    if (!check(x, out, n, 1, TSF_ERR_STAT_ARG)) return -1;
    double mean = plain_sum(x, n) / n;
    *out = sum_squares(x, n) / n - mean * mean;
    return 0;
}

int tsf_stat_uvar(const double *x, int n, double *out)
{
    if (!check(x, out, n, 2, TSF_ERR_STAT_ARG)) return -1;
    *out = unbiased_var(x, n);
    return 0;
}

// Uses *out as the working value: the variance lands there first and its root replaces it. On
// failure *out is left untouched.
int tsf_stat_stdev(const double *x, int n, double *out)
{
    if (tsf_stat_var(x, n, out) != 0) return -1;
    *out = sqrt(*out);
    return 0;
}

int tsf_stat_ustdev(const double *x, int n, double *out)
{
    if (tsf_stat_uvar(x, n, out) != 0) return -1;
    *out = sqrt(*out);
    return 0;
}

// Last link of the chain uvar, ustdev, sterr, all working in *out. The minimum of two values is
// enforced by tsf_stat_uvar.
int tsf_stat_sterr(const double *x, int n, double *out)
{
    if (tsf_stat_ustdev(x, n, out) != 0) return -1;
    *out /= sqrt((double)n);
    return 0;
}

int tsf_stat_kurt(const double *x, int n, double *out)
{
    if (!check(x, out, n, 4, TSF_ERR_STAT_DATA)) return -1;
    double kurt, skew;
    // The third-power sum is passed as 0 because the skew computed from it is discarded;
    // tsf_stat_skew does the reverse.
    tsf::kurt_skew(n, central_sum(x, n, 4), 0, sqrt(unbiased_var(x, n)), &kurt, &skew);
    *out = kurt;
    return 0;
}

int tsf_stat_skew(const double *x, int n, double *out)
{
    if (!check(x, out, n, 4, TSF_ERR_STAT_ARG)) return -1;
    double kurt, skew;
    tsf::kurt_skew(n, 0, central_sum(x, n, 3), sqrt(unbiased_var(x, n)), &kurt, &skew);
    *out = skew;
    return 0;
}

// With flags at 0 neither shape nor order statistics are computed. tsf_stat_get_basic reads only
// flags and mode_limit from this record.
void tsf_stat_set_defpar(tsf_stat_param_t *param)
{
    if (param == nullptr) return;
    param->flags = 0;
    param->mode_limit = kDefaultModes;
    param->level = 0.95;
    param->test_mean = 0;
}

// A null param means no flags and the default mode limit. The returned record owns its modes
// array; any failure returns null with nothing left allocated.
tsf_stat_basic_t *tsf_stat_get_basic(const double *x, int n, const tsf_stat_param_t *param)
{
    if (x == nullptr) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return nullptr;
    }
    if (n < 1) {
        tsf::fail(TSF_ERR_STAT_DATA);
        return nullptr;
    }
    uint32_t flags = param != nullptr ? param->flags : 0;
    int limit = param != nullptr ? param->mode_limit : kDefaultModes;
    // Out-of-range limits are adjusted, not refused: -5 becomes 10 and 5000 becomes 1000.
    if (limit < 1) limit = kDefaultModes;
    if (limit > kMaxModes) limit = kMaxModes;

    // Needed before the main loop, which sums absolute deviations from it.
    double mean = running_mean(x, n);
    auto *r = static_cast<tsf_stat_basic_t *>(tsf::mem_alloc(sizeof(tsf_stat_basic_t)));
    if (r == nullptr) {
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    // order_stats increments modes_found and modes_stored from these zeros, and the failure paths
    // below free the record while modes is still null.
    memset(r, 0, sizeof *r);
    r->count = n;
    r->df = n - 1;
    r->mean = mean;

    double hi = x[0], lo = x[0], sum = 0, sumsq = 0, absdev = 0, sumlog = 0;
    tsf::RecipSum recip;
    for (int i = 0; i < n; i++) {
        // A NaN value turns both extremes into NaN and they stay NaN: a
        // later number must not replace the NaN as if it were the extreme.
        if (!(x[i] <= hi) && !isnan(hi)) hi = x[i];
        if (!(lo <= x[i]) && !isnan(lo)) lo = x[i];
        sum += x[i];
        sumsq += x[i] * x[i];
        absdev += fabs(x[i] - mean);
        recip.add(x[i]);
    }
    for (int i = 0; i < n; i++) sumlog += log(x[i]);

    const double nan = tsf::nan_result();
    r->max = hi;
    r->min = lo;
    r->sum = sum;
    r->range = hi - lo;
    r->gmean = exp(sumlog / n);
    r->hmean = recip.hmean(n);
    r->sumsq = sumsq;
    // mean * n * mean is n times the squared mean, so 2, 4, 9 give 101 - 75 = 26, from which both
    // variances follow.
    r->sumsqd = sumsq - mean * n * mean;
    r->var = r->sumsqd / n;
    r->stdev = sqrt(r->var);
    if (n > 1) {
        r->uvar = r->sumsqd / (n - 1);
        r->ustdev = sqrt(r->uvar);
        r->stder = r->ustdev / sqrt((double)n);
        r->cv = r->ustdev / mean;
    } else {
        // One value has no degrees of freedom, so these are set to NaN instead of dividing by n -
        // 1 = 0.
        r->uvar = r->ustdev = r->stder = r->cv = nan;
    }
    r->mdev = absdev / n;

    r->kurt = r->skew = nan;
    if (flags & TSF_STAT_SHAPE) {
        if (n < 4) {
            // Too few values for the requested shape statistics cost the caller the whole record,
            // not just kurt and skew.
            tsf_stat_free_basic(r);
            tsf::fail(TSF_ERR_STAT_DATA);
            return nullptr;
        }
        double sum4 = 0, sum3 = 0;
        for (int i = 0; i < n; i++) {
            sum4 += pow(x[i] - mean, 4);
            sum3 += pow(x[i] - mean, 3);
        }
        tsf::kurt_skew(n, sum4, sum3, r->ustdev, &r->kurt, &r->skew);
    }

    // Must come before order_stats, which overwrites only what n allows. Without TSF_STAT_ORDER
    // these NaNs stay and modes remains null.
    r->median = r->quart_min = r->quart_1 = r->quart_2 = r->quart_3 = r->quart_max = nan;
    if ((flags & TSF_STAT_ORDER) && !order_stats(r, x, n, limit)) {
        tsf_stat_free_basic(r);
        return nullptr;
    }
    return r;
}

void tsf_stat_free_basic(tsf_stat_basic_t *basic)
{
    if (basic == nullptr) return;
    // The pointer lives inside the record, so the array has to go first.
    tsf::mem_free(basic->modes);
    tsf::mem_free(basic);
}

}  // extern "C"
