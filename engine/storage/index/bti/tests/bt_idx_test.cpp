/*
 * Tests of the B-tree index through the index driver layer: every search
 * type on a small tree and on a tree of several levels, forward and
 * backward; prefix searches; insertion and deletion with their errors;
 * record-id groups with both stores; deletion of record ids wherever they
 * occur; automatic deletion by count; transaction levels; and the checks
 * that keep record-id sizes and chunk units sound.
 */
#include <algorithm>
#include <map>
#include <set>

#include <sys/stat.h>

#include "bt_idx_test_util.h"
#include "eci_seg.h"

namespace {

/* ---- Search types ------------------------------------------------------- */

struct SearchCase {
  const char *name;
  int type;
  // k2 counts only for a between search, and neither bound counts for a search of all keys.
  int k1, k2;
  std::vector<int> keys; /* expected keys, ascending; each carries rid key*100 */
};

/* Keys 10, 20, 30, 40, 50. */
const SearchCase kSmall[] = {
    {"eq found", ECI_BT_S_EQ, 30, 0, {30}},
    {"eq absent", ECI_BT_S_EQ, 35, 0, {}},
    {"eq below all", ECI_BT_S_EQ, 5, 0, {}},
    {"between present", ECI_BT_S_BETWEEN, 20, 40, {20, 30, 40}},
    {"between absent bounds", ECI_BT_S_BETWEEN, 15, 35, {20, 30}},
    {"between one key", ECI_BT_S_BETWEEN, 30, 30, {30}},
    {"between reversed", ECI_BT_S_BETWEEN, 40, 20, {}},
    {"between past the end", ECI_BT_S_BETWEEN, 55, 90, {}},
    {"all", ECI_BT_S_ALL, 0, 0, {10, 20, 30, 40, 50}},
    {"less than present", ECI_BT_S_LT, 30, 0, {10, 20}},
    {"less than absent", ECI_BT_S_LT, 35, 0, {10, 20, 30}},
    {"less than first", ECI_BT_S_LT, 10, 0, {}},
    {"at most present", ECI_BT_S_LE, 30, 0, {10, 20, 30}},
    {"at most absent", ECI_BT_S_LE, 35, 0, {10, 20, 30}},
    {"at most below all", ECI_BT_S_LE, 5, 0, {}},
    {"greater than present", ECI_BT_S_GT, 30, 0, {40, 50}},
    {"greater than absent", ECI_BT_S_GT, 35, 0, {40, 50}},
    {"greater than last", ECI_BT_S_GT, 50, 0, {}},
    {"at least present", ECI_BT_S_GE, 30, 0, {30, 40, 50}},
    {"at least absent", ECI_BT_S_GE, 35, 0, {40, 50}},
    {"at least above all", ECI_BT_S_GE, 60, 0, {}},
};

// Applies the same key * 100 rule as the inserts, so a list of expected keys becomes the list of
// expected record ids in the same order.
std::vector<uint64_t> rids_for(const std::vector<int> &keys) {
  std::vector<uint64_t> r;
  for (int k : keys) r.push_back((uint64_t)k * 100);
  return r;
}

TEST_F(BtIdxTest, EverySearchTypeOnASmallTreeBothWays) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  // Inserted out of order, so that ascending results must come from the tree and not from arrival.
  for (int k : {30, 10, 50, 20, 40}) ASSERT_EQ(insert(ikey(k), (uint64_t)k * 100), 0);
  for (const SearchCase &c : kSmall) {
    // An operand the search type does not use is passed as an empty Key.
    const Key k1 = c.type == ECI_BT_S_ALL ? Key() : ikey(c.k1);
    const Key k2 = c.type == ECI_BT_S_BETWEEN ? ikey(c.k2) : Key();
    std::vector<uint64_t> want = rids_for(c.keys);
    EXPECT_EQ(rids_of(read(c.type, k1, k2, ECI_BT_FORWARD)), want) << c.name;
    EXPECT_EQ(collect(c.type, k1, k2), want) << c.name << " collected";
    // want is reversed in place, so both checks that need ascending order have to come before this
    // line.
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(rids_of(read(c.type, k1, k2, ECI_BT_BACKWARD)), want) << c.name << " backward";
  }
}

/* The same operators over a tree of several levels, whose ranges start and
 * end on different pages; expectations come from an ordered model. */
