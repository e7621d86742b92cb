/*
 * Tests of the combining cursors: AND and OR cursors over random data
 * against set algebra on sorted_ids vectors, which combinations stream and
 * which are gathered into lists, nested combinations, an interruption
 * from another thread while a search runs, and the limits of key lists.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cur_test_util.h"
#include "memdrv_probe.h"

namespace {

/* Record ids under each key of one index, as inserted. */
using KeyIds = std::map<int32_t, Ids>;

/* A search described for both the cursor and the reference. */
struct Search {
  int index; /* into the fixture's indexes */
  int op;
  // BETWEEN takes two bounds in either order, ALL takes none, and IN may name keys that the index
  // does not hold.
  std::vector<int32_t> keys;
};

// Each insert in SetUp goes both to a real index and to a reference map, so that expect() and
// cursor() can answer the same Search independently. Filling an index of the fixture without its
// map would make the two disagree, which is why tests that need other contents build an index of
// their own.
class CurCombTest : public CurTest {
 public:
  // Ids run from 1 to 3000, and each of them is stored under exactly one key in each of the
  // indexes 0 to 2.
  static constexpr int kRecords = 3000;

  void SetUp() override {
    // A fatal assertion merely returns from the function it is in. Without this wrapper a failed
    // base setup would go on into the index creation below.
    ASSERT_NO_FATAL_FAILURE(CurTest::SetUp());
    /* A and B keep a key's ids sorted_ids (chunked store) and stream; C keeps
     * them in the order they came (ordered store); U is unique. */
    idx_[0] = multi(1);
    idx_[1] = multi(1);
    idx_[2] = multi(0);
    idx_[3] = index(IdxDef{});
    for (eciidx_t *i : idx_) ASSERT_NE(i, nullptr) << eci_error_msg();
    // The fixed seed gives the same data on every run. NestedAndAgainstSetAlgebra depends on it,
    // since it requires its intersections not to be empty.
    std::mt19937 rng(2024);
    for (uint64_t r = 1; r <= kRecords; r++) {
      // Braced initialisers are evaluated left to right, so the draws always land in the same
      // indexes. With 12, 6 and 30 possible keys, a key holds roughly 250, 500 and 100 ids.
      const int32_t k[3] = {(int32_t)(rng() % 12), (int32_t)(rng() % 6), (int32_t)(rng() % 30)};
      for (int i = 0; i < 3; i++) {
        ASSERT_NO_FATAL_FAILURE(put(idx_[i], ikey(k[i]), r));
        // r only grows, so the ids under one key are in ascending order here, whatever order the
        // index keeps them in.
        ref_[i][k[i]].push_back(r);
      }
      /* a key for every third record, its id not in key order */
      if (r % 3 == 0) {
        // 10007 is prime and larger than r, so no two records get the same key, as a unique index
        // needs. Ids 3, 6 and 9 get keys 3743, 7486 and 1222, so id 9 comes first in key order.
        const int32_t key = (int32_t)((r * 7919) % 10007);
        ASSERT_NO_FATAL_FAILURE(put(idx_[3], ikey(key), r));
        ref_[3][key].push_back(r);
      }
    }
  }

  /* The records of s in the order an index cursor hands them out. */
  Ids expect(const Search &s) const {
    // The map is walked in key order and each key's ids ascend, which gives the (key, id) order of
    // an index cursor. IN is apart because the OR cursor merges by record id: its ids are
    // collected over the listed keys and then sorted.
    const KeyIds &m = ref_[s.index];
    Ids v;
    if (s.op == ECI_CUR_OP_IN) {
      for (int32_t k : s.keys)
        if (m.count(k)) v.insert(v.end(), m.at(k).begin(), m.at(k).end());
      std::sort(v.begin(), v.end());
      return v;
    }
    for (const auto &e : m) {
      const int32_t k = e.first;
      bool in = false;
      switch (s.op) {
      case ECI_CUR_OP_ALL: in = true; break;
      case ECI_CUR_OP_EQ: in = k == s.keys[0]; break;
      case ECI_CUR_OP_LT: in = k < s.keys[0]; break;
      case ECI_CUR_OP_GT: in = k > s.keys[0]; break;
      case ECI_CUR_OP_LE: in = k <= s.keys[0]; break;
      case ECI_CUR_OP_GE: in = k >= s.keys[0]; break;
      // Both bounds belong to the range and may be given either way round: {7, 2} selects the keys
      // 2 to 7.
      case ECI_CUR_OP_BETWEEN:
        in = k >= std::min(s.keys[0], s.keys[1]) && k <= std::max(s.keys[0], s.keys[1]);
        break;
      }
      // An operator that the switch does not know leaves the flag false and so gives an empty
      // reference.
      if (in) v.insert(v.end(), e.second.begin(), e.second.end());
    }
    return v;
  }
  // The cursor comes back unexecuted, so a test can execute it alone or hand it to a combination
  // that executes it as one of its sides.
  ecicur_t *cursor(const Search &s) { return prep(idx_[s.index], s.op, s.keys); }

