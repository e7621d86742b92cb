/*
 * Tests of variable rows: row numbers and sizes for both length sizes,
 * rows inside a page, at the page end and across pages, update in place
 * and by moving, delete with the release of emptied pages, a random
 * workload checked against a model, damaged rows and chains refused,
 * persistence across a close and reopen, drop, empty and the dump.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "eci_mem.h"
#include "eci_page.h"
#include "eci_vrow.h"
#include "stm_test_util.h"

namespace {

constexpr int32_t kGroup = 5;
// The first 16 bytes of a page are its header, so the first row of a page starts at offset 16 and
// a row that is longer than the rest of the area goes on at offset 16 of the next page.
constexpr int32_t kArea = kStmBlk - 16;  // row bytes of a page

// Fills a row with bytes that depend on the seed and the position. i * 7 alone repeats after 256
// bytes; the i >> 8 term moves each block of 256 by one, so a piece read from the wrong offset or
// page does not compare equal by accident.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(seed * 31 + i * 7 + (i >> 8));
  return s;
}

// The space a row takes: a marker byte, the length field and the data, rounded up to the align
// unit. With a 2-byte length 5 bytes of data take 5 + 3 = 8, and 6 take 9, rounded to 16. With a
// 4-byte length 11 take 16 and 12 take 17, rounded to 32.
int32_t occupied(int32_t lsize, size_t len) {
  int32_t align = lsize == 2 ? 8 : 16;
  return (int32_t)((len + lsize + 1 + align - 1) / align * align);
}

// Holds one variable row store at a time. The helpers all work on the descriptor vr_, which the
// calls under test update, so make() has to come first, and a test that loops over cases drops the
// store before it makes the next one.
class VrowTest : public StoreTest {
 protected:

  // A failed ASSERT leaves only this function, not the test that called it, so the test body goes
  // on after a create that failed.
  void make(int32_t lsize) { ASSERT_EQ(eci_vrow_create(stm_, lsize, &vr_), 0) << eci_error_msg(); }

  // Returns the new row number, or 0 after a failure has been recorded. EXPECT is used because an
  // ASSERT cannot stand in a function that returns a value.
  uint32_t insert(const std::string &s) {
    uint32_t r = eci_vrow_insert(stm_, kGroup, &vr_, s.data(), (int32_t)s.size());
    EXPECT_NE(r, 0u) << eci_error_msg();
    return r;
  }

  /* get's result and the row read. */
  std::pair<int, std::string> get(uint32_t rno, uint32_t *next = nullptr) {
    int32_t len = -1;
    int rc = eci_vrow_get(stm_, kGroup, &vr_, rno, getbuf_.data(), (int32_t)getbuf_.size(), &len, next);
    return {rc, rc == 1 ? std::string(getbuf_.data(), (size_t)len) : std::string()};
  }
  /* Room for the longest row, made once: the walks read thousands of rows,
   * and a buffer made and filled for each read cost more than the reads
   * (minutes of the thread sanitizer's checks of every byte written). */
  std::vector<char> getbuf_ = std::vector<char>(120000);

  ecivrowstat_t stat() {
    ecivrowstat_t st{};
    EXPECT_EQ(eci_vrow_stat(stm_, &vr_, &st), 0) << eci_error_msg();
    return st;
  }

  /* Walks the rows by their next row numbers from the first; the rows in
   * use, in order. */
  std::vector<std::pair<uint32_t, std::string>> walk() {
    std::vector<std::pair<uint32_t, std::string>> out;
    // Offset 16 is the first byte behind the page header; with an align of 8 this gives the start
    // block shifted left by 9, plus 2.
    uint32_t rno = eci_vrow_cvt_pos_to_rno(&vr_, (uint32_t)vr_.vr_start, 16, nullptr);
    for (int i = 0; i < 100000; i++) {
      uint32_t next = 0;
      auto [rc, data] = get(rno, &next);
      if (rc == 2) return out;
      if (rc < 0) {
        ADD_FAILURE() << "walk stopped at " << rno << ": " << eci_error_msg();
        return out;
      }
      if (rc == 1) out.emplace_back(rno, data);
      // A row that names itself as its successor would otherwise be read again until the step
      // limit.
      EXPECT_NE(next, rno);
      rno = next;
    }
    ADD_FAILURE() << "walk does not end";
    return out;
  }

  /* Edits a page through the page layer. */
  void edit(uint32_t bno, const std::function<void(uint8_t *)> &fn) {
    void *p;
    ASSERT_EQ(eci_page_get(stm_, bno, kGroup, &p), bno) << eci_error_msg();
    fn((uint8_t *)p);
    ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  }

  // The row count, page count and current position live here and not in a row page, so a plain
  // struct copy is enough to compare states or to carry the store over a reopen.
  ecivrow_t vr_{};
};

/* ---- Geometry --------------------------------------------------------- */

