// The search kinds through the workspace interface: each kind's searches,
// argument checks of its search functions, and, over one table of kinds,
// what survives a reopen and a dump export and import, what a rollback
// leaves, and that an insert failing part-way leaves the index as before.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "egi.h"
#include "eci_widx.h"
#include "eci_zt.h"
#include "memdrv_probe.h"
#include "wks_test_util.h"

namespace {

egiidxdef_t def_of(uint16_t type, uint16_t ridsize, uint16_t keytype, uint16_t keysize = 0,
                   uint16_t v1 = 0, uint16_t v2 = 0) {
  egiidxdef_t d;
  memset(&d, 0, sizeof d);
  d.type = type;
  d.ridsize = ridsize;
  d.keytype = keytype;
  d.keysize = keysize;
  d.value1 = v1;
  d.value2 = v2;
  return d;
}

/* Every record a cursor delivers, each as "key|id" text made by key_of
 * and the record id read as a 32-bit number; "fail" when it fails. */
std::vector<std::string> records_of(ecicur_t *c, const std::function<std::string(ecicur_t *)> &key_of) {
  std::vector<std::string> out;
  if (c == nullptr || egi_exe_cur(c) != 0) {
    egi_cls_cur(c);
    return {"fail"};
  }
  int r;
  while ((r = egi_mov_cur(c, ECI_CUR_NEXT)) == 1) {
    const void *ref = nullptr;
    int32_t len = 0;
    if (egi_get_dat(c, &ref, &len) != 0 || len < 4) return {"fail"};
    uint32_t id;
    memcpy(&id, ref, 4);
    out.push_back(key_of(c) + "|" + std::to_string(id));
  }
  if (r < 0) out.push_back("fail");
  egi_cls_cur(c);
  return out;
}

std::string point_key(ecicur_t *c) {
  uint32_t xy[2] = {0, 0};
  if (egi_get_key(c, xy, sizeof xy) != 0) return "?";
  return std::to_string(xy[0]) + "," + std::to_string(xy[1]);
}

class EgiSearchTest : public WksTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    ASSERT_EQ(egi_cre_wks(pstr().c_str()), 0) << eci_error_msg();
    w_ = egi_opn_wks(pstr().c_str());
    ASSERT_NE(w_, nullptr) << eci_error_msg();
  }
  void TearDown() override {
    if (w_ != nullptr) egi_cls_wks(w_);
    WksTest::TearDown();
  }
  void reopen() {
    ASSERT_EQ(egi_cls_wks(w_), 0) << eci_error_msg();
    w_ = egi_opn_wks(pstr().c_str());
    ASSERT_NE(w_, nullptr) << eci_error_msg();
  }
  std::string copy() const {
    return "PATH=" + dir_.path() + ";NAME=copy;BLOCK_SIZE=4096;TRAN_SYNC=off;";
  }
  std::string dump() const { return dir_.path() + "/ws.dump"; }
  eciwks_t *w_ = nullptr;
};

/* ---- Z-order ---------------------------------------------------------------- */

int put_point(eciwks_t *w, const char *name, uint32_t x, uint32_t y, uint32_t id) {
  const uint32_t p[2] = {x, y};
  const void *keys[] = {p, nullptr};
  return egi_ins_dat(w, name, keys, &id, 4);
}

