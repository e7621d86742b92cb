// The memory driver's own rules: growth of the block array, reads past the
// end, the truncation rules, its lock entries and its errors.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_io.h"
#include "io_test_util.h"
#include "memdrv_probe.h"

namespace {

// The tests drive the in-memory file driver through its function table M, on a file the fixture
// creates empty before each test and removes after it, so no test starts with another's blocks.
// Failing calls return -1 and leave their reason in the shared eci error state; failed_with reads
// and clears it, so each expected failure is checked before the next one is provoked. Offsets and
// sizes are in bytes, while storage moves in whole blocks of kMemBlk. Allocation failures are
// forced with a MemdrvProbe held in an inner scope.
constexpr int kMemBlk = 4096;
const eciiodrv_t &M = eci_g_iodrv_mio;

class MemIo : public ::testing::Test {
 protected:
  void SetUp() override {
    eci_error_clear_all();
    fd_ = M.open(kName, ECI_IO_O_CREATE, 0, 0, kMemBlk);
    // A descriptor must be above 0, because the driver refuses 0 as a null descriptor.
    ASSERT_GT(fd_, 0) << eci_error_msg();
  }
  void TearDown() override {
    // The test that calls M.end() leaves no file behind, and removing a missing one would fail
    // with ECI_MIO_E_NOFILE.
    if (M.exist(kName)) M.remove(kName);
    eci_error_clear_all();
  }

  int64_t write_block(int64_t b, char fill) {
    std::vector<char> data(kMemBlk, fill);
    return M.write(fd_, data.data(), kMemBlk, b * kMemBlk);
  }
  /* The code a failing call recorded as the cause. */
  static int failed_with() {
    // The code is read before the clear, which would wipe it; clearing also keeps an old code from
    // satisfying a later check.
    int c = eci_error_code();
    eci_error_clear_all();
    return c;
  }

