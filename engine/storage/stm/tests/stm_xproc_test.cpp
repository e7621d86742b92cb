/*
 * Two processes on one database through the storage manager: readers of
 * both coexist, a second writer waits out the retries and is refused, a
 * commit in one process empties the other's data cache at its next update
 * check, and an open while another process uses the database leaves warm
 * restart to a later opener, and no error behind. A writer killed between
 * rewriting the WAL map and writing the WAL header leaves the processes
 * still running a way out; a critical read or an update check that moves
 * the newest commit forward drops the pages it made stale; a begin that
 * skipped the update check is refused. The peer is a forked child that
 * runs steps on the parent's command (lock_test_util.h).
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "lock_test_util.h"
#include "stm_test_util.h"

namespace {

/* Step results travel as one byte: a lock answer or 0/1 as it is, a
 * failure as 200 plus whether the expected code was recorded. */
int result_of(int rc, int code) {
  if (rc >= 0) return rc;
  return 200 + (eci_error_last_code() == code ? 1 : 0);
}

/* Lock waits of both processes: 20 retries 10 ms apart, long enough that
 * a writer released within a few milliseconds is always waited for. */
constexpr int kRetry = 20;
constexpr int kSleep = 10;
const std::string kLocks = "LOCK_RETRY=" + std::to_string(kRetry) + ";LOCK_SLEEP=" + std::to_string(kSleep) + ";";

class StmXprocTest : public StmTest {
 protected:
  /* The database with the workload's first transaction and transaction 1,
   * left closed. */
  void make(const std::string &extra) {
    extra_ = extra + kLocks;
    Store s(dir_.path(), extra_);
    ASSERT_TRUE(s.create()) << eci_error_msg();
    ASSERT_EQ(eci_stm_sync(s.stm()), 0);
    ASSERT_EQ(Workload::setup(s.stm()), 0) << eci_error_msg();
    ASSERT_EQ(Workload::step(s.stm(), 1), 0) << eci_error_msg();
  }
  /* A step of the peer that opens the database in the child. */
  std::function<int()> peer_open() {
    return [this] {
      peer_db_ = std::make_unique<Store>(dir_.path(), extra_);
      return peer_db_->open() && open_read(peer_db_->stm()) ? 0 : 1;
    };
  }
  ecistm_t *peer() const { return peer_db_->stm(); }
  /* This process's opening of the database, read as an opener reads. */
  void open_here(Store &s) {
    ASSERT_TRUE(s.open()) << eci_error_msg();
    ASSERT_TRUE(open_read(s.stm())) << eci_error_msg();
  }

  std::string extra_;
  std::unique_ptr<Store> peer_db_;  /* set in the child only */
};

