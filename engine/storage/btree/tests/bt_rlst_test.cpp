/*
 * Duplicate-key record lists: keys of a non-unique tree collecting many
 * record ids in their leaf slots and overflow lists of both stores, across
 * the chunk, in-block tree and page-list forms; removal down to none;
 * reading all ids at once and one by one in both directions; reopen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "eci_btrlst.h"
#include "error_test_util.h"
#include "rl_test_util.h"

namespace {

// Checks the eci_bt_rlst_ calls against a std::set of the ids each key should hold. DupTree joins
// a small tree to a record-list store and wraps the calls: a search leaves the path and the item
// in shared buffers, and the insert, delete or read that follows works from them, so no other
// search may come between. BtRlstTest runs its cases for each entry of kDupCfgs and compares whole
// keys with the model, while BtRlstChunkG2Test follows a single group through exact slot and list
// contents.
struct DupCfg {
  const char *name;
  RlCfg rl;
  int32_t g; /* record ids per group */
};

// Lets GoogleTest print the configuration's name in failure messages instead of its raw bytes.
inline std::ostream &operator<<(std::ostream &os, const DupCfg &c) { return os << c.name; }

// The chunked entry with g = 2 must stay first: BtRlstChunkG2Test takes kDupCfgs[0], and its
// expected slots hold only for that group size.
const DupCfg kDupCfgs[] = {
    {"crl16_g2", {"crl16", RlKind::Chunked, 16, 3, 0}, 2},
    {"crl120m2_g4", {"crl120m2", RlKind::Chunked, 120, 2, 0}, 4},
    {"orl16_g2", {"orl16", RlKind::Ordered, 16, 0, 4}, 2},
    {"orl120_g3", {"orl120", RlKind::Ordered, 120, 0, 2}, 3},
};

/* A non-unique tree of int32 keys over a record-list store. */
class DupTree {
 public:
  // The root page is made once here and its number kept in root_, so that open can be called again
  // after a reopen and find the same tree. Failures are not reported at once but show in ok().
  DupTree(ecistm_t *stm, const DupCfg &cfg) : cfg_(cfg) {
    per_ = eci_bt_alloc_per();
    rs_ = std::make_unique<RlStore>(stm, cfg.rl);
    void *p;
    root_ = eci_page_new(stm, 0, &p);
    if (root_ != 0) eci_page_write_release(stm, p);
    open(stm);
  }
  // The cursor is closed in the destructor's body, while the record-list store still exists;
  // members such as rs_ are destroyed only afterwards.
  ~DupTree() {
    close_cursors();
    eci_bt_free_per(per_);
  }
  // h_ points at this object's own bt_ and per_ is freed by the destructor, so a copy would share
  // one and free the other twice.
  DupTree(const DupTree &) = delete;
  DupTree &operator=(const DupTree &) = delete;

  bool ok() const { return per_ != nullptr && root_ != 0 && rs_->ok() && sizes_ok_; }

  // Builds the in-memory descriptors anew for stm and touches no tree page itself, so it serves
  // both the constructor and a reopened store.
  void open(ecistm_t *stm) {
    rs_->open(stm);
    memset(&bt_, 0, sizeof bt_);
    bt_.bt_stm = stm;
    bt_.bt_root = root_;
    bt_.bt_kind = ECI_BT_KIND_FIX;
    bt_.bt_blksize = kStmBlk;
    bt_.bt_lang = ECILANG_UTF8;
    bt_.bt_ktype = ECIDT_INT32;
    bt_.bt_ridsize = kRid;
    bt_.bt_ridtype = 0;
    bt_.bt_gsize = cfg_.g;
    bt_.bt_ratio = 50;
    // bt_vsize and bt_ksize are not set by hand above; add depends on them for the layout of a new
    // item, so this must come after the type, id size and group size are set.
    sizes_ok_ = eci_bt_item_sizes(&bt_) == 0;
    // Taken again on each open, after rs_->open, so that h_ does not keep list handles from before
    // a reopen.
    h_ = {&bt_, rs_->crl(), rs_->orl()};
  }
  void close() { rs_->close(); }

