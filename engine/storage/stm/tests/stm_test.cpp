/*
 * Tests of the storage manager in one process: creating, opening and
 * closing a file set, temporary storage, the refusals of its arguments and
 * of operations a storage lacks, the block counters allocation uses, the
 * data cache's sync, the update check after this process's own commit, and
 * the WAL check-point under the database lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "stm_test_util.h"

namespace {

using StmLifeTest = StmTest;

TEST_F(StmLifeTest, CreateTakesBlockOneForLocksAndHandsOutBlockTwo) {
  Store s(dir_.path(), "");
  ASSERT_TRUE(s.create()) << eci_error_msg();
  ecistm_t *stm = s.stm();
  ASSERT_NE(stm->stm_tcm, nullptr);
  ASSERT_NE(stm->stm_tm, nullptr);
  ASSERT_NE(stm->stm_lm, nullptr);
  EXPECT_EQ(stm->stm_bm->bm_cnt[ECI_BM_AREA_DAT].bcnt, 1u);
  // Block 1 is cleared and already written, header included: the first
  // transaction re-reads the counters from disk and must not get block 1.
  uint8_t *b1 = (uint8_t *)eci_cm_search_cache(stm->stm_dcm, 1);
  ASSERT_NE(b1, nullptr);
  EXPECT_FALSE(eci_cm_page_of(b1)->pg_flags & ECI_CM_F_DIRTY);
  EXPECT_EQ(b1[0] | b1[kStmBlk - 1], 0);

  ASSERT_EQ(run_txn(stm, [&] {
              void *p;
              uint32_t b = pg_new(stm, &p);
              EXPECT_EQ(b, 2u);
              fill(p, 7, b);
              return b == 2 && pg_write_release(stm, p) == 0;
            }),
            0)
      << eci_error_msg();
  ASSERT_EQ(s.close(), 0);

  ASSERT_TRUE(s.open()) << eci_error_msg();
  ASSERT_TRUE(open_read(s.stm()));
  EXPECT_EQ(s.stm()->stm_bm->bm_cnt[ECI_BM_AREA_DAT].bcnt, 2u);
  EXPECT_TRUE(read_locked(s.stm(), [&] { return page_holds(s.stm(), 2, 7); }));
}

TEST_F(StmLifeTest, SyncWritesDirtyDataPagesAndHeader) {
  Store s(dir_.path(), "");
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  // Outside a transaction a page goes into the data cache and reaches the
  // data file only by sync, as a new workspace's first pages do.
  void *p;
  ASSERT_EQ(pg_new(stm, &p), 2u);
  fill(p, 3, 2);
  ASSERT_EQ(pg_write_release(stm, p), 0);
  ASSERT_EQ(eci_stm_sync(stm), 0) << eci_error_msg();
  EXPECT_EQ(stm->stm_dcm->cm_dirty, 0);
  ASSERT_EQ(s.close(), 0);

  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.stm()->stm_bm->bm_cnt[ECI_BM_AREA_DAT].bcnt, 2u);
  EXPECT_TRUE(read_locked(s.stm(), [&] { return page_holds(s.stm(), 2, 3); }));
}

TEST_F(StmLifeTest, TemporaryStorageHasBlockManagerAndDataCacheOnly) {
  Store s(dir_.path(), "");
  ASSERT_TRUE(s.tmp_create()) << eci_error_msg();
  ecistm_t *stm = s.stm();
  EXPECT_EQ(stm->stm_tcm, nullptr);
  EXPECT_EQ(stm->stm_tm, nullptr);
  EXPECT_EQ(stm->stm_lm, nullptr);
  EXPECT_FALSE(dir_.exists("db.dat")) << "a temporary file is unlinked at once";

  void *p;
  uint32_t b = pg_new(stm, &p);
  ASSERT_EQ(b, 1u) << "temporary storage keeps no lock block";
  fill(p, 1, b);
  ASSERT_EQ(pg_write_release(stm, p), 0);
  EXPECT_EQ(eci_stm_sync(stm), 0) << eci_error_msg();
  ecibcnt_t c{};
  ASSERT_EQ(eci_stm_get_block_counter(stm, ECI_BM_AREA_DAT, &c), 0);
  EXPECT_EQ(c.bcnt, 1u);

  int32_t me = eci_tm_thread_self();
  struct {
    const char *what;
    std::function<int()> call;
  } refused[] = {
      {"lock", [&] { return eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED); }},
      {"unlock", [&] { return eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED); }},
      {"is_lock", [&] { return eci_stm_is_lock(stm, me, ECI_STM_ASK_RESERVED_OWN); }},
      {"begin", [&] { return eci_stm_begin(stm, me); }},
      {"prepare", [&] { return eci_stm_prepare(stm, me); }},
      {"commit", [&] { return eci_stm_commit(stm, me); }},
      {"rollback", [&] { return eci_stm_rollback(stm, me); }},
      {"wal_sync", [&] { return eci_stm_wal_sync(stm); }},
  };
  for (auto &r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), -1);
    EXPECT_EQ(last_code(), ECI_STM_E_ARG);
  }
  EXPECT_EQ(s.close(), 0);
}

TEST_F(StmLifeTest, RefusesMissingEngineParametersAndFiles) {
  {
    Store s(dir_.path(), "");
    EXPECT_FALSE(s.open()) << "no database yet";
    EXPECT_EQ(last_code(), ECI_STM_E_OPEN);
    ASSERT_TRUE(s.create());
    s.close();
    EXPECT_FALSE(s.create()) << "the data file exists";
    EXPECT_TRUE(code_recorded(ECI_BM_E_EXISTS));
    EXPECT_EQ(last_code(), ECI_STM_E_BM);
  }
  EXPECT_EQ(eci_stm_create(nullptr), nullptr);
  EXPECT_EQ(last_code(), ECI_STM_E_ARG);
  EXPECT_EQ(eci_stm_open(nullptr), nullptr);
  EXPECT_EQ(last_code(), ECI_STM_E_ARG);
  EXPECT_EQ(eci_stm_tmp_create(nullptr), nullptr);
  EXPECT_EQ(last_code(), ECI_STM_E_ARG);
  EXPECT_EQ(eci_stm_close(nullptr), -1);
  EXPECT_EQ(last_code(), ECI_STM_E_ARG);

  eci_end();
  Store s(dir_.path(), "");
  EXPECT_FALSE(s.open());
  EXPECT_EQ(last_code(), ECI_STM_E_NOINIT);
  EXPECT_FALSE(s.create());
  EXPECT_EQ(last_code(), ECI_STM_E_NOINIT);
}

TEST_F(StmLifeTest, RefusesUnknownLockModesAndQuestions) {
  Store s(dir_.path(), "");
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  int32_t me = eci_tm_thread_self();
  struct {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"unlock mode 2", [&] { return eci_stm_unlock(stm, me, ECI_STM_LOCK_EXCLUSIVE); }},
      {"unlock mode 4", [&] { return eci_stm_unlock(stm, me, 4); }},
      {"lock mode 4", [&] { return eci_stm_lock(stm, me, 4); }},
      {"lock mode -1", [&] { return eci_stm_lock(stm, me, -1); }},
      {"question 3", [&] { return eci_stm_is_lock(stm, me, 3); }},
      {"wal_sync without WAL", [&] { return eci_stm_wal_sync(stm); }},
      {"counters of area 2", [&] {
         ecibcnt_t c;
         return eci_stm_get_block_counter(stm, 2, &c);
       }},
      {"null storage", [&] { return eci_stm_begin(nullptr, me); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(last_code(), ECI_STM_E_ARG);
  }
}

TEST_F(StmLifeTest, LockModesAndQuestionsFollowTheThreadsLevels) {
  Store s(dir_.path(), "");
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  int32_t me = eci_tm_thread_self();
  const int32_t other = me + 100000;  // a second thread id of this process
  EXPECT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_RESERVED_OWN), 0);
  EXPECT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_RESERVED_OWN), 1);
  EXPECT_EQ(eci_stm_is_lock(stm, other, ECI_STM_ASK_RESERVED_OTHER), 1);
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_RESERVED_OTHER), 0);
  EXPECT_EQ(eci_stm_lock(stm, other, ECI_STM_LOCK_RESERVED), 1) << "one writer at a time";
  // Mode 0 leaves a thread above the shared level alone; mode 1 releases it.
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_RESERVED_OWN), 1);
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_RESERVED_OWN), 0);

  EXPECT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_DATABASE), 0);
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_DBLOCK_OWN), 1);
  EXPECT_EQ(eci_stm_lock(stm, other, ECI_STM_LOCK_SHARED), 1);
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_DATABASE), 0);
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_DBLOCK_OWN), 0);
  EXPECT_EQ(eci_stm_lock(stm, other, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(eci_stm_unlock(stm, other, ECI_STM_LOCK_SHARED), 0);
}

/* The order of calls (eci_stm.h) is enforced: each call made out of order
 * is refused with its own code and changes nothing. */
