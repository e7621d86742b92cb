// Locks, semaphores, manual-reset events and event flags. Waits that must time out use short
// bounds; waits that must succeed are released by another thread's action, never by timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <climits>
#include <semaphore.h>
#include <time.h>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "quorcomp_common.h"

namespace {

using quorcomp::testing::takeLogLines;

TEST(Locks, ExcludeAndRefuseNull) {
    quorcomp_lock_t lock = quorcomp_sys_lock_create();
    ASSERT_NE(lock, nullptr);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                ASSERT_EQ(quorcomp_sys_lock(lock), 0);
                ++counter;
                ASSERT_EQ(quorcomp_sys_unlock(lock), 0);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4000);
    quorcomp_sys_lock_dispose(lock);

    takeLogLines();
    EXPECT_EQ(quorcomp_sys_lock(nullptr), -1);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"0 Failed to lock. (arguments error.)"});
    EXPECT_EQ(quorcomp_sys_unlock(nullptr), 0);
    quorcomp_sys_lock_dispose(nullptr);
}

TEST(Semaphores, CountsTriesAndTimeOuts) {
    quorcomp_sem_t sem = sys_quorcomp_sem_create(2);
    ASSERT_NE(sem, nullptr);
    int value = -1;
    EXPECT_EQ(sys_quorcomp_sem_value(sem, &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(sys_quorcomp_sem_dec(sem, 0), 0);
    EXPECT_EQ(sys_quorcomp_sem_dec(sem, -1), 0);
    EXPECT_EQ(sys_quorcomp_sem_dec(sem, 0), 1);        // value 0: only tries
    EXPECT_EQ(sys_quorcomp_sem_dec(sem, 100000), 1);   // 0.1 s without a post
    EXPECT_EQ(sys_quorcomp_sem_dec(sem, 1500000), 1);  // a time-out past a whole second
    EXPECT_EQ(sys_quorcomp_sem_inc(sem), 0);
    EXPECT_EQ(sys_quorcomp_sem_dec(sem, 100000), 0);

    // A blocked waiter takes a value posted by another thread.
    std::thread poster([&] { sys_quorcomp_sem_inc(sem); });
    EXPECT_EQ(sys_quorcomp_sem_dec(sem, -1), 0);
    poster.join();
    EXPECT_EQ(sys_quorcomp_sem_value(sem, &value), 0);
    EXPECT_EQ(value, 0);
    sys_quorcomp_sem_dispose(sem);
}

TEST(Semaphores, ValuesTheSystemRefusesGiveNull) {
    takeLogLines();
    for (int value : {-1, INT_MIN}) {
        EXPECT_EQ(sys_quorcomp_sem_create(value), nullptr) << value;
    }
    std::vector<std::string> lines = takeLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("0 Failed to create semaphore. [sem_init] [errno:22 msg:", 0), 0u) << lines[0];
    quorcomp_sem_t max = sys_quorcomp_sem_create(static_cast<int>(SEM_VALUE_MAX));
    ASSERT_NE(max, nullptr);
    sys_quorcomp_sem_dispose(max);
}

TEST(Events, ManualResetWithoutBlocking) {
    event_t* event = quorcomp_sys_event_create();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(quorcomp_sys_event_wait(event, 0), 1);
    EXPECT_EQ(quorcomp_sys_event_wait(event, 30), 1);
    quorcomp_sys_event_set(event);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(quorcomp_sys_event_wait(event, 0), 0);  // waiting never clears it
    EXPECT_EQ(quorcomp_sys_event_wait(event, 5000), 0);
    quorcomp_sys_event_reset(event);
    EXPECT_EQ(quorcomp_sys_event_wait(event, 0), 1);
    quorcomp_sys_event_dispose(event);

    takeLogLines();
    EXPECT_EQ(quorcomp_sys_event_wait(nullptr, 10), -1);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"0 Failed to event wait. (argument error)"});
    quorcomp_sys_event_set(nullptr);
    quorcomp_sys_event_reset(nullptr);
    quorcomp_sys_event_dispose(nullptr);
}

TEST(Events, OneSetWakesEveryBlockedWaiter) {
    event_t* event = quorcomp_sys_event_create();
    ASSERT_NE(event, nullptr);
    constexpr int WAITERS = 5;
    std::atomic<int> started{0};
    std::vector<int> results(WAITERS, -2);
    std::vector<std::thread> waiters;
    for (int i = 0; i < WAITERS; ++i)
        waiters.emplace_back([&, i] {
            started++;
            // Far longer than any run: a waiter left asleep by the set would hang the test.
            results[static_cast<size_t>(i)] = quorcomp_sys_event_wait(event, 600000);
        });
    while (started.load() < WAITERS) std::this_thread::yield();
    quorcomp_sys_event_set(event);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(results, std::vector<int>(WAITERS, 0));
    quorcomp_sys_event_dispose(event);
}

TEST(Events, WaitersThatTimeOutWithoutASet) {
    event_t* event = quorcomp_sys_event_create();
    ASSERT_NE(event, nullptr);
    std::vector<int> results(3, -2);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] { results[static_cast<size_t>(i)] = quorcomp_sys_event_wait(event, 20 + 500 * i); });
    for (auto& t : waiters) t.join();
    EXPECT_EQ(results, std::vector<int>(3, 1));
    quorcomp_sys_event_dispose(event);
}

