// The search kinds through the workspace interface: each kind's searches,
// argument checks of its search functions, and, over one table of kinds,
// what survives a reopen and a dump export and import, what a rollback
// leaves, and that an insert failing part-way leaves the index as before.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "egi.h"
#include "eci_widx.h"
#include "eci_environ.h"
#include "eci_ft.h"
#include "eci_mt.h"
#include "eci_str.h"
#include "eci_zt.h"
#include "egi_test_util.h"
#include "ft_test_util.h"
#include "memdrv_probe.h"
#include "wks_test_util.h"

namespace {

// Wraps egi_def and fills value1 and value2, which stay 0 for the other kinds. The full-text
// definitions below pass v2 equal to the number of texts each record gives: 2 with {text, "x"}, 1
// with {text}.
egiidxdef_t def_of(uint16_t type, uint16_t ridsize, uint16_t keytype, uint16_t keysize = 0,
                   uint16_t v1 = 0, uint16_t v2 = 0) {
  egiidxdef_t d = egi_def(type, ridsize, keytype, keysize);
  d.value1 = v1;
  d.value2 = v2;
  return d;
}

/* Every record a cursor delivers, each as "key|id" text made by key_of
 * and the record id read as a 32-bit number; "fail" when it fails. */
std::vector<std::string> records_of(ecicur_t *c, const std::function<std::string(ecicur_t *)> &key_of) {
  std::vector<std::string> out;
  // A null cursor is taken here, so callers can pass the result of a prepare call straight in; a
  // refused search then shows up as "fail" in the comparison instead of crashing the test.
  if (c == nullptr || egi_exe_cur(c) != 0) {
    egi_cls_cur(c);
    return {"fail"};
  }
  int r;
  // A step gives 1 on a record and 0 at the end. The code is kept in r so that a negative one, an
  // error half-way, adds "fail" after the records read so far and the list cannot pass for a
  // complete one.
  while ((r = egi_mov_cur(c, ECI_CUR_NEXT)) == 1) {
    const void *ref = nullptr;
    int32_t len = 0;
    if (egi_get_dat(c, &ref, &len) != 0 || len < 4) return {"fail"};
    uint32_t id;
    // Copied rather than read through a cast pointer, so nothing rests on how the record is
    // aligned; the length check above makes sure four bytes are there.
    memcpy(&id, ref, 4);
    out.push_back(key_of(c) + "|" + std::to_string(id));
  }
  if (r < 0) out.push_back("fail");
  // The cursor is used up here: callers hand it over and must not touch it afterwards.
  egi_cls_cur(c);
  return out;
}

// Each item is closed by ";" rather than separated by it, so {"|1", "|2"} becomes "|1;|2;" and an
// empty list becomes an empty text.
std::string join(const std::vector<std::string> &v) {
  std::ostringstream o;
  for (const auto &s : v) o << s << ";";
  return o.str();
}

// For searches whose key is not compared: the record text then starts with the bar, as in "|1".
std::string no_key(ecicur_t *) { return ""; }

// Reads the key as two 32-bit numbers, so the point 15,15 gives "15,15". A key that cannot be read
// gives "?", which matches no expected text.
std::string point_key(ecicur_t *c) {
  uint32_t xy[2] = {0, 0};
  if (egi_get_key(c, xy, sizeof xy) != 0) return "?";
  return std::to_string(xy[0]) + "," + std::to_string(xy[1]);
}

/* A Shift_JIS workspace, which key trees need (texts of the other kinds
 * are ASCII), opened under that engine setting. */
class EgiSearchTest : public WksTest {
 protected:
  // The order matters: the old language setting is saved before it is changed, and it is changed
  // before the workspace is created and opened. The wrapper around the base call is needed because
  // a fatal failure in there only returns from the base function and would let this one run on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    saved_lang_ = eci_g_envtbl[ECIENV_LANG].value.num;
    eci_g_envtbl[ECIENV_LANG].value.num = ECILANG_SJIS;
    ASSERT_EQ(egi_cre_wks(ps().c_str()), 0) << eci_error_msg();
    w_ = egi_opn_wks(ps().c_str());
    ASSERT_NE(w_, nullptr) << eci_error_msg();
  }
  // gtest runs this even when SetUp stopped early, and reopen leaves w_ null when opening fails,
  // hence the test for null. The workspace is closed before the language setting is put back and
  // before the base class clears up.
  void TearDown() override {
    if (w_ != nullptr) egi_cls_wks(w_);
    eci_g_envtbl[ECIENV_LANG].value.num = saved_lang_;
    WksTest::TearDown();
  }
  // Used for creating, opening and exporting alike, so all of them see the same settings. The
  // virtual call reaches a derived class because SetUp runs after construction, not within it.
  std::string ps() const { return pstr("LANG=SJIS;" + extra()); }
  virtual std::string extra() const { return ""; }
  // Replaces the handle in w_, so a handle copied before the call is no longer usable. It returns
  // nothing because ASSERT macros need a void function; callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop on a failure inside.
  void reopen() {
    ASSERT_EQ(egi_cls_wks(w_), 0) << eci_error_msg();
    w_ = egi_opn_wks(ps().c_str());
    ASSERT_NE(w_, nullptr) << eci_error_msg();
  }
  // Same directory as the original but another name, so both can be there at once. The language
  // must match, or the key tree case could not live in the copy.
  std::string copy() const {
    return "PATH=" + dir_.path() + ";NAME=copy;BLOCK_SIZE=4096;TRAN_SYNC=off;LANG=SJIS;";
  }
  int32_t saved_lang_ = 0;
  std::string dump() const { return dir_.path() + "/ws.dump"; }
  eciwks_t *w_ = nullptr;
};

/* ---- Z-order ---------------------------------------------------------------- */

int put_point(eciwks_t *w, const char *name, uint32_t x, uint32_t y, uint32_t id) {
  const uint32_t p[2] = {x, y};
  // Both coordinates together are one key, so the null-terminated key list has a single entry
  // pointing at the pair, not one entry for each number.
  const void *keys[] = {p, nullptr};
  return egi_ins_dat(w, name, keys, &id, 4);
}

