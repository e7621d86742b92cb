/*
 * Tests of both record-list stores on the same tables: insert, delete,
 * take-first and walk sequences that cross the switch from a chunk to a
 * tree (chunked store) or a page list (ordered store), chunk growth,
 * cursors, lists that survive a reopen, and damaged addresses refused;
 * then what only the chunked store has (its debug listings, freeing a
 * tree, duplicating handles).
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rl_test_util.h"

namespace {

// Checks the record-list stores against an in-memory model: an RlList pairs the address a store
// hands back with the ids the list should hold, and the count passed to a store call follows that
// model, so a test changes the model only after the call has returned. RlBoth runs its tests once
// per row of kCfgs, with fill building a list and expect_holds comparing it with the model, while
// CrlTest uses the first row alone. The switch noted beside a row is (units a block - 1) x unit,
// as in (31 - 1) x 16 = 480 and (4 - 1) x 120 = 360.
const RlCfg kCfgs[] = {
    {"crl16", RlKind::Chunked, 16, 3, 0},     // 31 units a block, switch at 480
    {"crl120m2", RlKind::Chunked, 120, 2, 0}, // 4 units a block, switch at 360
    {"orl16", RlKind::Ordered, 16, 0, 4},
    {"orl120", RlKind::Ordered, 120, 0, 2},
};

struct Seq {
  const char *name;
  std::vector<uint64_t> ids;
};

// The ascending ids are 7, 10, 13 up to 4204. With 1400 of them the list passes both 360 and 480,
// and is still past both after half have been deleted.
std::vector<Seq> sequences() {
  std::vector<uint64_t> up, down;
  for (uint64_t i = 0; i < 1400; i++) up.push_back(i * 3 + 7);
  down.assign(up.rbegin(), up.rend());
  return {{"ascending", up},
          {"descending", down},
          {"random with repeats", rl_random(2600, 1700, 42)},
          {"just past the switch", rl_random(700, 100000, 7)}};
}

// The store sits on the database opened by the base fixture, so it is created after the base SetUp
// and dropped before the base TearDown.
class RlBoth : public RlTest, public ::testing::WithParamInterface<RlCfg> {
 protected:
  void SetUp() override {
    // A fatal assertion only returns from the function it is in. The wrapper makes this SetUp stop
    // too, instead of building a store on a database that failed to open.
    ASSERT_NO_FATAL_FAILURE(RlTest::SetUp());
    rs_ = std::make_unique<RlStore>(stm_, GetParam());
    ASSERT_TRUE(rs_->ok()) << eci_error_msg();
  }
  void TearDown() override {
    // The store has to go first, while the database it was built on is still open.
    rs_.reset();
    RlTest::TearDown();
  }

  /* Inserts ids one by one, checking each result and the list's form. */
  void fill(RlList &l, const std::vector<uint64_t> &ids) {
    const int32_t t = GetParam().threshold();
    for (uint64_t id : ids) {
      // An id the list already holds must give 1 and a new one 0. This is worked out before the
      // call, as the model takes the id afterwards.
      int want = l.model.count(id) ? 1 : 0;
      ASSERT_EQ(rs_->insert(&l.addr, l.n(), id), want) << "id " << id << ": " << eci_error_msg();
      l.model.insert(id);
      // A list that became a tree or page list and then shrank under the switch would fail here,
      // because it never turns back into a chunk. So fill suits only lists that have not shrunk
      // that far.
      if (l.n() < t) {
        ASSERT_TRUE(l.chunk()) << "a chunk below the switch, n " << l.n();
      }
      // Nothing is asserted at n equal to t. ChunksGrowByTheStoresRuleUpToOneBlock covers that
      // point: a list grown to exactly t ids is still a chunk, and the next insertion moves it
      // out.
      if (l.n() > t) {
        ASSERT_FALSE(l.chunk()) << "no chunk past the switch, n " << l.n();
      }
    }
  }
  /* Closes the store and the database and opens both again. */
  void reopen() {
    // The store closes before the database under it and opens after it. The old stm_ belongs to
    // the closed database, so it is fetched again before anything uses it.
    rs_->close();
    ASSERT_EQ(store_->close(), 0);
    ASSERT_TRUE(store_->open()) << eci_error_msg();
    stm_ = store_->stm();
    ASSERT_TRUE(open_read(stm_));
    rs_->open(stm_);
    ASSERT_TRUE(rs_->ok()) << eci_error_msg();
  }
  void expect_holds(RlList &l) {
    std::vector<uint64_t> got;
    ASSERT_EQ(rs_->getlst(&l.addr, l.n(), &got), 0) << eci_error_msg();
    // The order has to be checked before the sort below, which would hide a wrong one. The ordered
    // store is held only to the right set of ids, not to their order.
    if (GetParam().kind == RlKind::Chunked) {
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "chunks and trees read in order";
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<uint64_t>(l.model.begin(), l.model.end()));
  }

  std::unique_ptr<RlStore> rs_;
};

