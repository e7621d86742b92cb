/*
 * Tests of the full-text indexes: the n-gram entries and positions kind 1
 * writes, a small corpus searched by phrase, prefix and column as a table
 * of (query -> record ids) in both kinds (kind 6 over posting lists built
 * from the same texts), again after a reopen and an export and import;
 * the refusals of both kinds, positions too large for their width, damaged
 * posting lists and interrupts.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "eci_ft.h"
#include "eci_mt.h"
#include "eci_str.h"
#include "error_test_util.h"
#include "ft_test_util.h"
#include "stm_test_util.h"

namespace {

using Ids = std::vector<uint32_t>;

// Builds a kind 1 descriptor: the position width goes into id_worda, the column count into
// id_wordb, and record ids are 4 bytes. Everything else stays zero, id_root included, until create
// fills it in. idxno also forms the name, so 7 gives ft7, and it is the number the fixture files
// the descriptor under.
eciidxdesc_t ft_desc(uint32_t idxno, int cols, int poswidth = 2) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = ECIIDX_KIND_FT;
  d.id_worda = (uint16_t)poswidth;
  d.id_wordb = (uint16_t)cols;
  d.id_ridsize = 4;
  d.id_keytype = ECIDT_TEXT;
  d.id_rlkind = 1;
  d.id_idxno = idxno;
  snprintf(d.id_name, sizeof d.id_name, "ft%u", idxno);
  return d;
}

// The kind 6 counterpart of ft_desc. Here the position width sits in the third id_kparm instead of
// id_worda, and no column count is taken.
eciidxdesc_t ft2_desc(uint32_t idxno, int poswidth = 2) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = ECIIDX_KIND_FT2;
  d.id_worda = 1;
  d.id_subkind = ECI_MT_MODE_MIXED;
  d.id_split = 100;
  d.id_keytype = ECIDT_VARCHAR;
  d.id_keysize = 12;
  d.id_kparm[0] = 2;
  d.id_kparm[1] = 4;
  d.id_kparm[2] = (uint32_t)poswidth;
  d.id_idxno = idxno;
  snprintf(d.id_name, sizeof d.id_name, "ftb%u", idxno);
  return d;
}

/* The corpus's queries (n-gram length 2). */
const std::map<uint32_t, std::string> &kTexts = ft_corpus();

// want is compared as an ordered vector, so its ids must be listed ascending, the order of a
// forward search. An empty list stands for a search that succeeds without a match, which differs
// from the {0xFFFFFFFF} of a failed one.
struct Query {
  const char *text;
  Ids want;
};
// A phrase narrows the ids of its words: quick is in 1 and 2, brown in 1 and 3, quick brown in 1
// alone. Texts of one character are shorter than the n-gram length of 2 and work as prefixes. kb
// finds nothing although record 1 holds quick brown, so the blank between the words counts as a
// character.
const Query kQueries[] = {
    {"quick", {1, 2}},        {"brown", {1, 3}},      {"fox", {1, 4}},
    {"quick brown", {1}},     {"brown fox", {1}},     {"own b", {3}},
    {"q", {1, 2}},            {"x", {1, 4}},          {"a", {3, 4}},
    {"zebra", {}},            {"thinking", {2}},      {"bcd", {}},
    {"fox and a h", {4}},     {"kb", {}},             {"nd", {4}},
};

