/*
 * Tests of the leaf a B-tree cursor remembers between steps: it is read
 * again without a pin only while its cache buffer still holds it
 * unchanged, so a step after the buffer was evicted and reused, after a
 * nested rollback threw the changed page away, or after a commit moved the
 * thread from the transaction cache back to the data cache reads the
 * block as it now is.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "bt_idx_test_util.h"
#include "eci_blk.h"
#include "eci_io.h"

namespace {

/* A B-tree index over a data cache of a few pages, so that one full read
 * evicts every leaf a cursor stood on. */
class BtLeafMemoTest : public BtIdxTest {
 protected:
  static constexpr int kCachePages = 8;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BtIdxTest::SetUp());
    store_.reset();
    store_ = std::make_unique<Store>(dir_.path(), params());
    ASSERT_TRUE(store_->open()) << eci_error_msg();
    stm_ = store_->stm();
    ASSERT_TRUE(open(IdxDef{})) << eci_error_msg();
  }
  void TearDown() override {
    eci_bt_cur_close(cur_);
    BtIdxTest::TearDown();
  }
  virtual std::string params() const { return "CACHE_SIZE_DAT=" + std::to_string(kCachePages) + ";"; }

  /* Keys 1 to n with record id key * 10, written through to the file. */
  void fill(int n) {
    for (int k = 1; k <= n; k++) ASSERT_EQ(insert(ikey(k), (uint64_t)k * 10), 0) << k;
    ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  }
  /* A forward cursor over every key of the handle of level. */
  void start(int level = 0) {
    cur_ = eci_bt_cur_prepare(bt(level));
    ASSERT_NE(cur_, nullptr);
    ASSERT_EQ(eci_bt_cur_open(cur_, ECI_BT_S_ALL, nullptr, nullptr), 0) << eci_error_msg();
    eci_bt_cur_setdir(cur_, ECI_BT_FORWARD);
  }
  /* The next key and its record id, or 0 when the cursor is done. */
  int next(uint64_t *rid = nullptr) {
    const int f = eci_bt_cur_fetch(cur_);
    EXPECT_GE(f, 0) << eci_error_msg();
    if (f != 1) return 0;
    uint8_t b[4];
    EXPECT_EQ(eci_bt_cur_getkey(cur_, b, 4, 0), 0);
    void *p;
    int32_t len;
    EXPECT_EQ(eci_bt_cur_getdid(cur_, &p, &len), 1);
    if (rid != nullptr) memcpy(rid, p, 8);
    return ival(Key(b, b + 4));
  }
  /* Keys fetched from here to the end. */
  std::vector<int> rest() {
    std::vector<int> v;
    for (int k; (k = next()) != 0;) v.push_back(k);
    return v;
  }
  static std::vector<int> range(int from, int to, int skip = 0) {
    std::vector<int> v;
    for (int k = from; k <= to; k++)
      if (k != skip) v.push_back(k);
    return v;
  }
  /* Keys from to to with the record ids fill gave them. */
  static std::vector<std::pair<int, uint64_t>> filled(int from, int to) {
    std::vector<std::pair<int, uint64_t>> v;
    for (int k = from; k <= to; k++) v.push_back({k, (uint64_t)k * 10});
    return v;
  }
  /* Level 1 of a write transaction of this thread. */
  void begin_level() {
    ASSERT_EQ(eci_stm_lock(stm_, me_, ECI_STM_LOCK_RESERVED), 0);
    ASSERT_EQ(eci_stm_begin(stm_, me_), 0);
    ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  }
  /* Closes the cursor and takes level 1 back. */
  void rollback_level() {
    eci_bt_cur_close(cur_);
    cur_ = nullptr;
    ASSERT_EQ(eci_stm_rollback(stm_, me_), 0);
    ASSERT_EQ(eci_idx_rollback(idx_, 1), 0);
    eci_stm_unlock(stm_, me_, ECI_STM_LOCK_RESERVED);
  }

  /* Blocks read from the files so far (data file and journal). */
  int64_t block_reads() const {
    int64_t n = 0;
    for (const eciio_t *io : stm_->stm_bm->bm_io)
      if (io != nullptr) n += io->io_rcnt;
    return n;
  }

  int32_t me_ = eci_tm_thread_self();
  ecibtcur_t *cur_ = nullptr;
};

