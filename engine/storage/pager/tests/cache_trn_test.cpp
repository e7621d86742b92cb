// Block cache inside a transaction: reads follow the transaction's levels
// (innermost first), then the WAL map, then the data file; write-back goes
// to a journal block of the innermost level, so a nested rollback finds the
// enclosing level's image intact; allocation uses the innermost level's
// counters; PROT_WR_OVFL keeps changed pages until prepare (121002 when
// nothing else can go); journal limits and failures keep the page dirty.
#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "cache_test_util.h"
#include "eci_bmtrn.h"
#include "eci_map.h"

namespace {

class CacheTrnTest : public CacheTest {
 protected:
  /* The database, a transaction cache and a ready journal. */
  void open_trn(const std::string &extra = "") {
    ASSERT_NO_FATAL_FAILURE(open_db(extra));
    ASSERT_EQ(eci_bm_trn_create(bm_), 0) << eci_error_last_msg();
    tcm_ = fresh_cache(ECI_BM_AREA_TRN);
    ASSERT_NE(tcm_, nullptr);
  }
  /* Data blocks 1..n in the file, each with its pattern. */
  void data_blocks(int n) {
    alloc_filled(cm_, n);
    ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
    ASSERT_EQ(eci_cm_release_cache_all(cm_), 0);
  }
  /* An image of dno with salt at a new journal block. */
  uint32_t journal_image(uint32_t dno, uint8_t salt) {
    uint32_t tno = bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt + 1;
    std::vector<uint8_t> b(kCacheBlk);
    fill_page(b.data(), dno, salt);
    if (eci_bm_write(bm_, ECI_BM_AREA_TRN, tno, b.data()) != 0) return 0;
    bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt = tno;
    return tno;
  }
  /* The page as the cache gives it, released again. */
  std::vector<uint8_t> read(ecicm_t *cm, uint32_t bno, const ecicmtrn_t *trn) {
    void *pg = nullptr;
    if (eci_cm_get(cm, bno, 0, &pg, trn) != bno) return {};
    std::vector<uint8_t> out((uint8_t *)pg, (uint8_t *)pg + kCacheBlk);
    eci_cm_release(pg);
    return out;
  }
  static bool is(const std::vector<uint8_t> &b, uint32_t bno, uint8_t salt) {
    return b.size() == (size_t)kCacheBlk && page_is(b.data(), bno, salt);
  }
  void change(ecicm_t *cm, uint32_t bno, uint8_t salt, const ecicmtrn_t *trn) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(cm, bno, 0, &pg, trn), bno);
    fill_page(pg, bno, salt);
    ASSERT_EQ(eci_cm_write_release(pg, trn), 0);
  }

  ecicm_t *tcm_ = nullptr;
  FakeTrn tx_;
};

TEST_F(CacheTrnTest, ReadsTheNewestImageInnermostLevelFirst) {
  ASSERT_NO_FATAL_FAILURE(open_trn());
  ASSERT_NO_FATAL_FAILURE(data_blocks(4));
  tx_.begin(dat_cnt());
  tx_.levels()[0].map[2] = journal_image(2, 1);
  tx_.levels()[0].map[3] = journal_image(3, 1);
  tx_.begin(dat_cnt());
  tx_.levels()[1].map[3] = journal_image(3, 2);
  tx_.levels()[1].map[4] = journal_image(4, 2);
  struct Case {
    uint32_t bno;
    uint8_t salt;  // 0: the data file's copy
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bno);
    EXPECT_TRUE(is(read(tcm_, c.bno, tx_.trn()), c.bno, c.salt));
  }
  // Other threads read through the data cache, without the transaction.
  for (uint32_t bno = 1; bno <= 4; bno++) EXPECT_TRUE(is(read(cm_, bno, nullptr), bno, 0)) << bno;
}

