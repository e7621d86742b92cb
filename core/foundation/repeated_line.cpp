// The counters of repeated failures and their process-wide interval.
#include "repeated_line.h"

#include <ctime>

namespace quor::core {

namespace {

constexpr int64_t DEFAULT_INTERVAL_NS = 60'000'000'000;
std::atomic<int64_t> intervalNs{DEFAULT_INTERVAL_NS};

// Monotonic: a clock set back must not silence a failure for the time it went back.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int64_t getRepeatedLineIntervalNs() { return intervalNs.load(std::memory_order_relaxed); }

void setRepeatedLineIntervalNs(int64_t nanoseconds) {
    if (nanoseconds > 0) intervalNs.store(nanoseconds, std::memory_order_relaxed);
}

RepeatedLineTurn RepeatedLine::occur() {
    // Counted before take(), so an occurrence that gets no line now is still there for the next
    // one.
    pending_.fetch_add(1, std::memory_order_relaxed);
    return take(true, false);
}

RepeatedLineTurn RepeatedLine::occur(uint64_t amount) {
    amounted_.store(true, std::memory_order_relaxed);
    // Kept apart from pendingAmount_, which every written line empties; this total lasts until
    // close().
    amountSinceClose_.fetch_add(amount, std::memory_order_relaxed);
    pendingAmount_.fetch_add(amount, std::memory_order_relaxed);
    pending_.fetch_add(1, std::memory_order_relaxed);
    return take(true, false);
}

bool RepeatedLine::nothingPending() const {
    return pending_.load(std::memory_order_relaxed) == 0 && pendingAmount_.load(std::memory_order_relaxed) == 0;
}

RepeatedLineTurn RepeatedLine::due() {
    // Without this check take() could stamp lastLineNs_ with nothing to write, and the next real
    // occurrence would wait out a whole interval.
    if (nothingPending()) return {};
    return take(false, false);
}

RepeatedLineTurn RepeatedLine::flush() {
    if (nothingPending()) return {};
    return take(false, true);
}

RepeatedLineTurn RepeatedLine::close() {
    RepeatedLineTurn turn = flush();
    // After flush(), which may have stamped the time: -1 is what makes the next occurrence pass
    // the interval check and count as first.
    lastLineNs_.store(-1, std::memory_order_relaxed);
    amountSinceClose_.store(0, std::memory_order_relaxed);
    return turn;
}

// Decides for all callers: counted means the caller has just added an occurrence, anyTime skips
// the interval. At 60 s with a line written at 100 s, an occurrence at 130 s gets an empty turn
// and stays pending; one at 160 s writes, with a count of 2.
RepeatedLineTurn RepeatedLine::take(bool counted, bool anyTime) {
    const int64_t now = monotonicNs();
    int64_t last = lastLineNs_.load(std::memory_order_relaxed);
    if (!anyTime && last >= 0 && now - last < getRepeatedLineIntervalNs()) return {};
    // One thread wins the line; the others' occurrences stay counted for the next one.
    if (!lastLineNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return {};
    RepeatedLineTurn turn;
    // Reading and zeroing are one step, so an occurrence added meanwhile falls into this line or
    // the next, never both.
    turn.count = pending_.exchange(0, std::memory_order_relaxed);
    turn.amount = pendingAmount_.exchange(0, std::memory_order_relaxed);
    turn.amounted = amounted_.load(std::memory_order_relaxed);
    turn.first = counted && last < 0;
    // A due() that lost its count to a concurrent line has nothing to say.
    turn.write = counted || turn.count != 0 || turn.amount != 0;
    return turn;
}

std::string RepeatedLine::suffix(const RepeatedLineTurn& turn) {
    // Rounded up to whole seconds, so that half a second reads as 1 s and not as 0 s.
    const int64_t seconds = (getRepeatedLineIntervalNs() + 999'999'999) / 1'000'000'000;
    const std::string repeats = "repeats are counted and logged at most once every " + std::to_string(seconds) + " s)";
    // An amount of 5 gives " (5, then repeats are counted ..." on the first line; a later 12 gives
    // " (12 since the last line)".
    if (turn.amounted)
        return " (" + std::to_string(turn.amount) + (turn.first ? ", then " + repeats : " since the last line)");
    if (turn.first) return " (" + repeats;
    return " (" + std::to_string(turn.count) + (turn.count == 1 ? " time" : " times") + " since the last line)";
}

std::string RepeatedLine::closingSuffix(const RepeatedLineTurn& turn) {
    if (turn.amounted) return " (" + std::to_string(turn.amount) + " since the last line, until the run ended)";
    return " (" + std::to_string(turn.count) + (turn.count == 1 ? " time" : " times") +
           " since the last line, until the run ended)";
}

RepeatedLine& RepeatedLines::of(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = lines_.find(key);
    if (found != lines_.end()) return *found->second;
    // Tested after the lookup, so keys already known keep their own counter when the map is full.
    if (lines_.size() >= maxKeys_) return others_;
    return *lines_.emplace(key, std::make_unique<RepeatedLine>()).first->second;
}

std::vector<std::pair<std::string, RepeatedLine*>> RepeatedLines::entries() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, RepeatedLine*>> all;
    all.reserve(lines_.size() + 1);
    for (const auto& [key, line] : lines_) all.emplace_back(key, line.get());
    // Listed even if no key has overflowed into it; closing an unused counter asks for no line.
    all.emplace_back(std::string(), &others_);
    return all;
}

}  // namespace quor::core
