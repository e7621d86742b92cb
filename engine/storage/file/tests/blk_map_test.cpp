/*
 * Tests of the WAL map file: sorted entries and their merging, growth in
 * steps up to the maximum length, and refusal of damaged maps.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "eci_crc.h"
#include "eci_map.h"
#include "trn_test_util.h"

namespace {

// Gives each test a scratch database with the WAL switched on and a map handle that the test
// itself owns, so the map functions run without the journal code around them. The helpers go
// through that one handle: commits are built and merged in, the sorted entries read back, and the
// map closed and opened again to see what really reached the file. Other checks read or change the
// file's bytes directly. A test that closes the map or hands it over must set the handle to null,
// because the teardown closes whatever is still there.
class MapTest : public ScratchTest<> {
 protected:
  void SetUp() override {
    // A fatal assertion in the base class only returns from the base method, so without this
    // wrapper the setup would go on after a failure.
    ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
    db_ = std::make_unique<TrnDb>(dir_.path(), "WAL=on;");
    ASSERT_TRUE(db_->ok()) << eci_error_msg();
    map_ = eci_map_open(db_->bm());
    ASSERT_NE(map_, nullptr) << eci_error_msg();
  }
  void TearDown() override {
    if (map_ != nullptr) eci_map_close(map_);
    map_ = nullptr;
    ScratchTest::TearDown();
  }

  // After a failed open the handle is null, so the teardown has nothing left to close.
  bool reopen() {
    eci_map_close(map_);
    map_ = eci_map_open(db_->bm());
    return map_ != nullptr;
  }
  int append(std::vector<ecitrnent_t> ent, uint32_t bno = 12) {
    ecitrnimg_t img = sample_img((int32_t)ent.size(), bno);
    // The position is derived from the block number: with 4096-byte blocks, the default 12 gives
    // offset 49152.
    ecitrnpos_t pos{bno * (uint32_t)kBlk, (uint32_t)kBlk, bno};
    return eci_map_append(map_, &img, ent.data(), &pos);
  }
  std::vector<ecitrnent_t> entries() {
    std::vector<ecitrnent_t> out(ECI_MAP_MAX_ENTRIES);
    int32_t n = eci_map_entries(map_, out.data(), (int32_t)out.size());
    // A failed call gives an empty list, the same as an empty map, so only a comparison with
    // expected entries reveals it.
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
  }
  /* n entries: data blocks 2, 4, 6, ... and WAL blocks 1, 2, 3, ... */
  static std::vector<ecitrnent_t> even_blocks(uint32_t n) {
    std::vector<ecitrnent_t> v(n);
    // Only even data blocks are used, so appending an odd one such as 1 must add an entry and
    // cannot replace one.
    for (uint32_t i = 0; i < n; i++) v[i] = ecitrnent_t{2 + 2 * i, 1 + i};
    return v;
  }

  std::unique_ptr<TrnDb> db_;
  ecimap_t *map_ = nullptr;
};

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Turns entries into standard pairs, which gtest can compare and print.
Pairs pairs(const std::vector<ecitrnent_t> &v) {
  Pairs out;
  for (const ecitrnent_t &e : v) out.emplace_back(e.te_dno, e.te_tno);
  return out;
}

TEST_F(MapTest, NewMapHasNoContent) {
  EXPECT_EQ(file_size(db_->map()), 0);
  ecitrnent_t e;
  EXPECT_EQ(eci_map_search(map_, 2, &e), 0);
  ecimapinfo_t info;
  EXPECT_EQ(eci_map_info(map_, &info), 0);
  EXPECT_EQ(eci_map_entries(map_, nullptr, 0), 0);
  EXPECT_EQ(append({}), 0) << "an empty commit to an empty map writes nothing";
  EXPECT_EQ(file_size(db_->map()), 0);
  EXPECT_EQ(eci_map_read(map_), 0);
}

