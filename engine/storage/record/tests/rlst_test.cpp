// Record-id lists: allocation and wrapping, ordered and unordered insert
// and delete, growth, filters, the three sort orders at every width, the
// intersections, unique, and what a failed allocation leaves behind.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "eci_error.h"
#include "eci_rlst.h"
#include "error_test_util.h"
#include "memdrv_probe.h"

namespace {

using Entry = std::pair<uint64_t, uint64_t>;  // id, sub value
using Entries = std::vector<Entry>;

// Keeps the low w bytes of v, so 0x1FF stored at width 1 becomes 0xFF. A width other than 1, 2 or
// 4 writes 8 bytes.
void store(uint8_t *p, int w, uint64_t v) {
  switch (w) {
    case 1: { uint8_t x = (uint8_t)v; memcpy(p, &x, 1); break; }
    case 2: { uint16_t x = (uint16_t)v; memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = (uint32_t)v; memcpy(p, &x, 4); break; }
    default: memcpy(p, &v, 8); break;
  }
}

uint64_t load(const uint8_t *p, int w) {
  // Starting from zero keeps the bytes above w clear, so a narrow field reads back as its unsigned
  // value. w must not exceed 8.
  uint64_t v = 0;
  memcpy(&v, p, (size_t)w);  // little-endian hosts
  return v;
}

// Lays out a record id as the list calls take it: the main part, then the sub part directly behind
// it. The widths come from the list, so the same Entry can go into lists of different widths. 16
// bytes hold the widest pair, 8 and 8; without a sub width e.second is dropped.
std::vector<uint8_t> rid(const ecirlst_t *l, Entry e) {
  std::vector<uint8_t> r(16);
  store(r.data(), l->id_width, e.first);
  if (l->sub_width) store(r.data() + l->id_width, l->sub_width, e.second);
  return r;
}

// Reads through eci_rlst_get_id, which joins id and sub value again. A list without sub values
// reports 0 for them, so expected entries of such lists are written as {id, 0}.
Entries contents(const ecirlst_t *l) {
  Entries out;
  for (int i = 0; i < l->count; i++) {
    uint8_t buf[16];
    eci_rlst_get_id(l, i, buf);
    out.push_back({load(buf, l->id_width), l->sub_width ? load(buf + l->id_width, l->sub_width) : 0});
  }
  return out;
}

// Builds a list by inserting es in the given order: with ECI_RLST_SORTED the inserts order it,
// with flags 0 the order of es is kept for a later sort. The caller owns the result. A failed
// insert fails the test but still returns the list, then shorter than es.
ecirlst_t *make(int idw, int subw, int flags, const Entries &es, int cap = 16, int grow = 16) {
  ecirlst_t *l = eci_rlst_alloc(nullptr, idw, subw, cap, grow, flags, nullptr, nullptr, nullptr, nullptr);
  if (l == nullptr) return nullptr;
  for (const auto &e : es)
    if (eci_rlst_insert(l, rid(l, e).data()) != 0) ADD_FAILURE() << "insert";
  return l;
}

struct Free {
  void operator()(ecirlst_t *l) const { eci_rlst_free(l); }
};
using ListPtr = std::unique_ptr<ecirlst_t, Free>;

class Rlst : public ::testing::Test {
 protected:
  // Clearing on both sides keeps an error code left by one test from being read by the next.
  void SetUp() override { eci_error_clear_all(); }
  void TearDown() override { eci_error_clear_all(); }
};

TEST_F(Rlst, AllocDefaultsAndWidths) {
  ListPtr l(eci_rlst_alloc(nullptr, 3, 5, -1, 0, 0, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->capacity, 4096);
  EXPECT_EQ(l->grow, 4096);
  EXPECT_EQ(l->id_width, 8);  // widths outside 1, 2, 4, 8 act as 8
  EXPECT_EQ(l->sub_width, 8);
  EXPECT_EQ(l->count, 0);
  // With capacity 0 the very first insert has to grow the list, by the step of 8.
  ListPtr none(eci_rlst_alloc(nullptr, 4, 0, 0, 8, ECI_RLST_SORTED, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->subs, nullptr);
  ASSERT_EQ(eci_rlst_insert(none.get(), rid(none.get(), {9, 0}).data()), 0);  // from capacity 0
  EXPECT_EQ(contents(none.get()), (Entries{{9, 0}}));
}

TEST_F(Rlst, WrappedBufferIsReadOnly) {
  uint32_t buf[4] = {40, 10, 30, 20};
  // The capacity argument is also the number of ids already in the buffer, hence a count of 4. The
  // sub width of 4 is dropped, since the buffer carries ids alone.
  ecirlst_t *l = eci_rlst_alloc(buf, 4, 4, 4, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->count, 4);
  EXPECT_EQ(l->sub_width, 0);
  EXPECT_TRUE(l->flags & ECI_RLST_WRAPPED);
  uint32_t x = 50;
  EXPECT_EQ(eci_rlst_insert(l, &x), -1);
  EXPECT_EQ(last_code(), 180003);
  // 10 is present in the buffer, so the refusal comes from the wrapping and not from a missing
  // entry, which would give 145006.
  x = 10;
  EXPECT_EQ(eci_rlst_delete(l, &x), -1);
  EXPECT_EQ(last_code(), 180003);

  // sorting and unique work on a private copy; the caller's buffer stays
  ASSERT_EQ(eci_rlst_sort(l), 0);
  EXPECT_EQ(contents(l), (Entries{{10, 0}, {20, 0}, {30, 0}, {40, 0}}));
  // A sort in place would have left 10 and 20 in the first two slots.
  EXPECT_EQ(buf[0], 40u);
  EXPECT_EQ(buf[1], 10u);
  ListPtr c(eci_rlst_copy(l));
  eci_rlst_free(l);  // must not free buf
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->flags & ECI_RLST_WRAPPED);
  // The insert runs after the wrapped list is gone, which shows that the copy has storage of its
  // own.
  EXPECT_EQ(eci_rlst_insert(c.get(), &x), 0);
}

TEST_F(Rlst, InsertAndDeleteSequences) {
  // op 'i' inserts and any other letter deletes. rc and code are checked after each step, so a
  // step that succeeds must also leave the error code at 0.
  struct Op { char op; Entry e; int rc; int code; };
  struct Case {
    const char *what;
    int flags;
    std::vector<Op> ops;
    Entries want;
  } cases[] = {
      {"sorted insert orders by id then sub",
       ECI_RLST_SORTED,
       {{'i', {5, 1}, 0, 0}, {'i', {2, 9}, 0, 0}, {'i', {5, 0}, 0, 0}, {'i', {7, 0}, 0, 0}, {'i', {1, 3}, 0, 0}},
       {{1, 3}, {2, 9}, {5, 0}, {5, 1}, {7, 0}}},
      {"sorted insert keeps duplicates",
       ECI_RLST_SORTED,
       {{'i', {4, 4}, 0, 0}, {'i', {4, 4}, 0, 0}, {'i', {3, 0}, 0, 0}, {'i', {4, 4}, 0, 0}},
       {{3, 0}, {4, 4}, {4, 4}, {4, 4}}},
      {"unsorted insert appends",
       0,
       {{'i', {5, 1}, 0, 0}, {'i', {2, 9}, 0, 0}, {'i', {5, 0}, 0, 0}},
       {{5, 1}, {2, 9}, {5, 0}}},
      {"sorted delete matches id and sub",
       ECI_RLST_SORTED,
       {{'i', {1, 1}, 0, 0}, {'i', {1, 2}, 0, 0}, {'i', {3, 0}, 0, 0}, {'d', {1, 2}, 0, 0}, {'d', {1, 3}, -1, 145006}},
       {{1, 1}, {3, 0}}},
      {"unsorted delete scans from the front",
       0,
       {{'i', {8, 0}, 0, 0}, {'i', {2, 0}, 0, 0}, {'i', {8, 0}, 0, 0}, {'d', {8, 0}, 0, 0}, {'d', {9, 0}, -1, 145006}},
       {{2, 0}, {8, 0}}},
      {"delete of the only entry, then of an absent one",
       ECI_RLST_SORTED,
       {{'i', {6, 6}, 0, 0}, {'d', {6, 6}, 0, 0}, {'d', {6, 6}, -1, 145006}},
       {}},
  };
  // The ids and sub values in the table are below 256, so the same rows fit each of the 16 width
  // pairs without being cut.
  for (int idw : {1, 2, 4, 8})
    for (int subw : {1, 2, 4, 8})
      for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " id " << idw << " sub " << subw);
        // Capacity 2 with a step of 2 makes growth part of the sequences: five inserts take the
        // capacity from 2 to 4 to 6.
        ListPtr l(make(idw, subw, c.flags, {}, 2, 2));
        ASSERT_TRUE(l);
        for (const auto &op : c.ops) {
          auto r = rid(l.get(), op.e);
          int rc = op.op == 'i' ? eci_rlst_insert(l.get(), r.data()) : eci_rlst_delete(l.get(), r.data());
          EXPECT_EQ(rc, op.rc);
          EXPECT_EQ(last_code(), op.code);
        }
        EXPECT_EQ(contents(l.get()), c.want);
      }
}

