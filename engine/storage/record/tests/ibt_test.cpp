// The in-block tree over a block store in memory: insert and delete tables
// checked by an in-order walk, splits at the block boundary, random work
// checked against a std::map, the cursor at both ends, and damaged block
// bytes refused with 10302 instead of being followed.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_ibt.h"
#include "error_test_util.h"
#include "ibt_test_util.h"

namespace {

// Builds small trees over blocks kept in memory, works on them, and compares the answers with
// expected tables, a std::map or the raw header words. The fixture's make sets up a new store,
// definition and root, and its helpers insert, delete and read keys back through the listing and
// through the cursor, two routes that must agree. The definition goes along with the calls, so a
// test can change its comparison or copy operations after make. The store counts open holds, and
// many tests end by expecting that count to be 0.
int cmp_u32(const void *probe, const void *stored, int16_t, int16_t, int *result) {
  uint32_t a, b;
  memcpy(&a, probe, 4);
  memcpy(&b, stored, 4);
  *result = a < b ? -1 : a > b ? 1 : 0;
  return 0;
}

// Compares as text, so bytes after a terminating zero do not count; n bounds the comparison for a
// key that fills its whole width.
int cmp_str(const void *probe, const void *stored, int16_t n, int16_t, int *result) {
  *result = strncmp(static_cast<const char *>(probe), static_cast<const char *>(stored), (size_t)n);
  return 0;
}

// Passed as the context pointer of eci_ibt_get, which hands it on to list_u32 for the entries it
// visits.
struct Listing {
  std::vector<uint32_t> keys;
  // The comparison is with the number of keys stored so far, which cannot be negative, so -1 lets
  // the listing run to its end.
  int stop_after = -1; /* fail the listing at this entry */
};

// An entry holds the value first and the key after it, so the key is read at value_size. Answering
// -1 stops the listing and makes eci_ibt_get fail.
int list_u32(const void *entry, int16_t value_size, int16_t, int16_t, void *ctx) {
  auto *l = static_cast<Listing *>(ctx);
  // With stop_after 3 the first three calls store their keys and the fourth fails, so exactly
  // three keys are left to check.
  if ((int)l->keys.size() == l->stop_after) return -1;
  uint32_t k;
  memcpy(&k, static_cast<const uint8_t *>(entry) + value_size, 4);
  l->keys.push_back(k);
  return 0;
}

// u32 keys with a u32 value (the key plus 1000), a small block by default.
class IbtU32 : public ::testing::Test {
 protected:
  // Replaces the whole store, so a test may call this again for another block shape. The
  // definition points at st_ as its owner, so both must stay members of the same fixture. Capacity
  // 4 gives 16 + 4 * (4 + 4) = 48 usable bytes, and the header starts 12 bytes into the block,
  // which shows up code that reads it from the block's start.
  void make(int16_t capacity, int32_t split_pct = 65, int16_t value_size = 4) {
    st_ = IbtStore();
    d_ = st_.def(4, value_size, capacity, split_pct, 12);
    d_.key_cmp = cmp_u32;
    d_.key_list = list_u32;
    eci_error_clear_all();
    root_ = eci_ibt_create(&d_);
    ASSERT_NE(root_, 0u);
  }
  void SetUp() override { make(4); }

  // Answers 0 for a stored key, 1 for one already present and -1 for a refusal. Without a path the
  // insert finds its own way down from the root.
  int ins(uint32_t k) {
    uint32_t v = k + 1000;
    return eci_ibt_insert(&d_, root_, &k, &v, nullptr);
  }
  int del(uint32_t k) { return eci_ibt_delete(&d_, root_, &k); }
  // A count of 0 lists the whole tree; a positive count stops after that many entries.
  std::vector<uint32_t> walk(int32_t count = 0) {
    Listing l;
    EXPECT_EQ(eci_ibt_get(&d_, root_, count, &l), 0);
    return l.keys;
  }
  // Collects keys as long as a fetch answers 1; the last answer must be 0, the end, and not -1, a
  // failure. The cursor is not closed here, so a later check of st_.held also covers a cursor left
  // at its end.
  std::vector<uint32_t> cursor(int direction) {
    std::vector<uint32_t> out;
    eciibtcur_t c;
    EXPECT_EQ(eci_ibt_cur_open(&d_, root_, &c, direction), 0);
    uint8_t buf[8];
    int rc;
    while ((rc = eci_ibt_cur_fetch(&d_, &c, buf, direction)) == 1) {
      uint32_t k;
      memcpy(&k, buf + d_.value_size, 4);
      out.push_back(k);
    }
    EXPECT_EQ(rc, 0);
    return out;
  }
  // The tree's own count of its blocks. Comparing it with st_.blocks.size() shows blocks that were
  // taken but are not reachable from the root.
  int64_t blocks() {
    int64_t b = 0, bytes = 0;
    EXPECT_EQ(eci_ibt_get_sts(&d_, root_, &b, &bytes), 0);
    return b;
  }

