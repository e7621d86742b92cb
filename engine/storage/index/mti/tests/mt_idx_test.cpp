/*
 * Tests of the multi-value index: every value mode through one table of
 * inserts, updates and deletes against a model, checked by cursor in both
 * directions, by point reads and again after a reopen, with an export and
 * import round trip; the refusals of create, open and insert; a key the
 * B-tree refuses leaving no row behind; automatic keys; automatic deletion
 * freeing rows; point-read buffers; and the transaction levels.
 */
#include <unistd.h>

#include <algorithm>

#include "dump_file_util.h"
#include "eci_blk.h"
#include "eci_io.h"
#include "eci_tm.h"
#include "mt_idx_test_util.h"

namespace {

/* An index of mode with keys it takes: varchar keys of 8 characters for
 * mode 6, int32 keys for the others. */
MtDef spec_of(int mode) {
  MtDef s;
  s.mode = mode;
  s.ktype = mode == ECI_MT_MODE_MIXED ? ECIDT_VARCHAR : ECIDT_INT32;
  // Names made by nkey are a k and five digits, six characters, so they fit the 8 declared here.
  // Int32 indexes get the same number; other tests open them with 0, so the size does not matter
  // for that type.
  s.keysize = 8;
  return s;
}

/* Export and import through files in the test's directory. */
class MtFileTest : public MtIdxTest {
 protected:
  // The dump file is closed before the base class closes the index and tears down the database and
  // its directory.
  void TearDown() override {
    dump_.close();
    MtIdxTest::TearDown();
  }
  std::string path(const char *name) const { return dir_.path() + "/" + name; }
  // The handle belongs to dump_ and stays valid until close_file, so callers pass it straight to
  // an export or import and close it afterwards.
  eciio_t *file(const std::string &p) { return dump_.open(p); }
  void close_file() { dump_.close(); }
  static void write(const std::string &p, const Bytes &b) { DumpFile::write(p, b); }

  /* A second index described by def in the same database. */
  eciidx_t *other(const MtDef &s, uint32_t no) {
    // Gives null when either create or open fails, with the error recorded. The result is not
    // idx_, so TearDown does not close it and the caller has to.
    eciidxdesc_t d = mt_desc(s, no);
    if (eci_idx_create(stm_, &d) != 0) return nullptr;
    return eci_idx_open(stm_, &d);
  }
  /* Imports file p at offset into a fresh index described by def: the import's
   * result, with the code in *code and the content in *got. */
  int import_into(const MtDef &s, uint32_t no, const std::string &p, int64_t off, int *code,
                  Pairs *got = nullptr) {
    eciidx_t *x = other(s, no);
    EXPECT_NE(x, nullptr) << eci_error_msg();
    // A missing index gives -2, which differs from both results the tests expect, 0 and -1, so a
    // failed setup cannot pass as a refused import.
    if (x == nullptr) return -2;
    int32_t format = 0;
    // The error code is taken directly after the import, before the file is closed and the index
    // scanned, because those calls may record errors of their own.
    const int rc = eci_idx_import(x, 0, file(p), off, &format);
    *code = rc == 0 ? 0 : last_code();
    close_file();
    // The scan decodes keys by def_, the definition last given to open(), not by s. The content is
    // right only if both have the same key type: the round trip opens the same definition first,
    // and the damaged-file test relies on the int32 default.
    if (got != nullptr) *got = scan(x);
    eci_idx_close(x);
    return rc;
  }

