// Bounded queues: ring growth against a model, result codes of the try,
// timed and waiting forms, wake-ups and termination with waiters inside,
// element failures, and producers and consumers under contention.
#include "eci_queue.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memdrv_probe.h"
#include "sync_test_util.h"

namespace {

using synctest::clear_errors;
using synctest::eventually;
using synctest::Stopwatch;

/* Elements are ints in heap cells; the table counts what it makes and can
 * be told to fail. */
struct Elems {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> freed{0};
  static inline std::atomic<int> fail_alloc{0}; /* the n-th alloc from now fails */
  static inline std::atomic<bool> fail_copy{false};

  // The counters are static and outlive a fixture object, so SetUp clears them; otherwise one
  // test's counts or a pending failure would carry into the next.
  static void reset() {
    made = 0;
    freed = 0;
    fail_alloc = 0;
    fail_copy = false;
  }
  static void *alloc(void *) {
    // The counter goes down just while it is positive, so a failure fires once and then switches
    // itself off: set to 2, the next call succeeds (2 to 1) and the one after it returns null (1
    // to 0). A failed call does not count in made, so made and freed still balance.
    if (fail_alloc > 0 && --fail_alloc == 0) return nullptr;
    ++made;
    return new int(0);
  }
  static void free(void *e) {
    ++freed;
    delete static_cast<int *>(e);
  }
  static int copy(void *dst, void *src) {
    // Unlike fail_alloc, this flag stays on until a test clears it. It fails before writing, so
    // the destination keeps its old value, and it covers copies into the queue as well as copies
    // out.
    if (fail_copy) return 1;
    *static_cast<int *>(dst) = *static_cast<int *>(src);
    return 0;
  }
};

const eciqueuefn_t kIntFns = {Elems::alloc, Elems::free, Elems::copy};

class Queue : public ::testing::Test {
 protected:
  void SetUp() override { Elems::reset(); }
  void TearDown() override {
    // A test that terminates the queue itself sets q_ to null so that this does not do it again.
    // The counts are compared after termination because the queue holds element objects until
    // then.
    if (q_ != nullptr) { EXPECT_EQ(eci_queue_term(q_), 0); }
    EXPECT_EQ(Elems::made.load(), Elems::freed.load()) << "every element object is released at the end";
  }
  // A failed ASSERT leaves just this helper, not the test that called it.
  void make(uint16_t capacity, uint16_t initial, uint16_t step) {
    ASSERT_EQ(eci_queue_create(&q_, &kIntFns, "test", capacity, initial, step), 0);
  }
  int trypush(int v) { return eci_queue_trypush(q_, &v, nullptr); }
  /* The popped value, or the non-zero result negated minus 100. */
  int trypop() {
    int v = -1;
    int rc = eci_queue_trypop(q_, &v);
    // The tests push values from zero up, so a result code cannot be mistaken for an element: 3 on
    // an empty queue becomes -103, and -1 becomes -99.
    return rc == 0 ? v : -100 - rc;
  }
  // The field comes by reference so that it is read under the lock. Passed by value, it would be
  // read by the caller before the lock is taken.
  int locked_read(const uint16_t &field) {
    eci_mutex_lock(q_->mutex);
    int v = field;
    eci_mutex_unlock(q_->mutex);
    return v;
  }

