/*
 * Test helpers of the storage manager: a database in a scratch directory
 * opened through eci_stm_*, page calls routed the way the page layer routes
 * them, transactions run the way a workspace runs them, recognisable page
 * patterns, and a workload whose every committed state can be checked for
 * completeness and for torn or uncommitted pages.
 */
#ifndef CORVANTA_TESTS_STM_TEST_UTIL_H
#define CORVANTA_TESTS_STM_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_init.h"
#include "eci_stm.h"
#include "eci_wkspar.h"
#include "storage_test_util.h"

constexpr int32_t kStmBlk = 4096;

/* Milliseconds on the monotonic clock, for the deadlines and waits of
 * tests that run a second process. */
inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A scratch directory and a started engine for each test. */
class StmTest : public ScratchTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchTest<>::SetUp());
    ASSERT_EQ(eci_init(nullptr, 0), 0);
  }
  void TearDown() override {
    eci_end();
    ScratchTest<>::TearDown();
  }
};

/* The database "db" in a directory, with its parameter record. Short lock
 * waits by default so that busy answers come quickly. */
class Store : public DbFiles {
 public:
  Store(const std::string &dir, const std::string &extra)
      : DbFiles(dir), pstr_(db_params(dir, "LOCK_RETRY=5;LOCK_SLEEP=5;" + extra)) {}
  ~Store() { close(); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  bool create() { return start(eci_stm_create); }
  bool open() { return start(eci_stm_open); }
  bool tmp_create() { return start(eci_stm_tmp_create); }
  /* eci_stm_close's result; 0 when nothing is open. */
  int close() {
    int rc = 0;
    if (stm_ != nullptr) rc = eci_stm_close(stm_);
    stm_ = nullptr;
    eci_par_destroy(par_);
    par_ = nullptr;
    return rc;
  }
  ecistm_t *stm() const { return stm_; }
  const std::string &pstr() const { return pstr_; }

 private:
  bool start(ecistm_t *(*fn)(eciwkspar_t *)) {
    close();
    par_ = eci_par_create(pstr_.c_str(), 0);
    if (par_ == nullptr) return false;
    stm_ = fn(par_);
    if (stm_ == nullptr) {
      eci_par_destroy(par_);
      par_ = nullptr;
    }
    return stm_ != nullptr;
  }

  std::string pstr_;
  eciwkspar_t *par_ = nullptr;
  ecistm_t *stm_ = nullptr;
};

/* A fixture with one freshly created database open through the storage
 * manager. */
class StoreTest : public StmTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StmTest::SetUp());
    store_ = std::make_unique<Store>(dir_.path(), "");
    ASSERT_TRUE(store_->create()) << eci_error_msg();
    stm_ = store_->stm();
  }
  void TearDown() override {
    store_.reset();
    StmTest::TearDown();
  }

  std::unique_ptr<Store> store_;
  ecistm_t *stm_ = nullptr;
};

/* ---- Page calls, routed as the page layer routes them ----------------- */

/* The transaction's owner uses the transaction cache with its
 * transaction; every other thread the data cache. */
struct PageRoute {
  ecicm_t *cm;
  const ecicmtrn_t *trn;
};

inline PageRoute page_route(ecistm_t *stm) {
  if (stm->stm_tm != nullptr && eci_tm_is_owner(stm->stm_tm, eci_tm_thread_self()))
    return {stm->stm_tcm, eci_tm_cache_trn(stm->stm_tm)};
  return {stm->stm_dcm, nullptr};
}

/* One cache call under the storage manager's mutex; a failed call asks the
 * storage whether it is now failed, as the page layer does. */
template <typename F>
inline auto under_mutex(ecistm_t *stm, F f) -> decltype(f()) {
  eci_mutex_lock(stm->stm_mutex);
  auto r = f();
  eci_mutex_unlock(stm->stm_mutex);
  return r;
}

inline uint32_t pg_new(ecistm_t *stm, void **page) {
  uint32_t b = under_mutex(stm, [&] {
    PageRoute r = page_route(stm);
    return eci_cm_new(r.cm, 0, page, r.trn);
  });
  if (b == 0) eci_stm_failed(stm);
  return b;
}

inline uint32_t pg_get(ecistm_t *stm, uint32_t bno, void **page) {
  uint32_t b = under_mutex(stm, [&] {
    PageRoute r = page_route(stm);
    return eci_cm_get(r.cm, bno, 0, page, r.trn);
  });
  if (b == 0) eci_stm_failed(stm);
  return b;
}

inline int pg_release(ecistm_t *stm, void *page) {
  return under_mutex(stm, [&] { return eci_cm_release(page); });
}