TEST_F(BtIdxTest, EverySearchTypeAcrossPagesAgreesWithAModel) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  std::set<int> model;
  for (int i = 0; i < 3000; i++) {
    // 7919 and 3000 share no factor, so each i gives a different key, scattered over 0 to 29990 (i
    // = 1 gives 19190). All keys are multiples of 10, which makes bounds such as 5005, 9995 and
    // 20001 fall between two keys.
    int k = (int)((i * 7919L) % 3000) * 10;
    ASSERT_EQ(insert(ikey(k), (uint64_t)k * 100), 0) << i;
    model.insert(k);
  }
  ecibtpath_t path;
  ASSERT_EQ(eci_bt_tree_offset(bt(), bt()->bt_root, 0, &path), 0);
  // bp_leaf is the leaf's level in the path from the root. At 0 the root would itself be the leaf,
  // and no range below could cross pages.
  ASSERT_GE(path.bp_leaf, 1) << "the tree must have inner pages";
  struct Op {
    int type, k1, k2;
  };
  const Op ops[] = {{ECI_BT_S_EQ, 12340, 0},      {ECI_BT_S_BETWEEN, 5005, 17000},
                    {ECI_BT_S_BETWEEN, 17000, 5005}, {ECI_BT_S_ALL, 0, 0},
                    {ECI_BT_S_LT, 9990, 0},       {ECI_BT_S_LE, 9995, 0},
                    {ECI_BT_S_GT, 20000, 0},      {ECI_BT_S_GE, 20001, 0}};
  for (const Op &o : ops) {
    std::vector<uint64_t> want;
    for (int k : model) {
      bool in = false;
      switch (o.type) {
      case ECI_BT_S_EQ: in = k == o.k1; break;
      // For the reversed pair 17000 and 5005 no key meets both conditions, so the model too
      // expects an empty result.
      case ECI_BT_S_BETWEEN: in = k >= o.k1 && k <= o.k2; break;
      case ECI_BT_S_ALL: in = true; break;
      case ECI_BT_S_LT: in = k < o.k1; break;
      case ECI_BT_S_LE: in = k <= o.k1; break;
      case ECI_BT_S_GT: in = k > o.k1; break;
      default: in = k >= o.k1; break;
      }
      if (in) want.push_back((uint64_t)k * 100);
    }
    // Unlike the small-tree test, both operands are always passed, as key 0 where the operator has
    // no use for them, which must not change the result.
    const Key k1 = ikey(o.k1), k2 = ikey(o.k2);
    EXPECT_EQ(rids_of(read(o.type, k1, k2, ECI_BT_FORWARD)), want) << o.type;
    EXPECT_EQ(collect(o.type, k1, k2), want) << o.type;
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(rids_of(read(o.type, k1, k2, ECI_BT_BACKWARD)), want) << o.type;
  }
}

TEST_F(BtIdxTest, PrefixSearchKeepsKeysStartingWithThePrefix) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 40;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  const char *words[] = {"b", "ba", "ban", "banana", "band", "bao", "apple", "apricot", "c"};
  // Ids are handed out in the order of words, so "ban", "banana" and "band" get 3, 4 and 5. The
  // expected lists below stand in key order, because they are compared with a forward read.
  std::map<std::string, uint64_t> rid;
  uint64_t n = 1;
  for (const char *w : words) {
    rid[w] = n;
    ASSERT_EQ(insert(skey(w), n++), 0) << w;
  }
  struct Case {
    const char *prefix;
    std::vector<const char *> keys;
  };
  // An empty prefix matches nothing, rather than every key.
  const Case cases[] = {
      {"ban", {"ban", "banana", "band"}},
      {"ap", {"apple", "apricot"}},
      {"b", {"b", "ba", "ban", "banana", "band", "bao"}},
      {"d", {}},
      {"", {}},
  };
  for (const Case &c : cases) {
    std::vector<uint64_t> want;
    for (const char *k : c.keys) want.push_back(rid[k]);
    EXPECT_EQ(rids_of(read(ECI_BT_S_PREFIX, skey(c.prefix), Key(), ECI_BT_FORWARD)), want)
        << c.prefix;
    EXPECT_EQ(collect(ECI_BT_S_PREFIX, skey(c.prefix), Key()), want) << c.prefix;
  }
}