  DumpFile dump_;
};

TEST_F(MtFileTest, EveryModeKeepsItsValuesThroughChangesReopenAndExport) {
  struct Case {
    const char *name;
    MtDef def;
    std::vector<size_t> lens; /* value lengths, used in turn */
  };
  MtDef row2, row4, fixed, shrt, mixed;
  row2.mode = ECI_MT_MODE_ROW2;
  row4.mode = ECI_MT_MODE_ROW4;
  row4.ktype = ECIDT_VARCHAR;
  row4.keysize = 12;
  fixed.mode = ECI_MT_MODE_FIXED;
  fixed.ridsize = 8;
  shrt.mode = ECI_MT_MODE_SHORT;
  mixed.mode = ECI_MT_MODE_MIXED;
  mixed.ktype = ECIDT_VARCHAR;
  mixed.keysize = 12;
  const Case cases[] = {
      {"mode 0, rows with 2-byte lengths", row2, {1, 5, 100, 3000, 65000}},
      {"mode 1, rows with 4-byte lengths", row4, {1, 200, 5000, 70000}},
      {"mode 4, fixed values in the record id", fixed, {8}},
      {"mode 5, short values in the record id", shrt, {1, 100, 256}},
      {"mode 6, inline and in rows", mixed, {1, 126, 127, 4000, 100000}},
  };
  // Each case takes two numbers, one for the index and one for its imported copy, because both
  // stand in the same database: the first case uses 20 and 21, the fifth 28 and 29.
  uint32_t no = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open(c.def, no++)) << eci_error_msg();
    const bool text = varchar();
    std::map<int, Bytes> model;
    const size_t L = c.lens.size();
    for (int i = 0; i < 120; i++) {
      // 7 and 120 have no common factor, so the 120 steps hit each key from 0 to 119 once, but out
      // of order: 0, 7, 14 up to 119, then 6, 13 and so on. Inserts therefore land between
      // existing keys as well as at the end.
      const int k = i * 7 % 120;
      model[k] = pattern(c.lens[(size_t)i % L], (uint32_t)i);
      ASSERT_EQ(put(nkey(text, k), model[k]), 0) << eci_error_msg();
    }
    for (int k = 0; k < 120; k += 5) {
      // The new length comes from another place in the list, so values change size. With five
      // lengths, keys divisible by 5 were inserted at 1 byte; in mode 6, key 5 now takes entry 5 /
      // 5 + 1 = 2, which is 127 bytes, and moves from inline into a row.
      model[k] = pattern(c.lens[(size_t)(k / 5 + 1) % L], (uint32_t)k + 1000);
      ASSERT_EQ(update(nkey(text, k), model[k]), 0) << k << ": " << eci_error_msg();
    }
    // Multiples of 7 go, 18 of the 120 keys, which leaves 102. Keys 0, 35, 70 and 105 were updated
    // just before, so deletes also meet rewritten values.
    for (int k = 0; k < 120; k += 7) {
      model.erase(k);
      ASSERT_EQ(remove(nkey(text, k)), 0) << k << ": " << eci_error_msg();
    }
    const Pairs want = pairs_of(model, text);
    EXPECT_EQ(all(), want);
    Pairs back = scan(idx_, ECI_BT_S_ALL, Key(), Key(), ECI_BT_BACKWARD);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want) << "backward";
    // Keys 1 and 118 are multiples of neither 5 nor 7, so they still hold what was inserted. They
    // must be in the model: operator[] would add an empty value for an absent key and upset the
    // row count below.
    EXPECT_EQ(get(nkey(text, 1)), model[1]);
    if (c.def.mode == 0 || c.def.mode == 1 || c.def.mode == 6) {
      // In modes 0 and 1 each value has a row. In mode 6 a value counts only above the inline
      // limit, so lengths 1 and 126 add nothing while 127, 4000 and 100000 add one row each.
      const int32_t inrow = (int32_t)std::count_if(model.begin(), model.end(), [&](auto &kv) {
        return c.def.mode != ECI_MT_MODE_MIXED || kv.second.size() > ECI_MT_INLINE_MAX;
      });
      EXPECT_EQ(rows(), inrow) << "one row per value kept in a row, none left over";
    }
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(all(), want) << "after reopen";
    EXPECT_EQ(get(nkey(text, 118)), model[118]);

    // The cases share one file name, so the file of the case before is removed first and the
    // import can read only what this export wrote.
    const std::string p = path("round");
    ::unlink(p.c_str());
    ASSERT_EQ(eci_idx_export(idx_, 0, file(p)), 0) << eci_error_msg();
    close_file();
    int code;
    Pairs copy;
    ASSERT_EQ(import_into(c.def, no++, p, 0, &code, &copy), 0) << code << eci_error_msg();
    EXPECT_EQ(copy, want) << "imported copy";
  }
}