  IbtStore st_;
  eciibt_t d_;
  uint32_t root_ = 0;
};

struct OpCase {
  const char *name;
  std::vector<uint32_t> inserts;
  std::vector<uint32_t> deletes;
  std::vector<uint32_t> walk;
  // 0 means that no fixed number is expected; the count must still match the store.
  int64_t blocks;
};

TEST_F(IbtU32, InsertDeleteTablesWalkInKeyOrder) {
  // A block of 4 at 65 percent keeps 4 * 65 / 100 = 2 entries on the left. Ascending keys
  // therefore end as 1, 2 and 3, 4, 5, descending ones as 1, 2, 3 and 4, 5, and with the root both
  // make 3 blocks. Emptying one of the two leaves gives its block back but leaves the root an
  // inner block, hence 2.
  const OpCase cases[] = {
      {"empty", {}, {}, {}, 1},
      {"one leaf unordered", {3, 1, 2}, {}, {1, 2, 3}, 1},
      {"full root leaf", {4, 3, 2, 1}, {}, {1, 2, 3, 4}, 1},
      {"root split ascending", {1, 2, 3, 4, 5}, {}, {1, 2, 3, 4, 5}, 3},
      {"root split descending", {5, 4, 3, 2, 1}, {}, {1, 2, 3, 4, 5}, 3},
      {"two levels", {10, 20, 30, 40, 50, 60, 70, 80, 90, 15, 25, 35}, {},
       {10, 15, 20, 25, 30, 35, 40, 50, 60, 70, 80, 90}, 0},
      {"delete in leaf", {1, 2, 3}, {2}, {1, 3}, 1},
      {"delete to empty root", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {}, 1},
      {"delete a whole left leaf", {1, 2, 3, 4, 5}, {1, 2}, {3, 4, 5}, 2},
      {"delete the rightmost leaf", {1, 2, 3, 4, 5}, {3, 4, 5}, {1, 2}, 2},
      {"delete deep then refill", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make(4);
    for (uint32_t k : c.inserts) ASSERT_EQ(ins(k), 0) << k;
    for (uint32_t k : c.deletes) ASSERT_EQ(del(k), 0) << k;
    EXPECT_EQ(walk(), c.walk);
    EXPECT_EQ(cursor(0), c.walk);
    std::vector<uint32_t> back(c.walk.rbegin(), c.walk.rend());
    EXPECT_EQ(cursor(1), back);
    if (c.blocks > 0) {
      EXPECT_EQ(blocks(), c.blocks);
    }
    EXPECT_EQ((int64_t)st_.blocks.size(), blocks()) << "blocks left over outside the tree";
    EXPECT_EQ(st_.held, 0);
  }
}

TEST_F(IbtU32, PresentKeyAnswersOneAndKeepsItsValue) {
  ASSERT_EQ(ins(7), 0);
  // The value offered is 1, while the stored one is 7 + 1000, so an insert that overwrote it would
  // show in the search.
  uint32_t k = 7, v = 1, out = 0;
  EXPECT_EQ(eci_ibt_insert(&d_, root_, &k, &v, nullptr), 1);
  EXPECT_EQ(eci_ibt_search(&d_, root_, &k, &out, nullptr), 1);
  EXPECT_EQ(out, 1007u);
  EXPECT_EQ(walk(), std::vector<uint32_t>{7});
}

TEST_F(IbtU32, InsertWithThePathOfASearch) {
  // Five keys have already split the root, so the path has to record an inner block as well as the
  // leaf.
  for (uint32_t k : {10u, 20u, 30u, 40u, 50u}) ASSERT_EQ(ins(k), 0);
  uint32_t k = 25, v = 5;
  eciibtcur_t path;
  ASSERT_EQ(eci_ibt_search(&d_, root_, &k, nullptr, &path), 0);
  // The path is good only for the tree it was taken from, so nothing may change the tree between
  // the search and this insert.
  ASSERT_EQ(eci_ibt_insert(&d_, root_, &k, &v, &path), 0);
  EXPECT_EQ(walk(), (std::vector<uint32_t>{10, 20, 25, 30, 40, 50}));
}

// Capacity 100, 65 percent: 65 entries stay left; the new entry joins the
// side its position falls on.
TEST_F(IbtU32, SplitKeepsTheShareOnTheLeft) {
  struct {
    uint32_t extra;
    uint32_t left, right;
  } cases[] = {{1000, 65, 36}, {1, 66, 35}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra);
    make(100);
    for (uint32_t k = 0; k < 100; k++) ASSERT_EQ(ins(k * 2), 0);
    EXPECT_EQ(blocks(), 1);
    ASSERT_EQ(ins(c.extra), 0);
    ASSERT_NE(st_.word(d_, root_, 2), 0u) << "root must have turned inner";
    EXPECT_EQ(st_.word(d_, root_, 3), 1u);
    // The rightmost child stands in header word 2. The other children stand in the entries after
    // the 16-byte header, each a child number followed by its separator key, so the first child is
    // at 16 and its key at 20.
    uint32_t l, r = st_.word(d_, root_, 2);
    memcpy(&l, st_.hdr(d_, root_) + 16, 4);
    EXPECT_EQ(st_.word(d_, l, 3), c.left);
    EXPECT_EQ(st_.word(d_, r, 3), c.right);
    EXPECT_EQ(st_.word(d_, l, 1), r);
    EXPECT_EQ(st_.word(d_, r, 0), l);
    // The keys are 0, 2, 4 up to 198, so the 65th is 64 * 2 = 128. The extra key 1 joins the left
    // block but is smaller, and the separator stays the same in both cases.
    uint32_t sep;
    memcpy(&sep, st_.hdr(d_, root_) + 20, 4);
    EXPECT_EQ(sep, 128u) << "separator is the left block's largest key";
    int64_t b = 0, bytes = 0;
    ASSERT_EQ(eci_ibt_get_sts(&d_, root_, &b, &bytes), 0);
    EXPECT_EQ(b, 3);
    // Three headers, one separator entry in the root and 101 leaf entries: 48 + 8 + 808 = 864
    // bytes.
    EXPECT_EQ(bytes, 3 * 16 + 1 * 8 + 101 * 8);
  }
}

TEST_F(IbtU32, DeletingEverythingLeavesTheRootAnEmptyLeaf) {
  for (uint32_t k = 0; k < 200; k++) ASSERT_EQ(ins(k), 0);
  ASSERT_GT(blocks(), 3);
  // 7 and 200 have no common factor, so (k * 7) % 200 meets each key once, in an order that jumps
  // between leaves.
  for (uint32_t k = 0; k < 200; k++) ASSERT_EQ(del((k * 7) % 200), 0);
  EXPECT_EQ(st_.blocks.size(), 1u);
  EXPECT_EQ(st_.blocks.count(root_), 1u);
  // The words are the previous block, the next block, the rightmost child and the count. A zero
  // child matters most, since it is what makes the root a leaf again.
  for (int i = 0; i < 4; i++) EXPECT_EQ(st_.word(d_, root_, i), 0u);
  EXPECT_EQ(del(5), -1);
  EXPECT_EQ(last_code(), ECI_IBT_E_NOKEY);
  EXPECT_EQ(st_.held, 0);
}

TEST_F(IbtU32, CursorAndListingAtTheEnds) {
  eciibtcur_t c;
  uint8_t buf[8];
  // Opening a cursor on an empty tree succeeds; only the fetch tells that there is nothing.
  ASSERT_EQ(eci_ibt_cur_open(&d_, root_, &c, 1), 0);
  EXPECT_EQ(eci_ibt_cur_fetch(&d_, &c, buf, 1), 0);
  EXPECT_EQ(walk(1), std::vector<uint32_t>{});

  for (uint32_t k = 1; k <= 9; k++) ASSERT_EQ(ins(k), 0);
  EXPECT_EQ(walk(1), std::vector<uint32_t>{1});
  EXPECT_EQ(walk(5), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

  // Run off the end, then turn back: the last entry comes first.
  ASSERT_EQ(eci_ibt_cur_open(&d_, root_, &c, 0), 0);
  while (eci_ibt_cur_fetch(&d_, &c, buf, 0) == 1) {
  }
  EXPECT_EQ(eci_ibt_cur_fetch(&d_, &c, buf, 0), 0);
  ASSERT_EQ(eci_ibt_cur_fetch(&d_, &c, buf, 1), 1);
  uint32_t v, k;
  memcpy(&v, buf, 4);
  memcpy(&k, buf + 4, 4);
  EXPECT_EQ(k, 9u);
  EXPECT_EQ(v, 1009u);
  // Closing resets the position, so a later fetch is refused as a wrong argument instead of
  // answering 0 as at the end.
  EXPECT_EQ(eci_ibt_cur_close(&d_, &c), 0);
  EXPECT_EQ(c.cur_blk, 0u);
  EXPECT_EQ(c.cur_pos, -1);
  EXPECT_EQ(eci_ibt_cur_fetch(&d_, &c, buf, 0), -1);
  EXPECT_EQ(last_code(), ECI_IBT_E_ARG);

  Listing l;
  l.stop_after = 3;
  EXPECT_EQ(eci_ibt_get(&d_, root_, 0, &l), -1);
  EXPECT_EQ(l.keys.size(), 3u);
  EXPECT_EQ(st_.held, 0);
}

TEST_F(IbtU32, RandomWorkMatchesAMap) {
  for (int16_t cap : {4, 8, 50}) {
    SCOPED_TRACE(cap);
    make(cap);
    std::map<uint32_t, uint32_t> model;
    // Seeding with the capacity makes a run repeatable, so the step number printed on a failure
    // leads to the same state again.
    std::mt19937 rng(cap);
    for (int i = 0; i < 4000; i++) {
      uint32_t k = rng() % 1500;
      // Two of three steps insert. With 1500 possible keys and 4000 steps, present and missing
      // keys turn up for both operations.
      if (rng() % 3 != 0) {
        int rc = ins(k);
        ASSERT_EQ(rc, model.count(k) ? 1 : 0) << i;
        // emplace leaves an existing key alone, which matches an insert that answers 1.
        model.emplace(k, k + 1000);
      } else {
        int rc = del(k);
        ASSERT_EQ(rc, model.count(k) ? 0 : -1) << i;
        if (rc < 0) {
          EXPECT_EQ(last_code(), ECI_IBT_E_NOKEY);
        }
        model.erase(k);
      }
      if (i % 500 == 0) {
        uint32_t probe = rng() % 1500, out = 0;
        EXPECT_EQ(eci_ibt_search(&d_, root_, &probe, &out, nullptr), (int)model.count(probe));
        if (model.count(probe)) {
          EXPECT_EQ(out, probe + 1000);
        }
      }
    }
    std::vector<uint32_t> want;
    for (auto &kv : model) want.push_back(kv.first);
    EXPECT_EQ(walk(), want);
    EXPECT_EQ(cursor(0), want);
    EXPECT_EQ(cursor(1), std::vector<uint32_t>(want.rbegin(), want.rend()));
    EXPECT_EQ((int64_t)st_.blocks.size(), blocks());
    EXPECT_EQ(st_.held, 0);
  }
}

// Two entries a block halves the fan-out, so the ninth level comes soon; the
// insert that would need it is refused and the tree keeps every key.
TEST_F(IbtU32, NinthLevelIsRefusedWithoutDamage) {
  make(2, 50);
  uint32_t k = 0;
  int rc;
  while ((rc = ins(k)) == 0) k++;
  ASSERT_EQ(rc, -1);
  EXPECT_EQ(last_code(), ECI_IBT_E_DEPTH);
  // k stops at the refused key, so the tree must hold 0 to k - 1 and nothing of k.
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < k; i++) want.push_back(i);
  EXPECT_EQ(walk(), want);
  EXPECT_EQ(st_.held, 0);
}

TEST_F(IbtU32, FailedNewBlockLeavesTheTreeAsItWas) {
  for (uint32_t k = 1; k <= 4; k++) ASSERT_EQ(ins(k), 0);
  // The root keeps its block number, so splitting it takes two new blocks. With 0 the first one
  // fails; with 1 the first is handed out and the second fails, and the first must be given back
  // for the store to be at one block again.
  for (int fail_at : {0, 1}) {
    SCOPED_TRACE(fail_at);
    st_.fail_new_in = fail_at;
    EXPECT_EQ(ins(5), -1);
    // The counter stays at 0 after a failure, so it is switched off before the next case sets it
    // anew.
    st_.fail_new_in = -1;
    eci_error_clear_all();
    EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(st_.blocks.size(), 1u);
    EXPECT_EQ(st_.held, 0);
  }
}

TEST_F(IbtU32, ArgumentErrors) {
  uint32_t k = 1;
  uint8_t buf[8];
  eciibtcur_t c;
  int64_t a, b;
  eciibt_t tiny = d_;
  tiny.usable = 16 + 8; /* one entry a block could never split */
  eciibt_t nocmp = d_;
  nocmp.key_cmp = nullptr;
  // The calls run while this table is being built, and the loop below only compares their answers.
  // A search answers 0 for a bad argument as well as for a missing key, and a create answers 0
  // because that is no block number, so there the recorded error tells the difference.
  struct {
    const char *name;
    int rc, want;
  } cases[] = {
      {"search no def", eci_ibt_search(nullptr, root_, &k, nullptr, nullptr), 0},
      {"search no root", eci_ibt_search(&d_, 0, &k, nullptr, nullptr), 0},
      {"search no key", eci_ibt_search(&d_, root_, nullptr, nullptr, nullptr), 0},
      {"insert no key", eci_ibt_insert(&d_, root_, nullptr, nullptr, nullptr), -1},
      {"insert no compare", eci_ibt_insert(&nocmp, root_, &k, nullptr, nullptr), -1},
      {"insert tiny block", eci_ibt_insert(&tiny, root_, &k, nullptr, nullptr), -1},
      {"delete no root", eci_ibt_delete(&d_, 0, &k), -1},
      {"create no def", (int)eci_ibt_create(nullptr), 0},
      {"copy no entries", (int)eci_ibt_create_copy(&d_, buf, 0), 0},
      {"open no cursor", eci_ibt_cur_open(&d_, root_, nullptr, 0), -1},
      {"fetch no output", eci_ibt_cur_fetch(&d_, &c, nullptr, 0), -1},
      {"sts no root", eci_ibt_get_sts(&d_, 0, &a, &b), -1},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(cs.rc, cs.want);
  }
  // Each call above recorded its own 10301; the newest is enough to see it.
  EXPECT_EQ(last_code(), ECI_IBT_E_ARG);
  EXPECT_EQ(st_.held, 0);
}

TEST_F(IbtU32, CreateCopyHoldsTheGivenEntries) {
  // Entries are given as they are stored, the value before the key and in ascending key order.
  uint32_t ents[6] = {1001, 1, 1002, 2, 1005, 5};
  uint32_t r = eci_ibt_create_copy(&d_, ents, 3);
  ASSERT_NE(r, 0u);
  // walk reads from root_, so it has to be moved to the copy; the tree made by SetUp stays in the
  // store.
  root_ = r;
  EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 2, 5}));
  uint32_t k = 5, v = 0;
  EXPECT_EQ(eci_ibt_search(&d_, root_, &k, &v, nullptr), 1);
  EXPECT_EQ(v, 1005u);
  // Five entries are one more than the block of 4 can hold.
  uint32_t many[10] = {};
  EXPECT_EQ(eci_ibt_create_copy(&d_, many, 5), 0u);
  EXPECT_EQ(last_code(), ECI_IBT_E_ARG);
}

