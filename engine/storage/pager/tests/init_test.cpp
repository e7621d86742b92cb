// Engine start and end: once per process without a count, a failed start
// that leaves nothing behind, and an end that reports databases still open.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <string>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_init.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_opndb.h"
#include "scratch_dir.h"

namespace {

/* Counts the blocks handed out through the memory driver and not yet given
 * back while it is in scope. */
class HeldBlocks {
 public:
  // The replacement functions are captureless lambdas so that they convert to plain function
  // pointers. They therefore can't see this object, and the real driver and the count live in
  // static members. Two of these objects must not overlap, because the inner one would reset the
  // count and make s_saved point at the outer wrappers.
  HeldBlocks() : saved_(eci_g_memdrv) {
    held_ = 0;
    eci_g_memdrv.mem_malloc = [](uint64_t n) {
      void *p = s_saved.mem_malloc(n);
      if (p != nullptr) ++held_;
      return p;
    };
    eci_g_memdrv.mem_free = [](void *p) {
      if (p != nullptr) --held_;
      s_saved.mem_free(p);
    };
    eci_g_memdrv.mem_realloc = [](void *p, uint64_t n) {
      // A block that is resized, moved or not, is still one block, so the count rises only when
      // realloc starts from null and succeeds.
      void *q = s_saved.mem_realloc(p, n);
      if (p == nullptr && q != nullptr) ++held_;
      return q;
    };
    s_saved = saved_;
  }
  // Puts the whole driver back, including any member that changed while the object was in scope.
  ~HeldBlocks() { eci_g_memdrv = saved_; }
  HeldBlocks(const HeldBlocks &) = delete;
  HeldBlocks &operator=(const HeldBlocks &) = delete;
  int held() const { return held_; }

 private:
  static inline ecimemdrv_t s_saved;
  static inline int held_ = 0;
  ecimemdrv_t saved_;
};

struct HookCalls {
  static inline int inits = 0, terms = 0;
  static inline bool fail = false;
  // This hook answers 1 for success and 0 for failure, unlike eci_init, which answers 0 and -1.
  // The code 10 set here is the one the failed start must hand on to its caller.
  static int cs_init() {
    ++inits;
    if (fail) {
      eci_error_set(nullptr, 0, 10, 0, "network layer refused.", nullptr, 0);
      return 0;
    }
    return 1;
  }
  static void cs_term() { ++terms; }
};

class EngineStart : public ScratchTest<> {
 protected:
  // Any engine still running is ended before the counting hook goes in, so that its end is not
  // counted in terms. The errors are cleared last, so each test starts with no error from this
  // preparation.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
    eci_end();
    saved_hook_ = eci_g_cshook;
    eci_g_cshook = {HookCalls::cs_init, HookCalls::cs_term};
    HookCalls::inits = HookCalls::terms = 0;
    HookCalls::fail = false;
    eci_error_clear_all();
  }
  // The engine ends while the test's hook is still installed, so a start and its end use the same
  // pair of functions. Only then does the saved hook come back.
  void TearDown() override {
    eci_end();
    eci_g_cshook = saved_hook_;
    ScratchTest::TearDown();
  }
  static int lock_retry() { return eci_g_envtbl[ECIENV_LOCK_RETRY].value.num; }

  ecicshook_t saved_hook_{};
};

TEST_F(EngineStart, OnceWithoutACount) {
  EXPECT_EQ(eci_is_init(), 0);
  EXPECT_EQ(eci_end(), 0) << "ending an engine never started";
  ASSERT_EQ(eci_init("ECI_LOCK_RETRY=7;", 0), 0);
  EXPECT_EQ(eci_is_init(), 1);
  // The repeated start succeeds but does no work: the retry value stays 7 and cs_init is not
  // called again.
  EXPECT_EQ(eci_init("ECI_LOCK_RETRY=9;", 0), 0);
  EXPECT_EQ(lock_retry(), 7) << "a second start reads nothing";
  EXPECT_EQ(HookCalls::inits, 1);

  EXPECT_EQ(eci_end(), 0);
  EXPECT_EQ(eci_is_init(), 0) << "one end ends it, however many starts";
  EXPECT_EQ(HookCalls::terms, 1);
  EXPECT_EQ(eci_end(), 0);
  EXPECT_EQ(HookCalls::terms, 1);

  ASSERT_EQ(eci_init("ECI_LOCK_RETRY=9;", 0), 0);
  EXPECT_EQ(lock_retry(), 9) << "a new start reads its own string";
}