  eciidx_t *idx_[4] = {};
  KeyIds ref_[4];
};

Ids sorted_ids(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}
Ids intersect(const Ids &a, const Ids &b) {
  // std::set_intersection requires sorted input, and a reference from expect() is in key order for
  // most operators, so sorted copies are compared. The result always ascends by id.
  Ids x = sorted_ids(a), y = sorted_ids(b), out;
  std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  return out;
}
/* The records of a that b also holds, in a's order. */
Ids keep_order(const Ids &a, const Ids &b) {
  // The set serves for lookups alone; the order comes from walking a. Mode 2 passes the left side
  // as a, mode 3 the right side.
  std::set<uint64_t> in(b.begin(), b.end());
  Ids out;
  for (uint64_t r : a)
    if (in.count(r)) out.push_back(r);
  return out;
}

TEST_F(CurCombTest, AndMatchesSetIntersection) {
  struct Case {
    const char *what;
    Search left, right;
    // 1 returns the common records by ascending id, 2 in the order of the left side, 3 in the
    // order of the right side.
    int mode;
    int kind; /* of the AND cursor after execute: still AND when it streams */
    // The -1 stands where the cursor is expected to become a list, and the sides are then not
    // looked at.
    int lkind = -1, rkind = -1; /* of its sides then, when it streams */
  };
  // Each side reads as index, operator, keys. In mode 1 one side that can stream is enough to keep
  // the AND cursor, and a range on the other side is gathered into a list. Two sides that both
  // need gathering leave a single list, as do the cases that ask for the order of one side.
  const Case cases[] = {
      {"two equalities on sorted_ids stores stream", {0, 101, {3}}, {1, 101, {2}}, 1, ECI_CUR_AND,
       ECI_CUR_NON, ECI_CUR_NON},
      {"a range side becomes a sorted_ids list, the other streams", {0, 106, {9}}, {1, 101, {4}}, 1,
       ECI_CUR_AND, ECI_CUR_LST, ECI_CUR_NON},
      {"two ranges become lists", {0, 110, {7, 2}}, {1, 103, {3}}, 1, ECI_CUR_LST},
      {"equality on the ordered store becomes a list", {2, 101, {5}}, {0, 105, {4}}, 1,
       ECI_CUR_LST},
      {"an OR side streams", {0, 108, {1, 5, 11, 40}}, {1, 101, {0}}, 1, ECI_CUR_AND, ECI_CUR_OR,
       ECI_CUR_NON},
      {"OR on the ordered store streams its sorted_ids lists", {2, 108, {3, 4, 29}}, {0, 101, {2}}, 1,
       ECI_CUR_AND, ECI_CUR_OR, ECI_CUR_NON},
      {"unique index equality streams", {3, 101, {(3 * 7919) % 10007}}, {0, 100, {}}, 1,
       ECI_CUR_AND, ECI_CUR_NON, ECI_CUR_LST},
      {"unique index range", {3, 104, {5000}}, {1, 106, {3}}, 1, ECI_CUR_LST},
      {"nothing in common", {0, 101, {3}}, {0, 101, {4}}, 1, ECI_CUR_AND, ECI_CUR_NON, ECI_CUR_NON},
      {"left order", {0, 104, {6}}, {2, 110, {10, 20}}, 2, ECI_CUR_LST},
      {"left order of a unique index", {3, 100, {}}, {1, 101, {5}}, 2, ECI_CUR_LST},
      {"right order", {1, 101, {1}}, {3, 103, {4000}}, 3, ECI_CUR_LST},
      {"any other mode means 1", {0, 101, {3}}, {1, 101, {2}}, 7, ECI_CUR_AND, ECI_CUR_NON,
       ECI_CUR_NON},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ecicur_t *l = cursor(c.left), *r = cursor(c.right);
    ASSERT_NE(l, nullptr) << eci_error_msg();
    ASSERT_NE(r, nullptr) << eci_error_msg();
    // The combination takes over both sides, so closing it at the end of the round is all the
    // cleanup there is.
    ecicur_t *a = eci_cur_prepare_and(l, r, c.mode);
    ASSERT_NE(a, nullptr) << eci_error_msg();
    ASSERT_EQ(eci_cur_execute(a), 0) << eci_error_msg();
    // Executing may turn the cursor into a list in place: the pointer stays the same while its
    // kind changes. The sides may therefore be read only after the kind has been checked.
    EXPECT_EQ(a->cu_kind, c.kind);
    if (a->cu_kind == ECI_CUR_AND) {
      EXPECT_EQ(a->cu_k.and_.left->cu_kind, c.lkind);
      EXPECT_EQ(a->cu_k.and_.right->cu_kind, c.rkind);
    }
    const Ids le = expect(c.left), re = expect(c.right);
    // Mode 7 falls through to the plain intersection, just like 1.
    Ids want = c.mode == 2 ? keep_order(le, re) : c.mode == 3 ? keep_order(re, le) : intersect(le, re);
    EXPECT_EQ(drain(a), want);
    // The same executed cursor is read again from the other end, so a direction that loses or
    // repeats a record shows up once the result is reversed.
    Ids back = drain(a, ECI_CUR_PREV);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);
    // Starting from -1 keeps a count that was never written from passing as the 0 expected when
    // nothing is in common.
    int64_t n = -1;
    EXPECT_EQ(eci_cur_get_cnt(a, &n), 0) << eci_error_msg();
    EXPECT_EQ(n, (int64_t)want.size());
    eci_cur_close(a);
  }
}