/* Value lengths each mode refuses, before anything is written. */
TEST_F(MtIdxTest, InsertRefusesValuesTheModeCannotKeep) {
  struct Case {
    const char *name;
    MtDef def;
    Key key;
    size_t len;
    int code;
  };
  // row2 and shortkey set no mode and so keep the default, mode 0.
  MtDef row2, fixed, shrt, mixed, shortkey;
  fixed.mode = ECI_MT_MODE_FIXED;
  fixed.ridsize = 8;
  shrt.mode = ECI_MT_MODE_SHORT;
  mixed.mode = ECI_MT_MODE_MIXED;
  mixed.ktype = ECIDT_VARCHAR;
  mixed.keysize = 8;
  shortkey.ktype = ECIDT_VARCHAR;
  shortkey.keysize = 4;
  // The 65533-byte value would itself fit a 2-byte length, whose top is 65535; it is the whole row
  // that is too long. That refusal carries a code of the row store, while the others carry codes
  // of the index.
  const Case cases[] = {
      {"empty value", row2, ikey(1), 0, ECI_MT_E_EMPTY},
      {"mode 4, 7 bytes of 8", fixed, ikey(1), 7, ECI_MT_E_FIXLEN},
      {"mode 5, 257 bytes", shrt, ikey(1), 257, ECI_MT_E_SHORTLEN},
      {"mode 6, one byte over 10 MiB", mixed, skey("a"), ECI_MT_MIXED_MAX + 1, ECI_MT_E_MIXEDLEN},
      {"mode 0, row too long for 2-byte lengths", row2, ikey(1), 65533, ECI_VROW_E_LONG},
      {"key longer than declared", shortkey, skey("abcdef"), 10, ECI_MT_E_LEN},
  };
  uint32_t no = 30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open(c.def, no++)) << eci_error_msg();
    EXPECT_EQ(put(c.key, pattern(c.len, 1)), -1);
    EXPECT_EQ(last_code(), c.code) << eci_error_msg();
    EXPECT_TRUE(all().empty());
    EXPECT_EQ(rows(), 0) << "no row left behind";
  }
  MtDef fixed8 = fixed;
  ASSERT_TRUE(open(fixed8, no++));
  ASSERT_EQ(put(ikey(1), pattern(8, 1)), 0);
  // The update is one byte over the fixed 8. The read after it shows that the length is refused
  // before the stored value is touched.
  EXPECT_EQ(update(ikey(1), pattern(9, 1)), -1);
  EXPECT_EQ(last_code(), ECI_MT_E_FIXLEN);
  EXPECT_EQ(get(ikey(1)), pattern(8, 1)) << "a refused update keeps the value";
  // Update does not insert an absent key, and delete does not pass over one quietly: both fail
  // with the same code.
  EXPECT_EQ(update(ikey(2), pattern(8, 1)), -1);
  EXPECT_EQ(last_code(), ECI_MT_E_NOKEY);
  EXPECT_EQ(remove(ikey(2)), -1);
  EXPECT_EQ(last_code(), ECI_MT_E_NOKEY);
}

TEST_F(MtIdxTest, CreateAndOpenRefuseWhatNoModeServes) {
  struct Case {
    const char *name;
    int mode;
    ecidt_t ktype;
    int keysize, ridsize;
    int create_code; /* 0: created, then refused by open with open_code */
    int open_code;
  };
  const Case cases[] = {
      {"text key", 0, ECIDT_TEXT, 8, 0, ECI_MT_E_KEYTYPE, 0},
      {"varchar key above 512", 0, ECIDT_VARCHAR, 513, 0, ECI_MT_E_LEN, 0},
      {"mode 4 without a size", 4, ECIDT_INT32, 0, 0, ECI_MT_E_LEN, 0},
      {"mode 4 above 256", 4, ECIDT_INT32, 0, 257, ECI_MT_E_LEN, 0},
      {"mode 5 with a varchar key", 5, ECIDT_VARCHAR, 8, 0, ECI_MT_E_KEYTYPE, 0},
      {"mode 6 with an int key", 6, ECIDT_INT32, 0, 0, ECI_MT_E_KEYTYPE, 0},
      {"mode 9", 9, ECIDT_INT32, 0, 0, ECI_MT_E_MODE_OPEN, 0},
      {"mode 2 made but not opened", 2, ECIDT_INT32, 0, 0, 0, ECI_MT_E_MODE_OPEN},
      {"mode 3 made but not opened", 3, ECIDT_INT32, 0, 0, 0, ECI_MT_E_MODE_OPEN},
  };
  uint32_t no = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MtDef s;
    s.mode = c.mode;
    s.ktype = c.ktype;
    s.keysize = c.keysize;
    s.ridsize = c.ridsize;
    eciidxdesc_t d = mt_desc(s, no++);
    // A nonzero create_code ends the case here, since there is nothing to open. Modes 2 and 3 have
    // 0 and go on: create accepts them and open then refuses them, with the code that create
    // itself gives for mode 9.
    if (c.create_code != 0) {
      EXPECT_EQ(eci_idx_create(stm_, &d), -1);
      EXPECT_EQ(last_code(), c.create_code);
      continue;
    }
    ASSERT_EQ(eci_idx_create(stm_, &d), 0) << eci_error_msg();
    EXPECT_EQ(eci_idx_open(stm_, &d), nullptr);
    EXPECT_EQ(last_code(), c.open_code);
  }
}

/* A row is appended before its key enters the B-tree; a key the B-tree
 * refuses must not leave that row behind. */
