// The counter of a repeated failure: its first occurrence is written at once, the rest are counted
// and written at most once an interval, and no occurrence is lost from the counts, also when many
// threads fail at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "repeated_line.h"

namespace quor::core {
namespace {

using namespace std::chrono_literals;

class RepeatedLineTest : public ::testing::Test {
protected:
    void SetUp() override { setRepeatedLineIntervalNs(INTERVAL.count()); }
    void TearDown() override { setRepeatedLineIntervalNs(60'000'000'000); }
    static void waitInterval() { std::this_thread::sleep_for(INTERVAL + 20ms); }
    static constexpr std::chrono::nanoseconds INTERVAL = 100ms;
};

TEST_F(RepeatedLineTest, FirstAtOnceThenOneLineAnIntervalWithTheCount) {
    RepeatedLine line;
    RepeatedLineTurn first = line.occur();
    EXPECT_TRUE(first.write);
    EXPECT_TRUE(first.first);
    EXPECT_EQ(first.count, 1u);
    EXPECT_NE(RepeatedLine::suffix(first).find("at most once every 1 s"), std::string::npos);
    for (int i = 0; i < 999; ++i) EXPECT_FALSE(line.occur().write);
    EXPECT_EQ(line.pending(), 999u);
    EXPECT_FALSE(line.due().write);  // the interval has not passed

    waitInterval();
    RepeatedLineTurn later = line.occur();
    EXPECT_TRUE(later.write);
    EXPECT_FALSE(later.first);
    EXPECT_EQ(later.count, 1000u);
    EXPECT_EQ(RepeatedLine::suffix(later), " (1000 times since the last line)");
    EXPECT_EQ(line.pending(), 0u);

    // The end of a failure: what was counted since is told once the interval has passed.
    EXPECT_FALSE(line.occur().write);
    waitInterval();
    RepeatedLineTurn due = line.due();
    EXPECT_TRUE(due.write);
    EXPECT_EQ(due.count, 1u);
    EXPECT_EQ(RepeatedLine::suffix(due), " (1 time since the last line)");
    waitInterval();
    EXPECT_FALSE(line.due().write);  // nothing pending

    // The end of the failure's place: what is pending is told at once.
    EXPECT_TRUE(line.occur().write);
    EXPECT_FALSE(line.occur().write);
    RepeatedLineTurn last = line.flush();
    EXPECT_TRUE(last.write);
    EXPECT_FALSE(last.first);
    EXPECT_EQ(last.count, 1u);
    EXPECT_FALSE(line.flush().write);
}

// Occurrences counted, and occurrences that weigh amounts (values passed over): what the lines
// say adds up to everything given, whichever thread wrote them, with the flush at the end.
TEST_F(RepeatedLineTest, ThreadsFailingAtOnceLoseNoCount) {
    for (const bool amounted : {false, true}) {
        SCOPED_TRACE(amounted ? "amounts" : "occurrences");
        RepeatedLine line;
        std::atomic<uint64_t> written{0};
        std::atomic<int> lines{0};
        constexpr int THREADS = 8;
        constexpr int EACH = 20000;
        const auto weight = [&](int i) -> uint64_t { return amounted ? static_cast<uint64_t>(i % 7) : 1; };
        uint64_t given = 0;
        for (int i = 0; i < EACH; ++i) given += weight(i) * THREADS;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < EACH; ++i) {
                    RepeatedLineTurn turn = amounted ? line.occur(weight(i)) : line.occur();
                    if ((i & 1023) == 0) std::this_thread::sleep_for(1ms);
                    if (!turn.write) continue;
                    written += amounted ? turn.amount : turn.count;
                    ++lines;
                }
            });
        for (std::thread& t : threads) t.join();
        RepeatedLineTurn rest = line.flush();
        written += amounted ? rest.amount : rest.count;
        EXPECT_EQ(written.load(), given);
        EXPECT_GE(lines.load(), 1);
        EXPECT_EQ(rest.amounted, amounted);
        EXPECT_FALSE(line.flush().write);
    }
}

// A counter given amounts tells them, not its occurrences: first the first one's, then the sum
// since the last line, at the run's end too.
TEST_F(RepeatedLineTest, AnAmountCounterTellsItsAmounts) {
    RepeatedLine line;
    RepeatedLineTurn first = line.occur(9);
    ASSERT_TRUE(first.write);
    EXPECT_EQ(RepeatedLine::suffix(first), " (9, then repeats are counted and logged at most once every 1 s)");
    EXPECT_FALSE(line.occur(50).write);
    EXPECT_FALSE(line.occur(0).write);
    EXPECT_EQ(line.pendingAmount(), 50u);
    waitInterval();
    RepeatedLineTurn later = line.occur(48);
    ASSERT_TRUE(later.write);
    EXPECT_EQ(later.count, 3u);
    EXPECT_EQ(RepeatedLine::suffix(later), " (98 since the last line)");
    EXPECT_FALSE(line.occur(4).write);
    RepeatedLineTurn last = line.close();
    ASSERT_TRUE(last.write);
    EXPECT_EQ(RepeatedLine::closingSuffix(last), " (4 since the last line, until the run ended)");
}

TEST_F(RepeatedLineTest, AnIntervalOfZeroOrLessIsIgnored) {
    setRepeatedLineIntervalNs(0);
    EXPECT_EQ(getRepeatedLineIntervalNs(), INTERVAL.count());
    setRepeatedLineIntervalNs(-5);
    EXPECT_EQ(getRepeatedLineIntervalNs(), INTERVAL.count());
}

}  // namespace
}  // namespace quor::core
