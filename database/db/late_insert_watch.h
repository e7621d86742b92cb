// Values stored behind where the readers of their column have read, learnt where they are
// stored. An in-port reader bounds its reads by a time (its in-port's confirmed time, or now
// minus its delay for sources that confirm none); a value stamped before that limit and stored
// after the read is late, and one stamped before the reader's position is passed over for good.
// Looking at each column's newest value at every read to learn of them made a read cost its
// columns (1 us a column); here the insert tells: a read costs what changed.
//
// Each reader has a slot (Reader) naming the columns it reads, the limit of its last read and the
// position after it. An insert stamped before its column's gate, the furthest limit of the slots
// reading that column, is handed to every slot reading its column: stamped before the slot's
// limit it marks the column late; stamped before its position it was passed over, whatever its
// time stamps say of the slot's start (a reader owes what was stored while it ran). The slot
// keeps the time stamps of what was passed over as ranges, so that its owner can read them apart
// from the other columns: two inserts' ranges are one when the second begins no later than the
// position published at the first, since every value stored between them was then stamped behind
// that position too, none read by the owner. The slot's owner takes all of it at its next read.
//
// Gates: the columns read by the same set of slots share one gate (most ports are read by one
// reader, or all their columns by the same few), so that a publish moves the gates of its slot's
// sets, not one per column, and an insert loads its column's cell, the limit of the gate it names
// and the cell again (a few loads and compares, no store). A column no slot reads has no gate: a reader of a source
// stamping ahead of the clock sends no other column's inserts through noteStored. When a column
// changes sets its cell names another gate; a gate no column names any more is kept for another
// set, and an insert that read its cell before the change and the gate's limit after its reuse
// finds the cell changed and goes through noteStored, whose look at the slots' columns is exact.
//
// A value stored while a read is under way, stamped before its limit, may or may not be found by
// that read (its window may have been looked at already): the owner brackets the read with
// beginRead and endRead, and what was stored in between is kept apart and handed over with the
// publish, for the owner to read apart (or count) what it did not find. Without that bracket such
// a value is neither marked nor counted.
//
// An insert tells the watch after the engine stored its values (and ran the column's window
// callbacks, which insert results into other columns): a whole read can come in between, find the
// values and publish a position past them, and the insert then told them as passed over: read
// apart, they came twice (a stalled source's burst stored into a window the reader had not read
// yet). An insert stamped before its column's gate when it begins is therefore announced first
// (Storing): every endRead while it is under way hands its column and first time over (storing),
// and the owner takes that column's values from there on out of the chunk in hand; the insert's
// news, told when it ends, reads them apart (or counts them) once. A slot whose limit moves with
// the clock (now less a delay) sets its gate a margin past its limit (setMargin): an insert stamped
// just past the last limit lands in what its next read hands out. An announced insert takes the
// mutex twice; one stamped past every gate takes it not at all. What the insert cannot tell: a
// store racing a publish, or a slot's first taking of its column, by the width of a store buffer,
// may miss it; a value stamped past every gate and margin when its insert begins, which a read's
// limit passes before the insert ends (its thread stopped that long between the store and the
// news; an insert without a time, stamped by the engine's clock), may come twice.
//
// Locks: mutex_ guards the slots, each slot's columns, gates and news, the gates' sets and every
// change of a limit, of a gate's limit and of a cell (a gate follows its slots' limits down as
// well as up, which a slot's publish racing another's leave would break); it is a leaf, taken by a
// reader at each publish and by an inserting thread only for a value stamped before its column's
// gate, never around an engine call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quor_time.h"