TEST_F(VrowTest, DescriptorAndRowNumbersFollowTheLengthSize) {
  // A row number is the page number shifted left by the separator bit, plus the row's offset
  // divided by the align. 512 slots of 8 bytes and 256 slots of 16 bytes both span 4096 bytes. The
  // first row at offset 16 is therefore slot 2 or slot 1.
  struct Case {
    int32_t lsize, align, sepbit, slot;  // slot: first row's offset / align
  } cases[] = {{2, 8, 9, 2}, {4, 16, 8, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lsize);
    make(c.lsize);
    EXPECT_EQ(vr_.vr_align, c.align);
    EXPECT_EQ(vr_.vr_sepbit, c.sepbit);
    EXPECT_EQ(vr_.vr_lsize, c.lsize);
    EXPECT_EQ((uint16_t)vr_.vr_cpos, 16);
    EXPECT_EQ(vr_.vr_bcnt, 1);
    EXPECT_EQ(vr_.vr_start, vr_.vr_last);
    uint32_t p = (uint32_t)vr_.vr_start;
    uint32_t a = insert("hello");  // 5 bytes: one align unit either way
    uint32_t b = insert("x");
    EXPECT_EQ(a, (p << c.sepbit) + (uint32_t)c.slot);
    EXPECT_EQ(b, a + 1);
    // Both rows take one unit each, so the position ends at 32 for an align of 8 and at 48 for 16.
    EXPECT_EQ((uint16_t)vr_.vr_cpos, 16 + 2 * c.align);
    int32_t rest = -1;
    // A position inside a row is rounded down to its slot, and the bytes beyond the slot's start
    // come back as the rest.
    EXPECT_EQ(eci_vrow_cvt_pos_to_rno(&vr_, p, 16 + c.align + 3, &rest), b);
    EXPECT_EQ(rest, 3);
    EXPECT_EQ(get(a), (std::pair<int, std::string>{1, "hello"}));
    EXPECT_EQ(get(b + 1).first, 2);  // the current position
    ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0) << eci_error_msg();
  }
}

/* ---- Round trips across the size boundaries --------------------------- */

TEST_F(VrowTest, RowsOfEverySizeReadBackInOrder) {
  // The lengths sit on the edges: kArea - 3 and kArea - 5 fill a page exactly, 11 and 12 lie on
  // both sides of a 16-byte unit, and 65525 + 3 = 65528 is the largest padded size of a 2-byte
  // row. The last two 4-byte cases are too long for a 2-byte length. All must stay below the size
  // of getbuf_.
  struct Case {
    int32_t lsize;
    std::vector<size_t> lens;
  } cases[] = {
      {2, {1, 5, 100, (size_t)kArea - 3, 4000, 4100, 3 * kArea, 20000, 65525}},
      {4, {1, 11, 12, (size_t)kArea - 5, 4090, 12000, 70000 - 8, 100000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lsize);
    make(c.lsize);
    std::vector<std::pair<uint32_t, std::string>> want;
    int64_t bytes = 0;
    for (size_t i = 0; i < c.lens.size(); i++) {
      std::string s = pattern(c.lens[i], (uint32_t)i + 1);
      // The rows are all inserted before the first is read, so a later append that damaged an
      // earlier row would show in the loop below.
      want.emplace_back(insert(s), s);
      bytes += occupied(c.lsize, s.size());
    }
    EXPECT_EQ(vr_.vr_rcnt, (int32_t)c.lens.size());
    for (const auto &[rno, s] : want) {
      int32_t len = -1;
      EXPECT_EQ(eci_vrow_get_siz(stm_, kGroup, &vr_, rno, &len), 1);
      EXPECT_EQ(len, (int32_t)s.size());
      EXPECT_EQ(get(rno), (std::pair<int, std::string>{1, s}));
    }
    // The walk by next row numbers meets every row in order.
    EXPECT_EQ(walk(), want);
    ecivrowstat_t st = stat();
    EXPECT_EQ(st.vs_use_rows, (int32_t)c.lens.size());
    EXPECT_EQ(st.vs_use_bytes, bytes);
    EXPECT_EQ(st.vs_free_rows, 0);
    // The total counts every page but the last as full and the last one up to the current
    // position, page headers included. Taking off 16 bytes for each page must leave just the
    // padded rows.
    EXPECT_EQ(st.vs_use_total, (vr_.vr_bcnt - 1) * kStmBlk + (uint16_t)vr_.vr_cpos);
    // Pages hold the row area exactly: no byte between rows is lost.
    EXPECT_EQ(st.vs_use_total - 16 * vr_.vr_bcnt, bytes);
    ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0) << eci_error_msg();
  }
}

// A row of kArea - 3 bytes takes kArea with its marker and length, so no room is left on the page.
// The insert itself then chains the new page: the page count is 2 with only one row stored, and
// the current position is already 16 on the second page.
TEST_F(VrowTest, RowEndingAtThePageEndStartsTheNextAppendOnANewPage) {
  make(2);
  uint32_t first = (uint32_t)vr_.vr_start;
  uint32_t a = insert(pattern(kArea - 3, 1));
  EXPECT_EQ(vr_.vr_bcnt, 2);
  EXPECT_NE((uint32_t)vr_.vr_last, first);
  EXPECT_EQ((uint16_t)vr_.vr_cpos, 16);
  uint32_t next = 0;
  EXPECT_EQ(get(a, &next).first, 1);
  // The next number reported for the last row is the one the following insert hands out, so a
  // reader that waits at the end finds the new row there.
  EXPECT_EQ(next, ((uint32_t)vr_.vr_last << 9) + 2);
  EXPECT_EQ(get(next).first, 2);
  uint32_t b = insert("after");
  EXPECT_EQ(b, next);
}

