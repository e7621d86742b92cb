// The POSIX file driver's own rules: open flags, record locks held by
// another process, the path tests that clear errno, and what it says of
// a file system's journal.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eci_io.h"
#include "io_test_util.h"

namespace {

const eciiodrv_t &F = eci_g_iodrv_fio;

int dirfd_of(void *stream) { return dirfd((DIR *)stream); }

class PosixIo : public ScratchTest<> {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }
};

TEST_F(PosixIo, OpenFlags) {
  std::string p = path("flags.dat");
  mode_t old = umask(0);
  int64_t fd = F.open(p.c_str(), ECI_IO_O_CREATE, 0, 0, 0);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "permission bits 0 mean 0644";
  ASSERT_EQ(F.write(fd, "hello", 5, 0), 5);
  F.close(fd);

  // Creating an existing file neither fails nor truncates it.
  fd = F.open(p.c_str(), ECI_IO_O_CREATE, 0600, 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(F.size(fd), 5);
  F.close(fd);

  for (int ro : {ECI_IO_O_RDONLY, ECI_IO_O_RDONLY2}) {
    SCOPED_TRACE(ro);
    fd = F.open(p.c_str(), ro, 0, 0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(F.write(fd, "x", 1, 0), -1);
    char c;
    EXPECT_EQ(F.read(fd, &c, 1, 4), 1);
    EXPECT_EQ(c, 'o');
    F.close(fd);
  }
  fd = F.open(p.c_str(), 0, 0, 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(F.write(fd, "J", 1, 0), 1);
  F.close(fd);
  EXPECT_EQ(dir_.get("flags.dat"), "Jello");
}

TEST_F(PosixIo, ShortTransfersAreReturnedAsTheyAre) {
  ASSERT_TRUE(dir_.put("short.dat", "abc"));
  int64_t fd = F.open(path("short.dat").c_str(), 0, 0, 0, 0);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(F.read(fd, buf, sizeof buf, 1), 2);
  EXPECT_EQ(F.read(fd, buf, sizeof buf, 100), 0);
  F.close(fd);
}

TEST_F(PosixIo, LockTypeThreeIsInvalid) {
  int64_t fd = F.open(path("l.dat").c_str(), ECI_IO_O_CREATE, 0, 0, 0);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(F.lock(fd, 3, 0, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  F.close(fd);
}

TEST_F(PosixIo, LockHeldByAnotherProcessConflicts) {
  std::string p = path("shared.dat");
  int64_t fd = F.open(p.c_str(), ECI_IO_O_CREATE, 0, 0, 0);
  ASSERT_GE(fd, 0);
  {
    ChildLock child([&] {
      int64_t cfd = F.open(p.c_str(), 0, 0, 0, 0);
      return cfd >= 0 ? F.lock(cfd, ECI_IO_LOCK_EXCL, 100, 10) : 99;
    });
    ASSERT_EQ(child.result(), 0);
    expect_lock_steps(fd, {
        {"shared over the held range", F.lock, ECI_IO_LOCK_SHARED, 105, 1, 1},
        {"exclusive overlapping it", F.lock, ECI_IO_LOCK_EXCL, 90, 20, 1},
        {"test overlapping it", F.islock, ECI_IO_LOCK_SHARED, 109, 5, 1},
        {"next to it", F.lock, ECI_IO_LOCK_EXCL, 110, 10, 0},
        {"test elsewhere", F.islock, ECI_IO_LOCK_EXCL, 0, 100, 0},
    });
  }
  EXPECT_EQ(F.lock(fd, ECI_IO_LOCK_EXCL, 100, 10), 0) << "free once the holder is gone";
  EXPECT_EQ(F.unlock(fd, 0, 0), 0);
  F.close(fd);
}

TEST_F(PosixIo, PathTestsClearErrno) {
  std::string missing = path("none");
  errno = EIO;
  EXPECT_EQ(F.exist(missing.c_str()), 0);
  EXPECT_EQ(errno, 0);
  errno = EIO;
  EXPECT_EQ(F.isdir(missing.c_str()), 0);
  EXPECT_EQ(errno, 0);

  eciiofinfo_t info;
  memset(&info, 0x5a, sizeof info);
  errno = EIO;
  EXPECT_EQ(F.isfile(missing.c_str(), &info), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(info.fi_errno, ENOENT);
}

TEST_F(PosixIo, IsfileFillsTheRecord) {
  ASSERT_TRUE(dir_.put("info.dat", "12345"));
  ASSERT_TRUE(dir_.mkdir("sub"));
  eciiofinfo_t info{};
  EXPECT_EQ(F.isfile(path("info.dat").c_str(), &info), 1);
  EXPECT_EQ(info.fi_size, 5);
  EXPECT_EQ(info.fi_errno, 0);
  EXPECT_TRUE(S_ISREG((mode_t)info.fi_mode));
  EXPECT_GT(info.fi_mtime, 0);
  EXPECT_EQ(F.isfile(path("sub").c_str(), nullptr), 0);
  EXPECT_EQ(F.isdir(path("sub").c_str()), 1);
  EXPECT_EQ(F.isdir(path("info.dat").c_str()), 0);
}

TEST_F(PosixIo, ReaddirListsEveryEntryAndCutsNames) {
  ASSERT_TRUE(dir_.put("alpha"));
  ASSERT_TRUE(dir_.put("a-rather-long-name"));
  void *d = F.opendir(dir_.path().c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  char buf[8];
  int rc;
  while ((rc = F.readdir(d, buf, sizeof buf)) == 1) names.insert(buf);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(F.closedir(d), 0);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "alpha", "a-rathe"}));
}


// The mount table's type for path: the entry with the longest mount point
// that holds it.
std::string mount_type(const std::string &path) {
  FILE *f = fopen("/proc/self/mounts", "re");
  if (f == nullptr) return "";
  char dev[512], at[1024], type[64];
  std::string best_at, best_type;
  while (fscanf(f, "%511s %1023s %63s %*[^\n]", dev, at, type) == 3) {
    std::string a = at;
    bool holds = a == "/" || path == a || path.rfind(a + "/", 0) == 0;
    if (holds && a.size() >= best_at.size()) best_at = a, best_type = type;
  }
  fclose(f);
  return best_type;
}

// The writer of data files trusts journalled to say that a flush of a file
// commits every name made before it: only ext3, ext4 and XFS say so, as
// the mount table names them; tmpfs (no journal) does not. writeback puts
// a file's bytes on the device without failing on a plain file.
TEST_F(PosixIo, JournalledAsTheMountTableSaysAndWriteback) {
  std::vector<std::string> dirs = {dir_.path()};
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back("/dev/shm");
  for (const std::string &d : dirs) {
    char real[PATH_MAX];
    ASSERT_NE(realpath(d.c_str(), real), nullptr) << d;
    const std::string type = mount_type(real);
    SCOPED_TRACE(d + " (" + type + ")");
    int64_t fd = F.open(d.c_str(), ECI_IO_O_RDONLY, 0, 0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(F.journalled(fd), type == "ext4" || type == "ext3" || type == "xfs" ? 1 : 0);
    F.close(fd);
  }

  int64_t fd = F.open(path("wb.dat").c_str(), ECI_IO_O_CREATE, 0, 0, 0);
  ASSERT_GE(fd, 0);
  std::string bytes(100000, 'x');
  ASSERT_EQ(F.write(fd, bytes.data(), (int64_t)bytes.size(), 0), (int64_t)bytes.size());
  EXPECT_EQ(F.writeback(fd), 0);
  F.close(fd);
  EXPECT_EQ(dir_.get("wb.dat"), bytes);
  EXPECT_EQ(F.writeback(-1), -1);
}

// A thread reads a descriptor whose opening and closing the thread sanitizer
// does not see (as it does not see those of a library it is told to ignore,
// whose sockets OpenSSL reads), and the driver then opens the same number.
// Every way the driver makes a descriptor must be one the sanitizer sees, or
// the driver's close of it is reported as racing with that old read. Nothing
// orders the two threads for the sanitizer until the join at the end: the
// flag is relaxed.
TEST_F(PosixIo, EveryOpenIsOneTheThreadSanitizerSees) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only the thread sanitizer keeps a record per descriptor";
#endif
  ASSERT_TRUE(dir_.put("in-dir.dat", "x"));
  int64_t dirfd = F.open(dir_.path().c_str(), ECI_IO_O_RDONLY, 0, 0, 0);
  ASSERT_GE(dirfd, 0);
  const std::string file = path("in-dir.dat");
  struct Case {
    const char *what;
    std::function<int64_t(void **)> open;  // the descriptor; a directory stream in *dir
  };
  const Case cases[] = {
      {"path", [&](void **) { return F.open(file.c_str(), 0, 0, 0, 0); }},
      {"path, read-only", [&](void **) { return F.open(file.c_str(), ECI_IO_O_RDONLY, 0, 0, 0); }},
      {"name in a directory", [&](void **) { return F.openat(dirfd, "in-dir.dat", 0, 0); }},
      {"new name in a directory", [&](void **) { return F.openat(dirfd, "new.dat", ECI_IO_O_CREATE, 0); }},
      {"directory stream",
       [&](void **d) {
         *d = F.opendir(dir_.path().c_str());
         return *d != nullptr ? (int64_t)dirfd_of(*d) : -1;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> unseen{-1};
    std::thread reader([&] {
      int fd = (int)syscall(SYS_openat, AT_FDCWD, "/dev/zero", O_RDONLY | O_CLOEXEC);
      char byte;
      if (fd >= 0 && read(fd, &byte, 1) != 1) fd = -2;
      syscall(SYS_close, fd);
      unseen.store(fd, std::memory_order_relaxed);
    });
    while (unseen.load(std::memory_order_relaxed) == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    void *dir = nullptr;
    int64_t fd = c.open(&dir);
    EXPECT_EQ(fd, unseen.load(std::memory_order_relaxed)) << "the lowest free number is taken again";
    if (dir != nullptr) {
      EXPECT_EQ(F.closedir(dir), 0);
    } else if (fd >= 0) {
      EXPECT_EQ(F.close(fd), 0);
    }
    reader.join();
  }
  F.close(dirfd);
}

}  // namespace
