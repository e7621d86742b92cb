/*
 * tsf_math2.cpp - the distributions built on the incomplete gamma and beta
 * functions (Student t, chi-square, Poisson, F, gamma), the
 * Kolmogorov-Smirnov distributions, small combinatorics and the linear
 * solver.
 *
 * Where a distribution's argument maps to an incomplete-beta argument near
 * 1, both x and 1 - x are formed from the original quantities, so the tail
 * that is asked for keeps its relative precision.
 */
#include <float.h>
#include <math.h>

#include <utility>

#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_math.h"

namespace {

// Newton iterations of the Kolmogorov-Smirnov inverses stop here, giving
// the failure result, instead of running on when the arguments keep them
// from converging.
constexpr int kMaxNewton = 500;

// Lower tail of Student's t for t < 0 (k > 0): 0.5 I_x(k/2, 1/2) with
// x = k / (k + t^2).
double student_lower_tail(int k, double t)
{
    double t2 = t * t;
    double p, q;
    if (t2 < k) {
        // x is close to 1: use the complementary form with 1 - x.
        double z = t2 / (k + t2), zc = k / (k + t2);
        tsf::incbet_pq(0.5, 0.5 * k, z, zc, &p, &q);
        return 0.5 * q;
    }
    double u = (k / t) / t;  // k / t^2 without overflow
    tsf::incbet_pq(0.5 * k, 0.5, u / (1 + u), 1 / (1 + u), &p, &q);
    return 0.5 * p;
}

// One-sided Kolmogorov-Smirnov tail and its derivative in e, for n >= 1 and
// 0 < e < 1: the exact sum over j <= n (1 - e) of
// e C(n, j) (1 - e - j/n)^(n-j) (e + j/n)^(j-1), each term in logarithms so
// that no factor underflows on its own.
double smirnov_sum(int n, double e, double *deriv)
{
    double sum = 0, dsum = 0;
    double ne = n * e;
    int jmax = (int)floor(n - ne);
    if (jmax > n) jmax = n;
    for (int j = 0; j <= jmax; j++) {
        double a = ((n - j) - ne) / n;  // 1 - e - j/n
        if (a <= 0) continue;
        if (j == 0) {
            double t0 = exp(n * log(a));
            sum += t0;
            dsum -= n * t0 / a;
            continue;
        }
        double b = e + (double)j / n;
        double lnc = -log1p((double)n) - tsf::lbeta_pos(j + 1.0, n - j + 1.0);
        double t = e * exp(lnc + (n - j) * log(a) + (j - 1) * log(b));
        sum += t;
        dsum += t * (1 / e - (n - j) / a + (j - 1) / b);
    }
    if (deriv != nullptr) *deriv = dsum;
    return sum;
}

// Derivative of the Kolmogorov tail. Below y = 1 the alternating series
// cancels too much; the equivalent theta-function series is used there.
double kolmogorov_deriv(double y)
{
    if (y < 1) {
        double y2 = y * y, sum = 0;
        for (int k = 1; k < 100; k++) {
            double c = (2 * k - 1) * (2 * k - 1) * M_PI * M_PI / 8;
            double term = exp(-c / y2) * (2 * c / (y2 * y2) - 1 / y2);
            sum += term;
            if (fabs(term) <= 1e-17 * fabs(sum)) break;
        }
        return -sqrt(2 * M_PI) * sum;
    }
    double sum = 0, sign = 1;
    for (int k = 1; k < 100; k++) {
        double term = (double)k * k * exp(-2.0 * k * k * y * y);
        sum += sign * term;
        if (term == 0 || term <= 1e-17 * fabs(sum)) break;
        sign = -sign;
    }
    return -8 * y * sum;
}

}  // namespace

