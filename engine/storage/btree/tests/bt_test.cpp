/*
 * Tests of the B-tree item kinds: every kind through one table of cases
 * (search, insert in and out of order, delete, splits of a root and of a
 * non-root page, the range walk and the dump), the edge cases of variable
 * pages, and pages whose counts or item lengths were damaged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "eci_btitem.h"
#include "eci_page.h"
#include "bt_store_test.h"
#include "stm_test_util.h"

namespace {

struct KindCase {
  const char *name;
  int kind;
  ecidt_t ktype;
  int klen;     /* declared varchar length */
  int gsize;    /* record ids per group */
  int vbytes;   /* value bytes of kinds 2 and 3 */
};

const KindCase kKinds[] = {
    {"fixed", ECI_BT_KIND_FIX, ECIDT_INT32, 0, 1, 0},
    {"fixed_group", ECI_BT_KIND_FIX, ECIDT_INT32, 0, 3, 0},
    {"varkey", ECI_BT_KIND_VAR, ECIDT_VARCHAR, 64, 1, 0},
    {"fixkey_var", ECI_BT_KIND_VAR, ECIDT_INT32, 0, 1, 0},
    {"fixkey_varval", ECI_BT_KIND_FIXVAL, ECIDT_INT32, 0, 1, 20},
    {"varkey_varval", ECI_BT_KIND_VARVAL, ECIDT_VARCHAR, 64, 1, 9},
    {"fixkey_varval_empty", ECI_BT_KIND_VARVAL, ECIDT_INT32, 0, 1, 0},
};

constexpr int kRid = 8;

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void put16(std::vector<uint8_t> &b) {
  uint16_t l = (uint16_t)b.size();
  memcpy(b.data(), &l, 2);
}

class BtTest : public BtStoreTest {
 protected:
  /* A tree of kind c with an empty root leaf. */
  void open(const KindCase &c, int ratio = 50) {
    c_ = c;
    ASSERT_NO_FATAL_FAILURE(open_tree(&bt_, {c.kind, c.ktype, c.klen, kRid, c.gsize, ratio}));
    fn_ = &g_bt_func[c.kind];
  }

  bool varkey() const { return ECIDT_KIND(c_.ktype) == ECIDT_VARCHAR; }
  /* Caller's form of key number i; keys order as their numbers. */
  std::vector<uint8_t> key(int i, int pad = 0) const {
    if (varkey()) {
      std::string s = "k" + std::to_string(5000000 + i) + std::string((size_t)pad, 'x');
      return std::vector<uint8_t>(s.begin(), s.end() + 0) + std::vector<uint8_t>{0};
    }
    std::vector<uint8_t> k(4);
    int32_t v = i;
    memcpy(k.data(), &v, 4);
    return k;
  }
  std::vector<uint8_t> value(int i, int n) const {
    std::vector<uint8_t> v((size_t)n);
    for (int j = 0; j < n; j++) v[(size_t)j] = (uint8_t)(i * 7 + j);
    return v;
  }
  /* The leaf item for key i carrying record id i (or its value). */
  std::vector<uint8_t> leaf(int i, int pad = 0, int vbytes = -1) const {
    if (vbytes < 0) vbytes = c_.vbytes;
    std::vector<uint8_t> k = key(i, pad), b;
    std::vector<uint8_t> rid(kRid, 0);
    uint64_t r = (uint64_t)i + 1;
    memcpy(rid.data(), &r, 8);
    std::vector<uint8_t> vpart;
    if (c_.gsize > 1) {
      vpart.assign(12 + (size_t)c_.gsize * kRid, 0);
      uint32_t d = 1;
      memcpy(vpart.data(), &d, 4);
      memcpy(vpart.data() + 12, rid.data(), kRid);
    } else {
      vpart = rid;
    }
    switch (c_.kind) {
    case ECI_BT_KIND_FIX: return vpart + k;
    case ECI_BT_KIND_VAR: b = std::vector<uint8_t>(2) + vpart + k; break;
    case ECI_BT_KIND_FIXVAL: b = std::vector<uint8_t>(2) + k + value(i, vbytes); break;
    default:
      b = std::vector<uint8_t>(2) + std::vector<uint8_t>{(uint8_t)(vbytes + 1)} + value(i, vbytes) +
          k;
    }
    put16(b);
    return b;
  }

  /* The inner item for key i (stored form) over child page c. */
  std::vector<uint8_t> inner(int i, uint32_t c) const {
    std::vector<uint8_t> k = key(i), ch(4);
    memcpy(ch.data(), &c, 4);
    if (c_.kind == ECI_BT_KIND_FIX || c_.kind == ECI_BT_KIND_FIXVAL) {
      k.resize((size_t)bt_.bt_ksize, 0);
      return ch + k;
    }
    std::vector<uint8_t> b = std::vector<uint8_t>(2) + ch + k;
    put16(b);
    return b;
  }