TEST_F(StmXprocTest, ReadersCoexistAndAWriterWaitsForThemToLeave) {
  ASSERT_NO_FATAL_FAILURE(make(""));
  Peer p({
      peer_open(),
      [this] { return eci_stm_lock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_SHARED); },
      [this] { return eci_stm_lock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_RESERVED); },
      [this] { return eci_stm_lock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_EXCLUSIVE); },
      [this] { return eci_stm_unlock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_RESERVED); },
  });
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);
  Store s(dir_.path(), extra_);
  ASSERT_TRUE(s.open());
  int32_t me = eci_tm_thread_self();

  ASSERT_EQ(eci_stm_lock(s.stm(), me, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(p.run(1), 0) << "two readers";
  EXPECT_EQ(p.run(2), 0) << "a writer beside the readers";
  EXPECT_EQ(eci_stm_is_lock(s.stm(), me, ECI_STM_ASK_RESERVED_OTHER), 1);
  EXPECT_EQ(p.run(3), 1) << "exclusive while this process still reads";
  // The waiting writer holds the pending byte: no new reader gets in.
  Store t(dir_.path(), extra_);
  ASSERT_TRUE(t.open());
  EXPECT_EQ(eci_stm_lock(t.stm(), me, ECI_STM_LOCK_SHARED), 1);

  EXPECT_EQ(eci_stm_unlock(s.stm(), me, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(p.run(3), 0) << "exclusive once the reader left";
  EXPECT_EQ(eci_stm_lock(s.stm(), me, ECI_STM_LOCK_SHARED), 1) << "no reader beside an exclusive writer";
  EXPECT_EQ(p.run(4), 0);
  EXPECT_EQ(eci_stm_lock(s.stm(), me, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(eci_stm_unlock(s.stm(), me, ECI_STM_LOCK_SHARED), 0);
}

TEST_F(StmXprocTest, SecondWriterWaitsOutTheRetriesAndIsRefused) {
  ASSERT_NO_FATAL_FAILURE(make("WAL=on;"));
  Peer p({
      peer_open(),
      [this] {
        int64_t t0 = now_ms();
        int r = eci_stm_lock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_RESERVED);
        int64_t waited = now_ms() - t0;
        // 1 busy after the full wait; anything else is reported as is.
        return r == 1 && waited >= (int64_t)kRetry * kSleep ? 1 : r == 1 ? 100 : r;
      },
      [this] { return eci_stm_is_lock(peer(), eci_tm_thread_self(), ECI_STM_ASK_RESERVED_OTHER); },
      [this] { return result_of(eci_stm_wal_sync(peer()), ECI_STM_E_BUSY); },
      [this] { return eci_stm_lock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_RESERVED); },
      [this] { return eci_stm_unlock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_RESERVED); },
      [this] { return Workload::step(peer(), 2) == 0 ? 0 : 1; },
  });
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);
  Store s(dir_.path(), extra_);
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(open_read(s.stm()));
  int32_t me = eci_tm_thread_self();

  ASSERT_EQ(eci_stm_lock(s.stm(), me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(p.run(1), 1) << "busy only after LOCK_RETRY waits of LOCK_SLEEP ms";
  EXPECT_EQ(p.run(2), 1);
  EXPECT_EQ(p.run(3), 201) << "check-point refused with the busy code";
  EXPECT_EQ(p.run(6), 1) << "the peer's transaction cannot begin";

  // A writer that leaves in time lets the waiting one in.
  p.post(4);
  usleep(2 * kSleep * 1000);
  EXPECT_EQ(eci_stm_unlock(s.stm(), me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(p.result(), 0);
  EXPECT_EQ(eci_stm_is_lock(s.stm(), me, ECI_STM_ASK_RESERVED_OTHER), 1);
  EXPECT_EQ(eci_stm_lock(s.stm(), me, ECI_STM_LOCK_RESERVED), 1);
  EXPECT_EQ(p.run(5), 0);
  EXPECT_EQ(p.run(6), 0) << "and commits once alone";
  uint32_t S;
  EXPECT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u);
}

class StmXprocModeTest : public StmXprocTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(StmXprocModeTest, CommitInOneProcessEmptiesTheOthersDataCache) {
  ASSERT_NO_FATAL_FAILURE(make(GetParam()));
  Peer p({
      peer_open(),
      [this] { return Workload::step(peer(), 2) == 0 ? 0 : 1; },
      [this] {
        uint32_t S;
        return Workload::verify(peer(), &S) ? (int)S : 255;
      },
      [this] { return check_update_shared(peer()); },
  });
  ASSERT_TRUE(p.ok());
  Store s(dir_.path(), extra_);
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(open_read(s.stm()));
  ecistm_t *stm = s.stm();
  uint32_t S;
  ASSERT_TRUE(Workload::verify(stm, &S));
  ASSERT_EQ(S, 1u);
  ASSERT_TRUE(read_locked(stm, [&] {
    void *pg;
    return pg_get(stm, Workload::kDir, &pg) == Workload::kDir && pg_release(stm, pg) == 0;
  }));
  ASSERT_NE(eci_cm_search_cache(stm->stm_dcm, Workload::kDir), nullptr) << "the directory is cached";
  EXPECT_EQ(check_update_shared(stm), 0);

  ASSERT_EQ(p.run(0), 0);
  ASSERT_EQ(p.run(1), 0) << "the peer commits transaction 2";
  int32_t me = eci_tm_thread_self();
  ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(eci_stm_check_update(stm), 1);
  EXPECT_EQ(eci_cm_search_cache(stm->stm_dcm, Workload::kDir), nullptr) << "stale pages dropped";
  EXPECT_EQ(stm->stm_dcm->cm_count - stm->stm_dcm->cm_rcount, 0);
  EXPECT_EQ(eci_stm_check_update(stm), 0) << "seen once";
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_SHARED), 0);
  ASSERT_TRUE(Workload::verify(stm, &S));
  EXPECT_EQ(S, 2u);

  // And the other way round, with this process writing on top.
  ASSERT_EQ(Workload::step(stm, 3), 0) << eci_error_msg();
  EXPECT_EQ(check_update_shared(stm), 0) << "this process's own commit";
  EXPECT_EQ(p.run(3), 1);
  EXPECT_EQ(p.run(2), 3);
}

INSTANTIATE_TEST_SUITE_P(Journal, StmXprocModeTest, ::testing::Values("", "WAL=on;"),
                         [](const auto &info) { return std::string(info.param[0] ? "wal" : "trn"); });

/* In WAL mode a reader's critical read takes the newest counters from the
 * WAL map and opens the WAL for reading, but never cuts it: another process
 * may be writing page images behind the last commit meanwhile. */
TEST_F(StmXprocTest, CriticalReadLeavesAnotherWritersWalAlone) {
  ASSERT_NO_FATAL_FAILURE(make("WAL=on;"));
  Peer p({
      peer_open(),
      [this] {
        int32_t me = eci_tm_thread_self();
        ecistm_t *stm = peer();
        if (eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED) != 0 || eci_stm_begin(stm, me) != 0) return 1;
        // Far more pages than the transaction cache holds: most go into
        // the WAL now, behind the last commit.
        for (uint32_t i = 0; i < 100; i++) {
          void *pg;
          uint32_t b = pg_new(stm, &pg);
          if (b == 0) return 2;
          fill(pg, 2, b);
          if (pg_write_release(stm, pg) != 0) return 3;
        }
        return 0;
      },
      [this] {
        int32_t me = eci_tm_thread_self();
        ecistm_t *stm = peer();
        bool ok = Workload::body(stm, 2) && eci_stm_prepare(stm, me) == 0 &&
                  eci_stm_lock(stm, me, ECI_STM_LOCK_EXCLUSIVE) == 0 && eci_stm_commit(stm, me) == 0;
        eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
        return ok ? 0 : 1;
      },
  });
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);
  ASSERT_EQ(p.run(1), 0) << "the peer is half way through a large transaction";
  Store s(dir_.path(), extra_);
  int64_t wal = file_size(s.wal());
  ASSERT_GT(wal, 50 * kStmBlk);
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(open_read(s.stm()));
  EXPECT_EQ(file_size(s.wal()), wal) << "the reader cut the writer's WAL";
  uint32_t S;
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 1u);

  ASSERT_EQ(p.run(2), 0) << "the peer commits";
  // The hundred pages went into the WAL before the reader came; the first
  // is the block after transaction 1's record.
  auto all_there = [](ecistm_t *stm) {
    return read_locked(stm, [&] {
      void *pg;
      if (pg_get(stm, Workload::kDir, &pg) != Workload::kDir) return false;
      uint32_t first = get32(pg, 8 + 4) + 1;
      pg_release(stm, pg);
      for (uint32_t b = first; b < first + 100; b++)
        if (!page_holds(stm, b, 2)) return false;
      return true;
    });
  };
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u);
  EXPECT_TRUE(all_there(s.stm()));
  s.close();
  p.stop();
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(open_read(s.stm()));
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u);
  EXPECT_TRUE(all_there(s.stm()));
  ecibcnt_t c;
  ASSERT_EQ(eci_stm_get_block_counter(s.stm(), ECI_BM_AREA_DAT, &c), 0);
  EXPECT_EQ(c.bcnt, s.stm()->stm_bm->bm_cnt[ECI_BM_AREA_DAT].bcnt);
  EXPECT_GT(c.bcnt, 180u) << "the counters of the peer's commit, taken from the WAL map";
}

