// Compressed block transfer: round trips at arbitrary offsets, and stored
// blocks that are truncated, damaged or described by a wrong length.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "eci_dcomp.h"
#include "eci_error.h"
#include "eci_io.h"
#include "io_test_util.h"
#include "memdrv_probe.h"

namespace {

// The compressed transfer calls take no raw length and work on one whole block, so every raw
// buffer here has this size, which must match the block size of the handle.
constexpr int kBlk = 4096;

std::vector<char> text_block(unsigned seed) {
  std::mt19937 rng(seed);
  const char *words[] = {"valve ", "0.25 ", "PLC-3 ", "temp ", "ok\n"};
  std::string s;
  while (s.size() < (size_t)kBlk) s += words[rng() % 5];
  // The text may overshoot by part of a word; exactly one block of it is kept.
  return std::vector<char>(s.begin(), s.begin() + kBlk);
}

std::vector<char> noise_block(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> v(kBlk);
  for (auto &c : v) c = (char)(rng() & 0xFF);
  return v;
}

class CompBlock : public IoScratchTest<> {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function, so it has to be caught
    // here before its results are used.
    ASSERT_NO_FATAL_FAILURE(IoScratchTest::SetUp());
    path_ = dir_ / "comp.dat";
    io_ = eci_io_create(ECI_IODRV_FIO, path_.c_str(), &par_, 1, res_);
    ASSERT_NE(io_, nullptr);
  }
  void TearDown() override {
    // The handle is closed first, as closing still needs res_ from the base fixture.
    eci_io_close(io_, res_);
    IoScratchTest::TearDown();
  }
  /* The code a failing read recorded last; clears the record. */
  int read_fails(int64_t off, int32_t len) {
    std::vector<char> got(kBlk, 'G');
    // Zero means that the read succeeded, so a damaged block that slips through shows up as code 0
    // in the caller's comparison.
    if (eci_io_read_uncomp(io_, off, got.data(), len, res_) == 0) return 0;
    return last_code();
  }
  // Writes straight through the file driver, past the compression, to place any bytes in the
  // stored data.
  void patch(int64_t off, const std::string &bytes) {
    ASSERT_EQ(eci_g_iodrv_fio.write(io_->io_fd, bytes.data(), (int64_t)bytes.size(), off),
              (int64_t)bytes.size());
  }

  eciiopar_t par_ = io_par(ECI_IO_STYPE_FILE);
  std::string path_;
  eciio_t *io_ = nullptr;
};

TEST_F(CompBlock, RoundTripsBackToBack) {
  struct {
    const char *what;
    std::vector<char> data;
    bool shrinks;
  } cases[] = {
      {"text", text_block(1), true},
      {"zeros", std::vector<char>(kBlk, 0), true},
      {"noise, larger than a block once compressed", noise_block(2), false},
      {"more text", text_block(3), true},
  };
  int64_t off = 7;  // nothing ties compressed blocks to block boundaries
  std::vector<std::pair<int64_t, int32_t>> where;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int32_t len = 0;
    ASSERT_EQ(eci_io_write_comp(io_, off, c.data.data(), &len, res_), 0) << eci_error_msg();
    // Random data does not shrink, so its stored length may exceed 4096 but not the LZ4 bound of
    // 4128. A caller must not assume that a compressed block fits in a raw one.
    EXPECT_EQ(len < kBlk, c.shrinks) << len;
    EXPECT_LE(len, eci_dcomp_simple_getmaxsize(kBlk));
    where.emplace_back(off, len);
    off += len;
  }
  EXPECT_EQ(eci_io_size(io_, res_), off) << "only the LZ4 bytes are stored";
  // Reading starts only after all blocks are written, so a write that ran into its neighbour would
  // be noticed.
  for (size_t i = 0; i < where.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::vector<char> got(kBlk);
    ASSERT_EQ(eci_io_read_uncomp(io_, where[i].first, got.data(), where[i].second, res_), 0)
        << eci_error_msg();
    EXPECT_EQ(got, cases[i].data);
  }
}