  // Gives 1 when the key is found, 0 when it is absent and a negative value on failure. It fills
  // path_ and the work area's item, which add, del, group, ids and walk then use.
  int search(int32_t key) {
    return eci_bt_tree_search(&bt_, root_, 0, &key, &path_, item(), per_);
  }
  ecibtitem_t *item() { return &per_->pe_item; }

  /* Adds rid under key, making the key when it is new. */
  int add(int32_t key, uint64_t rid) {
    int f = search(key);
    if (f < 0) return -1;
    if (f == 1) return eci_bt_rlst_insert(&h_, &rid, &path_, item());
    // The group comes first, bt_vsize bytes long, and the key follows it. Starting from zeros
    // matters: the list location and the unused slots must read as zero, which expect_key checks.
    std::vector<uint8_t> it((size_t)bt_.bt_vsize + (size_t)bt_.bt_ksize, 0);
    uint32_t one = 1;
    // A new key starts with a count of 1 and its id in the first slot, right after the group
    // header.
    memcpy(it.data(), &one, 4);
    memcpy(it.data() + ECI_BT_GROUP_HDR, &rid, 8);
    memcpy(it.data() + bt_.bt_vsize, &key, 4);
    int32_t len = (int32_t)it.size();
    // Inserts at the place where the search just missed the key, which is valid only because
    // nothing changed the tree in between.
    return eci_bt_tree_insert(&bt_, (uint32_t)path_.bp_lv[path_.bp_leaf].page,
                              path_.bp_lv[path_.bp_leaf].pos, it.data(), &len, &path_, per_);
  }
  int del(int32_t key, uint64_t rid) {
    int f = search(key);
    if (f != 1) {
      // A missing key is a mistake in the test itself, so it is reported here; a plain -1 from the
      // delete below is a result that tests may expect.
      ADD_FAILURE() << "key " << key << " not found";
      return -1;
    }
    return eci_bt_rlst_delete(&h_, &rid, &path_, item());
  }
  /* The key's group as the page holds it; false when the key is absent. */
  bool group(int32_t key, uint32_t *d, ecisegloc_t *loc, std::vector<uint64_t> *slots) {
    if (search(key) != 1) return false;
    *d = item()->it_rcnt;
    *loc = {item()->it_lpage, item()->it_lunit, item()->it_lucnt};
    slots->clear();
    for (int s = 0; s < cfg_.g; s++) {
      uint64_t v;
      memcpy(&v, item()->it_rid[s], 8);
      slots->push_back(v);
    }
    return true;
  }
  /* All ids of key through eci_bt_rlst_getlst; -1 first on failure. */
  std::vector<uint64_t> ids(int32_t key, int32_t *intr = nullptr) {
    // An absent key gives an empty vector, and so does a key whose ids have all been removed;
    // group tells the two apart.
    if (search(key) != 1) return {};
    ecirlst_t *l = eci_rlst_alloc(nullptr, kRid, 0, -1, 0, 0, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint64_t> v;
    if (eci_bt_rlst_getlst(&h_, l, item(), intr) == 0) v = rl_ids(l);
    else v = {(uint64_t)-1};
    eci_rlst_free(l);
    return v;
  }
  /* All ids of key one by one in dir; -1 last on failure. */
  std::vector<uint64_t> walk(int32_t key, int dir) {
    std::vector<uint64_t> v;
    if (search(key) != 1) return v;
    // The count comes from the item read by the search, and nothing in the loop searches again, so
    // it stays true for the whole walk.
    const int32_t d = (int32_t)item()->it_rcnt;
    for (int32_t k = 0; k < d; k++) {
      // With d = 3, going backward asks for 2, 1 and 0.
      int32_t idx = dir == ECI_BT_FORWARD ? k : d - 1 - k;
      uint64_t out = 0;
      // The cursors are members and outlive a walk, so k == 0 marks the first read of a new one.
      int r = eci_bt_rlst_getdid(&h_, idx, &out, item(), &ccur_, &ocur_, dir, k == 0, nullptr);
      if (r != 1) {
        v.push_back((uint64_t)-1);
        return v;
      }
      v.push_back(out);
    }
    return v;
  }
  void close_cursors() { eci_orl_close_cur(&ocur_); }

  ecibtrl_t h_{};
  ecibtpath_t path_{};
  ecicrlcur_t ccur_{};
  eciorlcur_t ocur_{};

 private:
  DupCfg cfg_;
  ecibt_t bt_{};
  ecibtper_t *per_ = nullptr;
  std::unique_ptr<RlStore> rs_;
  uint32_t root_ = 0;
  bool sizes_ok_ = false;
};

/* Sorted copy. */
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class BtRlstTest : public RlTest, public ::testing::WithParamInterface<DupCfg> {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function; without this wrapper
    // the tree would be built on a store that failed to open.
    ASSERT_NO_FATAL_FAILURE(RlTest::SetUp());
    t_ = std::make_unique<DupTree>(stm_, GetParam());
    ASSERT_TRUE(t_->ok()) << eci_error_msg();
  }
  void TearDown() override {
    // The tree goes first because its store and cursor work on the storage that the base class
    // takes down.
    t_.reset();
    RlTest::TearDown();
  }
  bool chunked() const { return GetParam().rl.kind == RlKind::Chunked; }
  int32_t g() const { return GetParam().g; }