/* A process that ended between prepare and commit leaves a commit in the
 * journal. An opener that cannot get the exclusive lock must leave it
 * there, and must not read either: as far as anyone can tell the data file
 * may hold part of the commit. Once it is alone its critical read applies
 * the commit; so would the next opener that is alone. */
TEST_F(StmXprocTest, OpenBesideAnotherUserSkipsWarmRestart) {
  ASSERT_NO_FATAL_FAILURE(make(""));
  pid_t pid = fork();
  if (pid == 0) {
    Store s(dir_.path(), extra_);
    if (!s.open() || !open_read(s.stm())) _exit(3);
    int32_t me = eci_tm_thread_self();
    ecistm_t *stm = s.stm();
    if (eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED) != 0 || eci_stm_begin(stm, me) != 0) _exit(4);
    if (!Workload::body(stm, 2) || eci_stm_prepare(stm, me) != 0) _exit(5);
    _exit(0);  // gone before commit, without closing
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string trn = dir_.path() + "/db.trn";
  int64_t journal = file_size(trn);
  ASSERT_GT(journal, 2 * kStmBlk) << "prepared commit in the journal";

  Peer reader({[&] {
    static std::unique_ptr<LockDb> db;
    db = std::make_unique<LockDb>(dir_.path() + "/db.dat");
    return db->ok() ? db->lock(77, LKT_SHA) : 9;
  }});
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader.run(0), 0) << "another process reads";

  Store s(dir_.path(), extra_);
  ASSERT_TRUE(s.open()) << eci_error_msg();
  EXPECT_EQ(file_size(trn), journal) << "the journal was touched";
  EXPECT_FALSE(open_read(s.stm())) << "a data file in doubt was read";
  EXPECT_EQ(last_code(), ECI_TM_E_PENDING);
  EXPECT_EQ(file_size(trn), journal) << "the journal was touched";

  reader.stop();
  ASSERT_TRUE(open_read(s.stm())) << eci_error_msg();
  uint32_t S;
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u) << "the critical read of the opener, alone now, applied the prepared commit";
  EXPECT_EQ(file_size(trn), 0);
  ASSERT_TRUE(s.open()) << eci_error_msg();
  ASSERT_TRUE(open_read(s.stm()));
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u);
}