namespace quor::core::db {

class LateInsertWatch {
public:
    class Reader;

private:
    // The furthest limit of one set of slots (each with its margin), for the columns exactly that
    // set reads. A slot gone,
    // paused or drawn back takes its limit with it: a limit left behind ahead of every live slot's
    // (a reader of a source stamping ahead, a run whose time stamps the next run stores again)
    // sent every insert of the set's columns through noteStored for the life of the database.
    struct Gate {
        // Written under mutex_, read by inserts without it: its own cache line, as a publish
        // writes it while the inserts of other sets' columns read theirs.
        alignas(64) std::atomic<int64_t> limit{0};
        std::vector<Reader*> readers;  // the set, in std::less order; guarded by mutex_
        std::size_t columns = 0;       // cells naming it; guarded by mutex_
    };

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
        // The earliest time of a value stored behind the limit at or past the position
        // (INT64_MAX: none): the owner's reads may have looked past it already (a window reader
        // gathers windows ahead of the one it hands out).
        int64_t pastPositionFrom = INT64_MAX;
        void clear() {
            late.clear();
            passed.clear();
            ranges.clear();
            pastPositionFrom = INT64_MAX;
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

        // The engine column ids it reads, replacing the last; costs their count and the columns
        // that changed.
        void setColumns(const std::vector<int32_t>& columnIds);
        // After a read: values stamped before limit (or before passed, where that lies further)
        // are late from now on, those before passed were passed over. Moves the gates of its
        // columns with it.
        void publish(time::QuorTime limit, time::QuorTime passed);
        // A read up to until begins (until no earlier than the owner's position): what is stored
        // from now on stamped before until is kept apart, one stretch a column, until endRead.
        // The read may or may not find such a value (it may have looked at its time already);
        // its owner decides with what it read in hand. Returns (and forgets) the earliest time
        // of a value stored since the last take at or past the position (News::pastPositionFrom),
        // which the read may have looked past already, whether or not its owner takes the news.
        int64_t beginRead(time::QuorTime until);
        // The read ended: publishes as publish does, and hands over what beginRead kept apart
        // (noted cleared first), and the columns of its inserts under way with the first time of
        // each (storing, cleared first): the read may have found those values, which their news
        // tells once the insert ended.
        void endRead(time::QuorTime limit, time::QuorTime passed, std::vector<std::pair<int32_t, PassedRange>>& noted,
                     std::vector<std::pair<int32_t, int64_t>>& storing);
        // Nothing is late or passed over until the next publish (a paused reader).
        void pause();
        // How far past its limit the slot's next read may reach by the clock alone (a limit of now
        // less a delay moves on between two reads): an insert stamped before its gate's limit and
        // this margin is announced (Storing). Owner only; takes the mutex when it changes.
        void setMargin(int64_t margin);
        // Moves what was learnt since the last call into news (cleared first); false, at the
        // cost of one load, when nothing was.
        bool take(News& news);

    private:
        friend class LateInsertWatch;
        // The slot's limit set, its gates moved with it. Watch's mutex held.
        void moveLimitLocked(int64_t limit);
        // count values stamped from first through last, behind position. Watch's mutex held.
        void notePassed(int32_t columnId, int64_t first, int64_t last, uint64_t count, int64_t position);
        // What the slot keeps of a column between takes.
        struct ColumnNews {
            uint64_t passed = 0;
            std::vector<PassedRange> ranges;
        };
        LateInsertWatch& watch_;
        std::atomic<int64_t> limit_{0};
        int64_t margin_ = 0;     // guarded by watch_.mutex_
        int64_t gateLimit_ = 0;  // limit_ and margin_, what its gates take; guarded by watch_.mutex_
        int64_t marginSet_ = 0;  // the owner's copy of margin_
        std::atomic<int64_t> passed_{0};
        std::atomic<bool> changed_{false};
        std::unordered_set<int32_t> columns_;                // guarded by watch_.mutex_
        std::vector<Gate*> gates_;                           // the gates of its sets; guarded by watch_.mutex_
        std::unordered_set<int32_t> late_;                   // guarded by watch_.mutex_
        int64_t pastPositionFrom_ = INT64_MAX;               // guarded by watch_.mutex_
        std::unordered_map<int32_t, ColumnNews> passedNews_;  // guarded by watch_.mutex_
        // Per column, the position published when its last values were passed over: a later
        // range beginning no later continues it.
        std::unordered_map<int32_t, int64_t> lastBound_;  // guarded by watch_.mutex_
        // Between beginRead and endRead: per column, the stretch stored behind the read's limit
        // (a column's inserts come in time order: one range from the first to the last).
        bool reading_ = false;                                // guarded by watch_.mutex_
        std::unordered_map<int32_t, PassedRange> duringRead_;  // guarded by watch_.mutex_
    };

    LateInsertWatch() { unknown_.limit.store(INT64_MAX, std::memory_order_relaxed); }
    LateInsertWatch(const LateInsertWatch&) = delete;
    LateInsertWatch& operator=(const LateInsertWatch&) = delete;

