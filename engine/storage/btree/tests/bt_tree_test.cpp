/*
 * Tests of the page-level B-tree: random inserts and deletes against a
 * std::map model for every item kind and several split ratios, with a
 * full structure check (one leaf depth, linked levels, separators bounding
 * their subtrees, no empty non-root leaf) and walks in both directions;
 * root splits and height growth; deletion down to an empty root with every
 * page handed back; stepping past the ends; the largest-key comparison;
 * drop and empty; persistence across a reopen; and damaged inner pages.
 */
#include <iterator>

#include "bt_int.h"
#include "bt_tree_test_util.h"

namespace {

class BtTreeKindTest : public BtTreeTest, public ::testing::WithParamInterface<TreeCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtTreeTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(open(GetParam()));
  }
};

std::vector<int> model_keys(const std::map<int, int> &m) {
  std::vector<int> out;
  for (auto &kv : m) out.push_back(kv.first);
  return out;
}

TEST_P(BtTreeKindTest, RandomInsertsAndDeletesMatchModel) {
  std::mt19937 rng(12345);
  std::map<int, int> model;
  const int32_t used0 = used_blocks();
  for (int op = 0; op < 6000; op++) {
    int k = (int)(rng() % 4000);
    bool del = op > 2000 && rng() % 3 == 0;
    if (del) {
      ASSERT_EQ(remove(k), model.erase(k) ? 1 : 0) << "delete " << k << ": " << eci_error_msg();
    } else {
      ASSERT_EQ(insert(k), model.count(k) ? 0 : 1) << "insert " << k << ": " << eci_error_msg();
      model[k] = 1;
    }
    if (op % 1500 == 0) { ASSERT_GE(check_tree(), 0); }
  }
  EXPECT_GE(check_tree(), 1);
  EXPECT_EQ(walk(ECI_BT_FORWARD), model_keys(model));
  std::vector<int> back = model_keys(model);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(walk(ECI_BT_BACKWARD), back);
  for (int k = 0; k < 4000; k += 97) {
    ASSERT_EQ(search(k), model.count(k) ? 1 : 0) << k;
    if (model.count(k)) { EXPECT_EQ(key_no(per_->pe_item), k); }
  }

  /* Down to nothing in random order: every page but the root goes back. */
  std::vector<int> left = model_keys(model);
  std::shuffle(left.begin(), left.end(), rng);
  for (size_t i = 0; i < left.size(); i++) {
    ASSERT_EQ(remove(left[i]), 1) << left[i] << ": " << eci_error_msg();
    if (i % 700 == 0) { ASSERT_GE(check_tree(), 0); }
  }
  EXPECT_EQ(word(bt_.bt_root, 2), 0u);
  EXPECT_EQ(word(bt_.bt_root, 3), 0u);
  EXPECT_EQ(used_blocks(), used0);
  EXPECT_TRUE(walk(ECI_BT_FORWARD).empty());
  ASSERT_EQ(search(5), 0);
  EXPECT_EQ(leaf_page(), bt_.bt_root);
  EXPECT_EQ(leaf_pos(), 0);
}

TEST_P(BtTreeKindTest, AscendingAndDescendingFillsGrowFromTheRoot) {
  const uint32_t root = bt_.bt_root;
  /* Ascending until the tree has two levels below the root, or as far as
   * a short test goes for kinds with many items per page. */
  int n = 0;
  size_t count = 0;
  for (; n < 20000; n++, count++) {
    ASSERT_EQ(insert(n * 2), 1) << eci_error_msg();
    ASSERT_EQ(bt_.bt_root, root);
    if (n % 64 == 0 && path_.bp_leaf >= 2) {
      count++;
      break;
    }
  }
  const int height = check_tree();
  ASSERT_GE(height, 1);
  /* Descending odd keys in between keep the shape sound. */
  for (int k = n * 2 - 1; k > 0; k -= 2 * 3, count++) ASSERT_EQ(insert(k), 1) << eci_error_msg();
  EXPECT_GE(check_tree(), height);
  std::vector<int> keys = walk(ECI_BT_FORWARD);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::set<int>(keys.begin(), keys.end()).size(), keys.size());
  EXPECT_EQ(keys.size(), count);
}