TEST_F(BtIdxTest, SearchErrors) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ecibtcur_t *cur = eci_bt_cur_prepare(bt());
  const Key k = ikey(1);
  // A prefix has no meaning for integer keys, so the default index refuses this search type. The
  // type 8 tried next is refused as unknown, and a search without a cursor as lacking an argument.
  EXPECT_EQ(eci_bt_search(bt(), ECI_BT_S_PREFIX, k.data(), nullptr, cur), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_PREFIX);
  EXPECT_EQ(eci_bt_search(bt(), 8, k.data(), nullptr, cur), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_STYPE);
  EXPECT_EQ(eci_bt_search(bt(), ECI_BT_S_EQ, k.data(), nullptr, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_MISSING);
  ecirlst_t *l = eci_rlst_alloc(nullptr, 8, 0, -1, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // Fetching a list requires an earlier search through the same cursor. A second cursor that has
  // seen no search at all shows that this is reported as an error of its own.
  ecibtcur_t *fresh = eci_bt_cur_prepare(bt());
  EXPECT_EQ(eci_bt_getlst(bt(), l, fresh), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_NOLIST);
  eci_rlst_free(l);
  eci_bt_cur_close(fresh);
  eci_bt_cur_close(cur);
}

/* ---- Changes ---------------------------------------------------------- */

/* With 16 KiB blocks half a page holds more than the work area's build
 * buffer: a value index's item longer than the buffer is refused before it
 * is assembled, not written past the buffer, and the tree stays as it was. */
TEST_F(BtIdxTest, ValueItemLongerThanTheBuildBufferRefused) {
  // The fixture's store is given up for one with larger blocks. stm_ points into the old store, so
  // it has to be fetched again before anything else uses it.
  store_.reset();
  const std::string dir = dir_.path() + "/big";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  store_ = std::make_unique<Store>(dir, "BLOCK_SIZE=16384;");
  ASSERT_TRUE(store_->create()) << eci_error_msg();
  stm_ = store_->stm();
  // The descriptor is made by hand instead of through open(), because the sub-kind must be set
  // before creation. The check of bt_kind below confirms that it yields a value index.
  desc_ = make_desc(IdxDef{});
  desc_.id_subkind = 5;
  ASSERT_EQ(eci_idx_create(stm_, &desc_), 0) << eci_error_msg();
  idx_ = eci_idx_open(stm_, &desc_);
  ASSERT_NE(idx_, nullptr) << eci_error_msg();
  ASSERT_EQ(bt()->bt_kind, ECI_BT_KIND_FIXVAL);
  // The value alone takes all slots of ECI_BT_SLOT_SIZE bytes, so with its key the item is longer
  // still.
  const std::vector<uint8_t> big(ECI_BT_SLOTS * ECI_BT_SLOT_SIZE, 0xA5);
  // The second attempt meets the tree as the first refusal left it. The final count of 1 shows
  // that neither key was entered.
  for (int k : {1, 2}) {
    const Key key = ikey(k);
    EXPECT_EQ(eci_bt_insert(bt(), key.data(), big.data(), (int32_t)big.size()), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_KEYLEN);
  }
  const std::vector<uint8_t> fits(1000, 0x5A);
  const Key key = ikey(3);
  ASSERT_EQ(eci_bt_insert(bt(), key.data(), fits.data(), (int32_t)fits.size()), 0)
      << eci_error_msg();
  EXPECT_EQ(count(), 1);
}


TEST_F(BtIdxTest, UniqueIndexInsertAndDelete) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_EQ(insert(ikey(1), 100), 0);
  ASSERT_EQ(insert(ikey(2), 200), 0);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(insert(ikey(1), 101), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_DUPKEY);
  EXPECT_EQ(count(), 2) << "a refused key is not counted";
  // In a unique index the record id given to a deletion is checked against the stored one: 999 is
  // refused with NORID and key 1 stays. An absent key gives NOKEY instead, even with an id that
  // exists elsewhere.
  const uint64_t wrong = 999, right = 100;
  EXPECT_EQ(remove(ikey(1), &wrong), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_NORID);
  EXPECT_EQ(remove(ikey(3), &right), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_NOKEY);
  EXPECT_EQ(remove(ikey(1), &right), 0);
  EXPECT_EQ(remove(ikey(2), nullptr), 0) << "a whole key goes without its record id";
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD).empty());
  const void *keys[] = {ikey(1).data(), nullptr};
  EXPECT_EQ(eci_idx_update(idx_, 0, keys, &right, 8), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_UNSUPPORTED);
}

TEST_F(BtIdxTest, VarcharKeyLongerThanDeclaredIsRefused) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  // The limit is inclusive: "abcde" with five characters is taken, "abcdef" with six is refused
  // and leaves the count at 1.
  s.keysize = 5;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  EXPECT_EQ(insert(skey("abcde"), 1), 0);
  EXPECT_EQ(insert(skey("abcdef"), 2), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_KEYLEN);
  EXPECT_EQ(count(), 1);
}

