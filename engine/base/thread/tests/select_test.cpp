// Readiness waits: the twelve-slot set, read and write waits on pipes,
// descriptors above the select limit, and failures.
#include "eci_select.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sync_test_util.h"

namespace {

using synctest::clear_errors;
using synctest::Stopwatch;

constexpr int kRead = 0x12;  /* how the service framework asks to read */
constexpr int kWrite = 0x14; /* and to write */

class Select : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_errors();
    set_ = eci_select_create();
    ASSERT_NE(set_, nullptr);
    for (auto &p : pipes_) ASSERT_EQ(pipe(p), 0);
  }
  void TearDown() override {
    eci_select_dispose(set_);
    for (auto &p : pipes_) {
      close(p[0]);
      close(p[1]);
    }
  }
  eciselect_t *set_ = nullptr;
  int pipes_[2][2];
  eciselret_t res_{};
};

TEST_F(Select, EntryTakesTwelveDescriptors) {
  for (int i = 0; i < ECI_SELECT_MAX; ++i) ASSERT_EQ(eci_select_entry(set_, 3 + i * 7), 1);
  EXPECT_EQ(set_->maxfd, 3 + 11 * 7);
  EXPECT_EQ(eci_select_entry(set_, 5), 0);
  EXPECT_EQ(eci_error_last_code(), 10452);
}