inline int pg_write_release(ecistm_t *stm, void *page) {
  return under_mutex(stm, [&] { return eci_cm_write_release(page, page_route(stm).trn); });
}

/* ---- Page patterns ---------------------------------------------------- */

inline uint32_t get32(const void *p, int off) {
  uint32_t v;
  memcpy(&v, (const uint8_t *)p + off, 4);
  return v;
}
inline void put32(void *p, int off, uint32_t v) { memcpy((uint8_t *)p + off, &v, 4); }

/* The image of block bno written by the transaction with sequence number
 * seq: both in the first eight bytes and every other byte derived from
 * them, so a page torn between two writers or between two blocks shows. */
inline void fill(void *page, uint32_t seq, uint32_t bno) {
  uint8_t *p = (uint8_t *)page;
  put32(p, 0, seq);
  put32(p, 4, bno);
  for (int i = 8; i < kStmBlk; i++) p[i] = (uint8_t)(seq * 131 + bno * 7 + (uint32_t)i);
}

inline bool holds(const void *page, uint32_t seq, uint32_t bno) {
  const uint8_t *p = (const uint8_t *)page;
  if (get32(p, 0) != seq || get32(p, 4) != bno) return false;
  for (int i = 8; i < kStmBlk; i++)
    if (p[i] != (uint8_t)(seq * 131 + bno * 7 + (uint32_t)i)) return false;
  return true;
}

/* ---- Transactions, run as a workspace runs them ----------------------- */

/* Reserved lock, update check, begin, body, prepare, exclusive lock,
 * commit; on any failure a rollback; the thread's locks released at the
 * end. 0 when committed. */
inline int run_txn(ecistm_t *stm, const std::function<bool()> &body) {
  int32_t me = eci_tm_thread_self();
  if (eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED) != 0) {
    eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
    return -1;
  }
  if (eci_stm_check_update(stm) < 0 || eci_stm_begin(stm, me) != 0) {
    eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
    return -1;
  }
  bool ok = body();
  ok = ok && eci_stm_prepare(stm, me) == 0;
  ok = ok && eci_stm_lock(stm, me, ECI_STM_LOCK_EXCLUSIVE) == 0;
  ok = ok && eci_stm_commit(stm, me) == 0;
  if (!ok && eci_tm_is_owner(stm->stm_tm, me)) eci_stm_rollback(stm, me);
  eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
  return ok ? 0 : -1;
}

/* Shared lock and update check around fn, as a workspace reads. */
inline bool read_locked(ecistm_t *stm, const std::function<bool()> &fn) {
  int32_t me = eci_tm_thread_self();
  if (eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED) != 0) {
    eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
    return false;
  }
  bool ok = eci_stm_check_update(stm) >= 0 && fn();
  eci_stm_unlock(stm, me, ECI_STM_LOCK_SHARED);
  return ok;
}

/* The update check as a reader makes it, under the shared lock: its result,
 * or -1 when the lock was not had. */
inline int check_update_shared(ecistm_t *stm) {
  int32_t me = eci_tm_thread_self();
  if (eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED) != 0) return -1;
  int rc = eci_stm_check_update(stm);
  eci_stm_unlock(stm, me, ECI_STM_LOCK_SHARED);
  return rc;
}

/* What a workspace does after opening: the critical header data under the
 * shared lock. */
inline bool open_read(ecistm_t *stm) {
  int32_t me = eci_tm_thread_self();
  if (eci_stm_lock(stm, me, ECI_STM_LOCK_SHARED) != 0) return false;
  bool ok = eci_stm_crit_read(stm) == 0;
  eci_stm_unlock(stm, me, ECI_STM_LOCK_SHARED);
  return ok;
}

/* Writes pattern (seq, block) into block bno. */
inline bool write_page(ecistm_t *stm, uint32_t bno, uint32_t seq) {
  void *p;
  if (pg_get(stm, bno, &p) != bno) return false;
  fill(p, seq, bno);
  return pg_write_release(stm, p) == 0;
}

/* True when block bno holds pattern (seq, block). */
inline bool page_holds(ecistm_t *stm, uint32_t bno, uint32_t seq) {
  void *p;
  if (pg_get(stm, bno, &p) != bno) return false;
  bool ok = holds(p, seq, bno);
  pg_release(stm, p);
  return ok;
}

/* ---- A checkable workload --------------------------------------------- */