TEST_F(CacheTrnTest, ReadsMappedBlocksFromTheWal) {
  ASSERT_NO_FATAL_FAILURE(open_trn("WAL=on;"));
  ASSERT_EQ(eci_bm_trn_wal_open(bm_), 0) << eci_error_last_msg();
  ASSERT_NE(bm_->bm_map, nullptr);
  ASSERT_NO_FATAL_FAILURE(data_blocks(3));
  // A commit in the WAL holds the newest copy of block 2.
  ecitrnent_t ent{2, journal_image(2, 7)};
  ecitrnimg_t img{};
  img.ti_icnt = 1;
  ecitrnpos_t pos{0, 0, 0};
  ASSERT_EQ(eci_map_append(bm_->bm_map, &img, &ent, &pos), 0) << eci_error_last_msg();

  EXPECT_TRUE(is(read(cm_, 1, nullptr), 1, 0));
  EXPECT_TRUE(is(read(cm_, 2, nullptr), 2, 7));
  tx_.begin(dat_cnt());
  EXPECT_TRUE(is(read(tcm_, 2, tx_.trn()), 2, 7));
  tx_.levels()[0].map[2] = journal_image(2, 8);
  ASSERT_EQ(eci_cm_release_cache_all(tcm_), 0);
  EXPECT_TRUE(is(read(tcm_, 2, tx_.trn()), 2, 8)) << "the transaction's own image wins";
  EXPECT_TRUE(is(read(tcm_, 3, tx_.trn()), 3, 0));
}

// A page written back for the outer level, changed again in a nested level
// and evicted there, must not land on the outer level's journal block: a
// nested rollback would otherwise bring back the nested change.
TEST_F(CacheTrnTest, NestedWriteBackKeepsTheEnclosingImage) {
  struct Case {
    bool commit;       // end the nested level by commit, else by rollback
    uint8_t expected;  // salt of block 1 afterwards
  } cases[] = {{false, 1}, {true, 2}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commit ? "nested commit" : "nested rollback");
    close_db();
    tx_ = FakeTrn();
    ASSERT_NO_FATAL_FAILURE(open_trn("NAME=nest" + std::to_string(n++) + ";CACHE_SIZE_TRN=2;"));
    ASSERT_NO_FATAL_FAILURE(data_blocks(3));

    tx_.begin(dat_cnt());
    ASSERT_NO_FATAL_FAILURE(change(tcm_, 1, 1, tx_.trn()));
    ASSERT_EQ(eci_cm_write_cache(tcm_, tx_.trn()), 0);  // what a nested begin does first
    ASSERT_EQ(tx_.levels()[0].map.count(1), 1u);
    uint32_t outer = tx_.levels()[0].map[1];
    EXPECT_EQ(eci_cm_page_of(eci_cm_search_cache(tcm_, 1))->pg_ent.te_tno, outer);

    tx_.begin(dat_cnt());
    ASSERT_NO_FATAL_FAILURE(change(tcm_, 1, 2, tx_.trn()));
    // Two more blocks through a two-page cache evict block 1.
    EXPECT_TRUE(is(read(tcm_, 2, tx_.trn()), 2, 0));
    EXPECT_TRUE(is(read(tcm_, 3, tx_.trn()), 3, 0));
    ASSERT_EQ(eci_cm_search_cache(tcm_, 1), nullptr);
    ASSERT_EQ(tx_.levels()[1].map.count(1), 1u) << "recorded in the innermost level";
    uint32_t inner = tx_.levels()[1].map[1];
    EXPECT_NE(inner, outer);
    EXPECT_EQ(tx_.levels()[0].map[1], outer);
    EXPECT_TRUE(is(on_disk(ECI_BM_AREA_TRN, outer), 1, 1)) << "the outer image was overwritten";
    EXPECT_TRUE(is(on_disk(ECI_BM_AREA_TRN, inner), 1, 2));
    EXPECT_EQ(bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt, inner);

    // How the transaction manager ends a nested level, as the cache sees it.
    if (c.commit) {
      tx_.commit_nested();
    } else {
      for (auto &e : tx_.levels()[1].map) ASSERT_EQ(eci_cm_cache_relase(tcm_, e.first), 0);
      ASSERT_EQ(eci_cm_release_cache_dirty(tcm_), 0);
      tx_.rollback();
    }
    EXPECT_TRUE(is(read(tcm_, 1, tx_.trn()), 1, c.expected));

    // The data file is untouched until commit.
    EXPECT_TRUE(is(on_disk(ECI_BM_AREA_DAT, 1), 1, 0));
  }
}