    // True when a value of the column stamped at first may be behind a reader of it, or read by
    // one before its insert told it (within a slot's margin past its limit): the insert path's
    // whole cost for a value on time, or of a column no reader reads.
    bool mayBeBehind(int32_t columnId, int64_t first) const {
        const auto id = static_cast<uint32_t>(columnId);
        if (id >= cellCount_.load(std::memory_order_acquire)) return false;
        const std::atomic<Gate*>& cell = cells_.load(std::memory_order_acquire)[id];
        const Gate* gate = cell.load(std::memory_order_acquire);
        if (gate == nullptr) return false;
        if (first < gate->limit.load(std::memory_order_acquire)) return true;
        // A limit read after the cell changed may be of the gate's next set.
        return cell.load(std::memory_order_relaxed) != gate;
    }
    // count values of the column stored, stamped evenly from first to last.
    void noteStored(int32_t columnId, int64_t first, int64_t last, uint64_t count);

    // One insert of a column stamped from first on, announced before the engine stores it when
    // mayBeBehind(columnId, first): until it ends, the slots' endRead hand it over. Its end takes
    // the announcement back and tells what was stored (as noteStored) in one step, so that no read
    // ends between the two. An insert without announcement (none made, or no memory for it) is told
    // as before.
    class Storing {
    public:
        Storing(LateInsertWatch& watch, int32_t columnId, int64_t first);
        ~Storing();
        Storing(const Storing&) = delete;
        Storing& operator=(const Storing&) = delete;
        bool announced() const { return announced_; }
        // The insert stored count values stamped evenly from first to last (count 0: none).
        void stored(int64_t first, int64_t last, uint64_t count);

    private:
        LateInsertWatch& watch_;
        const int32_t columnId_;
        const int64_t first_;
        bool announced_ = false;
    };
    // The inserts handed to noteStored so far (the ones mayBeBehind let through).
    uint64_t notedInserts() const;

private:
    // Set comparison by std::less, which orders any two pointers.
    struct SetOrder {
        bool operator()(const std::vector<Reader*>& a, const std::vector<Reader*>& b) const {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), std::less<Reader*>());
        }
    };
    // Within one reader's change of columns, the gate that the columns of each gate go to.
    using GateMoves = std::unordered_map<const Gate*, Gate*>;
    // The column's cell set to the gate of its set with the reader entering it or leaving it (the
    // reader's columns_ already the new ones). mutex_ held.
    void moveColumnLocked(int32_t id, Reader& reader, bool entering, GateMoves& moves);
    // The gate of the set (not empty), made when there is none. mutex_ held.
    Gate* gateOfLocked(const std::vector<Reader*>& readers);
    // Gates no cell names given back to the free ones. mutex_ held.
    void dropUnusedGatesLocked();
    // Cells for column ids up to id. mutex_ held.
    void growCellsLocked(int32_t id);
    // The cell names gate instead of the one it named; ids without a cell are left. mutex_ held.
    void setCellLocked(int32_t id, Gate* gate);
    // The gate set to the furthest limit of its slots. mutex_ held.
    static void settleGateLocked(Gate& gate);

    // The cells, one per column id below cellCount_: the gate of the slots reading the column,
    // null for none. Written under mutex_, read without it. The array grows by copy: the pointer
    // is written before the count, and an array left behind names unknown_ in every cell.
    alignas(64) std::atomic<uint32_t> cellCount_{0};
    std::atomic<std::atomic<Gate*>*> cells_{nullptr};
    alignas(64) mutable std::mutex mutex_;
    std::vector<Reader*> readers_;  // guarded by mutex_
    // Every gate there is, named by cells or free; the arrays of cells there were (an insert may
    // still hold one left behind). Guarded by mutex_.
    std::vector<std::unique_ptr<Gate>> gates_;
    std::vector<Gate*> freeGates_;  // capacity at least gates_.size(): freeing never allocates
    std::map<std::vector<Reader*>, Gate*, SetOrder> gateOf_;
    std::vector<std::unique_ptr<std::atomic<Gate*>[]>> cellArrays_;
    // Named by the cells of an array left behind (every insert through it takes noteStored) and
    // by the cells a failed allocation left unsure of their set (found again from the slots at
    // their next change).
    Gate unknown_;
    uint64_t noted_ = 0;  // guarded by mutex_
    // Inserts under way that were announced: column and first time, one entry each (the same
    // column twice when two threads insert into it). Guarded by mutex_.
    std::vector<std::pair<int32_t, int64_t>> storing_;
    // noteStored's work, mutex_ held.
    void noteStoredLocked(int32_t columnId, int64_t first, int64_t last, uint64_t count);
};

// How many of count values stamped evenly from first to last lie in [from, to).
uint64_t valuesWithin(int64_t first, int64_t last, uint64_t count, int64_t from, int64_t to);

}  // namespace quor::core::db
