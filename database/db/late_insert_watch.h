// Values stored behind where the readers of their column have read, learnt where they are
// stored. An in-port reader bounds its reads by a time (its in-port's confirmed time, or now
// minus its delay for sources that confirm none); a value stamped before that limit and stored
// after the read is late, and one stamped before the reader's position is passed over for good.
// Looking at each column's newest value at every read to learn of them made a read cost its
// columns (1 us a column); here the insert tells: a read costs what changed.
//
// Each reader has a slot (Reader) naming the columns it reads, its start, the limit of its last
// read and the position after it. An insert stamped before the furthest limit any slot published
// (one load and a compare on every insert) is handed to every slot reading its column: stamped
// before the slot's limit it marks the column late; stamped from the slot's start to before its
// position it counts as passed over. The slot's owner takes both at its next read.
//
// What the insert cannot tell: a value stored after a read passed its time but before that read
// published its position is neither marked nor counted (the reader publishes right after the
// read), and a store racing the publish by the width of a store buffer may miss it.
//
// Locks: mutex_ guards the slots and each slot's columns and news; it is a leaf, taken by an
// inserting thread only for a value stamped before the gate, never around an engine call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quor_time.h"

namespace quor::core::db {

class LateInsertWatch {
public:
    // What a slot learnt since its owner last took it.
    struct News {
        std::vector<int32_t> late;                        // columns stored behind the limit
        std::vector<std::pair<int32_t, uint64_t>> passed;  // per column, values passed over
        void clear() {
            late.clear();
            passed.clear();
        }
    };

    class Reader {
    public:
        Reader(LateInsertWatch& watch, time::QuorTime start);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // The engine column ids it reads, replacing the last; costs their count.
        void setColumns(const std::vector<int32_t>& columnIds);
        // After a read: values stamped before limit are late from now on, those from the start
        // to before passed were passed over. Raises the watch's gate.
        void publish(time::QuorTime limit, time::QuorTime passed);
        // Nothing is late or passed over until the next publish (a paused reader).
        void pause();
        // Moves what was learnt since the last call into news (cleared first); false, at the
        // cost of one load, when nothing was.
        bool take(News& news);

    private:
        friend class LateInsertWatch;
        LateInsertWatch& watch_;
        const int64_t start_;
        std::atomic<int64_t> limit_{0};
        std::atomic<int64_t> passed_{0};
        std::atomic<bool> changed_{false};
        std::unordered_set<int32_t> columns_;                // guarded by watch_.mutex_
        std::unordered_set<int32_t> late_;                   // guarded by watch_.mutex_
        std::unordered_map<int32_t, uint64_t> passedCount_;  // guarded by watch_.mutex_
    };

    LateInsertWatch() = default;
    LateInsertWatch(const LateInsertWatch&) = delete;
    LateInsertWatch& operator=(const LateInsertWatch&) = delete;

    // True when a value stamped at first may be behind a reader: the insert path's whole cost
    // for a value on time.
    bool mayBeBehind(int64_t first) const { return first < gate_.load(std::memory_order_relaxed); }
    // Whether any reader ever published a limit.
    bool watched() const { return gate_.load(std::memory_order_relaxed) > 0; }
    // count values of the column stored, stamped evenly from first to last.
    void noteStored(int32_t columnId, int64_t first, int64_t last, uint64_t count);

private:
    void raiseGate(int64_t limit);

    // The furthest limit any slot published; never lowered (a slot gone leaves it behind the
    // limits of the readers that go on, which pass it at their next read).
    std::atomic<int64_t> gate_{0};
    std::mutex mutex_;
    std::vector<Reader*> readers_;  // guarded by mutex_
};

// How many of count values stamped evenly from first to last lie in [from, to).
uint64_t valuesWithin(int64_t first, int64_t last, uint64_t count, int64_t from, int64_t to);

}  // namespace quor::core::db
