/*
 * tsf_fftfl.cpp - the single-precision spectrum object and its sine
 * table: the same steps as tsf_fft.cpp in f32 arithmetic.
 */
#include "tsf_cvt.h"
#include "tsf_fft_int.h"

namespace {

// Binds the same templates to floats. Only the element types, the sine and window tables, the
// conversion and the comparison differ; the bit-reversal table holds integers and comes from the
// one builder both precisions use.
struct FloatTraits {
    using Real = float;
    using Bin = tsf_fftfl_bin_t;
    using Cpx = tsf_fftfl_cpx_t;
    static float *window(int kind, int n) { return tsf_win_createfl_int(kind, n); }
    static void destroy_window(float *w) { tsf_win_destroyfl_int(w); }
    static float *sines(int n) { return tsf_sintbl_createfl_int(n); }
    static void destroy_sines(float *t) { tsf_sintbl_destroyfl_int(t); }
    static int standardise(const float *x, int n, float *out) { return tsf_cvt_stdfl(x, n, out, nullptr, nullptr); }
    static constexpr int (*compare)(const void *, const void *) = magni_compfl;
    // The rate is narrowed to float before the division, so a frequency can differ in its last
    // digits from the double-precision one.
    static float frequency(int i, double rate, int n) { return (float)i * ((float)rate / (float)n); }
};

}  // namespace

extern "C" {

// Takes the same parameter record and applies the same checks as the double version.
tsf_fftfl_t *tsf_fftfl_init(const tsf_fft_param_t *param)
{
    return tsf::spectrum_init<FloatTraits, tsf_fftfl_t>(param);
}

int tsf_fftfl_analyze(tsf_fftfl_t *fft, const float *values)
{
    return tsf::spectrum_analyze<FloatTraits>(fft, values);
}

void tsf_fftfl_end(tsf_fftfl_t *fft) { tsf::spectrum_end<FloatTraits>(fft); }

int magni_compfl(const void *a, const void *b) { return tsf::by_magnitude_desc<tsf_fftfl_bin_t>(a, b); }

// The constant is the square root of one half as a float, stored at entry n/8.
float *tsf_sintbl_createfl_int(int n) { return tsf::sine_table<float>(n, 0.70710677f); }

void tsf_sintbl_destroyfl_int(float *t) { tsf::mem_free(t); }

}  // extern "C"
