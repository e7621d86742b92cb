// Workspace transactions: automatic and explicit begins, the owner checks,
// a second thread waiting out the begin retries, two threads committing
// their own transactions on one workspace, what other threads see before
// and after a commit, and the ends of a transaction that failed: the
// change-log marks follow the outcome, a failed storage commit leaves no
// index handle cached, and a rollback ends the storage transaction before
// it releases the locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drv_test_util.h"
#include "wks_test_util.h"

namespace {

using WtrnTest = WksTest;

int32_t thread_self() { return eci_tm_thread_self(); }

/* Runs fn on a thread of its own and waits for it. */
template <typename F>
void on_other_thread(F fn) {
  std::thread t(fn);
  t.join();
}

bool no_cached_handle(eciwks_t *w) {
  for (eciidx_t *c : w->wk_chain)
    if (c != nullptr) return false;
  return true;
}

TEST_F(WtrnTest, AutomaticBeginJoinsAndExplicitNestingIsRefused) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(eci_wtrn_is_tran(w), 0);
  EXPECT_EQ(eci_wtrn_begin_auto(w, thread_self(), 1), 1);
  EXPECT_EQ(eci_wtrn_begin_auto(w, thread_self(), 1), 0);
  EXPECT_EQ(eci_wtrn_is_tran(w), 1);
  EXPECT_EQ(eci_wtrn_is_own_tran(w), 1);
  EXPECT_EQ(eci_wtrn_begin(w, thread_self(), 1), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_NESTED);
  on_other_thread([&] {
    EXPECT_EQ(eci_wtrn_is_own_tran(w), 0);
    EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 1), -1);
    EXPECT_EQ(last_code(), ECI_WKS_E_NOLOCK);
    EXPECT_EQ(eci_wtrn_rollback(w, thread_self(), 1), -1);
    EXPECT_EQ(last_code(), ECI_WKS_E_NOLOCK);
  });
  EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 1), 0) << eci_error_msg();
  EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 1), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_NOLOCK);
  EXPECT_EQ(eci_wtrn_is_tran(w), 0);
  // An explicit begin over the thread's own explicit transaction is refused
  // the same way, and leaves that transaction at its level and committable.
  ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 1), 0) << eci_error_msg();
  EXPECT_EQ(eci_wtrn_begin(w, thread_self(), 1), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_NESTED);
  EXPECT_EQ(eci_wtrn_level(w, thread_self()), 1) << "the refused begin nested a level";
  EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 1), 0) << eci_error_msg();
  EXPECT_EQ(eci_wtrn_is_tran(w), 0);
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WtrnTest, SecondThreadWaitsOutTheBeginRetries) {
  // 100 retries of 5 ms: half a second for the second begin below to outlast the first's
  // commit even on a loaded machine.
  eciwks_t *w = fresh("BEGIN_RETRY=100;");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 1), 0);
  on_other_thread([&] {
    int64_t t0 = now_ms();
    EXPECT_EQ(eci_wtrn_begin(w, thread_self(), 1), -1);
    EXPECT_EQ(last_code(), ECI_WKS_E_BUSY);
    EXPECT_GE(now_ms() - t0, 100 * 5 - 5) << "gave up before its retries";
  });
  // The first commits while the second is still retrying.
  std::atomic<bool> began{false};
  std::thread second([&] {
    began = eci_wtrn_begin(w, thread_self(), 1) == 0;
    if (began) eci_wtrn_commit(w, thread_self(), 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 1), 0);
  second.join();
  EXPECT_TRUE(began) << "the waiting begin did not get the freed lock";
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WtrnTest, TwoThreadsCommitTheirOwnTransactionsOnOneWorkspace) {
  eciwks_t *w = fresh("BEGIN_RETRY=2000;BEGIN_SLEEP=1;");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(make_index(w, "ix"), 0) << eci_error_msg();
  constexpr int kTxns = 15, kPerTxn = 4;
  auto writer = [&](int who) {
    for (int t = 0; t < kTxns; t++) {
      ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 1), 0) << eci_error_msg();
      int64_t before = records(w, "ix");
      for (int i = 0; i < kPerTxn; i++) {
        int32_t key = (who * kTxns + t) * kPerTxn + i;
        ASSERT_EQ(put(w, "ix", key, (uint64_t)key), 0) << eci_error_msg();
      }
      // Its own uncommitted keys are visible to it, nobody else's are.
      EXPECT_EQ(records(w, "ix"), before + kPerTxn);
      if (t % 5 == 4) {
        ASSERT_EQ(eci_wtrn_rollback(w, thread_self(), 1), 0) << eci_error_msg();
      } else {
        ASSERT_EQ(eci_wtrn_commit(w, thread_self(), 1), 0) << eci_error_msg();
      }
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(records(w, "ix"), 2 * (kTxns - kTxns / 5) * kPerTxn);
  ASSERT_EQ(eci_wks_close(w), 0);
  eciwks_t *again = eci_wks_open(pstr().c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(records(again, "ix"), 2 * (kTxns - kTxns / 5) * kPerTxn);
  EXPECT_EQ(eci_wks_close(again), 0);
}

TEST_F(WtrnTest, OthersSeeAWriteOnlyOnceItIsCommitted) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(make_index(w, "ix"), 0);
  ASSERT_EQ(put(w, "ix", 1, 1), 0);
  on_other_thread([&] { EXPECT_EQ(records(w, "ix"), 1) << "an automatic write was not committed"; });
  ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 1), 0);
  ASSERT_EQ(put(w, "ix", 2, 2), 0);
  EXPECT_EQ(eci_wtrn_is_tran(w), 1) << "the write ended the caller's transaction";
  on_other_thread([&] { EXPECT_EQ(records(w, "ix"), 1); });
  ASSERT_EQ(eci_wtrn_commit(w, thread_self(), 1), 0);
  on_other_thread([&] { EXPECT_EQ(records(w, "ix"), 2); });
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WtrnTest, RollbackAfterAFailedStepEndsTheStorageTransactionFirst) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(make_index(w, "ix"), 0);
  // An automatic write that fails half-way (the second key part of a
  // unique index is a duplicate): its transaction is rolled back.
  ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 1), 0);
  ASSERT_EQ(put(w, "ix", 7, 7), 0);
  EXPECT_EQ(put(w, "ix", 7, 8), -1);
  EXPECT_EQ(put(w, "missing", 1, 1), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_NOTFOUND);
  EXPECT_EQ(eci_wtrn_rollback(w, thread_self(), 1), 0) << eci_error_msg();
  EXPECT_EQ(eci_wtrn_is_tran(w), 0);
  EXPECT_FALSE(eci_tm_is_owner(w->wk_stm->stm_tm, thread_self())) << "storage transaction left open";
  EXPECT_EQ(eci_stm_is_lock(w->wk_stm, thread_self(), ECI_STM_ASK_RESERVED_OWN), 0);
  on_other_thread([&] {
    EXPECT_EQ(eci_wtrn_begin(w, thread_self(), 1), 0) << eci_error_msg();
    EXPECT_EQ(records(w, "ix"), 0);
    EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 1), 0);
  });
  EXPECT_EQ(eci_wks_close(w), 0);
}

