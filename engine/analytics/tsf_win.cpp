/*
 * tsf_win.cpp - window function coefficients for the spectrum objects:
 * rectangular, Hamming, Hann, Blackman and flat top, as sums of cosines of
 * multiples of 2 pi i / (N - 1).
 *
 * The double table evaluates in double. The single table evaluates the
 * float cosine of the same double angle with float coefficients, so that
 * the two twins see the window their own precision would compute.
 */
#include <math.h>

#include <cmath>

#include "tsf_fft.h"
#include "tsf_int.h"
#include "tsf_lib.h"

namespace {

// Cosine-sum windows: w(i) = a0 - a1 cos(x) + a2 cos(2x) - a3 cos(3x) + a4 cos(4x),
// x = 2 pi i / (N - 1).
template <typename Real>
struct CosineSum {
    Real a[5];
};

const CosineSum<double> kDouble[] = {
    {{0.54, 0.46, 0, 0, 0}},                                                 // Hamming
    {{0.5, 0.5, 0, 0, 0}},                                                   // Hann
    {{0.42, 0.5, 0.08, 0, 0}},                                               // Blackman
    {{0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368}},       // flat top
};

const CosineSum<float> kFloat[] = {
    {{0.54f, 0.46f, 0, 0, 0}},
    {{0.5f, 0.5f, 0, 0, 0}},
    {{0.42f, 0.5f, 0.08f, 0, 0}},
    {{0.21557894f, 0.41663158f, 0.27726316f, 0.083578944f, 0.006947368f}},
};

// 2 pi, 4 pi, 6 pi and 8 pi as the double constants the windows are
// defined with.
const double kTwoPiMultiples[4] = {6.283185307179586, 12.566370614359172, 18.84955592153876, 25.132741228718345};

template <typename Real>
Real *build(int kind, int n, const CosineSum<Real> *table)
{
    if (n < 1) n = 1;
    Real *w = static_cast<Real *>(tsf::mem_alloc(sizeof(Real) * (uint64_t)n));
    if (w == nullptr) {
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    memset(w, 0, sizeof(Real) * (uint64_t)n);
    // A single sample has no denominator N - 1: it passes unweighted.
    if (kind < TSF_WIN_HAMMING || kind > TSF_WIN_FLATTOP || n == 1) {
        for (int i = 0; i < n; i++) w[i] = 1;
        return w;
    }
    const CosineSum<Real> &c = table[kind - TSF_WIN_HAMMING];
    const double den = (double)(n - 1);
    for (int i = 0; i < n; i++) {
        Real v = c.a[0];
        Real sign = -1;
        for (int h = 0; h < 4; h++, sign = -sign)
            if (c.a[h + 1] != 0) v += sign * c.a[h + 1] * (Real)std::cos((Real)(kTwoPiMultiples[h] * (double)i / den));
        w[i] = v;
    }
    return w;
}

}  // namespace

extern "C" {

double *tsf_win_create_int(int kind, int n) { return build<double>(kind, n, kDouble); }

float *tsf_win_createfl_int(int kind, int n) { return build<float>(kind, n, kFloat); }

void tsf_win_destroy_int(double *w) { tsf::mem_free(w); }

void tsf_win_destroyfl_int(float *w) { tsf::mem_free(w); }

}  // extern "C"