TEST_F(Rlst, FullListGrowsByItsStepAndKeepsEntries) {
  ListPtr l(make(4, 2, ECI_RLST_SORTED, {{4, 0}, {3, 0}, {2, 0}, {1, 0}}, 4, 4));
  ASSERT_EQ(l->capacity, 4);
  // The new id is the smallest, so it goes to the front and the four old entries must both survive
  // the growth and move up by one.
  ASSERT_EQ(eci_rlst_insert(l.get(), rid(l.get(), {0, 0}).data()), 0);
  EXPECT_EQ(l->capacity, 8);
  EXPECT_EQ(contents(l.get()), (Entries{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
}

TEST_F(Rlst, ManyThousandIdsGrowByTheirFixedStep) {
  std::mt19937 rng(7);
  ListPtr unsorted(eci_rlst_alloc(nullptr, 8, 4, 16, 4096, 0, nullptr, nullptr, nullptr, nullptr));
  ListPtr sorted(eci_rlst_alloc(nullptr, 4, 0, 16, 16, ECI_RLST_SORTED, nullptr, nullptr, nullptr, nullptr));
  Entries want_u, want_s;
  for (int i = 0; i < 200000; i++) {
    // The running number as sub value makes each entry distinct, so a lost or swapped entry shows
    // even where random ids repeat.
    Entry e{rng(), (uint64_t)i};
    ASSERT_EQ(eci_rlst_insert(unsorted.get(), rid(unsorted.get(), e).data()), 0);
    want_u.push_back(e);
    if (i < 30000) {
      // 30000 draws from 5000 values give about six entries per id, so sorted inserts often land
      // among equal ids.
      Entry s{rng() % 5000, 0};
      ASSERT_EQ(eci_rlst_insert(sorted.get(), rid(sorted.get(), s).data()), 0);
      want_s.push_back(s);
    }
  }
  // Division rounded up: 199984 ids beyond the first 16 need 49 steps of 4096, which ends at a
  // capacity of 200720.
  const int32_t steps = (200000 - 16 + 4095) / 4096;
  EXPECT_EQ(unsorted->capacity, 16 + steps * 4096);
  EXPECT_EQ(contents(unsorted.get()), want_u);
  // Only the expected entries are sorted here; the list got its order from the inserts alone.
  std::sort(want_s.begin(), want_s.end());
  EXPECT_EQ(contents(sorted.get()), want_s);
}

// Insert filter: a nonzero result keeps the id and 0 drops it. ctx points to an int that counts
// the calls.
int drop_odd(const void *id, const void *, void *ctx, void *) {
  ++*(int *)ctx;
  uint32_t v;
  memcpy(&v, id, 4);
  return (v & 1) == 0;
}

TEST_F(Rlst, FilterDropsIdsWithoutError) {
  int calls = 0;
  ListPtr l(eci_rlst_alloc(nullptr, 4, 0, 4, 4, 0, drop_odd, &calls, nullptr, nullptr));
  for (uint32_t v : {1u, 2u, 3u, 4u}) EXPECT_EQ(eci_rlst_insert(l.get(), &v), 0);
  // Four calls for four inserts: the filter also ran for the two ids it dropped, whose inserts
  // returned 0 like the others.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(contents(l.get()), (Entries{{2, 0}, {4, 0}}));
  EXPECT_EQ(eci_error_last_code(), 0);
}

// Only the first letter of kind selects the shape, so each name needs its own first letter; that
// is why the reversed one is spelled "vreversed". "tooth" reaches the default. The random sub
// values give equal ids an order that the sort has to settle.
Entries pattern(const char *kind, int n, std::mt19937 &rng) {
  Entries v(n);
  for (int i = 0; i < n; i++) {
    uint64_t id;
    switch (kind[0]) {
      case 'r': id = rng(); break;                       // random
      case 's': id = (uint64_t)i; break;                 // sorted
      case 'v': id = (uint64_t)(n - i); break;           // reversed
      case 'e': id = 42; break;                          // all equal
      case 'f': id = rng() % 3; break;                   // few distinct
      // Rises and then falls: for n = 6 the ids are 0, 1, 2, 3, 2, 1.
      case 'o': id = (uint64_t)std::min(i, n - i); break;  // organ pipe
      default: id = (uint64_t)(i % 17); break;           // sawtooth
    }
    v[i] = {id, rng()};
  }
  return v;
}

// Cuts entries to what a list of these widths can hold, so that expected and stored values agree:
// id 300 at width 1 becomes 44. With no sub width the sub value becomes 0, as contents() reports
// it.
Entries masked(Entries v, int idw, int subw) {
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
  auto mask = [](int w) { return w >= 8 ? ~0ull : (1ull << (8 * w)) - 1; };
  for (auto &e : v) e = {e.first & mask(idw), subw ? e.second & mask(subw) : 0};
  return v;
}

TEST_F(Rlst, SortOrdersEveryWidthSizeAndPattern) {
  std::mt19937 rng(11);
  const int sizes[] = {1, 2, 6, 7, 8, 40, 41, 1000, 20000};
  const char *kinds[] = {"random", "sorted", "vreversed", "equal", "few", "organ", "tooth"};
  for (int idw : {1, 2, 4, 8})
    for (int subw : {0, 1, 2, 4, 8})
      for (int n : sizes)
        for (const char *k : kinds) {
          SCOPED_TRACE(testing::Message() << k << " n " << n << " id " << idw << " sub " << subw);
          // Masking changes some shapes at narrow widths: the "sorted" ids start again at 0 after
          // 255 when they are one byte wide.
          Entries in = masked(pattern(k, n, rng), idw, subw);
          // Flags 0 keeps the pattern's order up to the sort, and capacity n avoids growth on the
          // way.
          ListPtr l(make(idw, subw, 0, in, n, 16));
          ASSERT_EQ(eci_rlst_sort(l.get()), 0);
          EXPECT_TRUE(l->flags & ECI_RLST_SORTED);
          Entries want = in;
          // Pairs compare by id and then by sub value, the order the list promises. Equal pairs
          // look the same, so the result does not depend on a stable sort.
          std::sort(want.begin(), want.end());
          ASSERT_EQ(contents(l.get()), want);
        }
}

// Halves already split around the middle value but each shuffled: the
// first partition pass makes no swap, and an unbounded insertion sort of
// the whole range after it would be quadratic (minutes at this size).
TEST_F(Rlst, SortOfPresplitHalvesStaysFast) {
  // The odd size leaves one middle value: lo holds 0 to 199999, mid is 200000 and hi holds 200001
  // to 400000. Together they are each number below n once, so after the sort position i must hold
  // i.
  const int n = 400001;
  std::vector<uint32_t> lo(n / 2), hi(n / 2);
  for (int i = 0; i < n / 2; i++) {
    lo[i] = (uint32_t)i;
    hi[i] = (uint32_t)(n / 2 + 1 + i);
  }
  std::mt19937 rng(5);
  std::shuffle(lo.begin(), lo.end(), rng);
  std::shuffle(hi.begin(), hi.end(), rng);
  ListPtr l(eci_rlst_alloc(nullptr, 4, 0, n, 0, 0, nullptr, nullptr, nullptr, nullptr));
  for (uint32_t v : lo) ASSERT_EQ(eci_rlst_insert(l.get(), &v), 0);
  uint32_t mid = n / 2;
  ASSERT_EQ(eci_rlst_insert(l.get(), &mid), 0);
  for (uint32_t v : hi) ASSERT_EQ(eci_rlst_insert(l.get(), &v), 0);
  // The clock starts after the inserts, so only the sort is measured. Insertion sort of two
  // shuffled halves would take about 20 billion moves, far beyond the limit of two seconds.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(eci_rlst_sort(l.get()), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(ms.count(), 2000);
  const uint32_t *ids = (const uint32_t *)l->ids;
  for (int i = 0; i < n; i++) ASSERT_EQ(ids[i], (uint32_t)i);
}

TEST_F(Rlst, IdSortAndSubSortKeepPairsAndTheMark) {
  std::mt19937 rng(3);
  // 500 entries share three ids, so there are long runs of ties, which a sort by id alone may
  // leave in any order.
  Entries in = masked(pattern("few", 500, rng), 4, 2);
  ListPtr l(make(4, 2, 0, in, 500));
  ASSERT_EQ(eci_rlst_dsort(l.get()), 0);
  // The mark stands for order by id and then sub value. A sort by id alone does not give that, so
  // the flag must stay clear.
  EXPECT_FALSE(l->flags & ECI_RLST_SORTED);
  Entries got = contents(l.get());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto a, auto b) { return a.first < b.first; }));
  // Sorting both sides by the full pair removes the free order of ties; equality then shows that
  // each sub value still belongs to its id.
  std::sort(got.begin(), got.end());
  Entries want = in;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  ASSERT_EQ(eci_rlst_esort(l.get()), 0);
  got = contents(l.get());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto a, auto b) { return a.second < b.second; }));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // A null list counts as nothing to sort and succeeds.
  EXPECT_EQ(eci_rlst_sort(nullptr), 0);
  EXPECT_EQ(eci_rlst_dsort(nullptr), 0);
  EXPECT_EQ(eci_rlst_esort(nullptr), 0);
}

