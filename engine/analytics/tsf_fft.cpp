/*
 * tsf_fft.cpp - the double-precision spectrum object, its sine table, and
 * the bit-reversal table both precisions share.
 */
#include <stddef.h>

#include <type_traits>

#include "tsf_cvt.h"
#include "tsf_fft_int.h"

// The database hands these records around by value; keep their layout.
static_assert(std::is_standard_layout<tsf_fft_param_t>::value, "tsf_fft_param_t must stay a plain record");
// The offsets below leave no padding: 4 + 4 + 8 + 4 + 4 = 24 bytes.
static_assert(sizeof(tsf_fft_param_t) == 24, "tsf_fft_param_t size");
static_assert(offsetof(tsf_fft_param_t, count) == 0 && offsetof(tsf_fft_param_t, overlap) == 4 &&
                  offsetof(tsf_fft_param_t, rate) == 8 && offsetof(tsf_fft_param_t, window) == 16 &&
                  offsetof(tsf_fft_param_t, flags) == 20,
              "tsf_fft_param_t field offsets");
static_assert(sizeof(tsf_fft_bin_t) == 16 && offsetof(tsf_fft_bin_t, mag) == 8, "tsf_fft_bin_t is two f64");
static_assert(sizeof(tsf_fftfl_bin_t) == 8 && offsetof(tsf_fftfl_bin_t, mag) == 4, "tsf_fftfl_bin_t is two f32");
static_assert(std::is_standard_layout<tsf_fft_t>::value && std::is_standard_layout<tsf_fftfl_t>::value,
              "spectrum objects must stay plain records");
// The 24 bytes of parameters come first, then eight slots of 8 bytes: 24 + 64 = 88. This holds
// only where pointers take 8 bytes.
static_assert(sizeof(tsf_fft_t) == 88 && sizeof(tsf_fftfl_t) == 88, "spectrum object size");
static_assert(offsetof(tsf_fft_t, bins) == 24 && offsetof(tsf_fft_t, window) == 32 &&
                  offsetof(tsf_fft_t, stdbuf) == 40 && offsetof(tsf_fft_t, sintbl) == 48 &&
                  offsetof(tsf_fft_t, bitrev) == 56 && offsetof(tsf_fft_t, work) == 64 &&
                  offsetof(tsf_fft_t, analyses) == 72 && offsetof(tsf_fft_t, prev) == 80,
              "tsf_fft_t field offsets");
static_assert(offsetof(tsf_fftfl_t, bins) == 24 && offsetof(tsf_fftfl_t, analyses) == 72 &&
                  offsetof(tsf_fftfl_t, prev) == 80,
              "tsf_fftfl_t field offsets");

namespace {

// Binds the shared spectrum templates to doubles. spectrum_init builds its tables through these
// functions and spectrum_end releases them through the matching destroy functions, so each pair
// must use the same allocator.
struct DoubleTraits {
    using Real = double;
    using Bin = tsf_fft_bin_t;
    using Cpx = tsf_fft_cpx_t;
    static double *window(int kind, int n) { return tsf_win_create_int(kind, n); }
    static void destroy_window(double *w) { tsf_win_destroy_int(w); }
    static double *sines(int n) { return tsf_sintbl_create_int(n); }
    static void destroy_sines(double *t) { tsf_sintbl_destroy_int(t); }
    // The mean and deviation are not needed here. A nonzero result makes spectrum_analyze use the
    // raw block instead.
    static int standardise(const double *x, int n, double *out) { return tsf_cvt_std(x, n, out, nullptr, nullptr); }
    static constexpr int (*compare)(const void *, const void *) = magni_comp;
    // The bin spacing is formed first: with rate 1000 and n = 8 it is 125, so bin 4, the last one,
    // lies at 500.
    static double frequency(int i, double rate, int n) { return i * (rate / n); }
};

}  // namespace

extern "C" {

// The count must be a power of two and the overlap 0 to 99; otherwise an error is recorded and
// null returned. The caller releases the object with tsf_fft_end.
tsf_fft_t *tsf_fft_init(const tsf_fft_param_t *param)
{
    return tsf::spectrum_init<DoubleTraits, tsf_fft_t>(param);
}

// Overwrites the bins of the previous call, frequencies included, because sorting may have moved
// them.
int tsf_fft_analyze(tsf_fft_t *fft, const double *values)
{
    return tsf::spectrum_analyze<DoubleTraits>(fft, values);
}

void tsf_fft_end(tsf_fft_t *fft) { tsf::spectrum_end<DoubleTraits>(fft); }

int magni_comp(const void *a, const void *b) { return tsf::by_magnitude_desc<tsf_fft_bin_t>(a, b); }

// The constant is the sine at n/8, set directly instead of taken from the recurrence.
double *tsf_sintbl_create_int(int n) { return tsf::sine_table<double>(n, 0.7071067811865476); }

void tsf_sintbl_destroy_int(double *t) { tsf::mem_free(t); }

// Entry i holds i with its bits reversed over log2(n) bits, counted up by
// carrying from the top bit down.
int32_t *tsf_bitrev_create_int(int n)
{
    // At least one entry is allocated, so that the write to tbl[0] stays in bounds even for n
    // below 1.
    auto *tbl = static_cast<int32_t *>(tsf::mem_alloc(sizeof(int32_t) * (uint64_t)(n > 0 ? n : 1)));
    if (tbl == nullptr) {
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    tbl[0] = 0;
    int j = 0;
    for (int i = 1; i < n; i++) {
        int k = n / 2;
        // Adds one to the reversed counter: set bits are cleared from the top down, then the first
        // clear bit is set. For n = 8, j = 6 loses 4 and 2 and gains 1, so entry 4 is 1; the whole
        // table reads 0, 4, 2, 6, 1, 5, 3, 7. Without the test k >= 1 the loop would not end once
        // k reached 0.
        while (k >= 1 && k <= j) {
            j -= k;
            k /= 2;
        }
        j += k;
        tbl[i] = j;
    }
    return tbl;
}

void tsf_bitrev_destroy_int(int32_t *t) { tsf::mem_free(t); }

}  // extern "C"