TEST_F(CompBlock, DamagedBlocksFailWithAnError) {
  auto data = text_block(4);
  int32_t len = 0;
  ASSERT_EQ(eci_io_write_comp(io_, 0, data.data(), &len, res_), 0);
  // Keeps the shortened length below positive and the block long enough for the cut to matter.
  ASSERT_GT(len, 40);

  // A valid LZ4 block of half a block, stored behind the first.
  std::vector<char> half(data.begin(), data.begin() + kBlk / 2);
  // Packed separately because eci_io_write_comp takes whole blocks only. The result is valid LZ4,
  // but it yields 2048 bytes where a read expects 4096.
  std::vector<char> packed(eci_dcomp_simple_getmaxsize(kBlk));
  int half_len =
      eci_dcomp_simple_compress(half.data(), kBlk / 2, packed.data(), (int)packed.size());
  ASSERT_GT(half_len, 0);
  patch(len, std::string(packed.data(), (size_t)half_len));

  // The codes separate the causes: bad LZ4 data is an uncompress error, while too few stored bytes
  // or too few decoded ones are a read error. The file ends at len + half_len, so the third row
  // asks for 100 bytes too many. A length of 4129 is above the bound and is refused as an
  // argument.
  struct {
    const char *what;
    int64_t off;
    int32_t len;
    int code;
  } cases[] = {
      {"length cut short", 0, len - 5, ECI_IO_E_UNCOMPRESS},
      {"decodes to half a block", len, half_len, ECI_IO_E_READ},
      {"length past the end of the file", len, half_len + 100, ECI_IO_E_READ},
      {"length above the LZ4 bound", 0, eci_dcomp_simple_getmaxsize(kBlk) + 1, ECI_IO_E_ARG},
      {"no length", 0, 0, ECI_IO_E_ARG},
      {"negative offset", -1, len, ECI_IO_E_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_fails(c.off, c.len), c.code);
  }
}

TEST_F(CompBlock, TruncatedFileIsAReadError) {
  auto data = noise_block(5);
  int32_t len = 0;
  ASSERT_EQ(eci_io_write_comp(io_, 100, data.data(), &len, res_), 0);
  // Confirms that the stored form is longer than a raw block, so the read has to cope with more
  // than 4096 bytes.
  ASSERT_GT(len, kBlk);
  ASSERT_EQ(eci_io_truncate(io_, 100 + len - 10, res_), 0);
  EXPECT_EQ(read_fails(100, len), ECI_IO_E_READ);
}

TEST_F(CompBlock, CorruptedBytesNeverPassAsABlock) {
  auto data = text_block(6);
  int32_t len = 0;
  ASSERT_EQ(eci_io_write_comp(io_, 0, data.data(), &len, res_), 0);
  // Each damage on its own copy of the stored block. Damage inside literal
  // bytes cannot be seen: the stored form has no checksum, by design.
  struct {
    const char *what;
    int64_t at;
    // Token 0xF0 followed by 0xFF bytes keeps extending the literal run. Token 0x1F gives one
    // literal and then a match at offset 0, which LZ4 does not permit; its explicit length keeps
    // the zero bytes. Token 0x0F starts with a match 65535 bytes back, before any output exists.
    std::string bytes;
  } cases[] = {
      {"first token claims a huge literal run", 0, "\xF0\xFF\xFF\xFF"},
      {"match offset of zero", 0, std::string("\x1F" "a\x00\x00", 4)},
      {"match reaching before the block's start", 0, "\x0F\xFF\xFF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the whole block, so the damage of one case does not carry over to the next.
    ASSERT_EQ(eci_io_write_comp(io_, 0, data.data(), &len, res_), 0);
    patch(c.at, c.bytes);
    int code = read_fails(0, len);
    // Either code will do: the decoder may reject the data, or it may stop with a length other
    // than one block.
    EXPECT_TRUE(code == ECI_IO_E_UNCOMPRESS || code == ECI_IO_E_READ) << code;
  }
}

TEST_F(CompBlock, SteadyStateDoesNotAllocate) {
  auto data = text_block(7);
  std::vector<char> got(kBlk);
  int32_t len = 0;
  // One write and one read let the working buffers reach their size before the probe starts to
  // count.
  ASSERT_EQ(eci_io_write_comp(io_, 0, data.data(), &len, res_), 0);
  ASSERT_EQ(eci_io_read_uncomp(io_, 0, got.data(), len, res_), 0);
  MemdrvProbe probe;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(eci_io_write_comp(io_, 0, data.data(), &len, res_), 0);
    ASSERT_EQ(eci_io_read_uncomp(io_, 0, got.data(), len, res_), 0);
  }
  EXPECT_EQ(probe.calls(), 0);
  EXPECT_EQ(got, data);
}

TEST_F(CompBlock, ShortWriteIsAWriteError) {
  // The copy shares everything with the open handle except the descriptor. Compression therefore
  // works as usual, and only the write to the read-only descriptor fails.
  eciio_t ro = *io_;
  ro.io_fd = eci_g_iodrv_fio.open(path_.c_str(), ECI_IO_O_RDONLY, 0, 0, 0);
  ASSERT_GE(ro.io_fd, 0);
  auto data = text_block(8);
  int32_t len = -1;
  EXPECT_EQ(eci_io_write_comp(&ro, 0, data.data(), &len, res_), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_IO_E_WRITE);
  // The length is reported only after a complete write, so the start value must survive.
  EXPECT_EQ(len, -1);
  // Closes just the descriptor opened here; the one in io_ is left for TearDown.
  eci_g_iodrv_fio.close(ro.io_fd);
}

}  // namespace
