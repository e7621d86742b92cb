// The size-limited memory arena against the system library it stands in
// for: one allocation and its release of a given size, from one thread and
// from four at once (items_per_second counts pairs). The arena of 512 MB is
// set up once for the program; /glibc rows call malloc and free directly.
// BM_pair_ratio/<size>/<threads> runs both, alternately and on the same
// number of threads, and reports arena time / malloc time as "ratio".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "eci_mem.h"

namespace {

bool arena_ready()
{
    static const bool ok = eci_g_memdrv.mem_init(512) == 0;
    return ok;
}

void BM_arena_pair(benchmark::State &state)
{
    if (!arena_ready()) {
        state.SkipWithError("no arena");
        return;
    }
    const uint64_t n = (uint64_t)state.range(0);
    for (auto _ : state) {
        void *p = eci_g_memdrv.mem_malloc(n);
        benchmark::DoNotOptimize(p);
        eci_g_memdrv.mem_free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_arena_pair)->Arg(24)->Arg(200)->Arg(3000)->Threads(1)->Threads(4);

void BM_glibc_pair(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = malloc(n);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_glibc_pair)->Arg(24)->Arg(200)->Arg(3000)->Threads(1)->Threads(4);

/* Wall time of threads threads each making n pairs through alloc/release. */
template <typename Alloc, typename Release>
double pairs_seconds(int threads, int n, uint64_t size, Alloc alloc, Release release)
{
    auto body = [=] {
        for (int i = 0; i < n; ++i) {
            void *p = alloc(size);
            benchmark::DoNotOptimize(p);
            release(p);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> t;
    for (int i = 1; i < threads; ++i) t.emplace_back(body);
    body();
    for (auto &th : t) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_pair_ratio(benchmark::State &state)
{
    if (!arena_ready()) {
        state.SkipWithError("no arena");
        return;
    }
    const uint64_t size = (uint64_t)state.range(0);
    const int threads = (int)state.range(1);
    constexpr int kPairsPerThread = 200000;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        ours += pairs_seconds(threads, kPairsPerThread, size, eci_g_memdrv.mem_malloc, eci_g_memdrv.mem_free);
        peer += pairs_seconds(threads, kPairsPerThread, size, malloc, free);
    }
    const double pairs = (double)state.iterations() * threads * kPairsPerThread;
    state.counters["arena_ns"] = ours * 1e9 / pairs * threads;
    state.counters["malloc_ns"] = peer * 1e9 / pairs * threads;
    state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_pair_ratio)->ArgsProduct({{24, 200, 3000}, {1, 4}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
