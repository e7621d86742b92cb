// Select sets over pipes: the 12-descriptor limit, results in entry order, polls that leave the
// result alone, and a descriptor numbered above the 1024 an fd_set can hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quorcomp_common.h"

namespace {

using quorcomp::testing::takeLogLines;

// Owns both ends of one pipe and closes them when it goes. The ends start at -1, so a failed
// pipe() leaves nothing to close. A copy would close the same descriptors a second time.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int in() const { return fds[0]; }
    int out() const { return fds[1]; }
    void put() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

TEST(Select, TwelveDescriptorsInEntryOrder) {
    // Built at its full size and never grown, since moving the elements would copy each Pipe and
    // close its descriptors.
    std::vector<Pipe> pipes(13);
    select_t* set = quorcomp_sys_select_create();
    ASSERT_NE(set, nullptr);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(quorcomp_sys_select_entry(set, pipes[i].in()), 1);
    // Empties the captured log, so that the exact comparison below sees just what the thirteenth
    // entry writes.
    takeLogLines();
    EXPECT_EQ(quorcomp_sys_select_entry(set, pipes[12].in()), 0);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"0 Failed to create select.(max fds)"});
    EXPECT_EQ(set->count, 12);

    // Written in the reverse of entry order, so that finding 2 before 9 in the result shows the
    // order of entry and not of arrival.
    pipes[9].put();
    pipes[2].put();
    pipes[12].put();  // not in the set
    select_result_t result;
    ASSERT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 1000, &result), 0);
    ASSERT_EQ(result.count, 2);
    EXPECT_EQ(result.fds[0], pipes[2].in());
    EXPECT_EQ(result.indexes[0], 2);
    EXPECT_EQ(result.fds[1], pipes[9].in());
    EXPECT_EQ(result.indexes[1], 9);
    EXPECT_EQ(result.mode, QUORCOMP_SELECT_READ);

    // Writability: every pipe's write end is ready; the mode is kept as mode AND 7.
    select_t* writers = quorcomp_sys_select_create();
    ASSERT_EQ(quorcomp_sys_select_entry(writers, pipes[0].out()), 1);
    ASSERT_EQ(quorcomp_sys_select_entry(writers, pipes[1].out()), 1);
    // 0x7c AND 7 is 4, the mode expected back. An empty pipe takes writes at once, so a timeout of
    // 0 is enough.
    ASSERT_EQ(quorcomp_sys_select_wait(writers, 0x7c, 0, &result), 0);
    EXPECT_EQ(result.count, 2);
    EXPECT_EQ(result.mode, 4);
    quorcomp_sys_select_dispose(writers);
    quorcomp_sys_select_dispose(set);
    quorcomp_sys_select_dispose(nullptr);
}

TEST(Select, PollTimeoutAndErrorsLeaveResult) {
    Pipe p;
    select_t* set = quorcomp_sys_select_create();
    ASSERT_EQ(quorcomp_sys_select_entry(set, p.in()), 1);
    select_result_t result;
    // A known non-zero pattern, so that a wait which clears or fills the result shows up in the
    // comparisons with the copy.
    memset(&result, 0x5a, sizeof result);
    select_result_t before = result;
    // 1 means that nothing became ready, 0 that the result was filled and -1 an error. The pipe is
    // empty with its write end still open, so neither data nor a hang-up can end these waits
    // early.
    EXPECT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 0, &result), 1);
    EXPECT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 20, &result), 1);
    EXPECT_EQ(memcmp(&result, &before, sizeof result), 0);

    takeLogLines();
    EXPECT_EQ(quorcomp_sys_select_entry(nullptr, 3), 0);
    EXPECT_EQ(quorcomp_sys_select_entry(set, -1), 0);
    EXPECT_EQ(quorcomp_sys_select_wait(nullptr, 1, 0, &result), -1);
    EXPECT_EQ(quorcomp_sys_select_wait(set, 1, 0, nullptr), -1);
    EXPECT_EQ(takeLogLines(), (std::vector<std::string>{"0 Failed to create select.(arguments error)",
                                                        "0 Failed to create select.(arguments error)",
                                                        "0 Failed to wait select.(arguments error)",
                                                        "0 Failed to wait select.(arguments error)"}));

    // A descriptor that is no longer open fails the wait, as select's EBADF does.
    const int closed = dup(p.in());
    ASSERT_EQ(quorcomp_sys_select_entry(set, closed), 1);
    // Closed only after it was entered, so the set still holds the number. Nothing may open a
    // descriptor before the wait, or the number could be in use again and the wait would not fail.
    close(closed);
    EXPECT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 0, &result), -1);
    const auto lines = takeLogLines();
    ASSERT_EQ(lines.size(), 1u);
    // Compares the start of the line only, up to errno 9 (EBADF); the rest is left open.
    EXPECT_EQ(lines[0].rfind("0 Failed to select wait.[select] [errno:9 ", 0), 0u) << lines[0];
    EXPECT_EQ(memcmp(&result, &before, sizeof result), 0);
    quorcomp_sys_select_dispose(set);
}

// FD_SET of a descriptor of 1024 or more writes past an fd_set; the poll-based wait takes it.
TEST(Select, DescriptorAbove1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    constexpr rlim_t wanted = 1100;
    if (limit.rlim_cur < wanted) {
        // The soft limit can be raised no further than the hard one without privileges, so the
        // test is skipped where that is too low.
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
            GTEST_SKIP() << "the hard limit of open files is below " << wanted;
        limit.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Pipe p;
    // Gives the lowest free number from 1050 up, hence the check for at least 1050. It fails
    // unless the soft limit lies above 1050.
    const int high = fcntl(p.in(), F_DUPFD, 1050);
    ASSERT_GE(high, 1050);
    select_t* set = quorcomp_sys_select_create();
    // Entered first, so that the ready descriptor has index 1, which a result left at zero could
    // not match.
    ASSERT_EQ(quorcomp_sys_select_entry(set, p.out()), 1);  // never readable
    ASSERT_EQ(quorcomp_sys_select_entry(set, high), 1);
    EXPECT_EQ(set->max_fd, high);
    select_result_t result;
    EXPECT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 0, &result), 1);
    // The high descriptor duplicates this pipe's read end, so the byte makes it readable.
    p.put();
    ASSERT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 1000, &result), 0);
    ASSERT_EQ(result.count, 1);
    EXPECT_EQ(result.fds[0], high);
    EXPECT_EQ(result.indexes[0], 1);
    quorcomp_sys_select_dispose(set);
    // The duplicate is not one of the two ends the Pipe closes.
    close(high);
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
