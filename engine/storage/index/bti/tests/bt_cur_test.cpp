/*
 * Tests of B-tree cursors: the state after open (before the first key,
 * facing backward), turning and parking at the edges, filters, counts and
 * key reads, the driver's cursor slots, and an interrupt set from another
 * thread while overflow lists are read.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "bt_idx_test_util.h"
#include "eci_page.h"

namespace {

class BtCurTest : public BtIdxTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtIdxTest::SetUp());
  }
  /* Keys 1 to n with record id key * 10. */
  void fill(int n) {
    for (int k = 1; k <= n; k++) ASSERT_EQ(insert(ikey(k), (uint64_t)k * 10), 0);
  }
  int key_now(ecibtcur_t *cur) {
    uint8_t b[4];
    EXPECT_EQ(eci_bt_cur_getkey(cur, b, 4, 0), 0);
    return ival(Key(b, b + 4));
  }
  /* Keys fetched until 0. */
  std::vector<int> keys(ecibtcur_t *cur) {
    std::vector<int> v;
    while (eci_bt_cur_fetch(cur) == 1) v.push_back(key_now(cur));
    return v;
  }
  /* Opens driver cursor c over keys 2 to 4, fetches at an offset of 3
   * and turns it backward. */
  void open_between_backward(eciidxcur_t *c) {
    const Key k1 = ikey(2), k2 = ikey(4);
    const void *first[] = {k1.data(), nullptr}, *second[] = {k2.data(), nullptr};
    ASSERT_EQ(eci_idx_cur_open(c, ECI_BT_S_BETWEEN, first, second, nullptr), 0);
    EXPECT_EQ(eci_idx_cur_fetch_offset(c, 3), 1);
    ASSERT_EQ(eci_idx_cur_setdir(c, ECI_BT_BACKWARD), 0);
  }
};

TEST_F(BtCurTest, OpenStandsBeforeTheFirstKeyFacingBackward) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(600));
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_BETWEEN, ikey(100).data(), ikey(400).data()), 0);
  EXPECT_EQ(eci_bt_cur_getdir(cur), 1);
  EXPECT_EQ(eci_bt_cur_fetch(cur), 0) << "backward from before the first key";
  EXPECT_EQ(eci_bt_cur_fetch(cur), 0) << "parked";
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  std::vector<int> fwd = keys(cur);
  ASSERT_EQ(fwd.size(), 301u);
  EXPECT_EQ(fwd.front(), 100);
  EXPECT_EQ(fwd.back(), 400);
  EXPECT_EQ(eci_bt_cur_fetch(cur), 0) << "parked after the last key";
  eci_bt_cur_setdir(cur, ECI_BT_BACKWARD);
  std::vector<int> back = keys(cur);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, fwd) << "turned back, the keys return in reverse from the last";
  eci_bt_cur_close(cur);
}

TEST_F(BtCurTest, ParkingAtEitherEdge) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(50));
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  struct Case {
    int request, dir, first;
  };
  const Case cases[] = {{2, ECI_BT_FORWARD, 1}, {3, ECI_BT_BACKWARD, 50}, {2, ECI_BT_FORWARD, 1}};
  for (const Case &c : cases) {
    EXPECT_EQ(eci_bt_cur_fetch_edge(cur, c.request, 0), 1);
    EXPECT_EQ(eci_bt_cur_fetch(cur), 0) << "parked until turned";
    uint8_t b[4];
    EXPECT_EQ(eci_bt_cur_getkey(cur, b, 4, 0), -1) << "no key while parked";
    EXPECT_EQ(last_code(), ECI_BT_E_NOCUR);
    eci_bt_cur_setdir(cur, c.dir);
    ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
    EXPECT_EQ(key_now(cur), c.first) << c.request;
  }
  EXPECT_EQ(eci_bt_cur_fetch_offset(cur, 0), 1);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
  EXPECT_EQ(key_now(cur), 1);
  eci_bt_cur_close(cur);
}

