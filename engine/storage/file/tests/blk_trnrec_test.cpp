/*
 * Tests of the journal's record blocks: the byte layout of item and commit
 * blocks, and damaged records refused by their markers and CRCs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "eci_bmtrn.h"
#include "eci_crc.h"
#include "trn_test_util.h"

namespace {

/* Every field of a commit block at the offset other readers of the file
 * expect it. */
TEST(TrnRecord, CommitBlockLayout) {
  // The buffer starts as 0xFF so that a byte the encoder leaves unwritten shows up in the zero
  // checks below instead of passing by luck.
  std::vector<uint8_t> b(kBlk, 0xFF);
  ecitrnpos_t back{0x5000, kBlk, 5};
  ecitrnimg_t img = sample_img(1019);
  ASSERT_EQ(eci_trnrec_commit_encode(b.data(), kBlk, &back, 6, &img, 1), 0);

  // Offsets and widths are in bytes, and numbers are stored with the low byte first. The CRC row
  // covers bytes 8 to the end of the block, leaving out the marker and the CRC field itself. The
  // time bytes from 38 are checked as one number: 5, 6, 7, 8, 9 and a zero read back as
  // 0x000908070605.
  struct Field {
    const char *name;
    size_t off;
    int width;
    uint64_t value;
  } fields[] = {
      {"marker", 0, 4, 0xDDDDDDDDu},
      {"CRC", 4, 4, eci_crc_32c(b.data() + 8, kBlk - 8)},
      {"back offset", 8, 4, 0x5000},
      {"back length", 12, 4, kBlk},
      {"sequence", 16, 4, 6},
      {"serial", 20, 8, 0x1122334455667788ull},
      {"commit count", 28, 4, 3},
      {"entries", 32, 4, 1019},
      {"year", 36, 2, 2026},
      {"month..reserved", 38, 6, 0x000908070605ull},
      {"microseconds", 44, 4, 654321},
      {"zero 48", 48, 4, 0},
      {"bcnt after", 52, 4, 100},
      {"fcnt after", 56, 4, 2},
      {"flst after", 60, 4, 50},
      {"zero 64", 64, 4, 0},
      {"update count carried", 68, 8, 0x0102030405060708ull},
      {"bcnt before", 76, 4, 90},
      {"fcnt before", 80, 4, 1},
      {"flst before", 84, 4, 40},
      {"zero 88", 88, 4, 0},
      {"update count before", 92, 8, 0x0A0B0C0D0E0F1011ull},
      {"saved serial", 100, 8, 77},
      {"saved commit count", 108, 4, 2},
      {"saved tstat", 112, 1, 'W'},
      {"saved year", 116, 2, 2025},
      {"saved pos", 128, 4, 0x3000},
      {"saved sz", 132, 4, kBlk},
      {"saved bno", 136, 4, 3},
      {"saved map_crc", 140, 4, 0xCAFEBABE},
      {"saved map_size", 144, 4, 16384},
      {"saved map entries", 148, 4, 9},
      {"zero 152", 152, 4, 0},
      {"saved iid", 156, 8, 111},
      {"saved lct", 164, 8, 222},
      {"saved prepare time", 172, 8, 333},
  };
  for (const Field &f : fields) {
    uint64_t got = 0;
    // The loop goes from the highest byte down, so the byte at the field's offset ends up lowest.
    // The year 2026 is 0x07EA, stored as EA 07: the first pass gives 0x07, the second 0x07EA.
    for (int i = f.width - 1; i >= 0; i--) got = (got << 8) | b[f.off + i];
    EXPECT_EQ(got, f.value) << f.name;
  }
  // The last field ends at 172 + 8 = 180. The encoder must clear the rest, because a seal is later
  // written at 180 and zeros there mean that the block has none.
  for (size_t i = 180; i < (size_t)kBlk; i++) ASSERT_EQ(b[i], 0) << "byte " << i;

  ecitrnpos_t back2;
  uint32_t seq;
  ecitrnimg_t img2;
  ASSERT_EQ(eci_trnrec_commit_decode(b.data(), kBlk, 1, &back2, &seq, &img2), 0);
  EXPECT_EQ(back2.tp_pos, 0x5000u);
  EXPECT_EQ(seq, 6u);
  EXPECT_EQ(img_bytes(img2), img_bytes(img));
}

