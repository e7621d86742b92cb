/*
 * tsf_stat.h - one-shot descriptive statistics of an array of doubles.
 *
 * The single-value operations write one result and return 0, or record a
 * code (TSF_ERR_STAT_ARG for a null pointer, the count code of each) and
 * return -1 without writing. tsf_stat_get_basic computes everything at
 * once into a record the library allocates.
 */
#ifndef TSF_STAT_H
#define TSF_STAT_H

#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

#endif /* TSF_STAT_H */