// Fixes the byte layout in the file. Row a takes offsets 16 to 23 and row b starts at 24; b needs
// kArea + 3 bytes, padded to kArea + 8, of which kArea - 8 fit on the first page and 16 go to the
// second.
TEST_F(VrowTest, PagesAndRowsHaveTheirLayoutOnDisk) {
  make(2);
  uint32_t first = (uint32_t)vr_.vr_start;
  uint32_t a = insert("hello");
  uint32_t b = insert(pattern(kArea, 9));  // from offset 24 into the next page
  uint32_t gone = insert("bye");
  ASSERT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, gone), 0);
  ASSERT_EQ(b, a + 1);
  uint32_t second = (uint32_t)vr_.vr_last;
  // The pages are read from the file below, past the page layer, so they have to be written out
  // first.
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  std::vector<uint8_t> p1 = read_bytes(store_->dat(), (int64_t)first * kStmBlk, kStmBlk);
  std::vector<uint8_t> p2 = read_bytes(store_->dat(), (int64_t)second * kStmBlk, kStmBlk);
  ASSERT_EQ(p1.size(), (size_t)kStmBlk);
  ASSERT_EQ(p2.size(), (size_t)kStmBlk);
  // The header holds the previous page at offset 0, the next page at 4 and the bytes in use at 8;
  // a 0 reference marks either end of the chain.
  EXPECT_EQ(get32(p1.data(), 0), 0u);
  EXPECT_EQ(get32(p1.data(), 4), second);
  EXPECT_EQ(get32(p1.data(), 8), (uint32_t)(kArea));  // every byte behind the header in use
  EXPECT_EQ(get32(p2.data(), 0), first);
  EXPECT_EQ(get32(p2.data(), 4), 0u);
  int32_t tail = occupied(2, kArea) - (kArea - 8);  // the second row's bytes on page 2
  // Only rows in use count here: the deleted row lies on this page too, but its 8 bytes are not
  // part of the sum.
  EXPECT_EQ(get32(p2.data(), 8), (uint32_t)tail);
  const uint8_t row_a[] = {'A', 5, 0, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(memcmp(p1.data() + 16, row_a, sizeof row_a), 0);
  EXPECT_EQ(p1[24], 'A');
  uint16_t blen;
  // The length starts at the odd offset 25, directly behind the marker, so it is copied out rather
  // than read through a pointer.
  memcpy(&blen, p1.data() + 25, 2);
  EXPECT_EQ(blen, kArea);
  std::string b_data = pattern(kArea, 9);
  EXPECT_EQ(memcmp(p1.data() + 27, b_data.data(), kStmBlk - 27), 0);
  // The second page carries no marker or length of its own for a row that goes on: the last 11
  // data bytes follow the header at once, then 5 bytes of padding up to offset 32.
  EXPECT_EQ(memcmp(p2.data() + 16, b_data.data() + (kStmBlk - 27), kArea - (kStmBlk - 27)), 0);
  // padding, then the deleted row: 'D' and the bytes that follow to its end
  int32_t gone_off = 16 + tail;
  EXPECT_EQ(p2[gone_off - 1], 0);
  // The inserted row held 3 bytes, but a delete sets the length to all that follows in its space:
  // 8 - 3 = 5. Walks can thus step over it by the length alone.
  const uint8_t row_d[] = {'D', 5, 0};
  EXPECT_EQ(memcmp(p2.data() + gone_off, row_d, sizeof row_d), 0);
  // Deleting the last row does not move the current position back while the page still holds part
  // of another row.
  EXPECT_EQ((uint16_t)vr_.vr_cpos, gone_off + 8);
}

