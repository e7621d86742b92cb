// The size-limited memory arena against the system library it stands in
// for: one allocation and its release of a given size, from one thread and
// from four at once (items_per_second counts pairs). The arena of 512 MB is
// set up once for the program; /glibc rows call malloc and free directly.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

}  // namespace

BENCHMARK_MAIN();
