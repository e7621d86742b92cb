// End-to-end throughput of the road a sample takes between two components: one writer thread
// inserts into three columns through Column, one reader thread follows through a multi-column
// window reader up to the time the writer has confirmed, as the in-port readers do. The figure
// is samples per second from the first insert until the reader has seen the last sample.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"

namespace {

using namespace quor::core::db;
using quor::core::time::QuorTime;

constexpr int64_t T0 = 1'700'000'000'000'000'000;
constexpr int64_t STEP = 1'000;          // ns between a column's samples
constexpr int64_t WINDOW = 1'000'000;    // 1 ms windows: 1000 samples per column each
constexpr int64_t CONFIRM_EVERY = 256;   // samples per confirmed-time update

void BM_WriteThenReadPackedRecords(benchmark::State& state) {
    const int64_t perColumn = state.range(0);
    quor::core::testing::TempDir tmp;
    Database engine = init("");
    auto db = openCorvanta((tmp / "db").string(), tmp / "files", "");
    // Rings that hold a whole run, so that the reader never falls behind an overwrite.
    db->setKeepTimes(perColumn / 10 + 100, 100000, 100000, 100000);
    int run = 0;
    uint64_t samples = 0;
    for (auto _ : state) {
        std::string prefix = "bench/" + std::to_string(run++) + "/";
        std::vector<Column> columns = {db->createColumn(prefix + "i", DataType::Int32, 0, ColumnOptions{}),
                                       db->createColumn(prefix + "d", DataType::Double, 0, ColumnOptions{}),
                                       db->createColumn(prefix + "l", DataType::Int64, 0, ColumnOptions{})};
        auto reader = db->getColumnWindowReader(
            columns, QuorTime(T0), ColumnWindowOptions{TumblingWindow{std::chrono::nanoseconds(WINDOW)}, {}}, 1 << 20);
        std::atomic<int64_t> confirmed{T0};
        const uint64_t total = 3 * static_cast<uint64_t>(perColumn);

        std::thread writer([&] {
            for (int64_t i = 0; i < perColumn; i++) {
                QuorTime t(T0 + i * STEP);
                int32_t a = static_cast<int32_t>(i);
                double b = static_cast<double>(i) * 0.5;
                int64_t c = -i;
                columns[0].insertSingleValue(&a, t);
                columns[1].insertSingleValue(&b, t);
                columns[2].insertSingleValue(&c, t);
                if (i % CONFIRM_EVERY == 0) confirmed.store(t.nanoseconds(), std::memory_order_release);
            }
            // Past the last window's end, so that it is complete.
            confirmed.store(T0 + perColumn * STEP + 2 * WINDOW, std::memory_order_release);
        });
        uint64_t seen = 0;
        MultiColumnData data;
        while (seen < total) {
            if (reader->read(data, QuorTime(confirmed.load(std::memory_order_acquire))))
                seen += data.valueCount;
            else
                std::this_thread::yield();
        }
        writer.join();
        samples += seen;
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WriteThenReadPackedRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
