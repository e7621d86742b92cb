// The window reader: one engine cursor over several columns, read forward block by block, each
// block the records of one window (tumbling, value-change, or one interval when the reader has
// no window), packed in the layout of multi_column_reader.h.
#pragma once

#include <sdts_cur.h>

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "aggregation_stat_type.h"
#include "column.h"
#include "multi_column_reader.h"

namespace quor::core::db {

// What one column of a window reader delivers: its raw values, and the statistics of the set.
struct ColumnDataSpec {
    bool raw = true;
    AggregationStatTypeBitSet statistics;

    // Raw values, no statistics.
    static const ColumnDataSpec DEFAULT;
};

// Windows of a fixed length.
struct TumblingWindow {
    std::chrono::nanoseconds length{0};
};

// Windows delimited by changes of one column's value, each at most maxLength long (0: no
// maximum).
struct ValueChangeWindow {
    Column column;
    std::chrono::nanoseconds maxLength{0};
};

// No window: the reader walks fixed one-second intervals.
using SearchWindow = std::variant<std::monostate, TumblingWindow, ValueChangeWindow>;

struct ColumnWindowOptions {
    SearchWindow searchWindow;
    // Matched to the column list by position.
    std::vector<ColumnDataSpec> columnSpecs;
};

// The bytes of one statistic of one array element inside an engine statistics record, or null
// when the kind has no value there or the part of the record it needs is absent.
const void* getAggregationStatDataPointer(AggregationStatType type, uint32_t element,
                                          const sdstat_t& stat);

// Opens an extended cursor over [start, end - 1], with one DEBUG line of its arguments.
sdtscur_t* openCurEx(sdtsdb_t* db, const std::vector<int32_t>& columnIds, uint64_t start, uint64_t end,
                     uint64_t interval, uint32_t flags, std::vector<sdtscuropt_t>& options);

class ColumnWindowReader : public MultiColumnReader {
public:
    // Copies its arguments and opens nothing; a bufferLimit of 0 means no limit.
    ColumnWindowReader(sdtsdb_t* db, std::vector<Column> columns, time::QuorTime start,
                       const ColumnWindowOptions& options, uint64_t bufferLimit);
    ~ColumnWindowReader() override;
    ColumnWindowReader(const ColumnWindowReader&) = delete;
    ColumnWindowReader& operator=(const ColumnWindowReader&) = delete;

    // Engine failures throw QuorDbException 35; the cursor stays open and the block in progress
    // is abandoned.
    bool read(MultiColumnData& data, time::QuorTime limit) override;
    // The cursor's end: its blocks gather whole windows up to it.
    time::QuorTime lookedUntil() const override;

    // Builds the cursor options and opens the cursor (the first read does). A layout of more
    // than 65,535 entries throws QuorException 36.
    void prepare();
    // Fill the entries of the record just started from the current values.
    void insertRawDataRecord(RecordBuilder& builder, uint64_t& valueCount, uint64_t& valueBytes);
    void insertStatisticsRecord(RecordBuilder& builder, uint64_t& valueCount, uint64_t& valueBytes);

    // Builds every raw record entry by entry, as a reader with statistics or file columns
    // does, instead of whole: for tests that compare the two.
    void useGeneralPathForTesting() { generalPath_ = true; }

    // Extends the cursor at most stride nanoseconds at a time from the start on (0: straight
    // to the limit), without adapting it: for tests that compare strides.
    void setFixedStrideForTesting(uint64_t stride) {
        stride_ = stride;
        strideFixed_ = true;
    }

    // Entry slots of every record; 0 before prepare.
    uint64_t entrySlots() const { return slots_; }
    const std::vector<sdtscuropt_t>& cursorOptions() const { return options_; }
    uint32_t cursorFlags() const { return flags_; }

private:
    // Without a window the cursor is an interval cursor: each interval is one block of its own.
    bool intervalMode() const { return std::holds_alternative<std::monostate>(window_); }
    // The end the cursor may read to: the time limit, or without a window the end of the last
    // interval complete before it, so that no interval is delivered while samples may still
    // arrive in it.
    uint64_t readEnd() const;
    // Fetches the next record up to readEnd(); 1, 0 at the end, throws on failure.
    int fetch();
    // Reads the current record's values into values_; throws on failure.
    void readValues();
    // Adds the raw record of the current values: whole when every column is raw only,
    // otherwise entry by entry.
    void addRawRecord(RecordBuilder& builder, uint64_t timestamp, uint64_t& valueCount, uint64_t& valueBytes);

    // What the entries of one column are, worked out once from its column settings and type instead of
    // at every record.
    struct ColumnPlan {
        bool raw = true;
        bool file = false;
        std::vector<uint16_t> statistics;  // wanted statistic types, ascending
    };

    sdtsdb_t* db_;
    std::vector<Column> columns_;
    time::QuorTime start_;
    time::QuorTime end_;  // highest time limit seen, 0 before the first read
    int64_t interval_ = 1'000'000'000;
    SearchWindow window_;
    std::vector<ColumnDataSpec> wanted_;
    std::vector<ColumnPlan> plan_;  // one per column
    // Every column raw only and none a file column: a raw record is written whole.
    bool rawOnly_ = false;
    bool generalPath_ = false;
    std::vector<RecordBuilder::RawEntry> rawEntries_;  // one per column, reused
    std::vector<int32_t> columnIds_;
    std::vector<sdtscurval_t> values_;
    std::vector<sdtscuropt_t> options_;
    sdtscur_t* cursor_ = nullptr;
    uint64_t slots_ = 0;
    bool pending_ = false;
    uint64_t windowNumber_ = 0;
    uint64_t bufferLimit_;
    uint32_t flags_ = 0;
    uint64_t intervalTime_ = 0;  // interval mode: the current record's interval timestamp
    // A window cursor gathers everything from its end to the new end into one block. A reader
    // far behind its limit (a slow start, a busy machine) then copied hundreds of thousands of
    // samples per block, growing the block's memory and missing the caches, which made it
    // slower still and kept it behind. It extends at most stride_ ns at a time, cut to half
    // the last extension after a block larger than BLOCK_ENTRIES_HIGH and doubled after a
    // bounded one smaller than BLOCK_ENTRIES_LOW, never below one window (an extension gathers again from the start of
    // the window in progress). 0: no bound (value-change windows).
    uint64_t stride_ = 0;
    uint64_t minStride_ = 0;
    bool strideFixed_ = false;
    // After an extension of extended ns, bounded by the stride or not.
    void adaptStride(uint64_t extended, bool bounded);
};

}  // namespace quor::core::db