// One damaged header word a case; every operation either gets past the
// damage untouched or refuses it, never follows it out of bounds or round in
// a circle. Tree: root (L, 2) with rightmost R; L holds 1, 2 and R 3 to 5.
int run_cursor(const eciibt_t *d, uint32_t root, int direction) {
  eciibtcur_t cur;
  uint8_t buf[8];
  int rc = eci_ibt_cur_open(d, root, &cur, direction);
  // A failed open counts like a failed fetch, so a case expects -1 wherever on its way the cursor
  // meets the damage.
  if (rc < 0) return rc;
  while ((rc = eci_ibt_cur_fetch(d, &cur, buf, direction)) == 1) {
  }
  return rc;
}

TEST_F(IbtU32, DamagedBlocksAreRefused) {
  enum Target { ROOT, LEFT_LEAF };
  // Stands for the damaged block's own number, which is known only once the tree is built. A case
  // can therefore not ask for a plain 0 to be written.
  const uint32_t SELF = 0;
  // The expected answers follow from the route taken. With the root as its own rightmost child,
  // key 1 is still found through the first entry and forward walks still start at the left leaf,
  // while key 5 and the backward cursor go by the rightmost child and fail. A wrong next link
  // fails the backward cursor too, because the two directions must agree.
  struct {
    const char *name;
    Target where;
    int word;
    uint32_t value;
    int search1, search5, get, forward, backward;
  } cases[] = {
      {"root count beyond capacity", ROOT, 3, 5, -1, -1, -1, -1, -1},
      {"root count negative", ROOT, 3, 0xFFFFFFFFu, -1, -1, -1, -1, -1},
      {"root rightmost child is the root", ROOT, 2, SELF, 1, -1, 0, 0, -1},
      {"leaf count beyond capacity", LEFT_LEAF, 3, 1000, -1, 1, -1, -1, -1},
      {"leaf next link to itself", LEFT_LEAF, 1, SELF, 1, 1, -1, -1, -1},
      {"leaf next link to nowhere", LEFT_LEAF, 1, 999, 1, 1, -1, -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make(4);
    for (uint32_t k = 1; k <= 5; k++) ASSERT_EQ(ins(k), 0);
    uint32_t left;
    memcpy(&left, st_.hdr(d_, root_) + 16, 4);
    uint32_t bno = c.where == ROOT ? root_ : left;
    st_.set_word(d_, bno, c.word, c.value == SELF ? bno : c.value);
    eci_error_clear_all();

    uint32_t k1 = 1, k5 = 5;
    Listing l;
    const int got[5] = {eci_ibt_search(&d_, root_, &k1, nullptr, nullptr),
                        eci_ibt_search(&d_, root_, &k5, nullptr, nullptr),
                        eci_ibt_get(&d_, root_, 0, &l), run_cursor(&d_, root_, 0),
                        run_cursor(&d_, root_, 1)};
    const int want[5] = {c.search1, c.search5, c.get, c.forward, c.backward};
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[i], want[i]) << "operation " << i;
    // Looks at every recorded error and not just the newest. 23001 is the store's own answer for a
    // block number it does not have, as with the link to 999.
    ecieinf_t *e = eci_error_get_stack();
    ecieinf_t *last = eci_error_get_last_einf();
    for (; e != nullptr && last != nullptr && e <= last; e++)
      EXPECT_TRUE(e->code == ECI_IBT_E_DEPTH || e->code == 23001) << e->code;
    EXPECT_EQ(st_.held, 0);
    eci_error_clear_all();
  }
}