TEST_F(Rlst, InterruptFlagStopsTheSort) {
  // The list keeps the pointer and not the value: clearing intr further down lets the next sort
  // run. The variable must therefore outlive the list.
  int32_t intr = 1;
  ListPtr l(eci_rlst_alloc(nullptr, 4, 0, 8, 8, 0, nullptr, nullptr, nullptr, &intr));
  Entries in{{3, 0}, {1, 0}, {2, 0}};
  for (auto &e : in) ASSERT_EQ(eci_rlst_insert(l.get(), rid(l.get(), e).data()), 0);
  EXPECT_EQ(eci_rlst_sort(l.get()), -1);
  EXPECT_FALSE(l->flags & ECI_RLST_SORTED);
  // An interrupted sort returns -1 without an error code, which is how a caller tells it from a
  // failure.
  EXPECT_EQ(eci_error_last_code(), 0);
  EXPECT_EQ(contents(l.get()), in);
  intr = 0;
  EXPECT_EQ(eci_rlst_sort(l.get()), 0);
  EXPECT_EQ(contents(l.get()), (Entries{{1, 0}, {2, 0}, {3, 0}}));
}

TEST_F(Rlst, AndMatchesIdAndSubInTheShorterList) {
  // In the first row (2, 6) meets (2, 7): the id agrees but the sub value does not, so the entry
  // is dropped. In the third row b is the shorter list and carries the result.
  struct Case { const char *what; Entries a, b, want; } cases[] = {
      {"positions must agree", {{1, 5}, {2, 6}, {4, 1}}, {{1, 5}, {2, 7}, {3, 0}, {4, 1}, {9, 9}}, {{1, 5}, {4, 1}}},
      {"nothing matches", {{1, 1}, {2, 2}}, {{1, 2}, {3, 3}}, {}},
      {"other list ends first", {{5, 0}, {6, 0}, {7, 0}}, {{1, 0}, {5, 0}}, {{5, 0}}},
      {"empty input", {}, {{1, 1}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Plain pointers, because eci_rlst_and takes over both lists: it hands back the shorter one,
    // cut down to the matches, and disposes of the other. A ListPtr here would free them a second
    // time.
    ecirlst_t *a = make(4, 2, ECI_RLST_SORTED, c.a);
    ecirlst_t *b = make(8, 4, ECI_RLST_SORTED, c.b);  // widths may differ
    ecirlst_t *shorter = c.a.size() <= c.b.size() ? a : b;
    ListPtr r(eci_rlst_and(a, b));
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      EXPECT_EQ(r.get(), shorter);
      EXPECT_EQ(contents(r.get()), c.want);
    }
    // An empty result is a null pointer with error code 0, so a caller needs the code to tell it
    // from a failure.
    EXPECT_EQ(last_code(), 0);
  }
}

TEST_F(Rlst, AndRefusesListsWithoutSubValues) {
  ecirlst_t *a = make(4, 0, ECI_RLST_SORTED, {{1, 0}});
  ecirlst_t *b = make(4, 2, ECI_RLST_SORTED, {{1, 0}});
  EXPECT_EQ(eci_rlst_and(a, b), nullptr);  // both freed
  EXPECT_EQ(last_code(), 180003);
}

TEST_F(Rlst, AndBothIntersectsByIdIntoANewList) {
  // Repeated ids match one to one: 2 occurs twice in a and three times in b, so it comes out
  // twice. Sub values play no part in the match and are missing from the result.
  struct Case { Entries a, b, want; } cases[] = {
      {{{1, 9}, {3, 9}, {5, 9}, {7, 9}}, {{3, 1}, {4, 1}, {7, 2}}, {{3, 0}, {7, 0}}},
      {{{1, 0}}, {{2, 0}}, {}},
      {{{2, 0}, {2, 1}}, {{2, 5}, {2, 6}, {2, 7}}, {{2, 0}, {2, 0}}},
  };
  for (const auto &c : cases) {
    // Unlike eci_rlst_and, this call leaves both inputs with the caller, so they are held in
    // ListPtr and compared with their earlier contents below.
    ListPtr a(make(4, 2, ECI_RLST_SORTED, c.a));
    ListPtr b(make(2, 1, ECI_RLST_SORTED, c.b));
    Entries a_before = contents(a.get()), b_before = contents(b.get());
    ListPtr r(eci_rlst_and_both(a.get(), b.get()));
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->sub_width, 0);
      EXPECT_TRUE(r->flags & ECI_RLST_SORTED);
      EXPECT_EQ(contents(r.get()), c.want);
    }
    EXPECT_EQ(contents(a.get()), a_before);
    EXPECT_EQ(contents(b.get()), b_before);
  }
}

