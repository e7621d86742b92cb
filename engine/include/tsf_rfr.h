/*
 * tsf_rfr.h - regression forests: the next value of a series from its last
 * L values, or a target from any matrix of explanatory variables.
 *
 * Life of a forest:
 *
 *   tsf_rfr_init --> untrained --tsf_rfr_train / tsf_rfr_fit--> trained
 *   trained --estimate, predict, past_predict, measures--> trained
 *   any --tsf_rfr_end--> freed
 *
 * A forest is trained once; a second training is refused (118703), also
 * after a training that failed part-way (the trees grown before stay and
 * serve estimates). Randomness comes from the process-wide generator of
 * tsf_rand.h, which tsf_rfr_init reseeds from the clock: a caller that
 * wants a reproducible forest seeds it with tsf_rand_ui32_init between
 * init and training, on one thread.
 *
 * Input vectors hold p values, p the columns of the training matrix (L for
 * a forest fitted to a series); series operations (predict, past_predict)
 * need p == L.
 */
#ifndef TSF_RFR_H
#define TSF_RFR_H

#include <stdint.h>

#include "tsf_matx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TSF_RFR_TAG 0x32323232u

/* Out-of-range values are replaced at init (see tsf_rfr_init). */
typedef struct tsf_rfr_param {
    int32_t lags;      /* L: explanatory values, the last L of the series */
    int32_t trees;     /* trees to grow */
    int32_t min_node;  /* a node of this many samples or fewer is a leaf */
    int32_t max_depth; /* a node this deep (root 0) is a leaf */
    int32_t trials;    /* random variables tried per split */
    int32_t divisor;   /* a node of s samples tries ceil(s / divisor) thresholds */
    float fraction;    /* bootstrap sample size over the training rows */
} tsf_rfr_param_t;

struct tsf_rfr_tree;

typedef struct tsf_rfr {
    uint32_t tag;                 /* TSF_RFR_TAG while the forest lives */
    struct tsf_rfr_tree **trees;  /* param.trees slots, the first `trained` used */
    int32_t trained;              /* trees grown */
    int32_t rows;                 /* n: training rows */
    int32_t sample;               /* m: bootstrap draws per tree */
    int32_t vars;                 /* p: training columns */
    tsf_rfr_param_t param;        /* after replacement */
} tsf_rfr_t;

/* Replacements: lags < 1 -> 10; trees < 100 -> 10; min_node < 1 -> 1;
 * max_depth < 1 -> 12; trials < 1 -> ceil(lags / 3); divisor < 1 -> 3;
 * fraction not above 0 (or NaN) -> 0.66. Null param: 118701. Reseeds the
 * shared generator with the current time in seconds. */
tsf_rfr_t *tsf_rfr_init(const tsf_rfr_param_t *param);
/* Ignores null and a forest whose tag is wrong. */
void tsf_rfr_end(tsf_rfr_t *rfr);

/* Grows the trees on the rows of x with targets y (x->rows values). */
int tsf_rfr_train(tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y);
/* Trains on the lag rows of a series: row r = x[r+L-1] .. x[r], target
 * x[r+L]; needs n > L (118704 otherwise). */
int tsf_rfr_fit(tsf_rfr_t *rfr, const double *x, int n);

/* The mean of the trees' leaf values for one input of p values. */
int tsf_rfr_estimate(tsf_rfr_t *rfr, const double *input, double *result);
/* k forecasts from the last L values, newest first; each forecast becomes
 * the newest input of the next. */
int tsf_rfr_predict(tsf_rfr_t *rfr, const double *last, double *out, int k);
/* Estimates of the first c lag rows of a series (row i predicts
 * x[i + L]); c may reach n - L + 1, the last predicting x[n]. */
int tsf_rfr_past_predict(tsf_rfr_t *rfr, const double *x, int n, double *out, int c);

/* Impurity decrease per variable, averaged over the trees; size >= p. */
int tsf_rfr_calc_inc_purity(tsf_rfr_t *rfr, double *out, int size);
/* Out-of-bag mean squared error, averaged over the trees; x and y must be
 * the training matrix and targets (same shape). */
int tsf_rfr_calc_oob_error(tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y, double *result);
/* Increase of the out-of-bag squared error per row when one variable is
 * permuted among a tree's out-of-bag rows, over c permutations, averaged
 * over the trees, into out[0..p-1]. *baseline receives the unpermuted
 * out-of-bag error the increases are measured from (the value
 * tsf_rfr_calc_oob_error gives). */
int tsf_rfr_calc_inc_mse(tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y, double *baseline, int c,
                         double *out);

#ifdef __cplusplus
}
#endif

#endif /* TSF_RFR_H */
