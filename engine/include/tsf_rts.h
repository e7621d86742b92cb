/*
 * tsf_rts.h - running statistics of a window, fed one value at a time, and
 * the extended records computed from the window's buffer when it closes.
 *
 * The window statistics of the time-series database embed these records
 * and hand them on as they stand: field order and widths are fixed. A field
 * that cannot be computed holds NaN. None of these operations checks its
 * pointers or fails; each returns 0.
 */
#ifndef TSF_RTS_H
#define TSF_RTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tsf_rts_param {
    double level;      /* confidence level, default 0.95 */
    double test_mean;  /* default 0 */
} tsf_rts_param_t;

typedef struct tsf_rts_basic {
    int32_t count;  /* set to 0 by the caller to start a new window */
    double sum;
    double sumsq;
    double sumsqd;
    double min;
    double max;
    double range;
    double mean;
    double var;
    double stdev;
    double uvar;
    double ustdev;
    double stder;
    double cv;
} tsf_rts_basic_t;

typedef struct tsf_rts_ex1 {
    double median;
    double quart_min;
    double quart_1;
    double quart_2;
    double quart_3;
    double quart_max;
    double mode;
    int32_t mcnt;
} tsf_rts_ex1_t;

typedef struct tsf_rts_ex2 {
    double mdev;
    double hmean;
    double gmean;
    double kurt;
    double skew;
} tsf_rts_ex2_t;

typedef struct tsf_rts_ci {
    double t;
    double t_one;
    double t_two;
    double p_one;
    double p_two;
    double half_width;
    double lower;
    double upper;
} tsf_rts_ci_t;

void tsf_rts_set_defpar(tsf_rts_param_t *param);
int tsf_rts_basic_acc(tsf_rts_basic_t *basic, const tsf_rts_param_t *param, double value);
/* range and mean only */
int tsf_rts_extract_calc(tsf_rts_basic_t *basic);
int tsf_rts_basic_calc(tsf_rts_basic_t *basic);
/* Sorts values (basic->count of them) in place. */
int tsf_rts_ex1_calc(double *values, const tsf_rts_basic_t *basic, tsf_rts_ex1_t *ex1, const tsf_rts_param_t *param);
/* Needs mean and ustdev of a completed basic record. */
int tsf_rts_ex2_calc(const double *values, const tsf_rts_basic_t *basic, tsf_rts_ex2_t *ex2, const tsf_rts_param_t *param);
int tsf_rts_ci_calc(const tsf_rts_basic_t *basic, tsf_rts_ci_t *ci, const tsf_rts_param_t *param);

/* The t test and confidence interval behind tsf_rts_ci_calc; writes all
 * eight results. */
int tsf_stat_ttest_intest_int(int n, int df, double *t, double *t_one, double *t_two, double *p_one, double mean,
                              double ustdev, double stder, double level, double test_mean, double *p_two,
                              double *half_width, double *lower, double *upper);

#ifdef __cplusplus
}
#endif

#endif /* TSF_RTS_H */
