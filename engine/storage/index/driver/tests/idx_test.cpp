/*
 * Tests of the index driver layer: the descriptor's bytes, dispatch to a
 * kind through its table (a probe kind registered by the test), key
 * conversion, automatic deletion, transaction levels and the errors of
 * unknown kinds, missing operations and bad arguments.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "eci_blk.h"
#include "eci_idx.h"
#include "error_test_util.h"
#include "memdrv_probe.h"
#include "stm_test_util.h"

namespace {

/* ---- The descriptor's byte table ------------------------------------- */

/* Little-endian value of size bytes at off. */
uint64_t le_at(const uint8_t *b, size_t off, size_t size) {
  uint64_t v = 0;
  // Starts at the highest byte and shifts down to off, so the bytes 06 01 give 0x0106 whatever the
  // byte order of the host.
  for (size_t i = size; i-- > 0;) v = (v << 8) | b[off + i];
  return v;
}

TEST(IdxDesc, FieldsSitAtTheirOffsets) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof(d));
  // Each field gets a value of its own, so two fields that changed places would show up as well as
  // one that moved.
  d.id_kind = 0x0106;
  d.id_worda = 0x0207;
  d.id_wordb = 0x0308;
  d.id_subkind = 0x0409;
  d.id_split = 0x050a;
  d.id_ridsize = 0x060b;
  d.id_keytype = 0x0713;
  d.id_keysize = 0x080c;
  d.id_rlkind = 0x090d;
  d.id_keycols = 0x0a0e;
  d.id_ridtype = 0x0b0f;
  d.id_delmode = 0x0c10;
  d.id_delthr = 0x11121314;
  d.id_delamt = 0x21222324;
  d.id_thrunit = 0x31323334;
  d.id_amtunit = 0x41424344;
  strcpy(d.id_name, "twenty_characters_ab");
  d.id_root = 0x51525354;
  d.id_rlblock = 0x61626364;
  d.id_cntblock = 0x71727374;
  d.id_idxno = 0x81828384;
  // The eight parameters fill bytes 88 to 119; the table below checks the first at 88 and the last
  // at 88 + 7 * 4 = 116.
  for (int i = 0; i < 8; i++) d.id_kparm[i] = 0xa0a0a000u + (uint32_t)i;

  uint8_t b[ECIIDX_DESC_SIZE];
  // Stops the test before the copy, which would overrun b if the structure were larger than the
  // described size.
  ASSERT_EQ(sizeof(d), sizeof(b));
  memcpy(b, &d, sizeof(b));
  struct Field {
    const char *name;
    size_t off, size;
    uint64_t value;
  };
  const Field fields[] = {
      {"kind", 0, 2, 0x0106},          {"kind word A", 2, 2, 0x0207},
      {"kind word B", 4, 2, 0x0308},   {"sub-kind", 6, 2, 0x0409},
      {"split ratio", 8, 2, 0x050a},   {"record id size", 10, 2, 0x060b},
      {"key type", 12, 2, 0x0713},     {"key size", 14, 2, 0x080c},
      {"list kind", 16, 2, 0x090d},    {"key columns", 18, 2, 0x0a0e},
      {"id type", 20, 2, 0x0b0f},      {"deletion mode", 22, 2, 0x0c10},
      {"threshold", 24, 4, 0x11121314}, {"amount", 28, 4, 0x21222324},
      {"threshold unit", 32, 4, 0x31323334}, {"amount unit", 36, 4, 0x41424344},
      {"root", 72, 4, 0x51525354},     {"list block", 76, 4, 0x61626364},
      {"counter block", 80, 4, 0x71727374}, {"index number", 84, 4, 0x81828384},
      {"kind parameter 0", 88, 4, 0xa0a0a000}, {"kind parameter 7", 116, 4, 0xa0a0a007},
  };
  for (const Field &f : fields) EXPECT_EQ(le_at(b, f.off, f.size), f.value) << f.name;
  // Comparing 21 bytes takes in the terminator after the 20 characters of the name.
  EXPECT_EQ(memcmp(b + 40, "twenty_characters_ab", 21), 0);
  EXPECT_EQ(b[40 + 20], 0);
}

/* ---- A probe kind ------------------------------------------------------ */

/* One level's state of the probe kind: what reached it. */
struct ProbeState {
  int level;            /* level it was made for (0 by open) */
  int64_t count = 0;    /* records, for get_count */
  std::vector<std::vector<std::string>> inserted; /* key parts of each insert */
  std::vector<std::string> deleted;               /* first part of each delete */
  std::vector<std::string> updated;
  // With a conversion function the layer frees its copies after the call, so these pointers may
  // then be compared but not read.
  std::vector<const void *> raw;                  /* part pointers of the last change */
  explicit ProbeState(int l) : level(l) {}
};

// What the probe's functions did, and the failures a test asks of them. It is global because the
// driver table holds plain function pointers, which can carry no test object.
struct ProbeLog {
  int opens = 0, closes = 0, frees = 0, creates = 0, debugs = 0;
  std::vector<std::pair<int, int64_t>> auto_deletes; /* mode, amount */
  // Set by the conversion functions below and read by the probe's update, which needs it to
  // measure the key's terminator.
  const ecicodefn_t *cfn_table = nullptr; /* table the conversion was given */
  std::string update_bytes; /* first key part of the last update, terminator included */
  int fail_dup = 0;
  int fail_open = 0;
  int cursors = 0;
};
ProbeLog g_log;