TEST_F(BtCurTest, EqualSearchFindsItsKeyOnceEachWay) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(20));
  for (int dir : {ECI_BT_FORWARD, ECI_BT_BACKWARD}) {
    std::vector<Entry> e = read(ECI_BT_S_EQ, ikey(7), Key(), dir);
    ASSERT_EQ(e.size(), 1u) << dir;
    EXPECT_EQ(e[0].rids, (std::vector<uint64_t>{70})) << dir;
  }
}

TEST_F(BtCurTest, CountsAndReadsWithoutAKey) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(3));
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  int64_t n = -1;
  EXPECT_EQ(eci_bt_cur_fetch(cur), -1) << "no search yet";
  EXPECT_EQ(last_code(), ECI_BT_E_CURSTATE);
  EXPECT_EQ(eci_bt_cur_getcnt(cur, &n), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_CURSTATE);
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
  /* A unique key carries one record id, though its item has no count. */
  EXPECT_EQ(eci_bt_cur_getcnt(cur, &n), 0);
  EXPECT_EQ(n, 1);
  void *p;
  int32_t len;
  EXPECT_EQ(eci_bt_cur_getdid(cur, &p, &len), 1);
  EXPECT_EQ(eci_bt_cur_getdid(cur, &p, &len), 0) << "one id per unique key";
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(len, 0);
  eci_bt_cur_close(cur);
}

TEST_F(BtCurTest, FilterThatRejectsEveryKeyParksAtOnce) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(30));
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  eci_bt_cur_set_filter(cur, [](ecibt_t *, const void *, const void *, const void *) { return 0; },
                        nullptr, nullptr);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  EXPECT_EQ(eci_bt_cur_fetch(cur), 0);
  EXPECT_NE(cur->bc_flags & ECI_BTCUR_PARKED, 0);
  eci_bt_cur_close(cur);
}

TEST_F(BtCurTest, FilterThatFailsFailsTheFetchInsteadOfSkippingTheKey) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(30));
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  /* Keeps keys below 5 and fails on the first key above. */
  eci_bt_cur_set_filter(
      cur,
      [](ecibt_t *, const void *key, const void *, const void *) {
        return ival(Key((const uint8_t *)key, (const uint8_t *)key + 4)) < 5 ? 1 : -1;
      },
      nullptr, nullptr);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  for (int k = 1; k < 5; k++) {
    ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
    EXPECT_EQ(key_now(cur), k);
  }
  EXPECT_EQ(eci_bt_cur_fetch(cur), -1) << "keys 5 to 30 are not an empty rest";
  eci_bt_cur_close(cur);
}

TEST_F(BtCurTest, PointLookup) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(10));
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  uint64_t out = 0;
  int32_t len = 8;
  EXPECT_EQ(eci_bt_cur_get_eq_dat(bt(), ikey(4).data(), &out, &len, cur), 0);
  EXPECT_EQ(out, 40u);
  EXPECT_EQ(len, 8);
  len = 8;
  EXPECT_EQ(eci_bt_cur_get_eq_dat(bt(), ikey(11).data(), &out, &len, cur), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_NOCUR);
  len = 4;
  EXPECT_EQ(eci_bt_cur_get_eq_dat(bt(), ikey(4).data(), &out, &len, cur), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_KEYLEN);
  eci_bt_cur_close(cur);
}

/* The driver layer's cursor reaches the same cursor through its slots. */
TEST_F(BtCurTest, DriverSlotsReachTheCursor) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(5));
  eciidxcur_t *c = eci_idx_cur_prepare(idx_, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_NO_FATAL_FAILURE(open_between_backward(c));
  std::vector<std::pair<int, uint64_t>> got;
  while (eci_idx_cur_fetch(c) == 1) {
    int32_t k;
    ASSERT_EQ(eci_idx_cur_getkey(c, &k, 4, 0), 0);
    int64_t n;
    ASSERT_EQ(eci_idx_cur_getcnt(c, &n), 0);
    EXPECT_EQ(n, 1);
    void *p;
    int32_t len;
    ASSERT_EQ(eci_idx_cur_getdid(c, &p, &len), 1);
    uint64_t r;
    memcpy(&r, p, 8);
    got.emplace_back(k, r);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, uint64_t>>{{4, 40}, {3, 30}, {2, 20}}));
  EXPECT_EQ(eci_idx_cur_intr(c), 0);
  eci_idx_cur_close(c);
}

