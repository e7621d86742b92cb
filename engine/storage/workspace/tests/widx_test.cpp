// The index catalogue: name rules, the rules of automatic deletion at
// create and change, the 256-index limit, and catalogue changes inside a
// transaction that is rolled back, which must leave catalogue, counters,
// block 2 and the handle cache as before. Then the changes of deletion by
// size and of kind parameters, CSV import through a kind that has it, the
// key size by data type, the reset of the catalogue cache, and the version
// queries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eci_csv.h"
#include "eci_cur.h"
#include "eci_dt.h"
#include "eci_rlst.h"
#include "wks_test_util.h"

namespace {

// Issues catalogue changes against a real workspace and reads each result back by other routes:
// the name list, the stored descriptor, the information call, the counters in wk_cnt[0] and the
// number of records. The fixture opens a fresh database for each test in w_ and closes it at the
// end, so a test that closes w_ itself must null or replace it. Most tests run tables of cases in
// order on the same workspace, so a row may depend on what earlier rows left behind. The CSV tests
// derive from the same fixture and swap the entry of the B-tree kind in the global driver table.
class WidxTest : public WksTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    w_ = fresh("TRAN_SYNC=off;");
    ASSERT_NE(w_, nullptr);
  }
  // The null check covers a setup that failed to open the workspace and tests that had closed it
  // when an assertion ended them.
  void TearDown() override {
    if (w_ != nullptr) {
      EXPECT_EQ(eci_wks_close(w_), 0) << eci_error_msg();
    }
    WksTest::TearDown();
  }
  // Asks twice: with a null buffer for the count, then with a buffer for the names. The extra slot
  // keeps the buffer non-empty when there are no indexes. The names lie one after another, each
  // ended by a NUL, so the walk advances by strlen + 1. A set makes the comparisons independent of
  // catalogue order.
  std::set<std::string> names() {
    int32_t n = 0;
    EXPECT_EQ(eci_wibt_search_list(w_, nullptr, &n), 0);
    std::string buf((size_t)(n + 1) * ECIIDX_NAME_SIZE, '\0');
    EXPECT_EQ(eci_wibt_search_list(w_, &buf[0], &n), 0);
    std::set<std::string> out;
    for (const char *p = buf.c_str(); n-- > 0; p += strlen(p) + 1) out.insert(p);
    return out;
  }
  // The opt argument matters for the deletion change: 1 addresses deletion by size, 2 deletion by
  // count.
  int ddl(int op, const char *name, const eciwidxcre_t *r = nullptr, const char *text = nullptr,
          int opt = 0) {
    return eci_widx_ddl(w_, op, name, r, text, opt);
  }
  eciwks_t *w_ = nullptr;
};

// The longest accepted name has 20 characters; 21 are refused. The first row leaves its index in
// place, and the last row needs it there to meet the duplicate.
TEST_F(WidxTest, NamesAreCheckedAndUnique) {
  struct {
    const char *name;
    int code;
  } cases[] = {
      {"abcdefghijklmnopqrst", 0},
      {"abcdefghijklmnopqrstu", ECI_WIDX_E_LONGNAME},
      {"", ECI_WIDX_E_NONAME},
      {"abcdefghijklmnopqrst", ECI_WIDX_E_EXISTS},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    eciwidxcre_t r = bt_record();
    int rc = ddl(ECI_WIDX_DDL_CREATE, c.name, &r);
    if (c.code == 0) {
      EXPECT_EQ(rc, 0) << eci_error_msg();
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(last_code(), c.code) << eci_error_msg();
    }
  }
  eciwidxcre_t bad = bt_record();
  bad.wr_kind = 7;
  EXPECT_EQ(ddl(ECI_WIDX_DDL_CREATE, "k", &bad), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_KIND);
  ASSERT_EQ(make_index(w_, "other"), 0);
  EXPECT_EQ(ddl(ECI_WIDX_DDL_RENAME, "other", nullptr, "abcdefghijklmnopqrst"), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_EXISTS);
  // Both indexes must still carry their old names, so the refused rename changed neither of them.
  EXPECT_EQ(names(), (std::set<std::string>{"abcdefghijklmnopqrst", "other"}));
  ASSERT_EQ(ddl(ECI_WIDX_DDL_RENAME, "other", nullptr, "third"), 0) << eci_error_msg();
  EXPECT_EQ(names(), (std::set<std::string>{"abcdefghijklmnopqrst", "third"}));
  EXPECT_EQ(put(w_, "third", 1, 1), 0);
  EXPECT_EQ(records(w_, "third"), 1);
  // The old name must stop resolving after a rename, while the new one accepts writes.
  EXPECT_EQ(put(w_, "other", 1, 1), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_NOTFOUND);
}