TEST_F(MtIdxTest, KeyRefusedByTheTreeLeavesNoRow) {
  struct Case {
    const char *name;
    MtDef def;
    size_t len;
  };
  MtDef row2, row4, mixed;
  row4.mode = ECI_MT_MODE_ROW4;
  mixed.mode = ECI_MT_MODE_MIXED;
  mixed.ktype = ECIDT_VARCHAR;
  mixed.keysize = 8;
  // Each length puts the value in a row. For mode 6 that takes more than the inline limit, hence
  // 500; an inline value would leave no row to look for.
  const Case cases[] = {{"mode 0", row2, 40}, {"mode 1", row4, 9000}, {"mode 6 in a row", mixed, 500}};
  uint32_t no = 50;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open(c.def, no++)) << eci_error_msg();
    const Key k = nkey(varchar(), 3);
    ASSERT_EQ(put(k, pattern(c.len, 1)), 0);
    ASSERT_EQ(rows(), 1);
    // The second value has another seed, so the point read further down can tell whether the first
    // value survived or was overwritten.
    EXPECT_EQ(put(k, pattern(c.len, 2)), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_DUPKEY);
    EXPECT_EQ(rows(), 1) << "the duplicate's row is deleted again";
    // rows() just reads a field of the open handle's header. The row store is asked for its rows
    // in use as well, so a row left behind would show even if that field had been put right.
    ecivrowstat_t st;
    ASSERT_EQ(eci_vrow_stat(stm_, &mt()->mt_hdr.mh_vrow, &st), 0) << eci_error_msg();
    EXPECT_EQ(st.vs_use_rows, 1);
    EXPECT_EQ(get(k), pattern(c.len, 1));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(rows(), 1) << "and the header says so";
    EXPECT_EQ(all(), (Pairs{{k, pattern(c.len, 1)}}));
  }
}

TEST_F(MtIdxTest, AutomaticKeysAreNumberedAndHandedBack) {
  struct Case {
    ecidt_t ktype;
    size_t width;
  };
  const Case cases[] = {{ECIDT_U32, 4}, {ECIDT_U64, 8}};
  uint32_t no = 60;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    MtDef s;
    s.mode = ECI_MT_MODE_SHORT;
    s.ktype = c.ktype;
    ASSERT_TRUE(open(s, no++)) << eci_error_msg();
    // Copies the low bytes of v, which come first on a little-endian machine, so one helper serves
    // both the 4-byte and the 8-byte keys.
    auto key_of = [&](uint64_t v) {
      Key k(c.width);
      memcpy(k.data(), &v, c.width);
      return k;
    };
    for (uint64_t want = 1; want <= 3; want++) {
      Key k = key_of(0);
      // Insert writes the assigned number back through this pointer although the array holds const
      // pointers, so the key buffer must be writable and as wide as the key type.
      const void *keys[] = {k.data(), nullptr};
      ASSERT_EQ(eci_idx_insert(idx_, 0, keys, "v", 1), 0) << eci_error_msg();
      EXPECT_EQ(k, key_of(want)) << "the assigned key is written into the caller's key";
    }
    ASSERT_NO_FATAL_FAILURE(reopen());
    // A nonzero key does not choose the number: 77 goes in and 4 comes back, the next after the
    // three assigned before the reopen.
    Key k = key_of(77);
    const void *keys[] = {k.data(), nullptr};
    ASSERT_EQ(eci_idx_insert(idx_, 0, keys, "w", 1), 0);
    EXPECT_EQ(k, key_of(4)) << "the counter lives in the header page";
    const Pairs got = all();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].first, key_of(4));
    EXPECT_EQ(got[3].second, Bytes{'w'});
  }
}

/* Deletion by count drops the smallest keys through the B-tree, whose
 * callbacks free their rows and lower the record count. */
TEST_F(MtIdxTest, AutomaticDeletionFreesRowsAndKeepsTheCount) {
  struct Case {
    const char *name;
    int mode;
    size_t len;
    int32_t rows_left;
  };
  // rows_left is 8 where values lie in rows and 0 where they lie in the B-tree entry: in mode 6,
  // 300 bytes need a row and 20 do not.
  const Case cases[] = {{"mode 0", 0, 300, 8}, {"mode 6 in rows", 6, 300, 8},
                        {"mode 6 inline", 6, 20, 0}, {"mode 5", 5, 20, 0}};
  uint32_t no = 70;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MtDef s = spec_of(c.mode);
    s.delmode = ECIIDX_DEL_COUNT;
    s.delthr = 10;
    s.delamt = 3;
    ASSERT_TRUE(open(s, no++)) << eci_error_msg();
    const bool text = varchar();
    for (int k = 1; k <= 10; k++) ASSERT_EQ(put(nkey(text, k), pattern(c.len, k)), 0);
    EXPECT_EQ(count(), 10);
    // Ten keys only reach the threshold of 10 and all stay. The eleventh passes it and three go:
    // 11 - 3 = 8, so keys 1 to 3 are dropped and 4 to 11 remain.
    ASSERT_EQ(put(nkey(text, 11), pattern(c.len, 11)), 0) << eci_error_msg();
    EXPECT_EQ(count(), 8);
    EXPECT_EQ(rows(), c.rows_left);
    const Pairs got = all();
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got.front(), (std::pair<Key, Bytes>{nkey(text, 4), pattern(c.len, 4)}));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(count(), 8) << "the record count lives in the header page";
    ASSERT_EQ(eci_idx_empty(idx_, 0), 0) << eci_error_msg();
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(all().empty());
    ASSERT_EQ(put(nkey(text, 1), pattern(c.len, 1)), 0) << "an emptied index takes values again";
  }
}

