// The lock manager inside one process: the level rules between threads,
// the sharer count, the whole-database lock, the switch that turns locking
// off, and the argument errors. Thread ids are plain numbers here: the
// manager never asks the system about them.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_lock.h"
#include "lock_test_util.h"
#include "scratch_dir.h"

namespace {

// The dump test spells out 11 and 12 in its expected text, so changing these values means changing
// that text too.
constexpr int32_t T1 = 11, T2 = 12, T3 = 13;

class LockLevels : public ScratchTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
    // Two retries 1 ms apart keep the calls that wait for a busy lock short.
    db_ = std::make_unique<LockDb>(dir_ / "ws.dat", 2, 1);
    ASSERT_TRUE(db_->ok());
    eci_error_clear_all();
  }
  ecilm_t *lm() { return db_->lm(); }

  std::unique_ptr<LockDb> db_;
};

TEST_F(LockLevels, WriterWaitsForItsOwnReadersAndKeepsNewOnesOut) {
  ASSERT_EQ(db_->lock(T1, LKT_SHA), 0);
  ASSERT_EQ(db_->lock(T2, LKT_SHA), 0);
  EXPECT_EQ(lm()->lm_nshared, 2);

  // T1 is granted the climb only as far as pending, because T2 still reads. The answer is 1 for
  // busy, yet T1's level has changed: it keeps pending and repeats the request until the readers
  // are gone.
  EXPECT_EQ(db_->lock(T1, LKT_EXC), 1);
  EXPECT_EQ(db_->level_of(T1), LKT_PEN);
  EXPECT_EQ(lm()->lm_level, LKT_PEN);
  EXPECT_EQ(db_->lock(T3, LKT_SHA), 1) << "no new reader while a writer is pending";
  EXPECT_EQ(db_->lock(T2, LKT_SHA), 0) << "a reader may re-ask what it holds";
  EXPECT_EQ(db_->lock(T1, LKT_EXC), 1);

  // Only the pending thread may climb; a reader that tries is let go.
  EXPECT_EQ(db_->lock(T2, LKT_RES), 1);
  // The refused climb took T2's shared level as well, so the count falls from 2 to 1. The one
  // sharer left is T1 itself, which is why its next request for exclusive succeeds.
  EXPECT_EQ(db_->level_of(T2), LKT_NUL);
  EXPECT_EQ(lm()->lm_nshared, 1);
  EXPECT_EQ(db_->lock(T1, LKT_EXC), 0);
  EXPECT_EQ(lm()->lm_level, LKT_EXC);

  ASSERT_EQ(db_->unlock(T1), 0);
  EXPECT_EQ(lm()->lm_level, LKT_NUL);
  EXPECT_EQ(lm()->lm_nshared, 0);
  EXPECT_EQ(db_->lock(T3, LKT_SHA), 0);
}

TEST_F(LockLevels, ReadersJoinBesideOneReservedWriter) {
  // Reserved is asked for with no shared level first; the manager adds the thread to the sharers
  // on the way, so the count is 1 and not 0.
  ASSERT_EQ(db_->lock(T1, LKT_RES), 0);
  EXPECT_EQ(db_->level_of(T1), LKT_RES);
  EXPECT_EQ(lm()->lm_nshared, 1) << "a writer counts as a sharer";
  EXPECT_EQ(db_->lock(T2, LKT_SHA), 0);
  EXPECT_EQ(lm()->lm_nshared, 2);

  // The second writer fails, waiting or not, and leaves with nothing: its
  // shared level goes too.
  EXPECT_EQ(db_->lock(T2, LKT_RES, 1), 1);
  EXPECT_EQ(db_->level_of(T2), LKT_NUL);
  EXPECT_EQ(lm()->lm_nshared, 1);
  // Busy is told by the return value 1 alone. Callers can treat any error code as a real failure.
  EXPECT_EQ(eci_error_code(), 0);

  // The two questions split the same fact by thread: for the writer own is 1 and other is 0, and
  // for every other thread it is the reverse.
  struct {
    const char *what;
    int32_t tid;
    int own, other;
  } q[] = {{"the writer", T1, 1, 0}, {"anyone else", T2, 0, 1}};
  for (const auto &c : q) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eci_lm_is_reserved_lock_own(lm(), c.tid), c.own);
    EXPECT_EQ(eci_lm_is_reserved_lock_other(lm(), c.tid), c.other);
  }
  ASSERT_EQ(db_->unlock(T1), 0);
  EXPECT_EQ(eci_lm_is_reserved_lock_other(lm(), T2), 0);
}

