/*
 * Test helpers of the transaction manager: a database put together the way
 * the storage manager does it (block manager, data and transaction cache,
 * lock manager, transaction manager), pages whose bytes derive from their
 * block and a salt, a file driver that fails the k-th write, sync, read or
 * truncation of chosen files, and a fixture with a transaction prepared on
 * top of a committed base.
 */
#ifndef CORVANTA_TESTS_TRN_TM_TEST_UTIL_H
#define CORVANTA_TESTS_TRN_TM_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drv_test_util.h"
#include "eci_blk.h"
#include "eci_bmtrn.h"
#include "eci_cache.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_lock.h"
#include "eci_map.h"
#include "eci_tm.h"
#include "eci_wkspar.h"
#include "storage_test_util.h"

constexpr int32_t kTmBlk = 4096;

inline uint8_t tm_byte(uint32_t bno, uint8_t salt, int i) { return (uint8_t)(bno * 29 + i * 3 + salt * 101 + 1); }
inline std::vector<uint8_t> tm_pattern(uint32_t bno, uint8_t salt) {
  std::vector<uint8_t> b(kTmBlk);
  for (int i = 0; i < kTmBlk; i++) b[i] = tm_byte(bno, salt, i);
  return b;
}

/* ---- Fault-injecting file driver -------------------------------------- */

/* Kinds of operations the driver can fail. */
enum TmFaultKind { kTmFaultWrite, kTmFaultSync, kTmFaultRead, kTmFaultTruncate, kTmFaultKinds };

/* Replaces the file driver in the driver table while it lives. Once armed
 * for a kind, the k-th operation of that kind on a file whose name ends
 * with one of the suffixes fails: before doing anything, or (after set)
 * after doing it, as a disk that took the write but reported an error.
 * Every later operation of that kind passes. */
class TmFaultDriver {
 public:
  TmFaultDriver() : drv_(install) {}
  ~TmFaultDriver() { st() = State{}; }

  /* Fails the k-th operation of kind (counted from 1 from now on) on files
   * ending in one of the suffixes (all files when empty). */
  void arm(TmFaultKind kind, int k, std::vector<std::string> suffixes = {}, bool after = false) {
    State &s = st();
    s.armed = true;
    s.kind = kind;
    s.k = k;
    s.count = 0;
    s.fired = false;
    s.after = after;
    s.suffixes = std::move(suffixes);
  }
  void disarm() { st().armed = false; }
  bool fired() const { return st().fired; }
  int count() const { return st().count; }

 private:
  struct State {
    bool armed = false;
    TmFaultKind kind = kTmFaultWrite;
    int k = 0;
    int count = 0;
    bool fired = false;
    bool after = false;
    std::vector<std::string> suffixes;
    std::map<int64_t, std::string> names;
  };
  static State &st() {
    static State s;
    return s;
  }
  static bool matches(int64_t fd) {
    State &s = st();
    if (s.suffixes.empty()) return true;
    auto it = s.names.find(fd);
    if (it == s.names.end()) return false;
    for (const std::string &sfx : s.suffixes)
      if (it->second.size() >= sfx.size() &&
          it->second.compare(it->second.size() - sfx.size(), sfx.size(), sfx) == 0)
        return true;
    return false;
  }
  template <class F>
  static int64_t hit(TmFaultKind kind, int64_t fd, F op) {
    State &s = st();
    if (!s.armed || s.kind != kind || !matches(fd) || ++s.count != s.k) return op();
    s.fired = true;
    if (s.after) op();
    return -1;
  }
  /* Starts from a fresh state: no file names or counts of an earlier
   * driver. */
  static void install(eciiodrv_t &d) {
    st() = State{};
    d.open = [](const char *path, int flags, int mode, int64_t e1, int64_t e2) -> int64_t {
      int64_t fd = eci_g_iodrv_fio.open(path, flags, mode, e1, e2);
      if (fd >= 0) st().names[fd] = path;
      return fd;
    };
    d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) -> int64_t {
      return hit(kTmFaultWrite, fd, [&] { return eci_g_iodrv_fio.write(fd, p, len, off); });
    };
    d.read = [](int64_t fd, void *p, int64_t len, int64_t off) -> int64_t {
      return hit(kTmFaultRead, fd, [&] { return eci_g_iodrv_fio.read(fd, p, len, off); });
    };
    d.sync = [](int64_t fd) -> int {
      return (int)hit(kTmFaultSync, fd, [&] { return (int64_t)eci_g_iodrv_fio.sync(fd); });
    };
    d.fdatasync = [](int64_t fd) -> int {
      return (int)hit(kTmFaultSync, fd, [&] { return (int64_t)eci_g_iodrv_fio.fdatasync(fd); });
    };
    d.truncate = [](int64_t fd, int64_t len) -> int {
      return (int)hit(kTmFaultTruncate, fd, [&] { return (int64_t)eci_g_iodrv_fio.truncate(fd, len); });
    };
  }

  BrokenDriver drv_;
};