// The steps share one workspace and depend on order: "plain" has to go before the size index can
// be created, and "sized" has to go before the count cases can create anything.
TEST_F(WidxTest, AutomaticDeletionRules) {
  // Size deletion only as the first index, and nothing after it.
  ASSERT_EQ(make_index(w_, "plain"), 0);
  eciwidxcre_t size = bt_record(ECIIDX_DEL_SIZE, 100, 10);
  size.wr_thrunit = ECI_WIDX_UNIT_MIB;
  size.wr_amtunit = ECI_WIDX_UNIT_MIB;
  EXPECT_EQ(make_index(w_, "sized", size), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_SIZE_NOTFIRST);
  ASSERT_EQ(ddl(ECI_WIDX_DDL_DROP, "plain"), 0) << eci_error_msg();
  ASSERT_EQ(make_index(w_, "sized", size), 0) << eci_error_msg();
  eciidxdesc_t d;
  ASSERT_EQ(eci_wibt_search_info(w_, "sized", &d), 0);
  // 100 MiB in 4096-byte blocks is 25600 blocks, and the descriptor stores that less the reserve.
  // The information call below must still report the 100 and 10 that were asked for, not figures
  // shrunk by the reserve.
  EXPECT_EQ(d.id_delthr, 25600u - ECI_WIDX_SIZE_RESERVE);
  eciwidxinfo_t info;
  ASSERT_EQ(eci_widx_get_info(w_, "sized", &info), 0);
  EXPECT_EQ(info.wi_delthr, 100);
  EXPECT_EQ(info.wi_delamt, 10);
  EXPECT_EQ(info.wi_type, 0);
  EXPECT_EQ(make_index(w_, "after"), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_SIZE_EXISTS);
  ASSERT_EQ(ddl(ECI_WIDX_DDL_DROP, "sized"), 0);
  // Dropping the size index must bring its counter back to zero, as an index of that mode blocks
  // further creations.
  EXPECT_EQ(w_->wk_cnt[0].wc_sizedel, 0);

  struct {
    const char *what;
    uint32_t thr, amt;
    int code;
  } counts[] = {
      {"amount above half", 1000, 600, ECI_WIDX_E_AMOUNT},
      {"no threshold", 0, 1, ECI_WIDX_E_THRESHOLD},
      {"no amount", 1000, 0, ECI_WIDX_E_AMOUNT},
      {"half", 1000, 500, 0},
  };
  // All rows use the same name. This works because the three refused rows create nothing, which
  // leaves the name free for the last one. With a threshold of 1000, an amount of 600 exceeds half
  // and 500 is just allowed.
  for (auto &c : counts) {
    SCOPED_TRACE(c.what);
    int rc = make_index(w_, "counted", bt_record(ECIIDX_DEL_COUNT, c.thr, c.amt));
    if (c.code == 0) {
      EXPECT_EQ(rc, 0) << eci_error_msg();
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(last_code(), c.code);
    }
  }
  // One, not four: the refused creations must not have been counted.
  EXPECT_EQ(w_->wk_cnt[0].wc_cntdel, 1);
  // The amount of 0 means that the current 500 stays. A threshold of 800 is below the current 1000
  // and also below twice that amount; 3000, tried further down, satisfies both.
  eciwidxcre_t change = bt_record(0, 800, 0);
  EXPECT_EQ(ddl(ECI_WIDX_DDL_AUTODEL, "counted", &change, nullptr, 2), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_THRESHOLD);
  // Option 1 asks for a size change, which does not fit an index that deletes by count.
  EXPECT_EQ(ddl(ECI_WIDX_DDL_AUTODEL, "counted", &change, nullptr, 1), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_MODE);
  change.wr_delthr = 3000;
  ASSERT_EQ(ddl(ECI_WIDX_DDL_AUTODEL, "counted", &change, nullptr, 2), 0) << eci_error_msg();
  ASSERT_EQ(eci_widx_get_info(w_, "counted", &info), 0);
  EXPECT_EQ(info.wi_delthr, 3000);
  EXPECT_EQ(info.wi_delamt, 500) << "an amount below 1 keeps the current one";
  // Checked after two refused changes and one accepted change, so a lock left behind on either
  // path would show here.
  EXPECT_EQ(eci_stm_is_lock(w_->wk_stm, eci_tm_thread_self(), ECI_STM_ASK_DBLOCK_OWN), 0)
      << "the database lock of the change was kept";
}

TEST_F(WidxTest, AWorkspaceHoldsAtMost256Indexes) {
  // One transaction spans all the creations, so the limit has to take account of indexes that are
  // not committed yet. The refused creation must also leave the transaction able to commit the 256
  // before it.
  ASSERT_EQ(eci_wtrn_begin(w_, eci_tm_thread_self(), 1), 0);
  for (int i = 0; i < ECI_WIDX_MAX; i++)
    ASSERT_EQ(make_index(w_, ("i" + std::to_string(i)).c_str()), 0) << i << eci_error_msg();
  EXPECT_EQ(make_index(w_, "one_more"), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_TOOMANY);
  ASSERT_EQ(eci_wtrn_commit(w_, eci_tm_thread_self(), 1), 0) << eci_error_msg();
  EXPECT_EQ(w_->wk_cnt[0].wc_idxcnt, ECI_WIDX_MAX);
  EXPECT_EQ(names().size(), (size_t)ECI_WIDX_MAX);
}

