// Block cache outside a transaction: limits taken from the parameters; the
// hard page limit with write-back of evicted dirty pages to the data file;
// LRU eviction order; a cache full of pinned pages; release-list reuse and
// discards; allocation from the end of the file and the free list, with
// damaged free lists and size limits refused; range and page checks; a
// failing write or read injected through the I/O driver table; copy and
// dump.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache_test_util.h"
#include "eci_environ.h"
#include "eci_io.h"
#include "trn_test_util.h"

namespace {

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST(CacheCreate, LimitsComeFromTheParameters) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char *extra;
    int area;
    int dbtype;
    int32_t max, hsize, rtc, rts, prot;
  } cases[] = {
      {"", ECI_BM_AREA_DAT, ECI_BM_DBTYPE_REGULAR, 64, 128, 100, 10, 0},
      {"CACHE_SIZE_DAT=10;HASH_SIZE_DAT=16;", ECI_BM_AREA_DAT, ECI_BM_DBTYPE_REGULAR, 10, 16, 100, 10, 0},
      {"CACHE_SIZE_TRN=7;HASH_SIZE_TRN=32;CACHE_SIZE_DAT=9;", ECI_BM_AREA_TRN, ECI_BM_DBTYPE_REGULAR, 7, 32, 100, 10, 0},
      // The bucket is found by masking: other sizes are taken down to a
      // power of two, and 0 to one bucket.
      {"HASH_SIZE_DAT=100;", ECI_BM_AREA_DAT, ECI_BM_DBTYPE_REGULAR, 64, 64, 100, 10, 0},
      {"HASH_SIZE_DAT=0;", ECI_BM_AREA_DAT, ECI_BM_DBTYPE_REGULAR, 64, 1, 100, 10, 0},
      {"CACHE_RTC=5;CACHE_RTS=3;PROT_WR_OVFL=on;", ECI_BM_AREA_DAT, ECI_BM_DBTYPE_REGULAR, 64, 128, 5, 3, 1},
      // Temporary storage takes its limits from the settings.
      {"CACHE_SIZE_DAT=10;HASH_SIZE_DAT=16;", ECI_BM_AREA_DAT, ECI_BM_DBTYPE_TEMP,
       eci_g_envtbl[ECIENV_CACHE_SIZE_TMP].value.num, eci_g_envtbl[ECIENV_HASH_SIZE_TMP].value.num, 100, 10, 0},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    std::string p = "PATH=" + dir.path() + ";NAME=db" + std::to_string(i++) + ";BLOCK_SIZE=4096;" + c.extra;
    eciwkspar_t *par = eci_par_create(p.c_str(), 0);
    ASSERT_NE(par, nullptr);
    ecibm_t *bm = eci_bm_create(par, c.dbtype);
    ASSERT_NE(bm, nullptr);
    ecicm_t *cm = eci_cm_create(bm, c.area, par);
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->cm_max, c.max);
    EXPECT_EQ(cm->cm_hsize, c.hsize);
    EXPECT_EQ(cm->cm_rtc, c.rtc);
    EXPECT_EQ(cm->cm_rts, c.rts);
    EXPECT_EQ(cm->cm_prot_wr, c.prot);
    EXPECT_EQ(cm->cm_area, c.area);
    eci_cm_destroy(cm);
    eci_bm_close(bm);
    eci_par_destroy(par);
  }
}

TEST_F(CacheTest, RefusesACacheWithoutPagesOrArea) {
  ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_TRN=0;"));
  EXPECT_EQ(eci_cm_create(bm_, ECI_BM_AREA_TRN, par_), nullptr);
  EXPECT_EQ(last_code(), ECI_CM_E_ARG);
  EXPECT_EQ(eci_cm_create(bm_, 2, par_), nullptr);
  EXPECT_EQ(last_code(), ECI_CM_E_ARG);
  EXPECT_EQ(eci_cm_create(nullptr, ECI_BM_AREA_DAT, par_), nullptr);
  EXPECT_EQ(last_code(), ECI_CM_E_ARG);
}

// 200 changed blocks pass through a cache of 64 pages: it never holds more,
// and every page it had to evict is in the data file when a fresh cache
// reads it, without any explicit flush.
TEST_F(CacheTest, NeverHoldsMoreThanItsMaximumAndWritesEvictedPagesBack) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  ASSERT_EQ(cm_->cm_max, 64);
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 200; i++) {
    std::vector<uint32_t> one = alloc_filled(cm_, 1);
    ASSERT_EQ(one.size(), 1u);
    blocks.push_back(one[0]);
    ASSERT_LE(cm_->cm_count, 64);
  }
  EXPECT_EQ(cm_->cm_count, 64);
  EXPECT_EQ(cm_->cm_dirty, 64);
  EXPECT_EQ(cm_->cm_pins, 0);
  EXPECT_EQ(dat_cnt().bcnt, 200u);

  ecicm_t *fresh = fresh_cache();
  ASSERT_NE(fresh, nullptr);
  int evicted = 0;
  for (uint32_t bno : blocks) {
    if (eci_cm_search_cache(cm_, bno) != nullptr) continue;
    evicted++;
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(fresh, bno, 0, &pg, nullptr), bno);
    EXPECT_TRUE(page_is(pg, bno)) << "block " << bno;
    EXPECT_EQ(eci_cm_release(pg), 0);
  }
  EXPECT_EQ(evicted, 136);

  // The 64 still cached reach the file with an explicit write-back.
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  EXPECT_EQ(cm_->cm_dirty, 0);
  for (uint32_t bno : blocks) EXPECT_TRUE(page_is(on_disk(ECI_BM_AREA_DAT, bno).data(), bno)) << bno;
}