TEST_F(Rlst, AndOrderKeepsTheEarlierOrderOfA) {
  // The sub value of a is its rank, and the result is ordered by it. In the second row id 5 has
  // ranks 2 and 0 and comes out as (5, 0), (5, 2); id 6 is not in b, and 7 follows with rank 3.
  struct Case { const char *what; Entries a, b, want; } cases[] = {
      {"a's order by sub value", {{30, 0}, {10, 1}, {20, 2}, {40, 3}}, {{40, 0}, {10, 0}, {30, 0}, {50, 0}},
       {{30, 0}, {10, 1}, {40, 3}}},
      {"repeated ids of a all kept", {{5, 2}, {5, 0}, {6, 1}, {7, 3}}, {{5, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}},
       {{5, 0}, {5, 2}, {7, 3}}},
      {"repeated ids of b do not repeat a", {{5, 0}}, {{5, 0}, {5, 1}}, {{5, 0}}},
      {"nothing matches", {{1, 0}}, {{2, 0}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ListPtr a(make(4, 4, 0, c.a));
    // b has no sub values, so the row with (5, 0) and (5, 1) gives it the id 5 twice.
    ListPtr b(make(4, 0, 0, c.b));
    ListPtr r(eci_rlst_and_order(a.get(), b.get()));
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(contents(r.get()), c.want);
    }
    // b goes in unsorted and is sorted as a side effect, even when nothing matches. A caller that
    // needs the order of b must copy it first.
    EXPECT_TRUE(b->flags & ECI_RLST_SORTED);
  }
}

TEST_F(Rlst, UniqueCompactsIdsAndKeepsSubsWithTheSavedIds) {
  ListPtr l(make(4, 2, ECI_RLST_SORTED, {{1, 10}, {1, 11}, {2, 20}, {3, 30}, {3, 31}, {3, 32}}));
  // With 1 as second argument the full ids are kept in saved while ids is compacted. The sub
  // values are not moved, so from here on subs[i] belongs to saved[i] and not to ids[i]: ids[1] is
  // 2, but subs[1] is 11, a sub value of id 1.
  ASSERT_EQ(eci_rlst_unique_myself(l.get(), 1), 0);
  ASSERT_EQ(l->count, 3);
  uint32_t ids[3];
  memcpy(ids, l->ids, sizeof ids);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(ids[2], 3u);
  ASSERT_EQ(l->saved_count, 6);
  const uint32_t *saved = (const uint32_t *)l->saved;
  const uint16_t *subs = (const uint16_t *)l->subs;
  const uint32_t want_saved[] = {1, 1, 2, 3, 3, 3};
  const uint16_t want_subs[] = {10, 11, 20, 30, 31, 32};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(saved[i], want_saved[i]);
    EXPECT_EQ(subs[i], want_subs[i]);
  }
  ASSERT_EQ(eci_rlst_unique_myself(l.get(), 1), 0);  // a second saved copy replaces the first
  // The list held three distinct ids by then, so the new saved copy has three entries and the one
  // with six is gone.
  EXPECT_EQ(l->saved_count, 3);

  ListPtr plain(make(8, 0, ECI_RLST_SORTED, {{7, 0}, {7, 0}}));
  // With 0 no copy of the earlier ids is made, and saved stays null.
  ASSERT_EQ(eci_rlst_unique_myself(plain.get(), 0), 0);
  EXPECT_EQ(contents(plain.get()), (Entries{{7, 0}}));
  EXPECT_EQ(plain->saved, nullptr);
  // An empty list is accepted too, even when a saved copy is asked for.
  eci_rlst_clear(plain.get());
  EXPECT_EQ(eci_rlst_unique_myself(plain.get(), 1), 0);
}

