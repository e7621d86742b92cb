// Mapped files: growth in whole steps, the maximum length, the open flags
// and picking up a size changed by someone else.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "drv_test_util.h"
#include "eci_error.h"
#include "eci_io.h"
#include "io_test_util.h"

namespace {

// Exactly 16 steps of 16384, so growing to the maximum ends on a step boundary.
constexpr int32_t kMax = 262144;
// Lengths are rounded up to a multiple of this: 100 bytes map 16384, and 20000 bytes map 32768.
constexpr int32_t kStep = 16384;

class MapFile : public IoScratchTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(IoScratchTest::SetUp());
    path_ = dir_ / "ws.map";
  }
  // Returns nullptr on failure. A mapping that is returned has to be closed by the case with
  // eci_io_mapf_close().
  eciiomapf_t *open(int flags) {
    return eci_io_mapf_open_or_create(ECI_IODRV_FIO, path_.c_str(), kMax, kStep, flags, res_);
  }
  // Asks the file system directly, so that mf_maplen is checked against something the mapping code
  // does not report itself. The result is -1 if the file is missing.
  int64_t file_size() const {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
  }
  // Scans from the given offset to the end of the mapping. With from equal to mf_maplen there is
  // nothing to scan and the result is true, as for an image of kMax bytes.
  static bool zero_from(const eciiomapf_t *mf, int32_t from) {
    const char *p = (const char *)mf->mf_addr;
    for (int32_t i = from; i < mf->mf_maplen; ++i)
      if (p[i] != 0) return false;
    return true;
  }

  std::string path_;
};

TEST_F(MapFile, GrowsInWholeSteps) {
  eciiomapf_t *mf = open(ECI_IO_MAPF_RDWR);
  ASSERT_NE(mf, nullptr) << eci_error_msg();
  // A new file has length 0, and mmap refuses an empty range, so there is no address until the
  // first write.
  EXPECT_EQ(mf->mf_maplen, 0);
  EXPECT_EQ(mf->mf_addr, nullptr);

  // The cases build on one another, as all of them write to the same mapping.
  struct {
    int32_t len;
    char fill;
    int32_t mapped;
  } steps[] = {
      {100, 'a', kStep},
      {20000, 'b', 2 * kStep},
      {50, 'c', 2 * kStep},  // a smaller image never shrinks the file
      {kMax, 'd', kMax},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.len);
    std::vector<char> data((size_t)s.len, s.fill);
    ASSERT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, data.data(), s.len, res_), 0) << eci_error_msg();
    EXPECT_EQ(mf->mf_maplen, s.mapped);
    EXPECT_EQ(file_size(), s.mapped);
    EXPECT_EQ(memcmp(mf->mf_addr, data.data(), (size_t)s.len), 0);
    // Matters most for the third step: 50 bytes of 'c' follow 20000 of 'b', so the write has to
    // clear the old image behind its own and not just copy over the start.
    EXPECT_TRUE(zero_from(mf, s.len)) << "the rest of the mapping is zero";
  }
  EXPECT_EQ(eci_io_mapf_close(ECI_IODRV_FIO, mf, res_), 0);
  // What was written through the mapping is in the file.
  EXPECT_EQ(dir_.get("ws.map"), std::string(kMax, 'd'));
}

TEST_F(MapFile, WritePastTheMaximumFailsAndKeepsTheMapping) {
  eciiomapf_t *mf = open(ECI_IO_MAPF_RDWR);
  ASSERT_NE(mf, nullptr);
  std::vector<char> data(100, 'k');
  ASSERT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, data.data(), 100, res_), 0);
  // Kept to show that the refused write doesn't even remap: the address must be the same
  // afterwards, not only the contents.
  void *addr = mf->mf_addr;
  // One byte over the maximum, the smallest length that must be refused.
  std::vector<char> big((size_t)kMax + 1, 'x');
  EXPECT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, big.data(), kMax + 1, res_), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_MAPF_SIZE);
  EXPECT_EQ(mf->mf_addr, addr);
  EXPECT_EQ(mf->mf_maplen, kStep);
  EXPECT_EQ(memcmp(mf->mf_addr, data.data(), 100), 0);
  EXPECT_EQ(file_size(), kStep);
  eci_io_mapf_close(ECI_IODRV_FIO, mf, res_);
}