TEST_F(LockLevels, DowngradeKeepsTheProcessLevelUntilTheLastSharerLeaves) {
  // A thread's level and the process level are separate. After the downgrade T1's slot says shared
  // while lm_level still says exclusive, so T2 is refused although T1 merely reads. The process
  // level drops once lm_nshared reaches 0.
  ASSERT_EQ(db_->lock(T1, LKT_EXC), 0);
  ASSERT_EQ(db_->unlock(T1, LKT_SHA), 0);
  EXPECT_EQ(db_->level_of(T1), LKT_SHA);
  EXPECT_EQ(lm()->lm_level, LKT_EXC);
  EXPECT_EQ(db_->lock(T2, LKT_SHA), 1) << "joining waits for the last sharer";
  ASSERT_EQ(db_->unlock(T1), 0);
  EXPECT_EQ(lm()->lm_level, LKT_NUL);
  EXPECT_EQ(db_->lock(T2, LKT_SHA), 0);
}

TEST_F(LockLevels, ReleaseRules) {
  // With shared_only set, a reader is released and a writer is left as it is, both with result 0.
  // Pending cannot step down to shared: asking for that releases the thread completely.
  struct {
    const char *what;
    int from;
    int target, shared_only;
    int after;
  } cases[] = {
      {"shared only, reader", LKT_SHA, LKT_NUL, 1, LKT_NUL},
      {"shared only, writer untouched", LKT_RES, LKT_NUL, 1, LKT_RES},
      {"target at the level", LKT_SHA, LKT_SHA, 0, LKT_SHA},
      {"reserved to shared", LKT_RES, LKT_SHA, 0, LKT_SHA},
      {"exclusive to shared", LKT_EXC, LKT_SHA, 0, LKT_SHA},
      {"pending to shared leaves", LKT_PEN, LKT_SHA, 0, LKT_NUL},
      {"pending to none", LKT_PEN, LKT_NUL, 0, LKT_NUL},
      {"exclusive to none", LKT_EXC, LKT_NUL, 0, LKT_NUL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Pending can't be requested directly. T2 has to hold a shared level so that T1's request for
    // exclusive stops halfway with result 1.
    if (c.from == LKT_PEN) {
      ASSERT_EQ(db_->lock(T2, LKT_SHA), 0);
      ASSERT_EQ(db_->lock(T1, LKT_EXC), 1);
    } else {
      ASSERT_EQ(db_->lock(T1, c.from), 0);
    }
    ASSERT_EQ(db_->level_of(T1), c.from);
    // The manager is called directly because LockDb::unlock always passes 0 for shared_only.
    EXPECT_EQ(eci_lm_unlock(lm(), T1, c.target, c.shared_only), 0);
    EXPECT_EQ(db_->level_of(T1), c.after);
    // The results are ignored on purpose. In many rows T1 or T2 has no slot by now, and releasing
    // without a slot is an error, which the clearing below removes before the next row.
    eci_lm_unlock(lm(), T1, LKT_NUL, 0);
    eci_lm_unlock(lm(), T2, LKT_NUL, 0);
    eci_error_clear_all();
    EXPECT_EQ(lm()->lm_nshared, 0);
    EXPECT_EQ(lm()->lm_level, LKT_NUL);
  }
}

// A thread that asks for the exclusive level with no level of its own
// joins the sharers first; when it leaves, the count stays right and the
// other readers keep the file's shared range.
TEST_F(LockLevels, ExclusiveFromNothingIsCountedAmongTheSharers) {
  ASSERT_EQ(db_->lock(T1, LKT_EXC), 0);
  EXPECT_EQ(lm()->lm_nshared, 1);
  ASSERT_EQ(db_->unlock(T1), 0);
  EXPECT_EQ(lm()->lm_nshared, 0);
  EXPECT_EQ(lm()->lm_level, LKT_NUL);

  ASSERT_EQ(db_->lock(T1, LKT_SHA), 0);
  ASSERT_EQ(db_->lock(T2, LKT_SHA), 0);
  // T3 first joins T1 and T2, making the count 3, and then stops at pending because they still
  // read. Its release must take away exactly one, leaving 2; a wrong count would free the process
  // level too early or never.
  EXPECT_EQ(db_->lock(T3, LKT_EXC), 1);
  EXPECT_EQ(db_->level_of(T3), LKT_PEN);
  EXPECT_EQ(lm()->lm_nshared, 3);
  ASSERT_EQ(db_->unlock(T3), 0);
  EXPECT_EQ(lm()->lm_nshared, 2);
  EXPECT_EQ(db_->level_of(T1), LKT_SHA);
  ASSERT_EQ(db_->unlock(T1), 0);
  ASSERT_EQ(db_->unlock(T2), 0);
  EXPECT_EQ(lm()->lm_level, LKT_NUL);
}

TEST_F(LockLevels, AllSlotsTaken) {
  // All these threads ask for shared, so no level rule can refuse them and the table size is the
  // one limit met. A full table is an error with result -1, not a busy answer of 1.
  for (int32_t t = 0; t < ECI_LM_SLOTS; ++t) ASSERT_EQ(db_->lock(100 + t, LKT_SHA), 0) << t;
  EXPECT_EQ(db_->lock(999, LKT_SHA), -1);
  EXPECT_EQ(eci_error_code(), ECI_LM_E_SLOTS);
  ASSERT_EQ(db_->unlock(100), 0);
  EXPECT_EQ(db_->lock(999, LKT_SHA), 0) << "a freed slot is reused";
}

TEST_F(LockLevels, DatabaseLock) {
  // The database lock puts its owner at the exclusive level, so the question about the reserved
  // lock is answered with yes for it too.
  ASSERT_EQ(eci_lm_dblock(lm(), T1), 0);
  EXPECT_EQ(eci_lm_is_dblock_own(lm(), T1), 1);
  EXPECT_EQ(eci_lm_is_dblock_own(lm(), T2), 0);
  EXPECT_EQ(eci_lm_is_reserved_lock_own(lm(), T1), 1);
  EXPECT_EQ(eci_lm_dblock(lm(), T1), 0) << "already owned";

  // The owner's lock and unlock calls change nothing.
  EXPECT_EQ(db_->lock(T1, LKT_SHA), 0);
  // A normal unlock returns 0 but leaves the owner at exclusive. Only eci_lm_dbunlock by the owner
  // gives the lock up, so ordinary transactions in between can't lose it.
  EXPECT_EQ(db_->unlock(T1), 0);
  EXPECT_EQ(db_->level_of(T1), LKT_EXC);
  EXPECT_EQ(db_->lock(T2, LKT_SHA), 1);
  // A busy attempt by a thread that held nothing leaves it without a level, so it has nothing to
  // release.
  EXPECT_EQ(eci_lm_dblock(lm(), T2), 1);
  EXPECT_EQ(db_->level_of(T2), LKT_NUL);

  EXPECT_EQ(eci_lm_dbunlock(lm(), T2), 0) << "not the owner: nothing";
  EXPECT_EQ(eci_lm_is_dblock_own(lm(), T1), 1);
  EXPECT_EQ(eci_lm_dbunlock(lm(), T1), 0);
  EXPECT_EQ(eci_lm_is_dblock_own(lm(), T1), 0);
  EXPECT_EQ(db_->level_of(T1), LKT_NUL);
  EXPECT_EQ(lm()->lm_level, LKT_NUL);
  EXPECT_EQ(eci_error_code(), 0);
}

// A writer inside its transaction that cannot get the database lock keeps
// its reserved level, so that its transaction can still be committed or
// rolled back.
TEST_F(LockLevels, BusyDatabaseLockLeavesAWriterReserved) {
  ASSERT_EQ(db_->lock(T1, LKT_RES), 0);
  ASSERT_EQ(db_->lock(T2, LKT_SHA), 0);
  // A plain request for exclusive would leave T1 at pending here, as in the first test. The
  // database lock instead goes back to the level T1 had before, for the thread and for the
  // process. If the process stayed at pending, T3 could not join below.
  EXPECT_EQ(eci_lm_dblock(lm(), T1), 1);
  EXPECT_EQ(db_->level_of(T1), LKT_RES);
  EXPECT_EQ(lm()->lm_level, LKT_RES);
  EXPECT_EQ(eci_lm_is_dblock_own(lm(), T1), 0);
  EXPECT_EQ(db_->lock(T3, LKT_SHA), 0) << "the pending byte was given back";
  EXPECT_EQ(eci_error_code(), 0);

  ASSERT_EQ(db_->unlock(T2), 0);
  ASSERT_EQ(db_->unlock(T3), 0);
  EXPECT_EQ(eci_lm_dblock(lm(), T1), 0);
  EXPECT_EQ(eci_lm_dbunlock(lm(), T1), 0);
  EXPECT_EQ(lm()->lm_nshared, 0);
}

TEST_F(LockLevels, BusyDatabaseLockFromNothingLeavesNothing) {
  ASSERT_EQ(db_->lock(T2, LKT_SHA), 0);
  EXPECT_EQ(eci_lm_dblock(lm(), T1), 1);
  EXPECT_EQ(db_->level_of(T1), LKT_NUL);
  // The count of 1 is T2 alone; the sharer place T1 took on its way up was returned.
  EXPECT_EQ(lm()->lm_nshared, 1);
  EXPECT_EQ(eci_error_code(), 0) << "no complaint about a thread without a slot";
}

TEST_F(LockLevels, WaitForNoLocks) {
  EXPECT_EQ(eci_lm_wait_thread_lock_none(lm()), 0);
  ASSERT_EQ(db_->lock(T1, LKT_SHA), 0);
  // A remaining lock gives the busy answer 1, not an error.
  EXPECT_EQ(eci_lm_wait_thread_lock_none(lm()), 1);
  ASSERT_EQ(db_->unlock(T1), 0);
  EXPECT_EQ(eci_lm_wait_thread_lock_none(lm()), 0);
}

TEST_F(LockLevels, SwitchedOffLockingGrantsEverythingAndRecordsNothing) {
  // The setting is global, so it is put back at the end. The checks between use EXPECT because a
  // failing ASSERT would return early and leave locking off for the tests that follow.
  ecienv_t saved = eci_g_envtbl[ECIENV_LOCK_DISABLE];
  eci_g_envtbl[ECIENV_LOCK_DISABLE].value.num = 1;
  EXPECT_EQ(db_->lock(T1, LKT_EXC), 0);
  EXPECT_EQ(db_->lock(T2, LKT_EXC), 0);
  EXPECT_EQ(db_->unlock(T3), 0) << "no slot, no complaint";
  EXPECT_EQ(db_->level_of(T1), LKT_NUL);
  EXPECT_EQ(lm()->lm_nshared, 0);
  EXPECT_EQ(lm()->lm_level, LKT_NUL);
  eci_g_envtbl[ECIENV_LOCK_DISABLE] = saved;
}

TEST_F(LockLevels, ArgumentErrors) {
  // The rows are captureless lambdas, so they fit a plain function pointer. Each gets the live
  // manager and may ignore it to pass null. Pending is refused as a request because a thread
  // reaches it only on the way to exclusive.
  struct {
    const char *what;
    int (*call)(ecilm_t *);
    int code;
  } cases[] = {
      {"no manager", [](ecilm_t *) { return eci_lm_lock(nullptr, T1, LKT_SHA, 0); }, ECI_LM_E_ARG},
      {"no thread", [](ecilm_t *m) { return eci_lm_lock(m, -1, LKT_SHA, 0); }, ECI_LM_E_ARG},
      {"ask none", [](ecilm_t *m) { return eci_lm_lock(m, T1, LKT_NUL, 0); }, ECI_LM_E_ARG},
      {"ask pending", [](ecilm_t *m) { return eci_lm_lock(m, T1, LKT_PEN, 0); }, ECI_LM_E_ARG},
      {"ask beyond", [](ecilm_t *m) { return eci_lm_lock(m, T1, 5, 0); }, ECI_LM_E_ARG},
      {"release to reserved", [](ecilm_t *m) { return eci_lm_unlock(m, T1, LKT_RES, 0); },
       ECI_LM_E_ARG},
      {"release without slot", [](ecilm_t *m) { return eci_lm_unlock(m, T1, LKT_NUL, 0); },
       ECI_LM_E_NOSLOT},
      {"database lock, no thread", [](ecilm_t *m) { return eci_lm_dblock(m, -1); }, ECI_LM_E_ARG},
      {"question, no manager",
       [](ecilm_t *) { return eci_lm_is_reserved_lock_other(nullptr, T1); }, ECI_LM_E_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing for each row keeps a code left by the row before from passing for this one.
    eci_error_clear_all();
    EXPECT_EQ(c.call(lm()), -1);
    EXPECT_EQ(eci_error_code(), c.code);
  }
  EXPECT_EQ(eci_lm_create(nullptr), nullptr);
}

TEST_F(LockLevels, Dump) {
  ASSERT_EQ(db_->lock(T1, LKT_RES), 0);
  ASSERT_EQ(db_->lock(T2, LKT_SHA), 0);
  char buf[1024];
  char *end = eci_lm_debug(lm(), nullptr, buf, sizeof buf);
  ASSERT_NE(end, nullptr);
  // The text runs from buf to the returned pointer, so the comparison also checks that the end is
  // reported exactly.
  std::string text(buf, end);
  // The header shows the real process and thread making the call, while the slot lines show the
  // plain numbers passed to lock. With no owner, the database lock is printed as -1.
  std::string pid = std::to_string(getpid());
  std::string tid = std::to_string(gettid());
  EXPECT_EQ(text, "\n--- current lock states ---\n"
                  "cur pid  : " + pid + "\n"
                  "cur tid  : " + tid + "\n"
                  "lock_type: LKT_RES\n"
                  "nshared  : 2\n"
                  "dblock   : -1\n"
                  "  [1] tid[11] type[LKT_RES]\n"
                  "  [2] tid[12] type[LKT_SHA]\n"
                  "--------------------------\n");
}

}  // namespace