TEST_F(CurCombTest, OrMatchesSetUnion) {
  // The keys are deliberately out of order, so reading one key after the other would not give
  // ascending ids. Keys 50 and 60 do not exist in index 0 and must give an empty result, not an
  // error.
  const Search cases[] = {
      {0, 108, {0, 11, 5}},
      {1, 108, {5}},
      {2, 108, {29, 0, 17, 3, 8}},
      {3, 108, {(6 * 7919) % 10007, 1, (3 * 7919) % 10007}},
      {0, 108, {50, 60}},
  };
  for (const Search &s : cases) {
    SCOPED_TRACE(s.index);
    Ids want;
    for (int32_t k : s.keys) {
      // The reference of a single key is already ascending, as set_union needs. A set union would
      // fold an id held under two keys into one, while the cursor returns it twice; the two agree
      // because a record has one key per index here.
      Ids one = expect(Search{s.index, 101, {k}}), u;
      std::set_union(want.begin(), want.end(), one.begin(), one.end(), std::back_inserter(u));
      want = u;
    }
    ecicur_t *c = cursor(s);
    ASSERT_NE(c, nullptr) << eci_error_msg();
    ASSERT_EQ(eci_cur_execute(c), 0) << eci_error_msg();
    EXPECT_EQ(drain(c), want);
    eci_cur_close(c);
  }
}

TEST_F(CurCombTest, OrReturnsAnIdOnceForEachKeyHoldingIt) {
  eciidx_t *m = multi(1);
  ASSERT_NE(m, nullptr);
  for (uint64_t r : {1, 2, 3}) ASSERT_NO_FATAL_FAILURE(put(m, ikey(10), r));
  for (uint64_t r : {2, 3, 4}) ASSERT_NO_FATAL_FAILURE(put(m, ikey(20), r));
  // Key 20 is sub-cursor 0 with ids 2, 3, 4 and key 10 is sub-cursor 1 with 1, 2, 3. The merge
  // takes 1 from sub-cursor 1, then 2 from sub-cursor 0, which wins the tie, then 2 from
  // sub-cursor 1, and goes on the same way with 3 before ending on 4.
  ecicur_t *c = prep_exec(m, ECI_CUR_OP_IN, {20, 10});
  EXPECT_EQ(drain(c), (Ids{1, 2, 2, 3, 3, 4}));
  eci_cur_close(c);
}