TEST_F(Select, EntryRefusesBadArguments) {
  struct Case {
    const char *name;
    bool null_set;
    int fd;
  } cases[] = {{"null_set", true, 3}, {"negative_fd", false, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    EXPECT_EQ(eci_select_entry(c.null_set ? nullptr : set_, c.fd), 0);
    EXPECT_EQ(eci_error_last_code(), 10451);
  }
  EXPECT_EQ(set_->count, 0);
}

TEST_F(Select, PollWithoutReadyDescriptorTimesOutAtOnce) {
  ASSERT_EQ(eci_select_entry(set_, pipes_[0][0]), 1);
  Stopwatch sw;
  EXPECT_EQ(eci_select_wait(set_, kRead, 0, &res_), 1);
  EXPECT_LT(sw.ms(), 500);  // far below any wait, with room for a loaded machine
  sw = Stopwatch();
  EXPECT_EQ(eci_select_wait(set_, kRead, 20, &res_), 1);
  EXPECT_GE(sw.ms(), 19);
}

TEST_F(Select, ReportsReadyDescriptorsWithTheirSlots) {
  ASSERT_EQ(eci_select_entry(set_, pipes_[0][0]), 1);
  ASSERT_EQ(eci_select_entry(set_, pipes_[1][0]), 1);
  ASSERT_EQ(write(pipes_[1][1], "x", 1), 1);
  ASSERT_EQ(eci_select_wait(set_, kRead, 100, &res_), 0);
  ASSERT_EQ(res_.count, 1);
  EXPECT_EQ(res_.fds[0], pipes_[1][0]);
  EXPECT_EQ(res_.pos[0], 1);
  EXPECT_EQ(res_.mode, 2);
}

TEST_F(Select, WriteModeAsksForWritability) {
  ASSERT_EQ(eci_select_entry(set_, pipes_[0][1]), 1);
  ASSERT_EQ(eci_select_wait(set_, kWrite, 100, &res_), 0);
  ASSERT_EQ(res_.count, 1);
  EXPECT_EQ(res_.fds[0], pipes_[0][1]);
  EXPECT_EQ(res_.mode, 4);
  /* The same write end never becomes readable. */
  EXPECT_EQ(eci_select_wait(set_, kRead, 0, &res_), 1);
}

// eci_select_soon looks without sleeping for at most its time: at once when ready, a byte
// written while it looks is seen, and with nothing coming it gives up after (about) its time.
TEST_F(Select, SoonSeesWhatArrivesWithinItsTimeAndOnlyThat) {
  ASSERT_EQ(eci_select_entry(set_, pipes_[0][0]), 1);
  Stopwatch sw;
  EXPECT_EQ(eci_select_soon(set_, kRead, 2'000'000), 0);
  EXPECT_GE(sw.ms(), 1);
  EXPECT_LT(sw.ms(), 500);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(write(pipes_[0][1], "x", 1), 1);
  });
  EXPECT_EQ(eci_select_soon(set_, kRead, 10'000'000'000), 1);  // a loaded machine may be slow
  writer.join();
  EXPECT_EQ(eci_select_soon(set_, kRead, 0), 1);  // already ready: one look suffices

  ASSERT_EQ(eci_select_entry(set_, pipes_[1][1]), 1);
  EXPECT_EQ(eci_select_soon(set_, kWrite, 0), 1);
}

// A set whose looks keep finding nothing stops looking for a while: on a busy machine the
// peer it waits for often shares its core and cannot answer until the look gives the core up.
// A look that finds its answer makes the next one whole again.
TEST_F(Select, SoonBacksOffWhileItsLooksFindNothing) {
  ASSERT_EQ(eci_select_entry(set_, pipes_[0][0]), 1);
  Stopwatch sw;
  /* Looks of 10 ms: the three back-off rounds spin some 60 ms of them, where 200 whole looks
   * would take 2 s; what a spin costs on a busy core stays far below the bound. */
  for (int i = 0; i < 200; i++) EXPECT_EQ(eci_select_soon(set_, kRead, 10'000'000), 0);
  EXPECT_LT(sw.ms(), 1000);

  ASSERT_EQ(write(pipes_[0][1], "x", 1), 1);
  int found = -1;
  for (int i = 0; i < 100 && found < 0; i++)
    if (eci_select_soon(set_, kRead, 1'000'000) == 1) found = i;
  EXPECT_GE(found, 0);
  EXPECT_LT(found, 70);  // the waits made without looking are few
  for (int i = 0; i < 10; i++) EXPECT_EQ(eci_select_soon(set_, kRead, 1'000'000), 1);

  char c;
  ASSERT_EQ(read(pipes_[0][0], &c, 1), 1);
  Stopwatch whole;
  EXPECT_EQ(eci_select_soon(set_, kRead, 4'000'000), 0);
  EXPECT_GE(whole.ms(), 3);
}

TEST_F(Select, HangUpCountsAsReadable) {
  ASSERT_EQ(eci_select_entry(set_, pipes_[0][0]), 1);
  close(pipes_[0][1]);
  pipes_[0][1] = -1;
  ASSERT_EQ(eci_select_wait(set_, kRead, 100, &res_), 0);
  EXPECT_EQ(res_.count, 1);
}

TEST_F(Select, DescriptorsAboveTheSelectLimitWork) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const int high = 1500;
  if (rl.rlim_cur <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(dup2(pipes_[0][0], high), high);
  ASSERT_EQ(eci_select_entry(set_, high), 1);
  EXPECT_EQ(eci_select_wait(set_, kRead, 0, &res_), 1);
  ASSERT_EQ(write(pipes_[0][1], "x", 1), 1);
  ASSERT_EQ(eci_select_wait(set_, kRead, 100, &res_), 0);
  EXPECT_EQ(res_.fds[0], high);
  close(high);
}

TEST_F(Select, FailuresAreRecorded) {
  EXPECT_EQ(eci_select_wait(nullptr, kRead, 0, &res_), -1);
  EXPECT_EQ(eci_error_last_code(), 10451);
  EXPECT_EQ(eci_select_wait(set_, kRead, 0, nullptr), -1);
  EXPECT_EQ(eci_error_last_code(), 10451);

  int fd = dup(pipes_[0][0]);
  ASSERT_EQ(eci_select_entry(set_, fd), 1);
  close(fd);
  clear_errors();
  EXPECT_EQ(eci_select_wait(set_, kRead, 0, &res_), -1) << "a closed descriptor";
  EXPECT_EQ(eci_error_last_code(), 601);
}

}  // namespace
