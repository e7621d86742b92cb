/*
 * tsf_stat3.cpp - hypothesis tests (F, t, z, chi-square,
 * Kolmogorov-Smirnov), covariance, correlation, least squares and
 * autocorrelation with the Ljung-Box statistic.
 */
#include <float.h>
#include <math.h>

#include <stddef.h>
#include <type_traits>

#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_math.h"
#include "tsf_matx.h"
#include "tsf_stat.h"

// The window statistics embed these records as they stand.
static_assert(std::is_standard_layout<tsf_stat_ftest_t>::value && sizeof(tsf_stat_ftest_t) == 88 &&
                  offsetof(tsf_stat_ftest_t, nx) == 72,
              "tsf_stat_ftest_t");
static_assert(sizeof(tsf_stat_ttest_param_t) == 32 && offsetof(tsf_stat_ttest_param_t, level) == 8,
              "tsf_stat_ttest_param_t");
// t at 8 and nx at 104 leave room for exactly 12 doubles, the count tsf_stat_clear_ttest fills
// with NaN.
static_assert(std::is_standard_layout<tsf_stat_ttest_t>::value && sizeof(tsf_stat_ttest_t) == 112 &&
                  offsetof(tsf_stat_ttest_t, t) == 8 && offsetof(tsf_stat_ttest_t, se) == 96 &&
                  offsetof(tsf_stat_ttest_t, nx) == 104,
              "tsf_stat_ttest_t");
static_assert(sizeof(tsf_stat_ztest_param_t) == 32 && sizeof(tsf_stat_ztest_t) == 40, "z test records");
static_assert(sizeof(tsf_stat_cstest_t) == 24 && offsetof(tsf_stat_cstest_t, chi) == 8, "tsf_stat_cstest_t");
static_assert(sizeof(tsf_stat_kstest_t) == 16, "tsf_stat_kstest_t");
static_assert(sizeof(tsf_stat_corr_t) == 96 && offsetof(tsf_stat_corr_t, mean_x) == 8, "tsf_stat_corr_t");
// From offset 8 to the end are 1216 bytes, or 152 doubles: mean, var and three arrays of 50.
// tsf_stat_clear_autocorr fills them as one block.
static_assert(std::is_standard_layout<tsf_stat_acf_t>::value && sizeof(tsf_stat_acf_t) == 1224 &&
                  offsetof(tsf_stat_acf_t, acf) == 24 && offsetof(tsf_stat_acf_t, pacf) == 824,
              "tsf_stat_acf_t");

namespace {

// Summary of one sample: mean as sum / n, unbiased variance.
struct Sample {
    int n, df;
    double mean, var, sd, se;
};

// Needs n >= 2 because of the n - 1 divisor; the tests that call it refuse smaller samples first.
// For 2, 4, 9: mean 5, var 13, se 2.08.
Sample summarize(const double *x, int n)
{
    double sum = 0, sumsq = 0;
    for (int i = 0; i < n; i++) {
        sum += x[i];
        sumsq += x[i] * x[i];
    }
    Sample s;
    s.n = n;
    s.df = n - 1;
    s.mean = sum / n;
    s.var = (sumsq - n * s.mean * s.mean) / (n - 1);
    s.sd = sqrt(s.var);
    s.se = s.sd / sqrt((double)n);
    return s;
}

// Means, sums of squares and the cross sum of a pair of series.
struct Pair {
    // vx, vy and cov are already divided by n and centred on the means, so they are population
    // moments.
    double mx, my, vx, vy, cov;
};

// One pass gathers the five sums behind every covariance, correlation and regression function
// here. For x = 1, 2, 3 and y = 3, 5, 7: means 2 and 5, vx 0.67, cov 34 / 3 - 10 = 1.33.
Pair pair_moments(const double *x, const double *y, int n)
{
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < n; i++) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        syy += y[i] * y[i];
        sxy += x[i] * y[i];
    }
    Pair p;
    p.mx = sx / n;
    p.my = sy / n;
    p.vx = sxx / n - p.mx * p.mx;
    p.vy = syy / n - p.my * p.my;
    p.cov = sxy / n - p.mx * p.my;
    return p;
}

// Records the code; -1 for the caller to return.
int refuse(int code)
{
    tsf::fail(code);
    return -1;
}

// Writes across neighbouring record members starting at first, so count must match the run of
// consecutive doubles there. Reordering or inserting a member means revisiting the callers'
// counts.
void set_nan(double *first, int count)
{
    for (int i = 0; i < count; i++) first[i] = tsf::nan_result();
}

}  // namespace

