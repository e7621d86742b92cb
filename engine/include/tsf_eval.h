/*
 * tsf_eval.h - measures of predictions p against actual values a over n
 * pairs. A measure that cannot be formed (n < 1, a null array) is NaN;
 * only tsf_eval_r2 records a code (118301, for n < 1 or a null a).
 */
#ifndef TSF_EVAL_H
#define TSF_EVAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* sum (p_i - a_i)^2 / n */
double tsf_eval_mean_sq_err(const double *a, const double *p, int n);
/* sum |p_i - a_i| / n */
double tsf_eval_mean_abs_err(const double *a, const double *p, int n);
/* the square root of the mean squared error */
double tsf_eval_root_mean_sq_err(const double *a, const double *p, int n);
/* 1 - sum (a_i - p_i)^2 / sum (a_i - m)^2, m the running mean of a; a
 * constant a gives minus infinity or NaN. */
double tsf_eval_r2(const double *a, const double *p, int n);

#ifdef __cplusplus
}
#endif

#endif /* TSF_EVAL_H */