/* ---- A database with its managers ------------------------------------- */

/* One opening of database "db" in dir: what a storage manager holds. Two
 * openings of the same files behave like two processes: their byte-range
 * locks belong to different open files. */
class TmDb {
 public:
  TmDb(const std::string &dir, const std::string &extra) : dir_(dir) {
    pstr_ = db_params(dir, "CACHE_RTC=2;CACHE_RTS=1;LOCK_RETRY=20;LOCK_SLEEP=1;" + extra);
  }
  ~TmDb() { close(); }
  TmDb(const TmDb &) = delete;
  TmDb &operator=(const TmDb &) = delete;

  /* Creates the files with block 1 taken, as the storage manager does. */
  bool create() {
    if (!make_par()) return false;
    bm_ = eci_bm_create(par_, ECI_BM_DBTYPE_REGULAR);
    if (bm_ == nullptr || !make_managers()) return false;
    void *pg = nullptr;
    if (eci_cm_new(dat(), 0, &pg, nullptr) != 1 || eci_cm_clear(pg) != 0 ||
        eci_cm_write_release(pg, nullptr) != 0)
      return false;
    return sync();
  }
  /* Opens existing files and runs the opener's warm restart. */
  bool open(bool restart = true) {
    if (!make_par()) return false;
    bm_ = eci_bm_open(par_);
    if (bm_ == nullptr || !make_managers()) return false;
    return !restart || eci_tm_open_restart(tm_, lm_, self()) == 0;
  }
  /* What an orderly close does: roll back, free everything. */
  void close() {
    if (tm_ != nullptr) eci_tm_cleanup(tm_);
    drop();
  }
  /* What a killed process leaves: nothing more is written. */
  void drop() {
    eci_tm_destroy(tm_);
    eci_cm_destroy(cm_[0]);
    eci_cm_destroy(cm_[1]);
    eci_lm_destroy(lm_);
    eci_bm_close(bm_);
    eci_par_destroy(par_);
    tm_ = nullptr;
    cm_[0] = cm_[1] = nullptr;
    lm_ = nullptr;
    bm_ = nullptr;
    par_ = nullptr;
  }
  bool reopen(bool restart = true) {
    close();
    return open(restart);
  }

  /* The data cache's dirty pages and the data header onto disk. */
  bool sync() {
    return eci_cm_write_cache(dat(), nullptr) == 0 && eci_bm_write_header(bm_, ECI_BM_AREA_DAT) == 0 &&
           eci_bm_sync(bm_, ECI_BM_AREA_DAT) == 0;
  }

  static int32_t self() { return eci_tm_thread_self(); }
  int begin() { return eci_tm_begin(tm_, self()); }
  int prepare() { return eci_tm_prepare(tm_, self()); }
  int commit_only() { return eci_tm_commit(tm_, self()); }
  int rollback() { return eci_tm_rollback(tm_, self()); }
  /* Prepare, then commit at the outermost level (commit alone when
   * nested), as the workspace layer does. */
  int commit() {
    if (tm_->tm_depth == 1 && prepare() != 0) return -1;
    return commit_only();
  }

  /* Page calls of the calling thread: the transaction cache while it owns
   * the transaction, else the data cache. */
  ecicm_t *cache() { return in_trn() ? trn() : dat(); }
  const ecicmtrn_t *trnarg() { return in_trn() ? eci_tm_cache_trn(tm_) : nullptr; }
  bool in_trn() const { return eci_tm_is_owner(tm_, self()) == 1; }

  uint32_t new_page(uint8_t salt) {
    void *pg = nullptr;
    uint32_t bno = eci_cm_new(cache(), 0, &pg, trnarg());
    if (bno == 0) return 0;
    std::vector<uint8_t> b = tm_pattern(bno, salt);
    memcpy(pg, b.data(), kTmBlk);
    return eci_cm_write_release(pg, trnarg()) == 0 ? bno : 0;
  }
  bool put(uint32_t bno, uint8_t salt) {
    void *pg = nullptr;
    if (eci_cm_get(cache(), bno, 0, &pg, trnarg()) != bno) return false;
    std::vector<uint8_t> b = tm_pattern(bno, salt);
    memcpy(pg, b.data(), kTmBlk);
    return eci_cm_write_release(pg, trnarg()) == 0;
  }
  /* The salt the block holds, -1 when it cannot be read, -2 when it holds
   * no pattern. */
  int salt_of(uint32_t bno) { return salt_in(cache(), trnarg(), bno); }
  /* As seen by a reader with an empty data cache. */
  int fresh_salt_of(uint32_t bno) {
    ecicm_t *cm = eci_cm_create(bm_, ECI_BM_AREA_DAT, par_);
    int s = salt_in(cm, nullptr, bno);
    eci_cm_destroy(cm);
    return s;
  }
  /* Writes the transaction cache's dirty pages to the journal, as an
   * eviction would; with PROT_WR_OVFL eviction never writes a changed
   * page, so nothing happens. */
  bool spill() { return par_->wp_prot_wr_ovfl || eci_cm_write_cache(trn(), trnarg()) == 0; }

