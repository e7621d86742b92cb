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

LateInsertWatch::Reader::Reader(LateInsertWatch& watch, time::QuorTime start)
    : watch_(watch), start_(start.nanoseconds()) {
    std::lock_guard lock(watch_.mutex_);
    watch_.readers_.push_back(this);
}

LateInsertWatch::Reader::~Reader() {
    std::lock_guard lock(watch_.mutex_);
    std::erase(watch_.readers_, this);
}

void LateInsertWatch::Reader::setColumns(const std::vector<int32_t>& columnIds) {
    std::unordered_set<int32_t> ids(columnIds.begin(), columnIds.end());
    std::lock_guard lock(watch_.mutex_);
    columns_.swap(ids);
}

void LateInsertWatch::Reader::publish(time::QuorTime limit, time::QuorTime passed) {
    passed_.store(passed.nanoseconds(), std::memory_order_release);
    limit_.store(limit.nanoseconds(), std::memory_order_release);
    watch_.raiseGate(limit.nanoseconds());
}

void LateInsertWatch::Reader::pause() {
    limit_.store(0, std::memory_order_release);
    passed_.store(0, std::memory_order_release);
}

bool LateInsertWatch::Reader::take(News& news) {
    news.clear();
    if (!changed_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(watch_.mutex_);
    changed_.store(false, std::memory_order_relaxed);
    news.late.assign(late_.begin(), late_.end());
    news.passed.assign(passedCount_.begin(), passedCount_.end());
    late_.clear();
    passedCount_.clear();
    return true;
}

void LateInsertWatch::raiseGate(int64_t limit) {
    int64_t gate = gate_.load(std::memory_order_relaxed);
    while (gate < limit && !gate_.compare_exchange_weak(gate, limit, std::memory_order_acq_rel)) {
    }
}

void LateInsertWatch::noteStored(int32_t columnId, int64_t first, int64_t last, uint64_t count) {
    std::lock_guard lock(mutex_);
    for (Reader* reader : readers_) {
        const int64_t limit = reader->limit_.load(std::memory_order_acquire);
        if (first >= limit || !reader->columns_.contains(columnId)) continue;
        reader->late_.insert(columnId);
        const uint64_t passed =
            valuesWithin(first, last, count, reader->start_, reader->passed_.load(std::memory_order_acquire));
        if (passed != 0) reader->passedCount_[columnId] += passed;
        reader->changed_.store(true, std::memory_order_release);
    }
}

}  // namespace quor::core::db