TEST_F(CacheTest, EvictsTheLeastRecentlyUsedUnpinnedPage) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  alloc_filled(cm_, 100);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  ecicm_t *c = fresh_cache();
  auto touch = [&](uint32_t bno) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(c, bno, 0, &pg, nullptr), bno);
    EXPECT_TRUE(page_is(pg, bno));
    ASSERT_EQ(eci_cm_release(pg), 0);
  };
  for (uint32_t b = 1; b <= 64; b++) touch(b);
  ASSERT_EQ(c->cm_count, 64);
  touch(1);  // a hit makes block 1 the most recent; block 2 is now the least
  EXPECT_EQ(c->cm_count, 64);

  struct Step {
    uint32_t get;      // block looked up (a miss)
    uint32_t evicted;  // the page that must make room
  } steps[] = {{65, 2}, {66, 3}, {67, 5}, {68, 6}};
  void *pinned = nullptr;
  ASSERT_EQ(eci_cm_get(c, 4, 0, &pinned, nullptr), 4u);  // a hit: 4 becomes most recent
  touch(7);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.get);
    ASSERT_NE(eci_cm_search_cache(c, s.evicted), nullptr);
    touch(s.get);
    EXPECT_EQ(eci_cm_search_cache(c, s.evicted), nullptr);
    EXPECT_EQ(c->cm_count, 64);
  }
  EXPECT_NE(eci_cm_search_cache(c, 1), nullptr);
  EXPECT_NE(eci_cm_search_cache(c, 4), nullptr);
  EXPECT_NE(eci_cm_search_cache(c, 7), nullptr);

  // Pinned pages are passed over even when least recent.
  for (uint32_t b = 8; b <= 70; b++) touch(b);
  EXPECT_NE(eci_cm_search_cache(c, 4), nullptr);
  EXPECT_EQ(eci_cm_release(pinned), 0);
}

TEST_F(CacheTest, FullOfPinnedPagesFailsAfterItsPasses) {
  struct Case {
    const char *extra;
    double min_ms, max_ms;
  } cases[] = {
      {"CACHE_SIZE_DAT=2;CACHE_RTC=3;CACHE_RTS=20;", 55, 5000},
      // Fails at once: a sleep after its one pass would take 5 s.
      {"CACHE_SIZE_DAT=2;CACHE_RTC=0;CACHE_RTS=5000;", 0, 1000},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    close_db();
    ASSERT_NO_FATAL_FAILURE(open_db("NAME=pinned" + std::to_string(n++) + ";" + c.extra));
    alloc_filled(cm_, 3);
    void *a = nullptr, *b = nullptr;
    ASSERT_NE(eci_cm_get(cm_, 1, 0, &a, nullptr), 0u);
    ASSERT_NE(eci_cm_get(cm_, 2, 0, &b, nullptr), 0u);
    ecibcnt_t before = dat_cnt();

    double t0 = now_ms();
    void *pg = nullptr;
    EXPECT_EQ(eci_cm_get(cm_, 3, 0, &pg, nullptr), 0u);
    double took = now_ms() - t0;
    EXPECT_TRUE(code_recorded(ECI_CM_E_FULL));
    EXPECT_EQ(last_code(), ECI_CM_E_LOOKUP);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    EXPECT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), 0u);
    EXPECT_TRUE(code_recorded(ECI_CM_E_FULL));
    eci_error_clear_all();

    // The failed lookups changed nothing.
    EXPECT_EQ(dat_cnt().bcnt, before.bcnt);
    EXPECT_EQ(cm_->cm_count, 2);
    EXPECT_EQ(cm_->cm_pins, 2);
    EXPECT_EQ(eci_cm_search_cache(cm_, 1), a);
    EXPECT_EQ(eci_cm_search_cache(cm_, 2), b);
    EXPECT_TRUE(page_is(a, 1));
    EXPECT_TRUE(page_is(b, 2));
    EXPECT_EQ(eci_cm_release(a), 0);
    EXPECT_EQ(eci_cm_release(b), 0);
    ASSERT_EQ(eci_cm_get(cm_, 3, 0, &pg, nullptr), 3u);
    EXPECT_TRUE(page_is(pg, 3));
    EXPECT_EQ(eci_cm_release(pg), 0);
  }
}

TEST_F(CacheTest, DiscardedBuffersGoToTheReleaseListAndAreReused) {
  ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_DAT=4;"));
  std::vector<uint32_t> b = alloc_filled(cm_, 1);
  ASSERT_EQ(b.size(), 1u);
  void *buf = eci_cm_search_cache(cm_, b[0]);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(cm_->cm_dirty, 1);

  // The only page goes: no most recent page is left, nothing is written.
  ASSERT_EQ(eci_cm_cache_relase(cm_, b[0]), 0);
  EXPECT_EQ(cm_->cm_mru, nullptr);
  EXPECT_EQ(cm_->cm_rcount, 1);
  EXPECT_EQ(cm_->cm_dirty, 0);
  EXPECT_EQ(eci_cm_search_cache(cm_, b[0]), nullptr);
  EXPECT_TRUE(on_disk(ECI_BM_AREA_DAT, b[0]).empty()) << "a discard must not write";
  EXPECT_EQ(eci_cm_cache_relase(cm_, 999), 0) << "no page is no error";

  void *pg = nullptr;
  ASSERT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), 2u);
  EXPECT_EQ(pg, buf) << "the released buffer is taken before a new one";
  EXPECT_EQ(cm_->cm_count, 1);
  EXPECT_EQ(cm_->cm_rcount, 0);
  EXPECT_EQ(cm_->cm_mru, eci_cm_page_of(pg));
  EXPECT_EQ(eci_cm_release(pg), 0);
}