TEST_F(StoreTest, CallsOutOfOrderAreRefusedWithTheirOwnCodes) {
  ecistm_t *stm = stm_;
  int32_t me = eci_tm_thread_self();
  auto lock = [&](int mode) { return eci_stm_lock(stm, me, mode) == 0; };
  uint32_t page = 0;
  auto begin_changed = [&] {
    void *p;
    if (!lock(ECI_STM_LOCK_RESERVED) || eci_stm_begin(stm, me) != 0 || (page = pg_new(stm, &p)) == 0) return false;
    fill(p, 5, page);
    return pg_write_release(stm, p) == 0;
  };
  struct {
    const char *what;
    std::function<bool()> before; /* brings the thread to where the call is wrong */
    std::function<int()> call;
    int code;
  } cases[] = {
      {"begin without a lock", [] { return true; }, [&] { return eci_stm_begin(stm, me); },
       ECI_STM_E_ORDER_BEGIN},
      {"begin under the shared lock", [&] { return lock(ECI_STM_LOCK_SHARED); },
       [&] { return eci_stm_begin(stm, me); }, ECI_STM_E_ORDER_BEGIN},
      {"update check without a lock", [] { return true; }, [&] { return eci_stm_check_update(stm); },
       ECI_STM_E_ORDER_CHECK},
      {"critical read without a lock", [] { return true; }, [&] { return eci_stm_crit_read(stm); },
       ECI_STM_E_ORDER_CRIT},
      {"prepare without a transaction", [&] { return lock(ECI_STM_LOCK_RESERVED); },
       [&] { return eci_stm_prepare(stm, me); }, ECI_TM_E_OWNER},
      {"commit without the exclusive lock", [&] { return begin_changed() && eci_stm_prepare(stm, me) == 0; },
       [&] { return eci_stm_commit(stm, me); }, ECI_STM_E_ORDER_COMMIT},
      {"commit without prepare", [&] { return begin_changed() && lock(ECI_STM_LOCK_EXCLUSIVE); },
       [&] { return eci_stm_commit(stm, me); }, ECI_TM_E_NOPREP},
      {"unlock while the transaction runs", begin_changed,
       [&] { return eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED); }, ECI_STM_E_ORDER_UNLOCK},
      {"database unlock while the transaction runs",
       [&] { return lock(ECI_STM_LOCK_DATABASE) && eci_stm_begin(stm, me) == 0; },
       [&] { return eci_stm_unlock(stm, me, ECI_STM_LOCK_DATABASE); }, ECI_STM_E_ORDER_UNLOCK},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.before()) << eci_error_msg();
    eci_error_clear_all();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(last_code(), c.code);
    if (eci_tm_is_owner(stm->stm_tm, me)) {
      EXPECT_EQ(eci_stm_rollback(stm, me), 0);
    }
    eci_stm_unlock(stm, me, ECI_STM_LOCK_DATABASE);
    eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
    eci_error_clear_all();
  }
  // Nothing out of order reached the database.
  EXPECT_EQ(stm->stm_bm->bm_ucnt[ECI_BM_AREA_DAT], 0);
  // And in order every call goes through.
  ASSERT_TRUE(begin_changed());
  EXPECT_EQ(eci_stm_prepare(stm, me), 0);
  EXPECT_TRUE(lock(ECI_STM_LOCK_EXCLUSIVE));
  EXPECT_EQ(eci_stm_commit(stm, me), 0) << eci_error_msg();
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_TRUE(lock(ECI_STM_LOCK_SHARED));
  EXPECT_EQ(eci_stm_crit_read(stm), 0);
  EXPECT_EQ(eci_stm_check_update(stm), 0);
  EXPECT_TRUE(page_holds(stm, page, 5));
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_SHARED), 0);
}

