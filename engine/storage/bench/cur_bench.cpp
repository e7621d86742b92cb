// AND and OR cursors over two B-tree indexes of kRecords records each,
// against the limit peer: std::set_intersection / std::set_union over the
// same record ids already sorted in memory.
//
// Index A maps record r to key r % 2, index B to key r % 3; both keep a
// key's record ids in the chunked store, so equality searches stream.
//   and_eq      AND of A = 0 and B = 0, merged as two streams
//   and_range   AND of A >= 0 and B > 0, both gathered into sorted lists
//   or_keys     OR of A = 0 and A = 1, merged as two streams
// Each workload reads every result record; times are microseconds per
// input record id (the ids both searches deliver). After the run a table
// gives our time over the peer's (the peer works on ready vectors, so the
// ratio is the price of reading the ids out of the index as well).
#include <string.h>

#include <algorithm>
#include <vector>

#include "eci_cur.h"
#include "eci_dt.h"
#include "peer_bench_util.h"

namespace {

constexpr int kRecords = 100000;

class Db {
 public:
  Db() : store_("cur_bench") {
    a_ = make(1, 2);
    b_ = make(2, 3);
    store_.sync();
  }
  ~Db() {
    eci_idx_close(a_);
    eci_idx_close(b_);
  }

  /* Runs a cursor to its end: the number of records. */
  static int64_t drain(ecicur_t *c) {
    if (c == nullptr || eci_cur_execute(c) != 0) abort();
    int64_t n = 0;
    while (eci_cur_fetch(c, ECI_CUR_NEXT) == 1) n++;
    eci_cur_close(c);
    return n;
  }
  ecicur_t *search(eciidx_t *idx, int op, int32_t key) {
    const void *keys[] = {&key, nullptr};
    return eci_cur_prepare(idx, 0, op, 0, keys, nullptr, -1, 0);
  }
  ecicur_t *any_of(eciidx_t *idx, int32_t k1, int32_t k2) {
    const void *keys[] = {&k1, &k2, nullptr};
    return eci_cur_prepare(idx, 0, ECI_CUR_OP_IN, 0, keys, nullptr, -1, 0);
  }
  /* The record ids of key in idx's modulus, ascending. */
  static std::vector<uint64_t> ids(int mod, int key) {
    std::vector<uint64_t> v;
    for (uint64_t r = 0; r < kRecords; r++)
      if ((int)(r % mod) == key) v.push_back(r);
    return v;
  }

  eciidx_t *a_ = nullptr, *b_ = nullptr;

 private:
  eciidx_t *make(uint32_t no, int mod) {
    char name[16];
    snprintf(name, sizeof name, "i%u", no);
    eciidxdesc_t d = bench_index_desc(ECIIDX_KIND_BT, no, name);
    d.id_worda = 4;
    d.id_wordb = 16;
    d.id_split = 80;
    d.id_ridsize = 8;
    d.id_keytype = ECIDT_INT32;
    d.id_rlkind = 1;
    if (eci_idx_create(store_.stm(), &d) != 0) abort();
    eciidx_t *idx = eci_idx_open(store_.stm(), &d);
    if (idx == nullptr) abort();
    for (uint64_t r = 0; r < kRecords; r++) {
      const int32_t key = (int32_t)(r % (uint64_t)mod);
      const void *keys[] = {&key, nullptr};
      if (eci_idx_insert(idx, 0, keys, &r, 8) != 0) abort();
    }
    return idx;
  }

  BenchStore store_;
};

Db &db() {
  static Db d;
  return d;
}

const int64_t kEqInputs = kRecords / 2 + kRecords / 3 + 1;

void BM_corvanta_and_eq(benchmark::State &state) {
  Db &d = db();
  for (auto _ : state) {
    ecicur_t *c = eci_cur_and_prepare(d.search(d.a_, ECI_CUR_OP_EQ, 0),
                                      d.search(d.b_, ECI_CUR_OP_EQ, 0), ECI_CUR_AND_ID);
    if (Db::drain(c) != kRecords / 6 + 1) abort();
  }
  per_op(state, kEqInputs);
}

void BM_peer_and_eq(benchmark::State &state) {
  const std::vector<uint64_t> a = Db::ids(2, 0), b = Db::ids(3, 0);
  std::vector<uint64_t> out;
  for (auto _ : state) {
    out.clear();
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  }
  per_op(state, kEqInputs);
}

const int64_t kRangeInputs = kRecords + kRecords * 2 / 3;

void BM_corvanta_and_range(benchmark::State &state) {
  Db &d = db();
  for (auto _ : state) {
    ecicur_t *c = eci_cur_and_prepare(d.search(d.a_, ECI_CUR_OP_GE, 0),
                                      d.search(d.b_, ECI_CUR_OP_GT, 0), ECI_CUR_AND_ID);
    if (Db::drain(c) != kRecords * 2 / 3) abort();
  }
  per_op(state, kRangeInputs);
}

void BM_peer_and_range(benchmark::State &state) {
  std::vector<uint64_t> a, b = Db::ids(3, 1), b2 = Db::ids(3, 2), out;
  for (uint64_t r = 0; r < kRecords; r++) a.push_back(r);
  b.insert(b.end(), b2.begin(), b2.end());
  std::sort(b.begin(), b.end());
  for (auto _ : state) {
    out.clear();
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  }
  per_op(state, kRangeInputs);
}

void BM_corvanta_or_keys(benchmark::State &state) {
  Db &d = db();
  for (auto _ : state)
    if (Db::drain(d.any_of(d.a_, 1, 0)) != kRecords) abort();
  per_op(state, kRecords);
}

void BM_peer_or_keys(benchmark::State &state) {
  const std::vector<uint64_t> a = Db::ids(2, 0), b = Db::ids(2, 1);
  std::vector<uint64_t> out;
  for (auto _ : state) {
    out.clear();
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  }
  per_op(state, kRecords);
}

#define CUR_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)
CUR_BENCH(BM_corvanta_and_eq);
CUR_BENCH(BM_peer_and_eq);
CUR_BENCH(BM_corvanta_and_range);
CUR_BENCH(BM_peer_and_range);
CUR_BENCH(BM_corvanta_or_keys);
CUR_BENCH(BM_peer_or_keys);

}  // namespace

int main(int argc, char **argv) {
  RatioReporter reporter({"BM_corvanta_"}, "BM_peer_", {"and_eq", "and_range", "or_keys"});
  return bench_main(argc, argv, reporter);
}