TEST_F(CacheTest, DiscardsByGroupDirtinessOrAll) {
  struct Case {
    const char *what;
    int (*discard)(ecicm_t *);
    std::vector<bool> kept;  // blocks 1..4: group 1 dirty, group 1 clean, group 2 dirty, group 2 clean
  } cases[] = {
      {"group 1", [](ecicm_t *c) { return eci_cm_release_cache_group(c, 1); }, {false, false, true, true}},
      {"group 0", [](ecicm_t *c) { return eci_cm_release_cache_group(c, 0); }, {false, false, false, false}},
      {"dirty", eci_cm_release_cache_dirty, {false, true, false, true}},
      {"all", eci_cm_release_cache_all, {false, false, false, false}},
  };
  ASSERT_NO_FATAL_FAILURE(open_db());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(eci_cm_release_cache_all(cm_), 0);
    // Four new blocks, written, then 1 and 3 changed again.
    dat_cnt() = ecibcnt_t{0, 0, 0};
    for (uint32_t bno = 1; bno <= 4; bno++) {
      void *pg = nullptr;
      ASSERT_EQ(eci_cm_new(cm_, bno <= 2 ? 1 : 2, &pg, nullptr), bno);
      ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
    }
    ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(cm_, 1, 1, &pg, nullptr), 1u);
    ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
    ASSERT_EQ(eci_cm_get(cm_, 3, 2, &pg, nullptr), 3u);
    ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
    ASSERT_EQ(cm_->cm_dirty, 2);

    ASSERT_EQ(c.discard(cm_), 0);
    int kept = 0, dirty = 0;
    for (uint32_t bno = 1; bno <= 4; bno++) {
      bool is = eci_cm_search_cache(cm_, bno) != nullptr;
      EXPECT_EQ(is, c.kept[bno - 1]) << "block " << bno;
      kept += is;
      dirty += is && (bno % 2 == 1);
    }
    EXPECT_EQ(cm_->cm_dirty, dirty);
    EXPECT_EQ(cm_->cm_rcount, 4 - kept);
    EXPECT_EQ(cm_->cm_count, 4);
  }
}

TEST_F(CacheTest, AllocatesFromTheEndThenFromTheFreeList) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  std::vector<uint32_t> b = alloc_filled(cm_, 4);
  ASSERT_EQ(b, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(dat_cnt().bcnt, 4u);

  // Free 2, then 3: the list is 3 -> 2, each link in the block's first bytes.
  for (uint32_t bno : {2u, 3u}) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(cm_, bno, 0, &pg, nullptr), bno);
    ASSERT_EQ(eci_cm_delete(pg, nullptr), 0);
    EXPECT_EQ(eci_cm_page_of(pg)->pg_pin, 0);
    EXPECT_TRUE(eci_cm_page_of(pg)->pg_flags & ECI_CM_F_DIRTY);
  }
  EXPECT_EQ(dat_cnt().fcnt, 2u);
  EXPECT_EQ(dat_cnt().flst, 3u);
  const uint8_t *p3 = (const uint8_t *)eci_cm_search_cache(cm_, 3);
  EXPECT_EQ(le32(std::vector<uint8_t>(p3, p3 + 8), 0), 2u);
  std::vector<uint8_t> zeros(kCacheBlk - 4, 0);
  EXPECT_EQ(memcmp(p3 + 4, zeros.data(), zeros.size()), 0);

  // The list must survive eviction: write everything and forget the cache,
  // so the next allocation reads block 3's link from the file.
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  ASSERT_EQ(eci_cm_release_cache_all(cm_), 0);

  struct Step {
    uint32_t bno, fcnt, flst, bcnt;
  } steps[] = {{3, 1, 2, 4}, {2, 0, 0, 4}, {5, 0, 0, 5}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.bno);
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), s.bno);
    EXPECT_EQ(memcmp(pg, std::vector<uint8_t>(kCacheBlk, 0).data(), kCacheBlk), 0) << "cleared";
    EXPECT_TRUE(eci_cm_page_of(pg)->pg_flags & ECI_CM_F_DIRTY);
    EXPECT_EQ(eci_cm_page_of(pg)->pg_pin, 1);
    EXPECT_EQ(dat_cnt().fcnt, s.fcnt);
    EXPECT_EQ(dat_cnt().flst, s.flst);
    EXPECT_EQ(dat_cnt().bcnt, s.bcnt);
    ASSERT_EQ(eci_cm_release(pg), 0);
  }
  // A reused block is handed out as cleared and stays so after eviction.
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  EXPECT_EQ(on_disk(ECI_BM_AREA_DAT, 3), std::vector<uint8_t>(kCacheBlk, 0));
}