// Each case changes the catalogue in a transaction, rolls back and compares with the state saved
// before the loop. Since nothing may stick, all cases can share one workspace and one saved state.
TEST_F(WidxTest, CatalogueChangesRolledBackLeaveEverythingAsBefore) {
  ASSERT_EQ(make_index(w_, "keep"), 0);
  ASSERT_EQ(make_index(w_, "counted", bt_record(ECIIDX_DEL_COUNT, 100, 10)), 0);
  for (int32_t k = 0; k < 20; k++) ASSERT_EQ(put(w_, "keep", k, (uint64_t)k), 0);
  const eciwkscnt_t before = w_->wk_cnt[0];
  const std::set<std::string> names_before = names();
  eciwidxcre_t kp = bt_record();
  // Differs from the 0 that "keep" has in this parameter, so a change that survived its rollback
  // is visible in the descriptor.
  kp.wr_kparm[0] = 42;
  struct {
    const char *what;
    // Returns 0 when the whole change succeeded. The first case joins two calls with ||, so the
    // write is skipped if the creation fails and a failure of either gives a non-zero result.
    std::function<int()> change;
  } cases[] = {
      {"create and write", [&] { return make_index(w_, "new") || put(w_, "new", 1, 1); }},
      {"drop", [&] { return ddl(ECI_WIDX_DDL_DROP, "keep"); }},
      {"drop the counting one", [&] { return ddl(ECI_WIDX_DDL_DROP, "counted"); }},
      {"empty", [&] { return ddl(ECI_WIDX_DDL_EMPTY, "keep"); }},
      {"rename", [&] { return ddl(ECI_WIDX_DDL_RENAME, "keep", nullptr, "renamed"); }},
      {"kind parameters", [&] { return ddl(ECI_WIDX_DDL_KPARM, "keep", &kp); }},
  };
  int32_t me = eci_tm_thread_self();
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(records(w_, "keep"), 20);  // caches a handle
    ASSERT_EQ(eci_wtrn_begin(w_, me, 1), 0);
    ASSERT_EQ(c.change(), 0) << eci_error_msg();
    ASSERT_EQ(eci_wtrn_rollback(w_, me, 1), 0) << eci_error_msg();
    // Has to come before the next count of records, because that count opens a handle again and
    // would fill the chain.
    for (eciidx_t *h : w_->wk_chain) EXPECT_EQ(h, nullptr) << "a handle outlived the rollback";
    EXPECT_EQ(names(), names_before);
    EXPECT_EQ(memcmp(&w_->wk_cnt[0], &before, sizeof before), 0);
    EXPECT_EQ(records(w_, "keep"), 20);
    eciidxdesc_t d;
    ASSERT_EQ(eci_wibt_search_info(w_, "keep", &d), 0);
    EXPECT_EQ(d.id_kparm[0], 0u);
    EXPECT_EQ(eci_stm_is_lock(w_->wk_stm, me, ECI_STM_ASK_DBLOCK_OWN), 0);
  }
  // Block 2 holds what level 0 holds.
  ASSERT_EQ(eci_wks_close(w_), 0);
  // Reopening replaces the counters in memory, so the comparison that follows is with what was
  // stored on disk.
  w_ = eci_wks_open(pstr("TRAN_SYNC=off;").c_str());
  ASSERT_NE(w_, nullptr);
  EXPECT_EQ(memcmp(&w_->wk_cnt[0], &before, sizeof before), 0);
}

TEST_F(WidxTest, UserListsAreBoundToTheWorkspace) {
  eciidx_t *ls = eci_widx_ls_create_user(w_, nullptr, 8, 4, 4, 1);
  ASSERT_NE(ls, nullptr) << eci_error_msg();
  EXPECT_EQ(ls->ix_wks, w_);
  // The loop variable is 64 bits wide on purpose: the insert receives just its address, and the
  // list was created with a first size argument of 8.
  for (uint64_t id : {5u, 1u, 9u}) EXPECT_EQ(eci_ls_insert(ls, &id), 0) << eci_error_msg();
  ASSERT_NE(eci_ls_list(ls), nullptr);
  EXPECT_EQ(eci_ls_list(ls)->count, 3);
  eci_ls_drop(ls);
  EXPECT_EQ(eci_widx_ls_create_user(nullptr, nullptr, 8, 4, 4, 1), nullptr);
  EXPECT_EQ(last_code(), ECI_WIDX_E_ARG);
}

/* Runs fn while another thread holds the whole-database lock of w. */
void with_database_lock_held_elsewhere(eciwks_t *w, const std::function<void()> &fn) {
  // Two signals order the threads: "taken" tells the caller that the lock attempt is over and how
  // it ended, and "done" keeps the holder waiting until fn has finished. The lock belongs to a
  // thread number, so the holder takes and releases it itself, while fn runs on the calling
  // thread.
  std::promise<bool> taken;
  std::promise<void> done;
  std::thread holder([&] {
    int32_t me = eci_tm_thread_self();
    bool ok = eci_wks_lock(w, me, ECI_WKS_LOCK_DATABASE, 0, nullptr) == 0;
    taken.set_value(ok);
    done.get_future().wait();
    if (ok) eci_wks_unlock(w, me, ECI_WKS_LOCK_DATABASE);
  });
  bool ok = taken.get_future().get();
  EXPECT_TRUE(ok) << eci_error_msg();
  if (ok) fn();
  // Must be reached even when the lock was not obtained, since the holder waits for it in either
  // case and the join would otherwise hang.
  done.set_value();
  holder.join();
}