TEST_P(RlBoth, InsertDeleteAndTakeFirstFollowTheModelAcrossTheSwitch) {
  for (const Seq &s : sequences()) {
    SCOPED_TRACE(s.name);
    RlList l;
    ASSERT_NO_FATAL_FAILURE(fill(l, s.ids));
    ASSERT_NO_FATAL_FAILURE(expect_holds(l));

    // Delete every other id, in an order unrelated to the insertion order.
    std::vector<uint64_t> doomed;
    int i = 0;
    for (uint64_t id : l.model)
      if (i++ % 2 == 0) doomed.push_back(id);
    std::reverse(doomed.begin(), doomed.end());
    // For six ids 1 to 6, the reversal gives 6 5 4 3 2 1 and the rotation by a third (2) gives 4 3
    // 2 1 6 5, so deletion starts inside the list and not at either end.
    std::rotate(doomed.begin(), doomed.begin() + doomed.size() / 3, doomed.end());
    for (uint64_t id : doomed) {
      ASSERT_EQ(rs_->del(&l.addr, l.n(), id), 0) << "id " << id << ": " << eci_error_msg();
      l.model.erase(id);
    }
    // The 700-id sequence makes this matter: at most 350 ids are left, under the chunked stores'
    // switches of 360 and 480, and the list must still not be a chunk.
    EXPECT_FALSE(l.chunk()) << "a list never shrinks back into a chunk";
    ASSERT_NO_FATAL_FAILURE(expect_holds(l));
    // This id was the first one deleted above, so a second delete must fail with the code the
    // store uses for an absent id outside a chunk.
    EXPECT_EQ(rs_->del(&l.addr, l.n(), doomed[0]), -1);
    EXPECT_EQ(last_code(), GetParam().absent());

    while (l.n() > 0) {
      // Starts as a value that is in none of the sequences, so a call that returns 0 without
      // setting it fails the model lookup.
      uint64_t top = ~0ull;
      ASSERT_EQ(rs_->gettop(&l.addr, l.n(), &top), 0) << eci_error_msg();
      ASSERT_EQ(l.model.count(top), 1u) << top;
      // gettop removes the id it returns. The chunked store must give the smallest one, while for
      // the ordered store any id still held will do.
      if (GetParam().kind == RlKind::Chunked) {
        ASSERT_EQ(top, *l.model.begin());
      }
      l.model.erase(top);
    }
    ASSERT_NO_FATAL_FAILURE(expect_holds(l));
    EXPECT_EQ(rs_->free(&l.addr), 0) << eci_error_msg();
    EXPECT_TRUE(l.zero());
    EXPECT_EQ(rs_->free(&l.addr), 0) << "a zero address needs nothing";
  }
}