ProbeState *ps(void *s) { return static_cast<ProbeState *>(s); }

// Records the parts of one change as strings and their addresses in raw. It stops only at the null
// part, so it relies on the layer ending the list even when all 32 slots are used. A UTF-16 part
// is cut at its first zero byte here, which is why update also keeps the raw bytes.
std::vector<std::string> parts_of(void *s, const void *const *keys) {
  std::vector<std::string> out;
  ps(s)->raw.clear();
  for (int i = 0; keys[i] != nullptr; i++) {
    out.emplace_back(static_cast<const char *>(keys[i]));
    ps(s)->raw.push_back(keys[i]);
  }
  return out;
}

// A cursor points at the state it was prepared on and holds no copy of it, so that state has to
// outlive the cursor. The tests of delayed freeing further down depend on this.
struct ProbeCur {
  ProbeState *st;
  int pos = 0;
  int dir = 0;
};

// The entries are positional and must follow the order of eciidxdrv_t. The odd negative results
// (-5, -7, -3) let a test tell a result passed on from one mapped to -1, and the null entries
// stand for operations this kind lacks.
const eciidxdrv_t kProbe = {
    /* create */ [](ecistm_t *, eciidxdesc_t *d) { ++g_log.creates; d->id_root = 77; return 0; },
    /* export_ */ [](void *, eciio_t *) { return -5; },
    /* import_ */ [](void *, eciio_t *, int64_t, int32_t *) { return 0; },
    /* drop */ [](void *, int) { return -7; },
    /* empty */ [](void *s, int) { ps(s)->count = 0; return 0; },
    /* open */ [](ecistm_t *, eciidx_t *) -> void * {
      // Counted before the failure switch, so a refused open still shows that the kind was
      // reached.
      ++g_log.opens;
      return g_log.fail_open ? nullptr : new ProbeState(0);
    },
    /* close */ [](void *s) { ++g_log.closes; delete ps(s); },
    /* set_sfn */ [](void *, eciidx_sfn_t, eciidx_cfn_t) { return 0; },
    /* insert */ [](void *s, const void *const *k, const void *, int32_t) {
      ps(s)->inserted.push_back(parts_of(s, k));
      ps(s)->count++;
      return 0;
    },
    /* delete_ */ [](void *s, const void *const *k, const void *) {
      // Only logs the key; the inserted list and the count stay as they are.
      ps(s)->deleted.push_back(parts_of(s, k)[0]);
      return -3; /* passed on as it is */
    },
    /* delete_ids */ [](void *, const void *, int32_t n) { return n; },
    /* update */ [](void *s, const void *const *k, const void *, int32_t) {
      // No table is logged when no conversion took place; such keys are plain char strings and are
      // measured as UTF-8.
      const ecicodefn_t *fn = g_log.cfn_table ? g_log.cfn_table : &eci_g_utf8_code_fn;
      g_log.update_bytes.assign(static_cast<const char *>(k[0]),
                                (size_t)fn->strblen(static_cast<const char *>(k[0]), 1));
      ps(s)->updated.push_back(parts_of(s, k)[0]);
      return 0;
    },
    /* cur_prepare */ [](void *s, int) -> void * {
      ++g_log.cursors;
      return new ProbeCur{ps(s)};
    },
    /* cur_open */ [](void *, int mode, const void *const *, const void *const *, void *) {
      return mode == 1 ? 0 : -1;
    },
    /* cur_close */ [](void *c) { --g_log.cursors; delete static_cast<ProbeCur *>(c); },
    /* cur_intr */ [](void *) { return 0; },
    /* cur_fetch */ [](void *c) {
      ProbeCur *pc = static_cast<ProbeCur *>(c);
      // Moves on and reports 1 while records remain, else 0. pos is then one past the current
      // record, so cur_getkey reads entry pos - 1 and needs a fetch that returned 1 before it.
      return pc->pos < (int)pc->st->inserted.size() ? (pc->pos++, 1) : 0;
    },
    /* cur_fetch_offset */ nullptr,
    /* cur_getdid */ nullptr,
    /* cur_getcnt */ [](void *c, int64_t *n) { *n = static_cast<ProbeCur *>(c)->st->count; return 0; },
    /* cur_getkey */ [](void *c, void *buf, int32_t size, int) {
      ProbeCur *pc = static_cast<ProbeCur *>(c);
      snprintf(static_cast<char *>(buf), (size_t)size, "%s", pc->st->inserted[pc->pos - 1][0].c_str());
      return 0;
    },
    /* cur_setdir */ [](void *c, int d) { static_cast<ProbeCur *>(c)->dir = d; return 0; },
    /* desc_dup */ [](void *s, int level) -> void * {
      if (g_log.fail_dup) return nullptr;
      // The copy carries the records and the count of the level below, so changes at the new level
      // leave the source untouched.
      ProbeState *c = new ProbeState(*ps(s));
      c->level = level;
      return c;
    },
    /* desc_free */ [](void *s) { ++g_log.frees; delete ps(s); },
    /* get_count */ [](void *s, int64_t *n) { *n = ps(s)->count; return 0; },
    /* delete_auto */ [](void *s, int mode, int64_t amount) {
      g_log.auto_deletes.emplace_back(mode, amount);
      // The amount is taken off the count in either mode; the tests judge by the logged mode and
      // amount.
      ps(s)->count -= amount;
      return 0;
    },
    /* debug */ [](void *, void *out) { ++g_log.debugs; *static_cast<int *>(out) = 1; },
    /* csvimpt */ nullptr,
    /* desc_commit */ nullptr,
};

