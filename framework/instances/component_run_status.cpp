// The status port's writer (its columns and codes are listed in component_run_status.h).
#include "component_run_status.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "component_instance.h"
#include "component_out_port.h"
#include "insert_failure_log.h"
#include "logging.h"

namespace quor::core::fw {

namespace {

constexpr uint8_t UINT8_CODE = static_cast<uint8_t>(db::DataType::UInt8);
constexpr uint8_t UINT64_CODE = static_cast<uint8_t>(db::DataType::UInt64);

db::ColumnOptions totalOptions() {
    db::ColumnOptions options;
    options.samplingRate = 0.1;
    return options;
}

// One insert into a status column. A column refusing its inserts (its ring full, say) is told
// once and then counted, as an out-port column is: every instance writes its status every second.
template <typename Insert>
void insertCounted(const db::Column& column, Insert insert) {
    try {
        insert();
        noteInsertAccepted(column);
    } catch (...) {
        logInsertFailure(column);
    }
}

}  // namespace

void ComponentRunStatus::prepareSpecialColumns() {
    try {
        db::ColumnOptions errorsOptions;
        errorsOptions.maxLength = static_cast<int32_t>(MAX_STATUS_RECORD_BYTES);
        db::Column runStatus = statusPort_.createColumn("errors_run_status", UINT8_CODE, 0, {});
        db::Column errors = statusPort_.createColumn(
            "errors", static_cast<uint8_t>(db::DataType::ComponentStatus), 0, errorsOptions);
        db::Column outputCount = statusPort_.createColumn("total_output_data_count", UINT64_CODE, 0, totalOptions());
        db::Column outputBytes = statusPort_.createColumn("total_output_data_bytes", UINT64_CODE, 0, totalOptions());
        db::Column inputCount = statusPort_.createColumn("total_input_data_count", UINT64_CODE, 0, totalOptions());
        db::Column inputBytes = statusPort_.createColumn("total_input_data_bytes", UINT64_CODE, 0, totalOptions());
        std::lock_guard lock(columnsMutex_);
        runStatus_ = runStatus;
        errors_ = errors;
        outputCount_ = outputCount;
        outputBytes_ = outputBytes;
        inputCount_ = inputCount;
        inputBytes_ = inputBytes;
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
        throw;
    }
}

db::Column ComponentRunStatus::getErrorsColumn() const {
    std::lock_guard lock(columnsMutex_);
    return errors_;
}

db::Column ComponentRunStatus::getRunStatusColumn() const {
    std::lock_guard lock(columnsMutex_);
    return runStatus_;
}

void ComponentRunStatus::putRunStatusForOutput(uint32_t items, uint64_t bytes) {
    if (items == 0 && bytes == 0) return;
    outputItems_.fetch_add(items, std::memory_order_relaxed);
    outputBytesTotal_.fetch_add(bytes, std::memory_order_relaxed);
    outputChanged_.store(true, std::memory_order_release);
}

void ComponentRunStatus::attachOutputTally(OutputTally& tally) {
    std::lock_guard lock(tallyMutex_);
    tallies_.push_back(&tally);
}

void ComponentRunStatus::detachOutputTally(OutputTally& tally) {
    std::lock_guard lock(tallyMutex_);
    // Searched from the newest: an instance detaches its columns' tallies newest first, so a port
    // of thousands of columns is let go without a walk of the list for each.
    auto it = std::find(tallies_.rbegin(), tallies_.rend(), &tally);
    if (it == tallies_.rend()) return;
    tallies_.erase(std::next(it).base());
    // Under the mutex, so that a sum taken meanwhile counts the tally once, here or there.
    outputItems_.fetch_add(tally.items.load(std::memory_order_relaxed), std::memory_order_relaxed);
    outputBytesTotal_.fetch_add(tally.bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void ComponentRunStatus::putRunStatusForInput(uint32_t items, uint64_t bytes) {
    if (items == 0 && bytes == 0) return;
    inputItems_.fetch_add(items, std::memory_order_relaxed);
    inputBytesTotal_.fetch_add(bytes, std::memory_order_relaxed);
    inputChanged_.store(true, std::memory_order_release);
}

void ComponentRunStatus::insertTotal(const db::Column& column, uint64_t value, time::QuorTime t) {
    if (column == db::Column(nullptr)) return;
    insertCounted(column, [&] { column.insertSingleValue(&value, t); });
}

void ComponentRunStatus::applyInputOutputStatus() {
    time::QuorTime now = time::QuorTime::now();
    db::Column outputCount(nullptr), outputBytes(nullptr), inputCount(nullptr), inputBytes(nullptr);
    {
        std::lock_guard lock(columnsMutex_);
        outputCount = outputCount_;
        outputBytes = outputBytes_;
        inputCount = inputCount_;
        inputBytes = inputBytes_;
    }
    struct Half {
        std::atomic<bool>& changed;
        std::atomic<uint64_t>& items;
        std::atomic<uint64_t>& bytes;
        db::Column& itemColumn;
        db::Column& byteColumn;
    };
    Half halves[] = {{outputChanged_, outputItems_, outputBytesTotal_, outputCount, outputBytes},
                     {inputChanged_, inputItems_, inputBytesTotal_, inputCount, inputBytes}};
    for (Half& half : halves) {
        // The flag is cleared before the totals are read: an update landing in between is
        // written now or by the next call, never lost.
        if (!half.changed.exchange(false, std::memory_order_acq_rel)) continue;
        uint64_t items, bytes;
        {
            std::lock_guard lock(tallyMutex_);
            items = half.items.load(std::memory_order_relaxed);
            bytes = half.bytes.load(std::memory_order_relaxed);
            if (&half.items == &outputItems_)
                for (const OutputTally* tally : tallies_) {
                    items += tally->items.load(std::memory_order_relaxed);
                    bytes += tally->bytes.load(std::memory_order_relaxed);
                }
        }
        try {
            insertTotal(half.itemColumn, items, now);
            insertTotal(half.byteColumn, bytes, now);
        } catch (const QuorException& e) {
            writeLog(Level::ERROR, e);
        } catch (...) {
            writeLog(Level::ERROR, "insertRunStatus: unknown error");
        }
    }
}

void ComponentRunStatus::applyRunStatus(time::QuorTime t) {
    std::lock_guard lock(mutex_);
    if (lastRecord_.empty() || !(lastRecordTime_ < t)) return;
    insertComponentStatus(lastRecord_, t);
}

uint8_t ComponentRunStatus::runStatusCode(const QuorStatusImpl& record) {
    switch (static_cast<InstanceStatus>(record.instanceStatus)) {
        case InstanceStatus::Running:
            return record.errors.empty() ? 1 : 2;
        case InstanceStatus::Error:
            return 3;
        default:
            return 0;
    }
}

void ComponentRunStatus::insertComponentStatus(const std::vector<uint8_t>& bytes, time::QuorTime t) {
    try {
        db::Column errors = getErrorsColumn();
        if (errors == db::Column(nullptr)) return;
        insertCounted(errors, [&] { errors.insertSingleValue(bytes.data(), bytes.size(), t); });
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    }
}

db::Column ComponentRunStatus::counterColumn(db::Column& column, const char* columnName) {
    try {
        {
            std::lock_guard lock(counterMutex_);
            if (column != db::Column(nullptr)) return column;
        }
        // Created outside the lock: creation takes the database's maintenance lock, which an
        // instance's worker may hold while it registers a status of its own.
        db::Column made = statusPort_.createColumn(columnName, UINT64_CODE, 0, {});
        std::lock_guard lock(counterMutex_);
        column = made;
        return made;
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
        return db::Column(nullptr);
    }
}

void ComponentRunStatus::makeRegistration(const QuorStatusImpl& record, Registration& out,
                                          RepeatedLine& tooManyErrors) {
    if (!record.serialize(out.bytes, MAX_STATUS_RECORD_BYTES)) {
        // Registered once a second by some components: the log hears of it once a minute.
        RepeatedLineTurn turn = tooManyErrors.occur();
        if (turn.write) writeLog(Level::WARNING, "too many error status.%s", RepeatedLine::suffix(turn).c_str());
    }
    out.code = runStatusCode(record);
    out.counters[0] = record.totalEmissionCount;
    out.counters[1] = record.totalEmissionBytes;
    out.counters[2] = record.totalReceivedCount;
    out.counters[3] = record.totalReceivedBytes;
}

bool ComponentRunStatus::storesNothingNew(const Registration& registration) const {
    if (registration.bytes != lastRecord_ || lastCode_ != registration.code) return false;
    for (std::size_t i = 0; i < std::size(registration.counters); ++i)
        if (registration.counters[i] && registration.counters[i] != lastCounters_[i]) return false;
    return true;
}

void ComponentRunStatus::writeLocked(const Registration& registration) {
    if (registration.bytes != lastRecord_) {
        insertComponentStatus(registration.bytes, registration.time);
        lastRecord_ = registration.bytes;
        lastRecordTime_ = registration.time;
    }
    db::Column runStatus = getRunStatusColumn();
    if (runStatus != db::Column(nullptr)) {
        const uint8_t code = registration.code;
        insertCounted(runStatus, [&] { runStatus.insertSingleValue(&code, registration.time); });
    }
    lastCode_ = registration.code;
    for (std::size_t i = 0; i < std::size(registration.counters); ++i)
        if (registration.counters[i]) lastCounters_[i] = registration.counters[i];
    lastWriteTime_ = registration.time;
}

void ComponentRunStatus::writeCounters(const Registration& registration) {
    static constexpr const char* NAMES[] = {"total_emission_count", "total_emission_bytes", "total_received_count",
                                            "total_received_bytes"};
    db::Column* const columns[] = {&emissionCount_, &emissionBytes_, &receivedCount_, &receivedBytes_};
    db::Column targets[] = {db::Column(nullptr), db::Column(nullptr), db::Column(nullptr), db::Column(nullptr)};
    for (std::size_t i = 0; i < std::size(targets); ++i)
        if (registration.counters[i]) targets[i] = counterColumn(*columns[i], NAMES[i]);
    std::lock_guard lock(counterWriteMutex_);
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        if (!registration.counters[i] || registration.time < counterWritten_[i]) continue;
        counterWritten_[i] = registration.time;
        insertTotal(targets[i], *registration.counters[i], registration.time);
    }
}

void ComponentRunStatus::registerStatus(const QuorStatusImpl& record) { writeAfterHeld(record, false); }

void ComponentRunStatus::registerComponentStatus(const QuorStatusImpl& record) {
    // Running, and Stopping (a component draining its in-port after a stop registers at every
    // block it reads, as fast as while it ran): held within the interval, the run's end writing
    // what is held first. Outside a run nothing comes after a registration to write it: it is
    // written at once, as the framework's are.
    const auto state = static_cast<InstanceStatus>(record.instanceStatus);
    if (state != InstanceStatus::Running && state != InstanceStatus::Stopping) {
        registerStatus(record);
        return;
    }
    try {
        Registration current;
        makeRegistration(record, current, tooManyErrorsLines_);
        {
            std::lock_guard lock(mutex_);
            if (final_) return;
            current.time = time::QuorTime::now();
            // A registration without a counter the held one carries keeps the held total: the
            // held one is dropped below, and its counts were registered.
            if (held_)
                for (std::size_t i = 0; i < std::size(current.counters); ++i)
                    if (!current.counters[i]) current.counters[i] = held_->counters[i];
            const bool due =
                lastWriteTime_.nanoseconds() == 0 || current.time - lastWriteTime_ >= STATUS_WRITE_INTERVAL_NS;
            if (!due) {
                // Within the interval: a registration that repeats what is stored (a record
                // changed and changed back among them) needs no write; one that changes it waits.
                if (storesNothingNew(current))
                    held_.reset();
                else
                    held_ = std::move(current);
                heldPending_.store(held_.has_value(), std::memory_order_relaxed);
                return;
            }
            // Past the interval: this registration is the newest word, an older held one is
            // replaced by it (a record carries its counts whole).
            held_.reset();
            heldPending_.store(false, std::memory_order_relaxed);
            writeLocked(current);
        }
        writeCounters(current);
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
        writeLog(Level::ERROR, "unknown error in ComponentRunStatus::registerComponentStatus");
    }
}

void ComponentRunStatus::registerFinalStatus(const QuorStatusImpl& record) { writeAfterHeld(record, true); }

void ComponentRunStatus::writeAfterHeld(const QuorStatusImpl& record, bool final) {
    try {
        Registration current;
        makeRegistration(record, current, tooManyErrorsLines_);
        std::optional<Registration> held;
        {
            std::lock_guard lock(mutex_);
            // Nothing is written after the final record of a run but a later final one.
            if (final_ && !final) return;
            current.time = time::QuorTime::now();
            // A component's last registration, held, is written at its own time before this one.
            if (held_) {
                held = std::move(held_);
                held_.reset();
                heldPending_.store(false, std::memory_order_relaxed);
                writeLocked(*held);
            }
            writeLocked(current);
            if (final) final_ = true;
        }
        if (held) writeCounters(*held);
        writeCounters(current);
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
        writeLog(Level::ERROR, final ? "unknown error in ComponentRunStatus::registerFinalStatus"
                                     : "unknown error in ComponentRunStatus::registerStatus");
    }
}

void ComponentRunStatus::beginRun() {
    std::lock_guard lock(mutex_);
    final_ = false;
}

void ComponentRunStatus::flushHeldStatusIfDue() {
    if (!heldPending_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(mutex_);
        if (time::QuorTime::now() - lastWriteTime_ < STATUS_WRITE_INTERVAL_NS) return;
    }
    flushHeldStatus();
}

void ComponentRunStatus::flushHeldStatus() {
    try {
        std::optional<Registration> held;
        {
            std::lock_guard lock(mutex_);
            if (!held_) return;
            held = std::move(held_);
            held_.reset();
            heldPending_.store(false, std::memory_order_relaxed);
            writeLocked(*held);
        }
        writeCounters(*held);
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
        writeLog(Level::ERROR, "unknown error in ComponentRunStatus::flushHeldStatus");
    }
}

QuorStatusImpl ComponentRunStatus::lastRecord() noexcept {
    try {
        std::lock_guard lock(mutex_);
        // A held registration is newer than what is stored: a record built on the last one
        // (the run's end, a scripted reader's count) must not take an older count back.
        const std::vector<uint8_t>& newest = held_ ? held_->bytes : lastRecord_;
        if (newest.empty()) return {};
        return QuorStatusImpl::deserialize(newest.data(), newest.size());
    } catch (...) {
        return {};
    }
}

}  // namespace quor::core::fw