// Owns the index handles a test opens through make and reopen_index, and remembers the descriptors
// by index number so that an index can be opened again after the store was closed.
class FtIdxTest : public StoreTest {
 protected:
  void TearDown() override {
    // The handles were opened on the store's stm_, so they are closed before the base class takes
    // the store down.
    for (eciidx_t *i : open_) eci_idx_close(i);
    open_.clear();
    StoreTest::TearDown();
  }
  // Returns null when either create or open fails; callers assert on it. The handle belongs to the
  // fixture, so tests must not close it themselves.
  eciidx_t *make(eciidxdesc_t d) {
    if (eci_idx_create(stm_, &d) != 0) return nullptr;
    // Saved after create, because create writes the root page into d. reopen_index could not find
    // the header page with the descriptor as the caller passed it.
    descs_[d.id_idxno] = d;
    eciidx_t *i = eci_idx_open(stm_, &d);
    if (i != nullptr) open_.push_back(i);
    return i;
  }
  int put(eciidx_t *idx, uint32_t did, std::vector<std::string> texts) {
    std::vector<const void *> keys;
    // The loop variable must be a reference: the pointers have to stay valid until the insert
    // below, and those of a per-iteration copy would dangle. The closing null tells the index how
    // many texts were given.
    for (auto &t : texts) keys.push_back(t.c_str());
    keys.push_back(nullptr);
    return eci_idx_insert(idx, 0, keys.data(), &did, 4);
  }
  /* The record ids of a search, or {0xFFFFFFFF} when it fails. */
  Ids search(eciidx_t *idx, const char *text, std::vector<int16_t> cols = {}, int mode = 1,
             int dir = 0) {
    // Runs one complete search on a cursor of its own. The cursor is closed on the failing path
    // too, so a refused search leaves nothing behind for the next one.
    eciidxcur_t *c = eci_idx_cur_prepare(idx, 0);
    if (c == nullptr) return {0xFFFFFFFFu};
    const void *k[] = {text, nullptr};
    std::vector<int16_t> opts = cols;
    // The column list ends with -1. With no columns given a null pointer is passed instead, which
    // searches all of them.
    opts.push_back(-1);
    Ids out;
    if (eci_idx_cur_open(c, mode, k, nullptr, cols.empty() ? nullptr : opts.data()) != 0) {
      out = {0xFFFFFFFFu};
    } else {
      // A backward walk is positioned first and only then given its direction; the corpus test
      // expects exactly the reversed id list from it.
      if (dir == 1) eci_idx_cur_fetch_offset(c, 3);
      eci_idx_cur_setdir(c, dir);
      // One fetch makes the whole result current, and getdid then hands out its ids one at a time
      // until it returns something other than 1.
      if (eci_idx_cur_fetch(c) == 1) {
        void *did;
        int32_t len;
        while (eci_idx_cur_getdid(c, &did, &len) == 1) {
          uint32_t v;
          memcpy(&v, did, 4);
          out.push_back(v);
        }
      }
    }
    eci_idx_cur_close(c);
    return out;
  }
  void reopen() {
    // The sync comes first because the store is opened again from its files. An ASSERT only leaves
    // this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
    for (eciidx_t *i : open_) eci_idx_close(i);
    open_.clear();
    ASSERT_TRUE(store_->open()) << eci_error_msg();
    // Opening gives the store a new stm. Index pointers a test took before this call are closed by
    // now and must be fetched again with reopen_index.
    stm_ = store_->stm();
  }
  eciidx_t *reopen_index(uint32_t idxno) {
    // idxno must have gone through make before: for an unknown number the map would supply an
    // all-zero descriptor.
    eciidx_t *i = eci_idx_open(stm_, &descs_[idxno]);
    if (i != nullptr) open_.push_back(i);
    return i;
  }
  std::map<uint32_t, eciidxdesc_t> descs_;
  std::vector<eciidx_t *> open_;
};

