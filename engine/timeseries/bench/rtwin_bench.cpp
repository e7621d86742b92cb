/*
 * Time per insert into an L double column with 0, 1 and 5 real-time
 * windows, once where no window fires (count windows that never fill)
 * and once where every tenth insert closes them, counting the engine
 * allocations per insert: an insert that fires nothing must allocate
 * nothing ("allocs/insert" is 0 on the quiet rows).
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "eci_mem.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_ins.h"
#include "sdts_win.h"

namespace {

const uint64_t kT0 = 1700000000000000000ull;

uint64_t g_allocs = 0;
void *(*g_real_malloc)(uint64_t) = nullptr;

void *counting_malloc(uint64_t size)
{
    g_allocs++;
    return g_real_malloc(size);
}

int sink(int, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *, int32_t,
         const void *)
{
    return 0;
}

/* The windows of a row: count windows (statistics and a condition on one
 * of them), an input condition and a filter. */
void add_windows(sdtsdb_t *db, int32_t cid, int n, bool firing)
{
    std::string len = firing ? "WIN_COUNT=10" : "WIN_COUNT=10000";
    const std::string defs[5] = {len + ";WIN_STAT=basic", len, len + ";WIN_STAT=basic;NCF_COND='$MEAN > 1'",
                                 "NCF_COND='$VALUE > $PVALUE'", "UDP_FILTER=sma(5)"};
    const int kinds[5] = {SDTS_WIN_COUNT, SDTS_WIN_COUNT, SDTS_WIN_COUNT, SDTS_WIN_INPUT, SDTS_WIN_INPUT};
    for (int i = 0; i < n; i++) {
        std::string name = "w" + std::to_string(i);
        if (sdts_set_win(db, cid, name.c_str(), kinds[i], defs[i].c_str(), sink, nullptr) != 0) abort();
    }
}

void BM_insert(benchmark::State &state)
{
    const int n = (int)state.range(0);
    const bool firing = state.range(1) != 0;
    sdtsdb_t *db = sdts_open_db(nullptr);
    int32_t cid = db != nullptr ? sdts_create_col(db, "c", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100000") : -1;
    if (cid < 1) abort();
    add_windows(db, cid, n, firing);
    uint64_t t = kT0;
    double v = 0;
    // Warm up: the previous value and the first firing's arrays are made.
    for (int i = 0; i < 20000; i++, t += 1000) sdts_insert(db, cid, t, &v, 1);
    g_real_malloc = eci_g_memdrv.mem_malloc;
    eci_g_memdrv.mem_malloc = counting_malloc;
    g_allocs = 0;
    int64_t inserts = 0;
    for (auto _ : state) {
        v += 0.5;
        if (sdts_insert(db, cid, t, &v, 1) != 1) abort();
        t += 1000;
        inserts++;
    }
    eci_g_memdrv.mem_malloc = g_real_malloc;
    state.counters["allocs/insert"] = inserts > 0 ? (double)g_allocs / (double)inserts : 0;
    state.SetItemsProcessed(inserts);
    sdts_close_db(db);
}
BENCHMARK(BM_insert)->ArgNames({"windows", "firing"})->Args({0, 0})->Args({1, 0})->Args({5, 0})->Args({1, 1})->Args({5, 1});

} // namespace

int main(int argc, char **argv)
{
    if (sd_init(nullptr) != 0) abort();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