TEST_F(VrowTest, TooLongAndMissingArgumentsAreRefused) {
  make(2);
  std::string big(65526, 'b');
  char buf[4];
  int32_t len;
  // Results are widened to long so that one table covers both conventions: insert and update fail
  // with 0, the other calls with -1. For the copy of a descriptor a null pointer is turned into 0.
  struct Case {
    const char *what;
    std::function<long()> call;
    long fail;
    int code;
  } cases[] = {
      {"2-byte length overflow", [&] { return (long)eci_vrow_insert(stm_, kGroup, &vr_, big.data(), 65526); }, 0,
       ECI_VROW_E_LONG},
      {"length 0", [&] { return (long)eci_vrow_insert(stm_, kGroup, &vr_, "x", 0); }, 0, ECI_VROW_E_ARG},
      {"no data", [&] { return (long)eci_vrow_insert(stm_, kGroup, &vr_, nullptr, 3); }, 0, ECI_VROW_E_ARG},
      {"no storage", [&] { return (long)eci_vrow_insert(nullptr, kGroup, &vr_, "x", 1); }, 0, ECI_VROW_E_ARG},
      {"no descriptor", [&] { return (long)eci_vrow_insert(stm_, kGroup, nullptr, "x", 1); }, 0, ECI_VROW_E_ARG},
      {"create length size 3", [&] { return (long)eci_vrow_create(stm_, 3, &vr_); }, -1, ECI_VROW_E_ARG},
      {"row 0", [&] { return (long)eci_vrow_delete(stm_, kGroup, &vr_, 0); }, -1, ECI_VROW_E_ARG},
      {"row inside a page header",
       [&] { return (long)eci_vrow_get(stm_, kGroup, &vr_, (uint32_t)vr_.vr_start << 9, buf, 4, &len, nullptr); },
       -1, ECI_VROW_E_ARG},
      {"no buffer", [&] { return (long)eci_vrow_get(stm_, kGroup, &vr_, 1u << 9 | 2, nullptr, 4, &len, nullptr); },
       -1, ECI_VROW_E_ARG},
      {"update too long",
       [&] { return (long)eci_vrow_update(stm_, kGroup, &vr_, ((uint32_t)vr_.vr_start << 9) + 2, big.data(), 65526); },
       0, ECI_VROW_E_LONG},
      {"dup of nothing", [&] { return (long)(eci_vrow_desc_dup(nullptr) != nullptr); }, 0, ECI_VROW_E_ARG},
  };
  // The calls in the table run only in the loop below, so this row exists by then; the case of the
  // update that is too long aims at it, in slot 2 of the start page.
  uint32_t r = insert("abc");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.fail);
    EXPECT_EQ(eci_error_last_code(), c.code);
  }
  EXPECT_EQ(get(r), (std::pair<int, std::string>{1, "abc"}));
  EXPECT_EQ(vr_.vr_rcnt, 1);
  // The longest row a 2-byte length allows.
  EXPECT_NE(insert(std::string(65525, 'm')), 0u);
}

// The 10 bytes take 10 + 5 = 15, padded to 16, and do not fit the 8-byte buffer, so the read fails
// instead of cutting the row short.
TEST_F(VrowTest, SmallBufferIsRefusedAndDeletedRowCopiesNothing) {
  make(4);
  uint32_t r = insert("0123456789");
  insert("keeps the page in use");
  char buf[8];
  memset(buf, '#', sizeof buf);
  int32_t len = -1;
  EXPECT_EQ(eci_vrow_get(stm_, kGroup, &vr_, r, buf, 8, &len, nullptr), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_BUFSIZ);
  ASSERT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, r), 0);
  char big[32];
  memset(big, '#', sizeof big);
  EXPECT_EQ(eci_vrow_get(stm_, kGroup, &vr_, r, big, 32, &len, nullptr), 0);
  EXPECT_EQ(big[0], '#');
  // The size call answers 1 for a deleted row too, unlike the read, which gives 0; a caller cannot
  // tell from it whether the row is still there.
  EXPECT_EQ(eci_vrow_get_siz(stm_, kGroup, &vr_, r, &len), 1);
  EXPECT_EQ(len, 16 - 5);  // a deleted row's length covers the rest of its space
}

/* ---- Update ----------------------------------------------------------- */

TEST_F(VrowTest, UpdateKeepsTheRowNumberUnlessTheRowGrows) {
  // With 3 bytes of overhead and units of 8, lengths 10 and 12 both take 16, so the row stays. 20
  // to 3 goes from 24 to 8 and leaves one deleted piece of 16. 5 to 6 goes from 8 to 16 and has to
  // move. 6000 to 100 goes from 6008 to 104, and the remainder crosses a page end, so it becomes
  // two deleted pieces, one on each page.
  struct Case {
    const char *what;
    size_t before, after;
    bool moves;
    int32_t free_rows;  // deleted pieces left behind
  } cases[] = {
      {"same padded size", 10, 12, false, 0},
      {"shrinks by a unit", 20, 3, false, 1},
      {"grows past its units", 5, 6, true, 1},
      {"spanning row shrinks into one page", 6000, 100, false, 2},
      {"spanning row keeps its size", 6000, 5999, false, 0},
      {"grows across pages", 100, 9000, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make(2);
    uint32_t r = insert(pattern(c.before, 1));
    // A row behind the updated one means growth cannot just run on into free space, and it keeps
    // the last page of a spanning row from being given back, which would change the count of
    // deleted pieces.
    uint32_t tail = insert("tail");
    std::string now = pattern(c.after, 2);
    uint32_t u = eci_vrow_update(stm_, kGroup, &vr_, r, now.data(), (int32_t)now.size());
    ASSERT_NE(u, 0u) << eci_error_msg();
    EXPECT_EQ(u != r, c.moves);
    EXPECT_EQ(get(u), (std::pair<int, std::string>{1, now}));
    if (c.moves) {
      // After a move the old number reads as deleted and does not lead to the new place, so the
      // caller must store the number that update returned.
      EXPECT_EQ(get(r).first, 0);
    }
    EXPECT_EQ(get(tail), (std::pair<int, std::string>{1, "tail"}));
    // An update counts as neither an insert nor a delete, even when it moved the row.
    EXPECT_EQ(vr_.vr_rcnt, 2);
    ecivrowstat_t st = stat();
    EXPECT_EQ(st.vs_use_rows, 2);
    EXPECT_EQ(st.vs_free_rows, c.free_rows);
    EXPECT_EQ(walk().size(), 2u);
    ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0);
  }
}

