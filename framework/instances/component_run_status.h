// Writes an instance's status records, a one-byte summary and throughput totals to the columns
// of its status port (out-port 0).
//
//   column                     type             written by
//   errors_run_status          uint8            registerStatus: summary code, every call
//   errors                     componentstatus  registerStatus: the record when it changed;
//                                               applyRunStatus: the last record again
//   total_output_data_count    uint64           applyInputOutputStatus, when changed
//   total_output_data_bytes    uint64             "
//   total_input_data_count     uint64             "
//   total_input_data_bytes     uint64             "
//   total_emission_count,      uint64           registerStatus, when the record carries the
//   total_emission_bytes,                       counter; created the first time
//   total_received_count,
//   total_received_bytes
//
// Summary code: Standby and Stopping 0, Running 1 (2 when the record holds errors), Error 3;
// any other status 0.
//
// Locks: mutex_ guards the last record, its time and the writes to "errors" and
// "errors_run_status"; it is taken before the database's and the status port's locks (through
// the inserts), never after. The counter columns are guarded by counterMutex_, taken after
// mutex_ is released. Totals and changed flags are atomics; the attached output tallies are
// guarded by tallyMutex_, a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "column.h"
#include "quor_status.h"
#include "quor_time.h"
#include "repeated_line.h"

namespace quor::core::fw {

class ComponentOutPort;

// The stored value of "errors" is at most this long; errors that do not fit are left out.
inline constexpr std::size_t MAX_STATUS_RECORD_BYTES = 4096;

// The output counts of one writer (a native out-column handle). One thread at a time writes
// them, with plain loads and stores instead of read-modify-write instructions, so that an insert
// costs no locked instruction; applyInputOutputStatus adds them to the totals it writes.
struct OutputTally {
    std::atomic<uint64_t> items{0};
    std::atomic<uint64_t> bytes{0};

    void add(uint64_t n, uint64_t size) {
        items.store(items.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    }
};

class ComponentRunStatus {
public:
    explicit ComponentRunStatus(ComponentOutPort& statusPort) : statusPort_(statusPort) {}
    ComponentRunStatus(const ComponentRunStatus&) = delete;
    ComponentRunStatus& operator=(const ComponentRunStatus&) = delete;

    // Creates (or finds again) the first six columns; called by every ready. A QuorException is
    // logged and passed on.
    void prepareSpecialColumns();

    // Lock-free: two atomic additions and a flag; both 0 changes nothing.
    void putRunStatusForOutput(uint32_t items, uint64_t bytes);
    // A writer's tally counts towards the output totals from attach on; detach moves its
    // counts into the totals, before its owner frees it. Both take tallyMutex_.
    void attachOutputTally(OutputTally& tally);
    void detachOutputTally(OutputTally& tally);
    // After a tally's add: the totals are written at the next applyInputOutputStatus.
    void markOutputChanged() { outputChanged_.store(true, std::memory_order_release); }
    void putRunStatusForInput(uint32_t items, uint64_t bytes);
    // Writes the totals whose flag was set; failures are logged.
    void applyInputOutputStatus();
    // Writes the last record again at t when it was written before t; failures are logged.
    void applyRunStatus(time::QuorTime t);

    // Never throws; called from the instance's worker and from threads of the component. The
    // caller stamps the record's instance status first.
    void registerStatus(const QuorStatusImpl& record);

    // The summary code of a record.
    static uint8_t runStatusCode(const QuorStatusImpl& record);
    // The newest record registered (its errors; the counters are not kept), empty before the
    // first or when it cannot be decoded.
    QuorStatusImpl lastRecord() noexcept;

    // The columns made by prepareSpecialColumns; empty handles before it ran.
    db::Column getErrorsColumn() const;
    db::Column getRunStatusColumn() const;

private:
    // Inserts the bytes into "errors"; failures are logged.
    void insertComponentStatus(const std::vector<uint8_t>& bytes, time::QuorTime t);
    // Inserts the summary code into "errors_run_status"; failures are counted and logged.
    void insertErrorRunStatus(const QuorStatusImpl& record, time::QuorTime t);
    // Writes one set counter, creating its column the first time; failures are logged.
    void checkAndInsert(const std::optional<uint64_t>& counter, db::Column& column,
                        const char* columnName, time::QuorTime t);
    // Inserts one total into its column; failures are counted and logged.
    static void insertTotal(const db::Column& column, uint64_t value, time::QuorTime t);

    ComponentOutPort& statusPort_;
    // Written by prepareSpecialColumns, read by the writers.
    mutable std::mutex columnsMutex_;
    db::Column errors_{nullptr};             // guarded by columnsMutex_
    db::Column runStatus_{nullptr};          // guarded by columnsMutex_
    db::Column outputCount_{nullptr};        // guarded by columnsMutex_
    db::Column outputBytes_{nullptr};        // guarded by columnsMutex_
    db::Column inputCount_{nullptr};         // guarded by columnsMutex_
    db::Column inputBytes_{nullptr};         // guarded by columnsMutex_

    std::mutex counterMutex_;
    db::Column emissionCount_{nullptr};  // guarded by counterMutex_
    db::Column emissionBytes_{nullptr};  // guarded by counterMutex_
    db::Column receivedCount_{nullptr};  // guarded by counterMutex_
    db::Column receivedBytes_{nullptr};  // guarded by counterMutex_

    std::mutex tallyMutex_;  // a leaf: no other lock is taken while it is held
    std::vector<OutputTally*> tallies_;  // guarded by tallyMutex_
    std::atomic<uint64_t> outputItems_{0};
    std::atomic<uint64_t> outputBytesTotal_{0};
    std::atomic<bool> outputChanged_{false};
    std::atomic<uint64_t> inputItems_{0};
    std::atomic<uint64_t> inputBytesTotal_{0};
    std::atomic<bool> inputChanged_{false};

    RepeatedLine tooManyErrorsLines_;  // the warning of a record cut to its size limit

    std::mutex mutex_;
    std::vector<uint8_t> lastRecord_;  // guarded by mutex_
    time::QuorTime lastRecordTime_;    // guarded by mutex_
};

}  // namespace quor::core::fw