/* The probe registered as kind ECIIDX_KIND_ZT for one test, over a real
 * storage (the layer reads its block size, counters and language). */
class IdxTest : public StmTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function; this check ends the
    // derived one too.
    ASSERT_NO_FATAL_FAILURE(StmTest::SetUp());
    // The log outlives each test, so its counters and failure switches have to start afresh here.
    g_log = ProbeLog();
    saved_ = eci_g_idx_fn[ECIIDX_KIND_ZT];
    eci_g_idx_fn[ECIIDX_KIND_ZT] = &kProbe;
    store_ = std::make_unique<Store>(dir_.path(), "");
    ASSERT_TRUE(store_->create());
    memset(&desc_, 0, sizeof(desc_));
    desc_.id_kind = ECIIDX_KIND_ZT;
    strcpy(desc_.id_name, "probe");
  }
  void TearDown() override {
    // The handle refers to the store's storage and goes first. A test that closes the handle
    // itself sets idx_ to null, which makes this call harmless.
    eci_idx_close(idx_);
    store_.reset();
    eci_g_idx_fn[ECIIDX_KIND_ZT] = saved_;
    StmTest::TearDown();
  }
  // Overwrites idx_ without closing what it held, so a test that opens again closes the old handle
  // first. After a failed open idx_ is null.
  eciidx_t *open() {
    idx_ = eci_idx_open(store_->stm(), &desc_);
    return idx_;
  }
  // The probe state at a level, null when the level is not begun. Commit and rollback change which
  // state this is, so it is looked up anew each time.
  ProbeState *level(int l) { return ps(idx_->ix_level[l]); }

  const eciidxdrv_t *saved_ = nullptr;
  std::unique_ptr<Store> store_;
  eciidxdesc_t desc_;
  eciidx_t *idx_ = nullptr;
};

TEST_F(IdxTest, KindIsCheckedBeforeAnyTable) {
  struct Case {
    uint16_t kind;
    bool table;  /* the probe stays registered */
    int code;
  };
  // The first two kinds must be refused although a probe is registered; the third is a known kind
  // whose table entry is empty and has its own error.
  const Case cases[] = {{7, true, ECI_IDX_E_KIND},
                        {0xffff, true, ECI_IDX_E_KIND},
                        {ECIIDX_KIND_ZT, false, ECI_IDX_E_NOTABLE}};
  for (const Case &c : cases) {
    desc_.id_kind = c.kind;
    eci_g_idx_fn[ECIIDX_KIND_ZT] = c.table ? &kProbe : nullptr;
    EXPECT_EQ(eci_idx_open(store_->stm(), &desc_), nullptr) << c.kind;
    EXPECT_EQ(last_code(), c.code) << c.kind;
    EXPECT_EQ(eci_idx_create(store_->stm(), &desc_), -1) << c.kind;
    EXPECT_EQ(last_code(), c.code) << c.kind;
  }
  eci_g_idx_fn[ECIIDX_KIND_ZT] = &kProbe;
  // Neither open nor create of the probe may have run for any of the cases.
  EXPECT_EQ(g_log.opens, 0);
  EXPECT_EQ(g_log.creates, 0);
}

TEST_F(IdxTest, OpenCreateAndCloseReachTheKind) {
  ASSERT_EQ(eci_idx_create(store_->stm(), &desc_), 0);
  // The probe's create wrote 77 into the caller's descriptor, which shows that the kind can hand
  // back its root through it.
  EXPECT_EQ(desc_.id_root, 77u);
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(g_log.opens, 1);
  // The handle keeps its own descriptor, equal to the caller's at the time of opening, root
  // included.
  EXPECT_EQ(memcmp(&idx_->ix_desc, &desc_, sizeof(desc_)), 0);
  EXPECT_EQ(idx_->ix_stm, store_->stm());
  eci_idx_close(idx_);
  idx_ = nullptr;
  EXPECT_EQ(g_log.closes, 1);
  eci_idx_close(nullptr);

  // When the kind's open returns no state the layer must return no handle either.
  g_log.fail_open = 1;
  EXPECT_EQ(open(), nullptr);
}

TEST_F(IdxTest, KeysReachTheKindUncopiedAndCutAfter32) {
  ASSERT_NE(open(), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) names.push_back("k" + std::to_string(i));
  std::vector<const void *> keys;
  // The pointers are taken only after names is complete, because growing the vector could move the
  // strings and leave earlier pointers dangling.
  for (auto &n : names) keys.push_back(n.c_str());
  keys.push_back(nullptr);

  // Made after the open, so that only allocations during the insert are counted.
  MemdrvProbe mem;
  ASSERT_EQ(eci_idx_insert(idx_, 0, keys.data(), "v", 1), 0);
  EXPECT_EQ(mem.calls(), 0) << "no allocation without a conversion function";
  // Of the 40 parts the first 32 arrive and the other eight are dropped without an error.
  ASSERT_EQ(level(0)->raw.size(), 32u);
  for (int i = 0; i < 32; i++) EXPECT_EQ(level(0)->raw[i], keys[i]);

  // The probe's -3 comes back unchanged, unlike the results of export and drop, which are mapped
  // to -1.
  EXPECT_EQ(eci_idx_delete(idx_, 0, keys.data(), nullptr), -3);
  EXPECT_EQ(eci_idx_update(idx_, 0, keys.data(), "w", 1), 0);
  EXPECT_EQ(level(0)->deleted, std::vector<std::string>{"k0"});
  EXPECT_EQ(level(0)->updated, std::vector<std::string>{"k0"});
  const int ids[2] = {1, 2};
  EXPECT_EQ(eci_idx_delete_ids(idx_, 0, ids, 2), 2);
}

