/*
 * tsf_stat.h - one-shot descriptive statistics of an array of doubles.
 *
 * The single-value operations write one result and return 0, or record a
 * code (TSF_ERR_STAT_ARG for a null pointer, the count code of each) and
 * return -1 without writing. tsf_stat_get_basic computes everything at
 * once into a record the library allocates.
 *
 * The tests, correlation and autocorrelation below write caller-owned
 * result records, which the matching clear operation resets to NaN and 0
 * before use; fields an operation does not compute stay as cleared.
 */
#ifndef TSF_STAT_H
#define TSF_STAT_H

#include <stdint.h>

#include "tsf_matx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TSF_STAT_ORDER 0x1u  /* median, quartiles and modes */
#define TSF_STAT_SHAPE 0x2u  /* kurtosis and skewness */

typedef struct tsf_stat_param {
    uint32_t flags;      /* TSF_STAT_ORDER, TSF_STAT_SHAPE */
    int32_t mode_limit;  /* modes listed: below 1 means 10, above 1000 means 1000 */
    double level;        /* confidence level, for callers; not read here */
    double test_mean;    /* for callers; not read here */
} tsf_stat_param_t;

typedef struct tsf_stat_basic {
    int32_t count;
    int32_t df;          /* count - 1 */
    double mean;         /* running mean */
    double gmean;
    double hmean;        /* the reciprocal sum itself once it is no longer finite */
    double max;
    double min;
    double sum;
    double range;
    double median;       /* NaN without TSF_STAT_ORDER */
    double *modes;       /* mode_limit entries, NaN-filled; null without TSF_STAT_ORDER */
    int32_t modes_stored;
    int32_t modes_found; /* distinct values sharing the highest frequency */
    int32_t mcnt;        /* that frequency; 0 when no value repeats */
    double quart_min;    /* the five quartiles: NaN without TSF_STAT_ORDER or for n < 5 */
    double quart_1;
    double quart_2;
    double quart_3;
    double quart_max;
    double sumsq;
    double sumsqd;
    double var;
    double stdev;
    double uvar;         /* this and those built on it NaN for n = 1 */
    double ustdev;
    double stder;
    double cv;
    double mdev;
    double kurt;         /* NaN without TSF_STAT_SHAPE */
    double skew;
} tsf_stat_basic_t;

int tsf_stat_max(const double *x, int n, double *out);
int tsf_stat_min(const double *x, int n, double *out);
int tsf_stat_rng(const double *x, int n, double *out);
int tsf_stat_sum(const double *x, int n, double *out);
int tsf_stat_sumsq(const double *x, int n, double *out);
int tsf_stat_sumsqd(const double *x, int n, double *out);
int tsf_stat_sumpr(const double *x, const double *y, int n, double *out);
int tsf_stat_avg(const double *x, int n, double *out);
int tsf_stat_mean(const double *x, int n, double *out);
int tsf_stat_gmean(const double *x, int n, double *out);
int tsf_stat_hmean(const double *x, int n, double *out);
int tsf_stat_mdev(const double *x, int n, double *out);
int tsf_stat_var(const double *x, int n, double *out);
int tsf_stat_uvar(const double *x, int n, double *out);
int tsf_stat_stdev(const double *x, int n, double *out);
int tsf_stat_ustdev(const double *x, int n, double *out);
int tsf_stat_sterr(const double *x, int n, double *out);
int tsf_stat_kurt(const double *x, int n, double *out);
int tsf_stat_skew(const double *x, int n, double *out);

void tsf_stat_set_defpar(tsf_stat_param_t *param);
/* param null: no flags, mode limit 10. */
tsf_stat_basic_t *tsf_stat_get_basic(const double *x, int n, const tsf_stat_param_t *param);
void tsf_stat_free_basic(tsf_stat_basic_t *basic);

/* ---- hypothesis tests, correlation, autocorrelation ---- */

#define TSF_TTEST_PAIRED 1
#define TSF_TTEST_POOLED 2
#define TSF_TTEST_SEPARATE 3
#define TSF_ACF_MAX_LAGS 50

typedef struct tsf_stat_ftest {
    double f;      /* vx / vy */
    double p;
    double crit;
    double mean_x, mean_y;
    double var_x, var_y;
    double se_x, se_y;
    int32_t nx, ny, dfx, dfy;
} tsf_stat_ftest_t;

typedef struct tsf_stat_ttest_param {
    int32_t type;      /* TSF_TTEST_*; any other value is paired */
    double level;
    double diff;       /* hypothesised mean difference */
    double test_mean;  /* of the one-sample test */
} tsf_stat_ttest_param_t;

