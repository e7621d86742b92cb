/*
 * Two processes on one database through the storage manager: readers of
 * both coexist, a second writer waits out the retries and is refused, a
 * commit in one process empties the other's data cache at its next update
 * check, and an open while another process uses the database leaves warm
 * restart to a later opener. The peer is a forked child that runs steps on
 * the parent's command (lock_test_util.h).
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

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
 * there; the next opener that is alone applies it. */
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
  ASSERT_TRUE(open_read(s.stm()));
  uint32_t S;
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 1u) << "the prepared commit is not applied yet";
  s.close();

  reader.stop();
  ASSERT_TRUE(s.open()) << eci_error_msg();
  ASSERT_TRUE(open_read(s.stm()));
  ASSERT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 2u) << "the lone opener applied the prepared commit";
  EXPECT_EQ(file_size(trn), 0);
}

}  // namespace
