/*
 * Tests of the key tree index: the rotations and markers it stores, prefix
 * searches that give each record once and type-ahead as tables over a
 * small corpus, again after a reopen and an export and import; deletion
 * back to an empty trie, the refusals, node counts that cannot be raised,
 * damaged import files and a type-ahead longer than any key.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "eci_environ.h"
#include "eci_kt.h"
#include "kti_int.h"
#include "error_test_util.h"
#include "stm_test_util.h"

namespace {

using Ids = std::vector<uint32_t>;

// Describes a key tree with 4-byte record ids and one VARCHAR key part of up to 127 bytes. The
// memset leaves the fields not set here at zero. The name follows the number, so index 5 is called
// "kt5".
eciidxdesc_t kt_desc(uint32_t idxno) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = ECIIDX_KIND_KT;
  d.id_ridsize = 4;
  d.id_keytype = ECIDT_VARCHAR;
  d.id_keysize = 127;
  d.id_rlkind = 1;
  d.id_keycols = 1;
  d.id_idxno = idxno;
  snprintf(d.id_name, sizeof d.id_name, "kt%u", idxno);
  return d;
}

// Records 3 and 6, "york" and "yo", are also prefixes of the rotation "yorkcity" of record 1, so
// their paths overlap. Record 5 has no word at all: it counts as a record but no search can give
// it.
const std::map<uint32_t, std::string> kKeys = {
    {1, "new york city"}, {2, "aa ab"}, {3, "york"}, {4, "city hall"}, {5, "   "}, {6, "yo"},
};

class KtIdxTest : public StmTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StmTest::SetUp());
    /* Key trees live in Shift_JIS workspaces, which open under that
     * engine setting. */
    saved_lang_ = eci_g_envtbl[ECIENV_LANG].value.num;
    eci_g_envtbl[ECIENV_LANG].value.num = ECILANG_SJIS;
    store_ = std::make_unique<Store>(dir_.path(), "LANG=SJIS;");
    ASSERT_TRUE(store_->create()) << eci_error_msg();
    stm_ = store_->stm();
  }
  // Index handles are closed while their store still exists, and the language setting is put back
  // only after the store is gone.
  void TearDown() override {
    for (eciidx_t *i : open_) eci_idx_close(i);
    open_.clear();
    store_.reset();
    eci_g_envtbl[ECIENV_LANG].value.num = saved_lang_;
    StmTest::TearDown();
  }
  // Creates and opens an index, or gives nullptr if either step fails. The descriptor is kept so
  // that a test can open the index again after a reopen; the handle goes to open_, so callers must
  // not close it themselves.
  eciidx_t *make(uint32_t idxno) {
    eciidxdesc_t d = kt_desc(idxno);
    if (eci_idx_create(stm_, &d) != 0) return nullptr;
    descs_[idxno] = d;
    eciidx_t *i = eci_idx_open(stm_, &d);
    if (i != nullptr) open_.push_back(i);
    return i;
  }
  // The record id is the 4-byte value stored with the text. The key array ends with a null
  // pointer, as in the other calls that take keys.
  int put(eciidx_t *idx, uint32_t did, const std::string &text) {
    const void *keys[] = {text.c_str(), nullptr};
    return eci_idx_insert(idx, 0, keys, &did, 4);
  }
  int del(eciidx_t *idx, uint32_t did, const std::string &text) {
    const void *keys[] = {text.c_str(), nullptr};
    return eci_idx_delete(idx, 0, keys, &did);
  }
  /* The dids of a prefix search (mode 1) or of every record (mode 3). */
  Ids search(eciidx_t *idx, const char *prefix, int mode = 1) {
    eciidxcur_t *c = eci_idx_cur_prepare(idx, 0);
    // A failure gives an id that no test stores, so it cannot pass for a search that found
    // nothing.
    if (c == nullptr) return {0xFFFFFFFFu};
    const void *k[] = {prefix, nullptr};
    Ids out;
    if (eci_idx_cur_open(c, mode, k, nullptr, nullptr) != 0) {
      out = {0xFFFFFFFFu};
    } else {
      eci_idx_cur_setdir(c, 0);
      // One fetched key may belong to several records, so its ids are drained before the next
      // fetch.
      while (eci_idx_cur_fetch(c) == 1) {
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
    // Sorting lets results be compared whatever order the keys came in. Repeats are kept on
    // purpose: a record given twice makes the comparison fail.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<Store> store_;
  ecistm_t *stm_ = nullptr;
  int64_t saved_lang_ = 0;
  std::map<uint32_t, eciidxdesc_t> descs_;
  std::vector<eciidx_t *> open_;
};

// Reaches below the general index interface to the key tree itself. The pointer belongs to the
// open handle, so it has to be taken again after a reopen.
ecikt_t *kt_of(eciidx_t *idx) { return static_cast<ecikt_t *>(idx->ix_level[0]); }

/* Every (rotation, did, marker) of the B-tree, in key order. */
std::vector<std::tuple<std::string, uint32_t, int>> rotations(eciidx_t *idx) {
  std::vector<std::tuple<std::string, uint32_t, int>> out;
  ecibtcur_t *c = eci_bt_cur_prepare(kt_of(idx)->kt_bt);
  eci_bt_cur_open(c, ECI_BT_S_ALL, nullptr, nullptr);
  eci_bt_cur_setdir(c, ECI_BT_FORWARD);
  while (eci_bt_cur_fetch(c) == 1) {
    // Holds the longest key, 127 bytes, with its terminator.
    char key[160];
    eci_bt_cur_getkey(c, key, sizeof key, 1);
    void *rid;
    int32_t len;
    while (eci_bt_cur_getdid(c, &rid, &len) == 1) {
      uint32_t did;
      memcpy(&did, rid, 4);
      // A stored id is five bytes long: the record id in the first four and the marker in the
      // fifth.
      out.emplace_back(key, did, static_cast<uint8_t *>(rid)[4]);
    }
  }
  eci_bt_cur_close(c);
  return out;
}

/* One type-ahead step and what it shows. */
struct Step {
  int mode;
  char ch;
  int status;
  int64_t count;
  std::string next; /* sorted */
};

// Runs the steps as one type-ahead session. Mode 0 adds a character, mode 1 takes the last one
// back and mode 2 starts again from the empty path. The count and the next characters are compared
// only for steps that should succeed.
void run_steps(ecikt_t *kt, const std::vector<Step> &steps, const char *what) {
  eciktinc_t *st = nullptr;
  int n = 0;
  for (const Step &s : steps) {
    // The state starts as null and is replaced by what each call returns, so the steps build on
    // one another.
    st = eci_kt_inc_search(kt, st, s.mode, s.ch);
    ASSERT_NE(st, nullptr) << eci_error_msg();
    EXPECT_EQ(st->ki_status, s.status) << what << " step " << n;
    char next[257];
    const int64_t count = eci_kt_inc_next(st, next, sizeof next);
    std::string got(next);
    std::sort(got.begin(), got.end());
    if (s.status == 1) {
      EXPECT_EQ(count, s.count) << what << " step " << n << " '" << st->ki_text << "'";
      EXPECT_EQ(got, s.next) << what << " step " << n << " '" << st->ki_text << "'";
    }
    n++;
  }
  eci_kt_inc_end(st);
}

TEST_F(KtIdxTest, RotationsAndMarkers) {
  eciidx_t *idx = make(5);
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  ASSERT_EQ(put(idx, 1, "new york city"), 0) << eci_error_msg();
  ASSERT_EQ(put(idx, 2, "aa ab"), 0) << eci_error_msg();
  ASSERT_EQ(put(idx, 3, "  "), 0) << eci_error_msg();
  using R = std::tuple<std::string, uint32_t, int>;
  // Spaces are dropped and each word starts a rotation. A record's first rotation in key order
  // carries 0x80; a later one carries the number of leading characters it shares with the one
  // before. "ab" shares one with "aaab", hence 1; "newyorkcity" shares none with "city", hence 0.
  EXPECT_EQ(rotations(idx), (std::vector<R>{R{"aaab", 2, 0x80}, R{"ab", 2, 1}, R{"city", 1, 0x80},
                                            R{"newyorkcity", 1, 0}, R{"yorkcity", 1, 0}}));
  /* The key of only spaces counts as a record all the same. */
  eciktinc_t *st = eci_kt_inc_search(kt_of(idx), nullptr, 2, 0);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->ki_count, 3);
  eci_kt_inc_end(st);
}

TEST_F(KtIdxTest, PrefixSearchesAndTypeAheadOverACorpus) {
  eciidx_t *idx = make(6);
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  for (const auto &[did, key] : kKeys) ASSERT_EQ(put(idx, did, key), 0) << key << ": " << eci_error_msg();

  struct Query {
    const char *prefix;
    Ids want;
  };
  // "a" matches both rotations of record 2 and must still give it once. "cityh" matches across the
  // dropped space of "city hall", while "cityhalls" runs past the end of that text and finds
  // nothing.
  const Query queries[] = {
      {"york", {1, 3}}, {"c", {1, 4}},   {"a", {2}},     {"ab", {2}},   {"aa", {2}},
      {"newy", {1}},    {"hall", {4}},   {"x", {}},      {"yo", {1, 3, 6}}, {"yorkc", {1}},
      {"cityh", {4}},   {"cityhalls", {}},
  };
  // Columns are mode, character, status, count and next characters. After "york" the 'x' fails and
  // is not kept: the step back then removes the 'k', which leaves "yor" with 2 records and "k"
  // next. On the path "a" the count is 1 although two rotations of record 2 pass there, since
  // counts are of records.
  const std::vector<Step> steps = {
      {2, 0, 1, 6, "achny"},
      {0, 'y', 1, 3, "o"},
      {0, 'o', 1, 3, "r"},
      {0, 'r', 1, 2, "k"},
      {0, 'k', 1, 2, "c"},
      {0, 'x', 0, 0, ""},
      {1, 0, 1, 2, "k"},
      {1, 0, 1, 3, "r"},
      {1, 0, 1, 3, "o"},
      {1, 0, 1, 6, "achny"},
      {0, 'c', 1, 2, "i"},
      {0, 'i', 1, 2, "t"},
      {0, 't', 1, 2, "y"},
      {0, 'y', 1, 2, "h"},
      {2, 0, 1, 6, "achny"},
      {0, 'a', 1, 1, "ab"},
      {0, 'a', 1, 1, "a"},
      {0, 'b', 0, 0, ""},
      {0, 'a', 1, 1, "b"},
      {0, 'b', 1, 1, ""},
      {2, 0, 1, 6, "achny"},
      {0, 'q', 0, 0, ""},
  };
  auto check = [&](eciidx_t *i, const char *when) {
    for (const Query &q : queries) EXPECT_EQ(search(i, q.prefix), q.want) << when << ": " << q.prefix;
    // Record 5 is missing here because it has no rotation in the B-tree, though the type-ahead
    // count of 6 includes it.
    EXPECT_EQ(search(i, "", 3), (Ids{1, 2, 3, 4, 6})) << when;
    run_steps(kt_of(i), steps, when);
  };
  check(idx, "fresh");

  /* Reopened. */
  ASSERT_EQ(eci_stm_sync(stm_), 0);
  // The old handles must go before the store is opened again, and the list is emptied so that
  // TearDown does not close them a second time.
  for (eciidx_t *i : open_) eci_idx_close(i);
  open_.clear();
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  stm_ = store_->stm();
  idx = eci_idx_open(stm_, &descs_[6]);
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  open_.push_back(idx);
  check(idx, "reopened");

  /* Exported and imported. */
  eciio_t io;
  memset(&io, 0, sizeof io);
  io.io_drv = ECI_IODRV_FIO;
  const std::string path = dir_.path() + "/kt.exp";
  // The export and the import below share this descriptor, so it stays open across both.
  io.io_fd = eci_io_open_d(ECI_IODRV_FIO, path.c_str(), ECI_IO_O_CREATE);
  ASSERT_GE(io.io_fd, 0);
  ASSERT_EQ(eci_idx_export(idx, 0, &io), 0) << eci_error_msg();
  eciidx_t *copy = make(7);
  ASSERT_NE(copy, nullptr) << eci_error_msg();
  int32_t format = 0;
  ASSERT_EQ(eci_idx_import(copy, 0, &io, 0, &format), 0) << eci_error_msg();
  eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  /* The key of only spaces left no entry to export: one record fewer. */
  std::vector<Step> less = steps;
  // Only steps at the empty path count 6. Deeper counts stay as they are, because record 5 was
  // never part of any of them.
  for (Step &s : less)
    if (s.count == 6) s.count = 5;
  for (const Query &q : queries) EXPECT_EQ(search(copy, q.prefix), q.want) << "imported: " << q.prefix;
  run_steps(kt_of(copy), less, "imported");

  /* Deleting by did without texts. */
  const uint32_t gone[] = {1, 3};
  // Leaves records 2, 4 and 6. The 'n' goes from the first characters, as only "newyorkcity" began
  // with it, and "yo" has nothing after it once both "york" texts are gone.
  ASSERT_EQ(eci_idx_delete_ids(copy, 0, gone, 2), 0) << eci_error_msg();
  EXPECT_EQ(search(copy, "york"), Ids{});
  EXPECT_EQ(search(copy, "yo"), Ids{6});
  run_steps(kt_of(copy), {{2, 0, 1, 3, "achy"}, {0, 'y', 1, 1, "o"}, {0, 'o', 1, 1, ""}}, "after delete_ids");
}

TEST_F(KtIdxTest, DeletingEveryRecordFreesEveryNode) {
  eciidx_t *idx = make(8);
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  // The row count of the empty tree, taken before any insert, is what the count must return to at
  // the end.
  const int32_t rows0 = kt_of(idx)->kt_hdr.kh_vrow.vr_rcnt;
  for (const auto &[did, key] : kKeys) ASSERT_EQ(put(idx, did, key), 0) << eci_error_msg();
  /* Many records sharing prefixes, so that nodes split and grow. */
  for (uint32_t i = 0; i < 300; i++) {
    // For i = 20 this is "w3 x20 common": the first word is shared by every 17th record, the
    // second is unique and the last is shared by all 300.
    std::string k = "w" + std::to_string(i % 17) + " x" + std::to_string(i) + " common";
    ASSERT_EQ(put(idx, 100 + i, k), 0) << k << ": " << eci_error_msg();
  }
  EXPECT_EQ(search(idx, "common"), [] {
    Ids v;
    for (uint32_t i = 0; i < 300; i++) v.push_back(100 + i);
    return v;
  }());
  for (uint32_t i = 0; i < 300; i++) {
    std::string k = "w" + std::to_string(i % 17) + " x" + std::to_string(i) + " common";
    ASSERT_EQ(del(idx, 100 + i, k), 0) << k << ": " << eci_error_msg();
  }
  for (const auto &[did, key] : kKeys) ASSERT_EQ(del(idx, did, key), 0) << key << ": " << eci_error_msg();
  EXPECT_EQ(kt_of(idx)->kt_hdr.kh_vrow.vr_rcnt, rows0) << "only the top node is left";
  EXPECT_TRUE(rotations(idx).empty());
  run_steps(kt_of(idx), {{2, 0, 1, 0, ""}, {0, 'a', 0, 0, ""}}, "emptied");

  /* A path that is not there. */
  EXPECT_EQ(del(idx, 1, "new york city"), -1);
}

TEST_F(KtIdxTest, Refusals) {
  struct Create {
    uint16_t keytype, keysize;
    int code;
  };
  // Each case has one field out of line: a key type other than VARCHAR, or a size one above the
  // 127 that the other tests use.
  for (const Create &c : {Create{ECIDT_TEXT, 16, ECI_KT_E_KEYTYPE}, Create{ECIDT_VARCHAR, 128, ECI_KT_E_KEYLEN}}) {
    eciidxdesc_t d = kt_desc(4);
    d.id_keytype = c.keytype;
    d.id_keysize = c.keysize;
    EXPECT_EQ(eci_idx_create(stm_, &d), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  {
    const std::string sub = dir_.path() + "/utf8";
    std::filesystem::create_directories(sub);
    Store s(sub, "LANG=UTF-8;");
    eci_g_envtbl[ECIENV_LANG].value.num = ECILANG_UTF8;
    ASSERT_TRUE(s.create()) << eci_error_msg();
    // The setting goes back to Shift_JIS before the index is created, so the refusal comes from
    // the language of the workspace and not from the engine setting.
    eci_g_envtbl[ECIENV_LANG].value.num = ECILANG_SJIS;
    eciidxdesc_t d = kt_desc(4);
    EXPECT_EQ(eci_idx_create(s.stm(), &d), -1);
    EXPECT_EQ(last_code(), ECI_KT_E_LANG);
  }
  eciidx_t *idx = make(9);
  ASSERT_NE(idx, nullptr) << eci_error_msg();
  EXPECT_EQ(put(idx, 1, std::string(128, 'k')), -1);
  EXPECT_EQ(last_code(), ECI_KT_E_KEYLEN);
  // 127 bytes is the longest text accepted, one less than the text refused just above.
  EXPECT_EQ(put(idx, 1, std::string(127, 'k')), 0) << eci_error_msg();
  const void *keys[] = {"abc", nullptr};
  EXPECT_EQ(eci_idx_delete(idx, 0, keys, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_KT_E_UNSUPPORTED);
  EXPECT_EQ(eci_idx_update(idx, 0, keys, "x", 1), -1);
  EXPECT_EQ(last_code(), ECI_KT_E_UNSUPPORTED);
  EXPECT_EQ(eci_idx_set_sfn(idx, nullptr, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_KT_E_UNSUPPORTED);
  const void *none[] = {nullptr};
  EXPECT_EQ(eci_idx_insert(idx, 0, none, "x", 4), 0) << "a null text inserts nothing";

  /* Type-ahead past 127 characters stays inside its path. */
  eciktinc_t *st = eci_kt_inc_search(kt_of(idx), nullptr, 2, 0);
  // Follows the stored text to its last character. The count of 1 afterwards also shows that the
  // refused text and the null one added no record.
  for (int i = 0; i < 127; i++) st = eci_kt_inc_search(kt_of(idx), st, 0, 'k');
  EXPECT_EQ(st->ki_status, 1);
  EXPECT_EQ(st->ki_count, 1);
  for (int i = 0; i < 5; i++) {
    // Characters past the end fail each time and leave the path at 127, so repeated failures
    // cannot make it grow.
    st = eci_kt_inc_search(kt_of(idx), st, 0, 'k');
    EXPECT_EQ(st->ki_status, 0);
  }
  EXPECT_EQ(strlen(st->ki_text), 127u);
  eci_kt_inc_end(st);
}

/* The row a walk along prefix reaches from the top node, through the
 * separate nodes the first characters of a text get. */
uint32_t row_after(ecikt_t *kt, const std::string &prefix) {
  ktinode_t nd;
  if (kti_read(kt, kt->kt_hdr.kh_root, &nd) != 0) return 0;
  // The single entry used in the top node leads to the node of first characters, which is the
  // answer for an empty prefix.
  uint32_t row = nd.e[0].child;
  for (char ch : prefix) {
    if (kti_read(kt, row, &nd) != 0 || !nd.sep) return 0;
    uint32_t next = 0;
    // Entries with a zero count are passed over. When no entry matches, next stays 0, the value
    // that also reports a failed walk.
    for (int32_t i = 0; i < nd.n; i++)
      if (nd.e[i].count != 0 && nd.e[i].ch == (uint8_t)ch) next = nd.e[i].child;
    row = next;
  }
  return row;
}

/* A count read from a damaged row may sit at the top of its range; an
 * insert that would raise it is refused before it wraps, while one that
 * only carries it over goes through. */
TEST_F(KtIdxTest, CountsThatCannotBeRaisedAreRefused) {
  enum Where { kTop, kFirstChar, kStringNode };
  struct Case {
    const char *what;
    Where where;
    const char *text;
    int rc;
  };
  // After "yor" the rest of the stored text, "kshire", sits in one string node. "yorkshiremen"
  // matches it whole, "yorksh" ends in it and "yorkshore" leaves it after "ksh", so its count
  // would rise. "yorab" differs at the first character, so the count is only carried over.
  const Case cases[] = {
      {"record count of the top node", kTop, "abc", -1},
      {"separate node entry on the path", kFirstChar, "yo", -1},
      {"separate node entry off the path", kFirstChar, "abc", 0},
      {"string node matched whole", kStringNode, "yorkshiremen", -1},
      {"string node the text ends in", kStringNode, "yorksh", -1},
      {"string node the text leaves inside", kStringNode, "yorkshore", -1},
      {"string node the text leaves at once", kStringNode, "yorab", 0},
  };
  uint32_t no = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new index for each case keeps one damaged count from affecting the next.
    eciidx_t *idx = make(no++);
    ASSERT_NE(idx, nullptr) << eci_error_msg();
    ASSERT_EQ(put(idx, 1, "yorkshire"), 0) << eci_error_msg();
    ecikt_t *kt = kt_of(idx);
    const uint32_t row = c.where == kTop ? kt->kt_hdr.kh_root : row_after(kt, c.where == kFirstChar ? "" : "yor");
    ktinode_t nd;
    ASSERT_EQ(kti_read(kt, row, &nd), 0) << eci_error_msg();
    // A reference into nd, so the assignment below changes the node that is then written back.
    int32_t &count = nd.sep ? nd.e[0].count : nd.count;
    ASSERT_EQ(nd.sep != 0, c.where != kStringNode);
    count = INT32_MAX;
    // The row number must stay the same, because the parent node finds this one by it.
    ASSERT_EQ(kti_rewrite(kt, row, &nd), row);
    EXPECT_EQ(put(idx, 2, c.text), c.rc) << eci_error_msg();
    if (c.rc != 0) {
      EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
      EXPECT_EQ(kti_read(kt, row, &nd), 0) << "the count is left as it was";
      EXPECT_EQ(nd.sep ? nd.e[0].count : nd.count, INT32_MAX);
    }
  }
}

/* An export file of the B-tree format written by hand. */
std::vector<uint8_t> export_file(uint16_t ridlen, const std::vector<std::pair<std::string, std::vector<uint8_t>>> &keys) {
  std::vector<uint8_t> b;
  auto put = [&](const void *p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
  };
  // Layout: a 2-byte id size, then for each key a byte 1, a 2-byte length that includes the
  // terminator, the key, a 4-byte id count and the ids. A byte 0 ends the file.
  put(&ridlen, 2);
  for (const auto &[k, rids] : keys) {
    b.push_back(1);
    const uint16_t l = (uint16_t)(k.size() + 1);
    put(&l, 2);
    put(k.c_str(), k.size() + 1);
    const uint32_t n = (uint32_t)(rids.size() / ridlen);
    put(&n, 4);
    put(rids.data(), rids.size());
  }
  b.push_back(0);
  return b;
}

TEST_F(KtIdxTest, DamagedImportFilesAreRefused) {
  // Record id 7 in four bytes, low byte first, followed by its marker.
  const std::vector<uint8_t> rid = {7, 0, 0, 0, 0x80};
  struct Case {
    const char *name;
    std::vector<uint8_t> file;
    int code;
  };
  std::vector<uint8_t> cut = export_file(5, {{"abc", rid}});
  // The whole file is 19 bytes and its ids start at offset 13, so the 15 bytes left hold two of
  // the five id bytes.
  cut.resize(cut.size() - 4);
  std::vector<uint8_t> many = export_file(5, {{"abc", rid}});
  // Skips the id size, the byte 1, the key length and "abc" with its terminator to reach the id
  // count at offset 9. It becomes 0x0FFFFFFF while only one id follows.
  memcpy(many.data() + 2 + 1 + 2 + 4, "\xff\xff\xff\x0f", 4);
  const Case cases[] = {
      {"key of 128 bytes", export_file(5, {{std::string(128, 'q'), rid}}), ECI_KT_E_KEYLEN},
      {"record id of another size", export_file(6, {{"abc", {7, 0, 0, 0, 0, 0x80}}}), ECI_KT_E_KEYLEN},
      {"file ends inside the ids", cut, ECI_BT_E_READ},
      {"count beyond the file", many, ECI_BT_E_READ},
      {"file ends before the size", {5}, ECI_BT_E_READ},
  };
  uint32_t no = 20;
  for (const Case &c : cases) {
    eciidx_t *idx = make(no++);
    ASSERT_NE(idx, nullptr);
    // The number was already raised by the make call, so index 20 reads "bad21.exp".
    const std::string path = dir_.path() + "/bad" + std::to_string(no) + ".exp";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(c.file.data(), 1, c.file.size(), f);
    // Closing flushes the bytes to disk before the engine opens the file by its path.
    fclose(f);
    eciio_t io;
    memset(&io, 0, sizeof io);
    io.io_drv = ECI_IODRV_FIO;
    io.io_fd = eci_io_open_d(ECI_IODRV_FIO, path.c_str(), 0);
    ASSERT_GE(io.io_fd, 0);
    int32_t format = 0;
    EXPECT_EQ(eci_idx_import(idx, 0, &io, 0, &format), -1) << c.name;
    EXPECT_EQ(last_code(), c.code) << c.name;
    eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  }
}

}  // namespace
