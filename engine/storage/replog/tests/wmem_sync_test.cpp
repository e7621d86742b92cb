// Memory-window pages written into the index's B-tree: batches and the
// repeat flag, the page being filled going again as the continuation of
// the stored last leaf, a refused commit leaving every page waiting, the
// window outliving the handles a catalogue change closes, a reopen, and
// the refusals (no window, keys below the stored ones).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eci_bt.h"
#include "eci_mw.h"
#include "eci_wlog.h"
#include "wks_test_util.h"

namespace {

constexpr const char *kWin = "win";
constexpr int32_t kWbufPages = 2;

/* A window index of log keys with values of up to 256 bytes (mode 5),
 * 16 window pages, a write buffer of two, keys given by the caller. */
eciwidxcre_t win_record() {
  eciwidxcre_t r;
  memset(&r, 0, sizeof r);
  r.wr_kind = ECIIDX_KIND_MW;
  r.wr_worda = 1;
  r.wr_subkind = 5;
  r.wr_split = 100;
  r.wr_keytype = ECIDT_LOG;
  r.wr_kparm[0] = 16;
  r.wr_kparm[2] = kWbufPages;
  r.wr_kparm[5] = ECI_MW_KF_CALLER;
  return r;
}

int32_t self() { return eci_tm_thread_self(); }

class WmemSyncTest : public WksTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    w_ = fresh();
    ASSERT_NE(w_, nullptr);
    eciwidxcre_t r = win_record();
    ASSERT_EQ(make_index(w_, kWin, r), 0) << eci_error_msg();
    ASSERT_NO_FATAL_FAILURE(find_window());
  }
  void TearDown() override {
    if (w_ != nullptr) {
      EXPECT_EQ(eci_wks_close(w_), 0) << eci_error_msg();
    }
    WksTest::TearDown();
  }
  void find_window() {
    eciidx_t *idx = eci_widx_open(w_, kWin);
    ASSERT_NE(idx, nullptr) << eci_error_msg();
    mw_ = eci_mw_of(idx);
    ASSERT_NE(mw_, nullptr);
  }
  /* Appends keys from..to (first key part), each with a 100-byte value
   * naming its key: 34 entries fill a 4096-byte page. */
  void add(uint64_t from, uint64_t to) {
    for (uint64_t k = from; k <= to; k++) {
      uint64_t key[2] = {k, 0};
      uint8_t v[100];
      memset(v, (int)(k & 0xFF), sizeof v);
      ecimwent_t e = {(int32_t)sizeof v, v, reinterpret_cast<uint8_t *>(key)};
      ASSERT_EQ(eci_mw_insert(mw_, &e, 1), 0) << k << eci_error_msg();
    }
    appended_ = to;
  }
  int per_page() const {
    return (mw_->mw_set.ms_pgsize - 2 * ECI_MW_PAGE_HDR) / (16 + 100 + 2);
  }
  /* The first key parts stored in the tree, in key order, each checked
   * against its value. */
  std::vector<uint64_t> stored() {
    std::vector<uint64_t> keys;
    EXPECT_EQ(eci_wks_lock(w_, self(), ECI_WKS_LOCK_SHARED, 1, nullptr), 0) << eci_error_msg();
    eciidx_t *idx = eci_widx_open(w_, kWin);
    eciidxcur_t *cur = idx == nullptr ? nullptr : eci_idx_cur_prepare(idx, 0);
    EXPECT_NE(cur, nullptr) << eci_error_msg();
    if (cur != nullptr && eci_idx_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr, nullptr) == 0 &&
        eci_idx_cur_setdir(cur, 0) == 0) {
      void *val;
      int32_t len;
      while (eci_idx_cur_next(cur, &val, &len) == 1) {
        uint64_t key[2];
        EXPECT_EQ(eci_idx_cur_getkey(cur, key, sizeof key, 0), 0);
        EXPECT_EQ(len, 100);
        EXPECT_EQ(static_cast<uint8_t *>(val)[99], (uint8_t)(key[0] & 0xFF)) << key[0];
        keys.push_back(key[0]);
      }
    }
    eci_idx_cur_close(cur);
    eci_wks_unlock(w_, self(), ECI_WKS_LOCK_SHARED);
    return keys;
  }
  static std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t k = from; k <= to; k++) v.push_back(k);
    return v;
  }

  eciwks_t *w_ = nullptr;
  ecimw_t *mw_ = nullptr;
  uint64_t appended_ = 0;
};

TEST_F(WmemSyncTest, BatchesRepeatAndTheContinuedPage) {
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), 0) << "nothing appended";
  const int n = per_page();
  // Five full pages and one being filled: three batches of two pages.
  ASSERT_NO_FATAL_FAILURE(add(1, (uint64_t)(5 * n + 3)));
  ASSERT_EQ(eci_mw_is_wpage(mw_), 1);
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 0), 2) << eci_error_msg();
  EXPECT_EQ(stored(), range(1, (uint64_t)(kWbufPages * n))) << "one batch of two pages";
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();
  EXPECT_EQ(stored(), range(1, appended_)) << "the rest, the page being filled included";
  EXPECT_EQ(eci_mw_is_wpage(mw_), 0);
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), 0) << "nothing new";

  // The page being filled gains entries and goes again: it replaces the
  // stored last leaf, and later pages follow it.
  ASSERT_NO_FATAL_FAILURE(add(appended_ + 1, appended_ + 5));
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 0), 1) << eci_error_msg();
  EXPECT_EQ(stored(), range(1, appended_)) << "no entry twice, none missing";
  ASSERT_NO_FATAL_FAILURE(add(appended_ + 1, appended_ + (uint64_t)(3 * n)));
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();
  EXPECT_EQ(stored(), range(1, appended_));
}