extern "C" {

void tsf_stat_set_ftest_defpar(double *level)
{
    // A significance level, unlike the 0.95 confidence level that tsf_rts_set_defpar stores.
    if (level != nullptr) *level = 0.05;
}

void tsf_stat_set_ttest_defpar(tsf_stat_ttest_param_t *p)
{
    if (p == nullptr) return;
    p->type = TSF_TTEST_PAIRED;
    p->level = 0.05;
    p->diff = 0;
    // NaN stands for not supplied: tsf_stat_ttest1 refuses to run until the caller sets a mean.
    p->test_mean = tsf::nan_result();
}

// The two NaNs act differently in tsf_stat_ztest1: a NaN mean is refused, while a NaN sd selects
// the sample's own standard error. That function reads no other field.
void tsf_stat_set_ztest_defpar(tsf_stat_ztest_param_t *p)
{
    if (p == nullptr) return;
    p->type = 1;
    p->level = 0.05;
    p->mean = tsf::nan_result();
    p->sd = tsf::nan_result();
}

void tsf_stat_clear_ftest(tsf_stat_ftest_t *r)
{
    if (r == nullptr) return;
    // f and the eight doubles after it take 72 bytes, which is where nx begins.
    set_nan(&r->f, 9);
    r->nx = r->ny = r->dfx = r->dfy = 0;
}

void tsf_stat_clear_ttest(tsf_stat_ttest_t *r)
{
    if (r == nullptr) return;
    r->df = r->nx = r->ny = 0;
    set_nan(&r->t, 12);
}

void tsf_stat_clear_ztest(tsf_stat_ztest_t *r)
{
    if (r != nullptr) set_nan(&r->z, 5);
}

void tsf_stat_clear_cstest(tsf_stat_cstest_t *r)
{
    if (r == nullptr) return;
    r->df = 0;
    r->chi = r->p = tsf::nan_result();
}

void tsf_stat_clear_kstest(tsf_stat_kstest_t *r)
{
    if (r != nullptr) r->d = r->p = tsf::nan_result();
}

void tsf_stat_clear_corr(tsf_stat_corr_t *r)
{
    if (r == nullptr) return;
    r->n = 0;
    set_nan(&r->mean_x, 11);
}

void tsf_stat_clear_autocorr(tsf_stat_acf_t *r)
{
    if (r == nullptr) return;
    r->count = r->lags = 0;
    set_nan(&r->mean, 2 + 3 * TSF_ACF_MAX_LAGS);
}

int tsf_stat_ftest(const double *x, int nx, const double *y, int ny, const double *level, tsf_stat_ftest_t *r)
{
    if (x == nullptr || y == nullptr || level == nullptr || r == nullptr || nx < 2 || ny < 2) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    Sample a = summarize(x, nx), b = summarize(y, ny);
    // x is always the numerator, so f exceeds 1 when x varies more than y.
    r->f = a.var / b.var;
    r->p = tsf_math_fdtr(a.df, b.df, fmin(r->f, 1 / r->f));
    r->crit = tsf_math_fdtri(a.df, b.df, a.var > b.var ? *level : 1 - *level);
    r->mean_x = a.mean;
    r->mean_y = b.mean;
    r->var_x = a.var;
    r->var_y = b.var;
    r->se_x = a.se;
    r->se_y = b.se;
    r->nx = nx;
    r->ny = ny;
    r->dfx = a.df;
    r->dfy = b.df;
    return 0;
}

// Fields that the chosen variant does not compute keep what they held, such as pvar outside the
// pooled test and corr outside the paired one. Calling tsf_stat_clear_ttest beforehand makes them
// NaN.
int tsf_stat_ttest(const double *x, int nx, const double *y, int ny, const tsf_stat_ttest_param_t *param,
                   tsf_stat_ttest_t *r)
{
    if (x == nullptr || y == nullptr || param == nullptr || r == nullptr || nx < 2 || ny < 2) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    // Any type other than pooled or separate is treated as paired, and pairing needs equal counts.
    bool paired = param->type != TSF_TTEST_POOLED && param->type != TSF_TTEST_SEPARATE;
    if (paired && nx != ny) {
        tsf::fail(TSF_ERR_STAT_COUNT);
        return -1;
    }
    Sample a = summarize(x, nx), b = summarize(y, ny);
    double d0 = param->diff;
    if (param->type == TSF_TTEST_POOLED) {
        r->df = a.df + b.df;
        // Each variance is weighted by its degrees of freedom: variances 13 and 10 with 2 and 4
        // degrees give (26 + 40) / 6 = 11.
        r->pvar = (a.df * a.var + b.df * b.var) / r->df;
        r->t = (a.mean - b.mean - d0) / sqrt(r->pvar * (1.0 / nx + 1.0 / ny));
    } else if (param->type == TSF_TTEST_SEPARATE) {
        // The pooled degrees of freedom, not the Welch-Satterthwaite ones.
        r->df = a.df + b.df;
        r->t = (a.mean - b.mean - d0) / sqrt(a.var / nx + b.var / ny);
    } else {
        // The paired test is a one-sample test of the differences. For x = 5, 7, 9 and y = 4, 5, 6
        // they are 1, 2, 3, with mean 2 and standard error 0.577, so t is 3.46 when diff is 0. If
        // the allocation fails, r has not been written yet.
        auto *d = static_cast<double *>(tsf::mem_alloc((uint64_t)nx * sizeof(double)));
        if (d == nullptr) {
            tsf::fail(TSF_ERR_MEMORY);
            return -1;
        }
        for (int i = 0; i < nx; i++) d[i] = x[i] - y[i];
        Sample s = summarize(d, nx);
        tsf::mem_free(d);
        r->df = nx - 1;
        r->t = (s.mean - d0) / s.se;
    }
    // The negative argument selects the lower tail, so swapping x and y does not change the
    // p-values when diff is 0.
    r->p_one = tsf_math_stdtr(r->df, -fabs(r->t));
    r->p_two = 2 * r->p_one;
    r->t_one = fabs(tsf_math_stdtri(r->df, param->level));
    // Half the level goes to each tail, 0.025 for 0.05. That quantile is negative, and fabs turns
    // it into a critical value to compare with |t|.
    r->t_two = fabs(tsf_math_stdtri(r->df, param->level / 2));
    // tsf_stat_corr writes nothing when either series has zero deviation, so corr then keeps its
    // earlier content.
    if (paired) tsf_stat_corr(x, y, nx, &r->corr);
    r->mean_x = a.mean;
    r->mean_y = b.mean;
    r->var_x = a.var;
    r->var_y = b.var;
    r->nx = nx;
    r->ny = ny;
    return 0;
}

// Compares one sample with param->test_mean. Critical values and the second sample's fields are
// not written.
int tsf_stat_ttest1(const double *x, int n, const tsf_stat_ttest_param_t *param, tsf_stat_ttest_t *r)
{
    if (x == nullptr || param == nullptr || r == nullptr || n < 2) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    if (isnan(param->test_mean)) {
        tsf::fail(TSF_ERR_STAT_MEAN);
        return -1;
    }
    Sample s = summarize(x, n);
    r->df = s.df;
    r->t = (s.mean - param->test_mean) / s.se;
    r->p_one = tsf_math_stdtr(s.df, -fabs(r->t));
    r->p_two = 2 * r->p_one;
    r->mean_x = s.mean;
    r->var_x = s.var;
    r->se = s.se;
    r->nx = n;
    return 0;
}

int tsf_stat_ztest1(const double *x, int n, const tsf_stat_ztest_param_t *param, tsf_stat_ztest_t *r)
{
    if (x == nullptr || param == nullptr || r == nullptr || n < 2) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    if (isnan(param->mean)) {
        tsf::fail(TSF_ERR_STAT_MEAN);
        return -1;
    }
    Sample s = summarize(x, n);
    // A known deviation replaces the sample's: sd = 10 with n = 25 gives a standard error of 2.
    double se = isnan(param->sd) ? s.se : param->sd / sqrt((double)n);
    r->z = (s.mean - param->mean) / se;
    r->p_upper = 1 - tsf_math_ndtr(r->z);
    // Doubles the smaller tail, so the sign of z does not matter: z = -1.96 gives p_upper 0.975
    // and p_two 0.05.
    r->p_two = 2 * fmin(r->p_upper, 1 - r->p_upper);
    r->mean = s.mean;
    r->se = se;
    return 0;
}

int tsf_stat_ztest2(void) { return 0; }

// Tests observed counts against the probabilities in prob, or against equal shares when prob is
// null, in which case m is ignored. r is written only after all checks have passed.
int tsf_stat_cstest(const double *obs, int n, const double *prob, int m, const void *, tsf_stat_cstest_t *r)
{
    if (obs == nullptr || r == nullptr || n < 1) return refuse(TSF_ERR_STAT_ARG);
    // A single category would leave zero degrees of freedom.
    if (n == 1) return refuse(TSF_ERR_STAT_DATA);
    for (int i = 0; i < n; i++)
        if (obs[i] < 0) return refuse(TSF_ERR_STAT_DATA);
    if (prob != nullptr) {
        if (m != n) return refuse(TSF_ERR_STAT_COUNT);
        double sum = 0;
        for (int i = 0; i < m; i++) {
            if (prob[i] < 0) return refuse(TSF_ERR_STAT_NEGP);
            sum += prob[i];
        }
        // Written as a negated <= so that a NaN probability, which slips past the test for
        // negatives, is refused here through the sum.
        if (!(fabs(sum - 1) <= 0x1p-52)) return refuse(TSF_ERR_STAT_BADP);
    } else {
        m = n;
    }
    double total = 0;
    for (int i = 0; i < n; i++) total += obs[i];
    double chi = 0;
    for (int i = 0; i < m; i++) {
        // Probabilities are scaled to expected counts. Observed 10, 20, 30 without prob expect 20
        // each, so chi is 5 + 0 + 5 = 10 with 2 degrees of freedom.
        double e = (prob != nullptr ? prob[i] : 1.0 / n) * total;
        chi += (obs[i] - e) * (obs[i] - e) / e;
    }
    r->df = m - 1;
    r->chi = chi;
    r->p = tsf_math_chdtrc(r->df, chi);
    return 0;
}

// Tests a contingency table for independence of rows and columns. The expected cell is row sum
// times column sum over the total: for rows 10, 20 and 30, 40 the expected counts are 12, 18, 28
// and 42.
int tsf_stat_cstestm(const tsf_matx_t *t, const void *, tsf_stat_cstest_t *r)
{
    if (t == nullptr || r == nullptr || t->data == nullptr || t->rows < 1 || t->cols < 1) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    int rows = t->rows, cols = t->cols;
    if (rows == 1 || cols == 1) {
        tsf::fail(TSF_ERR_STAT_MATX);
        return -1;
    }
    // The index is 64-bit because rows * cols can exceed the range of int.
    for (int64_t i = 0; i < (int64_t)rows * cols; i++) {
        if (t->data[i] < 0) {
            tsf::fail(TSF_ERR_STAT_NEG);
            return -1;
        }
    }
    // A column of row sums times a row of column sums yields the full rows by cols table in one
    // multiplication. The += below counts on both starting at zero.
    tsf_matx_t *rs = tsf_matx_alloc(rows, 1);
    tsf_matx_t *cs = tsf_matx_alloc(1, cols);
    tsf_matx_t *prod = nullptr, *expect = nullptr;
    double total = 0;
    if (rs != nullptr && cs != nullptr) {
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++) {
                double v = t->data[(int64_t)i * cols + j];
                rs->data[i] += v;
                cs->data[j] += v;
                total += v;
            }
        prod = tsf_matx_mul(rs, cs);
        if (prod != nullptr) expect = tsf_matx_calc2(nullptr, prod, '/', total);
    }
    // Stays -1 unless every matrix was obtained; all paths from here meet at the common release of
    // the four matrices.
    int rc = -1;
    if (expect != nullptr) {
        double a = 0;
        if (rows == 2 && cols == 2) {
            // Yates' continuity correction for 2 x 2 tables. The smallest deviation limits it, so
            // no reduced deviation drops below zero. In the example above each deviation is 2, a
            // stays 0.5 and chi is 0.446.
            a = 0.5;
            for (int i = 0; i < 4; i++) a = fmin(a, fabs(t->data[i] - expect->data[i]));
        }
        double chi = 0;
        for (int64_t i = 0; i < (int64_t)rows * cols; i++) {
            double d = fabs(t->data[i] - expect->data[i]) - a;
            chi += d * d / expect->data[i];
        }
        // Fixed margins leave this many free cells: a 3 x 4 table has 2 * 3 = 6.
        r->df = (rows - 1) * (cols - 1);
        r->chi = chi;
        r->p = tsf_math_chdtrc(r->df, chi);
        rc = 0;
    }
    tsf_matx_free(rs);
    tsf_matx_free(cs);
    tsf_matx_free(prod);
    tsf_matx_free(expect);
    return rc;
}