  eciqueue_t *q_ = nullptr;
};

/* ---- ring growth against a model ---------------------------------------- */

struct Shape {
  uint16_t capacity, initial, step;
};

class QueueShape : public Queue, public ::testing::WithParamInterface<Shape> {};

TEST_P(QueueShape, FillsToCapacityInPushOrder) {
  const Shape s = GetParam();
  make(s.capacity, s.initial, s.step);
  for (int i = 0; i < s.capacity; ++i) ASSERT_EQ(trypush(i), 0) << "push " << i;
  EXPECT_EQ(trypush(99), 3);
  // The ring has to end exactly at the capacity even where the steps do not land on it: from 3 in
  // steps of 4 it would go 3, 7, 11, so the last step is cut to reach 10.
  EXPECT_EQ(q_->ring, s.capacity);
  for (int i = 0; i < s.capacity; ++i) ASSERT_EQ(trypop(), i);
  EXPECT_EQ(trypop(), -103);
  EXPECT_EQ(q_->high_water, s.capacity);
}

TEST_P(QueueShape, RandomTryOperationsMatchAFifo) {
  const Shape s = GetParam();
  make(s.capacity, s.initial, s.step);
  std::deque<int> model;
  // The seed comes from the shape alone, so a failing run repeats exactly: 10, 2, 1 gives 1310 +
  // 14 + 1 = 1325.
  std::mt19937 rng(s.capacity * 131 + s.initial * 7 + s.step);
  int next = 0;
  for (int op = 0; op < 3000; ++op) {
    /* Lean towards pushes early so the ring wraps before it grows. */
    bool push = rng() % 100 < (op < 1500 ? 60u : 40u);
    if (push) {
      int rc = trypush(next);
      if (model.size() == s.capacity) {
        ASSERT_EQ(rc, 3) << "op " << op;
      } else {
        ASSERT_EQ(rc, 0) << "op " << op;
        model.push_back(next);
      }
      // The number is used up even when the push was refused, so a refused value that turned up
      // later would not match the model.
      ++next;
    } else {
      int got = trypop();
      if (model.empty()) {
        ASSERT_EQ(got, -103) << "op " << op;
      } else {
        ASSERT_EQ(got, model.front()) << "op " << op;
        model.pop_front();
      }
    }
    ASSERT_EQ(q_->count, model.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, QueueShape,
                         ::testing::Values(Shape{10, 2, 1}, Shape{10, 3, 4}, Shape{7, 7, 1}, Shape{9, 1, 3},
                                           Shape{16, 4, 5}, Shape{1, 1, 1},
                                           Shape{6, 0, 0} /* no slots, no step: one slot, step one */),
                         [](const auto &info) {
                           // Test names may hold letters, digits and underscores, so the shape is
                           // spelled out, as in cap10_init2_step1.
                           const Shape &s = info.param;
                           return "cap" + std::to_string(s.capacity) + "_init" + std::to_string(s.initial) +
                                  "_step" + std::to_string(s.step);
                         });

/* ---- result codes ------------------------------------------------------- */

TEST(QueueNull, EveryPushAndPopAnswersTerminated) {
  int v = 0;
  // A null queue gives the same 1 that a waiter gets from a terminated queue, so callers need one
  // check for both. Terminating null is a success.
  EXPECT_EQ(eci_queue_trypush(nullptr, &v, nullptr), 1);
  EXPECT_EQ(eci_queue_trypop(nullptr, &v), 1);
  EXPECT_EQ(eci_queue_push(nullptr, &v, nullptr), 1);
  EXPECT_EQ(eci_queue_pop(nullptr, &v), 1);
  EXPECT_EQ(eci_queue_push_timedwait(nullptr, &v, nullptr, 5), 1);
  EXPECT_EQ(eci_queue_pop_timedwait(nullptr, &v, 5), 1);
  EXPECT_EQ(eci_queue_term(nullptr), 0);
}

TEST_F(Queue, TimedWaitsRunOut) {
  struct Case {
    const char *name;
    bool fill; /* full queue for a push, empty for a pop */
  } cases[] = {{"pop_on_empty", false}, {"push_on_full", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make(2, 2, 1);
    int v = 7;
    Stopwatch sw;
    if (c.fill) {
      ASSERT_EQ(trypush(1), 0);
      ASSERT_EQ(trypush(2), 0);
      EXPECT_EQ(eci_queue_push_timedwait(q_, &v, nullptr, 20), 4);
    } else {
      EXPECT_EQ(eci_queue_pop_timedwait(q_, &v, 20), 4);
    }
    EXPECT_GE(sw.ms(), 19);
    // Both counters are summed because one of them is zero throughout in either case. A waiter
    // that timed out but stayed counted would show here as 1.
    EXPECT_EQ(locked_read(q_->wait_push) + locked_read(q_->wait_pop), 0) << "the waiter counted itself out";
    ASSERT_EQ(eci_queue_term(q_), 0);
    // The next round creates a new queue in q_, and after the last round TearDown must find null.
    q_ = nullptr;
  }
}

TEST_F(Queue, TimedPopTakesAnElementPushedWhileItWaits) {
  make(4, 1, 1);
  std::thread producer([&] {
    // The push is held back until the pop is counted as waiting; pushed earlier, the element would
    // be taken without a wait and the wake-up would go untested.
    eventually([&] { return locked_read(q_->wait_pop) == 1; });
    int v = 42;
    eci_queue_trypush(q_, &v, nullptr);
  });
  int got = 0;
  EXPECT_EQ(eci_queue_pop_timedwait(q_, &got, 2000), 0);
  EXPECT_EQ(got, 42);
  producer.join();
}

/* One waiter of each kind, woken by interrupt or by termination. */
struct WakeCase {
  const char *name;
  bool pusher; /* waits on a full queue; else a popper on an empty one */
  bool terminate;
  int want;
};

class QueueWake : public Queue, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(QueueWake, WaitersWakeWithoutAnElement) {
  const WakeCase c = GetParam();
  make(1, 1, 1);
  // One element fills the capacity of 1, so the pushers block. Poppers block on the queue as it
  // was made.
  if (c.pusher) { ASSERT_EQ(trypush(1), 0); }
  constexpr int kWaiters = 3;
  std::atomic<int> results[kWaiters];
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // No result code has this value, so a waiter that never stored its result is noticed.
    results[i] = -9;
    waiters.emplace_back([&, i] {
      int v = 5;
      results[i] = c.pusher ? eci_queue_push(q_, &v, nullptr) : eci_queue_pop(q_, &v);
    });
  }
  const uint16_t &waiting = c.pusher ? q_->wait_push : q_->wait_pop;
  // The wake-up must find all three inside. It also guarantees that the threads have read q_
  // before the terminating case sets it to null.
  ASSERT_TRUE(eventually([&] { return locked_read(waiting) == kWaiters; }));
  if (c.terminate) {
    ASSERT_EQ(eci_queue_term(q_), 0); /* returns only once every waiter has left */
    q_ = nullptr;
  } else {
    ASSERT_EQ(eci_queue_interrupt_all(q_), 0);
  }
  for (auto &w : waiters) w.join();
  for (auto &r : results) EXPECT_EQ(r.load(), c.want);
  // The reference points into the queue, so it may be read after an interrupt but not after
  // termination.
  if (!c.terminate) { EXPECT_EQ(locked_read(waiting), 0); }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueWake,
                         ::testing::Values(WakeCase{"pusher_interrupted", true, false, 2},
                                           WakeCase{"popper_interrupted", false, false, 2},
                                           WakeCase{"pusher_terminated", true, true, 1},
                                           WakeCase{"popper_terminated", false, true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- element failures --------------------------------------------------- */

TEST_F(Queue, FailedElementWorkLeavesTheQueueIntact) {
  make(4, 4, 1);
  // Set after creation, so it hits the push itself. The count must stay 0, and the later push of 3
  // must find the slot usable.
  Elems::fail_alloc = 1;
  EXPECT_EQ(trypush(1), -1) << "no element object for the slot";
  EXPECT_EQ(q_->count, 0);
  Elems::fail_copy = true;
  EXPECT_EQ(trypush(2), -1);
  EXPECT_EQ(q_->count, 0);
  Elems::fail_copy = false;
  ASSERT_EQ(trypush(3), 0);
  // A failed copy out must not consume the element: the count is not checked here, but the next
  // pop still has to return 3.
  Elems::fail_copy = true;
  EXPECT_EQ(trypop(), -99) << "-1 from a failed copy out";
  Elems::fail_copy = false;
  EXPECT_EQ(trypop(), 3);
}

TEST_F(Queue, FailedGrowthNeverOverwritesAQueuedElement) {
  make(4, 2, 2);
  /* Wrap the ring so that growth has to move an element into a new slot. */
  ASSERT_EQ(trypush(0), 0);
  ASSERT_EQ(trypop(), 0);
  ASSERT_EQ(trypush(1), 0);
  // The ring has 2 slots, and the pushes of 0 and 1 gave both their objects. The 2 wraps into the
  // slot that 0 left, so the next allocation is the one made by growth.
  Elems::fail_alloc = 1; /* the object for the moved element */
  EXPECT_EQ(trypush(2), -1) << "queued, but the ring could not grow";
  // Here -1 does not mean refused: both 1 and 2 are queued, so a caller that pushed 2 again would
  // queue it twice.
  EXPECT_EQ(q_->count, 2);
  ASSERT_EQ(trypush(3), 0) << "the ring grows before taking another element";
  EXPECT_EQ(trypop(), 1);
  EXPECT_EQ(trypop(), 2);
  EXPECT_EQ(trypop(), 3);
  EXPECT_EQ(trypop(), -103);
}

/* ---- creation ----------------------------------------------------------- */

TEST_F(Queue, CreationFailuresReturnMinusOne) {
  // A local handle is used instead of q_, so TearDown has nothing to terminate after these
  // failures.
  eciqueue_t *q = nullptr;
  EXPECT_EQ(eci_queue_create(&q, nullptr, "x", 4, 4, 1), -1);
  const eciqueuefn_t no_copy = {Elems::alloc, Elems::free, nullptr};
  EXPECT_EQ(eci_queue_create(&q, &no_copy, "x", 4, 4, 1), -1);
  EXPECT_EQ(eci_queue_create(nullptr, &kIntFns, "x", 4, 4, 1), -1);
  for (int n : {1, 2, 3, 4, 5, 6}) { /* record, slots, mutex, three conditions */
    SCOPED_TRACE(n);
    // The recorded code is checked in every round, so the one from the round before must be gone
    // first.
    clear_errors();
    MemdrvProbe probe;
    probe.fail_call(n);
    EXPECT_EQ(eci_queue_create(&q, &kIntFns, "x", 4, 4, 1), -1);
    EXPECT_EQ(eci_error_code(), 1);
  }
}

TEST_F(Queue, LongNamesAreCut) {
  std::string name(100, 'n');
  ASSERT_EQ(eci_queue_create(&q_, &kIntFns, name.c_str(), 4, 4, 1), 0);
  EXPECT_EQ(std::string(q_->name), name.substr(0, 63));
}

/* ---- contention --------------------------------------------------------- */

TEST_F(Queue, ProducersAndConsumersWithTimeOutsLoseNothing) {
  make(4, 1, 1);
  constexpr int kProducers = 2, kConsumers = 2, kPerProducer = 3000;
  std::atomic<int> received{0};
  std::atomic<bool> bad_result{false};
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The value carries its producer: producer 1 sends 3000 to 5999, and dividing by 3000
        // gives back 1.
        int v = p * kPerProducer + i;
        for (;;) {
          int rc = eci_queue_push_timedwait(q_, &v, nullptr, 10);
          if (rc == 0) break;
          // Time-out (4) and interrupt (2) mean the value was not queued, so the same v is tried
          // again. Other codes end the thread and fail the test.
          if (rc != 2 && rc != 4) {
            bad_result = true;
            return;
          }
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      // The timed pop lets a consumer notice the end: if the other one takes the last element,
      // this one wakes within about 10 ms and sees the total reached. An untimed pop would sleep
      // on.
      while (received < kProducers * kPerProducer) {
        int v = -1;
        int rc = eci_queue_pop_timedwait(q_, &v, 10);
        if (rc == 0) {
          // No lock is needed, as each consumer appends to its own vector and the test reads them
          // after the joins.
          got[c].push_back(v);
          ++received;
        } else if (rc != 2 && rc != 4) {
          bad_result = true;
          return;
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_FALSE(bad_result);
  std::set<int> all;
  for (auto &g : got) {
    /* One consumer sees each producer's values in the order they were pushed. */
    int last[kProducers] = {-1, -1};
    for (int v : g) {
      int p = v / kPerProducer;
      EXPECT_GT(v, last[p]);
      last[p] = v;
      all.insert(v);
    }
  }
  // The set drops repeats, so a value delivered twice in place of another leaves it short of 6000,
  // just as a lost one does.
  EXPECT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_LE(q_->high_water, 4);
  EXPECT_EQ(q_->ring, 4);
}

}  // namespace