// A split links the new block after the block before; when that block does
// not link back, the split is refused before anything is written.
TEST_F(IbtU32, SplitRefusesABrokenNeighbour) {
  // Leaves 1, 2 on the left and 3 to 6 on the right, so the right leaf is full and key 7 must
  // split it.
  for (uint32_t k = 1; k <= 6; k++) ASSERT_EQ(ins(k), 0);
  uint32_t left;
  memcpy(&left, st_.hdr(d_, root_) + 16, 4);
  st_.set_word(d_, left, 1, 999);
  EXPECT_EQ(ins(7), -1);
  EXPECT_EQ(last_code(), ECI_IBT_E_DEPTH);
  EXPECT_EQ(st_.blocks.size(), 3u);
  // Searches go down from the root and do not use the links between neighbours, so the six old
  // keys are still found and 7 is absent.
  for (uint32_t k = 1; k <= 7; k++) {
    EXPECT_EQ(eci_ibt_search(&d_, root_, &k, nullptr, nullptr), k <= 6 ? 1 : 0) << k;
  }
  EXPECT_EQ(st_.held, 0);
}

int g_compares = 0;
int cmp_u32_counted(const void *probe, const void *stored, int16_t n, int16_t t, int *result) {
  g_compares++;
  return cmp_u32(probe, stored, n, t, result);
}