/* ---- A writer killed inside its WAL commit ------------------------------ */

/* The path of an open descriptor of this process. */
std::string path_of(int64_t fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%lld", (long long)fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

/* Installs, in the calling (child) process, a file driver that kills it at
 * its nth write of a file whose name ends with suffix (of block 0 only when
 * block0 is set), before the write or, with after set, right after it. */
void die_at_write(const char *suffix, int nth, bool after, bool block0) {
  static eciiodrv_t drv;
  static std::string s_suffix;
  static int s_nth, s_count;
  static bool s_after, s_block0;
  s_suffix = suffix;
  s_nth = nth;
  s_count = 0;
  s_after = after;
  s_block0 = block0;
  drv = eci_g_iodrv_fio;
  drv.write = [](int64_t fd, const void *d, int64_t len, int64_t off) -> int64_t {
    bool fire = false;
    if (!s_block0 || off == 0) {
      std::string p = path_of(fd);
      fire = p.size() >= s_suffix.size() && p.compare(p.size() - s_suffix.size(), s_suffix.size(), s_suffix) == 0 &&
             ++s_count == s_nth;
    }
    if (fire && !s_after) kill(getpid(), SIGKILL);
    int64_t r = eci_g_iodrv_fio.write(fd, d, len, off);
    if (fire) kill(getpid(), SIGKILL);
    return r;
  };
  eci_g_iodrv_tbl[ECI_IODRV_FIO] = &drv;
}

/* Forks a writer that opens the database, arms die_at_write and runs
 * transaction seq, and waits for it to be killed. */
::testing::AssertionResult writer_killed(const std::string &dir, const std::string &extra, uint32_t seq,
                                         const char *suffix, int nth, bool after, bool block0) {
  pid_t pid = fork();
  if (pid == 0) {
    Store w(dir, extra);
    if (!w.open() || !open_read(w.stm())) _exit(3);
    die_at_write(suffix, nth, after, block0);
    Workload::step(w.stm(), seq);
    _exit(4);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "no writer";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the writer was not killed: " << status;
}

/* The map's CRC field and the one the WAL header vouches for. */
bool map_vouched(const Store &s) {
  std::vector<uint8_t> map = read_bytes(s.map(), 0, 16), wal = read_bytes(s.wal(), 0, 512);
  return !map.empty() && !wal.empty() && le32(map, 12) == le32(wal, 292);
}

/* The process still running recovers at its next update check, as a
 * reader (under the shared lock) or as a writer (under the reserved lock,
 * before its begin). */
class StmMapAheadTest : public StmXprocTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StmMapAheadTest, MapAheadOfTheHeaderIsNeverServedAndTheSurvivorRecovers) {
  const bool survivor_writes = GetParam();
  ASSERT_NO_FATAL_FAILURE(make("WAL=on;"));
  Store s(dir_.path(), extra_);
  ASSERT_NO_FATAL_FAILURE(open_here(s));
  uint32_t S;
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  ASSERT_EQ(S, 1u);

  // Killed at the WAL header write that makes its commit count, right
  // after the commit rewrote the map.
  ASSERT_TRUE(writer_killed(dir_.path(), extra_, 2, ".wal", 1, false, true));
  ASSERT_FALSE(map_vouched(s)) << "the map should be ahead of the WAL header";

  // A process that opens while this one reads: warm restart is skipped,
  // and its critical read must not take the unfinished commit for real.
  Peer p({
      [this] {
        peer_db_ = std::make_unique<Store>(dir_.path(), extra_);
        return peer_db_->open() ? 0 : 1;
      },
      [this] {
        int32_t me = eci_tm_thread_self();
        if (eci_stm_lock(peer(), me, ECI_STM_LOCK_SHARED) != 0) return 9;
        int r = result_of(eci_stm_crit_read(peer()), ECI_TM_E_PENDING);
        eci_stm_unlock(peer(), me, ECI_STM_LOCK_SHARED);
        return r;
      },
      [this] {
        uint32_t n;
        return Workload::verify(peer(), &n) ? (int)n : 255;
      },
  });
  ASSERT_TRUE(p.ok());
  int32_t me = eci_tm_thread_self();
  ASSERT_EQ(eci_stm_lock(s.stm(), me, ECI_STM_LOCK_SHARED), 0);
  ASSERT_EQ(p.run(0), 0) << "the peer's open";
  EXPECT_EQ(p.run(1), 201) << "critical read refused while the map cannot be put right";
  EXPECT_EQ(p.run(2), 255) << "the unfinished commit was read";
  EXPECT_EQ(eci_stm_unlock(s.stm(), me, ECI_STM_LOCK_SHARED), 0);

  // The process still running puts the map right under the exclusive lock
  // at its next update check, instead of failing at every one.
  if (!survivor_writes) {
    EXPECT_EQ(check_update_shared(s.stm()), 1) << eci_error_msg();
    EXPECT_TRUE(map_vouched(s));
    ASSERT_TRUE(Workload::verify(s.stm(), &S));
    EXPECT_EQ(S, 1u);
    EXPECT_EQ(p.run(1), 0);
    EXPECT_EQ(p.run(2), 1);
  }
  ASSERT_EQ(Workload::step(s.stm(), 2), 0) << eci_error_msg();
  EXPECT_TRUE(map_vouched(s));
  EXPECT_EQ(eci_stm_is_lock(s.stm(), me, ECI_STM_ASK_RESERVED_OWN), 0) << "the writer kept a lock";
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u);
  EXPECT_EQ(p.run(2), 2);
}

