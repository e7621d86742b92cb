// The turns of costly answers: never more taken, nor pieces made, than allowed, however many ask
// at once; handed by address, not by wait; a wait that is no longer wanted or whose server
// closes gives up; and what is remembered as costly (a query) is forgotten in time and past the
// bound of entries.
#include "dbquery_costly.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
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
                auto turn = costly.take("127.0.0.1", [] { return true; });
                if (!turn) return;
                ++got;
                const std::size_t taken = costly.taken();
                std::size_t seen = most.load();
                while (taken > seen && !most.compare_exchange_weak(seen, taken)) {
                }
                std::this_thread::sleep_for(1ms);
                costly.make([&] {
                    const std::size_t now = ++making;
                    std::size_t seenMaking = mostMaking.load();
                    while (now > seenMaking && !mostMaking.compare_exchange_weak(seenMaking, now)) {
                    }
                    std::this_thread::sleep_for(1ms);
                    --making;
                });
            });
        for (std::thread& asker : askers) asker.join();
        EXPECT_EQ(got.load(), 24u) << atOnce;
        EXPECT_LE(most.load(), atOnce) << atOnce;
        EXPECT_EQ(mostMaking.load(), 1u) << atOnce;  // one piece at a time, whatever the turns
        EXPECT_EQ(costly.taken(), 0u) << atOnce;
    }
}

// The pieces are made on threads of a lower priority than the caller's (the connection hub's
// waiting thread had one share of the processor among the answers being made, and a TLS client
// waited seconds for its small query); what the work throws reaches the caller; once closed, the
// work runs on the caller's thread, at its priority.
TEST(AnswerMakersTest, PiecesAreMadeAtALowerPriorityAndFailuresReachTheCaller) {
    const auto niceness = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    const int own = niceness();
    AnswerMakers makers(2);
    int made = -100;
    pid_t where = 0;
    makers.run([&] {
        made = niceness();
        where = ::gettid();
    });
    EXPECT_EQ(made, std::min(own + MAKERS_NICENESS, 19));
    EXPECT_NE(where, ::gettid());
    EXPECT_EQ(niceness(), own);  // the caller's own is left as it was
    EXPECT_THROW(makers.run([] { throw std::runtime_error("no row"); }), std::runtime_error);
    makers.close();
    makers.run([&] { where = ::gettid(); });
    EXPECT_EQ(where, ::gettid());
}

TEST(CostlyAnswersTest, AWaitGivesUpWhenNotWantedOrClosed) {
    for (const bool closing : {false, true}) {
        CostlyAnswers costly(1, 1);
        auto held = costly.take("127.0.0.1", [] { return true; });
        ASSERT_TRUE(held);
        std::atomic<bool> wanted{true};
        const auto began = std::chrono::steady_clock::now();
        std::thread waiter([&] { EXPECT_FALSE(costly.take("127.0.0.2", [&] { return wanted.load(); })) << closing; });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(costly.tryTake("127.0.0.3")) << closing;  // every turn taken
        if (closing)
            costly.close();
        else
            wanted.store(false);
        waiter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << closing;
        if (closing) {
            EXPECT_FALSE(costly.take("127.0.0.1", [] { return true; }));
            EXPECT_FALSE(costly.tryTake("127.0.0.3"));
        }
    }
}

TEST(CostlyAnswersTest, WhatIsKnownCostlyIsForgottenInTimeAndPastTheBound) {
    CostlyAnswers costly(1, 1, 300ms, 2);
    costly.note("SELECT a");
    EXPECT_TRUE(costly.known("SELECT a"));
    EXPECT_FALSE(costly.known("SELECT b"));
    costly.note("SELECT c");
    costly.note("SELECT d");  // two are kept: the oldest goes
    EXPECT_FALSE(costly.known("SELECT a"));
    EXPECT_TRUE(costly.known("SELECT c"));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(costly.known("SELECT d"));
}

