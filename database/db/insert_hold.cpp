// Refused inserts held per column and handed to the engine again in order (insert_hold.h).
#include "insert_hold.h"

#include <sdts_ins.h>

#include <utility>

namespace quor::core::db {

// Shared by the holds of every column in the process. Relaxed ordering is enough because no other
// data is published through them.
std::atomic<int> InsertHold::holdingColumns_{0};
std::atomic<std::size_t> InsertHold::valuesMax_{InsertHold::VALUES_MAX};
std::atomic<std::size_t> InsertHold::bytesMax_{InsertHold::BYTES_MAX};

// Until a retry is refused again, dropAll reports this error, the one that starts a hold.
InsertHold::InsertHold() : lastRefusal_(SYNC_SLOTS_FULL) {}

bool InsertHold::keepsHeld(int32_t engineError) {
    return engineError == SYNC_SLOTS_FULL || engineError == SDTS_E_UNWRITTEN;
}

bool InsertHold::startsHold(int32_t engineError) { return engineError == SYNC_SLOTS_FULL; }

void InsertHold::setLimitsForTesting(std::size_t values, std::size_t bytes) {
    valuesMax_.store(values != 0 ? values : VALUES_MAX, std::memory_order_relaxed);
    bytesMax_.store(bytes != 0 ? bytes : BYTES_MAX, std::memory_order_relaxed);
}

std::size_t InsertHold::heldValues() const {
    std::lock_guard lock(mutex_);
    return values_;
}

int64_t InsertHold::oldestTime() const {
    std::lock_guard lock(mutex_);
    // The value at the engine has left held_, so the front would be a younger one.
    if (draining_) return handedTime_;
    return held_.empty() ? 0 : held_.front().time;
}

bool InsertHold::fitsLocked(const HeldInsert& value) const {
    // Both bounds are inclusive and an insert is taken whole or not at all: at a limit of 100000
    // with 99999 held, one of 1 fits and one of 2 does not.
    return values_ + value.values <= valuesMax_.load(std::memory_order_relaxed) &&
           bytes_ + costOf(value) <= bytesMax_.load(std::memory_order_relaxed);
}

void InsertHold::pushLocked(HeldInsert&& value) {
    values_ += value.values;
    // Costed before the move, which may empty the bytes it is computed from.
    bytes_ += costOf(value);
    held_.push_back(std::move(value));
    updatePendingLocked();
}

void InsertHold::updatePendingLocked() {
    const std::size_t now = held_.size() + (draining_ ? 1 : 0);
    // Only a change from or to zero moves the column count: 0 to 1 adds a column, 1 to 5 nothing,
    // 5 to 0 takes it away.
    const std::size_t was = pending_.exchange(now, std::memory_order_acq_rel);
    if (was == 0 && now != 0) holdingColumns_.fetch_add(1, std::memory_order_relaxed);
    if (was != 0 && now == 0) holdingColumns_.fetch_sub(1, std::memory_order_relaxed);
}

bool InsertHold::hold(HeldInsert&& value) {
    std::lock_guard lock(mutex_);
    if (!fitsLocked(value)) return false;
    pushLocked(std::move(value));
    return true;
}

InsertHold::Queue InsertHold::queueBehind(HeldInsert&& value) {
    std::lock_guard lock(mutex_);
    // An empty queue is not enough: the last held value may still be at the engine, and a newer
    // one must not overtake it.
    if (held_.empty() && !draining_) return Queue::Free;
    if (!fitsLocked(value)) return Queue::Full;
    pushLocked(std::move(value));
    return Queue::Queued;
}

bool InsertHold::retry(const Store& store) {
    std::unique_lock lock(mutex_);
    if (draining_) return false;
    while (!held_.empty()) {
        // Out of the queue while it is handed over, so that a value queued meanwhile goes behind
        // it and dropAll leaves it to this thread; values_ and bytes_ still count it.
        HeldInsert value = std::move(held_.front());
        held_.pop_front();
        draining_ = true;
        handedTime_ = value.time;
        lock.unlock();
        int32_t error = 0;
        const int stored = store(value, &error);
        lock.lock();
        draining_ = false;
        if (stored < 0 && keepsHeld(error)) {
            lastRefusal_ = error;
            // Back in front of whatever was queued during the call, which keeps the order. Its
            // share of the totals was never subtracted.
            held_.push_front(std::move(value));
            break;
        }
        values_ -= value.values;
        bytes_ -= costOf(value);
        if (stored < 0) {
            dropped_.values += value.values;
            dropped_.engineError = error;
        }
    }
    // Left until the loop ends, so pending_ stays nonzero throughout and empty() cannot let an
    // insert slip past the drain.
    updatePendingLocked();
    return held_.empty();
}

void InsertHold::dropAll() {
    std::lock_guard lock(mutex_);
    // Subtracted one by one, since the totals may include a value at the engine. Zeroing them
    // would make retry's later subtraction wrap around.
    for (const HeldInsert& value : held_) {
        values_ -= value.values;
        bytes_ -= costOf(value);
        dropped_.values += value.values;
        dropped_.engineError = lastRefusal_;
    }
    held_.clear();
    updatePendingLocked();
}

HeldDrop InsertHold::takeDropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, HeldDrop{});
}

}  // namespace quor::core::db
