// The I/O layer over both drivers: block files and their offsets, the
// error code of every failing operation, plain descriptors, paths and
// directories, and start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "drv_test_util.h"
#include "io_test_util.h"

namespace {

constexpr int kIoBlk = 4096;

// The size can be given because the offset cases also use blocks of 8192 bytes.
std::vector<char> block(char fill, int size = kIoBlk) {
  return std::vector<char>((size_t)size, fill);
}

// Reads around the I/O layer, straight from the file. The result is shorter than len if the file
// ends early, and empty if it can't be read.
std::string raw_read(const std::string &path, int64_t off, size_t len) {
  std::string s(len, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n = pread(fd, s.data(), len, off);
  close(fd);
  s.resize(n > 0 ? (size_t)n : 0);
  return s;
}

/* ---- Block files over both storage types ------------------------------ */

struct StoreCase {
  // Also the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char *label;
  int drv;
  int stype;
};

// Lets gtest print the label of a failing case instead of the bytes of the struct.
void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.label; }

// Runs a case on a file and on memory alike. par_ has to carry the storage type that goes with the
// driver, so both come from the same parameter.
class BlockFile : public IoScratchTest<::testing::TestWithParam<StoreCase>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(IoScratchTest::SetUp());
    par_ = io_par(GetParam().stype);
    path_ = dir_ / "ws.dat";
  }
  void TearDown() override {
    // A memory file outlives its close and would make the next create at this path fail. Some
    // cases have removed it already, hence the question first.
    if (GetParam().drv == ECI_IODRV_MIO && eci_g_iodrv_mio.exist(path_.c_str()))
      eci_g_iodrv_mio.remove(path_.c_str());
    IoScratchTest::TearDown();
  }
  int drv() const { return GetParam().drv; }

  eciiopar_t par_{};
  std::string path_;
};

TEST_P(BlockFile, WriteReadReopen) {
  eciio_t *io = eci_io_create(drv(), path_.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr) << eci_error_msg();
  EXPECT_EQ(io->io_lockfd, -1) << "no lock file without ECI_LOCK_FILE_DIR";
  // Blocks 0 to 3 are filled with 'A' to 'D', which gives the 16384 bytes checked below.
  for (uint32_t b = 0; b < 4; ++b) {
    auto data = block((char)('A' + b));
    ASSERT_EQ(eci_io_write(io, b, data.data(), res_), 0) << eci_error_msg();
  }
  EXPECT_EQ(eci_io_size(io, res_), 4 * kIoBlk);
  EXPECT_EQ(eci_io_sync(io, res_), 0);
  EXPECT_EQ(io->io_wcnt, 4);
  ASSERT_EQ(eci_io_close(io, res_), 0);

  EXPECT_EQ(eci_io_exists(drv(), path_.c_str(), res_), 1);
  io = eci_io_open(drv(), path_.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr) << eci_error_msg();
  std::vector<char> got(kIoBlk);
  // Out of order and with gaps, so each read has to find its block by number.
  for (uint32_t b : {3u, 1u}) {
    ASSERT_EQ(eci_io_read(io, b, got.data(), res_), 0);
    EXPECT_EQ(got, block((char)('A' + b)));
  }
  // The counters belong to one open: this record counts its own two reads.
  EXPECT_EQ(io->io_rcnt, 2);
  EXPECT_EQ(eci_io_close(io, res_), 0);
}

TEST_P(BlockFile, CreateNeverTakesOverAnExistingFile) {
  eciio_t *io = eci_io_create(drv(), path_.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr) << eci_error_msg();
  auto data = block('k');
  ASSERT_EQ(eci_io_write(io, 0, data.data(), res_), 0);
  ASSERT_EQ(eci_io_close(io, res_), 0);

  // Create must fail if the file exists, on both drivers. Opening and reading it afterwards shows
  // that the failed call didn't empty it either.
  EXPECT_EQ(eci_io_create(drv(), path_.c_str(), &par_, 0, res_), nullptr);
  EXPECT_EQ(eci_error_last_code(), ECI_IO_E_CREATE);
  io = eci_io_open(drv(), path_.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr);
  std::vector<char> got(kIoBlk);
  ASSERT_EQ(eci_io_read(io, 0, got.data(), res_), 0);
  EXPECT_EQ(got, data) << "the existing file is untouched";
  EXPECT_EQ(eci_io_close(io, res_), 0);
}

