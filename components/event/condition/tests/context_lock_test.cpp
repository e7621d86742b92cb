// The context lock: mutual exclusion between delivering threads (each of which must find the
// lock taken by itself, never by another) and a proc-like holder that keeps it long enough to
// send waiters to their naps, recognition of the holder's own thread, and the let-go-and-retake
// around framework calls.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "context_lock.h"

namespace corvantaquor::component::standard::event {
namespace {

struct Guarded {
    ContextMutex lock;
    long counter = 0;  // guarded by lock; plain, so a lapse is a race the thread sanitizer sees
};

bool takenElsewhere(ContextMutex& lock) {
    bool taken = false;
    std::thread other([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    });
    other.join();
    return taken;
}

TEST(ContextMutex, DeliveriesAndALongHolderExcludeEachOther) {
    Guarded g;
    constexpr int THREADS = 4, ROUNDS = 20'000, LONG_HOLDS = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < ROUNDS; ++k) {
                ASSERT_EQ(g.lock.enter(), ContextMutex::Entry::taken);
                const long seen = g.counter;
                if (k % 64 == 0) std::this_thread::yield();  // widen the window a lapse would need
                g.counter = seen + 1;
                g.lock.unlock();
            }
        });
    // As proc does: held across something slow, so the deliveries pass their spins and nap.
    threads.emplace_back([&] {
        for (int k = 0; k < LONG_HOLDS; ++k) {
            std::unique_lock<ContextMutex> held(g.lock);
            const long seen = g.counter;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            g.counter = seen + 1;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g.counter, long{THREADS} * ROUNDS + LONG_HOLDS);
}

TEST(ContextMutex, TheHoldersOwnDeliveryIsRecognised) {
    ContextMutex lock;
    ASSERT_EQ(lock.enter(), ContextMutex::Entry::taken);
    EXPECT_EQ(lock.enter(), ContextMutex::Entry::held_already);  // and it stays held
    EXPECT_FALSE(takenElsewhere(lock));
    lock.unlock();
    EXPECT_TRUE(takenElsewhere(lock));
    EXPECT_EQ(lock.enter(), ContextMutex::Entry::taken);
    lock.unlock();
}

TEST(ContextMutex, UnlockedLetsGoForTheCallAndTakesItAgain) {
    ContextMutex lock;
    HeldLock held(lock);
    EXPECT_TRUE(unlocked(held, [&] { return takenElsewhere(lock); }));
    EXPECT_TRUE(held.owns_lock());
    EXPECT_FALSE(takenElsewhere(lock));
    EXPECT_THROW(unlocked(held, [] { throw std::runtime_error("framework call failed"); }), std::runtime_error);
    EXPECT_TRUE(held.owns_lock());
    EXPECT_FALSE(takenElsewhere(lock));
}

}  // namespace
}  // namespace corvantaquor::component::standard::event
