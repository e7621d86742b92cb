/*
 * Tests of the Z-order index: the interleaving of points into codes, the
 * header's settings, and every search mode against a brute-force filter
 * over random points, again after a reopen and after an export and import.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "eci_zt.h"
#include "error_test_util.h"
#include "stm_test_util.h"

namespace {

// w0 is the high word and w1 the low one. In w1 the low half of x takes the even bit places and
// that of y the odd ones; in w0 the upper halves lie the other way round, so x = 1 << 16 gives w0
// = 2 and y = 1 << 16 gives 1.
TEST(ZorderCode, InterleavesAndDecodesBack) {
  struct Case {
    uint32_t x, y, w0, w1;
  };
  // For (3, 5), bits 0 and 1 of x go to places 0 and 2 (1 + 4), and bits 0 and 2 of y go to places
  // 1 and 5 (2 + 32), together 39.
  const Case cases[] = {
      {1, 0, 0, 1},
      {0, 1, 0, 2},
      {3, 5, 0, 39},
      {1u << 16, 0, 2, 0},
      {0, 1u << 16, 1, 0},
      {0xFFFFFFFFu, 0, 0xAAAAAAAAu, 0x55555555u},
      {0, 0xFFFFFFFFu, 0x55555555u, 0xAAAAAAAAu},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case &c : cases) {
    // No case expects these start values, so a call that leaves one of its outputs unwritten is
    // noticed.
    uint32_t w0 = 7, w1 = 7, x = 9, y = 9;
    eci_zorder_encode(c.x, c.y, &w0, &w1);
    EXPECT_EQ(w0, c.w0) << c.x << "," << c.y;
    EXPECT_EQ(w1, c.w1) << c.x << "," << c.y;
    eci_zorder_decode(w0, w1, &x, &y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  // The fixed seed repeats the same codes in each run. Here the way goes from code to point and
  // back, the reverse of the table above.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; i++) {
    const uint32_t w0 = rng(), w1 = rng();
    uint32_t x, y, a, b;
    eci_zorder_decode(w0, w1, &x, &y);
    eci_zorder_encode(x, y, &a, &b);
    ASSERT_EQ(a, w0);
    ASSERT_EQ(b, w1);
  }
}

// This growth is what makes the corner codes of a rectangle limits for the points inside: each is
// reached from the lower corner by raising x and y, which cannot lower the code.
TEST(ZorderCode, CodeGrowsWithEitherCoordinate) {
  std::mt19937 rng(11);
  for (int i = 0; i < 1000; i++) {
    const uint32_t x = rng(), y = rng(), d = 1 + rng() % 1000;
    uint64_t base, more;
    uint32_t w0, w1;
    eci_zorder_encode(x, y, &w0, &w1);
    base = (uint64_t)w0 << 32 | w1;
    // Skipped when x + d would wrap past 32 bits, since the wrapped coordinate is smaller and so
    // need not give a larger code. The same holds for y below.
    if (x <= 0xFFFFFFFFu - d) {
      eci_zorder_encode(x + d, y, &w0, &w1);
      more = (uint64_t)w0 << 32 | w1;
      ASSERT_GT(more, base);
    }
    if (y <= 0xFFFFFFFFu - d) {
      eci_zorder_encode(x, y + d, &w0, &w1);
      more = (uint64_t)w0 << 32 | w1;
      ASSERT_GT(more, base);
    }
  }
}

TEST(ZorderCode, IncludeHoldsOnTheBorderAndNotOutside) {
  const uint32_t lx = 10, ly = 10, ux = 20, uy = 20;
  struct Case {
    uint32_t x, y;
    int in;
  };
  const Case cases[] = {{15, 15, 1}, {10, 10, 1}, {20, 20, 1}, {10, 20, 1},
                        {25, 15, 0}, {15, 9, 0},  {21, 20, 0}, {0, 0, 0}};
  for (const Case &c : cases) {
    uint32_t code[2];
    eci_zorder_encode(c.x, c.y, &code[0], &code[1]);
    EXPECT_EQ(eci_zorder_is_include(code, &lx, &ly, &ux, &uy), c.in) << c.x << "," << c.y;
  }
  /* (25, 15) lies between the corner codes: only the filter drops it. */
  uint32_t lo[2], hi[2], p[2];
  // The codes are 204 for (10, 10), 491 for (25, 15) and 816 for (20, 20), so the point is inside
  // the code range although its x is outside 10 to 20.
  eci_zorder_encode(10, 10, &lo[0], &lo[1]);
  eci_zorder_encode(20, 20, &hi[0], &hi[1]);
  eci_zorder_encode(25, 15, &p[0], &p[1]);
  const uint64_t l = (uint64_t)lo[0] << 32 | lo[1], h = (uint64_t)hi[0] << 32 | hi[1],
                 v = (uint64_t)p[0] << 32 | p[1];
  EXPECT_TRUE(l < v && v < h);
}

