/*
 * Test helpers of workspaces: a started engine and a scratch directory,
 * parameter strings of the database "db" there, B-tree indexes made through
 * the catalogue, writes through the workspace, and an index's record count
 * as the calling thread sees it.
 */
#ifndef CORVANTA_TESTS_WKS_TEST_UTIL_H
#define CORVANTA_TESTS_WKS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "eci_bt.h"
#include "eci_wks.h"
#include "error_test_util.h"
#include "stm_test_util.h"

/* Short lock and begin waits, so that busy answers come quickly. */
inline std::string wks_params(const std::string &dir, const std::string &extra = "") {
  return db_params(dir, "LOCK_RETRY=3;LOCK_SLEEP=5;BEGIN_RETRY=3;BEGIN_SLEEP=5;" + extra);
}

/* The creation record of a unique B-tree index with int32 keys and 8-byte
 * record ids. */
inline eciwidxcre_t bt_record(uint16_t delmode = 0, uint32_t thr = 0, uint32_t amt = 0) {
  eciwidxcre_t r;
  memset(&r, 0, sizeof r);
  r.wr_kind = ECIIDX_KIND_BT;
  r.wr_worda = 1;
  r.wr_split = 80;
  r.wr_ridsize = 8;
  r.wr_keytype = ECIDT_INT32;
  r.wr_rlkind = 1;
  r.wr_delmode = delmode;
  r.wr_delthr = thr;
  r.wr_delamt = amt;
  return r;
}

inline int make_index(eciwks_t *w, const char *name, const eciwidxcre_t &r = bt_record()) {
  return eci_widx_ddl(w, ECI_WIDX_DDL_CREATE, name, &r, nullptr, 0);
}

inline int put(eciwks_t *w, const char *name, int32_t key, uint64_t rid) {
  const void *keys[] = {&key, nullptr};
  return eci_widx_insert_ext(w, name, keys, &rid, 8, 0);
}

/* Keys of the index at level, counted through a cursor over all keys;
 * -1 when they cannot be read. The caller holds the lock it needs. */
inline int64_t count_keys(eciwks_t *w, const char *name, int level) {
  int64_t n = -1;
  eciidx_t *idx = eci_widx_open_int(w, eci_tm_thread_self(), name);
  eciidxcur_t *cur = idx == nullptr ? nullptr : eci_idx_cur_prepare(idx, level);
  if (cur != nullptr && eci_idx_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr, nullptr) == 0 &&
      eci_idx_cur_setdir(cur, 0) == 0) {
    int f;
    for (n = 0; (f = eci_idx_cur_fetch(cur)) == 1;) n++;
    if (f < 0) n = -1;
  }
  eci_idx_cur_close(cur);
  return n;
}

/* Keys of the index as this thread sees it (its own transaction's level,
 * or what is committed, then under the shared lock); -1 when it cannot be
 * read. */
inline int64_t records(eciwks_t *w, const char *name) {
  int32_t me = eci_tm_thread_self();
  int level = eci_wtrn_level(w, me);
  bool lock = level == 0;
  if (lock && eci_wks_lock(w, me, ECI_WKS_LOCK_SHARED, 1, nullptr) != 0) return -1;
  int64_t n = count_keys(w, name, level);
  if (lock) eci_wks_unlock(w, me, ECI_WKS_LOCK_SHARED);
  return n;
}

/* A scratch directory and a started engine. */
class WksTest : public StmTest {
 protected:
  std::string pstr(const std::string &extra = "") const { return wks_params(dir_.path(), extra); }
  /* Creates and opens the database of pstr(extra). */
  eciwks_t *fresh(const std::string &extra = "") {
    EXPECT_EQ(eci_wks_create(pstr(extra).c_str()), 0) << eci_error_msg();
    eciwks_t *w = eci_wks_open(pstr(extra).c_str());
    EXPECT_NE(w, nullptr) << eci_error_msg();
    return w;
  }
};

#endif /* CORVANTA_TESTS_WKS_TEST_UTIL_H */
