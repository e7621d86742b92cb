/*
 * eci_rtstat.h - statistics contexts of windows, aggregating cursors and
 * SQL statistics terms: the statistics options read from option strings,
 * and the context that accumulates the values of an interval, computes the
 * statistics asked for and hands them out in an sdstat_t.
 *
 * One cycle per interval: eci_rt_stat_acc for every value, eci_rt_stat_calc
 * when the interval closes, eci_rt_stat_set_sdstat to read the results,
 * eci_rt_stat_clear before the next interval. Moving averages and smoothing
 * carry their history across intervals; everything else starts afresh.
 *
 * A context is used by one thread at a time and takes no lock.
 */
#ifndef ECI_RTSTAT_H
#define ECI_RTSTAT_H

#include <stdint.h>

#include "eci_pkval.h"
#include "eci_rtut.h"
#include "sdts.h"
#include "tsf_rts.h"
#include "tsf_ses.h"
#include "tsf_sma.h"
#include "tsf_stat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statistics bits. The first eleven come from WIN_STAT words, the rest
 * from cursor callers. */
#define ECI_RTSTAT_BASIC 0x1u      /* "basic", "true", "t" */
#define ECI_RTSTAT_EX1 0x2u        /* "ex1" (with basic) */
#define ECI_RTSTAT_EX2 0x4u        /* "ex2" (with basic) */
#define ECI_RTSTAT_CI 0x8u         /* "ci" (with basic) */
#define ECI_RTSTAT_SMA 0x10u       /* "sma" */
#define ECI_RTSTAT_SES 0x20u       /* "ses" */
#define ECI_RTSTAT_ACOR 0x40u      /* "acor" */
#define ECI_RTSTAT_KSTEST 0x80u    /* "kstest" */
#define ECI_RTSTAT_ZTEST 0x100u    /* "ztest" */
#define ECI_RTSTAT_TTEST 0x200u    /* "ttest" */
#define ECI_RTSTAT_EXTRACT 0x400u  /* "extract" (with basic, alone) */
#define ECI_RTSTAT_SQL 0x800u      /* SQL statistics term: values need not be numeric */
#define ECI_RTSTAT_OLDER 0x1000u   /* first value of the interval */
#define ECI_RTSTAT_NEWER 0x2000u   /* last value of the interval */
#define ECI_RTSTAT_CARRY 0x4000u   /* last value carried into an interval without values */

/* Cursor option bits. */
#define ECI_RTSTAT_CUR_VARLEN 0x1  /* first and last values keep their own length */

/* Caller modes. */
#define ECI_RTSTAT_MODE_WINDOW 0
#define ECI_RTSTAT_MODE_CURSOR 1

/* Largest autocorrelation lag (STAT_ACOR_LAG). */
#define ECI_RTSTAT_MAX_LAG TSF_ACF_MAX_LAGS

/* Error codes of this layer. */
#define ECI_RTSTAT_ERR_NOSTAT 182243   /* no statistics bit */
#define ECI_RTSTAT_ERR_PERIOD 182244   /* bad STAT_MA_PERIOD */
#define ECI_RTSTAT_ERR_LAG 182250      /* STAT_ACOR_LAG outside 1 .. 50 */
#define ECI_RTSTAT_ERR_PAIR 182251     /* bad column pair (indices or element) */
#define ECI_RTSTAT_ERR_PAIRCOL 182252  /* pair column not among the window's */
#define ECI_RTSTAT_ERR_TYPE 154027     /* values not numeric */

/* The statistics options; a copy heads every context. */
typedef struct eci_rtstat_opt {
    tsf_rts_param_t ci;             /* STAT_CI_CL, STAT_CI_TMU */
    tsf_sma_param_t sma;            /* STAT_MA_EX, STAT_MA_PERIOD, STAT_EMA_ALPHA */
    tsf_ses_param_t ses;            /* STAT_SES_TYPE, _ALPHA, _BETA, _GAMMA, _FCOUNT */
    tsf_stat_ztest_param_t ztest;   /* STAT_ZTEST_MEAN, STAT_ZTEST_SD */
    tsf_stat_ttest_param_t ttest;   /* STAT_TTEST_MEAN */
    uint32_t bits;                  /* ECI_RTSTAT_ bits */
    ecidtpar_t dt;                  /* the values' type */
    int32_t mode;                   /* ECI_RTSTAT_MODE_ */
    int32_t lag;                    /* STAT_ACOR_LAG */
    int32_t cur_opts;               /* ECI_RTSTAT_CUR_ bits */
} eci_rtstat_opt_t;

/* The samples a companion column read for one firing, kept by the window
 * that owns the companion list. Pair statistics read them at calculation. */
