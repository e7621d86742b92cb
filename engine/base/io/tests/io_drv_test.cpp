// The two I/O drivers through their common table: every case here runs
// against the POSIX file driver and the memory driver alike, on the
// operations whose results the two share.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_io.h"
#include "scratch_dir.h"

namespace {

// Buffer length and offset unit of every case here: block b starts at b * kBlk, so block 2 covers
// bytes 8192 to 12287.
constexpr int kBlk = 4096;

// One driver under test. The label also ends the generated test name, so it may hold only letters,
// digits and underscores.
struct DrvCase {
  const char *label;
  const eciiodrv_t *drv;
};

// gtest finds this by argument-dependent lookup; without it a failing case would show the raw
// bytes of the struct in place of the label.
void PrintTo(const DrvCase &c, std::ostream *os) { *os << c.label; }

// Runs a case against the driver table in its parameter. Cases take their file names from path(),
// which records them in made_, and TearDown() removes those that still exist. A file made under
// any other name would stay behind in the memory driver.
class Driver : public ScratchTest<::testing::TestWithParam<DrvCase>> {
 protected:
  void TearDown() override {
    // Memory files outlive their descriptors; drop the ones a case made.
    for (const auto &p : made_)
      if (d()->exist(p.c_str())) d()->remove(p.c_str());
    // The base class comes last, since the loop above still works on paths below dir_.
    ScratchTest::TearDown();
  }

  const eciiodrv_t *d() const { return GetParam().drv; }
  // Records the name before any file exists. That is harmless for cases that never create it,
  // because TearDown() asks exist() first.
  std::string path(const std::string &name) {
    std::string p = dir_ / name;
    made_.push_back(p);
    return p;
  }
  // Returns a descriptor, or a negative value on failure. Closing it is up to the case.
  int64_t create(const std::string &p) { return d()->open(p.c_str(), ECI_IO_O_CREATE, 0, 0, kBlk); }
  // Opens without the create flag, so the file has to exist; on a missing one the result is
  // negative.
  int64_t open_rw(const std::string &p) { return d()->open(p.c_str(), 0, 0, 0, kBlk); }

  static std::vector<char> block(char fill) { return std::vector<char>(kBlk, fill); }

