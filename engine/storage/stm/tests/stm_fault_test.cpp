/*
 * Fault tests: an I/O driver, swapped into the driver table, fails the
 * k-th write or flush of a database file, for every k that one transaction
 * (or one check-point, or one sync) reaches. Each time the storage manager
 * must report the failure, refuse every further write until it is closed,
 * and after the next open (warm restart) hold every committed transaction,
 * the one that failed either whole or not at all, and take new ones.
 */
#include <gtest/gtest.h>

#include "drv_test_util.h"
#include "stm_test_util.h"

namespace {

/* Fails the k-th write or flush (counted from arm) with -1; everything
 * before and after it goes through. */
class FailNth {
 public:
  enum Kind { kWrite, kSync };

  FailNth()
      : drv_([](eciiodrv_t &d) {
          d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) -> int64_t {
            return fire(kWrite) ? -1 : eci_g_iodrv_fio.write(fd, p, len, off);
          };
          d.sync = [](int64_t fd) { return fire(kSync) ? -1 : eci_g_iodrv_fio.sync(fd); };
          d.fdatasync = [](int64_t fd) { return fire(kSync) ? -1 : eci_g_iodrv_fio.fdatasync(fd); };
        }) {}
  ~FailNth() { s_armed = false; }

  void arm(Kind kind, int k) {
    s_kind = kind;
    s_k = k;
    s_count = 0;
    s_fired = false;
    s_armed = true;
  }
  /* Disarms and tells whether the failure was injected. */
  bool disarm() {
    s_armed = false;
    return s_fired;
  }

 private:
  static bool fire(Kind kind) {
    if (!s_armed || kind != s_kind || ++s_count != s_k) return false;
    s_fired = true;
    return true;
  }

  static inline bool s_armed = false;
  static inline bool s_fired = false;
  static inline Kind s_kind = kWrite;
  static inline int s_k = 0;
  static inline int s_count = 0;
  BrokenDriver drv_;
};

/* The refusals of a failed storage. */
void expect_refuses_writes(ecistm_t *stm, uint32_t next_seq) {
  eci_error_clear_all();
  EXPECT_EQ(eci_stm_failed(stm), ECI_STM_E_FAILED);
  EXPECT_EQ(Workload::step(stm, next_seq), -1) << "a failed storage took a transaction";
  EXPECT_TRUE(code_recorded(ECI_STM_E_FAILED));
  eci_error_clear_all();
  int32_t me = eci_tm_thread_self();
  struct {
    const char *what;
    int (*call)(ecistm_t *);
  } refused[] = {
      {"sync", eci_stm_sync},
      {"check_update", eci_stm_check_update},
      {"crit_read", eci_stm_crit_read},
  };
  for (auto &r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(stm), -1);
    EXPECT_EQ(last_code(), ECI_STM_E_FAILED);
  }
  EXPECT_EQ(eci_stm_begin(stm, me), -1);
  EXPECT_EQ(last_code(), ECI_STM_E_FAILED);
  // What lets the failed writer step aside still works.
  EXPECT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED), 0);
  EXPECT_EQ(eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED), 0);
}

struct StmFaultCase {
  const char *name;
  const char *extra;
  FailNth::Kind kind;
  bool big;  /* the failing transaction writes more pages than the cache holds */
  int stride;
};

class StmFaultTest : public StmTest, public ::testing::WithParamInterface<StmFaultCase> {};

TEST_P(StmFaultTest, FailedWriteIsStickyAndLosesNothingCommitted) {
  const StmFaultCase &c = GetParam();
  FailNth drv;
  Store s(dir_.path(), std::string(c.extra) + "TRAN_SYNC=on;");
  ASSERT_TRUE(s.create()) << eci_error_msg();
  ASSERT_EQ(eci_stm_sync(s.stm()), 0);
  ASSERT_EQ(Workload::setup(s.stm()), 0) << eci_error_msg();
  uint32_t S = 0;
  int failures = 0;
  for (int k = 1;; k += c.stride) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    ASSERT_LT(k, 1000) << "the transaction never ran out of operations";
    ASSERT_LT(S + 10, Workload::kMaxSeq);
    while (c.big && (S + 1) % 9 != 0) {
      ASSERT_EQ(Workload::step(s.stm(), S + 1), 0) << eci_error_msg();
      S++;
    }
    drv.arm(c.kind, k);
    int r = Workload::step(s.stm(), S + 1);
    bool fired = drv.disarm();
    if (!fired) {
      EXPECT_EQ(r, 0) << eci_error_msg();
      break;
    }
    failures++;
    // A failure after the commit point may leave the commit standing, but
    // never the storage writable.
    ASSERT_NO_FATAL_FAILURE(expect_refuses_writes(s.stm(), S + 2));
    s.close();

    ASSERT_TRUE(s.open()) << "warm restart failed: " << eci_error_msg();
    ASSERT_TRUE(open_read(s.stm())) << eci_error_msg();
    uint32_t after = 0;
    ASSERT_TRUE(Workload::verify(s.stm(), &after));
    EXPECT_GE(after, S) << "a committed transaction was lost";
    EXPECT_LE(after, S + 1);
    if (r == 0) {
      EXPECT_EQ(after, S + 1) << "reported committed, then lost";
    }
    S = after;
    EXPECT_EQ(eci_stm_failed(s.stm()), 0);
  }
  // A WAL commit flushes once (records and header together); every other
  // fault point comes twice or more.
  EXPECT_GE(failures, c.kind == FailNth::kSync && strstr(c.extra, "WAL=on") != nullptr ? 1 : 2)
      << "a transaction writes and flushes more than once";
  ASSERT_EQ(Workload::step(s.stm(), S + 1), 0) << eci_error_msg();
  uint32_t final_seq;
  EXPECT_TRUE(Workload::verify(s.stm(), &final_seq));
  EXPECT_EQ(final_seq, S + 1);
}

