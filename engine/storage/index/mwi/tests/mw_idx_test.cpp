/*
 * Tests of the memory window: the ring recycling its oldest page with the
 * entry total kept, key order and batch rules, the search from both ends,
 * memory cursors per operator in both directions, the write-page hand-over,
 * the settings an index takes from the workspace parameters or its
 * descriptor, and a writer wrapping the ring many times under concurrent
 * readers and a collector.
 */
#include <atomic>
#include <set>
#include <thread>

#include "eci_mw.h"
#include "mt_idx_test_util.h"

namespace {

/* A log key in memory form: the sequence or time part, then a second
 * number. */
struct LogKey {
  // The first part decides the order and the second breaks ties. Together they fill exactly the 16
  // bytes set as ms_ksize, so one memcpy moves a key out of a page or a cursor.
  uint64_t first, second;
};

// With second left at 0 the key sorts before those with the same first part and a positive second,
// which the concurrent test uses for its range bounds.
LogKey lk(uint64_t first, uint64_t second = 0) { return LogKey{first, second}; }

// The memset leaves the settings not named here at zero, ms_ovwr among them. One of the pages is
// the window's header, so a window of n pages turns a ring of n - 1.
ecimwset_t window_set(int pages, int mode, int flags) {
  ecimwset_t s;
  memset(&s, 0, sizeof s);
  s.ms_pages = pages;
  s.ms_pgsize = 512;
  s.ms_wpages = 2;
  s.ms_mode = mode;
  s.ms_ktype = ECIDT_LOG;
  s.ms_ksize = 16;
  s.ms_vlen = 8;
  s.ms_kflags = flags;
  return s;
}

// A test holds at most one window in mw_: open() replaces it and TearDown() closes it. A test that
// opens windows of its own has to close them itself.
class MwTest : public StmTest {
 protected:
  void TearDown() override {
    eci_mw_close(mw_);
    StmTest::TearDown();
  }
  /* A window of 512-byte pages with log keys and 8-byte values (mode 4:
   * 20 entries a page), keys given by the caller. */
  void open(int pages, int mode = 4, int flags = ECI_MW_KF_CALLER, int ovwr = 0) {
    eci_mw_close(mw_);
    // In mode 4 an entry takes 24 bytes, the 8-byte value first and the 16-byte key after it,
    // behind a 16-byte page head: (512 - 16) / 24 gives 20 entries with 16 bytes left over.
    ecimwset_t s = window_set(pages, mode, flags);
    s.ms_ovwr = ovwr;
    mw_ = eci_mw_open(&s);
    ASSERT_NE(mw_, nullptr) << eci_error_msg();
  }
  // Appends a batch of one whose pointers lead to the local key and to the value parameter, so
  // they hold just for the call. A test that reads back with walk() must pass key * 3 as the
  // value, the rule walk() checks.
  int add(uint64_t first, uint64_t value = 0) {
    LogKey k = lk(first);
    ecimwent_t e = {8, &value, reinterpret_cast<uint8_t *>(&k)};
    return eci_mw_insert(mw_, &e, 1);
  }
  /* The first key parts of a cursor's entries in direction. */
  std::vector<uint64_t> walk(int op, const std::vector<uint64_t> &keys, int dir = 0) {
    std::vector<LogKey> k;
    for (uint64_t v : keys) k.push_back(lk(v));
    // The pointers are taken after the last push_back, because a growing vector moves its
    // elements. At most two keys are used, and a null stands for a key not given and ends the
    // list.
    const void *kp[] = {k.size() > 0 ? &k[0] : nullptr, k.size() > 1 ? &k[1] : nullptr, nullptr};
    ecimwcur_t *c = eci_mw_open_cur(mw_, op, kp);
    EXPECT_NE(c, nullptr) << eci_error_msg();
    std::vector<uint64_t> out;
    if (c == nullptr) return out;
    // A new cursor stands at the start of its range, so a backward walk must first go to the last
    // entry.
    if (dir == 1) eci_mw_move_cur(c, ECI_MW_CUR_LAST);
    // Any result other than 1 ends the loop, so a failure in the middle of a walk shows as a list
    // that is too short in the caller's comparison.
    while (eci_mw_fetch_cur(c, dir) == 1) {
      LogKey got;
      memcpy(&got, c->mc_key, 16);
      out.push_back(got.first);
      uint64_t v;
      memcpy(&v, c->mc_val, 8);
      EXPECT_EQ(v, got.first * 3) << "the value travels with its key";
    }
    eci_mw_close_cur(c);
    return out;
  }
  // Reads a field of the header page at the start of mw_buf. memcpy asks for no alignment, and the
  // signed result compares with plain int literals without a sign warning.
  int32_t hdr16(int off) const {
    uint16_t v;
    memcpy(&v, mw_->mw_buf + off, 2);
    return v;
  }
  int32_t hdr32(int off) const {
    uint32_t v;
    memcpy(&v, mw_->mw_buf + off, 4);
    return (int32_t)v;
  }