/* Every (n-gram, did, position) of a kind-1 index, through its B-tree. */
std::vector<std::tuple<std::string, uint32_t, uint32_t>> entries(eciidx_t *idx) {
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> out;
  // Looks below the driver, at the state of level 0, to reach the B-tree that holds the n-grams.
  ecift_t *ft = static_cast<ecift_t *>(idx->ix_level[0]);
  ecibtcur_t *c = eci_bt_cur_prepare(ft->ft_hb.hb_bt);
  eci_bt_cur_open(c, ECI_BT_S_ALL, nullptr, nullptr);
  eci_bt_cur_setdir(c, ECI_BT_FORWARD);
  while (eci_bt_cur_fetch(c) == 1) {
    char key[64];
    eci_bt_cur_getkey(c, key, sizeof key, 1);
    void *rid;
    int32_t len;
    // One fetch stands on one n-gram, and the inner loop takes that n-gram's record ids, one for
    // each place it occurs.
    while (eci_bt_cur_getdid(c, &rid, &len) == 1) {
      uint32_t did = 0, pos = 0;
      memcpy(&did, rid, 4);
      // A record id is the 4-byte did followed by the position, whose width is what remains of
      // len. With width 2, len is 6 and two bytes land in the zeroed pos, which reads correctly on
      // a little-endian machine.
      memcpy(&pos, (uint8_t *)rid + 4, (size_t)len - 4);
      out.emplace_back(key, did, pos);
    }
  }
  eci_bt_cur_close(c);
  // The B-tree delivers n-grams in key order. Sorting by position restores text order, in which
  // the expected lists are written; within one record no two entries share a position, so the
  // order is definite.
  std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return std::get<2>(a) < std::get<2>(b); });
  return out;
}

// Checks the stored form of the entries themselves, since searches could agree with each other
// while the numbering was off.
TEST_F(FtIdxTest, EntriesCarryNumberedPositionsAndTheColumn) {
  using E = std::tuple<std::string, uint32_t, uint32_t>;
  struct Case {
    int cols;
    std::vector<std::string> texts;
    std::vector<E> want;
  };
  // One column stores the plain character number from 1. Several store number * 16 + column, and
  // the next column starts two numbers beyond the end of the one before: ab takes 1 and 2, cd
  // starts at 5, giving 5 * 16 + 1 = 81. An empty column still moves the start: x is 1, the empty
  // text would start at 4, yz starts at 6. A final lone character gets an entry of its own.
  const Case cases[] = {
      {1, {"abcd"}, {E{"ab", 9, 1}, E{"bc", 9, 2}, E{"cd", 9, 3}, E{"d", 9, 4}}},
      {2, {"ab", "cd"}, {E{"ab", 9, 16}, E{"b", 9, 32}, E{"cd", 9, 81}, E{"d", 9, 97}}},
      {3, {"x", "", "yz"}, {E{"x", 9, 16}, E{"yz", 9, 6 * 16 + 2}, E{"z", 9, 7 * 16 + 2}}},
  };
  uint32_t no = 20;
  for (const Case &c : cases) {
    eciidx_t *idx = make(ft_desc(no++, c.cols));
    ASSERT_NE(idx, nullptr) << eci_error_msg();
    ASSERT_EQ(put(idx, 9, c.texts), 0) << eci_error_msg();
    EXPECT_EQ(entries(idx), c.want) << c.cols;
    /* Delete with the same texts takes every entry away. */
    const void *keys[4] = {};
    // At most three texts go into four zeroed slots, so a terminating null always remains.
    for (size_t i = 0; i < c.texts.size(); i++) keys[i] = c.texts[i].c_str();
    const uint32_t did = 9;
    ASSERT_EQ(eci_idx_delete(idx, 0, keys, &did), 0) << eci_error_msg();
    EXPECT_TRUE(entries(idx).empty());
  }
}