TEST_F(MapTest, AppendMergesSortedAndReplaces) {
  ASSERT_EQ(append({{3, 10}, {7, 11}}), 0);
  EXPECT_EQ(pairs(entries()), (Pairs{{3, 10}, {7, 11}}));
  ASSERT_EQ(append({{7, 20}}), 0);
  EXPECT_EQ(pairs(entries()), (Pairs{{3, 10}, {7, 20}}));
  /* Order is unsigned: blocks with the top bit set sort last. */
  ASSERT_EQ(append({{5, 32}, {0x80000000u, 30}, {0xFFFFFFFFu, 31}}, 40), 0);

  // The hits cover the first, middle and last entry, the misses lie below, between and just under
  // the top-bit blocks. A signed comparison would put 0x80000000 before 3 and break the search.
  struct Case {
    uint32_t dno;
    int found;
    uint32_t tno;
  } cases[] = {{3, 1, 10},          {5, 1, 32},           {7, 1, 20},
               {0x80000000u, 1, 30}, {0xFFFFFFFFu, 1, 31}, {0, 0, 0},
               {4, 0, 0},           {8, 0, 0},            {0x7FFFFFFFu, 0, 0}};
  // The first pass checks the map as the appends left it, the second checks it after a reopen from
  // the file.
  for (int pass = 0; pass < 2; pass++) {
    for (const Case &c : cases) {
      ecitrnent_t e{};
      EXPECT_EQ(eci_map_search(map_, c.dno, &e), c.found) << "block " << c.dno;
      if (c.found) {
        EXPECT_EQ(e.te_tno, c.tno) << "block " << c.dno;
      }
    }
    ecimapinfo_t info;
    ASSERT_EQ(eci_map_info(map_, &info), 1);
    EXPECT_EQ(info.mi_cnt, 5u);
    // Blocks 3, 5, 7 and the two high ones make five entries, so the content is 192 + 40 = 232
    // bytes, while the file is a whole step long.
    EXPECT_EQ(info.mi_len, (uint32_t)ECI_MAP_HDR_SIZE + 5 * 8);
    EXPECT_EQ(info.mi_maplen, (uint32_t)ECI_MAP_STEP);
    EXPECT_EQ(info.mi_pos.tp_pos, 40u * kBlk);
    EXPECT_EQ(info.mi_pos.tp_bno, 40u);
    // The image is that of the last commit alone, hence 3 entries here although the map holds 5.
    EXPECT_EQ(img_bytes(info.mi_img), img_bytes(sample_img(3, 40)));
    std::vector<uint8_t> raw = read_bytes(db_->map(), 0, info.mi_len);
    ASSERT_EQ(raw.size(), info.mi_len);
    // The CRC starts at byte 16, behind the CRC field itself, and stops at the content length, so
    // the padding up to the step is not covered.
    EXPECT_EQ(info.mi_crc, eci_crc_32c(raw.data() + 16, raw.size() - 16));
    ASSERT_TRUE(reopen()) << "pass " << pass << ": " << eci_error_msg();
  }
}

TEST_F(MapTest, CommitListOutOfOrderStillGivesSortedMapWithoutDuplicates) {
  ASSERT_EQ(append({{4, 1}}), 0);
  // Block 4 is replaced, block 1 goes in front, and block 9, named twice in one commit, must end
  // up as a single entry.
  ASSERT_EQ(append({{9, 2}, {4, 3}, {9, 2}, {1, 4}}), 0);
  EXPECT_EQ(pairs(entries()), (Pairs{{1, 4}, {4, 3}, {9, 2}}));
}

TEST_F(MapTest, GrowsInStepsAndKeepsItsLength) {
  /* 2024 entries fill 16384 bytes exactly; one more needs a second step. */
  std::vector<ecitrnent_t> v = even_blocks(2024);
  // A plain write accepts a null image and a null position.
  ASSERT_EQ(eci_map_write(map_, nullptr, v.data(), (int32_t)v.size(), nullptr), 0);
  EXPECT_EQ(file_size(db_->map()), 16384);
  ASSERT_EQ(append({{1, 99}}), 0);
  EXPECT_EQ(file_size(db_->map()), 32768);
  ecitrnent_t e;
  ASSERT_EQ(eci_map_search(map_, 1, &e), 1);
  EXPECT_EQ(e.te_tno, 99u);
  // The new lowest entry moves all others up by one, so this last one, block 4048, now starts at
  // offset 16384, the first byte of the second step.
  ASSERT_EQ(eci_map_search(map_, 2 + 2 * 2023, &e), 1);
  EXPECT_EQ(e.te_tno, 2024u);

  ASSERT_EQ(eci_map_clear(map_), 0);
  EXPECT_EQ(file_size(db_->map()), 32768) << "the file keeps its grown length";
  ecimapinfo_t info;
  ASSERT_EQ(eci_map_info(map_, &info), 1) << "a cleared map still has a header";
  EXPECT_EQ(info.mi_cnt, 0u);
  EXPECT_EQ(info.mi_len, (uint32_t)ECI_MAP_HDR_SIZE);
  std::vector<uint8_t> hdr = read_bytes(db_->map(), 20, 172);
  EXPECT_EQ(hdr, std::vector<uint8_t>(172, 0)) << "bytes 20..191 are zero in an empty map";
  EXPECT_EQ(eci_map_search(map_, 1, &e), 0);
  ASSERT_TRUE(reopen());
  EXPECT_EQ(eci_map_search(map_, 1, &e), 0);
}