  ecimw_t *mw_ = nullptr;
};

// Both ends are included when the step lands on them: range(10, 500, 10) gives 50 values.
std::vector<uint64_t> range(uint64_t from, uint64_t to, uint64_t step = 1) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; i += step) v.push_back(i);
  return v;
}

// Four pages give a ring of three, which 60 entries fill exactly (3 * 20). Entry 61 needs a fresh
// page, so the oldest gives up its 20 entries and the total becomes 60 - 20 + 1 = 41, keys 21 to
// 61.
TEST_F(MwTest, FullRingRecyclesTheOldestPageAndLowersTheTotal) {
  ASSERT_NO_FATAL_FAILURE(open(4));
  EXPECT_EQ(mw_->mw_ring, 3);
  for (uint64_t k = 1; k <= 60; k++) ASSERT_EQ(add(k, k * 3), 0) << eci_error_msg();
  EXPECT_EQ(mw_->mw_used, 3);
  EXPECT_EQ(mw_->mw_total, 60);
  EXPECT_EQ(memcmp(mw_->mw_buf, "MDC", 4), 0);
  ASSERT_EQ(add(61, 183), 0);
  EXPECT_EQ(mw_->mw_total, 41) << "the oldest page's 20 entries went";
  EXPECT_EQ(hdr16(4), 3);
  EXPECT_EQ(hdr16(6), 1) << "oldest moved on";
  EXPECT_EQ(hdr16(8), 0) << "the oldest page came back as the newest";
  // Bytes in use on the newest page: its 16-byte head and the one 24-byte entry.
  EXPECT_EQ(hdr16(10), 16 + 24);
  // The header page carries the total as well, and it has to agree with mw_total.
  EXPECT_EQ(hdr32(24), 41);
  EXPECT_EQ(walk(ECI_MW_OP_ALL, {}), range(21, 61));
  /* Many more turns of the ring: what the window holds is always the
   * newest whole pages plus the page being filled. */
  for (uint64_t k = 62; k <= 1000; k++) ASSERT_EQ(add(k, k * 3), 0);
  // Key 1000 completes the 50th page, so three full pages stand in the ring. One more append would
  // bring the total down to 41 again.
  EXPECT_EQ(mw_->mw_total, 60) << "a full page is recycled only when the next entry comes";
  EXPECT_EQ(walk(ECI_MW_OP_ALL, {}), range(941, 1000));
}

