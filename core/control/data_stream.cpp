/*
 * Delivers a live stream of column values, one time window per readData call. A call waits until
 * the window's end plus the delay has passed, asks its getter for the source's current columns,
 * reads the window and moves the start on by one period. Getters find their source by id each
 * time, so added columns are picked up and a removed source becomes a 404. If the memory ring
 * overwrites samples during a read, the window is read again from a later point, and the lost time
 * is counted and logged. No lock guards the start and the counters, so a stream serves one caller
 * at a time.
 */
#include "data_stream.h"

#include <sdts_get.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "aggregation_reader.h"
#include "component_framework.h"
#include "component_in_port.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "core_interface_exception.h"
#include "database_corvanta.h"
#include "flowlink.h"
#include "logging.h"

namespace quor::core::interface {

namespace {

// Room reserved in a window's record buffer before the first read; the reader grows it.
constexpr std::size_t INITIAL_RECORD_BUFFER_BYTES = 256;

// Restarts of one window overtaken by the inserter; the restart point's lead reaches the newest
// value held after 6 of them.
constexpr int MAX_WINDOW_RESTARTS = 8;

// A sleep that a signal handler interrupts is taken up again for the time left; any other
// failure ends it.
void sleepResumingAfterSignals(std::chrono::nanoseconds duration) {
    // A due time already reached gives zero or less, which returns at once.
    if (duration.count() <= 0) return;
    // nanosleep wants the nanosecond part below one second: 2.5 s becomes 2 and 500,000,000.
    timespec left{static_cast<time_t>(duration.count() / 1'000'000'000),
                  static_cast<long>(duration.count() % 1'000'000'000)};
    // nanosleep writes the unslept time to its second argument; passing the same struct twice
    // makes the next round sleep only that rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The caller gets an owning pointer, so the instance stays alive while its columns are listed even
// if the framework drops it meanwhile.
std::shared_ptr<fw::ComponentInstance> instanceOrGone(fw::ComponentFramework& framework, const std::string& id) {
    std::shared_ptr<fw::ComponentInstance> instance = framework.getComponentInstance(fw::FrameworkId(id));
    if (!instance) throw CoreInterfaceException(404, ErrorId::API_INSTANCE_NOT_FOUND, id);
    return instance;
}

[[noreturn]] void throwPortGone(const std::string& id, uint8_t port) {
    throw CoreInterfaceException(404, ErrorId::API_INSTANCE_LACKS_PORT, id, static_cast<int32_t>(port));
}

// start + period + delay; a sum beyond the clock's range is a window that never comes due.
time::QuorTime windowEndOf(time::QuorTime start, std::chrono::nanoseconds period, std::chrono::nanoseconds delay) {
    // Start 10 s, period 2 s and delay 1 s give 13 s. Each addition is checked on its own, and a
    // wrapped sum is never used.
    int64_t end = 0;
    if (__builtin_add_overflow(start.nanoseconds(), period.count(), &end) ||
        __builtin_add_overflow(end, delay.count(), &end))
        return time::QuorTime(INT64_MAX);
    return time::QuorTime(end);
}

}  // namespace

// --- column sources ---

ColumnGetterOutPort::ColumnGetterOutPort(fw::TargetPattern pattern, std::shared_ptr<fw::ComponentFramework> framework,
                                         std::string instanceId, uint8_t port)
    : ColumnGetter(std::move(pattern)), framework(std::move(framework)), instanceId(std::move(instanceId)),
      port(port) {}

std::vector<db::Column> ColumnGetterOutPort::getColumns() {
    std::shared_ptr<fw::ComponentInstance> instance = instanceOrGone(*framework, instanceId);
    // Tested again for each window, since the instance behind the id may have changed since the
    // stream was opened.
    if (port >= instance->getOutPortCount()) throwPortGone(instanceId, port);
    return instance->getOutPort(port).getColumns(pattern);
}

ColumnGetterInPort::ColumnGetterInPort(fw::TargetPattern pattern, std::shared_ptr<fw::ComponentFramework> framework,
                                       std::string instanceId, uint8_t port)
    : ColumnGetter(std::move(pattern)), framework(std::move(framework)), instanceId(std::move(instanceId)),
      port(port) {}

std::vector<db::Column> ColumnGetterInPort::getColumns() {
    std::shared_ptr<fw::ComponentInstance> instance = instanceOrGone(*framework, instanceId);
    if (port >= instance->getInPortCount()) throwPortGone(instanceId, port);
    return instance->getInPort(port).getColumns(pattern, nullptr, nullptr);
}

ColumnGetterFlowlink::ColumnGetterFlowlink(fw::TargetPattern pattern,
                                           std::shared_ptr<fw::ComponentFramework> framework, std::string flowlinkId)
    : ColumnGetter(std::move(pattern)), framework(std::move(framework)), flowlinkId(std::move(flowlinkId)) {}

std::vector<db::Column> ColumnGetterFlowlink::getColumns() {
    std::shared_ptr<fw::Flowlink> flowlink = framework->getFlowlink(fw::FrameworkId(flowlinkId));
    if (!flowlink) throw CoreInterfaceException(404, ErrorId::API_FLOWLINK_NOT_FOUND, flowlinkId);
    return flowlink->getSourceColumns(pattern);
}

// Appends each record's values grouped by column, in column order. For columns A, B, C and a
// record with entries C1, A1, C2 the result is A1, B without data, C1, C2. The columns must be the
// list the reader was opened with, because an entry's index counts into it.
void appendWindowValues(const db::MultiColumnData& data, const std::vector<db::Column>& columns,
                        std::vector<ColumnValue2>& values) {
    // A record's values by column: the reader gives no entry for a column that repeats an
    // earlier value or has none in its block, and the stream still answers every column.
    std::vector<std::vector<ColumnValue2>> byColumn(columns.size());
    db::RecordWalker walker(data);
    db::RecordView record;
    db::RecordWalkStatus walked;
    while ((walked = walker.next(record)) == db::RecordWalkStatus::Ok) {
        for (uint32_t k = 0; k < record.dataCount; ++k) {
            db::RecordEntryView entry{};
            // An entry that cannot be read or has no data is passed over; if its column has no
            // other entry in the record, the column is answered as NoData below.
            if (record.entry(k, entry) != db::RecordWalkStatus::Ok || entry.data == nullptr) continue;
            // The index comes out of the record buffer, so it is bounded before it selects a
            // column.
            if (entry.header.index >= columns.size()) continue;
            byColumn[entry.header.index].emplace_back(columns[entry.header.index], entry);
        }
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (byColumn[i].empty()) {
                values.emplace_back(columns[i], db::RecordEntryView{db::RecordData::NoData, nullptr});
                continue;
            }
            for (ColumnValue2& value : byColumn[i]) values.push_back(std::move(value));
            // Emptied for the next record, which would otherwise repeat these moved-from values.
            byColumn[i].clear();
        }
    }
    // Any finish but End is logged only: the values of the records before it stay in the answer.
    if (walked != db::RecordWalkStatus::End)
        writeLog(Level::ERROR, "value stream: record walk stopped at %llu: %s",
                 static_cast<unsigned long long>(walker.position()), db::toString(walked));
}

// --- the stream ---

StreamClock StreamClock::system() { return StreamClock{time::QuorTime::now, sleepResumingAfterSignals}; }

DataStream::DataStream(std::shared_ptr<db::Corvanta> db, std::unique_ptr<ColumnGetter> getter, time::QuorTime start,
                       std::chrono::nanoseconds period, std::chrono::nanoseconds delay)
    : db_(std::move(db)), getter_(std::move(getter)), start_(start), period_(period), delay_(delay),
      clock_(StreamClock::system()) {}

DataStream::~DataStream() {
    const RepeatedLineTurn turn = skippedLines_.close();
    if (turn.write)
        writeLog(Level::WARNING,
                 "value stream: windows whose first values left the memory ring before they were read (%lld windows, "
                 "%lld ns in this stream)%s",
                 static_cast<long long>(skippedWindows_), static_cast<long long>(skipped_),
                 RepeatedLine::closingSuffix(turn).c_str());
}

// An empty answer means that the window is not due yet or that it gave no values. Only in the
// second case has the start moved on.
std::vector<ColumnValue2> DataStream::readData() {
    const time::QuorTime windowEnd = windowEndOf(start_, period_, delay_);
    // For a window far ahead the call sleeps one bounded step and returns, so the caller regains
    // control instead of being held until the window is due.
    if (windowEnd - clock_.now() > FAR_AHEAD_STEP_NS) {
        clock_.sleep(std::chrono::nanoseconds(FAR_AHEAD_STEP_NS));
        return {};
    }
    // The clock is read again after each sleep, because a sleep can end early; the window is not
    // read before its due time.
    for (time::QuorTime now = clock_.now(); now < windowEnd; now = clock_.now())
        clock_.sleep(std::chrono::nanoseconds(windowEnd - now));

    // Asked after the wait, so columns that appeared during it are included.
    std::vector<db::Column> columns = getter_->getColumns();
    std::vector<ColumnValue2> values;
    if (!columns.empty()) values = readWindow(columns);
    // Advances from the old start, not from the present, so windows adjoin without gap or overlap:
    // 10-12 s is followed by 12-14 s, and a stream that lags catches up without sleeping. An
    // exception above leaves the start in place, and the next call tries the same window again.
    start_ = start_ + period_.count();
    return values;
}

std::vector<ColumnValue2> DataStream::readWindow(const std::vector<db::Column>& columns) {
    // The delay is left out here: it postpones the read but does not shift the window.
    const time::QuorTime end = start_ + period_.count();
    time::QuorTime from = start_;
    std::vector<ColumnValue2> values;
    for (int attempt = 0;; ++attempt) {
        try {
            // Assigned only when the whole span was read, so a failed attempt leaves no partial
            // values that a restart would repeat.
            values = readSpan(columns, from, end);
            break;
        } catch (const QuorDbException& e) {
            if (e.getDbErrno() != SDTS_E_LEFTRING) throw;
        }
        // The inserter of a fast column overwrote the oldest samples of the window while they
        // were read: the read starts again past what the ring still holds, the rest of the
        // window, and only a window that cannot be read at all is given up.
        if (attempt >= MAX_WINDOW_RESTARTS) {
            // Reached when the first read and 8 restarts have all failed. Setting from to the end
            // makes the whole window count as skipped.
            from = end;
            break;
        }
        // All columns are read over one span, so the latest restart point among them decides, and
        // max keeps it from moving back.
        for (const db::Column& column : columns) from = std::max(from, column.restartPointAfterOvertaken(from, attempt));
        if (from >= end) break;
    }
    if (from > start_) {
        // A restart point may lie beyond the window, so the loss is capped at its end: for a
        // window 100-200, from 130 counts 30 and from 250 counts 100.
        const int64_t skipped = std::min(from, end) - start_;
        skipped_ += skipped;
        ++skippedWindows_;
        const RepeatedLineTurn turn = skippedLines_.occur();
        if (turn.write)
            writeLog(Level::WARNING,
                     "value stream: the first %lld ns of the window at %lld left the memory ring before they were read "
                     "(%lld windows, %lld ns in this stream)%s",
                     static_cast<long long>(skipped), static_cast<long long>(start_.nanoseconds()),
                     static_cast<long long>(skippedWindows_), static_cast<long long>(skipped_),
                     RepeatedLine::suffix(turn).c_str());
    }
    return values;
}

std::vector<ColumnValue2> DataStream::readSpan(const std::vector<db::Column>& columns, time::QuorTime from,
                                               time::QuorTime end) const {
    // The length passed is that of the span, not the period, so it shrinks with the span after a
    // restart.
    std::unique_ptr<db::MultiColumnReader> reader =
        db_->getAggregationReader(columns, from, end, end - from, db::AggregationOptions{});
    db::MultiColumnData data;
    data.buffer.reserve(INITIAL_RECORD_BUFFER_BYTES);
    std::vector<ColumnValue2> values;
    while (reader->read(data, time::QuorTime(0))) appendWindowValues(data, columns, values);
    return values;
}

}  // namespace quor::core::interface