TEST_P(RlBoth, SmallListsDeleteFromTheChunk) {
  RlList l;
  ASSERT_NO_FATAL_FAILURE(fill(l, {50, 10, 30, 20, 40}));
  ASSERT_TRUE(l.chunk());
  const ecisegloc_t before = l.addr;
  struct Case {
    uint64_t id;
    int rc;
  } cases[] = {{30, 0}, {30, -1}, {10, 0}, {99, -1}, {50, 0}};
  // The cases build on each other: the second delete of 30 fails because the first one took it, 99
  // was never inserted, and 20 and 40 remain at the end.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(rs_->del(&l.addr, l.n(), c.id), c.rc);
    if (c.rc == 0)
      l.model.erase(c.id);
    else
      EXPECT_EQ(last_code(), ECI_CRL_E_ABSENT) << "a chunk's absent id is 31102 in both stores";
  }
  // Compares the whole address, so the chunk must neither have moved nor changed its size in units
  // after three ids were taken out.
  EXPECT_EQ(memcmp(&l.addr, &before, sizeof before), 0) << "a chunk never shrinks";
  ASSERT_NO_FATAL_FAILURE(expect_holds(l));
  uint64_t out;
  RlList empty;
  EXPECT_EQ(rs_->del(&empty.addr, 0, 1), -1);
  EXPECT_EQ(last_code(), ECI_CRL_E_ABSENT);
  EXPECT_EQ(rs_->gettop(&empty.addr, 0, &out), -1);
}

TEST_P(RlBoth, ChunksGrowByTheStoresRuleUpToOneBlock) {
  const RlCfg &c = GetParam();
  std::vector<int> want;
  // Sizes are in units. Adding the chunk's own size gives 1, 2, then 4 cut to 3; adding twice the
  // size gives 1, 3, 9, 27, then 81 cut to 30, where a block has 31 units.
  if (c.kind == RlKind::Chunked && c.par2 == 2)
    want = {1, 2, 3};  // by the chunk's size, capped at e - 1 = 3
  else if (c.e() == 4)
    want = {1, 3};     // by twice the size; 9 would pass e - 1
  else
    want = {1, 3, 9, 27, 30};
  RlList l;
  std::vector<int> seen;
  // Inserts exactly threshold() ids, 0 to threshold() - 1, which fills the largest chunk. The
  // separate insertion after the loop is then the one made at n equal to the switch.
  for (uint64_t id = 0; id < (uint64_t)c.threshold(); id++) {
    ASSERT_EQ(rs_->insert(&l.addr, l.n(), id), 0) << eci_error_msg();
    l.model.insert(id);
    // Notes a size only when it differs from the last one, so seen lists the growth steps and not
    // one entry per insertion.
    if (seen.empty() || seen.back() != l.addr.sl_cnt) seen.push_back(l.addr.sl_cnt);
  }
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(l.chunk());
  ASSERT_EQ(rs_->insert(&l.addr, l.n(), 1000000), 0) << eci_error_msg();
  EXPECT_FALSE(l.chunk()) << "the insertion at n = (e - 1) x unit leaves the chunk";
  EXPECT_EQ(l.addr.sl_cnt, 0);
  l.model.insert(1000000);
  ASSERT_NO_FATAL_FAILURE(expect_holds(l));
}

TEST_P(RlBoth, RepeatedIdsAreReportedInEveryForm) {
  RlList l;
  ASSERT_NO_FATAL_FAILURE(fill(l, {5, 9, 7}));
  ecisegloc_t before = l.addr;
  for (uint64_t id : {5, 7, 9}) EXPECT_EQ(rs_->insert(&l.addr, l.n(), id), 1);
  // Offering a held id must leave the address untouched too, not merely return 1.
  EXPECT_EQ(memcmp(&l.addr, &before, sizeof before), 0);

  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 1200; i++) many.push_back(i * 2);
  ASSERT_NO_FATAL_FAILURE(fill(l, many));
  ASSERT_FALSE(l.chunk());
  // Make room in the first page (ordered store) and offer ids held in
  // later, full or partly filled pages: none may be stored twice.
  for (uint64_t id : {0, 2, 4}) {
    ASSERT_EQ(rs_->del(&l.addr, l.n(), id), 0) << eci_error_msg();
    l.model.erase(id);
  }
  // The odd ids went in first, as a chunk, and 1198 and 2398 lie in the middle and at the end of
  // the ids added later, so repeats are looked for across the whole list.
  for (uint64_t id : {5, 7, 9, 1198, 2398}) EXPECT_EQ(rs_->insert(&l.addr, l.n(), id), 1) << id;
  ASSERT_NO_FATAL_FAILURE(expect_holds(l));
}