// What the server's hub asks of a query kept queued, and the notice that makes it look again:
// a query known costly would wait only while every turn is taken (of 1 and of 3), one not known
// never; a turn given back with nobody waiting is said free once, one handed to a wait is not,
// and one a wait gave up once handed to it is. Without the notice, queries kept queued waited
// for another look that might never come.
TEST(CostlyAnswersTest, KnownQueriesWouldWaitWhileEveryTurnIsTakenAndAFreedTurnIsSaid) {
    for (const std::size_t atOnce : {1u, 3u}) {
        std::atomic<int> freed{0};
        CostlyAnswers costly(atOnce, 1, 60s, 16, 10s, [&] { ++freed; });
        costly.note("SELECT a");
        const std::string known = CostlyAnswers::keyOf("SELECT a"), other = CostlyAnswers::keyOf("SELECT b");
        std::vector<std::unique_ptr<CostlyAnswers::Turn>> held;
        for (std::size_t i = 0; i < atOnce; ++i) {
            EXPECT_FALSE(costly.wouldWait(known)) << atOnce << ", " << i << " taken";
            held.push_back(costly.take("127.0.0.1", [] { return true; }));
        }
        EXPECT_TRUE(costly.wouldWait(known)) << atOnce;
        EXPECT_FALSE(costly.wouldWait(other)) << atOnce;
        held.pop_back();
        EXPECT_EQ(freed.load(), 1) << atOnce;
        EXPECT_FALSE(costly.wouldWait(known)) << atOnce;
        held.push_back(costly.tryTake("127.0.0.1"));
        ASSERT_TRUE(held.back()) << atOnce;
        // A wait handed the turn given back: not free.
        std::atomic<bool> wanted{true};
        std::unique_ptr<CostlyAnswers::Turn> waited;
        std::thread waiter([&] { waited = costly.take("127.0.0.2", [&] { return wanted.load(); }); });
        while (costly.waiting() == 0) std::this_thread::sleep_for(1ms);
        held.pop_back();
        waiter.join();
        EXPECT_TRUE(waited) << atOnce;
        EXPECT_EQ(freed.load(), 1) << atOnce;
        EXPECT_TRUE(costly.wouldWait(known)) << atOnce;
        waited.reset();
        EXPECT_EQ(freed.load(), 2) << atOnce;
        costly.close();
        EXPECT_FALSE(costly.wouldWait(known)) << atOnce;  // a closed server keeps nothing queued
    }
}

// One turn, held while crowds of waits begin: one address's 60, or 50 addresses' 3 each; then
// an address of its own asks. The turns were handed first come, first served, and the last
// address waited for every wait of the crowd; by address, it waits for one turn of each of the
// crowd's addresses at most, and no address of the crowd has a second turn before every other
// had its first (later rounds go by the time each address held its turns).
TEST(CostlyAnswersTest, TurnsGoToEachAddressInTurn) {
    const struct {
        std::size_t addresses;
        std::size_t each;
    } crowds[] = {{1, 60}, {50, 3}};
    for (const auto& crowd : crowds) {
        CostlyAnswers costly(1, 1);
        auto held = costly.take("holder", [] { return true; });
        ASSERT_TRUE(held);
        std::mutex mutex;
        std::vector<std::string> order;
        const auto ask = [&](std::string address) {
            auto turn = costly.take(address, [] { return true; });
            ASSERT_TRUE(turn);
            {
                std::lock_guard lock(mutex);
                order.push_back(address);
            }
            std::this_thread::sleep_for(1ms);
        };
        std::vector<std::thread> askers;
        for (std::size_t a = 0; a < crowd.addresses; ++a)
            for (std::size_t c = 0; c < crowd.each; ++c) askers.emplace_back(ask, "crowd " + std::to_string(a));
        const std::size_t crowdWaits = crowd.addresses * crowd.each;
        const auto waitFor = [&](std::size_t count) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (costly.waiting() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
            return costly.waiting() == count;
        };
        ASSERT_TRUE(waitFor(crowdWaits));
        askers.emplace_back(ask, "alone");
        ASSERT_TRUE(waitFor(crowdWaits + 1));
        held.reset();
        for (std::thread& asker : askers) asker.join();
        ASSERT_EQ(order.size(), crowdWaits + 1);
        const std::size_t alone = static_cast<std::size_t>(std::find(order.begin(), order.end(), "alone") - order.begin());
        EXPECT_LE(alone, crowd.addresses) << crowd.addresses << " x " << crowd.each;
        // Every crowd address's first turn before any one's second.
        std::set<std::string> first;
        for (std::size_t i = 0; i < order.size() && first.size() < crowd.addresses; ++i) {
            if (order[i] == "alone") continue;
            EXPECT_TRUE(first.insert(order[i]).second) << crowd.addresses << " x " << crowd.each << ": " << order[i]
                                                       << " again at " << i;
        }
    }
}

}  // namespace
}  // namespace quor::core::component