// An empty b becomes a null second corner, which makes it a search for the single point a. The
// result is sorted as text because delivery order is not under test; so "9,20|6" comes after
// "25,15|2".
std::vector<std::string> zt_search(eciwks_t *w, const char *name, std::vector<uint32_t> a,
                                   std::vector<uint32_t> b) {
  auto v = records_of(egi_pre_ztc(w, name, a.data(), b.empty() ? nullptr : b.data()), point_key);
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(EgiSearchTest, ZorderPointAndRectangleSearches) {
  egiidxdef_t d = def_of(EGI_IDX_ZT, 4, ECIDT_U32PAIR);
  ASSERT_EQ(egi_cre_idx(w_, "zt", &d), 0) << eci_error_msg();
  // 15,15 is there twice, under ids 1 and 5, to show that equal points are kept apart. 9,20 and
  // 25,15 lie just left and right of the square from 10,10 to 20,20.
  const uint32_t pts[][3] = {{15, 15, 1}, {25, 15, 2}, {10, 10, 3}, {20, 20, 4}, {15, 15, 5}, {9, 20, 6}};
  for (auto &p : pts) ASSERT_EQ(put_point(w_, "zt", p[0], p[1], p[2]), 0) << eci_error_msg();
  struct Case {
    std::vector<uint32_t> a, b;
    std::vector<std::string> want;
  };
  // Both corners belong to the rectangle: 10,10 and 20,20 are found by the fourth case. In the
  // sixth, 25,15 lies on the upper edge while 15,15 misses the left bound 16 by one. Corners given
  // in reverse are not swapped and match nothing.
  const Case cases[] = {
      {{15, 15}, {}, {"15,15|1", "15,15|5"}},
      {{25, 15}, {}, {"25,15|2"}},
      {{11, 11}, {}, {}},
      {{10, 10}, {20, 20}, {"10,10|3", "15,15|1", "15,15|5", "20,20|4"}},
      {{0, 0}, {100, 100}, {"10,10|3", "15,15|1", "15,15|5", "20,20|4", "25,15|2", "9,20|6"}},
      {{16, 0}, {30, 15}, {"25,15|2"}},
      {{20, 20}, {10, 10}, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zt_search(w_, "zt", c.a, c.b), c.want) << c.a[0] << "," << c.a[1];

  /* Argument checks of the search. */
  const uint32_t p[2] = {1, 1};
  EXPECT_EQ(egi_pre_ztc(w_, "zt", nullptr, p), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  EXPECT_EQ(egi_pre_ztc(nullptr, "zt", p, nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  egiidxdef_t bt = def_of(EGI_IDX_BT, 4, ECIDT_INT32);
  ASSERT_EQ(egi_cre_idx(w_, "bt", &bt), 0);
  // An index of another kind has its own error code, apart from the one for bad arguments; the
  // same code comes back below when the B-tree search is tried on the Z-order index.
  EXPECT_EQ(egi_pre_ztc(w_, "bt", p, nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_KIND);
  /* A Z-order index refuses the B-tree searches. */
  const void *keys[] = {p, nullptr};
  EXPECT_EQ(egi_pre_btc(w_, "zt", ECI_CUR_OP_EQ, keys), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_KIND);
  /* Key type other than 14. */
  egiidxdef_t wrong = def_of(EGI_IDX_ZT, 4, ECIDT_UINT64);
  // Creation itself is refused, and the error keeps the code of the B-tree layer rather than one
  // of the interface's own.
  EXPECT_EQ(egi_cre_idx(w_, "zt2", &wrong), -1);
  EXPECT_EQ(egi_get_err(), ECI_BT_E_KEYTYPE);
}

/* ---- Full text -------------------------------------------------------------- */

const std::map<uint32_t, std::string> &kSearchTexts = ft_corpus();

int put_texts(eciwks_t *w, const char *name, uint32_t did, std::vector<std::string> texts) {
  std::vector<const void *> keys;
  // The loop must take a reference: c_str of a loop copy would dangle after each round. The texts
  // live in the by-value parameter, so the pointers hold until the insert returns.
  for (auto &t : texts) keys.push_back(t.c_str());
  keys.push_back(nullptr);
  return egi_ins_dat(w, name, keys.data(), &did, 4);
}

/* Kind 6 filled with the posting lists of texts. */
int put_postings(eciwks_t *w, const char *name, const std::map<uint32_t, std::string> &texts) {
  // Here the caller supplies the index entries itself: each key goes in with its whole posting
  // list as the data. The first failure stops the fill, and the lists put in before it stay unless
  // a surrounding transaction is rolled back.
  for (const auto &[key, v] : ft_postings(texts)) {
    const void *keys[] = {key.c_str(), nullptr};
    if (egi_ins_dat(w, name, keys, v.data(), (int32_t)v.size()) != 0) return -1;
  }
  return 0;
}

// With cols null the search covers all columns; otherwise cols is a list of column numbers that
// must end with -1.
std::vector<std::string> ft_search(eciwks_t *w, const char *name, const char *text,
                                   const int16_t *cols = nullptr) {
  return records_of(egi_pre_ftc(w, name, text, cols), no_key);
}

TEST_F(EgiSearchTest, FullTextSearchesOfBothKinds) {
  egiidxdef_t ft = def_of(EGI_IDX_FT, 4, ECIDT_TEXT, 0, 2, 2);
  egiidxdef_t ft2 = def_of(EGI_IDX_FT2, 4, 0);
  ASSERT_EQ(egi_cre_idx(w_, "ft", &ft), 0) << eci_error_msg();
  ASSERT_EQ(egi_cre_idx(w_, "ft2", &ft2), 0) << eci_error_msg();
  for (const auto &[did, text] : kSearchTexts) ASSERT_EQ(put_texts(w_, "ft", did, {text, "x"}), 0) << eci_error_msg();
  ASSERT_EQ(put_postings(w_, "ft2", kSearchTexts), 0) << eci_error_msg();
  struct Case {
    const char *text;
    std::vector<int16_t> cols;
    std::vector<std::string> want;
  };
  // The second column is "x" in all four records, so searching "x" everywhere or in column 1 finds
  // all of them, while column 0 narrows it to 1 and 4, whose own text contains it.
  const Case cases[] = {
      {"quick", {}, {"|1", "|2"}},     {"brown fox", {}, {"|1"}}, {"fox", {0}, {"|1", "|4"}},
      {"x", {}, {"|1", "|2", "|3", "|4"}}, {"x", {0}, {"|1", "|4"}}, {"x", {1}, {"|1", "|2", "|3", "|4"}},
      {"own b", {}, {"|3"}},           {"zebra", {}, {}},
  };
  for (const Case &c : cases) {
    // The case is const, so the end mark goes onto a copy. Whether to pass null is decided on the
    // original list: the copy is never empty once it holds -1, and an empty list is meant to stand
    // for all columns.
    std::vector<int16_t> cols = c.cols;
    cols.push_back(-1);
    EXPECT_EQ(ft_search(w_, "ft", c.text, c.cols.empty() ? nullptr : cols.data()), c.want) << c.text;
    /* Kind 6 keeps one column: its lists were written from column 0. */
    if (c.cols.empty() && strcmp(c.text, "x") != 0) {
      EXPECT_EQ(ft_search(w_, "ft2", c.text), c.want) << "kind 6: " << c.text;
    }
  }
  // The plain cursor gives each document once and not once for each of its index entries.
  EXPECT_EQ(records_of(egi_pre_all(w_, "ft"), no_key), (std::vector<std::string>{"|1", "|2", "|3", "|4"}));

  /* The matches of each record of a kind-6 search. */
  ecicur_t *c = egi_pre_ftc(w_, "ft2", "qu", nullptr);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  ASSERT_EQ(egi_exe_cur(c), 0);
  std::vector<std::string> got;
  while (egi_mov_cur(c, ECI_CUR_NEXT) == 1) {
    uint32_t did = 0;
    int32_t n = 0;
    const void *pos = nullptr;
    ASSERT_EQ(egi_get_ftc_did(c, &did, &n, &pos), 0) << eci_error_msg();
    std::string s = std::to_string(did) + ":";
    // The positions are turned into text before the next step, so nothing depends on how long pos
    // stays valid.
    for (int32_t i = 0; i < n; i++) s += std::to_string(static_cast<const uint32_t *>(pos)[i]) + ",";
    got.push_back(s);
  }
  egi_cls_cur(c);
  // Each text is the document, then its match positions: "1:5," says that "qu" occurs in document
  // 1 once, at position 5.
  EXPECT_EQ(got, (std::vector<std::string>{"1:5,", "2:1,"}));

  /* Argument checks. */
  EXPECT_EQ(egi_pre_ftc(w_, "ft", nullptr, nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  EXPECT_EQ(egi_pre_ftc(nullptr, "ft", "a", nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  egiidxdef_t bt = def_of(EGI_IDX_BT, 4, ECIDT_VARCHAR, 8);
  ASSERT_EQ(egi_cre_idx(w_, "bt", &bt), 0);
  EXPECT_EQ(egi_pre_ftc(w_, "bt", "a", nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_KIND);
  ecicur_t *k1 = egi_pre_ftc(w_, "ft", "quick", nullptr);
  ASSERT_NE(k1, nullptr);
  uint32_t did;
  int32_t n;
  const void *pos;
  EXPECT_EQ(egi_get_ftc_did(k1, &did, &n, &pos), -1) << "kind 1 keeps no positions";
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  egi_cls_cur(k1);
  EXPECT_EQ(egi_get_ftc_did(nullptr, &did, &n, &pos), -1);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);

  /* The CSV import of kind 6 reads the file and stores nothing. */
  const std::string csv = dir_.path() + "/in.csv";
  FILE *f = fopen(csv.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("zz,a text\nyy,another\n", f);
  fclose(f);
  // The import reports success although nothing is stored, so the return code alone proves little;
  // the search for "zz", the key on the file's first line, shows that the index did not gain it.
  EXPECT_EQ(egi_imp_csv(w_, "ft2", csv.c_str(), "AUTO_DID=true;MAX_LSZ=4;"), 0) << eci_error_msg();
  EXPECT_EQ(ft_search(w_, "ft2", "zz"), std::vector<std::string>{});
  // The same file into the other full-text kind is an error, not a silent no-op.
  EXPECT_EQ(egi_imp_csv(w_, "ft", csv.c_str(), nullptr), -1);
  EXPECT_EQ(egi_get_err(), ECI_FT_E_UNSUPPORTED);
}

TEST_F(EgiSearchTest, FullTextInsertRefusedPartWayLeavesTheIndexAsBefore) {
  egiidxdef_t ft = def_of(EGI_IDX_FT, 4, ECIDT_TEXT, 0, 2, 2);
  ASSERT_EQ(egi_cre_idx(w_, "ft", &ft), 0) << eci_error_msg();
  ASSERT_EQ(put_texts(w_, "ft", 1, {"aaaa", "bbbb"}), 0) << eci_error_msg();
  // Taken while only document 1 is in; any entry of the refused document 2 left behind would add
  // it to this result.
  const auto before = ft_search(w_, "ft", "a");
  /* Column 0's n-grams go in until the position passes 16 bits. */
  EXPECT_EQ(put_texts(w_, "ft", 2, {std::string(5000, 'a'), "b"}), -1);
  EXPECT_EQ(egi_get_err(), ECI_FT_E_POSITION);
  EXPECT_EQ(ft_search(w_, "ft", "a"), before);
  // Document 1 has no more than four a's in a row, so a match for six could come only from
  // leftovers of document 2.
  EXPECT_EQ(ft_search(w_, "ft", "aaaaaa"), std::vector<std::string>{});
}

/* ---- Key tree ---------------------------------------------------------------- */

int put_key(eciwks_t *w, const char *name, uint32_t did, const char *text) {
  const void *keys[] = {text, nullptr};
  return egi_ins_dat(w, name, keys, &did, 4);
}

/* Types text (after a reset) and tells count and sorted next characters,
 * then the records its cursor finds; "none" when the text matches
 * nothing. */
std::string type_ahead(eciwks_t *w, const char *name, const std::string &text) {
  // Room for 256 next characters and the terminating zero; the buffer is read as a plain C string
  // below.
  char next[257];
  int64_t count = -1;
  // Action 2 with a null state starts a new one, standing on the empty text. The calls after it
  // pass that state back with action 0 to add a character; action 1 takes the last one off.
  eciktinc_t *st = egi_sch_ton(w, name, nullptr, 0, 2, next, sizeof next, &count);
  if (st == nullptr) return "fail";
  for (char ch : text) {
    // The cast keeps a byte above 127, as in a double-byte text, from reaching the int parameter
    // as a negative number. The first miss ends the typing, and the state still has to be ended by
    // the caller.
    if (egi_sch_ton(w, name, st, (unsigned char)ch, 0, next, sizeof next, &count) == nullptr) {
      egi_ton_end(st);
      return "none";
    }
  }
  std::string n(next);
  std::sort(n.begin(), n.end());
  // The cursor is made from the typing state, so it has to be read to its end before egi_ton_end
  // is called.
  std::vector<std::string> recs = records_of(egi_pre_ktc(st), no_key);
  std::sort(recs.begin(), recs.end());
  // For the empty text over the three keys of the next test this gives "3 chny |1;|2;|3;": the
  // count, the sorted next characters, then the joined records.
  std::string out = std::to_string(count) + " " + n + " " + join(recs);
  egi_ton_end(st);
  return out;
}

TEST_F(EgiSearchTest, KeyTreeTypeAheadAndItsRecords) {
  egiidxdef_t d = def_of(EGI_IDX_KT, 4, ECIDT_VARCHAR, 64);
  ASSERT_EQ(egi_cre_idx(w_, "kt", &d), 0) << eci_error_msg();
  ASSERT_EQ(put_key(w_, "kt", 1, "new york city"), 0) << eci_error_msg();
  ASSERT_EQ(put_key(w_, "kt", 2, "york"), 0);
  ASSERT_EQ(put_key(w_, "kt", 3, "city hall"), 0);
  struct Case {
    const char *typed;
    const char *want;
  };
  // A text is found from the start of each of its words, and typing leaves out the spaces. So "c"
  // finds "city hall" and also "new york city", and "cityh" narrows it to record 3. After "york"
  // two records remain but just one next character, since record 2 ends there.
  const Case cases[] = {
      {"", "3 chny |1;|2;|3;"},
      {"y", "2 o |1;|2;"},
      {"york", "2 c |1;|2;"},
      {"c", "2 i |1;|3;"},
      {"cityh", "1 a |3;"},
      {"q", "none"},
      {"newyorkcity", "1  |1;"},
  };
  for (const Case &c : cases) EXPECT_EQ(type_ahead(w_, "kt", c.typed), c.want) << c.typed;

  /* Removing a character goes back one step; a miss keeps the state. */
  char next[257];
  int64_t count = 0;
  eciktinc_t *st = egi_sch_ton(w_, "kt", nullptr, 0, 2, next, sizeof next, &count);
  ASSERT_NE(st, nullptr);
  ASSERT_NE(egi_sch_ton(w_, "kt", st, 'c', 0, next, sizeof next, &count), nullptr);
  // A miss returns null and clears both outputs: the count is 0 and the next characters are empty,
  // not those of the step before.
  EXPECT_EQ(egi_sch_ton(w_, "kt", st, 'x', 0, next, sizeof next, &count), nullptr);
  EXPECT_EQ(egi_get_err(), ECI_KT_E_NOMATCH);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(next, "");
  // This is accepted only because the refused x was not added: the state still stands on "c", and
  // "ci" leads to records 1 and 3.
  ASSERT_NE(egi_sch_ton(w_, "kt", st, 'i', 0, next, sizeof next, &count), nullptr);
  EXPECT_EQ(count, 2);
  ASSERT_NE(egi_sch_ton(w_, "kt", st, 0, 1, next, sizeof next, &count), nullptr);
  EXPECT_STREQ(next, "i");
  // The second removal takes off the "c" and arrives at the empty text, where all three records
  // count again.
  ASSERT_NE(egi_sch_ton(w_, "kt", st, 0, 1, next, sizeof next, &count), nullptr);
  EXPECT_EQ(count, 3);
  egi_ton_end(st);
  // Ending a null state must do no harm; callers may do so after a failed start.
  egi_ton_end(nullptr);

  /* Argument checks. */
  EXPECT_EQ(egi_sch_ton(w_, "kt", nullptr, 'a', 0, next, sizeof next, &count), nullptr);
  // Without a state a character cannot be typed, although the reset above takes null and makes
  // one.
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  EXPECT_EQ(egi_sch_ton(nullptr, "kt", nullptr, 0, 2, next, sizeof next, &count), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  egiidxdef_t bt = def_of(EGI_IDX_BT, 4, ECIDT_INT32);
  ASSERT_EQ(egi_cre_idx(w_, "bt", &bt), 0);
  EXPECT_EQ(egi_sch_ton(w_, "bt", nullptr, 0, 2, next, sizeof next, &count), nullptr);
  // The typing call reports a wrong index kind with a code of its own, unlike the Z-order and
  // full-text searches, which give EGI_E_KIND.
  EXPECT_EQ(egi_get_err(), EGI_E_NOTKT);
  EXPECT_EQ(egi_pre_ktc(nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  /* The key tree's records through the plain cursor, once each, in the
   * order of their first rotations. */
  EXPECT_EQ(records_of(egi_pre_all(w_, "kt"), no_key), (std::vector<std::string>{"|1", "|3", "|2"}));
}

/* ---- Every kind through one table --------------------------------------------- */

/* One index kind as the table below drives it: its definition, a fill of a
 * few records, one record more, and a snapshot of everything a user can
 * read back (searches and their results as text). */
struct KindCase {
  // Serves as the index name too, so it must differ between the cases: the tests create all kinds
  // side by side in one workspace.
  const char *name;
  egiidxdef_t def;
  std::function<int(eciwks_t *, const char *)> fill;
  // Must change what snapshot returns, for the tests below check that the insert is visible before
  // it is undone and after it goes through.
  std::function<int(eciwks_t *, const char *)> one_more;
  // Must give the same text whenever the content is the same, and a failed search has to appear in
  // it as "fail".
  std::function<std::string(eciwks_t *, const char *)> snapshot;
};

// A kind added here is taken up by the tests that loop over the table. Its fill must leave more
// than two records for the cursor test, unless that test skips the kind.
std::vector<KindCase> kind_cases() {
  std::vector<KindCase> cases;
  cases.push_back(KindCase{
      "zorder", def_of(EGI_IDX_ZT, 4, ECIDT_U32PAIR),
      [](eciwks_t *w, const char *n) {
        // Spreads the points without chance: i = 3 gives 111 % 101 = 10 and 159 % 97 = 62. Since
        // 101 and 97 are different primes, a point would repeat only after 9797 steps, so all 300
        // are distinct.
        for (uint32_t i = 0; i < 300; i++)
          if (put_point(w, n, (i * 37) % 101, (i * 53) % 97, i) != 0) return -1;
        return 0;
      },
      [](eciwks_t *w, const char *n) { return put_point(w, n, 50, 50, 999); },
      [](eciwks_t *w, const char *n) {
        // The whole plane, a part of it, and one point. The additional record at 50,50 falls into
        // all three, so each search notices when it is left behind.
        return join(zt_search(w, n, {0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu})) + "/" +
               join(zt_search(w, n, {20, 30}, {60, 70})) + "/" + join(zt_search(w, n, {50, 50}, {}));
      }});
  cases.push_back(KindCase{
      "keytree", def_of(EGI_IDX_KT, 4, ECIDT_VARCHAR, 64),
      [](eciwks_t *w, const char *n) {
        const char *keys[] = {"new york city", "york", "city hall", "aa ab", "new jersey", "yokohama bay"};
        for (uint32_t i = 0; i < 6; i++)
          if (put_key(w, n, i + 1, keys[i]) != 0) return -1;
        return 0;
      },
      [](eciwks_t *w, const char *n) { return put_key(w, n, 99, "new york state"); },
      [](eciwks_t *w, const char *n) {
        std::string out;
        // These texts stop at different depths of the tree. The additional "new york state" shows
        // under several of them, and "s" matches nothing until it is in, as no filled key has a
        // word starting with s.
        for (const char *t : {"", "y", "yo", "york", "n", "new", "s", "a", "c", "cityh"})
          out += type_ahead(w, n, t) + "/";
        return out;
      }});
  cases.push_back(KindCase{
      "fulltext", def_of(EGI_IDX_FT, 4, ECIDT_TEXT, 0, 2, 1),
      [](eciwks_t *w, const char *n) {
        for (const auto &[did, text] : kSearchTexts)
          if (put_texts(w, n, did, {text}) != 0) return -1;
        return 0;
      },
      [](eciwks_t *w, const char *n) { return put_texts(w, n, 99, {"quick fox"}); },
      [](eciwks_t *w, const char *n) {
        // "k f" runs across the space between two words, so the additional text "quick fox"
        // changes this search as well as those for its single words.
        return join(ft_search(w, n, "quick")) + "/" + join(ft_search(w, n, "fox")) + "/" +
               join(ft_search(w, n, "k f")) + "/" + join(records_of(egi_pre_all(w, n), no_key));
      }});
  cases.push_back(KindCase{
      "fulltext2", def_of(EGI_IDX_FT2, 4, 0),
      [](eciwks_t *w, const char *n) { return put_postings(w, n, kSearchTexts); },
      [](eciwks_t *w, const char *n) {
        // One more key with a list of two entries. The snapshot looks for it as "zq" and also as
        // "z", which is shorter than the stored key.
        const std::vector<uint8_t> v = ft_posting({{99, 1}, {100, 7}});
        const void *keys[] = {"zq", nullptr};
        return egi_ins_dat(w, n, keys, v.data(), (int32_t)v.size());
      },
      [](eciwks_t *w, const char *n) {
        return join(ft_search(w, n, "quick")) + "/" + join(ft_search(w, n, "fox")) + "/" +
               join(ft_search(w, n, "zq")) + "/" + join(ft_search(w, n, "z"));
      }});
  return cases;
}

TEST_F(EgiSearchTest, EveryKindSurvivesAReopenAndADump) {
  for (const KindCase &k : kind_cases()) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(egi_cre_idx(w_, k.name, &k.def), 0) << eci_error_msg();
    ASSERT_EQ(k.fill(w_, k.name), 0) << eci_error_msg();
    const std::string before = k.snapshot(w_, k.name);
    // Without this check, a search that fails before and after alike would give equal snapshots
    // and pass.
    EXPECT_EQ(before.find("fail"), std::string::npos) << before;
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(k.snapshot(w_, k.name), before) << "after a reopen";

    // Limits the dump to this kind, as the workspace also holds the indexes of the kinds already
    // handled.
    const char *only[] = {k.name, nullptr};
    ASSERT_EQ(egi_exp_dmp(ps().c_str(), only, dump().c_str()), 0) << eci_error_msg();
    ASSERT_EQ(egi_imp_dmp(copy().c_str(), dump().c_str()), 0) << eci_error_msg();
    eciwks_t *c = egi_opn_wks(copy().c_str());
    ASSERT_NE(c, nullptr) << eci_error_msg();
    EXPECT_EQ(k.snapshot(c, k.name), before) << "after a dump export and import";
    ASSERT_EQ(egi_cls_wks(c), 0);
    // The copy is removed so that the import for the next kind can make it again under the same
    // name.
    ASSERT_EQ(egi_del_wks(copy().c_str()), 0) << eci_error_msg();
  }
}

TEST_F(EgiSearchTest, EveryKindRollsBackAndAFailedInsertLeavesItAsBefore) {
  for (const KindCase &k : kind_cases()) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(egi_cre_idx(w_, k.name, &k.def), 0) << eci_error_msg();
    ASSERT_EQ(k.fill(w_, k.name), 0) << eci_error_msg();
    const std::string before = k.snapshot(w_, k.name);

    ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
    ASSERT_EQ(k.one_more(w_, k.name), 0) << eci_error_msg();
    EXPECT_NE(k.snapshot(w_, k.name), before) << "the transaction sees its own insert";
    ASSERT_EQ(egi_rlb_trn(w_), 0) << eci_error_msg();
    EXPECT_EQ(k.snapshot(w_, k.name), before) << "after a rollback";

    /* The k-th allocation of the insert fails, for every k until the
     * insert goes through: each failure is undone by the automatic
     * transaction around it. */
    int k_fail = 1;
    for (; k_fail < 2000; k_fail++) {
      int rc;
      {
        // The probe lives just for the insert. The snapshot below therefore runs with working
        // allocation and shows the index, not the injected failure.
        MemdrvProbe mem;
        mem.fail_call(k_fail);
        rc = k.one_more(w_, k.name);
      }
      // Success means the insert got through without needing allocation number k_fail, so all the
      // earlier ones have been tried.
      if (rc == 0) break;
      // Fatal, because once the index is altered each later comparison in the loop would fail for
      // the same reason.
      ASSERT_EQ(k.snapshot(w_, k.name), before) << "after failing allocation " << k_fail;
    }
    // The bound keeps the loop finite; reaching it would mean that the insert never went through.
    EXPECT_LT(k_fail, 2000);
    EXPECT_NE(k.snapshot(w_, k.name), before);
  }
}


/* The same over a data cache of a few pages beside a larger B-tree index,
 * so that reading that index evicts every page of the kind's. */
class EgiSmallCacheTest : public EgiSearchTest {
 protected:
  // SetUp creates and opens the workspace through ps(), which appends this, so the small cache is
  // in force from the start.
  std::string extra() const override { return "CACHE_SIZE_DAT=8;TRAN_SYNC=off;"; }
};

/* Every record of the index through the plain cursor, its record id as
 * text, with between() run after each step. */
std::vector<std::string> stepped(eciwks_t *w, const char *name, const std::function<void()> &between) {
  std::vector<std::string> out;
  ecicur_t *c = egi_pre_all(w, name);
  if (c == nullptr || egi_exe_cur(c) != 0) {
    egi_cls_cur(c);
    return {"fail"};
  }
  int r;
  while ((r = egi_mov_cur(c, ECI_CUR_NEXT)) == 1) {
    const void *ref = nullptr;
    int32_t len = 0;
    uint32_t id = 0;
    if (egi_get_dat(c, &ref, &len) != 0 || len < 4) return {"fail"};
    memcpy(&id, ref, 4);
    out.push_back(std::to_string(id));
    // The cursor stays open and in place while this runs. The id was copied out before, so nothing
    // done here can change the text already taken.
    between();
  }
  if (r < 0) out.push_back("fail");
  egi_cls_cur(c);
  return out;
}

/* A cursor of every kind steps on from its copies of the pages it stood
 * on while reads of another index push all of them out of the cache, and
 * reads what a cursor without such reads reads; then the same with a
 * record inserted and rolled back between steps. Some ten steps of each
 * are followed by the reads or the insert. (The second full-text kind's
 * plain cursor gives posting lists, not record ids.) */
TEST_F(EgiSmallCacheTest, EveryKindsCursorReadsTheSameThroughReadsThatEvictEveryPage) {
  egiidxdef_t bulk = def_of(EGI_IDX_BT, 4, ECIDT_INT32);
  ASSERT_EQ(egi_cre_idx(w_, "bulk", &bulk), 0) << eci_error_msg();
  // One transaction around all the inserts instead of an automatic one for each of the 3000.
  ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
  for (int32_t k = 0; k < 3000; k++) {
    const void *keys[] = {&k, nullptr};
    ASSERT_EQ(egi_ins_dat(w_, "bulk", keys, &k, 4), 0) << eci_error_msg();
  }
  ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
  for (const KindCase &k : kind_cases()) {
    if (k.def.type == EGI_IDX_FT2) continue;
    SCOPED_TRACE(k.name);
    ASSERT_EQ(egi_cre_idx(w_, k.name, &k.def), 0) << eci_error_msg();
    ASSERT_EQ(k.fill(w_, k.name), 0) << eci_error_msg();
    // The reference run, with nothing happening between the steps. The checks below it make sure
    // that it is neither trivial nor itself a failure.
    const std::vector<std::string> want = stepped(w_, k.name, [] {});
    ASSERT_GT(want.size(), 2u);
    ASSERT_EQ(std::find(want.begin(), want.end(), "fail"), want.end());
    // With 300 records the stride is 31, so the work is done at steps 0, 31 and so on up to 279,
    // ten times. A fill of six records gives a stride of 1, and the work follows each step.
    const size_t stride = want.size() / 10 + 1;
    // The count runs on into the second pass. With 300 records it starts there at 300, so the
    // first insert comes at count 310, ten steps in, and the work falls at other places than in
    // the first pass.
    size_t step = 0;
    EXPECT_EQ(stepped(w_, k.name, [&] {
                if (step++ % stride != 0) return;
                EXPECT_EQ(records_of(egi_pre_all(w_, "bulk"), no_key).size(), 3000u);
              }),
              want)
        << "evicting reads between the steps";
    EXPECT_EQ(stepped(w_, k.name, [&] {
                if (step++ % stride != 0) return;
                // ASSERT in here returns from the lambda alone, not from the test. The rollback
                // comes before the cursor moves again, so the index has its old content although
                // its pages were changed in between.
                ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
                ASSERT_EQ(k.one_more(w_, k.name), 0) << eci_error_msg();
                ASSERT_EQ(egi_rlb_trn(w_), 0) << eci_error_msg();
              }),
              want)
        << "an insert rolled back between the steps";
  }
}

/* ---- A log-key index: seeking in a range cursor, batch inserts ----------------- */

constexpr int kSourceFailed = 99002;

/* A multi-value index of log keys {time, column} for times 1 to 50 and
 * columns 1 to 3, the layout of interleaved time series. */
class EgiLogIndexTest : public EgiSearchTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EgiSearchTest::SetUp());
    egiidxdef_t d = egi_def(EGI_IDX_MT, 0, ECIDT_LOG, 1);
    d.split = 100;
    ASSERT_EQ(egi_cre_idx(w_, "log", &d), 0) << eci_error_msg();
    ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
    // Gives 150 keys from 1.1 to 50.3, with no column above 3, so that the seeks below can ask for
    // absent keys such as 20.7.
    for (uint64_t t = 1; t <= 50; t++)
      for (uint64_t c = 1; c <= 3; c++) ASSERT_EQ(put(t, c), 0) << eci_error_msg();
    ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
  }
  int put(uint64_t t, uint64_t c) {
    const uint64_t k[2] = {t, c};
    const void *keys[] = {k, nullptr};
    // The value repeats the column, which lets key_text check that a cursor pairs each key with
    // its own value; the column must therefore fit in one byte.
    const uint8_t v = (uint8_t)c;
    return egi_ins_dat(w_, "log", keys, &v, 1);
  }
  /* The current key as "t.c " text, with its value checked. */
  static std::string key_text(ecicur_t *c) {
    uint64_t k[2];
    const void *v = nullptr;
    int32_t len = 0;
    if (egi_get_key(c, k, sizeof k) != 0 || egi_get_dat(c, &v, &len) != 0 || len != 1 ||
        *(const uint8_t *)v != k[1])
      return "fail";
    return std::to_string(k[0]) + "." + std::to_string(k[1]) + " ";
  }
  /* The next n keys in dir, "end" where the cursor ends. */
  static std::string next_keys(ecicur_t *c, int dir, int n) {
    std::string out;
    // Stops at the first step without a record, so n is an upper limit: asking for two keys after
    // 50.3 gives just "end".
    for (int i = 0; i < n; i++) {
      const int r = egi_mov_cur(c, dir);
      if (r != 1) return out + (r == 0 ? "end" : "fail");
      out += key_text(c);
    }
    return out;
  }
};

TEST_F(EgiLogIndexTest, SeekMovesOntoTheKeySoughtWithinTheRange) {
  struct Case {
    const char *name;
    int op;
    // hi is passed for BETWEEN alone; the other operators leave it at zero and unread.
    uint64_t lo[2], hi[2];
    int dir;
    // The key sought need not exist. Forward, the cursor lands on the first key at or after it,
    // backward on the last at or before it: 20.7 leads to 21.1 or to 20.3. A place ahead of the
    // range, seen in the direction of travel, lands on its first key, and one beyond its far end
    // gives the end.
    uint64_t seek[2];
    const char *want;
  } cases[] = {
      {"from on, a present key", ECI_CUR_OP_GE, {10, 0}, {0, 0}, ECI_CUR_NEXT, {20, 2}, "20.2 20.3 21.1 "},
      {"from on, an absent key", ECI_CUR_OP_GE, {10, 0}, {0, 0}, ECI_CUR_NEXT, {20, 7}, "21.1 21.2 21.3 "},
      {"from on, below the bound", ECI_CUR_OP_GE, {10, 2}, {0, 0}, ECI_CUR_NEXT, {3, 1}, "10.2 10.3 11.1 "},
      {"from on, to the last key", ECI_CUR_OP_GE, {10, 0}, {0, 0}, ECI_CUR_NEXT, {50, 3}, "50.3 end"},
      {"between, inside", ECI_CUR_OP_BETWEEN, {10, 1}, {30, 3}, ECI_CUR_NEXT, {29, 3}, "29.3 30.1 30.2 "},
      {"between, up to the bound", ECI_CUR_OP_BETWEEN, {10, 1}, {30, 2}, ECI_CUR_NEXT, {30, 1}, "30.1 30.2 end"},
      {"between, beyond the far bound", ECI_CUR_OP_BETWEEN, {10, 1}, {30, 3}, ECI_CUR_NEXT, {31, 1}, "end"},
      {"between backward, a present key", ECI_CUR_OP_BETWEEN, {10, 1}, {30, 3}, ECI_CUR_PREV, {20, 2},
       "20.2 20.1 19.3 "},
      {"between backward, an absent key", ECI_CUR_OP_BETWEEN, {10, 1}, {30, 3}, ECI_CUR_PREV, {20, 7},
       "20.3 20.2 20.1 "},
      {"between backward, above the near bound", ECI_CUR_OP_BETWEEN, {10, 1}, {30, 2}, ECI_CUR_PREV, {45, 1},
       "30.2 30.1 29.3 "},
      {"between backward, below the far bound", ECI_CUR_OP_BETWEEN, {10, 2}, {30, 3}, ECI_CUR_PREV, {9, 3}, "end"},
      {"between backward, down to the bound", ECI_CUR_OP_BETWEEN, {10, 2}, {30, 3}, ECI_CUR_PREV, {10, 3},
       "10.3 10.2 end"},
      {"up to, backward", ECI_CUR_OP_LE, {25, 1}, {0, 0}, ECI_CUR_PREV, {30, 1}, "25.1 24.3 24.2 "},
      {"up to, forward past it", ECI_CUR_OP_LE, {25, 1}, {0, 0}, ECI_CUR_NEXT, {25, 2}, "end"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // The key list ends at the first null, so for the operators with one bound it holds lo alone.
    const void *keys[] = {k.lo, k.op == ECI_CUR_OP_BETWEEN ? k.hi : nullptr, nullptr};
    ecicur_t *c = egi_pre_mtc(w_, "log", k.op, keys);
    ASSERT_NE(c, nullptr) << eci_error_msg();
    ASSERT_EQ(egi_exe_cur(c), 0) << eci_error_msg();
    // A first step, so that the seek moves a cursor already under way.
    if (k.dir == ECI_CUR_PREV) {
      // Stepping backward has to begin behind the last record, and that move too reports 1.
      ASSERT_EQ(egi_mov_cur(c, ECI_CUR_AFTER_LAST), 1) << eci_error_msg();
    }
    ASSERT_EQ(egi_mov_cur(c, k.dir), 1) << eci_error_msg();
    const int r = egi_sek_cur(c, k.seek, k.dir);
    ASSERT_GE(r, 0) << eci_error_msg();
    std::string got = "end";
    // A seek that returns 1 already stands on a record, so its key is read without a step; 0 means
    // nothing is left in that direction.
    if (r == 1) {
      got = key_text(c);
      got += next_keys(c, k.dir, 2);
    }
    EXPECT_EQ(got, k.want);
    egi_cls_cur(c);
  }
}

TEST_F(EgiLogIndexTest, SeekAfterTheIndexChangedAndRefusals) {
  const uint64_t lo[2] = {1, 0};
  const void *keys[] = {lo, nullptr};
  ecicur_t *c = egi_pre_mtc(w_, "log", ECI_CUR_OP_GE, keys);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  const uint64_t at[2] = {40, 1};
  // A seek needs an executed cursor; being prepared is not enough.
  EXPECT_EQ(egi_sek_cur(c, at, ECI_CUR_NEXT), -1) << "before execute";
  ASSERT_EQ(egi_exe_cur(c), 0) << eci_error_msg();
  EXPECT_EQ(egi_sek_cur(c, at, 2), -1) << "a direction that is no step";
  EXPECT_EQ(egi_sek_cur(c, nullptr, ECI_CUR_NEXT), -1);
  EXPECT_EQ(egi_sek_cur(nullptr, at, ECI_CUR_NEXT), -1);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  // Keys put in after the search, before the place sought, are found.
  EXPECT_EQ(put(40, 2), -1) << "a key is there once";
  ASSERT_EQ(put(39, 9), 0) << eci_error_msg();
  const uint64_t back[2] = {39, 5};
  // 39.5 is absent. The new key 39.9 is the next one after it, ahead of 40.1, so landing there
  // proves that the seek looks at the index as it is now and not as it was at execution.
  ASSERT_EQ(egi_sek_cur(c, back, ECI_CUR_NEXT), 1) << eci_error_msg();
  std::string got = key_text(c);
  got += next_keys(c, ECI_CUR_NEXT, 2);
  EXPECT_EQ(got, "39.9 40.1 40.2 ");
  egi_cls_cur(c);

  // An equality search has no range to seek in.
  const uint64_t one[2] = {5, 1};
  const void *eq[] = {one, nullptr};
  c = egi_pre_mtc(w_, "log", ECI_CUR_OP_EQ, eq);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  ASSERT_EQ(egi_exe_cur(c), 0) << eci_error_msg();
  EXPECT_EQ(egi_sek_cur(c, one, ECI_CUR_NEXT), -1);
  egi_cls_cur(c);
}

/* A batch of records {t, 1} for the times given; a time of 0 makes the
 * record source fail there. */
struct Batch {
  std::vector<uint64_t> times;
  // One buffer serves the whole batch: batch_rec overwrites it on each call, so a record must be
  // used or copied before the next one is asked for. The Batch has to outlive the insert for the
  // same reason.
  uint64_t key[2];
  uint8_t value = 1;
};

int batch_rec(void *ctx, int32_t i, const void **key, const void **data, int32_t *len) {
  Batch *b = static_cast<Batch *>(ctx);
  if (b->times[(size_t)i] == 0) {
    // Sets an error of the source's own before giving up. The test then checks that the batch
    // insert hands this code on to its caller and does not replace it.
    eci_error_set(nullptr, 0, kSourceFailed, 0, nullptr, nullptr, 0);
    return -1;
  }
  b->key[0] = b->times[(size_t)i];
  b->key[1] = 1;
  *key = b->key;
  *data = &b->value;
  *len = 1;
  return 0;
}

TEST_F(EgiLogIndexTest, BatchInsertKeepsAllOrNone) {
  struct Case {
    const char *name;
    bool own_trn;  // inside a transaction of the caller
    std::vector<uint64_t> times;
    int want;
    // 0 means that the code is not compared, as for the duplicate key, where the test asks only
    // for the refusal.
    int want_err;
    // Compared as an addition behind the earlier keys, so the times put in must rise from case to
    // case; 5 is refused because SetUp has already stored 5.1, and 63 and 64 must vanish with it.
    const char *after;  // the keys of times 60 to 69 afterwards
  } cases[] = {
      {"every record", false, {60, 61, 62}, 0, 0, "60.1 61.1 62.1 "},
      {"none at all", false, {}, 0, 0, ""},
      {"a key there already", false, {63, 64, 5, 65}, -1, 0, ""},
      {"the source failing", false, {63, 64, 0}, -1, kSourceFailed, ""},
      {"the caller's transaction, committed", true, {66, 67}, 0, 0, "66.1 67.1 "},
      {"the caller's transaction, rolled back", true, {68, 69, 0}, -1, kSourceFailed, ""},
  };
  std::string before;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (k.own_trn) {
      ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
    }
    Batch b;
    b.times = k.times;
    EXPECT_EQ(egi_ins_bat(w_, "log", (int32_t)k.times.size(), batch_rec, &b), k.want);
    if (k.want_err != 0) {
      EXPECT_EQ(egi_get_err(), k.want_err);
    }
    if (k.own_trn) {
      if (k.want == 0) {
        ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
      } else {
        // A failed batch does not end the caller's transaction: it is still open here, and rolling
        // it back must succeed.
        ASSERT_EQ(egi_rlb_trn(w_), 0) << eci_error_msg();
      }
    }
    const uint64_t lo[2] = {60, 0}, hi[2] = {69, 9};
    const void *keys[] = {lo, hi, nullptr};
    ecicur_t *c = egi_pre_mtc(w_, "log", ECI_CUR_OP_BETWEEN, keys);
    ASSERT_NE(c, nullptr) << eci_error_msg();
    ASSERT_EQ(egi_exe_cur(c), 0) << eci_error_msg();
    // Twenty is more than the cases ever store in this range, so the text ends with "end".
    std::string got = next_keys(c, ECI_CUR_NEXT, 20);
    egi_cls_cur(c);
    // Each case adds only its own times to what the cases before left.
    EXPECT_EQ(got, before + k.after + "end");
    // Cuts off the three letters of "end": "60.1 61.1 62.1 end" becomes the start of what the next
    // case expects.
    before = got.substr(0, got.size() - 3);
  }
  EXPECT_EQ(egi_ins_bat(w_, "log", 1, nullptr, nullptr), -1);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
}

TEST_F(EgiLogIndexTest, ValuesInTheRecordIdUnderLogKeys) {
  // Value mode 5 keeps each value beside its key; a log key is given in
  // its 16-byte memory form and stored in its shorter form.
  egiidxdef_t d = egi_def(EGI_IDX_MT, 256, ECIDT_LOG, 1);
  d.subkind = 5;
  d.split = 100;
  ASSERT_EQ(egi_cre_idx(w_, "inl", &d), 0) << eci_error_msg();
  // 256 is the longest value the definition above allows; 257 is tried after the loop.
  const int32_t lens[] = {1, 9, 256};
  for (int32_t len : lens) {
    SCOPED_TRACE(len);
    const uint64_t k[2] = {(uint64_t)len, 7};
    const void *keys[] = {k, nullptr};
    // The fill byte is the length cut to eight bits: 1, 9, and 0 for 256.
    const std::vector<uint8_t> v((size_t)len, (uint8_t)len);
    ASSERT_EQ(egi_ins_dat(w_, "inl", keys, v.data(), len), 0) << eci_error_msg();
    std::vector<uint8_t> back(300);
    // Returns the length of the value, not a plain success code. The buffer is larger than any
    // value here and is cut to that length before the comparison.
    ASSERT_EQ(egi_get_mtd(w_, "inl", k, back.data(), (int32_t)back.size()), len) << eci_error_msg();
    back.resize((size_t)len);
    EXPECT_EQ(back, v);
  }
  const uint64_t k[2] = {300, 7};
  const void *keys[] = {k, nullptr};
  const std::vector<uint8_t> v(257, 1);
  EXPECT_EQ(egi_ins_dat(w_, "inl", keys, v.data(), 257), -1);
  EXPECT_EQ(egi_get_err(), ECI_MT_E_SHORTLEN);
  // No stored key is below 0.0, so this search runs over the whole index. The refused key 300.7
  // must be missing from the result.
  const uint64_t lo[2] = {0, 0};
  const void *all[] = {lo, nullptr};
  ecicur_t *c = egi_pre_mtc(w_, "inl", ECI_CUR_OP_GE, all);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  ASSERT_EQ(egi_exe_cur(c), 0) << eci_error_msg();
  std::string got;
  while (egi_mov_cur(c, ECI_CUR_NEXT) == 1) {
    uint64_t key[2];
    const void *ref = nullptr;
    int32_t len = 0;
    ASSERT_EQ(egi_get_key(c, key, sizeof key), 0);
    ASSERT_EQ(egi_get_dat(c, &ref, &len), 0);
    got += std::to_string(key[0]) + "." + std::to_string(key[1]) + "=" + std::to_string(len) + " ";
  }
  egi_cls_cur(c);
  EXPECT_EQ(got, "1.7=1 9.7=9 256.7=256 ");
}

}  // namespace