TEST_F(BtLeafMemoTest, StepAfterItsLeafWasEvictedReadsTheBlockAgain) {
  const int n = 3000;  // some ten leaves, more than the cache holds
  ASSERT_NO_FATAL_FAILURE(fill(n));
  ASSERT_NO_FATAL_FAILURE(start());
  /* Stops inside the first leaf, on a leaf's last key, and deep inside;
   * at each, another cursor reads every leaf through the small cache, so
   * that the buffer the first one remembers carries another block. */
  const int stops[] = {5, 700, 2990};
  int want = 1;
  for (int stop : stops) {
    for (; want <= stop; want++) {
      uint64_t rid = 0;
      ASSERT_EQ(next(&rid), want);
      ASSERT_EQ(rid, (uint64_t)want * 10);
    }
    ASSERT_EQ(rids_of(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_BACKWARD)).size(), (size_t)n);
  }
  EXPECT_EQ(rest(), range(want, n)) << "the scan goes on where it stood";
}

/* A scan's copies of its leaf and of the pages above it show the blocks
 * as they are for as long as no block changes: reads that evict every page
 * between two steps leave them good, so the steps that stay on the leaf
 * read no block, where finding the place again from the root after every
 * such read would read the root and the leaf again each time. */
TEST_F(BtLeafMemoTest, ScanKeepsItsCopiesThroughReadsThatEvictEveryPage) {
  const int n = 3000;
  ASSERT_NO_FATAL_FAILURE(fill(n));
  ASSERT_NO_FATAL_FAILURE(start());
  int want = 1, evictions = 0;
  int64_t own_reads = 0;
  while (want <= n) {
    const int64_t before = block_reads();
    for (int i = 0; i < 10 && want <= n; i++, want++) {
      uint64_t rid = 0;
      ASSERT_EQ(next(&rid), want);
      ASSERT_EQ(rid, (uint64_t)want * 10);
    }
    own_reads += block_reads() - before;
    ASSERT_EQ(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_BACKWARD).size(), (size_t)n);
    evictions++;
  }
  EXPECT_EQ(next(), 0);
  /* Some ten leaves and the root, each read again when the scan comes to
   * it; an evicting read between every ten steps is 300 of them. */
  EXPECT_LT(own_reads, evictions / 10) << "the scan read " << own_reads << " blocks";
}

/* The same with a transaction cache as small as the data cache, so that a
 * full read inside a transaction pushes its changed pages to the journal. */
class BtLeafMemoSmallTrnTest : public BtLeafMemoTest {
 protected:
  std::string params() const override {
    return BtLeafMemoTest::params() + "CACHE_SIZE_TRN=" + std::to_string(kCachePages) + ";";
  }
};

/* A change between two steps is seen even when the changed leaf left the
 * cache before the change was undone or made visible: a nested level's
 * removals, read by the scan, thrown away after the leaf went to the
 * journal; another thread's commit after the reader's leaf left the data
 * cache. */
