// The lock manager between processes: which byte ranges each level holds,
// how a second process's readers and writers fare against them, that the
// locks survive another open and close of the file in the same process,
// and that they go to the lock file under ECI_LOCK_FILE_DIR.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_io.h"
#include "eci_lock.h"
#include "io_test_util.h"
#include "lock_test_util.h"
#include "scratch_dir.h"

namespace {

constexpr int32_t kMe = 1001;
constexpr int32_t kOther = 1002;
constexpr int32_t kPeer = 2001;
constexpr int64_t B = LockDb::kBlk;

const eciiodrv_t &F = eci_g_iodrv_fio;

/* Probes of another open of a file: which ranges hold a lock that
 * conflicts with a read (a write lock) or with a write (any lock). */
enum Probe : int {
  kPendingWritten = 1,
  kReservedWritten = 2,
  kSharedWritten = 4,
  kPendingAny = 8,
  kReservedAny = 16,
  kSharedAny = 32,
};

/* A writer that came straight from holding nothing: it keeps the pending
 * byte read-locked beside the reserved byte and the shared range. */
constexpr int kWriterBits = kPendingAny | kReservedWritten | kReservedAny | kSharedAny;

int probe(const std::string &path) {
  int64_t fd = F.open(path.c_str(), 0, 0, 0, 0);
  if (fd < 0) return 255;
  struct {
    int bit, type;
    int64_t off, len;
  } checks[] = {
      {kPendingWritten, ECI_IO_LOCK_SHARED, B, 1},
      {kReservedWritten, ECI_IO_LOCK_SHARED, B + 1, 1},
      {kSharedWritten, ECI_IO_LOCK_SHARED, B + 2, 510},
      {kPendingAny, ECI_IO_LOCK_EXCL, B, 1},
      {kReservedAny, ECI_IO_LOCK_EXCL, B + 1, 1},
      {kSharedAny, ECI_IO_LOCK_EXCL, B + 2, 510},
  };
  int bits = 0;
  for (const auto &c : checks) {
    if (F.islock(fd, c.type, c.off, c.len) == 1) bits |= c.bit;
  }
  F.close(fd);
  return bits;
}

double ms_since(const struct timeval &t0) {
  struct timeval t1;
  gettimeofday(&t1, nullptr);
  return (t1.tv_sec - t0.tv_sec) * 1000.0 + (t1.tv_usec - t0.tv_usec) / 1000.0;
}

class LockXproc : public ScratchTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
    path_ = dir_ / "ws.dat";
    db_ = std::make_unique<LockDb>(path_, 5, 10);
    ASSERT_TRUE(db_->ok());
  }
  void TearDown() override {
    db_.reset();
    ScratchTest::TearDown();
  }

  /* A peer with its own lock manager on the same file: step 0 opens it,
   * step kTake + level takes that level without waiting, step 5 releases to
   * LKT_NUL, step 6 probes the ranges from another open, step 7 waits 60
   * ms and then releases. */
  std::unique_ptr<Peer> peer() {
    auto p = std::make_unique<Peer>(std::vector<std::function<int()>>{
        [this] {
          peer_db_ = std::make_unique<LockDb>(path_, 0, 0);
          return peer_db_->ok() ? 0 : 99;
        },
        [this] { return peer_db_->lock(kPeer, LKT_SHA); },
        [this] { return peer_db_->lock(kPeer, LKT_RES); },
        [this] { return 99; },
        [this] { return peer_db_->lock(kPeer, LKT_EXC); },
        [this] { return peer_db_->unlock(kPeer); },
        [this] { return probe(path_); },
        [this] {
          usleep(60000);
          return peer_db_->unlock(kPeer);
        },
    });
    if (p->ok() && p->run(0) != 0) p.reset();
    return p;
  }
  static constexpr int kTake = 0;  // + level
  static constexpr int kRelease = 5;
  static constexpr int kProbe = 6;
  static constexpr int kReleaseLater = 7;

  std::string path_;
  std::unique_ptr<LockDb> db_;
  std::unique_ptr<LockDb> peer_db_;  // used in the peer only
};