// Compares the sample with the standard normal distribution, with no parameters for mean or
// deviation; data on another scale must be standardised by the caller.
int tsf_stat_kstest(const double *x, int n, tsf_stat_kstest_t *r)
{
    if (x == nullptr || r == nullptr || n < 1) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    if (n == 1) {
        tsf::fail(TSF_ERR_STAT_DATA);
        return -1;
    }
    tsf_matx_t *m = tsf_matx_allocset(x, n, 1, 0);
    if (m == nullptr || tsf_matx_sort(m, m) == nullptr) {
        tsf_matx_free(m);
        return -1;
    }
    double d = 0;
    for (int i = 1; i <= n; i++) {
        double f = tsf_math_ndtr(m->data[i - 1]);
        // The empirical distribution jumps from (i - 1) / n to i / n at each sorted value, so the
        // gap is measured on both sides of the step. With n = 4, i = 2 and f = 0.6 the gaps are
        // 0.35 and -0.1, and 0.35 counts.
        d = fmax(d, fmax(f - (double)(i - 1) / n, (double)i / n - f));
    }
    tsf_matx_free(m);
    r->d = d;
    // The distance is scaled by sqrt(n) for the limiting distribution: 0.35 with n = 4 becomes
    // 0.7.
    r->p = tsf_math_kolmogorov(d * sqrt((double)n));
    return 0;
}