  static constexpr const char *kName = "memio-test.dat";
  int64_t fd_ = -1;
};

TEST_F(MemIo, FarBlockGrowsTheArrayAndLeavesAHole) {
  ASSERT_EQ(write_block(300, 'q'), kMemBlk) << eci_error_msg();
  // The size follows the highest block written, not the number stored: block 300 alone gives 301 *
  // 4096 = 1232896 bytes.
  EXPECT_EQ(M.size(fd_), 301LL * kMemBlk);
  std::vector<char> got(kMemBlk);
  ASSERT_EQ(M.read(fd_, got.data(), kMemBlk, 300LL * kMemBlk), kMemBlk);
  EXPECT_EQ(got, std::vector<char>(kMemBlk, 'q'));

  // Block 299 lies below the size but was never written, so reading it is an error and not a block
  // of zeros.
  EXPECT_EQ(M.read(fd_, got.data(), kMemBlk, 299LL * kMemBlk), -1);
  EXPECT_EQ(failed_with(), ECI_MIO_E_NOBLOCK);
}

TEST_F(MemIo, ReadsAtAndPastTheSize) {
  ASSERT_EQ(write_block(0, 'a'), kMemBlk);
  ASSERT_EQ(write_block(1, 'b'), kMemBlk);
  std::vector<char> got(kMemBlk);
  // Two blocks make the size 8192. Offset 8192 counts as a missing block, 12288 is beyond the end,
  // and 4112 and -4096 are refused as arguments.
  struct {
    const char *what;
    int64_t off;
    int code;
  } cases[] = {
      {"at the size: no such block", 2LL * kMemBlk, ECI_MIO_E_NOBLOCK},
      {"above the size", 3LL * kMemBlk, ECI_MIO_E_BEYOND},
      {"inside a block", kMemBlk + 16, ECI_MIO_E_ARG},
      {"negative", -kMemBlk, ECI_MIO_E_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(M.read(fd_, got.data(), kMemBlk, c.off), -1);
    EXPECT_EQ(failed_with(), c.code);
  }
}

TEST_F(MemIo, TransfersNeverTouchMoreThanTheCallersBytes) {
  // A short write takes only the bytes given; the rest of a new block is
  // zero, never leftover heap contents.
  const char head[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(M.write(fd_, head, sizeof head, 0), (int64_t)sizeof head);
  EXPECT_EQ(M.size(fd_), kMemBlk);
  // Filled with 'x' so that the zeros expected after the ten bytes can only come from the read.
  std::vector<char> got(kMemBlk, 'x');
  ASSERT_EQ(M.read(fd_, got.data(), kMemBlk, 0), kMemBlk);
  EXPECT_EQ(memcmp(got.data(), head, sizeof head), 0);
  EXPECT_EQ(std::vector<char>(got.begin() + sizeof head, got.end()),
            std::vector<char>(kMemBlk - sizeof head, 0));

  // A short read fills only the bytes asked for.
  char small[4] = {'-', '-', '-', '-'};
  ASSERT_EQ(M.read(fd_, small, 3, 0), 3);
  // Comparing four bytes includes the '-' that a three-byte read must leave alone.
  EXPECT_EQ(memcmp(small, "012-", 4), 0);

  // A write past one block still moves exactly one block.
  std::vector<char> two(2 * kMemBlk, 'w');
  // The return value is 4096 for 8192 bytes asked, so a caller with more than one block must loop
  // on it.
  EXPECT_EQ(M.write(fd_, two.data(), 2 * kMemBlk, kMemBlk), kMemBlk);
  EXPECT_EQ(M.size(fd_), 2 * kMemBlk);
}

TEST_F(MemIo, WriteOffsetsMustBeBlockAligned) {
  std::vector<char> data(kMemBlk, 'u');
  EXPECT_EQ(M.write(fd_, data.data(), kMemBlk, 100), -1);
  EXPECT_EQ(failed_with(), ECI_MIO_E_ARG);
  // The refused write must not have added a block.
  EXPECT_EQ(M.size(fd_), 0);
}

TEST_F(MemIo, DirectWriteEntryIsTheDriversWrite) {
  std::vector<char> data(kMemBlk, 'd');
  ASSERT_EQ(eci_io_drv_mio_write(fd_, data.data(), kMemBlk, 2LL * kMemBlk), kMemBlk);
  std::vector<char> got(kMemBlk);
  ASSERT_EQ(M.read(fd_, got.data(), kMemBlk, 2LL * kMemBlk), kMemBlk);
  EXPECT_EQ(got, data);
}

TEST_F(MemIo, TruncationRules) {
  // An empty file is given whole, zeroed blocks.
  ASSERT_EQ(M.truncate(fd_, 3LL * kMemBlk + 100), 0);
  // The length is rounded down to whole blocks: 12388 becomes 12288.
  EXPECT_EQ(M.size(fd_), 3LL * kMemBlk);
  std::vector<char> got(kMemBlk, 'x');
  ASSERT_EQ(M.read(fd_, got.data(), kMemBlk, 2LL * kMemBlk), kMemBlk);
  EXPECT_EQ(got, std::vector<char>(kMemBlk, 0));

  // A file with data is never cut to a middle length.
  EXPECT_EQ(M.truncate(fd_, kMemBlk), -1);
  EXPECT_EQ(failed_with(), ECI_MIO_E_TRUNCATE);
  EXPECT_EQ(M.size(fd_), 3LL * kMemBlk);

  // Truncating to 0 drops every block (their memory is kept for reuse).
  ASSERT_EQ(M.truncate(fd_, 0), 0);
  EXPECT_EQ(M.size(fd_), 0);
  EXPECT_EQ(M.read(fd_, got.data(), kMemBlk, 0), -1);
  EXPECT_EQ(failed_with(), ECI_MIO_E_NOBLOCK);
  EXPECT_EQ(M.truncate(fd_, 0), 0);
}

TEST_F(MemIo, AnEmptiedFileKeepsItsBlocksForItsNextWrites) {
  for (int b = 0; b < 4; b++) ASSERT_EQ(write_block(b, 'z'), kMemBlk);
  ASSERT_EQ(M.truncate(fd_, 0), 0);
  {
    MemdrvProbe probe;
    // The first allocation is made to fail, so the write can succeed only with memory kept by the
    // truncation.
    probe.fail_call(1);
    ASSERT_EQ(write_block(2, 'n'), kMemBlk) << "a kept block serves the write: " << eci_error_msg();
  }
  std::vector<char> got(kMemBlk);
  EXPECT_EQ(M.read(fd_, got.data(), kMemBlk, 0), -1) << "no old block shows through a hole";
  EXPECT_EQ(failed_with(), ECI_MIO_E_NOBLOCK);
  ASSERT_EQ(M.read(fd_, got.data(), kMemBlk, 2LL * kMemBlk), kMemBlk);
  EXPECT_EQ(got, std::vector<char>(kMemBlk, 'n'));
  ASSERT_EQ(M.truncate(fd_, 0), 0);
  {
    MemdrvProbe probe;
    probe.fail_call(1);
    // Three blocks are needed and four were kept, so this too must manage without an allocation.
    // The kept memory last held 'z' and 'n', which makes the zeros read below proof of clearing.
    ASSERT_EQ(M.truncate(fd_, 3LL * kMemBlk), 0) << eci_error_msg();
  }
  for (int b = 0; b < 3; b++) {
    ASSERT_EQ(M.read(fd_, got.data(), kMemBlk, (int64_t)b * kMemBlk), kMemBlk);
    EXPECT_EQ(got, std::vector<char>(kMemBlk, 0)) << "a kept block comes back zeroed";
  }
}

TEST_F(MemIo, LockEntries) {
  int64_t other = M.open(kName, 0, 0, 0, kMemBlk);
  // Opening an existing file again yields the same descriptor, so the lock steps below all act on
  // one list of entries.
  ASSERT_EQ(other, fd_);
  // The last column is the expected return, 1 meaning a conflict, and the rows depend on their
  // order. A shared request conflicts when it lies wholly inside the exclusive [100, 200), as
  // [120, 130) does; [150, 250) reaches out and is granted. After that [160, 170) is granted too,
  // although the exclusive entries still cover it.
  expect_lock_steps(other, {
      {"exclusive", M.lock, ECI_IO_LOCK_EXCL, 100, 100, 0},
      {"second exclusive on the same range", M.lock, ECI_IO_LOCK_EXCL, 100, 100, 0},
      {"shared inside the exclusive range", M.lock, ECI_IO_LOCK_SHARED, 120, 10, 1},
      {"test shared inside it", M.islock, ECI_IO_LOCK_SHARED, 150, 50, 1},
      {"test exclusive inside it", M.islock, ECI_IO_LOCK_EXCL, 150, 50, 0},
      {"shared reaching past it", M.lock, ECI_IO_LOCK_SHARED, 150, 100, 0},
      {"shared inside the new shared entry", M.lock, ECI_IO_LOCK_SHARED, 160, 10, 0},
      {"test shared elsewhere", M.islock, ECI_IO_LOCK_SHARED, 1000, 10, 0},
  });
  // Unlocking [100, 200) takes both exclusive entries but not the shared
  // one reaching to 250.
  ASSERT_EQ(M.unlock(fd_, 100, 100), 0);
  EXPECT_EQ(M.islock(fd_, ECI_IO_LOCK_SHARED, 120, 10), 0);
  ASSERT_EQ(M.lock(fd_, ECI_IO_LOCK_EXCL, 0, 10), 0);
  EXPECT_EQ(M.islock(fd_, ECI_IO_LOCK_SHARED, 0, 10), 1);
  // Offset 0 with length 0 is not an empty range: it releases the entry on [0, 10).
  ASSERT_EQ(M.unlock(fd_, 0, 0), 0);
  EXPECT_EQ(M.islock(fd_, ECI_IO_LOCK_SHARED, 0, 10), 0);
}

TEST_F(MemIo, OpenAndRemoveErrors) {
  struct {
    const char *what;
    // A plain function pointer suffices because the lambdas capture nothing; kName is a static
    // constant they can use directly.
    int64_t (*call)();
    int code;
  } cases[] = {
      {"create existing", [] { return M.open(kName, ECI_IO_O_CREATE, 0, 0, kMemBlk); },
       ECI_MIO_E_EXISTS},
      {"open missing", [] { return M.open("memio-none", 0, 0, 0, kMemBlk); }, ECI_MIO_E_NOFILE},
      {"empty path", [] { return M.open("", ECI_IO_O_CREATE, 0, 0, kMemBlk); }, ECI_MIO_E_ARG},
      {"no block length", [] { return M.open("memio-x", ECI_IO_O_CREATE, 0, 0, 0); },
       ECI_MIO_E_ARG},
      {"remove missing", [] { return (int64_t)M.remove("memio-none"); }, ECI_MIO_E_NOFILE},
      {"remove empty path", [] { return (int64_t)M.remove(""); }, ECI_MIO_E_ARG},
      {"null descriptor", [] { return M.size(0); }, ECI_MIO_E_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(failed_with(), c.code);
  }
}

TEST_F(MemIo, CloseKeepsTheFileAndEndDropsAll) {
  ASSERT_EQ(write_block(0, 'k'), kMemBlk);
  ASSERT_EQ(M.close(fd_), 0);
  EXPECT_EQ(M.exist(kName), 1);
  int64_t again = M.open(kName, 0, 0, 0, kMemBlk);
  ASSERT_EQ(again, fd_);
  EXPECT_EQ(M.size(again), kMemBlk);

  ASSERT_EQ(M.end(), 0);
  EXPECT_EQ(M.exist(kName), 0);
  // The driver is started again here so that later tests in the process can open files.
  ASSERT_EQ(M.init(), 0);
}

TEST_F(MemIo, PathOperationsAreHarmlessNoOps) {
  char out[PATH_MAX];
  ASSERT_EQ(M.realpath("ws/a.dat", out), 0);
  EXPECT_STREQ(out, "MEM:ws/a.dat");
  // Rename reports success yet changes no name, so TearDown still finds the file under kName.
  EXPECT_EQ(M.rename(kName, "memio-renamed"), 0);
  EXPECT_EQ(M.exist(kName), 1);
  EXPECT_EQ(M.exist("memio-renamed"), 0);
  EXPECT_EQ(M.isdir(kName), 0);
  EXPECT_EQ(M.isfile(kName, nullptr), 0);
  EXPECT_EQ(M.mkdir("d", 0755), 0);
  EXPECT_EQ(M.opendir("d"), nullptr);
}

TEST_F(MemIo, BlockThatCannotBeAllocatedIsAWriteError) {
  std::vector<char> data(kMemBlk, 'm');
  {
    MemdrvProbe probe;
    probe.fail_call(1);
    EXPECT_EQ(M.write(fd_, data.data(), kMemBlk, 0), -1);
  }
  // Two codes are recorded: the driver's own is the last, the allocation failure beneath it is the
  // cause. The last must be read first, since failed_with clears both.
  EXPECT_EQ(eci_error_last_code(), ECI_MIO_E_WRITE);
  EXPECT_EQ(failed_with(), ECI_IO_E_MEMORY);
  EXPECT_EQ(M.size(fd_), 0);
  // The same write succeeds afterwards, so the failure left the file usable.
  EXPECT_EQ(M.write(fd_, data.data(), kMemBlk, 0), kMemBlk);
}

}  // namespace
