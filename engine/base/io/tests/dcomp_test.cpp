/*
 * Checks LZ4 block compression in two forms: calls on a context that keeps and reuses one output
 * buffer, and simple calls that write into a buffer of the caller. Generated data is packed,
 * unpacked and compared, and then blocks are damaged by hand to show that a failure returns -1 and
 * records an error code. The context calls hand out a pointer into the context's own buffer, so a
 * test copies a block out before passing it back to the same context. MemdrvProbe counts
 * allocations or makes a chosen one fail.
 */
#include "eci_dcomp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

#include "eci_error.h"
#include "memdrv_probe.h"

namespace {

/* Text-like data that compresses well, with some noise so that the block
 * holds both matches and literals. */
std::string sample(size_t n, unsigned seed = 7) {
  // The generator is seeded and used without a library distribution, so a given size and seed
  // yield the same bytes on every run. With one seed, a shorter sample is also a prefix of a
  // longer one.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const char *words[] = {"pressure ", "temp ", "0.125 ", "PLC-7 ", "ok\n"};
  while (s.size() < n) {
    s += words[rng() % 5];
    if (rng() % 8 == 0) s += (char)('a' + rng() % 26);
  }
  // The loop can run past n by part of a word, and this cuts the text to the exact size.
  s.resize(n);
  return s;
}

// Independent random bytes hold almost no repeats, so LZ4 stores them as literals and the block
// comes out slightly larger than the input.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = (char)(rng() & 0xFF);
  return s;
}

std::string compress_block(const std::string &raw) {
  // Worst-case room means the compressor cannot fail for lack of space; the string is then cut to
  // the bytes really written.
  std::string out((size_t)eci_dcomp_simple_getmaxsize((int)raw.size()), '\0');
  int n = eci_dcomp_simple_compress(raw.data(), (int)raw.size(), out.data(),
                                    (int)out.size());
  out.resize((size_t)n);
  return out;
}