// An accepted change becomes the starting point of the next row, so the thresholds of the accepted
// rows have to rise: 200 MiB, then 1 GiB, then 2 GiB.
TEST_F(WidxTest, DeletionBySizeChanges) {
  // 100 MiB of 4096-byte blocks is 25600 blocks, 10 MiB 2560.
  eciwidxcre_t size = bt_record(ECIIDX_DEL_SIZE, 100, 10);
  size.wr_thrunit = ECI_WIDX_UNIT_MIB;
  size.wr_amtunit = ECI_WIDX_UNIT_MIB;
  ASSERT_EQ(make_index(w_, "sized", size), 0) << eci_error_msg();
  for (int32_t k = 0; k < 5; k++) ASSERT_EQ(put(w_, "sized", k, (uint64_t)k), 0);
  struct {
    const char *what;
    // Units as the rows use them: 1 is KiB, 2 MiB, 3 GiB and 4 blocks. For example, an amount of
    // 40960 with unit 1 is 40 MiB, or 10240 blocks. A threshold of 200 with unit 2 is 51200
    // blocks, stored as 51189 after the reserve of 11. An amount of 100 MiB is 25600 blocks, which
    // exceeds half of 51189, and 1 KiB does not fill one block.
    uint32_t thr, thrunit, amt, amtunit;
    int opt;
    int code;
    /* On success: the stored blocks and what the information call reports. */
    uint32_t blocks, amt_blocks;
    // The figures come back in the units they were given in. Where the amount was left at 0, the
    // old amount and its old unit are reported, as with 10 and 2 in the first accepted row.
    int32_t thr_out, thrunit_out, amt_out, amtunit_out;
  } cases[] = {
      {"count change of a size index", 200, 2, 0, 0, 2, ECI_WIDX_E_MODE, 0, 0, 0, 0, 0, 0},
      {"no threshold", 0, 2, 0, 0, 1, ECI_WIDX_E_THRESHOLD, 0, 0, 0, 0, 0, 0},
      {"threshold in KiB", 400000, 1, 0, 0, 1, ECI_WIDX_E_THR_UNIT, 0, 0, 0, 0, 0, 0},
      {"threshold in blocks", 50000, 4, 0, 0, 1, ECI_WIDX_E_THR_UNIT, 0, 0, 0, 0, 0, 0},
      {"the same threshold", 100, 2, 0, 0, 1, ECI_WIDX_E_BLOCKS, 0, 0, 0, 0, 0, 0},
      {"a lower threshold", 99, 2, 0, 0, 1, ECI_WIDX_E_BLOCKS, 0, 0, 0, 0, 0, 0},
      {"amount unit above 4", 200, 2, 1, 5, 1, ECI_WIDX_E_AMT_UNIT, 0, 0, 0, 0, 0, 0},
      {"amount above half the new threshold", 200, 2, 100, 2, 1, ECI_WIDX_E_HALF, 0, 0, 0, 0, 0, 0},
      {"amount of less than a block", 200, 2, 1, 1, 1, ECI_WIDX_E_HALF, 0, 0, 0, 0, 0, 0},
      {"higher threshold keeps the amount", 200, 2, 0, 0, 1, 0, 51200 - 11, 2560, 200, 2, 10, 2},
      {"gigabytes, amount in KiB", 1, 3, 40960, 1, 1, 0, 262144 - 11, 10240, 1, 3, 40960, 1},
      {"amount in blocks", 2, 3, 1000, 4, 1, 0, 524288 - 11, 1000, 2, 3, 1000, 4},
  };
  eciidxdesc_t before;
  ASSERT_EQ(eci_wibt_search_info(w_, "sized", &before), 0);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The mode is passed as 0 because the option, not the record, says which kind of deletion is
    // being changed.
    eciwidxcre_t r = bt_record(0, c.thr, c.amt);
    r.wr_thrunit = c.thrunit;
    r.wr_amtunit = c.amtunit;
    int rc = eci_widx_ddl(w_, ECI_WIDX_DDL_AUTODEL, "sized", &r, nullptr, c.opt);
    eciidxdesc_t d;
    ASSERT_EQ(eci_wibt_search_info(w_, "sized", &d), 0);
    if (c.code != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(last_code(), c.code) << eci_error_msg();
      // Compares the whole descriptor, so a refusal that had already stored the threshold before
      // rejecting the amount would be caught.
      EXPECT_EQ(memcmp(&d, &before, sizeof d), 0) << "a refused change altered the index";
      continue;
    }
    ASSERT_EQ(rc, 0) << eci_error_msg();
    EXPECT_EQ(d.id_delthr, c.blocks);
    EXPECT_EQ(d.id_delamt, c.amt_blocks);
    eciwidxinfo_t info;
    ASSERT_EQ(eci_widx_get_info(w_, "sized", &info), 0);
    EXPECT_EQ(info.wi_delmode, ECIIDX_DEL_SIZE);
    EXPECT_EQ(info.wi_delthr, c.thr_out);
    EXPECT_EQ(info.wi_thrunit, c.thrunit_out);
    EXPECT_EQ(info.wi_delamt, c.amt_out);
    EXPECT_EQ(info.wi_amtunit, c.amtunit_out);
    // Moves the reference on, so that a refused row placed after an accepted one is compared with
    // the state it started from.
    before = d;
  }
  EXPECT_EQ(records(w_, "sized"), 5) << "the change touched the records";
  EXPECT_EQ(w_->wk_cnt[0].wc_sizedel, 1);
}