TEST_F(VrowTest, UpdateAndDeleteOfADeletedRowAreRefused) {
  make(2);
  uint32_t r = insert("gone");
  ASSERT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, r), 0);
  EXPECT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, r), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_MARK);
  EXPECT_EQ(eci_vrow_update(stm_, kGroup, &vr_, r, "back", 4), 0u);
  EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_MARK);
  // The refused second delete must not lower the count again, or it would go below zero.
  EXPECT_EQ(vr_.vr_rcnt, 0);
}

/* ---- Delete and the release of pages ---------------------------------- */

TEST_F(VrowTest, DeletingEveryRowGivesBackAllButTheFirstPage) {
  // The orders release pages from the front, the back and the middle of the chain. Rows of 3000
  // bytes take 3008, so the second one begins on the first page and ends on the next, and a page
  // may only go once no row touches it.
  struct Case {
    const char *what;
    std::vector<size_t> lens;
    std::vector<int> order;  // indexes into lens
  } cases[] = {
      {"forward", {3000, 3000, 3000, 3000, 9000, 50}, {0, 1, 2, 3, 4, 5}},
      {"backward", {3000, 3000, 3000, 3000, 9000, 50}, {5, 4, 3, 2, 1, 0}},
      {"middle first", {5000, 5000, 5000, 100}, {1, 2, 0, 3}},
      {"one spanning row", {20000}, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make(4);
    uint32_t first = (uint32_t)vr_.vr_start;
    std::vector<uint32_t> rnos;
    for (size_t i = 0; i < c.lens.size(); i++) rnos.push_back(insert(pattern(c.lens[i], (uint32_t)i)));
    for (size_t k = 0; k < c.order.size(); k++) {
      ASSERT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, rnos[(size_t)c.order[k]]), 0) << eci_error_msg();
      // What is left still reads back whole.
      for (size_t j = k + 1; j < c.order.size(); j++) {
        size_t i = (size_t)c.order[j];
        EXPECT_EQ(get(rnos[i]), (std::pair<int, std::string>{1, pattern(c.lens[i], (uint32_t)i)}));
      }
      EXPECT_EQ(walk().size(), c.order.size() - k - 1);
    }
    EXPECT_EQ(vr_.vr_rcnt, 0);
    EXPECT_EQ(vr_.vr_bcnt, 1);
    // The start page stays even when it is the first to become empty, so the start block in the
    // descriptor does not change through deletes.
    EXPECT_EQ((uint32_t)vr_.vr_start, first);
    EXPECT_EQ((uint32_t)vr_.vr_last, first);
    EXPECT_EQ((uint16_t)vr_.vr_cpos, 16);
    // The emptied store is filled again from the first row of its page.
    EXPECT_EQ(insert("again"), (first << 8) + 1);
    ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0);
  }
}

/* Random inserts, updates and deletes against a model: every row that
 * should be there reads back, the walk meets exactly those, and the
 * statistics and page count agree. */