std::vector<std::string> zt_search(eciwks_t *w, const char *name, std::vector<uint32_t> a,
                                   std::vector<uint32_t> b) {
  auto v = records_of(egi_pre_ztc(w, name, a.data(), b.empty() ? nullptr : b.data()), point_key);
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(EgiSearchTest, ZorderPointAndRectangleSearches) {
  egiidxdef_t d = def_of(EGI_IDX_ZT, 4, ECIDT_U32PAIR);
  ASSERT_EQ(egi_cre_idx(w_, "zt", &d), 0) << eci_error_msg();
  const uint32_t pts[][3] = {{15, 15, 1}, {25, 15, 2}, {10, 10, 3}, {20, 20, 4}, {15, 15, 5}, {9, 20, 6}};
  for (auto &p : pts) ASSERT_EQ(put_point(w_, "zt", p[0], p[1], p[2]), 0) << eci_error_msg();
  struct Case {
    std::vector<uint32_t> a, b;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{15, 15}, {}, {"15,15|1", "15,15|5"}},
      {{25, 15}, {}, {"25,15|2"}},
      {{11, 11}, {}, {}},
      {{10, 10}, {20, 20}, {"10,10|3", "15,15|1", "15,15|5", "20,20|4"}},
      {{0, 0}, {100, 100}, {"10,10|3", "15,15|1", "15,15|5", "20,20|4", "25,15|2", "9,20|6"}},
      {{16, 0}, {30, 15}, {"25,15|2"}},
      {{20, 20}, {10, 10}, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zt_search(w_, "zt", c.a, c.b), c.want) << c.a[0] << "," << c.a[1];

  /* Argument checks of the search. */
  const uint32_t p[2] = {1, 1};
  EXPECT_EQ(egi_pre_ztc(w_, "zt", nullptr, p), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  EXPECT_EQ(egi_pre_ztc(nullptr, "zt", p, nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_ARG);
  egiidxdef_t bt = def_of(EGI_IDX_BT, 4, ECIDT_INT32);
  ASSERT_EQ(egi_cre_idx(w_, "bt", &bt), 0);
  EXPECT_EQ(egi_pre_ztc(w_, "bt", p, nullptr), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_KIND);
  /* A Z-order index refuses the B-tree searches. */
  const void *keys[] = {p, nullptr};
  EXPECT_EQ(egi_pre_btc(w_, "zt", ECI_CUR_OP_EQ, keys), nullptr);
  EXPECT_EQ(egi_get_err(), EGI_E_KIND);
  /* Key type other than 14. */
  egiidxdef_t wrong = def_of(EGI_IDX_ZT, 4, ECIDT_UINT64);
  EXPECT_EQ(egi_cre_idx(w_, "zt2", &wrong), -1);
  EXPECT_EQ(egi_get_err(), ECI_BT_E_KEYTYPE);
}

/* ---- Every kind through one table --------------------------------------------- */

/* One index kind as the table below drives it: its definition, a fill of a
 * few records, one record more, and a snapshot of everything a user can
 * read back (searches and their results as text). */
struct KindCase {
  const char *name;
  egiidxdef_t def;
  std::function<int(eciwks_t *, const char *)> fill;
  std::function<int(eciwks_t *, const char *)> one_more;
  std::function<std::string(eciwks_t *, const char *)> snapshot;
};

std::string join(const std::vector<std::string> &v) {
  std::ostringstream o;
  for (const auto &s : v) o << s << ";";
  return o.str();
}

std::vector<KindCase> kind_cases() {
  std::vector<KindCase> cases;
  cases.push_back(KindCase{
      "zorder", def_of(EGI_IDX_ZT, 4, ECIDT_U32PAIR),
      [](eciwks_t *w, const char *n) {
        for (uint32_t i = 0; i < 300; i++)
          if (put_point(w, n, (i * 37) % 101, (i * 53) % 97, i) != 0) return -1;
        return 0;
      },
      [](eciwks_t *w, const char *n) { return put_point(w, n, 50, 50, 999); },
      [](eciwks_t *w, const char *n) {
        return join(zt_search(w, n, {0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu})) + "/" +
               join(zt_search(w, n, {20, 30}, {60, 70})) + "/" + join(zt_search(w, n, {50, 50}, {}));
      }});
  return cases;
}

TEST_F(EgiSearchTest, EveryKindSurvivesAReopenAndADump) {
  for (const KindCase &k : kind_cases()) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(egi_cre_idx(w_, k.name, &k.def), 0) << eci_error_msg();
    ASSERT_EQ(k.fill(w_, k.name), 0) << eci_error_msg();
    const std::string before = k.snapshot(w_, k.name);
    EXPECT_EQ(before.find("fail"), std::string::npos) << before;
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(k.snapshot(w_, k.name), before) << "after a reopen";

    const char *only[] = {k.name, nullptr};
    ASSERT_EQ(egi_exp_dmp(pstr().c_str(), only, dump().c_str()), 0) << eci_error_msg();
    ASSERT_EQ(egi_imp_dmp(copy().c_str(), dump().c_str()), 0) << eci_error_msg();
    eciwks_t *c = egi_opn_wks(copy().c_str());
    ASSERT_NE(c, nullptr) << eci_error_msg();
    EXPECT_EQ(k.snapshot(c, k.name), before) << "after a dump export and import";
    ASSERT_EQ(egi_cls_wks(c), 0);
    ASSERT_EQ(egi_del_wks(copy().c_str()), 0) << eci_error_msg();
  }
}

TEST_F(EgiSearchTest, EveryKindRollsBackAndAFailedInsertLeavesItAsBefore) {
  for (const KindCase &k : kind_cases()) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(egi_cre_idx(w_, k.name, &k.def), 0) << eci_error_msg();
    ASSERT_EQ(k.fill(w_, k.name), 0) << eci_error_msg();
    const std::string before = k.snapshot(w_, k.name);

    ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
    ASSERT_EQ(k.one_more(w_, k.name), 0) << eci_error_msg();
    EXPECT_NE(k.snapshot(w_, k.name), before) << "the transaction sees its own insert";
    ASSERT_EQ(egi_rlb_trn(w_), 0) << eci_error_msg();
    EXPECT_EQ(k.snapshot(w_, k.name), before) << "after a rollback";

    /* The k-th allocation of the insert fails, for every k until the
     * insert goes through: each failure is undone by the automatic
     * transaction around it. */
    int k_fail = 1;
    for (; k_fail < 2000; k_fail++) {
      int rc;
      {
        MemdrvProbe mem;
        mem.fail_call(k_fail);
        rc = k.one_more(w_, k.name);
      }
      if (rc == 0) break;
      ASSERT_EQ(k.snapshot(w_, k.name), before) << "after failing allocation " << k_fail;
    }
    EXPECT_LT(k_fail, 2000);
    EXPECT_NE(k.snapshot(w_, k.name), before);
  }
}

}  // namespace