TEST_F(CacheTrnTest, AllocatesWithTheInnermostLevelsCounters) {
  ASSERT_NO_FATAL_FAILURE(open_trn());
  ASSERT_NO_FATAL_FAILURE(data_blocks(3));
  void *pg = nullptr;
  struct NoLevel {
    const char *what;
    bool ok;
  } calls[] = {{"new", eci_cm_new(tcm_, 0, &pg, tx_.trn()) != 0},
               {"get", eci_cm_get(tcm_, 1, 0, &pg, tx_.trn()) != 0},
               {"drop", eci_cm_drop_range(tcm_, 0, 1, 1, 1, tx_.trn()) == 0}};
  for (const NoLevel &c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.ok);
  }
  EXPECT_TRUE(code_recorded(ECI_CM_E_NOLEVEL));
  eci_error_clear_all();

  tx_.begin(dat_cnt());
  ASSERT_EQ(eci_cm_new(tcm_, 0, &pg, tx_.trn()), 4u);
  EXPECT_EQ(eci_cm_get(tcm_, 4, 0, &pg, tx_.trn()), 4u) << "a block of the transaction is in range";
  ASSERT_EQ(eci_cm_release(pg), 0);
  ASSERT_EQ(eci_cm_delete(pg, tx_.trn()), 0);
  EXPECT_EQ(tx_.levels()[0].cnt.bcnt, 4u);
  EXPECT_EQ(tx_.levels()[0].cnt.fcnt, 1u);
  EXPECT_EQ(tx_.levels()[0].cnt.flst, 4u);

  tx_.begin(dat_cnt());
  ASSERT_EQ(eci_cm_new(tcm_, 0, &pg, tx_.trn()), 4u);
  ASSERT_EQ(eci_cm_release(pg), 0);
  ASSERT_EQ(eci_cm_new(tcm_, 0, &pg, tx_.trn()), 5u);
  ASSERT_EQ(eci_cm_release(pg), 0);
  EXPECT_EQ(tx_.levels()[1].cnt.bcnt, 5u);
  EXPECT_EQ(tx_.levels()[0].cnt.bcnt, 4u) << "the enclosing level is untouched";
  EXPECT_EQ(tx_.levels()[0].cnt.fcnt, 1u);

  // Outside the transaction the data file's counters never moved.
  EXPECT_EQ(dat_cnt().bcnt, 3u);
  EXPECT_EQ(dat_cnt().fcnt, 0u);
  EXPECT_EQ(eci_cm_get(cm_, 4, 0, &pg, nullptr), 0u);
  EXPECT_EQ(last_code(), ECI_CM_E_RANGE);
}

TEST_F(CacheTrnTest, EvictionWritesChangedPagesToTheJournal) {
  ASSERT_NO_FATAL_FAILURE(open_trn("CACHE_SIZE_TRN=4;"));
  ASSERT_NO_FATAL_FAILURE(data_blocks(10));
  tx_.begin(dat_cnt());
  for (uint32_t bno = 1; bno <= 10; bno++) ASSERT_NO_FATAL_FAILURE(change(tcm_, bno, 3, tx_.trn()));
  EXPECT_EQ(tcm_->cm_count, 4);
  EXPECT_EQ(tx_.levels()[0].map.size(), 6u);
  for (auto &e : tx_.levels()[0].map) EXPECT_TRUE(is(on_disk(ECI_BM_AREA_TRN, e.second), e.first, 3)) << e.first;
  ASSERT_EQ(eci_cm_write_cache(tcm_, tx_.trn()), 0);
  EXPECT_EQ(tx_.levels()[0].map.size(), 10u);
  EXPECT_EQ(bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt, 10u);
  for (uint32_t bno = 1; bno <= 10; bno++) {
    EXPECT_TRUE(is(on_disk(ECI_BM_AREA_DAT, bno), bno, 0)) << "data file untouched";
    EXPECT_TRUE(is(read(tcm_, bno, tx_.trn()), bno, 3)) << bno;
  }
}