TEST_F(StmLifeTest, BlockCountersAreTheTransactionsWhileOneRuns) {
  Store s(dir_.path(), "");
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  ASSERT_EQ(eci_stm_sync(stm), 0);
  int32_t me = eci_tm_thread_self();
  ecibcnt_t c{};
  ASSERT_EQ(eci_stm_get_block_counter(stm, ECI_BM_AREA_DAT, &c), 0);
  EXPECT_EQ(c.bcnt, 1u);

  ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  ASSERT_EQ(eci_stm_begin(stm, me), 0) << eci_error_msg();
  void *p;
  ASSERT_EQ(pg_new(stm, &p), 2u);
  ASSERT_EQ(pg_write_release(stm, p), 0);
  ASSERT_EQ(eci_stm_get_block_counter(stm, ECI_BM_AREA_DAT, &c), 0);
  EXPECT_EQ(c.bcnt, 2u) << "the innermost level's counters";
  EXPECT_EQ(stm->stm_bm->bm_cnt[ECI_BM_AREA_DAT].bcnt, 1u) << "the data file's stay until commit";
  ASSERT_EQ(eci_stm_rollback(stm, me), 0);
  ASSERT_EQ(eci_stm_get_block_counter(stm, ECI_BM_AREA_DAT, &c), 0);
  EXPECT_EQ(c.bcnt, 1u);
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED), 0);
}

