/*
 * Test helpers of the page-level B-tree: a tree of one item kind over a
 * test database, items and keys numbered so that their order is the
 * numbers' order, inserts and deletes through a search, raw page edits, a
 * full structure check and end-to-end walks.
 */
#ifndef CORVANTA_TESTS_BT_TREE_TEST_UTIL_H
#define CORVANTA_TESTS_BT_TREE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "eci_blk.h"
#include "eci_bttree.h"
#include "eci_page.h"
#include "bt_store_test.h"
#include "stm_test_util.h"


struct TreeCase {
  const char *name;
  int kind;
  ecidt_t ktype;
  int klen;    /* declared varchar length */
  int vbytes;  /* value bytes of kinds 2 and 3 */
  int ratio;
  int pad;     /* extra key characters, for deeper varchar trees */
};

inline const TreeCase kCases[] = {
    {"fixed_r50", ECI_BT_KIND_FIX, ECIDT_INT32, 0, 0, 50, 0},
    {"fixed_r100", ECI_BT_KIND_FIX, ECIDT_INT32, 0, 0, 100, 0},
    {"fixed_wide_r50", ECI_BT_KIND_FIX, ECIDT_VARCHAR, 200, 0, 50, 150},
    {"varkey_r80", ECI_BT_KIND_VAR, ECIDT_VARCHAR, 200, 0, 80, 150},
    {"varkey_r100", ECI_BT_KIND_VAR, ECIDT_VARCHAR, 200, 0, 100, 150},
    {"fixkey_varval_r70", ECI_BT_KIND_FIXVAL, ECIDT_INT32, 0, 400, 70, 0},
    {"varkey_varval_r50", ECI_BT_KIND_VARVAL, ECIDT_VARCHAR, 200, 9, 50, 100},
};

constexpr int kTreeRid = 8;

inline void append(std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
}

class BtTreeTest : public BtStoreTest {
 public:
  /* Handle over root; a new empty root leaf when root is 0. */
  void open(const TreeCase &c, uint32_t root = 0) {
    c_ = c;
    ASSERT_NO_FATAL_FAILURE(open_tree(&bt_, {c.kind, c.ktype, c.klen, kTreeRid, 1, c.ratio}, root));
  }

  bool varkey() const { return ECIDT_KIND(c_.ktype) == ECIDT_VARCHAR; }
  std::vector<uint8_t> key(int i) const {
    if (varkey()) {
      std::string s = "k" + std::to_string(5000000 + i) + std::string((size_t)c_.pad, 'x');
      std::vector<uint8_t> k(s.begin(), s.end());
      k.push_back(0);
      return k;
    }
    std::vector<uint8_t> k(4);
    int32_t v = i;
    memcpy(k.data(), &v, 4);
    return k;
  }
  /* The leaf item of key i carrying record id i + 1 (or a value). */
  std::vector<uint8_t> leaf(int i) const {
    std::vector<uint8_t> k = key(i), rid(kTreeRid, 0), b(2, 0), val((size_t)c_.vbytes);
    uint64_t r = (uint64_t)i + 1;
    memcpy(rid.data(), &r, 8);
    for (int j = 0; j < c_.vbytes; j++) val[(size_t)j] = (uint8_t)(i + j);
    switch (c_.kind) {
    case ECI_BT_KIND_FIX:
      k.resize((size_t)bt_.bt_ksize, 0);
      append(rid, k);
      return rid;
    case ECI_BT_KIND_VAR: append(b, rid); append(b, k); break;
    case ECI_BT_KIND_FIXVAL: append(b, k); append(b, val); break;
    default:
      b.push_back((uint8_t)(c_.vbytes + 1));
      append(b, val);
      append(b, k);
    }
    uint16_t l = (uint16_t)b.size();
    memcpy(b.data(), &l, 2);
    return b;
  }
  int key_no(const ecibtitem_t &it) const {
    if (varkey()) return atoi(reinterpret_cast<const char *>(it.it_key) + 1) - 5000000;
    int32_t v;
    memcpy(&v, it.it_key, 4);
    return v;
  }

  /* 1 found, 0 not, -1 error; path_ holds the place. */
  int search(int i, int mode = 0) {
    std::vector<uint8_t> k = key(i);
    return eci_bt_tree_search(&bt_, bt_.bt_root, mode, k.data(), &path_, &per_->pe_item, per_);
  }
  uint32_t leaf_page() const { return (uint32_t)path_.bp_lv[path_.bp_leaf].page; }
  int32_t leaf_pos() const { return path_.bp_lv[path_.bp_leaf].pos; }

  /* The number a leaf item carries: record id i + 1, or the value of
   * kinds 2 and 3 (first byte i), given back as i. */
  int carried(const ecibtitem_t &it) const {
    if (c_.kind == ECI_BT_KIND_FIX || c_.kind == ECI_BT_KIND_VAR) {
      uint64_t r;
      memcpy(&r, it.it_rid[0], 8);
      return (int)r - 1;
    }
    if (it.it_vlen != c_.vbytes) return -1;
    /* A value runs on through the slots, which lie back to back. */
    const uint8_t *v = &it.it_rid[0][0];
    for (int j = 0; j < c_.vbytes; j++)
      if (v[j] != (uint8_t)(key_no(it) + j)) return -1;
    return key_no(it);
  }

  /* Inserts key i unless present; 1 inserted, 0 present. */
  int insert(int i) {
    int f = search(i);
    if (f != 0) return f < 0 ? -1 : 0;
    std::vector<uint8_t> it = leaf(i);
    int32_t len = (int32_t)it.size();
    if (eci_bt_tree_insert(&bt_, leaf_page(), leaf_pos(), it.data(), &len, &path_, per_) != 0)
      return -1;
    return 1;
  }
  int remove(int i) {
    int f = search(i);
    if (f != 1) return f;
    return eci_bt_tree_delete(&bt_, leaf_page(), leaf_pos(), &path_, per_) == 0 ? 1 : -1;
  }