TEST_F(EngineStart, FailedStartLeavesNothingStarted) {
  std::string log = dir_ / "engine";
  // Each row makes a different layer refuse. Only the first row sets the retry value to 4321, so
  // finding that number afterwards would mean that a failed start had kept its settings.
  struct {
    const char *what;
    std::string init;
    bool cs_fails;
    int code;
  } cases[] = {
      {"memory limit cannot be reserved", "ECI_MEM_LIMIT_SIZE=4096;ECI_LOCK_RETRY=4321;", false,
       ECI_INIT_E_MEMORY},
      {"engine log refused", "ECI_LOG_FILE=" + dir_.path() + "/;", false, ECI_LOG_E_PATH},
      {"client/server layer refused", "ECI_LOG_FILE=" + log + ";", true, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    HookCalls::fail = c.cs_fails;
    eci_error_clear_all();
    {
      // The inner scope covers the start alone. The count is read before the wrappers go, and the
      // checks below run on the restored driver.
      HeldBlocks blocks;
      EXPECT_EQ(eci_init(c.init.c_str(), 0), -1);
      EXPECT_EQ(blocks.held(), 0) << "every layer started was ended again";
    }
    EXPECT_EQ(eci_error_code(), c.code);
    EXPECT_EQ(eci_is_init(), 0);
    EXPECT_EQ(eci_log_initialized(), 0);
    ecimemstat_t st;
    eci_g_memdrv.mem_stat(&st);
    EXPECT_EQ(st.mode, 0) << "the system allocator is back";
    EXPECT_NE(lock_retry(), 4321);
    // A cs_init that failed must not be paired with a cs_term, and neither must one that was never
    // reached.
    EXPECT_EQ(HookCalls::terms, 0);
  }

  // The same process can start normally after three failures. With a limit of 8 instead of 4096
  // the reservation succeeds, mem_stat reports mode 1, and the end brings it back to 0.
  HookCalls::fail = false;
  ASSERT_EQ(eci_init(("ECI_MEM_LIMIT_SIZE=8;ECI_LOCK_RETRY=5;ECI_LOG_FILE=" + log + ";").c_str(), 0), 0);
  EXPECT_EQ(lock_retry(), 5);
  EXPECT_EQ(eci_log_initialized(), 1);
  ecimemstat_t st;
  eci_g_memdrv.mem_stat(&st);
  EXPECT_EQ(st.mode, 1);
  EXPECT_EQ(eci_end(), 0);
  eci_g_memdrv.mem_stat(&st);
  EXPECT_EQ(st.mode, 0);
  EXPECT_EQ(eci_log_initialized(), 0);
}

TEST_F(EngineStart, WithoutALimitFreedBlocksStayWithTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers put their own allocator in the system library's place:
  // mallinfo2() then reports zeros and says nothing about this setting.
  GTEST_SKIP() << "measures the system allocator, which the sanitizer replaces";
#endif
  ASSERT_EQ(eci_init("", 0), 0);
  // This is 8 * 1048576 = 8388608 bytes, far above glibc's default threshold of 128 KiB for giving
  // a block its own mapping. Without the engine's setting, hblkhd would grow by at least that
  // much.
  constexpr size_t kSize = 8u << 20;
  const struct mallinfo2 before = mallinfo2();
  void *p = eci_g_memdrv.mem_malloc(kSize);
  ASSERT_NE(p, nullptr);
  memset(p, 1, kSize);
  EXPECT_EQ(mallinfo2().hblkhd, before.hblkhd) << "mapped on its own";
  eci_g_memdrv.mem_free(p);
  // fordblks counts free bytes that the allocator still holds. If the free had trimmed the heap,
  // the 8 MiB would be missing here.
  EXPECT_GE(mallinfo2().fordblks, kSize) << "handed back to the kernel";
  EXPECT_EQ(eci_end(), 0);
}

TEST_F(EngineStart, EndWithADatabaseStillOpen) {
  ASSERT_EQ(eci_init("", 0), 0);
  // The registry is given just the address, so any object that outlives the test body will do.
  static int workspace;
  eci_opndb_lock();
  ASSERT_EQ(eci_opndb_set("/data/ws.dat", &workspace), 0);
  eci_opndb_unlock();

  // The result -1 is a report and not a refusal: the engine is down afterwards and cs_term has
  // run, so the caller must not try to end it again.
  EXPECT_EQ(eci_end(), -1);
  EXPECT_EQ(eci_error_code(), ECI_OPNDB_E_OPEN);
  EXPECT_EQ(eci_is_init(), 0) << "ended all the same";
  EXPECT_EQ(HookCalls::terms, 1);

  ASSERT_EQ(eci_init("", 0), 0);
  EXPECT_EQ(eci_opndb_search("/data/ws.dat"), nullptr) << "a new start begins with no database";
  EXPECT_EQ(eci_end(), 0);
}

TEST_F(EngineStart, WithoutClientServerLayer) {
  // Both the start and the end have to test the hook for null before calling it. TearDown restores
  // the real pair.
  eci_g_cshook = {nullptr, nullptr};
  ASSERT_EQ(eci_init("", 0), 0);
  EXPECT_EQ(eci_end(), 0);
}

}  // namespace
