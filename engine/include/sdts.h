/*
 * sdts.h - records of the time-series interface that callers read as they
 * stand: the statistics record handed to window callbacks, cursor callers
 * and the database access layer.
 *
 * The record only points into the statistics context that filled it: its
 * arrays live until that context is cleared again or freed, and the caller
 * never frees them.
 */
#ifndef SDTS_H
#define SDTS_H

#include <stdint.h>

#include "tsf_rts.h"
#include "tsf_ses.h"
#include "tsf_stat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A value of an interval: its bytes and their number. */
typedef struct sdstatval {
    const void *val;
    int32_t len;
} sdstatval_t;

/* Doubles per element in the moving-average blocks: sma[3], wma[3], ema[3]. */
#define SDSTAT_SMA_SLOTS 9
/* Doubles per element in the moving-average deviation blocks. */
#define SDSTAT_SMA_DEV_SLOTS 3

/* The statistics of one interval. Arrays "per element" hold one entry for
 * each element of the values (elements); pair arrays one entry per column
 * pair of that test. A pointer is null when its statistic was not asked
 * for. */
typedef struct sdstat {
    int32_t count;              /* values in the interval: element 0's basic count, 0 without basic records */
    int32_t elements;           /* elements per value */
    uint64_t start;             /* start time of the interval, ns */
    uint64_t end;               /* end time of the interval, ns */
    tsf_rts_basic_t *basic;     /* per element */
    tsf_rts_ex1_t *ex1;         /* per element */
    tsf_rts_ex2_t *ex2;         /* per element */
    tsf_rts_ci_t *ci;           /* per element */
    double *sma;                /* SDSTAT_SMA_SLOTS per element */
    double *sma_dev;            /* SDSTAT_SMA_DEV_SLOTS per element ("teq") */
    tsf_ses_result_t *ses;      /* per element, 24 slots each */
    tsf_stat_corr_t *corr;      /* per pair */
    int32_t corr_count;
    tsf_stat_acf_t *acf;        /* per element */
    tsf_stat_ftest_t *ftest;    /* per pair */
    int32_t ftest_count;
    tsf_stat_ttest_t *ttest2;   /* per pair */
    int32_t ttest2_count;
    tsf_stat_cstest_t *cstest;  /* per pair */
    int32_t cstest_count;
    tsf_stat_kstest_t *kstest;  /* per element */
    tsf_stat_ztest_t *ztest;    /* per element */
    tsf_stat_ttest_t *ttest;    /* per element, one-sample */
    sdstatval_t *older;         /* first value of the interval */
    sdstatval_t *newer;         /* last value of the interval */
    sdstatval_t *carried;       /* last value of an earlier interval, for an interval without values */
} sdstat_t;

#ifdef __cplusplus
}
#endif

#endif /* SDTS_H */
