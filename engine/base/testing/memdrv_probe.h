/*
 * Test helper: swaps the memory driver's malloc for one that counts calls
 * and can fail the n-th call, restoring the driver when it goes out of
 * scope.  Lets a test see whether a path allocates, how much it asks for
 * at most (reallocations included), and what a failed allocation leaves
 * behind.
 */
#ifndef CORVANTA_TESTS_MEMDRV_PROBE_H
#define CORVANTA_TESTS_MEMDRV_PROBE_H

#include "eci_mem.h"

class MemdrvProbe {
 public:
  MemdrvProbe() : saved_(eci_g_memdrv) {
    active_ = this;
    eci_g_memdrv.mem_malloc = &MemdrvProbe::counting_malloc;
    eci_g_memdrv.mem_realloc = &MemdrvProbe::counting_realloc;
  }
  ~MemdrvProbe() {
    eci_g_memdrv.mem_malloc = saved_.mem_malloc;
    eci_g_memdrv.mem_realloc = saved_.mem_realloc;
    active_ = nullptr;
  }
  MemdrvProbe(const MemdrvProbe &) = delete;
  MemdrvProbe &operator=(const MemdrvProbe &) = delete;

  int calls() const { return calls_; }
  /* The largest size asked by an allocation or reallocation so far. */
  uint64_t largest() const { return largest_; }
  /* The n-th call from now (1 = the next) returns null; 0 fails none. */
  void fail_call(int n) { fail_at_ = n > 0 ? calls_ + n : 0; }

 private:
  static void *counting_malloc(uint64_t size) {
    MemdrvProbe *p = active_;
    ++p->calls_;
    if (size > p->largest_) p->largest_ = size;
    if (p->fail_at_ != 0 && p->calls_ == p->fail_at_) return nullptr;
    return p->saved_.mem_malloc(size);
  }
  /* Reallocations are counted by size only, not as calls. */
  static void *counting_realloc(void *block, uint64_t size) {
    MemdrvProbe *p = active_;
    if (size > p->largest_) p->largest_ = size;
    return p->saved_.mem_realloc(block, size);
  }

  static inline MemdrvProbe *active_ = nullptr;
  ecimemdrv_t saved_;
  int calls_ = 0;
  int fail_at_ = 0;
  uint64_t largest_ = 0;
};

#endif