TEST_F(LockXproc, EachLevelHoldsItsRanges) {
  // Writers climb as the storage manager has them climb: reserved first,
  // then exclusive.
  struct {
    const char *what;
    std::vector<int> climb;
    int bits;
  } cases[] = {
      {"shared", {LKT_SHA}, kSharedAny},
      {"reserved", {LKT_RES}, kWriterBits},
      {"reserved after shared", {LKT_SHA, LKT_RES}, kSharedAny | kReservedWritten | kReservedAny},
      {"exclusive", {LKT_RES, LKT_EXC},
       kPendingWritten | kPendingAny | kReservedWritten | kReservedAny | kSharedWritten | kSharedAny},
  };
  auto p = peer();
  ASSERT_TRUE(p);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (int level : c.climb) ASSERT_EQ(db_->lock(kMe, level), 0);
    EXPECT_EQ(p->run(kProbe), c.bits);
    ASSERT_EQ(db_->unlock(kMe), 0);
    EXPECT_EQ(p->run(kProbe), 0) << "nothing is left once the last sharer leaves";
  }

  // A writer waiting for its own process's readers holds the pending byte
  // but has not touched the shared range yet.
  ASSERT_EQ(db_->lock(kOther, LKT_SHA), 0);
  ASSERT_EQ(db_->lock(kMe, LKT_RES), 0);
  ASSERT_EQ(db_->lock(kMe, LKT_EXC), 1);
  EXPECT_EQ(db_->level_of(kMe), LKT_PEN);
  EXPECT_EQ(p->run(kProbe),
            kPendingWritten | kPendingAny | kReservedWritten | kReservedAny | kSharedAny);
  ASSERT_EQ(db_->unlock(kOther), 0);
  ASSERT_EQ(db_->unlock(kMe), 0);
  EXPECT_EQ(p->run(kProbe), 0);
}

TEST_F(LockXproc, SecondWriterWaitsOutTheRetriesThenIsBusy) {
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->run(kTake + LKT_RES), 0);

  EXPECT_EQ(eci_lm_is_reserved_lock_other(db_->lm(), kMe), 1);
  eci_error_clear_all();
  struct timeval t0;
  gettimeofday(&t0, nullptr);
  EXPECT_EQ(db_->lock(kMe, LKT_RES, 1), 1);
  // Five retries after the first attempt, 10 ms apart.
  EXPECT_GE(ms_since(t0), 45.0);
  EXPECT_EQ(eci_error_code(), 0) << "busy is an answer, not an error";
  EXPECT_EQ(db_->level_of(kMe), LKT_NUL) << "a failed writer gives up its shared level";
  EXPECT_EQ(db_->lm()->lm_nshared, 0);

  // The same wait ends well when the other writer leaves in time.
  ASSERT_EQ(db_->lock(kMe, LKT_SHA), 0);
  ASSERT_EQ(p->run(kRelease), 0);
  ASSERT_EQ(p->run(kTake + LKT_RES), 0);
  db_->lm()->lm_retry = 50;
  p->post(kReleaseLater);
  EXPECT_EQ(db_->lock(kMe, LKT_RES, 1), 0);
  EXPECT_EQ(p->result(), 0);
  EXPECT_EQ(p->run(kTake + LKT_RES), 1) << "now the peer is the one kept out";
  EXPECT_EQ(db_->unlock(kMe), 0);
}

TEST_F(LockXproc, ReadersOfTwoProcessesCoexist) {
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->run(kTake + LKT_SHA), 0);
  EXPECT_EQ(db_->lock(kMe, LKT_SHA), 0);
  EXPECT_EQ(eci_lm_is_reserved_lock_other(db_->lm(), kMe), 0) << "a reader reserves nothing";
  EXPECT_EQ(db_->lock(kMe, LKT_RES), 0) << "one writer may prepare beside readers";
  EXPECT_EQ(db_->lock(kMe, LKT_EXC), 1) << "but not commit while they read";
  EXPECT_EQ(db_->level_of(kMe), LKT_PEN);
  EXPECT_EQ(p->run(kRelease), 0);
  EXPECT_EQ(db_->lock(kMe, LKT_EXC), 0);
  EXPECT_EQ(db_->unlock(kMe), 0);
}

