/*
 * tsf_math.h - special functions, distributions and their inverses, small
 * combinatorics and a dense linear solver.
 *
 * Apart from tsf_math_gauss none of these records an error: an argument
 * outside a function's domain gives the fixed result listed beside it.
 * Degrees of freedom and counts are 32-bit integers.
 */
#ifndef TSF_MATH_H
#define TSF_MATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Machine constants the domain results are built from. */
#define TSF_MAXLOG 709.782712893384
#define TSF_MINLOG (-708.3964185322641)
#define TSF_MACHEP 1.1102230246251565e-16 /* 2^-53 */
#define TSF_MAXGAM 171.6243769563027
#define TSF_MAXSTIR 143.01608
#define TSF_MAXNUM 1.7976931348623157e308

/* Gamma: NaN for 0, negative integers and -inf; NaN and +inf unchanged. */
double tsf_math_gam(double x);
/* log|gamma|: +inf for non-positive integers, infinities and x > 2.556348e305. */
double tsf_math_lgam(double x);
/* Beta and log|beta|: TSF_MAXNUM when a or b is a non-positive integer or
 * the result overflows. */
double tsf_math_beta(double a, double b);
double tsf_math_lbeta(double a, double b);

/* Regularised incomplete gamma P(a, x) (0 for x <= 0 or a <= 0), its
 * complement Q (1 there), and x with Q(a, x) = y. */
double tsf_math_igam(double a, double x);
double tsf_math_igamc(double a, double x);
double tsf_math_igami(double a, double y);

/* Regularised incomplete beta I_x(a, b) (0 for a <= 0, b <= 0, x <= 0 or
 * x > 1; 1 at x = 1) and its inverse (0 for y <= 0, 1 for y >= 1). */
double tsf_math_incbet(double a, double b, double x);
double tsf_math_incbi(double a, double b, double y);

/* Standard normal distribution and its inverse (-TSF_MAXNUM for y <= 0,
 * TSF_MAXNUM for y >= 1); error function and its complement. */
double tsf_math_ndtr(double x);
double tsf_math_ndtri(double y);
double tsf_math_erf(double x);
double tsf_math_erfc(double x);

/* Student t with k degrees of freedom: 0 for k <= 0. The inverse gives 0
 * for k <= 0 or p outside (0, 1) and +-TSF_MAXNUM when the tail is too
 * small to reach. */
double tsf_math_stdtr(int k, double t);
double tsf_math_stdtri(int k, double p);

/* Chi-square: lower tail, upper tail (both 0 for x < 0 or df <= 0) and the
 * upper-tail inverse (0 for y outside [0, 1] or df <= 0). */
double tsf_math_chdtr(int df, double x);
double tsf_math_chdtrc(int df, double x);
double tsf_math_chdtri(int df, double y);

/* Poisson: terms 0..k, terms above k (both 0 for k < 0 or m <= 0), and the
 * mean m with pdtr(k, m) = y (0 for k < 0, y < 0 or y >= 1). */
double tsf_math_pdtr(int k, double m);
double tsf_math_pdtrc(int k, double m);
double tsf_math_pdtri(int k, double y);

/* F distribution with (a, b) degrees of freedom: lower tail, upper tail
 * (0 for a <= 0, b <= 0 or x < 0) and the upper-tail inverse (0 for
 * a <= 0, b <= 0, y <= 0 or y > 1). */
double tsf_math_fdtr(int a, int b, double x);
double tsf_math_fdtrc(int a, int b, double x);
double tsf_math_fdtri(int a, int b, double y);

/* Gamma distribution with rate a and shape b: igam(b, a x), igamc(b, a x);
 * 0 for x < 0. */
double tsf_math_gdtr(double a, double b, double x);
double tsf_math_gdtrc(double a, double b, double x);

/* One-sided Kolmogorov-Smirnov P(D+_n >= e) (-1 for n <= 0 or e outside
 * [0, 1]), the limiting distribution's upper tail (1 for y < 1.1e-16), and
 * their inverses (0 for p outside (0, 1] or when the iteration fails). */
double tsf_math_smirnov(int n, double e);
double tsf_math_kolmogorov(double y);
double tsf_math_smirnovi(int n, double p);
double tsf_math_kolmogi(double p);

/* n! (1 for n <= 1), the binomial coefficient (1 for k <= 0) and the
 * falling factorial n (n-1) ... (n-k+1) modulo 2^32 (1 for k < 1). A
 * factorial or binomial coefficient beyond 32 bits is INT32_MAX (INT32_MIN
 * for a negative binomial coefficient of a negative n). */
int32_t tsf_math_fact(int32_t n);
int32_t tsf_math_comb(int32_t n, int32_t k);
uint32_t tsf_math_perm(uint32_t n, int32_t k);

/* Solves A x = b in place by Gaussian elimination with partial pivoting.
 * rows holds n pointers to the n rows of A; on success b holds x. A is
 * overwritten and rows and b entries may be exchanged. A zero pivot records
 * TSF_ERR_SINGULAR and returns -1; null arrays with n > 0 record
 * TSF_ERR_MATX_ARG. n < 1 solves nothing and returns 0. */
int tsf_math_gauss(double **rows, double *b, int n);

#ifdef __cplusplus
}
#endif

#endif /* TSF_MATH_H */