TEST_F(BtLeafMemoSmallTrnTest, ChangesReachTheScanAfterItsLeafLeftTheCache) {
  const int n = 3000;
  ASSERT_NO_FATAL_FAILURE(fill(n));
  ASSERT_NO_FATAL_FAILURE(begin_level());
  ASSERT_NO_FATAL_FAILURE(start(1));
  for (int k = 1; k <= 5; k++) ASSERT_EQ(next(), k);
  ASSERT_EQ(eci_stm_begin(stm_, me_), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 2), 0);
  for (int k : {12, 13}) {
    const uint64_t rid = (uint64_t)k * 10;
    ASSERT_EQ(remove(ikey(k), &rid, 2), 0) << eci_error_msg();
  }
  for (int k = 6; k <= 9; k++) ASSERT_EQ(next(), k);
  ASSERT_EQ(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD, 2).size(), (size_t)n - 2);
  ASSERT_EQ(eci_stm_rollback(stm_, me_), 0);
  ASSERT_EQ(eci_idx_rollback(idx_, 2), 0);
  EXPECT_EQ(rest(), range(10, n)) << "the removals went with their level";
  ASSERT_NO_FATAL_FAILURE(rollback_level());

  ASSERT_NO_FATAL_FAILURE(begin_level());
  const uint64_t rid = 150;
  ASSERT_EQ(remove(ikey(15), &rid, 1), 0) << eci_error_msg();
  std::vector<int> before, after;
  std::thread reader([&] {
    ASSERT_NO_FATAL_FAILURE(start());
    for (int k = 1; k <= 10; k++) before.push_back(next());
    EXPECT_EQ(read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD).size(), (size_t)n) << "uncommitted";
  });
  reader.join();
  ASSERT_EQ(eci_stm_prepare(stm_, me_), 0);
  ASSERT_EQ(eci_stm_lock(stm_, me_, ECI_STM_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(eci_stm_commit(stm_, me_), 0) << eci_error_msg();
  eci_stm_unlock(stm_, me_, ECI_STM_LOCK_RESERVED);
  reader = std::thread([&] { after = rest(); });
  reader.join();
  EXPECT_EQ(before, range(1, 10));
  EXPECT_EQ(after, range(11, n, 15)) << "the committed removal is seen";
  eci_bt_cur_close(cur_);
  cur_ = nullptr;
  ASSERT_EQ(eci_idx_commit(idx_, 1), 0);
}

TEST_F(BtLeafMemoTest, NestedRollbackDropsTheChangedLeafUnderTheCursor) {
  ASSERT_NO_FATAL_FAILURE(fill(20));
  ASSERT_NO_FATAL_FAILURE(begin_level());
  ASSERT_NO_FATAL_FAILURE(start(1));
  for (int k = 1; k <= 5; k++) ASSERT_EQ(next(), k);
  /* A nested level removes the next two keys from the leaf the cursor
   * reads, then goes back: the leaf's changed buffer is thrown away. */
  ASSERT_EQ(eci_stm_begin(stm_, me_), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 2), 0);
  for (int k : {6, 7}) {
    const uint64_t rid = (uint64_t)k * 10;
    ASSERT_EQ(remove(ikey(k), &rid, 2), 0) << eci_error_msg();
  }
  ASSERT_EQ(eci_stm_rollback(stm_, me_), 0);
  ASSERT_EQ(eci_idx_rollback(idx_, 2), 0);
  EXPECT_EQ(rest(), range(6, 20)) << "the removals went with their level";
  ASSERT_NO_FATAL_FAILURE(rollback_level());
}

/* Insertion under a split ratio of 90 or more remembers the last leaf to
 * compare with the largest key; the keys land in order whether that leaf
 * is unchanged, grew, was split by appends or went with a bulk removal of
 * the largest keys. */
TEST_F(BtLeafMemoTest, InsertsBelowAndAboveTheLargestKeyAroundTheRememberedLastLeaf) {
  eci_idx_close(idx_);
  desc_.id_split = 100;
  idx_ = eci_idx_open(stm_, &desc_);
  ASSERT_NE(idx_, nullptr) << eci_error_msg();
  std::vector<int> want;
  auto put = [&](int k) {
    ASSERT_EQ(insert(ikey(k), (uint64_t)k * 10), 0) << k << ": " << eci_error_msg();
    want.push_back(k);
  };
  for (int k = 0; k < 2000; k += 2) ASSERT_NO_FATAL_FAILURE(put(k));  // appends, several leaves
  for (int k = 1; k < 1000; k += 2) ASSERT_NO_FATAL_FAILURE(put(k));  // below the largest key
  for (int k = 2000; k < 2400; k++) ASSERT_NO_FATAL_FAILURE(put(k));  // appends split the last leaf
  /* The largest keys go, a leaf or more of them, and keys come back on
   * both sides of the new largest one. */
  for (int k = 1500; k < 2400; k++) {
    if (k < 2000 && k % 2 != 0) continue;
    const uint64_t rid = (uint64_t)k * 10;
    ASSERT_EQ(remove(ikey(k), &rid), 0) << k << ": " << eci_error_msg();
    want.erase(std::find(want.begin(), want.end(), k));
  }
  for (int k : {1499, 1001, 3000, 1003, 3001}) ASSERT_NO_FATAL_FAILURE(put(k));
  std::sort(want.begin(), want.end());
  std::vector<int> got;
  for (const Entry &e : read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD)) got.push_back(ival(e.key));
  EXPECT_EQ(got, want);
}