TEST_F(CacheTest, TheLastFreeBlockIsTakenWithoutReadingIt) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  alloc_filled(cm_, 2);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  // Block 9 was never written: reading it would fail.
  struct Case {
    uint32_t fcnt;
    uint32_t result;
    int code;
  } cases[] = {{2, 0, ECI_CM_E_NOTREAD}, {1, 9, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fcnt);
    dat_cnt() = ecibcnt_t{9, c.fcnt, 9};
    void *pg = nullptr;
    EXPECT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), c.result);
    if (c.code != 0) {
      EXPECT_EQ(last_code(), c.code);
      EXPECT_EQ(dat_cnt().fcnt, c.fcnt);
      EXPECT_EQ(dat_cnt().flst, 9u);
      EXPECT_EQ(eci_cm_search_cache(cm_, 9), nullptr) << "a buffer without data is not kept";
    } else {
      EXPECT_EQ(dat_cnt().fcnt, 0u);
      EXPECT_EQ(dat_cnt().flst, 0u);
      ASSERT_EQ(eci_cm_release(pg), 0);
    }
  }
}

TEST_F(CacheTest, RefusesADamagedFreeList) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  alloc_filled(cm_, 4);
  // Block 2 links to 77, block 3 links to 0.
  for (auto link : {std::pair<uint32_t, uint32_t>{2, 77}, {3, 0}}) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(cm_, link.first, 0, &pg, nullptr), link.first);
    uint8_t *d = (uint8_t *)pg;
    d[0] = (uint8_t)link.second;
    d[1] = d[2] = d[3] = 0;
    ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
  }
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  struct Case {
    const char *what;
    ecibcnt_t cnt;
  } cases[] = {
      {"count without a head", {4, 0, 3}},
      {"head without a count", {4, 2, 0}},
      {"head beyond bcnt", {4, 1, 5}},
      {"more free than blocks", {4, 5, 2}},
      {"link beyond bcnt", {4, 2, 2}},
      {"link 0 before the end", {4, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dat_cnt() = c.cnt;
    void *pg = nullptr;
    EXPECT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), 0u);
    EXPECT_EQ(last_code(), ECI_CM_E_FREELIST);
    EXPECT_EQ(dat_cnt().bcnt, c.cnt.bcnt);
    EXPECT_EQ(dat_cnt().fcnt, c.cnt.fcnt);
    EXPECT_EQ(dat_cnt().flst, c.cnt.flst);
  }
}

TEST_F(CacheTest, AllocationStopsAtTheSizeLimitAndAtTheLastBlockNumber) {
  ASSERT_NO_FATAL_FAILURE(open_db("SIZE_DAT=30B;"));
  std::vector<uint32_t> b = alloc_filled(cm_, 29);
  ASSERT_EQ(b.size(), 29u);
  void *pg = nullptr;
  EXPECT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), 0u);
  EXPECT_EQ(last_code(), ECI_CM_E_LIMIT);
  EXPECT_EQ(dat_cnt().bcnt, 29u);

  dat_cnt() = ecibcnt_t{UINT32_MAX, 0, 0};
  EXPECT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), 0u);
  EXPECT_EQ(last_code(), ECI_CM_E_OVERFLOW);
  EXPECT_EQ(dat_cnt().bcnt, UINT32_MAX);
}

TEST_F(CacheTest, GetRefusesBlocksOutsideTheFile) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  alloc_filled(cm_, 3);
  for (uint32_t bno : {0u, 4u, 1000u}) {
    SCOPED_TRACE(bno);
    void *pg = nullptr;
    EXPECT_EQ(eci_cm_get(cm_, bno, 0, &pg, nullptr), 0u);
    EXPECT_EQ(last_code(), ECI_CM_E_RANGE);
  }
  void *pg = nullptr;
  EXPECT_EQ(eci_cm_get(nullptr, 1, 0, &pg, nullptr), 0u);
  EXPECT_EQ(last_code(), ECI_CM_E_ARG);
}