TEST_F(VrowTest, RandomWorkloadMatchesAModel) {
  for (int32_t lsize : {2, 4}) {
    SCOPED_TRACE(lsize);
    make(lsize);
    // The fixed seed gives the same sequence of random numbers in each run, so a failure can be
    // repeated.
    std::mt19937 rng(1234 + (uint32_t)lsize);
    std::map<uint32_t, std::string> model;
    std::vector<uint32_t> deleted;  // rows deleted whose space no row took since
    ecivrowmemo_t memo{};
    uint8_t *mbuf = nullptr;
    int32_t mcap = 0;
    // Six in ten lengths are at most 200, three at most 5000 and one at most 15000, so small rows
    // that share a page mix with rows that span several.
    auto some_len = [&] {
      uint32_t k = rng() % 10;
      return k < 6 ? 1 + rng() % 200 : k < 9 ? 1 + rng() % 5000 : 1 + rng() % 15000;
    };
    for (int step = 0; step < 1500; step++) {
      uint32_t op = rng() % 10;
      // About four steps in ten insert, three update and three delete; an empty model always
      // inserts, since there is no row to pick.
      if (model.empty() || op < 4) {
        std::string s = pattern(some_len(), (uint32_t)step);
        uint32_t r = insert(s);
        // A number handed out while another row still has it would mean that two rows overlap.
        ASSERT_EQ(model.count(r), 0u);
        model[r] = s;
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        uint32_t r = it->first;
        if (op < 7) {
          std::string s = pattern(some_len(), (uint32_t)step + 7);
          uint32_t u = eci_vrow_update(stm_, kGroup, &vr_, r, s.data(), (int32_t)s.size());
          ASSERT_NE(u, 0u) << eci_error_msg();
          // The old number goes first, because an update in place returns the same one and the
          // check that the new number is free would fail.
          model.erase(r);
          ASSERT_EQ(model.count(u), 0u);
          model[u] = s;
        } else {
          ASSERT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, r), 0) << eci_error_msg();
          model.erase(r);
          deleted.push_back(r);
        }
      }
      // A number that a new or moved row has taken since is live again and no longer belongs among
      // the deleted ones.
      std::erase_if(deleted, [&](uint32_t r) { return model.count(r) != 0; });
      if (step % 100 == 99 || step == 1499) {
        // The count is compared before the walk, so a wrong row counter is told apart from rows
        // that are lost or changed.
        ASSERT_EQ(vr_.vr_rcnt, (int32_t)model.size());
        std::map<uint32_t, std::string> seen;
        for (auto &[r, s] : walk()) seen[r] = s;
        ASSERT_EQ(seen, model) << "at step " << step;
        // The page copy a reader keeps over the steps (each pass reads every
        // row twice, the second from the copy) and a buffer grown from one
        // byte read what the walk read.
        for (int pass = 0; pass < 2; pass++)
          for (auto &[r, s] : model) {
            for (int again = 0; again < 2; again++) {
              int32_t len = -1;
              ASSERT_EQ(eci_vrow_get_memo(stm_, kGroup, &vr_, r, &memo, &mbuf, &mcap, &len), 1) << eci_error_msg();
              ASSERT_EQ(std::string((const char *)mbuf, (size_t)len), s) << "row " << r << " at step " << step;
            }
            // The buffer is passed by address with its capacity, so the call can put a larger one
            // in its place. It therefore comes from the eci_g_memdrv allocator, and the pointer
            // left after the call is the one to free.
            uint8_t *gbuf = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(1));
            int32_t gcap = 1, glen = -1;
            ASSERT_EQ(eci_vrow_get_grow(stm_, kGroup, &vr_, r, &gbuf, &gcap, &glen), 1) << eci_error_msg();
            EXPECT_EQ(std::string((const char *)gbuf, (size_t)glen), s);
            eci_g_memdrv.mem_free(gbuf);
          }
        // Deleted rows (perhaps on pages given back since): the answer of the plain read.
        for (uint32_t r : deleted) {
          int32_t len = -1;
          // Only the result codes are compared, since what the plain read answers depends on what
          // became of the page.
          EXPECT_EQ(eci_vrow_get_memo(stm_, kGroup, &vr_, r, &memo, &mbuf, &mcap, &len), get(r).first) << "row " << r;
        }
        ecivrowstat_t st = stat();
        int64_t bytes = 0;
        for (auto &[r, s] : model) bytes += occupied(lsize, s.size());
        EXPECT_EQ(st.vs_use_rows, (int32_t)model.size());
        EXPECT_EQ(st.vs_use_bytes, bytes);
        // Rows, deleted or not, cover every page up to the current position.
        EXPECT_EQ(st.vs_use_total - 16 * vr_.vr_bcnt, st.vs_use_bytes + st.vs_free_bytes);
      }
    }
    eci_vrow_memo_free(&memo);
    eci_g_memdrv.mem_free(mbuf);
    for (auto &[r, s] : model) ASSERT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, r), 0) << eci_error_msg();
    EXPECT_EQ(vr_.vr_rcnt, 0);
    ecivrowstat_t st = stat();
    EXPECT_EQ(st.vs_use_rows, 0);
    ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0);
  }
}

/* A reader's page copy (eci_vrow_get_memo) never shows a page as it was:
 * each change between two reads of one page is seen by the second. */
TEST_F(VrowTest, PageCopyOfAReaderFollowsEveryChange) {
  struct Case {
    const char *what;
    // Changes the store after the copy of the first page was taken; the row to read then and what it must hold
    // (rc 0: deleted).
    std::function<std::pair<uint32_t, std::string>(const std::vector<uint32_t> &rows)> change;
    int rc;
  } cases[] = {
      {"row rewritten in place",
       [&](const std::vector<uint32_t> &rows) {
         // The 9 bytes need only 16 of the 48, so the row is rewritten in place and keeps its
         // number; a stale copy would still show the old pattern under it.
         EXPECT_EQ(eci_vrow_update(stm_, kGroup, &vr_, rows[1], "rewritten", 9), rows[1]) << eci_error_msg();
         return std::make_pair(rows[1], std::string("rewritten"));
       },
       1},
      {"row deleted",
       [&](const std::vector<uint32_t> &rows) {
         EXPECT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, rows[2]), 0) << eci_error_msg();
         return std::make_pair(rows[2], std::string());
       },
       0},
      {"row appended to the copied page",
       [&](const std::vector<uint32_t> &) {
         const std::string s = pattern(40, 99);
         return std::make_pair(insert(s), s);
       },
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make(2);
    std::vector<uint32_t> rows;
    for (uint32_t k = 0; k < 4; k++) rows.push_back(insert(pattern(40, k)));
    ecivrowmemo_t memo{};
    uint8_t *buf = nullptr;
    int32_t cap = 0, len = -1;
    // Twice over: the second pass reads from the copy.
    for (int pass = 0; pass < 2; pass++)
      for (uint32_t k = 0; k < 4; k++) {
        ASSERT_EQ(eci_vrow_get_memo(stm_, kGroup, &vr_, rows[k], &memo, &buf, &cap, &len), 1) << eci_error_msg();
        EXPECT_EQ(std::string((const char *)buf, (size_t)len), pattern(40, k));
      }
    // Without this check the test would also pass if no copy were ever kept, because plain reads
    // see each change anyway.
    ASSERT_EQ(memo.vm_bno, rows[0] >> vr_.vr_sepbit) << "no copy taken";
    const auto [rno, want] = c.change(rows);
    EXPECT_EQ(eci_vrow_get_memo(stm_, kGroup, &vr_, rno, &memo, &buf, &cap, &len), c.rc) << eci_error_msg();
    if (c.rc == 1) {
      EXPECT_EQ(std::string((const char *)buf, (size_t)len), want);
    }
    eci_vrow_memo_free(&memo);
    eci_g_memdrv.mem_free(buf);
    ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0);
  }
}