class StmModeTest : public StmTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(StmModeTest, OwnCommitIsNotAnotherWritersUpdate) {
  Store s(dir_.path(), GetParam());
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  ASSERT_EQ(eci_stm_sync(stm), 0);
  ASSERT_EQ(Workload::setup(stm), 0) << eci_error_msg();
  EXPECT_EQ(check_update_shared(stm), 0);
  for (uint32_t seq = 1; seq <= 3; seq++) {
    ASSERT_EQ(Workload::step(stm, seq), 0) << eci_error_msg();
    EXPECT_EQ(check_update_shared(stm), 0) << "after commit " << seq;
  }
  uint32_t S;
  EXPECT_TRUE(Workload::verify(stm, &S));
  EXPECT_EQ(S, 3u);
  ASSERT_EQ(s.close(), 0);
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(open_read(s.stm()));
  EXPECT_TRUE(Workload::verify(s.stm(), &S));
  EXPECT_EQ(S, 3u);
}

TEST_P(StmModeTest, NestedLevelsCommitAndRollBackThroughTheStorageManager) {
  Store s(dir_.path(), GetParam());
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  ASSERT_EQ(eci_stm_sync(stm), 0);
  ASSERT_EQ(Workload::setup(stm), 0);
  int32_t me = eci_tm_thread_self();
  ASSERT_EQ(run_txn(stm, [&] {
              bool ok = write_page(stm, 3, 1);
              ok = ok && eci_stm_begin(stm, me) == 0 && write_page(stm, 4, 1);
              ok = ok && eci_stm_commit(stm, me) == 0;
              ok = ok && eci_stm_begin(stm, me) == 0 && write_page(stm, 3, 2) && write_page(stm, 5, 2);
              ok = ok && eci_stm_rollback(stm, me) == 0;
              return ok;
            }),
            0)
      << eci_error_msg();
  EXPECT_TRUE(read_locked(stm, [&] {
    return page_holds(stm, 3, 1) && page_holds(stm, 4, 1) && page_holds(stm, 5, 0);
  }));
}

