// Thread handles: liveness after a join, after a detached thread's end, after an exit from
// inside the start routine, and a handle freed while its thread still runs. Built with the
// address sanitizer, any touch of a freed control block or thread fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quorcomp_common.h"

namespace {

using quorcomp::testing::takeLogLines;

// What a test thread runs: it records its id, waits for release and returns or exits.
struct Work {
    event_t* release = quorcomp_sys_event_create();
    std::atomic<bool> ran{false};
    std::atomic<bool> leaving{false};  // the thread's last touch of this record
    bool exitInside = false;
    quorcomp_tid_t tid{};
    ~Work() { quorcomp_sys_event_dispose(release); }
};

void* work(void* argument) {
    auto* w = static_cast<Work*>(argument);
    w->tid = quorcomp_sys_thread_id();
    w->ran = true;
    quorcomp_sys_event_wait(w->release, 600000);
    const bool exitInside = w->exitInside;
    w->leaving = true;
    if (exitInside) quorcomp_sys_thread_exit(nullptr);
    return nullptr;
}

TEST(Threads, LivenessAroundAJoin) {
    Work w;
    quorcomp_thread_t thread = quorcomp_sys_thread_create(work, &w, 0);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(quorcomp_sys_thread_is_alive(thread));
    EXPECT_EQ(quorcomp_sys_thread_wait_alive(thread, 0), 1);  // probe, 20 ms, probe
    takeLogLines();
    quorcomp_sys_thread_terminate(thread, 40);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"2 quorcomp_sys_thread_terminate timeout. [40]"});

    quorcomp_sys_event_set(w.release);
    EXPECT_EQ(quorcomp_sys_thread_joins(&thread, 1), 0);
    // Joined: its id may already name another thread, the handle still says "ended".
    EXPECT_FALSE(quorcomp_sys_thread_is_alive(thread));
    EXPECT_EQ(quorcomp_sys_thread_wait_alive(thread, 1000), 0);
    quorcomp_sys_thread_terminate(thread, 0);
    EXPECT_FALSE(quorcomp_sys_equal_tid(w.tid, quorcomp_sys_thread_id()));
    quorcomp_sys_thread_dispose(thread);
}

TEST(Threads, LivenessAfterADetachedEnd) {
    Work w;
    quorcomp_thread_t thread = quorcomp_sys_thread_create(work, &w, 1);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(quorcomp_sys_thread_is_alive(thread));
    quorcomp_sys_event_set(w.release);
    quorcomp_sys_thread_terminate(thread, 0);  // without limit: returns once it has ended
    EXPECT_FALSE(quorcomp_sys_thread_is_alive(thread));
    EXPECT_EQ(quorcomp_sys_thread_wait_alive(thread, 0), 0);
    // Other threads come and go; the handle keeps saying "ended".
    Work other;
    quorcomp_sys_event_set(other.release);
    quorcomp_thread_t next = quorcomp_sys_thread_create(work, &other, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(quorcomp_sys_thread_is_alive(thread));
    EXPECT_EQ(quorcomp_sys_thread_joins(&next, 1), 0);
    quorcomp_sys_thread_dispose(next);
    quorcomp_sys_thread_dispose(thread);
}

TEST(Threads, ExitInsideTheRoutineCountsAsTheEnd) {
    Work w;
    w.exitInside = true;
    quorcomp_thread_t thread = quorcomp_sys_thread_create(work, &w, 0);
    ASSERT_NE(thread, nullptr);
    quorcomp_sys_event_set(w.release);
    EXPECT_EQ(quorcomp_sys_thread_wait_alive(thread, 600000), 0);
    EXPECT_EQ(quorcomp_sys_thread_joins(&thread, 1), 0);
    EXPECT_FALSE(quorcomp_sys_thread_is_alive(thread));
    quorcomp_sys_thread_dispose(thread);
}

TEST(Threads, HandleFreedWhileTheThreadRuns) {
    Work w;
    quorcomp_thread_t thread = quorcomp_sys_thread_create(work, &w, 1);
    ASSERT_NE(thread, nullptr);
    while (!w.ran.load()) quorcomp_sys_sleep(1);
    quorcomp_sys_thread_dispose(thread);  // the thread still holds the control block
    quorcomp_sys_event_set(w.release);
    while (!w.leaving.load()) quorcomp_sys_sleep(1);
}

TEST(Threads, JoinsInOrderAndStopsAtTheFirstFailure) {
    Work a, b, c;
    for (Work* w : {&a, &b, &c}) quorcomp_sys_event_set(w->release);
    quorcomp_thread_t threads[3] = {quorcomp_sys_thread_create(work, &a, 0), quorcomp_sys_thread_create(work, &b, 0),
                                    quorcomp_sys_thread_create(work, &c, 0)};
    for (quorcomp_thread_t t : threads) ASSERT_NE(t, nullptr);
    EXPECT_EQ(quorcomp_sys_thread_joins(threads, 3), 0);
    for (quorcomp_thread_t t : threads) {
        EXPECT_FALSE(quorcomp_sys_thread_is_alive(t));
        quorcomp_sys_thread_dispose(t);
    }

    Work d;
    quorcomp_sys_event_set(d.release);
    quorcomp_thread_t withNull[2] = {nullptr, quorcomp_sys_thread_create(work, &d, 0)};
    takeLogLines();
    EXPECT_EQ(quorcomp_sys_thread_joins(withNull, 2), -1);
    std::vector<std::string> lines = takeLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("0 Failed to join thread. [pthread_join] [errno:22 msg:", 0), 0u) << lines[0];
    EXPECT_EQ(quorcomp_sys_thread_joins(withNull + 1, 1), 0);  // the rest was left unjoined
    quorcomp_sys_thread_dispose(withNull[1]);
}

TEST(Threads, NullHandlesAndIds) {
    takeLogLines();
    EXPECT_EQ(quorcomp_sys_thread_wait_alive(nullptr, 10), -1);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"0 Failed to wait thread alive.(argument error)"});
    EXPECT_FALSE(quorcomp_sys_thread_is_alive(nullptr));
    quorcomp_sys_thread_terminate(nullptr, 10);
    quorcomp_sys_thread_dispose(nullptr);
    EXPECT_TRUE(quorcomp_sys_equal_tid(quorcomp_sys_thread_id(), quorcomp_sys_thread_id()));
}

}  // namespace