int tsf_stat_covar(const double *x, const double *y, int n, double *out)
{
    if (x == nullptr || y == nullptr || out == nullptr || n < 1) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    *out = pair_moments(x, y, n).cov;
    return 0;
}

int tsf_stat_corr(const double *x, const double *y, int n, double *out)
{
    if (x == nullptr || y == nullptr || out == nullptr || n < 1) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    Pair p = pair_moments(x, y, n);
    double dd = sqrt(p.vx) * sqrt(p.vy);
    // With a constant series the correlation is undefined: *out is left as it was and the return
    // is still 0. A caller that must notice this presets *out.
    if (dd != 0) *out = p.cov / dd;
    return 0;
}

// Fits y = slope * x + intercept through the point of means. For x = 1, 2, 3 and y = 3, 5, 7 the
// slope is 1.33 / 0.67 = 2 and the intercept 5 - 2 * 2 = 1.
int tsf_stat_lsm(const double *x, const double *y, int n, double *slope, double *intercept)
{
    if (x == nullptr || y == nullptr || slope == nullptr || intercept == nullptr || n < 1) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    Pair p = pair_moments(x, y, n);
    *slope = p.cov / p.vx;
    *intercept = p.my - p.mx * *slope;
    return 0;
}

int tsf_stat_get_corr(const double *x, const double *y, int n, tsf_stat_corr_t *r)
{
    if (x == nullptr || y == nullptr || r == nullptr || n < 1) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    memset(r, 0, sizeof *r);
    Pair p = pair_moments(x, y, n);
    r->n = n;
    r->mean_x = p.mx;
    r->mean_y = p.my;
    r->var_x = p.vx;
    r->var_y = p.vy;
    r->dev_x = sqrt(p.vx);
    r->dev_y = sqrt(p.vy);
    r->covar = p.cov;
    double dd = r->dev_x * r->dev_y;
    // A zero deviation stores 0 here, where tsf_stat_corr leaves its output alone.
    r->r = dd != 0 ? p.cov / dd : 0;
    r->r2 = r->r * r->r;
    r->slope = p.cov / p.vx;
    r->intercept = p.my - p.mx * r->slope;
    return 0;
}