// More changed pages than the 64 of the transaction cache: the evicted ones
// go to the journal, commit gathers them all, and readers get them back
// through a data cache of 64 pages.
TEST_P(StmModeTest, TransactionLargerThanTheCacheCommitsWhole) {
  Store s(dir_.path(), GetParam());
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  ASSERT_EQ(eci_stm_sync(stm), 0);
  ASSERT_EQ(stm->stm_tcm->cm_max, 64);
  ASSERT_EQ(stm->stm_dcm->cm_max, 64);
  int32_t peak = 0;
  ASSERT_EQ(run_txn(stm, [&] {
              for (uint32_t i = 0; i < 150; i++) {
                void *p;
                uint32_t b = pg_new(stm, &p);
                if (b != 2 + i) return false;
                fill(p, 5, b);
                if (pg_write_release(stm, p) != 0) return false;
                peak = std::max(peak, stm->stm_tcm->cm_count);
              }
              return true;
            }),
            0)
      << eci_error_msg();
  EXPECT_EQ(peak, 64);
  EXPECT_FALSE(eci_stm_failed(stm));
  ASSERT_EQ(s.close(), 0);
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(open_read(s.stm()));
  EXPECT_TRUE(read_locked(s.stm(), [&] {
    for (uint32_t b = 2; b < 152; b++)
      if (!page_holds(s.stm(), b, 5)) return false;
    return s.stm()->stm_dcm->cm_count == 64;
  }));
}

// With PROT_WR_OVFL a transaction's changed pages never leave the cache
// before prepare: the 65th is refused, and that refusal is no I/O failure.
TEST_P(StmModeTest, ProtectedTransactionOverflowingTheCacheIsRefusedCleanly) {
  Store s(dir_.path(), std::string(GetParam()) + "PROT_WR_OVFL=on;");
  ASSERT_TRUE(s.create());
  ecistm_t *stm = s.stm();
  ASSERT_EQ(eci_stm_sync(stm), 0);
  ASSERT_EQ(Workload::setup(stm), -1) << "81 changed pages";
  EXPECT_TRUE(code_recorded(ECI_CM_E_TRN_FULL));
  eci_error_clear_all();
  EXPECT_EQ(eci_stm_failed(stm), 0);
  EXPECT_EQ(stm->stm_bm->bm_cnt[ECI_BM_AREA_DAT].bcnt, 1u) << "rolled back";
  int32_t me = eci_tm_thread_self();
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_RESERVED_OWN), 0);

  ASSERT_EQ(run_txn(stm, [&] {
              for (uint32_t i = 0; i < 64; i++) {
                void *p;
                uint32_t b = pg_new(stm, &p);
                if (b == 0) return false;
                fill(p, 1, b);
                if (pg_write_release(stm, p) != 0) return false;
              }
              return true;
            }),
            0)
      << "64 changed pages fit: " << eci_error_msg();
  EXPECT_TRUE(read_locked(stm, [&] { return page_holds(stm, 2, 1) && page_holds(stm, 65, 1); }));
}

/* A begin takes the update check its thread made as read only while that
 * check still describes the files: under the same reserved lock, with
 * nothing written since. Two opens stand for two processes. */