TEST_F(BtIdxTest, CreateRefusesKeyTypes) {
  struct Case {
    // A code of 0 means that creation must succeed.
    ecidt_t type;
    int keysize, code;
  };
  // 512 is the longest varchar key and 513 is refused for its length. The unsigned integer types
  // are refused for their type, although the signed 64-bit one is accepted.
  const Case cases[] = {{ECIDT_TEXT, 8, ECI_BT_E_KEYTYPE},   {ECIDT_U32, 0, ECI_BT_E_KEYTYPE},
                        {ECIDT_U64, 0, ECI_BT_E_KEYTYPE},    {ECIDT_VARCHAR, 513, ECI_BT_E_KEYLEN},
                        {ECIDT_VARCHAR, 512, 0},             {ECIDT_INT64, 0, 0}};
  for (const Case &c : cases) {
    IdxDef s;
    s.ktype = c.type;
    s.keysize = c.keysize;
    eciidxdesc_t d = make_desc(s);
    EXPECT_EQ(eci_idx_create(stm_, &d), c.code == 0 ? 0 : -1) << c.type;
    if (c.code != 0) { EXPECT_EQ(last_code(), c.code) << c.type; }
  }
}

/* Typed record ids are read part by part; parts that are not 1, 2, 4 or 8
 * bytes wide would be read as 8 and run past the id. */
TEST_F(BtIdxTest, CreateRefusesRecordIdPartsOfOtherWidths) {
  struct Case {
    // A type above 0 is the width of the first part, and the rest of the size forms a second one.
    // Type 0 makes the whole id one part, and type -1 leaves it untyped, so only the upper limit
    // of 256 bytes applies.
    int size, type;
    bool ok;
  };
  // 6/2 leaves 4 bytes and 10/8 leaves 2, which are readable widths; 7/4 leaves 3 and 20/8 leaves
  // 12, which are not. In 8/3 the first part itself has a wrong width.
  const Case cases[] = {{8, 0, true},   {4, 0, true},   {3, 0, false},  {6, 2, true},
                        {5, 1, true},   {12, 4, true},  {16, 8, true},  {7, 4, false},
                        {10, 8, true},  {9, 8, true},   {8, 3, false},  {0, 0, false},
                        {3, -1, true},  {256, -1, true}, {257, -1, false}, {20, 8, false}};
  for (const Case &c : cases) {
    IdxDef s;
    s.ridsize = c.size;
    s.ridtype = c.type;
    eciidxdesc_t d = make_desc(s);
    EXPECT_EQ(eci_idx_create(stm_, &d), c.ok ? 0 : -1) << c.size << "/" << c.type;
    if (!c.ok) { EXPECT_EQ(last_code(), ECI_BT_E_RIDSIZE) << c.size << "/" << c.type; }
  }
}

/* ---- Record-id groups ----------------------------------------------- */

struct GroupCase {
  const char *name;
  int chunked;
  std::vector<uint64_t> forward; /* after inserting 5, 3, 9, 1, 7 */
};

