// Values a stored column refused only for a while, held and handed to the engine again.
//
// A stored column registers each interval of its values in a ring of synchronisation slots until
// the synchronisation writes that interval to the data files. A burst of old values spanning more
// intervals than the ring's most (a consumer writing a long backlog into its out-columns) finds
// every slot waiting, and the engine refuses the insert (182222, SDTS_E_SYNC_FULL), though the
// next passes of the synchronisation free slots within seconds. Such a value is kept here, in
// the column's catalogue entry, and the insert answers success: every insert path (the native and
// scripted interfaces, window callbacks, the status port) passes through Column's inserts.
//
// The promise, per column:
// - a held value is handed to the engine again, oldest first, before the column's next insert,
//   whenever its writer's instance looks (ComponentInstance::retryHeldInsertsIfDue) and at the end
//   of its writer's run, where the framework waits a bounded time for the synchronisation;
// - while values are held, a new value queues behind them: the column stores its values in the
//   order they were given, never one before an older held one;
// - a held value the engine refuses again for the same kind of reason (its slots full, or its
//   memory ring holding values not yet written, SDTS_E_UNWRITTEN) stays held; one refused for any
//   other reason, and what is still held when the framework gives up at the run's end, is dropped
//   and counted (takeDropped), and the framework puts the count in the writer's status and log;
// - at most VALUES_MAX values and BYTES_MAX bytes are held (each value counted with its bytes and
//   HELD_OVERHEAD): an insert that would pass either is refused with the engine's error, as
//   before, and held nothing.
//
// Locks: mutex_ is a leaf and is never held across an engine call: an insert runs the windows of
// its column, whose callbacks insert into other columns (into this one, when windows form a
// cycle). One thread at a time hands held values to the engine (draining_); a value given
// meanwhile by another thread (a window callback on its source's inserting thread) queues behind
// and is handed over by that thread, in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace quor::core::db {

// One refused insert as the engine was given it: its time (0: the engine's clock of a fixed-rate
// column, continuing its samples), its engine count and its bytes.
struct HeldInsert {
    int64_t time = 0;
    int32_t count = 0;
    uint32_t values = 0;  // values the insert carries: count for fixed-size values, else 1
    std::string bytes;
};

// Values dropped since the last take, and the engine error that dropped the last of them.
struct HeldDrop {
    uint64_t values = 0;
    int32_t engineError = 0;
};

class InsertHold {
public:
    InsertHold();

    // The engine's refusal while every synchronisation slot of the column waits to be written.
    static constexpr int32_t SYNC_SLOTS_FULL = 182222;
    static constexpr std::size_t VALUES_MAX = 100'000;
    static constexpr std::size_t BYTES_MAX = 16u << 20;
    // What a held value costs besides its bytes: its record in the queue.
    static constexpr std::size_t HELD_OVERHEAD = sizeof(HeldInsert) + 16;

    // Handing one held value to the engine: its count stored (>= 0), or -1 with the engine's
    // error in *engineError.
    using Store = std::function<int(const HeldInsert&, int32_t* engineError)>;

    // Whether an engine error is one that the synchronisation lifts by writing: a value refused
    // for it is held, or stays held.
    static bool keepsHeld(int32_t engineError);
    // Whether a first refusal starts a hold (the slots full only: a memory ring too small for its
    // writer's rate refuses it for good, and the writer hears of it).
    static bool startsHold(int32_t engineError);

    // Whether any column of the process holds values: one load, for callers that look often.
    static bool anyHeld() { return holdingColumns_.load(std::memory_order_relaxed) != 0; }

    // Nothing held and nobody handing held values over: one load, on every insert.
    bool empty() const { return pending_.load(std::memory_order_acquire) == 0; }
    // Values held (with the one being handed over).
    std::size_t heldValues() const;
    // The time of the oldest value held; 0 when none is held (or it waits for the engine's clock).
    int64_t oldestTime() const;

    // Keeps a value the engine just refused, behind any held; false (nothing kept) past the bound.
    bool hold(HeldInsert&& value);
    // For a new value while values are held: queued behind them (Queued), refused by the bound
    // (Full), or nothing is held and nobody hands any over, so it goes to the engine (Free).
    enum class Queue { Free, Queued, Full };
    Queue queueBehind(HeldInsert&& value);
    // Hands the held values to the engine, oldest first, until one is refused again for a reason
    // that keeps it held; true when nothing is held afterwards. Another thread handing them over
    // already: false at once (that thread takes what is queued).
    bool retry(const Store& store);
    // Drops every value held (but one another thread is handing over), counting them under the
    // engine's last refusal of a held value.
    void dropAll();
    // The values dropped since the last call.
    HeldDrop takeDropped();

    // Smaller bounds for tests; 0 restores a default.
    static void setLimitsForTesting(std::size_t values, std::size_t bytes);

private:
    static std::size_t costOf(const HeldInsert& value) { return value.bytes.size() + HELD_OVERHEAD; }
    bool fitsLocked(const HeldInsert& value) const;
    void pushLocked(HeldInsert&& value);
    void updatePendingLocked();

    static std::atomic<int> holdingColumns_;  // columns with pending_ != 0
    static std::atomic<std::size_t> valuesMax_;
    static std::atomic<std::size_t> bytesMax_;

    mutable std::mutex mutex_;       // a leaf, never held across an engine call
    std::deque<HeldInsert> held_;    // guarded by mutex_; oldest first
    std::size_t values_ = 0;         // guarded by mutex_; values in held_
    std::size_t bytes_ = 0;          // guarded by mutex_; costOf summed over held_
    bool draining_ = false;          // guarded by mutex_; a thread hands held_'s front over
    int64_t handedTime_ = 0;         // guarded by mutex_; the time of the value being handed over
    HeldDrop dropped_;               // guarded by mutex_
    int32_t lastRefusal_;            // guarded by mutex_; why the engine last refused a held value
    // held_.size() plus the value being handed over, written under mutex_: the inserts' one load.
    std::atomic<std::size_t> pending_{0};
};

}  // namespace quor::core::db