TEST_F(CacheTest, PageCallsCheckThePage) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  alloc_filled(cm_, 2);
  // A buffer shaped like a page, to damage at will.
  alignas(16) uint8_t fake[sizeof(ecicmpage_t) + 16] = {};
  ecicmpage_t *fpg = (ecicmpage_t *)fake;
  void *fdata = fake + sizeof(ecicmpage_t);
  fpg->pg_pin = 1;
  void *unpinned = eci_cm_search_cache(cm_, 1);

  struct Case {
    const char *what;
    void (*prepare)(ecicmpage_t *);
    void *page;
    int (*op)(void *);
    int code;
  } cases[] = {
      {"release null", nullptr, nullptr, eci_cm_release, ECI_CM_E_ARG},
      {"bad magic", [](ecicmpage_t *p) { p->pg_magic = 0x1234; }, fdata, eci_cm_release, ECI_CM_E_MAGIC},
      {"no cache", [](ecicmpage_t *p) { p->pg_magic = ECI_CM_PAGE_MAGIC; }, fdata, eci_cm_release,
       ECI_CM_E_NOCACHE},
      {"clear without cache", nullptr, fdata, eci_cm_clear, ECI_CM_E_NOCACHE},
      {"release unpinned", nullptr, unpinned, eci_cm_release, ECI_CM_E_REL_UNPIN},
      {"write-release unpinned", nullptr, unpinned, [](void *p) { return eci_cm_write_release(p, nullptr); },
       ECI_CM_E_WREL_UNPIN},
      {"delete unpinned", nullptr, unpinned, [](void *p) { return eci_cm_delete(p, nullptr); }, ECI_CM_E_PIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare != nullptr) c.prepare(fpg);
    EXPECT_EQ(c.op(c.page), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  EXPECT_EQ(cm_->cm_pins, 0);
  EXPECT_EQ(dat_cnt().fcnt, 0u);

  // Freeing needs exactly one pin: pinned twice it is refused, and after a
  // successful free a second one is refused too.
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(eci_cm_get(cm_, 2, 0, &a, nullptr), 2u);
  ASSERT_EQ(eci_cm_get(cm_, 2, 0, &b, nullptr), 2u);
  EXPECT_EQ(eci_cm_delete(a, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_CM_E_PIN);
  ASSERT_EQ(eci_cm_release(b), 0);
  ASSERT_EQ(eci_cm_delete(a, nullptr), 0);
  EXPECT_EQ(eci_cm_delete(a, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_CM_E_PIN);
  EXPECT_EQ(dat_cnt().fcnt, 1u);
  EXPECT_EQ(dat_cnt().flst, 2u);
}

TEST_F(CacheTest, DropsABlockAndALinkedRange) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  alloc_filled(cm_, 6);
  ASSERT_EQ(eci_cm_drop(cm_, 6, nullptr), 0);
  EXPECT_EQ(dat_cnt().fcnt, 1u);
  EXPECT_EQ(dat_cnt().flst, 6u);
  EXPECT_EQ(cm_->cm_pins, 0);

  // The caller links 2 -> 3 -> 4; the range's last block gets the old head.
  for (uint32_t bno : {2u, 3u}) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(cm_, bno, 0, &pg, nullptr), bno);
    memset(pg, 0, kCacheBlk);
    ((uint8_t *)pg)[0] = (uint8_t)(bno + 1);
    ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
  }
  ASSERT_EQ(eci_cm_drop_range(cm_, 0, 2, 4, 3, nullptr), 0);
  EXPECT_EQ(dat_cnt().fcnt, 4u);
  EXPECT_EQ(dat_cnt().flst, 2u);
  EXPECT_EQ(((const uint8_t *)eci_cm_search_cache(cm_, 4))[0], 6);
  EXPECT_EQ(cm_->cm_pins, 0);

  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  ASSERT_EQ(eci_cm_release_cache_all(cm_), 0);
  for (uint32_t want : {2u, 3u, 4u, 6u, 7u}) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), want);
    ASSERT_EQ(eci_cm_release(pg), 0);
  }

  struct Bad {
    const char *what;
    uint32_t first, last, count;
    int code;
  } bad[] = {{"count 0", 2, 3, 0, ECI_CM_E_ARG},
             {"longer than the file", 2, 3, 8, ECI_CM_E_ARG},
             {"last outside the file", 2, 99, 1, ECI_CM_E_LOOKUP}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    ecibcnt_t before = dat_cnt();
    EXPECT_EQ(eci_cm_drop_range(cm_, 0, b.first, b.last, b.count, nullptr), -1);
    EXPECT_EQ(last_code(), b.code);
    EXPECT_EQ(dat_cnt().fcnt, before.fcnt);
    EXPECT_EQ(dat_cnt().flst, before.flst);
  }
  EXPECT_EQ(eci_cm_drop(cm_, 99, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_CM_E_DROP);
}

// A write that fails while a dirty page is evicted or flushed is reported,
// and the page stays cached and dirty with its data: nothing is dropped as
// if it had been written.
TEST_F(CacheTest, AFailedWriteBackIsReportedAndThePageIsKept) {
  ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_DAT=4;"));
  std::vector<uint32_t> b = alloc_filled(cm_, 4);
  ASSERT_EQ(cm_->cm_dirty, 4);
  FaultyDriver drv;
  drv.fail_write(true);

  void *pg = nullptr;
  EXPECT_EQ(eci_cm_new(cm_, 0, &pg, nullptr), 0u);
  EXPECT_TRUE(code_recorded(ECI_CM_E_WRITE));
  EXPECT_EQ(last_code(), ECI_CM_E_LOOKUP);
  EXPECT_EQ(dat_cnt().bcnt, 4u);

  EXPECT_EQ(eci_cm_write_cache(cm_, nullptr), -1);
  EXPECT_TRUE(code_recorded(ECI_CM_E_WRITE));
  EXPECT_EQ(last_code(), ECI_CM_E_WRITEBACK);

  drv.fail_write(false);
  EXPECT_EQ(cm_->cm_dirty, 4);
  EXPECT_EQ(cm_->cm_count, 4);
  for (uint32_t bno : b) {
    SCOPED_TRACE(bno);
    void *p = nullptr;
    ASSERT_EQ(eci_cm_get(cm_, bno, 0, &p, nullptr), bno);
    EXPECT_TRUE(page_is(p, bno));
    EXPECT_TRUE(eci_cm_page_of(p)->pg_flags & ECI_CM_F_DIRTY);
    ASSERT_EQ(eci_cm_release(p), 0);
  }
  // The block manager keeps refusing writes to a file whose contents are
  // now uncertain, and the cache keeps reporting that instead of success.
  EXPECT_EQ(eci_cm_write_cache(cm_, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_CM_E_WRITEBACK);
  EXPECT_EQ(cm_->cm_dirty, 4);
}

/* The file driver with reads that fail while armed. */
class FailingReads {
 public:
  FailingReads()
      : drv_([](eciiodrv_t &d) {
          d.read = [](int64_t fd, void *buf, int64_t len, int64_t off) -> int64_t {
            return s_fail ? -1 : eci_g_iodrv_fio.read(fd, buf, len, off);
          };
        }) {}
  ~FailingReads() { s_fail = false; }
  void fail(bool on) { s_fail = on; }

 private:
  static inline bool s_fail = false;
  BrokenDriver drv_;
};

TEST_F(CacheTest, AFailedReadLeavesNoPageBehind) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  alloc_filled(cm_, 3);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  ASSERT_EQ(eci_cm_release_cache_all(cm_), 0);
  FailingReads drv;
  drv.fail(true);
  void *pg = nullptr;
  EXPECT_EQ(eci_cm_get(cm_, 2, 0, &pg, nullptr), 0u);
  EXPECT_TRUE(code_recorded(ECI_CM_E_READ));
  EXPECT_EQ(last_code(), ECI_CM_E_NOTREAD);
  EXPECT_EQ(eci_cm_search_cache(cm_, 2), nullptr);
  EXPECT_EQ(cm_->cm_pins, 0);
  drv.fail(false);
  ASSERT_EQ(eci_cm_get(cm_, 2, 0, &pg, nullptr), 2u);
  EXPECT_TRUE(page_is(pg, 2));
  EXPECT_EQ(eci_cm_release(pg), 0);
}

