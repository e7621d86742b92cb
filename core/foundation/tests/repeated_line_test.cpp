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

TEST_F(RepeatedLineTest, ThreadsFailingAtOnceLoseNoCount) {
    RepeatedLine line;
    std::atomic<uint64_t> written{0};
    std::atomic<int> lines{0};
    constexpr int THREADS = 8;
    constexpr int EACH = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < EACH; ++i) {
                RepeatedLineTurn turn = line.occur();
                if (!turn.write) continue;
                written += turn.count;
                ++lines;
            }
        });
    for (std::thread& t : threads) t.join();
    waitInterval();
    RepeatedLineTurn rest = line.due();
    written += rest.count;
    EXPECT_EQ(written.load(), static_cast<uint64_t>(THREADS) * EACH);
    EXPECT_GE(lines.load(), 1);
}

TEST_F(RepeatedLineTest, AnIntervalOfZeroOrLessIsIgnored) {
    setRepeatedLineIntervalNs(0);
    EXPECT_EQ(getRepeatedLineIntervalNs(), INTERVAL.count());
    setRepeatedLineIntervalNs(-5);
    EXPECT_EQ(getRepeatedLineIntervalNs(), INTERVAL.count());
}

}  // namespace
}  // namespace quor::core