/* Upper-cases ASCII into a buffer of its own, in UTF-16LE when given that
 * table; "bad" has no conversion. */
const char *upper_cfn(const ecicodefn_t *fn, const char *part) {
  // Every call overwrites the same buffer. Two converted parts of one key can therefore differ at
  // the kind only if the layer copies each result before it converts the next part.
  static char buf[64];
  if (strcmp(part, "bad") == 0) return nullptr;
  g_log.cfn_table = fn;
  if (fn == &eci_g_utf16le_code_fn) {
    // The part is ignored here: the result is two characters of two bytes each and a two-byte
    // terminator, six bytes in all.
    memcpy(buf, "A\0B\0\0\0", 6);
    return buf;
  }
  size_t i = 0;
  // Stops at 63 characters to leave room for the terminator.
  for (; part[i] != 0 && i < sizeof(buf) - 1; i++) buf[i] = (char)toupper((unsigned char)part[i]);
  buf[i] = 0;
  return buf;
}

TEST_F(IdxTest, ConvertedKeysAreCopiesUnderTheHeaderEncoding) {
  ASSERT_NE(open(), nullptr);
  idx_->ix_cfn = upper_cfn;
  const void *keys[] = {"ab", "cd", nullptr};
  ASSERT_EQ(eci_idx_insert(idx_, 0, keys, "v", 1), 0);
  ASSERT_EQ(level(0)->inserted.size(), 1u);
  // If the layer kept the function's pointers instead of copies, both parts would read "CD".
  EXPECT_EQ(level(0)->inserted[0], (std::vector<std::string>{"AB", "CD"}));
  EXPECT_NE(level(0)->raw[0], keys[0]);
  EXPECT_EQ(g_log.cfn_table, &eci_g_utf8_code_fn);

  /* The language byte of the block file header picks the table. */
  store_->stm()->stm_bm->bm_image[ECI_BMH_LANG] = ECILANG_UTF16LE;
  ASSERT_EQ(eci_idx_update(idx_, 0, keys, "v", 1), 0);
  EXPECT_EQ(g_log.cfn_table, &eci_g_utf16le_code_fn);
  // A length taken with one-byte characters would stop at the zero in the second byte and lose the
  // rest of the key.
  EXPECT_EQ(g_log.update_bytes, std::string("A\0B\0\0\0", 6)) << "two-byte terminator copied";
  g_log.cfn_table = nullptr;
  // 9 is beyond the known encodings, so the layer has to refuse it before it indexes the table of
  // code functions.
  store_->stm()->stm_bm->bm_image[ECI_BMH_LANG] = 9;
  EXPECT_EQ(eci_idx_update(idx_, 0, keys, "v", 1), -1);
  EXPECT_EQ(last_code(), ECI_BM_E_LANG);
  store_->stm()->stm_bm->bm_image[ECI_BMH_LANG] = ECILANG_UTF8;

  /* Deletion by count is due, but a key that cannot be converted must not
   * cost old records. */
  idx_->ix_desc.id_delmode = ECIIDX_DEL_COUNT;
  // The one successful insert left the count at 1, which meets this threshold, so only the failed
  // conversion can hold the deletion back.
  idx_->ix_desc.id_delthr = 1;
  idx_->ix_desc.id_delamt = 1;
  // The first part converts and the second does not, so the failure comes when one copy has
  // already been allocated.
  const void *bad[] = {"ok", "bad", nullptr};
  EXPECT_EQ(eci_idx_insert(idx_, 0, bad, "v", 1), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_CONVERT);
  EXPECT_EQ(level(0)->inserted.size(), 1u);
  EXPECT_TRUE(g_log.auto_deletes.empty());
  idx_->ix_desc.id_delmode = ECIIDX_DEL_NONE;

  MemdrvProbe mem;
  // The key has two parts with one allocation each; the second fails while the first copy exists,
  // and the kind must not be called.
  mem.fail_call(2);
  EXPECT_EQ(eci_idx_delete(idx_, 0, keys, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_MEMORY);
  EXPECT_TRUE(level(0)->deleted.empty());
}

/* A converted key is copied at its own length in the header's encoding:
 * 512 characters of four bytes run past 2048 bytes in UTF-8 and UTF-16,
 * and a copy of any fixed size would cut them. */
std::string g_wide_key;
// Returns the same prepared bytes for every part; the case below sets them, terminator included,
// before each update.
const char *wide_cfn(const ecicodefn_t *fn, const char *) {
  g_log.cfn_table = fn;
  return g_wide_key.c_str();
}

// With 512 characters the three keys take 512 * 4 + 2 = 2050, 512 * 4 + 1 = 2049 and 512 * 3 + 1 =
// 1537 bytes, terminators included. The update must receive every one of them.
TEST_F(IdxTest, ConvertedKeysOfTheLongestDeclaredLengthStayWhole) {
  struct Case {
    const char *name;
    int lang;
    std::string ch, term;
  };
  // Strings that contain zero bytes are given with their length, since a plain literal would end
  // at the first zero.
  const Case cases[] = {
      {"utf16le_pairs", ECILANG_UTF16LE, std::string("\x3d\xd8\x00\xde", 4), std::string("\0\0", 2)},
      {"utf8_four", ECILANG_UTF8, "\xf0\x9f\x98\x80", std::string("\0", 1)},
      {"euc_three", ECILANG_EUC, "\x8f\xa1\xa1", std::string("\0", 1)},
  };
  ASSERT_NE(open(), nullptr);
  idx_->ix_cfn = wide_cfn;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_wide_key.clear();
    for (int i = 0; i < 512; i++) g_wide_key += c.ch;
    g_wide_key += c.term;
    // The header byte selects the code functions, so it has to match the encoding of the prepared
    // key for its length to come out right.
    store_->stm()->stm_bm->bm_image[ECI_BMH_LANG] = (uint8_t)c.lang;
    const void *keys[] = {"k", nullptr};
    ASSERT_EQ(eci_idx_update(idx_, 0, keys, "v", 1), 0) << eci_error_msg();
    EXPECT_EQ(g_log.update_bytes.size(), g_wide_key.size());
    EXPECT_EQ(g_log.update_bytes, g_wide_key);
  }
  store_->stm()->stm_bm->bm_image[ECI_BMH_LANG] = ECILANG_UTF8;
}