/* Reads a list through a cursor the way the B-tree cursor does: chunk and
 * ordered entries by index, tree entries one after the other. */
std::vector<uint64_t> read_cursor(RlStore &rs, RlList &l, int dir) {
  std::vector<uint64_t> out;
  // The caller sets the index before each read for these forms. A chunked store's tree cursor
  // moves on by itself, so its index is left alone.
  const bool by_index = rs.orl() != nullptr || l.chunk();
  const int32_t n = l.n();
  if (rs.crl()) {
    ecicrlcur_t cur;
    // A failed open yields one impossible id and not an empty list, so the caller's comparison
    // cannot pass by accident.
    if (eci_crl_open_cur(rs.crl(), &l.addr, n, &cur, dir) != 0) return {~0ull};
    // There is no bound on i: the walk ends when the index runs off the list, at n going forward
    // or -1 going back, and the call stops returning 1. An error ends it as well, and the short
    // result then fails the comparison.
    for (int32_t i = 0;; i++) {
      if (by_index) cur.cc_index = dir == 0 ? i : n - 1 - i;
      int rc = eci_crl_get_cur(rs.crl(), &cur, dir);
      if (rc != 1) break;
      uint64_t v;
      memcpy(&v, cur.cc_rid, 8);
      out.push_back(v);
    }
    eci_ibt_cur_close(&rs.crl()->cr_ibt, &cur.cc_ibt);
  } else {
    eciorlcur_t cur{};
    if (eci_orl_open_cur(rs.orl(), &l.addr, n, &cur, dir, nullptr) != 0) return {~0ull};
    // Opening a page list backward leaves the index one past the entry to read first, so the walk
    // starts at start - 1. A chunk counts down from n - 1 instead.
    int32_t start = cur.oc_index;
    for (int32_t i = 0;; i++) {
      cur.oc_index = dir == 0 ? i : (l.chunk() ? n - 1 - i : start - 1 - i);
      if (eci_orl_get_cur(rs.orl(), &cur, dir) != 1) break;
      uint64_t v;
      memcpy(&v, cur.oc_rid, 8);
      out.push_back(v);
    }
    eci_orl_close_cur(&cur);
  }
  return out;
}

TEST_P(RlBoth, CursorsReadBothWaysInBothForms) {
  for (size_t count : {size_t(40), size_t(1300)}) {
    SCOPED_TRACE(count);
    RlList l;
    std::vector<uint64_t> ids;
    // The ids go in ascending, so the expected order is the same for both stores, although the
    // ordered store is not required elsewhere to sort what it is given. 40 ids stay a chunk and
    // 1300 do not.
    for (uint64_t i = 0; i < count; i++) ids.push_back(i * 5 + 1);
    ASSERT_NO_FATAL_FAILURE(fill(l, ids));
    EXPECT_EQ(read_cursor(*rs_, l, 0), ids);
    std::vector<uint64_t> back(ids.rbegin(), ids.rend());
    EXPECT_EQ(read_cursor(*rs_, l, 1), back);
  }
}

TEST_P(RlBoth, ChunkCursorIndexOutsideTheListGivesNothing) {
  RlList l;
  ASSERT_NO_FATAL_FAILURE(fill(l, {1, 2, 3}));
  // The valid indexes are 0 to 2. Those outside must return 0, the plain end of the list and not
  // an error, which is what ends the loops in read_cursor.
  for (int32_t index : {-1, 3, 4}) {
    SCOPED_TRACE(index);
    if (rs_->crl()) {
      ecicrlcur_t cur;
      ASSERT_EQ(eci_crl_open_cur(rs_->crl(), &l.addr, 3, &cur, 0), 0);
      cur.cc_index = index;
      EXPECT_EQ(eci_crl_get_cur(rs_->crl(), &cur, 0), 0);
    } else {
      eciorlcur_t cur{};
      ASSERT_EQ(eci_orl_open_cur(rs_->orl(), &l.addr, 3, &cur, 0, nullptr), 0);
      cur.oc_index = index;
      EXPECT_EQ(eci_orl_get_cur(rs_->orl(), &cur, 0), 0);
      eci_orl_close_cur(&cur);
    }
  }
}

