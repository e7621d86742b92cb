// Magnitude spectra of one block, 256 to 65536 samples, in both
// precisions, beside a textbook radix-2 transform (std::complex, twiddles
// by std::polar inside the butterflies) as the peer. Each run of ours also
// times the peer on the same block and reports the ratio peer / ours as
// the counter "x_radix2" (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <chrono>
#include <complex>
#include <random>
#include <vector>

#include "tsf_fft.h"

namespace {

std::vector<double> Block(int n)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uni(-1, 1);
    std::vector<double> v(n);
    for (double &x : v) x = uni(rng) + sin(0.05 * (&x - v.data()));
    return v;
}

// The peer: bit reversal by index arithmetic, each twiddle computed where
// it is used, magnitudes of the first N/2 + 1 outputs.
void Radix2(const std::vector<double> &x, std::vector<std::complex<double>> &a, std::vector<double> &mags)
{
    const size_t n = x.size();
    int bits = 0;
    while ((size_t(1) << bits) < n) bits++;
    for (size_t i = 0; i < n; i++) {
        size_t r = 0;
        for (int b = 0; b < bits; b++)
            if (i & (size_t(1) << b)) r |= size_t(1) << (bits - 1 - b);
        a[r] = x[i];
    }
    for (size_t len = 2; len <= n; len *= 2)
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; k++) {
                std::complex<double> w = std::polar(1.0, -2 * M_PI * k / len);
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    for (size_t k = 0; k <= n / 2; k++) mags[k] = std::abs(a[k]);
}

template <typename F>
double NanosPerCall(F f)
{
    int reps = 1;
    for (;;) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; i++) f();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        if (ns > 2e7 || reps >= (1 << 20)) return ns / reps;
        reps *= 4;
    }
}

double PeerNanos(const std::vector<double> &x)
{
    std::vector<std::complex<double>> a(x.size());
    std::vector<double> mags(x.size() / 2 + 1);
    return NanosPerCall([&] {
        Radix2(x, a, mags);
        benchmark::DoNotOptimize(mags.data());
    });
}

tsf_fft_param_t Param(int n)
{
    tsf_fft_param_t p{};
    p.count = n;
    p.rate = 1000;
    p.window = TSF_WIN_HANN;
    return p;
}

// The calls of one twin, so that one benchmark body serves both.
struct DoubleTwin {
    using Obj = tsf_fft_t;
    using Real = double;
    static Obj *init(const tsf_fft_param_t *p) { return tsf_fft_init(p); }
    static int analyze(Obj *f, const Real *x) { return tsf_fft_analyze(f, x); }
    static void end(Obj *f) { tsf_fft_end(f); }
};

struct SingleTwin {
    using Obj = tsf_fftfl_t;
    using Real = float;
    static Obj *init(const tsf_fft_param_t *p) { return tsf_fftfl_init(p); }
    static int analyze(Obj *f, const Real *x) { return tsf_fftfl_analyze(f, x); }
    static void end(Obj *f) { tsf_fftfl_end(f); }
};

template <typename Twin>
void BM_Fft(benchmark::State &state)
{
    const int n = (int)state.range(0);
    const std::vector<double> x = Block(n);
    const std::vector<typename Twin::Real> xr(x.begin(), x.end());
    const tsf_fft_param_t p = Param(n);
    typename Twin::Obj *f = Twin::init(&p);
    if (f == nullptr) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        Twin::analyze(f, xr.data());
        benchmark::DoNotOptimize(f->bins);
    }
    const double ours = NanosPerCall([&] { Twin::analyze(f, xr.data()); });
    state.counters["x_radix2"] = PeerNanos(x) / ours;
    state.SetItemsProcessed((int64_t)state.iterations() * n);
    Twin::end(f);
}
BENCHMARK_TEMPLATE(BM_Fft, DoubleTwin)->RangeMultiplier(2)->Range(256, 65536);
BENCHMARK_TEMPLATE(BM_Fft, SingleTwin)->RangeMultiplier(2)->Range(256, 65536);

void BM_Radix2Peer(benchmark::State &state)
{
    const int n = (int)state.range(0);
    const std::vector<double> x = Block(n);
    std::vector<std::complex<double>> a(n);
    std::vector<double> mags(n / 2 + 1);
    for (auto _ : state) {
        Radix2(x, a, mags);
        benchmark::DoNotOptimize(mags.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_Radix2Peer)->RangeMultiplier(2)->Range(256, 65536);

}  // namespace
BENCHMARK_MAIN();