TEST_F(MwTest, AppendsKeepKeyOrderAndBatchesAreSortedOrRefusedWhole) {
  ASSERT_NO_FATAL_FAILURE(open(4));
  ASSERT_EQ(add(10, 30), 0);
  struct Case {
    const char *name;
    uint64_t key;
    int code;
  };
  const Case cases[] = {{"equal to the last", 10, ECI_MW_E_EQUAL},
                        {"smaller than the last", 9, ECI_MW_E_SMALLER}};
  // Both refusals must leave the window as it was. The walk after the next batch confirms it, as
  // it finds 10 once and no 9.
  for (const Case &c : cases) {
    EXPECT_EQ(add(c.key, c.key * 3), -1) << c.name;
    EXPECT_EQ(last_code(), c.code) << c.name;
  }
  // The values are three times their keys in the same unsorted order, so the check inside walk()
  // also proves that sorting the batch keeps values and keys paired.
  uint64_t v[3] = {14 * 3, 12 * 3, 13 * 3};
  LogKey k[3] = {lk(14), lk(12), lk(13)};
  ecimwent_t batch[3];
  for (int i = 0; i < 3; i++) batch[i] = {8, &v[i], reinterpret_cast<uint8_t *>(&k[i])};
  ASSERT_EQ(eci_mw_insert(mw_, batch, 3), 0) << eci_error_msg();
  EXPECT_EQ(walk(ECI_MW_OP_ALL, {}), (std::vector<uint64_t>{10, 12, 13, 14}));
  // The two equal keys are not neighbours as given, so they meet only when the whole batch is
  // compared. Key 16 would be acceptable by itself and still must not be stored.
  k[0] = lk(20);
  k[1] = lk(16);
  k[2] = lk(20);
  for (int i = 0; i < 3; i++) batch[i] = {8, &v[i], reinterpret_cast<uint8_t *>(&k[i])};
  EXPECT_EQ(eci_mw_insert(mw_, batch, 3), -1);
  EXPECT_EQ(last_code(), ECI_MW_E_BATCHDUP);
  EXPECT_EQ(mw_->mw_total, 4) << "a batch with equal keys stores nothing";
  // One byte over the limit is the smallest length that has to be refused.
  uint8_t big[ECI_MW_VALUE_MAX + 1] = {};
  LogKey kb = lk(30);
  ecimwent_t e = {ECI_MW_VALUE_MAX + 1, big, reinterpret_cast<uint8_t *>(&kb)};
  EXPECT_EQ(eci_mw_insert(mw_, &e, 1), -1);
  EXPECT_EQ(last_code(), ECI_MW_E_VALLEN);
  ASSERT_EQ(eci_mw_set_act(mw_, 0), 0);
  // Key 40 follows the last key 14 and would be in order, so the refusal can come only from the
  // inactive state.
  EXPECT_EQ(add(40, 120), -1);
  EXPECT_EQ(last_code(), ECI_MW_E_INACTIVE);
  ASSERT_EQ(eci_mw_set_act(mw_, 1), 0);
  EXPECT_EQ(mw_->mw_total, 0) << "activation empties the window";
  // Key 1 is smaller than the 14 stored before the window was switched off, and would be refused
  // if the last key had been kept.
  EXPECT_EQ(add(1, 3), 0) << "and forgets the last key";
}

// With ECI_MW_KF_SEQ the insert sets the first key part itself and writes it back through me_key,
// so the caller's own keys change. The second parts then decide the order inside a batch.
TEST_F(MwTest, AutomaticKeysTakeOneValueForTheBatch) {
  ASSERT_NO_FATAL_FAILURE(open(4, 5, ECI_MW_KF_SEQ));
  LogKey k[2] = {lk(0, 2), lk(0, 1)};
  const char *vals[2] = {"two", "one"};
  ecimwent_t batch[2] = {{3, vals[0], reinterpret_cast<uint8_t *>(&k[0])},
                         {3, vals[1], reinterpret_cast<uint8_t *>(&k[1])}};
  ASSERT_EQ(eci_mw_insert(mw_, batch, 2), 0) << eci_error_msg();
  // The sort rearranges the caller's batch array but not k, so batch[0] now points at k[1], the
  // key whose second number is 1.
  EXPECT_EQ(batch[0].me_key, reinterpret_cast<uint8_t *>(&k[1])) << "sorted by the second number";
  EXPECT_NE(k[0].first, 0u);
  EXPECT_EQ(k[0].first, k[1].first);
  // The second number repeats one of the first batch, so only a higher sequence value can put this
  // key after it.
  LogKey again = lk(0, 1);
  ecimwent_t e = {3, "new", reinterpret_cast<uint8_t *>(&again)};
  ASSERT_EQ(eci_mw_insert(mw_, &e, 1), 0) << "the next batch takes the next sequence value";
  EXPECT_GT(again.first, k[0].first);
  // The temporary string lives until the end of the whole statement, so its data stays valid
  // during the call.
  ASSERT_EQ(eci_mw_insert_stat_int(mw_, "abc", 3, std::string(200, 's').data()), 0)
      << eci_error_msg();
  EXPECT_EQ(mw_->mw_total, 4);
}