// With PROT_WR_OVFL a transaction's changed pages stay cached until prepare:
// eviction takes only clean unpinned pages, and without one fails at once.
TEST_F(CacheTrnTest, ProtectWriteOverflowEvictsOnlyCleanPages) {
  struct Case {
    const char *what;
    int dirty, clean_pinned, clean;  // the three pages of the cache
    bool ok;
  } cases[] = {
      {"all dirty", 3, 0, 0, false},
      {"all pinned", 0, 3, 0, false},
      {"dirty and pinned", 2, 1, 0, false},
      {"one clean", 2, 0, 1, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    close_db();
    tx_ = FakeTrn();
    ASSERT_NO_FATAL_FAILURE(
        open_trn("NAME=prot" + std::to_string(n++) + ";CACHE_SIZE_TRN=3;PROT_WR_OVFL=on;CACHE_RTC=250;CACHE_RTS=20;"));
    ASSERT_NO_FATAL_FAILURE(data_blocks(4));
    tx_.begin(dat_cnt());
    std::vector<void *> pinned;
    uint32_t bno = 1;
    for (int i = 0; i < c.dirty; i++) ASSERT_NO_FATAL_FAILURE(change(tcm_, bno++, 5, tx_.trn()));
    for (int i = 0; i < c.clean_pinned; i++, bno++) {
      void *pg = nullptr;
      ASSERT_EQ(eci_cm_get(tcm_, bno, 0, &pg, tx_.trn()), bno);
      pinned.push_back(pg);
    }
    for (int i = 0; i < c.clean; i++, bno++) EXPECT_TRUE(is(read(tcm_, bno, tx_.trn()), bno, 0));

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    void *pg = nullptr;
    uint32_t got = eci_cm_get(tcm_, 4, 0, &pg, tx_.trn());
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double ms = (t1.tv_sec - t0.tv_sec) * 1000.0 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    EXPECT_LT(ms, 1000) << "no sleeping through the 250 passes of 20 ms (5 s)";
    if (c.ok) {
      EXPECT_EQ(got, 4u);
      EXPECT_EQ(eci_cm_release(pg), 0);
    } else {
      EXPECT_EQ(got, 0u);
      EXPECT_TRUE(code_recorded(ECI_CM_E_TRN_FULL));
      eci_error_clear_all();
    }
    EXPECT_EQ(tcm_->cm_dirty, c.dirty) << "changed pages stay";
    EXPECT_EQ(bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt, 0u) << "nothing went to the journal";
    EXPECT_TRUE(tx_.levels()[0].map.empty());
    for (void *p : pinned) EXPECT_EQ(eci_cm_release(p), 0);
  }
}

TEST_F(CacheTrnTest, AFailedJournalWriteBackKeepsThePageDirty) {
  ASSERT_NO_FATAL_FAILURE(open_trn("SIZE_TRN=10B;CACHE_SIZE_TRN=1;"));
  ASSERT_NO_FATAL_FAILURE(data_blocks(3));
  tx_.begin(dat_cnt());

  struct Case {
    const char *what;
    uint32_t journal_bcnt;
    bool fail_add;
    int code;
  } cases[] = {
      {"journal full", 9, false, ECI_CM_E_LIMIT},
      {"journal block numbers exhausted", UINT32_MAX, false, ECI_CM_E_OVERFLOW},
      {"entry not recorded", 0, true, ECI_CM_E_ENTRY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(eci_cm_release_cache_all(tcm_), 0);
    ASSERT_NO_FATAL_FAILURE(change(tcm_, 1, 4, tx_.trn()));
    bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt = c.journal_bcnt;
    tx_.fail_add = c.fail_add;
    void *pg = nullptr;
    EXPECT_EQ(eci_cm_get(tcm_, 2, 0, &pg, tx_.trn()), 0u);
    EXPECT_TRUE(code_recorded(c.code));
    eci_error_clear_all();
    EXPECT_EQ(eci_cm_write_cache(tcm_, tx_.trn()), -1);
    EXPECT_TRUE(code_recorded(c.code));
    EXPECT_EQ(last_code(), ECI_CM_E_WRITEBACK);
    EXPECT_EQ(bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt, c.journal_bcnt);
    EXPECT_TRUE(tx_.levels()[0].map.empty());
    EXPECT_EQ(tcm_->cm_dirty, 1);
    EXPECT_TRUE(page_is(eci_cm_search_cache(tcm_, 1), 1, 4));
    tx_.fail_add = false;
  }
  // Once the journal takes it, the same page goes out.
  bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt = 0;
  ASSERT_EQ(eci_cm_write_cache(tcm_, tx_.trn()), 0);
  EXPECT_EQ(tx_.levels()[0].map[1], 1u);
}

/* A held-back write-back whose recording of the run fails part way: the
 * pages recorded already are clean and the level names their journal
 * blocks, so their images are in the journal when the call returns. */
TEST_F(CacheTrnTest, AHeldRunRecordedInPartIsWritten) {
  ASSERT_NO_FATAL_FAILURE(open_trn());
  ASSERT_NO_FATAL_FAILURE(data_blocks(3));
  tx_.begin(dat_cnt());
  for (uint32_t b = 1; b <= 3; b++) ASSERT_NO_FATAL_FAILURE(change(tcm_, b, 7, tx_.trn()));
  tx_.adds_left = 1;
  ecicmheld_t held;
  EXPECT_EQ(eci_cm_write_cache_hold(tcm_, tx_.trn(), &held), -1);
  EXPECT_TRUE(code_recorded(ECI_CM_E_ENTRY));
  eci_error_clear_all();
  tx_.adds_left = -1;
  EXPECT_EQ(held.count, 0u);
  EXPECT_EQ(held.data, nullptr);
  ASSERT_EQ(tx_.levels()[0].map.size(), 1u);
  const auto [dno, tno] = *tx_.levels()[0].map.begin();
  EXPECT_EQ(bm_->bm_cnt[ECI_BM_AREA_TRN].bcnt, tno);
  std::vector<uint8_t> b(kCacheBlk);
  ASSERT_EQ(eci_bm_read(bm_, ECI_BM_AREA_TRN, tno, b.data()), 0) << eci_error_last_msg();
  EXPECT_TRUE(page_is(b.data(), dno, 7)) << "the recorded page's image is in the journal";
  EXPECT_EQ(tcm_->cm_dirty, 2) << "the pages not recorded stay dirty";
}

TEST_F(CacheTrnTest, TheTransactionAreaIsWrittenOnlyInATransaction) {
  ASSERT_NO_FATAL_FAILURE(open_trn());
  ASSERT_NO_FATAL_FAILURE(data_blocks(2));
  tx_.begin(dat_cnt());
  ASSERT_NO_FATAL_FAILURE(change(tcm_, 1, 6, tx_.trn()));
  EXPECT_EQ(eci_cm_write_cache(tcm_, nullptr), -1);
  EXPECT_TRUE(code_recorded(ECI_CM_E_ARG));
  EXPECT_EQ(last_code(), ECI_CM_E_WRITEBACK);
  EXPECT_EQ(tcm_->cm_dirty, 1);
}

}  // namespace