TEST_F(CacheTest, CopyTakesCleanPagesMostRecentFirstAsFarAsThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_DAT=8;"));
  alloc_filled(cm_, 12);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  ASSERT_EQ(eci_cm_release_cache_all(cm_), 0);
  ecicm_t *dst = fresh_cache();
  // dst: six pages, block 1 among them with other contents and dirty.
  for (uint32_t bno : {1u, 7u, 8u, 9u, 10u, 11u}) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(dst, bno, 0, &pg, nullptr), bno);
    if (bno == 1) {
      fill_page(pg, 1, 99);
      ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
    } else {
      ASSERT_EQ(eci_cm_release(pg), 0);
    }
  }
  // src, least to most recent: 2, 3 (dirty), 4, 1; 5 discarded to the
  // release list.
  for (uint32_t bno : {5u, 2u, 3u, 4u, 1u}) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(cm_, bno, 0, &pg, nullptr), bno);
    if (bno == 3) {
      fill_page(pg, 3, 42);
      ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
    } else {
      ASSERT_EQ(eci_cm_release(pg), 0);
    }
  }
  ASSERT_EQ(eci_cm_cache_relase(cm_, 5), 0);
  ASSERT_EQ(eci_cm_cache_relase(dst, 11), 0);

  // Room in dst: 8 + 1 released - 6 buffers = 3 pages: 1 (most recent),
  // then 2, then 3 is dirty and skipped, then 4.
  ASSERT_EQ(eci_cm_copy(dst, cm_), 0);
  EXPECT_TRUE(page_is(eci_cm_search_cache(dst, 1), 1));
  EXPECT_FALSE(eci_cm_page_of(eci_cm_search_cache(dst, 1))->pg_flags & ECI_CM_F_DIRTY);
  EXPECT_TRUE(page_is(eci_cm_search_cache(dst, 2), 2));
  EXPECT_EQ(eci_cm_search_cache(dst, 3), nullptr) << "a change not yet written is not copied";
  EXPECT_TRUE(page_is(eci_cm_search_cache(dst, 4), 4));
  EXPECT_EQ(dst->cm_dirty, 0);
  EXPECT_EQ(dst->cm_count, 7) << "the released buffer, then one new one";
  EXPECT_EQ(dst->cm_rcount, 0);
  EXPECT_EQ(eci_cm_copy(dst, dst), -1);
  EXPECT_EQ(last_code(), ECI_CM_E_ARG);
}

