// Shared by the PLC decode benchmarks: the allocation counter (include this header in one source
// file of a benchmark program only), the in-memory peer that replays a prepared reply, and the
// best of several timed rounds.
#pragma once

#include <chrono>

#include "allocation_counter.h"
#include "memory_stream.h"

namespace {

using plc_bench::MemoryStream;

template <typename F>
double best_ns(int rounds, int iterations, F f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) f();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / iterations;
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace
