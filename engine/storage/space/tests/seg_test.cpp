/*
 * Tests of segments: best-fit allocation from the free-run table, freeing
 * and the release of emptied blocks, growing runs, location checks,
 * damaged information and data blocks refused, drop and empty, the dump,
 * and runs that survive a close and reopen of the database.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eci_page.h"
#include "eci_seg.h"
#include "stm_test_util.h"

namespace {

constexpr int32_t kUnit = 100;
constexpr int32_t kUnits = (kStmBlk - ECI_SEG_DATA_HDR) / kUnit;  // 40

class SegTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    root_ = eci_seg_create(stm_, 7, kUnit);
    ASSERT_NE(root_, 0u) << eci_error_msg();
    seg_ = eci_seg_open(stm_, 7, root_);
    ASSERT_NE(seg_, nullptr) << eci_error_msg();
  }
  void TearDown() override {
    if (seg_ != nullptr) eci_seg_close(seg_);
    StoreTest::TearDown();
  }

  /* Allocates count units, fills them with tag and releases the block
   * written; the location. */
  ecisegloc_t alloc(int32_t count, uint8_t tag = 0xA5) {
    ecisegloc_t loc{};
    void *p = nullptr;
    EXPECT_EQ(eci_seg_alloc(seg_, count, &loc, &p), 0) << eci_error_msg();
    if (p == nullptr) return loc;
    memset(p, tag, (size_t)count * kUnit);
    EXPECT_EQ(eci_seg_write_release(seg_, &loc, p), 0) << eci_error_msg();
    return loc;
  }
  bool run_holds(const ecisegloc_t &loc, uint8_t tag, int32_t units) {
    void *p;
    if (eci_seg_get(seg_, &loc, &p) != 0) return false;
    const uint8_t *b = (const uint8_t *)p;
    bool ok = std::all_of(b, b + (size_t)units * kUnit, [&](uint8_t c) { return c == tag; });
    return eci_seg_release(seg_, &loc, p) == 0 && ok;
  }
  /* The free-run table as (block, first unit, count) up to the first
   * empty entry, as read back from the information block. */
  std::vector<std::array<uint32_t, 3>> table() {
    eciseg_t *s = eci_seg_open(stm_, 7, root_);
    std::vector<std::array<uint32_t, 3>> out;
    if (s == nullptr) return out;
    for (const ecisegloc_t &f : s->sg_free)
      if (f.sl_bno != 0) out.push_back({f.sl_bno, f.sl_unit, f.sl_cnt});
    eci_seg_close(s);
    return out;
  }
  uint16_t acnt(uint32_t bno) {
    void *p;
    if (eci_seg_get_blk(seg_, bno, &p) == 0) return 0xFFFF;
    uint16_t v = (uint16_t)(((uint8_t *)p)[2] | (((uint8_t *)p)[3] << 8));
    eci_page_release(stm_, p);
    return v;
  }
  /* Closes the segment and the database and opens both again. */
  void reopen() {
    eci_seg_close(seg_);
    seg_ = nullptr;
    ASSERT_EQ(store_->close(), 0);
    ASSERT_TRUE(store_->open()) << eci_error_msg();
    stm_ = store_->stm();
    ASSERT_TRUE(open_read(stm_));
    seg_ = eci_seg_open(stm_, 7, root_);
    ASSERT_NE(seg_, nullptr) << eci_error_msg();
  }
  /* Edits the root block through the page layer. */
  void edit_root(const std::function<void(uint8_t *)> &fn) {
    void *p;
    ASSERT_EQ(eci_page_get(stm_, root_, 7, &p), root_);
    fn((uint8_t *)p);
    ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  }

  uint32_t root_ = 0;
  eciseg_t *seg_ = nullptr;
};

using Runs = std::vector<std::array<uint32_t, 3>>;

TEST_F(SegTest, CreateWritesAnEmptyInformationBlock) {
  EXPECT_EQ(seg_->sg_magic, ECI_SEG_INFO_MAGIC);
  EXPECT_EQ(seg_->sg_usize, kUnit);
  EXPECT_EQ(seg_->sg_newest, 0u);
  EXPECT_EQ(seg_->sg_bcnt, 0u);
  EXPECT_EQ(seg_->sg_root, root_);
  EXPECT_EQ(seg_->sg_group, 7);
  EXPECT_TRUE(table().empty());
}

TEST_F(SegTest, AllocationTakesTheRestOfABlockAndRecordsWhatIsLeft) {
  ecisegloc_t whole = alloc(kUnits);
  EXPECT_EQ(whole.sl_unit, 1);
  EXPECT_EQ(whole.sl_cnt, kUnits);
  EXPECT_TRUE(table().empty()) << "a full block leaves no run";

  ecisegloc_t a = alloc(30);
  ecisegloc_t b = alloc(5);
  EXPECT_NE(a.sl_bno, whole.sl_bno);
  EXPECT_EQ(b.sl_bno, a.sl_bno) << "the 5 come from the 10 left";
  EXPECT_EQ(b.sl_unit, 31);
  EXPECT_EQ(table(), (Runs{{a.sl_bno, 36, 5}}));
  EXPECT_EQ(acnt(a.sl_bno), 2);
  EXPECT_EQ(seg_->sg_bcnt, 2u);
  EXPECT_EQ(seg_->sg_newest, a.sl_bno);
}

TEST_F(SegTest, BestFitTakesTheSmallestRunThatFits) {
  ecisegloc_t r10 = alloc(30);  // leaves 10
  ecisegloc_t r25 = alloc(15);  // 10 does not fit: new block, leaves 25
  ecisegloc_t r7 = alloc(33);   // new block, leaves 7
  ASSERT_EQ(table(), (Runs{{r25.sl_bno, 16, 25}, {r10.sl_bno, 31, 10}, {r7.sl_bno, 34, 7}}));

  ecisegloc_t got = alloc(8);
  EXPECT_EQ(got.sl_bno, r10.sl_bno);
  EXPECT_EQ(got.sl_unit, 31);
  EXPECT_EQ(table(), (Runs{{r25.sl_bno, 16, 25}, {r7.sl_bno, 34, 7}, {r10.sl_bno, 39, 2}}));
}

TEST_F(SegTest, FullTableForgetsTheSmallestRun) {
  // 64 blocks, each leaving a run of 1 unit, then one leaving 2.
  for (int i = 0; i < ECI_SEG_FREE_MAX; i++) alloc(kUnits - 1);
  ASSERT_EQ(table().size(), (size_t)ECI_SEG_FREE_MAX);
  ecisegloc_t two = alloc(kUnits - 2);
  Runs t = table();
  ASSERT_EQ(t.size(), (size_t)ECI_SEG_FREE_MAX);
  EXPECT_EQ(t[0], (std::array<uint32_t, 3>{two.sl_bno, (uint32_t)kUnits - 1, 2}));
  // A full table whose last run is as large is left alone.
  alloc(kUnits - 1);
  EXPECT_EQ(table(), t);
}

TEST_F(SegTest, FreeingTheLastRunReleasesTheBlock) {
  ecisegloc_t keep = alloc(10, 1);
  ecisegloc_t a = alloc(30, 2);  // the rest of the first block
  ASSERT_EQ(a.sl_bno, keep.sl_bno);
  ecisegloc_t other = alloc(20, 3);  // a second block, leaving 20
  ASSERT_NE(other.sl_bno, keep.sl_bno);

  ASSERT_EQ(eci_seg_free(seg_, &a), 0) << eci_error_msg();
  EXPECT_EQ(acnt(keep.sl_bno), 1);
  EXPECT_TRUE(run_holds(keep, 1, 10));

  ASSERT_EQ(eci_seg_free(seg_, &other), 0) << eci_error_msg();
  EXPECT_EQ(seg_->sg_bcnt, 1u);
  EXPECT_EQ(seg_->sg_newest, keep.sl_bno);
  EXPECT_TRUE(table().empty()) << "the released block's run is gone";
  void *p;
  EXPECT_EQ(eci_seg_get_blk(seg_, keep.sl_bno, &p), keep.sl_bno);
  EXPECT_EQ(get32(p, 8), 0u) << "the survivor's next link is cleared";
  eci_page_release(stm_, p);

  // The released block goes back to the free list and is handed out again.
  ecisegloc_t again = alloc(kUnits, 4);
  EXPECT_EQ(again.sl_bno, other.sl_bno);
}

TEST_F(SegTest, FreeingAMiddleBlockRelinksItsNeighbours) {
  ecisegloc_t b1 = alloc(kUnits), b2 = alloc(kUnits), b3 = alloc(kUnits);
  void *p;
  ASSERT_EQ(eci_seg_get(seg_, &b2, &p), 0);
  ASSERT_EQ(eci_seg_free_sd(seg_, &b2, p), 0) << eci_error_msg();
  EXPECT_EQ(seg_->sg_bcnt, 2u);
  ASSERT_EQ(eci_seg_get_blk(seg_, b3.sl_bno, &p), b3.sl_bno);
  EXPECT_EQ(get32(p, 4), b1.sl_bno);
  eci_page_release(stm_, p);
  ASSERT_EQ(eci_seg_get_blk(seg_, b1.sl_bno, &p), b1.sl_bno);
  EXPECT_EQ(get32(p, 8), b3.sl_bno);
  eci_page_release(stm_, p);
}

TEST_F(SegTest, GrowingMovesTheRunAndFreesTheOldOne) {
  ecisegloc_t loc = alloc(5, 0x11);
  uint32_t first = loc.sl_bno;
  void *p;
  ASSERT_EQ(eci_seg_realloc(seg_, 10, &loc, &p), 0) << eci_error_msg();
  EXPECT_EQ(loc.sl_cnt, 15);
  const uint8_t *b = (const uint8_t *)p;
  EXPECT_TRUE(std::all_of(b, b + 5 * kUnit, [](uint8_t c) { return c == 0x11; }));
  ASSERT_EQ(eci_seg_write_release(seg_, &loc, p), 0);
  EXPECT_EQ(loc.sl_bno, first);
  EXPECT_EQ(loc.sl_unit, 6);
  EXPECT_EQ(acnt(first), 1) << "the old run was freed";

  ecisegloc_t empty{};
  ASSERT_EQ(eci_seg_realloc(seg_, 3, &empty, &p), 0);
  EXPECT_EQ(empty.sl_cnt, 3);
  EXPECT_EQ(eci_seg_release(seg_, &empty, p), 0);

  ecisegloc_t big = alloc(30);
  EXPECT_EQ(eci_seg_realloc(seg_, 20, &big, &p), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_GROW);
}

TEST_F(SegTest, BadLocationsAndArgumentsAreRefused) {
  ecisegloc_t ok = alloc(4);
  void *p;
  struct Case {
    const char *name;
    ecisegloc_t loc;
    int code;
  } cases[] = {
      {"block 0", {0, 1, 1}, ECI_SEG_E_LOC},
      {"unit 0", {ok.sl_bno, 0, 1}, ECI_SEG_E_LOC},
      {"count 0", {ok.sl_bno, 1, 0}, ECI_SEG_E_LOC},
      {"unit past the block", {ok.sl_bno, kUnits + 1, 1}, ECI_SEG_E_LOC},
      {"count past the block", {ok.sl_bno, 1, kUnits + 1}, ECI_SEG_E_LOC},
      {"run past the end", {ok.sl_bno, 35, 10}, ECI_SEG_E_END},
  };
  for (const Case &c : cases) {
    eci_error_clear_all();
    EXPECT_EQ(eci_seg_get(seg_, &c.loc, &p), -1) << c.name;
    EXPECT_EQ(eci_error_last_code(), c.code) << c.name;
    eci_error_clear_all();
    EXPECT_EQ(eci_seg_free(seg_, &c.loc), -1) << c.name;
    EXPECT_EQ(eci_error_last_code(), c.code) << c.name;
  }
  EXPECT_EQ(acnt(ok.sl_bno), 1) << "nothing was freed";

  ecisegloc_t loc;
  EXPECT_EQ(eci_seg_alloc(seg_, 0, &loc, &p), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_ARG);
  EXPECT_EQ(eci_seg_alloc(seg_, kUnits + 1, &loc, &p), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_ARG);
  EXPECT_EQ(eci_seg_alloc(nullptr, 1, &loc, &p), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_ARG);
  EXPECT_EQ(eci_seg_create(stm_, 0, 0), 0u);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_ARG);
  EXPECT_EQ(eci_seg_create(stm_, 0, kStmBlk), 0u);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_ARG);
  EXPECT_EQ(eci_seg_open(stm_, 0, 0), nullptr);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_ARG);
}

TEST_F(SegTest, WriteReleaseChecksTheBlockBehindThePointer) {
  ecisegloc_t loc;
  void *p;
  ASSERT_EQ(eci_seg_alloc(seg_, 2, &loc, &p), 0);
  ecisegloc_t shifted = loc;
  shifted.sl_unit = 2;  // points the computed block start 100 bytes too far
  EXPECT_EQ(eci_seg_write_release(seg_, &shifted, p), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_DATA);
  EXPECT_EQ(eci_seg_write_release(seg_, &loc, p), 0);
}

// Release, write-release and free of a pinned run look the run's block up by its number and
// take the pointer only when it is exactly the run's address there: a location and pointer
// that disagree never make them read outside the page or act on a block built from user data.
TEST_F(SegTest, PinnedRunCallsRefuseAPointerThatIsNotTheRunsAddress) {
  const std::function<int(eciseg_t *, const ecisegloc_t *, void *)> calls[] = {
      eci_seg_release, eci_seg_write_release, eci_seg_free_sd};
  ecisegloc_t other = alloc(kUnits);  // a whole second block, not pinned
  for (const auto &call : calls) {
    ecisegloc_t loc;
    void *p;
    ASSERT_EQ(eci_seg_alloc(seg_, 3, &loc, &p), 0) << eci_error_msg();
    uint8_t *u = (uint8_t *)p;
    // User data that looks like a data block starting where unit 1 would put it for a
    // pointer one unit further on.
    u[kUnit - ECI_SEG_DATA_HDR] = 0x21;
    u[kUnit - ECI_SEG_DATA_HDR + 1] = 0x43;
    struct Case {
      const char *name;
      ecisegloc_t loc;
      void *ptr;
    } cases[] = {
        {"unit beyond the pointer", {loc.sl_bno, 2, loc.sl_cnt}, p},
        {"pointer on look-alike user data", loc, u + kUnit},
        {"block that is not pinned", {other.sl_bno, loc.sl_unit, loc.sl_cnt}, p},
        {"information block", {root_, loc.sl_unit, loc.sl_cnt}, p},
    };
    for (const Case &c : cases) {
      eci_error_clear_all();
      EXPECT_EQ(call(seg_, &c.loc, c.ptr), -1) << c.name;
      EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_DATA) << c.name;
    }
    EXPECT_EQ(acnt(loc.sl_bno), 1) << "nothing was freed";
    EXPECT_EQ(acnt(other.sl_bno), 1);
    EXPECT_EQ(eci_seg_write_release(seg_, &loc, p), 0) << eci_error_msg();
    EXPECT_EQ(eci_seg_free(seg_, &loc), 0) << eci_error_msg();
  }
}

TEST_F(SegTest, DamagedInformationBlockIsRefused) {
  alloc(30);
  struct Case {
    const char *name;
    std::function<void(uint8_t *)> edit;
  } cases[] = {
      {"magic", [](uint8_t *b) { b[0] ^= 0x01; }},
      {"unit size 0", [](uint8_t *b) { b[2] = b[3] = 0; }},
      {"unit size above a block", [](uint8_t *b) { b[2] = 0xFF, b[3] = 0xFF; }},
      {"blocks without a newest", [](uint8_t *b) { memset(b + 4, 0, 4); }},
      {"free run past the block", [](uint8_t *b) { b[16] = kUnits; }},
      {"free run count 0", [](uint8_t *b) { b[18] = b[19] = 0; }},
      {"run after an empty entry", [](uint8_t *b) { memcpy(b + 12 + 16, b + 12, 8), memset(b + 12, 0, 8); }},
  };
  std::vector<uint8_t> good(kStmBlk);
  edit_root([&](uint8_t *b) { memcpy(good.data(), b, kStmBlk); });
  for (const Case &c : cases) {
    edit_root([&](uint8_t *b) { c.edit(b); });
    eci_error_clear_all();
    EXPECT_EQ(eci_seg_open(stm_, 7, root_), nullptr) << c.name;
    EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_INFO) << c.name;
    EXPECT_EQ(eci_seg_drop(stm_, 7, root_), -1) << c.name;
    edit_root([&](uint8_t *b) { memcpy(b, good.data(), kStmBlk); });
  }
  eciseg_t *s = eci_seg_open(stm_, 7, root_);
  EXPECT_NE(s, nullptr) << eci_error_msg();
  eci_seg_close(s);
}