TEST_F(MwTest, SearchAsksBothEndsThenThePages) {
  ASSERT_NO_FATAL_FAILURE(open(6));
  LogKey probe = lk(5);
  ecimwpos_t pos;
  EXPECT_EQ(eci_mw_search(mw_, &probe, &pos), 0) << "empty window";
  /* Keys 10, 20, ..., wrapped so that the oldest are gone. */
  for (uint64_t k = 1; k <= 150; k++) ASSERT_EQ(add(k * 10, k * 30), 0);
  // The 150 entries take eight pages, of which the five-page ring keeps the newest: 4 * 20 + 10 =
  // 90 entries. The oldest key held is therefore 10 * (150 - 90 + 1) = 610.
  const uint64_t oldest = 10 * (150 - (uint64_t)mw_->mw_total + 1);
  struct Case {
    uint64_t key;
    int found, where;
  };
  // mp_where is -1 before the oldest entry, 1 beyond the newest and 0 in between, whether the key
  // is found or not. With 610 as the oldest key, 605 gives -1, while 1115 falls between 1110 and
  // 1120 and gives 0.
  const Case cases[] = {{oldest, 1, 0},  {1500, 1, 0},      {oldest + 500, 1, 0},
                        {oldest - 5, 0, -1}, {1505, 0, 1}, {oldest + 505, 0, 0},
                        {5, 0, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    probe = lk(c.key);
    EXPECT_EQ(eci_mw_search(mw_, &probe, &pos), c.found);
    EXPECT_EQ(pos.mp_where, c.where);
    if (c.found) {
      // mp_page counts ring pages from 0 and the header page lies before them, hence the + 1.
      // mp_entry counts from 1, and the key follows the 8-byte value inside its 24-byte slot.
      const uint8_t *page = mw_->mw_buf + (size_t)(pos.mp_page + 1) * 512;
      LogKey at;
      memcpy(&at, page + 16 + (pos.mp_entry - 1) * 24 + 8, 16);
      EXPECT_EQ(at.first, c.key) << "the position names the entry";
    }
  }
}

TEST_F(MwTest, CursorsDeliverTheirOperatorsRangeBothWays) {
  ASSERT_NO_FATAL_FAILURE(open(6));
  // Fifty entries take three of the five ring pages, so nothing is recycled and the results depend
  // on the operators alone. The first page ends at key 200, so the range from 200 to 240 also
  // crosses a page border.
  for (uint64_t k = 1; k <= 50; k++) ASSERT_EQ(add(k * 10, k * 30), 0);
  struct Case {
    const char *name;
    int op;
    std::vector<uint64_t> keys, want;
  };
  const Case cases[] = {
      {"all", ECI_MW_OP_ALL, {}, range(10, 500, 10)},
      {"equal", ECI_MW_OP_EQ, {250}, {250}},
      {"equal, absent", ECI_MW_OP_EQ, {255}, {}},
      {"below", ECI_MW_OP_LT, {40}, {10, 20, 30}},
      {"above", ECI_MW_OP_GT, {470}, {480, 490, 500}},
      {"up to", ECI_MW_OP_LE, {30}, {10, 20, 30}},
      {"from", ECI_MW_OP_GE, {475}, {480, 490, 500}},
      {"between, both ends kept", ECI_MW_OP_BETWEEN, {200, 240}, {200, 210, 220, 230, 240}},
      {"between keys absent", ECI_MW_OP_BETWEEN, {195, 215}, {200, 210}},
      {"between, empty", ECI_MW_OP_BETWEEN, {201, 209}, {}},
      {"beyond the newest", ECI_MW_OP_GT, {500}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.op, c.keys), c.want);
    // The backward walk has to be the exact mirror, so a wrong last position shows even when the
    // forward walk is right.
    std::vector<uint64_t> back(c.want.rbegin(), c.want.rend());
    EXPECT_EQ(walk(c.op, c.keys, 1), back) << "backward";
  }
  // A missing key and an unknown operator number are both refused when the cursor is opened, so
  // there is no cursor to close here.
  const void *none[] = {nullptr};
  EXPECT_EQ(eci_mw_open_cur(mw_, ECI_MW_OP_BETWEEN, none), nullptr);
  EXPECT_EQ(last_code(), ECI_MW_E_ARG);
  EXPECT_EQ(eci_mw_open_cur(mw_, 107, none), nullptr);
  EXPECT_EQ(last_code(), ECI_MW_E_ARG);
}

/* A cursor whose entries are recycled while it stands goes on from the
 * oldest entry still held and never returns a newer entry in their place. */