/* ---- Change-log marks ------------------------------------------------- */

/* A change log that records the marks and changes it is given. */
struct FakeLog {
  static inline std::vector<char> marks;
  static inline int opened = 0;
  static eciwlog_t *open(eciwks_t *, const ecirepdef_t *) {
    opened++;
    return reinterpret_cast<eciwlog_t *>(&opened);
  }
  static int close(eciwlog_t *) { return 0; }
  static int set_dcl(eciwlog_t *, int mark) {
    marks.push_back((char)mark);
    return 0;
  }
  static int set_dml(eciwlog_t *, eciwks_t *, int cmd, eciidx_t *, const void *const *, const void *,
                     int32_t) {
    marks.push_back((char)cmd);
    return 0;
  }
  static constexpr eciwloghook_t kHook = {open, close, set_dcl, set_dml, nullptr};
};

class WtrnLogTest : public WksTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    eci_g_wlog_hook = &FakeLog::kHook;
    memset(&def_, 0, sizeof def_);
    def_.rd_name = "kv";
    def_.rd_role = ECI_REPDEF_ROLE_0;
    FakeLog::marks.clear();
  }
  void TearDown() override {
    eci_g_wlog_hook = nullptr;
    WksTest::TearDown();
  }
  std::string mem() const { return "TYPE=MEMORY;NAME=kvmem;REP=mem;LOCK_RETRY=2;LOCK_SLEEP=2;"; }
  std::string marks() const { return std::string(FakeLog::marks.begin(), FakeLog::marks.end()); }
  ecirepdef_t def_;
};