  /* Search on page; returns found and sets pos_, child_, inner_. */
  int search(uint32_t page, int i, int mode = 0, ecibtitem_t *it = nullptr) {
    std::vector<uint8_t> k = key(i);
    return fn_->search(&bt_, page, mode, k.data(), it, per_, &pos_, &child_, &inner_);
  }
  /* Inserts key i where search puts it; 0 or 1 (full). */
  int insert(uint32_t page, int i, int pad = 0) {
    if (search(page, i) < 0) return -1;
    std::vector<uint8_t> it = leaf(i, pad);
    return fn_->insert(&bt_, page, pos_, it.data(), (int32_t)it.size(), per_);
  }
  /* Key of item buffer it as an integer number. */
  int key_no(const ecibtitem_t &it) const {
    if (varkey()) return atoi(reinterpret_cast<const char *>(it.it_key) + 1) - 5000000;
    int32_t v;
    memcpy(&v, it.it_key, 4);
    return v;
  }
  /* Every key of page, in item order. */
  std::vector<int> keys(uint32_t page) {
    std::vector<int> out;
    void *p;
    EXPECT_EQ(eci_page_get(bt_.bt_stm, page, 0, &p), page);
    uint32_t n;
    memcpy(&n, (uint8_t *)p + 12, 4);
    for (uint32_t i = 0; i < n; i++) {
      ecibtitem_t *it = &per_->pe_item;
      if (fn_->getitem(&bt_, (int32_t)i, it, per_, p) != 0) {
        ADD_FAILURE() << eci_error_msg();
        break;
      }
      out.push_back(key_no(*it));
    }
    eci_page_release(bt_.bt_stm, p);
    return out;
  }
  /* Pins on page besides the one this call takes. */
  int held(uint32_t page) {
    void *p;
    EXPECT_EQ(eci_page_get(bt_.bt_stm, page, 0, &p), page);
    int pins = eci_cm_page_of(p)->pg_pin - 1;
    eci_page_release(bt_.bt_stm, p);
    return pins;
  }
  std::vector<uint8_t> image(uint32_t page) {
    void *p;
    EXPECT_EQ(eci_page_get(bt_.bt_stm, page, 0, &p), page);
    std::vector<uint8_t> out((uint8_t *)p, (uint8_t *)p + kStmBlk);
    eci_page_release(bt_.bt_stm, p);
    return out;
  }
  void poke(uint32_t page, int off, const void *bytes, size_t n) {
    void *p;
    ASSERT_EQ(eci_page_get(bt_.bt_stm, page, 0, &p), page);
    memcpy((uint8_t *)p + off, bytes, n);
    ASSERT_EQ(eci_page_write_release(bt_.bt_stm, p), 0);
  }
  /* Inserts ascending keys from first until the page is full; the count. */
  int fill(uint32_t page, int first, int step = 1) {
    int n = 0;
    for (;; n++) {
      int r = insert(page, first + n * step);
      if (r != 0) {
        EXPECT_EQ(r, 1) << eci_error_msg();
        return n;
      }
    }
  }
  /* Splits page for key i; the separator's bytes. */
  std::vector<uint8_t> split(uint32_t page, int i) {
    EXPECT_GE(search(page, i), 0);
    std::vector<uint8_t> it = leaf(i);
    std::vector<uint8_t> buf(ECI_BT_BUILD_SIZE);
    memcpy(buf.data(), it.data(), it.size());
    int32_t len = (int32_t)it.size();
    EXPECT_EQ(fn_->split(&bt_, page, pos_, buf.data(), &len, per_), 0) << eci_error_msg();
    buf.resize((size_t)len);
    return buf;
  }
  /* Fills the root leaf (*n keys from 0) and splits it for key *n; the
   * new left page and the right page. */
  void split_full_root(int *n, uint32_t *l, uint32_t *rt) {
    const uint32_t root = bt_.bt_root;
    *n = fill(root, 0);
    split(root, *n);
    ecibtitem_t it;
    std::vector<uint8_t> img = image(root);
    ASSERT_EQ(fn_->getitem(&bt_, 0, &it, per_, img.data()), 0);
    *l = it.it_child;
    *rt = word(root, 2);
  }

  ecibt_t bt_;
  KindCase c_{};
  const ecibtfunc_t *fn_ = nullptr;
  int32_t pos_ = -1;
  uint32_t child_ = 0;
  int inner_ = -1;
};

class BtKindTest : public BtTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(open(GetParam()));
  }
};

TEST_P(BtKindTest, EmptyPageSearchesToZeroAndGetitemLeavesBuffer) {
  ecibtitem_t it;
  memset(&it, 0x5A, sizeof it);
  EXPECT_EQ(search(bt_.bt_root, 3, 0, &it), 0);
  EXPECT_EQ(pos_, 0);
  EXPECT_EQ(inner_, 0);
  std::vector<uint8_t> img = image(bt_.bt_root);
  EXPECT_EQ(fn_->getitem(&bt_, 0, &it, per_, img.data()), 0);
  EXPECT_EQ(it.it_end, 0x5A5A5A5A);
  int32_t pos;
  uint32_t child;
  int inner;
  EXPECT_EQ(fn_->offset(&bt_, bt_.bt_root, 1, &pos, &child, &inner), 0);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(child, 0u);
}

