// Writes an instance's status records, a one-byte summary and throughput totals to the columns
// of its status port (out-port 0).
//
//   column                     type             written by
//   errors_run_status          uint8            registerStatus: summary code, every call;
//                                               registerComponentStatus: at most every 100 ms
//   errors                     componentstatus  registerStatus, registerComponentStatus: the
//                                               record when it changed;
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
// A running or stopping component's registrations (registerComponentStatus) are written at most
// once every STATUS_WRITE_INTERVAL_NS: the status columns declare no rate, so their rings are made
// for 10 values a second, and a stored column written faster than about a sixth of its ring a
// second refuses inserts (a serializer fed at 10,000 values a second registers at every read, a
// hundred times a second and more; draining its in-port after a stop, Stopping, as fast). A
// registration within the interval that changes nothing stored is left out; one that changes
// something is held, the newest replacing an older one (the records carry their counts whole; a
// counter the newer one does not carry is kept from the older), and written by the next
// registration past the interval, by the framework's own registrations (a run's start and end,
// and a run given up on: the run's last record is written at its own time before the end's), by
// the component's next loop past the interval (its runnable question: flushHeldStatusIfDue), or
// by flushHeldStatus, which a reader of the status calls first. A registration in any other
// state is written at once, after a held one: outside a run nothing comes after it to write it.
//
// Summary code: Standby and Stopping 0, Running 1 (2 when the record holds errors), Error 3;
// any other status 0.
//
// Locks: mutex_ guards the last record, its time and the writes to "errors" and
// "errors_run_status"; it is taken before the database's and the status port's locks (through
// the inserts), never after. The counter columns are guarded by counterMutex_, taken after
// mutex_ is released, and their inserts by counterWriteMutex_, taken after mutex_ is released
// and held around inserts alone. Totals and changed flags are atomics; the attached output
// tallies are guarded by tallyMutex_, a leaf.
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
// A component's registrations are written at most this often: 10 a second, the rate the status
// columns' rings are made for.
inline constexpr int64_t STATUS_WRITE_INTERVAL_NS = 100'000'000;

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

    // Never throws. The caller stamps the record's instance status first.
    // registerStatus: the framework's own registrations (a run's start and end), written at once
    // after a held record; registerComponentStatus: a component's, from its worker or threads of
    // its own, written at most once every STATUS_WRITE_INTERVAL_NS (see above).
    void registerStatus(const QuorStatusImpl& record);
    void registerComponentStatus(const QuorStatusImpl& record);
    // A run given up on (ComponentInstance::leaveRunUnfinished): the record is written at once,
    // after a held one, and stays the last word; registrations after it are not written until
    // the next run begins (beginRun).
    void registerFinalStatus(const QuorStatusImpl& record);
    void beginRun();
    // Writes a held registration, if any; called before the stored status is read.
    void flushHeldStatus();
    // Writes a held registration once the interval since the last write has passed; one relaxed
    // load when nothing is held. Called from the component's own calls of every loop (whether it
    // may run on), so that a component gone quiet after a change still has it written.
    void flushHeldStatusIfDue();
    bool holdsStatus() const { return heldPending_.load(std::memory_order_relaxed); }

    // The summary code of a record.
    static uint8_t runStatusCode(const QuorStatusImpl& record);
    // The newest record registered, a held one included (its errors; the counters are not
    // kept), empty before the first or when it cannot be decoded.
    QuorStatusImpl lastRecord() noexcept;

    // The columns made by prepareSpecialColumns; empty handles before it ran.
    db::Column getErrorsColumn() const;
    db::Column getRunStatusColumn() const;

private:
    // What registerStatus and registerFinalStatus share: a held registration written first, then
    // the record; final ends the run's writing (a later non-final record is left out).
    void writeAfterHeld(const QuorStatusImpl& record, bool final);
    // One registration as it is written: the record's bytes, summary code and counters.
    struct Registration {
        std::vector<uint8_t> bytes;
        uint8_t code = 0;
        std::optional<uint64_t> counters[4];  // emission count, bytes, received count, bytes
        time::QuorTime time;
    };
    // The registration of record, its time still to be set; a record cut to its size limit is
    // logged.
    static void makeRegistration(const QuorStatusImpl& record, Registration& out, RepeatedLine& tooManyErrors);
    // Writes the record (when it changed) and the summary code; called with mutex_ held.
    void writeLocked(const Registration& registration);
    // Writes the counters the registration carries; called without mutex_.
    void writeCounters(const Registration& registration);
    // True when writing the registration would store nothing new; called with mutex_ held.
    bool storesNothingNew(const Registration& registration) const;
    // Inserts the bytes into "errors"; failures are logged.
    void insertComponentStatus(const std::vector<uint8_t>& bytes, time::QuorTime t);
    // The counter's column, made the first time (outside every lock of this class); none when
    // making it failed (logged).
    db::Column counterColumn(db::Column& column, const char* columnName);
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
    // The engine takes one writer of a column at a time, and a column's times never go back;
    // a worker's registration and the main loop's flush of a held one write the counters from
    // two threads. Their inserts take counterWriteMutex_ (after mutex_ is released), and a
    // counter older than the one last stored is left out: a newer total is already there.
    std::mutex counterWriteMutex_;
    time::QuorTime counterWritten_[4];  // guarded by counterWriteMutex_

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
    // The last registration written (its time; 0 before the first), what it stored of the code
    // and the counters, and the registration held within the interval.
    time::QuorTime lastWriteTime_;             // guarded by mutex_
    std::optional<uint8_t> lastCode_;          // guarded by mutex_
    std::optional<uint64_t> lastCounters_[4];  // guarded by mutex_
    std::optional<Registration> held_;         // guarded by mutex_
    bool final_ = false;                       // guarded by mutex_: registerFinalStatus wrote
    std::atomic<bool> heldPending_{false};     // held_ is set; read without mutex_
};

}  // namespace quor::core::fw
