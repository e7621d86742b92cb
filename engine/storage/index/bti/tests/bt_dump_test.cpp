/*
 * Tests of B-tree export and import: a round trip of unique and grouped
 * indexes, the bytes of an empty export, appending, and a tiny export file
 * damaged one field at a time, each refused with a clear error.
 */
#include "bt_idx_test_util.h"
#include "dump_file_util.h"

namespace {

// Holds one dump file beside the index fixture. A test lets the engine write or read it through
// file(), closes it with close_file(), then examines or replaces its raw bytes by path, and all()
// compares the contents of two indexes.
class BtDumpTest : public BtIdxTest {
 protected:
  void TearDown() override {
    // The file is closed while the directory that holds it, which belongs to the base fixture, has
    // not yet been torn down.
    dump_.close();
    BtIdxTest::TearDown();
  }
  std::string path(const char *name) const { return dir_.path() + "/" + name; }
  eciio_t *file(const std::string &p) { return dump_.open(p); }
  void close_file() { dump_.close(); }
  static std::vector<uint8_t> bytes(const std::string &p) { return DumpFile::bytes(p); }
  static void write(const std::string &p, const std::vector<uint8_t> &b) { DumpFile::write(p, b); }

  /* A second index described by def in the same database. */
  eciidx_t *other(const IdxDef &s, uint32_t no) {
    // The number tells the indexes of one database apart, so callers pass a fresh one for each
    // copy they make.
    eciidxdesc_t d = make_desc(s, no);
    if (eci_idx_create(stm_, &d) != 0) return nullptr;
    return eci_idx_open(stm_, &d);
  }
  std::vector<Entry> all(eciidx_t *x) {
    // read() works on idx_, so x takes its place for the length of the read and is swapped out
    // again. Passing idx_ itself works too, since the swap then changes nothing.
    std::swap(x, idx_);
    std::vector<Entry> e = read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD);
    std::swap(x, idx_);
    return e;
  }

  DumpFile dump_;
};

TEST_F(BtDumpTest, RoundTripOfUniqueAndGroupedIndexes) {
  struct Case {
    const char *name;
    IdxDef def;
    int rids_per_key;
  };
  IdxDef unique;
  IdxDef grouped;
  grouped.ktype = ECIDT_VARCHAR;
  grouped.keysize = 30;
  // Two slots per key: a key with 40 ids keeps 2 in its item and 38 in its overflow list, so the
  // export has to join both parts.
  grouped.group = 2;
  grouped.unit = 4;
  IdxDef ordered = grouped;
  ordered.chunked = 0;
  const Case cases[] = {{"unique", unique, 1}, {"chunked", grouped, 40}, {"ordered", ordered, 40}};
  uint32_t no = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    eci_idx_close(idx_);
    ASSERT_TRUE(open(c.def)) << eci_error_msg();
    const bool text = ECIDT_KIND(c.def.ktype) == ECIDT_VARCHAR;
    for (int k = 0; k < 700; k++) {
      // 37 and 700 share no factor, so k * 37 % 700 takes each value from 0 to 699 once but out of
      // order: 0, 37, 74, and 3 at k = 19.
      const Key key = text ? skey("key" + std::to_string(k * 37 % 700)) : ikey(k * 37 % 700);
      // Every fifth k gets the full number of ids, so 140 of the 700 keys own an overflow list in
      // the grouped cases. The unique case stays at one id, because a second would be refused as a
      // duplicate.
      for (int r = 0; r < (k % 5 == 0 ? c.rids_per_key : 1); r++)
        ASSERT_EQ(insert(key, (uint64_t)(k * 1000 + r)), 0) << eci_error_msg();
    }
    const std::string p = path(c.name);
    ASSERT_EQ(eci_idx_export(idx_, 0, file(p)), 0) << eci_error_msg();
    close_file();
    const std::vector<uint8_t> b = bytes(p);
    ASSERT_GE(b.size(), 3u);
    // The size is stored low byte first, and the shift binds tighter than the or: 8 and 0 give 8.
    EXPECT_EQ(b[0] | b[1] << 8, 8) << "record-id size first";
    EXPECT_EQ(b.back(), 0) << "end marker last";

    eciidx_t *copy = other(c.def, no++);
    ASSERT_NE(copy, nullptr) << eci_error_msg();
    int32_t format = 0;
    ASSERT_EQ(eci_idx_import(copy, 0, file(p), 0, &format), 0) << eci_error_msg();
    EXPECT_EQ(all(copy), all(idx_));
    eci_idx_close(copy);
  }
}

