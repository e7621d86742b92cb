// The block cache's page lookups: hits, and misses over a data file larger
// than the cache, against the plain block read of the I/O layer that a miss
// costs at least.
//
// Workloads over a 16 MiB data file of 4 KiB blocks (4096 blocks, in the
// page cache) and a data cache of 64 pages:
//   readseq      get and release every block in order (every lookup misses)
//   readrandom   get and release random blocks (almost every lookup misses)
//   readhot      get and release random blocks among 48 cached ones (hits)
//   writerandom  get, change and write-release random blocks: each miss
//                evicts a dirty page and writes it back first
//   blockread    the I/O layer's read of a random block, the floor of a miss
// Results are microseconds per operation.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "eci_blk.h"
#include "eci_cache.h"
#include "eci_wkspar.h"

namespace {

constexpr uint32_t kBlocks = 4096;
constexpr uint32_t kHot = 48;

struct BenchDb {
  BenchDb() {
    std::string p = "PATH=" + dir.path() + ";NAME=bench;BLOCK_SIZE=4096;CACHE_SIZE_DAT=64;HASH_SIZE_DAT=128;";
    par = eci_par_create(p.c_str(), 0);
    bm = par != nullptr ? eci_bm_create(par, ECI_BM_DBTYPE_REGULAR) : nullptr;
    cm = bm != nullptr ? eci_cm_create(bm, ECI_BM_AREA_DAT, par) : nullptr;
    if (cm == nullptr) abort();
    for (uint32_t i = 0; i < kBlocks; ++i) {
      void *pg = nullptr;
      uint32_t bno = eci_cm_new(cm, 0, &pg, nullptr);
      if (bno == 0) abort();
      memset(pg, (int)(bno & 0xFF), 4096);
      if (eci_cm_write_release(pg, nullptr) != 0) abort();
    }
    if (eci_cm_write_cache(cm, nullptr) != 0) abort();
    std::mt19937 rng(42);
    order = random_blocks(rng, 1, kBlocks);
    hot = random_blocks(rng, 1, kHot);
  }
  ~BenchDb() {
    eci_cm_destroy(cm);
    eci_bm_close(bm);
    eci_par_destroy(par);
  }

  BenchDir dir{"eci_cache_bench"};
  eciwkspar_t *par = nullptr;
  ecibm_t *bm = nullptr;
  ecicm_t *cm = nullptr;
  std::vector<uint32_t> order;  // random blocks of the whole file
  std::vector<uint32_t> hot;    // random blocks among the first kHot
};

BenchDb &bench_db() {
  static BenchDb db;
  return db;
}

enum class Pick { kSeq, kRandom, kHot };

uint32_t pick(const BenchDb &db, Pick how, size_t i) {
  switch (how) {
    case Pick::kSeq: return 1 + (uint32_t)(i % kBlocks);
    case Pick::kRandom: return db.order[i & (db.order.size() - 1)];
    default: return db.hot[i & (db.hot.size() - 1)];
  }
}

void get_release(benchmark::State &state, Pick how, bool write) {
  BenchDb &db = bench_db();
  if (eci_cm_write_cache(db.cm, nullptr) != 0) state.SkipWithError("write_cache");
  size_t i = 0;
  for (auto _ : state) {
    uint32_t bno = pick(db, how, i++);
    void *pg = nullptr;
    if (eci_cm_get(db.cm, bno, 0, &pg, nullptr) != bno) {
      state.SkipWithError("eci_cm_get");
      break;
    }
    benchmark::DoNotOptimize(*(volatile uint8_t *)pg);
    int rc;
    if (write) {
      ((uint8_t *)pg)[17] ^= 1;
      rc = eci_cm_write_release(pg, nullptr);
    } else {
      rc = eci_cm_release(pg);
    }
    if (rc != 0) {
      state.SkipWithError("release");
      break;
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_readseq(benchmark::State &s) { get_release(s, Pick::kSeq, false); }
void BM_readrandom(benchmark::State &s) { get_release(s, Pick::kRandom, false); }
void BM_readhot(benchmark::State &s) { get_release(s, Pick::kHot, false); }
void BM_writerandom(benchmark::State &s) { get_release(s, Pick::kRandom, true); }

void BM_blockread(benchmark::State &state) {
  BenchDb &db = bench_db();
  std::vector<uint8_t> buf(4096);
  size_t i = 0;
  for (auto _ : state) {
    if (eci_bm_read(db.bm, ECI_BM_AREA_DAT, pick(db, Pick::kRandom, i++), buf.data()) != 0) {
      state.SkipWithError("eci_bm_read");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}

BENCHMARK(BM_readseq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_readrandom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_readhot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_writerandom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blockread)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
