/*
 * Tests of the B-tree's bulk and whole-page operations: deleting the
 * oldest leaves by block target and the smallest keys by count (with the
 * owner's callbacks, down to an empty root, over a damaged leaf chain),
 * appending leaf images as new last leaves until the parents split,
 * replacing the last leaf, and the level dump.
 */
#include <cstdio>

#include "eci_ctime.h"
#include "time_test_util.h"

#include "bt_tree_test_util.h"

namespace {

/* What the owner callbacks saw. */
struct Owner {
  BtTreeTest *t;
  std::vector<int> keys;
  int64_t counted = 0;
  int fail_after = -1; /* notification fails after this many keys */
};

class BtBulkTest : public BtTreeFixedTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtTreeFixedTest::SetUp());
    owner_.t = this;
    bt_.bt_delnotify = [](void *o, ecibtitem_t *it) {
      Owner *w = static_cast<Owner *>(o);
      if (w->fail_after >= 0 && (int)w->keys.size() >= w->fail_after) return -1;
      w->keys.push_back(w->t->key_no(*it));
      return 0;
    };
    bt_.bt_delcount = [](void *o, int32_t n) {
      static_cast<Owner *>(o)->counted += n;
      return 0;
    };
  }
  std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int k = from; k < to; k += 10) out.push_back(k);
    return out;
  }
  /* A leaf image holding keys first, first + 10, ... (n of them). */
  std::vector<uint8_t> image(int first, int n) {
    std::vector<std::vector<uint8_t>> items;
    for (int i = 0; i < n; i++) items.push_back(leaf(first + i * 10));
    return leaf_image(&bt_, items);
  }

  Owner owner_;
};

TEST_F(BtBulkTest, ByPageRemovesOldestLeavesAndFreesThemInOneStep) {
  build(3000);
  const int32_t used = used_blocks();
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &path_), 0);
  const int per_leaf = (int)items(leaf_page()).size();
  ASSERT_EQ(eci_bt_tree_delete_bulk_page(&bt_, 3, per_, &owner_), 0) << eci_error_msg();
  EXPECT_EQ(owner_.keys, range(0, 3 * per_leaf * 10));
  EXPECT_EQ(owner_.counted, 3 * per_leaf);
  EXPECT_EQ(used_blocks(), used - 3);
  EXPECT_EQ(check_tree(), 1);
  EXPECT_EQ(walk(ECI_BT_FORWARD), range(3 * per_leaf * 10, 30000));
  /* The freed leaves are reused by later growth. */
  for (int i = 0; i < 2 * per_leaf; i++) ASSERT_EQ(insert(40000 + i), 1) << eci_error_msg();
  EXPECT_EQ(check_tree(), 1);
}

TEST_F(BtBulkTest, ByPageRefusals) {
  /* One level. */
  build(10);
  eci_error_clear_int();
  EXPECT_EQ(eci_bt_tree_delete_bulk_page(&bt_, 1, per_, &owner_), -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_ROOTLEAF);
  build(0);
  for (int i = 10; i < 3000; i++) ASSERT_EQ(insert(i * 10), 1);
  /* A first leaf whose previous link is not 0. */
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &path_), 0);
  const uint32_t first = leaf_page();
  ASSERT_NO_FATAL_FAILURE(poke(first, 0, 12345));
  eci_error_clear_int();
  EXPECT_EQ(eci_bt_tree_delete_bulk_page(&bt_, 1, per_, &owner_), -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_CHAIN);
  ASSERT_NO_FATAL_FAILURE(poke(first, 0, 0));
  /* The owner's refusal stops it before the leaf leaves the tree. */
  owner_.fail_after = 5;
  EXPECT_EQ(eci_bt_tree_delete_bulk_page(&bt_, 1, per_, &owner_), -1);
  EXPECT_EQ(walk(ECI_BT_FORWARD).size(), 3000u);
}