/* Under a split ratio of 90 or more an ascending key goes straight onto
 * the remembered last leaf while that leaf is unchanged, still the last
 * one and has room; a split, a changed or freed leaf and an equal key take
 * the descent. Every case ends with the keys and record ids a full read
 * of level 0 must give. */
TEST_F(BtLeafMemoTest, AppendsOntoTheRememberedLastLeaf) {
  using Want = std::map<int, std::vector<uint64_t>>;
  struct Case {
    const char *name;
    int group;
    std::function<void(Want &)> run;
  };
  /* Inserts k with record id rid (k * 10 by default) through level. */
  auto put = [this](Want &w, int k, int level = 0, uint64_t rid = 0) {
    if (rid == 0) rid = (uint64_t)k * 10;
    ASSERT_EQ(insert(ikey(k), rid, level), 0) << k << ": " << eci_error_msg();
    w[k].push_back(rid);
  };
  auto put_range = [&](Want &w, int from, int to, int level = 0) {
    for (int k = from; k <= to; k++) ASSERT_NO_FATAL_FAILURE(put(w, k, level));
  };
  /* The keys a read of level gives, each with its record ids. */
  auto held = [this](int level) {
    Want got;
    for (const Entry &e : read(ECI_BT_S_ALL, Key(), Key(), ECI_BT_FORWARD, level)) {
      std::vector<uint64_t> r = e.rids;
      std::sort(r.begin(), r.end());
      got[ival(e.key)] = r;
    }
    return got;
  };
  const Case cases[] = {
      {"new keys stay whole after the build buffer held other bytes", 4,
       [&](Want &w) {
         for (int k = 0; k <= 1000; k += 2) ASSERT_NO_FATAL_FAILURE(put(w, k));
         /* A new key's item is assembled over whatever the work area last
          * held; its header and unused record-id slots must still read as
          * empty, on the append and on the descent. */
         auto stale = [this] {
           memset(bt()->bt_scur->bc_per->pe_build, 0x5A, ECI_BT_BUILD_SIZE);
         };
         for (const auto &[k, rid] : {std::pair{1001, 0}, std::pair{501, 0},
                                      std::pair{1001, 10011}, std::pair{501, 5011}}) {
           stale();
           ASSERT_NO_FATAL_FAILURE(put(w, k, 0, (uint64_t)rid));
         }
       }},
      {"ascending appends across many splits", 1,
       [&](Want &w) { ASSERT_NO_FATAL_FAILURE(put_range(w, 0, 3000)); }},
      {"appends after nested and outer levels rolled the last leaf back", 1,
       [&](Want &w) {
         ASSERT_NO_FATAL_FAILURE(put_range(w, 0, 99));
         ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
         ASSERT_NO_FATAL_FAILURE(begin_level());
         Want inner = w;
         ASSERT_NO_FATAL_FAILURE(put_range(inner, 100, 199, 1));
         /* Level 2 splits the last leaf level 1 remembers, then goes. */
         ASSERT_EQ(eci_stm_begin(stm_, me_), 0);
         ASSERT_EQ(eci_idx_begin(idx_, 2), 0);
         Want gone = inner;
         ASSERT_NO_FATAL_FAILURE(put_range(gone, 200, 999, 2));
         ASSERT_EQ(eci_stm_rollback(stm_, me_), 0);
         ASSERT_EQ(eci_idx_rollback(idx_, 2), 0);
         ASSERT_NO_FATAL_FAILURE(put_range(inner, 1000, 1049, 1));
         EXPECT_EQ(held(1), inner) << "level 1 after level 2 went back";
         /* Level 0 remembered its last leaf before level 1 began. */
         ASSERT_NO_FATAL_FAILURE(rollback_level());
         ASSERT_NO_FATAL_FAILURE(put_range(w, 1050, 1099));
       }},
      {"appends after removals emptied the last leaf", 1,
       [&](Want &w) {
         ASSERT_NO_FATAL_FAILURE(put_range(w, 0, 1999));
         /* From the top, a leaf or more; then once more after appends. */
         for (const auto &[top, bottom] : {std::pair{1999, 1200}, std::pair{1500, 1100}}) {
           for (int k = top; k >= bottom; k--) {
             const uint64_t rid = (uint64_t)k * 10;
             ASSERT_EQ(remove(ikey(k), &rid), 0) << k << ": " << eci_error_msg();
             w.erase(k);
           }
           ASSERT_NO_FATAL_FAILURE(put_range(w, bottom, 1500));
         }
       }},
      {"a key equal to the largest joins its group", 4,
       [&](Want &w) {
         ASSERT_NO_FATAL_FAILURE(put_range(w, 0, 500));
         ASSERT_NO_FATAL_FAILURE(put(w, 500, 0, 5001));
         ASSERT_NO_FATAL_FAILURE(put(w, 501));
         ASSERT_NO_FATAL_FAILURE(put(w, 501, 0, 5011));
       }},
      {"a key equal to the largest in a unique index is refused", 1,
       [&](Want &w) {
         ASSERT_NO_FATAL_FAILURE(put_range(w, 0, 500));
         EXPECT_NE(insert(ikey(500), 5001), 0) << "duplicate accepted";
         EXPECT_EQ(eci_error_code(), ECI_BT_E_DUPKEY);
         ASSERT_NO_FATAL_FAILURE(put(w, 501));
       }},
  };
  uint32_t idxno = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    eci_idx_close(idx_);
    IdxDef def;
    def.ratio = 100;
    def.group = c.group;
    def_ = def;
    desc_ = make_desc(def, idxno++);
    ASSERT_EQ(eci_idx_create(stm_, &desc_), 0) << eci_error_msg();
    idx_ = eci_idx_open(stm_, &desc_);
    ASSERT_NE(idx_, nullptr) << eci_error_msg();
    Want want;
    ASSERT_NO_FATAL_FAILURE(c.run(want));
    EXPECT_EQ(held(0), want);
    EXPECT_EQ(count(0), (int64_t)want.size());
  }
}

