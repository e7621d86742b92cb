/*
 * What the benchmarks that measure an index kind beside a peer share: the
 * keys of the workloads, microseconds per operation, a database of ours in
 * a /tmp folder, the SQLite side (when installed), and a report that ends
 * with our time over the peer's per workload.
 *
 * Both sides run on a file in /tmp with syncing off and a cache of 32 MiB;
 * fills end with the data written to the file (our sync, SQLite's commit).
 */
#ifndef CORVANTA_BENCH_PEER_BENCH_UTIL_H
#define CORVANTA_BENCH_PEER_BENCH_UTIL_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "eci_idx.h"
#include "eci_init.h"
#include "eci_stm.h"
#include "eci_wkspar.h"

#ifdef CORVANTA_BENCH_SQLITE
#include <sqlite3.h>
#endif

/* Keys of 16 characters ("%016d") in ascending and in a fixed random
 * order. */
struct BenchKeys {
  std::vector<std::string> seq, rnd;
  explicit BenchKeys(int n) {
    for (int i = 0; i < n; i++) {
      char b[24];
      snprintf(b, sizeof b, "%016d", i);
      seq.push_back(b);
    }
    rnd = seq;
    std::mt19937 rng(301);
    std::shuffle(rnd.begin(), rnd.end(), rng);
  }
};

/* Reports microseconds per operation for ops operations an iteration. */
inline void per_op(benchmark::State &state, int64_t ops) {
  state.counters["us/op"] = benchmark::Counter(
      (double)ops / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/* The descriptor of a one-column index of kind with number no and name,
 * every other word 0; each benchmark sets its shape's words on it. */
inline eciidxdesc_t bench_index_desc(uint16_t kind, uint32_t no, const char *name) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = kind;
  d.id_keycols = 1;
  d.id_idxno = no;
  snprintf(d.id_name, sizeof d.id_name, "%s", name);
  return d;
}

/* A database of ours in a fresh /tmp folder, removed with the object. */
class BenchStore {
 public:
  explicit BenchStore(const char *prefix) : dir_(prefix) {
    static const bool started = eci_init(nullptr, 0) == 0;
    if (!started) abort();
    pstr_ = "PATH=" + dir_.path() +
            ";NAME=db;BLOCK_SIZE=4096;TRAN_SYNC=off;CACHE_SIZE_DAT=8192;HASH_SIZE_DAT=16384;";
    par_ = eci_par_create(pstr_.c_str(), 0);
    stm_ = par_ != nullptr ? eci_stm_create(par_) : nullptr;
    if (stm_ == nullptr) abort();
  }
  ~BenchStore() {
    eci_stm_close(stm_);
    eci_par_destroy(par_);
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir_.path(), ec))
      std::filesystem::remove(e.path(), ec);
  }
  BenchStore(const BenchStore &) = delete;
  BenchStore &operator=(const BenchStore &) = delete;

  ecistm_t *stm() const { return stm_; }
  void sync() {
    if (eci_stm_sync(stm_) != 0) abort();
  }

 private:
  BenchDir dir_;
  std::string pstr_;
  eciwkspar_t *par_ = nullptr;
  ecistm_t *stm_ = nullptr;
};

#ifdef CORVANTA_BENCH_SQLITE
/* A SQLite database in a fresh /tmp folder with the same settings. */
class BenchSqlite {
 public:
  explicit BenchSqlite(const char *prefix) : dir_(prefix) {
    if (sqlite3_open(dir_.file().c_str(), &db_) != SQLITE_OK) abort();
    exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-32768;");
  }
  ~BenchSqlite() {
    for (sqlite3_stmt *s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  BenchSqlite(const BenchSqlite &) = delete;
  BenchSqlite &operator=(const BenchSqlite &) = delete;

  void exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  /* A statement finalized with the database. */
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) abort();
    stmts_.push_back(s);
    return s;
  }

 private:
  BenchDir dir_;
  sqlite3 *db_ = nullptr;
  std::vector<sqlite3_stmt *> stmts_;
};
#endif