/* A closed driver cursor's state is kept for the next prepare, which must
 * find it as fresh as a new one: no search, no direction, no interrupt,
 * no parking; a second cursor open meanwhile gets a state of its own. */
TEST_F(BtCurTest, DriverCursorPreparedAfterACloseStartsFresh) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(fill(5));
  auto keys_of = [](eciidxcur_t *c) {
    std::vector<int> v;
    for (int32_t k; eci_idx_cur_fetch(c) == 1;) {
      EXPECT_EQ(eci_idx_cur_getkey(c, &k, 4, 0), 0);
      v.push_back(k);
    }
    return v;
  };
  eciidxcur_t *c1 = eci_idx_cur_prepare(idx_, 0);
  ASSERT_NE(c1, nullptr);
  ASSERT_NO_FATAL_FAILURE(open_between_backward(c1));
  ASSERT_EQ(eci_idx_cur_fetch(c1), 1);
  EXPECT_EQ(eci_idx_cur_intr(c1), 0);
  eci_idx_cur_close(c1);

  eciidxcur_t *c2 = eci_idx_cur_prepare(idx_, 0);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(eci_idx_cur_fetch(c2), -1) << "no search yet";
  EXPECT_EQ(last_code(), ECI_BT_E_CURSTATE);
  eciidxcur_t *c3 = eci_idx_cur_prepare(idx_, 0);
  ASSERT_NE(c3, nullptr);
  EXPECT_NE(c3->ic_state, c2->ic_state);
  for (eciidxcur_t *c : {c2, c3}) {
    ASSERT_EQ(eci_idx_cur_open(c, ECI_BT_S_ALL, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(eci_idx_cur_fetch(c), 0) << "before the first key, facing backward";
    ASSERT_EQ(eci_idx_cur_setdir(c, ECI_BT_FORWARD), 0);
  }
  EXPECT_EQ(keys_of(c2), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(keys_of(c3), (std::vector<int>{1, 2, 3, 4, 5}));
  eci_idx_cur_close(c3);
  eci_idx_cur_close(c2);
}

/* A cursor keeps the item offsets of the variable page it steps through;
 * items inserted into or deleted from that page between two steps must be
 * read at their new places, not through the offsets kept from before, and
 * the cursor goes on from its key, not from its old place on the page. */
TEST_F(BtCurTest, StepsReadAPageChangedSinceTheLastStep) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 40;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  char b[48];
  for (int k = 0; k < 20; k++) {
    snprintf(b, sizeof b, "key%03d", k);
    ASSERT_EQ(insert(skey(b), (uint64_t)k), 0);
  }
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  auto next = [&]() -> std::string {
    if (eci_bt_cur_fetch(cur) != 1) return "<" + std::string(eci_error_msg()) + ">";
    char k[64];
    EXPECT_EQ(eci_bt_cur_getkey(cur, k, sizeof k, 1), 0);
    return k;
  };
  EXPECT_EQ(next(), "key000");
  EXPECT_EQ(next(), "key001");
  /* Positions shift by one behind the cursor: it neither meets key001
   * again nor reads the new key behind it. */
  ASSERT_EQ(insert(skey("key000 and a much longer tail"), 100), 0);
  EXPECT_EQ(next(), "key002");
  EXPECT_EQ(next(), "key003");
  /* Two items go from behind it: it skips nothing. */
  const uint64_t r0 = 0, r1 = 100;
  ASSERT_EQ(remove(skey("key000"), &r0), 0);
  ASSERT_EQ(remove(skey("key000 and a much longer tail"), &r1), 0);
  EXPECT_EQ(next(), "key004");
  EXPECT_EQ(next(), "key005");
  eci_bt_cur_close(cur);
}

/* A filter the caller set on the cursor still decides which keys count
 * after a change between two steps makes the cursor find its place again. */
TEST_F(BtCurTest, CallersFilterHoldsAcrossAChangeBetweenSteps) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  for (int k = 1; k <= 40; k++) ASSERT_EQ(insert(ikey(k * 10), (uint64_t)k), 0);
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  /* Keeps the multiples of 20. */
  eci_bt_cur_set_filter(
      cur,
      [](ecibt_t *, const void *key, const void *, const void *) {
        return ival(Key((const uint8_t *)key, (const uint8_t *)key + 4)) % 20 == 0 ? 1 : 0;
      },
      nullptr, nullptr);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
  EXPECT_EQ(key_now(cur), 20);
  ASSERT_EQ(insert(ikey(25), 99), 0);
  std::vector<int> want;
  for (int k = 40; k <= 400; k += 20) want.push_back(k);
  EXPECT_EQ(keys(cur), want);
  eci_bt_cur_close(cur);
}