TEST_F(WmemSyncTest, ARefusedCommitLeavesEveryPageWaiting) {
  const int n = per_page();
  ASSERT_NO_FATAL_FAILURE(add(1, (uint64_t)n + 4));
  ASSERT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(add(appended_ + 1, appended_ + (uint64_t)(2 * n)));
  const std::vector<uint64_t> before = stored();
  const int32_t hand = mw_->mw_hand, waitcnt = mw_->mw_waitcnt;

  // A reader's shared lock refuses the commit its exclusive lock; the
  // failed commit closes every cached handle, the window stays.
  std::atomic<int> stage{0};
  std::thread reader([&] {
    EXPECT_EQ(eci_wks_lock(w_, self(), ECI_WKS_LOCK_SHARED, 0, nullptr), 0);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    eci_wks_unlock(w_, self(), ECI_WKS_LOCK_SHARED);
  });
  while (stage != 1) std::this_thread::yield();
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), -1);
  EXPECT_TRUE(code_recorded(ECI_WKS_E_BUSY)) << eci_error_msg();
  stage = 2;
  reader.join();
  EXPECT_EQ(mw_->mw_hand, hand);
  EXPECT_EQ(mw_->mw_waitcnt, waitcnt);
  EXPECT_EQ(mw_->mw_cont, 1) << "the stored leaf is still the one to continue";
  EXPECT_EQ(eci_mw_is_wpage(mw_), 1);
  EXPECT_EQ(stored(), before) << "nothing of the failed write stayed";

  ecimw_t *kept = mw_;
  ASSERT_NO_FATAL_FAILURE(find_window());
  EXPECT_EQ(mw_, kept) << "a new handle takes the same window";
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();
  EXPECT_EQ(stored(), range(1, appended_)) << "the waiting pages went once, whole";
}

TEST_F(WmemSyncTest, TheWindowOutlivesTheHandlesACatalogueChangeCloses) {
  ASSERT_NO_FATAL_FAILURE(add(1, 50));
  ASSERT_EQ(make_index(w_, "other"), 0) << eci_error_msg();
  eciidx_t *idx = eci_widx_open(w_, kWin);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(eci_mw_of(idx), mw_) << "the reopened handle takes the kept window";
  EXPECT_EQ(mw_->mw_total, 50);
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();
  EXPECT_EQ(stored(), range(1, 50));
}

TEST_F(WmemSyncTest, WritingGoesOnAfterAReopen) {
  const int n = per_page();
  ASSERT_NO_FATAL_FAILURE(add(1, (uint64_t)(2 * n + 7)));
  ASSERT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();
  ASSERT_EQ(eci_wks_close(w_), 0) << eci_error_msg();
  w_ = eci_wks_open(pstr().c_str());
  ASSERT_NE(w_, nullptr) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(find_window());
  EXPECT_EQ(mw_->mw_total, 0) << "the window starts empty";
  EXPECT_EQ(stored(), range(1, (uint64_t)(2 * n + 7)));
  ASSERT_NO_FATAL_FAILURE(add((uint64_t)(2 * n + 8), (uint64_t)(4 * n)));
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();
  EXPECT_EQ(stored(), range(1, (uint64_t)(4 * n)));
}

TEST_F(WmemSyncTest, Refusals) {
  ASSERT_NO_FATAL_FAILURE(add(100, 120));
  ASSERT_EQ(eci_wmem_sync(w_, kWin, 1), 1) << eci_error_msg();

  // Keys below the stored ones (the window emptied and refilled) would
  // break the tree's order: refused, nothing written, the pages wait.
  ASSERT_EQ(eci_mw_set_act(mw_, 0), 0);
  ASSERT_EQ(eci_mw_set_act(mw_, 1), 0);
  ASSERT_NO_FATAL_FAILURE(add(1, 10));
  EXPECT_EQ(eci_wmem_sync(w_, kWin, 1), -1);
  EXPECT_EQ(last_code(), ECI_MW_E_SMALLER) << eci_error_msg();
  EXPECT_EQ(stored(), range(100, 120));
  EXPECT_EQ(eci_mw_is_wpage(mw_), 1);

  ASSERT_EQ(make_index(w_, "plain"), 0) << eci_error_msg();
  EXPECT_EQ(eci_wmem_sync(w_, "plain", 1), -1);
  EXPECT_EQ(last_code(), ECI_WMEM_E_NOWIN);
  EXPECT_EQ(eci_wmem_sync(w_, "missing", 1), -1);
  EXPECT_EQ(eci_wmem_sync(nullptr, kWin, 1), -1);
}

}  // namespace
