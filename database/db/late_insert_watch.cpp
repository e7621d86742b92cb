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
    watch_.settleGateLocked();
}

void LateInsertWatch::Reader::setColumns(const std::vector<int32_t>& columnIds) {
    std::unordered_set<int32_t> ids(columnIds.begin(), columnIds.end());
    std::lock_guard lock(watch_.mutex_);
    columns_.swap(ids);
    std::erase_if(lastBound_, [&](const auto& entry) { return !columns_.contains(entry.first); });
}

void LateInsertWatch::Reader::publish(time::QuorTime limit, time::QuorTime passed) {
    // Only the owner changes them: a read that moved neither (a poll that found nothing new)
    // leaves the mutex alone.
    if (limit_.load(std::memory_order_relaxed) == limit.nanoseconds() &&
        passed_.load(std::memory_order_relaxed) == passed.nanoseconds())
        return;
    std::lock_guard lock(watch_.mutex_);
    passed_.store(passed.nanoseconds(), std::memory_order_release);
    const int64_t before = limit_.exchange(limit.nanoseconds(), std::memory_order_release);
    if (limit.nanoseconds() > watch_.gate_.load(std::memory_order_relaxed))
        watch_.gate_.store(limit.nanoseconds(), std::memory_order_release);
    else if (limit.nanoseconds() < before)
        watch_.settleGateLocked();
}

void LateInsertWatch::Reader::pause() {
    std::lock_guard lock(watch_.mutex_);
    limit_.store(0, std::memory_order_release);
    passed_.store(0, std::memory_order_release);
    lastBound_.clear();
    watch_.settleGateLocked();
}

bool LateInsertWatch::Reader::take(News& news) {
    news.clear();
    if (!changed_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(watch_.mutex_);
    changed_.store(false, std::memory_order_relaxed);
    news.late.assign(late_.begin(), late_.end());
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

void LateInsertWatch::settleGateLocked() {
    int64_t furthest = 0;
    for (const Reader* reader : readers_) furthest = std::max(furthest, reader->limit_.load(std::memory_order_relaxed));
    gate_.store(furthest, std::memory_order_release);
}

void LateInsertWatch::noteStored(int32_t columnId, int64_t first, int64_t last, uint64_t count) {
    std::lock_guard lock(mutex_);
    for (Reader* reader : readers_) {
        const int64_t limit = reader->limit_.load(std::memory_order_acquire);
        if (first >= limit || !reader->columns_.contains(columnId)) continue;
        reader->late_.insert(columnId);
        const int64_t position = reader->passed_.load(std::memory_order_acquire);
        const uint64_t passed = valuesWithin(first, last, count, INT64_MIN, position);
        if (passed != 0) reader->notePassed(columnId, first, std::min(last, position - 1), passed, position);
        reader->changed_.store(true, std::memory_order_release);
    }
}

}  // namespace quor::core::db