// One insert under a deletion setting. An empty expect means that the kind's delete_auto must not
// be called at all.
struct AutoCase {
  const char *name;
  uint16_t mode;
  uint32_t thr, amt;
  int64_t records;          /* mode 2: records held */
  uint32_t bcnt, fcnt;      /* mode 1: data area counters */
  int32_t len;              /* data length */
  std::vector<std::pair<int, int64_t>> expect;
};

// Count mode deletes from the threshold on: 1000 of 1000 does, 999 does not. Size mode lowers the
// threshold by the whole blocks of the data: two blocks make 500 into 498, so 500 or 498 used
// blocks delete 2 + 10 = 12 and 497 delete none. Data one byte short of three blocks still counts
// as two.
TEST_F(IdxTest, AutomaticDeletionBeforeInsert) {
  const int32_t blk = kStmBlk;
  const AutoCase cases[] = {
      {"count at threshold", ECIIDX_DEL_COUNT, 1000, 100, 1000, 0, 0, 1, {{2, 100}}},
      {"count below threshold", ECIIDX_DEL_COUNT, 1000, 100, 999, 0, 0, 1, {}},
      {"size: 500 used, two blocks of data", ECIIDX_DEL_SIZE, 500, 10, 0, 520, 20, 2 * blk, {{1, 12}}},
      {"size: room left for the data", ECIIDX_DEL_SIZE, 500, 10, 0, 497, 0, 2 * blk, {}},
      {"size: a block short", ECIIDX_DEL_SIZE, 500, 10, 0, 498, 0, 2 * blk + blk - 1, {{1, 12}}},
      {"no deletion", ECIIDX_DEL_NONE, 1, 1, 5000, 5000, 0, 1, {}},
  };
  const void *keys[] = {"k", nullptr};
  for (const AutoCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the open, because the handle works from its own copy of the descriptor.
    desc_.id_delmode = c.mode;
    desc_.id_delthr = c.thr;
    desc_.id_delamt = c.amt;
    // Closes the handle of the previous case, so that each case starts from a new state without
    // records; the first time idx_ is null.
    eci_idx_close(idx_);
    ASSERT_NE(open(), nullptr);
    g_log.auto_deletes.clear();
    level(0)->count = c.records;
    ecibcnt_t saved = store_->stm()->stm_bm->bm_cnt[ECI_BM_AREA_DAT];
    // Puts the case's counters straight into the block manager; used blocks are the first number
    // less the second, 520 - 20 = 500 in the third case.
    store_->stm()->stm_bm->bm_cnt[ECI_BM_AREA_DAT] = {c.bcnt, c.fcnt, 0};
    std::vector<char> data((size_t)c.len, 'd');
    int rc = eci_idx_insert(idx_, 0, keys, data.data(), c.len);
    // The real counters return before any assertion can leave the test, so that the store is never
    // torn down with the made-up ones.
    store_->stm()->stm_bm->bm_cnt[ECI_BM_AREA_DAT] = saved;
    ASSERT_EQ(rc, 0);
    // Compares calls as well as amounts: a second deletion or one in the other mode would fail
    // too.
    EXPECT_EQ(g_log.auto_deletes, c.expect);
    EXPECT_EQ(level(0)->inserted.size(), 1u) << "the insert follows the deletion";
  }
}

TEST_F(IdxTest, AutomaticDeletionNeedsItsOperations) {
  // A copy of the probe's table with one entry removed; kProbe itself is constant and stays whole
  // for the other tests.
  eciidxdrv_t lacking = kProbe;
  lacking.get_count = nullptr;
  eci_g_idx_fn[ECIIDX_KIND_ZT] = &lacking;
  desc_.id_delmode = ECIIDX_DEL_COUNT;
  desc_.id_delthr = 1;
  ASSERT_NE(open(), nullptr);
  const void *keys[] = {"k", nullptr};
  // Count mode cannot decide without get_count, so the insert fails as a whole and does not go on
  // without the deletion.
  EXPECT_EQ(eci_idx_insert(idx_, 0, keys, "v", 1), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_KIND);
  EXPECT_TRUE(level(0)->inserted.empty());
  // Closed here because the registered table is a local variable, gone by the time TearDown runs.
  eci_idx_close(idx_);
  idx_ = nullptr;
}