extern "C" {

double tsf_math_stdtr(int k, double t)
{
    if (k <= 0) return 0;
    if (isnan(t)) return t;
    if (t == 0) return 0.5;
    if (t < 0) return student_lower_tail(k, t);
    return 1 - student_lower_tail(k, -t);
}

double tsf_math_stdtri(int k, double p)
{
    if (k <= 0 || !(p > 0 && p < 1)) return 0;
    if (p == 0.5) return 0;
    if (p > 0.5) return -tsf_math_stdtri(k, 1 - p);
    // p < 0.5, t < 0. Near the centre x = k / (k + t^2) is close to 1, so
    // solve for 1 - x there.
    if (p > 0.25) {
        double z = tsf_math_incbi(0.5, 0.5 * k, 1 - 2 * p);  // t^2 / (k + t^2)
        return -sqrt(k * z / (1 - z));
    }
    double x = tsf_math_incbi(0.5 * k, 0.5, 2 * p);
    double t = x > 0 ? -sqrt(k * ((1 - x) / x)) : -INFINITY;
    return isinf(t) ? -TSF_MAXNUM : t;
}

double tsf_math_chdtr(int df, double x)
{
    if (x < 0 || df <= 0) return 0;
    return tsf_math_igam(0.5 * df, 0.5 * x);
}

double tsf_math_chdtrc(int df, double x)
{
    if (x < 0 || df <= 0) return 0;
    return tsf_math_igamc(0.5 * df, 0.5 * x);
}

double tsf_math_chdtri(int df, double y)
{
    if (y < 0 || y > 1 || df <= 0) return 0;
    return 2 * tsf_math_igami(0.5 * df, y);
}

double tsf_math_pdtr(int k, double m)
{
    if (k < 0 || m <= 0) return 0;
    return tsf_math_igamc(k + 1.0, m);
}

double tsf_math_pdtrc(int k, double m)
{
    if (k < 0 || m <= 0) return 0;
    return tsf_math_igam(k + 1.0, m);
}

double tsf_math_pdtri(int k, double y)
{
    if (k < 0 || y < 0 || y >= 1) return 0;
    return tsf_math_igami(k + 1.0, y);
}

namespace {

/* The F distribution's lower tail I_w(a/2, b/2) with w = a x / (b + a x),
 * or with upper its upper tail, I_(1-w)(b/2, a/2), evaluated as such rather
 * than as one minus the lower tail. */
double fdtr_tail(int a, int b, double x, bool upper)
{
    if (a <= 0 || b <= 0 || x < 0) return 0;
    if (isinf(x)) return upper ? 0 : 1;
    double ax = a * x;
    const double w = ax / (b + ax), wc = b / (b + ax);
    double p, q;
    if (upper) {
        tsf::incbet_pq(0.5 * b, 0.5 * a, wc, w, &p, &q);
    } else {
        tsf::incbet_pq(0.5 * a, 0.5 * b, w, wc, &p, &q);
    }
    return p;
}

}  // namespace

double tsf_math_fdtr(int a, int b, double x) { return fdtr_tail(a, b, x, false); }

double tsf_math_fdtrc(int a, int b, double x) { return fdtr_tail(a, b, x, true); }

double tsf_math_fdtri(int a, int b, double y)
{
    if (a <= 0 || b <= 0 || !(y > 0 && y <= 1)) return 0;
    // fdtrc = I_w(b/2, a/2) with w = b / (b + a x); x = b (1 - w) / (a w).
    if (y > 0.5) {
        double z = tsf_math_incbi(0.5 * a, 0.5 * b, 1 - y);  // 1 - w
        return b * z / (a * (1 - z));
    }
    double w = tsf_math_incbi(0.5 * b, 0.5 * a, y);
    if (w <= 0) return TSF_MAXNUM;
    return b * (1 - w) / (a * w);
}

double tsf_math_gdtr(double a, double b, double x)
{
    if (x < 0) return 0;
    return tsf_math_igam(b, a * x);
}

double tsf_math_gdtrc(double a, double b, double x)
{
    if (x < 0) return 0;
    return tsf_math_igamc(b, a * x);
}

double tsf_math_smirnov(int n, double e)
{
    if (n <= 0 || e < 0 || e > 1) return -1;
    if (isnan(e)) return tsf::nan_result();
    if (e == 0) return 1;
    if (e == 1) return 0;
    return smirnov_sum(n, e, nullptr);
}

double tsf_math_kolmogorov(double y)
{
    if (isnan(y)) return y;
    if (y < 1.1e-16) return 1;
    double sum = 0, sign = 1;
    for (int k = 1; k < 100000; k++) {
        double term = exp(-2.0 * k * k * y * y);
        sum += sign * term;
        if (term == 0 || term <= 1.1e-16 * fabs(sum)) break;
        sign = -sign;
    }
    return 2 * sum;
}

double tsf_math_smirnovi(int n, double p)
{
    if (n <= 0 || !(p > 0 && p <= 1)) return 0;
    if (p == 1) return 0;
    // Newton steps on the exact derivative of the sum, kept inside the
    // bracket (lo, hi) that the function values narrow: the asymptotic
    // start can lie beyond 1 for small n, and far tails underflow, where
    // bare steps would fail.
    double lo = 0, hi = 1;
    double e = sqrt(-log(p) / (2.0 * n));
    if (!(e > lo && e < hi)) e = 0.5;
    for (int i = 0; i < kMaxNewton; i++) {
        // On the logarithm: in the far tail the sum behaves like a power
        // of 1 - e, where plain Newton steps shrink only by a constant
        // factor and the step rule would stop far from the root.
        double deriv;
        double s = smirnov_sum(n, e, &deriv);
        double f = log(s) - log(p);
        deriv /= s;
        if (f == 0) return e;
        if (f > 0)
            lo = e;
        else
            hi = e;
        if (hi - lo <= 4 * DBL_EPSILON * hi) return e;
        // Where the sum underflows its slope vanishes too; and where its
        // rounding noise is as large as the steps, Newton alone wanders:
        // every eighth step halves the bracket instead.
        bool newton = deriv != 0 && !isnan(deriv) && i % 8 != 7;
        double step = newton ? f / deriv : e - 0.5 * (lo + hi);
        // Converged to full precision, not only to the relative 1e-10 at
        // which the far tail's curvature still leaves visible error.
        if (newton && fabs(step) <= 4 * DBL_EPSILON * e) {
            e -= step;
            return e > hi ? hi : e < lo ? lo : e;
        }
        e -= step;
        if (!(e > lo && e < hi)) e = 0.5 * (lo + hi);
    }
    return 0;
}

double tsf_math_kolmogi(double p)
{
    if (!(p > 0 && p <= 1)) return 0;
    double y = sqrt(-0.5 * log(0.5 * p));
    for (int i = 0; i < kMaxNewton; i++) {
        double deriv = kolmogorov_deriv(y);
        if (deriv == 0 || isnan(deriv)) return 0;
        double step = (tsf_math_kolmogorov(y) - p) / deriv;
        y -= step;
        if (fabs(step) <= 1e-10 * fabs(y)) return y;
    }
    return 0;
}

int32_t tsf_math_fact(int32_t n)
{
    // 12! is the largest factorial of 32 bits; beyond it the result
    // saturates rather than wrapping into a meaningless number.
    int64_t r = 1;
    for (int32_t i = 2; i <= n; i++) {
        r *= i;
        if (r > INT32_MAX) return INT32_MAX;
    }
    return (int32_t)r;
}

int32_t tsf_math_comb(int32_t n, int32_t k)
{
    // r (n - i + 1) / i stays exact with integer division since r is the
    // previous coefficient; 128-bit intermediates keep the product defined,
    // and a coefficient beyond 32 bits saturates.
    __int128 r = 1;
    for (int32_t i = 1; i <= k; i++) {
        r = r * ((__int128)n - i + 1) / i;
        if (r > INT32_MAX) return INT32_MAX;
        if (r < INT32_MIN) return INT32_MIN;
        if (r == 0) break;
    }
    return (int32_t)r;
}

uint32_t tsf_math_perm(uint32_t n, int32_t k)
{
    uint32_t r = 1;
    for (int32_t i = 0; i < k; i++) r *= n - (uint32_t)i;
    return r;
}

int tsf_math_gauss(double **rows, double *b, int n)
{
    if (n < 1) return 0;
    if (rows == nullptr || b == nullptr) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        int p = i;
        for (int j = i + 1; j < n; j++)
            if (fabs(rows[j][i]) > fabs(rows[p][i])) p = j;
        if (p != i) {
            std::swap(rows[p], rows[i]);
            std::swap(b[p], b[i]);
        }
        double pivot = rows[i][i];
        if (pivot == 0) {
            tsf::fail(TSF_ERR_SINGULAR);
            return -1;
        }
        for (int j = i + 1; j < n; j++) {
            double f = -rows[j][i] / pivot;
            rows[j][i] = 0;
            for (int k = i + 1; k < n; k++) rows[j][k] += f * rows[i][k];
            b[j] += f * b[i];
        }
    }
    b[n - 1] /= rows[n - 1][n - 1];
    for (int i = n - 2; i >= 0; i--) {
        double s = b[i];
        for (int j = i + 1; j < n; j++) s -= rows[i][j] * b[j];
        b[i] = s / rows[i][i];
    }
    return 0;
}

}  // extern "C"
