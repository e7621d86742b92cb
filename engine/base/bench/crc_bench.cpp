// CRC-32C throughput of the public call and of its two engines, over block
// sizes the storage engine checksums.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include "../io/crc_int.h"
#include "eci_crc.h"

namespace {

// Fills a block with a fixed pattern, so runs checksum identical data. Byte 2 is 269 cut to 8
// bits, 13; as 131 is odd, the pattern repeats after 256 bytes.
std::vector<uint8_t> Block(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(i * 131 + 7);
    return v;
}

void BM_Crc32c(benchmark::State &state)
{
    const std::vector<uint8_t> b = Block((size_t)state.range(0));
    // DoNotOptimize keeps the otherwise unused checksum from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(eci_crc_32c(b.data(), b.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Crc32cTables(benchmark::State &state)
{
    const std::vector<uint8_t> b = Block((size_t)state.range(0));
    // Calls the table engine directly, starting from the all-ones register CRC-32C uses.
    for (auto _ : state) benchmark::DoNotOptimize(eci_crc_32c_update_sw(0xFFFFFFFFu, b.data(), b.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cTables)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Crc32cInstruction(benchmark::State &state)
{
    // Checked before the instruction engine is called, so a machine lacking it reports a skipped
    // benchmark.
    if (!eci_crc_32c_hw_available()) {
        state.SkipWithError("no crc32 instruction");
        return;
    }
    const std::vector<uint8_t> b = Block((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(eci_crc_32c_update_hw(0xFFFFFFFFu, b.data(), b.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cInstruction)->Arg(64)->Arg(4096)->Arg(65536);

// Hashes one fixed 36-character key and sets no byte count, so the result is time per call, not
// throughput.
void BM_StrHash(benchmark::State &state)
{
    const char *key = "workspace/index/catalogue-entry-0042";
    for (auto _ : state) benchmark::DoNotOptimize(eci_crc_str_hash(key));
}
BENCHMARK(BM_StrHash);

}  // namespace
BENCHMARK_MAIN();