TEST_F(CurCombTest, OrderedStoreIdsAreSortedBeforeMerging) {
  /* The ordered store keeps a key's ids in the order they came, in its
   * slots and its pages: an equality search on it is no sorted_ids stream. */
  IdxDef s;
  s.group = 2;
  s.unit = 16;
  s.chunked = 0;
  eciidx_t *g = index(s);
  ASSERT_NE(g, nullptr) << eci_error_msg();
  // Descending inserts are the worst case for a merge. Unsorted, the OR below would compare 6 with
  // 9 and return 6 first, long before reaching 1.
  for (uint64_t r : {9, 7, 5, 3, 1}) ASSERT_NO_FATAL_FAILURE(put(g, ikey(1), r));
  for (uint64_t r : {6, 2}) ASSERT_NO_FATAL_FAILURE(put(g, ikey(2), r));
  eciidx_t *ls = eci_ls_create_user(stm_, nullptr, 8, 8, 8, 1);
  for (uint64_t r : {1, 2, 3, 5, 7, 8}) ASSERT_EQ(eci_ls_insert(ls, &r), 0);
  ecicur_t *a = eci_cur_and_prepare(prep(g, ECI_CUR_OP_EQ, {1}),
                                    eci_cur_prepare(ls, 0, 100, 0, nullptr, nullptr, -1, 0), 1);
  ASSERT_EQ(eci_cur_execute(a), 0) << eci_error_msg();
  EXPECT_EQ(a->cu_kind, ECI_CUR_LST);
  EXPECT_EQ(drain(a), (Ids{1, 3, 5, 7}));
  eci_cur_close(a);
  ecicur_t *o = prep_exec(g, ECI_CUR_OP_IN, {2, 1});
  EXPECT_EQ(drain(o), (Ids{1, 2, 3, 5, 6, 7, 9}));
  eci_cur_close(o);
  // The list belongs to the test and not to the cursor that read it, so it is dropped here, after
  // that cursor has been closed.
  eci_ls_drop(ls);
}