// A growth that fails, in the file or in the new mapping, leaves the image
// written before mapped and readable, and a later growth still goes through.
TEST_F(MapFile, FailedGrowthKeepsTheImageMapped) {
  // Each breaker replaces one slot of the driver table, so that growth fails at a different stage.
  struct Case {
    const char *name;
    std::function<void(eciiodrv_t &)> breaker;
  } cases[] = {
      {"file not extended",
       [](eciiodrv_t &d) { d.write = [](int64_t, const void *, int64_t, int64_t) -> int64_t { return -1; }; }},
      {"grown file not mapped",
       [](eciiodrv_t &d) {
         // Only lengths above one step fail. Mapping the old 16384 bytes again still reaches the
         // real driver, so an implementation that unmaps before it grows is able to restore the
         // earlier image.
         d.mapf = [](eciiomapf_t *mf) { return mf->mf_maplen > kStep ? -1 : eci_g_iodrv_fio.mapf(mf); };
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every round starts without a file. What the round before left is two steps long and would be
    // mapped at that size right at the open.
    std::remove(path_.c_str());
    eciiomapf_t *mf = open(ECI_IO_MAPF_RDWR);
    ASSERT_NE(mf, nullptr) << eci_error_msg();
    std::vector<char> data(100, 'k');
    ASSERT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, data.data(), 100, res_), 0);
    // 16385 bytes no longer fit in one step, so this write has to grow the file to 32768.
    std::vector<char> big((size_t)kStep + 1, 'x');
    {
      // The fault lasts for this block only; the same write is repeated further down with the
      // driver intact.
      BrokenDriver drv(c.breaker);
      EXPECT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, big.data(), kStep + 1, res_), -1);
    }
    // Fatal, because the comparison below would otherwise read through a null pointer.
    ASSERT_NE(mf->mf_addr, nullptr);
    // Only the mapping is compared here. The file itself may already be longer, since in the
    // second case it is extended before the mapping fails.
    EXPECT_EQ(mf->mf_maplen, kStep);
    EXPECT_EQ(memcmp(mf->mf_addr, data.data(), 100), 0);
    ASSERT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, big.data(), kStep + 1, res_), 0) << eci_error_msg();
    EXPECT_EQ(mf->mf_maplen, 2 * kStep);
    EXPECT_EQ(memcmp(mf->mf_addr, big.data(), big.size()), 0);
    EXPECT_EQ(eci_io_mapf_close(ECI_IODRV_FIO, mf, res_), 0);
  }
}

TEST_F(MapFile, OpenFlags) {
  eciiomapf_t *mf = open(ECI_IO_MAPF_MUST_EXIST | ECI_IO_MAPF_RDWR);
  EXPECT_EQ(mf, nullptr);
  EXPECT_EQ(last_code(), ECI_IO_E_MAPF_MISSING);
  EXPECT_EQ(file_size(), -1) << "a refused open creates nothing";

  // With ECI_IO_MAPF_FULL a new file gets its maximum length at once, without waiting for a write.
  mf = open(ECI_IO_MAPF_FULL | ECI_IO_MAPF_RDWR);
  ASSERT_NE(mf, nullptr) << eci_error_msg();
  EXPECT_EQ(mf->mf_maplen, kMax);
  EXPECT_EQ(file_size(), kMax);
  EXPECT_EQ(mf->mf_flags, ECI_IO_MAPF_RDWR) << "only the mapping mode is kept";
  // Stored straight through the address, with no write call. The read-only open below finds these
  // bytes, so the mapping has to be shared with the file.
  memcpy(mf->mf_addr, "image", 5);
  eci_io_mapf_close(ECI_IODRV_FIO, mf, res_);

  EXPECT_EQ(open(ECI_IO_MAPF_NOT_EXIST | ECI_IO_MAPF_RDWR), nullptr);
  EXPECT_EQ(last_code(), ECI_IO_E_MAPF_EXISTS);

  // An existing file is mapped at its size, read-only on request.
  mf = open(ECI_IO_MAPF_MUST_EXIST | ECI_IO_MAPF_RDONLY);
  ASSERT_NE(mf, nullptr) << eci_error_msg();
  EXPECT_EQ(mf->mf_maplen, kMax);
  EXPECT_EQ(memcmp(mf->mf_addr, "image", 5), 0);
  // Writing through a read-only mapping is refused rather than faulting.
  EXPECT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, "x", 1, res_), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_ARG);
  eci_io_mapf_close(ECI_IODRV_FIO, mf, res_);
}