/* ---- Damage ----------------------------------------------------------- */

TEST_F(VrowTest, DamagedRowHeaderIsRefused) {
  // The length follows the marker with its low byte first, so 0x7F in byte 2 turns the length 7
  // into 0x7F07 = 32519, far more than the single page of this store holds.
  struct Case {
    const char *what;
    int at;        // byte of the row header to change
    uint8_t value;
  } cases[] = {
      {"marker", 0, 'Z'},
      {"marker zero", 0, 0},
      {"length runs past the store", 2, 0x7F},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make(2);
    uint32_t r = insert("payload");
    uint32_t bno = r >> 9;
    // Turns the row number back into a byte offset: slot 2 times 8 is 16.
    int32_t off = (int32_t)(r & 511) * 8;
    edit(bno, [&](uint8_t *p) { p[off + c.at] = c.value; });
    int32_t len;
    EXPECT_EQ(get(r).first, -1);
    EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_MARK);
    EXPECT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, r), -1);
    EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_MARK);
    EXPECT_EQ(eci_vrow_update(stm_, kGroup, &vr_, r, "x", 1), 0u);
    EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_MARK);
    // Only a bad marker is expected to fail the size call; for the damaged length the test sets no
    // expectation.
    if (c.at == 0) {
      EXPECT_EQ(eci_vrow_get_siz(stm_, kGroup, &vr_, r, &len), -1);
      EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_MARK);
    }
    ecivrowstat_t st;
    EXPECT_EQ(eci_vrow_stat(stm_, &vr_, &st), -1);
    EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_MARK);
    EXPECT_EQ(vr_.vr_rcnt, 1);
    // The drop has to succeed although the row on the page is still damaged.
    ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0);
  }
}

TEST_F(VrowTest, BrokenChainIsRefusedWithoutChangingAnything) {
  make(2);
  // 10000 + 3 bytes are padded to 10008, more than two page areas, so the row depends on the
  // reference that is cut next.
  uint32_t r = insert(pattern(10000, 3));  // three pages
  uint32_t first = (uint32_t)vr_.vr_start;
  edit(first, [](uint8_t *p) { put32(p, 4, 0); });  // the next reference lost
  EXPECT_EQ(get(r).first, -1);
  EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_CHAIN);
  // The delete has to find the break before it touches the descriptor; a row count or page count
  // lowered halfway would no longer match the pages.
  ecivrow_t before = vr_;
  EXPECT_EQ(eci_vrow_delete(stm_, kGroup, &vr_, r), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_CHAIN);
  EXPECT_EQ(memcmp(&before, &vr_, sizeof vr_), 0);
  ecivrowstat_t st;
  EXPECT_EQ(eci_vrow_stat(stm_, &vr_, &st), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_CHAIN);
}

