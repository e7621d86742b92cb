/*
 * tsf_int.h - what the analytics families share inside the library: the
 * not-computed result, error recording, the engine allocator, and the
 * numerical kernels the distribution functions build on.
 */
#ifndef TSF_INT_H
#define TSF_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace tsf {

// The not-computed result: exactly this quiet NaN, whatever NAN the C
// library would give.
inline double nan_result()
{
    const uint64_t bits = 0x7ff8000000000000ULL;
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// Records one code: no file, line 0, no cause flag, no text.
inline void fail(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }

inline void *mem_alloc(uint64_t size) { return eci_g_memdrv.mem_malloc(size); }
inline void mem_free(void *block) { eci_g_memdrv.mem_free(block); }

// log(1 + t) - t without the cancellation of the direct form for small t.
double log1pmx(double t);
// The remainder of Stirling's series: lgamma(x) - ((x - 0.5) log x - x +
// 0.5 log(2 pi)), for x >= 10.
double stirling_rest(double x);
// log B(a, b) for a, b > 0, accurate also when a + b is large.
double lbeta_pos(double a, double b);
// I_x(a, b) and 1 - I_x(a, b) for a, b > 0 and 0 <= x <= 1 with xc = 1 - x
// given by the caller (so that callers who know 1 - x better than x do not
// lose it); the smaller of the two is accurate to full relative precision.
void incbet_pq(double a, double b, double x, double xc, double *p, double *q);
// P(a, x) and Q(a, x) for a > 0, x >= 0, each to full relative precision
// where it is the smaller.
void igam_pq(double a, double x, double *p, double *q);

// Shared by the one-shot and the running statistics.

// First and third quartile of n >= 5 sorted values: 1-based positions
// (n - 1) / 4 + 1 and 3 (n - 1) / 4 + 1, interpolated linearly between
// neighbours unless n - 1 is a multiple of 4.
void quartiles(const double *sorted, int n, double *q1, double *q3);
// Kurtosis and skewness from the sums of the fourth and third powers of
// the deviations and the unbiased deviation s, n >= 4.
void kurt_skew(int n, double sum4, double sum3, double s, double *kurt, double *skew);

// Reciprocal sum that stops taking terms once it is no longer finite, and
// the harmonic mean made from it (the sum itself when it is not finite).
struct RecipSum {
    double h = 0;
    bool started = false;
    void add(double x);
    double hmean(int n) const;
};

}  // namespace tsf

#endif /* TSF_INT_H */
