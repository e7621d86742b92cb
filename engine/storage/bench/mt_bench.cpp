// The multi-value index against the peer a user would pick for an
// embedded key-value store, SQLite (a WITHOUT ROWID table of text keys and
// blob values), measured in the same run.
//
// Workloads over kKeys keys of 16 characters ("%016d"), each with a value
// of 100 bytes, through the index driver layer:
//   fillseq     insert the keys in ascending order into an empty index
//   fillrandom  insert them in a fixed random order
//   readrandom  read every key's value once, in a random order
// Two sides of ours: value mode 0 (each value in a variable row) and value
// mode 6 (values of up to 126 bytes in the B-tree's record id). Results are
// microseconds per operation; after the run a table gives our time over
// SQLite's for each side and workload (below 1: we are faster).
#include <string.h>

#include "eci_mt.h"
#include "peer_bench_util.h"

namespace {

constexpr int kKeys = 100000;
constexpr int kValue = 100;

const BenchKeys &keys() {
  static BenchKeys k(kKeys);
  return k;
}

/* The value of key k: its text repeated. */
void value_of(const std::string &k, uint8_t *v) {
  for (int i = 0; i < kValue; i++) v[i] = (uint8_t)k[(size_t)i % k.size()];
}

/* A multi-value index of value mode M with varchar keys. */
template <int M>
class MtDb {
 public:
  MtDb() : store_("mt_bench") {
    eciidxdesc_t d = bench_index_desc(ECIIDX_KIND_MT, 1, "bench");
    d.id_subkind = M;
    d.id_keytype = ECIDT_VARCHAR;
    d.id_keysize = 16;
    if (eci_idx_create(store_.stm(), &d) != 0) abort();
    idx_ = eci_idx_open(store_.stm(), &d);
    if (idx_ == nullptr) abort();
  }
  ~MtDb() { eci_idx_close(idx_); }
  void fill(const std::vector<std::string> &ks) {
    uint8_t v[kValue];
    for (const std::string &k : ks) {
      value_of(k, v);
      const void *parts[] = {k.c_str(), nullptr};
      if (eci_idx_insert(idx_, 0, parts, v, kValue) != 0) abort();
    }
    store_.sync();
  }
  uint8_t get(const std::string &k) {
    uint8_t v[kValue];
    if (eci_mt_idx_get_vdat(static_cast<ecimt_t *>(idx_->ix_level[0]), k.c_str(), v, kValue) !=
        kValue)
      abort();
    return v[kValue - 1];
  }

 private:
  BenchStore store_;
  eciidx_t *idx_ = nullptr;
};

#ifdef CORVANTA_BENCH_SQLITE
class SqliteDb {
 public:
  SqliteDb() : db_("mt_bench_sqlite") {
    db_.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;");
    ins_ = db_.prepare("INSERT INTO t VALUES(?, ?)");
    get_ = db_.prepare("SELECT v FROM t WHERE k = ?");
  }
  void fill(const std::vector<std::string> &ks) {
    uint8_t v[kValue];
    db_.exec("BEGIN");
    for (const std::string &k : ks) {
      value_of(k, v);
      sqlite3_bind_text(ins_, 1, k.c_str(), (int)k.size(), SQLITE_STATIC);
      sqlite3_bind_blob(ins_, 2, v, kValue, SQLITE_STATIC);
      if (sqlite3_step(ins_) != SQLITE_DONE) abort();
      sqlite3_reset(ins_);
    }
    db_.exec("COMMIT");
  }
  uint8_t get(const std::string &k) {
    sqlite3_bind_text(get_, 1, k.c_str(), (int)k.size(), SQLITE_STATIC);
    if (sqlite3_step(get_) != SQLITE_ROW || sqlite3_column_bytes(get_, 0) != kValue) abort();
    uint8_t v[kValue];
    memcpy(v, sqlite3_column_blob(get_, 0), kValue);
    sqlite3_reset(get_);
    return v[kValue - 1];
  }

 private:
  BenchSqlite db_;
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr;
};
#endif

}  // namespace

int main(int argc, char **argv) {
  bench_register_workloads<MtDb<0>>("BM_mt_rows_", keys());
  bench_register_workloads<MtDb<6>>("BM_mt_inline_", keys());
#ifdef CORVANTA_BENCH_SQLITE
  bench_register_workloads<SqliteDb>("BM_sqlite_", keys());
#endif
  RatioReporter reporter({"BM_mt_rows_", "BM_mt_inline_"}, "BM_sqlite_",
                         {"fillseq", "fillrandom", "readrandom"});
  return bench_main(argc, argv, reporter);
}