TEST_F(SegTest, DamagedDataBlockIsRefused) {
  ecisegloc_t a = alloc(10), b = alloc(10);
  void *p;
  ASSERT_EQ(eci_page_get(stm_, a.sl_bno, 7, &p), a.sl_bno);
  ((uint8_t *)p)[0] ^= 0xFF;
  ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  EXPECT_EQ(eci_seg_get(seg_, &a, &p), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_DATA);
  EXPECT_EQ(eci_seg_free(seg_, &b), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_DATA);
  ecisegloc_t c;
  EXPECT_EQ(eci_seg_alloc(seg_, 5, &c, &p), -1) << "the recorded run lies in the damaged block";
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_DATA);
  EXPECT_EQ(table().size(), 1u) << "a failed allocation keeps the table";
}

TEST_F(SegTest, FreeInABlockWithoutRunsIsRefused) {
  ecisegloc_t a = alloc(10);
  ecisegloc_t b = alloc(10);
  ASSERT_EQ(eci_seg_free(seg_, &a), 0);
  ASSERT_EQ(eci_seg_free(seg_, &b), 0);  // the block is released here
  ecisegloc_t keep = alloc(kUnits);
  ASSERT_EQ(eci_seg_free(seg_, &keep), 0);
  ecisegloc_t x = alloc(10);
  void *p;
  ASSERT_EQ(eci_seg_get_blk(seg_, x.sl_bno, &p), x.sl_bno);
  ((uint8_t *)p)[2] = ((uint8_t *)p)[3] = 0;
  ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  EXPECT_EQ(eci_seg_free(seg_, &x), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_DATA);
  EXPECT_EQ(seg_->sg_bcnt, 1u) << "the block stays in the chain";
}

TEST_F(SegTest, DropAndEmptyFreeEveryBlock) {
  for (int i = 0; i < 3; i++) alloc(kUnits);
  alloc(5);
  ecibcnt_t before;
  ASSERT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &before), 0);

  ASSERT_EQ(eci_seg_empty(stm_, 7, root_), 0) << eci_error_msg();
  ecibcnt_t after;
  ASSERT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &after), 0);
  EXPECT_EQ(after.fcnt, before.fcnt + 4);
  eciseg_t *s = eci_seg_open(stm_, 7, root_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sg_bcnt, 0u);
  EXPECT_EQ(s->sg_newest, 0u);
  EXPECT_EQ(s->sg_usize, kUnit);
  EXPECT_TRUE(table().empty());
  eci_seg_close(s);

  eci_seg_close(seg_);
  seg_ = eci_seg_open(stm_, 7, root_);
  alloc(kUnits);
  ASSERT_EQ(eci_seg_drop(stm_, 7, root_), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &after), 0);
  EXPECT_EQ(after.fcnt, before.fcnt + 5);
}

TEST_F(SegTest, DescriptorCopiesAndDump) {
  ecisegloc_t a = alloc(30);
  alloc(kUnits);
  eciseg_t *dup = eci_seg_desc_dup(seg_);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(memcmp(dup, seg_, sizeof *dup), 0);
  eci_seg_desc_free(dup);

  std::vector<char> buf(16384);
  eci_seg_debug(seg_, "seg", 1, buf.data(), (int)buf.size());
  std::string text(buf.data());
  const char *const lines[] = {
      "seg", "[store information]", "  segment byte size             : 100",
      "  segment max count             : 40", "  segment block total count     : 2",
      "    [0]  sb:[", "    [63]  sb:[0] sp:[0] sc:[0]", "[memory information]",
      "  group no                      : 7", "[page chain information]", "acnt[1]",
  };
  EXPECT_TRUE(lines_in_order(text, lines));
  EXPECT_NE(text.find("bno[" + std::to_string(a.sl_bno) + "] prev[0]"), std::string::npos) << text;
}