TEST_F(WtrnLogTest, PendingEntriesAreCommittedOnlyAfterTheStorageCommit) {
  eciwks_t *w = eci_wks_open_int(mem().c_str(), &def_);
  ASSERT_NE(w, nullptr) << eci_error_msg();
  ASSERT_EQ(make_index(w, "ix"), 0) << eci_error_msg();
  EXPECT_EQ(marks(), "") << "a catalogue change runs without marks";

  // A committed write: begin, change, commit.
  FakeLog::marks.clear();
  ASSERT_EQ(put(w, "ix", 1, 1), 0);
  EXPECT_EQ(marks(), "bIc");

  // A commit refused at the exclusive lock: the entries are discarded.
  FakeLog::marks.clear();
  std::atomic<int> stage{0};
  std::thread reader([&] {
    ASSERT_EQ(eci_wks_lock(w, thread_self(), ECI_WKS_LOCK_SHARED, 0, nullptr), 0);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    eci_wks_unlock(w, thread_self(), ECI_WKS_LOCK_SHARED);
  });
  while (stage != 1) std::this_thread::yield();
  ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 0), 0);
  ASSERT_EQ(put(w, "ix", 2, 2), 0);
  EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 0), -1);
  EXPECT_TRUE(code_recorded(ECI_WKS_E_BUSY)) << eci_error_msg();
  stage = 2;
  reader.join();
  EXPECT_EQ(marks(), "bIr") << "entries of a failed commit were committed";
  EXPECT_EQ(records(w, "ix"), 1);

  // Refused commit and rollback of a thread that owns nothing leave the
  // owner's entries alone.
  FakeLog::marks.clear();
  ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 0), 0);
  ASSERT_EQ(put(w, "ix", 3, 3), 0);
  on_other_thread([&] {
    EXPECT_EQ(eci_wtrn_commit(w, thread_self(), 0), -1);
    EXPECT_EQ(eci_wtrn_rollback(w, thread_self(), 0), -1);
  });
  EXPECT_EQ(marks(), "bI");
  ASSERT_EQ(eci_wtrn_rollback(w, thread_self(), 0), 0);
  EXPECT_EQ(marks(), "bIr");
  EXPECT_EQ(records(w, "ix"), 1);
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WtrnLogTest, AnEndsNoLogFlagSparesTheMarkOnlyAfterAnUnloggedBegin) {
  eciwks_t *w = eci_wks_open_int(mem().c_str(), &def_);
  ASSERT_NE(w, nullptr) << eci_error_msg();
  ASSERT_EQ(make_index(w, "ix"), 0) << eci_error_msg();
  // Each transaction writes one logged change; the flags of its begin and
  // its end vary. A commit refused at the exclusive lock ends as a
  // rollback. The end's flag spares the mark only of a transaction begun
  // without one: a logged begin's entries never outlive their transaction.
  enum End { kCommit, kRollback, kRefusedCommit };
  struct {
    End end;
    int begin_nolog;
    int nolog;
    const char *marks;
    bool kept;
  } cases[] = {
      {kCommit, 0, 0, "bIc", true},         {kCommit, 0, 1, "bIc", true},
      {kCommit, 1, 1, "I", true},           {kCommit, 1, 0, "Ic", true},
      {kRollback, 0, 0, "bIr", false},      {kRollback, 0, 1, "bIr", false},
      {kRollback, 1, 1, "I", false},        {kRollback, 1, 0, "Ir", false},
      {kRefusedCommit, 0, 0, "bIr", false}, {kRefusedCommit, 0, 1, "bIr", false},
      {kRefusedCommit, 1, 1, "I", false},   {kRefusedCommit, 1, 0, "Ir", false},
  };
  int32_t key = 0;
  for (auto &c : cases) {
    static const char *const kEnds[] = {"commit", "rollback", "refused commit"};
    SCOPED_TRACE(std::string(kEnds[c.end]) + " begin nolog=" + std::to_string(c.begin_nolog) +
                 " nolog=" + std::to_string(c.nolog));
    FakeLog::marks.clear();
    int64_t before = records(w, "ix");
    ASSERT_EQ(eci_wtrn_begin(w, thread_self(), c.begin_nolog), 0) << eci_error_msg();
    ASSERT_EQ(put(w, "ix", ++key, 1), 0) << eci_error_msg();
    if (c.end == kRefusedCommit) {
      std::atomic<int> stage{0};
      std::thread reader([&] {
        if (eci_wks_lock(w, thread_self(), ECI_WKS_LOCK_SHARED, 0, nullptr) != 0) {
          stage = -1;
          return;
        }
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        eci_wks_unlock(w, thread_self(), ECI_WKS_LOCK_SHARED);
      });
      while (stage == 0) std::this_thread::yield();
      int st = stage;
      int rc = eci_wtrn_commit(w, thread_self(), c.nolog);
      stage = 2;
      reader.join();
      ASSERT_EQ(st, 1) << "the reader got no shared lock";
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(code_recorded(ECI_WKS_E_BUSY)) << eci_error_msg();
    } else if (c.end == kCommit) {
      EXPECT_EQ(eci_wtrn_commit(w, thread_self(), c.nolog), 0) << eci_error_msg();
    } else {
      EXPECT_EQ(eci_wtrn_rollback(w, thread_self(), c.nolog), 0) << eci_error_msg();
    }
    EXPECT_EQ(marks(), c.marks);
    // The flag touches the log alone: the data and the locks end alike.
    EXPECT_EQ(eci_wtrn_is_tran(w), 0);
    EXPECT_EQ(eci_stm_is_lock(w->wk_stm, thread_self(), ECI_STM_ASK_RESERVED_OWN), 0);
    EXPECT_EQ(records(w, "ix"), before + (c.kept ? 1 : 0));
  }
  EXPECT_EQ(eci_wks_close(w), 0);
}