TEST(TrnRecord, ItemBlockLayoutAndCapacity) {
  // The capacity follows from a 20-byte header and 8-byte entries, rounded down: (4096 - 20) / 8 =
  // 509.5 gives 509. The entries then end at 20 + 8 * 509 = 4092, which leaves four bytes over.
  struct Case {
    int32_t blksz;
    int32_t per;
  } cases[] = {{4096, 509}, {8192, 1021}, {16384, 2045}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blksz);
    EXPECT_EQ(ECI_TRN_ITEMS_PER_BLOCK(c.blksz), c.per);
    std::vector<ecitrnent_t> ent(c.per);
    for (int32_t k = 0; k < c.per; k++) ent[k] = ecitrnent_t{(uint32_t)(10 + k), (uint32_t)(1000 + k)};
    std::vector<uint8_t> b(c.blksz, 0xFF);
    ASSERT_EQ(eci_trnrec_item_encode(b.data(), c.blksz, nullptr, 7, ent.data(), c.per, 0), 0);
    EXPECT_EQ(le32(b, 0), 0xEEEEEEEEu);
    EXPECT_EQ(le32(b, 4), 0u) << "no CRC without CHECK_CRC";
    EXPECT_EQ(le32(b, 8), 0u) << "the first item block has no back link";
    EXPECT_EQ(le32(b, 12), 0u);
    EXPECT_EQ(le32(b, 16), 7u);
    EXPECT_EQ(le32(b, 20), 10u);
    EXPECT_EQ(le32(b, 24), 1000u);
    // For 4096 bytes the last entry starts at 20 + 8 * 508 = 4084 and its first number is 10 + 508
    // = 518.
    EXPECT_EQ(le32(b, 20 + 8 * (c.per - 1)), (uint32_t)(10 + c.per - 1));
    // One entry too many must be refused before the entries are read, since the vector holds just
    // c.per of them.
    EXPECT_EQ(eci_trnrec_item_encode(b.data(), c.blksz, nullptr, 7, ent.data(), c.per + 1, 0), -1);
    EXPECT_EQ(last_code(), ECI_TRN_E_ARG);
  }
}

/* One damaged field per case. With CHECK_CRC every field is covered by
 * the CRC; the markers are checked first. */
TEST(TrnRecord, DamagedCommitBlockDetected) {
  struct Case {
    const char *field;
    size_t off;
    int code;
  } cases[] = {
      {"marker", 0, ECI_TRN_E_CMARKER},        {"CRC", 5, ECI_TRN_E_CCRC},
      {"back offset", 9, ECI_TRN_E_CCRC},      {"back length", 12, ECI_TRN_E_CCRC},
      {"sequence", 16, ECI_TRN_E_CCRC},        {"serial", 20, ECI_TRN_E_CCRC},
      {"commit count", 28, ECI_TRN_E_CCRC},    {"entries", 32, ECI_TRN_E_CCRC},
      {"commit time", 41, ECI_TRN_E_CCRC},     {"bcnt after", 52, ECI_TRN_E_CCRC},
      {"update count", 70, ECI_TRN_E_CCRC},    {"counters before", 80, ECI_TRN_E_CCRC},
      {"saved section", 130, ECI_TRN_E_CCRC},  {"saved stamps", 170, ECI_TRN_E_CCRC},
      {"unused tail", kBlk - 1, ECI_TRN_E_CCRC},
  };
  ecitrnpos_t back{0x2000, kBlk, 2};
  ecitrnimg_t img = sample_img(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<uint8_t> b(kBlk);
    ASSERT_EQ(eci_trnrec_commit_encode(b.data(), kBlk, &back, 3, &img, 1), 0);
    // Flipping a bit changes the byte whatever it held, which storing a fixed value would not
    // guarantee. Some offsets lie inside their field, such as 5 in the CRC at 4 to 7.
    b[c.off] ^= 0x10;
    ecitrnimg_t got;
    EXPECT_EQ(eci_trnrec_commit_decode(b.data(), kBlk, 1, nullptr, nullptr, &got), -1);
    EXPECT_EQ(last_code(), c.code);
  }
}