TEST_F(MwTest, CursorOverRecycledPagesSkipsToTheOldestHeld) {
  ASSERT_NO_FATAL_FAILURE(open(4));
  for (uint64_t k = 1; k <= 50; k++) ASSERT_EQ(add(k, k * 3), 0);
  ecimwcur_t *c = eci_mw_open_cur(mw_, ECI_MW_OP_ALL, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(eci_mw_fetch_cur(c, 0), 1);
  LogKey got;
  memcpy(&got, c->mc_key, 16);
  EXPECT_EQ(got.first, 1u);
  // The ring holds 60 entries, so afterwards keys 41 to 100 remain. The page the cursor stood on,
  // once 1 to 20, now holds 61 to 80, and reading on at the same place would deliver those.
  for (uint64_t k = 51; k <= 100; k++) ASSERT_EQ(add(k, k * 3), 0);
  std::vector<uint64_t> rest;
  while (eci_mw_fetch_cur(c, 0) == 1) {
    memcpy(&got, c->mc_key, 16);
    rest.push_back(got.first);
  }
  EXPECT_EQ(rest, range(41, 50)) << "the range ended at 50 when opened; 1 to 40 are gone";
  eci_mw_close_cur(c);
}

TEST_F(MwTest, WritePagesAreHandedOverOldestFirst) {
  ASSERT_NO_FATAL_FAILURE(open(6));
  // Starting from -1 shows that the call writes both results even when there is nothing to copy.
  int32_t waiting = -1, copied = -1;
  ASSERT_EQ(eci_mw_get_wpage(mw_, &waiting, &copied), 0);
  EXPECT_EQ(copied, 0) << "nothing appended yet";
  EXPECT_EQ(eci_mw_is_wpage(mw_), 0);
  for (uint64_t k = 1; k <= 50; k++) ASSERT_EQ(add(k, k * 3), 0);
  EXPECT_EQ(eci_mw_is_wpage(mw_), 1);
  ASSERT_EQ(eci_mw_get_wpage(mw_, &waiting, &copied), 0);
  EXPECT_EQ(copied, 2) << "the write buffer holds two pages";
  // The newest page is not counted as waiting: 50 entries take three pages, two are copied now,
  // and the count is 0 although the page with 41 to 50 has not been handed out.
  EXPECT_EQ(waiting, 0);
  LogKey first;
  memcpy(&first, mw_->mw_wbuf + 16 + 8, 16);
  EXPECT_EQ(first.first, 1u) << "oldest first";
  // Pages lie in the write buffer one after another at the ring's page size, so the second starts
  // at byte 512, and its first key follows the 20 of the first page.
  memcpy(&first, mw_->mw_wbuf + 512 + 16 + 8, 16);
  EXPECT_EQ(first.first, 21u);
  ASSERT_EQ(eci_mw_get_wpage(mw_, &waiting, &copied), 0);
  EXPECT_EQ(copied, 1) << "the page being filled, again";
  EXPECT_EQ(eci_mw_is_wpage(mw_), 0);
  ASSERT_EQ(eci_mw_reset_wpage(mw_), 0);
  // These 150 appends start seven new pages after the one that ends at key 60, more than the five
  // the ring has. Pages still waiting are lost, and without ms_ovwr the call reports that instead
  // of going on behind the gap.
  for (uint64_t k = 51; k <= 200; k++) ASSERT_EQ(add(k, k * 3), 0);
  EXPECT_EQ(eci_mw_get_wpage(mw_, &waiting, &copied), -1) << "waiting pages were recycled";
  EXPECT_EQ(last_code(), ECI_MW_E_OVERWRITTEN);
  ASSERT_EQ(eci_mw_reset_wpage(mw_), 0);
  EXPECT_EQ(eci_mw_is_wpage(mw_), 0);

  ASSERT_NO_FATAL_FAILURE(open(6, 4, ECI_MW_KF_CALLER, 1));
  for (uint64_t k = 1; k <= 200; k++) ASSERT_EQ(add(k, k * 3), 0);
  ASSERT_EQ(eci_mw_get_wpage(mw_, &waiting, &copied), 0) << "overwriting allowed";
  memcpy(&first, mw_->mw_wbuf + 16 + 8, 16);
  EXPECT_EQ(first.first, 101u) << "from the oldest page still held";
  // The 200 entries fill ten pages and the ring keeps the last five, keys 101 to 200. Without the
  // newest page four are waiting, less the two just copied.
  EXPECT_EQ(waiting, 4 - 2);
}

/* ---- The index kind ----------------------------------------------------- */

class MwIdxTest : public MtIdxTest {
 protected:
  /* Closes the database and opens it again with extra parameters. */
  void with_params(const std::string &extra) {
    // The index has to be closed before its store goes, and the old Store is destroyed before a
    // new one opens the same directory. stm_ belonged to the old store and is fetched again at the
    // end.
    eci_idx_close(idx_);
    idx_ = nullptr;
    ASSERT_EQ(eci_stm_sync(stm_), 0);
    store_.reset();
    store_ = std::make_unique<Store>(dir_.path(), extra);
    ASSERT_TRUE(store_->open()) << eci_error_msg();
    stm_ = store_->stm();
  }
  // id_kparm carries the window settings: size and unit, write-buffer size and unit, and the key
  // flags in slot 5. Unit 0 counts blocks, 1 KiB and 2 MiB; the cases below expect 3 to be
  // refused.
  eciidxdesc_t mw_desc(uint32_t no, uint32_t size, uint32_t unit, uint32_t wsize, uint32_t wunit) {
    MtDef s;
    s.mode = 5;
    s.ktype = ECIDT_LOG;
    eciidxdesc_t d = mt_desc(s, no);
    d.id_kind = ECIIDX_KIND_MW;
    d.id_split = 100;
    d.id_kparm[0] = size;
    d.id_kparm[1] = unit;
    d.id_kparm[2] = wsize;
    d.id_kparm[3] = wunit;
    d.id_kparm[5] = ECI_MW_KF_SEQ;
    return d;
  }
};

TEST_F(MwIdxTest, SettingsComeFromTheParametersOrTheDescriptor) {
  struct Case {
    const char *name;
    std::string params;
    uint32_t size, unit, wsize, wunit;
    int code;  /* 0: opens with pages and wpages */
    int pages, wpages;
  };
  // A workspace parameter wins over the descriptor. The good size parameters stand beside a
  // descriptor size of 1 and the bad ones beside a usable 8, so the outcome shows which was taken.
  // The page counts rest on 4 KiB blocks: 9 KiB rounds up to 3, 16K gives 4 and 1 MiB gives 256.
  const Case cases[] = {
      {"descriptor in blocks", "", 5, 0, 2, 0, 0, 5, 2},
      {"descriptor in KiB, rounded up", "", 9, 1, 1, 2, 0, 3, 256},
      {"parameter in KiB", "DB_MEM_MAX_SIZE=16K;", 1, 0, 2, 0, 0, 4, 2},
      {"parameter in MiB", "DB_MEM_MAX_SIZE=1m;DB_MEM_WBUF_SIZE=3;", 1, 0, 2, 0, 0, 256, 3},
      {"parameter of one block", "DB_MEM_MAX_SIZE=1;", 8, 0, 2, 0, ECI_MW_E_SMALL, 0, 0},
      {"parameter in GiB", "DB_MEM_MAX_SIZE=1G;", 8, 0, 2, 0, ECI_MW_E_UNIT, 0, 0},
      {"negative parameter", "DB_MEM_MAX_SIZE=-5;", 8, 0, 2, 0, ECI_MW_E_SMALL, 0, 0},
      {"descriptor unit 3", "", 1, 3, 2, 0, ECI_MW_E_UNIT, 0, 0},
      {"write-buffer unit 3", "", 8, 0, 1, 3, ECI_MW_E_WUNIT, 0, 0},
      {"write buffer of one block", "", 8, 0, 1, 0, ECI_MW_E_WSMALL, 0, 0},
      {"bad write-buffer parameter", "DB_MEM_WBUF_SIZE=2x;", 8, 0, 2, 0, ECI_MW_E_UNIT, 0, 0},
  };
  uint32_t no = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(with_params(c.params));
    // The database stays the same from case to case and keeps the indexes created earlier, so each
    // case takes the next number.
    desc_ = mw_desc(no++, c.size, c.unit, c.wsize, c.wunit);
    // Creation succeeds with bad settings too; they are refused when the index is opened.
    ASSERT_EQ(eci_idx_create(stm_, &desc_), 0) << eci_error_msg();
    idx_ = eci_idx_open(stm_, &desc_);
    if (c.code != 0) {
      EXPECT_EQ(idx_, nullptr);
      EXPECT_EQ(last_code(), c.code);
      continue;
    }
    ASSERT_NE(idx_, nullptr) << eci_error_msg();
    ecimw_t *mw = eci_mw_of(idx_);
    ASSERT_NE(mw, nullptr);
    EXPECT_EQ(mw->mw_set.ms_pages, c.pages);
    EXPECT_EQ(mw->mw_set.ms_wpages, c.wpages);
    eci_idx_close(idx_);
    idx_ = nullptr;
  }
}