TEST_F(BtBulkTest, ByPagePastTheWholeTreeLeavesEmptyRoot) {
  const int32_t used = used_blocks();
  build(3000);
  ASSERT_EQ(eci_bt_tree_delete_bulk_page(&bt_, 1000000, per_, &owner_), 0) << eci_error_msg();
  EXPECT_EQ(owner_.counted, 3000);
  EXPECT_EQ(used_blocks(), used);
  EXPECT_EQ(word(bt_.bt_root, 2), 0u);
  EXPECT_EQ(word(bt_.bt_root, 3), 0u);
  build(500);
  EXPECT_EQ(walk(ECI_BT_FORWARD).size(), 500u);
}

TEST_F(BtBulkTest, ByItemDeletesSmallestKeys) {
  const struct {
    int total;
    int64_t n;
  } cases[] = {{3000, 0}, {3000, 100}, {3000, 700}, {3000, 3000}, {3000, 5000}, {100, 40},
               {100, 250}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.n));
    ASSERT_EQ(eci_bt_tree_empty(&bt_), 0);
    build(c.total);
    owner_.keys.clear();
    owner_.counted = 0;
    const uint32_t root = bt_.bt_root;
    ASSERT_EQ(eci_bt_tree_delete_bulk_item(&bt_, c.n, per_, &owner_), 0) << eci_error_msg();
    const int gone = (int)std::min<int64_t>(c.n, c.total);
    EXPECT_EQ(owner_.keys, range(0, gone * 10));
    EXPECT_EQ(owner_.counted, gone);
    EXPECT_EQ(walk(ECI_BT_FORWARD), range(gone * 10, c.total * 10));
    EXPECT_GE(check_tree(), 0);
    EXPECT_EQ(bt_.bt_root, root);
  }
}

TEST_F(BtBulkTest, AppendedImagesBecomeLastLeaves) {
  /* Into an empty tree, after a root leaf with items, and after leaves,
   * enough times that the parents split. */
  std::vector<uint8_t> img = image(0, 50);
  ASSERT_EQ(eci_bt_tree_page_insert(&bt_, img.data(), per_), 0) << eci_error_msg();
  EXPECT_EQ(walk(ECI_BT_FORWARD), range(0, 500));
  ASSERT_EQ(eci_bt_tree_empty(&bt_), 0);
  build(20);
  img = image(1000, 30);
  ASSERT_EQ(eci_bt_tree_page_insert(&bt_, img.data(), per_), 0) << eci_error_msg();
  std::vector<int> want = range(0, 200), more = range(1000, 1300);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(walk(ECI_BT_FORWARD), want);
  EXPECT_EQ(check_tree(), 1);
  int next = 2000;
  for (int i = 0; i < 600; i++, next += 100) {
    img = image(next, 10);
    ASSERT_EQ(eci_bt_tree_page_insert(&bt_, img.data(), per_), 0) << i << eci_error_msg();
  }
  EXPECT_EQ(check_tree(), 2);
  std::vector<int> keys = walk(ECI_BT_FORWARD);
  EXPECT_EQ(keys.size(), want.size() + 6000);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  /* A later insert lands where search says. */
  ASSERT_EQ(insert(1305), 1) << eci_error_msg();
  ASSERT_EQ(search(1305), 1);
}

TEST_F(BtBulkTest, ImageMarkedInnerRefused) {
  std::vector<uint8_t> img = image(0, 5);
  uint32_t right = 7;
  memcpy(img.data() + 8, &right, 4);
  EXPECT_EQ(eci_bt_tree_page_insert(&bt_, img.data(), per_), -1);
  eci_error_clear_int();
  EXPECT_EQ(eci_bt_tree_mll_page_update(&bt_, img.data(), per_), -1);
  uint32_t huge = 100000;
  memcpy(img.data() + 8, "\0\0\0\0", 4);
  memcpy(img.data() + 12, &huge, 4);
  eci_error_clear_int();
  EXPECT_EQ(eci_bt_tree_page_insert(&bt_, img.data(), per_), -1);
  EXPECT_EQ(eci_error_code(), ECI_BT_E_DAMAGED);
}