TEST_F(SegTest, RunsSurviveCloseAndReopen) {
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  ecisegloc_t a{}, b{};
  ASSERT_EQ(run_txn(stm_, [&] {
              a = alloc(12, 0x3C);
              b = alloc(kUnits, 0x4D);
              return !HasFailure();
            }),
            0)
      << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(seg_->sg_bcnt, 2u);
  EXPECT_TRUE(run_holds(a, 0x3C, 12));
  EXPECT_TRUE(run_holds(b, 0x4D, kUnits));
  EXPECT_EQ(table(), (Runs{{a.sl_bno, 13, kUnits - 12}}));
}

/* The free-run table kept the way the segment keeps it: descending by
 * free units, the rest of a taken run put back after the last run at
 * least as large, the smallest forgotten when the table is full. */
struct SegModel {
  Runs runs;
  std::map<uint32_t, int> live;  // block -> runs handed out from it

  /* The run best fit takes for n units; false for a new block. */
  bool take(int32_t n, std::array<uint32_t, 3> *got) {
    for (size_t i = runs.size(); i-- > 0;)
      if ((int32_t)runs[i][2] >= n) {
        *got = runs[i];
        runs.erase(runs.begin() + (long)i);
        return true;
      }
    return false;
  }
  void put_back(uint32_t bno, uint32_t unit, uint32_t cnt) {
    if (cnt == 0) return;
    if (runs.size() == (size_t)ECI_SEG_FREE_MAX && runs.back()[2] >= cnt) return;
    size_t at = 0;
    for (size_t i = runs.size(); i-- > 0;)
      if (runs[i][2] >= cnt) {
        at = i + 1;
        break;
      }
    runs.insert(runs.begin() + (long)at, {bno, unit, cnt});
    if (runs.size() > (size_t)ECI_SEG_FREE_MAX) runs.pop_back();
  }
  void drop_block(uint32_t bno) {
    live.erase(bno);
    runs.erase(std::remove_if(runs.begin(), runs.end(), [&](auto &r) { return r[0] == bno; }),
               runs.end());
  }
};

/* Allocation and freeing over a table of run sizes, each step checked
 * against the model on the information block as stored, then the runs,
 * the table, the block chain and the storage's free blocks after a close
 * and reopen. */
