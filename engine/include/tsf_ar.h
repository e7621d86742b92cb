/*
 * tsf_ar.h - autoregressive models: Yule-Walker fit by the Levinson-Durbin
 * recursion for every order up to a maximum, order chosen by the Akaike
 * criterion, forecasts with their standard errors.
 *
 *   tsf_ar_init --> empty --tsf_ar_analyze--> fitted (order 0 .. P)
 *   fitted --tsf_ar_analyze--> fitted anew (the matrices of the last fit freed)
 *   fitted, order >= 1 --tsf_ar_predict(h)--> predictions and errors for h steps
 *   any --tsf_ar_end--> freed
 *
 * Every matrix is a column vector of tsf_matx.h unless stated; a matrix is
 * null until the step that fills it has run.
 */
#ifndef TSF_AR_H
#define TSF_AR_H

#include <stdint.h>

#include "tsf_matx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tsf_ar {
    int32_t max_order;    /* given at creation; below 1: chosen from n per fit */
    int32_t n;            /* length of the last fitted series */
    int32_t order;        /* selected order */
    int32_t lags;         /* L = P + 1, P the effective maximum order */
    double mean;
    double var;           /* population variance */
    double pred_var;      /* n v_order / (n - order - 1) */
    double se1;           /* one-step standard error */
    tsf_matx_t *coef;     /* P rows, the first `order` used */
    tsf_matx_t *pred;     /* h predictions of the last tsf_ar_predict */
    tsf_matx_t *se;       /* h standard errors, then `order` NaN */
    tsf_matx_t *xc;       /* centred series, n */
    tsf_matx_t *acf;      /* L */
    tsf_matx_t *acov;     /* L */
    tsf_matx_t *pacf;     /* L */
    tsf_matx_t *resid;    /* n: NaN before `order`, then x_t minus its fit */
    tsf_matx_t *coef_tbl; /* P x P: (j - 1, l - 1) holds coefficient j of the order-l model */
    tsf_matx_t *innov;    /* P: innovation variance v_l of each order l >= 1 */
    tsf_matx_t *work;     /* P: the recursion's previous row */
    tsf_matx_t *vseq;     /* L: v_0 .. v_P */
    tsf_matx_t *aic;      /* L: A_k - min A */
} tsf_ar_t;

/* param points to the maximum order, or is null for 10. */
tsf_ar_t *tsf_ar_init(const int32_t *param);
/* Fits n values; -1 with 118501 for a null object or series or n < 1, -1
 * after a failed allocation (the object stays usable). A single value has
 * no order to fit: -1 with 118101. */
int tsf_ar_analyze(tsf_ar_t *ar, const double *x, int n);
/* h steps beyond the series into pred and se; -1 with 118501 for a null
 * object, h < 1 or a selected order of 0. */
int tsf_ar_predict(tsf_ar_t *ar, int h);
void tsf_ar_end(tsf_ar_t *ar);

#ifdef __cplusplus
}
#endif

#endif /* TSF_AR_H */
