/*
 * tsf_ses.h - exponential smoothing, single or double (with trend), with
 * forecasts up to 20 steps ahead.
 */
#ifndef TSF_SES_H
#define TSF_SES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TSF_SES_MAX_FORECAST 20
#define TSF_SES_DOUBLE 0x1  /* type bit: double smoothing with trend */

typedef struct tsf_ses_param {
    int32_t type;
    double alpha;   /* strictly between 0 and 1, else 0.66 */
    double beta;    /* likewise */
    double gamma;   /* likewise; carried, unused */
    int32_t h;      /* forecasts, 1 to 20, else 1 */
    int32_t season; /* carried, unused */
} tsf_ses_param_t;

/* The block the caller copies after each add: 24 double-sized slots. */
typedef struct tsf_ses_result {
    double forecast[TSF_SES_MAX_FORECAST]; /* entry i: i + 1 steps ahead; first h maintained */
    double alpha;
    double beta;    /* 0 for single smoothing */
    double season;  /* always 0 */
    int32_t h;
} tsf_ses_result_t;

typedef struct tsf_ses {
    int32_t type;
    double alpha;
    double beta;
    double gamma;
    int32_t season;
    int32_t h;
    tsf_ses_result_t res;
    uint64_t count;
    double error;   /* last absolute one-step forecast error */
    double level;   /* double smoothing */
    double trend;
} tsf_ses_t;

/* Defaults: double smoothing, alpha = beta = gamma = 0.66, h 1, season 3. */
void tsf_ses_set_defpar(tsf_ses_param_t *param);
/* param null: single smoothing with the default constants. */
tsf_ses_t *tsf_ses_init(const tsf_ses_param_t *param);
/* 0, or -1 with TSF_ERR_SES_ARG for a null state. */
int tsf_ses_add(tsf_ses_t *ses, double value);
void tsf_ses_end(tsf_ses_t *ses);

#ifdef __cplusplus
}
#endif

#endif /* TSF_SES_H */
