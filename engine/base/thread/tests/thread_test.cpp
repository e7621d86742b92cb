// Engine threads (start, join, end-waits, liveness), condition variables,
// mutexes, events and eci_rand.
#include "eci_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <vector>

#include "eci_mem.h"
#include "memdrv_probe.h"
#include "sync_test_util.h"
#include "thread_int.h"

namespace {

using synctest::clear_errors;
using synctest::eventually;
using synctest::Stopwatch;

void *quick_body(void *) { return nullptr; }

/* Set by a key destructor of the test's own at the end of the thread that
 * armed it. Its key is made after the thread library's, so it runs after
 * the library's destructor in each round: once it is set, the thread has
 * freed its record and calls the memory driver no more. A test that made a
 * detached thread waits for it before the next test switches the driver
 * (and the wait is an acquire the thread sanitizer sees). */
struct ExitNotice {
  std::atomic<bool> done{false};
  // Makes the key on the test's own thread, before the thread that will arm the notice is started.
  ExitNotice() { key(); }
  // Must be called by the thread being watched, since the value is per thread. The pointer is not
  // null, which matters because a key destructor is skipped for null values.
  void arm() { pthread_setspecific(key(), this); }
  static pthread_key_t key() {
    // A static local is initialised once, even if several threads arrive together, so all notices
    // share one key.
    static const pthread_key_t made = [] {
      // This thread is run to its end first so that the library's key exists before
      // pthread_key_create below; the order of the two keys is what the notice relies on.
      ecithread_t *first = eci_thread_create(quick_body, nullptr, 0); /* makes the library's key */
      eci_thread_joins(&first, 1);
      eci_thread_dispose(first);
      pthread_key_t k;
      // The destructor receives the armed notice as its value, so the notice must still exist when
      // the thread ends. Tests wait for done or join before it goes out of scope.
      pthread_key_create(&k, [](void *v) { static_cast<ExitNotice *>(v)->done.store(true); });
      return k;
    }();
    return made;
  }
};

/* A thread body that runs until the test opens its gate. */
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  ExitNotice exit;
  bool use_exit = false; /* end through eci_thread_exit instead of returning */
};

void *gated_body(void *arg) {
  auto *g = static_cast<Gate *>(arg);
  g->exit.arm();
  // Set after arming, so a test that has seen started knows that the notice will fire.
  g->started = true;
  while (!g->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set before the exit call, because nothing after that call is expected to run. It shows that
  // the body got through its gate rather than being stopped inside it.
  g->finished = true;
  if (g->use_exit) eci_thread_exit(nullptr);
  return nullptr;
}

/* Counts releases through the memory driver while alive. */
class FreeCounter {
 public:
  // The forwarding pointer and the zeroed count are in place before the hook is installed, as
  // another thread may release memory the moment it is. The state is static because mem_free is a
  // plain function pointer with no room for an object, so one counter may be alive at a time.
  FreeCounter() : saved_(eci_g_memdrv.mem_free) {
    saved_free_ = saved_;
    frees_ = 0;
    eci_g_memdrv.mem_free = &FreeCounter::counting_free;
  }
  // Puts the driver back but leaves saved_free_ as it is, so a release already inside
  // counting_free still has a valid function to forward to.
  ~FreeCounter() { eci_g_memdrv.mem_free = saved_; }
  int frees() const { return frees_.load(); }

 private:
  /* The release it forwards to is read before the count goes up: the test
   * waits for the count and may then start another counter. */
  static void counting_free(void *p) {
    void (*release)(void *) = saved_free_;
    // Releasing null frees nothing, so it is passed on but not counted.
    if (p != nullptr) ++frees_;
    release(p);
  }
  static inline std::atomic<int> frees_{0};
  static inline void (*saved_free_)(void *) = nullptr;
  void (*saved_)(void *);
};

struct LifeCase {
  const char *name;
  int detached;
  bool use_exit;
};

class ThreadLife : public ::testing::TestWithParam<LifeCase> {};

TEST_P(ThreadLife, AliveUntilItsBodyEndsThenJoinable) {
  const LifeCase &c = GetParam();
  Gate gate;
  gate.use_exit = c.use_exit;
  ecithread_t *t = eci_thread_create(gated_body, &gate, c.detached);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return gate.started.load(); }));

  EXPECT_EQ(eci_thread_is_alive(t), 1);
  Stopwatch sw;
  // The answer is 1 while the thread still runs when the time is up, and 0 once it has ended.
  EXPECT_EQ(eci_thread_wait_alive(t, 20), 1);
  EXPECT_GE(sw.ms(), 19);

  gate.open = true;
  EXPECT_EQ(eci_thread_wait_alive(t, 2000), 0);
  EXPECT_EQ(eci_thread_is_alive(t), 0);
  EXPECT_TRUE(gate.finished);
  /* Liveness stays answerable long after the thread is gone. */
  EXPECT_EQ(eci_thread_wait_alive(t, 0), 0);
  // A detached thread cannot be joined; eci_thread_joins would answer -1 for it.
  if (!c.detached) { EXPECT_EQ(eci_thread_joins(&t, 1), 0); }
  eci_thread_dispose(t);
  // The gate lives on this stack, and a thread reported as ended may still be running its key
  // destructors, so the test must not return before the notice fires.
  EXPECT_TRUE(eventually([&] { return gate.exit.done.load(); }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadLife,
                         ::testing::Values(LifeCase{"joinable", 0, false}, LifeCase{"detached", 1, false},
                                           LifeCase{"joinable_exit", 0, true}, LifeCase{"detached_exit", 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Thread, DisposeWhileRunningLeavesTheRecordToTheThread) {
  Gate gate;
  ecithread_t *t = eci_thread_create(gated_body, &gate, 1);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return gate.started.load(); }));
  // Installed once the body is running, so releases made during creation are not counted.
  FreeCounter counter;
  // The handle and the running thread share the record, and the one that lets go last frees it.
  // Here that is the thread, so the count goes from 0 to 1 only after the gate opens.
  eci_thread_dispose(t);
  EXPECT_EQ(counter.frees(), 0) << "the running thread still holds the record";
  gate.open = true;
  EXPECT_TRUE(eventually([&] { return counter.frees() == 1; })) << "the thread frees it when it ends";
  /* Still inside the counting release: the counter must outlive it. */
  EXPECT_TRUE(eventually([&] { return gate.exit.done.load(); }));
}