// With shared buffers a page goes over in its own buffer where the copy
// would take a new one; a block dst holds keeps dst's buffer (and its pin),
// a free buffer of dst is filled first, and what dst has no room for is
// left out, as with the copy. src's buffers serve its next pages.
TEST_F(CacheTest, MoveHandsPagesOverInTheirBuffers) {
  ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_DAT=8;"));
  ecicm_t *dst = fresh_cache();
  ASSERT_EQ(eci_cm_share_buffers(cm_, dst), 0);
  alloc_filled(cm_, 12);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  // src holds blocks 5 .. 12, least to most recent. dst: block 5 pinned
  // with other bytes, blocks 1 .. 3 and a free buffer (block 4 discarded).
  void *held = nullptr;
  ASSERT_EQ(eci_cm_get(dst, 5, 0, &held, nullptr), 5u);
  fill_page(held, 5, 99);
  for (uint32_t bno = 1; bno <= 4; bno++) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(dst, bno, 0, &pg, nullptr), bno);
    ASSERT_EQ(eci_cm_release(pg), 0);
  }
  ASSERT_EQ(eci_cm_cache_relase(dst, 4), 0);
  std::map<uint32_t, void *> buf;
  for (uint32_t bno = 5; bno <= 12; bno++) buf[bno] = eci_cm_search_cache(cm_, bno);

  // Order: 12, then 5 .. 11. 12 into the free buffer, 5 into dst's own,
  // 6 .. 8 over in their buffers up to dst's maximum, 9 .. 11 left out.
  ASSERT_EQ(eci_cm_move(dst, cm_), 0);
  EXPECT_EQ(cm_->cm_count, 0);
  EXPECT_EQ(cm_->cm_mru, nullptr);
  for (uint32_t bno = 5; bno <= 12; bno++) EXPECT_EQ(eci_cm_search_cache(cm_, bno), nullptr) << bno;
  EXPECT_NE(eci_cm_search_cache(dst, 12), buf[12]);
  EXPECT_EQ(eci_cm_search_cache(dst, 5), held);
  EXPECT_EQ(dst->cm_pins, 1);
  for (uint32_t bno : {6u, 7u, 8u}) EXPECT_EQ(eci_cm_search_cache(dst, bno), buf[bno]) << bno;
  for (uint32_t bno : {9u, 10u, 11u}) EXPECT_EQ(eci_cm_search_cache(dst, bno), nullptr) << bno;
  for (uint32_t bno : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 12u}) {
    void *pg = eci_cm_search_cache(dst, bno);
    EXPECT_TRUE(page_is(pg, bno)) << bno;
    EXPECT_EQ(eci_cm_page_of(pg)->pg_cache, dst) << bno;
  }
  EXPECT_EQ(dst->cm_count, 8);
  EXPECT_EQ(dst->cm_rcount, 0);
  EXPECT_EQ(dst->cm_dirty, 0);
  EXPECT_EQ(dst->cm_mru->pg_bno, 8u) << "the last page taken is the most recent";
  EXPECT_EQ(eci_cm_release(held), 0);
  // A buffer src gave back fails the page check until it serves again.
  EXPECT_EQ(eci_cm_release(buf[9]), -1);
  EXPECT_EQ(last_code(), ECI_CM_E_MAGIC);

  // src's next page comes from a buffer it gave back.
  void *pg = nullptr;
  ASSERT_EQ(eci_cm_get(cm_, 9, 0, &pg, nullptr), 9u);
  EXPECT_TRUE(page_is(pg, 9));
  const std::set<void *> back{buf[5], buf[9], buf[10], buf[11], buf[12]};
  EXPECT_EQ(back.count(pg), 1u);
  EXPECT_EQ(eci_cm_release(pg), 0);
}

TEST_F(CacheTest, MoveCopiesWhatItCannotHandOver) {
  struct Case {
    const char *name;
    bool share;
    bool dirty;  /* block 3 of src changed and not written */
    bool pinned; /* block 2 of src pinned */
    int32_t copied;
  } cases[] = {
      {"buffers not shared", false, false, false, 4},
      {"dirty page", true, true, false, 3},
      {"pinned page", true, false, true, 4},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    close_db();
    ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_DAT=32;NAME=mv" + std::to_string(n++) + ";"));
    ecicm_t *dst = fresh_cache();
    if (c.share) {
      ASSERT_EQ(eci_cm_share_buffers(cm_, dst), 0);
    }
    alloc_filled(cm_, 4);
    ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
    void *pg = nullptr;
    if (c.dirty) {
      ASSERT_EQ(eci_cm_get(cm_, 3, 0, &pg, nullptr), 3u);
      ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
    }
    void *pinned = nullptr;
    if (c.pinned) {
      ASSERT_EQ(eci_cm_get(cm_, 2, 0, &pinned, nullptr), 2u);
    }
    ASSERT_EQ(eci_cm_move(dst, cm_), 0);
    EXPECT_EQ(cm_->cm_count, 4) << "src left as it was";
    int32_t copied = 0;
    for (uint32_t bno = 1; bno <= 4; bno++) {
      void *d = eci_cm_search_cache(dst, bno);
      EXPECT_NE(eci_cm_search_cache(cm_, bno), nullptr) << bno;
      if (d == nullptr) continue;
      copied++;
      EXPECT_NE(d, eci_cm_search_cache(cm_, bno)) << bno;
      EXPECT_TRUE(page_is(d, bno)) << bno;
    }
    EXPECT_EQ(copied, c.copied);
    if (pinned != nullptr) {
      EXPECT_EQ(eci_cm_release(pinned), 0);
    }
  }
}

TEST_F(CacheTest, SharedBuffersOutliveEitherCache) {
  ASSERT_NO_FATAL_FAILURE(open_db());
  ecicm_t *other = fresh_cache();
  alloc_filled(cm_, 2);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  EXPECT_EQ(eci_cm_share_buffers(cm_, other), -1) << "a cache holding buffers";
  EXPECT_EQ(last_code(), ECI_CM_E_ARG);
  EXPECT_EQ(eci_cm_share_buffers(other, other), -1);
  ASSERT_EQ(eci_cm_share_buffers(other, cm_), 0);
  void *pg = nullptr;
  ASSERT_EQ(eci_cm_get(other, 1, 0, &pg, nullptr), 1u);
  EXPECT_TRUE(page_is(pg, 1));
  ASSERT_EQ(eci_cm_release(pg), 0);
  // The cache that made the buffers goes first; the other keeps its pages
  // and takes new ones.
  eci_cm_destroy(cm_);
  cm_ = nullptr;
  EXPECT_TRUE(page_is(eci_cm_search_cache(other, 1), 1));
  ASSERT_EQ(eci_cm_get(other, 2, 0, &pg, nullptr), 2u);
  EXPECT_TRUE(page_is(pg, 2));
  ASSERT_EQ(eci_cm_release(pg), 0);
}

