// The walk over one read block of the in-port (record layout: quorframework.h). Every length
// read from the block is checked against the block, or the record, before it is used:
//
//   record    16-byte header + 4 * data_count offset slots <= data_size <= bytes left in block
//   entry     16-byte header at offset[i] inside the record, its data_size bytes inside as well
//
// A record that breaks its rule ends the block (a data_size of 0 would walk on the spot for
// ever); an entry that breaks its rule is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "collector_compute.h"

namespace corvantaquor::component::standard::compute {

namespace walk_detail {

// Entry i of a record of size bytes, or null when it has none or it does not lie inside.
inline const QUOR_RECORD_DATA* entryOf(const QUOR_RECORD* record, uint32_t size, int i) {
    if (i >= record->data_count) return nullptr;
    const uint32_t offset = record->offset[i];
    if (offset == 0 || offset > size || size - offset < sizeof(QUOR_RECORD_DATA)) return nullptr;
    const auto* entry = reinterpret_cast<const QUOR_RECORD_DATA*>(reinterpret_cast<const char*>(record) + offset);
    if (entry->data_size == 0 || entry->data_size > size - offset - sizeof(QUOR_RECORD_DATA)) return nullptr;
    return entry;
}

inline bool headerFits(const QUOR_RECORD* record, uint32_t size) {
    return size >= sizeof(QUOR_RECORD) &&
           (size - sizeof(QUOR_RECORD)) / sizeof(uint32_t) >= static_cast<uint32_t>(record->data_count);
}

void log_misfit(uint32_t size, size_t position, size_t buffer_size);

}  // namespace walk_detail

// Walks the records of a block; for each record with entries, begin_record() and then entry()
// for each position that has a value, in position order. Sizes are checked before use: a record
// below its header or past the buffer ends the walk (false, after an ERROR line); a position
// beyond the block's column count, an entry whose header or value lies outside its record, and
// an entry of size 0 are skipped. entry() returning false stops the walk (stopped set, true).
// A template, so that the per-entry step is inlined into the walk.
template <typename BeginRecord, typename Entry>
bool walk_block(const QUOR_COLUMN_READ_RESULT& block, BeginRecord&& begin_record, Entry&& entry, bool& stopped) {
    using walk_detail::entryOf;
    using walk_detail::headerFits;
    stopped = false;
    // Tested once per block: a dropped line costs nothing per record.
    const bool trace = quor_current_loglevel() >= QUOR_LOG_LEVEL_TRACE;
    const QUOR_INCOLUMN_LIST* list = block.incolumn_list;
    const int columns = list != nullptr && list->incolumns != nullptr ? list->column_count : 0;
    const QUOR_RECORD* statistics = block.statistics_record;
    if (statistics != nullptr && !headerFits(statistics, statistics->data_size)) statistics = nullptr;
    size_t position = 0;
    while (position < block.buffer_size) {
        const size_t left = block.buffer_size - position;
        const auto* record = reinterpret_cast<const QUOR_RECORD*>(block.buffer + position);
        const uint32_t size = left < sizeof(QUOR_RECORD) ? 0 : record->data_size;
        if (left < sizeof(QUOR_RECORD) || !headerFits(record, size) || size > left) {
            walk_detail::log_misfit(size, position, block.buffer_size);
            return false;
        }
        if (trace) quor_log(QUOR_LOG_LEVEL_TRACE, "----->### recordLoop in ###");
        position += size;
        if (record->data_count == 0) continue;
        begin_record();
        if (trace) quor_log(QUOR_LOG_LEVEL_TRACE, "record_count = %d", record->data_count);
        for (int i = 0; i < record->data_count; ++i) {
            const QUOR_RECORD_DATA* data = entryOf(record, size, i);
            if (data == nullptr || i >= columns) continue;
            const QUOR_INCOLUMN& column = list->incolumns[i];
            const char* stat = stat_type_list(column.stat_type);
            EntryView view{i, &column, stat, data->data, data->data_size, record->timestamp};
            if (column.stat_type == 0) {  // the one number named "NONE": no strcmp per value
                if (trace) quor_log(QUOR_LOG_LEVEL_TRACE, "keep data record.");
            } else {
                if (trace) quor_log(QUOR_LOG_LEVEL_TRACE, "switch to statistics record.");
                const QUOR_RECORD_DATA* value =
                    statistics != nullptr ? entryOf(statistics, statistics->data_size, i) : nullptr;
                if (value == nullptr) continue;
                view.data = value->data;
                view.size = value->data_size;
                view.timestamp = statistics->timestamp;
            }
            if (!entry(view)) {
                stopped = true;
                return true;
            }
        }
    }
    if (trace) quor_log(QUOR_LOG_LEVEL_TRACE, "----->### recordLoop out ###");
    return true;
}

// The records of a block that hold values, and the time stamps of the earliest and the latest of
// them; a record that breaks the walk's rule ends the count, as it ends the walk.
struct BlockSpan {
    uint64_t records = 0;
    uint64_t first = 0;
    uint64_t last = 0;
};
inline BlockSpan block_span(const QUOR_COLUMN_READ_RESULT& block) {
    BlockSpan span;
    size_t position = 0;
    while (position < block.buffer_size) {
        const size_t left = block.buffer_size - position;
        if (left < sizeof(QUOR_RECORD)) break;
        const auto* record = reinterpret_cast<const QUOR_RECORD*>(block.buffer + position);
        const uint32_t size = record->data_size;
        if (!walk_detail::headerFits(record, size) || size > left) break;
        position += size;
        if (record->data_count == 0) continue;
        if (span.records == 0 || record->timestamp < span.first) span.first = record->timestamp;
        if (span.records == 0 || record->timestamp > span.last) span.last = record->timestamp;
        ++span.records;
    }
    return span;
}

}  // namespace corvantaquor::component::standard::compute