TEST_F(FtIdxTest, HeaderTakesItsSettingsClamped) {
  struct Case {
    const char *extra;
    uint16_t ngram, group, ovfl;
  };
  // A setting outside its range gives the default, not the nearest limit: a group of 17 becomes 8
  // although 16 is accepted, and an overflow of 7 becomes 32 although 8 is accepted.
  const Case cases[] = {
      {"FTIO_NGRAM=5;FTIO_MASTER=1;FTIO_OVFL=40;", 2, 8, 32},
      {"FTIO_NGRAM=3;FTIO_MASTER=16;FTIO_OVFL=8;", 3, 16, 8},
      {"FTIO_NGRAM=0;FTIO_MASTER=17;FTIO_OVFL=7;", 2, 8, 32},
  };
  int n = 0;
  for (const Case &c : cases) {
    // The settings are handed to a store when it is built, so each case gets a store in a
    // directory of its own.
    const std::string sub = dir_.path() + "/h" + std::to_string(n++);
    std::filesystem::create_directories(sub);
    Store s(sub, c.extra);
    ASSERT_TRUE(s.create()) << eci_error_msg();
    // Zero columns on purpose: create must correct the caller's descriptor to one, not just its
    // own header.
    eciidxdesc_t d = ft_desc(3, 0, 4);
    ASSERT_EQ(eci_idx_create(s.stm(), &d), 0) << eci_error_msg();
    EXPECT_EQ(d.id_wordb, 1) << "no columns means one";
    EXPECT_EQ(d.id_keycols, 1);
    void *p;
    ASSERT_EQ(eci_page_get(s.stm(), d.id_root, 3, &p), d.id_root);
    ecifthdr_t h;
    // The header is copied out before the release, after which the page's memory must not be read.
    memcpy(&h, p, sizeof h);
    eci_page_release(s.stm(), p);
    EXPECT_EQ(h.fh_magic, ECI_FT_MAGIC);
    EXPECT_EQ(h.fh_ngram, c.ngram) << c.extra;
    EXPECT_EQ(h.fh_group, c.group) << c.extra;
    EXPECT_EQ(h.fh_ovfl, c.ovfl) << c.extra;
    EXPECT_EQ(h.fh_poswidth, 4);
    // 8 is the 4-byte did plus the 4-byte position of this descriptor.
    EXPECT_EQ(h.fh_btdesc.id_ridsize, 8);
    EXPECT_EQ(h.fh_btdesc.id_ridtype, 4);
    EXPECT_EQ(h.fh_btdesc.id_keytype, ECIDT_VARCHAR);
    EXPECT_EQ(h.fh_btdesc.id_keysize, 32);
  }
}