TEST_F(BtIdxTest, GroupsYieldSlotsFirstAndExactReverse) {
  const GroupCase cases[] = {
      /* Chunked: slots hold the smallest ids ascending, the list the rest. */
      {"chunked", 1, {1, 3, 5, 7, 9}},
      /* Ordered: slots in arrival order, then the sorted list. */
      {"ordered", 0, {5, 3, 1, 7, 9}},
  };
  for (const GroupCase &c : cases) {
    SCOPED_TRACE(c.name);
    eci_idx_close(idx_);
    IdxDef s;
    // Two ids fit into the key's own slots, so the third insertion is the first to need the list.
    s.group = 2;
    s.unit = 4;
    s.chunked = c.chunked;
    ASSERT_TRUE(open(s)) << eci_error_msg();
    // In the chunked store 5 and 3 fill the slots, 9 goes to the list, then 1 takes a slot and
    // pushes 5 out to the list, and 7 joins it. In the ordered store 5 and 3 keep their slots, and
    // 9, 1 and 7 go to the list, which sorts them.
    for (uint64_t r : {5, 3, 9, 1, 7}) ASSERT_EQ(insert(ikey(42), r), 0) << eci_error_msg();
    ASSERT_EQ(insert(ikey(43), 11), 0);
    // The index counts keys, not record ids: six ids under two keys make 2.
    EXPECT_EQ(count(), 2);
    std::vector<Entry> f = read(ECI_BT_S_EQ, ikey(42), Key(), ECI_BT_FORWARD);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].rids, c.forward);
    // A backward read must mirror the forward one exactly, so it goes through the list from its
    // end before it comes to the slots.
    std::vector<uint64_t> back = c.forward;
    std::reverse(back.begin(), back.end());
    std::vector<Entry> b = read(ECI_BT_S_EQ, ikey(42), Key(), ECI_BT_BACKWARD);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].rids, back);
    std::vector<uint64_t> got = collect(ECI_BT_S_EQ, ikey(42), Key());
    // The collected ids are compared as a set, since their order may differ between slots and
    // list; sorting makes one expectation serve both stores.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 3, 5, 7, 9}));

    ecibtcur_t *cur = eci_bt_cur_prepare(bt());
    ASSERT_EQ(eci_bt_cur_open(cur, ECI_BT_S_EQ, ikey(42).data(), nullptr), 0);
    eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
    // The count of record ids belongs to the key the cursor stands on, so one fetch has to come
    // first. The result of 5 covers slots and list together.
    ASSERT_EQ(eci_bt_cur_fetch(cur), 1);
    int64_t n = 0;
    EXPECT_EQ(eci_bt_cur_getcnt(cur, &n), 0);
    EXPECT_EQ(n, 5);
    eci_bt_cur_close(cur);

    // 4 lies between stored ids, so neither slots nor list may take a neighbour for it. 9 is in
    // the list in both stores, so its removal exercises the list and not the slots.
    const uint64_t absent = 4, present = 9;
    EXPECT_EQ(remove(ikey(42), &absent), -1);
    EXPECT_EQ(last_code(), ECI_BT_E_NORID);
    EXPECT_EQ(remove(ikey(42), &present), 0);
    EXPECT_EQ(remove(ikey(42), nullptr), 0) << "the whole key with its list";
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(rids_of(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD)),
              (std::vector<uint64_t>{11}));
  }
}

TEST_F(BtIdxTest, AppendAtTheLargestKeyAddsARecordIdWithoutANewKey) {
  IdxDef s;
  s.group = 2;
  s.unit = 8;
  s.ratio = 100;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  // Ascending keys put each insertion at the right edge of the tree and leave 499 as the largest.
  // The two further ids for 499 arrive at that same edge, where the equal key must be recognised
  // and its group extended: the key count stays at 500.
  for (int i = 0; i < 500; i++) ASSERT_EQ(insert(ikey(i), (uint64_t)i), 0);
  ASSERT_EQ(insert(ikey(499), 5000), 0);
  ASSERT_EQ(insert(ikey(499), 5001), 0);
  EXPECT_EQ(count(), 500);
  std::vector<Entry> e = read(ECI_BT_S_EQ, ikey(499), Key(), ECI_BT_FORWARD);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].rids, (std::vector<uint64_t>{499, 5000, 5001}));
  EXPECT_EQ(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD).size(), 500u);
}

/* Creation sizes the segment unit for as many record ids as the open list
 * puts in a chunk unit, so chunks never run past their units. */
TEST_F(BtIdxTest, ChunkUnitAgreesBetweenCreateAndOpen) {
  IdxDef s;
  s.group = 2;
  s.unit = 4;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  ASSERT_NE(bt()->bt_crl, nullptr);
  // The declared unit of 4 comes out as 16 ids per chunk unit. Eight-byte ids then need 8 * 16 =
  // 128 bytes in the segment, and both figures must rest on the same 16.
  EXPECT_EQ(bt()->bt_crl->cr_seg->sg_usize, 8 * 16);
  EXPECT_EQ(bt()->bt_crl->cr_unit, 16);
  std::vector<uint64_t> want;
  // The two keys grow in turn, so their chunks are allocated alternately from one store. A chunk
  // running past its unit would damage the other list, and the full comparison for key 1 would
  // show it.
  for (uint64_t r = 1; r <= 300; r++) {
    ASSERT_EQ(insert(ikey(1), r * 3), 0) << r;
    ASSERT_EQ(insert(ikey(2), r * 5), 0) << r;
    want.push_back(r * 3);
  }
  std::vector<Entry> e = read(ECI_BT_S_EQ, ikey(1), Key(), ECI_BT_FORWARD);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].rids, want);
}