TEST_P(BtKindTest, OutOfOrderInsertsSearchHitMissAndPastEnd) {
  std::vector<int> ks;
  for (int i = 0; i < 40; i++) ks.push_back(i * 10);
  std::shuffle(ks.begin(), ks.end(), std::mt19937(7));
  for (int k : ks) ASSERT_EQ(insert(bt_.bt_root, k), 0) << eci_error_msg();
  std::vector<int> want;
  for (int i = 0; i < 40; i++) want.push_back(i * 10);
  EXPECT_EQ(keys(bt_.bt_root), want);

  ecibtitem_t it;
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(search(bt_.bt_root, i * 10, 0, &it), 1);
    EXPECT_EQ(pos_, i);
    EXPECT_EQ(key_no(it), i * 10);
    EXPECT_EQ(it.it_end, 0);
    if (c_.kind >= ECI_BT_KIND_FIXVAL) {
      ASSERT_EQ(it.it_vlen, c_.vbytes);
      if (c_.vbytes > 0) {
        EXPECT_EQ(memcmp(it.it_rid[0], value(i * 10, c_.vbytes).data(), (size_t)c_.vbytes), 0);
      }
    } else {
      uint64_t r;
      memcpy(&r, it.it_rid[0], 8);
      EXPECT_EQ(r, (uint64_t)i * 10 + 1);
      if (c_.gsize > 1) {
        EXPECT_EQ(it.it_rcnt, 1u);
      }
    }
    /* A key between two stored keys lands on the greater one. */
    ASSERT_EQ(search(bt_.bt_root, i * 10 - 5, 0, &it), 0);
    EXPECT_EQ(pos_, i);
    EXPECT_EQ(key_no(it), i * 10);
    EXPECT_EQ(it.it_end, 0);
  }
  ASSERT_EQ(search(bt_.bt_root, 1000, 0, &it), 0);
  EXPECT_EQ(pos_, 40);
  EXPECT_EQ(key_no(it), 390);
  EXPECT_EQ(it.it_end, 1);
}

TEST_P(BtKindTest, LeftmostSearchFindsFirstOfEqualKeys) {
  /* keys 1 2 2 2 2 3: any-mode search may stop inside the run. */
  const int ks[] = {1, 2, 2, 2, 2, 3};
  for (int i = 0; i < 6; i++) {
    std::vector<uint8_t> it = leaf(ks[i]);
    ASSERT_EQ(fn_->insert(&bt_, bt_.bt_root, i, it.data(), (int32_t)it.size(), per_), 0);
  }
  EXPECT_EQ(search(bt_.bt_root, 2, 1), 1);
  EXPECT_EQ(pos_, 1);
  EXPECT_EQ(search(bt_.bt_root, 1, 1), 1);
  EXPECT_EQ(pos_, 0);
}

TEST_P(BtKindTest, DeleteShiftsRestAndRootLeafMayEmpty) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(insert(bt_.bt_root, i), 0);
  EXPECT_EQ(fn_->del(&bt_, bt_.bt_root, 2, per_), 0);
  EXPECT_EQ(keys(bt_.bt_root), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(fn_->del(&bt_, bt_.bt_root, 4, per_), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_POS);
  for (int i = 0; i < 4; i++) ASSERT_EQ(fn_->del(&bt_, bt_.bt_root, 0, per_), 0);
  EXPECT_TRUE(keys(bt_.bt_root).empty());
  EXPECT_EQ(word(bt_.bt_root, 3), 0u);
}

/* Fills the root, then splits it: at its end (with ratio 100 the left
 * page stays full) and in its middle. */
TEST_P(BtKindTest, FullRootSplitsKeepingRootNumber) {
  for (int ratio : {100, 50}) {
    for (bool at_end : {true, false}) {
      SCOPED_TRACE(std::to_string(ratio) + (at_end ? " end" : " middle"));
      ASSERT_NO_FATAL_FAILURE(open(GetParam(), ratio));
      const uint32_t root = bt_.bt_root;
      int n = fill(root, 0, 2);
      ASSERT_GT(n, 2);
      std::vector<uint8_t> before = image(root);
      EXPECT_EQ(insert(root, 2 * n), 1);
      EXPECT_EQ(image(root), before) << "a full page must be left unchanged";

      const int newkey = at_end ? 2 * n : 2 * (n / 2) + 1;
      std::vector<uint8_t> sep = split(root, newkey);
      /* The root is now an inner page of one separator. */
      const uint32_t rt = word(root, 2);
      ASSERT_NE(rt, 0u);
      EXPECT_EQ(word(root, 3), 1u);
      ecibtitem_t it;
      std::vector<uint8_t> img = image(root);
      ASSERT_EQ(fn_->getitem(&bt_, 0, &it, per_, img.data()), 0) << eci_error_msg();
      const uint32_t l = it.it_child;
      ASSERT_NE(l, 0u);
      EXPECT_EQ(word(l, 0), 0u);
      EXPECT_EQ(word(l, 1), rt);
      EXPECT_EQ(word(rt, 0), l);
      EXPECT_EQ(word(rt, 1), 0u);
      EXPECT_EQ(memcmp(img.data() + 16, sep.data(), sep.size()), 0);
      EXPECT_EQ(held(root) + held(l) + held(rt), 0);

      std::vector<int> left = keys(l), right = keys(rt), all = left;
      all.insert(all.end(), right.begin(), right.end());
      std::vector<int> want;
      for (int i = 0; i < n; i++) want.push_back(2 * i);
      want.push_back(newkey);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(all, want);
      ASSERT_FALSE(left.empty());
      ASSERT_FALSE(right.empty());
      EXPECT_EQ(key_no(it), left.back());
      if (ratio == 100 && at_end) {
        EXPECT_EQ((int)left.size(), n);
        EXPECT_EQ(right, std::vector<int>{newkey});
      }
      if (!at_end && c_.kind == ECI_BT_KIND_FIX) {
        EXPECT_LE(std::abs((int)left.size() - (int)right.size()), 1);
      }

      /* Descending from the root reaches each side. */
      EXPECT_EQ(search(root, left.back()), 1);
      EXPECT_EQ(inner_, 1);
      EXPECT_EQ(child_, l);
      EXPECT_EQ(search(root, right.back() + 1), 0);
      EXPECT_EQ(child_, rt);
    }
  }
}