// Appending in key order meets a larger key at every level: one comparison
// a level, however wide the blocks.
TEST_F(IbtU32, AscendingAppendComparesOnceALevel) {
  make(50);
  // The tree is still empty here, and both functions order keys alike, so changing the comparison
  // does not upset any stored order.
  d_.key_cmp = cmp_u32_counted;
  for (uint32_t k = 0; k < 3000; k++) {
    eciibtcur_t path;
    // Reset before the search alone; comparisons made by the insert below are not part of the
    // expected number.
    g_compares = 0;
    ASSERT_EQ(eci_ibt_search(&d_, root_, &k, nullptr, &path), 0);
    // depth counts from 0 at the root, so a single leaf costs one comparison and a tree of three
    // levels costs three. The first search meets an empty leaf and compares nothing.
    EXPECT_EQ(g_compares, k == 0 ? 0 : path.depth + 1) << k;
    ASSERT_EQ(eci_ibt_insert(&d_, root_, &k, &k, &path), 0);
  }
}

// Reads the whole value before writing, so source and target may be the same place. Swapping twice
// gives back the original, which lets one function serve for both directions.
void swap32(void *dst, const void *src, int16_t, int16_t) {
  uint32_t v;
  memcpy(&v, src, 4);
  v = __builtin_bswap32(v);
  memcpy(dst, &v, 4);
}
void swap32v(void *dst, const void *src, int16_t n) { swap32(dst, src, n, 0); }

