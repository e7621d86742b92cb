/*
 * Test helpers of the block cache: a database with its block manager and a
 * data cache in a scratch directory, page contents derived from the block
 * number, and a stand-in transaction whose levels are plain maps, so the
 * cache's routing can be checked without a transaction manager.
 */
#ifndef CORVANTA_TESTS_CACHE_TEST_UTIL_H
#define CORVANTA_TESTS_CACHE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "eci_blk.h"
#include "eci_bmtrn.h"
#include "eci_cache.h"
#include "eci_error.h"
#include "eci_wkspar.h"
#include "storage_test_util.h"

constexpr int32_t kCacheBlk = 4096;

/* Fills a page with bytes derived from its block and a salt. */
inline void fill_page(void *page, uint32_t bno, uint8_t salt = 0) {
  uint8_t *p = (uint8_t *)page;
  for (int i = 0; i < kCacheBlk; i++) p[i] = (uint8_t)(bno * 13 + i * 5 + salt);
}
inline bool page_is(const void *page, uint32_t bno, uint8_t salt = 0) {
  std::vector<uint8_t> want(kCacheBlk);
  fill_page(want.data(), bno, salt);
  return page != nullptr && memcmp(page, want.data(), kCacheBlk) == 0;
}

/* Levels of a transaction as the cache sees them: block maps and counters,
 * innermost last. */
class FakeTrn {
 public:
  /* The view to pass to the cache; built here so that a copied or
   * reassigned FakeTrn points at itself. */
  const ecicmtrn_t *trn() {
    trn_.ct_ops = &kOps;
    trn_.ct_tm = this;
    return &trn_;
  }

  struct Level {
    ecibcnt_t cnt{};
    std::map<uint32_t, uint32_t> map;
  };
  /* A new innermost level starting from the enclosing one's counters (or
   * from start for the outermost). */
  void begin(const ecibcnt_t &start) { levels_.push_back(Level{levels_.empty() ? start : levels_.back().cnt, {}}); }
  void rollback() { levels_.pop_back(); }
  void commit_nested() {
    Level in = levels_.back();
    levels_.pop_back();
    levels_.back().cnt = in.cnt;
    for (auto &e : in.map) levels_.back().map[e.first] = e.second;
  }
  std::vector<Level> &levels() { return levels_; }
  bool fail_add = false;
  /* When not negative, the number of entries recorded before every later
   * one fails. */
  int adds_left = -1;

 private:
  static FakeTrn *self(void *tm) { return (FakeTrn *)tm; }
  static ecibcnt_t *counters(void *tm) {
    return self(tm)->levels_.empty() ? nullptr : &self(tm)->levels_.back().cnt;
  }
  static int search(void *tm, uint32_t dno, uint32_t *tno) {
    auto &lv = self(tm)->levels_;
    for (auto it = lv.rbegin(); it != lv.rend(); ++it) {
      auto f = it->map.find(dno);
      if (f != it->map.end()) {
        *tno = f->second;
        return 1;
      }
    }
    return 0;
  }
  static int search_cur(void *tm, uint32_t dno, uint32_t *tno) {
    auto &lv = self(tm)->levels_;
    if (lv.empty()) return 0;
    auto f = lv.back().map.find(dno);
    if (f == lv.back().map.end()) return 0;
    *tno = f->second;
    return 1;
  }
  static int add_cur(void *tm, uint32_t dno, uint32_t tno) {
    if (self(tm)->fail_add || self(tm)->adds_left == 0 || self(tm)->levels_.empty()) {
      eci_error_set(nullptr, 0, 1, 0, "no memory", nullptr, 0);
      return -1;
    }
    if (self(tm)->adds_left > 0) self(tm)->adds_left--;
    self(tm)->levels_.back().map[dno] = tno;
    return 0;
  }
  static constexpr ecicmtrnops_t kOps = {counters, search, search_cur, add_cur, nullptr, nullptr};
  std::vector<Level> levels_;
  ecicmtrn_t trn_{};
};

/* A database "db" in a scratch directory with a data cache. Parameters:
 * small eviction waits unless the test gives its own, plus extra. */
class CacheTest : public ScratchTest<> {
 protected:
  void open_db(const std::string &extra = "") {
    par_ = eci_par_create(db_params(dir_.path(), "CACHE_RTC=2;CACHE_RTS=1;" + extra).c_str(), 0);
    ASSERT_NE(par_, nullptr);
    bm_ = eci_bm_create(par_, ECI_BM_DBTYPE_REGULAR);
    ASSERT_NE(bm_, nullptr) << eci_error_last_msg();
    cm_ = eci_cm_create(bm_, ECI_BM_AREA_DAT, par_);
    ASSERT_NE(cm_, nullptr);
  }
  void close_db() {
    eci_cm_destroy(cm_);
    eci_cm_destroy(cm2_);
    eci_bm_close(bm_);
    eci_par_destroy(par_);
    cm_ = cm2_ = nullptr;
    bm_ = nullptr;
    par_ = nullptr;
  }
  void TearDown() override {
    close_db();
    ScratchTest<>::TearDown();
  }
  /* A second, empty cache over the same files: what a fresh reader sees. */
  ecicm_t *fresh_cache(int area = ECI_BM_AREA_DAT) {
    eci_cm_destroy(cm2_);
    cm2_ = eci_cm_create(bm_, area, par_);
    return cm2_;
  }
  /* Allocates n blocks, each filled with its pattern and write-released.
   * Returns their numbers. */
  std::vector<uint32_t> alloc_filled(ecicm_t *cm, int n, const ecicmtrn_t *trn = nullptr, uint8_t salt = 0) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; i++) {
      void *pg = nullptr;
      uint32_t bno = eci_cm_new(cm, 0, &pg, trn);
      EXPECT_NE(bno, 0u) << eci_error_last_msg();
      if (bno == 0) break;
      fill_page(pg, bno, salt);
      EXPECT_EQ(eci_cm_write_release(pg, trn), 0);
      out.push_back(bno);
    }
    return out;
  }
  /* The block read straight from an area of the files. */
  std::vector<uint8_t> on_disk(int area, uint32_t bno) {
    std::vector<uint8_t> b(kCacheBlk);
    if (eci_bm_read(bm_, area, bno, b.data()) != 0) b.clear();
    return b;
  }
  ecibcnt_t &dat_cnt() { return bm_->bm_cnt[ECI_BM_AREA_DAT]; }

  eciwkspar_t *par_ = nullptr;
  ecibm_t *bm_ = nullptr;
  ecicm_t *cm_ = nullptr;
  ecicm_t *cm2_ = nullptr;
};

#endif /* CORVANTA_TESTS_CACHE_TEST_UTIL_H */