TEST_P(BlockFile, FailuresCarryTheirCodes) {
  eciio_t *io = eci_io_create(drv(), path_.c_str(), &par_, 0, res_);
  ASSERT_NE(io, nullptr);
  auto data = block('x');
  ASSERT_EQ(eci_io_write(io, 0, data.data(), res_), 0);
  std::vector<char> got(kIoBlk);

  // The table is run on a file that holds block 0 only. Calls that return a pointer are turned
  // into 0 or -1, so one loop can check them all.
  struct {
    const char *what;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"read past the end", [&] { return eci_io_read(io, 5, got.data(), res_); }, ECI_IO_E_READ},
      {"lock of unknown type", [&] { return eci_io_lock(io, 3, 0, 1); }, ECI_IO_E_LOCK},
      {"test of unknown type", [&] { return eci_io_islock(io, 3, 0, 1); }, ECI_IO_E_ISLOCK},
      {"open of a missing file",
       [&] { return eci_io_open(drv(), (dir_ / "none").c_str(), &par_, 1, res_) ? 0 : -1; },
       ECI_IO_E_OPEN},
      {"remove of a missing file",
       [&] { return eci_io_remove_ext(drv(), (dir_ / "none").c_str(), 0, res_); }, ECI_IO_E_REMOVE},
      {"driver index past the table",
       [&] { return eci_io_create(2, path_.c_str(), &par_, 0, res_) ? 0 : -1; }, ECI_IO_E_ARG},
      {"no block size",
       [&] {
         // Works on a copy, because par_ is still needed unchanged by the other rows.
         eciiopar_t p = par_;
         p.ip_blksz = 0;
         return eci_io_create(drv(), path_.c_str(), &p, 0, res_) ? 0 : -1;
       },
       ECI_IO_E_ARG},
      {"no resource", [&] { return eci_io_read(io, 0, got.data(), nullptr); }, ECI_IO_E_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    // The record must be empty again after each row, since the check of eci_error_code() below
    // expects 0.
    EXPECT_EQ(last_code(), c.code);
  }
  // Two reads failed above. The one of block 5 reached the driver and counted; the one without a
  // resource was refused before the counter.
  EXPECT_EQ(io->io_rcnt, 1) << "a failed read still counts";
  EXPECT_EQ(eci_io_exists(drv(), nullptr, res_), 0);
  EXPECT_EQ(eci_io_exists(5, path_.c_str(), res_), 0);
  EXPECT_EQ(eci_error_code(), 0) << "exists reports bad arguments as absent";

  // Block 0 was written and readable until now. After the truncation it lies past the end, so
  // reading it is an error and not a block of zeros.
  ASSERT_EQ(eci_io_truncate(io, 0, res_), 0);
  EXPECT_EQ(eci_io_read(io, 0, got.data(), res_), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_READ);
  EXPECT_EQ(eci_io_close(io, res_), 0);
  // Asks for the lock file to be removed too. There is none, and that is no failure.
  EXPECT_EQ(eci_io_remove_ext(drv(), path_.c_str(), 1, res_), 0);
  EXPECT_EQ(eci_io_exists(drv(), path_.c_str(), res_), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, BlockFile,
                         ::testing::Values(StoreCase{"file", ECI_IODRV_FIO, ECI_IO_STYPE_FILE},
                                           StoreCase{"memory", ECI_IODRV_MIO, ECI_IO_STYPE_MEMORY}),
                         [](const ::testing::TestParamInfo<StoreCase> &i) {
                           return std::string(i.param.label);
                         });

/* ---- Offsets ----------------------------------------------------------- */

class Layer : public IoScratchTest<> {};

TEST_F(Layer, BlockOffsets) {
  // A block in a file starts at its number times the block size: 3 * 4096 = 12288. On a device the
  // number is first turned into sectors and the start sector added: with 4096 / 512 = 8 sectors to
  // a block, block 0 starts at 2 * 512 = 1024 and block 1 at (8 + 2) * 512 = 5120.
  struct {
    const char *what;
    eciiopar_t par;
    uint32_t bno;
    int64_t off;
  } cases[] = {
      {"file block 0", io_par(ECI_IO_STYPE_FILE), 0, 0},
      {"file block 3", io_par(ECI_IO_STYPE_FILE), 3, 12288},
      {"file block 2 of 8 KiB", io_par(ECI_IO_STYPE_FILE, 8192), 2, 16384},
      {"device block 0 at start sector 2",
       [] {
         // Built in a lambda called on the spot, so that the changed geometry stays in the row it
         // belongs to.
         eciiopar_t p = io_par(ECI_IO_STYPE_DEVICE);
         p.ip_secsz = 512;
         p.ip_startsec = 2;
         return p;
       }(),
       0, 1024},
      {"device block 1 at start sector 2",
       [] {
         eciiopar_t p = io_par(ECI_IO_STYPE_DEVICE);
         p.ip_secsz = 512;
         p.ip_startsec = 2;
         return p;
       }(),
       1, (1 * 8 + 2) * 512},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a file of its own: create refuses an existing one, and leftover blocks would
    // spoil the size check.
    std::string p = dir_ / ("off" + std::to_string(n++));
    eciio_t *io = eci_io_create(ECI_IODRV_FIO, p.c_str(), &c.par, 1, res_);
    ASSERT_NE(io, nullptr) << eci_error_msg();
    auto data = block('o', c.par.ip_blksz);
    ASSERT_EQ(eci_io_write(io, c.bno, data.data(), res_), 0);
    // A single write past the start leaves a gap before it, so the size shows where the block
    // ended: for file block 3 that is 12288 + 4096 = 16384.
    EXPECT_EQ(eci_io_size(io, res_), c.off + c.par.ip_blksz);
    // Reading back through the layer alone would pass even with a wrong offset, as long as write
    // and read were wrong in the same way.
    EXPECT_EQ(raw_read(p, c.off, (size_t)c.par.ip_blksz), std::string(data.begin(), data.end()));
    std::vector<char> got((size_t)c.par.ip_blksz);
    EXPECT_EQ(eci_io_read(io, c.bno, got.data(), res_), 0);
    EXPECT_EQ(got, data);
    eci_io_close(io, res_);
  }
}

TEST_F(Layer, ShortFileGivesReadError) {
  // 4196 bytes: block 0 is complete and block 1 has only its first 100 bytes.
  ASSERT_TRUE(dir_.put("short.dat", std::string(kIoBlk + 100, 's')));
  eciiopar_t par = io_par(ECI_IO_STYPE_FILE);
  eciio_t *io = eci_io_open(ECI_IODRV_FIO, (dir_ / "short.dat").c_str(), &par, 1, res_);
  ASSERT_NE(io, nullptr);
  std::vector<char> got(kIoBlk);
  EXPECT_EQ(eci_io_read(io, 0, got.data(), res_), 0);
  // The driver can deliver just 100 of 4096 bytes. A part of a block must come back as an error,
  // never as success with a half-filled buffer.
  EXPECT_EQ(eci_io_read(io, 1, got.data(), res_), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_READ);
  eci_io_close(io, res_);
}

TEST_F(Layer, DeviceGeometryMustFit) {
  // A block has to be a whole number of sectors, and 4096 is not a multiple of 3000. The other
  // rows break the rule that the sector size is above zero, and that the start sector is not
  // negative.
  struct {
    const char *what;
    int secsz;
    int64_t start;
  } cases[] = {{"no sector size", 0, 0},
               {"block not whole sectors", 3000, 0},
               {"negative start sector", 512, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    eciiopar_t p = io_par(ECI_IO_STYPE_DEVICE);
    p.ip_secsz = c.secsz;
    p.ip_startsec = c.start;
    EXPECT_EQ(eci_io_create(ECI_IODRV_FIO, (dir_ / "dev").c_str(), &p, 1, res_), nullptr);
    EXPECT_EQ(last_code(), ECI_IO_E_ARG);
  }
}

/* ---- Failures reported by a driver ------------------------------------- */

TEST_F(Layer, EveryFailedDriverCallIsAnError) {
  eciiopar_t par = io_par(ECI_IO_STYPE_FILE);
  std::string p = dir_ / "fault.dat";
  auto data = block('f');
  // Each row breaks one driver slot and then makes the call that depends on it, so the code must
  // come from that slot's failure.
  struct {
    const char *what;
    std::function<void(eciiodrv_t &)> breaker;
    std::function<int(eciio_t *)> call;
    int code;
  } cases[] = {
      {"short write",
       [](eciiodrv_t &d) {
         // Really writes 4095 of the 4096 bytes and returns that count. It is no negative result,
         // so the layer has to compare the count with the block size to notice. The real driver is
         // called by its own name, as the table entry is the one being replaced.
         d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) {
           return eci_g_iodrv_fio.write(fd, p, len - 1, off);
         };
       },
       [&](eciio_t *io) { return eci_io_write(io, 0, data.data(), res_); }, ECI_IO_E_WRITE},
      {"failed write",
       [](eciiodrv_t &d) {
         // The return type is spelled out because a plain -1 would make it int, and the lambda
         // would then not convert to the slot's function pointer type.
         d.write = [](int64_t, const void *, int64_t, int64_t) -> int64_t { return -1; };
       },
       [&](eciio_t *io) { return eci_io_write(io, 0, data.data(), res_); }, ECI_IO_E_WRITE},
      {"failed sync", [](eciiodrv_t &d) { d.sync = [](int64_t) { return -1; }; },
       [&](eciio_t *io) { return eci_io_sync(io, res_); }, ECI_IO_E_SYNC},
      {"failed data sync", [](eciiodrv_t &d) { d.fdatasync = [](int64_t) { return -1; }; },
       [&](eciio_t *io) { return eci_io_sync_d(ECI_IODRV_FIO, io->io_fd, 1); }, ECI_IO_E_SYNC},
      {"failed size", [](eciiodrv_t &d) { d.size = [](int64_t) -> int64_t { return -1; }; },
       [&](eciio_t *io) { return (int)eci_io_size(io, res_); }, ECI_IO_E_SIZE},
      {"failed truncate", [](eciiodrv_t &d) { d.truncate = [](int64_t, int64_t) { return -1; }; },
       [&](eciio_t *io) { return eci_io_truncate(io, 0, res_); }, ECI_IO_E_TRUNCATE},
      {"failed unlock reported",
       [](eciiodrv_t &d) { d.unlock = [](int64_t, int64_t, int64_t) { return -1; }; },
       [&](eciio_t *io) { return eci_io_unlock(io, 0, 1, 1); }, ECI_IO_E_UNLOCK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    eciio_t *io = eci_io_create(ECI_IODRV_FIO, p.c_str(), &par, 1, res_);
    ASSERT_NE(io, nullptr);
    {
      // The driver is broken only inside this block, so the close and the removal below run on the
      // real one.
      BrokenDriver broken(c.breaker);
      EXPECT_EQ(c.call(io), -1);
      EXPECT_EQ(last_code(), c.code);
    }
    EXPECT_EQ(eci_io_close(io, res_), 0);
    // Every row creates the same path, and create refuses an existing file, so this removal is
    // what lets the next row begin.
    ASSERT_EQ(eci_io_remove_ext(ECI_IODRV_FIO, p.c_str(), 1, res_), 0);
  }

  // An unreported unlock failure leaves the record clean.
  eciio_t *io = eci_io_create(ECI_IODRV_FIO, p.c_str(), &par, 1, res_);
  ASSERT_NE(io, nullptr);
  {
    BrokenDriver broken(
        [](eciiodrv_t &d) { d.unlock = [](int64_t, int64_t, int64_t) { return -1; }; });
    // The last argument decides about the record only: with 0 the call still returns -1 but leaves
    // no error behind, whereas the row above passes 1 and gets ECI_IO_E_UNLOCK.
    EXPECT_EQ(eci_io_unlock(io, 0, 1, 0), -1);
    EXPECT_EQ(eci_error_code(), 0);
  }
  // A failing close is reported, and the record is gone all the same.
  {
    BrokenDriver broken([](eciiodrv_t &d) {
      // Closes the descriptor for real before it reports failure, so the test doesn't leak it.
      d.close = [](int64_t fd) {
        eci_g_iodrv_fio.close(fd);
        return -1;
      };
    });
    // After this call io must not be touched again, whatever the result was.
    EXPECT_EQ(eci_io_close(io, res_), -1);
    EXPECT_EQ(last_code(), ECI_IO_E_CLOSE);
  }
}

TEST_F(Layer, DriverWithoutLockSlotAlwaysGrants) {
  eciiopar_t par = io_par(ECI_IO_STYPE_FILE);
  eciio_t *io = eci_io_create(ECI_IODRV_FIO, (dir_ / "nolock").c_str(), &par, 1, res_);
  ASSERT_NE(io, nullptr);
  {
    BrokenDriver broken([](eciiodrv_t &d) { d.lock = nullptr; });
    // Type 3 is refused with ECI_IO_E_LOCK when the driver has a lock slot. The 0 here shows that
    // without one the call is granted before the type is looked at.
    EXPECT_EQ(eci_io_lock(io, 3, 0, 1), 0);
  }
  eci_io_close(io, res_);
}

/* ---- Start-up ------------------------------------------------------------ */

TEST_F(Layer, StartAndDriverChecks) {
  ASSERT_EQ(eci_io_init(), 0);
  EXPECT_EQ(eci_is_io_exist_drv(0), 1);
  EXPECT_EQ(eci_is_io_exist_drv(1), 1);
  // Index 2 is one past the two drivers, and -1 lies before the table; both must be answered
  // without reading an entry there.
  EXPECT_EQ(eci_is_io_exist_drv(2), 0);
  EXPECT_EQ(eci_is_io_exist_drv(-1), 0);
  EXPECT_EQ(eci_is_io_check_drv(1, 1), 1);
  EXPECT_EQ(eci_is_io_check_drv(0, 0), 1);
  EXPECT_EQ(eci_is_io_check_drv(1, 0), 0);
  EXPECT_STREQ(eci_g_iodrv_tbl[0]->name, "posix file io");
  EXPECT_STREQ(eci_g_iodrv_tbl[1]->name, "memory io");
  // The table ends with a null entry.
  EXPECT_EQ(eci_g_iodrv_tbl[2], nullptr);

  {
    // The entry is taken out of the global table itself, so it has to be put back before the block
    // ends, or every later case would run without a file driver.
    const eciiodrv_t *saved = eci_g_iodrv_tbl[0];
    eci_g_iodrv_tbl[0] = nullptr;
    EXPECT_EQ(eci_io_init(), -1);
    EXPECT_EQ(last_code(), ECI_IO_E_NODRV);
    // Entry 1 is still filled. It doesn't count, because the search begins at entry 0 and stops at
    // the first gap.
    EXPECT_EQ(eci_is_io_exist_drv(1), 0) << "a table counts from its first entry";
    eci_g_iodrv_tbl[0] = saved;
  }
  {
    BrokenDriver broken([](eciiodrv_t &d) { d.init = [] { return -1; }; });
    EXPECT_EQ(eci_io_init(), -1);
    EXPECT_EQ(last_code(), ECI_IO_E_DRVINIT);
  }
  // Ending and starting again has to work, and it leaves the layer started after the failed
  // attempts above.
  eci_io_end();
  ASSERT_EQ(eci_io_init(), 0);
}

/* ---- Plain descriptors --------------------------------------------------- */

TEST_F(Layer, PlainDescriptors) {
  std::string p = dir_ / "plain.log";
  int64_t fd = eci_io_open_d(ECI_IODRV_FIO, p.c_str(), ECI_IO_O_CREATE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(eci_io_write_d(ECI_IODRV_FIO, fd, "0123456789", 10, 0), 10);
  // Leaves bytes 10 to 19 as a gap and makes the file 22 bytes long, which the read past the end
  // below relies on.
  EXPECT_EQ(eci_io_write_d(ECI_IODRV_FIO, fd, "ab", 2, 20), 2);
  EXPECT_EQ(eci_io_sync_d(ECI_IODRV_FIO, fd, 1), 0);
  EXPECT_EQ(eci_io_sync_d(ECI_IODRV_FIO, fd, 0), 0);
  // Zeroed, so that the four bytes read next are followed by a terminator and can be compared as a
  // string.
  char buf[32] = {};
  EXPECT_EQ(eci_io_read_d(ECI_IODRV_FIO, fd, buf, 4, 3), 4);
  EXPECT_STREQ(buf, "3456");

  // The first row asks for 10 bytes at offset 15, of which only 7 exist up to the end at 22. A
  // short read is an error here as well, not a smaller count.
  struct {
    const char *what;
    std::function<int64_t()> call;
    int code;
  } cases[] = {
      {"read past the end", [&] { return eci_io_read_d(ECI_IODRV_FIO, fd, buf, 10, 15); },
       ECI_IO_E_READ},
      {"zero length", [&] { return eci_io_read_d(ECI_IODRV_FIO, fd, buf, 0, 0); }, ECI_IO_E_ARG},
      {"bad driver", [&] { return eci_io_write_d(7, fd, "x", 1, 0); }, ECI_IO_E_ARG},
      {"open of a missing file",
       [&] { return eci_io_open_d(ECI_IODRV_FIO, (dir_ / "none").c_str(), 0); }, ECI_IO_E_OPEN},
      {"write to a read-only descriptor",
       [&] {
         // Uses a second descriptor on the same file. The result of the write is saved first, so
         // that the close in between can't replace it.
         int64_t ro = eci_io_open_d(ECI_IODRV_FIO, p.c_str(), ECI_IO_O_RDONLY);
         int64_t n = eci_io_write_d(ECI_IODRV_FIO, ro, "x", 1, 0);
         eci_io_close_d(ECI_IODRV_FIO, ro);
         return n;
       },
       ECI_IO_E_WRITE},
      {"close of a closed descriptor",
       [&] { return (int64_t)eci_io_close_d(ECI_IODRV_FIO, 1 << 20); }, ECI_IO_E_CLOSE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  EXPECT_EQ(eci_io_close_d(ECI_IODRV_FIO, fd), 0);
}

TEST_F(Layer, SystemErrorTextIsPartOfTheMessage) {
  EXPECT_EQ(eci_io_open_d(ECI_IODRV_FIO, (dir_ / "none").c_str(), 0), -1);
  std::string msg = eci_error_msg();
  EXPECT_NE(msg.find("SYS-000102"), std::string::npos) << msg;
  // errno 2 is ENOENT, the reason the system gives for a missing file, so the message has to carry
  // the cause and not only the code of the layer.
  EXPECT_NE(msg.find("(errno:2)"), std::string::npos) << msg;
  eci_error_clear_all();
}

/* ---- Paths and directories ----------------------------------------------- */

TEST_F(Layer, Directories) {
  std::string sub = dir_ / "sub";
  ASSERT_EQ(eci_io_mkdir(ECI_IODRV_FIO, sub.c_str(), 0755), 0);
  EXPECT_EQ(eci_io_isdir(ECI_IODRV_FIO, sub.c_str()), 1);
  // A directory that is already there is an error for this call; it does not count as done.
  EXPECT_EQ(eci_io_mkdir(ECI_IODRV_FIO, sub.c_str(), 0755), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_MKDIR);
  ASSERT_TRUE(dir_.put("sub/f1", "x"));

  void *d = eci_io_opendir(ECI_IODRV_FIO, sub.c_str());
  ASSERT_NE(d, nullptr);
  // A set, since the order in which a directory lists its entries is not defined.
  std::set<std::string> names;
  char buf[256];
  int rc;
  while ((rc = eci_io_readdir(ECI_IODRV_FIO, d, buf, sizeof buf)) == 1) names.insert(buf);
  // readdir answers 1 with a name in buf and 0 at the end, so this check tells a complete listing
  // from one cut short by an error.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(eci_io_closedir(ECI_IODRV_FIO, d), 0);
  // The entries "." and ".." are passed on like any other, so a caller that walks a tree has to
  // skip them itself.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "f1"}));

  // The directory still contains f1, and rmdir takes only an empty one.
  EXPECT_EQ(eci_io_rmdir_d(ECI_IODRV_FIO, sub.c_str()), -1);
  EXPECT_EQ(last_code(), ECI_IO_E_RMDIR);
  EXPECT_EQ(eci_io_rename_d(ECI_IODRV_FIO, (sub + "/f1").c_str(), (sub + "/f2").c_str()), 0);
  EXPECT_EQ(eci_io_isfile(ECI_IODRV_FIO, (sub + "/f2").c_str(), nullptr), 1);
  // Answers 1 if something was removed and 0 if nothing was there, so the same call twice gives
  // first 1, then 0.
  EXPECT_EQ(eci_io_exists_remove_d(ECI_IODRV_FIO, (sub + "/f2").c_str()), 1);
  EXPECT_EQ(eci_io_exists_remove_d(ECI_IODRV_FIO, (sub + "/f2").c_str()), 0);
  EXPECT_EQ(eci_error_code(), 0) << "a missing path is no error";
  EXPECT_EQ(eci_io_dir_sync(ECI_IODRV_FIO, sub.c_str(), res_), 0);
  EXPECT_EQ(eci_io_dir_sync(ECI_IODRV_FIO, "", res_), 0);
  // A directory that does not exist counts as synced; the call returns 0 and not an error.
  EXPECT_EQ(eci_io_dir_sync(ECI_IODRV_FIO, (dir_ / "none").c_str(), res_), 0);
  // f2 is gone, so the directory is empty and can be removed. The failing calls below depend on
  // sub no longer existing.
  EXPECT_EQ(eci_io_rmdir_d(ECI_IODRV_FIO, sub.c_str()), 0);

  struct {
    const char *what;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"rmdir missing", [&] { return eci_io_rmdir_d(ECI_IODRV_FIO, sub.c_str()); }, ECI_IO_E_RMDIR},
      {"remove missing", [&] { return eci_io_remove_d(ECI_IODRV_FIO, sub.c_str()); },
       ECI_IO_E_REMOVE},
      {"opendir missing", [&] { return eci_io_opendir(ECI_IODRV_FIO, sub.c_str()) ? 0 : -1; },
       ECI_IO_E_OPENDIR},
      {"rename missing",
       [&] { return eci_io_rename_d(ECI_IODRV_FIO, sub.c_str(), (dir_ / "x").c_str()); },
       ECI_IO_E_RENAME},
      {"realpath missing", [&] { return eci_io_realpath(ECI_IODRV_FIO, sub.c_str()) ? 0 : -1; },
       ECI_IO_E_ARG},
      {"mkdir with bad driver", [&] { return eci_io_mkdir(2, sub.c_str(), 0755); }, ECI_IO_E_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  // A question such as isdir answers a bad driver index with 0, unlike mkdir above, which returns
  // -1 for it.
  EXPECT_EQ(eci_io_isdir(2, dir_.path().c_str()), 0);
}

TEST_F(Layer, RealpathIsAllocatedFromTheMemoryDriver) {
  // Goes down into sub and up again, so the resolved name must be that of the scratch directory
  // itself, without the trailing slash.
  std::string rel = dir_ / "sub/../";
  // Needed because realpath resolves each part of the path in turn and fails if sub is missing,
  // even though ".." leaves it again.
  ASSERT_TRUE(dir_.mkdir("sub"));
  char *p = eci_io_realpath(ECI_IODRV_FIO, rel.c_str());
  ASSERT_NE(p, nullptr);
  char expect[PATH_MAX];
  // The expected name is resolved too, because the scratch directory may itself be reached through
  // a symbolic link.
  ASSERT_NE(realpath(dir_.path().c_str(), expect), nullptr);
  EXPECT_STREQ(p, expect);
  // The caller owns the returned string and has to give it back to the memory driver it came from.
  eci_g_memdrv.mem_free(p);

  // No such file is created in this case: the memory driver needs none to answer and just puts its
  // prefix before the name.
  p = eci_io_realpath(ECI_IODRV_MIO, "ws/a.dat");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "MEM:ws/a.dat");
  eci_g_memdrv.mem_free(p);
}

}  // namespace