TEST_F(WidxTest, SizeThresholdAboveTheDataFileLimitRaisesTheLimit) {
  ASSERT_EQ(eci_wks_close(w_), 0);
  // Cleared at once, so that an assertion failing before the next open does not make the teardown
  // close the workspace twice.
  w_ = nullptr;
  // A data area limited to 40 MiB: the limit is the threshold at create.
  const std::string limited = pstr("TRAN_SYNC=off;SIZE_DAT=40M;");
  // Removes the database that the setup created, so the new one can be made with the limited data
  // area.
  eci_wks_delete(pstr().c_str());
  w_ = fresh("TRAN_SYNC=off;SIZE_DAT=40M;");
  ASSERT_NE(w_, nullptr);
  ASSERT_EQ(eci_bm_limit(w_->wk_stm->stm_bm, ECI_BM_AREA_DAT), 10240u);
  eciwidxcre_t size = bt_record(ECIIDX_DEL_SIZE, 100, 1);
  size.wr_thrunit = ECI_WIDX_UNIT_MIB;
  size.wr_amtunit = ECI_WIDX_UNIT_MIB;
  ASSERT_EQ(make_index(w_, "sized", size), 0) << eci_error_msg();
  eciidxdesc_t d;
  ASSERT_EQ(eci_wibt_search_info(w_, "sized", &d), 0);
  // 40 MiB is 10240 blocks. The 100 MiB asked for would be 25600, so the limit takes its place and
  // 10229 is stored after the reserve of 11.
  EXPECT_EQ(d.id_delthr, 10240u - 11);
  eciwidxcre_t change = bt_record(0, 200, 0);
  change.wr_thrunit = ECI_WIDX_UNIT_MIB;
  ASSERT_EQ(eci_widx_ddl(w_, ECI_WIDX_DDL_AUTODEL, "sized", &change, nullptr, 1), 0) << eci_error_msg();
  // 200 MiB is 51200 blocks; accepting the change lifts the limit of the data area to the same
  // figure.
  EXPECT_EQ(eci_bm_limit(w_->wk_stm->stm_bm, ECI_BM_AREA_DAT), 51200u);
  ASSERT_EQ(eci_wks_close(w_), 0);
  // The parameter string still says 40M. The raised limit must win over it, or the area would be
  // smaller than the stored threshold of 51189 blocks.
  w_ = eci_wks_open(limited.c_str());
  ASSERT_NE(w_, nullptr) << eci_error_msg();
  EXPECT_EQ(eci_bm_limit(w_->wk_stm->stm_bm, ECI_BM_AREA_DAT), 51200u) << "the raised limit was not kept";
  ASSERT_EQ(eci_wibt_search_info(w_, "sized", &d), 0);
  EXPECT_EQ(d.id_delthr, 51200u - 11);
}

TEST_F(WidxTest, KindParametersChange) {
  eciwidxcre_t r = bt_record(ECIIDX_DEL_COUNT, 100, 10);
  for (int i = 0; i < 8; i++) r.wr_kparm[i] = 100u + (uint32_t)i;
  ASSERT_EQ(make_index(w_, "ix", r), 0);
  for (int32_t k = 0; k < 7; k++) ASSERT_EQ(put(w_, "ix", k, (uint64_t)k), 0);
  eciidxdesc_t before;
  ASSERT_EQ(eci_wibt_search_info(w_, "ix", &before), 0);

  eciwidxcre_t change;
  memset(&change, 0xAB, sizeof change);  // only the kind parameters count
  for (int i = 0; i < 8; i++) change.wr_kparm[i] = 0xF0000000u + (uint32_t)i;
  ASSERT_EQ(eci_widx_ddl(w_, ECI_WIDX_DDL_KPARM, "ix", &change, nullptr, 0), 0) << eci_error_msg();
  eciidxdesc_t d;
  ASSERT_EQ(eci_wibt_search_info(w_, "ix", &d), 0);
  // The expected result is the old descriptor with the eight parameters replaced. Comparing it
  // whole shows that the filler in the other fields of the record reached neither the deletion
  // settings nor the key description.
  eciidxdesc_t expect = before;
  memcpy(expect.id_kparm, change.wr_kparm, sizeof expect.id_kparm);
  EXPECT_EQ(memcmp(&d, &expect, sizeof d), 0) << "more than the kind parameters changed";
  eciwidxinfo_t info;
  ASSERT_EQ(eci_widx_get_info(w_, "ix", &info), 0);
  // The cast compares bit patterns: these values have the top bit set and would be negative as
  // signed 32-bit numbers.
  for (int i = 0; i < 8; i++) EXPECT_EQ((uint32_t)info.wi_kparm[i], 0xF0000000u + (uint32_t)i) << i;
  EXPECT_EQ(records(w_, "ix"), 7);
  EXPECT_EQ(eci_stm_is_lock(w_->wk_stm, eci_tm_thread_self(), ECI_STM_ASK_DBLOCK_OWN), 0);

  struct {
    const char *what;
    const char *name;
    const eciwidxcre_t *rec;
    bool busy;
    int code;
  } refusals[] = {
      {"no record", "ix", nullptr, false, ECI_WIDX_E_ARG},
      {"no such index", "none", &r, false, ECI_WIDX_E_NOTFOUND},
      {"database lock held by another thread", "ix", &r, true, ECI_WKS_E_BUSY},
  };
  // The refused calls pass r, whose parameters are 100 to 107. They differ from the ones now
  // stored, so a change that went through in spite of its error would show in the comparison.
  for (auto &c : refusals) {
    SCOPED_TRACE(c.what);
    auto call = [&] {
      EXPECT_EQ(eci_widx_ddl(w_, ECI_WIDX_DDL_KPARM, c.name, c.rec, nullptr, 0), -1);
      EXPECT_EQ(last_code(), c.code) << eci_error_msg();
    };
    if (c.busy) {
      with_database_lock_held_elsewhere(w_, call);
    } else {
      call();
    }
    ASSERT_EQ(eci_wibt_search_info(w_, "ix", &d), 0);
    EXPECT_EQ(memcmp(&d, &expect, sizeof d), 0);
  }
  // The deletion change takes the same lock.
  eciwidxcre_t count = bt_record(0, 200, 0);
  with_database_lock_held_elsewhere(w_, [&] {
    EXPECT_EQ(eci_widx_ddl(w_, ECI_WIDX_DDL_AUTODEL, "ix", &count, nullptr, 2), -1);
    EXPECT_EQ(last_code(), ECI_WKS_E_BUSY) << eci_error_msg();
  });
  // The same record that was refused as busy is accepted once the other thread has let go, which
  // shows that the lock was the sole obstacle.
  ASSERT_EQ(eci_widx_ddl(w_, ECI_WIDX_DDL_AUTODEL, "ix", &count, nullptr, 2), 0) << eci_error_msg();
}