TEST_P(StmModeTest, BeginTrustsOnlyAnUpdateCheckStillTrue) {
  Store w(dir_.path(), GetParam());
  ASSERT_TRUE(w.create());
  ASSERT_EQ(eci_stm_sync(w.stm()), 0);
  ASSERT_EQ(Workload::setup(w.stm()), 0) << eci_error_msg();
  Store c(dir_.path(), GetParam());
  ASSERT_TRUE(c.open()) << eci_error_msg();
  ASSERT_TRUE(open_read(c.stm()));
  ecistm_t *stm = c.stm();
  int32_t me = eci_tm_thread_self();

  // Checked under one lock, begun under the next: the other's commit in
  // between is found, not built over.
  ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  ASSERT_GE(eci_stm_check_update(stm), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  ASSERT_EQ(Workload::step(w.stm(), 1), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(eci_stm_begin(stm, me), -1);
  EXPECT_EQ(last_code(), ECI_TM_E_CONFLICT);
  ASSERT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED), 0);

  // Checked under the lock it still holds: the begin takes the check as
  // read and the commit lands over the other's commits, whole.
  ASSERT_EQ(Workload::step(w.stm(), 2), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  ASSERT_EQ(eci_stm_check_update(stm), 1) << eci_error_msg();
  ASSERT_EQ(eci_stm_begin(stm, me), 0) << eci_error_msg();
  ASSERT_TRUE(Workload::body(stm, 3));
  ASSERT_EQ(eci_stm_prepare(stm, me), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(eci_stm_commit(stm, me), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED), 0);
  uint32_t S;
  EXPECT_TRUE(Workload::verify(w.stm(), &S));
  EXPECT_EQ(S, 3u);
  ASSERT_EQ(w.close(), 0);
  ASSERT_EQ(c.close(), 0);
  ASSERT_TRUE(c.open()) << eci_error_msg();
  ASSERT_TRUE(open_read(c.stm()));
  EXPECT_TRUE(Workload::verify(c.stm(), &S));
  EXPECT_EQ(S, 3u);
}

// The two caches take their buffers from one shared set. A rollback gives
// the transaction cache's buffers back without the storage mutex, while a
// reader's data cache takes new ones under it: neither may lose a buffer
// or get one the other still uses.
TEST_P(StmModeTest, RollbacksBesideAReaderShareTheBuffersSafely) {
  const std::string extra = std::string(GetParam()) + "CACHE_SIZE_DAT=4096;CACHE_SIZE_TRN=512;";
  constexpr uint32_t kPages = 800;
  {
    Store s(dir_.path(), extra);
    ASSERT_TRUE(s.create());
    ecistm_t *stm = s.stm();
    ASSERT_EQ(eci_stm_sync(stm), 0);
    ASSERT_EQ(run_txn(stm, [&] {
                for (uint32_t i = 0; i < kPages; i++) {
                  void *p;
                  uint32_t b = pg_new(stm, &p);
                  if (b != 2 + i) return false;
                  fill(p, 1, b);
                  if (pg_write_release(stm, p) != 0) return false;
                }
                return true;
              }),
              0)
        << eci_error_msg();
  }
  // Opened afresh: the reader's data cache starts empty and takes a new
  // buffer for every page it reads.
  Store s(dir_.path(), extra);
  ASSERT_TRUE(s.open());
  ecistm_t *stm = s.stm();
  ASSERT_TRUE(open_read(stm));
  std::atomic<bool> reading{true};
  std::atomic<int> rollbacks{0};
  // At least one rollback, however late the writer starts.
  std::thread writer([&] {
    do {
      run_txn(stm, [&] {
        for (uint32_t i = 0; i < 300; i++) {
          void *p;
          if (pg_new(stm, &p) == 0) return false;
          fill(p, 9, 0);
          if (pg_write_release(stm, p) != 0) return false;
        }
        return false;  // rolled back
      });
      rollbacks++;
    } while (reading.load());
  });
  bool ok = true;
  for (int round = 0; round < 3 && ok; round++) {
    ok = read_locked(stm, [&] {
      for (uint32_t b = 2; b < 2 + kPages; b++)
        if (!page_holds(stm, b, 1)) return false;
      return true;
    });
    // Later rounds find the pages cached; drop them so that new buffers
    // are taken again.
    under_mutex(stm, [&] { return eci_cm_release_cache_all(stm->stm_dcm); });
  }
  reading = false;
  writer.join();
  EXPECT_TRUE(ok) << eci_error_msg();
  EXPECT_GT(rollbacks.load(), 0);
  EXPECT_EQ(eci_stm_failed(stm), 0);
  EXPECT_LE(stm->stm_dcm->cm_count, stm->stm_dcm->cm_max);
  ASSERT_EQ(run_txn(stm, [&] { return write_page(stm, 2, 2); }), 0) << eci_error_msg();
  EXPECT_TRUE(read_locked(stm, [&] { return page_holds(stm, 2, 2) && page_holds(stm, 3, 1); }));
}

INSTANTIATE_TEST_SUITE_P(Journal, StmModeTest, ::testing::Values("", "WAL=on;"),
                         [](const auto &info) { return std::string(info.param[0] ? "wal" : "trn"); });

TEST_F(StmLifeTest, WalCheckpointUnderTheDatabaseLock) {
  // Two opens of one database in this process stand for two processes:
  // each has its own data file descriptor and lock manager.
  Store w(dir_.path(), "WAL=on;");
  ASSERT_TRUE(w.create());
  ASSERT_EQ(eci_stm_sync(w.stm()), 0);
  ASSERT_EQ(Workload::setup(w.stm()), 0);
  Store c(dir_.path(), "WAL=on;");
  ASSERT_TRUE(c.open()) << eci_error_msg();
  ASSERT_TRUE(open_read(c.stm()));
  ecistm_t *stm = c.stm();
  int32_t me = eci_tm_thread_self();

  ASSERT_EQ(Workload::step(w.stm(), 1), 0) << eci_error_msg();
  EXPECT_GT(file_size(w.wal()), kStmBlk);
  EXPECT_EQ(eci_stm_wal_sync(stm), 1) << eci_error_msg();
  EXPECT_EQ(file_size(w.wal()), 0) << "the check-point empties the WAL";
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_DBLOCK_OWN), 0) << "released again";
  EXPECT_EQ(eci_stm_wal_sync(stm), 0) << "nothing changed since";
  uint32_t S;
  EXPECT_TRUE(Workload::verify(stm, &S));
  EXPECT_EQ(S, 1u);
  EXPECT_TRUE(Workload::verify(w.stm(), &S));

  // A caller that already owns the database lock keeps it.
  ASSERT_EQ(Workload::step(w.stm(), 2), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_DATABASE), 0);
  EXPECT_EQ(eci_stm_wal_sync(stm), 1) << eci_error_msg();
  EXPECT_EQ(eci_stm_is_lock(stm, me, ECI_STM_ASK_DBLOCK_OWN), 1);
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_DATABASE), 0);

  // The other's writer keeps the check-point out: busy after the waits.
  ASSERT_EQ(Workload::step(w.stm(), 3), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_lock(w.stm(), me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(eci_stm_wal_sync(stm), -1);
  EXPECT_EQ(last_code(), ECI_STM_E_BUSY);
  EXPECT_EQ(eci_stm_unlock(w.stm(), me, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(eci_stm_wal_sync(stm), 1) << eci_error_msg();
  EXPECT_TRUE(Workload::verify(stm, &S));
  EXPECT_EQ(S, 3u);
  ASSERT_EQ(Workload::step(w.stm(), 4), 0) << eci_error_msg();
  EXPECT_TRUE(Workload::verify(stm, &S));
  EXPECT_EQ(S, 4u);
}

/* A check-point by a process that has not yet seen another writer's
 * commits takes them in with the WAL: the pages of its data cache older
 * than those commits must go with it, or its reads and its next
 * transaction would build on them. */
TEST_F(StmLifeTest, WalCheckpointTakingInAnotherWritersCommitsDropsOlderCachedPages) {
  Store w(dir_.path(), "WAL=on;");
  ASSERT_TRUE(w.create());
  ASSERT_EQ(eci_stm_sync(w.stm()), 0);
  ASSERT_EQ(Workload::setup(w.stm()), 0);
  ASSERT_EQ(Workload::step(w.stm(), 1), 0) << eci_error_msg();
  Store c(dir_.path(), "WAL=on;");
  ASSERT_TRUE(c.open()) << eci_error_msg();
  ASSERT_TRUE(open_read(c.stm()));
  auto dir_seq = [&] {
    uint32_t seq = 0;
    EXPECT_TRUE(read_locked(c.stm(), [&] {
      void *p;
      if (pg_get(c.stm(), Workload::kDir, &p) != Workload::kDir) return false;
      seq = get32(p, 4);
      return pg_release(c.stm(), p) == 0;
    }));
    return seq;
  };
  ASSERT_EQ(dir_seq(), 1u);
  ASSERT_NE(eci_cm_search_cache(c.stm()->stm_dcm, Workload::kDir), nullptr)
      << "the directory page at 1 is in c's data cache";
  uint32_t S;

  ASSERT_EQ(Workload::step(w.stm(), 2), 0) << eci_error_msg();
  EXPECT_EQ(eci_stm_wal_sync(c.stm()), 1) << eci_error_msg();
  EXPECT_EQ(dir_seq(), 2u);
  EXPECT_TRUE(Workload::verify(c.stm(), &S));
  EXPECT_EQ(S, 2u);
  ASSERT_EQ(Workload::step(c.stm(), 3), 0) << eci_error_msg();
  EXPECT_TRUE(Workload::verify(w.stm(), &S));
  EXPECT_EQ(S, 3u);
}

}  // namespace