// The 4-byte record id matches the uint32_t that put() passes and search() reads. id_root stays
// zero until eci_idx_create() sets it in the same descriptor.
eciidxdesc_t zt_desc(uint32_t idxno) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = ECIIDX_KIND_ZT;
  d.id_ridsize = 4;
  d.id_keytype = ECIDT_U32PAIR;
  d.id_keycols = 1;
  d.id_idxno = idxno;
  snprintf(d.id_name, sizeof d.id_name, "zt%u", idxno);
  return d;
}

struct Pt {
  // The struct itself is handed over as the key, so x has to come first and y directly after it.
  uint32_t x, y;
};

/* Every (point, record id) a search of the index layer's cursor delivers,
 * in the order it delivers them. */
struct Hit {
  uint32_t x, y, id;
  bool operator<(const Hit &o) const {
    // This order serves to compare lists of hits. It is not the order of the codes in which a
    // cursor delivers them.
    return std::tie(x, y, id) < std::tie(o.x, o.y, o.id);
  }
  bool operator==(const Hit &o) const { return x == o.x && y == o.y && id == o.id; }
};

class ZtIdxTest : public StoreTest {
 protected:
  void TearDown() override {
    // The index has to be closed while its store still exists, so this comes before the base class
    // takes the store down.
    eci_idx_close(idx_);
    idx_ = nullptr;
    StoreTest::TearDown();
  }
  bool create(uint32_t idxno = 5) {
    // desc_ is kept in the fixture because the reopen check opens the index from it again without
    // creating it.
    desc_ = zt_desc(idxno);
    if (eci_idx_create(stm_, &desc_) != 0) return false;
    idx_ = eci_idx_open(stm_, &desc_);
    return idx_ != nullptr;
  }
  int put(Pt p, uint32_t id) {
    const void *keys[] = {&p, nullptr};
    return eci_idx_insert(idx_, 0, keys, &id, 4);
  }
  /* -1 when the open fails. */
  int search(eciidx_t *idx, int mode, const Pt *p1, const Pt *p2, int dir, std::vector<Hit> *out) {
    // Hits are appended to out, and those found before an error stay there, so a caller that uses
    // a vector twice has to clear it first.
    eciidxcur_t *c = eci_idx_cur_prepare(idx, 0);
    if (c == nullptr) return -1;
    const void *k1[] = {p1, nullptr}, *k2[] = {p2, nullptr};
    int rc = eci_idx_cur_open(c, mode, p1 ? k1 : nullptr, p2 ? k2 : nullptr, nullptr);
    if (rc == 0) {
      // Start and direction must match: 2 starts a forward walk at the low end of the range, 3 a
      // backward walk at the high end.
      rc = eci_idx_cur_fetch_offset(c, dir == ECI_BT_FORWARD ? 2 : 3) < 0 ? -1 : 0;
      if (rc == 0) rc = eci_idx_cur_setdir(c, dir);
      while (rc == 0) {
        const int f = eci_idx_cur_fetch(c);
        if (f < 0) rc = -1;
        // 0 is the normal end and leaves rc at 0; a negative result has already turned it into -1.
        if (f <= 0) break;
        uint32_t xy[2];
        if (eci_idx_cur_getkey(c, xy, sizeof xy, 0) != 0) {
          rc = -1;
          break;
        }
        void *did;
        int32_t len;
        // One fetch stands for one code. A point stored under several record ids has them all read
        // here before the next fetch.
        while (eci_idx_cur_getdid(c, &did, &len) == 1) {
          uint32_t id;
          memcpy(&id, did, 4);
          out->push_back({xy[0], xy[1], id});
        }
      }
    }
    // Reached after a failed open as well, so a prepared cursor is closed on each path.
    eci_idx_cur_close(c);
    return rc;
  }