/* ---- CSV import through a kind that has it ----------------------------- */

/* What the importing kind was handed. */
struct CsvSeen {
  int calls = 0;
  const ecicsv_t *csv = nullptr;
  std::string opts;
};
// A global, because the driver table holds plain function pointers and the import function has no
// way to reach the test object. Each case resets it before its call.
CsvSeen g_csv;
// The table entry found at setup. It does the actual inserts for the replaced import and is what
// gets put back afterwards.
const eciidxdrv_t *g_bt = nullptr;

/* Inserts every row (key, record id) through the B-tree's own insert, and
 * fails afterwards when the options say "fail". */
int csv_into_btree(void *state, ecicsv_t *csv, const void *opts) {
  // Noted before any insert, so that a call which fails later still counts.
  g_csv.calls++;
  g_csv.csv = csv;
  g_csv.opts = opts != nullptr ? (const char *)opts : "";
  for (int32_t row = 0; row < csv->rows; row++) {
    // Cells are stored row by row: with two columns, row 2 has its key in cell 4 and its record id
    // in cell 5.
    int32_t key = atoi(csv->cells[row * csv->cols]);
    uint64_t rid = strtoull(csv->cells[row * csv->cols + 1], nullptr, 10);
    const void *keys[] = {&key, nullptr};
    if (g_bt->insert(state, keys, &rid, 8) != 0) return -1;
  }
  // By this point all rows are in the index, so a failure here leaves the caller real work to
  // undo.
  return g_csv.opts == "fail" ? -1 : 0;
}

// Works on a private copy of the B-tree driver table in which just the CSV import is replaced. The
// index "ix" starts with one record of its own, which is why a failed import must leave 1 and a
// full one 4.
class WidxCsvTest : public WidxTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WidxTest::SetUp());
    g_csv = CsvSeen();
    g_bt = eci_g_idx_fn[ECIIDX_KIND_BT];
    ASSERT_NE(g_bt, nullptr);
    importing_ = *g_bt;
    importing_.csvimpt = csv_into_btree;
    const std::string path = dir_.path() + "/rows.csv";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("100,1\n200,2\n300,3\n", f);
    fclose(f);
    csv_ = eci_csv_get(path.c_str(), 2, 0);
    ASSERT_NE(csv_, nullptr) << eci_error_msg();
    ASSERT_EQ(csv_->rows, 3);
    ASSERT_EQ(make_index(w_, "ix"), 0);
    ASSERT_EQ(put(w_, "ix", 1, 1), 0);
  }
  void TearDown() override {
    // Put back before the base class closes the workspace, so that closing and later tests find
    // the regular table.
    eci_g_idx_fn[ECIIDX_KIND_BT] = g_bt;
    eci_csv_free(csv_);
    WidxTest::TearDown();
  }
  /* Runs the import with the B-tree kind given a CSV import (or not). */
  int import(const char *name, const ecicsv_t *csv, const char *opts, bool kind_imports = true) {
    eci_widx_all_close(w_);  // handles keep the table they opened with
    eci_g_idx_fn[ECIIDX_KIND_BT] = kind_imports ? &importing_ : g_bt;
    int rc = eci_widx_ddl(w_, ECI_WIDX_DDL_CSV, name, csv, opts, 0);
    // Also drops the handles opened during the import, which would otherwise go on using the
    // replaced table after the original is back.
    eci_widx_all_close(w_);
    eci_g_idx_fn[ECIIDX_KIND_BT] = g_bt;
    return rc;
  }
  // Handles opened during an import refer to this copy, so it has to live as long as they do.
  eciidxdrv_t importing_;
  ecicsv_t *csv_ = nullptr;
};