  ecibm_t *bm() const { return bm_; }
  ecitm_t *tm() const { return tm_; }
  ecilm_t *lm() const { return lm_; }
  ecicm_t *dat() const { return cm_[0]; }
  ecicm_t *trn() const { return cm_[1]; }
  uint32_t dat_bcnt() const { return bm_->bm_cnt[ECI_BM_AREA_DAT].bcnt; }
  int64_t dat_ucnt() const { return bm_->bm_ucnt[ECI_BM_AREA_DAT]; }
  std::string path(const char *sfx) const { return dir_ + "/db" + sfx; }

 private:
  bool make_par() {
    par_ = eci_par_create(pstr_.c_str(), 0);
    return par_ != nullptr;
  }
  bool make_managers() {
    cm_[0] = eci_cm_create(bm_, ECI_BM_AREA_DAT, par_);
    cm_[1] = eci_cm_create(bm_, ECI_BM_AREA_TRN, par_);
    lm_ = eci_lm_create(bm_);
    if (cm_[0] == nullptr || cm_[1] == nullptr || lm_ == nullptr) return false;
    if (eci_cm_share_buffers(cm_[1], cm_[0]) != 0) return false;
    tm_ = eci_tm_create(bm_, cm_, par_);
    if (tm_ == nullptr) return false;
    eci_tm_set_lock(tm_, lm_);
    return true;
  }
  static int salt_in(ecicm_t *cm, const ecicmtrn_t *trn, uint32_t bno) {
    void *pg = nullptr;
    if (cm == nullptr || eci_cm_get(cm, bno, 0, &pg, trn) != bno) {
      eci_error_clear_all();
      return -1;
    }
    /* Byte 0 names the only candidate salt; the whole block must match. */
    int found = -2;
    for (int s = 0; s < 256; s++)
      if (tm_byte(bno, (uint8_t)s, 0) == ((uint8_t *)pg)[0]) {
        if (memcmp(pg, tm_pattern(bno, (uint8_t)s).data(), kTmBlk) == 0) found = s;
        break;
      }
    eci_cm_release(pg);
    return found;
  }

  std::string dir_;
  std::string pstr_;
  eciwkspar_t *par_ = nullptr;
  ecibm_t *bm_ = nullptr;
  ecicm_t *cm_[2] = {nullptr, nullptr};
  ecilm_t *lm_ = nullptr;
  ecitm_t *tm_ = nullptr;
};

/* ---- A transaction on top of a committed base ------------------------ */

/* Database "db" in the scratch directory with a base of blocks a and b
 * committed with salt 1, and a second transaction that changes both to 2
 * and adds c with salt 2: the transaction whose fate a crash or a failure
 * decides. */
class SecondTxnTest : public ScratchTest<> {
 protected:
  void commit_base(const std::string &extra) {
    extra_ = extra;
    db_ = std::make_unique<TmDb>(dir_.path(), extra);
    ASSERT_TRUE(db_->create()) << eci_error_msg();
    ASSERT_EQ(db_->begin(), 0);
    a_ = db_->new_page(1);
    b_ = db_->new_page(1);
    ASSERT_EQ(db_->commit(), 0);
    serial_ = db_->dat_ucnt();
  }
  /* The second transaction, prepared unless the test fails its prepare. */
  void begin_second(bool prepare = true) {
    ASSERT_EQ(db_->begin(), 0);
    ASSERT_TRUE(db_->put(a_, 2));
    ASSERT_TRUE(db_->put(b_, 2));
    c_ = db_->new_page(2);
    if (prepare) {
      ASSERT_EQ(db_->prepare(), 0) << eci_error_msg();
    }
  }
  void prepare_second(const std::string &extra) {
    ASSERT_NO_FATAL_FAILURE(commit_base(extra));
    begin_second();
  }
  void TearDown() override {
    db_.reset();
    ScratchTest::TearDown();
  }
  /* What db, an opening of the files, shows of the second transaction. */
  void expect_second(TmDb &db, bool applied) {
    EXPECT_EQ(db.fresh_salt_of(a_), applied ? 2 : 1);
    EXPECT_EQ(db.fresh_salt_of(b_), applied ? 2 : 1);
    EXPECT_EQ(db.fresh_salt_of(c_), applied ? 2 : -1);
  }

  std::string extra_;
  std::unique_ptr<TmDb> db_;
  uint32_t a_ = 0, b_ = 0, c_ = 0;
  int64_t serial_ = 0; /* the data file's update count after the base */
};

#endif /* CORVANTA_TESTS_TRN_TM_TEST_UTIL_H */
