// Values stored behind where the readers of their column have read, learnt where they are
// stored. An in-port reader bounds its reads by a time (its in-port's confirmed time, or now
// minus its delay for sources that confirm none); a value stamped before that limit and stored
// after the read is late, and one stamped before the reader's position is passed over for good.
// Looking at each column's newest value at every read to learn of them made a read cost its
// columns (1 us a column); here the insert tells: a read costs what changed.
//
// Each reader has a slot (Reader) naming the columns it reads, the limit of its last read and the
// position after it. An insert stamped before the furthest limit of the slots there are (one load
// and a compare on every insert) is handed to every slot reading its column: stamped before the
// slot's limit it marks the column late; stamped before its position it was passed over, whatever
// its time stamps say of the slot's start (a reader owes what was stored while it ran). The slot
// keeps the time stamps of what was passed over as ranges, so that its owner can read them apart
// from the other columns: two inserts' ranges are one when the second begins no later than the
// position published at the first, since every value stored between them was then stamped behind
// that position too, none read by the owner. The slot's owner takes all of it at its next read.
//
// What the insert cannot tell: a value stored after a read passed its time but before that read
// published its position is neither marked nor counted (the reader publishes right after the
// read), and a store racing the publish by the width of a store buffer may miss it.
//
// Locks: mutex_ guards the slots, each slot's columns and news, and every change of a limit and
// of the gate (the gate follows the slots' limits down as well as up, which a slot's publish
// racing another's leave would break); it is a leaf, taken by a reader at each publish and by an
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
    // The time stamps of values of one column passed over, from first through last, count of
    // them; continues: nothing the owner read can lie between the last range it was handed of the
    // column and this one (the two are one range).
    struct PassedRange {
        int64_t first = 0;
        int64_t last = 0;
        uint64_t count = 0;
        bool continues = false;
    };
    // Ranges a slot keeps of one column between two takes; past it what is passed over is counted
    // alone (in passed, not in a range).
    static constexpr std::size_t MAX_RANGES = 1024;

    // What a slot learnt since its owner last took it.
    struct News {
        std::vector<int32_t> late;                        // columns stored behind the limit
        std::vector<std::pair<int32_t, uint64_t>> passed;  // per column, values passed over
        // Per column, the ranges of the values in passed, in the order stored; a column's values
        // beyond MAX_RANGES ranges are in passed alone.
        std::vector<std::pair<int32_t, std::vector<PassedRange>>> ranges;
        void clear() {
            late.clear();
            passed.clear();
            ranges.clear();
        }
    };

    class Reader {
    public:
        // Published at once with limit and position start, unless paused: what is stored behind
        // start from now on is passed over.
        Reader(LateInsertWatch& watch, time::QuorTime start, bool paused = false);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // The engine column ids it reads, replacing the last; costs their count.
        void setColumns(const std::vector<int32_t>& columnIds);
        // After a read: values stamped before limit are late from now on, those before passed
        // were passed over. Moves the watch's gate with it.
        void publish(time::QuorTime limit, time::QuorTime passed);
        // Nothing is late or passed over until the next publish (a paused reader).
        void pause();
        // Moves what was learnt since the last call into news (cleared first); false, at the
        // cost of one load, when nothing was.
        bool take(News& news);

    private:
        friend class LateInsertWatch;
        // count values stamped from first through last, behind position. Watch's mutex held.
        void notePassed(int32_t columnId, int64_t first, int64_t last, uint64_t count, int64_t position);
        // What the slot keeps of a column between takes.
        struct ColumnNews {
            uint64_t passed = 0;
            std::vector<PassedRange> ranges;
        };
        LateInsertWatch& watch_;
        std::atomic<int64_t> limit_{0};
        std::atomic<int64_t> passed_{0};
        std::atomic<bool> changed_{false};
        std::unordered_set<int32_t> columns_;                // guarded by watch_.mutex_
        std::unordered_set<int32_t> late_;                   // guarded by watch_.mutex_
        std::unordered_map<int32_t, ColumnNews> passedNews_;  // guarded by watch_.mutex_
        // Per column, the position published when its last values were passed over: a later
        // range beginning no later continues it.
        std::unordered_map<int32_t, int64_t> lastBound_;  // guarded by watch_.mutex_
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
    // The gate set to the furthest limit of the slots there are. mutex_ held.
    void settleGateLocked();

    // The furthest limit of the slots there are (written under mutex_, read without it). A slot
    // gone, paused or drawn back takes its limit with it: a limit left behind ahead of every live
    // slot's (a reader of a source stamping ahead, a run whose time stamps the next run stores
    // again) sent every insert of every column through noteStored, the mutex and a walk of the
    // slots, for the life of the database. Every insert loads it: a line of its own, away from the
    // mutex the readers take.
    alignas(64) std::atomic<int64_t> gate_{0};
    alignas(64) std::mutex mutex_;
    std::vector<Reader*> readers_;  // guarded by mutex_
};

// How many of count values stamped evenly from first to last lie in [from, to).
uint64_t valuesWithin(int64_t first, int64_t last, uint64_t count, int64_t from, int64_t to);

}  // namespace quor::core::db