TEST_P(RlBoth, ListsSurviveCloseAndReopen) {
  RlList small, big;
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  ASSERT_EQ(run_txn(stm_, [&] {
              fill(small, rl_random(100, 100000, 3));
              fill(big, rl_random(1500, 100000, 4));
              // An assertion that fails inside fill returns only from fill, so HasFailure is what
              // keeps a half-built list from being committed.
              return !HasFailure();
            }),
            0)
      << eci_error_msg();
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_TRUE(small.chunk());
  EXPECT_FALSE(big.chunk());
  ASSERT_NO_FATAL_FAILURE(expect_holds(small));
  ASSERT_NO_FATAL_FAILURE(expect_holds(big));
}

/* Lists changed inside transactions through a copy of the store handle,
 * as a transaction level works: a commit keeps the changes, a rollback
 * restores the pages and the handle as they were, and the store goes on
 * handing out space that does not overlap what it holds, also after a
 * reopen. */
TEST_P(RlBoth, TransactionsCommitAndRollBackLists) {
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  // Runs body on a copy of the store handle inside one transaction. The copy is made before the
  // transaction starts, and end_copy is told afterwards whether the result was a commit, so that
  // handle and pages go the same way.
  auto txn = [&](bool commit, const std::function<void()> &body) {
    ASSERT_TRUE(rs_->begin_copy()) << eci_error_msg();
    const int rc = run_txn(stm_, [&] {
      body();
      // A rollback is asked for by returning false, which run_txn reports as -1. A failed body in
      // a transaction meant to commit takes the same path and is caught by the check of rc.
      return commit && !HasFailure();
    });
    rs_->end_copy(rc == 0);
    ASSERT_EQ(rc, commit ? 0 : -1) << eci_error_msg();
  };
  RlList a, b;
  ASSERT_NO_FATAL_FAILURE(txn(true, [&] {
    fill(a, rl_random(1500, 100000, 11));
    fill(b, rl_random(60, 100000, 12));
  }));
  ASSERT_FALSE(a.chunk());
  ASSERT_TRUE(b.chunk());

  /* A rolled-back transaction grows both lists (b past its switch), takes
   * ids out of a, frees b and starts a third list. */
  const RlList a0 = a, b0 = b;
  RlList c;
  ASSERT_NO_FATAL_FAILURE(txn(false, [&] {
    fill(a, rl_random(800, 100000, 13));
    fill(b, rl_random(1200, 100000, 14));
    int i = 0;
    for (auto it = a.model.begin(); it != a.model.end() && i < 300; i++) {
      ASSERT_EQ(rs_->del(&a.addr, a.n(), *it), 0) << eci_error_msg();
      // The model gives up the id only after the delete, which needs the count from before it.
      // erase returns the next position, so the walk goes on from a valid iterator.
      it = a.model.erase(it);
    }
    ASSERT_EQ(rs_->free(&b.addr), 0) << eci_error_msg();
    b.model.clear();
    fill(c, rl_random(900, 100000, 15));
  }));
  a = a0;  // the addresses live in pages the rollback restored
  b = b0;
  ASSERT_NO_FATAL_FAILURE(expect_holds(a));
  ASSERT_NO_FATAL_FAILURE(expect_holds(b));

  /* After the rollback, new lists take space of their own. */
  RlList d, e;
  ASSERT_NO_FATAL_FAILURE(txn(true, [&] {
    fill(d, rl_random(1300, 100000, 16));
    fill(e, rl_random(40, 100000, 17));
    fill(b, rl_random(700, 100000, 18));
  }));
  // The older lists are read again along with the new ones: if d or e had been given space that a
  // or b still holds, the damage would show in a or b.
  for (RlList *l : {&a, &b, &d, &e}) ASSERT_NO_FATAL_FAILURE(expect_holds(*l));

  ASSERT_NO_FATAL_FAILURE(reopen());
  for (RlList *l : {&a, &b, &d, &e}) ASSERT_NO_FATAL_FAILURE(expect_holds(*l));
}