/* Deletion by size drops whole leftmost leaves; each entry on them takes
 * its row along, so rows and keys stay one to one. */
TEST_F(MtIdxTest, AutomaticDeletionBySizeFreesTheRowsOfDroppedLeaves) {
  MtDef s = spec_of(ECI_MT_MODE_ROW2);
  s.delmode = ECIIDX_DEL_SIZE;
  s.delthr = 80;
  s.delamt = 4;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  auto used = [&] {
    ecibcnt_t c;
    // EXPECT is used because ASSERT returns without a value and would not compile in a lambda that
    // returns one. The result is blocks in the data area less the free ones, widened before the
    // subtraction.
    EXPECT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &c), 0);
    return (int64_t)c.bcnt - c.fcnt;
  };
  const int n = 3000;
  for (int k = 0; k < n; k++) ASSERT_EQ(put(ikey(k), pattern(300, k)), 0) << k << eci_error_msg();
  const Pairs left = all();
  ASSERT_FALSE(left.empty());
  EXPECT_LT(left.size(), (size_t)n) << "the oldest keys went";
  EXPECT_EQ(rows(), (int32_t)left.size()) << "no row outlives its key";
  EXPECT_LE(used(), 80 + 8) << "the data area stays near its threshold";
  for (size_t i = 0; i < left.size(); i++) {
    // What is left must be one unbroken run ending at the last key. With 500 entries left, for
    // example, the first would be 3000 - 500 = 2500 and the last 2999.
    ASSERT_EQ(ival(left[i].first), n - (int)left.size() + (int)i) << "the newest keys stay";
    ASSERT_EQ(left[i].second, pattern(300, (uint32_t)ival(left[i].first)));
  }
}

TEST_F(MtIdxTest, PointReadGivesTheLengthAndRefusesShortBuffers) {
  struct Case {
    const char *name;
    int mode;
    size_t len;
  };
  // 126 and 127 bytes lie on the two sides of mode 6's inline limit, so the same buffer rules are
  // checked for a value in the entry and for one in a row.
  const Case cases[] = {{"mode 0", 0, 700}, {"mode 5", 5, 200}, {"mode 6 inline", 6, 126},
                        {"mode 6 in a row", 6, 127}};
  uint32_t no = 80;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open(spec_of(c.mode), no++)) << eci_error_msg();
    const Key k = nkey(varchar(), 5);
    ASSERT_EQ(put(k, pattern(c.len, 5)), 0);
    // A null buffer of size 0 asks for the length alone, and get() relies on this to size its
    // buffer. Any other buffer must hold the whole value: one byte less fails instead of giving a
    // shortened value.
    EXPECT_EQ(eci_mt_idx_get_vdat(mt(), k.data(), nullptr, 0), (int)c.len);
    Bytes b(c.len);
    EXPECT_EQ(eci_mt_idx_get_vdat(mt(), k.data(), b.data(), (int32_t)c.len - 1), -1);
    EXPECT_EQ(last_code(), ECI_MT_E_LEN);
    EXPECT_EQ(eci_mt_idx_get_vdat(mt(), k.data(), b.data(), (int32_t)c.len), (int)c.len);
    EXPECT_EQ(b, pattern(c.len, 5));
    // An absent key fails even when only the length is asked for, so a caller can tell it from a
    // stored value without a buffer.
    const Key absent = nkey(varchar(), 6);
    EXPECT_EQ(eci_mt_idx_get_vdat(mt(), absent.data(), nullptr, 0), -1);
    EXPECT_EQ(last_code(), ECI_MT_E_NOKEY);
  }
}

TEST_F(MtIdxTest, LongerMode0ValueMovesToANewRowAndTheEntryFollows) {
  ASSERT_TRUE(open(MtDef{})) << eci_error_msg();
  ASSERT_EQ(put(ikey(1), pattern(5, 1)), 0);
  ASSERT_EQ(put(ikey(2), pattern(5, 2)), 0);
  // Reads the entry of k straight from the B-tree, past the index layer, and gives the first four
  // bytes of its record id. They change when the value moves to another row, which a read of the
  // value could not show.
  auto rno = [&](int k) {
    uint8_t rid[ECI_BT_SLOT_SIZE];
    int32_t len = sizeof rid;
    ecibtcur_t *c = eci_bt_cur_prepare(mt()->mt_bt);
    EXPECT_EQ(eci_bt_cur_get_eq_dat(mt()->mt_bt, ikey(k).data(), rid, &len, c), 0);
    eci_bt_cur_close(c);
    uint32_t r;
    memcpy(&r, rid, 4);
    return r;
  };
  const uint32_t before = rno(1);
  // Three bytes fit the row made for five, so the entry keeps its row. The 100 bytes after that do
  // not fit, so a new row is written, the entry is pointed at it and the old row is deleted.
  ASSERT_EQ(update(ikey(1), pattern(3, 9)), 0);
  EXPECT_EQ(rno(1), before) << "a value that fits stays in its row";
  ASSERT_EQ(update(ikey(1), pattern(100, 9)), 0) << eci_error_msg();
  EXPECT_NE(rno(1), before);
  EXPECT_EQ(get(ikey(1)), pattern(100, 9));
  EXPECT_EQ(get(ikey(2)), pattern(5, 2));
  EXPECT_EQ(rows(), 2) << "the old row went";
  EXPECT_EQ(count(), 2) << "without deletion by count, the rows in use";
}