  /* Everything the key must show for model: count, list form, the ids
   * at once and one by one. */
  void expect_key(int32_t key, const std::set<uint64_t> &model) {
    uint32_t d;
    ecisegloc_t loc;
    std::vector<uint64_t> slots;
    ASSERT_TRUE(t_->group(key, &d, &loc, &slots)) << "key " << key;
    EXPECT_EQ(d, model.size()) << "key " << key;
    const bool zero = loc.sl_bno == 0 && loc.sl_unit == 0 && loc.sl_cnt == 0;
    // With G = 2, two ids must leave the location all zero and a third must set it.
    EXPECT_EQ(zero, model.size() <= (size_t)g()) << "a list exactly while d exceeds G";
    // With one id and G = 2 this looks at slot 1 only; once the slots are full the loop does not
    // run.
    for (size_t s = std::min(model.size(), (size_t)g()); s < slots.size(); s++)
      EXPECT_EQ(slots[s], 0u) << "unused slot " << s << " is zero";
    std::vector<uint64_t> all = t_->ids(key);
    const std::vector<uint64_t> want(model.begin(), model.end());
    // The chunked store must give the set's own ascending order. For the ordered store only the
    // same ids are required, so its answer is sorted before the comparison.
    if (chunked())
      EXPECT_EQ(all, want) << "slots then list, all ascending";
    else
      EXPECT_EQ(sorted(all), want);
    std::vector<uint64_t> fwd = t_->walk(key, ECI_BT_FORWARD);
    // Compared with all rather than want, so that both ways of reading must agree on the order for
    // the ordered store too.
    EXPECT_EQ(fwd, all) << "reading one by one gives the slots, then the list";
    std::vector<uint64_t> back = t_->walk(key, ECI_BT_BACKWARD);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, all) << "backward reading is the forward order reversed";
  }

  std::unique_ptr<DupTree> t_;
};

