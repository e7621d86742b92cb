/*
 * Column creation and lookup by name at 100 and at 100,000 columns of an
 * in-memory database: "create" makes kExtra further columns one at a
 * time on top of N (the N made beforehand, untimed), "lookup" asks
 * sdts_get_col for the numbers of kLookups names drawn from the N in a
 * fixed-seed order. A lookup costs one key hash and probe, a creation
 * one more, so the 100,000-column figures should stay near the
 * 100-column ones (target: within 2x). Beside them SQLite keeping the
 * same catalogue in a table keyed by name (insert, and select by name
 * through prepared statements), and the limit of a hash lookup,
 * std::unordered_map. The closing tables give each side's 100,000-name
 * figures over its 100-name ones, then ours over each peer at both sizes.
 */
#include <stdio.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer_bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_db.h"

namespace {

const int kExtra = 1000;
const int kLookups = 100000;
const char kPar[] = "COL_TYPE=L;DATA_SIZE=8;SAVE_COUNT=2;COL_ACT=I";

std::string name_of(int i) { return "plant/line" + std::to_string(i % 97) + "/sensor" + std::to_string(i); }

/* kLookups names of columns 0 .. n - 1 in a fixed-seed order. */
std::vector<std::string> lookup_names(int n) {
  std::mt19937 rng(42);
  std::vector<std::string> v(kLookups);
  for (auto &s : v) s = name_of((int)(rng() % (uint32_t)n));
  return v;
}

sdtsdb_t *db_with(int n) {
  sdtsdb_t *db = sdts_open_db(nullptr);
  if (db == nullptr) abort();
  for (int i = 0; i < n; i++)
    if (sdts_create_col(db, name_of(i).c_str(), kPar) < 1) abort();
  return db;
}

void bm_create(benchmark::State &state, int n) {
  for (auto _ : state) {
    state.PauseTiming();
    sdtsdb_t *db = db_with(n);
    state.ResumeTiming();
    for (int i = n; i < n + kExtra; i++)
      if (sdts_create_col(db, name_of(i).c_str(), kPar) < 1) abort();
    state.PauseTiming();
    sdts_close_db(db);
    state.ResumeTiming();
  }
  per_op(state, kExtra);
}

void bm_lookup(benchmark::State &state, int n) {
  sdtsdb_t *db = db_with(n);
  std::vector<std::string> names = lookup_names(n);
  int64_t sum = 0;
  for (auto _ : state)
    for (const std::string &s : names) sum += sdts_get_col(db, s.c_str());
  if (sum <= 0) abort();
  benchmark::DoNotOptimize(sum);
  sdts_close_db(db);
  per_op(state, kLookups);
}

void BM_cols100_create(benchmark::State &s) { bm_create(s, 100); }
void BM_cols100k_create(benchmark::State &s) { bm_create(s, 100000); }
void BM_cols100_lookup(benchmark::State &s) { bm_lookup(s, 100); }
void BM_cols100k_lookup(benchmark::State &s) { bm_lookup(s, 100000); }

/* The limit of a hash lookup at each size: std::unordered_map from the
 * name to the number, creation an insert. Past the processor's caches a
 * lookup at 100,000 names waits on memory for its bucket and its key
 * whatever the table, which this side shows. */
void umap_create(benchmark::State &state, int n) {
  for (auto _ : state) {
    state.PauseTiming();
    auto *m = new std::unordered_map<std::string, int>();
    for (int i = 0; i < n; i++) m->emplace(name_of(i), i + 1);
    state.ResumeTiming();
    for (int i = n; i < n + kExtra; i++) m->emplace(name_of(i), i + 1);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  per_op(state, kExtra);
}

void umap_lookup(benchmark::State &state, int n) {
  std::unordered_map<std::string, int> m;
  for (int i = 0; i < n; i++) m.emplace(name_of(i), i + 1);
  std::vector<std::string> names = lookup_names(n);
  int64_t sum = 0;
  for (auto _ : state)
    for (const std::string &s : names) {
      auto it = m.find(s);
      sum += it != m.end() ? it->second : -1;
    }
  if (sum <= 0) abort();
  benchmark::DoNotOptimize(sum);
  per_op(state, kLookups);
}

void BM_umap100_create(benchmark::State &s) { umap_create(s, 100); }
void BM_umap100k_create(benchmark::State &s) { umap_create(s, 100000); }
void BM_umap100_lookup(benchmark::State &s) { umap_lookup(s, 100); }
void BM_umap100k_lookup(benchmark::State &s) { umap_lookup(s, 100000); }

#ifdef CORVANTA_BENCH_SQLITE
/* The catalogue as a SQLite table: name -> column number. */
class SqliteCat {
 public:
  explicit SqliteCat(int n) : db_("col_bench_sqlite") {
    db_.exec("CREATE TABLE cols(name TEXT PRIMARY KEY, cid INTEGER NOT NULL) WITHOUT ROWID");
    ins_ = db_.prepare("INSERT INTO cols VALUES(?, ?)");
    sel_ = db_.prepare("SELECT cid FROM cols WHERE name = ?");
    db_.exec("BEGIN");
    for (int i = 0; i < n; i++) add(i);
    db_.exec("COMMIT");
  }
  void add(int i) {
    std::string s = name_of(i);
    sqlite3_bind_text(ins_, 1, s.c_str(), (int)s.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int(ins_, 2, i + 1);
    if (sqlite3_step(ins_) != SQLITE_DONE) abort();
    sqlite3_reset(ins_);
  }
  int find(const std::string &s) {
    sqlite3_bind_text(sel_, 1, s.c_str(), (int)s.size(), SQLITE_STATIC);
    int r = sqlite3_step(sel_) == SQLITE_ROW ? sqlite3_column_int(sel_, 0) : -1;
    sqlite3_reset(sel_);
    return r;
  }

 private:
  BenchSqlite db_;
  sqlite3_stmt *ins_ = nullptr;
  sqlite3_stmt *sel_ = nullptr;
};

void sqlite_create(benchmark::State &state, int n) {
  for (auto _ : state) {
    state.PauseTiming();
    auto *cat = new SqliteCat(n);
    state.ResumeTiming();
    for (int i = n; i < n + kExtra; i++) cat->add(i);
    state.PauseTiming();
    delete cat;
    state.ResumeTiming();
  }
  per_op(state, kExtra);
}

void sqlite_lookup(benchmark::State &state, int n) {
  SqliteCat cat(n);
  std::vector<std::string> names = lookup_names(n);
  int64_t sum = 0;
  for (auto _ : state)
    for (const std::string &s : names) sum += cat.find(s);
  if (sum <= 0) abort();
  benchmark::DoNotOptimize(sum);
  per_op(state, kLookups);
}

void BM_sqlite100_create(benchmark::State &s) { sqlite_create(s, 100); }
void BM_sqlite100k_create(benchmark::State &s) { sqlite_create(s, 100000); }
void BM_sqlite100_lookup(benchmark::State &s) { sqlite_lookup(s, 100); }
void BM_sqlite100k_lookup(benchmark::State &s) { sqlite_lookup(s, 100000); }
#endif

void reg(const char *name, void (*fn)(benchmark::State &)) {
  benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace

int main(int argc, char **argv) {
  if (sd_init(nullptr) != 0) abort();
  reg("BM_cols100_create", BM_cols100_create);
  reg("BM_cols100k_create", BM_cols100k_create);
  reg("BM_cols100_lookup", BM_cols100_lookup);
  reg("BM_cols100k_lookup", BM_cols100k_lookup);
  reg("BM_umap100_create", BM_umap100_create);
  reg("BM_umap100k_create", BM_umap100k_create);
  reg("BM_umap100_lookup", BM_umap100_lookup);
  reg("BM_umap100k_lookup", BM_umap100k_lookup);
#ifdef CORVANTA_BENCH_SQLITE
  reg("BM_sqlite100_create", BM_sqlite100_create);
  reg("BM_sqlite100k_create", BM_sqlite100k_create);
  reg("BM_sqlite100_lookup", BM_sqlite100_lookup);
  reg("BM_sqlite100k_lookup", BM_sqlite100k_lookup);
#endif
  // 100,000 names over 100 for each side (ours: target below 2), then ours
  // over the unordered_map and over SQLite at the same size.
  RatioReporter reporter({"BM_cols100k_"}, "BM_cols100_", {"create", "lookup"});
  reporter.also({"BM_umap100k_"}, "BM_umap100_", {"create", "lookup"});
  reporter.also({"BM_sqlite100k_"}, "BM_sqlite100_", {"create", "lookup"});
  reporter.also({"BM_cols100_"}, "BM_umap100_", {"create", "lookup"});
  reporter.also({"BM_cols100k_"}, "BM_umap100k_", {"create", "lookup"});
  reporter.also({"BM_cols100_"}, "BM_sqlite100_", {"create", "lookup"});
  reporter.also({"BM_cols100k_"}, "BM_sqlite100k_", {"create", "lookup"});
  return bench_main(argc, argv, reporter);
}