// The wall clock the event's deadlines are taken on.
int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TEST(Events, SetRacingTheDeadlineIsNeverATimeOut) {
    // Sets land at every point around a 1 ms deadline. The deadline is at least 1 ms after the
    // moment the wait is called, and a wait only times out once it has passed: a set that had
    // returned before then was seen, so the wait must report 0. (That the set returned before
    // the wait did proves nothing: the wait may have timed out first, then the set ran.)
    event_t* event = quorcomp_sys_event_create();
    ASSERT_NE(event, nullptr);
    constexpr int64_t WAIT_NS = 1000000;
    for (int round = 0; round < 50; ++round) {
        quorcomp_sys_event_reset(event);
        std::atomic<int64_t> setAt{0};
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(40 * round));  // 0 to 2 ms
            quorcomp_sys_event_set(event);
            setAt = realtimeNs();
        });
        const int64_t waitCalled = realtimeNs();
        int result = quorcomp_sys_event_wait(event, 1);
        setter.join();
        EXPECT_TRUE(result == 0 || result == 1) << "round " << round << ": " << result;
        if (setAt.load() < waitCalled + WAIT_NS) {
            EXPECT_EQ(result, 0) << "round " << round;
        }
        EXPECT_EQ(quorcomp_sys_event_wait(event, 1), 0);
    }
    quorcomp_sys_event_dispose(event);
}

TEST(EventFlags, AndOrWaitsAndClear) {
    eflag_t* flags = quorcomp_eflag_create(0x1);
    ASSERT_NE(flags, nullptr);
    int word = 0;
    struct Case {
        bool andWait;
        int pattern;
        int result;
    } cases[] = {
        {true, 0x1, 0}, {true, 0x3, 1}, {true, 0, 0}, {false, 0x4, 1}, {false, 0x5, 0}, {false, 0, 1},
    };
    for (const Case& c : cases) {
        word = -1;
        int result = c.andWait ? quorcomp_eflag_wai_and_flag(flags, c.pattern, &word, 0)
                               : quorcomp_eflag_wai_or_flag(flags, c.pattern, &word, 0);
        EXPECT_EQ(result, c.result) << (c.andWait ? "and " : "or ") << c.pattern;
        EXPECT_EQ(word, c.result == 0 ? 0x1 : -1);
    }
    EXPECT_EQ(quorcomp_eflag_wai_and_flag(flags, 0x2, &word, 3), 1);  // four tests, 1 ms apart

    EXPECT_EQ(quorcomp_eflag_set(flags, 0x6), 0);
    EXPECT_EQ(quorcomp_eflag_wai_and_flag(flags, 0x7, &word, 0), 0);
    EXPECT_EQ(word, 0x7);
    EXPECT_EQ(quorcomp_eflag_clear(flags, 0x3), 0);  // the word becomes the pattern
    EXPECT_EQ(quorcomp_eflag_wai_or_flag(flags, 0x4, &word, 0), 1);
    EXPECT_EQ(quorcomp_eflag_wai_and_flag(flags, 0x3, &word, 0), 0);
    EXPECT_EQ(word, 0x3);
    EXPECT_EQ(quorcomp_eflag_clear(flags, 0), 0);
    EXPECT_EQ(quorcomp_eflag_wai_or_flag(flags, -1, &word, 0), 1);
    quorcomp_eflag_dispose(flags);
    quorcomp_eflag_dispose(nullptr);
}

TEST(EventFlags, UnlimitedWaitEndsWhenAnotherThreadSets) {
    eflag_t* flags = quorcomp_eflag_create(0);
    ASSERT_NE(flags, nullptr);
    int word = 0;
    std::thread setter([&] {
        quorcomp_sys_sleep(5);
        quorcomp_eflag_set(flags, 0x4);
    });
    EXPECT_EQ(quorcomp_eflag_wai_or_flag(flags, 0x4, &word, -1), 0);
    EXPECT_EQ(word, 0x4);
    setter.join();
    quorcomp_eflag_dispose(flags);
}

void onWake(int) {}

TEST(Sleep, LongValuesDoNotWrap) {
    EXPECT_EQ(quorcomp_sys_sleep(0), 0);
    EXPECT_EQ(quorcomp_sys_sleep(-5), 0);
    EXPECT_EQ(quorcomp_sys_sleep(2), 0);

    // 4,294,968 ms is 704 us once wrapped to 32-bit microseconds: a wrapped sleep returns 0 on
    // its own, a right one sleeps until a signal interrupts it (-1).
    struct sigaction wake{}, old{};
    wake.sa_handler = onWake;
    sigemptyset(&wake.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &wake, &old), 0);
    std::atomic<bool> done{false};
    std::atomic<int> result{-2};
    std::thread sleeper([&] {
        result = quorcomp_sys_sleep(4294968);
        done = true;
    });
    while (!done.load()) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sleeper.join();
    EXPECT_EQ(result.load(), -1);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
