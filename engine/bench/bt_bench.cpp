// The B-tree index against the peer a user would pick for an embedded
// ordered key store, SQLite (a WITHOUT ROWID table keyed by the same text),
// measured in the same run.
//
// Workloads over kKeys keys of 16 characters ("%016d"), each mapped to an
// 8-byte record id (SQLite: an integer column):
//   fillseq     insert the keys in ascending order into an empty index
//   fillrandom  insert them in a fixed random order
//   readrandom  look up every key once, in a random order
//   readseq     walk all keys in order, reading each key's record id
// Both sides run on a file in /tmp with syncing off and a cache of 32 MiB;
// the fills end with the data written to the file (our sync, SQLite's
// commit). Results are microseconds per operation; after the run a table
// gives our time over SQLite's for each workload (below 1: we are faster).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "eci_bt.h"
#include "eci_init.h"
#include "eci_stm.h"
#include "eci_wkspar.h"

#ifdef CORVANTA_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr int kKeys = 200000;

std::string key_text(int i) {
  char b[24];
  snprintf(b, sizeof b, "%016d", i);
  return b;
}

/* The keys in ascending and in a fixed random order. */
struct Keys {
  std::vector<std::string> seq, rnd;
  Keys() {
    for (int i = 0; i < kKeys; i++) seq.push_back(key_text(i));
    rnd = seq;
    std::mt19937 rng(301);
    std::shuffle(rnd.begin(), rnd.end(), rng);
  }
};
const Keys &keys() {
  static Keys k;
  return k;
}

/* Microseconds per operation for ops operations in each iteration. */
void per_op(benchmark::State &state, int64_t ops) {
  state.counters["us/op"] = benchmark::Counter(
      (double)ops / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/* A database in a fresh /tmp folder with one varchar B-tree index. */
class CorvantaDb {
 public:
  CorvantaDb() : dir_("bt_bench") {
    static const bool started = eci_init(nullptr, 0) == 0;
    if (!started) abort();
    pstr_ = "PATH=" + dir_.path() +
            ";NAME=db;BLOCK_SIZE=4096;TRAN_SYNC=off;CACHE_SIZE_DAT=8192;HASH_SIZE_DAT=16384;";
    par_ = eci_par_create(pstr_.c_str(), 0);
    stm_ = par_ != nullptr ? eci_stm_create(par_) : nullptr;
    if (stm_ == nullptr) abort();
    eciidxdesc_t d;
    memset(&d, 0, sizeof d);
    d.id_kind = ECIIDX_KIND_BT;
    d.id_worda = 1;
    d.id_split = 80;
    d.id_ridsize = 8;
    d.id_keytype = ECIDT_VARCHAR;
    d.id_keysize = 16;
    d.id_keycols = 1;
    d.id_idxno = 1;
    strcpy(d.id_name, "bench");
    if (eci_bt_create(stm_, &d) != 0) abort();
    bt_ = eci_bt_open(stm_, &d);
    cur_ = bt_ != nullptr ? eci_bt_cur_prepare(bt_) : nullptr;
    if (cur_ == nullptr) abort();
  }
  ~CorvantaDb() {
    eci_bt_cur_close(cur_);
    eci_bt_close(bt_);
    eci_stm_close(stm_);
    eci_par_destroy(par_);
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir_.path(), ec))
      std::filesystem::remove(e.path(), ec);
  }
  void fill(const std::vector<std::string> &ks) {
    for (size_t i = 0; i < ks.size(); i++) {
      const uint64_t rid = (uint64_t)atoll(ks[i].c_str()) + 1;
      if (eci_bt_insert(bt_, ks[i].c_str(), &rid, 8) != 0) abort();
    }
    if (eci_stm_sync(stm_) != 0) abort();
  }
  uint64_t get(const std::string &k) {
    uint64_t rid = 0;
    int32_t len = 8;
    if (eci_bt_cur_get_eq_dat(bt_, k.c_str(), &rid, &len, cur_) != 0) abort();
    return rid;
  }
  int64_t scan() {
    int64_t n = 0;
    if (eci_bt_cur_open(cur_, ECI_BT_S_ALL, nullptr, nullptr) != 0) abort();
    eci_bt_cur_setdir(cur_, ECI_BT_FORWARD);
    char key[32];
    while (eci_bt_cur_fetch(cur_) == 1) {
      void *p;
      int32_t len;
      eci_bt_cur_getkey(cur_, key, sizeof key, 1);
      if (eci_bt_cur_getdid(cur_, &p, &len) == 1) n++;
    }
    return n;
  }

 private:
  BenchDir dir_;
  std::string pstr_;
  eciwkspar_t *par_ = nullptr;
  ecistm_t *stm_ = nullptr;
  ecibt_t *bt_ = nullptr;
  ecibtcur_t *cur_ = nullptr;
};

void BM_corvanta_fillseq(benchmark::State &state) {
  std::optional<CorvantaDb> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db.emplace();
    state.ResumeTiming();
    db->fill(keys().seq);
  }
  per_op(state, kKeys);
}

