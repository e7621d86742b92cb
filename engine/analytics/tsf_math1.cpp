/*
 * tsf_math1.cpp - gamma and beta functions, the incomplete gamma and beta
 * functions with their inverses, and the normal distribution.
 *
 * The incomplete functions use the power series below the distribution's
 * bulk and Lentz's continued fraction above it, so that the smaller of the
 * lower and upper tail is always summed directly and never formed as 1 - a
 * value close to 1. The leading factors x^a e^-x / gamma(a) and
 * x^a (1-x)^b / beta(a, b) are built from log(1 + t) - t and the remainder
 * of Stirling's series for large parameters, where the plain logarithms
 * would lose digits to cancellation. The inverses start from classical
 * approximations and refine them by Newton steps kept inside a bracket,
 * falling back to interval halving.
 */
#include <float.h>
#include <math.h>

#include <atomic>
#include <utility>

#include "tsf_int.h"
#include "tsf_math.h"

namespace {

// lgamma of a positive argument. lgamma itself stores the sign in the global signgam, a write
// every thread computing statistics would race on; the re-entrant form returns it instead.
double lgamma_pos(double x)
{
    int sign = 1;
    return lgamma_r(x, &sign);
}

// Sign of the last gamma value computed; read back by the beta functions.
// Relaxed: it is a hint shared by concurrent callers, never a lock.
std::atomic<int> g_gamma_sign{1};

void set_gamma_sign(int s) { g_gamma_sign.store(s, std::memory_order_relaxed); }

constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kSqrtHalfHi = 0.7071067811865476;
constexpr double kSqrtHalfLo = -4.833646656726457e-17;
constexpr double kTiny = 1e-300;  // keeps Lentz's recurrences off zero
constexpr int kMaxTerms = 100000; // series and fraction bound; far above need

bool is_nonpos_int(double x) { return x <= 0 && x == floor(x); }

// log(r) - t for r = 1 + t given both ways: the series near r = 1, the
// ratio itself far from it (1 + t would lose r's digits as r nears 0).
double log1pmx_ratio(double r, double t) { return fabs(t) < 0.5 ? tsf::log1pmx(t) : log(r) - t; }

// x^a e^-x / gamma(a), a > 0, 0 < x < inf.
double igam_front(double a, double x)
{
    if (a < 10) return exp(a * log(x) - x - lgamma_pos(a));
    return sqrt(a / (2 * M_PI)) * exp(a * log1pmx_ratio(x / a, (x - a) / a) - tsf::stirling_rest(a));
}

// x^a (1-x)^b / beta(a, b), a, b > 0, 0 < x < 1, xc = 1 - x.
double incbet_front(double a, double b, double x, double xc)
{
    if (a < 10 || b < 10) {
        // The logarithm of the side near 1 comes from the other, which
        // carries its digits.
        double lx = x < 0.5 ? log(x) : log1p(-xc);
        double lxc = xc < 0.5 ? log(xc) : log1p(-x);
        return exp(a * lx + b * lxc - tsf::lbeta_pos(a, b));
    }
    double s = a + b;
    // a t1 + b t2 = 0, so only the second-order parts of the logarithms
    // remain; they carry the whole exponent without cancellation.
    double t1 = fma(x, s, -a) / a;
    double t2 = fma(xc, s, -b) / b;
    double e = a * log1pmx_ratio(x * (s / a), t1) + b * log1pmx_ratio(xc * (s / b), t2) + tsf::stirling_rest(s) -
               tsf::stirling_rest(a) - tsf::stirling_rest(b);
    return sqrt(a * b / (2 * M_PI * s)) * exp(e);
}

// Continued fraction of I_x(a, b) / (x^a (1-x)^b / (a beta(a, b))),
// converging fast for x < (a + 1) / (a + b + 2).
double incbet_cf(double a, double b, double x)
{
    double qab = a + b, qap = a + 1, qam = a - 1;
    double c = 1, d = 1 - qab * x / qap;
    if (fabs(d) < kTiny) d = kTiny;
    d = 1 / d;
    double h = d;
    for (int m = 1; m < kMaxTerms; m++) {
        int m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1 + aa * d;
        if (fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1 + aa * d;
        if (fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        double del = d * c;
        h *= del;
        if (fabs(del - 1) <= DBL_EPSILON) break;
    }
    return h;
}

// A point strictly inside (lo, hi) for the halving steps: the geometric
// middle while the bracket spans decades, so that tiny roots are reached
// in few steps.
double inside(double lo, double hi)
{
    if (isinf(hi)) return lo > 0 ? 4 * lo : 1;
    if (lo <= 0) return hi / 16;
    if (hi > 4 * lo) return sqrt(lo * hi);
    return 0.5 * (lo + hi);
}

// Root of an increasing g on (lo, hi); eval(x, &g, &dg) gives g and its
// derivative. Newton steps that leave the bracket are replaced by a point
// inside it; when the Newton steps run out, halving finishes the job.
template <typename Eval>
double solve_increasing(Eval eval, double x, double lo, double hi, int newton_steps, int halvings)
{
    // Evaluates at x and keeps the root's side of x; true when x is the root.
    auto probe = [&](double *g, double *dg) {
        eval(x, g, dg);
        if (*g == 0) return true;
        if (*g < 0)
            lo = x;
        else
            hi = x;
        return false;
    };
    if (!(x > lo && x < hi)) x = inside(lo, hi);
    for (int i = 0; i < newton_steps; i++) {
        double g, dg;
        if (probe(&g, &dg)) return x;
        double step = g / dg;
        if (dg > 0 && fabs(step) <= 4 * DBL_EPSILON * fabs(x)) return x - step;
        double next = x - step;
        if (!(dg > 0) || !(next > lo && next < hi)) next = inside(lo, hi);
        x = next;
    }
    for (int i = 0; i < halvings && (isinf(hi) || hi - lo > 2 * DBL_EPSILON * hi); i++) {
        x = inside(lo, hi);
        double g, dg;
        if (probe(&g, &dg)) return x;
    }
    return isinf(hi) ? lo : 0.5 * (lo + hi);
}

// Lower-tail normal quantile for 0 < p <= 0.5: a rational starting value
// (absolute error below 4.5e-4) refined by Halley steps on ndtr.
double ndtri_lower(double p)
{
    if (p == 0.5) return 0;
    double t = sqrt(-2 * log(p));
    double x = -(t - (2.515517 + t * (0.802853 + t * 0.010328)) / (1 + t * (1.432788 + t * (0.189269 + t * 0.001308))));
    for (int i = 0; i < 8; i++) {
        double e = tsf_math_ndtr(x) - p;
        if (e == 0) break;
        // e / density without overflowing exp(x^2 / 2) in the far tail.
        double u = copysign(exp(log(fabs(e)) + 0.5 * x * x + kLnSqrt2Pi), e);
        double dx = u / (1 + 0.5 * x * u);
        x -= dx;
        if (fabs(dx) <= DBL_EPSILON * fabs(x)) break;
    }
    return x;
}

}  // namespace

namespace tsf {

double log1pmx(double t)
{
    if (fabs(t) >= 0.5) return log1p(t) - t;
    double power = t * t, sum = 0;
    for (int k = 2; k < 120; k++) {
        double term = power / k;
        sum += (k & 1) ? term : -term;
        if (fabs(term) <= 1e-17 * fabs(sum)) break;
        power *= t;
    }
    return sum;
}

double stirling_rest(double x)
{
    double z = 1 / (x * x);
    return (1.0 / 12 +
            z * (-1.0 / 360 +
                 z * (1.0 / 1260 + z * (-1.0 / 1680 + z * (1.0 / 1188 + z * (-691.0 / 360360 + z * (1.0 / 156 + z * (-3617.0 / 122400)))))))) /
           x;
}

double lbeta_pos(double a, double b)
{
    if (a > b) std::swap(a, b);
    if (b < 10) return lgamma_pos(a) + lgamma_pos(b) - lgamma_pos(a + b);
    double s = a + b;
    if (a >= 10)
        return kLnSqrt2Pi + (a - 0.5) * log(a / s) + (b - 0.5) * log1p(-a / s) - 0.5 * log(s) + stirling_rest(a) +
               stirling_rest(b) - stirling_rest(s);
    // lgamma(b) - lgamma(a + b) for small a and large b, without forming
    // the two large logarithms.
    return lgamma_pos(a) - (b - 0.5) * log1p(a / b) - a * log(s) + a + stirling_rest(b) - stirling_rest(s);
}

void incbet_pq(double a, double b, double x, double xc, double *p, double *q)
{
    if (x <= 0) {
        *p = 0, *q = 1;
        return;
    }
    if (xc <= 0) {
        *p = 1, *q = 0;
        return;
    }
    bool flip = x > (a + 1) / (a + b + 2);
    if (flip) std::swap(a, b), std::swap(x, xc);
    double r = incbet_front(a, b, x, xc) / a * incbet_cf(a, b, x);
    if (r > 1) r = 1;
    if (flip)
        *q = r, *p = 1 - r;
    else
        *p = r, *q = 1 - r;
}

void igam_pq(double a, double x, double *p, double *q)
{
    if (x <= 0) {
        *p = 0, *q = 1;
        return;
    }
    if (isinf(x)) {
        *p = 1, *q = 0;
        return;
    }
    double front = igam_front(a, x);
    if (x < a + 1) {
        double ap = a, del = 1 / a, sum = del;
        for (int n = 0; n < kMaxTerms; n++) {
            ap += 1;
            del *= x / ap;
            sum += del;
            if (fabs(del) < fabs(sum) * DBL_EPSILON) break;
        }
        *p = front * sum;
        if (*p > 1) *p = 1;
        *q = 1 - *p;
        return;
    }
    double bb = x + 1 - a, c = 1 / kTiny, d = 1 / bb, h = d;
    for (int i = 1; i < kMaxTerms; i++) {
        double an = -i * (i - a);
        bb += 2;
        d = an * d + bb;
        if (fabs(d) < kTiny) d = kTiny;
        c = bb + an / c;
        if (fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        double del = d * c;
        h *= del;
        if (fabs(del - 1) <= DBL_EPSILON) break;
    }
    *q = front * h;
    if (*q > 1) *q = 1;
    *p = 1 - *q;
}

}  // namespace tsf

extern "C" {

double tsf_math_gam(double x)
{
    if (isnan(x) || x == INFINITY) return x;
    if (is_nonpos_int(x)) return tsf::nan_result();  // also -inf
    // Below zero the sign alternates between the poles: negative where
    // floor(x) is odd.
    set_gamma_sign(x < 0 && fmod(floor(x), 2.0) != 0 ? -1 : 1);
    return tgamma(x);
}

double tsf_math_lgam(double x)
{
    if (isnan(x)) return x;
    if (isinf(x) || is_nonpos_int(x) || x > 2.556348e305) return INFINITY;
    int sign = 1;
    double r = lgamma_r(x, &sign);
    set_gamma_sign(sign);
    return r;
}

double tsf_math_beta(double a, double b)
{
    if (isnan(a) || isnan(b)) return tsf::nan_result();
    if (is_nonpos_int(a) || is_nonpos_int(b)) return TSF_MAXNUM;
    if (a > 0 && b > 0) {
        set_gamma_sign(1);
        if (a + b < 170) {
            double big = a > b ? a : b, small = a > b ? b : a;
            double r = tgamma(big) / tgamma(a + b) * tgamma(small);
            return isinf(r) ? TSF_MAXNUM : r;
        }
        double l = tsf::lbeta_pos(a, b);
        return l > TSF_MAXLOG ? TSF_MAXNUM : exp(l);
    }
    // 1 / gamma(a + b) vanishes at its poles.
    if (is_nonpos_int(a + b)) return 0;
    int sa, sb, sab;
    double y = lgamma_r(a, &sa) + lgamma_r(b, &sb) - lgamma_r(a + b, &sab);
    int sign = sa * sb * sab;
    set_gamma_sign(sign);
    if (y > TSF_MAXLOG) return sign * TSF_MAXNUM;
    return sign * exp(y);
}

double tsf_math_lbeta(double a, double b)
{
    if (isnan(a) || isnan(b)) return tsf::nan_result();
    if (is_nonpos_int(a) || is_nonpos_int(b)) return TSF_MAXNUM;
    if (a > 0 && b > 0) {
        set_gamma_sign(1);
        return tsf::lbeta_pos(a, b);
    }
    if (is_nonpos_int(a + b)) return -INFINITY;
    int sa, sb, sab;
    double y = lgamma_r(a, &sa) + lgamma_r(b, &sb) - lgamma_r(a + b, &sab);
    set_gamma_sign(sa * sb * sab);
    return y;
}

namespace {

/* The regularised incomplete gamma function's lower tail P(a, x), or with
 * upper its upper tail Q(a, x); both come from one evaluation. */
double igam_tail(double a, double x, bool upper)
{
    if (isnan(a) || isnan(x)) return tsf::nan_result();
    if (x <= 0 || a <= 0) return upper ? 1 : 0;
    double p, q;
    tsf::igam_pq(a, x, &p, &q);
    return upper ? q : p;
}

}  // namespace

double tsf_math_igam(double a, double x) { return igam_tail(a, x, false); }

double tsf_math_igamc(double a, double x) { return igam_tail(a, x, true); }

double tsf_math_igami(double a, double y)
{
    if (!(a > 0) || isnan(y) || isinf(a)) return tsf::nan_result();
    if (y <= 0) return INFINITY;
    if (y >= 1) return 0;
    // Solve on the smaller tail: P(x) = 1 - y (exact here) above 0.5.
    bool lower = y > 0.5;
    double target = lower ? 1 - y : y;
    double d = 1 / (9 * a);
    double z = lower ? tsf_math_ndtri(target) : -tsf_math_ndtri(target);
    double w = 1 - d + z * sqrt(d);
    double x = a * w * w * w;  // Wilson-Hilferty
    if (!(x > 0) || a < 1) {
        // Near zero P(x) ~ x^a / gamma(a + 1).
        double pl = lower ? target : 1 - target;
        double guess = exp((log(pl) + lgamma_pos(a + 1)) / a);
        if (guess > 0 && guess < a + 1) x = guess;
        if (!(x > 0)) x = a;
    }
    // Newton on the logarithm of the tail: far out the tail is close to
    // exponential, so its logarithm is close to straight.
    auto eval = [a, lower, target](double t, double *g, double *dg) {
        double p, q;
        tsf::igam_pq(a, t, &p, &q);
        double density = igam_front(a, t) / t;
        if (lower) {
            *g = log(p) - log(target);
            *dg = density / p;
        } else {
            *g = log(target) - log(q);
            *dg = density / q;
        }
    };
    return solve_increasing(eval, x, 0, INFINITY, 10, 400);
}

double tsf_math_incbet(double a, double b, double x)
{
    if (isnan(a) || isnan(b) || isnan(x)) return tsf::nan_result();
    if (a <= 0 || b <= 0 || x <= 0 || x > 1) return 0;
    if (x == 1) return 1;
    double p, q;
    tsf::incbet_pq(a, b, x, 1 - x, &p, &q);
    return p;
}

double tsf_math_incbi(double a, double b, double y)
{
    if (isnan(a) || isnan(b) || isnan(y)) return tsf::nan_result();
    if (y <= 0) return 0;
    if (y >= 1) return 1;
    if (!(a > 0 && b > 0)) return tsf::nan_result();
    bool upper = y > 0.5;
    double target = upper ? 1 - y : y;
    // Starting value: a normal approximation for a, b >= 1, otherwise the
    // power laws of the two ends.
    double x;
    if (a >= 1 && b >= 1) {
        double pp = y < 0.5 ? y : 1 - y;
        double t = sqrt(-2 * log(pp));
        double z = (2.30753 + t * 0.27061) / (1 + t * (0.99229 + t * 0.04481)) - t;
        if (y < 0.5) z = -z;
        double al = (z * z - 3) / 6;
        double h = 2 / (1 / (2 * a - 1) + 1 / (2 * b - 1));
        double w = z * sqrt(al + h) / h - (1 / (2 * b - 1) - 1 / (2 * a - 1)) * (al + 5.0 / 6 - 2 / (3 * h));
        x = a / (a + b * exp(2 * w));
    } else {
        double lna = log(a / (a + b)), lnb = log(b / (a + b));
        double t = exp(a * lna) / a, u = exp(b * lnb) / b, w = t + u;
        x = y < t / w ? pow(a * w * y, 1 / a) : 1 - pow(b * w * (1 - y), 1 / b);
    }
    double lb = tsf::lbeta_pos(a, b);
    auto eval = [a, b, upper, target, lb](double t, double *g, double *dg) {
        double p, q;
        tsf::incbet_pq(a, b, t, 1 - t, &p, &q);
        double density = exp((a - 1) * log(t) + (b - 1) * log1p(-t) - lb);
        if (upper) {
            *g = log(target) - log(q);
            *dg = density / q;
        } else {
            *g = log(p) - log(target);
            *dg = density / p;
        }
    };
    return solve_increasing(eval, x, 0, 1, 40, 400);
}

double tsf_math_ndtr(double x)
{
    if (isnan(x)) return x;
    // x / sqrt(2) carried to twice the precision: in the far tail erfc's
    // relative error is about 2 z^2 times that of its argument.
    double z = x * kSqrtHalfHi;
    double dz = fma(x, kSqrtHalfHi, -z) + x * kSqrtHalfLo;
    double slope = M_2_SQRTPI * exp(-z * z);
    if (x < 0) return 0.5 * (erfc(-z) + dz * slope);
    return 1 - 0.5 * (erfc(z) - dz * slope);
}

double tsf_math_ndtri(double y)
{
    if (isnan(y)) return y;
    if (y <= 0) return -TSF_MAXNUM;
    if (y >= 1) return TSF_MAXNUM;
    if (y > 0.5) return -ndtri_lower(1 - y);
    return ndtri_lower(y);
}

double tsf_math_erf(double x) { return erf(x); }

double tsf_math_erfc(double x) { return erfc(x); }

}  // extern "C"