TEST_F(MapFile, ReadPicksUpAnotherWritersGrowth) {
  eciiomapf_t *writer = open(ECI_IO_MAPF_RDWR);
  ASSERT_NE(writer, nullptr);
  // Opened while the file is still empty, so this reader has no mapping yet and depends on
  // eci_io_mapf_read() to notice the growth.
  eciiomapf_t *reader = open(ECI_IO_MAPF_RDONLY);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(eci_io_mapf_read(ECI_IODRV_FIO, reader, res_), 0);
  EXPECT_EQ(reader->mf_maplen, 0) << "an empty file maps nothing";

  std::vector<char> data(30000, 'g');
  ASSERT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, writer, data.data(), 30000, res_), 0);
  ASSERT_EQ(eci_io_mapf_read(ECI_IODRV_FIO, reader, res_), 0);
  // 30000 bytes round up to two steps, 32768, and the reader takes over the length of the file,
  // not that of the image.
  EXPECT_EQ(reader->mf_maplen, 2 * kStep);
  EXPECT_EQ(memcmp(reader->mf_addr, data.data(), data.size()), 0);
  void *addr = reader->mf_addr;
  ASSERT_EQ(eci_io_mapf_read(ECI_IODRV_FIO, reader, res_), 0);
  EXPECT_EQ(reader->mf_addr, addr) << "an unchanged size keeps the mapping";

  eci_io_mapf_close(ECI_IODRV_FIO, writer, res_);
  // Here truncate() lengthens the file, to 262145 bytes. That is one more than the reader may map,
  // so the read has to fail instead of mapping a part.
  ASSERT_EQ(truncate(path_.c_str(), kMax + 1), 0);
  EXPECT_EQ(eci_io_mapf_read(ECI_IODRV_FIO, reader, res_), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_MAPF_SIZE);
  EXPECT_EQ(eci_io_mapf_close(ECI_IODRV_FIO, reader, res_), 0);
}

TEST_F(MapFile, BadArguments) {
  // One argument is wrong in each row and the others are valid, so the refusal can only come from
  // that one.
  struct {
    const char *what;
    int drv;
    int32_t max, step;
  } cases[] = {{"driver past the table", 2, kMax, kStep},
               {"no maximum", ECI_IODRV_FIO, 0, kStep},
               {"no step", ECI_IODRV_FIO, kMax, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eci_io_mapf_open_or_create(c.drv, path_.c_str(), c.max, c.step, 2, res_), nullptr);
    EXPECT_EQ(last_code(), ECI_IO_E_ARG);
  }
  eciiomapf_t *mf = open(ECI_IO_MAPF_RDWR);
  ASSERT_NE(mf, nullptr);
  // The mapping is valid and writable here; it is the length 0 that gets refused.
  EXPECT_EQ(eci_io_mapf_write(ECI_IODRV_FIO, mf, "x", 0, res_), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_ARG);
  eci_io_mapf_close(ECI_IODRV_FIO, mf, res_);
}

}  // namespace
