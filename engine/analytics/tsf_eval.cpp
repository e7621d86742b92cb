/*
 * tsf_eval.cpp - measures of predictions against actual values: mean
 * squared and absolute errors, their root, and the coefficient of
 * determination.
 */
#include <math.h>

#include "tsf_eval.h"
#include "tsf_int.h"
#include "tsf_stat.h"

namespace {

// Sum of f(p_i - a_i) over the pairs, divided by n; NaN when there is
// nothing to divide.
template <typename F>
double mean_of(const double *a, const double *p, int n, F f)
{
    if (a == nullptr || p == nullptr || n < 1) return tsf::nan_result();
    double sum = 0;
    for (int i = 0; i < n; i++) sum += f(p[i] - a[i]);
    return sum / n;
}

double squared(double d) { return d * d; }

}  // namespace

extern "C" {

double tsf_eval_mean_sq_err(const double *a, const double *p, int n) { return mean_of(a, p, n, squared); }

double tsf_eval_mean_abs_err(const double *a, const double *p, int n)
{
    return mean_of(a, p, n, [](double d) { return fabs(d); });
}

double tsf_eval_root_mean_sq_err(const double *a, const double *p, int n) { return sqrt(mean_of(a, p, n, squared)); }

double tsf_eval_r2(const double *a, const double *p, int n)
{
    double m;
    if (tsf_stat_mean(a, n, &m) != 0 || p == nullptr) return tsf::nan_result();
    double res = 0, tot = 0;
    for (int i = 0; i < n; i++) {
        res += (a[i] - p[i]) * (a[i] - p[i]);
        tot += (a[i] - m) * (a[i] - m);
    }
    return 1 - res / tot;
}

}  // extern "C"