// Owners that store keys and values in another form: the tree stores through
// copy in, compares and separates through copy out, hands out through copy in.
TEST_F(IbtU32, CopyOperationsShapeStoredBytes) {
  make(4);
  d_.key_copy_in = d_.key_copy_out = swap32;
  d_.val_copy_in = d_.val_copy_out = swap32v;
  // 0x01020304 is stored as the number 0x04030201, which lies between the stored forms of 3 and 5.
  // Comparing raw stored numbers would put it there instead of at the end. The fifth insert splits
  // the leaf after 3 and 7, which makes 7 the separator.
  for (uint32_t k : {0x01020304u, 7u, 9u, 3u, 5u, 11u}) ASSERT_EQ(ins(k), 0);
  uint32_t raw;
  memcpy(&raw, st_.hdr(d_, root_) + 16 + 4, 4);
  EXPECT_EQ(raw, __builtin_bswap32(7u)) << "separator stored in the owner's form";
  uint32_t k = 9, v = 0;
  EXPECT_EQ(eci_ibt_search(&d_, root_, &k, &v, nullptr), 1);
  EXPECT_EQ(v, 1009u);
  EXPECT_EQ(cursor(0), (std::vector<uint32_t>{3, 5, 7, 9, 11, 0x01020304u}));
}