  eciidxdesc_t desc_;
  eciidx_t *idx_ = nullptr;
};

TEST_F(ZtIdxTest, HeaderTakesItsSettingsClamped) {
  struct Case {
    const char *extra;
    uint16_t group, ovfl;
  };
  // A value out of range is replaced by the default, 2 or 32, and not moved to the nearest limit:
  // ZORDER_OVFL=129 gives 32 while 128 is kept.
  const Case cases[] = {
      {"ZORDER_MASTER=17;ZORDER_OVFL=15;", 2, 32},
      {"ZORDER_MASTER=16;ZORDER_OVFL=129;", 16, 32},
      {"ZORDER_MASTER=4;ZORDER_OVFL=128;", 4, 128},
      {"ZORDER_MASTER=-3;ZORDER_OVFL=16;", 2, 16},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A directory of its own gives each case a new database that runs with the parameters under
    // test.
    const std::string sub = dir_.path() + "/h" + std::to_string(n++);
    std::filesystem::create_directories(sub);
    Store s(sub, c.extra);
    ASSERT_TRUE(s.create()) << eci_error_msg();
    eciidxdesc_t d = zt_desc(3);
    ASSERT_EQ(eci_idx_create(s.stm(), &d), 0) << eci_error_msg();
    void *p;
    ASSERT_EQ(eci_page_get(s.stm(), d.id_root, 3, &p), d.id_root);
    ecizthdr_t h;
    // The header is copied out because the page must not be read once it has been released.
    memcpy(&h, p, sizeof h);
    eci_page_release(s.stm(), p);
    EXPECT_EQ(h.zh_group, c.group) << c.extra;
    EXPECT_EQ(h.zh_ovfl, c.ovfl) << c.extra;
    EXPECT_EQ(h.zh_two, 2);
    EXPECT_EQ(h.zh_btdesc.id_keytype, ECIDT_U32PAIR);
    EXPECT_EQ(h.zh_btdesc.id_subkind, 2);
    EXPECT_EQ(h.zh_btdesc.id_split, 80);
    EXPECT_EQ(h.zh_btdesc.id_ridsize, 4);
  }
}

