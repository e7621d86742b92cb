// Live value streams: window after window, one aggregated value per column that an out-port, an
// in-port or a flowlink received. The control service opens a stream (CoreControl::open...
// ValueStream); its owner then calls readData again and again on one thread of its own.
//
// Each call covers the window [start, start + period). It is read once the window has been
// closed for delay (so late values are in the database):
//
//   window end = start + period + delay
//   end more than 1 s ahead   -> sleep 1 s, return nothing; start stays
//   end at most 1 s ahead     -> sleep until the end (none when it has passed), then read:
//                                columns asked for afresh, one aggregation reader over them,
//                                one value per column; start += period
//
// So a stream whose start lies in the past catches up window by window without sleeping, and a
// waiting stream sleeps instead of polling. The column list is asked for on every window, so
// columns appearing on the port are followed and a stream whose instance, port or flowlink is
// gone ends with the lookup's error (start does not move then).
//
// A fast column's memory ring may overwrite the oldest samples of a window while it is being
// read (engine error 182214, the window lying near the ring's oldest end). That ends no stream:
// the window is read again from past the oldest sample still held, the lost span at its start
// is counted (skippedNanoseconds) and logged through the repeated-line counter (a stream that
// falls behind loses the start of every window: the first at once, then a line an interval
// with the windows since the last one, and a closing line when the stream ends), and a window
// the ring lost whole gives nothing.
//
// readData takes no control lock: the lookups go through the framework's registry lock, and
// instances and flowlinks are held through shared references while they are used.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "column_value_records.h"
#include "quor_time.h"
#include "repeated_line.h"
#include "target_pattern.h"

namespace quor::core::db {
class Column;
class Corvanta;
}  // namespace quor::core::db
namespace quor::core::fw {
class ComponentFramework;
}

namespace quor::core::interface {

// Where a stream's columns come from; getColumns is asked once per window.
class ColumnGetter {
public:
    explicit ColumnGetter(fw::TargetPattern pattern) : pattern(std::move(pattern)) {}
    virtual ~ColumnGetter() = default;
    ColumnGetter(const ColumnGetter&) = delete;
    ColumnGetter& operator=(const ColumnGetter&) = delete;

    // The columns matching the pattern now; CoreInterfaceException when the source is gone.
    virtual std::vector<db::Column> getColumns() = 0;

    fw::TargetPattern pattern;
};

// Out-port [port] of the instance. Instance gone: 404, error 134 (the id); port no longer
// below the out-port count: 404, error 135 (the id, the port).
class ColumnGetterOutPort : public ColumnGetter {
public:
    ColumnGetterOutPort(fw::TargetPattern pattern, std::shared_ptr<fw::ComponentFramework> framework,
                        std::string instanceId, uint8_t port);
    std::vector<db::Column> getColumns() override;

    std::shared_ptr<fw::ComponentFramework> framework;
    std::string instanceId;
    uint8_t port;
};

// In-port [port] of the instance, its columns only (no data specs or output names); the same
// errors as the out-port form.
class ColumnGetterInPort : public ColumnGetter {
public:
    ColumnGetterInPort(fw::TargetPattern pattern, std::shared_ptr<fw::ComponentFramework> framework,
                       std::string instanceId, uint8_t port);
    std::vector<db::Column> getColumns() override;

    std::shared_ptr<fw::ComponentFramework> framework;
    std::string instanceId;
    uint8_t port;
};

// The source columns of the flowlink. Flowlink gone: 404, error 137 (the id).
class ColumnGetterFlowlink : public ColumnGetter {
public:
    ColumnGetterFlowlink(fw::TargetPattern pattern, std::shared_ptr<fw::ComponentFramework> framework,
                         std::string flowlinkId);
    std::vector<db::Column> getColumns() override;

    std::shared_ptr<fw::ComponentFramework> framework;
    std::string flowlinkId;
};

// Appends the values of each record of a read over columns (entry index = position in columns),
// in column order: a column's entries, or one null value at time 0 when the record has none for
// it. An empty slot, or an entry whose index lies outside columns, gives nothing; a damaged
// record ends the walk with an ERROR line.
void appendWindowValues(const db::MultiColumnData& data, const std::vector<db::Column>& columns,
                        std::vector<ColumnValue2>& values);

// The wall clock a stream waits on, and its sleep (resumed for the rest after a signal). Tests
// put a clock of their own in its place to see the waits without taking them.
struct StreamClock {
    std::function<time::QuorTime()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;

    static StreamClock system();
};

class DataStream {
public:
    // period > 0 and delay >= 0, as the control service checks before it opens a stream.
    DataStream(std::shared_ptr<db::Corvanta> db, std::unique_ptr<ColumnGetter> getter, time::QuorTime start,
               std::chrono::nanoseconds period, std::chrono::nanoseconds delay);
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;
    // The windows that lost their start since the last line, in a closing line.
    ~DataStream();

    // The values of the next window, one per column (a column without a value in the window
    // gives a null value at time 0); empty while the window is not due yet or when no column
    // matches. The getter's CoreInterfaceException and the database's errors pass through,
    // with start unchanged; samples overwritten under the read are no error (see above).
    std::vector<ColumnValue2> readData();

    time::QuorTime start() const { return start_; }
    // Nanoseconds of the windows read so far that the memory ring of a fast column had
    // overwritten before they could be read (each such window is read from past them, with a
    // WARNING line).
    int64_t skippedNanoseconds() const { return skipped_; }
    // The windows of which such a span was lost.
    int64_t skippedWindows() const { return skippedWindows_; }
    std::chrono::nanoseconds period() const { return period_; }
    std::chrono::nanoseconds delay() const { return delay_; }

    void setClockForTesting(StreamClock clock) { clock_ = std::move(clock); }

    // The longest single sleep while the window end is far ahead.
    static constexpr int64_t FAR_AHEAD_STEP_NS = 1'000'000'000;

private:
    // The values of [start, start + period) of the columns, in record and entry order; a span
    // at the window's start that the ring lost under the read is skipped and counted.
    std::vector<ColumnValue2> readWindow(const std::vector<db::Column>& columns);
    // The values of [from, end) as one interval.
    std::vector<ColumnValue2> readSpan(const std::vector<db::Column>& columns, time::QuorTime from,
                                       time::QuorTime end) const;

    std::shared_ptr<db::Corvanta> db_;
    std::unique_ptr<ColumnGetter> getter_;
    time::QuorTime start_;
    std::chrono::nanoseconds period_;
    std::chrono::nanoseconds delay_;
    int64_t skipped_ = 0;
    int64_t skippedWindows_ = 0;
    RepeatedLine skippedLines_;  // the windows that lost their start, one line an interval
    StreamClock clock_;
};

}  // namespace quor::core::interface