// The catalogue's shape: 32-byte text keys and 120-byte values.
TEST(IbtStrings, TextKeysWithLargeValues) {
  IbtStore st;
  eciibt_t d = st.def(32, 120, 3, 90);
  d.key_cmp = cmp_str;
  d.str_key = 1;
  uint32_t root = eci_ibt_create(&d);
  ASSERT_NE(root, 0u);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 60; i++) {
    // 37 and 60 have no common factor, so this gives 60 different names in mixed order.
    std::string name = "index_" + std::to_string((i * 37) % 60);
    char desc[120] = {};
    snprintf(desc, sizeof desc, "descriptor of %s", name.c_str());
    ASSERT_EQ(eci_ibt_insert(&d, root, name.c_str(), desc, nullptr), 0);
    model[name] = desc;
  }
  for (auto &kv : model) {
    char out[120] = {};
    ASSERT_EQ(eci_ibt_search(&d, root, kv.first.c_str(), out, nullptr), 1);
    EXPECT_EQ(kv.second, out);
  }
  eciibtcur_t c;
  ASSERT_EQ(eci_ibt_cur_open(&d, root, &c, 0), 0);
  // One entry, 120 bytes of value followed by 32 bytes of key. The names are shorter than 32, so
  // the key can be read as a terminated string.
  uint8_t buf[152];
  auto it = model.begin();
  while (eci_ibt_cur_fetch(&d, &c, buf, 0) == 1) {
    // Checked before the iterator is used, so a cursor that hands out too many entries fails the
    // test instead of reading past the model.
    ASSERT_NE(it, model.end());
    EXPECT_EQ(it->first, reinterpret_cast<const char *>(buf + 120));
    ++it;
  }
  EXPECT_EQ(it, model.end());

  // 40 characters do not fit the 32-byte key. The insert refuses them rather than storing a
  // shortened name, and the search finds nothing.
  std::string longname(40, 'x');
  eci_error_clear_all();
  EXPECT_EQ(eci_ibt_insert(&d, root, longname.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_IBT_E_ARG);
  EXPECT_EQ(eci_ibt_search(&d, root, longname.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(eci_ibt_delete(&d, root, "index_7"), 0);
  EXPECT_EQ(eci_ibt_search(&d, root, "index_7", nullptr, nullptr), 0);
  EXPECT_EQ(st.held, 0);
}

}  // namespace