TEST_F(ZtIdxTest, RefusalsOfTheKind) {
  eciidxdesc_t d = zt_desc(4);
  d.id_keytype = ECIDT_UINT64;
  EXPECT_EQ(eci_idx_create(stm_, &d), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_KEYTYPE);
  ASSERT_TRUE(create()) << eci_error_msg();
  EXPECT_EQ(eci_idx_set_sfn(idx_, nullptr, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_UNSUPPORTED);
  const Pt p{1, 2};
  const void *keys[] = {&p, nullptr};
  const uint32_t id = 1;
  EXPECT_EQ(eci_idx_update(idx_, 0, keys, &id, 4), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_UNSUPPORTED);
  /* Modes whose filter reads a second point refuse a search without one. */
  for (int mode : {1, 2, 4, 5, 6, 7}) {
    // Mode 0 is not in the list, as it works with one point; the brute-force test runs it without
    // a second.
    std::vector<Hit> hits;
    EXPECT_EQ(search(idx_, mode, &p, nullptr, ECI_BT_FORWARD, &hits), -1) << mode;
    EXPECT_EQ(last_code(), ECI_ZT_E_NOPOINT) << mode;
  }
}

/* The expected hits of a search over pts (id = index) by brute force. */
std::vector<Hit> brute(const std::vector<Pt> &pts, int mode, Pt a, Pt b) {
  std::vector<Hit> out;
  uint32_t ca[2];
  eci_zorder_encode(a.x, a.y, &ca[0], &ca[1]);
  const uint64_t ka = (uint64_t)ca[0] << 32 | ca[1];
  for (uint32_t i = 0; i < pts.size(); i++) {
    const Pt &p = pts[i];
    uint32_t c[2];
    eci_zorder_encode(p.x, p.y, &c[0], &c[1]);
    const uint64_t k = (uint64_t)c[0] << 32 | c[1];
    // a is the lower corner, so no point of the rectangle has a code below ka. Inside it LT is
    // therefore empty, LE gives just the records at a, GT gives the rest and GE the whole
    // rectangle.
    const bool rect = a.x <= p.x && p.x <= b.x && a.y <= p.y && p.y <= b.y;
    // A mode without a case below would give no hits at all.
    bool in = false;
    switch (mode) {
    case ECI_BT_S_EQ: in = p.x == a.x && p.y == a.y; break;
    case ECI_BT_S_BETWEEN: in = rect; break;
    case ECI_BT_S_ALL: in = true; break;
    case ECI_BT_S_LT: in = rect && k < ka; break;
    case ECI_BT_S_LE: in = rect && k <= ka; break;
    case ECI_BT_S_GT: in = rect && k > ka; break;
    case ECI_BT_S_GE: in = rect && k >= ka; break;
    }
    if (in) out.push_back({p.x, p.y, i});
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ZtIdxTest, EverySearchModeAgreesWithABruteForceFilter) {
  ASSERT_TRUE(create()) << eci_error_msg();
  std::mt19937 rng(1234);
  std::vector<Pt> pts;
  for (uint32_t i = 0; i < 3000; i++) {
    /* Mostly a small square, so that points repeat; some anywhere. */
    Pt p = i % 10 == 0 ? Pt{(uint32_t)rng(), (uint32_t)rng()} : Pt{(uint32_t)(rng() % 200), (uint32_t)(rng() % 200)};
    pts.push_back(p);
    ASSERT_EQ(put(p, i), 0) << eci_error_msg();
  }
  // The reopen further down reads from the file, so the inserts have to reach it first.
  ASSERT_EQ(eci_stm_sync(stm_), 0);

  struct Query {
    Pt a, b;
  };
  // The column at x = 50 is one point wide but its corner codes lie far apart, so the filter has
  // many codes between them to drop.
  std::vector<Query> queries = {{{10, 10}, {20, 20}},
                                {{0, 0}, {199, 199}},
                                {{50, 0}, {50, 199}},
                                {{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
                                {{120, 30}, {60, 90}} /* corners not in order: empty */};
  for (int i = 0; i < 20; i++) {
    // Coordinates up to 219 let some rectangles reach past the dense square, which ends at 199.
    uint32_t x1 = (uint32_t)(rng() % 220), x2 = (uint32_t)(rng() % 220), y1 = (uint32_t)(rng() % 220),
             y2 = (uint32_t)(rng() % 220);
    queries.push_back({{std::min(x1, x2), std::min(y1, y2)}, {std::max(x1, x2), std::max(y1, y2)}});
  }
  // 17 is not a multiple of 10, so this point comes from the dense square. It is stored, so an
  // equal search has at least one hit.
  queries.push_back({pts[17], pts[17]});

  // A failed ASSERT leaves just the lambda, so each call is wrapped in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  auto check_all = [&](eciidx_t *idx, const char *when) {
    for (const Query &q : queries) {
      for (int mode : {0, 2, 3, 4, 5, 6, 7}) {
        const std::vector<Hit> want = brute(pts, mode, q.a, q.b);
        for (int dir : {ECI_BT_FORWARD, ECI_BT_BACKWARD}) {
          std::vector<Hit> got;
          ASSERT_EQ(search(idx, mode, &q.a, mode == 0 ? nullptr : &q.b, dir, &got), 0)
              << when << " mode " << mode << ": " << eci_error_msg();
          /* The cursor hands out codes in order, each code's ids together. */
          std::vector<uint64_t> codes;
          for (const Hit &h : got) {
            uint32_t c[2];
            eci_zorder_encode(h.x, h.y, &c[0], &c[1]);
            codes.push_back((uint64_t)c[0] << 32 | c[1]);
          }
          if (dir == ECI_BT_FORWARD)
            EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end())) << when << " mode " << mode;
          else
            EXPECT_TRUE(std::is_sorted(codes.rbegin(), codes.rend())) << when << " mode " << mode;
          // The delivery order has been checked by now. Sorting by x, y and id puts the hits in
          // the order that brute() returns.
          std::sort(got.begin(), got.end());
          ASSERT_EQ(got, want) << when << " mode " << mode << " dir " << dir << " (" << q.a.x
                               << "," << q.a.y << ")-(" << q.b.x << "," << q.b.y << ")";
        }
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(check_all(idx_, "fresh"));

  /* Reopened from the file. */
  eci_idx_close(idx_);
  idx_ = nullptr;
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  stm_ = store_->stm();
  idx_ = eci_idx_open(stm_, &desc_);
  ASSERT_NE(idx_, nullptr) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(check_all(idx_, "reopened"));

  /* Exported and imported into a second index. */
  eciio_t io;
  memset(&io, 0, sizeof io);
  io.io_drv = ECI_IODRV_FIO;
  const std::string path = dir_.path() + "/zt.exp";
  io.io_fd = eci_io_open_d(ECI_IODRV_FIO, path.c_str(), ECI_IO_O_CREATE);
  ASSERT_GE(io.io_fd, 0);
  ASSERT_EQ(eci_idx_export(idx_, 0, &io), 0) << eci_error_msg();
  // The import goes into an empty index under another number, so whatever check_all finds there
  // must have come from the exported file.
  eciidxdesc_t d2 = zt_desc(6);
  ASSERT_EQ(eci_idx_create(stm_, &d2), 0);
  eciidx_t *copy = eci_idx_open(stm_, &d2);
  ASSERT_NE(copy, nullptr);
  int32_t format = 0;
  ASSERT_EQ(eci_idx_import(copy, 0, &io, 0, &format), 0) << eci_error_msg();
  eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  ASSERT_NO_FATAL_FAILURE(check_all(copy, "imported"));
  // The fixture closes idx_ alone, so the second index is closed here.
  eci_idx_close(copy);
}

TEST_F(ZtIdxTest, DeleteOneRecordAllOfAPointOrByIds) {
  ASSERT_TRUE(create()) << eci_error_msg();
  const Pt a{5, 6}, b{7, 8};
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_EQ(put(a, id), 0);
  // Id 2 is stored under both points, which tells a delete by point and id from a delete by id
  // alone.
  for (uint32_t id : {4u, 2u}) ASSERT_EQ(put(b, id), 0);
  const void *ka[] = {&a, nullptr}, *kb[] = {&b, nullptr};
  const uint32_t two = 2;
  ASSERT_EQ(eci_idx_delete(idx_, 0, ka, &two), 0) << eci_error_msg();
  std::vector<Hit> got;
  ASSERT_EQ(search(idx_, ECI_BT_S_ALL, nullptr, nullptr, ECI_BT_FORWARD, &got), 0);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Hit>{{5, 6, 1}, {5, 6, 3}, {7, 8, 2}, {7, 8, 4}}));

  const uint32_t ids[] = {2};
  // This takes id 2 from whichever point has it, by now just b, as a lost its own above. The
  // delete with a null id then drops 1 and 3 at a, which leaves 4 at b.
  ASSERT_GE(eci_idx_delete_ids(idx_, 0, ids, 1), 0) << eci_error_msg();
  ASSERT_EQ(eci_idx_delete(idx_, 0, ka, nullptr), 0) << eci_error_msg();
  got.clear();
  ASSERT_EQ(search(idx_, ECI_BT_S_ALL, nullptr, nullptr, ECI_BT_FORWARD, &got), 0);
  EXPECT_EQ(got, (std::vector<Hit>{{7, 8, 4}}));
  // Deleting a record that is no longer there is reported as an error and not passed over as done.
  EXPECT_EQ(eci_idx_delete(idx_, 0, kb, &two), -1) << "record already gone";
}

}  // namespace
