// The compute collector's walk over a read block of the in-port, as if the framework had handed
// over arbitrary bytes.
//
// Input: byte 0 the number of in-columns (0..7, odd positions statistic columns), then the
// block's buffer. A statistics record is the block's buffer itself when byte 0's high bit is set
// (its own length then fixed to the buffer's). The walk must never read outside the buffer (the
// address sanitizer watches a copy of exactly that size) and each value it hands on must lie
// inside it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "collector_compute.h"
#include "collector_compute_walk.h"
#include "fuzz_check.h"

using namespace corvantaquor::component::standard::compute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int columns = data[0] & 7;
    const bool withStatistics = (data[0] & 0x80) != 0;
    const size_t length = size - 1;
    std::unique_ptr<char[]> buffer(new char[length == 0 ? 1 : length]);
    if (length > 0) std::memcpy(buffer.get(), data + 1, length);

    std::vector<QUOR_INCOLUMN> incolumns(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        incolumns[static_cast<size_t>(i)].source_component = "s";
        incolumns[static_cast<size_t>(i)].data_name = "d";
        incolumns[static_cast<size_t>(i)].stat_type = static_cast<quor_aggregation_stat_type_t>(i % 2 == 1 ? 10 : 0);
    }
    const QUOR_INCOLUMN_LIST list{1, columns, incolumns.data()};

    // The statistics record lies in its own copy, its length set to that copy's.
    std::unique_ptr<char[]> statistics;
    if (withStatistics && length >= sizeof(QUOR_RECORD)) {
        statistics.reset(new char[length]);
        std::memcpy(statistics.get(), buffer.get(), length);
        const uint32_t own = static_cast<uint32_t>(length);
        std::memcpy(statistics.get() + 4, &own, 4);
    }
    QUOR_COLUMN_READ_RESULT block{};
    block.incolumn_list = &list;
    block.buffer = buffer.get();
    block.buffer_size = length;
    block.statistics_record = reinterpret_cast<const QUOR_RECORD*>(statistics.get());
    const char* lo = buffer.get();
    const char* slo = statistics.get();
    bool stopped = false;
    walk_block(
        block, [] {},
        [&](const EntryView& e) {
            const bool inBuffer = e.data >= lo && e.data + e.size <= lo + length;
            const bool inStatistics = slo != nullptr && e.data >= slo && e.data + e.size <= slo + length;
            FUZZ_CHECK(inBuffer || inStatistics);
            FUZZ_CHECK(e.position >= 0 && e.position < columns && e.size > 0);
            return true;
        },
        stopped);
    FUZZ_CHECK(!stopped);
    return 0;
}