TEST_F(BtDumpTest, EmptyExportAndAppending) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  const std::string p = path("empty");
  ASSERT_EQ(eci_idx_export(idx_, 0, file(p)), 0);
  close_file();
  EXPECT_EQ(bytes(p), (std::vector<uint8_t>{8, 0, 0}));
  ASSERT_EQ(insert(ikey(5), 50), 0);
  ASSERT_EQ(eci_idx_export(idx_, 0, file(p)), 0) << "appends after what is there";
  close_file();
  // The 3 bytes of the first export, then id size 2, marker 1, key length 2, integer key 4, count
  // 4, id 8 and end marker 1, which makes 25.
  ASSERT_EQ(bytes(p).size(), 3u + 2 + 1 + 2 + 4 + 4 + 8 + 1);

  eciidx_t *copy = other(IdxDef{}, 30);
  ASSERT_NE(copy, nullptr);
  int32_t format = 0;
  // Import stops at the first end marker, so from offset 0 it sees only the empty export. The
  // second export is reached by starting at its own offset, 3.
  ASSERT_EQ(eci_idx_import(copy, 0, file(p), 0, &format), 0);
  EXPECT_TRUE(all(copy).empty()) << "the empty export adds nothing";
  ASSERT_EQ(eci_idx_import(copy, 0, file(p), 3, &format), 0);
  EXPECT_EQ(all(copy), (std::vector<Entry>{{ikey(5), {50}}}));
  eci_idx_close(copy);
}

/* The export of keys "ab" (id 1) and "cd" (id 2):
 *
 *   0  R=8 | 2 marker | 3 len=3 | 5 "ab\0" | 8 count=1 | 12 id
 *   20 marker | 21 len=3 | 23 "cd\0" | 26 count=1 | 30 id | 38 end
 */
std::vector<uint8_t> tiny() {
  std::vector<uint8_t> b = {8, 0};
  for (int i = 0; i < 2; i++) {
    // Each entry takes 18 bytes: marker, two-byte length, two letters and a zero, four-byte count,
    // eight-byte id. Starting at offset 2, the entries lie at 2 and 20 and the end marker at 38,
    // and the damage table relies on these offsets.
    const uint8_t key[] = {1, 3, 0, (uint8_t)('a' + 2 * i), (uint8_t)('b' + 2 * i), 0, 1, 0, 0, 0,
                           (uint8_t)(i + 1), 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), key, key + sizeof key);
  }
  b.push_back(0);
  return b;
}

TEST_F(BtDumpTest, DamagedFileRefusedFieldByField) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 10;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  struct Case {
    const char *name;
    size_t off;
    std::vector<uint8_t> edit; /* bytes written at off */
    int code;
  };
  // Lengths outside the format's own range give KEYLEN (0x0801 is 2049, one above the limit),
  // while 12 is valid in the format but too long for this index and gives READ. A count of 3 at 26
  // needs 24 bytes of ids where 9 are left. A count of 2 at 8 finds enough bytes, so it gets as
  // far as the unique check.
  const Case cases[] = {
      {"record-id size not the index's", 0, {4, 0}, ECI_BT_E_KEYLEN},
      {"record-id size above 256", 0, {0x2c, 1}, ECI_BT_E_KEYLEN},
      {"unknown marker", 2, {7}, ECI_BT_E_READ},
      {"key length 0", 3, {0, 0}, ECI_BT_E_KEYLEN},
      {"key length above 2048", 3, {0x01, 0x08}, ECI_BT_E_KEYLEN},
      {"key length 65535", 3, {0xff, 0xff}, ECI_BT_E_KEYLEN},
      {"key cut before its terminator", 3, {2, 0}, ECI_BT_E_READ},
      {"key without terminator", 7, {'x'}, ECI_BT_E_READ},
      {"count beyond the file", 26, {3, 0, 0, 0}, ECI_BT_E_READ},
      {"two ids under a unique key", 8, {2, 0, 0, 0}, ECI_BT_E_DUPKEY},
      {"second key too long for the index", 21, {12, 0}, ECI_BT_E_READ},
      {"end marker missing", 38, {9}, ECI_BT_E_READ},
  };
  const std::string p = path("damaged");
  uint32_t no = 40;
  for (const Case &c : cases) {
    std::vector<uint8_t> b = tiny();
    // The edit overwrites bytes in place, so the file keeps its 39 bytes and later fields keep
    // their offsets.
    std::copy(c.edit.begin(), c.edit.end(), b.begin() + (long)c.off);
    ASSERT_NO_FATAL_FAILURE(write(p, b));
    // A fresh index for each case: a first key taken in before the refusal could otherwise show up
    // as a duplicate in the next case.
    eciidx_t *x = other(s, no++);
    ASSERT_NE(x, nullptr);
    int32_t format = 0;
    EXPECT_EQ(eci_idx_import(x, 0, file(p), 0, &format), -1) << c.name;
    EXPECT_EQ(last_code(), c.code) << c.name;
    eci_idx_close(x);
  }
  const std::vector<uint8_t> whole = tiny();
  // Every proper prefix is tried, from the empty file to the 38 bytes that lack only the end
  // marker.
  for (size_t n = 0; n < whole.size(); n++) {
    ASSERT_NO_FATAL_FAILURE(write(p, std::vector<uint8_t>(whole.begin(), whole.begin() + (long)n)));
    eciidx_t *x = other(s, no++);
    ASSERT_NE(x, nullptr);
    int32_t format = 0;
    EXPECT_EQ(eci_idx_import(x, 0, file(p), 0, &format), -1) << "cut at " << n;
    EXPECT_EQ(last_code(), ECI_BT_E_READ) << "cut at " << n;
    eci_idx_close(x);
  }
  ASSERT_NO_FATAL_FAILURE(write(p, whole));
  int32_t format = 0;
  // One past the end of the file is refused at the seek. The import after it goes into the same
  // index and must find it still empty.
  EXPECT_EQ(eci_idx_import(idx_, 0, file(p), (int64_t)whole.size() + 1, &format), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_SEEK);
  ASSERT_EQ(eci_idx_import(idx_, 0, file(p), 0, &format), 0) << eci_error_msg();
  EXPECT_EQ(all(idx_), (std::vector<Entry>{{skey("ab"), {1}}, {skey("cd"), {2}}}));
}