typedef struct tsf_stat_ttest {
    int32_t df;
    double t;
    double p_one;
    double t_one;      /* one-sided critical t */
    double p_two;
    double t_two;      /* two-sided critical t */
    double corr;       /* paired only */
    double pvar;       /* pooled only */
    double mean_x, mean_y;
    double var_x, var_y;
    double se;         /* one-sample only */
    int32_t nx, ny;
} tsf_stat_ttest_t;

typedef struct tsf_stat_ztest_param {
    int32_t type;      /* carried, not read */
    double level;      /* carried, not read */
    double mean;       /* reference mean */
    double sd;         /* known deviation; NaN: the sample's */
} tsf_stat_ztest_param_t;

typedef struct tsf_stat_ztest {
    double z;
    double p_upper;
    double p_two;
    double mean;
    double se;
} tsf_stat_ztest_t;

typedef struct tsf_stat_cstest {
    int32_t df;
    double chi;
    double p;
} tsf_stat_cstest_t;

typedef struct tsf_stat_kstest {
    double d;
    double p;
} tsf_stat_kstest_t;

typedef struct tsf_stat_corr {
    int32_t n;
    double mean_x, mean_y;
    double var_x, var_y;   /* population */
    double dev_x, dev_y;
    double covar;
    double r;
    double r2;
    double slope;
    double intercept;
} tsf_stat_corr_t;

typedef struct tsf_stat_acf {
    int32_t count;
    int32_t lags;
    double mean;
    double var;
    double acf[TSF_ACF_MAX_LAGS];
    double acov[TSF_ACF_MAX_LAGS];
    double pacf[TSF_ACF_MAX_LAGS];
} tsf_stat_acf_t;

void tsf_stat_set_ftest_defpar(double *level);
void tsf_stat_set_ttest_defpar(tsf_stat_ttest_param_t *param);
void tsf_stat_set_ztest_defpar(tsf_stat_ztest_param_t *param);
void tsf_stat_clear_ftest(tsf_stat_ftest_t *r);
void tsf_stat_clear_ttest(tsf_stat_ttest_t *r);
void tsf_stat_clear_ztest(tsf_stat_ztest_t *r);
void tsf_stat_clear_cstest(tsf_stat_cstest_t *r);
void tsf_stat_clear_kstest(tsf_stat_kstest_t *r);
void tsf_stat_clear_corr(tsf_stat_corr_t *r);
void tsf_stat_clear_autocorr(tsf_stat_acf_t *r);

int tsf_stat_ftest(const double *x, int nx, const double *y, int ny, const double *level, tsf_stat_ftest_t *r);
int tsf_stat_ttest(const double *x, int nx, const double *y, int ny, const tsf_stat_ttest_param_t *param,
                   tsf_stat_ttest_t *r);
int tsf_stat_ttest1(const double *x, int n, const tsf_stat_ttest_param_t *param, tsf_stat_ttest_t *r);
int tsf_stat_ztest1(const double *x, int n, const tsf_stat_ztest_param_t *param, tsf_stat_ztest_t *r);
/* Two-sample z test: an entry point without an operation; returns 0. */
int tsf_stat_ztest2(void);
/* Goodness of fit; prob null: equal classes. reserved is not read. */
int tsf_stat_cstest(const double *observed, int n, const double *prob, int m, const void *reserved,
                    tsf_stat_cstest_t *r);
/* Contingency table; reserved is not read. */
int tsf_stat_cstestm(const tsf_matx_t *table, const void *reserved, tsf_stat_cstest_t *r);
/* Against the standard normal distribution. */
int tsf_stat_kstest(const double *x, int n, tsf_stat_kstest_t *r);
int tsf_stat_covar(const double *x, const double *y, int n, double *out);
/* Writes r only when the deviations' product is not 0. */
int tsf_stat_corr(const double *x, const double *y, int n, double *out);
int tsf_stat_lsm(const double *x, const double *y, int n, double *slope, double *intercept);
int tsf_stat_get_corr(const double *x, const double *y, int n, tsf_stat_corr_t *r);
/* out[0..L], uncentred; L must be below n. */
int tsf_stat_autocorr(const double *x, int n, int lags, double *out);
/* K values into acf and, when not null, acov and pacf; mean and var when
 * not null. When the work matrix of the partial correlations cannot be
 * allocated, pacf is filled with NaN and -1 returned with code 1. */
int tsf_stat_acf(const double *x, int n, int lags, double *acf, double *acov, double *pacf, double *mean,
                 double *var);
/* At most TSF_ACF_MAX_LAGS lags. */
int tsf_stat_get_acf(const double *x, int n, int lags, tsf_stat_acf_t *r);
/* Ljung-Box over acf[1..h], h below len. */
int tsf_stat_lbtest(int n, int h, const double *acf, int len, double *q, double *p);

#ifdef __cplusplus
}
#endif

#endif /* TSF_STAT_H */