INSTANTIATE_TEST_SUITE_P(Survivor, StmMapAheadTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "writes" : "reads"); });

/* Transaction-file mode: a writer killed after its prepare, before or
 * inside its copy into the data file, leaves a commit in the journal that
 * the data file may hold in part. The process still running never reads
 * that data file: its next update check applies the commit first. */
struct HalfCopy {
  const char *name;
  int nth; /* the data file write the writer dies at */
  bool after;
};

const HalfCopy kHalfCopies[] = {
    {"BeforeTheCopy", 1, false},
    {"InsideTheCopy", 2, true},
};

void PrintTo(const HalfCopy &c, std::ostream *os) { *os << c.name; }

class StmHalfCopyTest : public StmXprocTest, public ::testing::WithParamInterface<HalfCopy> {};

TEST_P(StmHalfCopyTest, DataFileInDoubtIsNeverReadAndTheSurvivorRecovers) {
  ASSERT_NO_FATAL_FAILURE(make(""));
  Store s(dir_.path(), extra_);
  ASSERT_NO_FATAL_FAILURE(open_here(s));
  uint32_t S;
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  ASSERT_EQ(S, 1u);
  ASSERT_TRUE(writer_killed(dir_.path(), extra_, 2, ".dat", GetParam().nth, GetParam().after, false));
  ASSERT_GT(file_size(s.trn()), 0) << "the commit is left in the journal";

  EXPECT_EQ(check_update_shared(s.stm()), 1) << eci_error_msg();
  EXPECT_EQ(file_size(s.trn()), 0);
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u) << "the prepared commit is applied";
  ASSERT_EQ(Workload::step(s.stm(), 3), 0) << eci_error_msg();
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 3u);
}