/* A scan that read a few keys of its leaf reads the rest from its own
 * copy of the leaf while nothing changes; a change of the leaf between
 * two steps, even one that keeps every key in its place, is seen by the
 * next step. */
TEST_F(BtLeafMemoTest, ChangesBetweenStepsReachTheScansCopyOfItsLeaf) {
  struct Case {
    const char *name;
    std::function<void()> change;
    std::vector<std::pair<int, uint64_t>> want;  // from key 6 on
  };
  std::vector<Case> cases = {
      {"record id of a later key replaced",
       [this] {
         const uint64_t rid = 80;
         ASSERT_EQ(remove(ikey(8), &rid), 0) << eci_error_msg();
         ASSERT_EQ(insert(ikey(8), 888), 0) << eci_error_msg();
       },
       {}},
      {"next key removed",
       [this] {
         const uint64_t rid = 60;
         ASSERT_EQ(remove(ikey(6), &rid), 0) << eci_error_msg();
       },
       filled(7, 20)},
  };
  cases[0].want = filled(6, 20);
  cases[0].want[2].second = 888;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fill(20));
    ASSERT_NO_FATAL_FAILURE(start());
    for (int k = 1; k <= 5; k++) ASSERT_EQ(next(), k);
    ASSERT_NO_FATAL_FAILURE(c.change());
    std::vector<std::pair<int, uint64_t>> got;
    uint64_t rid = 0;
    for (int k; (k = next(&rid)) != 0;) got.push_back({k, rid});
    EXPECT_EQ(got, c.want);
    eci_bt_cur_close(cur_);
    cur_ = nullptr;
    /* The next case starts from an empty index again. */
    for (int k = 1; k <= 21; k++) {
      uint64_t r = 0;
      for (const Entry &e : read(ECI_BT_S_EQ, ikey(k), Key(), ECI_BT_FORWARD))
        for (uint64_t id : e.rids) ASSERT_EQ(remove(ikey(k), &(r = id)), 0) << eci_error_msg();
    }
  }
}