TEST_P(RlBoth, AChunkTooSmallForItsCountIsRefused) {
  RlList l;
  ASSERT_NO_FATAL_FAILURE(fill(l, {1, 2, 3}));
  ASSERT_EQ(l.addr.sl_cnt, 1);
  // Three ids fill part of a single unit, so a claimed count of 17 for unit 16, or 121 for unit
  // 120, cannot fit the one unit the address names.
  const int32_t lie = GetParam().unit + 1;  // one more than a unit holds
  uint64_t out;
  std::vector<uint64_t> got;
  EXPECT_EQ(rs_->insert(&l.addr, lie, 9), -1);
  EXPECT_EQ(last_code(), ECI_CRL_E_DAMAGED);
  // Id 2 really is in the chunk, so the refusal must come from the count and not from a search
  // that found nothing.
  EXPECT_EQ(rs_->del(&l.addr, lie, 2), -1);
  EXPECT_EQ(last_code(), ECI_CRL_E_DAMAGED);
  EXPECT_EQ(rs_->gettop(&l.addr, lie, &out), -1);
  EXPECT_EQ(last_code(), ECI_CRL_E_DAMAGED);
  EXPECT_EQ(rs_->getlst(&l.addr, lie, &got), -1);
  EXPECT_EQ(last_code(), ECI_CRL_E_DAMAGED);
  RlList none;
  EXPECT_EQ(rs_->getlst(&none.addr, 5, &got), -1) << "a count without a list";
  EXPECT_EQ(last_code(), ECI_CRL_E_DAMAGED);
  // Reading with the true count shows that none of the refused calls changed the chunk.
  ASSERT_NO_FATAL_FAILURE(expect_holds(l));
}

// The configuration's name becomes part of each test's name, so names in kCfgs must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Stores, RlBoth, ::testing::ValuesIn(kCfgs),
                         [](const ::testing::TestParamInfo<RlCfg> &i) { return std::string(i.param.name); });

/* ---- The chunked store alone ------------------------------------------ */

class CrlTest : public RlTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RlTest::SetUp());
    // The tests below spell out this row's values, such as unit 16, par 2 of 3 and the switch at
    // 480, so changing or moving the first row of kCfgs breaks them.
    rs_ = std::make_unique<RlStore>(stm_, kCfgs[0]);
    ASSERT_TRUE(rs_->ok()) << eci_error_msg();
  }
  void TearDown() override {
    rs_.reset();
    RlTest::TearDown();
  }
  void fill(RlList &l, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
      // Carries on from the ids already there, so a list filled in several calls holds 1 to n and
      // each id equals its position, which the debug listing test relies on. It holds only while
      // nothing has been deleted.
      uint64_t id = l.model.size() + 1;
      ASSERT_EQ(rs_->insert(&l.addr, l.n(), id), 0) << eci_error_msg();
      l.model.insert(id);
    }
  }
  std::unique_ptr<RlStore> rs_;
};

TEST_F(CrlTest, OpenTakesTheParametersAndRefusesIdsTooLongForItsTrees) {
  ecicrl_t *c = rs_->crl();
  EXPECT_EQ(c->cr_unit, 16);
  EXPECT_EQ(c->cr_rsize, kRid);
  EXPECT_EQ(c->cr_par1, 65);
  EXPECT_EQ(c->cr_ibt.hdr_offset, ECI_SEG_DATA_HDR);
  EXPECT_EQ(c->cr_ibt.usable, kStmBlk - ECI_SEG_DATA_HDR);
  EXPECT_EQ(c->cr_ibt.split_pct, 65);
  EXPECT_EQ(c->cr_ibt.group, (uint32_t)kRlIdx);
  // The key length is one byte over what the B-tree accepts, and the open must fail before any
  // list can outgrow its chunk.
  EXPECT_EQ(eci_crl_open(stm_, kRlIdx, rs_->root(), 16, ECI_IBT_MAX_KEY + 1, -1, 65, 3), nullptr);
  EXPECT_EQ(last_code(), ECI_CRL_E_DAMAGED);
  EXPECT_EQ(eci_crl_open(stm_, kRlIdx, 99999, 16, kRid, 0, 65, 3), nullptr) << "no segment there";
  eci_error_clear_all();
}