/* ---- A failed storage commit ------------------------------------------- */

/* Fails every write of a database file from the k-th on while armed. */
class FailFrom {
 public:
  FailFrom()
      : drv_([](eciiodrv_t &d) {
          d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) -> int64_t {
            return s_armed && ++s_count >= s_k ? -1 : eci_g_iodrv_fio.write(fd, p, len, off);
          };
        }) {}
  ~FailFrom() { s_armed = false; }
  void arm(int k) {
    s_k = k;
    s_count = 0;
    s_armed = true;
  }
  void disarm() { s_armed = false; }

 private:
  static inline bool s_armed = false;
  static inline int s_k = 0, s_count = 0;
  BrokenDriver drv_;
};

TEST_F(WtrnTest, FailedStorageCommitLeavesNoHandleCached) {
  int failures = 0;
  for (int k = 1; k <= 12; k++) {
    SCOPED_TRACE(k);
    std::string extra = "NAME=db" + std::to_string(k) + ";";
    eciwks_t *w = fresh(extra);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(make_index(w, "ix"), 0);
    for (int32_t i = 0; i < 5; i++) ASSERT_EQ(put(w, "ix", i, (uint64_t)i), 0);
    FailFrom fault;
    ASSERT_EQ(eci_wtrn_begin(w, thread_self(), 1), 0);
    for (int32_t i = 5; i < 10; i++) ASSERT_EQ(put(w, "ix", i, (uint64_t)i), 0);
    ASSERT_FALSE(no_cached_handle(w));
    fault.arm(k);
    int rc = eci_wtrn_commit(w, thread_self(), 1);
    fault.disarm();
    if (rc != 0) {
      failures++;
      EXPECT_TRUE(no_cached_handle(w)) << "a handle kept state the storage never committed";
      EXPECT_EQ(eci_wtrn_is_tran(w), 0);
    }
    eci_wks_close(w);
    eci_error_clear_all();
    eciwks_t *again = eci_wks_open(pstr(extra).c_str());
    ASSERT_NE(again, nullptr) << eci_error_msg();
    int64_t n = records(again, "ix");
    if (rc == 0) EXPECT_EQ(n, 10);
    else EXPECT_TRUE(n == 5 || n == 10) << n;
    EXPECT_EQ(eci_wks_close(again), 0);
  }
  EXPECT_GT(failures, 0) << "no commit failed: the fault never reached it";
}

}  // namespace

namespace {

TEST_F(WtrnLogTest, ChangeLogNeedsADataFileOfVersionAbove62) {
  struct {
    uint8_t major, minor;
    bool opens;
  } cases[] = {{6, 2, false}, {6, 3, true}, {5, 9, false}, {7, 3, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    eci_wks_delete(pstr().c_str());
    eci_error_clear_all();
    ASSERT_EQ(eci_wks_create(pstr().c_str()), 0) << eci_error_msg();
    DbFiles f(dir_.path());
    ASSERT_TRUE(poke(f.dat(), ECI_BMH_APPVER, c.major));
    ASSERT_TRUE(poke(f.dat(), ECI_BMH_APPVER + 1, c.minor));
    // The memory database is filled from the storage files at open.
    eciwks_t *w = eci_wks_open_int(pstr("REP=map;").c_str(), &def_);
    if (c.opens) {
      ASSERT_NE(w, nullptr) << eci_error_msg();
      EXPECT_NE(w->wk_wlog, nullptr);
      EXPECT_EQ(eci_wks_close(w), 0);
    } else {
      EXPECT_EQ(w, nullptr);
      EXPECT_TRUE(code_recorded(ECI_WKS_E_REP_OLD)) << eci_error_msg();
    }
  }
}

}  // namespace
