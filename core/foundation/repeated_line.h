// One log line for a failure that may repeat for every value: an insert refused at thousands a
// second must cost the log a line a minute, not its history. The first occurrence is logged at
// once; later ones are counted and the count is logged at most once a period (a minute unless
// the configuration's "log" {"repeated_line_interval"} says otherwise), by whichever occurrence
// comes first after the period has passed.
//
// Lock-free: two atomics, taken from any thread. The counter stays quiet between lines, so a
// quiet occurrence costs one atomic addition, a clock read and one load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::core {

// The shortest time between two lines of one repeated failure; 60 s until changed. Process-wide:
// every counter reads it when it decides.
int64_t getRepeatedLineIntervalNs();
// A value of 0 or less leaves the interval unchanged.
void setRepeatedLineIntervalNs(int64_t nanoseconds);

// What one occurrence asks of its caller.
struct RepeatedLineTurn {
    bool write = false;  // write a line now
    bool first = false;  // the first line of this counter
    uint64_t count = 0;  // occurrences the line stands for, this one included
    // What those occurrences weighed (values passed over, records dropped), for a counter
    // given amounts: the lines' amounts add up to every amount given, none twice.
    uint64_t amount = 0;
    bool amounted = false;  // the counter was given amounts: its words tell the amount
};

class RepeatedLine {
public:
    // Counts one occurrence and says whether it writes a line.
    RepeatedLineTurn occur();
    // The same for an occurrence that weighs amount (values of one failure): the line it asks
    // for, and the closing one, say the amount since the last line, not the occurrences.
    RepeatedLineTurn occur(uint64_t amount);
    // A line for the occurrences counted but not yet written, when the interval has passed since
    // the last line (for a caller that sees the failure end); nothing to write otherwise.
    RepeatedLineTurn due();
    // The same whether or not the interval has passed: the last line of a failure whose place
    // goes away (a run that ends).
    RepeatedLineTurn flush();
    // flush(), and the next occurrence is a first one again: the end of a run, after which no
    // thread of that run counts on this counter any more.
    RepeatedLineTurn close();
    // Occurrences not yet written in a line.
    uint64_t pending() const { return pending_.load(std::memory_order_relaxed); }
    // Their amount (occur(amount)).
    uint64_t pendingAmount() const { return pendingAmount_.load(std::memory_order_relaxed); }
    // Every amount given since the last close(), written in a line or not: a run's total.
    uint64_t amountSinceClose() const { return amountSinceClose_.load(std::memory_order_relaxed); }

    // The words to append to the failure's own text: at the first line, that repeats are counted
    // and how often they are logged; later, the count since the last line (for a counter given
    // amounts, the amount: the first line's and each later one's add up to all given).
    static std::string suffix(const RepeatedLineTurn& turn);
    // The words to append to the last line of a run (close() or flush() at its end): the count
    // since the last line, "until the run ended".
    static std::string closingSuffix(const RepeatedLineTurn& turn);

private:
    RepeatedLineTurn take(bool counted, bool anyTime);

    bool nothingPending() const;

    std::atomic<uint64_t> pending_{0};
    // Added before pending_ and taken after it: a line that takes an occurrence takes its amount.
    std::atomic<uint64_t> pendingAmount_{0};
    std::atomic<bool> amounted_{false};
    std::atomic<uint64_t> amountSinceClose_{0};
    std::atomic<int64_t> lastLineNs_{-1};  // -1: no line yet
};

// Counters by key (the place of a failure), each made at its first use and kept. Past maxKeys
// keys every new key shares one counter, so a caller naming each occurrence differently cannot
// grow it without end.
inline constexpr std::size_t REPEATED_LINE_KEYS_MAX = 4096;

class RepeatedLines {
public:
    explicit RepeatedLines(std::size_t maxKeys = REPEATED_LINE_KEYS_MAX) : maxKeys_(maxKeys) {}
    // The counter stays where it is while others are added. The key is copied only when it is
    // new: callers look up their counter once for every failed value.
    RepeatedLine& of(std::string_view key);
    // Every counter with its key (the shared one past maxKeys under ""), to close them all.
    std::vector<std::pair<std::string, RepeatedLine*>> entries();

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    const std::size_t maxKeys_;
    std::mutex mutex_;  // a leaf: nothing else is locked while it is held
    std::unordered_map<std::string, std::unique_ptr<RepeatedLine>, KeyHash, std::equal_to<>> lines_;  // guarded by mutex_
    RepeatedLine others_;
};

}  // namespace quor::core