TEST_F(BtIdxTest, DeleteIdsRemovesEveryOccurrence) {
  IdxDef s;
  s.group = 2;
  s.unit = 4;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  ASSERT_EQ(insert(ikey(1), 7), 0);
  ASSERT_EQ(insert(ikey(1), 8), 0);
  ASSERT_EQ(insert(ikey(2), 7), 0);
  ASSERT_EQ(insert(ikey(3), 9), 0);
  ASSERT_EQ(insert(ikey(3), 1), 0);
  const uint64_t ids[] = {7, 9};
  std::vector<std::pair<int, uint64_t>> seen;
  // The callback is a plain function pointer, so the lambda captures nothing and gets the vector
  // through data.
  auto note = [](const void *key, const void *rid, void *data) {
    uint64_t r;
    // Copied instead of read through a cast, because the pointer need not be aligned for a 64-bit
    // integer.
    memcpy(&r, rid, 8);
    static_cast<std::vector<std::pair<int, uint64_t>> *>(data)->emplace_back(
        ival(Key((const uint8_t *)key, (const uint8_t *)key + 4)), r);
    return 0;
  };
  ASSERT_EQ(eci_bt_delete_ids(bt(), ids, 2, 8, note, &seen), 0) << eci_error_msg();
  // Each removed pair is reported once, in key order: 7 is found under keys 1 and 2, 9 under key
  // 3. Key 2 loses its only id and disappears, while keys 1 and 3 keep 8 and 1, so two keys
  // remain.
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{1, 7}, {2, 7}, {3, 9}}));
  std::vector<Entry> left = read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], (Entry{ikey(1), {8}}));
  EXPECT_EQ(left[1], (Entry{ikey(3), {1}}));
  EXPECT_EQ(count(), 2);
}

TEST_F(BtIdxTest, AutomaticDeletionByCountDropsTheSmallestKeys) {
  IdxDef s;
  s.delmode = ECIIDX_DEL_COUNT;
  // Reaching the threshold does not trigger anything: ten keys stay. The eleventh insertion drops
  // the three smallest, and 10 + 1 - 3 leaves the 8 keys from 4 to 11.
  s.delthr = 10;
  s.delamt = 3;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  ASSERT_NE(desc_.id_cntblock, 0u);
  for (int k = 1; k <= 10; k++) ASSERT_EQ(insert(ikey(k), (uint64_t)k), 0);
  EXPECT_EQ(count(), 10);
  ASSERT_EQ(insert(ikey(11), 11), 0);
  EXPECT_EQ(count(), 8);
  EXPECT_EQ(rids_of(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD)),
            (std::vector<uint64_t>{4, 5, 6, 7, 8, 9, 10, 11}));
  /* The count lives on its page: a reopened index starts from it. */
  eci_idx_close(idx_);
  idx_ = eci_idx_open(stm_, &desc_);
  ASSERT_NE(idx_, nullptr);
  EXPECT_EQ(count(), 8);
}

TEST_F(BtIdxTest, DropAndEmptyFreeTheirPages) {
  IdxDef s;
  s.group = 2;
  s.unit = 4;
  s.delmode = ECIIDX_DEL_COUNT;
  // Far more than the 2000 keys below, so the index has a counter page but the automatic deletion
  // does not interfere.
  s.delthr = 1000000;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  // Blocks in use are the data area's block count less its free blocks.
  auto used = [&] {
    ecibcnt_t c;
    EXPECT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &c), 0);
    return (int64_t)c.bcnt - c.fcnt;
  };
  // Taken after open(), so it already includes the pages the new index occupies before its first
  // key. That is why dropping the index must end below this figure and not merely return to it.
  const int64_t before = used();
  for (int k = 0; k < 2000; k++)
    for (uint64_t r = 0; r < 3; r++) ASSERT_EQ(insert(ikey(k), r), 0);
  EXPECT_GT(used(), before);
  ASSERT_EQ(eci_idx_empty(idx_, 0), 0) << eci_error_msg();
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD).empty());
  ASSERT_EQ(insert(ikey(5), 1), 0) << "an emptied index takes keys again";
  ASSERT_EQ(eci_idx_drop(idx_, 0), 0) << eci_error_msg();
  EXPECT_LT(used(), before) << "root, store and counter page are gone";
}

/* ---- Transaction levels ----------------------------------------------- */