/* In a two-byte text encoding a key ends at a zero unit: zero bytes that
 * straddle two units end nothing, and such a key is refused before anyone
 * looks for its end. */
TEST_F(BtDumpTest, TwoByteKeysEndAtAWholeZeroUnit) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 10;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  // Set before other() creates and opens the indexes under test, so that they work with two-byte
  // units. idx_ was opened earlier and is not used again.
  stm_->stm_bm->bm_image[ECI_BMH_LANG] = ECILANG_UTF16LE;
  struct Case {
    const char *name;
    std::vector<uint8_t> key;
    int rc;
  };
  // In {'a', 0, 0} the two zero bytes belong to different units, so a bytewise search for two
  // zeros would wrongly see an end there. In the five-byte key a whole zero unit is present, and
  // the odd length alone must cause the refusal.
  const Case cases[] = {
      {"\"a\" and its zero unit", {'a', 0, 0, 0}, 0},
      {"odd length, zero bytes across units", {'a', 0, 0}, -1},
      {"odd length, zero bytes at the end", {'a', 'b', 0, 0, 0}, -1},
  };
  const std::string p = path("wide");
  uint32_t no = 60;
  for (const Case &c : cases) {
    std::vector<uint8_t> b = {8, 0, 1, (uint8_t)c.key.size(), 0};
    b.insert(b.end(), c.key.begin(), c.key.end());
    // Count 1, id 7 and the end marker: everything after the key is valid, so only the key can
    // decide the result.
    const uint8_t rest[] = {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), rest, rest + sizeof rest);
    ASSERT_NO_FATAL_FAILURE(write(p, b));
    eciidx_t *x = other(s, no++);
    ASSERT_NE(x, nullptr) << eci_error_msg();
    int32_t format = 0;
    EXPECT_EQ(eci_idx_import(x, 0, file(p), 0, &format), c.rc) << c.name << ": " << eci_error_msg();
    if (c.rc != 0) {
      EXPECT_EQ(last_code(), ECI_BT_E_READ) << c.name;
    }
    close_file();
    eci_idx_close(x);
  }
}

/* Keys exported under a sort function go back in the file's order into an
 * index that has none (yet): the import comparison keeps them as they
 * stand instead of sorting them anew. */
TEST_F(BtDumpTest, ImportKeepsTheOrderOfTheFile) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 8;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  ASSERT_EQ(eci_idx_set_sfn(idx_, backward, nullptr), 0);
  uint64_t n = 1;
  // The ids follow insertion: b 1, d 2, a 3, c 4. The function orders the keys d c b a, so the
  // file carries ids 2, 4, 1, 3. An index sorting them anew would give 3, 1, 4, 2.
  for (const char *k : {"b", "d", "a", "c"}) ASSERT_EQ(insert(skey(k), n++), 0);
  ASSERT_EQ(insert(skey("d"), 9), -1) << "equal keys still meet";
  EXPECT_EQ(last_code(), ECI_BT_E_DUPKEY);
  const std::string p = path("sorted");
  ASSERT_EQ(eci_idx_export(idx_, 0, file(p)), 0);
  eciidx_t *copy = other(s, 50);
  ASSERT_NE(copy, nullptr);
  int32_t format = 0;
  ASSERT_EQ(eci_idx_import(copy, 0, file(p), 0, &format), 0) << eci_error_msg();
  EXPECT_EQ(all(copy), all(idx_));
  EXPECT_EQ(rids_of(all(copy)), (std::vector<uint64_t>{2, 4, 1, 3}));
  eci_idx_close(copy);
}

TEST_F(BtDumpTest, FixedKeysMustHaveTheirSlotLength) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  // A key of two bytes for an index of four-byte integers. The length suits the format and the
  // count, id and end marker agree with it, so only the comparison with the index's key size can
  // refuse it.
  const std::vector<uint8_t> b = {8, 0, 1, 2, 0, 5, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string p = path("short");
  ASSERT_NO_FATAL_FAILURE(write(p, b));
  int32_t format = 0;
  EXPECT_EQ(eci_idx_import(idx_, 0, file(p), 0, &format), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_KEYLEN);
}

}  // namespace
