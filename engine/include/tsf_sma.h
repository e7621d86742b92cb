/*
 * tsf_sma.h - incremental moving averages (simple, weighted, exponential)
 * over up to three periods, with optional standard deviations.
 *
 * Every add recomputes the averages of each period the count has reached;
 * the caller copies the result block after each add. Slots of periods not
 * configured or not yet reached hold NaN.
 */
#ifndef TSF_SMA_H
#define TSF_SMA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TSF_SMA_WEIGHTED 0x1u
#define TSF_SMA_EXPONENTIAL 0x2u
#define TSF_SMA_STDEV 0x4u

typedef struct tsf_sma_param {
    uint32_t flags;
    int32_t k;           /* periods in use, 1 to 3 */
    int32_t period[3];   /* positive and strictly ascending */
    double factor[3];    /* exponential factors; 0 or less means 2 / (period + 1) */
} tsf_sma_param_t;

/* The block the caller copies after each add. */
typedef struct tsf_sma_result {
    double sma[3];
    double wma[3];
    double ema[3];
    double *dev;  /* three deviations with TSF_SMA_STDEV, else null */
} tsf_sma_result_t;

typedef struct tsf_sma {
    uint32_t flags;
    int32_t k;
    int32_t len;         /* ring length: the last period */
    int32_t period[3];
    int32_t wsum[3];     /* P (P + 1) / 2, weighted only; 0 when above INT32_MAX */
    double factor[3];    /* exponential only */
    tsf_sma_result_t res;
    double ema_state[3]; /* NaN until seeded with the simple average */
    double *ring;
    int32_t pos;         /* 1-based index of the newest value in the ring */
    uint64_t count;
} tsf_sma_t;

/* Defaults: flags 0, k 3, periods 10, 20, 30, factors 0. */
void tsf_sma_set_defpar(tsf_sma_param_t *param);
/* param null: the defaults. A period list that is not 1 to 3 positive,
 * strictly ascending periods is replaced by the default list (3 periods:
 * 10, 20, 30); the flags and factors are kept. */
tsf_sma_t *tsf_sma_init(const tsf_sma_param_t *param);
/* 1 while fewer values than the first period were added, 0 when the
 * averages were computed, -1 with TSF_ERR_SMA_ARG for a null state. */
int tsf_sma_add(tsf_sma_t *sma, double value);
void tsf_sma_end(tsf_sma_t *sma);

#ifdef __cplusplus
}
#endif

#endif /* TSF_SMA_H */
