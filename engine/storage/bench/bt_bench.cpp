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
//   readint     readrandom over 32-bit integer keys (SQLite: an INTEGER
//               key of a WITHOUT ROWID table)
// Both sides run on a file in /tmp with syncing off and a cache of 32 MiB;
// the fills end with the data written to the file (our sync, SQLite's
// commit). Results are microseconds per operation; after the run a table
// gives our time over SQLite's for each workload (below 1: we are faster).
#include <string.h>

#include "eci_bt.h"
#include "peer_bench_util.h"

namespace {

constexpr int kKeys = 200000;

const BenchKeys &keys() {
  static BenchKeys k(kKeys);
  return k;
}

/* A database in a fresh /tmp folder with one varchar B-tree index. */
class CorvantaDb {
 public:
  explicit CorvantaDb(bool int_keys = false) : store_("bt_bench") {
    eciidxdesc_t d = bench_index_desc(ECIIDX_KIND_BT, 1, "bench");
    d.id_worda = 1;
    d.id_split = 80;
    d.id_ridsize = 8;
    d.id_keytype = int_keys ? ECIDT_INT32 : ECIDT_VARCHAR;
    d.id_keysize = int_keys ? 0 : 16;
    if (eci_bt_create(store_.stm(), &d) != 0) abort();
    bt_ = eci_bt_open(store_.stm(), &d);
    cur_ = bt_ != nullptr ? eci_bt_cur_prepare(bt_) : nullptr;
    if (cur_ == nullptr) abort();
  }
  ~CorvantaDb() {
    eci_bt_cur_close(cur_);
    eci_bt_close(bt_);
  }
  void fill(const std::vector<std::string> &ks) {
    for (size_t i = 0; i < ks.size(); i++) {
      const uint64_t rid = (uint64_t)atoll(ks[i].c_str()) + 1;
      if (eci_bt_insert(bt_, ks[i].c_str(), &rid, 8) != 0) abort();
    }
    store_.sync();
  }
  uint64_t get(const std::string &k) {
    uint64_t rid = 0;
    int32_t len = 8;
    if (eci_bt_cur_get_eq_dat(bt_, k.c_str(), &rid, &len, cur_) != 0) abort();
    return rid;
  }
  void fill_int(const std::vector<int32_t> &ks) {
    for (int32_t k : ks) {
      const uint64_t rid = (uint64_t)k + 1;
      if (eci_bt_insert(bt_, &k, &rid, 8) != 0) abort();
    }
    store_.sync();
  }
  uint64_t get_int(int32_t k) {
    uint64_t rid = 0;
    int32_t len = 8;
    if (eci_bt_cur_get_eq_dat(bt_, &k, &rid, &len, cur_) != 0) abort();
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
  BenchStore store_;
  ecibt_t *bt_ = nullptr;
  ecibtcur_t *cur_ = nullptr;
};

#ifdef CORVANTA_BENCH_SQLITE
/* The same as a WITHOUT ROWID table in a fresh /tmp folder. */
class SqliteDb {
 public:
  explicit SqliteDb(bool int_keys = false) : db_("bt_bench_sqlite") {
    db_.exec(int_keys ? "CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID;"
                      : "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;");
    ins_ = db_.prepare("INSERT INTO t VALUES(?, ?)");
    get_ = db_.prepare("SELECT v FROM t WHERE k = ?");
    scan_ = db_.prepare("SELECT k, v FROM t ORDER BY k");
  }
  void fill(const std::vector<std::string> &ks) {
    db_.exec("BEGIN");
    for (const std::string &k : ks) {
      sqlite3_bind_text(ins_, 1, k.c_str(), (int)k.size(), SQLITE_STATIC);
      sqlite3_bind_int64(ins_, 2, atoll(k.c_str()) + 1);
      if (sqlite3_step(ins_) != SQLITE_DONE) abort();
      sqlite3_reset(ins_);
    }
    db_.exec("COMMIT");
  }
  uint64_t get(const std::string &k) {
    sqlite3_bind_text(get_, 1, k.c_str(), (int)k.size(), SQLITE_STATIC);
    if (sqlite3_step(get_) != SQLITE_ROW) abort();
    uint64_t v = (uint64_t)sqlite3_column_int64(get_, 0);
    sqlite3_reset(get_);
    return v;
  }
  void fill_int(const std::vector<int32_t> &ks) {
    db_.exec("BEGIN");
    for (int32_t k : ks) {
      sqlite3_bind_int(ins_, 1, k);
      sqlite3_bind_int64(ins_, 2, (int64_t)k + 1);
      if (sqlite3_step(ins_) != SQLITE_DONE) abort();
      sqlite3_reset(ins_);
    }
    db_.exec("COMMIT");
  }
  uint64_t get_int(int32_t k) {
    sqlite3_bind_int(get_, 1, k);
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
  BenchSqlite db_;
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *scan_ = nullptr;
};
#endif

template <typename Db>
void BM_readseq(benchmark::State &state) {
  Db db;
  db.fill(keys().rnd);
  for (auto _ : state)
    if (db.scan() != kKeys) abort();
  per_op(state, kKeys);
}

/* The integers 0 .. kKeys - 1 in a fixed random order. */
const std::vector<int32_t> &int_keys() {
  static const std::vector<int32_t> v = [] {
    std::vector<int32_t> r(kKeys);
    for (int i = 0; i < kKeys; i++) r[i] = i;
    std::mt19937 rng(302);
    std::shuffle(r.begin(), r.end(), rng);
    return r;
  }();
  return v;
}

template <typename Db>
void BM_readint(benchmark::State &state) {
  Db db(true);
  db.fill_int(int_keys());
  uint64_t sum = 0;
  for (auto _ : state)
    for (int32_t k : int_keys()) sum += db.get_int(k);
  benchmark::DoNotOptimize(sum);
  per_op(state, kKeys);
}

}  // namespace

int main(int argc, char **argv) {
  bench_register_workloads<CorvantaDb>("BM_corvanta_", keys());
  bench_register("BM_corvanta_readseq", BM_readseq<CorvantaDb>);
  bench_register("BM_corvanta_readint", BM_readint<CorvantaDb>);
#ifdef CORVANTA_BENCH_SQLITE
  bench_register_workloads<SqliteDb>("BM_sqlite_", keys());
  bench_register("BM_sqlite_readseq", BM_readseq<SqliteDb>);
  bench_register("BM_sqlite_readint", BM_readint<SqliteDb>);
#endif
  RatioReporter reporter({"BM_corvanta_"}, "BM_sqlite_",
                         {"fillseq", "fillrandom", "readrandom", "readseq", "readint"});
  return bench_main(argc, argv, reporter);
}