/* A step after a change whose search for the current key fails ends the
 * cursor's result: the next step does not go on from the place the key
 * had before the change. The failure comes from a damaged inner page
 * that only the search for the current key descends through. */
TEST_F(BtCurTest, AFailedSearchForThePlaceLeavesNoPlaceToStepFrom) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 200;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  const std::string tail(150, 'x');
  auto name = [&](int k) {
    char b[16];
    snprintf(b, sizeof b, "k%05d", k);
    return std::string(b) + tail;
  };
  const int n = 3000;
  for (int k = 0; k < n; k++) ASSERT_EQ(insert(skey(name(k).c_str()), (uint64_t)k), 0);
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ecibtcur_t *probe = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  char k[256];
  for (int i = 0; i <= n / 2; i++) ASSERT_EQ(eci_bt_cur_fetch(cur), 1) << eci_error_msg();
  ASSERT_EQ(eci_bt_cur_getkey(cur, k, sizeof k, 1), 0);
  ASSERT_EQ(std::string(k), name(n / 2));
  /* A key just before the place shifts it. */
  ASSERT_EQ(insert(skey((name(n / 2 - 1) + "y").c_str()), 7), 0);
  /* The inner page above the current key's leaf, on neither edge. */
  ecibtpath_t at, first, last;
  ASSERT_EQ(eci_bt_tree_search(bt(), bt()->bt_root, 1, skey(k).data(), &at, nullptr,
                               probe->bc_per),
            1);
  ASSERT_EQ(eci_bt_tree_offset(bt(), bt()->bt_root, 0, &first), 0);
  ASSERT_EQ(eci_bt_tree_offset(bt(), bt()->bt_root, 1, &last), 0);
  ASSERT_GE(at.bp_leaf, 2) << "a tree of three levels";
  const int lv = at.bp_leaf - 1;
  const uint32_t inner = (uint32_t)at.bp_lv[lv].page;
  ASSERT_NE(inner, (uint32_t)first.bp_lv[lv].page);
  ASSERT_NE(inner, (uint32_t)last.bp_lv[lv].page);
  std::vector<uint8_t> good(kStmBlk);
  void *p;
  ASSERT_EQ(eci_page_get(bt()->bt_stm, inner, 0, &p), inner);
  memcpy(good.data(), p, good.size());
  const uint32_t huge = 0x7FFFFFFF;
  memcpy((uint8_t *)p + 12, &huge, 4);
  ASSERT_EQ(eci_page_write_release(bt()->bt_stm, p), 0);

  EXPECT_EQ(eci_bt_cur_fetch(cur), -1) << "the search for the place fails";
  EXPECT_EQ(eci_bt_cur_fetch(cur), -1) << "and no step goes on from the old place";
  EXPECT_EQ(last_code(), ECI_BT_E_CURSTATE);
  EXPECT_EQ(eci_bt_cur_getkey(cur, k, sizeof k, 1), -1) << "no current key";

  ASSERT_EQ(eci_page_get(bt()->bt_stm, inner, 0, &p), inner);
  memcpy(p, good.data(), good.size());
  ASSERT_EQ(eci_page_write_release(bt()->bt_stm, p), 0);
  eci_bt_cur_close(probe);
  eci_bt_cur_close(cur);
}