void BM_corvanta_fillrandom(benchmark::State &state) {
  std::optional<CorvantaDb> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db.emplace();
    state.ResumeTiming();
    db->fill(keys().rnd);
  }
  per_op(state, kKeys);
}

void BM_corvanta_readrandom(benchmark::State &state) {
  CorvantaDb db;
  db.fill(keys().seq);
  uint64_t sum = 0;
  for (auto _ : state)
    for (const std::string &k : keys().rnd) sum += db.get(k);
  benchmark::DoNotOptimize(sum);
  per_op(state, kKeys);
}

void BM_corvanta_readseq(benchmark::State &state) {
  CorvantaDb db;
  db.fill(keys().rnd);
  for (auto _ : state)
    if (db.scan() != kKeys) abort();
  per_op(state, kKeys);
}

#ifdef CORVANTA_BENCH_SQLITE
/* The same as a WITHOUT ROWID table in a fresh /tmp folder. */
class SqliteDb {
 public:
  SqliteDb() : dir_("bt_bench_sqlite") {
    if (sqlite3_open(dir_.file().c_str(), &db_) != SQLITE_OK) abort();
    exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-32768;"
         "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;");
    if (sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?)", -1, &ins_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?", -1, &get_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT k, v FROM t ORDER BY k", -1, &scan_, nullptr) != SQLITE_OK)
      abort();
  }
  ~SqliteDb() {
    sqlite3_finalize(ins_);
    sqlite3_finalize(get_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
  }
  void exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  void fill(const std::vector<std::string> &ks) {
    exec("BEGIN");
    for (const std::string &k : ks) {
      sqlite3_bind_text(ins_, 1, k.c_str(), (int)k.size(), SQLITE_STATIC);
      sqlite3_bind_int64(ins_, 2, atoll(k.c_str()) + 1);
      if (sqlite3_step(ins_) != SQLITE_DONE) abort();
      sqlite3_reset(ins_);
    }
    exec("COMMIT");
  }
  uint64_t get(const std::string &k) {
    sqlite3_bind_text(get_, 1, k.c_str(), (int)k.size(), SQLITE_STATIC);
    if (sqlite3_step(get_) != SQLITE_ROW) abort();
    uint64_t v = (uint64_t)sqlite3_column_int64(get_, 0);
    sqlite3_reset(get_);
    return v;
  }
  int64_t scan() {
    int64_t n = 0;
    char key[32];
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      memcpy(key, sqlite3_column_text(scan_, 0), 17);
      benchmark::DoNotOptimize(sqlite3_column_int64(scan_, 1));
      n++;
    }
    sqlite3_reset(scan_);
    return n;
  }

 private:
  BenchDir dir_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *scan_ = nullptr;
};

void BM_sqlite_fillseq(benchmark::State &state) {
  std::optional<SqliteDb> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db.emplace();
    state.ResumeTiming();
    db->fill(keys().seq);
  }
  per_op(state, kKeys);
}

void BM_sqlite_fillrandom(benchmark::State &state) {
  std::optional<SqliteDb> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db.emplace();
    state.ResumeTiming();
    db->fill(keys().rnd);
  }
  per_op(state, kKeys);
}

void BM_sqlite_readrandom(benchmark::State &state) {
  SqliteDb db;
  db.fill(keys().seq);
  uint64_t sum = 0;
  for (auto _ : state)
    for (const std::string &k : keys().rnd) sum += db.get(k);
  benchmark::DoNotOptimize(sum);
  per_op(state, kKeys);
}

void BM_sqlite_readseq(benchmark::State &state) {
  SqliteDb db;
  db.fill(keys().rnd);
  for (auto _ : state)
    if (db.scan() != kKeys) abort();
  per_op(state, kKeys);
}
#endif

#define BT_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(3)
BT_BENCH(BM_corvanta_fillseq);
BT_BENCH(BM_corvanta_fillrandom);
BT_BENCH(BM_corvanta_readrandom);
BT_BENCH(BM_corvanta_readseq);
#ifdef CORVANTA_BENCH_SQLITE
BT_BENCH(BM_sqlite_fillseq);
BT_BENCH(BM_sqlite_fillrandom);
BT_BENCH(BM_sqlite_readrandom);
BT_BENCH(BM_sqlite_readseq);
#endif

/* The console report, then our time over the peer's per workload. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("us/op");
      if (it != r.counters.end()) us_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-12s %14s %14s %8s\n", "workload", "corvanta us/op", "sqlite us/op", "ratio");
    for (const char *w : {"fillseq", "fillrandom", "readrandom", "readseq"}) {
      const double a = find(std::string("BM_corvanta_") + w), b = find(std::string("BM_sqlite_") + w);
      if (b > 0)
        printf("%-12s %14.3f %14.3f %8.2f\n", w, a, b, a / b);
      else
        printf("%-12s %14.3f %14s %8s\n", w, a, "-", "-");
    }
  }

 private:
  double find(const std::string &prefix) const {
    for (const auto &kv : us_)
      if (kv.first.rfind(prefix, 0) == 0) return kv.second;
    return 0;
  }
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