INSTANTIATE_TEST_SUITE_P(Kills, StmHalfCopyTest, ::testing::ValuesIn(kHalfCopies),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Reading and writing after another process's commits --------------- */

/* The newest sequence number in the directory page, as this process reads
 * it under the shared lock without an update check; 0 when unreadable. */
uint32_t directory_seq(ecistm_t *stm) {
  int32_t me = eci_tm_thread_self();
  if (eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED) != 0) return 0;
  void *pg;
  uint32_t seq = 0;
  if (pg_get(stm, Workload::kDir, &pg) == Workload::kDir) {
    seq = get32(pg, 4);
    pg_release(stm, pg);
  }
  eci_stm_unlock(stm, me, ECI_STM_LOCK_SHARED);
  return seq;
}

TEST_P(StmXprocModeTest, HeaderReadsDropThePagesTheyMadeStale) {
  ASSERT_NO_FATAL_FAILURE(make(GetParam()));
  Store s(dir_.path(), extra_);
  ASSERT_NO_FATAL_FAILURE(open_here(s));
  Peer p({
      peer_open(),
      [this] {
        static uint32_t next = 2;
        for (uint32_t end = next + 5; next < end; next++)
          if (Workload::step(peer(), next) != 0) return 1;
        return 0;
      },
  });
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);
  // Each call takes the newest commit's update count; a directory page
  // cached before it must not be served any longer, neither now nor after
  // an update check, which finds the count already current.
  // The critical read is a reader's whole view (after an open); a bare
  // header re-read is followed by the update check in WAL mode, where the
  // map, not the header, holds the newest commit.
  struct {
    const char *what;
    std::function<bool()> take_newest;
    bool whole_view;
  } calls[] = {
      {"critical read", [&] { return open_read(s.stm()); }, true},
      {"header re-read", [&] { return eci_stm_read_header(s.stm()) == 0; }, false},
  };
  uint32_t seq = 1;
  for (auto &c : calls) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(directory_seq(s.stm()), seq);
    ASSERT_NE(eci_cm_search_cache(s.stm()->stm_dcm, Workload::kDir), nullptr) << "the directory is cached";
    ASSERT_EQ(p.run(1), 0) << "the peer commits five transactions";
    seq += 5;
    ASSERT_TRUE(c.take_newest()) << eci_error_msg();
    if (c.whole_view) {
      EXPECT_EQ(directory_seq(s.stm()), seq);
    }
    uint32_t S;
    EXPECT_TRUE(Workload::verify(s.stm(), &S));
    EXPECT_EQ(S, seq);
  }
}

TEST_P(StmXprocModeTest, BeginWithoutTheUpdateCheckIsRefused) {
  ASSERT_NO_FATAL_FAILURE(make(GetParam()));
  Store s(dir_.path(), extra_);
  ASSERT_NO_FATAL_FAILURE(open_here(s));
  Peer p({
      peer_open(),
      [this] { return Workload::step(peer(), 2) == 0 ? 0 : 1; },
      [this] {
        uint32_t n;
        return Workload::verify(peer(), &n) ? (int)n : 255;
      },
  });
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);
  ASSERT_EQ(p.run(1), 0) << "the peer commits transaction 2";

  int32_t me = eci_tm_thread_self();
  ASSERT_EQ(eci_stm_lock(s.stm(), me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(eci_stm_begin(s.stm(), me), -1) << "a begin on counters older than the peer's commit";
  EXPECT_EQ(last_code(), ECI_TM_E_CONFLICT);
  EXPECT_EQ(eci_stm_unlock(s.stm(), me, ECI_STM_LOCK_RESERVED), 0);

  // In the right order the writer goes on from the peer's commit.
  ASSERT_EQ(Workload::step(s.stm(), 3), 0) << eci_error_msg();
  uint32_t S;
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 3u);
  EXPECT_EQ(p.run(2), 3);
}

