// Key comparison and array sorting, the two hot paths of index searches.
//
// BM_cmp/<kind>: eci_dt_cmp over 4096 prepared key pairs of one kind
// (items_per_second counts comparisons); BM_cmp_inline/int32 is the same
// loop with a plain inline comparison, the floor that the type dispatch
// adds to.
// Timestamps and log keys are compared in stored form against memory form,
// the B-tree's case (a probe in memory form against stored keys).
//
// BM_qsort/<n>: eci_c_qsort of n random 16-byte records keyed by their
// first 8 bytes, with glibc's qsort_r on the same data as the peer
// (BM_qsort_peer); BM_qsort_ratio runs both on identical input in one
// benchmark and reports eci time / qsort_r time as "ratio".
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <random>
#include <vector>

#include "eci_code.h"
#include "eci_ctime.h"
#include "eci_dt.h"
#include "eci_mch.h"

namespace {

constexpr int kPairs = 4096;
constexpr int kMaxValue = 32;

struct KeyPairs {
    ecidt_t type;
    int aform;
    int bform;
    std::vector<uint8_t> a, b; // kPairs values of kMaxValue bytes each
};

void fill_ctime(uint8_t *dst, std::mt19937 &rng, int size)
{
    ecictime_t t = {};
    t.year = (int16_t)(2000 + rng() % 30);
    t.month = (int8_t)(1 + rng() % 12);
    t.day = (int8_t)(1 + rng() % 28);
    t.hour = (int8_t)(rng() % 24);
    t.minute = (int8_t)(rng() % 60);
    t.second = (int8_t)(rng() % 60);
    t.usec = (int32_t)(rng() % 1000000);
    memcpy(dst, &t, (size_t)size);
}

KeyPairs make_pairs(ecidt_t type, int aform, int bform)
{
    setenv("TZ", "JST-9", 1);
    tzset();
    std::mt19937 rng(1234);
    KeyPairs k{type, aform, bform, std::vector<uint8_t>(kPairs * kMaxValue), std::vector<uint8_t>(kPairs * kMaxValue)};
    for (int i = 0; i < kPairs; i++) {
        for (std::vector<uint8_t> *side : {&k.a, &k.b}) {
            uint8_t *dst = side->data() + i * kMaxValue;
            switch (ECIDT_KIND(type)) {
            case ECIDT_VARCHAR: {
                // Shared prefixes, as neighbouring keys of one page have.
                const int len = 8 + (int)(rng() % 16);
                memcpy(dst, "sensor/line", 11);
                for (int j = 11; j < len; j++) dst[j] = (uint8_t)('a' + rng() % 26);
                dst[len] = 0;
                break;
            }
            case ECIDT_DOUBLE: {
                const double d = (double)(rng() % 1000) / 7.0;
                memcpy(dst, &d, 8);
                break;
            }
            case ECIDT_TIMESTAMP: fill_ctime(dst, rng, 12); break;
            case ECIDT_LOG: {
                const uint64_t key[2] = {1700000000000000ULL + (rng() % 1000000) * 1000, rng() % 100};
                if (side == &k.a && aform == ECIDT_FORM_DISK)
                    eci_dt_copy(ECILANG_UTF8, type, dst, key, 0, 1);
                else
                    memcpy(dst, key, 16);
                break;
            }
            default:
                for (int j = 0; j < 16; j++) dst[j] = (uint8_t)(rng() % 4);
                break;
            }
        }
    }
    return k;
}

void run_cmp(benchmark::State &state, const KeyPairs &k)
{
    int sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPairs; i++) {
            int r;
            eci_dt_cmp(ECILANG_UTF8, k.type, k.a.data() + i * kMaxValue, k.aform, k.b.data() + i * kMaxValue,
                       k.bform, &r);
            sink += r;
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kPairs);
}

#define CMP_BENCH(name, type, aform, bform)                        \
    void BM_cmp_##name(benchmark::State &state)                    \
    {                                                              \
        static const KeyPairs k = make_pairs(type, aform, bform);  \
        run_cmp(state, k);                                         \
    }                                                              \
    BENCHMARK(BM_cmp_##name)->Name("BM_cmp/" #name)

constexpr int D = ECIDT_FORM_DISK;
constexpr int I = ECIDT_FORM_MEM;

CMP_BENCH(int32, ECIDT_INT32, I, I);
CMP_BENCH(uint64, ECIDT_UINT64, I, I);
CMP_BENCH(double, ECIDT_DOUBLE, I, I);
CMP_BENCH(varchar, ECIDT_VARCHAR, I, I);
CMP_BENCH(timestamp_mem, ECIDT_TIMESTAMP, I, I);
CMP_BENCH(timestamp_stored, ECIDT_TIMESTAMP, D, I);
CMP_BENCH(log0_stored, ECIDT_MAKE(ECIDT_LOG, 0), D, I);
CMP_BENCH(log5_stored, ECIDT_MAKE(ECIDT_LOG, 5), D, I);
CMP_BENCH(user1, ECIDT_MAKE(ECIDT_USER, 1), I, I);

void BM_cmp_inline_int32(benchmark::State &state)
{
    static const KeyPairs k = make_pairs(ECIDT_INT32, I, I);
    int sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPairs; i++) {
            int32_t x, y;
            memcpy(&x, k.a.data() + i * kMaxValue, 4);
            memcpy(&y, k.b.data() + i * kMaxValue, 4);
            sink += x < y ? -1 : (x > y ? 1 : 0);
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_cmp_inline_int32)->Name("BM_cmp_inline/int32");

struct Rec {
    uint64_t key;
    uint64_t payload;
};

int rec_cmp(const void *a, const void *b, void *)
{
    const uint64_t x = static_cast<const Rec *>(a)->key, y = static_cast<const Rec *>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<Rec> random_recs(size_t n)
{
    std::mt19937_64 rng(77);
    std::vector<Rec> v(n);
    for (size_t i = 0; i < n; i++) v[i] = {rng() % (n * 4), i};
    return v;
}

using SortFn = void (*)(void *, size_t, size_t, eci_qsort_cmp_fn, void *);

/* Ours and the peer run the same loop; the sort is a template argument so
 * that the timed call stays direct. Copying the input is not timed. */
template <SortFn sort>
void BM_sort(benchmark::State &state)
{
    const std::vector<Rec> input = random_recs((size_t)state.range(0));
    std::vector<Rec> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = input;
        state.ResumeTiming();
        sort(work.data(), work.size(), sizeof(Rec), rec_cmp, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sort<eci_c_qsort>)->Name("BM_qsort")->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sort<qsort_r>)->Name("BM_qsort_peer")->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_qsort_ratio(benchmark::State &state)
{
    const std::vector<Rec> input = random_recs((size_t)state.range(0));
    std::vector<Rec> work;
    double ours = 0, peer = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        work = input;
        auto t0 = Clock::now();
        eci_c_qsort(work.data(), work.size(), sizeof(Rec), rec_cmp, nullptr);
        auto t1 = Clock::now();
        work = input;
        auto t2 = Clock::now();
        qsort_r(work.data(), work.size(), sizeof(Rec), rec_cmp, nullptr);
        auto t3 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        peer += std::chrono::duration<double, std::micro>(t3 - t2).count();
    }
    state.counters["us/sort"] = ours / (double)state.iterations();
    state.counters["peer_us/sort"] = peer / (double)state.iterations();
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}
BENCHMARK(BM_qsort_ratio)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