class Dcomp : public ::testing::Test {
 protected:
  void SetUp() override {
    eci_error_clear_all();
    ctx_ = eci_dcomp_create();
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { eci_dcomp_dispose(ctx_); }
  ecidcomp_t *ctx_ = nullptr;
};

struct RoundTrip {
  const char *name;
  std::string raw;
};

TEST_F(Dcomp, RoundTripsThroughEveryEntryPoint) {
  const RoundTrip cases[] = {
      {"one byte", "x"},
      {"short text", sample(100)},
      {"page", sample(4096)},
      {"incompressible", noise(65536, 3)},
      {"megabyte", sample(1 << 20)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int len = (int)c.raw.size();
    char *packed = nullptr;
    int packed_len = 0;
    ASSERT_EQ(eci_dcomp_compress(ctx_, c.raw.data(), len, &packed, &packed_len), 0);
    // packed points into the buffer of ctx_, so the block is copied before anything else can use
    // that context.
    std::string block(packed, (size_t)packed_len);

    // Unpacking in a second context shows that a block carries all it needs and relies on no state
    // of the context that packed it.
    ecidcomp_t *other = eci_dcmp_create();
    char *plain = nullptr;
    int plain_len = 0;
    ASSERT_EQ(eci_dcmp_uncompress(other, block.data(), packed_len, len, &plain,
                                  &plain_len), 0);
    // The text is compared before the dispose below, because the output lives in the context's
    // buffer.
    EXPECT_EQ(std::string(plain, (size_t)plain_len), c.raw);
    eci_dcmp_dispose(other);

    std::string simple((size_t)eci_dcomp_simple_getmaxsize(len), '\0');
    int n = eci_dcomp_simple_compress(c.raw.data(), len, simple.data(),
                                      (int)simple.size());
    ASSERT_GT(n, 0);
    std::string back((size_t)len, '\0');
    EXPECT_EQ(eci_dcomp_simple_uncompress(simple.data(), n, back.data(), len), len);
    EXPECT_EQ(back, c.raw);
  }
}

TEST_F(Dcomp, BufferGrowsWithRoomAndIsReused) {
  std::string raw = sample(4096);
  char *out = nullptr;
  int out_len = 0;
  {
    MemdrvProbe probe;
    ASSERT_EQ(eci_dcomp_compress(ctx_, raw.data(), 4096, &out, &out_len), 0);
    // A new context has no buffer, so the first call allocates exactly once.
    EXPECT_EQ(probe.calls(), 1);
  }
  /* LZ4's bound for 4096 bytes is 4096 + 4096 / 255 + 16 = 4128. */
  EXPECT_EQ(eci_dcomp_simple_getmaxsize(4096), 4128);
  // The buffer gets a tenth more than the bound: 1.1 x 4128 = 4540.8, cut to 4540.
  EXPECT_EQ(ctx_->bufsize, 4540) << "trunc(1.1 x 4128)";
  EXPECT_EQ(out, ctx_->buf);
  char *first = ctx_->buf;

  {
    MemdrvProbe probe;
    ASSERT_EQ(eci_dcomp_compress(ctx_, raw.data(), 100, &out, &out_len), 0);
    // The next call writes its output into the same buffer, so the block must not stay there as
    // input.
    std::string block(out, (size_t)out_len);
    ASSERT_EQ(eci_dcomp_uncompress(ctx_, block.data(), out_len, 100, &out, &out_len), 0);
    EXPECT_EQ(std::string(out, (size_t)out_len), raw.substr(0, 100));
    EXPECT_EQ(probe.calls(), 0) << "steady state must not allocate";
  }
  EXPECT_EQ(ctx_->buf, first);

  std::string big = sample(10000);
  std::string block = compress_block(big);
  ASSERT_EQ(eci_dcomp_uncompress(ctx_, block.data(), (int)block.size(), 10000,
                                 &out, &out_len), 0);
  // Unpacking sizes the buffer from the expected length and not from the LZ4 bound: 1.1 x 10000 =
  // 11000, more than the 4540 held so far.
  EXPECT_EQ(ctx_->bufsize, 11000);
  EXPECT_EQ(out_len, 10000);
}

TEST_F(Dcomp, FailedAllocationLeavesAUsableContext) {
  std::string raw = sample(4096);
  char *out = nullptr;
  int out_len = 0;
  {
    // The probe lives only in this inner scope, so the retry below runs without the forced
    // failure.
    MemdrvProbe probe;
    probe.fail_call(1);
    EXPECT_EQ(eci_dcomp_compress(ctx_, raw.data(), 4096, &out, &out_len), -1);
    EXPECT_EQ(eci_error_code(), 1);
  }
  // Size zero after the failure makes the next call allocate again instead of writing to a buffer
  // that was never obtained.
  EXPECT_EQ(ctx_->bufsize, 0);
  EXPECT_EQ(eci_dcomp_compress(ctx_, raw.data(), 4096, &out, &out_len), 0);
}

/* Blocks that are not what LZ4 would write.  Each must fail without
 * touching memory outside the input or the output. */
struct Damage {
  const char *name;
  std::string block;
  int expected;
};

std::string truncated(size_t cut) {
  std::string b = compress_block(sample(4096));
  b.resize(b.size() - cut);
  return b;
}

std::string with_byte(size_t at, unsigned char v) {
  std::string b = compress_block(sample(4096));
  b[at] = (char)v;
  return b;
}

// The first two blocks are written by hand. Token 0xF0 with 0x20 announces 15 + 32 = 47 literals,
// but no input follows. Token 0x14 gives one literal and a match of 4 + 4 = 8 bytes at offset 16,
// when only one byte has been output. The explicit length of 10 keeps the zero byte of that offset
// in the string.
std::vector<Damage> damaged_blocks() {
  return {
      {"literal run longer than the input", std::string("\xF0\x20", 2), 100},
      {"match before the start of the output",
       std::string("\x14" "a" "\x10\x00" "\x50" "abcde", 10), 100},
      {"last byte missing", truncated(1), 4096},
      {"last literals missing", truncated(5), 4096},
      {"first token overwritten", with_byte(0, 0xFF), 4096},
      {"garbage", noise(300, 11), 4096},
      {"output larger than the capacity", compress_block(sample(4096)), 100},
  };
}

TEST_F(Dcomp, DamagedOrTruncatedBlockFailsCleanly) {
  for (const auto &c : damaged_blocks()) {
    SCOPED_TRACE(c.name);
    eci_error_clear_all();
    ecidcomp_t *fresh = eci_dcomp_create(); /* capacity from this case alone */
    char *out = nullptr;
    // An impossible length as the start value shows whether the failing call wrote to it.
    int out_len = -7;
    EXPECT_EQ(eci_dcomp_uncompress(fresh, c.block.data(), (int)c.block.size(),
                                   c.expected, &out, &out_len), -1);
    eci_dcomp_dispose(fresh);
    EXPECT_EQ(eci_error_code(), 11905);
    EXPECT_EQ(out_len, -7) << "no length may be reported on failure";

    eci_error_clear_all();
    // Sixteen marker bytes follow the capacity told to the decoder; a changed marker reveals a
    // write past the end.
    std::string dst((size_t)c.expected + 16, '\x5A');
    EXPECT_EQ(eci_dcomp_simple_uncompress(c.block.data(), (int)c.block.size(),
                                          dst.data(), c.expected), -1);
    EXPECT_EQ(eci_error_code(), 11903);
    EXPECT_EQ(dst.substr((size_t)c.expected), std::string(16, '\x5A'))
        << "wrote past the capacity";
  }
}

TEST_F(Dcomp, BadArgumentsAreRefused) {
  std::string raw = sample(64);
  char *out = nullptr;
  int n = 0;
  struct Case {
    const char *name;
    ecidcomp_t *ctx;
    const void *data;
    int len;
    int expected;
  } cases[] = {
      {"no context", nullptr, raw.data(), 64, 64},
      {"no data", ctx_, nullptr, 64, 64},
      {"zero length", ctx_, raw.data(), 0, 64},
      {"negative length", ctx_, raw.data(), -1, 64},
      {"zero expected", ctx_, raw.data(), 64, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Compression takes no expected length, so the last case would be a valid call there and is
    // tried on unpacking alone.
    if (c.expected > 0) {
      eci_error_clear_all();
      EXPECT_EQ(eci_dcomp_compress(c.ctx, c.data, c.len, &out, &n), -1);
      EXPECT_EQ(eci_error_code(), 11901);
    }
    eci_error_clear_all();
    EXPECT_EQ(eci_dcomp_uncompress(c.ctx, c.data, c.len, c.expected, &out, &n), -1);
    EXPECT_EQ(eci_error_code(), 11901);
  }
  eci_error_clear_all();
  EXPECT_EQ(eci_dcomp_compress(ctx_, raw.data(), 64, nullptr, &n), -1);
  EXPECT_EQ(eci_error_code(), 11901);
}

// The packed block sits in the 4540-byte buffer of ctx_, and asking for 100000 bytes from it would
// force that buffer to grow.
TEST_F(Dcomp, InputInsideTheContextBufferIsRefused) {
  std::string raw = sample(4096);
  char *out = nullptr;
  int n = 0;
  ASSERT_EQ(eci_dcomp_compress(ctx_, raw.data(), 4096, &out, &n), 0);
  /* Growing would free the input before the codec reads it. */
  EXPECT_EQ(eci_dcomp_uncompress(ctx_, out, n, 100000, &out, &n), -1);
  EXPECT_EQ(eci_error_code(), 11901);
}

TEST_F(Dcomp, SimpleCompressIntoTooSmallABufferFails) {
  std::string raw = noise(1000, 5);
  char dst[16];
  EXPECT_EQ(eci_dcomp_simple_compress(raw.data(), 1000, dst, sizeof dst), -1);
  EXPECT_EQ(eci_error_code(), 11903);
  // The text is matched letter for letter, so a change to the message must be made here too.
  EXPECT_NE(strstr(eci_error_msg(), "[DCOMP] data commpress error[LZ4_compress_default]"),
            nullptr);
}

}  // namespace
