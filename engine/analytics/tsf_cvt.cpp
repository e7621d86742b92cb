/*
 * tsf_cvt.cpp - series conversions: standardising a series and lagged
 * (log) differences, each with its inverse.
 */
#include <math.h>

#include "tsf_cvt.h"
#include "tsf_int.h"

namespace {

// Standardises x into out. The deviation is taken from the squared
// deviations about the mean, not from sum x^2 / n - m^2: the two agree in
// exact arithmetic, but the second loses every digit of a small spread
// riding on a large level (values near 1e8 with a spread of 1), which is
// the common case of a sensor block. The sum of squares is still formed to
// report overflow.
template <typename T>
int standardise(const T *x, int n, T *out, T *mean, T *dev)
{
    if (x == nullptr || out == nullptr || n < 1) return TSF_CVT_ARG;
    double sum = 0, sumsq = 0;
    for (int i = 0; i < n; i++) {
        sum += x[i];
        sumsq += (double)x[i] * x[i];
    }
    if (isinf(sum) || isinf(sumsq)) return TSF_CVT_INFINITE;
    if (isnan(sum) || isnan(sumsq)) return TSF_CVT_NAN;
    const double m = sum / n;
    double ss = 0;
    for (int i = 0; i < n; i++) ss += (x[i] - m) * (x[i] - m);
    const double var = ss / n;
    if (!(var > 0)) return TSF_CVT_NOVAR;
    const double s = sqrt(var);
    for (int i = 0; i < n; i++) out[i] = (T)((x[i] - m) / s);
    if (mean != nullptr) *mean = (T)m;
    if (dev != nullptr) *dev = (T)s;
    return 0;
}

}  // namespace

extern "C" {

int tsf_cvt_std(const double *x, int n, double *out, double *mean, double *dev)
{
    return standardise(x, n, out, mean, dev);
}

int tsf_cvt_stdfl(const float *x, int n, float *out, float *mean, float *dev)
{
    return standardise(x, n, out, mean, dev);
}

int tsf_cvt_std_restore(const double *src, int n, double *dst, double mean, double dev)
{
    if (src == nullptr || dst == nullptr || n < 1) return TSF_CVT_ARG;
    for (int i = 0; i < n; i++) dst[i] = src[i] * dev + mean;
    return 0;
}

int tsf_cvt_logdiff(const double *src, int n, int log_, int lag, double *dst)
{
    if (src == nullptr || dst == nullptr || n < 1) return TSF_CVT_ARG;
    if (lag < 1) {
        if (log_)
            for (int i = 0; i < n; i++) dst[i] = log(src[i]);
        else if (dst != src)
            memcpy(dst, src, sizeof(double) * n);
        return 0;
    }
    // From the end, so that dst may be src. A lag of n or more leaves
    // nothing to difference: n NaN, not lag.
    const int head = lag < n ? lag : n;
    for (int i = n - 1; i >= head; i--) dst[i] = log_ ? log(src[i]) - log(src[i - lag]) : src[i] - src[i - lag];
    for (int i = 0; i < head; i++) dst[i] = tsf::nan_result();
    return 0;
}

int tsf_cvt_logdiff_restore(const double *diff, int n, int log_, int lag, const double *head, double *dst)
{
    if (diff == nullptr || dst == nullptr || n < 1 || (lag >= 1 && head == nullptr)) return TSF_CVT_ARG;
    if (lag < 1) {
        for (int i = 0; i < n; i++) dst[i] = log_ ? exp(diff[i]) : diff[i];
        return 0;
    }
    const int known = lag < n ? lag : n;
    for (int i = 0; i < known; i++) dst[i] = log_ ? log(head[i]) : head[i];
    for (int i = known; i < n; i++) dst[i] = diff[i] + dst[i - lag];
    if (log_)
        for (int i = 0; i < n; i++) dst[i] = exp(dst[i]);
    return 0;
}

}  // extern "C"