TEST_F(MtIdxTest, TransactionLevelsKeepTheirOwnRowStore) {
  const int32_t me = eci_tm_thread_self();
  ASSERT_NO_FATAL_FAILURE(committedKeyAndOneAtLevel1(me));
  // Level 1 sees the committed key and its own, level 0 just the committed one.
  EXPECT_EQ(count(1), 2);
  EXPECT_EQ(count(0), 1) << "level 0 keeps its own row store descriptor";
  // The reserved lock is held since the helper began the transaction. The exclusive lock is taken
  // before the storage commits, the index then commits level 1, and the lock is released last. The
  // scan that follows reads level 0 and must find both keys.
  ASSERT_EQ(eci_stm_prepare(stm_, me), 0);
  ASSERT_EQ(eci_stm_lock(stm_, me, ECI_STM_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(eci_stm_commit(stm_, me), 0);
  ASSERT_EQ(eci_idx_commit(idx_, 1), 0);
  eci_stm_unlock(stm_, me, ECI_STM_LOCK_RESERVED);
  EXPECT_EQ(all(), (Pairs{{ikey(1), pattern(50, 1)}, {ikey(2), pattern(50, 2)}}));
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(get(ikey(2)), pattern(50, 2));
}

/* A closed cursor's state waits in the handle for the next prepare, which
 * may be at another level: there it reads that level's tree and rows. */
TEST_F(MtIdxTest, ACursorStateLeftByACloseServesThePrepareOfAnotherLevel) {
  const int32_t me = eci_tm_thread_self();
  ASSERT_NO_FATAL_FAILURE(committedKeyAndOneAtLevel1(me));
  const Pairs outer{{ikey(1), pattern(50, 1)}};
  const Pairs inner{{ikey(1), pattern(50, 1)}, {ikey(2), pattern(50, 2)}};
  // Each scan closes its cursor, so the next prepare finds the state it left. One round would
  // cover only the step from level 0 to level 1; the second also goes from 1 back to 0.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(scan(idx_, ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD, 0), outer) << round;
    EXPECT_EQ(scan(idx_, ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD, 1), inner) << round;
  }
  ASSERT_EQ(eci_stm_rollback(stm_, me), 0);
  ASSERT_EQ(eci_idx_rollback(idx_, 1), 0);
  eci_stm_unlock(stm_, me, ECI_STM_LOCK_RESERVED);
  EXPECT_EQ(all(), outer);
}

/* A scan of values over a data cache of a few pages, with a full scan by
 * another cursor between every ten steps: the value page the first one
 * copied, and its copies of the tree, stay good through reads that evict
 * every page, so its steps read a block only where they move to another
 * page; a value rewritten between two steps is read as it now is. */
TEST_F(MtIdxTest, ScanKeepsItsValuePageThroughReadsThatEvictEveryPage) {
  constexpr int kPages = 8, n = 2000;
  // The old store is released before the new one is built, since both use the same directory. No
  // index is open yet, so just stm_ has to be taken again.
  store_.reset();
  store_ = std::make_unique<Store>(dir_.path(), "CACHE_SIZE_DAT=" + std::to_string(kPages) + ";");
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  stm_ = store_->stm();
  ASSERT_TRUE(open(MtDef{})) << eci_error_msg();
  for (int k = 1; k <= n; k++) ASSERT_EQ(put(ikey(k), pattern(100, k)), 0) << k;
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  // Sums the read counters of the open files. They only grow, so callers compare two readings.
  auto block_reads = [this] {
    int64_t r = 0;
    for (const eciio_t *io : stm_->stm_bm->bm_io)
      if (io != nullptr) r += io->io_rcnt;
    return r;
  };
  eciidxcur_t *c = eci_idx_cur_prepare(idx_, 0);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  const void *none[] = {nullptr, nullptr};
  ASSERT_EQ(eci_idx_cur_open(c, ECI_BT_S_ALL, none, none, nullptr), 0) << eci_error_msg();
  eci_idx_cur_setdir(c, ECI_BT_FORWARD);
  int64_t own_reads = 0;
  int evictions = 0;
  const int rewritten = 1005;  // a key a few steps ahead at one of the stops
  for (int k = 1; k <= n; k++) {
    // Stops fall at k = 11, 21 up to 1991, which makes 199 evicting scans, and that is the bound
    // own_reads must stay below.
    if (k % 10 == 1 && k > 1) {
      ASSERT_EQ(all().size(), (size_t)n);
      evictions++;
    }
    // The new value has the old length, so it stays in its row, on a page the scan may already
    // have copied. Reaching key 1005 three steps later must still give the new bytes.
    if (k == rewritten - 3) {
      ASSERT_EQ(update(ikey(rewritten), pattern(100, 7777)), 0) << eci_error_msg();
    }
    // Read after the full scan and the update, so that their block reads are not charged to this
    // cursor.
    const int64_t before = block_reads();
    ASSERT_EQ(eci_idx_cur_fetch(c), 1) << k << ": " << eci_error_msg();
    void *v;
    int32_t len;
    ASSERT_EQ(eci_idx_cur_getdid(c, &v, &len), 1) << k;
    own_reads += block_reads() - before;
    int32_t key = 0;
    ASSERT_EQ(eci_idx_cur_getkey(c, &key, sizeof key, 1), 0);
    ASSERT_EQ(key, k);
    ASSERT_EQ(Bytes((uint8_t *)v, (uint8_t *)v + len), pattern(100, k == rewritten ? 7777 : k)) << k;
  }
  // The end of the keys gives 0, not an error.
  EXPECT_EQ(eci_idx_cur_fetch(c), 0);
  eci_idx_cur_close(c);
  /* Some 60 value pages and leaves, each read when the scan reaches it;
   * finding the place and the value page again after every evicting read
   * would read three blocks or more each time. */
  EXPECT_LT(own_reads, evictions) << "the scan read " << own_reads << " blocks over " << evictions
                                      << " evicting reads";
}

/* ---- Import of damaged files -------------------------------------------- */

/* The export of a mode-5 index with int32 keys 1 ("ab") and 2 ("cde"):
 *
 *   0 marker | 1 len=4 | 3 key 1 | 7 vlen=2 | 11 "ab"
 *   13 marker | 14 len=4 | 16 key 2 | 20 vlen=3 | 24 "cde" | 27 end
 */
Bytes tiny_mt_image() {
  return {1, 4, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b',
          1, 4, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'c', 'd', 'e', 0};
}

TEST_F(MtFileTest, DamagedImportFilesAreRefusedFieldByField) {
  MtDef s;
  s.mode = ECI_MT_MODE_SHORT;
  struct Case {
    const char *name;
    size_t off;
    Bytes edit;
    int code;
  };
  // Each edit overwrites bytes of the good image at off. Bytes 1, 1, 0, 0 make a value length of
  // 257; 200 is within the mode's limit, but only four bytes follow it; a 1 at offset 16 turns key
  // 2 into a second key 1; a 1 at 27 announces a record that is not there.
  const Case cases[] = {
      {"unknown marker", 0, {7}, ECI_BT_E_READ},
      {"key length 0", 1, {0, 0}, ECI_BT_E_KEYLEN},
      {"key length not the key's", 1, {8, 0}, ECI_BT_E_KEYLEN},
      {"key length 65535", 1, {0xff, 0xff}, ECI_BT_E_KEYLEN},
      {"value length above 256", 7, {1, 1, 0, 0}, ECI_MT_E_LEN},
      {"value length negative", 7, {0xff, 0xff, 0xff, 0xff}, ECI_MT_E_LEN},
      {"value length beyond the file", 20, {200, 0, 0, 0}, ECI_BT_E_READ},
      {"value length 0", 7, {0, 0, 0, 0}, ECI_MT_E_EMPTY},
      {"duplicate key", 16, {1}, ECI_BT_E_DUPKEY},
      {"end marker missing", 27, {1}, ECI_BT_E_READ},
  };
  const std::string p = path("damaged");
  uint32_t no = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = tiny_mt_image();
    std::copy(c.edit.begin(), c.edit.end(), b.begin() + (long)c.off);
    ASSERT_NO_FATAL_FAILURE(write(p, b));
    int code;
    EXPECT_EQ(import_into(s, no++, p, 0, &code), -1);
    EXPECT_EQ(code, c.code) << eci_error_msg();
  }
  const Bytes whole = tiny_mt_image();
  // Cuts the 28-byte image at each length from 0 to 27. The last cut loses nothing but the end
  // marker and must still be refused, so an import never takes a plain end of file for the end of
  // the data.
  for (size_t n = 0; n < whole.size(); n++) {
    ASSERT_NO_FATAL_FAILURE(write(p, Bytes(whole.begin(), whole.begin() + (long)n)));
    int code;
    EXPECT_EQ(import_into(s, no++, p, 0, &code), -1) << "cut at " << n;
    EXPECT_EQ(code, ECI_BT_E_READ) << "cut at " << n;
  }
  ASSERT_NO_FATAL_FAILURE(write(p, whole));
  int code;
  EXPECT_EQ(import_into(s, no++, p, (int64_t)whole.size() + 1, &code), -1);
  EXPECT_EQ(code, ECI_BT_E_SEEK);
  Pairs got;
  // The whole image goes in last, which shows that the refusals above came from the edits and cuts
  // and not from the image itself.
  ASSERT_EQ(import_into(s, no++, p, 0, &code, &got), 0) << code;
  EXPECT_EQ(got, (Pairs{{ikey(1), Bytes{'a', 'b'}}, {ikey(2), Bytes{'c', 'd', 'e'}}}));
}