// Each level works on a copy of the one below: commit puts the copy in place of the lower state,
// rollback drops it. The test follows one record from level 1 to level 0 and one that is lost at
// level 2.
TEST_F(IdxTest, TransactionLevelsCopyCommitAndRollBack) {
  ASSERT_NE(open(), nullptr);
  const void *a[] = {"a", nullptr};
  const void *b[] = {"b", nullptr};
  ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  // A level already begun cannot be begun again; its copy must not be replaced.
  EXPECT_EQ(eci_idx_begin(idx_, 1), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_ARG);
  ASSERT_EQ(eci_idx_insert(idx_, 1, a, "v", 1), 0);
  EXPECT_TRUE(level(0)->inserted.empty()) << "level 0 unchanged before commit";

  ASSERT_EQ(eci_idx_begin(idx_, 2), 0);
  EXPECT_EQ(level(2)->level, 2);
  ASSERT_EQ(eci_idx_insert(idx_, 2, b, "v", 1), 0);
  ASSERT_EQ(eci_idx_rollback(idx_, 2), 0);
  EXPECT_EQ(idx_->ix_level[2], nullptr);
  // Level 1 still has only its own record, so the insert at level 2 went into a separate copy.
  EXPECT_EQ(level(1)->inserted.size(), 1u);

  int out = 0;
  // Debug takes a level that holds no copy: level 2 is free again after the rollback, while level
  // 1 is still in use and is refused below.
  EXPECT_EQ(eci_idx_debug(idx_, 2, &out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(eci_idx_debug(idx_, 1, &out), -1) << "level 1 holds a copy";
  EXPECT_EQ(last_code(), ECI_IDX_E_ARG);

  ASSERT_EQ(eci_idx_commit(idx_, 1), 0);
  EXPECT_EQ(idx_->ix_level[1], nullptr);
  EXPECT_EQ(level(0)->inserted.size(), 1u);
  // One free is the level 2 copy dropped by the rollback, the other the former level 0 state that
  // the commit replaced.
  EXPECT_EQ(g_log.frees, 2);

  // When the kind cannot copy its state, begin fails and the level must stay empty, not half
  // begun.
  g_log.fail_dup = 1;
  EXPECT_EQ(eci_idx_begin(idx_, 1), -1);
  EXPECT_EQ(idx_->ix_level[1], nullptr);
}

// Every call here must return -1 with the same argument error. Levels have to be begun in order
// and within range, and a change needs a begun level, keys and a length that is not negative.
TEST_F(IdxTest, WrongLevelsAndArguments) {
  ASSERT_NE(open(), nullptr);
  struct Case {
    const char *name;
    // Plain function pointers suffice because each lambda gets the handle as its argument and
    // captures nothing.
    int (*call)(eciidx_t *);
  };
  const Case cases[] = {
      {"begin 2 without level 1", [](eciidx_t *x) { return eci_idx_begin(x, 2); }},
      {"begin 4", [](eciidx_t *x) { return eci_idx_begin(x, 4); }},
      {"begin 0", [](eciidx_t *x) { return eci_idx_begin(x, 0); }},
      {"commit without begin", [](eciidx_t *x) { return eci_idx_commit(x, 1); }},
      {"rollback without begin", [](eciidx_t *x) { return eci_idx_rollback(x, 1); }},
      {"debug 0", [](eciidx_t *x) { int o; return eci_idx_debug(x, 0, &o); }},
      {"insert at negative level", [](eciidx_t *x) {
         const void *kk[] = {"k", nullptr};
         return eci_idx_insert(x, -1, kk, "v", 1);
       }},
      {"insert at a level not begun", [](eciidx_t *x) {
         const void *kk[] = {"k", nullptr};
         return eci_idx_insert(x, 1, kk, "v", 1);
       }},
      {"insert without keys", [](eciidx_t *x) { return eci_idx_insert(x, 0, nullptr, "v", 1); }},
      {"insert of negative length", [](eciidx_t *x) {
         const void *kk[] = {"k", nullptr};
         return eci_idx_insert(x, 0, kk, "v", -1);
       }},
      {"delete without keys", [](eciidx_t *x) { return eci_idx_delete(x, 0, nullptr, nullptr); }},
      {"null handle", [](eciidx_t *) { return eci_idx_empty(nullptr, 0); }},
      {"prepare at level 3", [](eciidx_t *x) { return eci_idx_cur_prepare(x, 3) ? 0 : -1; }},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(idx_), -1) << c.name;
    EXPECT_EQ(last_code(), ECI_IDX_E_ARG) << c.name;
  }
  // None of the refused inserts may have reached the kind.
  EXPECT_TRUE(level(0)->inserted.empty());
}

TEST_F(IdxTest, MissingOperationsFailWithoutACall) {
  ASSERT_NE(open(), nullptr);
  // The probe has no csvimpt entry; the null arguments do not matter, since the missing operation
  // is what has to be reported.
  EXPECT_EQ(eci_idx_csvimpt(idx_, 0, nullptr, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_UNSUPPORTED);

  eciidxcur_t *cur = eci_idx_cur_prepare(idx_, 0);
  ASSERT_NE(cur, nullptr);
  int32_t len = 0;
  char did[8];
  // The cursor was prepared but never opened; the missing entry has to be found before the kind is
  // asked for anything.
  EXPECT_EQ(eci_idx_cur_getdid(cur, did, &len), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_UNSUPPORTED);
  EXPECT_EQ(eci_idx_cur_fetch_offset(cur, 2), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_UNSUPPORTED);
  eci_idx_cur_close(cur);

  eciidxdrv_t lacking = kProbe;
  lacking.debug = nullptr;
  // The handle is already open, so this works only because the layer looks the table up by kind at
  // the call.
  eci_g_idx_fn[ECIIDX_KIND_ZT] = &lacking;
  int out = 0;
  EXPECT_EQ(eci_idx_debug(idx_, 1, &out), -1);
  // A missing debug entry is reported as a kind error, where the optional operations above give
  // the unsupported error.
  EXPECT_EQ(last_code(), ECI_IDX_E_KIND);
  // Put back before lacking goes out of scope, as TearDown still has to close the handle.
  eci_g_idx_fn[ECIIDX_KIND_ZT] = &kProbe;
}

TEST_F(IdxTest, KindResultsMapOrPassThrough) {
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(eci_idx_export(idx_, 0, nullptr), -1) << "kind's -5 becomes -1";
  EXPECT_EQ(eci_idx_drop(idx_, 0), -1) << "kind's -7 becomes -1";
  int32_t fmt = 0;
  EXPECT_EQ(eci_idx_import(idx_, 0, nullptr, 0, &fmt), 0);
  // Set directly in the state, so that a zero afterwards can only come from the kind's empty.
  level(0)->count = 3;
  EXPECT_EQ(eci_idx_empty(idx_, 0), 0);
  EXPECT_EQ(level(0)->count, 0);
}

TEST_F(IdxTest, CursorForwardsToTheKindState) {
  ASSERT_NE(open(), nullptr);
  const void *a[] = {"alpha", nullptr};
  ASSERT_EQ(eci_idx_insert(idx_, 0, a, "v", 1), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  const void *b[] = {"beta", nullptr};
  // Level 1 now holds the copied "alpha" and this "beta", while level 0 has only the first; the
  // second fetch below tells the two apart.
  ASSERT_EQ(eci_idx_insert(idx_, 1, b, "v", 1), 0);

  eciidxcur_t *cur = eci_idx_cur_prepare(idx_, 1);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(eci_idx_cur_open(cur, 1, a, nullptr, nullptr), 0);
  // The probe accepts only mode 1, so the -1 shows that the mode is forwarded and the failure
  // returned.
  EXPECT_EQ(eci_idx_cur_open(cur, 2, a, nullptr, nullptr), -1);
  EXPECT_EQ(eci_idx_cur_setdir(cur, 1), 0);
  EXPECT_EQ(eci_idx_cur_intr(cur), 0);
  char key[16];
  EXPECT_EQ(eci_idx_cur_fetch(cur), 1);
  EXPECT_EQ(eci_idx_cur_getkey(cur, key, sizeof(key), 1), 0);
  EXPECT_STREQ(key, "alpha");
  EXPECT_EQ(eci_idx_cur_fetch(cur), 1);
  EXPECT_EQ(eci_idx_cur_getkey(cur, key, sizeof(key), 1), 0);
  EXPECT_STREQ(key, "beta") << "the cursor reads the level-1 copy";
  EXPECT_EQ(eci_idx_cur_fetch(cur), 0);
  int64_t n = 0;
  EXPECT_EQ(eci_idx_cur_getcnt(cur, &n), 0);
  // One record came with the copy and one was inserted at level 1.
  EXPECT_EQ(n, 2);

  // A buffer of size 0 is refused as an argument, even though a record has been fetched.
  EXPECT_EQ(eci_idx_cur_getkey(cur, key, 0, 1), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_ARG);
  EXPECT_EQ(eci_idx_cur_getcnt(cur, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_ARG);
  EXPECT_EQ(eci_idx_cur_fetch(nullptr), -1);
  EXPECT_EQ(last_code(), ECI_IDX_E_ARG);
  eci_idx_cur_close(cur);
  eci_idx_cur_close(nullptr);
  // Prepare counts up and close counts down, so zero means that the one cursor was released once
  // and the null close did not reach the kind.
  EXPECT_EQ(g_log.cursors, 0);
  ASSERT_EQ(eci_idx_rollback(idx_, 1), 0);
}

TEST_F(IdxTest, CloseFreesCopiesOfAnAbandonedTransaction) {
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 2), 0);
  eci_idx_close(idx_);
  idx_ = nullptr;
  // The copies of levels 1 and 2 are released with desc_free, the state made by open with close.
  EXPECT_EQ(g_log.frees, 2);
  EXPECT_EQ(g_log.closes, 1);
}

/* A workspace closes its cached handles after a failed commit while cursors
 * of them may still be open: the handle, its level states included, must
 * stay until the last cursor is closed, and go with it. */
TEST_F(IdxTest, ClosingAHandleWaitsForItsOpenCursors) {
  ASSERT_NE(open(), nullptr);
  const void *a[] = {"alpha", nullptr};
  ASSERT_EQ(eci_idx_insert(idx_, 0, a, "v", 1), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  eciidxcur_t *c0 = eci_idx_cur_prepare(idx_, 0);
  eciidxcur_t *c1 = eci_idx_cur_prepare(idx_, 1);
  ASSERT_NE(c0, nullptr);
  ASSERT_NE(c1, nullptr);
  // With two cursors open this only marks the end of the handle's use; idx_ is cleared because the
  // last cursor close will free it.
  eci_idx_close(idx_);
  idx_ = nullptr;
  EXPECT_EQ(g_log.closes, 0);
  EXPECT_EQ(g_log.frees, 0);
  /* Both cursors still read their level's state. */
  char key[16];
  ASSERT_EQ(eci_idx_cur_fetch(c1), 1);
  ASSERT_EQ(eci_idx_cur_getkey(c1, key, sizeof(key), 1), 0);
  EXPECT_STREQ(key, "alpha");
  eci_idx_cur_close(c1);
  // c0 is still open, so closing c1 alone must not release anything.
  EXPECT_EQ(g_log.closes, 0);
  ASSERT_EQ(eci_idx_cur_fetch(c0), 1);
  eci_idx_cur_close(c0);
  EXPECT_EQ(g_log.cursors, 0);
  // The last cursor takes the rest along: one free for the level 1 copy and one close for the
  // level 0 state.
  EXPECT_EQ(g_log.frees, 1);
  EXPECT_EQ(g_log.closes, 1);
}

/* A level state that commit or rollback lets go of while a cursor is open
 * may still be what the cursor reads: it is freed once no cursor is open
 * (at the next begin, commit or rollback), or with the handle. */
TEST_F(IdxTest, LevelStatesLetGoOfWaitForOpenCursors) {
  struct Case {
    const char *name;
    bool commit;
    bool close_handle;  // the handle closed before the cursor, else a begin after it
  };
  const Case cases[] = {
      {"commit, then begin", true, false},
      {"rollback, then begin", false, false},
      {"commit, then handle closed", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are totals for one case, so the log is cleared for each.
    g_log = ProbeLog();
    ASSERT_NE(open(), nullptr);
    const void *a[] = {"alpha", nullptr};
    ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
    ASSERT_EQ(eci_idx_insert(idx_, 1, a, "v", 1), 0);
    // The cursor is put on the state about to be let go: commit replaces the level 0 state,
    // rollback drops the level 1 copy.
    eciidxcur_t *cur = eci_idx_cur_prepare(idx_, c.commit ? 0 : 1);
    ASSERT_NE(cur, nullptr);
    ASSERT_EQ(c.commit ? eci_idx_commit(idx_, 1) : eci_idx_rollback(idx_, 1), 0);
    EXPECT_EQ(idx_->ix_level[1], nullptr);
    EXPECT_EQ(g_log.frees, 0) << "a cursor is open";
    /* The cursor's state is still there to read. */
    EXPECT_EQ(eci_idx_cur_fetch(cur), c.commit ? 0 : 1);
    if (c.close_handle) {
      eci_idx_close(idx_);
      idx_ = nullptr;
      eci_idx_cur_close(cur);
      // Only the state let go by the commit is freed this way; the one that took its place at
      // level 0 goes through close.
      EXPECT_EQ(g_log.frees, 1);
      EXPECT_EQ(g_log.closes, 1);
      continue;
    }
    // A begin normally releases the kept states, but the open cursor must hold them back here as
    // well.
    ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
    EXPECT_EQ(g_log.frees, 0) << "the cursor is still open";
    eci_idx_cur_close(cur);
    ASSERT_EQ(eci_idx_rollback(idx_, 1), 0);
    // Closing the cursor freed nothing by itself; this rollback releases the state kept since the
    // first transaction together with the copy from the second begin.
    EXPECT_EQ(g_log.frees, 2) << "the kept state and the new copy";
    eci_idx_close(idx_);
    idx_ = nullptr;
    EXPECT_EQ(g_log.closes, 1);
  }
}

/* Cursors opened and closed on a live handle leave it to close at once. */
TEST_F(IdxTest, ClosedCursorsDoNotHoldTheHandle) {
  ASSERT_NE(open(), nullptr);
  for (int i = 0; i < 3; i++) {
    eciidxcur_t *c = eci_idx_cur_prepare(idx_, 0);
    ASSERT_NE(c, nullptr);
    eci_idx_cur_close(c);
  }
  // If a closed cursor were still counted, this close would wait for it and the kind's close would
  // not run.
  eci_idx_close(idx_);
  idx_ = nullptr;
  EXPECT_EQ(g_log.closes, 1);
}

TEST(IdxImpCmp, NegativeBecomesOne) {
  struct Case {
    const char *a, *b;
    int expect;
  };
  // Both orders of unequal values give 1, so the result tells only whether two values differ, not
  // which comes first.
  const Case cases[] = {{"a", "b", 1}, {"b", "a", 1}, {"a", "a", 0}};
  eciidxsortctx_t ctx = {[](const void *a, const void *b) {
    int r = strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    // Brings strcmp's result down to -1, 0 or 1, so the 1 expected for "a" and "b" must come from
    // the layer turning -1 round.
    return r < 0 ? -1 : r > 0;
  }};
  for (const Case &c : cases) EXPECT_EQ(eci_idx_imp_cmp(&ctx, c.a, c.b), c.expect) << c.a << c.b;
}

}  // namespace