/* Keys put in between two steps split the leaves a range read stands on
 * and ends at: the items before a split point move to a new page, so no
 * place on a page holds across it. Every key in the range comes once, in
 * order, the new ones among them too; before the first step, across the
 * range's edges, and after a turn. Unique keys and record-id groups. */
class BtCurSplitTest : public BtCurTest {
 protected:
  void run(int group);
};

void BtCurSplitTest::run(int group) {
  struct Case {
    const char *name;
    int type;
    int lo, hi;  // the search keys (hi for a range between only)
    int dir;
    int read;             // keys read before the change
    int ins_from, ins_to;  // new keys: those in here that are no multiple of 10
    bool turn;            // turned after the change
  };
  const int F = ECI_BT_FORWARD, B = ECI_BT_BACKWARD;
  const Case cases[] = {
      {"between, forward: the place and the end split", ECI_BT_S_BETWEEN, 100, 600, F, 5, 141, 1000,
       false},
      {"between, backward: the place and the start split", ECI_BT_S_BETWEEN, 100, 600, B, 5, 1, 559,
       false},
      {"from a key, forward", ECI_BT_S_GE, 100, 0, F, 5, 1, 1000, false},
      {"above a key, forward", ECI_BT_S_GT, 100, 0, F, 5, 1, 1000, false},
      {"up to a key, backward", ECI_BT_S_LE, 600, 0, B, 5, 1, 1000, false},
      {"below a key, backward", ECI_BT_S_LT, 600, 0, B, 5, 1, 1000, false},
      {"every key, backward", ECI_BT_S_ALL, 0, 0, B, 5, 19001, 19999, false},
      {"between, changed before the first step", ECI_BT_S_BETWEEN, 100, 600, F, 0, 1, 1000, false},
      {"between, turned back after the split", ECI_BT_S_BETWEEN, 100, 600, F, 5, 101, 1000, true},
  };
  const int n = 2000;  // keys 10, 20, .. n * 10
  IdxDef d;
  d.group = group;
  ASSERT_TRUE(open(d)) << eci_error_msg();
  for (int k = 1; k <= n; k++) ASSERT_EQ(insert(ikey(k * 10), (uint64_t)k * 100), 0);
  {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::set<int> all;
      for (int k = 1; k <= n; k++) all.insert(k * 10);
      auto in_range = [&](int k) {
        switch (c.type) {
          case ECI_BT_S_BETWEEN: return k >= c.lo && k <= c.hi;
          case ECI_BT_S_GE: return k >= c.lo;
          case ECI_BT_S_GT: return k > c.lo;
          case ECI_BT_S_LE: return k <= c.lo;
          case ECI_BT_S_LT: return k < c.lo;
          default: return true;
        }
      };
      ecibtcur_t *cur = eci_bt_cur_prepare(bt());
      ASSERT_NE(cur, nullptr);
      ASSERT_EQ(eci_bt_cur_open(cur, c.type, ikey(c.lo).data(), ikey(c.hi).data()), 0)
          << eci_error_msg();
      if (c.dir == B) eci_bt_cur_fetch_offset(cur, 1);
      eci_bt_cur_setdir(cur, c.dir);
      auto ordered = [](std::vector<int> v, int dir) {
        if (dir == ECI_BT_BACKWARD) std::reverse(v.begin(), v.end());
        return v;
      };
      std::vector<int> before;
      for (int k : all)
        if (in_range(k)) before.push_back(k);
      before = ordered(before, c.dir);
      std::vector<int> first;
      for (int i = 0; i < c.read; i++) {
        ASSERT_EQ(eci_bt_cur_fetch(cur), 1) << eci_error_msg();
        first.push_back(key_now(cur));
      }
      ASSERT_EQ(first, std::vector<int>(before.begin(), before.begin() + c.read));
      for (int k = c.ins_from; k <= c.ins_to; k++) {
        if (k % 10 == 0) continue;
        ASSERT_EQ(insert(ikey(k), (uint64_t)k * 10 + 1), 0) << k << eci_error_msg();
        all.insert(k);
      }
      const int dir = c.turn ? (c.dir == F ? B : F) : c.dir;
      if (c.turn) eci_bt_cur_setdir(cur, dir);
      std::vector<int> want;
      for (int k : all) {
        if (!in_range(k)) continue;
        if (c.read > 0 && (dir == F ? k <= first.back() : k >= first.back())) continue;
        want.push_back(k);
      }
      EXPECT_EQ(keys(cur), ordered(want, dir));
      eci_bt_cur_close(cur);
      for (int k = c.ins_from; k <= c.ins_to; k++) {
        if (k % 10 == 0) continue;
        const uint64_t rid = (uint64_t)k * 10 + 1;
        ASSERT_EQ(remove(ikey(k), &rid), 0) << k << eci_error_msg();
      }
    }
  }
}