/* Each mode's value limit is checked before the value is read, and a
 * length the file cannot hold is refused before any buffer is sized by
 * it. */
TEST_F(MtFileTest, ImportChecksValueLengthsAgainstTheModeAndTheFile) {
  struct Case {
    const char *name;
    MtDef def;
    uint32_t vlen;
    int code;
  };
  MtDef row2, row4, fixed, mixed;
  row4.mode = ECI_MT_MODE_ROW4;
  fixed.mode = ECI_MT_MODE_FIXED;
  // With a size of 2, a length of 3 is above the limit and refused as such, while 1 passes that
  // check and fails with the code an insert of a wrong length gives.
  fixed.ridsize = 2;
  mixed.mode = ECI_MT_MODE_MIXED;
  mixed.ktype = ECIDT_VARCHAR;
  mixed.keysize = 8;
  const Case cases[] = {
      {"mode 0 above 65535", row2, 65536, ECI_MT_E_LEN},
      {"mode 1 of 2 GiB", row4, 0x7fffffff, ECI_BT_E_READ},
      {"mode 4 above its size", fixed, 3, ECI_MT_E_LEN},
      {"mode 4 below its size", fixed, 1, ECI_MT_E_FIXLEN},
      {"mode 6 above 10 MiB", mixed, ECI_MT_MIXED_MAX + 1, ECI_MT_E_LEN},
      {"mode 6 within its limit, beyond the file", mixed, 5000, ECI_BT_E_READ},
  };
  const std::string p = path("lengths");
  uint32_t no = 200;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool text = ECIDT_KIND(c.def.ktype) == ECIDT_VARCHAR;
    const Key k = nkey(text, 1);
    Bytes b = {1, (uint8_t)k.size(), 0};
    b.insert(b.end(), k.begin(), k.end());
    const uint8_t *l = reinterpret_cast<const uint8_t *>(&c.vlen);
    b.insert(b.end(), l, l + 4);
    // At most 300 bytes follow, whatever length is declared. The files declaring 65536 bytes or
    // more than 10 MiB are therefore also too short, yet must fail on the mode's limit, which
    // shows that this check comes first. A declared 5000 is within mode 6's limit and fails on the
    // file.
    const Bytes v = pattern(std::min<uint32_t>(c.vlen, 300), 3);
    b.insert(b.end(), v.begin(), v.end());
    b.push_back(0);
    ASSERT_NO_FATAL_FAILURE(write(p, b));
    int code;
    EXPECT_EQ(import_into(c.def, no++, p, 0, &code), -1);
    EXPECT_EQ(code, c.code) << eci_error_msg();
  }
}