/* A split of a non-root leaf keeps the right part in place and links
 * the new left page behind its predecessor. */
TEST_P(BtKindTest, NonRootSplitLinksNeighbours) {
  const uint32_t root = bt_.bt_root;
  int n = 0;
  uint32_t l = 0, rt = 0;
  ASSERT_NO_FATAL_FAILURE(split_full_root(&n, &l, &rt));
  const std::vector<int> rk = keys(rt);
  int more = fill(rt, n + 1);
  ASSERT_GT((int)rk.size() + more, 1);
  const int last = n + more;
  std::vector<uint8_t> sep = split(rt, last + 1);
  /* The separator names a new page that sits between l and rt. */
  uint32_t l2;
  const bool fixed_inner = c_.kind == ECI_BT_KIND_FIX || c_.kind == ECI_BT_KIND_FIXVAL;
  memcpy(&l2, sep.data() + (fixed_inner ? 0 : 2), 4);
  EXPECT_NE(l2, l);
  EXPECT_NE(l2, rt);
  EXPECT_EQ(word(l, 1), l2);
  EXPECT_EQ(word(l2, 0), l);
  EXPECT_EQ(word(l2, 1), rt);
  EXPECT_EQ(word(rt, 0), l2);
  std::vector<int> both = keys(l2), r = keys(rt);
  both.insert(both.end(), r.begin(), r.end());
  std::vector<int> want = rk;
  for (int i = n + 1; i <= last + 1; i++) want.push_back(i);
  EXPECT_EQ(both, want);

  /* The separator goes into the root like any inner item. */
  int32_t sl = (int32_t)sep.size();
  std::vector<uint8_t> sk = sep;
  ASSERT_EQ(search(root, keys(l2).back()), 0);
  EXPECT_EQ(pos_, 1);
  ASSERT_EQ(fn_->insert(&bt_, root, pos_, sk.data(), sl, per_), 0) << eci_error_msg();
  EXPECT_GE(search(root, keys(l2).front()), 0);
  EXPECT_EQ(child_, l2);

  /* Removing a non-root leaf's only item frees it and mends the links. */
  while (keys(l2).size() > 1) ASSERT_EQ(fn_->del(&bt_, l2, 0, per_), 0);
  EXPECT_EQ(fn_->del(&bt_, l2, 0, per_), 1);
  EXPECT_EQ(word(l, 1), rt);
  EXPECT_EQ(word(rt, 0), l);
  /* Then its entry in the root; the root keeps one item. */
  EXPECT_EQ(fn_->del(&bt_, root, 1, per_), 0);
  EXPECT_EQ(word(root, 3), 1u);
  /* The rightmost child goes: the last item's child takes its place. */
  EXPECT_EQ(fn_->del(&bt_, root, 1, per_), 0);
  EXPECT_EQ(word(root, 3), 0u);
  EXPECT_EQ(word(root, 2), l);
  /* An inner root without items loses its child: an empty leaf. */
  EXPECT_EQ(fn_->del(&bt_, root, 0, per_), 0);
  EXPECT_EQ(word(root, 2), 0u);
}

/* An inner page split hands its left part's last child to the left
 * page's rightmost word and keeps its own rightmost child on the right. */