TEST_F(MapTest, LimitRefusedAndPreviousMapStays) {
  std::vector<ecitrnent_t> v = even_blocks(ECI_MAP_MAX_ENTRIES);
  ASSERT_EQ(eci_map_write(map_, nullptr, v.data(), (int32_t)v.size(), nullptr), 0);
  EXPECT_EQ(file_size(db_->map()), ECI_MAP_MAX_LEN);

  EXPECT_EQ(append({{1, 7}}), -1);
  EXPECT_EQ(last_code(), ECI_MAP_E_WRITE);
  // The added block is higher than the others, so the list stays in order and only its count can
  // be the reason for the refusal.
  v.push_back(ecitrnent_t{0xFFFFFFF0u, 1});
  EXPECT_EQ(eci_map_write(map_, nullptr, v.data(), (int32_t)v.size(), nullptr), -1);
  EXPECT_EQ(last_code(), ECI_MAP_E_WRITE);

  ecitrnent_t e;
  EXPECT_EQ(eci_map_search(map_, 1, &e), 0);
  ASSERT_EQ(eci_map_search(map_, 2, &e), 1);
  EXPECT_EQ(e.te_tno, 1u);
  // With no list and no room the call still returns the full count.
  EXPECT_EQ(eci_map_entries(map_, nullptr, 0), ECI_MAP_MAX_ENTRIES);
  EXPECT_EQ(eci_map_read(map_), 0) << "the previous content is intact";

  /* A commit that only replaces WAL blocks still fits a full map. */
  ASSERT_EQ(append({{2, 500}}), 0);
  ASSERT_EQ(eci_map_search(map_, 2, &e), 1);
  EXPECT_EQ(e.te_tno, 500u);
}

TEST_F(MapTest, WriteRefusesEntriesOutOfOrder) {
  ASSERT_EQ(append({{3, 1}}), 0);
  // Order must be strictly ascending: the first list repeats a block, the second descends. Unlike
  // an append, a write does not sort its input.
  std::vector<std::vector<ecitrnent_t>> bad = {{{5, 1}, {5, 2}}, {{6, 1}, {5, 2}}};
  for (auto &v : bad) {
    EXPECT_EQ(eci_map_write(map_, nullptr, v.data(), (int32_t)v.size(), nullptr), -1);
    EXPECT_EQ(last_code(), ECI_MAP_E_WRITE);
  }
  EXPECT_EQ(pairs(entries()), (Pairs{{3, 1}}));
}

/* One damaged field per case, found both by a later open and by a re-read
 * of an open map (the file is shared with the mapping). */