/* Writers of two processes take turns, with transactions rolled back
 * after writing more pages than the transaction cache holds (so their
 * images reached the journal) between the commits. A writer remembers the
 * journal's length only while it holds the reserved lock: each must find
 * the other's commits and the tail a rollback left, and append behind
 * them, never over them. */
TEST_P(StmXprocModeTest, WritersOfTwoProcessesTakeTurns) {
  ASSERT_NO_FATAL_FAILURE(make(GetParam()));
  Store s(dir_.path(), extra_);
  ASSERT_NO_FATAL_FAILURE(open_here(s));
  constexpr uint32_t kRolledBack = 0;
  constexpr uint32_t kCheckPoint = 100;
  const bool wal = GetParam()[0] != '\0';
  // Who writes next, and what: a transaction's number, a rollback or (WAL
  // only) a check-point, which empties the WAL the other one last wrote.
  const struct {
    bool peer;
    uint32_t seq;
  } turns[] = {
      {false, 2}, {true, 3}, {false, 4}, {true, kRolledBack}, {false, 5}, {true, 6},
      {false, kRolledBack}, {true, 7}, {false, 8}, {true, kCheckPoint}, {false, 9},
      {true, 10}, {false, kCheckPoint}, {true, 11},
  };
  auto rolled_back = [](ecistm_t *stm) {
    return run_txn(stm, [&] { return Workload::body(stm, 9) && false; }) == -1 ? 0 : 1;
  };
  // Peer steps: 0 open, 1 verify (S or 255), 2 roll back, 3 check-point,
  // 3 + seq commit seq.
  std::vector<std::function<int()>> steps = {
      peer_open(),
      [this] {
        uint32_t n;
        return Workload::verify(peer(), &n) ? (int)n : 255;
      },
      [this, rolled_back] { return rolled_back(peer()); },
      [this] { return eci_stm_wal_sync(peer()) == 0 ? 0 : 1; },
  };
  for (uint32_t seq = 1; seq <= 11; seq++)
    steps.push_back([this, seq] { return Workload::step(peer(), seq) == 0 ? 0 : 1; });
  Peer p(steps);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);

  uint32_t committed = 1;
  for (const auto &t : turns) {
    SCOPED_TRACE((t.peer ? "peer " : "this process ") + std::to_string(t.seq));
    if (t.seq == kCheckPoint && !wal) continue;
    if (t.peer) {
      ASSERT_EQ(p.run(t.seq == kRolledBack ? 2 : t.seq == kCheckPoint ? 3 : 3 + (int)t.seq), 0);
    } else if (t.seq == kRolledBack) {
      ASSERT_EQ(rolled_back(s.stm()), 0);
    } else if (t.seq == kCheckPoint) {
      ASSERT_EQ(eci_stm_wal_sync(s.stm()), 0) << eci_error_msg();
    } else {
      ASSERT_EQ(Workload::step(s.stm(), t.seq), 0) << eci_error_msg();
    }
    if (t.seq != kRolledBack && t.seq != kCheckPoint) committed = t.seq;
    uint32_t S;
    ASSERT_TRUE(Workload::verify(s.stm(), &S));
    EXPECT_EQ(S, committed);
    EXPECT_EQ(p.run(1), (int)committed);
  }
}

/* Writes kGrowPages new pages with pattern seq in one transaction, enough
 * WAL map entries to grow the map file past its first 16 KiB step; 0 or 1. */
constexpr uint32_t kGrowPages = 2100;
int grow_map(ecistm_t *stm, uint32_t seq) {
  return run_txn(stm, [&] {
    for (uint32_t i = 0; i < kGrowPages; i++) {
      void *p;
      uint32_t b = pg_new(stm, &p);
      if (b == 0) return false;
      fill(p, seq, b);
      if (pg_write_release(stm, p) != 0) return false;
    }
    return true;
  }) == 0 ? 0 : 1;
}

