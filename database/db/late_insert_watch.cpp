// The watch of values stored behind their readers (see late_insert_watch.h).
#include "late_insert_watch.h"

#include <algorithm>
#include <cmath>

namespace quor::core::db {

uint64_t valuesWithin(int64_t first, int64_t last, uint64_t count, int64_t from, int64_t to) {
    if (count == 0 || last < first) return 0;
    const int64_t lo = std::max(first, from);
    const int64_t hi = std::min(last, to - 1);
    if (hi < lo) return 0;
    if (count == 1 || last == first) return count;
    // Value i is stamped first + i * span / (count - 1); the ones from lo to hi are counted.
    const long double step = static_cast<long double>(last - first) / static_cast<long double>(count - 1);
    const auto index = [&](int64_t t, bool up) {
        const long double x = static_cast<long double>(t - first) / step;
        auto i = static_cast<int64_t>(up ? std::ceil(x) : std::floor(x));
        return std::clamp<int64_t>(i, 0, static_cast<int64_t>(count) - 1);
    };
    const int64_t a = index(lo, true);
    const int64_t b = index(hi, false);
    return b < a ? 0 : static_cast<uint64_t>(b - a + 1);
}

LateInsertWatch::Reader::Reader(LateInsertWatch& watch, time::QuorTime start, bool paused) : watch_(watch) {
    {
        std::lock_guard lock(watch_.mutex_);
        watch_.readers_.push_back(this);
    }
    // Before its first read the reader stands at its start: a value stored behind it from now on
    // is owed, also one of a source whose clock runs behind ours.
    if (!paused) publish(start, start);
}

LateInsertWatch::Reader::~Reader() {
    std::lock_guard lock(watch_.mutex_);
    std::erase(watch_.readers_, this);
    std::unordered_set<int32_t> gone;
    gone.swap(columns_);
    try {
        GateMoves moves;
        for (int32_t id : gone) watch_.moveColumnLocked(id, *this, false, moves);
    } catch (...) {
        for (int32_t id : gone) watch_.setCellLocked(id, &watch_.unknown_);
    }
    // Every gate naming this slot named only columns it read: none is left naming it.
    watch_.dropUnusedGatesLocked();
}

void LateInsertWatch::Reader::setColumns(const std::vector<int32_t>& columnIds) {
    std::unordered_set<int32_t> ids(columnIds.begin(), columnIds.end());
    const int32_t top = columnIds.empty() ? -1 : *std::max_element(columnIds.begin(), columnIds.end());
    std::vector<int32_t> leaving, entering;
    std::lock_guard lock(watch_.mutex_);
    watch_.growCellsLocked(top);
    for (int32_t id : columns_)
        if (!ids.contains(id)) leaving.push_back(id);
    for (int32_t id : ids)
        if (!columns_.contains(id)) entering.push_back(id);
    columns_.swap(ids);
    std::erase_if(lastBound_, [&](const auto& entry) { return !columns_.contains(entry.first); });
    try {
        GateMoves moves;
        for (int32_t id : leaving) watch_.moveColumnLocked(id, *this, false, moves);
        moves.clear();
        for (int32_t id : entering) watch_.moveColumnLocked(id, *this, true, moves);
    } catch (...) {
        // The slot reads its new columns whatever their cells say; those not moved yet send
        // their inserts through noteStored, which looks at the slots' columns, until their next
        // change finds their set again. A change that cannot be made costs time, never a value.
        for (int32_t id : leaving) watch_.setCellLocked(id, &watch_.unknown_);
        for (int32_t id : entering) watch_.setCellLocked(id, &watch_.unknown_);
    }
    watch_.dropUnusedGatesLocked();
}

void LateInsertWatch::Reader::publish(time::QuorTime limit, time::QuorTime passed) {
    // A value behind the position is passed over whatever the limit: in a reader's first seconds
    // the limit of a delay lies behind its start.
    const int64_t bound = std::max(limit.nanoseconds(), passed.nanoseconds());
    // Only the owner changes them: a read that moved neither (a poll that found nothing new)
    // leaves the mutex alone.
    if (limit_.load(std::memory_order_relaxed) == bound && passed_.load(std::memory_order_relaxed) == passed.nanoseconds())
        return;
    std::lock_guard lock(watch_.mutex_);
    passed_.store(passed.nanoseconds(), std::memory_order_release);
    moveLimitLocked(bound);
}

void LateInsertWatch::Reader::moveLimitLocked(int64_t limit) {
    limit_.store(limit, std::memory_order_release);
    const int64_t before = gateLimit_;
    gateLimit_ = limit > 0 && margin_ > 0 && limit < INT64_MAX - margin_ ? limit + margin_ : limit;
    if (gateLimit_ > before) {
        for (Gate* gate : gates_)
            if (gateLimit_ > gate->limit.load(std::memory_order_relaxed))
                gate->limit.store(gateLimit_, std::memory_order_release);
    } else if (gateLimit_ < before) {
        for (Gate* gate : gates_) settleGateLocked(*gate);
    }
}

void LateInsertWatch::Reader::setMargin(int64_t margin) {
    margin = std::max<int64_t>(margin, 0);
    if (margin == marginSet_) return;
    marginSet_ = margin;
    std::lock_guard lock(watch_.mutex_);
    margin_ = margin;
    moveLimitLocked(limit_.load(std::memory_order_relaxed));
}

int64_t LateInsertWatch::Reader::beginRead(time::QuorTime until) {
    int64_t pastPosition = INT64_MAX;
    {
        std::lock_guard lock(watch_.mutex_);
        reading_ = true;
        duringRead_.clear();
        std::swap(pastPosition, pastPositionFrom_);
        passed_.store(until.nanoseconds(), std::memory_order_release);
        moveLimitLocked(until.nanoseconds());
    }
    // The limit is seen by every insert that ends after the read's first look at the engine.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return pastPosition;
}

void LateInsertWatch::Reader::endRead(time::QuorTime limit, time::QuorTime passed,
                                      std::vector<std::pair<int32_t, PassedRange>>& noted,
                                      std::vector<std::pair<int32_t, int64_t>>& storing) {
    noted.clear();
    storing.clear();
    std::lock_guard lock(watch_.mutex_);
    reading_ = false;
    for (const auto& [id, first] : watch_.storing_)
        if (first < passed.nanoseconds() && columns_.contains(id)) storing.emplace_back(id, first);
    for (const auto& [id, range] : duringRead_) {
        noted.emplace_back(id, range);
        // What the owner reads apart of it ends at passed: a later range beginning no later
        // continues it.
        if (range.first < passed.nanoseconds()) lastBound_[id] = passed.nanoseconds();
    }
    duringRead_.clear();
    passed_.store(passed.nanoseconds(), std::memory_order_release);
    moveLimitLocked(std::max(limit.nanoseconds(), passed.nanoseconds()));
}

void LateInsertWatch::Reader::pause() {
    std::lock_guard lock(watch_.mutex_);
    limit_.store(0, std::memory_order_release);
    gateLimit_ = 0;
    passed_.store(0, std::memory_order_release);
    lastBound_.clear();
    reading_ = false;
    duringRead_.clear();
    pastPositionFrom_ = INT64_MAX;
    for (Gate* gate : gates_) settleGateLocked(*gate);
}

bool LateInsertWatch::Reader::take(News& news) {
    news.clear();
    if (!changed_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(watch_.mutex_);
    changed_.store(false, std::memory_order_relaxed);
    news.late.assign(late_.begin(), late_.end());
    news.pastPositionFrom = pastPositionFrom_;
    pastPositionFrom_ = INT64_MAX;
    news.passed.reserve(passedNews_.size());
    for (auto& [id, column] : passedNews_) {
        news.passed.emplace_back(id, column.passed);
        if (!column.ranges.empty()) news.ranges.emplace_back(id, std::move(column.ranges));
    }
    late_.clear();
    passedNews_.clear();
    return true;
}

void LateInsertWatch::Reader::notePassed(int32_t columnId, int64_t first, int64_t last, uint64_t count,
                                         int64_t position) {
    ColumnNews& column = passedNews_[columnId];
    column.passed += count;
    auto bound = lastBound_.find(columnId);
    const bool continues = bound != lastBound_.end() && first <= bound->second;
    if (continues && !column.ranges.empty()) {
        PassedRange& range = column.ranges.back();
        range.last = std::max(range.last, last);
        range.count += count;
    } else if (column.ranges.size() < MAX_RANGES) {
        column.ranges.push_back(PassedRange{first, last, count, continues});
    } else {
        // Counted alone: a later range may not continue one that was not kept.
        lastBound_.erase(columnId);
        return;
    }
    lastBound_[columnId] = position;
}

void LateInsertWatch::moveColumnLocked(int32_t id, Reader& reader, bool entering, GateMoves& moves) {
    if (id < 0 || static_cast<uint32_t>(id) >= cellCount_.load(std::memory_order_relaxed)) return;
    const Gate* from = cells_.load(std::memory_order_relaxed)[id].load(std::memory_order_relaxed);
    Gate* to = nullptr;
    if (from == &unknown_) {
        std::vector<Reader*> set;
        for (Reader* other : readers_)
            if (other->columns_.contains(id)) set.push_back(other);
        std::sort(set.begin(), set.end(), std::less<Reader*>());
        if (!set.empty()) to = gateOfLocked(set);
    } else if (auto known = moves.find(from); known != moves.end()) {
        to = known->second;
    } else {
        std::vector<Reader*> set;
        if (from != nullptr) set = from->readers;
        const auto place = std::lower_bound(set.begin(), set.end(), &reader, std::less<Reader*>());
        if (entering && (place == set.end() || *place != &reader))
            set.insert(place, &reader);
        else if (!entering && place != set.end() && *place == &reader)
            set.erase(place);
        if (!set.empty()) to = gateOfLocked(set);
        moves.emplace(from, to);
    }
    setCellLocked(id, to);
}

LateInsertWatch::Gate* LateInsertWatch::gateOfLocked(const std::vector<Reader*>& readers) {
    if (auto found = gateOf_.find(readers); found != gateOf_.end()) return found->second;
    // Whatever may fail to allocate comes before the gate is linked to its set's slots: a gate one
    // of them did not know would not follow its limit.
    for (Reader* reader : readers) reader->gates_.reserve(reader->gates_.size() + 1);
    if (freeGates_.empty()) {
        gates_.reserve(gates_.size() + 1);
        freeGates_.reserve(gates_.size() + 1);
        gates_.push_back(std::make_unique<Gate>());
        freeGates_.push_back(gates_.back().get());
    }
    Gate* gate = freeGates_.back();
    try {
        gate->readers = readers;
        gateOf_.emplace(readers, gate);
    } catch (...) {
        gate->readers.clear();  // an empty set marks a free gate
        throw;
    }
    freeGates_.pop_back();
    gate->columns = 0;
    for (Reader* reader : readers) reader->gates_.push_back(gate);
    settleGateLocked(*gate);
    return gate;
}

void LateInsertWatch::dropUnusedGatesLocked() {
    for (const std::unique_ptr<Gate>& owned : gates_) {
        Gate& gate = *owned;
        if (gate.readers.empty() || gate.columns != 0) continue;
        gateOf_.erase(gate.readers);
        for (Reader* reader : gate.readers) std::erase(reader->gates_, &gate);
        gate.readers.clear();
        freeGates_.push_back(&gate);
    }
}

void LateInsertWatch::growCellsLocked(int32_t id) {
    const uint32_t count = cellCount_.load(std::memory_order_relaxed);
    if (id < 0 || static_cast<uint32_t>(id) < count) return;
    const uint64_t wanted = std::max<uint64_t>({static_cast<uint64_t>(id) + 1, 2 * static_cast<uint64_t>(count), 1024});
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(wanted, static_cast<uint64_t>(INT32_MAX) + 1));
    cellArrays_.reserve(cellArrays_.size() + 1);
    std::unique_ptr<std::atomic<Gate*>[]> grown(new std::atomic<Gate*>[size]());
    std::atomic<Gate*>* old = cells_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) grown[i].store(old[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    cells_.store(grown.get(), std::memory_order_release);
    cellCount_.store(size, std::memory_order_release);
    cellArrays_.push_back(std::move(grown));
    // An insert that loaded the old array before the store above checks its column there: from
    // now on only the new one changes, so the old one sends it to noteStored.
    for (uint32_t i = 0; i < count; ++i) old[i].store(&unknown_, std::memory_order_release);
}

void LateInsertWatch::setCellLocked(int32_t id, Gate* gate) {
    if (id < 0 || static_cast<uint32_t>(id) >= cellCount_.load(std::memory_order_relaxed)) return;
    std::atomic<Gate*>& cell = cells_.load(std::memory_order_relaxed)[id];
    Gate* from = cell.load(std::memory_order_relaxed);
    if (from == gate) return;
    if (gate != nullptr && gate != &unknown_) gate->columns++;
    if (from != nullptr && from != &unknown_) from->columns--;
    cell.store(gate, std::memory_order_release);
}

void LateInsertWatch::settleGateLocked(Gate& gate) {
    int64_t furthest = 0;
    for (const Reader* reader : gate.readers) furthest = std::max(furthest, reader->gateLimit_);
    gate.limit.store(furthest, std::memory_order_release);
}

LateInsertWatch::Storing::Storing(LateInsertWatch& watch, int32_t columnId, int64_t first)
    : watch_(watch), columnId_(columnId), first_(first) {
    try {
        std::lock_guard lock(watch_.mutex_);
        watch_.storing_.emplace_back(columnId, first);
        announced_ = true;
    } catch (...) {
        // Without memory for it the insert is told after the store alone, as one not announced.
    }
}

LateInsertWatch::Storing::~Storing() {
    if (announced_) stored(first_, first_, 0);
}

void LateInsertWatch::Storing::stored(int64_t first, int64_t last, uint64_t count) {
    if (!announced_) {
        if (count != 0 && watch_.mayBeBehind(columnId_, first)) watch_.noteStored(columnId_, first, last, count);
        return;
    }
    announced_ = false;
    std::lock_guard lock(watch_.mutex_);
    auto& storing = watch_.storing_;
    const auto entry = std::find(storing.begin(), storing.end(), std::make_pair(columnId_, first_));
    if (entry != storing.end()) {
        *entry = storing.back();
        storing.pop_back();
    }
    if (count != 0) watch_.noteStoredLocked(columnId_, first, last, count);
}

void LateInsertWatch::noteStored(int32_t columnId, int64_t first, int64_t last, uint64_t count) {
    std::lock_guard lock(mutex_);
    noteStoredLocked(columnId, first, last, count);
}

void LateInsertWatch::noteStoredLocked(int32_t columnId, int64_t first, int64_t last, uint64_t count) {
    noted_++;
    // The slots of the column's gate are those reading it; a cell unsure of its set (or none:
    // a race with the column's first reader) leaves it to every slot's columns.
    const auto id = static_cast<uint32_t>(columnId);
    const Gate* gate = id < cellCount_.load(std::memory_order_relaxed)
                           ? cells_.load(std::memory_order_relaxed)[id].load(std::memory_order_relaxed)
                           : nullptr;
    const std::vector<Reader*>& walked = gate != nullptr && gate != &unknown_ ? gate->readers : readers_;
    for (Reader* reader : walked) {
        const int64_t limit = reader->limit_.load(std::memory_order_acquire);
        if (first >= limit || !reader->columns_.contains(columnId)) continue;
        if (reader->reading_) {
            auto [at, made] = reader->duringRead_.try_emplace(columnId, PassedRange{first, last, 0, false});
            at->second.first = std::min(at->second.first, first);
            at->second.last = std::max(at->second.last, last);
            at->second.count += count;
            continue;
        }
        reader->late_.insert(columnId);
        const int64_t position = reader->passed_.load(std::memory_order_acquire);
        if (last >= position) reader->pastPositionFrom_ = std::min(reader->pastPositionFrom_, std::max(first, position));
        const uint64_t passed = valuesWithin(first, last, count, INT64_MIN, position);
        if (passed != 0) reader->notePassed(columnId, first, std::min(last, position - 1), passed, position);
        reader->changed_.store(true, std::memory_order_release);
    }
}

uint64_t LateInsertWatch::notedInserts() const {
    std::lock_guard lock(mutex_);
    return noted_;
}

}  // namespace quor::core::db