TEST_F(MwIdxTest, TheIndexKeepsItsValuesBesideTheWindow) {
  def_.ktype = ECIDT_LOG;
  desc_ = mw_desc(20, 8, 0, 2, 0);
  ASSERT_EQ(eci_idx_create(stm_, &desc_), 0) << eci_error_msg();
  idx_ = eci_idx_open(stm_, &desc_);
  ASSERT_NE(idx_, nullptr) << eci_error_msg();
  ecimw_t *mw = eci_mw_of(idx_);
  ASSERT_NE(mw, nullptr);
  LogKey k = lk(7, 1);
  ASSERT_EQ(put(Key((uint8_t *)&k, (uint8_t *)&k + 16), Bytes{'s', 't'}), 0) << eci_error_msg();
  ecimwent_t e = {2, "mw", reinterpret_cast<uint8_t *>(&k)};
  ASSERT_EQ(eci_mw_insert(mw, &e, 1), 0);
  // put() goes to the stored index and eci_mw_insert() to the window, and neither passes its entry
  // on to the other, so both counts are 1.
  EXPECT_EQ(all().size(), 1u) << "the stored entries are the multi-value index's";
  EXPECT_EQ(mw->mw_total, 1);
  ASSERT_EQ(eci_stm_sync(stm_), 0);
  const int32_t me = eci_tm_thread_self();
  ASSERT_EQ(eci_stm_lock(stm_, me, ECI_STM_LOCK_RESERVED), 0);
  ASSERT_EQ(eci_stm_begin(stm_, me), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  EXPECT_EQ(mt(1)->mt_win, mw) << "every level shares the one window";
  ASSERT_EQ(eci_stm_rollback(stm_, me), 0);
  ASSERT_EQ(eci_idx_rollback(idx_, 1), 0);
  eci_stm_unlock(stm_, me, ECI_STM_LOCK_RESERVED);
  EXPECT_EQ(mw->mw_total, 1) << "a level copy going leaves the window";
}

/* ---- Concurrency ---------------------------------------------------------- */

/* A value that shows which key it belongs to. */
int32_t value_of(const LogKey &k, uint8_t *v) {
  // The length runs from 1 to 200, so v needs room for 200 bytes. Key (3, 2) gives 1 + 23 % 200 =
  // 24 bytes counting up from 5, so a torn value or one paired with another key is very likely to
  // differ.
  const int32_t n = 1 + (int32_t)((k.first * 7 + k.second) % 200);
  for (int32_t i = 0; i < n; i++) v[i] = (uint8_t)(k.first + k.second + (uint64_t)i);
  return n;
}

bool value_fits(const LogKey &k, const uint8_t *v, int32_t n) {
  uint8_t want[ECI_MW_VALUE_MAX];
  // value_of() runs first and fills want. The length is compared before the bytes, so memcmp never
  // reads with a length that does not fit the key.
  return value_of(k, want) == n && memcmp(want, v, (size_t)n) == 0;
}

// The comparison is strict, so an entry delivered twice in one walk counts as out of order.
bool before(const LogKey &a, const LogKey &b) {
  return a.first < b.first || (a.first == b.first && a.second < b.second);
}

/* A writer wraps a small ring many times while readers walk cursors and
 * search and a collector takes write pages: every entry a reader sees is
 * whole and in key order. Meanwhile two threads append to two windows
 * with automatic sequence keys: no two batches of the process share a
 * value. Bounded by batch counts and a two-second deadline. */
TEST_F(MwTest, RingWrapsUnderConcurrentReadersAndAWriter) {
  ecimwset_t s = window_set(5, 5, ECI_MW_KF_CALLER);
  // The collector may fall behind the writer. Without this setting a recycled waiting page would
  // make eci_mw_get_wpage() fail and be counted as a fault.
  s.ms_ovwr = 1;
  ecimw_t *w = eci_mw_open(&s);
  // Changed only after w has been opened, as w takes its keys from the writer.
  s.ms_kflags = ECI_MW_KF_SEQ;
  ecimw_t *seqw[2] = {eci_mw_open(&s), eci_mw_open(&s)};
  ASSERT_NE(w, nullptr);
  ASSERT_NE(seqw[0], nullptr);
  ASSERT_NE(seqw[1], nullptr);
  const int64_t deadline = now_ms() + 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<int64_t> walked{0};
  std::atomic<uint64_t> published{0};
  std::atomic<int> walks{0};
  // The first key part grows with seq, so each batch continues the order of the one before. The
  // deadline ends the loop even if the walker has given up and walks stays below 50. Setting stop
  // afterwards is what lets the walker, searcher and collector finish.
  auto writer = [&] {
    /* At least 6000 batches, and on until the readers have walked the
     * ring while it turned. */
    for (uint64_t seq = 1; (seq <= 6000 || walks < 50) && now_ms() < deadline; seq++) {
      LogKey keys[16];
      uint8_t vals[16][ECI_MW_VALUE_MAX];
      ecimwent_t ents[16];
      const int n = 1 + (int)(seq % 16);
      for (int j = 0; j < n; j++) {
        keys[j] = lk(seq, (uint64_t)(n - j)); /* given in reverse order */
        ents[j] = {value_of(keys[j], vals[j]), vals[j], reinterpret_cast<uint8_t *>(&keys[j])};
      }
      if (eci_mw_insert(w, ents, n) != 0) faults++;
      // Published after the insert has returned, so the searcher asks for batches that were really
      // appended. They may be recycled by then, which is why it accepts both found and not found.
      published = seq;
    }
    stop = true;
  };
  auto walker = [&] {
    while (!stop) {
      ecimwcur_t *c = eci_mw_open_cur(w, ECI_MW_OP_ALL, nullptr);
      if (c == nullptr) {
        faults++;
        return;
      }
      // The writer's keys begin at (1, 1), so (0, 0) lies before them all. A jump over recycled
      // pages still goes upward and is no fault.
      LogKey prev = lk(0, 0);
      while (eci_mw_fetch_cur(c, 0) == 1) {
        LogKey k;
        memcpy(&k, c->mc_key, 16);
        if (!before(prev, k) || !value_fits(k, c->mc_val, c->mc_vlen)) faults++;
        prev = k;
        walked++;
      }
      eci_mw_close_cur(c);
      walks++;
    }
  };
  auto searcher = [&] {
    while (!stop) {
      const uint64_t top = published;
      // Second parts start at 1, so every batch has a key (top, 1), and (top + 1, 0) ends the
      // range right behind batch top. The test on top keeps top - 3 from wrapping round in the
      // first batches.
      LogKey probe = lk(top, 1), lo = lk(top > 3 ? top - 3 : 0), hi = lk(top + 1);
      ecimwpos_t pos;
      if (top > 0 && eci_mw_search(w, &probe, &pos) < 0) faults++;
      const void *kp[] = {&lo, &hi, nullptr};
      ecimwcur_t *c = eci_mw_open_cur(w, ECI_MW_OP_BETWEEN, kp);
      if (c == nullptr) {
        faults++;
        return;
      }
      eci_mw_move_cur(c, ECI_MW_CUR_LAST);
      // A backward walk compares downward, so it starts from the largest possible key.
      LogKey prev = lk(UINT64_MAX, UINT64_MAX);
      while (eci_mw_fetch_cur(c, 1) == 1) {
        LogKey k;
        memcpy(&k, c->mc_key, 16);
        if (!before(k, prev) || k.first < lo.first || !value_fits(k, c->mc_val, c->mc_vlen))
          faults++;
        prev = k;
        walked++;
      }
      eci_mw_close_cur(c);
    }
  };
  auto collector = [&] {
    while (!stop) {
      int32_t waiting, copied;
      // The write buffer has two pages (ms_wpages), so a higher count can only be wrong.
      if (eci_mw_get_wpage(w, &waiting, &copied) != 0 || copied > 2) faults++;
    }
  };
  std::vector<uint64_t> seqs[2];
  // Each thread appends to its own element of seqs, and the main thread reads both after the
  // joins, so no lock is needed. The first key part goes in as 0 and comes back as the sequence
  // value.
  auto seq_writer = [&](int i) {
    for (int b = 0; b < 3000; b++) {
      LogKey k = lk(0, 1);
      ecimwent_t e = {1, "x", reinterpret_cast<uint8_t *>(&k)};
      if (eci_mw_insert(seqw[i], &e, 1) != 0) faults++;
      seqs[i].push_back(k.first);
    }
  };
  std::thread threads[] = {std::thread(writer),     std::thread(walker),
                           std::thread(searcher),   std::thread(collector),
                           std::thread(seq_writer, 0), std::thread(seq_writer, 1)};
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GE(walks.load(), 50);
  // With a ring of four pages this asks for more than 800 page ordinals, about 200 turns.
  EXPECT_GT(w->mw_nextord, (uint64_t)w->mw_ring * 200) << "the ring wrapped many times";
  // A set drops repeats, so its size reaches the sum of both lists, 6000, only if no value occurs
  // twice, within one thread or across the two.
  std::set<uint64_t> all(seqs[0].begin(), seqs[0].end());
  all.insert(seqs[1].begin(), seqs[1].end());
  EXPECT_EQ(all.size(), seqs[0].size() + seqs[1].size()) << "one process-wide sequence";
  eci_mw_close(w);
  eci_mw_close(seqw[0]);
  eci_mw_close(seqw[1]);
}

}  // namespace