TEST_P(BtRlstTest, KeysCollectIdsAcrossTheListFormsAndRemoveThemDownToNone) {
  // Two keys share the leaf so that a rewrite in the wrong place shows.
  const int32_t kA = 10, kB = 20;
  std::map<int32_t, std::set<uint64_t>> model;
  // These ids may contain repeats, which the chunked store accepts without counting them twice,
  // just as the model's set does.
  std::vector<uint64_t> in = chunked() ? rl_random(1500, 3000, 11) : std::vector<uint64_t>{};
  if (!chunked()) {
    // The ordered store does not look for repeats in its slots.
    std::set<uint64_t> u;
    for (uint64_t id : rl_random(3000, 100000, 11))
      if (u.insert(id).second && in.size() < 1300) in.push_back(id);
  }
  // These are indexes into in, checked after the insert. With distinct ids, index G - 1 means G
  // ids, the most that fit without a list, and index G means the first id beyond the slots.
  std::vector<size_t> checks = {0, 1, (size_t)g() - 1, (size_t)g(), (size_t)g() + 1, 200, 700};
  for (size_t n = 0; n < in.size(); n++) {
    ASSERT_EQ(t_->add(kA, in[n]), 0) << "id " << in[n] << ": " << eci_error_msg();
    model[kA].insert(in[n]);
    if (n % 3 == 0) {
      // Every third step adds to the other key, so both groups and their lists grow in turns in
      // the same leaf. Adding 1 keeps distinct ids distinct.
      ASSERT_EQ(t_->add(kB, in[n] + 1), 0) << eci_error_msg();
      model[kB].insert(in[n] + 1);
    }
    if (std::find(checks.begin(), checks.end(), n) != checks.end()) {
      ASSERT_NO_FATAL_FAILURE(expect_key(kA, model[kA]));
      ASSERT_NO_FATAL_FAILURE(expect_key(kB, model[kB]));
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_key(kA, model[kA]));
  ASSERT_NO_FATAL_FAILURE(expect_key(kB, model[kB]));

  // Slot ids first, then from the list's middle and end, then at random.
  std::vector<uint64_t> order(model[kA].begin(), model[kA].end());
  std::vector<uint64_t> shuffled = order;
  std::vector<uint64_t> r = rl_random(shuffled.size(), 1u << 30, 5);
  // A Fisher-Yates shuffle: each position i - 1 is swapped with one from 0 to i - 1. The fixed
  // seed makes the removal order the same in every run.
  for (size_t i = shuffled.size(); i > 1; i--) std::swap(shuffled[i - 1], shuffled[r[i - 1] % i]);
  size_t n = 0;
  for (uint64_t id : shuffled) {
    ASSERT_EQ(t_->del(kA, id), 0) << "id " << id << ": " << eci_error_msg();
    model[kA].erase(id);
    // Checking after each removal would read all ids too often, so only every 97th is checked, and
    // then each one from G + 2 ids down. With G = 2 that covers 4, 3, 2, 1 and 0 ids, including
    // the step from 3 to 2 where the list must vanish.
    if (++n % 97 == 0 || model[kA].size() <= (size_t)g() + 2) {
      ASSERT_NO_FATAL_FAILURE(expect_key(kA, model[kA]));
    }
  }
  // Removing the last id leaves the key in the leaf with a count of 0; expect_key would fail if
  // the key itself were gone.
  ASSERT_NO_FATAL_FAILURE(expect_key(kA, model[kA]));
  EXPECT_TRUE(t_->ids(kA).empty());
  ASSERT_NO_FATAL_FAILURE(expect_key(kB, model[kB]));
}

TEST_P(BtRlstTest, RemovingAnIdTheKeyDoesNotCarryFailsAndChangesNothing) {
  const int32_t key = 7;
  std::set<uint64_t> model;
  // Fills the slots exactly, with 10, 20 and so on, so no list exists yet and 15 falls between two
  // stored ids.
  for (uint64_t id = 1; id <= (uint64_t)g(); id++) {
    ASSERT_EQ(t_->add(key, id * 10), 0) << eci_error_msg();
    model.insert(id * 10);
  }
  // Only slots: the id is looked for there alone.
  EXPECT_EQ(t_->del(key, 15), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_NORID);
  ASSERT_NO_FATAL_FAILURE(expect_key(key, model));
  // The first id past the slots makes the list.
  ASSERT_EQ(t_->add(key, 1000), 0) << eci_error_msg();
  model.insert(1000);
  ASSERT_NO_FATAL_FAILURE(expect_key(key, model));
  for (uint64_t id = 1001; id < 1800; id++) {
    ASSERT_EQ(t_->add(key, id), 0) << eci_error_msg();
    model.insert(id);
  }
  // Absent from the list, in its page-list or tree form.
  for (uint64_t absent : {5ull, 999ull, 5000ull}) {
    // 5 is below every stored id, 999 is just below the first id of the 1000 run, and 5000 is
    // above them all, so the lookup misses at both ends and in the gap.
    EXPECT_EQ(t_->del(key, absent), -1) << absent;
    EXPECT_EQ(last_code(), ECI_BT_E_NORID) << absent;
  }
  ASSERT_NO_FATAL_FAILURE(expect_key(key, model));
}

TEST_P(BtRlstTest, KeysSurviveCloseAndReopen) {
  std::map<int32_t, std::set<uint64_t>> model;
  // One id, exactly full slots, a short list and a long one.
  const std::vector<std::pair<int32_t, size_t>> keys = {{1, 1}, {2, (size_t)g()}, {3, 40}, {4, 900}};
  // The tree's root and the store were made outside any transaction.
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  ASSERT_EQ(run_txn(stm_, [&] {
              for (auto [key, count] : keys)
                for (uint64_t id : rl_random(count * 3, 1000000, (uint64_t)key)) {
                  // Three times as many ids are drawn as needed, so that enough remain once
                  // repeats are skipped.
                  if (model[key].size() == count) break;
                  if (model[key].count(id)) continue;
                  // Returning false tells run_txn that the work failed, and the outer assertion
                  // then reports it.
                  if (t_->add(key, id) != 0) return false;
                  model[key].insert(id);
                }
              return true;
            }),
            0)
      << eci_error_msg();
  // The tree's store is closed before the storage under it. After the reopen stm_ must be fetched
  // again and handed to t_->open, since the old pointer belongs to the closed storage.
  t_->close();
  ASSERT_EQ(store_->close(), 0);
  ASSERT_TRUE(store_->open()) << eci_error_msg();
  stm_ = store_->stm();
  ASSERT_TRUE(open_read(stm_));
  t_->open(stm_);
  ASSERT_TRUE(t_->ok()) << eci_error_msg();
  for (auto &[key, ids] : model) ASSERT_NO_FATAL_FAILURE(expect_key(key, ids));
}

TEST_P(BtRlstTest, ACountBeyondTheSlotsWithoutAListIsRefused) {
  ASSERT_EQ(t_->add(3, 30), 0) << eci_error_msg();
  ASSERT_EQ(t_->search(3), 1);
  ecibtitem_t *it = t_->item();
  // Only the item in memory is changed, not the page. With G = 2 the count becomes 7 while the
  // list location is still zero, a state the calls must refuse.
  it->it_rcnt = (uint32_t)g() + 5;
  uint64_t id = 31, out;
  EXPECT_EQ(eci_bt_rlst_insert(&t_->h_, &id, &t_->path_, it), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
  // Index G + 1 is within the false count but past the slots, so it can only be answered from a
  // list.
  EXPECT_EQ(eci_bt_rlst_getdid(&t_->h_, g() + 1, &out, it, &t_->ccur_, &t_->ocur_,
                               ECI_BT_FORWARD, 1, nullptr),
            -1);
  EXPECT_EQ(last_code(), ECI_BT_E_DAMAGED);
  // A believable count again, so that the refusal below comes from the offset and not from the
  // count.
  it->it_rcnt = 1;
  it->it_off = kStmBlk - 4;  // a group that would run past the page
  EXPECT_EQ(eci_bt_rlst_insert(&t_->h_, &id, &t_->path_, it), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_POS);
  // ids searches again and so reads the group from the page, which shows that the refused inserts
  // wrote nothing there.
  EXPECT_EQ(t_->ids(3), std::vector<uint64_t>{30});
}

INSTANTIATE_TEST_SUITE_P(Stores, BtRlstTest, ::testing::ValuesIn(kDupCfgs),
                         [](const ::testing::TestParamInfo<DupCfg> &i) {
                           // GoogleTest needs unique test names made of letters, digits and
                           // underscores, so the configuration names must keep to that.
                           return std::string(i.param.name);
                         });

/* The group of the chunked store with G = 2, field by field. */
class BtRlstChunkG2Test : public RlTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RlTest::SetUp());
    t_ = std::make_unique<DupTree>(stm_, kDupCfgs[0]);
    ASSERT_TRUE(t_->ok()) << eci_error_msg();
  }
  void TearDown() override {
    t_.reset();
    RlTest::TearDown();
  }
  void expect_group(uint32_t d, std::vector<uint64_t> slots, std::vector<uint64_t> list,
                    const char *when) {
    uint32_t gd;
    ecisegloc_t loc;
    std::vector<uint64_t> gs;
    ASSERT_TRUE(t_->group(kKey, &gd, &loc, &gs)) << when;
    EXPECT_EQ(gd, d) << when;
    EXPECT_EQ(gs, slots) << when;
    std::vector<uint64_t> all = t_->ids(kKey);
    // Drops the ids held in the two slots: 1, 3, 5, 9 leaves 5, 9. The minimum keeps the iterator
    // in range when fewer than two ids remain.
    std::vector<uint64_t> tail(all.begin() + std::min<size_t>(2, all.size()), all.end());
    EXPECT_EQ(tail, list) << when;
    if (list.empty()) {
      EXPECT_EQ(loc.sl_bno, 0u) << when;
      EXPECT_EQ(loc.sl_unit, 0) << when;
      EXPECT_EQ(loc.sl_cnt, 0) << when;
    }
  }
  static constexpr int32_t kKey = 42;
  std::unique_ptr<DupTree> t_;
};