/* Runs fill on a fresh T each iteration; only the fill is timed. */
template <typename T, typename Fill>
void bench_fill(benchmark::State &state, int64_t ops, Fill fill) {
  T *db = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    delete db;
    db = new T();
    state.ResumeTiming();
    fill(*db);
  }
  delete db; /* after the timed loop */
  per_op(state, ops);
}

/* The workloads of the peer benchmarks over keys ks, for a side Db with
 * fill(keys) and get(key). */
template <typename Db>
void bench_fillseq(benchmark::State &state, const BenchKeys &ks) {
  bench_fill<Db>(state, (int64_t)ks.seq.size(), [&](Db &db) { db.fill(ks.seq); });
}

template <typename Db>
void bench_fillrandom(benchmark::State &state, const BenchKeys &ks) {
  bench_fill<Db>(state, (int64_t)ks.rnd.size(), [&](Db &db) { db.fill(ks.rnd); });
}

template <typename Db>
void bench_readrandom(benchmark::State &state, const BenchKeys &ks) {
  Db db;
  db.fill(ks.seq);
  uint64_t sum = 0;
  for (auto _ : state)
    for (const std::string &k : ks.rnd) sum += (uint64_t)db.get(k);
  benchmark::DoNotOptimize(sum);
  per_op(state, (int64_t)ks.rnd.size());
}

/* Registers workload fn of side Db as prefix + name, timed in
 * milliseconds over three iterations. */
template <typename Fn>
void bench_register(const std::string &name, Fn fn) {
  benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->Iterations(3);
}

/* Registers fillseq, fillrandom and readrandom of side Db over ks, which
 * must live until the run ends. */
template <typename Db>
void bench_register_workloads(const std::string &prefix, const BenchKeys &ks) {
  bench_register(prefix + "fillseq", [&ks](benchmark::State &s) { bench_fillseq<Db>(s, ks); });
  bench_register(prefix + "fillrandom", [&ks](benchmark::State &s) { bench_fillrandom<Db>(s, ks); });
  bench_register(prefix + "readrandom", [&ks](benchmark::State &s) { bench_readrandom<Db>(s, ks); });
}

/* The console report, then for each of our sides the time over the
 * peer's per workload (below 1: we are faster). Sides and the peer are
 * benchmark name prefixes ("BM_corvanta_"), workloads their suffixes. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::vector<std::string> ours, std::string peer, std::vector<std::string> workloads) {
    also(std::move(ours), std::move(peer), std::move(workloads));
  }
  /* One more table: each of ours over another peer. */
  void also(std::vector<std::string> ours, std::string peer, std::vector<std::string> workloads) {
    tables_.push_back({std::move(ours), std::move(peer), std::move(workloads)});
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("us/op");
      if (it != r.counters.end()) us_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Table &t : tables_) {
      if (&t != &tables_[0]) printf("\nover %s\n", t.peer.c_str());
      printf("\n%-16s %-12s %14s %14s %8s\n", "side", "workload", "ours us/op", "peer us/op", "ratio");
      for (const std::string &side : t.ours)
        for (const std::string &w : t.workloads) {
          const double a = find(side + w), b = find(t.peer + w);
          if (a <= 0) continue; /* this side does not run the workload */
          if (b > 0)
            printf("%-16s %-12s %14.3f %14.3f %8.2f\n", side.c_str(), w.c_str(), a, b, a / b);
          else
            printf("%-16s %-12s %14.3f %14s %8s\n", side.c_str(), w.c_str(), a, "-", "-");
        }
    }
  }

 private:
  double find(const std::string &prefix) const {
    for (const auto &kv : us_)
      if (kv.first.rfind(prefix, 0) == 0) return kv.second;
    return 0;
  }
  struct Table {
    std::vector<std::string> ours;
    std::string peer;
    std::vector<std::string> workloads;
  };
  std::vector<Table> tables_;
  std::map<std::string, double> us_;
};

/* main() of such a benchmark program. */
/* Registers fn under name, reported in milliseconds. */
inline void register_ms(const char *name, void (*fn)(benchmark::State &)) {
  benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
}

inline int bench_main(int argc, char **argv, RatioReporter &reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

#endif /* CORVANTA_BENCH_PEER_BENCH_UTIL_H */
