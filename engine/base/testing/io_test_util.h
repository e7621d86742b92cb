/*
 * Test helpers of the I/O layer: I/O parameter blocks, a fixture with a
 * scratch directory and an I/O resource, a temporary ECI_LOCK_FILE_DIR,
 * tables of lock calls, and a child process that holds byte-range locks
 * (a second process shows conflicts the way another program on the machine would).
 */
#ifndef CORVANTA_TESTS_IO_TEST_UTIL_H
#define CORVANTA_TESTS_IO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "eci_environ.h"
#include "eci_io.h"
#include "error_test_util.h"
#include "peer_test_util.h"
#include "scratch_dir.h"

inline eciiopar_t io_par(int stype, int blksz = 4096) {
  eciiopar_t p{};
  p.ip_stype = stype;
  p.ip_mode = 0644;
  p.ip_option = 0;
  p.ip_blksz = blksz;
  return p;
}

/* A scratch directory and an I/O resource for each test, with the error
 * records cleared around it. Fixtures that add their own steps call these
 * first in SetUp (through ASSERT_NO_FATAL_FAILURE) and last in TearDown. */
template <typename Base = ::testing::Test>
class IoScratchTest : public ScratchTest<Base> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchTest<Base>::SetUp());
    res_ = eci_io_alloc_res();
    ASSERT_NE(res_, nullptr);
  }
  void TearDown() override {
    eci_io_free_res(res_);
    ScratchTest<Base>::TearDown();
  }

  eciiores_t *res_ = nullptr;
};

/* One lock or lock test of a driver and the answer it must give. */
struct LockStep {
  const char *what;
  int (*op)(int64_t, int, int64_t, int64_t);
  int type;
  int64_t start, len;
  int result;
};

/* Runs the steps in order on descriptor fd; earlier steps' locks stay. */
inline void expect_lock_steps(int64_t fd, std::initializer_list<LockStep> steps) {
  for (const LockStep &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.op(fd, s.type, s.start, s.len), s.result);
  }
}

/* Sets ECI_LOCK_FILE_DIR for the life of the object and puts the row back
 * as it was, without handing the table a text it would own. */
class LockDirSetting {
 public:
  explicit LockDirSetting(const std::string &dir) : dir_(dir), saved_(row()) {
    row().value.str = dir_.empty() ? nullptr : dir_.c_str();
    row().flags &= ~(uint32_t)ECIENV_F_OWNED;
  }
  ~LockDirSetting() { row() = saved_; }
  LockDirSetting(const LockDirSetting &) = delete;
  LockDirSetting &operator=(const LockDirSetting &) = delete;

 private:
  static ecienv_t &row() { return eci_g_envtbl[ECIENV_LOCK_FILE_DIR]; }
  std::string dir_;
  ecienv_t saved_;
};

/* Runs take() in a child process, which then keeps whatever locks it took
 * until the object is destroyed. result() is take()'s value (0..255), or
 * -1 when the child could not report. */
class ChildLock {
 public:
  explicit ChildLock(const std::function<int()> &take) : peer_({take}) { result_ = peer_.run(0); }
  ChildLock(const ChildLock &) = delete;
  ChildLock &operator=(const ChildLock &) = delete;

  int result() const { return result_; }
  /* Ends the child; its locks are gone when this returns. */
  void release() { peer_.stop(); }

 private:
  Peer peer_;
  int result_ = -1;
};

#endif /* CORVANTA_TESTS_IO_TEST_UTIL_H */