/*
 * Block 2 is a directory: magic, the sequence number S of the newest
 * committed transaction, and for each transaction i its record block.
 * Blocks 3 to 82 are shared pages. Transaction i allocates a record block
 * holding pattern (i, block), rewrites a few shared pages with pattern
 * (i, page) and updates the directory; every ninth rewrites all 80 shared
 * pages, more than the 64 pages of the transaction cache, so its pages are
 * written back to the journal before prepare.
 *
 * A state is right when the directory names S, every record 1..S holds its
 * pattern, no entry beyond S is set, and every shared page holds the
 * pattern of the newest transaction up to S that wrote it.
 */
struct Workload {
  static constexpr uint32_t kMagic = 0x53544D44;
  static constexpr uint32_t kDir = 2;
  static constexpr uint32_t kShared0 = 3;
  static constexpr uint32_t kShared = 80;
  static constexpr uint32_t kMaxSeq = 1000;

  static std::vector<uint32_t> shared_of(uint32_t seq) {
    std::vector<uint32_t> out;
    if (seq == 0 || seq % 9 == 0) {
      for (uint32_t j = 0; j < kShared; j++) out.push_back(kShared0 + j);
      return out;
    }
    uint32_t n = 1 + seq % 4;
    for (uint32_t j = 0; j < n; j++) out.push_back(kShared0 + (seq * 7 + j * 11) % kShared);
    return out;
  }

  static uint32_t expected_shared(uint32_t page, uint32_t S) {
    for (uint32_t i = S; i > 0; i--)
      for (uint32_t p : shared_of(i))
        if (p == page) return i;
    return 0;
  }

  /* The first transaction of a new database: directory and shared pages. */
  static int setup(ecistm_t *stm) {
    return run_txn(stm, [&] {
      void *p;
      if (pg_new(stm, &p) != kDir) return false;
      put32(p, 0, kMagic);
      if (pg_write_release(stm, p) != 0) return false;
      for (uint32_t j = 0; j < kShared; j++) {
        uint32_t b = pg_new(stm, &p);
        if (b != kShared0 + j) return false;
        fill(p, 0, b);
        if (pg_write_release(stm, p) != 0) return false;
      }
      return true;
    });
  }

  /* Transaction seq, run as a workspace runs it. */
  static int step(ecistm_t *stm, uint32_t seq) {
    return run_txn(stm, [&] { return body(stm, seq); });
  }

  static bool body(ecistm_t *stm, uint32_t seq) {
    void *p;
    uint32_t rec = pg_new(stm, &p);
    if (rec == 0) return false;
    fill(p, seq, rec);
    if (pg_write_release(stm, p) != 0) return false;
    for (uint32_t b : shared_of(seq))
      if (!write_page(stm, b, seq)) return false;
    if (pg_get(stm, kDir, &p) != kDir) return false;
    put32(p, 4, seq);
    put32(p, 8 + 4 * (int)seq, rec);
    return pg_write_release(stm, p) == 0;
  }

  /* Checks the committed state as this thread reads it and returns S in
   * *out. */
  static ::testing::AssertionResult verify(ecistm_t *stm, uint32_t *out) {
    std::string why;
    uint32_t S = 0;
    bool ok = read_locked(stm, [&] {
      void *p;
      if (pg_get(stm, kDir, &p) != kDir) return (why = "directory unreadable"), false;
      std::vector<uint32_t> dir(kMaxSeq + 1);
      bool good = get32(p, 0) == kMagic;
      S = get32(p, 4);
      for (uint32_t i = 1; i <= kMaxSeq; i++) dir[i] = get32(p, 8 + 4 * (int)i);
      pg_release(stm, p);
      if (!good || S > kMaxSeq) return (why = "directory damaged"), false;
      for (uint32_t i = 1; i <= kMaxSeq; i++) {
        if (i <= S && (dir[i] < kShared0 + kShared || !page_holds(stm, dir[i], i)))
          return (why = "record of " + std::to_string(i) + " missing or torn"), false;
        if (i > S && dir[i] != 0)
          return (why = "uncommitted directory entry " + std::to_string(i)), false;
      }
      for (uint32_t j = 0; j < kShared; j++) {
        uint32_t b = kShared0 + j;
        uint32_t want = expected_shared(b, S);
        if (!page_holds(stm, b, want)) {
          void *q;
          uint32_t got = pg_get(stm, b, &q) == b ? get32(q, 0) : 0xFFFFFFFF;
          if (got != 0xFFFFFFFF) pg_release(stm, q);
          return (why = "shared page " + std::to_string(b) + " holds " + std::to_string(got) +
                        ", want " + std::to_string(want)),
                 false;
        }
      }
      return true;
    });
    *out = S;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (why.empty() ? std::string("not readable: ") + eci_error_msg() : why)
                                         << " (S=" << S << ")";
  }
};

#endif /* CORVANTA_TESTS_STM_TEST_UTIL_H */