typedef struct eci_rtstat_src {
    const uint8_t *samples;
    int32_t count;
    int32_t colkind;  /* 101: each sample is led by its 8-byte timestamp */
    ecidtpar_t dt;    /* the companion's stored type (DATA_TYPE_DB) */
} eci_rtstat_src_t;

typedef struct eci_rtstat eci_rtstat_t;

/* The defaults: level 0.95, test mean 0, moving averages of 10, 20, 30,
 * double smoothing with 0.66 and one forecast, z and t tests without a
 * reference mean, lag 50, no bits. */
void eci_rt_stat_set_defpar(eci_rtstat_opt_t *opt);
/* Defaults, then WIN_STAT and the STAT_ keys of a window's option list;
 * 0, or -1 with 182244 or 182250. */
int eci_rt_stat_get_opts_win(const ecipkval_t *list, eci_rtstat_opt_t *opt);
/* Defaults, the bits as given and the STAT_ keys of an option string (null
 * or empty: none); 0, or -1 with the parser's or the keys' error. */
int eci_rt_stat_get_opts_cur(uint32_t bits, const char *text, int32_t cur_opts, eci_rtstat_opt_t *opt);

/* A context for values of type dt. Stores dt and mode in opt, then copies
 * opt. Null with 182243 (no bits), 154027 (not numeric), 1 (memory) or the
 * analytics library's code. */
eci_rtstat_t *eci_rt_stat_init(eci_rtstat_opt_t *opt, const ecidtpar_t *dt, int32_t mode);
/* Accumulates one value of len bytes (every element); with_ma also feeds the
 * moving averages and smoothing. 0, or -1 with 147008, 147009 or 1. */
int eci_rt_stat_acc(eci_rtstat_t *ctx, const void *val, int32_t len, int with_ma);
/* Accumulates n values of len bytes lying stride bytes apart from val on,
 * oldest first: the same as n calls of eci_rt_stat_acc, and the same
 * result bit for bit (a run of doubles into the running sums alone is added
 * in one loop). 0, or -1 as eci_rt_stat_acc at the first failing value. */
int eci_rt_stat_acc_run(eci_rtstat_t *ctx, const void *val, int32_t len, int64_t stride, int32_t n, int with_ma);
/* Feeds only the moving averages and smoothing with one value of the
 * type's total size. 0, or -1 with 147008 or 147009. */
int eci_rt_stat_sm(eci_rtstat_t *ctx, const void *val);
/* Computes the statistics of the interval [start, end], once per interval:
 * the order statistics leave the value arrays sorted. Autocorrelation and
 * column pairs are taken before that, in the order the values arrived.
 * 0, or -1 with the first failing computation's code. */
int eci_rt_stat_calc(eci_rtstat_t *ctx, uint64_t start, uint64_t end);
/* Fills out (the context's own record when null) and returns it. */
sdstat_t *eci_rt_stat_set_sdstat(eci_rtstat_t *ctx, sdstat_t *out);
/* Starts the next interval; moving averages, smoothing, the pairs and the
 * last value stay. */
void eci_rt_stat_clear(eci_rtstat_t *ctx);
/* Frees the context; null is ignored. */
void eci_rt_stat_end(eci_rtstat_t *ctx);

/* Adds a column pair statistic from the WIN_STAT2 keys of list. *ctx is
 * created for dt (without statistics bits) when null, and gets value
 * arrays when it has none. side[i] is the companion of side i, or null for
 * the window's own column; elem gives the element of each side (null: 0).
 * Returns 0 (also when WIN_STAT2 names no test, adding nothing), or -1
 * with 182251 (an element outside its side's values) or 1. */
int eci_rt_stat_add_pair(eci_rtstat_t **ctx, const ecidtpar_t *dt, int32_t mode, const ecipkval_t *list,
                         const eci_rtstat_src_t *const side[2], const int32_t *elem);

/* A fresh context with the options and column pairs of from, for one
 * interval computed elsewhere (a window's worker): a pair side that read
 * old_sides[j] reads new_sides[j] instead (n entries). Null with 1 or the
 * analytics library's code. */
eci_rtstat_t *eci_rt_stat_copy(const eci_rtstat_t *from, const eci_rtstat_src_t *const *old_sides,
                               const eci_rtstat_src_t *const *new_sides, int32_t n);

/* The options the context was made with. */
const eci_rtstat_opt_t *eci_rt_stat_opts(const eci_rtstat_t *ctx);
/* Values accumulated since the last clear. */
int64_t eci_rt_stat_acc_count(const eci_rtstat_t *ctx);

#ifdef __cplusplus
}
#endif

#endif /* ECI_RTSTAT_H */
