/*
 * Test helper: swaps the memory driver's malloc for one that counts calls
 * and can fail the n-th call, restoring the driver when it goes out of
 * scope.  Lets a test see whether a path allocates, how much it asks for
 * at most (reallocations included), what a failed allocation leaves
 * behind, and how many blocks taken while it was in place are still held
 * (a leak shows there once what made them is closed).
 */
#ifndef CORVANTA_TESTS_MEMDRV_PROBE_H
#define CORVANTA_TESTS_MEMDRV_PROBE_H

#include <mutex>
#include <unordered_set>

#include "eci_mem.h"

class MemdrvProbe {
 public:
  MemdrvProbe() : saved_(eci_g_memdrv) {
    active_ = this;
    eci_g_memdrv.mem_malloc = &MemdrvProbe::counting_malloc;
    eci_g_memdrv.mem_realloc = &MemdrvProbe::counting_realloc;
    eci_g_memdrv.mem_free = &MemdrvProbe::counting_free;
  }
  ~MemdrvProbe() {
    eci_g_memdrv.mem_malloc = saved_.mem_malloc;
    eci_g_memdrv.mem_realloc = saved_.mem_realloc;
    eci_g_memdrv.mem_free = saved_.mem_free;
    active_ = nullptr;
  }
  MemdrvProbe(const MemdrvProbe &) = delete;
  MemdrvProbe &operator=(const MemdrvProbe &) = delete;

  int calls() const { return calls_; }
  /* The largest size asked by an allocation or reallocation so far. */
  uint64_t largest() const { return largest_; }
  /* The n-th call from now (1 = the next) returns null; 0 fails none. */
  void fail_call(int n) { fail_at_ = n > 0 ? calls_ + n : 0; }
  /* Blocks allocated since the probe was put in place and not freed. */
  size_t live() {
    std::lock_guard<std::mutex> g(mu_);
    return live_.size();
  }

 private:
  static void *counting_malloc(uint64_t size) {
    MemdrvProbe *p = active_;
    ++p->calls_;
    if (size > p->largest_) p->largest_ = size;
    if (p->fail_at_ != 0 && p->calls_ == p->fail_at_) return nullptr;
    void *b = p->saved_.mem_malloc(size);
    if (b != nullptr) {
      std::lock_guard<std::mutex> g(p->mu_);
      p->live_.insert(b);
    }
    return b;
  }
  /* Reallocations are counted by size only, not as calls. */
  static void *counting_realloc(void *block, uint64_t size) {
    MemdrvProbe *p = active_;
    if (size > p->largest_) p->largest_ = size;
    void *b = p->saved_.mem_realloc(block, size);
    if (b != nullptr) {
      std::lock_guard<std::mutex> g(p->mu_);
      // A block from before the probe stays uncounted when it moves.
      if (block == nullptr || p->live_.erase(block) != 0) p->live_.insert(b);
    }
    return b;
  }
  static void counting_free(void *block) {
    MemdrvProbe *p = active_;
    if (block != nullptr) {
      std::lock_guard<std::mutex> g(p->mu_);
      p->live_.erase(block);
    }
    p->saved_.mem_free(block);
  }

  static inline MemdrvProbe *active_ = nullptr;
  ecimemdrv_t saved_;
  int calls_ = 0;
  int fail_at_ = 0;
  uint64_t largest_ = 0;
  std::mutex mu_;
  std::unordered_set<void *> live_;
};

#endif
