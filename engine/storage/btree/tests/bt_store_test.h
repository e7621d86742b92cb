/*
 * A fixture for B-tree tests: a freshly created database and the B-tree's
 * work area.
 */
#ifndef CORVANTA_TESTS_BT_STORE_TEST_H
#define CORVANTA_TESTS_BT_STORE_TEST_H

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "eci_btitem.h"
#include "eci_page.h"
#include "stm_test_util.h"

/* The shape of a test tree: item kind, key, record ids and split ratio. */
struct BtShape {
  int kind;
  ecidt_t ktype;
  int klen;    /* declared varchar length */
  int ridsize;
  int gsize;   /* record ids per group */
  int ratio;
};

class BtStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    per_ = eci_bt_alloc_per();
    ASSERT_NE(per_, nullptr);
  }
  void TearDown() override {
    eci_bt_free_per(per_);
    StoreTest::TearDown();
  }

  /* Fills bt for shape over the open storage, with a new empty root leaf
   * unless root is given. */
  void open_tree(ecibt_t *bt, const BtShape &sh, uint32_t root = 0) {
    memset(bt, 0, sizeof *bt);
    bt->bt_stm = store_->stm();
    bt->bt_kind = sh.kind;
    bt->bt_blksize = kStmBlk;
    bt->bt_lang = ECILANG_UTF8;
    bt->bt_ktype = sh.ktype;
    bt->bt_klen = sh.klen;
    bt->bt_ridsize = sh.ridsize;
    bt->bt_gsize = sh.gsize;
    bt->bt_ratio = sh.ratio;
    ASSERT_EQ(eci_bt_item_sizes(bt), 0) << eci_error_msg();
    if (root == 0) {
      void *p;
      root = eci_page_new(bt->bt_stm, 0, &p);
      ASSERT_NE(root, 0u);
      ASSERT_EQ(eci_page_write_release(bt->bt_stm, p), 0);
    }
    bt->bt_root = root;
  }

  /* Header word w of page. */
  uint32_t word(uint32_t page, int w) {
    void *p;
    EXPECT_EQ(eci_page_get(store_->stm(), page, 0, &p), page);
    uint32_t v;
    memcpy(&v, (uint8_t *)p + 4 * w, 4);
    eci_page_release(store_->stm(), p);
    return v;
  }

  /* The image of a leaf page holding items, put in through bt's kind. */
  std::vector<uint8_t> leaf_image(ecibt_t *bt, const std::vector<std::vector<uint8_t>> &items) {
    void *p;
    const uint32_t b = eci_page_new(bt->bt_stm, 0, &p);
    EXPECT_NE(b, 0u);
    EXPECT_EQ(eci_page_write_release(bt->bt_stm, p), 0);
    for (size_t i = 0; i < items.size(); i++) {
      EXPECT_EQ(g_bt_func[bt->bt_kind].insert(bt, b, (int32_t)i, items[i].data(),
                                               (int32_t)items[i].size(), per_),
                0)
          << eci_error_msg();
    }
    EXPECT_EQ(eci_page_get(bt->bt_stm, b, 0, &p), b);
    std::vector<uint8_t> img((uint8_t *)p, (uint8_t *)p + kStmBlk);
    EXPECT_EQ(eci_page_delete(bt->bt_stm, p), 0);
    return img;
  }

  ecibtper_t *per_ = nullptr;
};

#endif