TEST_F(LockXproc, WriterFromNothingLetsReadersInAndWaitsForThem) {
  ASSERT_EQ(db_->lock(kMe, LKT_RES), 0);
  auto p = peer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->run(kTake + LKT_SHA), 0) << "the pending byte is only read-locked";
  EXPECT_EQ(p->run(kRelease), 0);
  EXPECT_EQ(p->run(kTake + LKT_EXC), 1) << "a process climbing to exclusive is kept out";

  ASSERT_EQ(p->run(kTake + LKT_SHA), 0);
  EXPECT_EQ(db_->lock(kMe, LKT_EXC), 1) << "a reader elsewhere refuses the one-call exclusive";
  EXPECT_EQ(db_->level_of(kMe), LKT_PEN);
  EXPECT_EQ(p->run(kProbe), kWriterBits | kPendingWritten)
      << "the pending byte now keeps new readers out";
  ASSERT_EQ(p->run(kRelease), 0);
  EXPECT_EQ(db_->lock(kMe, LKT_EXC), 0);
  EXPECT_EQ(db_->unlock(kMe), 0);

  // Without a reader the exclusive lock is one call, and holds every range.
  ASSERT_EQ(db_->lock(kMe, LKT_RES), 0);
  ASSERT_EQ(db_->lock(kMe, LKT_EXC), 0);
  EXPECT_EQ(p->run(kProbe), kWriterBits | kPendingWritten | kSharedWritten);
  EXPECT_EQ(db_->unlock(kMe), 0);
  EXPECT_EQ(p->run(kProbe), 0);
}

TEST_F(LockXproc, PendingWriterKeepsNewReadersOut) {
  auto reader = peer();
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->run(kTake + LKT_SHA), 0);
  ASSERT_EQ(db_->lock(kMe, LKT_EXC), 1);
  ASSERT_EQ(db_->level_of(kMe), LKT_PEN);

  auto late = peer();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->run(kTake + LKT_SHA), 1) << "pending byte held: no new reader";

  ASSERT_EQ(reader->run(kRelease), 0);
  EXPECT_EQ(db_->lock(kMe, LKT_EXC), 0) << "the last reader has gone";
  EXPECT_EQ(late->run(kTake + LKT_SHA), 1);
  EXPECT_EQ(late->run(kTake + LKT_RES), 1);
  ASSERT_EQ(db_->unlock(kMe), 0);
  EXPECT_EQ(late->run(kTake + LKT_SHA), 0);
}

TEST_F(LockXproc, LocksSurviveAnotherOpenAndCloseOfTheFile) {
  ASSERT_EQ(db_->lock(kMe, LKT_RES), 0);
  // An existence check elsewhere in the process opens and closes the same
  // file; with process-owned record locks that close would drop ours.
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  close(fd);
  int64_t d = eci_io_open_d(ECI_IODRV_FIO, path_.c_str(), 0);
  ASSERT_GE(d, 0);
  eci_io_close_d(ECI_IODRV_FIO, d);

  auto p = peer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->run(kTake + LKT_RES), 1);
  EXPECT_EQ(p->run(kProbe), kWriterBits);
  EXPECT_EQ(db_->unlock(kMe), 0);
  EXPECT_EQ(p->run(kTake + LKT_RES), 0);
}

TEST_F(LockXproc, LocksGoToTheLockFileUnderTheLockDirectory) {
  db_.reset();
  ASSERT_TRUE(dir_.mkdir("locks"));
  ASSERT_TRUE(dir_.mkdir("data"));
  LockDirSetting lockdir(dir_ / "locks");
  path_ = dir_ / "data/ws.dat";
  db_ = std::make_unique<LockDb>(path_, 2, 1);
  ASSERT_TRUE(db_->ok());
  ASSERT_NE(db_->io()->io_lockfd, -1);
  std::string lckf = dir_.path() + "/locks" + dir_.path() + "/data/ws.lck";
  ASSERT_TRUE(access(lckf.c_str(), F_OK) == 0) << lckf;

  ASSERT_EQ(db_->lock(kMe, LKT_RES), 0);
  auto p = peer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->run(kTake + LKT_RES), 1) << "the peer's manager finds the lock file too";
  EXPECT_EQ(probe(lckf), kWriterBits);
  EXPECT_EQ(probe(path_), 0) << "the data file itself carries no lock";
  EXPECT_EQ(db_->unlock(kMe), 0);
  EXPECT_EQ(p->run(kTake + LKT_RES), 0);
}

}  // namespace