TEST_F(BtBulkTest, LastLeafUpdate) {
  build(10);
  std::vector<uint8_t> img = image(500, 3);
  EXPECT_EQ(eci_bt_tree_mll_page_update(&bt_, img.data(), per_), 1);
  EXPECT_EQ(walk(ECI_BT_FORWARD), range(0, 100));
  for (int i = 10; i < 1000; i++) ASSERT_EQ(insert(i * 10), 1);
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 1, &path_), 0);
  const uint32_t last = leaf_page();
  const int before = (int)items(last).front().first;
  img = image(before, 4);
  ASSERT_EQ(eci_bt_tree_mll_page_update(&bt_, img.data(), per_), 0) << eci_error_msg();
  EXPECT_EQ(check_tree(), 1);
  std::vector<int> keys = walk(ECI_BT_FORWARD);
  std::vector<int> want = range(0, before), tail = range(before, before + 40);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(keys, want);
}

TEST_F(BtBulkTest, LevelDumpFollowsChainToStopPage) {
  build(1000);
  ASSERT_EQ(eci_bt_tree_offset(&bt_, bt_.bt_root, 0, &path_), 0);
  const uint32_t first = leaf_page(), second = word(first, 1);
  std::vector<uint32_t> seen;
  struct Ctx {
    std::vector<uint32_t> *seen;
  };
  static Ctx *cur;
  Ctx ctx{&seen};
  cur = &ctx;
  char text[256];
  auto dump = [](ecibt_t *, uint32_t page, ecibtper_t *, int, char *t, int at, int len,
                 const void *, const uint32_t *hdr) {
    cur->seen->push_back(page);
    return at + snprintf(t + at, (size_t)(len - at), "%u:%u;", page, hdr[3]);
  };
  int at = eci_bt_tree_debug(&bt_, first, second, per_, 0, text, sizeof text, dump);
  ASSERT_GT(at, 0) << eci_error_msg();
  EXPECT_EQ(seen, (std::vector<uint32_t>{first, second}));
  seen.clear();
  std::vector<char> big(1 << 16);
  at = eci_bt_tree_debug(&bt_, first, 0, per_, 0, big.data(), (int)big.size(), nullptr);
  ASSERT_GT(at, 0) << eci_error_msg();
  EXPECT_NE(std::string(big.data()).find("9990"), std::string::npos);
}

/* Appended images under key types whose stored form differs from the
 * caller's: timestamps kept as UTC but given in local time, and packed log
 * keys. The separator over each appended leaf must hold the stored key, as
 * a split's does; a caller's-form separator is read as a stored key nine
 * hours later (or as a different log key) and sends searches for the next
 * leaf's keys to the wrong child. */
struct StoredFormCase {
  const char *name;
  int kind;
  ecidt_t ktype;
};