TEST_F(FtIdxTest, RefusalsOfKind1) {
  struct Create {
    eciidxdesc_t d;
    int code;
  };
  // Width 3 is refused, and so is a 17th column: in number * 16 + column only the values 0 to 15
  // are left for the column.
  eciidxdesc_t kt = ft_desc(4, 1), pw = ft_desc(4, 1, 3), cols = ft_desc(4, 17);
  kt.id_keytype = ECIDT_VARCHAR;
  for (const Create &c : {Create{kt, ECI_FT_E_KEYTYPE}, Create{pw, ECI_FT_E_POSWIDTH},
                          Create{cols, ECI_FT_E_COLUMNS}}) {
    // create takes a descriptor it may write to, while the loop's elements are const.
    eciidxdesc_t d = c.d;
    EXPECT_EQ(eci_idx_create(stm_, &d), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  eciidx_t *idx = make(ft_desc(5, 3));
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  // Two texts for three columns: the count must match exactly, and a missing text is not taken as
  // empty.
  EXPECT_EQ(put(idx, 1, {"a", "b"}), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_TEXTS);
  const void *none[] = {nullptr};
  EXPECT_EQ(eci_idx_insert(idx, 0, none, "x", 4), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_TEXTS);
  const void *three[] = {"a", "b", "c", nullptr};
  // The number of texts is right here, so the refusal comes from the null did.
  EXPECT_EQ(eci_idx_delete(idx, 0, three, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_UNSUPPORTED);
  EXPECT_EQ(eci_idx_update(idx, 0, three, "x", 4), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_UNSUPPORTED);

  /* A page without the magic is no header. */
  eciidxdesc_t d = descs_[5];
  void *p;
  ASSERT_EQ(eci_page_get(stm_, d.id_root, 5, &p), d.id_root);
  // Flipping one bit of the first byte changes fh_magic. The page is written back so that the
  // second open reads the altered header.
  static_cast<uint8_t *>(p)[0] ^= 1;
  ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  EXPECT_EQ(eci_idx_open(stm_, &d), nullptr);
  EXPECT_EQ(last_code(), ECI_FT_E_MAGIC);
}

// For two columns of width 2 the last 'a' of 4094 has position 4094 * 16 = 65504, which fits,
// while character 4096 would need 65536. With one column the character number itself is the limit,
// so 65535 characters pass and 65536 do not.
TEST_F(FtIdxTest, PositionsTheirWidthCannotHoldAreRefused) {
  struct Case {
    int cols, width;
    size_t ok_len, bad_len; /* characters in column 0 */
  };
  /* One column: positions up to the width's top; several: number * 16 +
   * column must fit as well. */
  const Case cases[] = {{1, 2, 65535, 65536}, {2, 2, 4094, 4096}};
  uint32_t no = 30;
  for (const Case &c : cases) {
    eciidx_t *idx = make(ft_desc(no++, c.cols, c.width));
    ASSERT_NE(idx, nullptr) << eci_error_msg();
    std::vector<std::string> ok(c.cols, "z"), bad(c.cols, "z");
    ok[0] = std::string(c.ok_len, 'a');
    bad[0] = std::string(c.bad_len, 'b');
    // After 4094 characters column 1 would start at number 4097, and 4097 * 16 is beyond 65535.
    // Only an empty second text keeps this record within the width.
    if (c.cols > 1) ok[1] = "";
    EXPECT_EQ(put(idx, 1, ok), 0) << eci_error_msg();
    EXPECT_EQ(put(idx, 2, bad), -1) << c.cols;
    EXPECT_EQ(last_code(), ECI_FT_E_POSITION);
  }
}

TEST_F(FtIdxTest, InterruptedSearchFailsAndLeavesNoList) {
  eciidx_t *idx = make(ft_desc(6, 1));
  ASSERT_NE(idx, nullptr);
  ASSERT_EQ(put(idx, 1, {"interrupt me"}), 0);
  eciidxcur_t *c = eci_idx_cur_prepare(idx, 0);
  ASSERT_NE(c, nullptr);
  // The interrupt is requested before the search starts, and the open that follows must notice it.
  ASSERT_EQ(eci_idx_cur_intr(c), 0);
  const void *k[] = {"rupt", nullptr};
  EXPECT_EQ(eci_idx_cur_open(c, 1, k, nullptr, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_INTR);
  // Starts at -1 so that the 0 checked below has to come from the call.
  int64_t n = -1;
  EXPECT_EQ(eci_idx_cur_getcnt(c, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(eci_idx_cur_fetch(c), 0);
  eci_idx_cur_close(c);
}

/* ---- Kind 6: posting lists written from the same texts ------------------- */

int put_value(eciidx_t *idx, const std::string &key, const std::vector<uint8_t> &v) {
  // In kind 6 the value inserted under an n-gram is its whole posting list, where kind 1 would
  // take a record id.
  const void *keys[] = {key.c_str(), nullptr};
  return eci_idx_insert(idx, 0, keys, v.data(), (int32_t)v.size());
}

TEST_F(FtIdxTest, CorpusSearchedByPhraseAndPrefixInBothKinds) {
  eciidx_t *ft = make(ft_desc(7, 1));
  eciidx_t *ft2 = make(ft2_desc(8));
  ASSERT_NE(ft, nullptr) << eci_error_msg();
  ASSERT_NE(ft2, nullptr) << eci_error_msg();
  // Kind 1 is filled record by record and cuts the n-grams itself; kind 6 below is filled n-gram
  // by n-gram with lists prepared beforehand.
  for (const auto &[did, text] : kTexts) ASSERT_EQ(put(ft, did, {text}), 0) << eci_error_msg();
  for (const auto &[key, v] : ft_postings(kTexts)) ASSERT_EQ(put_value(ft2, key, v), 0) << eci_error_msg();

  auto check = [&](eciidx_t *a, eciidx_t *b, const char *when) {
    for (const Query &q : kQueries) {
      EXPECT_EQ(search(a, q.text), q.want) << when << " kind 1: " << q.text;
      EXPECT_EQ(search(b, q.text), q.want) << when << " kind 6: " << q.text;
      Ids back = q.want;
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(search(a, q.text, {}, 1, 1), back) << when << " backward: " << q.text;
    }
    // Mode 3 with an empty text asks for every record. Only kind 1 is asked, as kind 6 refuses it.
    EXPECT_EQ(search(a, "", {}, 3), (Ids{1, 2, 3, 4})) << when << " all records";
  };
  check(ft, ft2, "fresh");
  ASSERT_NO_FATAL_FAILURE(reopen());
  ft = reopen_index(7);
  ft2 = reopen_index(8);
  ASSERT_NE(ft, nullptr) << eci_error_msg();
  ASSERT_NE(ft2, nullptr) << eci_error_msg();
  check(ft, ft2, "reopened");

  /* Exported and imported into fresh indexes of both kinds. */
  eciidx_t *copies[2] = {make(ft_desc(17, 1)), make(ft2_desc(18))};
  eciidx_t *from[2] = {ft, ft2};
  for (int i = 0; i < 2; i++) {
    ASSERT_NE(copies[i], nullptr) << eci_error_msg();
    const std::string path = dir_.path() + "/ft" + std::to_string(i) + ".exp";
    eciio_t io;
    memset(&io, 0, sizeof io);
    io.io_drv = ECI_IODRV_FIO;
    io.io_fd = eci_io_open_d(ECI_IODRV_FIO, path.c_str(), ECI_IO_O_CREATE);
    ASSERT_GE(io.io_fd, 0);
    ASSERT_EQ(eci_idx_export(from[i], 0, &io), 0) << eci_error_msg();
    int32_t format = 0;
    // Import is told to start at offset 0, so the same open file serves although export has just
    // written to it.
    ASSERT_EQ(eci_idx_import(copies[i], 0, &io, 0, &format), 0) << eci_error_msg();
    eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  }
  check(copies[0], copies[1], "imported");

  /* Records leave kind 1 by id without their texts. */
  const uint32_t gone[] = {1, 4};
  // fox was in 1 and 4 and must now find nothing; brown was in 1 and 3 and must keep 3.
  ASSERT_GE(eci_idx_delete_ids(ft, 0, gone, 2), 0) << eci_error_msg();
  EXPECT_EQ(search(ft, "fox"), Ids{});
  EXPECT_EQ(search(ft, "brown"), Ids{3});
}

TEST_F(FtIdxTest, ColumnsAreSearchedApartAndTogether) {
  eciidx_t *idx = make(ft_desc(9, 2));
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  ASSERT_EQ(put(idx, 10, {"alpha beta", "gamma"}), 0) << eci_error_msg();
  ASSERT_EQ(put(idx, 11, {"gamma ray", "alpha"}), 0);
  ASSERT_EQ(put(idx, 12, {"beta", "alphabet"}), 0);
  struct Case {
    const char *text;
    std::vector<int16_t> cols;
    Ids want;
  };
  // betagamma finds nothing although record 10 ends column 0 with beta and starts column 1 with
  // gamma: the numbers skipped between columns keep a phrase from running across. An empty column
  // list and one naming both columns search alike.
  const Case cases[] = {
      {"alpha", {}, {10, 11, 12}}, {"alpha", {0}, {10}},       {"alpha", {1}, {11, 12}},
      {"gamma", {0}, {11}},        {"gamma", {0, 1}, {10, 11}}, {"bet", {1}, {12}},
      {"bet", {0}, {10, 12}},      {"betagamma", {}, {}},       {"a", {1}, {10, 11, 12}},
      {"ray", {1}, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(search(idx, c.text, c.cols), c.want) << c.text;
}

TEST_F(FtIdxTest, Kind6RefusalsDamagedListsAndWidePositions) {
  eciidx_t *idx = make(ft2_desc(10, 4));
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  EXPECT_EQ(search(idx, "", {}, 3), Ids{0xFFFFFFFFu});
  EXPECT_EQ(last_code(), ECI_FT_E_ALL);
  const void *k[] = {"ab", nullptr};
  EXPECT_EQ(eci_idx_delete(idx, 0, k, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_UNSUPPORTED);
  EXPECT_EQ(eci_idx_empty(idx, 0), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_UNSUPPORTED);

  /* Positions above 16 bits are read whole: "ab" at 70000, "bc" at 70001. */
  auto list = ft_posting;
  ASSERT_EQ(put_value(idx, "ab", list({{5, 70000}, {6, 3}})), 0) << eci_error_msg();
  // Record 5 has bc right behind ab, at 70001 after 70000. Record 6 has ab at 3 and bc at 4465,
  // which are not neighbours, so abc must find 5 alone.
  ASSERT_EQ(put_value(idx, "bc", list({{5, 70001}, {6, 70000 - 65536 + 1}})), 0);
  EXPECT_EQ(search(idx, "abc"), Ids{5}) << "a 16-bit cut would match 6 instead";

  eciidxcur_t *c = eci_idx_cur_prepare(idx, 0);
  ASSERT_NE(c, nullptr);
  uint32_t did;
  int32_t count;
  const void *pos;
  // No search has run on this cursor yet, so there is no current record to describe.
  EXPECT_EQ(eci_ft2_cur_get_did(c, &did, &count, &pos), -1);
  EXPECT_EQ(last_code(), ECI_FT_E_NORESULT);
  // Two pairs with did 7 are one record with two positions: getdid hands out 7 once, and the count
  // of 2 comes from eci_ft2_cur_get_did.
  ASSERT_EQ(put_value(idx, "xy", list({{7, 1}, {7, 9}, {8, 4}})), 0);
  const void *xy[] = {"xy", nullptr};
  ASSERT_EQ(eci_idx_cur_open(c, 1, xy, nullptr, nullptr), 0);
  ASSERT_EQ(eci_idx_cur_setdir(c, 0), 0);
  ASSERT_EQ(eci_idx_cur_fetch(c), 1);
  void *d;
  int32_t len;
  ASSERT_EQ(eci_idx_cur_getdid(c, &d, &len), 1);
  ASSERT_EQ(eci_ft2_cur_get_did(c, &did, &count, &pos), 0) << eci_error_msg();
  EXPECT_EQ(did, 7u);
  ASSERT_EQ(count, 2);
  uint32_t p[2];
  // The index was made with position width 4, so two positions take 8 bytes.
  memcpy(p, pos, 8);
  EXPECT_EQ(p[0], 1u);
  EXPECT_EQ(p[1], 9u);
  ASSERT_EQ(eci_idx_cur_getdid(c, &d, &len), 1);
  ASSERT_EQ(eci_ft2_cur_get_did(c, &did, &count, &pos), 0);
  EXPECT_EQ(did, 8u);
  EXPECT_EQ(count, 1);
  eci_idx_cur_close(c);

  /* Damaged lists: each refused before a byte past the value is read or
   * an allocation is sized by it. */
  struct Damage {
    const char *name;
    std::vector<uint8_t> value;
  };
  std::vector<uint8_t> wide = list({{1, 1}});
  std::vector<uint8_t> did64 = list({{0x100000000ull, 1}});
  // A list is a count followed by that many pairs of did and position. 0x7f announces 127 pairs
  // where two bytes follow; a count of 2 needs four numbers and gets three. A set high bit means
  // that another byte follows, so 0x81 as the last byte leaves its number unfinished.
  const Damage damages[] = {
      {"count beyond the value", {0x7f, 1, 1}},
      {"huge count", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 1}},
      {"pair cut short", {2, 1, 1, 1}},
      {"number runs past the end", {1, 1, 0x81}},
      {"did wider than 32 bits", did64},
      {"position wider than its field", list({{1, 0x100000000ull}})},
  };
  int n = 0;
  for (const Damage &dmg : damages) {
    // Keys da, db and so on are exactly one n-gram long, so a search for one reads just that
    // damaged list. The insert accepts the value as it is; the damage is reported when the list is
    // read.
    const std::string key = "d" + std::string(1, (char)('a' + n++));
    ASSERT_EQ(put_value(idx, key, dmg.value), 0) << dmg.name;
    EXPECT_EQ(search(idx, key.c_str()), Ids{0xFFFFFFFFu}) << dmg.name;
    EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED) << dmg.name;
  }
}

}  // namespace
