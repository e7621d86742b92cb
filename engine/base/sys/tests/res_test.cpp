/*
 * Tests the resource registry's two halves: functions looked up in shared libraries, and global
 * parameters stored by name and kind. The fixture starts and ends the registry around each test,
 * so cached libraries and slots are not meant to carry over. The library tests count or fail
 * allocations with MemdrvProbe to see from outside whether a lookup made a new cache entry. The
 * parameter tests register their own set and release operations and follow ownership through
 * g_released.
 */
#include "eci_res.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "eci_environ.h"
#include "eci_error.h"
#include "memdrv_probe.h"

namespace {

const char kLib[] = CORVANTA_RES_TESTLIB;

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }
// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back, as it
// does from dir_of.
std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

class Res : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eci_res_init(), 0);
    eci_error_clear_all();
  }
  // The table row may point into lib_dir_, so the old pointer goes back here, before the fixture's
  // members are destroyed.
  void TearDown() override {
    eci_res_end();
    eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str = saved_dir_;
  }
  /* Points ECI_DL_LIB_DIR at dir for the rest of the test. */
  void set_lib_dir(const std::string &dir) {
    // The table stores only a pointer, so the text must live in a member that outlasts the call.
    lib_dir_ = dir;
    eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str = lib_dir_.c_str();
  }

 private:
  const char *saved_dir_ = eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str;
  std::string lib_dir_;
};

TEST_F(Res, LibraryIsOpenedOnceAndKeptAfterAMissingSymbol) {
  typedef int (*answer_fn)(void);
  {
    // The inner block ends this probe before the next one starts: probes share one static active
    // pointer, which the destructor sets to null.
    MemdrvProbe probe;
    auto answer = (answer_fn)eci_res_dlfunc(kLib, "res_testlib_answer");
    ASSERT_NE(answer, nullptr) << eci_error_msg();
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(probe.calls(), 1) << "one cache entry for a new library";
  }
  MemdrvProbe probe;
  EXPECT_NE(eci_res_dlfunc(kLib, "res_testlib_twice"), nullptr);
  EXPECT_EQ(eci_res_dlfunc(kLib, "no_such_symbol"), nullptr);
  EXPECT_EQ(eci_error_code(), 18);
  EXPECT_NE(eci_res_dlfunc(kLib, "res_testlib_answer"), nullptr);
  EXPECT_EQ(probe.calls(), 0) << "cached library must be reused";
}

TEST_F(Res, LoadFailuresAreReported) {
  struct Case {
    const char *name;
    const char *path;
    const char *symbol;
    int code;
  } cases[] = {
      {"missing library", "/nonexistent/libnothing.so", "f", 17},
      {"not a library", "/etc/hostname", "f", 17},
      {"no path: would be the main program", nullptr, "f", 17},
      {"empty path", "", "f", 17},
      {"no symbol name", kLib, nullptr, 18},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Four of the cases expect 17, so a code left by the case before could pass for this one's.
    eci_error_clear_all();
    EXPECT_EQ(eci_res_dlfunc(c.path, c.symbol), nullptr);
    EXPECT_EQ(eci_error_code(), c.code);
  }
}

TEST_F(Res, FailedCacheEntryDoesNotKeepTheLibrary) {
  {
    MemdrvProbe probe;
    // Fails the very next malloc, the one the first test counts for a new library's cache entry.
    probe.fail_call(1);
    EXPECT_EQ(eci_res_dlfunc(kLib, "res_testlib_answer"), nullptr);
    EXPECT_EQ(eci_error_code(), 1);
  }
  MemdrvProbe probe;
  EXPECT_NE(eci_res_dlfunc(kLib, "res_testlib_answer"), nullptr);
  EXPECT_EQ(probe.calls(), 1) << "the failed entry must not have been cached";
}

TEST_F(Res, LibraryDirectoryIsPutInFront) {
  std::string lib(kLib);
  set_lib_dir(dir_of(lib));
  EXPECT_NE(eci_res_dlfunc(base_of(lib).c_str(), "res_testlib_answer"), nullptr)
      << eci_error_msg();

  set_lib_dir("/nonexistent");
  eci_error_clear_all();
  // The same base name loaded a moment ago under another directory, so a cache hit on the bare
  // name would wrongly succeed here.
  EXPECT_EQ(eci_res_dlfunc(base_of(lib).c_str(), "res_testlib_answer"), nullptr);
  EXPECT_EQ(eci_error_code(), 17);
  EXPECT_NE(strstr(eci_error_msg(), ("/nonexistent/" + base_of(lib)).c_str()), nullptr);

  /* A cut path would name another library: refuse it instead. */
  set_lib_dir(std::string(500, 'd'));
  eci_error_clear_all();
  EXPECT_EQ(eci_res_dlfunc("libxxxxxxxxxxx.so", "f"), nullptr);
  EXPECT_EQ(eci_error_code(), 17);
}