TEST(Thread, TerminateNeverStopsAThreadThatOutlivesTheWait) {
  Gate gate;
  ecithread_t *t = eci_thread_create(gated_body, &gate, 0);
  ASSERT_NE(t, nullptr);
  Stopwatch sw;
  // The gate is still closed, so the wait runs its full 30 ms and the call returns with the thread
  // alive.
  eci_thread_terminate(t, 30);
  EXPECT_GE(sw.ms(), 29);
  EXPECT_EQ(eci_thread_is_alive(t), 1);
  gate.open = true;
  sw = Stopwatch();
  eci_thread_terminate(t, 5000);
  EXPECT_LT(sw.ms(), 1000) << "returns as soon as the thread ends, not after its 5 s";
  EXPECT_EQ(eci_thread_is_alive(t), 0);
  // Terminating waits for the end but does not join, so a joinable thread still has to be joined
  // before its handle is disposed.
  EXPECT_EQ(eci_thread_joins(&t, 1), 0);
  eci_thread_dispose(t);
}

/* Arms the notice it is given, and ends. */
void *noted_body(void *arg) {
  static_cast<ExitNotice *>(arg)->arm();
  return nullptr;
}

TEST(Thread, JoinsStopsAtTheFirstHandleThatCannotBeJoined) {
  struct Case {
    const char *name;
    int make; /* 0 null, 1 detached, 2 joined before */
  } cases[] = {{"null", 0}, {"detached", 1}, {"already_joined", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    // Declared inside the loop, so the detached thread of this round must be done with it before
    // the round ends; the wait at the bottom sees to that.
    ExitNotice detached;
    ecithread_t *bad = nullptr;
    if (c.make == 1) bad = eci_thread_create(noted_body, &detached, 1);
    if (c.make == 2) {
      bad = eci_thread_create(quick_body, nullptr, 0);
      // Joined but not disposed: the handle stays valid, and the second join must be refused from
      // what the record says.
      ASSERT_EQ(eci_thread_joins(&bad, 1), 0);
    }
    ecithread_t *first = eci_thread_create(quick_body, nullptr, 0);
    ecithread_t *last = eci_thread_create(quick_body, nullptr, 0);
    ecithread_t *list[] = {first, bad, last};
    // The handles are taken in order: first is joined, bad fails the call, and last is never
    // reached. A caller that gets -1 still has to join the rest.
    EXPECT_EQ(eci_thread_joins(list, 3), -1);
    EXPECT_EQ(eci_error_last_code(), 502);
    EXPECT_EQ(eci_thread_joins(&first, 1), -1) << "the first was joined";
    EXPECT_EQ(eci_thread_joins(&last, 1), 0) << "the one after the failure was not";
    eci_thread_dispose(first);
    // In the null case this passes a null pointer, which dispose accepts.
    eci_thread_dispose(bad);
    eci_thread_dispose(last);
    if (c.make == 1) {
      EXPECT_TRUE(eventually([&] { return detached.done.load(); }));
    }
  }
}

TEST(Thread, NullHandles) {
  clear_errors();
  // Null is an error here (-1), distinct from ended (0) and still alive (1), whereas
  // eci_thread_is_alive simply answers 0 for it.
  EXPECT_EQ(eci_thread_wait_alive(nullptr, 10), -1);
  EXPECT_EQ(eci_error_last_code(), 10441);
  EXPECT_EQ(eci_thread_is_alive(nullptr), 0);
  // With a count of 0 the list is not looked at, so a null list is fine.
  EXPECT_EQ(eci_thread_joins(nullptr, 0), 0);
  eci_thread_terminate(nullptr, 10);
  eci_thread_dispose(nullptr);
}

TEST(Thread, IdsCompareByThread) {
  pthread_t other{};
  // The join comes before other is read. A system may give the id of a joined thread to a new one,
  // but never to the calling thread, which is still alive, so the comparison below holds.
  std::thread([&] { other = eci_thread_id(); }).join();
  EXPECT_EQ(eci_thread_equal_tid(eci_thread_id(), eci_thread_id()), 1);
  EXPECT_EQ(eci_thread_equal_tid(eci_thread_id(), other), 0);
}

TEST(Thread, ConstructorsWithoutMemoryReturnNullAndRecordIt) {
  struct Case {
    const char *name;
    std::function<bool()> create_is_null;
  } cases[] = {
      {"thread", [] { return eci_thread_create(quick_body, nullptr, 0) == nullptr; }},
      {"cond", [] { return eci_thread_cond_create() == nullptr; }},
      {"mutex", [] { return eci_mutex_create() == nullptr; }},
      {"event", [] { return eci_event_create() == nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    MemdrvProbe probe;
    // Fails the first driver call the constructor makes. The probe belongs to one round, so the
    // next case starts with its own.
    probe.fail_call(1);
    EXPECT_TRUE(c.create_is_null());
    EXPECT_EQ(eci_error_last_code(), 1);
  }
}

/* ---- condition variables and mutexes ---------------------------------- */

TEST(ThreadCond, RealTimeDeadlineCarriesMicrosecondsIntoSeconds) {
  // The values sit around the carry: at half past a second, 1999 ms adds 1 s and 999 ms, and .5 +
  // .999 carries one more second, leaving .499. The last is the largest 32-bit value, about 49.7
  // days, which would overflow 32-bit arithmetic once scaled to microseconds.
  for (uint32_t ms : {0u, 1u, 999u, 1000u, 1999u, 4294967295u}) {
    SCOPED_TRACE(ms);
    struct timeval before;
    gettimeofday(&before, nullptr);
    struct timespec d = eci_thread_deadline(CLOCK_REALTIME, ms);
    EXPECT_GE(d.tv_nsec, 0);
    // A timed wait refuses a timespec whose nanoseconds reach a full second, so a missed carry
    // would turn the wait into an error.
    EXPECT_LT(d.tv_nsec, 1000000000L);
    long double got = d.tv_sec + d.tv_nsec / 1e9L;
    long double want = before.tv_sec + before.tv_usec / 1e6L + ms / 1000.0L;
    // The tolerance covers the time between the two clock readings. The difference is taken in
    // long double before it is narrowed.
    EXPECT_NEAR(static_cast<double>(got - want), 0.0, 0.05);
  }
}

TEST(ThreadCond, TimedWaitAnswersWakeUpOrTimeOut) {
  ecicond_t *cond = eci_thread_cond_create();
  ecimutex_t *mutex = eci_mutex_create();
  ASSERT_NE(cond, nullptr);
  ASSERT_NE(mutex, nullptr);

  ASSERT_EQ(eci_mutex_lock(mutex), 0);
  Stopwatch sw;
  EXPECT_EQ(eci_thread_cond_timedwait(cond, mutex, 20), 1);
  EXPECT_GE(sw.ms(), 19);

  bool flag = false; /* guarded by mutex */
  // The test still holds the mutex, so the waker cannot set the flag or signal until the wait
  // below has released it. The signal therefore cannot come too early and be lost.
  std::thread waker([&] {
    eci_mutex_lock(mutex);
    flag = true;
    eci_thread_cond_signal(cond);
    eci_mutex_unlock(mutex);
  });
  // A wake-up may come without a signal, so 0 alone does not end the loop; the flag does, or a
  // non-zero result.
  int rc = 0;
  while (!flag && rc == 0) rc = eci_thread_cond_timedwait(cond, mutex, 2000);
  EXPECT_EQ(rc, 0);
  // The wait returns with the mutex held again, whether it was woken or timed out, so one unlock
  // matches the one lock above.
  EXPECT_EQ(eci_mutex_unlock(mutex), 0);
  waker.join();

  eci_thread_cond_destroy(cond);
  eci_mutex_dispose(mutex);
}

TEST(ThreadCond, NullArgumentsAreRefusedWithTheirCodes) {
  ecicond_t *cond = eci_thread_cond_create();
  ecimutex_t *mutex = eci_mutex_create();
  struct Case {
    const char *name;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"wait_null_cond", [&] { return eci_thread_cond_wait(nullptr, mutex); }, 10441},
      {"wait_null_mutex", [&] { return eci_thread_cond_wait(cond, nullptr); }, 10441},
      {"timedwait_null_mutex", [&] { return eci_thread_cond_timedwait(cond, nullptr, 5); }, 10441},
      {"signal_null", [] { return eci_thread_cond_signal(nullptr); }, 505},
      {"broadcast_null", [] { return eci_thread_cond_broadcast(nullptr); }, 506},
      {"lock_null", [] { return eci_mutex_lock(nullptr); }, 10401},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(eci_error_last_code(), c.code);
  }
  // Unlocking null is accepted as a success, although locking null is an error.
  EXPECT_EQ(eci_mutex_unlock(nullptr), 0);
  eci_thread_cond_destroy(nullptr);
  eci_mutex_dispose(nullptr);
  eci_thread_cond_destroy(cond);
  eci_mutex_dispose(mutex);
}

/* ---- events ----------------------------------------------------------- */

TEST(Event, WaitAnswersFromTheFlagAndItsDeadline) {
  struct Case {
    const char *name;
    bool set;
    uint32_t ms;
    int want;
    long min_ms; /* the call must take at least this long */
    long max_ms; /* and at most this long */
  } cases[] = {
      {"set_no_wait", true, 0, 0, 0, 500},
      {"unset_no_wait", false, 0, 1, 0, 500},
      {"set_with_time", true, 5000, 0, 0, 1000}, /* not the 5 s to its deadline */
      {"unset_times_out", false, 20, 1, 19, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ecievent_t *e = eci_event_create();
    ASSERT_NE(e, nullptr);
    if (c.set) eci_event_set(e);
    Stopwatch sw;
    EXPECT_EQ(eci_event_wait(e, c.ms), c.want);
    EXPECT_GE(sw.ms(), c.min_ms);
    EXPECT_LE(sw.ms(), c.max_ms);
    eci_event_dispose(e);
  }
}

TEST(Event, StaysSetAcrossWaitsUntilReset) {
  ecievent_t *e = eci_event_create();
  ASSERT_NE(e, nullptr);
  eci_event_set(e);
  // Waiting does not consume the flag: three waits in a row succeed, and it takes a reset to make
  // the next one time out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(eci_event_wait(e, 0), 0);
  eci_event_reset(e);
  EXPECT_EQ(eci_event_wait(e, 0), 1);
  eci_event_dispose(e);
}

TEST(Event, OneSetReleasesEveryWaiter) {
  ecievent_t *e = eci_event_create();
  ASSERT_NE(e, nullptr);
  constexpr int kWaiters = 3;
  // Counts threads that are about to wait, not ones already asleep, hence the short sleep further
  // down. A thread that is later still finds the flag set and returns 0.
  std::atomic<int> entered{0};
  // Plain ints are enough: each thread writes its own slot, and the joins come before the reads.
  int results[kWaiters];
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      ++entered;
      results[i] = eci_event_wait(e, 5000);
    });
  }
  ASSERT_TRUE(eventually([&] { return entered == kWaiters; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); /* let them sleep on the condition */
  Stopwatch sw;
  eci_event_set(e);
  for (auto &w : waiters) w.join();
  EXPECT_LT(sw.ms(), 2000) << "no waiter may sleep on to its deadline";
  for (int r : results) EXPECT_EQ(r, 0);
  eci_event_dispose(e);
}

TEST(Event, NullEvent) {
  clear_errors();
  EXPECT_EQ(eci_event_wait(nullptr, 0), -1);
  EXPECT_EQ(eci_error_last_code(), 10411);
  eci_event_set(nullptr);
  eci_event_reset(nullptr);
  eci_event_dispose(nullptr);
}

/* ---- random numbers --------------------------------------------------- */

TEST(Rand, StaysInItsRangeAndVaries) {
  int first = eci_rand();
  bool varied = false;
  for (int i = 0; i < 10000; ++i) {
    int r = eci_rand();
    ASSERT_GE(r, 0);
    // The upper bound is one below the largest 32-bit int, so that largest value itself must not
    // come out.
    ASSERT_LE(r, 2147483646);
    varied = varied || r != first;
  }
  EXPECT_TRUE(varied);
}

}  // namespace
