// The aggregation reader: several columns between two times in fixed intervals through one
// engine interval cursor, one record per interval in the layout of multi_column_reader.h: per
// column the value the engine reports for the interval and, when asked, its statistics.
#pragma once

#include <sdts_cur.h>

#include <cstdint>
#include <vector>

#include "aggregation_stat_type.h"
#include "column.h"
#include "multi_column_reader.h"

namespace quor::core::db {

struct AggregationOptions {
    // The statistics wanted per column, matched by position; a shorter list leaves the other
    // columns without statistics, extra sets are ignored.
    std::vector<AggregationStatTypeBitSet> statistics;
};

class AggregationReader : public MultiColumnReader {
public:
    // Opens the cursor over [start, end - 1] at once; a failure throws QuorDbException 35
    // ("sdts_open_curex()").
    AggregationReader(sdtsdb_t* db, std::vector<Column> columns, time::QuorTime start,
                      time::QuorTime end, int64_t interval, const AggregationOptions& options);
    ~AggregationReader() override;
    AggregationReader(const AggregationReader&) = delete;
    AggregationReader& operator=(const AggregationReader&) = delete;

    // Writes the next interval's record; false after the last interval. The time limit is not
    // used: the end was fixed at construction. The time range and window number of data are
    // left as they are.
    bool read(MultiColumnData& data, time::QuorTime limit) override;
    void prepare();
    void writeAggregationResult(uint64_t timestamp, MultiColumnData& data);

    uint32_t entrySlots() const { return slots_; }
    const std::vector<sdtscuropt_t>& cursorOptions() const { return options_; }

private:
    sdtsdb_t* db_;
    std::vector<Column> columns_;
    time::QuorTime start_;
    time::QuorTime end_;
    int64_t interval_;
    std::vector<AggregationStatTypeBitSet> statistics_;
    std::vector<int32_t> columnIds_;
    std::vector<sdtscurval_t> values_;
    std::vector<sdtscuropt_t> options_;
    uint32_t slots_ = 0;
    sdtscur_t* cursor_ = nullptr;
};

}  // namespace quor::core::db