const StmFaultCase kStmFaultCases[] = {
    {"TrnWrite", "", FailNth::kWrite, false, 1},
    {"TrnSync", "", FailNth::kSync, false, 1},
    {"TrnPrevWrite", "CHECK_PREV=on;", FailNth::kWrite, false, 1},
    {"TrnLargeWrite", "", FailNth::kWrite, true, 3},
    {"WalWrite", "WAL=on;", FailNth::kWrite, false, 1},
    {"WalSync", "WAL=on;", FailNth::kSync, false, 1},
    {"WalLargeWrite", "WAL=on;", FailNth::kWrite, true, 3},
};

INSTANTIATE_TEST_SUITE_P(Faults, StmFaultTest, ::testing::ValuesIn(kStmFaultCases),
                         [](const auto &info) { return std::string(info.param.name); });

using StmFaultSingleTest = StmTest;

/* A check-point that fails part way: the WAL still holds every commit, so
 * the data file's half-copied blocks are never read, and the next
 * check-point finishes the copy. */
TEST_F(StmFaultSingleTest, FailedCheckpointIsStickyAndRedoneLater) {
  FailNth drv;
  Store w(dir_.path(), "WAL=on;TRAN_SYNC=on;");
  ASSERT_TRUE(w.create());
  ASSERT_EQ(eci_stm_sync(w.stm()), 0);
  ASSERT_EQ(Workload::setup(w.stm()), 0);
  uint32_t S = 0;
  Store c(dir_.path(), "WAL=on;TRAN_SYNC=on;");
  int failures = 0;
  for (int k = 1;; k += 2) {
    SCOPED_TRACE("failing write " + std::to_string(k));
    ASSERT_LT(k, 200);
    // The check-point runs from another open of the database, whose update
    // check sees the writer's commits made since it last looked.
    ASSERT_TRUE(c.open()) << eci_error_msg();
    ASSERT_TRUE(open_read(c.stm()));
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Workload::step(w.stm(), S + 1), 0) << eci_error_msg();
      S++;
    }
    drv.arm(FailNth::kWrite, k);
    int r = eci_stm_wal_sync(c.stm());
    bool fired = drv.disarm();
    if (!fired) {
      EXPECT_EQ(r, 1) << eci_error_msg();
      break;
    }
    failures++;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(eci_stm_failed(c.stm()), ECI_STM_E_FAILED);
    EXPECT_EQ(eci_stm_wal_sync(c.stm()), -1);
    EXPECT_EQ(last_code(), ECI_STM_E_FAILED);
    c.close();
    uint32_t seen;
    EXPECT_TRUE(Workload::verify(w.stm(), &seen));
    EXPECT_EQ(seen, S);
  }
  EXPECT_GT(failures, 10);
  EXPECT_EQ(file_size(w.wal()), 0) << "the last check-point went through";
  c.close();
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(open_read(c.stm()));
  uint32_t seen;
  EXPECT_TRUE(Workload::verify(c.stm(), &seen));
  EXPECT_EQ(seen, S);
}

/* Dirty data-cache pages whose write-back fails outside a transaction. */
TEST_F(StmFaultSingleTest, FailedSyncIsSticky) {
  FailNth drv;
  Store s(dir_.path(), "TRAN_SYNC=on;");
  ASSERT_TRUE(s.create());
  void *p;
  ASSERT_EQ(pg_new(s.stm(), &p), 2u);
  fill(p, 1, 2);
  ASSERT_EQ(pg_write_release(s.stm(), p), 0);
  drv.arm(FailNth::kWrite, 1);
  EXPECT_EQ(eci_stm_sync(s.stm()), -1);
  ASSERT_TRUE(drv.disarm());
  EXPECT_EQ(eci_stm_failed(s.stm()), ECI_STM_E_FAILED);
  EXPECT_EQ(eci_stm_sync(s.stm()), -1) << "the driver works again, the storage must still refuse";
  EXPECT_EQ(last_code(), ECI_STM_E_FAILED);
  EXPECT_EQ(s.close(), 0);
}

}  // namespace
