/*
 * tsf_cvt.h - series conversions and their inverses: standardising and
 * lagged (log) differences.
 *
 * Each returns 0, or TSF_CVT_ARG for n < 1 or a null array, or the codes
 * named below. These return their codes as results and record nothing: the caller
 * decides (the FFT, for one, falls back to the raw block). On failure the
 * output is left untouched.
 */
#ifndef TSF_CVT_H
#define TSF_CVT_H

#ifdef __cplusplus
extern "C" {
#endif

#define TSF_CVT_ARG 118300      /* n < 1 or a null array */
#define TSF_CVT_INFINITE 118301 /* the sum or the sum of squares overflows */
#define TSF_CVT_NAN 118302      /* a sum is NaN (a NaN among the values) */
#define TSF_CVT_NOVAR 118303    /* the variance is not above 0 */

/* out_i = (x_i - m) / s with m the mean and s the population deviation;
 * m and s are also stored through mean and dev when those are not null.
 * out may be x. */
int tsf_cvt_std(const double *x, int n, double *out, double *mean, double *dev);
/* The same for single-precision arrays; sums are accumulated in double. */
int tsf_cvt_stdfl(const float *x, int n, float *out, float *mean, float *dev);
/* dst_i = src_i * dev + mean. */
int tsf_cvt_std_restore(const double *src, int n, double *dst, double mean, double dev);

/* Lagged difference, of logarithms when log is not 0: the first lag
 * outputs are NaN, then dst_i = src_i - src_(i-lag). A lag below 1 copies
 * (or takes logarithms of) the series. dst may be src. */
int tsf_cvt_logdiff(const double *src, int n, int log, int lag, double *dst);
/* The inverse, with head holding the first lag values of the series
 * before differencing (not read for a lag below 1). dst may be diff. */
int tsf_cvt_logdiff_restore(const double *diff, int n, int log, int lag, const double *head, double *dst);

#ifdef __cplusplus
}
#endif

#endif /* TSF_CVT_H */