TEST_P(BtTreeKindTest, PersistsAcrossReopen) {
  std::map<int, int> model;
  for (int i = 0; i < 2500; i++) {
    int k = (i * 7919) % 5000;
    ASSERT_EQ(insert(k), 1) << eci_error_msg();
    model[k] = 1;
  }
  for (int k = 0; k < 5000; k += 11)
    if (model.erase(k)) { ASSERT_EQ(remove(k), 1) << eci_error_msg(); }
  const uint32_t root = bt_.bt_root;
  ASSERT_EQ(eci_stm_sync(bt_.bt_stm), 0) << eci_error_msg();
  ASSERT_EQ(store_->close(), 0);
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), root));
  EXPECT_GE(check_tree(), 1);
  EXPECT_EQ(walk(ECI_BT_FORWARD), model_keys(model));
}

/* A fixed-seed random load against a std::map: after every step the
 * changed key is searched and its neighbours in the model are what one
 * step each way from it finds, and the value it carries is its own; every
 * 250 steps the whole tree is checked and walked; then the same after a
 * reopen, and more steps on the reopened tree. */
TEST_P(BtTreeKindTest, RandomLoadFollowsTheMapAfterEveryStepAndReopen) {
  std::mt19937 rng(20261212);
  std::map<int, int> model;
  auto check_step = [&](int k) {
    const int found = search(k);
    ASSERT_EQ(found, model.count(k) ? 1 : 0) << "key " << k << ": " << eci_error_msg();
    ecibtpos_t at{leaf_page(), leaf_pos()};
    if (found == 1) {
      ASSERT_EQ(key_no(per_->pe_item), k);
      ASSERT_EQ(carried(per_->pe_item), k) << "the value of key " << k;
    }
    auto next = model.upper_bound(k);
    auto below = model.lower_bound(k);
    /* Forward from the key (or from its insertion place) meets the
     * model's next key; backward from there its previous one. */
    ecibtpos_t cur = found == 1 ? at : ecibtpos_t{at.tp_page, at.tp_pos - 1};
    int r = eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_FORWARD, &per_->pe_item,
                              per_);
    ASSERT_GE(r, 0) << eci_error_msg();
    if (next == model.end()) {
      ASSERT_EQ(r, 0) << "nothing after " << k;
    } else {
      ASSERT_EQ(r, 1);
      ASSERT_EQ(key_no(per_->pe_item), next->first) << "after " << k;
    }
    cur = at;
    r = eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_BACKWARD, &per_->pe_item, per_);
    ASSERT_GE(r, 0) << eci_error_msg();
    if (below == model.begin()) {
      ASSERT_EQ(r, 0) << "nothing before " << k;
    } else {
      ASSERT_EQ(r, 1);
      ASSERT_EQ(key_no(per_->pe_item), std::prev(below)->first) << "before " << k;
    }
  };
  auto full_check = [&] {
    ASSERT_GE(check_tree(), 0);
    ASSERT_EQ(walk(ECI_BT_FORWARD), model_keys(model));
  };
  auto run = [&](int steps) {
    for (int op = 0; op < steps; op++) {
      const int k = (int)(rng() % 3000);
      const bool del = rng() % 5 < 2;
      if (del) {
        ASSERT_EQ(remove(k), model.erase(k) ? 1 : 0) << "delete " << k << ": " << eci_error_msg();
      } else {
        ASSERT_EQ(insert(k), model.count(k) ? 0 : 1) << "insert " << k << ": " << eci_error_msg();
        model[k] = 1;
      }
      ASSERT_NO_FATAL_FAILURE(check_step(k));
      if (op % 250 == 249) { ASSERT_NO_FATAL_FAILURE(full_check()); }
    }
  };
  ASSERT_NO_FATAL_FAILURE(run(2500));
  const uint32_t root = bt_.bt_root;
  ASSERT_EQ(eci_stm_sync(bt_.bt_stm), 0) << eci_error_msg();
  ASSERT_EQ(store_->close(), 0);
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), root));
  ASSERT_NO_FATAL_FAILURE(full_check());
  for (int k = 0; k < 3000; k += 37) ASSERT_NO_FATAL_FAILURE(check_step(k));
  ASSERT_NO_FATAL_FAILURE(run(500));
  ASSERT_NO_FATAL_FAILURE(full_check());
}

/* Ascending keys under split ratio 100: a leaf split at its end keeps
 * all its items, so every leaf but the last is full. An inner page split
 * the same way hands its last item's child over as its rightmost child,
 * so every inner page but the last of its level is full but for that one
 * item. */
INSTANTIATE_TEST_SUITE_P(Kinds, BtTreeKindTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TreeCase> &i) { return i.param.name; });

/* Ascending keys under split ratio 100: a leaf split at its end keeps
 * all its items, so every leaf but the last is full. An inner page split
 * the same way hands its last item's child over as its rightmost child,
 * so every inner page but the last of its level is full but for that one
 * item. */