  void poke(uint32_t page, int off, uint32_t v) {
    void *p;
    ASSERT_EQ(eci_page_get(bt_.bt_stm, page, 0, &p), page);
    memcpy((uint8_t *)p + off, &v, 4);
    ASSERT_EQ(eci_page_write_release(bt_.bt_stm, p), 0);
  }
  /* Items of page as (key number, child). */
  std::vector<std::pair<int, uint32_t>> items(uint32_t page) {
    std::vector<std::pair<int, uint32_t>> out;
    void *p;
    EXPECT_EQ(eci_page_get(bt_.bt_stm, page, 0, &p), page);
    uint32_t n;
    memcpy(&n, (uint8_t *)p + 12, 4);
    ecibtitem_t *it = &per_->pe_item;
    for (uint32_t i = 0; i < n; i++) {
      if (g_bt_func[bt_.bt_kind].getitem(&bt_, (int32_t)i, it, per_, p) != 0) {
        ADD_FAILURE() << eci_error_msg();
        break;
      }
      out.emplace_back(key_no(*it), it->it_child);
    }
    eci_page_release(bt_.bt_stm, p);
    return out;
  }
  /* Bytes of items in a variable page. */
  int32_t used_bytes(uint32_t page) {
    void *p;
    EXPECT_EQ(eci_page_get(bt_.bt_stm, page, 0, &p), page);
    uint32_t n;
    memcpy(&n, (uint8_t *)p + 12, 4);
    int32_t off = 16;
    for (uint32_t i = 0; i < n; i++) off += ((uint8_t *)p)[off] | ((uint8_t *)p)[off + 1] << 8;
    eci_page_release(bt_.bt_stm, p);
    return off - 16;
  }
  int32_t used_blocks() {
    ecibcnt_t c;
    EXPECT_EQ(eci_stm_get_block_counter(bt_.bt_stm, ECI_BM_AREA_DAT, &c), 0);
    return (int32_t)(c.bcnt - c.fcnt);
  }

  /* Structure check: separators bound their subtrees, one leaf depth,
   * non-root leaves hold items, each level a doubly linked chain in key
   * order. Returns the leaf depth. */
  int check_tree() {
    levels_.clear();
    leaf_depth_ = -1;
    walk_check(bt_.bt_root, 0, INT32_MIN, INT32_MAX);
    for (auto &lv : levels_) {
      for (size_t i = 0; i < lv.size(); i++) {
        EXPECT_EQ(word(lv[i], 0), i == 0 ? 0u : lv[i - 1]) << "prev of " << lv[i];
        EXPECT_EQ(word(lv[i], 1), i + 1 == lv.size() ? 0u : lv[i + 1]) << "next of " << lv[i];
      }
    }
    return leaf_depth_;
  }
  /* Keys of the subtree lie in (lo, hi]. */
  void walk_check(uint32_t page, int depth, int64_t lo, int64_t hi) {
    ASSERT_LT(depth, ECI_BT_MAX_LEVELS);
    if ((int)levels_.size() <= depth) levels_.resize((size_t)depth + 1);
    levels_[(size_t)depth].push_back(page);
    uint32_t right = word(page, 2);
    auto its = items(page);
    if (right == 0) {
      if (leaf_depth_ < 0) leaf_depth_ = depth;
      EXPECT_EQ(depth, leaf_depth_) << "leaf " << page;
      if (page != bt_.bt_root) { EXPECT_FALSE(its.empty()) << "empty leaf " << page; }
      for (auto &kv : its) {
        EXPECT_GT(kv.first, lo);
        EXPECT_LE(kv.first, hi);
      }
      return;
    }
    int64_t prev = lo;
    for (auto &kv : its) {
      EXPECT_GT(kv.first, prev);
      EXPECT_LE(kv.first, hi);
      walk_check(kv.second, depth + 1, prev, kv.first);
      prev = kv.first;
    }
    walk_check(right, depth + 1, prev, hi);
  }

  /* Every key by stepping forward (backward) from end to end. */
  std::vector<int> walk(int dir) {
    std::vector<int> out;
    ecibtpath_t a, b;
    EXPECT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &a), 0) << eci_error_msg();
    EXPECT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 1, &b), 0) << eci_error_msg();
    ecibtpos_t s{(uint32_t)a.bp_lv[a.bp_leaf].page, a.bp_lv[a.bp_leaf].pos};
    ecibtpos_t e{(uint32_t)b.bp_lv[b.bp_leaf].page, b.bp_lv[b.bp_leaf].pos};
    ecibtpos_t cur = dir == ECI_BT_FORWARD ? ecibtpos_t{s.tp_page, -1} : e;
    for (;;) {
      int r = eci_bt_tree_fetch(&bt_, &cur, &s, &e, 0, dir, &per_->pe_item, per_);
      EXPECT_GE(r, 0) << eci_error_msg();
      if (r != 1) break;
      out.push_back(key_no(per_->pe_item));
    }
    return out;
  }

  ecibt_t bt_;
  TreeCase c_{};
  ecibtpath_t path_;
  std::vector<std::vector<uint32_t>> levels_;
  int leaf_depth_ = -1;
};

class BtTreeFixedTest : public BtTreeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtTreeTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(open(kCases[0]));
  }
  /* Keys 0, 10, 20 ... (n of them). */
  void build(int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(insert(i * 10), 1) << eci_error_msg();
  }
};

#endif /* CORVANTA_TESTS_BT_TREE_TEST_UTIL_H */