TEST_P(BtKindTest, InnerSplitMovesLastChildToRightmost) {
  void *p;
  const uint32_t pg = eci_page_new(bt_.bt_stm, 0, &p);
  ASSERT_NE(pg, 0u);
  const uint32_t kRightmost = 999999;
  memcpy((uint8_t *)p + 8, &kRightmost, 4);
  ASSERT_EQ(eci_page_write_release(bt_.bt_stm, p), 0);
  int n = 0;
  for (;; n++) {
    std::vector<uint8_t> it = inner(n * 2, 1000 + (uint32_t)n);
    int r = fn_->insert(&bt_, pg, n, it.data(), (int32_t)it.size(), per_);
    ASSERT_GE(r, 0) << eci_error_msg();
    if (r == 1) break;
  }
  ASSERT_GT(n, 2);
  EXPECT_EQ(search(pg, 5), 0);
  EXPECT_EQ(inner_, 1);
  EXPECT_EQ(pos_, 3);
  EXPECT_EQ(child_, 1003u);
  EXPECT_EQ(search(pg, 2 * n), 0);
  EXPECT_EQ(child_, kRightmost);

  std::vector<uint8_t> buf(ECI_BT_BUILD_SIZE);
  std::vector<uint8_t> it = inner(2 * n, 1000 + (uint32_t)n);
  memcpy(buf.data(), it.data(), it.size());
  int32_t len = (int32_t)it.size();
  ASSERT_EQ(fn_->split(&bt_, pg, n, buf.data(), &len, per_), 0) << eci_error_msg();
  uint32_t l;
  const bool fixed_inner = c_.kind == ECI_BT_KIND_FIX || c_.kind == ECI_BT_KIND_FIXVAL;
  memcpy(&l, buf.data() + (fixed_inner ? 0 : 2), 4);
  const uint32_t lcnt = word(l, 3), rcnt = word(pg, 3);
  /* The left part's last item went up as the separator. */
  EXPECT_EQ(lcnt + rcnt, (uint32_t)n);
  EXPECT_EQ(word(l, 2), 1000 + lcnt);
  EXPECT_EQ(word(pg, 2), kRightmost);
  EXPECT_EQ(word(l, 1), pg);
  EXPECT_EQ(word(pg, 0), l);
  ecibtitem_t sep;
  std::vector<uint8_t> root(kStmBlk, 0);
  const uint32_t one = 1, rc = 7;
  memcpy(root.data() + 8, &rc, 4);
  memcpy(root.data() + 12, &one, 4);
  memcpy(root.data() + 16, buf.data(), (size_t)len);
  ASSERT_EQ(fn_->getitem(&bt_, 0, &sep, per_, root.data()), 0) << eci_error_msg();
  EXPECT_EQ(sep.it_child, l);
  EXPECT_EQ(key_no(sep), 2 * (int)lcnt);
  /* The right page begins past the separator. */
  EXPECT_EQ(search(pg, 2 * (int)lcnt + 1), 0);
  EXPECT_EQ(pos_, 0);
  EXPECT_EQ(child_, 1000 + lcnt + 1);
}

TEST_P(BtKindTest, CrossWalksRangeOverPages) {
  int n = 0;
  uint32_t l = 0, rt = 0;
  ASSERT_NO_FATAL_FAILURE(split_full_root(&n, &l, &rt));
  const int nl = (int)keys(l).size();

  static std::vector<int> *seen;
  std::vector<int> got;
  seen = &got;
  per_->pe_itemfn = [](ecibt_t *, ecibtper_t *per, uint32_t, int32_t, void *a, void *) -> int {
    int32_t v;
    memcpy(&v, per->pe_item.it_key, 4);
    seen->push_back(*(int *)a == 0 ? v : atoi((char *)per->pe_item.it_key + 1) - 5000000);
    return 0;
  };
  int is_var = varkey();
  ASSERT_EQ(fn_->cross(&bt_, l, 1, rt, 1, 0, 1, &per_->pe_item, per_, &is_var, nullptr), 0)
      << eci_error_msg();
  std::vector<int> want;
  for (int i = 2; i <= nl + 1; i++) want.push_back(i);
  EXPECT_EQ(got, want);

  got.clear();
  per_->pe_itemfn = [](ecibt_t *, ecibtper_t *, uint32_t, int32_t, void *, void *) -> int {
    return -1;
  };
  EXPECT_EQ(fn_->cross(&bt_, l, 0, 0, 0, 1, 0, &per_->pe_item, per_, &is_var, nullptr), -1);
}

TEST_P(BtKindTest, DumpNamesLayoutAndItems) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(insert(bt_.bt_root, i), 0);
  std::vector<uint8_t> img = image(bt_.bt_root);
  char text[4096];
  int at = fn_->debug(&bt_, bt_.bt_root, per_, 0, text, 0, (int)sizeof text, img.data());
  ASSERT_GT(at, 0) << eci_error_msg();
  std::string s(text, (size_t)at);
  const char *lay = c_.kind == ECI_BT_KIND_FIX ? "FIX" : "VAR";
  const std::string head = std::string(" == ") + lay + " : LEAF BLOCK START [" +
                           std::to_string(bt_.bt_root) + "]== count :[3]";
  EXPECT_NE(s.find(head), std::string::npos)
      << s;
  EXPECT_NE(s.find(varkey() ? "varchar:[k5000002] " : "i32:[2] "), std::string::npos) << s;
  EXPECT_NE(s.find("[0003]"), std::string::npos) << s;
  /* A short buffer is never overrun. */
  char small[40];
  memset(small, 0x7F, sizeof small);
  at = fn_->debug(&bt_, bt_.bt_root, per_, 0, small, 0, 30, img.data());
  EXPECT_LE(at, 29);
  EXPECT_EQ(small[35], 0x7F);
}