TEST_F(BtRlstChunkG2Test, SlotsKeepTheSmallestIdsAndTheListTheRest) {
  for (uint64_t id : {5, 3}) ASSERT_EQ(t_->add(kKey, id), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(expect_group(2, {3, 5}, {}, "d = G has no list"));
  // 9 goes past the full slots and starts the list; 1 then takes the first slot and pushes 5 out
  // to the front of the list.
  for (uint64_t id : {9, 1}) ASSERT_EQ(t_->add(kKey, id), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(expect_group(4, {1, 3}, {5, 9}, "after 5, 3, 9, 1"));
  // Adding an id that is already there succeeds, but the count must stay at 4.
  for (uint64_t id : {3, 9}) ASSERT_EQ(t_->add(kKey, id), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(expect_group(4, {1, 3}, {5, 9}, "repeats in slot and list"));
  ASSERT_EQ(t_->del(kKey, 1), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(expect_group(3, {3, 5}, {9}, "the list's first id moves up"));
  ASSERT_EQ(t_->del(kKey, 9), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(expect_group(2, {3, 5}, {}, "last list id gone: list freed"));
  ASSERT_EQ(t_->del(kKey, 3), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(expect_group(1, {5, 0}, {}, "slot shifted down, last zeroed"));
  ASSERT_EQ(t_->del(kKey, 5), 0) << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(expect_group(0, {0, 0}, {}, "none left"));
  // The key is still in the leaf with no ids, so the search finds it and the refusal comes from
  // the delete itself.
  EXPECT_EQ(t_->del(kKey, 5), -1);
  EXPECT_EQ(last_code(), ECI_BT_E_NORID);
}

}  // namespace
