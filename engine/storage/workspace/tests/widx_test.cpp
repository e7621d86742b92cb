// The index catalogue: name rules, the rules of automatic deletion at
// create and change, the 256-index limit, and catalogue changes inside a
// transaction that is rolled back, which must leave catalogue, counters,
// block 2 and the handle cache as before.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "eci_cur.h"
#include "eci_rlst.h"
#include "wks_test_util.h"

namespace {

class WidxTest : public WksTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    w_ = fresh("TRAN_SYNC=off;");
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ != nullptr) {
      EXPECT_EQ(eci_wks_close(w_), 0) << eci_error_msg();
    }
    WksTest::TearDown();
  }
  std::set<std::string> names() {
    int32_t n = 0;
    EXPECT_EQ(eci_wibt_search_list(w_, nullptr, &n), 0);
    std::string buf((size_t)(n + 1) * ECIIDX_NAME_SIZE, '\0');
    EXPECT_EQ(eci_wibt_search_list(w_, &buf[0], &n), 0);
    std::set<std::string> out;
    for (const char *p = buf.c_str(); n-- > 0; p += strlen(p) + 1) out.insert(p);
    return out;
  }
  int ddl(int op, const char *name, const eciwidxcre_t *r = nullptr, const char *text = nullptr,
          int opt = 0) {
    return eci_widx_ddl(w_, op, name, r, text, opt);
  }
  eciwks_t *w_ = nullptr;
};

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
  EXPECT_EQ(names(), (std::set<std::string>{"abcdefghijklmnopqrst", "other"}));
  ASSERT_EQ(ddl(ECI_WIDX_DDL_RENAME, "other", nullptr, "third"), 0) << eci_error_msg();
  EXPECT_EQ(names(), (std::set<std::string>{"abcdefghijklmnopqrst", "third"}));
  EXPECT_EQ(put(w_, "third", 1, 1), 0);
  EXPECT_EQ(records(w_, "third"), 1);
  EXPECT_EQ(put(w_, "other", 1, 1), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_NOTFOUND);
}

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
  EXPECT_EQ(d.id_delthr, 25600u - ECI_WIDX_SIZE_RESERVE);
  eciwidxinfo_t info;
  ASSERT_EQ(eci_widx_get_info(w_, "sized", &info), 0);
  EXPECT_EQ(info.wi_delthr, 100);
  EXPECT_EQ(info.wi_delamt, 10);
  EXPECT_EQ(info.wi_type, 0);
  EXPECT_EQ(make_index(w_, "after"), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_SIZE_EXISTS);
  ASSERT_EQ(ddl(ECI_WIDX_DDL_DROP, "sized"), 0);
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
  EXPECT_EQ(w_->wk_cnt[0].wc_cntdel, 1);
  eciwidxcre_t change = bt_record(0, 800, 0);
  EXPECT_EQ(ddl(ECI_WIDX_DDL_AUTODEL, "counted", &change, nullptr, 2), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_THRESHOLD);
  EXPECT_EQ(ddl(ECI_WIDX_DDL_AUTODEL, "counted", &change, nullptr, 1), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_MODE);
  change.wr_delthr = 3000;
  ASSERT_EQ(ddl(ECI_WIDX_DDL_AUTODEL, "counted", &change, nullptr, 2), 0) << eci_error_msg();
  ASSERT_EQ(eci_widx_get_info(w_, "counted", &info), 0);
  EXPECT_EQ(info.wi_delthr, 3000);
  EXPECT_EQ(info.wi_delamt, 500) << "an amount below 1 keeps the current one";
  EXPECT_EQ(eci_stm_is_lock(w_->wk_stm, eci_tm_thread_self(), ECI_STM_ASK_DBLOCK_OWN), 0)
      << "the database lock of the change was kept";
}

TEST_F(WidxTest, AWorkspaceHoldsAtMost256Indexes) {
  ASSERT_EQ(eci_wtrn_begin(w_, eci_tm_thread_self(), 1), 0);
  for (int i = 0; i < ECI_WIDX_MAX; i++)
    ASSERT_EQ(make_index(w_, ("i" + std::to_string(i)).c_str()), 0) << i << eci_error_msg();
  EXPECT_EQ(make_index(w_, "one_more"), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_TOOMANY);
  ASSERT_EQ(eci_wtrn_commit(w_, eci_tm_thread_self(), 1), 0) << eci_error_msg();
  EXPECT_EQ(w_->wk_cnt[0].wc_idxcnt, ECI_WIDX_MAX);
  EXPECT_EQ(names().size(), (size_t)ECI_WIDX_MAX);
}

TEST_F(WidxTest, CatalogueChangesRolledBackLeaveEverythingAsBefore) {
  ASSERT_EQ(make_index(w_, "keep"), 0);
  ASSERT_EQ(make_index(w_, "counted", bt_record(ECIIDX_DEL_COUNT, 100, 10)), 0);
  for (int32_t k = 0; k < 20; k++) ASSERT_EQ(put(w_, "keep", k, (uint64_t)k), 0);
  const eciwkscnt_t before = w_->wk_cnt[0];
  const std::set<std::string> names_before = names();
  eciwidxcre_t kp = bt_record();
  kp.wr_kparm[0] = 42;
  struct {
    const char *what;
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
  w_ = eci_wks_open(pstr("TRAN_SYNC=off;").c_str());
  ASSERT_NE(w_, nullptr);
  EXPECT_EQ(memcmp(&w_->wk_cnt[0], &before, sizeof before), 0);
}

TEST_F(WidxTest, UserListsAreBoundToTheWorkspace) {
  eciidx_t *ls = eci_widx_ls_create_user(w_, nullptr, 8, 4, 4, 1);
  ASSERT_NE(ls, nullptr) << eci_error_msg();
  EXPECT_EQ(ls->ix_wks, w_);
  for (uint64_t id : {5u, 1u, 9u}) EXPECT_EQ(eci_ls_insert(ls, &id), 0) << eci_error_msg();
  ASSERT_NE(eci_ls_list(ls), nullptr);
  EXPECT_EQ(eci_ls_list(ls)->count, 3);
  eci_ls_drop(ls);
  EXPECT_EQ(eci_widx_ls_create_user(nullptr, nullptr, 8, 4, 4, 1), nullptr);
  EXPECT_EQ(last_code(), ECI_WIDX_E_ARG);
}

}  // namespace