TEST_F(CurCombTest, NestedAndAgainstSetAlgebra) {
  const Search s1{0, 101, {4}}, s2{1, 106, {2}}, s3{2, 108, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      s4{0, 110, {2, 9}};
  struct Case {
    const char *what;
    int inner_mode, outer_mode;
    bool inner_left; /* the nested AND on the left of the outer one */
  };
  const Case cases[] = {
      {"streaming inside streaming", 1, 1, true},
      {"list inside streaming", 1, 1, false},
      {"ordered inside", 2, 1, true},
      {"ordered outside", 1, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ecicur_t *inner = eci_cur_and_prepare(cursor(s1), cursor(s2), c.inner_mode);
    ecicur_t *other = eci_cur_and_prepare(cursor(s3), cursor(s4), 1);
    ASSERT_NE(inner, nullptr) << eci_error_msg();
    ASSERT_NE(other, nullptr) << eci_error_msg();
    ecicur_t *a = c.inner_left ? eci_cur_and_prepare(inner, other, c.outer_mode)
                               : eci_cur_and_prepare(other, inner, c.outer_mode);
    ASSERT_EQ(eci_cur_execute(a), 0) << eci_error_msg();
    const Ids in_ids = c.inner_mode == 2 ? keep_order(expect(s1), expect(s2))
                                         : intersect(expect(s1), expect(s2));
    const Ids ot_ids = intersect(expect(s3), expect(s4));
    Ids want;
    // Only the outer mode decides the final order. Mode 3 follows the right operand, so that one
    // goes first into keep_order; in mode 1 the result is sorted by id and the order chosen by the
    // inner AND disappears.
    if (c.outer_mode == 3)
      want = keep_order(c.inner_left ? ot_ids : in_ids, c.inner_left ? in_ids : ot_ids);
    else
      want = intersect(in_ids, ot_ids);
    // Two empty results would compare equal and prove nothing about the nesting.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(drain(a), want);
    eci_cur_close(a);
  }
}

TEST_F(CurCombTest, AndWithAUserList) {
  std::mt19937 rng(5);
  Ids mine;
  eciidx_t *ls = eci_ls_create_user(stm_, nullptr, 8, 16, 16, 0);
  for (int i = 0; i < 400; i++) {
    const uint64_t r = 1 + rng() % kRecords;
    // Repeated draws are skipped because keep_order would return an id once for each time it
    // occurs in the list.
    if (std::find(mine.begin(), mine.end(), r) != mine.end()) continue;
    mine.push_back(r);
    ASSERT_EQ(eci_ls_insert(ls, &r), 0);
  }
  const Search s{0, 101, {7}};
  // All three modes run over the same list. Mode 1 needs its ids in ascending order, so sorting
  // the user's list itself instead of a copy would spoil the order mode 2 expects and the final
  // comparison.
  for (int mode = 1; mode <= 3; mode++) {
    SCOPED_TRACE(mode);
    ecicur_t *l = eci_cur_prepare(ls, 0, 100, 0, nullptr, nullptr, -1, 0);
    ecicur_t *a = eci_cur_and_prepare(l, cursor(s), mode);
    ASSERT_EQ(eci_cur_execute(a), 0) << eci_error_msg();
    const Ids want = mode == 1   ? intersect(mine, expect(s))
                     : mode == 2 ? keep_order(mine, expect(s))
                                 : keep_order(expect(s), mine);
    EXPECT_EQ(drain(a), want);
    eci_cur_close(a);
  }
  /* The user's list kept its entries and its order. */
  const ecirlst_t *l = eci_ls_list(ls);
  // The count has to match before the bytes are compared, or memcmp could read past the shorter of
  // the two arrays.
  ASSERT_EQ(l->count, (int32_t)mine.size());
  EXPECT_EQ(memcmp(l->ids, mine.data(), mine.size() * 8), 0);
  eci_ls_drop(ls);
}

TEST_F(CurCombTest, AnEmptyListSideEndsTheSearchAtOnce) {
  for (bool left : {true, false}) {
    SCOPED_TRACE(left);
    eciidx_t *ls = eci_ls_create_user(stm_, nullptr, 8, 4, 4, 0);
    ecicur_t *e = eci_cur_prepare(ls, 0, 100, 0, nullptr, nullptr, -1, 0);
    /* A side that fails when executed: it must not be. */
    ecicur_t *x = cursor(Search{0, 101, {1}});
    // An interrupted cursor refuses to execute. When the AND still returns 0, this side was never
    // run, whether it stands on the left or on the right.
    ASSERT_EQ(eci_cur_intr(x), 0);
    ecicur_t *a = left ? eci_cur_and_prepare(e, x, 1) : eci_cur_and_prepare(x, e, 1);
    ASSERT_EQ(eci_cur_execute(a), 0) << eci_error_msg();
    EXPECT_EQ(a->cu_kind, ECI_CUR_LST);
    EXPECT_EQ(drain(a), Ids{});
    eci_cur_close(a);
    EXPECT_NE(eci_ls_list(ls), nullptr) << "the user's list stays";
    eci_ls_drop(ls);
  }
}

TEST_F(CurCombTest, AndPreparation) {
  IdxDef narrow;
  narrow.ridsize = 4;
  eciidx_t *n = index(narrow);
  ASSERT_NE(n, nullptr) << eci_error_msg();
  ecicur_t *w8 = cursor(Search{0, 100, {}});
  ecicur_t *w4 = prep(n, 100, {});
  // A refused pair stays with the caller, which is why w8 and w4 can be used again in the calls
  // that follow.
  EXPECT_EQ(eci_cur_and_prepare(w8, w4, 1), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_WIDTH);
  // One cursor cannot be both sides: the combination would own it twice and its two sides would
  // share one position.
  EXPECT_EQ(eci_cur_and_prepare(w8, w8, 1), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_ARG);
  // With one side missing, the other comes back as it is, without a combination around it.
  EXPECT_EQ(eci_cur_prepare_and(nullptr, w4, 1), w4);
  EXPECT_EQ(eci_cur_prepare_and(w8, nullptr, 1), w8);
  // This call succeeds and takes over w8, so the end of the test closes a and w4 but not w8.
  ecicur_t *a = eci_cur_prepare_and(w8, cursor(Search{1, 100, {}}), 1);
  uint8_t key[4];
  EXPECT_EQ(eci_cur_fetch(a, ECI_CUR_NEXT), -1) << "not executed";
  EXPECT_EQ(last_code(), ECI_CUR_E_UNSUPPORTED);
  ASSERT_EQ(eci_cur_execute(a), 0);
  ASSERT_EQ(eci_cur_fetch(a, ECI_CUR_NEXT), 1);
  EXPECT_EQ(eci_cur_get_key(a, key, 4), -1);
  EXPECT_EQ(last_code(), ECI_CUR_E_UNSUPPORTED);
  eci_cur_close(a);
  eci_cur_close(w4);
}

TEST_F(CurCombTest, AllocationFailuresNeverPassAsResults) {
  struct Case {
    const char *what;
    Search left, right;
    int mode;
  };
  const Case cases[] = {
      {"two lists by id", {0, 106, {5}}, {1, 105, {2}}, 1},
      {"left order", {0, 104, {6}}, {2, 110, {10, 20}}, 2},
      {"an OR side on the ordered store", {2, 108, {3, 4}}, {0, 103, {4}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Ids le = expect(c.left), re = expect(c.right);
    const Ids want = c.mode == 2 ? keep_order(le, re) : intersect(le, re);
    // Round n makes the nth allocation of the execution fail. If an execution needs three, rounds
    // 1 to 3 each hit one, and round 4 counts three calls, fewer than n, so nothing failed and the
    // loop ends.
    for (int n = 1;; n++) {
      // A failed execution may leave its cursor half built, so each round starts from a new one.
      ecicur_t *a = eci_cur_and_prepare(cursor(c.left), cursor(c.right), c.mode);
      ASSERT_NE(a, nullptr);
      int rc, calls;
      {
        // The probe lives just for the execution. Preparing, draining and closing run with normal
        // allocation, so a failure can come only from the step under test.
        MemdrvProbe probe;
        probe.fail_call(n);
        rc = eci_cur_execute(a);
        calls = probe.calls();
      }
      // Success is allowed even when an allocation failed, provided the records are complete. What
      // must not happen is a short result reported as good.
      if (rc == 0) {
        EXPECT_EQ(drain(a), want) << "allocation " << n;
      } else {
        EXPECT_EQ(last_code(), ECI_CUR_E_MEMORY) << "allocation " << n;
      }
      eci_cur_close(a);
      if (calls < n) break;
    }
  }
}

/* ---- Interruption ----------------------------------------------------- */

/* A key order that, once armed, stops the first comparison made on the
 * searching thread until released. */
std::atomic<int> g_armed{0}, g_entered{0}, g_release{0};
int gated_order(void *, const void *a, const void *b, ...) {
  // The exchange lets exactly one comparison through to the wait; later ones see 0 and compare
  // normally, so the search can finish once it is released.
  if (g_armed.load() && g_armed.exchange(0)) {
    g_entered = 1;
    while (!g_release.load()) std::this_thread::yield();
  }
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

TEST_F(CurCombTest, InterruptFromAnotherThreadWaitsForTheSearch) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 16;
  s.group = 4;
  s.unit = 16;
  eciidx_t *v = index(s);
  ASSERT_NE(v, nullptr) << eci_error_msg();
  ASSERT_EQ(eci_idx_set_sfn(v, gated_order, nullptr), 0) << eci_error_msg();
  for (uint64_t r = 1; r <= 50; r++)
    ASSERT_NO_FATAL_FAILURE(put(v, skey("k" + std::to_string(r % 10)), r));
  const Key k1 = skey("k1"), k2 = skey("k2"), k3 = skey("k3");
  const void *keys[] = {k1.data(), k2.data(), k3.data(), nullptr};
  ecicur_t *c = eci_cur_prepare(v, 0, ECI_CUR_OP_IN, 0, keys, nullptr, -1, 0);
  ASSERT_NE(c, nullptr) << eci_error_msg();

  g_entered = 0;
  g_release = 0;
  // Armed after the inserts, which compare keys as well: armed earlier, an insert on this thread
  // would wait for a release that nobody gives.
  g_armed = 1;
  // 1 is neither success nor failure of an execution, so a result that was never stored cannot
  // pass the check for -1.
  std::atomic<int> exec_rc{1}, exec_code{0}, intr_done{0};
  std::thread owner([&] {
    exec_rc = eci_cur_execute(c);
    exec_code = eci_error_last_code();
  });
  while (!g_entered.load()) std::this_thread::yield();
  std::thread other([&] {
    EXPECT_EQ(eci_cur_intr(c), 0);
    /* It returned only once the execution had ended. */
    const uint16_t st = __atomic_load_n(&c->cu_state, __ATOMIC_ACQUIRE);
    EXPECT_TRUE(!(st & ECI_CUR_S_STARTED) || (st & ECI_CUR_S_EXECUTED)) << st;
    intr_done = 1;
  });
  // Waiting for the flag proves that the other thread is inside the interruption. Without it the
  // next check could pass simply because that thread had not started yet.
  while (!(__atomic_load_n(&c->cu_state, __ATOMIC_ACQUIRE) & ECI_CUR_S_INTR))
    std::this_thread::yield();
  EXPECT_EQ(intr_done.load(), 0) << "the interruption waits while the search runs";
  // The search was held in the first of three sub-searches. Once released, the OR cursor looks at
  // the interruption before starting the next one, so the execution cannot run to its end.
  g_release = 1;
  owner.join();
  other.join();
  EXPECT_EQ(exec_rc.load(), -1);
  EXPECT_EQ(exec_code.load(), ECI_CUR_E_INTR) << "stopped between the sub-searches";
  EXPECT_EQ(eci_cur_exec_is_intr(c), ECI_CUR_S_INTR);
  int64_t n = 0;
  struct Op {
    const char *what;
    int rc;
  };
  const void *p;
  int32_t len;
  uint8_t key[8];
  // The calls run in order while the table is built, so the error code checked after the loop is
  // the one left by get_cnt.
  const Op ops[] = {
      {"execute", eci_cur_execute(c)},       {"fetch", eci_cur_fetch(c, 0)},
      {"get_did", eci_cur_get_did(c, &p, &len)}, {"get_key", eci_cur_get_key(c, key, 8)},
      {"get_cnt", eci_cur_get_cnt(c, &n)},
  };
  for (const Op &o : ops) EXPECT_EQ(o.rc, -1) << o.what;
  EXPECT_EQ(last_code(), ECI_CUR_E_INTR);
  eci_cur_close(c);
  eci_idx_set_sfn(v, nullptr, nullptr);
}

TEST_F(CurCombTest, InterruptReachesCursorsInsideACombination) {
  // A range and a streaming equality in mode 1 stay an AND cursor after execute, so there is still
  // a right side to look at below.
  ecicur_t *a = eci_cur_and_prepare(cursor(Search{0, 106, {3}}), cursor(Search{1, 101, {2}}), 1);
  ASSERT_EQ(eci_cur_execute(a), 0);
  ASSERT_EQ(eci_cur_fetch(a, ECI_CUR_NEXT), 1);
  ecicur_t *right = a->cu_k.and_.right;
  /* An executed cursor's interruption returns at once. */
  ASSERT_EQ(eci_cur_intr(a), 0);
  EXPECT_EQ(eci_cur_exec_is_intr(right), ECI_CUR_S_INTR) << "through the parent link";
  EXPECT_EQ(eci_cur_fetch(right, ECI_CUR_NEXT), -1);
  EXPECT_EQ(last_code(), ECI_CUR_E_INTR);
  eci_cur_close(a);

  /* Counting watches the counted cursor. */
  ecicur_t *c = cursor(Search{0, 100, {}});
  eci_cur_intr(c);
  int64_t n = -1;
  EXPECT_EQ(eci_cur_get_cnt(c, &n), -1);
  // A failed count still writes its output: n went in as -1 and comes back as 0.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(last_code(), ECI_CUR_E_INTR);
  eci_cur_close(c);
}

/* ---- Key lists -------------------------------------------------------- */

TEST_F(CurCombTest, StringKeyListLimits) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 512;
  eciidx_t *v = index(s);
  ASSERT_NE(v, nullptr) << eci_error_msg();
  /* 512 characters of two bytes each: far beyond any 512-byte area. */
  auto long_key = [](char c) {
    // 511 characters of two bytes and a final letter make 1023 bytes. The three keys differ in the
    // last byte alone, so cutting them short anywhere would make them equal.
    std::string k;
    for (int i = 0; i < 511; i++) k += "\xc3\xa9";
    return k + c;
  };
  const std::string lo = long_key('a'), mid = long_key('b'), hi = long_key('c');
  ASSERT_NO_FATAL_FAILURE(put(v, skey(lo), 1));
  ASSERT_NO_FATAL_FAILURE(put(v, skey(mid), 2));
  ASSERT_NO_FATAL_FAILURE(put(v, skey(hi), 3));
  ASSERT_NO_FATAL_FAILURE(put(v, skey("short"), 4));

  /* Long keys given the wrong way round are swapped whole. */
  const Key kh = skey(hi), kl = skey(mid);
  // The higher key comes first. Only a swap that keeps both keys whole finds ids 2 and 3; with
  // shortened keys, id 1 could no longer be told apart.
  const void *between[] = {kh.data(), kl.data(), nullptr};
  ecicur_t *c = eci_cur_prepare(v, 0, ECI_CUR_OP_BETWEEN, 0, between, nullptr, -1, 0);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  ASSERT_EQ(eci_cur_execute(c), 0) << eci_error_msg();
  EXPECT_EQ(drain(c), (Ids{2, 3}));
  int64_t n = 0;
  EXPECT_EQ(eci_cur_get_cnt(c, &n), 0) << "a copy keeps the swapped keys";
  EXPECT_EQ(n, 2);
  eci_cur_close(c);

  struct Case {
    const char *what;
    int count;
    int chars; /* of each key */
    int code;  /* 0 accepted */
  };
  // Two limits apply, one on the number of keys and one on their total length: 129 long keys are
  // refused although 130 short ones are accepted.
  const Case cases[] = {
      {"130 keys", 130, 8, 0},
      {"131 keys", 131, 8, ECI_CUR_E_KEYTYPE},
      {"127 keys of 512 bytes with terminators: 65151 bytes", 127, 511, 0},
      {"129 keys of 512 bytes with terminators: 66048 bytes", 129, 511, ECI_CUR_E_KEYTYPE},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<Key> ks;
    for (int i = 0; i < cs.count; i++) {
      std::string k = std::to_string(i);
      // The number in front keeps the keys distinct, and the padding brings each to the exact
      // length. None of them is in the index, so an accepted list finds nothing.
      k.resize((size_t)cs.chars, 'x');
      ks.push_back(skey(k));
    }
    // This key does exist in the index, with id 4, but it is left out of the pointer list below.
    // Were it searched all the same, the result would not be empty.
    ks.push_back(skey("short"));
    std::vector<const void *> kp;
    for (int i = 0; i < cs.count; i++) kp.push_back(ks[(size_t)i].data());
    kp.push_back(nullptr);
    ecicur_t *o = eci_cur_prepare(v, 0, ECI_CUR_OP_IN, 0, kp.data(), nullptr, -1, 0);
    if (cs.code != 0) {
      EXPECT_EQ(o, nullptr);
      EXPECT_EQ(last_code(), cs.code);
      continue;
    }
    ASSERT_NE(o, nullptr) << eci_error_msg();
    ASSERT_EQ(eci_cur_execute(o), 0) << eci_error_msg();
    EXPECT_EQ(drain(o), Ids{});
    eci_cur_close(o);
  }
  /* Integer key lists have no such limit. */
  std::vector<int32_t> many;
  for (int i = 0; i < 400; i++) many.push_back(i);
  ecicur_t *o = prep_exec(idx_[0], ECI_CUR_OP_IN, many);
  ASSERT_NE(o, nullptr);
  // Keys 0 to 11 cover all records of index 0, each held under one key, so 3000 ids come back; the
  // other 388 keys add nothing.
  EXPECT_EQ(drain(o).size(), (size_t)kRecords);
  eci_cur_close(o);
}

TEST_F(CurCombTest, ConditionsRefuseWhatTheyCannotCopy) {
  /* Descriptors alone: the condition reads nothing else for these. */
  struct Case {
    const char *what;
    ecidt_t ktype;
    int op;
    int code;
  };
  const Case cases[] = {
      {"no key type", 0, ECI_CUR_OP_EQ, ECI_CUR_E_KEYTYPE},
      {"a type beyond the table", 22, ECI_CUR_OP_EQ, ECI_CUR_E_KEYTYPE},
      {"between on texts", ECIDT_TEXT, ECI_CUR_OP_BETWEEN, ECI_CUR_E_KEYTYPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    eciidx_t idx;
    memset(&idx, 0, sizeof idx);
    idx.ix_desc.id_keytype = c.ktype;
    idx.ix_desc.id_keysize = 8;
    idx.ix_stm = stm_;
    const char k[] = "abc";
    const void *keys[] = {k, k, nullptr};
    // The condition is refused, so there is nothing to free, and the bare descriptor on the stack
    // is enough.
    EXPECT_EQ(eci_cur_cond_alloc(&idx, c.op, keys), nullptr);
    EXPECT_EQ(last_code(), c.code);
  }
  /* A conversion function that gives nothing. */
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 8;
  eciidx_t *v = index(s);
  // A lambda without captures converts to the plain function pointer this field holds. Returning
  // null makes the key conversion fail while the condition is being prepared.
  v->ix_cfn = [](const ecicodefn_t *, const char *) -> const char * { return nullptr; };
  const Key k = skey("a");
  const void *keys[] = {k.data(), nullptr};
  EXPECT_EQ(eci_cur_prepare(v, 0, ECI_CUR_OP_EQ, 0, keys, nullptr, -1, 0), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_CONVERT);
  v->ix_cfn = nullptr;
}

}  // namespace