TEST_F(BtCurSplitTest, ARangeReadAcrossSplitsOfItsPlaceAndEdgesReadsEveryKeyOnce) { run(1); }
TEST_F(BtCurSplitTest, ARangeReadOfGroupsAcrossSplitsReadsEveryKeyOnce) { run(4); }

/* An ordered store keeps long overflow lists as page lists; their reads
 * test the interrupt flag between pages. */
class BtCurIntrTest : public BtCurTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtCurTest::SetUp());
    IdxDef s;
    s.group = 2;
    s.unit = 4;
    s.chunked = 0;
    ASSERT_TRUE(open(s)) << eci_error_msg();
    for (int k = 1; k <= 3; k++)
      for (uint64_t r = 0; r < 1500; r++) ASSERT_EQ(insert(ikey(k), r), 0) << eci_error_msg();
  }
};

TEST_F(BtCurIntrTest, InterruptFromAnotherThreadStopsListReads) {
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr), 0);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
  std::thread t([cur] { eci_bt_cur_intr(cur); });
  t.join();
  /* The first read past the slots loads the page list and sees the flag. */
  void *p;
  int32_t len;
  int r = 1;
  for (int i = 0; i < 3 && r == 1; i++) r = eci_bt_cur_getdid(cur, &p, &len);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(last_code(), ECI_BT_E_INTR);
  /* The cursor itself keeps its place: the next key is the second. */
  ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
  EXPECT_EQ(key_now(cur), 2);
  /* A new search reads uninterrupted. */
  ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_EQ, ikey(3).data(), nullptr), 0);
  eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
  ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
  int n = 0;
  while (eci_bt_cur_getdid(cur, &p, &len) == 1) n++;
  EXPECT_EQ(n, 1500);
  eci_bt_cur_close(cur);
}

TEST_F(BtCurIntrTest, InterruptWhileCollectingRepeatedly) {
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  ASSERT_EQ(eci_bt_search(bt(), ECI_BT_S_ALL, nullptr, nullptr, cur), 1);
  ecirlst_t *l = eci_rlst_alloc(nullptr, 8, 0, -1, 0, 0, nullptr, nullptr, nullptr, nullptr);
  std::atomic<bool> started{false};
  std::thread t([&] {
    while (!started.load()) std::this_thread::yield();
    eci_bt_cur_intr(cur);
  });
  int rc = 0;
  for (int i = 0; i < 100000 && rc == 0; i++) {
    eci_rlst_clear(l);
    rc = eci_bt_getlst(bt(), l, cur);
    started.store(true);
  }
  t.join();
  if (rc == 0) rc = eci_bt_getlst(bt(), l, cur);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(last_code(), ECI_BT_E_INTR);
  eci_rlst_free(l);
  eci_bt_cur_close(cur);
}

}  // namespace