TEST_F(BtTreeTest, AscendingLoadAtRatio100FillsEveryPage) {
  for (const TreeCase &c : kCases) {
    if (c.ratio != 100) continue;
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open(c));
    for (int i = 0; i < 200000; i++) {
      ASSERT_EQ(insert(i), 1) << eci_error_msg();
      if (path_.bp_leaf >= 2) break;
    }
    ASSERT_EQ(check_tree(), 2);
    const auto levels = levels_;
    for (size_t d = 0; d < levels.size(); d++) {
      const bool leaves = d + 1 == levels.size();
      for (size_t i = 0; i + 1 < levels[d].size(); i++) {
        const uint32_t page = levels[d][i];
        const int32_t n = (int32_t)word(page, 3);
        if (bt_is_fixed(&bt_, !leaves)) {
          EXPECT_EQ(n, leaves ? bt_.bt_lcap : bt_.bt_icap - 1) << "level " << d << " page " << page;
        } else {
          /* No room for one more item like the ones it holds (two, inner). */
          const int32_t used = used_bytes(page), free_bytes = kStmBlk - 16 - used;
          EXPECT_LT(free_bytes, used / n * (leaves ? 1 : 2)) << "level " << d << " page " << page;
        }
      }
    }
  }
}

TEST_F(BtTreeFixedTest, EmptyTreeSearchAndOffset) {
  ASSERT_EQ(search(7), 0);
  EXPECT_EQ(path_.bp_leaf, 0);
  EXPECT_EQ(leaf_page(), bt_.bt_root);
  EXPECT_EQ(leaf_pos(), 0);
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 1, &path_), 0);
  EXPECT_EQ(leaf_pos(), 0);
  int cmp = 0;
  std::vector<uint8_t> k = key(3);
  ASSERT_EQ(eci_bt_tree_cmp_lastkey(&bt_, k.data(), &path_, &per_->pe_item, per_, &cmp), 0);
  EXPECT_EQ(cmp, 1);
}

TEST_F(BtTreeFixedTest, FullRootLeafSplitKeepsRootNumber) {
  const int cap = bt_.bt_lcap;
  build(cap);
  EXPECT_EQ(word(bt_.bt_root, 2), 0u);
  ASSERT_EQ(insert(cap * 10), 1) << eci_error_msg();
  EXPECT_NE(word(bt_.bt_root, 2), 0u);
  EXPECT_EQ(word(bt_.bt_root, 3), 1u);
  EXPECT_EQ(check_tree(), 1);
  ASSERT_EQ(search(cap * 10), 1);
  EXPECT_EQ(path_.bp_leaf, 1);
}

TEST_F(BtTreeFixedTest, SteppingPastTheEndsAndBack) {
  build(1000);
  ecibtpath_t a, b;
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &a), 0);
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 1, &b), 0);
  const uint32_t last = (uint32_t)b.bp_lv[b.bp_leaf].page;
  const int32_t n = b.bp_lv[b.bp_leaf].pos;
  /* No range bounds: the leaf chain's ends stop the step. */
  ecibtpos_t cur{last, n - 1};
  ASSERT_EQ(eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_FORWARD, &per_->pe_item,
                              per_),
            0);
  EXPECT_EQ(cur.tp_page, last);
  EXPECT_EQ(cur.tp_pos, n);
  ASSERT_EQ(eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_BACKWARD, &per_->pe_item,
                              per_),
            1);
  EXPECT_EQ(key_no(per_->pe_item), 9990);

  const uint32_t first = (uint32_t)a.bp_lv[a.bp_leaf].page;
  cur = {first, 0};
  ASSERT_EQ(eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_BACKWARD, &per_->pe_item,
                              per_),
            0);
  EXPECT_EQ(cur.tp_page, first);
  EXPECT_EQ(cur.tp_pos, -1);
  ASSERT_EQ(eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_FORWARD, &per_->pe_item,
                              per_),
            1);
  EXPECT_EQ(key_no(per_->pe_item), 0);

  cur = {0, 0};
  eci_error_clear_int();
  EXPECT_EQ(eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_FORWARD, &per_->pe_item,
                              per_),
            -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_NOPAGE);
}