TEST_F(VrowTest, DamagedDescriptorIsRefused) {
  make(2);
  insert("row");
  // The fields must agree with each other, not just be plausible one by one: an align of 16 is
  // right for a 4-byte length but is refused here with a 2-byte one. Position 21 is inside the
  // page but not a multiple of 8.
  struct Case {
    const char *what;
    std::function<void(ecivrow_t &)> damage;
  } cases[] = {
      {"length size", [](ecivrow_t &v) { v.vr_lsize = 3; }},
      {"align size", [](ecivrow_t &v) { v.vr_align = 16; }},
      {"separator bit", [](ecivrow_t &v) { v.vr_sepbit = 12; }},
      {"current position past the page", [](ecivrow_t &v) { v.vr_cpos = (int16_t)kStmBlk; }},
      {"current position off the grid", [](ecivrow_t &v) { v.vr_cpos = 21; }},
      {"no start block", [](ecivrow_t &v) { v.vr_start = 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so one case cannot hide behind the damage of the one before.
    ecivrow_t bad = vr_;
    c.damage(bad);
    EXPECT_EQ(eci_vrow_insert(stm_, kGroup, &bad, "x", 1), 0u);
    EXPECT_EQ(eci_error_last_code(), ECI_VROW_E_ARG);
  }
}

/* ---- Persistence, drop, empty, dump ----------------------------------- */

TEST_F(VrowTest, RowsSurviveCloseAndReopen) {
  // 4077 + 3 fills a page area, 12000 spans pages, and the row of 300 is shortened in place before
  // the close, so each kind of row is read back from the file.
  std::vector<size_t> lens = {7, 4077, 300, 12000, 1};
  std::vector<uint32_t> rnos;
  ASSERT_EQ(run_txn(stm_, [&] {
              if (eci_vrow_create(stm_, 2, &vr_) != 0) return false;
              for (size_t i = 0; i < lens.size(); i++) rnos.push_back(insert(pattern(lens[i], (uint32_t)i)));
              uint32_t u = eci_vrow_update(stm_, kGroup, &vr_, rnos[2], "short", 5);
              return u == rnos[2] && eci_vrow_delete(stm_, kGroup, &vr_, rnos[4]) == 0;
            }),
            0)
      << eci_error_msg();
  ecivrow_t kept = vr_;  // what the owner keeps in its header page
  ASSERT_EQ(store_->close(), 0);
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  // The handle from before the close is no longer valid, so it is fetched again before anything is
  // read.
  stm_ = store_->stm();
  ASSERT_TRUE(open_read(stm_));
  vr_ = kept;
  EXPECT_EQ(get(rnos[0]), (std::pair<int, std::string>{1, pattern(7, 0)}));
  EXPECT_EQ(get(rnos[1]), (std::pair<int, std::string>{1, pattern(4077, 1)}));
  EXPECT_EQ(get(rnos[2]), (std::pair<int, std::string>{1, "short"}));
  EXPECT_EQ(get(rnos[3]), (std::pair<int, std::string>{1, pattern(12000, 3)}));
  // The deleted row shares its page with the end of the 12000-byte row, so the page is still there
  // and the number still reads as deleted.
  EXPECT_EQ(get(rnos[4]).first, 0);
  EXPECT_EQ(walk().size(), 4u);
  EXPECT_EQ(stat().vs_use_rows, 4);
}

TEST_F(VrowTest, DropGivesThePagesBackAndEmptyStartsAfresh) {
  make(4);
  insert(pattern(9000, 1));  // three pages
  ASSERT_EQ(vr_.vr_bcnt, 3);
  uint32_t start = (uint32_t)vr_.vr_start;
  // Emptying keeps the length size but leaves one page, whose first slot is the current position;
  // the start block is read again from the descriptor afterwards. A drop, by contrast, clears the
  // start block and the page count.
  ASSERT_EQ(eci_vrow_empty(stm_, kGroup, &vr_), 0) << eci_error_msg();
  EXPECT_EQ(vr_.vr_lsize, 4);
  EXPECT_EQ(vr_.vr_bcnt, 1);
  EXPECT_EQ(vr_.vr_rcnt, 0);
  EXPECT_EQ((uint16_t)vr_.vr_cpos, 16);
  EXPECT_EQ(get(((uint32_t)vr_.vr_start << 8) + 1).first, 2);
  ASSERT_EQ(eci_vrow_drop(stm_, kGroup, &vr_), 0);
  EXPECT_EQ(vr_.vr_start, 0);
  EXPECT_EQ(vr_.vr_bcnt, 0);
  // The freed pages are handed out again.
  void *p;
  uint32_t again = eci_page_new(stm_, 0, &p);
  ASSERT_NE(again, 0u);
  eci_page_release(stm_, p);
  EXPECT_LE(again, start + 3);
}

TEST_F(VrowTest, DebugDumpAndDescriptorCopy) {
  make(2);
  insert("a");
  std::string text(2048, '\0');
  eci_vrow_debug(&vr_, 1, 0, "vr", text.data(), (int)text.size());
  // The start block is matched without its number, which depends on the page the store handed out.
  // The position 24 is the header of 16 plus one unit of 8 for the row "a".
  const char *const lines[] = {
      "vr", "-- Variable row : --", " Row count                    : 1", " Use block count              : 1",
      " Start block                  : ", " Current position             : 24",
      " Align size                   : 8", " Length size                  : 2", " Separator bit                : 9",
  };
  EXPECT_TRUE(lines_in_order(text.c_str(), lines));
  std::string brief(512, '\0');
  // With the two flags the other way round the dump is the short form, which keeps the row count
  // but leaves out the page count; a null title is accepted.
  eci_vrow_debug(&vr_, 0, 1, nullptr, brief.data(), (int)brief.size());
  EXPECT_NE(brief.find(" Row count                    : 1"), std::string::npos);
  EXPECT_EQ(brief.find("Use block count"), std::string::npos);
  ecivrow_t *dup = eci_vrow_desc_dup(&vr_);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(memcmp(dup, &vr_, sizeof vr_), 0);
  eci_vrow_desc_free(dup);
}

}  // namespace
