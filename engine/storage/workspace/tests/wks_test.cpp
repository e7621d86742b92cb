// Workspaces: create, open, check and delete over a table of parameter
// strings; two opens sharing one object; the last close refused while
// another thread still holds a storage lock; memory workspaces filled from
// a storage workspace through DBMAP; the refusals of replication set-up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eci_opndb.h"
#include "wks_test_util.h"

namespace {

using WksLifeTest = WksTest;

// One row of the table. A nonzero create_code ends the row after the refused create, so open,
// close and delete run only for rows with 0.
struct LifeCase {
  const char *what;
  std::string extra;  /* appended to the database's parameter string */
  int create_code;    /* 0: create succeeds */
};

TEST_F(WksLifeTest, CreateOpenCheckDeleteByParameterString) {
  const LifeCase cases[] = {
      {"4 KiB blocks", "", 0},
      {"8 KiB blocks", "BLOCK_SIZE=8192;", 0},
      {"16 KiB blocks with WAL", "BLOCK_SIZE=16384;WAL=on;", 0},
      {"2 KiB blocks", "BLOCK_SIZE=2048;", ECI_WKS_E_BLKSZ},
      {"32 KiB blocks", "BLOCK_SIZE=32768;", ECI_WKS_E_BLKSZ},
  };
  for (const LifeCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Errors of the previous row must go first: the check for a clean error state below and the
    // search for create_code would otherwise see them.
    eci_error_clear_all();
    std::string p = pstr(c.extra);
    EXPECT_EQ(eci_wks_is_exist(p.c_str()), 0);
    EXPECT_EQ(eci_error_code(), 0) << "a missing workspace left an error";
    if (c.create_code != 0) {
      EXPECT_EQ(eci_wks_create(p.c_str()), -1);
      EXPECT_TRUE(code_recorded(c.create_code)) << eci_error_msg();
      EXPECT_EQ(eci_wks_is_exist(p.c_str()), 0) << "a refused create left files";
      continue;
    }
    ASSERT_EQ(eci_wks_create(p.c_str()), 0) << eci_error_msg();
    EXPECT_EQ(eci_wks_create(p.c_str()), -1) << "created over an existing database";
    EXPECT_EQ(eci_wks_is_exist(p.c_str()), 1);
    eciwks_t *w = eci_wks_open(p.c_str());
    ASSERT_NE(w, nullptr) << eci_error_msg();
    const uint8_t *v = w->wk_stm->stm_bm->bm_image + ECI_BMH_APPVER;
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(w->wk_cnt[0].wc_idxcnt, 0);
    // Tried while w is still open; the same call has to succeed once the close below has let go of
    // the files.
    EXPECT_EQ(eci_wks_delete(p.c_str()), -1) << "deleted the files of an open workspace";
    EXPECT_EQ(last_code(), ECI_WKS_E_BUSY);
    // Starts at -1 so that the 0 expected below can only have been written by the call.
    int32_t n = -1;
    EXPECT_EQ(eci_wibt_search_list(w, nullptr, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(eci_wks_close(w), 0);
    EXPECT_EQ(eci_wks_delete(p.c_str()), 0) << eci_error_msg();
    EXPECT_EQ(eci_wks_is_exist(p.c_str()), 0);
  }
}

// An empty string, a null string and a null workspace all give ECI_WKS_E_ARG. The last open has a
// well-formed string but no database behind it, so only its null result is checked.
TEST_F(WksLifeTest, MissingStringsAndWorkspacesAreRefused) {
  EXPECT_EQ(eci_wks_create(""), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_ARG);
  EXPECT_EQ(eci_wks_open(nullptr), nullptr);
  EXPECT_EQ(last_code(), ECI_WKS_E_ARG);
  EXPECT_EQ(eci_wks_close(nullptr), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_ARG);
  EXPECT_EQ(eci_wtrn_is_own_tran(nullptr), -1);
  EXPECT_EQ(eci_wks_open(pstr().c_str()), nullptr) << "opened a database never created";
}

TEST_F(WksLifeTest, TwoOpensShareOneObjectUntilTheLastClose) {
  eciwks_t *a = fresh();
  ASSERT_NE(a, nullptr);
  // The parameter string differs from the first one in its cache size, yet the same object must
  // come back: a differing setting does not make another workspace.
  eciwks_t *b = eci_wks_open(pstr("CACHE_SIZE_DAT=77;").c_str());
  ASSERT_EQ(a, b) << "a second open built a second workspace";
  ASSERT_EQ(make_index(a, "ix"), 0) << eci_error_msg();
  EXPECT_EQ(eci_wks_close(a), 0);
  // Still open for the second user.
  EXPECT_EQ(put(b, "ix", 1, 10), 0) << eci_error_msg();
  EXPECT_EQ(records(b, "ix"), 1);
  // Copied before the close, because b is the last user and its wk_path must not be read once the
  // workspace is released.
  std::string path = b->wk_path;
  EXPECT_EQ(eci_wks_close(b), 0);
  eci_opndb_lock();
  EXPECT_EQ(eci_opndb_search(path.c_str()), nullptr) << "released workspace still registered";
  eci_opndb_unlock();
  // A fresh open has to find the key that was put after the first of the two closes.
  eciwks_t *c = eci_wks_open(pstr().c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(records(c, "ix"), 1);
  EXPECT_EQ(eci_wks_close(c), 0);
}

TEST_F(WksLifeTest, FailedLastCloseKeepsTheWorkspaceRegisteredAndUsable) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(make_index(w, "ix"), 0);
  // Static so that the callback below, a lambda without captures, can reach it; it is set to 0
  // separately because a static is initialised only once per process.
  static int closed;
  closed = 0;
  w->wk_close_cb = [](eciwks_t *) { closed++; };
  // Handshake between the threads: at 1 the reader holds the shared lock, at 2 the test allows it
  // to unlock.
  std::atomic<int> stage{0};
  std::thread reader([&] {
    int32_t me = eci_tm_thread_self();
    ASSERT_EQ(eci_wks_lock(w, me, ECI_WKS_LOCK_SHARED, 1, nullptr), 0);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    eci_wks_unlock(w, me, ECI_WKS_LOCK_SHARED);
    stage = 3;
  });
  while (stage != 1) std::this_thread::yield();
  EXPECT_EQ(eci_wks_close(w), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_BUSY);
  EXPECT_EQ(closed, 0) << "the opener was told of a close that did not happen";
  // Registered again with its one user: another open finds the same object.
  eciwks_t *again = eci_wks_open(pstr().c_str());
  EXPECT_EQ(again, w);
  // Succeeds although the reader still holds its lock, since this is not the last close: the users
  // go from one to two with the open above and back to one here.
  EXPECT_EQ(eci_wks_close(again), 0);
  stage = 2;
  // Waiting for the thread guarantees that the shared lock is gone before the write and the final
  // close, which would otherwise compete with it.
  reader.join();
  EXPECT_EQ(put(w, "ix", 5, 50), 0) << eci_error_msg();
  EXPECT_EQ(eci_wks_close(w), 0) << eci_error_msg();
  EXPECT_EQ(closed, 1);
}

TEST_F(WksLifeTest, MemoryWorkspaceIsCopiedFromItsStorageThroughDbmap) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(make_index(w, "ix"), 0);
  for (int32_t k = 0; k < 50; k++) ASSERT_EQ(put(w, "ix", k, (uint64_t)k), 0);
  ASSERT_EQ(eci_wks_close(w), 0);
  // DBMAP names the storage database by directory and name, the one filled and closed just above.
  std::string mem = "TYPE=MEMORY;NAME=memcopy;DBMAP='" + dir_.path() + "/db';";
  ASSERT_EQ(eci_wks_create(mem.c_str()), 0) << eci_error_msg();
  // Opened without DBMAP: the content was copied at creation and is found by type and name alone,
  // though no handle was open in between.
  eciwks_t *m = eci_wks_open("TYPE=MEMORY;NAME=memcopy;");
  ASSERT_NE(m, nullptr) << eci_error_msg();
  EXPECT_EQ(records(m, "ix"), 50);
  // The copy is a database of its own.
  EXPECT_EQ(put(m, "ix", 100, 100), 0) << eci_error_msg();
  EXPECT_EQ(records(m, "ix"), 51);
  EXPECT_EQ(eci_wks_close(m), 0);
  eciwks_t *s = eci_wks_open(pstr().c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(records(s, "ix"), 50);
  EXPECT_EQ(eci_wks_close(s), 0);
  EXPECT_EQ(eci_wks_delete("TYPE=MEMORY;NAME=memcopy;"), 0) << eci_error_msg();
}

TEST_F(WksLifeTest, ReplicationNeedsADefinitionAChangeLogAndANonStorageType) {
  ecirepdef_t def;
  memset(&def, 0, sizeof def);
  def.rd_name = "kv";
  def.rd_role = ECI_REPDEF_ROLE_0;
  // Each row removes the obstacle of the one before: the second supplies the definition, the third
  // also changes the type from sto to mem, which leaves only the absent change log to refuse the
  // open.
  struct {
    const char *what;
    const char *pstr;
    const ecirepdef_t *def;
    int code;
  } cases[] = {
      {"no definition", "TYPE=MEMORY;NAME=rep;REP=mem;", nullptr, ECI_WKS_E_REP_NODEF},
      {"storage type", "TYPE=MEMORY;NAME=rep;REP=sto;", &def, ECI_WKS_E_REP_TYPE},
      {"no change log installed", "TYPE=MEMORY;NAME=rep;REP=mem;", &def, ECI_IDX_E_UNSUPPORTED},
  };
  // The change log is installed by the interface layer's open; this test
  // sees the workspace without it.
  const eciwloghook_t *saved = eci_g_wlog_hook;
  eci_g_wlog_hook = nullptr;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    eci_error_clear_all();
    EXPECT_EQ(eci_wks_open_int(c.pstr, c.def), nullptr);
    EXPECT_TRUE(code_recorded(c.code)) << eci_error_msg();
  }
  // The hook is global to the process, so later tests need it back. The loop uses EXPECT and not
  // ASSERT, so a failed check cannot return before this line.
  eci_g_wlog_hook = saved;
}

}  // namespace