// The failing rows come first and each must leave the single starting record; the accepted import
// is last because it adds rows for good. A code of -1 stands for a failure for which no particular
// error code is checked.
TEST_F(WidxCsvTest, RowsArriveCommittedOrNotAtAll) {
  struct {
    const char *what;
    const char *name;
    bool with_file, kind_imports;
    const char *opts;
    int code;  /* 0: imported */
    int calls;
  } cases[] = {
      {"kind fails half-way", "ix", true, true, "fail", -1, 1},
      {"kind without CSV import", "ix", true, false, "", ECI_IDX_E_UNSUPPORTED, 0},
      {"no such index", "none", true, true, "", ECI_WIDX_E_NOTFOUND, 0},
      {"no file", "ix", false, true, "", ECI_WIDX_E_ARG, 0},
      {"imported", "ix", true, true, "DELIM=,", 0, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_csv = CsvSeen();
    int rc = import(c.name, c.with_file ? csv_ : nullptr, c.opts, c.kind_imports);
    EXPECT_EQ(g_csv.calls, c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(g_csv.csv, csv_);
      EXPECT_EQ(g_csv.opts, c.opts) << "the options did not reach the kind";
    }
    if (c.code == 0) {
      ASSERT_EQ(rc, 0) << eci_error_msg();
      EXPECT_EQ(records(w_, "ix"), 4);
    } else {
      EXPECT_EQ(rc, -1);
      if (c.code > 0) {
        EXPECT_EQ(last_code(), c.code) << eci_error_msg();
      }
      EXPECT_EQ(records(w_, "ix"), 1) << "a failed import left rows behind";
    }
    // Checked for success and failure alike: the transaction an import runs in must be over when
    // the call returns.
    EXPECT_EQ(eci_wtrn_is_tran(w_), 0);
  }
  // Inside the caller's transaction the rows go with its rollback.
  int32_t me = eci_tm_thread_self();
  // Emptied before the transaction begins, so the rollback does not bring the old records back and
  // the counts to expect are 3 and then 0.
  ASSERT_EQ(eci_widx_ddl(w_, ECI_WIDX_DDL_EMPTY, "ix", nullptr, nullptr, 0), 0);
  ASSERT_EQ(eci_wtrn_begin(w_, me, 1), 0);
  ASSERT_EQ(import("ix", csv_, ""), 0) << eci_error_msg();
  EXPECT_EQ(records(w_, "ix"), 3);
  ASSERT_EQ(eci_wtrn_rollback(w_, me, 1), 0);
  EXPECT_EQ(records(w_, "ix"), 0);
}

/* ---- Key size, reset, versions ----------------------------------------- */

TEST_F(WidxTest, KeySizeFollowsTheKeyDataType) {
  struct {
    const char *name;
    // Fixed-size types pass a key size of 0 and take their size from the type. The text type has
    // none of its own and reports the 40 given here.
    uint16_t keytype, keysize;
    int32_t size;
  } cases[] = {
      {"i32", ECIDT_INT32, 0, 4},
      {"i64", ECIDT_INT64, 0, 8},
      {"u8", ECIDT_UINT8, 0, 1},
      {"stamp", ECIDT_TIMESTAMP, 0, 12},
      {"text", ECIDT_VARCHAR, 40, 40},
      {"user1", ECIDT_MAKE(ECIDT_USER, 1), 0, 16},
      {"log3", ECIDT_MAKE(ECIDT_LOG, 3), 0, 16},
  };
  for (auto &c : cases) {
    eciwidxcre_t r = bt_record();
    r.wr_keytype = c.keytype;
    r.wr_keysize = c.keysize;
    ASSERT_EQ(make_index(w_, c.name, r), 0) << c.name << eci_error_msg();
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A value no key can have, so a call that reports success without writing the size is noticed.
    int32_t n = -7;
    ASSERT_EQ(eci_widx_get_key_size(w_, c.name, &n), 0) << eci_error_msg();
    EXPECT_EQ(n, c.size);
  }
  int32_t n = -7;
  struct {
    eciwks_t *w;
    const char *name;
    int32_t *out;
    int code;
  } refusals[] = {
      {w_, "none", &n, ECI_WIDX_E_NOTFOUND},
      {nullptr, "i32", &n, ECI_WIDX_E_ARG},
      {w_, nullptr, &n, ECI_WIDX_E_ARG},
      {w_, "i32", nullptr, ECI_WIDX_E_ARG},
  };
  for (auto &c : refusals) {
    EXPECT_EQ(eci_widx_get_key_size(c.w, c.name, c.out), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  EXPECT_EQ(n, -7) << "a refused call wrote the size";
}

TEST_F(WidxTest, ResetRereadsTheCountersAndClosesEveryHandle) {
  ASSERT_EQ(make_index(w_, "a"), 0);
  ASSERT_EQ(make_index(w_, "b", bt_record(ECIIDX_DEL_COUNT, 100, 10)), 0);
  ASSERT_EQ(put(w_, "a", 1, 1), 0);
  const eciwkscnt_t stored = w_->wk_cnt[0];
  ASSERT_EQ(records(w_, "a"), 1);
  // Opens a second handle besides the one from the count above, so the reset has more than one to
  // close.
  ASSERT_NE(eci_widx_open(w_, "b"), nullptr);
  // What this process holds in memory is stale, as after another
  // process's commit.
  w_->wk_cnt[0].wc_idxcnt = 77;
  w_->wk_cnt[0].wc_nextno = 99;
  w_->wk_cnt[0].wc_cntdel = 0;
  int32_t me = eci_tm_thread_self();
  ASSERT_EQ(eci_wks_lock(w_, me, ECI_WKS_LOCK_SHARED, 0, nullptr), 0);
  // A plain expectation rather than an assertion, so that the shared lock is released even if the
  // reset fails.
  EXPECT_EQ(eci_widx_reset(w_), 0) << eci_error_msg();
  eci_wks_unlock(w_, me, ECI_WKS_LOCK_SHARED);
  EXPECT_EQ(memcmp(&w_->wk_cnt[0], &stored, sizeof stored), 0) << "counters not read from block 2";
  for (eciidx_t *h : w_->wk_chain) EXPECT_EQ(h, nullptr) << "a handle outlived the reset";
  EXPECT_EQ(records(w_, "a"), 1) << "indexes did not reopen from the catalogue";

  // A workspace of zero bytes has no mutex; the reset has to refuse it like a null pointer instead
  // of trying to lock.
  eciwks_t no_mutex;
  memset(&no_mutex, 0, sizeof no_mutex);
  for (eciwks_t *w : {(eciwks_t *)nullptr, &no_mutex}) {
    EXPECT_EQ(eci_widx_reset(w), -1);
    EXPECT_EQ(last_code(), ECI_WIDX_E_ARG);
  }
}

TEST_F(WidxTest, VersionsOfTheLibraryAndOfADataFile) {
  int32_t lib[7];
  // Sets all seven outputs to -1, so one that is left unwritten cannot pass for a version number.
  memset(lib, 0xFF, sizeof lib);
  ASSERT_EQ(eci_winf_get_lib_vers(&lib[0], &lib[1], &lib[2], &lib[3], &lib[4], &lib[5], &lib[6]), 0);
  EXPECT_EQ(std::vector<int32_t>(lib, lib + 7), (std::vector<int32_t>{7, 3, 1, 0, 2, 5, 31}));

  // A second database whose header the test rewrites: the open one keeps
  // its header in memory.
  const std::string other_dir = dir_.path() + "/other";
  ASSERT_EQ(mkdir(other_dir.c_str(), 0700), 0);
  const std::string other = wks_params(other_dir);
  ASSERT_EQ(eci_wks_create(other.c_str()), 0) << eci_error_msg();
  DbFiles files(other_dir);
  struct {
    const char *what;
    const char *pstr;
    int poke[3];  /* header bytes 16 to 18 to write first; -1 leaves them */
    int rc;
    int32_t major, minor, release;
  } cases[] = {
      {"no string", nullptr, {-1, -1, -1}, 0, 7, 3, 1},
      {"empty string", "", {-1, -1, -1}, 0, 7, 3, 1},
      {"open workspace", nullptr, {-1, -1, -1}, 0, 7, 3, 1},
      {"new database", other.c_str(), {-1, -1, -1}, 0, 7, 3, 1},
      {"older data file", other.c_str(), {6, 2, 9}, 0, 6, 2, 9},
      {"changed again", other.c_str(), {6, 3, 0}, 0, 6, 3, 0},
      {"missing database", "PATH=/nonexistent/dir;NAME=none;", {-1, -1, -1}, -1, 0, 0, 0},
  };
  const std::string mine = pstr("TRAN_SYNC=off;");
  // Fills the "open workspace" row, so the index must follow that row if the table is reordered.
  // The string has to outlive the loop because the row keeps just a pointer into it.
  cases[2].pstr = mine.c_str();
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; i++)
      if (c.poke[i] >= 0) {
        // Written bytes stay in the file for later rows, so the new database has to be queried
        // before the rows that alter it. Going from 6.2.9 to 6.3.0 shows that the header is read
        // again on each query.
        ASSERT_TRUE(poke(files.dat(), ECI_BMH_APPVER + i, (uint8_t)c.poke[i]));
      }
    // Without this, an error left by an earlier row could satisfy the check that a failure reports
    // one.
    eci_error_clear_all();
    int32_t v[3] = {-1, -1, -1};
    int rc = eci_winf_get_vers(c.pstr, &v[0], &v[1], &v[2]);
    EXPECT_EQ(rc, c.rc) << eci_error_msg();
    if (rc == 0) {
      EXPECT_EQ(v[0], c.major);
      EXPECT_EQ(v[1], c.minor);
      EXPECT_EQ(v[2], c.release);
    } else {
      EXPECT_NE(last_code(), 0) << "failure without an error";
    }
  }
  // Asking left neither database open elsewhere: the open one still closes
  // cleanly, and the other can be removed.
  EXPECT_EQ(eci_wks_delete(other.c_str()), 0) << eci_error_msg();
  int32_t v = 0;
  // A missing output pointer is refused even with no parameter string, where the answer would be
  // the library's own version.
  EXPECT_EQ(eci_winf_get_vers(nullptr, nullptr, &v, &v), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_ARG);
}

}  // namespace

