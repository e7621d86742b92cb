// Record ids: ordering of opaque and typed ids, the integer compare at each
// width, copies, and the debug text.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "eci_rid.h"

namespace {

// Callers name T explicitly because it sets the number of bytes added: append_raw<uint16_t>(v, 2)
// adds two bytes, where a deduced int would add four.
template <typename T>
void append_raw(std::vector<uint8_t> &v, T x) {
  uint8_t b[sizeof(T)];
  memcpy(b, &x, sizeof(T));
  v.insert(v.end(), b, b + sizeof(T));
}

// Drops the magnitude of a compare result, so the eci_rid_cmp2 table fixes the sign alone.
int sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

TEST(RidCmp, IntegersAtEachWidthCompareUnsigned) {
  // The width 3 row tells the fallback apart: the low three bytes are 0 against 0xFF and would
  // give -1, while all eight bytes give 1.
  struct Case { int width; uint64_t a, b; int want; } cases[] = {
      {1, 0x01, 0xFF, -1},
      {2, 0xFFFF, 0x0100, 1},
      {4, 0x80000000u, 0x7FFFFFFFu, 1},  // not a signed compare
      {8, 0x8000000000000000ull, 1, 1},
      {3, 0x0100000000000000ull, 0xFF, 1},  // any other width is 8
      {4, 7, 7, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    uint64_t a = c.a, b = c.b;
    EXPECT_EQ(eci_rid_cmp(&a, &b, c.width), c.want);
  }
}

TEST(RidCmp2, OrdersOpaqueAndTypedIds) {
  // idlen is the length of the whole id and idtype the width of its sub part, so 6 with 2 means a
  // 4-byte main part. Type -1 marks an opaque id, compared byte by byte from the front. "type 0 is
  // main only" shows the difference: as little-endian integers 2 is below 0x01000001, but a byte
  // compare would give 1.
  struct Case {
    const char *what;
    int idlen, idtype;
    std::vector<uint8_t> a, b;
    int want;
  };
  std::vector<uint8_t> m4s2a, m4s2b, m4s2c, m8s8a, m8s8b;
  append_raw<uint32_t>(m4s2a, 7); append_raw<uint16_t>(m4s2a, 2);
  append_raw<uint32_t>(m4s2b, 7); append_raw<uint16_t>(m4s2b, 1);
  append_raw<uint32_t>(m4s2c, 6); append_raw<uint16_t>(m4s2c, 9);
  // Main parts of 1 << 40 need more than 32 bits, and a sub part of 1 << 63 would sort below 5 if
  // it were read as signed.
  append_raw<uint64_t>(m8s8a, 1ull << 40); append_raw<uint64_t>(m8s8a, 5);
  append_raw<uint64_t>(m8s8b, 1ull << 40); append_raw<uint64_t>(m8s8b, 1ull << 63);
  Case cases[] = {
      {"opaque bytes", 5, -1, {1, 0, 0, 0, 2}, {1, 0, 0, 0, 3}, -1},
      {"opaque high byte unsigned", 2, -1, {0x80, 0}, {0x7F, 0xFF}, 1},
      {"opaque equal", 3, -1, {4, 5, 6}, {4, 5, 6}, 0},
      {"equal main, sub decides", 6, 2, m4s2a, m4s2b, 1},
      {"main decides before sub", 6, 2, m4s2c, m4s2a, -1},
      {"8-byte sub unsigned", 16, 8, m8s8a, m8s8b, -1},
      {"type 0 is main only", 4, 0, {2, 0, 0, 0}, {1, 0, 0, 1}, -1},
      {"odd main width reads its own bytes", 5, 0, {0, 0, 0, 0, 1}, {0xFF, 0, 0, 0, 0}, 1},
      {"unknown type is opaque", 6, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 7}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // exact-size heap copies so that a read past the id shows under ASan
    std::vector<uint8_t> a(c.a), b(c.b);
    EXPECT_EQ(sign(eci_rid_cmp2(a.data(), b.data(), c.idlen, c.idtype)), c.want);
    // Swapping the arguments must flip the sign; an equal pair stays 0.
    EXPECT_EQ(sign(eci_rid_cmp2(b.data(), a.data(), c.idlen, c.idtype)), -c.want);
  }
}

TEST(RidCopy, CopiesIdLengthBytesOnly) {
  uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case { int idlen, idtype; } cases[] = {{6, 2}, {5, -1}, {12, 4}, {5, 0}};
  for (const auto &c : cases) {
    uint8_t dst[16];
    // No source byte is 0xEE, so a changed dst[idlen] reveals a write one byte too far. The
    // longest id is 12 bytes, which leaves that position inside dst.
    memset(dst, 0xEE, sizeof dst);
    eci_rid_copy(dst, src, c.idlen, c.idtype);
    EXPECT_EQ(memcmp(dst, src, (size_t)c.idlen), 0);
    EXPECT_EQ(dst[c.idlen], 0xEE) << "wrote past the id";
  }
  uint8_t dst = 0xEE;
  eci_rid_copy(&dst, src, 0, -1);
  EXPECT_EQ(dst, 0xEE);
}

TEST(RidDebug, TextForEachKind) {
  std::vector<uint8_t> m4s2, m1, m8s8, m2s1, neg4;
  append_raw<uint32_t>(m4s2, 1234); append_raw<uint16_t>(m4s2, 7);
  append_raw<uint8_t>(m1, 200);
  append_raw<uint64_t>(m8s8, 1ull << 40); append_raw<uint64_t>(m8s8, 3);
  append_raw<uint16_t>(m2s1, 65535); append_raw<uint8_t>(m2s1, 255);
  append_raw<uint32_t>(neg4, 0xFFFFFFFFu);
  // A 4-byte main part of 0xFFFFFFFF prints as -1, while the 2-byte 65535 keeps its unsigned
  // value.
  struct Case { std::vector<uint8_t> rid; int idlen, idtype; const char *want; } cases[] = {
      {{1, 2, 3, 4, 5}, 5, -1, "byte data[5]"},
      {m4s2, 6, 2, "1234[7]"},
      {m1, 1, 0, "200"},
      {m8s8, 16, 8, "1099511627776[3]"},
      {m2s1, 3, 1, "65535[255]"},
      {neg4, 4, 0, "-1"},
  };
  for (const auto &c : cases) {
    char text[48];
    EXPECT_STREQ(eci_rid_debug(text, c.rid.data(), c.idlen, c.idtype), c.want);
  }
}

}  // namespace
