/*
 * tsf_fft_int.h - the spectrum object's steps, written once for both
 * precisions: tsf_fft.cpp instantiates them on doubles, tsf_fftfl.cpp on
 * floats. Each precision supplies its table builders and its
 * standardising conversion through Traits (see the two files).
 */
#ifndef TSF_FFT_INT_H
#define TSF_FFT_INT_H

#include <math.h>

#include <cmath>

#include "tsf_fft.h"
#include "tsf_int.h"
#include "tsf_lib.h"

namespace tsf {

// The sine table: n + n/4 entries of sin(2 pi k / n), built by a rotation
// recurrence over the first eighth and mirrored into the rest, so that
// sine and cosine of every twiddle angle are table reads. `half_root` is
// sqrt(1/2) in the table's precision.
template <typename Real>
Real *sine_table(int n, Real half_root)
{
    const int q = n / 4, e = n / 8, h = n / 2;
    Real *tbl = static_cast<Real *>(mem_alloc(sizeof(Real) * (uint64_t)(n + q)));
    if (tbl == nullptr) {
        fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    memset(tbl, 0, sizeof(Real) * (uint64_t)(n + q));
    Real t = std::sin((Real)M_PI / (Real)n);
    Real dc = 2 * t * t;
    Real ds = std::sqrt(dc * (2 - dc));
    t = 2 * dc;
    Real c = 1, s = 0;
    tbl[q] = c;
    tbl[0] = s;  // after tbl[q]: entry 0 wins when n/4 is 0
    for (int i = 1; i < e; i++) {
        c -= dc;
        dc += t * c;
        s += ds;
        ds -= t * s;
        tbl[i] = s;
        tbl[q - i] = c;
    }
    if (e != 0) tbl[e] = half_root;
    for (int i = 0; i < q; i++) tbl[h - i] = tbl[i];
    for (int i = 0; i < h + q; i++) tbl[i + h] = -tbl[i];
    return tbl;
}

// Descending magnitude for qsort; NaN compares equal.
template <typename Bin>
int by_magnitude_desc(const void *a, const void *b)
{
    auto x = static_cast<const Bin *>(a)->mag;
    auto y = static_cast<const Bin *>(b)->mag;
    if (x > y) return -1;
    if (x < y) return 1;
    return 0;
}

// Heap sort of the bins by `cmp` (ascending in its sense): in place, so
// that an analysis allocates nothing (the C library's qsort may take a
// buffer from malloc for larger arrays), and bounded by the array whatever
// the comparison says of NaN magnitudes.
template <typename Bin>
void sort_bins(Bin *b, int n, int (*cmp)(const void *, const void *))
{
    auto sift = [&](int root, int end) {
        for (;;) {
            int child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && cmp(&b[child], &b[child + 1]) < 0) child++;
            if (cmp(&b[root], &b[child]) >= 0) return;
            Bin t = b[root];
            b[root] = b[child];
            b[child] = t;
            root = child;
        }
    };
    for (int i = n / 2 - 1; i >= 0; i--) sift(i, n);
    for (int end = n - 1; end > 0; end--) {
        Bin t = b[0];
        b[0] = b[end];
        b[end] = t;
        sift(0, end);
    }
}

// Spectrum object steps. Traits provides:
//   Real, Bin, Cpx            element types
//   window(kind, n)           tsf_win_create_int or its float twin
//   destroy_window(w)
//   sines(n), destroy_sines(t)
//   standardise(x, n, out)    tsf_cvt_std or tsf_cvt_stdfl, 0 on success
//   compare                   magni_comp or magni_compfl
//   frequency(i, rate, n)     bin frequency in the twin's precision
template <typename Traits, typename Obj>
void spectrum_end(Obj *f)
{
    if (f == nullptr) return;
    mem_free(f->bins);
    mem_free(f->work);
    Traits::destroy_sines(f->sintbl);
    tsf_bitrev_destroy_int(f->bitrev);
    Traits::destroy_window(f->window);
    mem_free(f->stdbuf);
    mem_free(f->prev);
    mem_free(f);
}

template <typename Traits, typename Obj>
Obj *spectrum_init(const tsf_fft_param_t *param)
{
    using Real = typename Traits::Real;
    if (param == nullptr || param->count < 1 || (param->count & (param->count - 1)) != 0 ||
        (uint32_t)param->overlap > 99) {
        fail(TSF_ERR_FFT_ARG);
        return nullptr;
    }
    Obj *f = static_cast<Obj *>(mem_alloc(sizeof(Obj)));
    if (f == nullptr) {
        fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    memset(f, 0, sizeof(Obj));
    f->param = *param;
    if (f->param.window < 1) f->param.window = TSF_WIN_RECT;
    if (f->param.flags & TSF_FFT_NOAVG) f->param.overlap = 0;

    const int n = f->param.count, nbins = n / 2 + 1;
    f->bins = static_cast<typename Traits::Bin *>(mem_alloc(sizeof(*f->bins) * (uint64_t)nbins));
    f->work = static_cast<typename Traits::Cpx *>(mem_alloc(sizeof(*f->work) * (uint64_t)n));
    bool ok = f->bins != nullptr && f->work != nullptr;
    if (!ok) fail(TSF_ERR_MEMORY);
    // The builders record their own failures.
    if (ok) ok = (f->sintbl = Traits::sines(n)) != nullptr;
    if (ok) ok = (f->bitrev = tsf_bitrev_create_int(n)) != nullptr;
    if (ok) ok = (f->window = Traits::window(f->param.window, n)) != nullptr;
    if (ok && (f->param.flags & TSF_FFT_STD)) {
        f->stdbuf = static_cast<Real *>(mem_alloc(sizeof(Real) * (uint64_t)n));
        if (!(ok = f->stdbuf != nullptr)) fail(TSF_ERR_MEMORY);
    }
    if (ok && f->param.overlap > 0) {
        f->prev = static_cast<Real *>(mem_alloc(sizeof(Real) * (uint64_t)nbins));
        if (!(ok = f->prev != nullptr)) fail(TSF_ERR_MEMORY);
    }
    if (!ok) {
        spectrum_end<Traits>(f);
        return nullptr;
    }
    memset(f->work, 0, sizeof(*f->work) * (uint64_t)n);
    for (int i = 0; i < nbins; i++) {
        f->bins[i].freq = Traits::frequency(i, f->param.rate, n);
        f->bins[i].mag = 0;
    }
    return f;
}

template <typename Traits, typename Obj>
int spectrum_analyze(Obj *f, const typename Traits::Real *values)
{
    using Real = typename Traits::Real;
    if (f == nullptr || values == nullptr) {
        fail(TSF_ERR_FFT_ARG);
        return -1;
    }
    const int n = f->param.count, nbins = n / 2 + 1, q = n / 4;
    // A block the conversion refuses (constant, NaN, overflow) is used raw.
    const Real *x = values;
    if ((f->param.flags & TSF_FFT_STD) && Traits::standardise(values, n, f->stdbuf) == 0) x = f->stdbuf;

    auto *w = f->work;
    for (int i = 0; i < n; i++) {
        w[i].re = x[i] * f->window[i];
        w[i].im = 0;
    }
    for (int i = 0; i < n; i++) {
        int j = f->bitrev[i];
        if (i < j) {
            auto t = w[i];
            w[i] = w[j];
            w[j] = t;
        }
    }
    const Real *sn = f->sintbl;
    for (int span = 1; span < n; span *= 2) {
        const int step = 2 * span;
        for (int k = 0; k < span; k++) {
            const int m = (int)((int64_t)k * n / step);
            // For n = 2 the table has no cosine entry: the one twiddle is 1.
            const Real c = n == 2 ? (Real)1 : sn[m + q];
            const Real s = n == 2 ? (Real)0 : sn[m];
            for (int p = k; p < n; p += step) {
                auto &a = w[p];
                auto &b = w[p + span];
                const Real ure = b.re * c + b.im * s;
                const Real uim = b.im * c - b.re * s;
                b.re = a.re - ure;
                b.im = a.im - uim;
                a.re += ure;
                a.im += uim;
            }
        }
    }
    for (int i = 0; i < nbins; i++) {
        const Real raw = std::sqrt(w[i].re * w[i].re + w[i].im * w[i].im);
        f->bins[i].freq = Traits::frequency(i, f->param.rate, n);
        f->bins[i].mag = raw;
        if (f->param.overlap > 0) {
            // The mean of the last two blocks only, never a running mean.
            if (f->analyses > 0) f->bins[i].mag = (f->prev[i] + raw) * (Real)0.5;
            f->prev[i] = raw;
        }
    }
    if (f->param.flags & TSF_FFT_SORT) sort_bins(f->bins, nbins, Traits::compare);
    f->analyses++;
    return 0;
}

}  // namespace tsf

#endif /* TSF_FFT_INT_H */