// Averages raw products without removing the mean. out needs lags + 1 slots, since lag 0 is
// included and k runs up to lags.
int tsf_stat_autocorr(const double *x, int n, int lags, double *out)
{
    // Lags from n on would average over no products at all.
    if (x == nullptr || out == nullptr || n < 1 || lags < 1 || lags >= n) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    for (int k = 0; k <= lags; k++) {
        double s = 0;
        for (int i = 0; i < n - k; i++) s += x[i] * x[i + k];
        // Divides by the number of products, not by n: 1, 2, 3 at lag 1 give (2 + 6) / 2 = 4.
        out[k] = s / (n - k);
    }
    return 0;
}

// Fills lags entries, for lags 0 to lags - 1, in acf and in acov and pacf when given. mean, var,
// acov and pacf may each be null.
int tsf_stat_acf(const double *x, int n, int lags, double *acf, double *acov, double *pacf, double *mean,
                 double *var)
{
    if (x == nullptr || acf == nullptr || n < 1 || lags < 1) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    double m = 0;
    for (int i = 0; i < n; i++) m += (x[i] - m) / (i + 1);
    double v = 0;
    for (int i = 0; i < n; i++) v += (x[i] - m) * (x[i] - m) / n;
    for (int k = 0; k < lags; k++) {
        // The running mean of n terms whose first k are zero: the sum of
        // the n - k products divided by n.
        double c = 0;
        // For n = 3 and k = 1 the divisors are 2 and 3: p0 / 2 first, then (p0 + p1) / 3. For k >=
        // n the loop does not run and the covariance is 0.
        for (int i = 0; k < n && i < n - k; i++) c += ((x[i] - m) * (x[i + k] - m) - c) / (k + 1 + i);
        if (acov != nullptr) acov[k] = c;
        // At lag 0 the covariance equals v, so acf[0] is 1 up to rounding. A constant series has v
        // = 0 and gives NaN.
        acf[k] = c / v;
    }
    if (mean != nullptr) *mean = m;
    if (var != nullptr) *var = v;
    if (pacf == nullptr) return 0;

    // Durbin-Levinson: row k of phi holds the coefficients of order k.
    int w = lags + 1;
    // The cast comes first so that w * w is computed in 64 bits. Rows and columns are indexed from
    // 1, and row 0 stays unused.
    auto *phi = static_cast<double *>(tsf::mem_alloc((uint64_t)w * w * sizeof(double)));
    if (phi == nullptr) {
        // The correlations stand, but the caller must not take whatever the
        // partial array held before for a result.
        for (int k = 0; k < lags; k++) pacf[k] = tsf::nan_result();
        tsf::fail(TSF_ERR_MEMORY);
        return -1;
    }
    pacf[0] = 1;
    if (lags >= 2) {
        // At order 1 nothing lies between the two values, so partial and plain correlation agree.
        // This row seeds the recursion.
        phi[1 * w + 1] = pacf[1] = acf[1];
        for (int k = 2; k < lags; k++) {
            double num = acf[k], den = 1;
            for (int j = 1; j < k; j++) {
                num -= phi[(k - 1) * w + j] * acf[k - j];
                den -= phi[(k - 1) * w + j] * acf[j];
            }
            // The part of acf[k] that order k - 1 does not explain, over the variance it leaves.
            // With acf[1] = 0.5 and acf[2] = 0.4: (0.4 - 0.25) / (1 - 0.25) = 0.2.
            double pkk = num / den;
            phi[k * w + k] = pacf[k] = pkk;
            // Reads row k - 1 from both ends, so the new coefficients go to a row of their own;
            // updating in place would overwrite values still needed. In the example phi(2,1) = 0.5
            // - 0.2 * 0.5 = 0.4.
            for (int j = 1; j < k; j++) phi[k * w + j] = phi[(k - 1) * w + j] - pkk * phi[(k - 1) * w + k - j];
        }
    }
    tsf::mem_free(phi);
    return 0;
}