class BtStoredFormTest : public BtStoreTest, public ::testing::WithParamInterface<StoredFormCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtStoreTest::SetUp());
    TzGuard::Set("JST-9");
    const StoredFormCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_tree(&bt_, {c.kind, c.ktype, 0, 8, 1, 80}));
  }

  /* Key i in the caller's form: minute i of a local day, or a log key of
   * millisecond i with second number i. */
  std::vector<uint8_t> key(int i) const {
    std::vector<uint8_t> k((size_t)bt_.bt_ksize, 0);
    if (ECIDT_KIND(bt_.bt_ktype) == ECIDT_TIMESTAMP) {
      ecictime_t t{};
      t.year = 2026;
      t.month = 3;
      t.day = 10;
      t.hour = (int8_t)(i / 60);
      t.minute = (int8_t)(i % 60);
      memcpy(k.data(), &t, sizeof t);
    } else {
      const uint64_t v[2] = {1760000000000000ULL + (uint64_t)i * 1000, (uint64_t)i};
      memcpy(k.data(), v, sizeof v);
    }
    return k;
  }
  /* The leaf item of key i, its key in stored form. */
  std::vector<uint8_t> leaf(int i) const {
    std::vector<uint8_t> mem = key(i), disk((size_t)bt_.bt_ksize, 0);
    EXPECT_EQ(eci_dt_copy(bt_.bt_lang, bt_.bt_ktype, disk.data(), mem.data(), bt_.bt_ksize, 1),
              bt_.bt_dsize);
    uint64_t rid = (uint64_t)i + 1;
    std::vector<uint8_t> it;
    if (bt_.bt_kind == ECI_BT_KIND_FIX) {
      it.resize(8);
      memcpy(it.data(), &rid, 8);
      it.insert(it.end(), disk.begin(), disk.end());
      return it;
    }
    it.resize(2);
    it.insert(it.end(), disk.begin(), disk.begin() + bt_.bt_dsize);
    it.insert(it.end(), {(uint8_t)i, (uint8_t)(i >> 8), 7});
    const uint16_t l = (uint16_t)it.size();
    memcpy(it.data(), &l, 2);
    return it;
  }
  std::vector<uint8_t> image(int first, int n) {
    std::vector<std::vector<uint8_t>> items;
    for (int i = 0; i < n; i++) items.push_back(leaf(first + i));
    return leaf_image(&bt_, items);
  }

  TzGuard tz_;
  ecibt_t bt_;
};

TEST_P(BtStoredFormTest, AppendedLeavesAreFoundThroughTheirSeparators) {
  constexpr int kPer = 30, kImages = 12;
  for (int m = 0; m < kImages; m++) {
    std::vector<uint8_t> img = image(m * kPer, kPer);
    ASSERT_EQ(eci_bt_tree_page_insert(&bt_, img.data(), per_), 0) << m << eci_error_msg();
  }
  ecibtpath_t path;
  for (int i = 0; i < kPer * kImages; i++) {
    std::vector<uint8_t> k = key(i);
    ASSERT_EQ(eci_bt_tree_search(&bt_, bt_.bt_root, 0, k.data(), &path, &per_->pe_item, per_), 1)
        << "key " << i;
    EXPECT_EQ(memcmp(per_->pe_item.it_key, k.data(), (size_t)bt_.bt_ksize), 0) << "key " << i;
  }
  /* The separators over the appended leaves equal those a split would put
   * there: the stored form of each leaf's last key. */
  std::vector<uint8_t> root((size_t)kStmBlk);
  void *p;
  ASSERT_EQ(eci_page_get(bt_.bt_stm, bt_.bt_root, 0, &p), bt_.bt_root);
  memcpy(root.data(), p, root.size());
  ASSERT_EQ(eci_page_release(bt_.bt_stm, p), 0);
  uint32_t n;
  memcpy(&n, root.data() + 12, 4);
  ASSERT_EQ(n, (uint32_t)kImages - 1);
  for (uint32_t j = 0; j < n; j++) {
    const uint8_t *sep = root.data() + 16 + j * (4 + bt_.bt_ksize) + 4;
    std::vector<uint8_t> want = leaf((int)(j + 1) * kPer - 1);
    const uint8_t *stored = want.data() + (bt_.bt_kind == ECI_BT_KIND_FIX ? 8 : 2);
    EXPECT_EQ(memcmp(sep, stored, (size_t)bt_.bt_dsize), 0) << "separator " << j;
  }
}

const StoredFormCase kStoredForms[] = {
    {"timestamp_local", ECI_BT_KIND_FIX, ECIDT_TIMESTAMP},
    {"log_key_ms", ECI_BT_KIND_FIX, ECIDT_MAKE(ECIDT_LOG, 3)},
    {"log_key_fixkey_varval", ECI_BT_KIND_FIXVAL, ECIDT_MAKE(ECIDT_LOG, 4)},
};
INSTANTIATE_TEST_SUITE_P(Forms, BtStoredFormTest, ::testing::ValuesIn(kStoredForms),
                         [](const ::testing::TestParamInfo<StoredFormCase> &i) {
                           return i.param.name;
                         });

}  // namespace