  std::vector<std::string> made_;
};

TEST_P(Driver, TableHasEverySlot) {
  const eciiodrv_t *t = d();
  // Casting the function pointers to one type lets a single loop check them all. A slot newly
  // added to eciiodrv_t is covered only once it is listed here too.
  const void *slots[] = {
      (const void *)t->name,     (const void *)t->init,     (const void *)t->end,
      (const void *)t->remove,   (const void *)t->open,     (const void *)t->close,
      (const void *)t->read,     (const void *)t->write,    (const void *)t->exist,
      (const void *)t->size,     (const void *)t->sync,     (const void *)t->truncate,
      (const void *)t->lock,     (const void *)t->unlock,   (const void *)t->islock,
      (const void *)t->mkdir,    (const void *)t->rename,   (const void *)t->realpath,
      (const void *)t->isdir,    (const void *)t->isfile,   (const void *)t->opendir,
      (const void *)t->closedir, (const void *)t->readdir,  (const void *)t->rmdir,
      (const void *)t->fdatasync, (const void *)t->mapf,    (const void *)t->unmapf,
      (const void *)t->syncmapf,
  };
  for (const void *s : slots) EXPECT_NE(s, nullptr);
  // A driver's id must be its index in the global table, because callers pick a driver by that
  // index.
  EXPECT_EQ(eci_g_iodrv_tbl[t->id], t);
}

TEST_P(Driver, BlocksSurviveCloseAndReopen) {
  std::string p = path("blocks.dat");
  int64_t fd = create(p);
  ASSERT_GE(fd, 0) << eci_error_msg();
  // Writes 'a' at 0, 'b' at 4096 and 'c' at 8192, which makes the size 12288.
  for (int b = 0; b < 3; ++b) {
    auto data = block((char)('a' + b));
    ASSERT_EQ(d()->write(fd, data.data(), kBlk, (int64_t)b * kBlk), kBlk);
  }
  EXPECT_EQ(d()->size(fd), 3 * kBlk);
  EXPECT_EQ(d()->sync(fd), 0);
  EXPECT_EQ(d()->fdatasync(fd), 0);
  ASSERT_EQ(d()->close(fd), 0);

  EXPECT_EQ(d()->exist(p.c_str()), 1);
  fd = open_rw(p);
  ASSERT_GE(fd, 0) << eci_error_msg();
  std::vector<char> got(kBlk);
  // The order differs from the one written, so a driver that followed a running position instead
  // of the given offset would return the wrong block.
  for (int b : {2, 0, 1}) {
    ASSERT_EQ(d()->read(fd, got.data(), kBlk, (int64_t)b * kBlk), kBlk);
    EXPECT_EQ(got, block((char)('a' + b))) << "block " << b;
  }
  // Overwriting a block in place keeps the size.
  auto z = block('z');
  // The last two arguments are length and offset, both 4096 here: this is block 1, in the middle
  // of the file.
  ASSERT_EQ(d()->write(fd, z.data(), kBlk, kBlk), kBlk);
  ASSERT_EQ(d()->read(fd, got.data(), kBlk, kBlk), kBlk);
  EXPECT_EQ(got, z);
  EXPECT_EQ(d()->size(fd), 3 * kBlk);
  EXPECT_EQ(d()->close(fd), 0);
}

TEST_P(Driver, MissingFilesAreReportedNotMade) {
  std::string p = path("missing.dat");
  EXPECT_EQ(d()->exist(p.c_str()), 0);
  EXPECT_LT(open_rw(p), 0);
  // Asked a second time because the failed open in between must not have created the file as a
  // side effect.
  EXPECT_EQ(d()->exist(p.c_str()), 0);
  EXPECT_LT(d()->remove(p.c_str()), 0);
}

TEST_P(Driver, RemovedFileIsGone) {
  std::string p = path("gone.dat");
  int64_t fd = create(p);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(d()->close(fd), 0);
  EXPECT_EQ(d()->remove(p.c_str()), 0);
  EXPECT_EQ(d()->exist(p.c_str()), 0);
  EXPECT_LT(open_rw(p), 0);
}

TEST_P(Driver, TruncateToZeroEmptiesTheFile) {
  int64_t fd = create(path("trunc.dat"));
  ASSERT_GE(fd, 0);
  auto data = block('x');
  ASSERT_EQ(d()->write(fd, data.data(), kBlk, 0), kBlk);
  ASSERT_EQ(d()->write(fd, data.data(), kBlk, kBlk), kBlk);
  EXPECT_EQ(d()->truncate(fd, 0), 0);
  EXPECT_EQ(d()->size(fd), 0);
  // The emptied file takes blocks again from the start.
  ASSERT_EQ(d()->write(fd, data.data(), kBlk, 0), kBlk);
  EXPECT_EQ(d()->size(fd), kBlk);
  d()->close(fd);
}

TEST_P(Driver, OwnLocksNeverConflictWithThemselves) {
  int64_t fd = create(path("locks.dat"));
  ASSERT_GE(fd, 0);
  // The locks pile up, as none is released inside the loop: bytes 0-99 shared, 10-29 shared within
  // them, then 200-249 exclusive twice.
  struct {
    const char *what;
    int type;
    int64_t start, len;
  } steps[] = {
      {"shared", ECI_IO_LOCK_SHARED, 0, 100},
      {"shared again", ECI_IO_LOCK_SHARED, 10, 20},
      {"exclusive elsewhere", ECI_IO_LOCK_EXCL, 200, 50},
      {"exclusive again", ECI_IO_LOCK_EXCL, 200, 50},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(d()->lock(fd, s.type, s.start, s.len), 0);
    // Asks about an exclusive lock even where only a shared one is held. The answer 0 means nobody
    // else is in the way; the caller's own locks do not count.
    EXPECT_EQ(d()->islock(fd, ECI_IO_LOCK_EXCL, s.start, s.len), 0);
  }
  // Two calls are enough for four locks: 10-29 lies inside 0-99, and the two exclusive locks cover
  // the same range.
  EXPECT_EQ(d()->unlock(fd, 0, 100), 0);
  EXPECT_EQ(d()->unlock(fd, 200, 50), 0);
  d()->close(fd);
}

TEST_P(Driver, UnknownLockTypeFails) {
  int64_t fd = create(path("locktype.dat"));
  ASSERT_GE(fd, 0);
  // Both calls must answer -1 here, which keeps a bad type apart from 1, the answer for a range
  // locked by someone else.
  for (int type : {0, 3, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(d()->lock(fd, type, 0, 10), -1);
    EXPECT_EQ(d()->islock(fd, type, 0, 10), -1);
  }
  d()->close(fd);
}

TEST_P(Driver, RealpathNamesTheFile) {
  std::string p = path("real.dat");
  int64_t fd = create(p);
  ASSERT_GE(fd, 0);
  d()->close(fd);
  char out[PATH_MAX];
  ASSERT_EQ(d()->realpath(p.c_str(), out), 0);
  std::string got(out);
  // Only the tail is compared, because the drivers put different things in front: the POSIX one
  // resolves the directory, the memory one adds a prefix of its own.
  EXPECT_EQ(got.substr(got.size() - strlen("/real.dat")), "/real.dat");
}

// Each TEST_P above runs once per value, under names such as
// Drivers/Driver.RemovedFileIsGone/posix.
INSTANTIATE_TEST_SUITE_P(Drivers, Driver,
                         ::testing::Values(DrvCase{"posix", &eci_g_iodrv_fio},
                                           DrvCase{"memory", &eci_g_iodrv_mio}),
                         [](const ::testing::TestParamInfo<DrvCase> &i) {
                           return std::string(i.param.label);
                         });

}  // namespace