TEST_F(MtFileTest, ImportKeepsTheFilesAutomaticKeysAndRaisesTheCounter) {
  MtDef s;
  s.mode = ECI_MT_MODE_SHORT;
  s.ktype = ECIDT_U32;
  // Two records with keys 5 and 9 and one-byte values. The gaps matter: keys numbered anew would
  // come out as 1 and 2.
  const Bytes file_bytes = {1, 4, 0, 5, 0, 0, 0, 1, 0, 0, 0, 'x', 1, 4, 0, 9, 0, 0, 0, 1, 0, 0, 0, 'y', 0};
  const std::string p = path("auto");
  ASSERT_NO_FATAL_FAILURE(write(p, file_bytes));
  ASSERT_TRUE(open(s)) << eci_error_msg();
  int32_t format = 0;
  ASSERT_EQ(eci_idx_import(idx_, 0, file(p), 0, &format), 0) << eci_error_msg();
  close_file();
  // The 0 is replaced by the number insert assigns. The import has raised the counter to its
  // highest key, 9, so the next is 10; a counter still at its start would give 1 and later run
  // into the imported 5.
  Key k = ikey(0);
  const void *keys[] = {k.data(), nullptr};
  ASSERT_EQ(eci_idx_insert(idx_, 0, keys, "z", 1), 0);
  EXPECT_EQ(ival(k), 10) << "new keys follow the imported ones";
  const Pairs got = all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ival(got[0].first), 5);
  EXPECT_EQ(ival(got[1].first), 9);
}

}  // namespace