TEST_F(BtIdxTest, NestedLevelsSeeTheirOwnUncommittedHandles) {
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  ASSERT_EQ(insert(ikey(1), 1), 0);
  /* What was written outside a transaction reaches the file first, where
   * the transaction's cache reads it. */
  ASSERT_EQ(eci_stm_sync(stm_), 0);
  const int32_t me = eci_tm_thread_self();
  // The reserved lock is taken before the first level begins and given back only after both the
  // storage manager and the index have committed.
  ASSERT_EQ(eci_stm_lock(stm_, me, ECI_STM_LOCK_RESERVED), 0);
  ASSERT_EQ(eci_stm_begin(stm_, me), 0);
  // Each level is begun in the storage manager first and then in the index, under the same level
  // number. Rollback and commit below keep this order.
  ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  ASSERT_EQ(insert(ikey(2), 2, 1), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_begin(stm_, me), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 2), 0);
  ASSERT_EQ(insert(ikey(3), 3, 2), 0);
  // Each level counts its own insertions on top of those of the level below, so levels 0, 1 and 2
  // see 1, 2 and 3 keys at the same moment.
  EXPECT_EQ(count(0), 1);
  EXPECT_EQ(count(1), 2);
  EXPECT_EQ(count(2), 3);
  EXPECT_EQ(rids_of(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD, 2)),
            (std::vector<uint64_t>{1, 2, 3}));
  /* Level 2 goes back: its key and its count go with it. */
  ASSERT_EQ(eci_stm_rollback(stm_, me), 0);
  ASSERT_EQ(eci_idx_rollback(idx_, 2), 0);
  EXPECT_EQ(count(1), 2);
  EXPECT_EQ(rids_of(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD, 1)),
            (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(eci_stm_prepare(stm_, me), 0);
  ASSERT_EQ(eci_stm_lock(stm_, me, ECI_STM_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(eci_stm_commit(stm_, me), 0);
  ASSERT_EQ(eci_idx_commit(idx_, 1), 0);
  eci_stm_unlock(stm_, me, ECI_STM_LOCK_RESERVED);
  // The commit of level 1 makes its key visible at level 0: keys 1 and 2 remain, while key 3 went
  // with level 2.
  EXPECT_EQ(count(0), 2);
  EXPECT_EQ(rids_of(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD)),
            (std::vector<uint64_t>{1, 2}));
}

}  // namespace

namespace {

TEST_F(BtIdxTest, SortFunctionOrdersKeysAndBetweenTakesEitherBoundFirst) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 8;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  // Set while the index is empty: keys already placed in the default order would not be where a
  // search by another order looks for them.
  ASSERT_EQ(eci_idx_set_sfn(idx_, backward, nullptr), 0) << eci_error_msg();
  uint64_t n = 1;
  for (const char *k : {"c", "a", "e", "b", "d"}) ASSERT_EQ(insert(skey(k), n++), 0);
  /* Keys come back in the function's order: e d c b a. */
  EXPECT_EQ(rids_of(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD)),
            (std::vector<uint64_t>{3, 5, 1, 4, 2}));
  // The ids of d, c and b, inserted fifth, first and fourth. With a sort function both orders of
  // the bounds give this range, whereas reversed bounds on plain integer keys find nothing.
  const std::vector<uint64_t> dcb = {5, 1, 4};
  EXPECT_EQ(rids_of(read(ECI_BT_S_BETWEEN, skey("d"), skey("b"), ECI_BT_FORWARD)), dcb);
  EXPECT_EQ(rids_of(read(ECI_BT_S_BETWEEN, skey("b"), skey("d"), ECI_BT_FORWARD)), dcb)
      << "reversed bounds behave as bounds in order";

  eci_idx_close(idx_);
  ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  EXPECT_EQ(eci_idx_set_sfn(idx_, backward, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_UNSUPPORTED) << "only varchar keys take a sort function";
}

