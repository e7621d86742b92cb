// The turns of costly answers: never more taken, nor pieces made, than allowed, however many ask
// at once; a wait
// that is no longer wanted or whose server closes gives up; and what is remembered as costly (a query, an address) is
// forgotten in time and past the bound of entries.
#include "dbquery_costly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quor::core::component {
namespace {

using namespace std::chrono_literals;

TEST(CostlyAnswersTest, NoMoreTurnsTakenNorPiecesMadeThanAllowed) {
    for (const std::size_t atOnce : {1, 2, 4}) {
        CostlyAnswers costly(atOnce, 1);
        std::atomic<std::size_t> most{0}, got{0}, making{0}, mostMaking{0};
        std::vector<std::thread> askers;
        for (int i = 0; i < 24; ++i)
            askers.emplace_back([&] {
                auto turn = costly.take([] { return true; });
                if (!turn) return;
                ++got;
                const std::size_t taken = costly.taken();
                std::size_t seen = most.load();
                while (taken > seen && !most.compare_exchange_weak(seen, taken)) {
                }
                std::this_thread::sleep_for(1ms);
                const CostlyAnswers::Making piece = costly.makePiece();
                const std::size_t now = ++making;
                std::size_t seenMaking = mostMaking.load();
                while (now > seenMaking && !mostMaking.compare_exchange_weak(seenMaking, now)) {
                }
                std::this_thread::sleep_for(1ms);
                --making;
            });
        for (std::thread& asker : askers) asker.join();
        EXPECT_EQ(got.load(), 24u) << atOnce;
        EXPECT_LE(most.load(), atOnce) << atOnce;
        EXPECT_EQ(mostMaking.load(), 1u) << atOnce;  // one piece at a time, whatever the turns
        EXPECT_EQ(costly.taken(), 0u) << atOnce;
    }
}

TEST(CostlyAnswersTest, AWaitGivesUpWhenNotWantedOrClosed) {
    for (const bool closing : {false, true}) {
        CostlyAnswers costly(1, 1);
        auto held = costly.take([] { return true; });
        ASSERT_TRUE(held);
        std::atomic<bool> wanted{true};
        const auto began = std::chrono::steady_clock::now();
        std::thread waiter([&] { EXPECT_FALSE(costly.take([&] { return wanted.load(); })) << closing; });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(costly.tryTake()) << closing;  // every turn taken
        if (closing)
            costly.close();
        else
            wanted.store(false);
        waiter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << closing;
        if (closing) {
            EXPECT_FALSE(costly.take([] { return true; }));
            EXPECT_FALSE(costly.tryTake());
        }
    }
}

TEST(CostlyAnswersTest, WhatIsKnownCostlyIsForgottenInTimeAndPastTheBound) {
    CostlyAnswers costly(1, 1, 300ms, 2);
    costly.note("SELECT a", "127.0.0.5");
    EXPECT_TRUE(costly.known("SELECT a", "127.0.0.9"));  // by the query
    EXPECT_TRUE(costly.known("SELECT b", "127.0.0.5"));  // by the address
    EXPECT_FALSE(costly.known("SELECT b", "127.0.0.9"));
    costly.note("SELECT c", "127.0.0.6");
    costly.note("SELECT d", "127.0.0.7");  // two of each are kept: the oldest goes
    EXPECT_FALSE(costly.known("SELECT a", "127.0.0.5"));
    EXPECT_TRUE(costly.known("SELECT c", "127.0.0.9"));
    EXPECT_TRUE(costly.known("SELECT x", "127.0.0.7"));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(costly.known("SELECT d", "127.0.0.6"));
}

}  // namespace
}  // namespace quor::core::component
