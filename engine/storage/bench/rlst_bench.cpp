// Record-id lists at the sizes a full-text search works with: sorting
// 1e5 random ids (with and without sub values), and intersecting two
// sorted lists of 1e5 ids by id, by id and position, and in a's order.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "eci_rlst.h"

namespace {

constexpr int kIds = 100000;

/* kIds random ids below range, with the entry's number as sub value. */
ecirlst_t *random_list(int id_width, int sub_width, uint32_t seed, uint64_t range)
{
    std::mt19937_64 rng(seed);
    ecirlst_t *l = eci_rlst_alloc(nullptr, id_width, sub_width, kIds, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    if (l == nullptr) abort();
    uint8_t rid[16];
    for (int i = 0; i < kIds; i++) {
        uint64_t id = rng() % range;
        uint32_t sub = (uint32_t)i;
        memcpy(rid, &id, (size_t)id_width);
        memcpy(rid + id_width, &sub, (size_t)sub_width);
        if (eci_rlst_insert(l, rid) != 0) abort();
    }
    return l;
}

void BM_SortRandom(benchmark::State &state)
{
    const int id_width = (int)state.range(0), sub_width = (int)state.range(1);
    ecirlst_t *src = random_list(id_width, sub_width, 1, 1ull << 31);
    for (auto _ : state) {
        state.PauseTiming();
        ecirlst_t *l = eci_rlst_copy(src);
        state.ResumeTiming();
        benchmark::DoNotOptimize(eci_rlst_sort(l));
        state.PauseTiming();
        eci_rlst_free(l);
        state.ResumeTiming();
    }
    eci_rlst_free(src);
    state.SetItemsProcessed((int64_t)state.iterations() * kIds);
}
BENCHMARK(BM_SortRandom)->Args({4, 0})->Args({8, 4})->Unit(benchmark::kMillisecond);

void BM_SortSorted(benchmark::State &state)
{
    ecirlst_t *src = random_list(8, 4, 2, 1ull << 31);
    eci_rlst_dsort(src);
    for (auto _ : state) {
        state.PauseTiming();
        ecirlst_t *l = eci_rlst_copy(src);
        state.ResumeTiming();
        benchmark::DoNotOptimize(eci_rlst_dsort(l));
        state.PauseTiming();
        eci_rlst_free(l);
        state.ResumeTiming();
    }
    eci_rlst_free(src);
    state.SetItemsProcessed((int64_t)state.iterations() * kIds);
}
BENCHMARK(BM_SortSorted)->Unit(benchmark::kMillisecond);

/* Two sorted lists drawn from 2e5 ids, so about half of each matches. */
void BM_AndBoth(benchmark::State &state)
{
    ecirlst_t *a = random_list(8, 4, 3, 2 * kIds), *b = random_list(8, 4, 4, 2 * kIds);
    eci_rlst_sort(a);
    eci_rlst_sort(b);
    for (auto _ : state) {
        ecirlst_t *r = eci_rlst_and_both(a, b);
        benchmark::DoNotOptimize(r);
        eci_rlst_free(r);
    }
    eci_rlst_free(a);
    eci_rlst_free(b);
    state.SetItemsProcessed((int64_t)state.iterations() * 2 * kIds);
}
BENCHMARK(BM_AndBoth)->Unit(benchmark::kMicrosecond);

/* The peer of BM_AndBoth: std::set_intersection over the same ids as plain
 * 64-bit numbers, into a vector with room reserved. */
void BM_AndBothPeer(benchmark::State &state)
{
    ecirlst_t *a = random_list(8, 4, 3, 2 * kIds), *b = random_list(8, 4, 4, 2 * kIds);
    eci_rlst_sort(a);
    eci_rlst_sort(b);
    std::vector<uint64_t> x((size_t)a->count), y((size_t)b->count), out;
    memcpy(x.data(), a->ids, x.size() * 8);
    memcpy(y.data(), b->ids, y.size() * 8);
    eci_rlst_free(a);
    eci_rlst_free(b);
    for (auto _ : state) {
        out.clear();
        out.reserve(std::min(x.size(), y.size()));
        std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 2 * kIds);
}
BENCHMARK(BM_AndBothPeer)->Unit(benchmark::kMicrosecond);

void BM_AndIdAndPosition(benchmark::State &state)
{
    ecirlst_t *a = random_list(8, 4, 5, 2 * kIds), *b = random_list(8, 4, 6, 2 * kIds);
    eci_rlst_sort(a);
    eci_rlst_sort(b);
    for (auto _ : state) {
        state.PauseTiming();
        ecirlst_t *x = eci_rlst_copy(a), *y = eci_rlst_copy(b);
        state.ResumeTiming();
        ecirlst_t *r = eci_rlst_and(x, y);
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        eci_rlst_free(r);
        state.ResumeTiming();
    }
    eci_rlst_free(a);
    eci_rlst_free(b);
    state.SetItemsProcessed((int64_t)state.iterations() * 2 * kIds);
}
BENCHMARK(BM_AndIdAndPosition)->Unit(benchmark::kMicrosecond);

/* Includes both sorts, as every call of and_order does on fresh lists. */
void BM_AndOrder(benchmark::State &state)
{
    ecirlst_t *a = random_list(8, 4, 7, 2 * kIds), *b = random_list(8, 0, 8, 2 * kIds);
    for (auto _ : state) {
        state.PauseTiming();
        ecirlst_t *x = eci_rlst_copy(a), *y = eci_rlst_copy(b);
        state.ResumeTiming();
        ecirlst_t *r = eci_rlst_and_order(x, y);
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        eci_rlst_free(r);
        eci_rlst_free(x);
        eci_rlst_free(y);
        state.ResumeTiming();
    }
    eci_rlst_free(a);
    eci_rlst_free(b);
    state.SetItemsProcessed((int64_t)state.iterations() * 2 * kIds);
}
BENCHMARK(BM_AndOrder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
