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

}  // namespace tsf

#endif /* TSF_INT_H */
