// Separate lock files under ECI_LOCK_FILE_DIR and byte-range lock
// conflicts between two opens of one workspace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "eci_error.h"
#include "eci_io.h"
#include "io_int.h"
#include "io_test_util.h"

namespace {

TEST(LockFileName, MirrorsTheDataFile) {
  // The lock name is the lock directory, a slash unless the path brings one, and the path with its
  // last extension replaced by .lck. So ws/a.b.dat keeps "a.b", and in a.b/c the dot belongs to
  // the directory, which leaves "c" without an extension to replace. The dir column is that name
  // up to its last slash.
  struct {
    const char *lockdir, *path, *dir, *file;
  } cases[] = {
      {"/var/lock", "/data/ws/test.dat", "/var/lock/data/ws", "/var/lock/data/ws/test.lck"},
      {"/var/lock", "ws/test.dat", "/var/lock/ws", "/var/lock/ws/test.lck"},
      {"/var/lock", "test", "/var/lock", "/var/lock/test.lck"},
      {"/var/lock", "ws/a.b.dat", "/var/lock/ws", "/var/lock/ws/a.b.lck"},
      {"/var/lock", "a.b/c", "/var/lock/a.b", "/var/lock/a.b/c.lck"},
      {"locks", "x/y/z.dat", "locks/x/y", "locks/x/y/z.lck"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // One byte more than each limit, for the terminating zero.
    char dir[ECI_IO_LOCKDIR_MAX + 1], file[ECI_IO_LCKF_MAX + 1];
    ASSERT_EQ(eci_io_int_lckf_name(c.lockdir, c.path, dir, sizeof dir, file, sizeof file), 0);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(file, c.file);
  }
}

TEST(LockFileName, RefusesPathsBeyondTheLimits) {
  char dir[ECI_IO_LOCKDIR_MAX + 1], file[ECI_IO_LCKF_MAX + 1];
  // The slash and ECI_IO_PATH_MAX - 1 letters make exactly ECI_IO_PATH_MAX characters, the longest
  // path accepted; one letter more is refused.
  std::string at_limit = "/" + std::string(ECI_IO_PATH_MAX - 1, 'p');
  EXPECT_EQ(eci_io_int_lckf_name("/l", at_limit.c_str(), dir, sizeof dir, file, sizeof file), 0);
  std::string too_long = at_limit + "p";
  EXPECT_EQ(eci_io_int_lckf_name("/l", too_long.c_str(), dir, sizeof dir, file, sizeof file), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_IO_E_ARG);
  // Both refusals give the same code, so without clearing here the first one could satisfy the
  // check for the second.
  eci_error_clear_all();
  // Here it is the joined name that gets too long: 1001 characters of directory and 107 of path
  // make 1108, and swapping .dat for .lck changes nothing in that.
  std::string long_dir = "/" + std::string(1000, 'd');
  std::string path = "/" + std::string(100, 'q') + "/f.dat";
  EXPECT_EQ(
      eci_io_int_lckf_name(long_dir.c_str(), path.c_str(), dir, sizeof dir, file, sizeof file), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_IO_E_ARG);
  eci_error_clear_all();
}

/* The data files live in dir_, their lock files under locks_. */
class LockFiles : public IoScratchTest<> {
 protected:
  void SetUp() override {
    // A fatal assertion returns only from the function it stands in, so a failure in the base
    // SetUp() has to be passed on explicitly to stop this one.
    ASSERT_NO_FATAL_FAILURE(IoScratchTest::SetUp());
    ASSERT_TRUE(locks_.ok());
  }
  /* Where the lock file of the data file at path lands. */
  std::string lock_of(const std::string &path) const {
    // Joins without adding a slash, so path must be absolute. The last dot has to be the one in
    // the file name; with a dot only in a directory name, the path would be cut there.
    return locks_.path() + path.substr(0, path.rfind('.')) + ".lck";
  }

  // A directory apart from dir_, so that a lock file can't be mistaken for something next to the
  // data file.
  ScratchDir locks_;
  eciiopar_t par_ = io_par(ECI_IO_STYPE_FILE);
};

TEST_F(LockFiles, NoneWithoutTheSetting) {
  LockDirSetting unset("");
  eciio_t *io = eci_io_create(ECI_IODRV_FIO, (dir_ / "ws.dat").c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr);
  // The value -1 in io_lockfd means that this open has no separate lock file.
  EXPECT_EQ(io->io_lockfd, -1);
  EXPECT_EQ(eci_io_close(io, res_), 0);
}

TEST_F(LockFiles, DirectoryLevelsAreCreatedForFileZeroOnly) {
  ASSERT_TRUE(dir_.mkdir("a") && dir_.mkdir("a/b") && dir_.mkdir("a/b/c"));
  std::string path = dir_ / "a/b/c/ws.dat";
  std::string lock = lock_of(path);
  LockDirSetting set(locks_.path());

  // File number 1 has to come first. Creating file 0 makes the lock directories, after which the
  // check that they are absent could no longer tell who made them.
  eciio_t *other = eci_io_create(ECI_IODRV_FIO, (dir_ / "a/b/c/ws.trn").c_str(), &par_, 1, res_);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->io_lockfd, -1);
  // Looks for the directory part of the lock path, not just the file: file 1 must not even create
  // the levels above it.
  EXPECT_EQ(access(lock.substr(0, lock.rfind('/')).c_str(), F_OK), -1);

  eciio_t *io = eci_io_create(ECI_IODRV_FIO, path.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr) << eci_error_msg();
  EXPECT_NE(io->io_lockfd, -1);
  EXPECT_EQ(access(lock.c_str(), F_OK), 0) << lock;
  EXPECT_EQ(eci_io_close(io, res_), 0);

  // Opening again finds the directory and the lock file in place.
  io = eci_io_open(ECI_IODRV_FIO, path.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr) << eci_error_msg();
  EXPECT_EQ(eci_io_close(io, res_), 0);
  EXPECT_EQ(eci_io_close(other, res_), 0);
}

TEST_F(LockFiles, RemoveWithLockFile) {
  std::string path = dir_ / "ws.dat";
  std::string lock = lock_of(path);
  LockDirSetting set(locks_.path());
  eciio_t *io = eci_io_create(ECI_IODRV_FIO, path.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(eci_io_close(io, res_), 0);

  // With 0 as the third argument only the data file goes, and the lock file stays.
  EXPECT_EQ(eci_io_remove_ext(ECI_IODRV_FIO, path.c_str(), 0, res_), 0);
  EXPECT_EQ(access(lock.c_str(), F_OK), 0);
  // The data file is gone by now, so an empty one takes its place; otherwise the next removal
  // would fail for want of a data file.
  ASSERT_TRUE(dir_.put("ws.dat"));
  EXPECT_EQ(eci_io_remove_ext(ECI_IODRV_FIO, path.c_str(), 1, res_), 0);
  EXPECT_EQ(access(lock.c_str(), F_OK), -1);
  // A lock file already gone is no failure.
  ASSERT_TRUE(dir_.put("ws.dat"));
  EXPECT_EQ(eci_io_remove_ext(ECI_IODRV_FIO, path.c_str(), 1, res_), 0);
  // The return value alone would not show an error recorded on the way for the missing lock file.
  EXPECT_EQ(eci_error_code(), 0);
}

TEST_F(LockFiles, DirectoryThatCannotBeMadeIsError115) {
  // An ordinary file stands where the lock directory should be, so no directory can be made below
  // it.
  ASSERT_TRUE(locks_.put("blocker"));
  LockDirSetting set(locks_ / "blocker");
  EXPECT_EQ(eci_io_create(ECI_IODRV_FIO, (dir_ / "ws.dat").c_str(), &par_, 0, res_), nullptr);
  EXPECT_EQ(eci_error_last_code(), ECI_IO_E_MKDIR);
  eci_error_clear_all();
}

TEST_F(LockFiles, MemoryWorkspaceCanBeOpenedAgain) {
  LockDirSetting set("/memlocks");
  eciiopar_t par = io_par(ECI_IO_STYPE_MEMORY);
  const char *path = "memws/ws.dat";
  eciio_t *io = eci_io_create(ECI_IODRV_MIO, path, &par, 0, res_);
  ASSERT_NE(io, nullptr) << eci_error_msg();
  // The path is relative here, so a slash is put between it and the lock directory.
  EXPECT_EQ(eci_g_iodrv_mio.exist("/memlocks/memws/ws.lck"), 1);
  EXPECT_EQ(eci_io_close(io, res_), 0);

  // The lock file of the first open is still in the memory driver. The second open must accept it
  // as it is, without leaving an error behind.
  io = eci_io_open(ECI_IODRV_MIO, path, &par, 0, res_);
  ASSERT_NE(io, nullptr) << eci_error_msg();
  EXPECT_EQ(eci_error_code(), 0);
  EXPECT_EQ(eci_io_close(io, res_), 0);
  // Files of the memory driver are not on disk and outlive the close, so the case removes both
  // data and lock file itself.
  EXPECT_EQ(eci_io_remove_ext(ECI_IODRV_MIO, path, 1, res_), 0);
  EXPECT_EQ(eci_g_iodrv_mio.exist("/memlocks/memws/ws.lck"), 0);
}

/* ---- Conflicts between two opens ---------------------------------------- */

/* An exclusive lock taken through one open of a workspace, in another
 * process, and what a second open sees. */
void expect_conflicts(eciiores_t *res, const std::string &path, const eciiopar_t *par) {
  // Another process is needed because POSIX record locks belong to a process: two opens within one
  // would never conflict. The child keeps its io open, as closing the file would drop the lock.
  // The result 99 stands for a failed open, apart from 0 for granted and 1 for a conflict.
  ChildLock child([&] {
    eciio_t *io = eci_io_open(ECI_IODRV_FIO, path.c_str(), par, 0, res);
    return io != nullptr ? eci_io_lock(io, ECI_IO_LOCK_EXCL, 4096, 8) : 99;
  });
  ASSERT_EQ(child.result(), 0);

  eciio_t *io = eci_io_open(ECI_IODRV_FIO, path.c_str(), par, 0, res);
  ASSERT_NE(io, nullptr);
  // The child holds bytes 4096 to 4103. One shared byte at 4096 overlaps that, and 4100 to 4103
  // lies inside it; both calls answer 1, which is a conflict and not an error.
  EXPECT_EQ(eci_io_lock(io, ECI_IO_LOCK_SHARED, 4096, 1), 1);
  EXPECT_EQ(eci_io_islock(io, ECI_IO_LOCK_SHARED, 4100, 4), 1);
  // Byte 4104 is the first one after the child's range, so adjacent ranges must not conflict.
  EXPECT_EQ(eci_io_lock(io, ECI_IO_LOCK_EXCL, 4104, 8), 0);
  child.release();
  EXPECT_EQ(eci_io_islock(io, ECI_IO_LOCK_SHARED, 4096, 8), 0);
  EXPECT_EQ(eci_io_lock(io, ECI_IO_LOCK_EXCL, 4096, 8), 0);
  EXPECT_EQ(eci_io_unlock(io, 0, 0, 1), 0);
  EXPECT_EQ(eci_io_close(io, res), 0);
}

/* Whether another process holds a conflicting lock on a file's range. */
bool held_elsewhere(const std::string &file, off_t start, off_t len) {
  // A write lock is probed because it conflicts with shared and exclusive locks alike. F_GETLK
  // skips locks of the calling process, so the holder has to be a child.
  int fd = open(file.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int rc = fcntl(fd, F_GETLK, &fl);
  // Closing any descriptor of a file drops all record locks the calling process has on it, so a
  // caller must not rely on locks of its own on this file afterwards.
  close(fd);
  // The kernel sets l_type to F_UNLCK if nothing is in the way. A file that can't be opened makes
  // fcntl fail and counts as not held.
  return rc == 0 && fl.l_type != F_UNLCK;
}

TEST_F(LockFiles, TwoOpensConflictOnTheDataFile) {
  LockDirSetting unset("");
  std::string path = dir_ / "ws.dat";
  eciio_t *io = eci_io_create(ECI_IODRV_FIO, path.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr);
  // Only the file is needed from here on; parent and child each make an open of their own.
  eci_io_close(io, res_);
  expect_conflicts(res_, path, &par_);
}

TEST_F(LockFiles, TwoOpensConflictOnTheLockFile) {
  LockDirSetting set(locks_.path());
  std::string path = dir_ / "ws.dat";
  eciio_t *io = eci_io_create(ECI_IODRV_FIO, path.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr);
  eci_io_close(io, res_);
  expect_conflicts(res_, path, &par_);

  // The locks lie on the lock file, never on the data file.
  ChildLock child([&] {
    eciio_t *cio = eci_io_open(ECI_IODRV_FIO, path.c_str(), &par_, 0, res_);
    return cio != nullptr ? eci_io_lock(cio, ECI_IO_LOCK_EXCL, 0, 100) : 99;
  });
  ASSERT_EQ(child.result(), 0);
  // The same range is probed on both files, which shows where the lock went: bytes 0 to 99 are
  // taken on the lock file and free on the data file.
  EXPECT_TRUE(held_elsewhere(lock_of(path), 0, 100));
  EXPECT_FALSE(held_elsewhere(path, 0, 100));
}

TEST_F(LockFiles, TwoOpensOfAMemoryWorkspaceConflict) {
  LockDirSetting unset("");
  eciiopar_t par = io_par(ECI_IO_STYPE_MEMORY);
  const char *path = "memws/conflict.dat";
  eciio_t *a = eci_io_create(ECI_IODRV_MIO, path, &par, 0, res_);
  ASSERT_NE(a, nullptr);
  // Both opens live in this one process, unlike in the file cases: the memory driver tells lock
  // holders apart by open, so no child is needed.
  eciio_t *b = eci_io_open(ECI_IODRV_MIO, path, &par, 0, res_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(eci_io_lock(a, ECI_IO_LOCK_EXCL, 0, 100), 0);
  // Bytes 10 to 19 lie inside a's 0 to 99. The same request goes through below once a has let go.
  EXPECT_EQ(eci_io_lock(b, ECI_IO_LOCK_SHARED, 10, 10), 1);
  EXPECT_EQ(eci_io_islock(b, ECI_IO_LOCK_SHARED, 10, 10), 1);
  EXPECT_EQ(eci_io_unlock(a, 0, 100, 1), 0);
  EXPECT_EQ(eci_io_lock(b, ECI_IO_LOCK_SHARED, 10, 10), 0);
  eci_io_close(a, res_);
  eci_io_close(b, res_);
  EXPECT_EQ(eci_io_remove_ext(ECI_IODRV_MIO, path, 0, res_), 0);
}

}  // namespace