/* Damaged pages: a count beyond what the page can hold, or an item
 * length that runs past the page or is zero, is refused by every
 * operation that reads the page. */
TEST_P(BtKindTest, DamagedCountOrLengthRefused) {
  for (int i = 0; i < 4; i++) ASSERT_EQ(insert(bt_.bt_root, i), 0);
  const std::vector<uint8_t> good = image(bt_.bt_root);
  const bool fixed = c_.kind == ECI_BT_KIND_FIX;
  struct Damage {
    const char *what;
    int off;
    uint32_t val;
    int size;
    bool fixed_too;
  } damages[] = {
      {"count huge", 12, 0x7FFFFFFF, 4, true},
      {"count one past the page", 12, (uint32_t)(kStmBlk - 16) / 3 + 1, 4, true},
      {"first length zero", 16, 0, 2, false},
      {"first length past page", 16, 0xFFFF, 2, false},
      {"first length short", 16, 2, 2, false},
      /* Five bytes: too short for the key of every kind with an integer
       * key (a varchar key of two bytes may be whole). */
      {"first length below its key", -2, 5, 2, false},
      /* The last item one byte longer: still inside the page, but a
       * fixed-size key of the wrong length. */
      {"last length one long", -1, 0, 2, false},
  };
  const bool varchar = ECIDT_KIND(c_.ktype) == ECIDT_VARCHAR;
  for (const Damage &d0 : damages) {
    Damage d = d0;
    if (d.off == -2) {
      if (varchar) continue;
      d.off = 16;
    }
    if (d.off < 0) {
      /* A terminated key one byte longer still ends in a zero byte. */
      if (varchar || c_.kind != ECI_BT_KIND_VAR) continue;
      uint32_t n;
      memcpy(&n, good.data() + 12, 4);
      int off = 16;
      for (uint32_t i = 0; i + 1 < n; i++) {
        uint16_t l;
        memcpy(&l, good.data() + off, 2);
        off += l;
      }
      uint16_t l;
      memcpy(&l, good.data() + off, 2);
      d.off = off;
      d.val = (uint32_t)l + 1;
    }
    if (fixed && !d.fixed_too) continue;
    SCOPED_TRACE(d.what);
    poke(bt_.bt_root, 0, good.data(), good.size());
    poke(bt_.bt_root, d.off, &d.val, (size_t)d.size);
    ecibtitem_t it;
    EXPECT_EQ(search(bt_.bt_root, 1, 0, &it), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
    EXPECT_EQ(insert(bt_.bt_root, 9), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
    EXPECT_EQ(fn_->del(&bt_, bt_.bt_root, 0, per_), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
    std::vector<uint8_t> img = image(bt_.bt_root);
    EXPECT_EQ(fn_->getitem(&bt_, 0, &it, per_, img.data()), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
    std::vector<uint8_t> sep(ECI_BT_BUILD_SIZE);
    std::vector<uint8_t> li = leaf(9);
    memcpy(sep.data(), li.data(), li.size());
    int32_t len = (int32_t)li.size();
    EXPECT_EQ(fn_->split(&bt_, bt_.bt_root, 0, sep.data(), &len, per_), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
    /* Every refusal let go of the page it got. */
    void *p;
    ASSERT_EQ(eci_page_get(bt_.bt_stm, bt_.bt_root, 0, &p), bt_.bt_root);
    EXPECT_EQ(eci_cm_page_of(p)->pg_pin, 1);
    eci_page_release(bt_.bt_stm, p);
  }
  /* Nothing was held over from the refusals: the page reads again. */
  poke(bt_.bt_root, 0, good.data(), good.size());
  EXPECT_EQ(keys(bt_.bt_root), (std::vector<int>{0, 1, 2, 3}));
}

TEST_P(BtKindTest, ItemThatDisagreesWithLayoutRefused) {
  std::vector<uint8_t> it = leaf(1);
  /* One byte short of what the item says it is. */
  EXPECT_EQ(fn_->insert(&bt_, bt_.bt_root, 0, it.data(), (int32_t)it.size() - 1, per_), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_POS);
  EXPECT_EQ(fn_->insert(&bt_, bt_.bt_root, 1, it.data(), (int32_t)it.size(), per_), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_POS);
  EXPECT_TRUE(keys(bt_.bt_root).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BtKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase> &i) { return i.param.name; });

/* ---- Variable pages only -------------------------------------------- */

class BtVarTest : public BtTest {};

/* Kind-2 items of 3000 bytes: one per page. */
TEST_F(BtVarTest, SingleItemPageSplitsForGreaterAndSmallerKey) {
  const KindCase big = {"big", ECI_BT_KIND_FIXVAL, ECIDT_INT32, 0, 1, 3000};
  for (int newkey : {20, 5}) {
    SCOPED_TRACE(newkey);
    ASSERT_NO_FATAL_FAILURE(open(big, 80));
    ASSERT_EQ(insert(bt_.bt_root, 10), 0);
    ASSERT_EQ(insert(bt_.bt_root, newkey), 1);
    split(bt_.bt_root, newkey);
    ecibtitem_t it;
    std::vector<uint8_t> img = image(bt_.bt_root);
    ASSERT_EQ(fn_->getitem(&bt_, 0, &it, per_, img.data()), 0);
    /* Kind 2 keeps its inner pages fixed: child, then the key slot. */
    EXPECT_EQ(word(bt_.bt_root, 3), 1u);
    EXPECT_EQ(keys(it.it_child), std::vector<int>{std::min(10, newkey)});
    EXPECT_EQ(keys(word(bt_.bt_root, 2)), std::vector<int>{std::max(10, newkey)});
    EXPECT_EQ(key_no(it), std::min(10, newkey));
  }
}

/* Items of 20, 20, 2020 and 2020 bytes fill the page; by bytes alone a
 * half split for a 2030-byte item at the front would give the left page
 * three old items and the new one, 4090 bytes. The split point moves so
 * that both pages hold what they are given. */
TEST_F(BtVarTest, ByteSplitPointMovesUntilBothSidesFit) {
  ASSERT_NO_FATAL_FAILURE(open({"v2", ECI_BT_KIND_FIXVAL, ECIDT_INT32, 0, 1, 0}, 50));
  const int vb[] = {14, 14, 2014, 2014};
  for (int i = 0; i < 4; i++) {
    std::vector<uint8_t> it = leaf(10 + i, 0, vb[i]);
    ASSERT_EQ(fn_->insert(&bt_, bt_.bt_root, i, it.data(), (int32_t)it.size(), per_), 0);
  }
  std::vector<uint8_t> big = leaf(1, 0, 2024);
  ASSERT_EQ(fn_->insert(&bt_, bt_.bt_root, 0, big.data(), (int32_t)big.size(), per_), 1);
  std::vector<uint8_t> buf(ECI_BT_BUILD_SIZE);
  memcpy(buf.data(), big.data(), big.size());
  int32_t len = (int32_t)big.size();
  ASSERT_EQ(fn_->split(&bt_, bt_.bt_root, 0, buf.data(), &len, per_), 0) << eci_error_msg();
  uint32_t l;
  memcpy(&l, buf.data(), 4);
  const uint32_t rt = word(bt_.bt_root, 2);
  std::vector<int> all = keys(l), r = keys(rt);
  all.insert(all.end(), r.begin(), r.end());
  EXPECT_EQ(all, (std::vector<int>{1, 10, 11, 12, 13}));
  /* Each page reads back whole, values included. */
  ecibtitem_t it;
  EXPECT_EQ(search(rt, 13, 0, &it), 1);
  EXPECT_EQ(it.it_vlen, 2014);
  EXPECT_EQ(memcmp(it.it_rid[0], value(13, 2014).data(), 2014), 0);
  EXPECT_EQ(search(l, 1, 0, &it), 1);
  EXPECT_EQ(it.it_vlen, 2024);
}

TEST_F(BtVarTest, Kind3EmptyValueKeyFollowsLengthByte) {
  ASSERT_NO_FATAL_FAILURE(open({"v3", ECI_BT_KIND_VARVAL, ECIDT_VARCHAR, 64, 1, 0}));
  ASSERT_EQ(insert(bt_.bt_root, 4), 0);
  std::vector<uint8_t> img = image(bt_.bt_root);
  EXPECT_EQ(img[18], 1);
  EXPECT_EQ(memcmp(img.data() + 19, "k5000004", 9), 0);
}

TEST_F(BtVarTest, UnterminatedStoredKeyRefused) {
  ASSERT_NO_FATAL_FAILURE(open({"v1", ECI_BT_KIND_VAR, ECIDT_VARCHAR, 64, 1, 0}));
  ASSERT_EQ(insert(bt_.bt_root, 4), 0);
  std::vector<uint8_t> img = image(bt_.bt_root);
  const uint16_t len = (uint16_t)(img[16] | img[17] << 8);
  const uint8_t x = 'x';
  poke(bt_.bt_root, 16 + len - 1, &x, 1);
  EXPECT_EQ(search(bt_.bt_root, 4), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
}

TEST_F(BtVarTest, UserComparisonOrdersKeys) {
  ASSERT_NO_FATAL_FAILURE(open({"v1", ECI_BT_KIND_VAR, ECIDT_VARCHAR, 64, 1, 0}));
  /* Reverse order, so a wrong fallback to the built-in order shows. */
  bt_.bt_ucmp = [](const ecicodefn_t *fn, const char *a, const char *b) {
    return fn->strcmp(b, a);
  };
  for (int i = 0; i < 5; i++) ASSERT_EQ(insert(bt_.bt_root, i), 0);
  EXPECT_EQ(keys(bt_.bt_root), (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(search(bt_.bt_root, 3), 1);
  EXPECT_EQ(pos_, 1);
}

/* In UTF-16 a key ends at a zero unit, two zero bytes on a unit boundary:
 * a stored key whose zero bytes fall across units, or whose length is odd,
 * would send the copy into the item buffer on past the key, so such items
 * are refused when put in and when read from a page. */
TEST_F(BtVarTest, WideKeysEndOnAZeroUnit) {
  struct Case {
    const char *name;
    int kind;
    std::string key;  // the stored key bytes
    bool ok;
  } cases[] = {
      {"var_whole_units", ECI_BT_KIND_VAR, std::string("A\0B\0\0\0", 6), true},
      {"var_odd_length", ECI_BT_KIND_VAR, std::string("A\0B\0\0", 5), false},
      {"slot_with_zero_unit", ECI_BT_KIND_FIXVAL, std::string("A\0B\0\0\0\0\0", 8), true},
      {"slot_zero_bytes_only", ECI_BT_KIND_FIXVAL, std::string("A\0B\0C\0D\0", 8), false},
      {"slot_zero_across_units", ECI_BT_KIND_FIXVAL, std::string("A\0\0BCDEF", 8), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open({"w", c.kind, ECIDT_VARCHAR, 8, 1, 0}));
    bt_.bt_lang = ECILANG_UTF16LE;
    std::vector<uint8_t> it(2);
    if (c.kind == ECI_BT_KIND_VAR) it.resize(2 + kRid, 1);
    it.insert(it.end(), c.key.begin(), c.key.end());
    if (c.kind == ECI_BT_KIND_FIXVAL) it.push_back(7);
    put16(it);
    const int r = fn_->insert(&bt_, bt_.bt_root, 0, it.data(), (int32_t)it.size(), per_);
    if (c.ok) {
      EXPECT_EQ(r, 0) << eci_error_msg();
      continue;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(last_code(), ECI_BT_E_POS);
    /* The same item found in a page read from disk is damage. */
    poke(bt_.bt_root, 12, "\1\0\0\0", 4);
    poke(bt_.bt_root, 16, it.data(), (int)it.size());
    ecibtitem_t got;
    EXPECT_EQ(search(bt_.bt_root, 1, 0, &got), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
  }
}

/* The user comparison's copies hold a whole key of the declared length in
 * the tree's encoding: 512 characters of the widest kind run past 2048
 * bytes in UTF-8 and UTF-16, and a key cut short would compare equal to
 * another that differs only in its last character. */
struct WideKeyCase {
  const char *name;
  int lang;
  std::string ch;    /* one character, its bytes in the encoding */
  std::string last;  /* a greater character of the same width */
  std::string term;
};

TEST_F(BtVarTest, UserComparisonSeesWholeKeysOfTheDeclaredLength) {
  const WideKeyCase cases[] = {
      {"utf16le_pairs", ECILANG_UTF16LE, std::string("\x3d\xd8\x00\xde", 4),
       std::string("\x3d\xd8\x01\xde", 4), std::string("\0\0", 2)},
      {"utf8_four", ECILANG_UTF8, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81", std::string("\0", 1)},
      {"utf8_six", ECILANG_UTF8, "\xfc\x80\x80\x80\x80\x80", "\xfc\x80\x80\x80\x80\x81",
       std::string("\0", 1)},
      {"euc_three", ECILANG_EUC, "\x8f\xa1\xa1", "\x8f\xa1\xa2", std::string("\0", 1)},
      {"sjis_two", ECILANG_SJIS, "\x88\x9f", "\x88\xa0", std::string("\0", 1)},
  };
  static int32_t seen_a, seen_b;
  for (const WideKeyCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open({"v1", ECI_BT_KIND_VAR, ECIDT_VARCHAR, 512, 1, 0}));
    bt_.bt_lang = c.lang;
    bt_.bt_ucmp = [](const ecicodefn_t *fn, const char *a, const char *b) {
      seen_a = fn->strblen(a, 1);
      seen_b = fn->strblen(b, 1);
      return fn->strcmp(a, b);
    };
    std::string lo, hi;
    for (int i = 0; i < 511; i++) lo += c.ch;
    hi = lo + c.last + c.term;
    lo += c.ch + c.term;
    const int32_t full = (int32_t)lo.size();
    const int32_t cap = eci_bt_key_bytes(&bt_);
    EXPECT_GE(cap, full) << "the widest key of the index";
    int cmp = 0;
    ASSERT_EQ(eci_bt_com_comp(&bt_, per_, hi.data(), lo.data(), full, &cmp), 0) << eci_error_msg();
    EXPECT_GT(cmp, 0);
    EXPECT_EQ(seen_a, full);
    EXPECT_EQ(seen_b, full);
    ASSERT_EQ(eci_bt_com_comp(&bt_, per_, lo.data(), lo.data(), full, &cmp), 0);
    EXPECT_EQ(cmp, 0);
    /* A probe longer than any key of the index is refused, never cut. */
    std::string over;
    while ((int32_t)over.size() < cap) over += c.ch;
    over += c.term;
    EXPECT_EQ(eci_bt_com_comp(&bt_, per_, over.data(), lo.data(), full, &cmp), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_POS);
  }
  /* A short declared length takes short copies. */
  ASSERT_NO_FATAL_FAILURE(open({"v1", ECI_BT_KIND_VAR, ECIDT_VARCHAR, 16, 1, 0}));
  EXPECT_EQ(eci_bt_key_bytes(&bt_), 16 * 6 + 1);
}

}  // namespace