/* A cursor's copy of a leaf is its thread's: a transaction's changed leaf
 * copied by its owner is not what another thread taking the cursor over
 * reads, which is the committed leaf. */
TEST_F(BtLeafMemoTest, AnotherThreadGoingOnWithTheCursorReadsTheCommittedLeaf) {
  ASSERT_NO_FATAL_FAILURE(fill(20));
  ASSERT_NO_FATAL_FAILURE(begin_level());
  /* Every key keeps its place: only the record id of key 8 differs. */
  const uint64_t rid = 80;
  ASSERT_EQ(remove(ikey(8), &rid, 1), 0) << eci_error_msg();
  ASSERT_EQ(insert(ikey(8), 888, 1), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(start());
  for (int k = 1; k <= 5; k++) ASSERT_EQ(next(), k);
  std::vector<std::pair<int, uint64_t>> other;
  std::thread t([&] {
    uint64_t r = 0;
    for (int k; (k = next(&r)) != 0;) other.push_back({k, r});
  });
  t.join();
  EXPECT_EQ(other, filled(6, 20)) << "the new record id is not committed";
  ASSERT_NO_FATAL_FAILURE(rollback_level());
}

/* The cursor's place is its thread's too: the owner of a transaction that
 * removed a key before the place found it in the transaction's leaf, where
 * every later key sits one item earlier than in the committed leaf that
 * another thread going on with the cursor reads. */
TEST_F(BtLeafMemoTest, AnotherThreadGoingOnWithTheCursorFindsItsPlaceInTheCommittedLeaf) {
  ASSERT_NO_FATAL_FAILURE(fill(20));
  ASSERT_NO_FATAL_FAILURE(begin_level());
  const uint64_t rid = 20;
  ASSERT_EQ(remove(ikey(2), &rid, 1), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(start());
  for (int k : {1, 3, 4, 5}) ASSERT_EQ(next(), k);
  std::vector<int> other;
  std::thread t([&] { other = rest(); });
  t.join();
  EXPECT_EQ(other, range(6, 20)) << "the committed leaf from the key after 5";
  ASSERT_NO_FATAL_FAILURE(rollback_level());
}

/* An equality search leaves its key's item for the first step, which
 * takes it only while nothing changed since: a record id replaced between
 * the opening and the first step, or a first step on another thread than
 * the owner of the transaction that changed the key, reads the leaf. */
TEST_F(BtLeafMemoTest, FirstStepOfAnEqualitySearchSeesWhatChangedSinceTheOpening) {
  ASSERT_NO_FATAL_FAILURE(fill(20));
  cur_ = eci_bt_cur_prepare(bt());
  ASSERT_NE(cur_, nullptr);
  auto open_eq = [&](int k, int level) {
    ASSERT_EQ(eci_bt_cur_reuse(cur_, bt(level)), cur_);
    ASSERT_EQ(eci_bt_cur_open(cur_, ECI_BT_S_EQ, ikey(k).data(), nullptr), 0) << eci_error_msg();
    eci_bt_cur_setdir(cur_, ECI_BT_FORWARD);
  };
  uint64_t rid = 0;
  ASSERT_NO_FATAL_FAILURE(open_eq(8, 0));
  const uint64_t old = 80;
  ASSERT_EQ(remove(ikey(8), &old), 0) << eci_error_msg();
  ASSERT_EQ(insert(ikey(8), 888), 0) << eci_error_msg();
  ASSERT_EQ(next(&rid), 8);
  EXPECT_EQ(rid, 888u) << "the replacement after the opening";
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();

  ASSERT_NO_FATAL_FAILURE(begin_level());
  const uint64_t committed = 888;
  ASSERT_EQ(remove(ikey(8), &committed, 1), 0) << eci_error_msg();
  ASSERT_EQ(insert(ikey(8), 999, 1), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(open_eq(8, 1));
  int key = 0;
  std::thread t([&] { key = next(&rid); });
  t.join();
  EXPECT_EQ(key, 8);
  EXPECT_EQ(rid, 888u) << "another thread reads the committed record id";
  ASSERT_NO_FATAL_FAILURE(open_eq(8, 1));
  ASSERT_EQ(next(&rid), 8);
  EXPECT_EQ(rid, 999u) << "the owner reads its own";
  ASSERT_NO_FATAL_FAILURE(rollback_level());
}

/* Searches of one cursor descend through its copies of the upper pages
 * while nothing changes; after leaves were emptied and freed and their
 * blocks taken again by new keys, every search finds what the tree now
 * holds. */
TEST_F(BtLeafMemoTest, RepeatedSearchesOfOneCursorAcrossFreedAndReusedPages) {
  const int n = 1200;  // a few leaves under one root, within the cache
  ASSERT_NO_FATAL_FAILURE(fill(n));
  cur_ = eci_bt_cur_prepare(bt());
  ASSERT_NE(cur_, nullptr);
  auto find = [&](int k) -> int64_t {
    EXPECT_EQ(eci_bt_cur_open(cur_, ECI_BT_S_EQ, ikey(k).data(), nullptr), 0) << eci_error_msg();
    eci_bt_cur_setdir(cur_, ECI_BT_FORWARD);
    uint64_t rid = 0;
    return next(&rid) == k ? (int64_t)rid : -1;
  };
  for (int round = 0; round < 2; round++)
    for (int k = 1; k <= n; k += 7) ASSERT_EQ(find(k), (int64_t)k * 10) << k;
  for (int k = 1; k <= 900; k++) {
    const uint64_t rid = (uint64_t)k * 10;
    ASSERT_EQ(remove(ikey(k), &rid), 0) << k << ": " << eci_error_msg();
  }
  for (int k = 2000; k < 2900; k++) ASSERT_EQ(insert(ikey(k), (uint64_t)k * 10), 0) << k;
  for (int round = 0; round < 2; round++) {
    for (int k = 1; k <= 900; k += 7) ASSERT_EQ(find(k), -1) << k;
    for (int k = 901; k <= n; k += 7) ASSERT_EQ(find(k), (int64_t)k * 10) << k;
    for (int k = 2000; k < 2900; k += 7) ASSERT_EQ(find(k), (int64_t)k * 10) << k;
  }
}

/* A cursor that began before a transaction (data cache) or inside it
 * (transaction cache, freed by the commit) steps on after the commit
 * removed the key after its position. */
class BtLeafMemoCommitTest : public BtLeafMemoTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BtLeafMemoCommitTest, ScanGoesOnAcrossACommit) {
  const bool inside = GetParam();
  ASSERT_NO_FATAL_FAILURE(fill(20));
  ASSERT_EQ(eci_stm_lock(stm_, me_, ECI_STM_LOCK_RESERVED), 0);
  if (!inside) {
    ASSERT_NO_FATAL_FAILURE(start());
  }
  ASSERT_EQ(eci_stm_begin(stm_, me_), 0);
  ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
  if (inside) {
    ASSERT_NO_FATAL_FAILURE(start());
  }
  for (int k = 1; k <= 5; k++) ASSERT_EQ(next(), k);
  const uint64_t rid = 60;
  ASSERT_EQ(remove(ikey(6), &rid, 1), 0) << eci_error_msg();
  ASSERT_EQ(eci_stm_prepare(stm_, me_), 0);
  ASSERT_EQ(eci_stm_lock(stm_, me_, ECI_STM_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(eci_stm_commit(stm_, me_), 0) << eci_error_msg();
  eci_stm_unlock(stm_, me_, ECI_STM_LOCK_RESERVED);
  EXPECT_EQ(rest(), range(7, 20)) << "the committed removal is seen";
  /* The level's handles are merged last: the cursor reads through the
   * outer one. */
  eci_bt_cur_close(cur_);
  cur_ = nullptr;
  ASSERT_EQ(eci_idx_commit(idx_, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Cursor, BtLeafMemoCommitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "BegunInside" : "BegunBefore";
                         });

}  // namespace