TEST_F(BtTreeFixedTest, RangeBoundsInclusiveAndExclusive) {
  build(1000);
  ASSERT_EQ(search(2000), 1);
  ecibtpos_t s{leaf_page(), leaf_pos()};
  ASSERT_EQ(search(5000), 1);
  ecibtpos_t e{leaf_page(), leaf_pos()};
  struct Case {
    int einc;
    int dir;
    int first, last;
  } cases[] = {
      {0, ECI_BT_FORWARD, 2000, 4990},
      {1, ECI_BT_FORWARD, 2000, 5000},
      {0, ECI_BT_BACKWARD, 5000, 2000},
  };
  for (const Case &c : cases) {
    ecibtpos_t cur = c.dir == ECI_BT_FORWARD ? ecibtpos_t{s.tp_page, s.tp_pos - 1}
                                             : ecibtpos_t{e.tp_page, e.tp_pos + 1};
    std::vector<int> got;
    int r;
    while ((r = eci_bt_tree_fetch(&bt_, &cur, &s, &e, c.einc, c.dir, &per_->pe_item, per_)) == 1)
      got.push_back(key_no(per_->pe_item));
    ASSERT_EQ(r, 0) << eci_error_msg();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.first) << c.einc << "/" << c.dir;
    EXPECT_EQ(got.back(), c.last) << c.einc << "/" << c.dir;
    EXPECT_EQ(got.size(), (size_t)(std::abs(c.last - c.first) / 10 + 1));
  }

  /* The range walk through the item kind sees the same keys. */
  std::vector<int> seen;
  struct Ctx {
    BtTreeFixedTest *t;
    std::vector<int> *seen;
  } ctx{this, &seen};
  per_->pe_itemfn = [](ecibt_t *, ecibtper_t *per, uint32_t, int32_t, void *a1, void *) {
    Ctx *c = static_cast<Ctx *>(a1);
    c->seen->push_back(c->t->key_no(per->pe_item));
    return 0;
  };
  ASSERT_EQ(eci_bt_tree_cross(&bt_, &s, &e, 1, 0, &per_->pe_item, per_, &ctx, nullptr), 0)
      << eci_error_msg();
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen.front(), 2000);
  EXPECT_EQ(seen.back(), 4990);
  seen.clear();
  ASSERT_EQ(eci_bt_tree_cross(&bt_, &s, nullptr, 0, 0, &per_->pe_item, per_, &ctx, nullptr), 0);
  EXPECT_EQ(seen.front(), 2010);
  EXPECT_EQ(seen.back(), 9990);
}

TEST_F(BtTreeFixedTest, LargestKeyComparison) {
  build(800);
  const struct {
    int key;
    int sign;
  } cases[] = {{7990, 0}, {8000, 1}, {0, -1}};
  for (auto &c : cases) {
    std::vector<uint8_t> k = key(c.key);
    int cmp = 99;
    ASSERT_EQ(eci_bt_tree_cmp_lastkey(&bt_, k.data(), &path_, &per_->pe_item, per_, &cmp), 0);
    EXPECT_EQ((cmp > 0) - (cmp < 0), c.sign) << c.key;
    EXPECT_EQ(key_no(per_->pe_item), 7990);
  }
}

TEST_F(BtTreeFixedTest, LastChildRemovedPromotesParentsLastItem) {
  build(bt_.bt_lcap + 1);
  /* Root: one separator over the left leaf, the right leaf as rightmost. */
  const uint32_t left = items(bt_.bt_root)[0].second;
  const uint32_t right = word(bt_.bt_root, 2);
  std::vector<int> rk;
  for (auto &kv : items(right)) rk.push_back(kv.first);
  for (int k : rk) ASSERT_EQ(remove(k), 1) << eci_error_msg();
  EXPECT_EQ(word(bt_.bt_root, 2), left);
  EXPECT_EQ(word(bt_.bt_root, 3), 0u);
  EXPECT_EQ(word(left, 1), 0u);
  EXPECT_EQ(check_tree(), 1);
  /* Still usable: a key above every other goes to the surviving leaf. */
  ASSERT_EQ(insert(1000000), 1) << eci_error_msg();
  EXPECT_EQ(leaf_page(), left);
}

TEST_F(BtTreeFixedTest, DropAndEmpty) {
  const int32_t before = used_blocks();
  build(3000);
  ASSERT_EQ(eci_bt_tree_empty(&bt_), 0) << eci_error_msg();
  EXPECT_EQ(used_blocks(), before);
  EXPECT_EQ(word(bt_.bt_root, 2), 0u);
  EXPECT_EQ(search(10), 0);
  build(3000);
  EXPECT_GE(check_tree(), 1);
  ASSERT_EQ(eci_bt_tree_drop(&bt_), 0) << eci_error_msg();
  EXPECT_EQ(used_blocks(), before - 1);
}

/* ---- Damaged trees ------------------------------------------------------ */

