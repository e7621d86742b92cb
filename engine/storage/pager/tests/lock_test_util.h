/*
 * Test helpers of the lock manager: a lock manager over a real data file
 * (with just enough of a block manager around it: the data file, the block
 * size and the lock parameters), and the peer process that takes locks on
 * the parent's command.
 */
#ifndef CORVANTA_TESTS_LOCK_TEST_UTIL_H
#define CORVANTA_TESTS_LOCK_TEST_UTIL_H

#include <string>

#include "eci_blk.h"
#include "eci_io.h"
#include "eci_lock.h"
#include "eci_wkspar.h"
#include "io_test_util.h"
#include "peer_test_util.h"

/* A lock manager on the data file at path. Byte ranges start at the block
 * size, so every test sees the real offsets. */
class LockDb {
 public:
  static constexpr int kBlk = 4096;

  LockDb(const std::string &path, int retry = 3, int sleep_ms = 5) : path_(path) {
    par_.io = io_par(ECI_IO_STYPE_FILE, kBlk);
    par_.wp_lock_retry = retry;
    par_.wp_lock_sleep = sleep_ms;
    bm_.bm_par = &par_;
    eci_bm_img_set_u32(&bm_, ECI_BMH_BLKSZ, kBlk);
    bm_.bm_res = eci_io_alloc_res();
    if (bm_.bm_res == nullptr) return;
    // The first opener makes the file; peers open what it made (create is exclusive).
    bm_.bm_io[ECI_BM_AREA_DAT] =
        eci_io_exists(ECI_IODRV_FIO, path.c_str(), bm_.bm_res) == 1
            ? eci_io_open(ECI_IODRV_FIO, path.c_str(), &par_.io, 0, bm_.bm_res)
            : eci_io_create(ECI_IODRV_FIO, path.c_str(), &par_.io, 0, bm_.bm_res);
    if (bm_.bm_io[ECI_BM_AREA_DAT] == nullptr) return;
    lm_ = eci_lm_create(&bm_);
  }
  ~LockDb() {
    eci_lm_destroy(lm_);
    if (bm_.bm_io[ECI_BM_AREA_DAT] != nullptr) eci_io_close(bm_.bm_io[ECI_BM_AREA_DAT], bm_.bm_res);
    if (bm_.bm_res != nullptr) eci_io_free_res(bm_.bm_res);
  }
  LockDb(const LockDb &) = delete;
  LockDb &operator=(const LockDb &) = delete;

  bool ok() const { return lm_ != nullptr; }
  ecilm_t *lm() const { return lm_; }
  eciio_t *io() const { return bm_.bm_io[ECI_BM_AREA_DAT]; }
  const std::string &path() const { return path_; }

  int lock(int32_t tid, int level, int wait = 0) { return eci_lm_lock(lm_, tid, level, wait); }
  int unlock(int32_t tid, int target = LKT_NUL) { return eci_lm_unlock(lm_, tid, target, 0); }
  /* The thread's slot level, LKT_NUL without a slot. */
  int level_of(int32_t tid) const {
    for (const ecilmslot_t &s : lm_->lm_slot)
      if (s.ls_tid == tid) return s.ls_level;
    return LKT_NUL;
  }

 private:
  std::string path_;
  eciwkspar_t par_{};
  ecibm_t bm_{};
  ecilm_t *lm_ = nullptr;
};

#endif /* CORVANTA_TESTS_LOCK_TEST_UTIL_H */
