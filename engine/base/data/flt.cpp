/*
 * flt.cpp - floating-point comparison with a relative tolerance.
 */
#include "eci_flt.h"

#include <math.h>

namespace {

template <typename T>
int cmp_tolerant(T a, T b, T unit)
{
    // Infinities would make the tolerance infinite (or the difference NaN),
    // so they compare by order alone.
    if (a == b) return 0;
    if (isinf(a) || isinf(b)) return a > b ? 1 : -1;
    T scale = fabs(a) > fabs(b) ? fabs(a) : fabs(b);
    if (scale < 1) scale = 1;
    if (fabs(a - b) <= scale * unit) return 0;
    return a > b ? 1 : -1;
}

}  // namespace

extern "C" {

int eci_flt_cmp_double(double a, double b) { return cmp_tolerant<double>(a, b, 0x1p-52); }

int eci_flt_cmp_float(float a, float b) { return cmp_tolerant<float>(a, b, 0x1p-23f); }

}  // extern "C"