TEST_F(CacheTest, DumpShowsCountersAndPagesMostRecentFirst) {
  ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_DAT=4;HASH_SIZE_DAT=8;"));
  alloc_filled(cm_, 3);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  void *pg = nullptr;
  ASSERT_EQ(eci_cm_get(cm_, 2, 5, &pg, nullptr), 2u);
  ASSERT_EQ(eci_cm_cache_relase(cm_, 1), 0);
  char buf[4096] = {};
  char *end = eci_cm_debug(cm_, "cache", buf, sizeof buf);
  ASSERT_NE(end, nullptr);
  std::string text(buf, end);
  const char *want =
      "cache\n"
      "[Cache Manager : paramater ]\n"
      " cache max count          : 4\n"
      " hash table size          : 8\n"
      " wait retry count         : 2\n"
      " wait sleep count         : 1\n"
      " storage area             : 0\n"
      "\n"
      "[Cache Manager : counter ]\n"
      " cache cur count          : 3\n"
      " cache lock count         : 1\n"
      " cache release count      : 1\n"
      " cache active count       : 2\n"
      " cache lru/mru list count : 2\n"
      " cache release list count : 1\n"
      " cache list count         : 3\n"
      "\n"
      "[Cache Manager : current information ]\n"
      "\n"
      "[Cache Manager : page - mru]\n"
      "0:m[0xabcd]s[2]c[1]b[2]g[0]\n"
      "1:m[0xabcd]s[2]c[0]b[3]g[0]\n";
  EXPECT_EQ(text, want);
  EXPECT_EQ(eci_cm_release(pg), 0);
}

}  // namespace

/* The content generation moves with what blocks hold, not with where
 * their copies lie: a private copy of a page stays good through block
 * reads and evictions, and goes with a write, a new or freed block, and
 * every discard, even of a block no longer cached (its copy outlived the
 * buffer). Each step runs on a fresh cache of four pages over 12 written
 * blocks, with blocks 1 to 4 cached and block 12 evicted by them. */
TEST_F(CacheTest, ContentGenerationMovesWithContentNotWithReads) {
  struct Case {
    const char *what;
    std::function<void(ecicm_t *)> step;
    bool raised;
  };
  auto get_release = [](ecicm_t *c, uint32_t bno) {
    void *pg = nullptr;
    ASSERT_EQ(eci_cm_get(c, bno, 0, &pg, nullptr), bno) << eci_error_last_msg();
    EXPECT_TRUE(page_is(pg, bno)) << bno;
    ASSERT_EQ(eci_cm_release(pg), 0);
  };
  const Case cases[] = {
      {"hits", [&](ecicm_t *c) { for (uint32_t b = 1; b <= 4; b++) get_release(c, b); }, false},
      {"reads that evict every cached page",
       [&](ecicm_t *c) { for (uint32_t b = 5; b <= 11; b++) get_release(c, b); }, false},
      {"a write-release",
       [](ecicm_t *c) {
         void *pg = nullptr;
         ASSERT_EQ(eci_cm_get(c, 2, 0, &pg, nullptr), 2u);
         ASSERT_EQ(eci_cm_write_release(pg, nullptr), 0);
       },
       true},
      {"a new block", [](ecicm_t *c) {
         void *pg = nullptr;
         ASSERT_NE(eci_cm_new(c, 0, &pg, nullptr), 0u) << eci_error_last_msg();
         ASSERT_EQ(eci_cm_release(pg), 0);
       }, true},
      {"a discard of a cached block", [](ecicm_t *c) { ASSERT_EQ(eci_cm_cache_relase(c, 3), 0); }, true},
      {"a discard of an evicted block", [](ecicm_t *c) { ASSERT_EQ(eci_cm_cache_relase(c, 12), 0); }, true},
      {"dirty pages discarded, none dirty", [](ecicm_t *c) { ASSERT_EQ(eci_cm_release_cache_dirty(c), 0); }, true},
      {"a group discarded, none in it",
       [](ecicm_t *c) { ASSERT_EQ(eci_cm_release_cache_group(c, 7), 0); }, true},
      {"all discarded", [](ecicm_t *c) { ASSERT_EQ(eci_cm_release_cache_all(c), 0); }, true},
      {"buffers freed", [](ecicm_t *c) { ASSERT_EQ(eci_cm_free_cache(c), 0); }, true},
  };
  ASSERT_NO_FATAL_FAILURE(open_db("CACHE_SIZE_DAT=4;"));
  ASSERT_EQ(alloc_filled(cm_, 12).size(), 12u);
  ASSERT_EQ(eci_cm_write_cache(cm_, nullptr), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(eci_cm_free_cache(cm_), 0);
    for (uint32_t b = 12; b >= 1; b--) ASSERT_NO_FATAL_FAILURE(get_release(cm_, b));
    ASSERT_EQ(eci_cm_search_cache(cm_, 12), nullptr);
    const uint64_t before = eci_cm_content_gen();
    ASSERT_NO_FATAL_FAILURE(c.step(cm_));
    EXPECT_EQ(eci_cm_content_gen() != before, c.raised);
  }
}