TEST_F(SegTest, BestFitOverATableOfSizesMatchesTheModelAcrossReopen) {
  struct Step {
    int32_t units;  // > 0: allocate that many; < 0: free the run allocated -units steps ago
  };
  const int32_t sizes[] = {30, 15, 33, 8, 40, 1, 39, 20, 20, 5, 12, 7, 25, 3, 38, 2, 10, 10,
                           10, 10, 17, 23, 6, 31, 9, 4, 26, 14, 40, 11, 19, 28, 2, 2, 36, 13};
  std::vector<Step> steps;
  for (int round = 0; round < 3; round++)
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
      steps.push_back({sizes[i]});
      if (i % 3 == 2) steps.push_back({-(int32_t)(2 + (i + (size_t)round) % 3)});
    }

  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  ecibcnt_t c0;
  ASSERT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &c0), 0);
  SegModel m;
  struct Live {
    ecisegloc_t loc;
    uint8_t tag;
    bool freed;
  };
  std::vector<Live> runs;
  ASSERT_EQ(run_txn(stm_, [&] {
              for (size_t s = 0; s < steps.size(); s++) {
                SCOPED_TRACE(testing::Message() << "step " << s << " units " << steps[s].units);
                if (steps[s].units > 0) {
                  const int32_t n = steps[s].units;
                  std::array<uint32_t, 3> fit{};
                  const bool reuse = m.take(n, &fit);
                  const uint8_t tag = (uint8_t)(s + 1);
                  ecisegloc_t loc = alloc(n, tag);
                  if (reuse) {
                    EXPECT_EQ(loc.sl_bno, fit[0]);
                    EXPECT_EQ(loc.sl_unit, fit[1]);
                  } else {
                    EXPECT_EQ(m.live.count(loc.sl_bno), 0u) << "a new block";
                    EXPECT_EQ(loc.sl_unit, 1);
                    fit = {loc.sl_bno, 1, (uint32_t)kUnits};
                  }
                  m.live[loc.sl_bno]++;
                  m.put_back(fit[0], fit[1] + (uint32_t)n, fit[2] - (uint32_t)n);
                  runs.push_back({loc, tag, false});
                } else {
                  /* The newest run still held, counting back. */
                  int back = -steps[s].units;
                  size_t i = runs.size();
                  while (i-- > 0)
                    if (!runs[i].freed && --back == 0) break;
                  if (i >= runs.size()) continue;
                  runs[i].freed = true;
                  EXPECT_EQ(eci_seg_free(seg_, &runs[i].loc), 0) << eci_error_msg();
                  if (--m.live[runs[i].loc.sl_bno] == 0) m.drop_block(runs[i].loc.sl_bno);
                }
                EXPECT_EQ(table(), m.runs);
                if (HasFailure()) return false;
              }
              return true;
            }),
            0)
      << eci_error_msg();

  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(table(), m.runs);
  for (const Live &r : runs) {
    if (!r.freed) { EXPECT_TRUE(run_holds(r.loc, r.tag, r.loc.sl_cnt)) << "run of " << (int)r.tag; }
  }

  /* The chain from the newest block back: every live block once, linked
   * both ways, each counting the runs it handed out. */
  std::map<uint32_t, int> seen;
  uint32_t newer = 0;
  for (uint32_t b = seg_->sg_newest; b != 0;) {
    void *p;
    ASSERT_EQ(eci_seg_get_blk(seg_, b, &p), b) << eci_error_msg();
    const uint8_t *d = (const uint8_t *)p;
    const uint32_t prev = get32(d, 4), next = get32(d, 8);
    const int count = d[2] | d[3] << 8;
    ASSERT_EQ(eci_page_release(stm_, p), 0);
    EXPECT_EQ(next, newer) << "block " << b;
    seen[b] = count;
    ASSERT_LE(seen.size(), m.live.size()) << "chain longer than the live blocks";
    newer = b;
    b = prev;
  }
  EXPECT_EQ(seen, m.live);
  EXPECT_EQ(seg_->sg_bcnt, (uint32_t)m.live.size());
  /* Released blocks went back to the storage: what it has in use is the
   * root block and the live data blocks. */
  ecibcnt_t c1;
  ASSERT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &c1), 0);
  EXPECT_EQ((int64_t)c1.bcnt - (int64_t)c1.fcnt, (int64_t)c0.bcnt - (int64_t)c0.fcnt + (int64_t)m.live.size());
}

TEST_F(SegTest, AllocationCountReachesTheDiskWhenTheRunIsOnlyRead) {
  ecisegloc_t first = alloc(10);
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();  // the block is clean now
  ecisegloc_t second;
  void *p;
  ASSERT_EQ(eci_seg_alloc(seg_, 10, &second, &p), 0);
  ASSERT_EQ(second.sl_bno, first.sl_bno);
  ASSERT_EQ(eci_seg_release(seg_, &second, p), 0);
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  std::vector<uint8_t> hdr = read_bytes(store_->dat(), (int64_t)first.sl_bno * kStmBlk, 4);
  ASSERT_EQ(hdr.size(), 4u);
  EXPECT_EQ(hdr[2] | (hdr[3] << 8), 2);
}

TEST_F(SegTest, DamagedMagicOnDiskIsRefusedAfterReopen) {
  ASSERT_EQ(eci_seg_close(seg_), 0);
  seg_ = nullptr;
  ASSERT_EQ(eci_stm_sync(stm_), 0);
  ASSERT_EQ(store_->close(), 0);
  ASSERT_TRUE(flip(store_->dat(), (int64_t)root_ * kStmBlk + 1));
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  stm_ = store_->stm();
  EXPECT_EQ(eci_seg_open(stm_, 7, root_), nullptr);
  EXPECT_EQ(eci_error_last_code(), ECI_SEG_E_INFO);
}

}  // namespace
