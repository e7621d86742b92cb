/*
 * Test helpers of the lock manager: a lock manager over a real data file
 * (with just enough of a block manager around it: the data file, the block
 * size and the lock parameters), and a peer process that runs steps on the
 * parent's command and reports each result through a pipe.
 */
#ifndef CORVANTA_TESTS_LOCK_TEST_UTIL_H
#define CORVANTA_TESTS_LOCK_TEST_UTIL_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "eci_blk.h"
#include "eci_io.h"
#include "eci_lock.h"
#include "eci_wkspar.h"

/* A lock manager on the data file at path. Byte ranges start at the block
 * size, so every test sees the real offsets. */
class LockDb {
 public:
  static constexpr int kBlk = 4096;

  LockDb(const std::string &path, int retry = 3, int sleep_ms = 5) : path_(path) {
    par_.io.ip_stype = ECI_IO_STYPE_FILE;
    par_.io.ip_mode = 0644;
    par_.io.ip_blksz = kBlk;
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

/* A child process that runs steps[i] when the parent asks for step i and
 * answers with its result (0..255). It keeps whatever locks its steps took
 * until it is destroyed. Steps run only in the child; they must not use
 * gtest assertions. */
class Peer {
 public:
  explicit Peer(std::vector<std::function<int()>> steps) : steps_(std::move(steps)) {
    int cmd[2], res[2];
    if (pipe(cmd) != 0) return;
    if (pipe(res) != 0) {
      close(cmd[0]);
      close(cmd[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(cmd[1]);
      close(res[0]);
      unsigned char i;
      while (read(cmd[0], &i, 1) == 1) {
        unsigned char r = i < steps_.size() ? (unsigned char)steps_[i]() : 255;
        if (write(res[1], &r, 1) != 1) _exit(2);
      }
      _exit(0);
    }
    close(cmd[0]);
    close(res[1]);
    cmd_ = cmd[1];
    res_ = res[0];
    if (pid_ < 0) stop();
  }
  ~Peer() { stop(); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool ok() const { return pid_ > 0; }
  /* Runs step i and returns its result, -1 when the child did not answer. */
  int run(int i) {
    post(i);
    return result();
  }
  /* Starts step i without waiting for it; result() collects the answer. */
  void post(int i) {
    unsigned char c = (unsigned char)i;
    if (cmd_ < 0 || write(cmd_, &c, 1) != 1) failed_post_ = true;
  }
  int result() {
    unsigned char r;
    if (failed_post_ || res_ < 0 || read(res_, &r, 1) != 1) return -1;
    return r;
  }
  /* Ends the child; its locks are gone when this returns. */
  void stop() {
    if (cmd_ >= 0) close(cmd_);
    if (res_ >= 0) close(res_);
    cmd_ = res_ = -1;
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  std::vector<std::function<int()>> steps_;
  pid_t pid_ = -1;
  int cmd_ = -1;
  int res_ = -1;
  bool failed_post_ = false;
};

#endif /* CORVANTA_TESTS_LOCK_TEST_UTIL_H */