/* Global parameters: a kind whose set operation keeps the newest value and
 * releases the one it replaces, and a release operation that counts. */
int g_released;
// Runs both from keep_newest on replacement and as the registered release operation, so g_released
// counts both ways a value dies.
void count_release(void *v) {
  ++g_released;
  free(v);
}
// Null is refused before the slot is touched, so an old value survives a failed set. The new value
// must be a different block from the stored one, which is freed first.
int keep_newest(void **slot, void *value) {
  if (value == nullptr) return -1;
  if (*slot != nullptr) count_release(*slot);
  *slot = value;
  return 0;
}
// Heap copy, because count_release hands the value to free.
void *text(const char *s) { return strdup(s); }

TEST_F(Res, GlobalParametersKeepOneSlotPerKind) {
  g_released = 0;
  ASSERT_EQ(eci_res_ini_glpar(0, keep_newest, count_release), 0);
  ASSERT_EQ(eci_res_ini_glpar(1, keep_newest, count_release), 0);

  EXPECT_EQ(eci_res_set_glpar("alpha", 0, text("a0")), 0);
  EXPECT_EQ(eci_res_set_glpar("alpha", 1, text("a1")), 0);
  EXPECT_EQ(eci_res_set_glpar("beta", 0, text("b0")), 0);
  EXPECT_EQ(eci_res_set_glpar("alpha", 0, text("a0 again")), 0);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(eci_res_set_glpar("beta", 1, nullptr), -1) << "set operation's result";

  EXPECT_STREQ((char *)eci_res_search_glpar("alpha", 0), "a0 again");
  EXPECT_STREQ((char *)eci_res_search_glpar("alpha", 1), "a1");
  EXPECT_STREQ((char *)eci_res_search_glpar("beta", 0), "b0");
  EXPECT_EQ(eci_res_search_glpar("beta", 1), nullptr);
  EXPECT_EQ(eci_res_search_glpar("Alpha", 0), nullptr) << "names are exact";
  EXPECT_EQ(eci_res_search_glpar("gamma", 0), nullptr);

  eci_res_end();
  // One release came from replacing "a0"; the end adds "a0 again", "a1" and "b0", making 4. The
  // refused beta slot of kind 1 holds nothing to release.
  EXPECT_EQ(g_released, 4) << "every set slot is released at end";
  // Starts the registry again so that TearDown's eci_res_end has a matching init.
  ASSERT_EQ(eci_res_init(), 0);
  EXPECT_EQ(eci_res_search_glpar("alpha", 0), nullptr);
}

TEST_F(Res, GlobalParameterArgumentErrors) {
  ASSERT_EQ(eci_res_ini_glpar(0, keep_newest, count_release), 0);
  struct Case {
    const char *name;
    const char *param;
    int kind;
    int code;
  } set_cases[] = {
      {"empty name", "", 0, 12301},
      {"no name", nullptr, 0, 12301},
      {"kind above 3", "p", 4, 12301},
      {"negative kind", "p", -1, 12301},
      {"kind without operations", "p", 3, 12302},
  };
  for (const auto &c : set_cases) {
    SCOPED_TRACE(c.name);
    eci_error_clear_all();
    // keep_newest would also return -1 for this null value, so the code checked next is what shows
    // the registry refused the arguments itself. Kind 3 is in range but was never registered,
    // hence its separate code.
    EXPECT_EQ(eci_res_set_glpar(c.param, c.kind, nullptr), -1);
    EXPECT_EQ(eci_error_code(), c.code);
  }
  struct IniCase {
    const char *name;
    int kind;
    eci_glpar_set_t set;
    eci_glpar_release_t release;
  } ini_cases[] = {
      {"kind 4", 4, keep_newest, count_release},
      {"no set operation", 2, nullptr, count_release},
      {"no release operation", 2, keep_newest, nullptr},
  };
  // Each row spoils one argument only; kind 2 is valid, so the missing operation must be the
  // cause.
  for (const auto &c : ini_cases) {
    SCOPED_TRACE(c.name);
    eci_error_clear_all();
    EXPECT_EQ(eci_res_ini_glpar(c.kind, c.set, c.release), -1);
    EXPECT_EQ(eci_error_code(), 12301);
  }
}

}  // namespace