TEST(TrnRecord, DamagedItemBlockDetected) {
  // With two entries the used part ends at 20 + 8 * 2 = 36. Without the CRC, a nonzero byte after
  // that is still refused, with ECI_TRN_E_READ. With the CRC on, the same byte 100 gives
  // ECI_TRN_E_ICRC, so the CRC is judged before the tail.
  struct Case {
    const char *field;
    size_t off;
    int crc;
    int code;
  } cases[] = {
      {"marker", 2, 1, ECI_TRN_E_IMARKER},     {"marker, no CRC", 2, 0, ECI_TRN_E_IMARKER},
      {"CRC", 6, 1, ECI_TRN_E_ICRC},           {"back link", 8, 1, ECI_TRN_E_ICRC},
      {"sequence", 17, 1, ECI_TRN_E_ICRC},     {"entry data block", 20, 1, ECI_TRN_E_ICRC},
      {"entry journal block", 28, 1, ECI_TRN_E_ICRC},
      {"past the entries", 100, 1, ECI_TRN_E_ICRC},
      {"past the entries, no CRC", 100, 0, ECI_TRN_E_READ},
      {"last byte, no CRC", kBlk - 1, 0, ECI_TRN_E_READ},
  };
  std::vector<ecitrnent_t> ent = {{2, 1}, {5, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<uint8_t> b(kBlk);
    ASSERT_EQ(eci_trnrec_item_encode(b.data(), kBlk, nullptr, 3, ent.data(), 2, c.crc), 0);
    b[c.off] ^= 0x01;
    std::vector<ecitrnent_t> got(2);
    // The header has no entry count, so the caller passes the 2. The decoder needs it to know
    // where the zero tail begins.
    EXPECT_EQ(eci_trnrec_item_decode(b.data(), kBlk, c.crc, nullptr, nullptr, got.data(), 2), -1);
    EXPECT_EQ(last_code(), c.code);
  }
}

/* The seal of a sealed commit block: where it lies, that it is checked
 * without CHECK_CRC, and that a block written before seals existed (bytes
 * 180 onward zero) reads as unsealed. */
TEST(TrnRecord, CommitSeal) {
  ecitrnpos_t back{0x2000, kBlk, 2};
  ecitrnimg_t img = sample_img(4);
  for (int crc : {0, 1}) {
    SCOPED_TRACE(crc ? "CHECK_CRC" : "no CRC");
    std::vector<uint8_t> b(kBlk);
    ASSERT_EQ(eci_trnrec_commit_encode(b.data(), kBlk, &back, 3, &img, crc), 0);
    // The 1 is a sentinel: on an unsealed block the getter returns 0 and must leave the output
    // alone.
    uint32_t seal = 1;
    EXPECT_EQ(eci_trnrec_commit_seal_get(b.data(), kBlk, &seal), 0) << "unsealed";
    EXPECT_EQ(seal, 1u);
    ASSERT_EQ(eci_trnrec_commit_seal_put(b.data(), kBlk, 0xCAFEF00Du, crc), 0);
    EXPECT_EQ(memcmp(b.data() + 180, "SEAL", 4), 0);
    EXPECT_EQ(le32(b, 184), 0xCAFEF00Du);
    // The seal's own CRC covers bytes 8 to 187, which takes in the block's fields, the "SEAL" tag
    // and the seal value, and stops right before the CRC itself at 188.
    EXPECT_EQ(le32(b, 188), eci_crc_32c(b.data() + 8, 180));
    EXPECT_EQ(le32(b, 4), crc ? eci_crc_32c(b.data() + 8, kBlk - 8) : 0u) << "block CRC renewed";
    ASSERT_EQ(eci_trnrec_commit_seal_get(b.data(), kBlk, &seal), 1);
    EXPECT_EQ(seal, 0xCAFEF00Du);
    ecitrnimg_t got;
    EXPECT_EQ(eci_trnrec_commit_decode(b.data(), kBlk, crc, nullptr, nullptr, &got), 0);
    // One damaged byte in each part the seal's CRC guards or holds: the entry count at 32, the
    // seal value at 184 and the stored CRC at 188.
    for (size_t off : {size_t{33}, size_t{185}, size_t{189}}) {
      std::vector<uint8_t> d = b;
      d[off] ^= 0x04;
      // The block CRC is made to match the damaged bytes, otherwise it would refuse the block
      // first and the seal's check would go untested.
      if (crc) {
        uint32_t c = eci_crc_32c(d.data() + 8, kBlk - 8);
        memcpy(d.data() + 4, &c, 4);
      }
      EXPECT_EQ(eci_trnrec_commit_decode(d.data(), kBlk, crc, nullptr, nullptr, &got), -1) << off;
      EXPECT_EQ(last_code(), ECI_TRN_E_CCRC) << off;
    }
  }
}

/* The seal changes with every entry field and every page CRC, and with
 * their order. */
TEST(TrnRecord, SealCoversEntriesAndPages) {
  std::vector<ecitrnent_t> ent;
  std::vector<uint32_t> crc;
  for (uint32_t k = 0; k < 700; k++) {  /* more than one gathering step */
    ent.push_back({10 + k, 100 + k});
    // The multiplier is odd, so the 700 products are all different modulo 2^32. The swap further
    // down therefore really changes the input.
    crc.push_back(0x9E3779B9u * (k + 1));
  }
  const uint32_t base = eci_trnrec_seal(ent.data(), crc.data(), (int32_t)ent.size());
  /* Commit blocks on disk carry seals: their values must never change. */
  EXPECT_EQ(base, 0x958D1111u);
  EXPECT_EQ(eci_trnrec_seal(ent.data(), crc.data(), 3), 0x8EB54A4Fu);
  EXPECT_EQ(eci_trnrec_seal(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(eci_trnrec_seal(ent.data(), crc.data(), (int32_t)ent.size()), base);
  // The positions are the first entry, the two on either side of index 256, and the last one,
  // where a loop working in steps would most easily skip or repeat an entry.
  for (size_t k : {size_t{0}, size_t{255}, size_t{256}, size_t{699}}) {
    auto e = ent;
    e[k].te_dno ^= 1;
    EXPECT_NE(eci_trnrec_seal(e.data(), crc.data(), (int32_t)e.size()), base) << k;
    e = ent;
    e[k].te_tno ^= 1;
    EXPECT_NE(eci_trnrec_seal(e.data(), crc.data(), (int32_t)e.size()), base) << k;
    auto c = crc;
    c[k] ^= 0x80000000u;
    EXPECT_NE(eci_trnrec_seal(ent.data(), c.data(), (int32_t)ent.size()), base) << k;
  }
  auto c = crc;
  // The set of CRCs stays the same and just two places change, which a plain sum or XOR would not
  // notice.
  std::swap(c[3], c[4]);
  EXPECT_NE(eci_trnrec_seal(ent.data(), c.data(), (int32_t)ent.size()), base) << "order";
  EXPECT_NE(eci_trnrec_seal(ent.data(), crc.data(), 699), base) << "one entry less";
}

}  // namespace