/* This process learns the WAL map's length from the WAL header and asks
 * the map's size only when the header names another one. Another process's
 * commit that grows the map is followed (the pages are read through the
 * grown map); a writer killed after growing it further, before its header,
 * is never served and the survivor recovers. */
TEST_F(StmXprocTest, MapGrownByAnotherProcessIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(make("WAL=on;"));
  Store s(dir_.path(), extra_);
  ASSERT_NO_FATAL_FAILURE(open_here(s));
  ASSERT_EQ(Workload::step(s.stm(), 2), 0) << eci_error_msg();
  const int64_t map_before = file_size(s.map());
  ecibcnt_t cnt;
  ASSERT_EQ(eci_stm_get_block_counter(s.stm(), ECI_BM_AREA_DAT, &cnt), 0);
  const uint32_t first = cnt.bcnt + 1;

  Peer p({peer_open(), [this] { return grow_map(peer(), 500); }});
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);
  ASSERT_EQ(p.run(1), 0) << "the peer commits " << kGrowPages << " new pages";
  ASSERT_GT(file_size(s.map()), map_before) << "the map grew";

  EXPECT_EQ(check_update_shared(s.stm()), 1) << eci_error_msg();
  for (uint32_t b : {first, first + kGrowPages / 2, first + kGrowPages - 1})
    EXPECT_TRUE(read_locked(s.stm(), [&] { return page_holds(s.stm(), b, 500); })) << b;
  uint32_t S;
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u);

  // Killed at its WAL header write, after it grew the map once more.
  const int64_t map_grown = file_size(s.map());
  pid_t pid = fork();
  if (pid == 0) {
    Store w(dir_.path(), extra_);
    if (!w.open() || !open_read(w.stm())) _exit(3);
    die_at_write(".wal", 1, false, true);
    grow_map(w.stm(), 600);
    _exit(4);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_GT(file_size(s.map()), map_grown) << "the killed writer grew the map";
  ASSERT_FALSE(map_vouched(s));

  EXPECT_EQ(check_update_shared(s.stm()), 1) << eci_error_msg();
  EXPECT_TRUE(map_vouched(s));
  EXPECT_TRUE(read_locked(s.stm(), [&] { return page_holds(s.stm(), first, 500); }));
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u);
  ASSERT_EQ(Workload::step(s.stm(), 3), 0) << eci_error_msg();
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 3u);
}

/* Opening beside another user skips warm restart; that is no failure and
 * leaves nothing in the error record or the engine's error log. */
TEST_F(StmXprocTest, OpenBesideAnotherUserLeavesNoErrorBehind) {
  ASSERT_NO_FATAL_FAILURE(make(""));
  std::string log = dir_.path() + "/eng";
  eci_end();
  ASSERT_EQ(eci_init(("ECI_LOG_FILE=" + log + ";").c_str(), 0), 0);
  Peer p({
      peer_open(),
      [this] { return eci_stm_lock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_SHARED); },
      [this] { return eci_stm_lock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_RESERVED); },
      [this] { return eci_stm_unlock(peer(), eci_tm_thread_self(), ECI_STM_LOCK_RESERVED); },
  });
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.run(0), 0);
  // Another process reads, then writes: the opener is refused the exclusive
  // lock, and then already the reserved one.
  for (int step : {1, 2}) {
    SCOPED_TRACE(step == 1 ? "beside a reader" : "beside a writer");
    ASSERT_EQ(p.run(step), 0);
    eci_error_clear_all();
    Store s(dir_.path(), extra_);
    ASSERT_TRUE(s.open()) << eci_error_msg();
    EXPECT_EQ(eci_error_last_code(), 0) << eci_error_msg();
    ASSERT_TRUE(open_read(s.stm()));
    EXPECT_EQ(eci_error_last_code(), 0) << eci_error_msg();
  }
  ASSERT_EQ(p.run(3), 0);
  eci_end();
  for (const char *sfx : {".err", ".log"}) {
    std::ifstream in(log + sfx);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("[LM]"), std::string::npos) << sfx << ":\n" << text.str();
  }
  ASSERT_EQ(eci_init(nullptr, 0), 0);
}

}  // namespace