int tsf_stat_get_acf(const double *x, int n, int lags, tsf_stat_acf_t *r)
{
    // The record has room for TSF_ACF_MAX_LAGS lags and no more.
    if (x == nullptr || r == nullptr || n < 1 || lags < 1 || lags > TSF_ACF_MAX_LAGS) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    r->count = n;
    r->lags = lags;
    // A -1 from here can mean that only the partial correlations failed; acf, acov, mean and var
    // are then already filled.
    return tsf_stat_acf(x, n, lags, r->acf, r->acov, r->pacf, &r->mean, &r->var);
}

int tsf_stat_lbtest(int n, int h, const double *acf, int len, double *q, double *p)
{
    // len is the length of acf, and h < len guarantees that acf[h] exists.
    if (acf == nullptr || q == nullptr || p == nullptr || n < 1 || h < 1 || h >= len) {
        tsf::fail(TSF_ERR_STAT_ARG);
        return -1;
    }
    double s = 0;
    // Starts at 1 because lag 0 always correlates fully. With n = 100, h = 1 and acf[1] = 0.2, q
    // is 100 * 102 * 0.04 / 99 = 4.12.
    for (int k = 1; k <= h; k++) s += acf[k] * acf[k] / (n - k);
    *q = (double)n * (n + 2.0) * s;
    *p = tsf_math_chdtr(h, *q);
    return 0;
}

}  // extern "C"