TEST_F(BtTreeFixedTest, DamagedChildLinksRefused) {
  /* Wide keys give a tree with inner pages below the root. */
  ASSERT_NO_FATAL_FAILURE(open(kCases[2]));
  build(3000);
  ASSERT_GE(check_tree(), 2);
  const uint32_t root = bt_.bt_root;
  const uint32_t child0 = items(root)[0].second;
  const uint32_t far = 1000000;
  /* Item 0 of the root: child word at byte 16. */
  const struct {
    const char *what;
    uint32_t page;
    int off;
    uint32_t value;
    int code; /* 0: any error */
  } cases[] = {
      {"root item child 0", root, 16, 0, ECI_BT_E_DAMAGED},
      {"root item child 1", root, 16, 1, ECI_BT_E_DAMAGED},
      {"root item child to root", root, 16, root, ECI_BT_E_DAMAGED},
      {"child's first item to itself", child0, 16, child0, ECI_BT_E_DAMAGED},
      {"child's first item to root", child0, 16, root, ECI_BT_E_DAMAGED},
      {"root item child past the file", root, 16, far, 0},
  };
  for (auto &c : cases) {
    const uint32_t old = word(c.page, c.off / 4);
    ASSERT_NO_FATAL_FAILURE(poke(c.page, c.off, c.value));
    eci_error_clear_int();
    EXPECT_EQ(search(0), -1) << c.what;
    if (c.code != 0) { EXPECT_EQ(eci_error_code(), c.code) << c.what; }
    EXPECT_EQ(eci_bt_tree_offset(&bt_, root, 0, &path_), -1) << c.what;
    ASSERT_NO_FATAL_FAILURE(poke(c.page, c.off, old));
    ASSERT_EQ(search(0), 1) << c.what << ": " << eci_error_msg();
  }
}

TEST_F(BtTreeFixedTest, DamagedLeafChainRefusedWhileStepping) {
  build(1000);
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &path_), 0);
  const uint32_t first = leaf_page();
  const uint32_t second = word(first, 1);
  /* The second leaf's next now points back to the first. */
  const uint32_t old = word(second, 1);
  ASSERT_NO_FATAL_FAILURE(poke(second, 4, first));
  ecibtpos_t cur{first, -1};
  eci_error_clear_int();
  int r, steps = 0;
  while ((r = eci_bt_tree_fetch(&bt_, &cur, nullptr, nullptr, 0, ECI_BT_FORWARD, &per_->pe_item,
                                per_)) == 1)
    ASSERT_LT(++steps, 2000);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_DAMAGED);
  /* The range walk meets the same loop and must stop too. */
  eci_error_clear_int();
  ecibtpos_t from{first, 0};
  per_->pe_itemfn = nullptr;
  EXPECT_EQ(eci_bt_tree_cross(&bt_, &from, nullptr, 1, 0, &per_->pe_item, per_, nullptr, nullptr), -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_DAMAGED);
  ASSERT_NO_FATAL_FAILURE(poke(second, 4, old));
  EXPECT_EQ(walk(ECI_BT_FORWARD).size(), 1000u);
}

TEST_F(BtTreeFixedTest, SeventeenthLevelRefused) {
  /* A chain of 17 pages, each an item-less inner page over the next. */
  std::vector<uint32_t> pages{bt_.bt_root};
  for (int i = 1; i < 17; i++) {
    void *p;
    uint32_t b = eci_page_new(bt_.bt_stm, 0, &p);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(eci_page_write_release(bt_.bt_stm, p), 0);
    pages.push_back(b);
  }
  for (size_t i = 0; i + 1 < pages.size(); i++)
    ASSERT_NO_FATAL_FAILURE(poke(pages[i], 8, pages[i + 1]));
  eci_error_clear_int();
  EXPECT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &path_), -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_DEPTH);
  eci_error_clear_int();
  EXPECT_EQ(search(1), -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_DEPTH);
  /* Sixteen levels are fine. */
  ASSERT_NO_FATAL_FAILURE(poke(pages[15], 8, 0));
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &path_), 0) << eci_error_msg();
  EXPECT_EQ(path_.bp_leaf, 15);
}

TEST_F(BtTreeFixedTest, PathThatDoesNotFitTheLeafRefused) {
  build(10);
  ASSERT_EQ(search(55), 0);
  std::vector<uint8_t> it = leaf(55);
  int32_t len = (int32_t)it.size();
  EXPECT_EQ(eci_bt_tree_insert(&bt_, leaf_page() + 1, 0, it.data(), &len, &path_, per_), -1);
  path_.bp_leaf = 16;
  EXPECT_EQ(eci_bt_tree_delete(&bt_, bt_.bt_root, 0, &path_, per_), -1);
  EXPECT_EQ(walk(ECI_BT_FORWARD).size(), 10u);
}

}  // namespace