/* Every report ends inside its buffer, with its own heading. */
TEST_F(BtIdxTest, DebugReportsStayInsideTheirBuffer) {
  IdxDef s;
  s.group = 2;
  s.unit = 4;
  ASSERT_TRUE(open(s)) << eci_error_msg();
  // Every hundredth key gets 30 ids, so 15 keys (0, 100, up to 1400) outgrow their two slots. The
  // last two checks look for exactly these figures, 30 and 15.
  for (int k = 0; k < 1500; k++)
    for (uint64_t r = 0; r < (k % 100 == 0 ? 30u : 1u); r++) ASSERT_EQ(insert(ikey(k), r), 0);
  struct Case {
    int type;
    const char *line;
  };
  const Case cases[] = {{1, "fixed leaf mcnt :"},        {2, " *** BTREE LEVEL : 1 ***"},
                        {3, " == FIX : LEAF BLOCK START"}, {4, " *** BTREE LEVEL : 0 ***"},
                        {5, "    BTREE LEVEL : 2"},        {6, "  TOTAL BLOCK COUNT : "}};
  for (const Case &c : cases) {
    std::vector<char> big(1 << 20, '\x7f');
    // The report is told of 16 bytes fewer than the buffer has. The filler byte at bd_len is still
    // there afterwards only if nothing was written past the announced end.
    ecibtdbg_t d = {c.type, big.data(), (int32_t)big.size() - 16, 0};
    eci_g_idx_bt.debug(bt(), &d);
    ASSERT_GT(d.bd_pos, 0) << c.type << " " << eci_error_msg();
    ASSERT_LT(d.bd_pos, d.bd_len) << c.type;
    EXPECT_NE(std::string(big.data(), (size_t)d.bd_pos).find(c.line), std::string::npos)
        << c.type << ": " << std::string(big.data(), 200);
    EXPECT_EQ(big[(size_t)d.bd_len], '\x7f') << c.type;
    std::vector<char> small(80, '\x7f');
    // 64 of 80 bytes are announced, so the report may have to be cut short. The position then
    // stops at 63 at the latest, and byte 64 keeps its filler.
    ecibtdbg_t t = {c.type, small.data(), 64, 0};
    eci_g_idx_bt.debug(bt(), &t);
    EXPECT_LE(t.bd_pos, 63) << c.type;
    EXPECT_EQ(small[64], '\x7f') << c.type;
  }
  std::vector<char> text(1 << 16);
  ecibtdbg_t d = {5, text.data(), (int32_t)text.size(), 0};
  eci_g_idx_bt.debug(bt(), &d);
  const std::string r(text.data(), (size_t)d.bd_pos);
  EXPECT_NE(r.find("    MAX DUPLICATE COUNT      : 30"), std::string::npos) << r;
  EXPECT_NE(r.find("    ITEM COUNT(HAVING OVFL)  : 15"), std::string::npos) << r;
}

}  // namespace

namespace {

/* Both automatic deletions leave the largest keys and a key count that
 * agrees with what a cursor reads. */
TEST_F(BtIdxTest, AutomaticDeletionByBlocksAndByKeysKeepsTheCountRight) {
  struct Case {
    const char *name;
    // Mode 1 takes the amount as blocks, mode 2 as keys.
    int mode;
    int64_t amount;
  };
  const Case cases[] = {{"blocks", 1, 3}, {"keys", 2, 777}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    eci_idx_close(idx_);
    IdxDef s;
    s.group = 2;
    s.unit = 4;
    ASSERT_TRUE(open(s)) << eci_error_msg();
    for (int k = 0; k < 3000; k++)
      for (uint64_t r = 0; r < (k % 7 == 0 ? 9u : 1u); r++) ASSERT_EQ(insert(ikey(k), r), 0);
    ASSERT_EQ(eci_g_idx_bt.delete_auto(bt(), c.mode, c.amount), 0) << eci_error_msg();
    std::vector<Entry> left = read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD);
    ASSERT_FALSE(left.empty());
    ASSERT_LT(left.size(), 3000u);
    // Only deletion by keys has a predictable result, 3000 - 777 = 2223. How many keys go with
    // three blocks depends on how the pages were filled.
    if (c.mode == 2) {
      EXPECT_EQ(left.size(), 3000u - 777);
    }
    EXPECT_EQ(count(), (int64_t)left.size());
    const int first = ival(left.front().key);
    EXPECT_EQ(ival(left.back().key), 2999);
    // With 2999 as the last key, this size leaves no gap after first: for mode 2 first is 777, and
    // 3000 - 777 keys remain.
    EXPECT_EQ((int)left.size(), 3000 - first) << "what is left is the largest keys";
    /* The deleted keys come back as new keys, overflow lists included. */
    for (int k = 0; k < first; k += 7)
      for (uint64_t r = 0; r < 9; r++) ASSERT_EQ(insert(ikey(k), r), 0) << k;
    // Key 0 was certainly deleted, as fewer than 3000 keys were left and those were the largest.
    // Exactly 9 ids show that its new list took over nothing from the old one.
    std::vector<Entry> e = read(ECI_BT_S_EQ, ikey(0), Key(), ECI_BT_FORWARD);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].rids.size(), 9u);
  }
}

}  // namespace
