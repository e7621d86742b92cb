// The open-database registry: one object per key with a count of users,
// its limits and errors, and keys built from differently spelled paths.
#include <gtest/gtest.h>

#include <string>

#include "eci_blk.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_opndb.h"
#include "eci_wkspar.h"
#include "scratch_dir.h"

namespace {

// Gives each test a freshly started registry. TearDown ignores the result of the end, since a test
// may have ended the registry itself or left entries in it, and then clears any error from that.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eci_opndb_init(), 0);
    eci_error_clear_all();
  }
  void TearDown() override {
    eci_opndb_end();
    eci_error_clear_all();
  }
  int a_ = 0, b_ = 0;
};

TEST_F(Registry, SameKeySameObjectCountedPerUser) {
  std::string key = "/data/ws.dat";
  eci_opndb_lock();
  EXPECT_EQ(eci_opndb_search(key.c_str()), nullptr);
  EXPECT_EQ(eci_error_code(), 0) << "not found is not an error";
  ASSERT_EQ(eci_opndb_set(key.c_str(), &a_), 0);
  std::string again = "/data/ws.dat";  // another buffer, same text
  // A successful search adds a user, just as the set did. The count goes 1 after the set, 2 here,
  // 1 after the first unset, 2 with the next search, then 1 and 0. The failed search for the other
  // spelling adds nobody.
  EXPECT_EQ(eci_opndb_search(again.c_str()), &a_);
  EXPECT_EQ(eci_opndb_search("/data/WS.dat"), nullptr) << "keys are case-sensitive";

  EXPECT_EQ(eci_opndb_unset(&a_), 1) << "one user remains";
  EXPECT_EQ(eci_opndb_search(key.c_str()), &a_);
  EXPECT_EQ(eci_opndb_unset(&a_), 1);
  EXPECT_EQ(eci_opndb_unset(&a_), 0);
  EXPECT_EQ(eci_opndb_search(key.c_str()), nullptr);
  EXPECT_EQ(eci_opndb_unset(&a_), 0) << "no longer registered";
  eci_opndb_unlock();
  EXPECT_EQ(eci_opndb_end(), 0);
}

TEST_F(Registry, FullTableAndFreedEntries) {
  // Each key keeps its own unchanged buffer while its entry is in use, so the test does not depend
  // on whether the registry copies the text.
  static char keys[ECI_OPNDB_MAX + 1][16];
  static int objs[ECI_OPNDB_MAX + 1];
  for (int i = 0; i < ECI_OPNDB_MAX; ++i) {
    snprintf(keys[i], sizeof keys[i], "k%d", i);
    ASSERT_EQ(eci_opndb_set(keys[i], &objs[i]), 0) << i;
  }
  snprintf(keys[ECI_OPNDB_MAX], sizeof keys[0], "extra");
  EXPECT_EQ(eci_opndb_set(keys[ECI_OPNDB_MAX], &objs[ECI_OPNDB_MAX]), -1);
  EXPECT_EQ(eci_error_code(), ECI_OPNDB_E_FULL);
  EXPECT_EQ(eci_opndb_unset(&objs[7]), 0);
  EXPECT_EQ(eci_opndb_set(keys[ECI_OPNDB_MAX], &objs[ECI_OPNDB_MAX]), 0) << "freed entry reused";
  EXPECT_EQ(eci_opndb_search("extra"), &objs[ECI_OPNDB_MAX]);
  // Unset returns the users that remain, so the loop repeats until 0. The extra object needs two
  // rounds because the search above added a user; the object at index 7 is already gone and gives
  // 0 at once.
  for (int i = 0; i <= ECI_OPNDB_MAX; ++i) {
    while (eci_opndb_unset(&objs[i]) > 0) {
    }
  }
}

TEST_F(Registry, MissingArguments) {
  // The calls report failure differently, a null pointer for search and -1 for the others, so each
  // row reduces its own to a bool.
  struct {
    const char *what;
    bool (*fails)(void *);
  } cases[] = {
      {"search without key", [](void *) { return eci_opndb_search(nullptr) == nullptr; }},
      {"set without key", [](void *o) { return eci_opndb_set(nullptr, o) == -1; }},
      {"set without object", [](void *) { return eci_opndb_set("k", nullptr) == -1; }},
      {"unset without object", [](void *) { return eci_opndb_unset(nullptr) == -1; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    eci_error_clear_all();
    EXPECT_TRUE(c.fails(&a_));
    EXPECT_EQ(eci_error_code(), ECI_OPNDB_E_ARG);
  }
}

TEST_F(Registry, EndWithOpenDatabasesReportsThemAndStartClearsTheTable) {
  ASSERT_EQ(eci_opndb_set("k", &a_), 0);
  // The end reports the open entry with -1 but still takes the registry down, so a new start is
  // needed before it can be used again.
  EXPECT_EQ(eci_opndb_end(), -1);
  EXPECT_EQ(eci_error_code(), ECI_OPNDB_E_OPEN);
  eci_opndb_lock();  // no mutex now: does nothing
  eci_opndb_unlock();
  ASSERT_EQ(eci_opndb_init(), 0);
  EXPECT_EQ(eci_opndb_search("k"), nullptr);
  EXPECT_EQ(eci_opndb_end(), 0);
  // Leaves a running registry for TearDown to end.
  ASSERT_EQ(eci_opndb_init(), 0);
}

// The workspaces' key is the resolved path of the data file, so two
// spellings of one database find the same object.
TEST_F(Registry, DifferentSpellingsOfOnePathShareTheObject) {
  ScratchDir dir;
  ASSERT_TRUE(dir.mkdir("db"));
  ASSERT_TRUE(dir.put("db/ws.dat"));
  // One string gives directory and name separately, the other puts a path with dot segments into
  // the name. Both must resolve to the same file in db.
  std::string spellings[] = {"PATH=" + dir.path() + "/db;NAME=ws;",
                             "NAME=" + dir.path() + "/db/../db/./ws;"};
  char *keys[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    eciwkspar_t *par = eci_par_create(spellings[i].c_str(), ECI_PAR_UTYPE_EGI);
    ASSERT_NE(par, nullptr);
    // The key must stay valid after the parameters are destroyed on the next line. It belongs to
    // the caller, who frees it through the memory driver at the end of the test.
    keys[i] = eci_bm_int_create_fullpath(par);
    eci_par_destroy(par);
    ASSERT_NE(keys[i], nullptr) << spellings[i];
  }
  EXPECT_STREQ(keys[0], keys[1]);
  eci_opndb_lock();
  ASSERT_EQ(eci_opndb_set(keys[0], &a_), 0);
  // Finding the object through the second key counts as a second user, so two unsets are needed:
  // the first returns 1 and the second 0.
  EXPECT_EQ(eci_opndb_search(keys[1]), &a_);
  EXPECT_EQ(eci_opndb_unset(&a_), 1);
  EXPECT_EQ(eci_opndb_unset(&a_), 0);
  eci_opndb_unlock();
  for (char *k : keys) eci_g_memdrv.mem_free(k);
}

}  // namespace