TEST_F(CrlTest, FreeingATreeReleasesAllItsBlocks) {
  // Taken before the first insertion, so the blocks of the early chunk count as the list's own and
  // must also be back after the free.
  const uint32_t before = rs_->crl()->cr_seg->sg_bcnt;
  RlList l;
  ASSERT_NO_FATAL_FAILURE(fill(l, 3000));  // several tree blocks
  eciseg_t *s = eci_seg_open(stm_, kRlIdx, rs_->root());
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s->sg_bcnt, before + 2);
  eci_seg_close(s);
  ASSERT_EQ(rs_->free(&l.addr), 0) << eci_error_msg();
  EXPECT_TRUE(l.zero());
  s = eci_seg_open(stm_, kRlIdx, rs_->root());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sg_bcnt, before) << "chunk and tree blocks all given back";
  eci_seg_close(s);
}

TEST_F(CrlTest, DuplicateHasItsOwnSegmentHandle) {
  EXPECT_EQ(eci_crl_desc_dup(nullptr), nullptr);
  EXPECT_EQ(last_code(), ECI_CRL_E_DUP);
  RlList l;
  ASSERT_NO_FATAL_FAILURE(fill(l, 600));
  ecicrl_t *d = eci_crl_desc_dup(rs_->crl());
  ASSERT_NE(d, nullptr) << eci_error_msg();
  EXPECT_NE(d->cr_seg, rs_->crl()->cr_seg);
  // The duplicate's tree must point at the duplicate's own segment handle. Pointing at the
  // source's would tie it to a handle it does not own.
  EXPECT_EQ(d->cr_ibt.owner, d->cr_seg);
  ecirlst_t *lst = eci_rlst_alloc(nullptr, kRid, 0, -1, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // 600 ids are past the switch at 480, so this read goes through the duplicate's tree and not
  // just through a chunk.
  ASSERT_EQ(eci_crl_getlst(d, &l.addr, l.n(), lst), 0) << eci_error_msg();
  EXPECT_EQ(lst->count, 600);
  eci_rlst_free(lst);
  eci_crl_desc_free(d);
}

TEST_F(CrlTest, DebugListsParametersAndEveryRecordId) {
  std::string text(8192, '\0');
  char *end = eci_crl_debug(rs_->crl(), "title", text.data(), (int)text.size());
  ASSERT_NE(end, nullptr);
  const char *const params[] = {"title", " per chunk item count       : 16",
                                " item size                  : 8", " par 1                      : 65",
                                " par 2                      : 3", " --- Segment Information ---"};
  EXPECT_TRUE(lines_in_order(text.c_str(), params));

  RlList l;
  struct Case {
    uint64_t count;
    const char *first, *last;
  } cases[] = {{3, "001 rno:1", "003 rno:3"}, {600, "000001 rno:1", "000600 rno:600"}};
  // Both cases use one list: 3 ids are listed from a chunk with three-digit positions, then 597
  // more make it a tree, listed with six digits.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    ASSERT_NO_FATAL_FAILURE(fill(l, c.count - l.model.size()));
    std::string lst(65536, '\0');
    eci_crl_debug_lst(rs_->crl(), &l.addr, l.n(), lst.data(), (int)lst.size());
    const char *const lines[] = {c.first, c.last};
    EXPECT_TRUE(lines_in_order(lst.c_str(), lines));
  }
  std::string none(256, '\0');
  // The list has a valid address here, so the zero count alone must produce this message.
  eci_crl_debug_lst(rs_->crl(), &l.addr, 0, none.data(), (int)none.size());
  EXPECT_STREQ(none.c_str(), " *** CRL DEBUG LIST: counter 0 ***\n");
  RlList zero;
  // The reverse case, a count with no list behind it. The text is compared whole, so its spelling
  // and closing newline are part of what is expected.
  eci_crl_debug_lst(rs_->crl(), &zero.addr, 4, none.data(), (int)none.size());
  EXPECT_STREQ(none.c_str(), " *** CRL DBEUG LIST: segment ptr not found ***\n");
}

}  // namespace