// Lists of the sizes the full-text search works with (400,000 and 100,000
// entries, grown from the default capacity by the default step), drawn
// with repeats, against std::sort, std::set_intersection and std::unique.
TEST_F(Rlst, FullTextSizedListsAgreeWithTheStandardAlgorithms) {
#if defined(__SANITIZE_THREAD__)
  // One thread only, so nothing for the thread sanitizer to find, while its
  // checks of every byte the lists' growth copies and their sort moves take
  // minutes (four on a busy machine, past the test's time-out).
  GTEST_SKIP() << "lists of these sizes are checked in builds without the thread sanitizer";
#endif
  struct Case {
    const char *name;
    int idw, subw;
    uint64_t ids;   // ids drawn from [0, ids) times scale
    uint64_t scale; // puts ids into the high bytes of wide ids
  } cases[] = {
      {"id4_sub4", 4, 4, 900000, 1},
      {"id8_nosub", 8, 0, 700000, 1ULL << 28},
      {"id2_sub2", 2, 2, 65536, 1},
      {"id8_sub1", 8, 1, 300000, 4099},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    auto draw = [&](int n) {
      Entries es((size_t)n);
      // Three possible sub values make it likely that the same id and sub value occur in both
      // lists; full random sub values would leave the intersection by pair almost empty.
      for (auto &e : es) e = {(rng() % c.ids) * c.scale, c.subw ? rng() % 3 : 0};
      return masked(es, c.idw, c.subw);
    };
    Entries ea = draw(400000), eb = draw(100000);
    // Capacity -1 and step 0 select 4096 for both, so reaching 400,000 entries takes 97 growths.
    ListPtr a(eci_rlst_alloc(nullptr, c.idw, c.subw, -1, 0, 0, nullptr, nullptr, nullptr, nullptr));
    ListPtr b(eci_rlst_alloc(nullptr, c.idw, c.subw, -1, 0, 0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(a && b);
    for (const Entry &e : ea) ASSERT_EQ(eci_rlst_insert(a.get(), rid(a.get(), e).data()), 0);
    for (const Entry &e : eb) ASSERT_EQ(eci_rlst_insert(b.get(), rid(b.get(), e).data()), 0);
    ASSERT_EQ(eci_rlst_sort(a.get()), 0);
    ASSERT_EQ(eci_rlst_sort(b.get()), 0);
    std::sort(ea.begin(), ea.end());
    std::sort(eb.begin(), eb.end());
    ASSERT_EQ(contents(a.get()), ea);
    ASSERT_EQ(contents(b.get()), eb);

    // By id alone, into a new list.
    std::vector<uint64_t> ia, ib, want_ids;
    // ea is ordered by id first, so the ids taken alone are in order too, as std::set_intersection
    // requires.
    for (const Entry &e : ea) ia.push_back(e.first);
    for (const Entry &e : eb) ib.push_back(e.first);
    // std::set_intersection keeps a repeated value as often as the side with fewer of it, the same
    // rule as eci_rlst_and_both.
    std::set_intersection(ia.begin(), ia.end(), ib.begin(), ib.end(), std::back_inserter(want_ids));
    ListPtr both(eci_rlst_and_both(a.get(), b.get()));
    ASSERT_TRUE(both);
    Entries got = contents(both.get());
    std::vector<uint64_t> got_ids;
    for (const Entry &e : got) got_ids.push_back(e.first);
    EXPECT_EQ(got_ids, want_ids);

    // By id and sub value, in place in the shorter list.
    if (c.subw != 0) {
      Entries want;
      std::set_intersection(ea.begin(), ea.end(), eb.begin(), eb.end(), std::back_inserter(want));
      // The call uses up its arguments, so it gets copies; a is still needed for the
      // de-duplication below.
      ListPtr r(eci_rlst_and(eci_rlst_copy(a.get()), eci_rlst_copy(b.get())));
      ASSERT_TRUE(r);
      EXPECT_EQ(contents(r.get()), want);
    }

    // De-duplication keeps the first of each id and the ids before it.
    const int before = a->count;
    std::vector<uint8_t> saved_want(a->ids, a->ids + (size_t)before * (size_t)c.idw);
    ASSERT_EQ(eci_rlst_unique_myself(a.get(), 1), 0);
    ia.erase(std::unique(ia.begin(), ia.end()), ia.end());
    std::vector<uint64_t> uniq;
    // Reads the ids directly, since contents() would pair them with sub values that no longer line
    // up after the compaction.
    for (int i = 0; i < a->count; i++) uniq.push_back(load(a->ids + (size_t)i * (size_t)c.idw, c.idw));
    EXPECT_EQ(uniq, ia);
    ASSERT_EQ(a->saved_count, before);
    EXPECT_EQ(memcmp(a->saved, saved_want.data(), saved_want.size()), 0);
  }
}

TEST_F(Rlst, CopyIsIndependent) {
  ListPtr l(make(2, 1, ECI_RLST_SORTED, {{3, 1}, {1, 2}}));
  ListPtr c(eci_rlst_copy(l.get()));
  ASSERT_TRUE(c);
  // The copy is sized to its two entries and not to the source's capacity of 16, so the insert
  // below must also grow it.
  EXPECT_EQ(c->capacity, 2);
  EXPECT_EQ(c->flags, l->flags);
  EXPECT_EQ(contents(c.get()), contents(l.get()));
  ASSERT_EQ(eci_rlst_insert(c.get(), rid(c.get(), {2, 0}).data()), 0);
  EXPECT_EQ(contents(c.get()), (Entries{{1, 2}, {2, 0}, {3, 1}}));
  EXPECT_EQ(l->count, 2);
  EXPECT_EQ(eci_rlst_copy(nullptr), nullptr);
}

// Every allocation a call makes, failed in turn: the call reports error 1
// and the list it was given is as it was.
TEST_F(Rlst, FailedAllocationsLeaveListsIntact) {
  // An allocation with sub values must make at least three requests for this loop to hold; each
  // one failing in turn has to give a null list.
  for (int n = 1; n <= 3; n++) {
    MemdrvProbe probe;
    probe.fail_call(n);
    EXPECT_EQ(eci_rlst_alloc(nullptr, 4, 2, 8, 8, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(last_code(), 1);
  }
  const Entries full{{4, 0}, {2, 1}, {3, 2}, {1, 3}};
  // Growth needs two allocations here. When the second fails the first has already succeeded, yet
  // capacity and entries must read as before the call.
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    ListPtr l(make(4, 2, ECI_RLST_SORTED, full, 4, 4));
    Entries before = contents(l.get());
    {
      // The probe lives in its own block so that the insert after it runs with working
      // allocations.
      MemdrvProbe probe;
      probe.fail_call(n);
      EXPECT_EQ(eci_rlst_insert(l.get(), rid(l.get(), {0, 0}).data()), -1);
      EXPECT_EQ(last_code(), 1);
    }
    EXPECT_EQ(l->capacity, 4);
    EXPECT_EQ(contents(l.get()), before);
    EXPECT_EQ(eci_rlst_insert(l.get(), rid(l.get(), {0, 0}).data()), 0);  // and usable after
    EXPECT_EQ(l->count, 5);
  }
  ListPtr l(make(4, 2, ECI_RLST_SORTED, {{1, 0}, {1, 1}, {2, 0}}));
  ListPtr other(make(4, 2, ECI_RLST_SORTED, {{1, 0}, {2, 0}}));
  Entries before = contents(l.get());
  for (int n = 1; n <= 3; n++) {
    MemdrvProbe probe;
    probe.fail_call(n);
    EXPECT_EQ(eci_rlst_copy(l.get()), nullptr);
    EXPECT_EQ(last_code(), 1);
  }
  {
    MemdrvProbe probe;
    probe.fail_call(1);
    EXPECT_EQ(eci_rlst_and_both(l.get(), other.get()), nullptr);
    EXPECT_EQ(last_code(), 1);
    // The probe is armed again before each call, since the failure set before was used up by the
    // previous one.
    probe.fail_call(1);
    EXPECT_EQ(eci_rlst_and_order(l.get(), other.get()), nullptr);
    EXPECT_EQ(last_code(), 1);
    probe.fail_call(1);
    EXPECT_EQ(eci_rlst_unique_myself(l.get(), 1), -1);
    EXPECT_EQ(last_code(), 1);
  }
  EXPECT_EQ(contents(l.get()), before);
  // The failed call must not leave a half-made saved copy behind.
  EXPECT_EQ(l->saved, nullptr);
}

}  // namespace