TEST_F(MapTest, DamagedMapRefused) {
  // Three entries end the content at byte 216; the offsets in the table depend on this layout.
  const uint32_t len = ECI_MAP_HDR_SIZE + 3 * 8;
  struct Case {
    const char *field;
    int64_t off;
    int value;      /* byte to store; -1 flips the byte */
    int64_t cut;    /* file length to cut to, -1 none */
    int code;       /* 0: not damage */
  } cases[] = {
      {"magic", 0, -1, -1, ECI_MAP_E_MAGIC},
      {"magic NUL", 3, 'X', -1, ECI_MAP_E_MAGIC},
      {"byte order", 4, 1, -1, ECI_MAP_E_ENDIAN},
      {"content length", 8, ECI_MAP_HDR_SIZE + 4 * 8, -1, ECI_MAP_E_CRC},
      {"content length past the file", 10, 0x10, -1, ECI_MAP_E_CRC},
      {"CRC field", 12, -1, -1, ECI_MAP_E_CRC},
      {"entry count", 16, 4, -1, ECI_MAP_E_CRC},
      {"commit position", 20, -1, -1, ECI_MAP_E_CRC},
      {"commit block number", 28, -1, -1, ECI_MAP_E_CRC},
      {"image serial", 32, -1, -1, ECI_MAP_E_CRC},
      {"image counters", 64, -1, -1, ECI_MAP_E_CRC},
      {"saved section", 150, -1, -1, ECI_MAP_E_CRC},
      {"entry data block", 192, -1, -1, ECI_MAP_E_CRC},
      {"entry WAL block", 204, -1, -1, ECI_MAP_E_CRC},
      {"last content byte", len - 1, -1, -1, ECI_MAP_E_CRC},
      {"file cut inside the content", 0, -2, len - 8, ECI_MAP_E_CRC},
      {"file cut inside the header", 0, -2, 100, ECI_MAP_E_CRC},
      {"padding after the content", len + 5, -1, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    ASSERT_EQ(eci_map_clear(map_), 0);
    ASSERT_EQ(append({{3, 1}, {5, 2}, {8, 3}}), 0);
    for (int via_read = 0; via_read < 2; via_read++) {
      SCOPED_TRACE(via_read ? "re-read of an open map" : "open");
      if (!via_read) {
        eci_map_close(map_);
        map_ = nullptr;
      }
      // The whole step is saved, since a cut loses everything behind it.
      std::vector<uint8_t> saved = read_bytes(db_->map(), 0, ECI_MAP_STEP);
      ASSERT_EQ(saved.size(), (size_t)ECI_MAP_STEP);
      if (c.cut >= 0)
        ASSERT_TRUE(cut_file(db_->map(), c.cut));
      else if (c.value < 0)
        ASSERT_TRUE(flip(db_->map(), c.off));
      else
        ASSERT_TRUE(poke(db_->map(), c.off, (uint8_t)c.value));
      int rc;
      if (via_read) {
        rc = eci_map_read(map_);
      } else {
        map_ = eci_map_open(db_->bm());
        rc = map_ != nullptr ? 0 : -1;
      }
      EXPECT_EQ(rc, c.code == 0 ? 0 : -1);
      EXPECT_EQ(last_code(), c.code);
      /* Put the file back for the next pass. */
      int fd = open(db_->map().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // Writing in place, without truncating, also brings a cut file back to its full 16384 bytes.
      ASSERT_EQ(pwrite(fd, saved.data(), saved.size(), 0), (ssize_t)saved.size());
      close(fd);
      if (map_ == nullptr) map_ = eci_map_open(db_->bm());
      ASSERT_NE(map_, nullptr) << eci_error_msg();
      // An open map whose re-read was refused must accept the restored content again.
      ASSERT_EQ(eci_map_read(map_), 0) << eci_error_msg();
    }
  }
}

TEST_F(MapTest, EntriesOutOfOrderRefusedEvenWithMatchingCrc) {
  ASSERT_EQ(append({{3, 1}, {5, 2}}), 0);
  eci_map_close(map_);
  map_ = nullptr;
  std::vector<uint8_t> b = read_bytes(db_->map(), 0, ECI_MAP_HDR_SIZE + 16);
  // Swaps the two 8-byte entries, so the file now lists block 5 before block 3.
  std::swap_ranges(b.begin() + 192, b.begin() + 200, b.begin() + 200);
  uint32_t crc = eci_crc_32c(b.data() + 16, b.size() - 16);
  // The CRC is stored low byte first at offsets 12 to 15: 0x11223344 becomes 44 33 22 11.
  for (int i = 0; i < 4; i++) b[12 + i] = (uint8_t)(crc >> (8 * i));
  int fd = open(db_->map().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), (ssize_t)b.size());
  close(fd);
  EXPECT_EQ(eci_map_open(db_->bm()), nullptr);
  // A wrong order is reported with the same code as a wrong CRC.
  EXPECT_EQ(last_code(), ECI_MAP_E_CRC);
}

TEST_F(MapTest, FileOfZerosHoldsNoContentYet) {
  /* What a crash between growing a new file and copying its first image
   * into it leaves behind. */
  eci_map_close(map_);
  map_ = nullptr;
  // The file is still empty here, so setting the length grows it, and the new bytes read as zeros.
  ASSERT_TRUE(cut_file(db_->map(), ECI_MAP_STEP));
  map_ = eci_map_open(db_->bm());
  ASSERT_NE(map_, nullptr) << eci_error_msg();
  ecimapinfo_t info;
  EXPECT_EQ(eci_map_info(map_, &info), 0);
  // Zeros read as entries would name block 0, so this search must miss. The null result pointer
  // makes it a pure test for presence.
  EXPECT_EQ(eci_map_search(map_, 0, nullptr), 0);
  ASSERT_EQ(append({{6, 1}}), 0);
  EXPECT_EQ(eci_map_search(map_, 6, nullptr), 1);
}

TEST_F(MapTest, RemoveClosesTheMapAndDeletesTheFile) {
  ASSERT_EQ(append({{3, 1}}), 0);
  // The map now belongs to the database handle, and the removal closes it through there; keeping
  // the test's pointer would close it a second time.
  db_->bm()->bm_map = map_;
  map_ = nullptr;
  ASSERT_EQ(eci_map_remove(db_->bm()), 0);
  EXPECT_EQ(db_->bm()->bm_map, nullptr);
  EXPECT_EQ(file_size(db_->map()), -1);
  EXPECT_EQ(eci_map_remove(db_->bm()), 0) << "a missing file is no failure";
}

TEST_F(MapTest, MissingArgumentsRefused) {
  EXPECT_EQ(eci_map_open(nullptr), nullptr);
  EXPECT_EQ(last_code(), ECI_MAP_E_ARG);
  EXPECT_EQ(eci_map_close(nullptr), -1);
  EXPECT_EQ(last_code(), ECI_MAP_E_ARG);
  EXPECT_EQ(eci_map_search(nullptr, 1, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_MAP_E_ARG);
  EXPECT_EQ(eci_map_append(map_, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_MAP_E_ARG);
}

}  // namespace
