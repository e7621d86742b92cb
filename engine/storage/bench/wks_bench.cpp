// Workspaces against the two peers a user would weigh for an embedded
// ordered store, LMDB and SQLite, on the same workloads in one run.
//
// Keys are 8-byte integers 0 .. n-1, visited in ascending order or in a
// fixed-seed permutation. Two stores of each engine:
//   bt  the B-tree index (8-byte values); LMDB: an integer-key database;
//       SQLite: a rowid table with an INTEGER value
//   mt  the multi-value index (100-byte values, value mode 5: in the record id); LMDB and
//       SQLite the same with a 100-byte value (SQLite: a BLOB column)
// Workloads of each store (one thread, a fresh directory per engine, all
// under /tmp):
//   fillseq     insert the keys in ascending order, 10,000 per transaction
//   fillrandom  insert them in the permuted order, 10,000 per transaction
//   readrandom  read every key's value once, in the permuted order
//   readseq     walk every key in order with its value (a full scan)
//   seekrandom  10,000 range scans of 100 keys from random starts
// Ours runs through the workspace interface (egi_) as an application
// would: a B-tree index has no point read there, so readrandom prepares an
// equality cursor per key; the multi-value index reads a key's value.
// Reads run inside one read transaction per workload (our shared lock).
// Then single-insert transactions on the bt store:
//   fillsync.wal / fillsync.trn      each commit synced (ours WAL=on or
//       the transaction file; SQLite journal_mode WAL or DELETE with
//       synchronous=FULL; LMDB with its default durable commits)
//   fillnosync.wal / fillnosync.trn  the same without syncing
//       (TRAN_SYNC=off, synchronous=OFF, MDB_NOSYNC)
// Every read workload checks the number of values it saw and a checksum
// of their bytes against what the keys imply; fills are checked by a scan
// after the timed part. Any mismatch ends the program with status 1, so
// no engine can win by skipping work.
//
// Caches: ours 64 MiB in the data area (CACHE_SIZE_DAT 16384 pages of
// 4 KiB, HASH_SIZE_DAT 16384) and in the transaction area; the
// transaction area's hash and each level's (HASH_SIZE_TRN, TRAN_HASH) stay
// at 1024, because every begin and commit clears or walks them whole: at
// 16384 they double the cost of a single-insert commit. SQLite
// cache_size 64 MiB; LMDB has no cache of its own (it maps the file).
// A second column repeats our side with the workspace defaults.
//
// Usage: corvanta_wks_bench [--quick] [--tiny] [--engine=NAME]...
//                            [--workload=PREFIX]... [--commits=N]
//   default 1,000,000 keys and 1,000 single-insert commits; --quick
//   100,000 keys and 200 commits; --tiny 3,000 keys and 20 commits (the
//   test run). --engine runs only the engines named (ours, ours-dflt,
//   lmdb, sqlite) and --workload only the workloads whose names start
//   with PREFIX (a store's reads bring its fill along), for profiling
//   one; --commits sets the number of single-insert commits. Prints
//   microseconds per operation and our time over each peer's (below 1:
//   we are faster).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "eci_error.h"
#include "eci_mt.h"
#include "egi.h"
#include "peer_bench_util.h"

#ifdef CORVANTA_BENCH_LMDB
#include <lmdb.h>
#endif

namespace {

/* ---- Sizes and keys ------------------------------------------------------ */

struct Sizes {
  int64_t keys = 1000000;
  int64_t batch = 10000;
  int64_t seeks = 10000;
  int64_t seek_len = 100;
  int64_t commits = 1000;
};

/* Keys 0 .. n-1 ascending and in a fixed random order; seek starts drawn
 * with a fixed seed so that every range holds seek_len keys. */
struct Keys {
  std::vector<uint64_t> seq, rnd, seek;
  explicit Keys(const Sizes &s) {
    for (int64_t i = 0; i < s.keys; i++) seq.push_back((uint64_t)i);
    rnd = seq;
    std::mt19937_64 rng(301);
    std::shuffle(rnd.begin(), rnd.end(), rng);
    const uint64_t span = (uint64_t)(s.keys - s.seek_len + 1);
    for (int64_t i = 0; i < s.seeks; i++) seek.push_back(rng() % span);
  }
};

/* ---- Values and their checksum ----------------------------------------- */

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/* The value of key k, size bytes: k's mix, then words of the mix rotated. */
void value_of(uint64_t k, uint8_t *v, int size) {
  uint64_t m = mix(k);
  for (int i = 0; i < size; i += 8) {
    const int n = size - i < 8 ? size - i : 8;
    memcpy(v + i, &m, (size_t)n);
    m = (m << 13) | (m >> 51);
  }
}

/* A value's contribution: every byte weighed by its place, so that a
 * value read from the wrong key, cut short or shifted changes the sum. */
uint64_t value_sum(const void *p, int32_t len) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  uint64_t s = (uint64_t)len * 0x100000001B3ull;
  int32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, b + i, 8);
    s += w * (uint64_t)(2 * i + 1);
  }
  for (; i < len; i++) s += (uint64_t)b[i] * (uint64_t)(2 * i + 3);
  return s;
}

/* What a workload read: values seen and the sum of their contributions. */
struct Tally {
  int64_t count = 0;
  uint64_t sum = 0;
  void add(const void *p, int32_t len) {
    count++;
    sum += value_sum(p, len);
  }
};

/* ---- Sides --------------------------------------------------------------- */

/* Journal and sync settings of a side's store. */
struct Mode {
  bool wal = true;
  bool sync = false;
};

/* One engine's store of values of vsize bytes. */
class Side {
 public:
  virtual ~Side() = default;
  /* One transaction inserting keys [0, n). */
  virtual bool put(const uint64_t *keys, int64_t n, int vsize) = 0;
  virtual bool begin_read() = 0;
  virtual bool end_read() = 0;
  /* The value of k into t; false when it cannot be read. */
  virtual bool get(uint64_t k, Tally &t) = 0;
  /* Up to limit values from the first key >= k in key order (limit < 0:
   * all), into t. */
  virtual bool scan(uint64_t k, int64_t limit, Tally &t) = 0;
};

uint8_t *value_buffer() {
  static uint8_t buf[256];
  return buf;
}

/* Ours: a workspace with one index, "bench", through the workspace
 * interface as an application uses it. Reads hold the shared lock for the
 * whole workload (the read transaction of the peers), so their cursors
 * take none of their own. */
class Ours : public Side {
 public:
  Ours(bool mt, Mode m, bool tuned) : dir_("wks_bench"), mt_(mt) {
    static const bool started = egi_ini_api(nullptr) == 0;
    if (!started) abort();
    pstr_ = "PATH=" + dir_.path() + ";NAME=db;BLOCK_SIZE=4096;" +
            (m.sync ? "TRAN_SYNC=on;" : "TRAN_SYNC=off;") + (m.wal ? "WAL=on;" : "");
    if (tuned)
      pstr_ += "CACHE_SIZE_DAT=16384;HASH_SIZE_DAT=16384;CACHE_SIZE_TRN=16384;"
               "HASH_SIZE_TRN=1024;TRAN_HASH=1024;";
    if (egi_cre_wks(pstr_.c_str()) != 0 || (wks_ = egi_opn_wks(pstr_.c_str())) == nullptr)
      die("open");
    egiidxdef_t d;
    memset(&d, 0, sizeof d);
    d.keytype = ECIDT_INT64;
    if (mt) {
      d.type = EGI_IDX_MT;
      d.subkind = ECI_MT_MODE_SHORT;
    } else {
      d.type = EGI_IDX_BT;
      d.ridsize = 8;
    }
    if (egi_cre_idx(wks_, "bench", &d) != 0) die("index");
  }
  ~Ours() override {
    end_read();
    if (wks_ != nullptr) egi_cls_wks(wks_);
  }

  bool put(const uint64_t *keys, int64_t n, int vsize) override {
    if (egi_bgn_trn(wks_) != 0) return fail("begin");
    uint8_t *v = value_buffer();
    for (int64_t i = 0; i < n; i++) {
      const void *parts[] = {&keys[i], nullptr};
      value_of(keys[i], v, vsize);
      if (egi_ins_dat(wks_, "bench", parts, v, vsize) != 0) {
        egi_rlb_trn(wks_);
        return fail("insert");
      }
    }
    return egi_cmt_trn(wks_) == 0 || fail("commit");
  }
  bool begin_read() override {
    if (egi_set_lck(wks_, EGI_LCK_SHARED, 1, nullptr) != 0) return fail("lock");
    locked_ = true;
    return true;
  }
  bool end_read() override {
    if (locked_ && egi_clr_lck(wks_, EGI_LCK_SHARED) != 0) return fail("unlock");
    locked_ = false;
    return true;
  }
  bool get(uint64_t k, Tally &t) override {
    if (mt_) {
      uint8_t *v = value_buffer();
      const int n = egi_get_mtd_ext(wks_, "bench", &k, v, 256, 0);
      if (n < 0) return fail("get");
      t.add(v, n);
      return true;
    }
    /* A B-tree index is read by cursor; an equality cursor holds the
     * key's record id. */
    const void *parts[] = {&k, nullptr};
    return walk(egi_pre_btc_ext(wks_, "bench", ECI_CUR_OP_EQ, parts, 0), 1, t);
  }
  bool scan(uint64_t k, int64_t limit, Tally &t) override {
    const void *parts[] = {&k, nullptr};
    ecicur_t *c = limit < 0 ? egi_pre_all_ext(wks_, "bench", 0)
                  : mt_     ? egi_pre_mtc_ext(wks_, "bench", ECI_CUR_OP_GE, parts, 0)
                            : egi_pre_btc_ext(wks_, "bench", ECI_CUR_OP_GE, parts, 0);
    return walk(c, limit, t);
  }

 private:
  /* Runs c and reads up to limit values (all: limit < 0), then closes it. */
  bool walk(ecicur_t *c, int64_t limit, Tally &t) {
    if (c == nullptr || egi_exe_cur(c) != 0) {
      egi_cls_cur(c);
      return fail("cursor");
    }
    int r = 1;
    for (int64_t i = 0; (limit < 0 || i < limit) && (r = egi_mov_cur(c, ECI_CUR_NEXT)) == 1; i++) {
      const void *p;
      int32_t len;
      if (egi_get_dat(c, &p, &len) != 0) {
        r = -1;
        break;
      }
      t.add(p, len);
    }
    egi_cls_cur(c);
    return r >= 0 || fail("cursor read");
  }
  bool fail(const char *what) {
    fprintf(stderr, "ours: %s: %s\n", what, eci_error_msg());
    return false;
  }
  [[noreturn]] void die(const char *what) {
    fail(what);
    exit(2);
  }

  BenchDir dir_;
  bool mt_;
  std::string pstr_;
  eciwks_t *wks_ = nullptr;
  bool locked_ = false;
};

#ifdef CORVANTA_BENCH_SQLITE
/* SQLite: a rowid table of integer keys and BLOB values. */
class Sqlite : public Side {
 public:
  explicit Sqlite(Mode m) : db_("wks_bench_sqlite") {
    db_.exec("PRAGMA cache_size=-65536;");
    db_.exec(m.wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
    db_.exec(m.sync ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=OFF;");
    db_.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);");
    ins_ = db_.prepare("INSERT INTO t VALUES(?, ?)");
    get_ = db_.prepare("SELECT v FROM t WHERE k = ?");
    scan_ = db_.prepare("SELECT v FROM t WHERE k >= ? ORDER BY k LIMIT ?");
  }
  bool put(const uint64_t *keys, int64_t n, int vsize) override {
    db_.exec("BEGIN");
    uint8_t *v = value_buffer();
    for (int64_t i = 0; i < n; i++) {
      value_of(keys[i], v, vsize);
      sqlite3_bind_int64(ins_, 1, (sqlite3_int64)keys[i]);
      sqlite3_bind_blob(ins_, 2, v, vsize, SQLITE_STATIC);
      const int rc = sqlite3_step(ins_);
      sqlite3_reset(ins_);
      if (rc != SQLITE_DONE) return false;
    }
    db_.exec("COMMIT");
    return true;
  }
  bool begin_read() override {
    db_.exec("BEGIN");
    return true;
  }
  bool end_read() override {
    db_.exec("COMMIT");
    return true;
  }
  bool get(uint64_t k, Tally &t) override {
    sqlite3_bind_int64(get_, 1, (sqlite3_int64)k);
    const bool ok = sqlite3_step(get_) == SQLITE_ROW;
    if (ok) t.add(sqlite3_column_blob(get_, 0), sqlite3_column_bytes(get_, 0));
    sqlite3_reset(get_);
    return ok;
  }
  bool scan(uint64_t k, int64_t limit, Tally &t) override {
    sqlite3_bind_int64(scan_, 1, (sqlite3_int64)k);
    sqlite3_bind_int64(scan_, 2, limit);
    int rc;
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW)
      t.add(sqlite3_column_blob(scan_, 0), sqlite3_column_bytes(scan_, 0));
    sqlite3_reset(scan_);
    return rc == SQLITE_DONE;
  }

 private:
  BenchSqlite db_;
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *scan_ = nullptr;
};
#endif

#ifdef CORVANTA_BENCH_LMDB
/* LMDB: one database of native 8-byte integer keys. */
class Lmdb : public Side {
 public:
  explicit Lmdb(Mode m) : dir_("wks_bench_lmdb") {
    MDB_txn *txn = nullptr;
    if (mdb_env_create(&env_) != 0 || mdb_env_set_mapsize(env_, (size_t)16 << 30) != 0 ||
        mdb_env_open(env_, dir_.path().c_str(), m.sync ? 0 : MDB_NOSYNC, 0644) != 0 ||
        mdb_txn_begin(env_, nullptr, 0, &txn) != 0 ||
        mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY | MDB_CREATE, &dbi_) != 0 ||
        mdb_txn_commit(txn) != 0) {
      fprintf(stderr, "lmdb: cannot open the environment\n");
      exit(2);
    }
  }
  ~Lmdb() override {
    end_read();
    mdb_env_close(env_);
  }
  bool put(const uint64_t *keys, int64_t n, int vsize) override {
    MDB_txn *txn;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    uint8_t *v = value_buffer();
    for (int64_t i = 0; i < n; i++) {
      value_of(keys[i], v, vsize);
      MDB_val key{8, const_cast<uint64_t *>(&keys[i])}, val{(size_t)vsize, v};
      if (mdb_put(txn, dbi_, &key, &val, 0) != 0) {
        mdb_txn_abort(txn);
        return false;
      }
    }
    return mdb_txn_commit(txn) == 0;
  }
  bool begin_read() override {
    return mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rtxn_) == 0 &&
           mdb_cursor_open(rtxn_, dbi_, &cur_) == 0;
  }
  bool end_read() override {
    if (cur_ != nullptr) mdb_cursor_close(cur_);
    if (rtxn_ != nullptr) mdb_txn_abort(rtxn_);
    cur_ = nullptr;
    rtxn_ = nullptr;
    return true;
  }
  bool get(uint64_t k, Tally &t) override {
    MDB_val key{8, &k}, val;
    if (mdb_get(rtxn_, dbi_, &key, &val) != 0) return false;
    t.add(val.mv_data, (int32_t)val.mv_size);
    return true;
  }
  bool scan(uint64_t k, int64_t limit, Tally &t) override {
    MDB_val key{8, &k}, val;
    int rc = mdb_cursor_get(cur_, &key, &val, limit < 0 ? MDB_FIRST : MDB_SET_RANGE);
    for (int64_t i = 0; rc == 0 && (limit < 0 || i < limit); i++) {
      t.add(val.mv_data, (int32_t)val.mv_size);
      if (limit >= 0 && i + 1 == limit) break;
      rc = mdb_cursor_get(cur_, &key, &val, MDB_NEXT);
    }
    return rc == 0 || rc == MDB_NOTFOUND;
  }

 private:
  BenchDir dir_;
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn *rtxn_ = nullptr;
  MDB_cursor *cur_ = nullptr;
};
#endif

/* ---- The run -------------------------------------------------------------- */

using Maker = std::function<std::unique_ptr<Side>(bool mt, Mode m)>;

struct Engine {
  const char *name;
  Maker make;
};

std::vector<Engine> engines() {
  std::vector<Engine> e;
  e.push_back({"ours", [](bool mt, Mode m) { return std::make_unique<Ours>(mt, m, true); }});
  e.push_back({"ours-dflt", [](bool mt, Mode m) { return std::make_unique<Ours>(mt, m, false); }});
#ifdef CORVANTA_BENCH_LMDB
  e.push_back({"lmdb", [](bool, Mode m) { return std::make_unique<Lmdb>(m); }});
#endif
#ifdef CORVANTA_BENCH_SQLITE
  e.push_back({"sqlite", [](bool, Mode m) { return std::make_unique<Sqlite>(m); }});
#endif
  return e;
}

double now_us() {
  using namespace std::chrono;
  return (double)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1e3;
}

/* Results by workload, then by engine name, in microseconds per operation. */
struct Results {
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, double>> us;
  void put(const std::string &w, const std::string &e, double v) {
    if (us.find(w) == us.end()) order.push_back(w);
    us[w][e] = v;
  }
};

class Runner {
 public:
  Runner(const Sizes &s, const Keys &k) : s_(s), k_(k) {}

  /* The store workloads of bt (8-byte values) or mt (100-byte values). */
  void stores(const Engine &e, bool mt, Results &r) {
    const int vsize = mt ? 100 : 8;
    const std::string p = mt ? "mt." : "bt.";
    contributions(vsize);
    const Mode bulk{true, false};
    const uint64_t all = prefix_[(size_t)s_.keys];
    {
      auto side = e.make(mt, bulk);
      r.put(p + "fillseq", e.name, fill(*side, k_.seq, vsize) / (double)s_.keys);
      expect(*side, e, p + "fillseq", [&](Side &d, Tally &t) { return d.scan(0, -1, t); },
             s_.keys, all);
    }
    auto side = e.make(mt, bulk);
    r.put(p + "fillrandom", e.name, fill(*side, k_.rnd, vsize) / (double)s_.keys);
    Tally t;
    double us = timed(*side, e, p + "readrandom", t, [&](Side &d, Tally &x) {
      for (uint64_t key : k_.rnd)
        if (!d.get(key, x)) return false;
      return true;
    });
    check(e, p + "readrandom (after fillrandom)", t, s_.keys, all);
    r.put(p + "readrandom", e.name, us / (double)s_.keys);

    t = Tally();
    us = timed(*side, e, p + "readseq", t, [&](Side &d, Tally &x) { return d.scan(0, -1, x); });
    check(e, p + "readseq", t, s_.keys, all);
    r.put(p + "readseq", e.name, us / (double)s_.keys);

    t = Tally();
    us = timed(*side, e, p + "seekrandom", t, [&](Side &d, Tally &x) {
      for (uint64_t start : k_.seek)
        if (!d.scan(start, s_.seek_len, x)) return false;
      return true;
    });
    uint64_t want = 0;
    for (uint64_t start : k_.seek)
      want += prefix_[(size_t)(start + (uint64_t)s_.seek_len)] - prefix_[(size_t)start];
    check(e, p + "seekrandom", t, s_.seeks * s_.seek_len, want);
    r.put(p + "seekrandom", e.name, us / (double)s_.seeks);
  }

  /* Single-insert transactions of 8-byte values. */
  void commits(const Engine &e, Mode m, Results &r) {
    const std::string w =
        std::string(m.sync ? "fillsync" : "fillnosync") + (m.wal ? ".wal" : ".trn");
    contributions(8);
    auto side = e.make(false, m);
    const double t0 = now_us();
    for (int64_t i = 0; i < s_.commits; i++)
      if (!side->put(&k_.rnd[(size_t)i], 1, 8)) fatal(e, w);
    r.put(w, e.name, (now_us() - t0) / (double)s_.commits);
    uint64_t want = 0;
    for (int64_t i = 0; i < s_.commits; i++) want += contrib_[(size_t)k_.rnd[(size_t)i]];
    expect(*side, e, w, [&](Side &d, Tally &t) { return d.scan(0, -1, t); }, s_.commits, want);
  }

 private:
  /* Each key's contribution to a checksum and their running sums. */
  void contributions(int vsize) {
    contrib_.assign((size_t)s_.keys, 0);
    prefix_.assign((size_t)s_.keys + 1, 0);
    uint8_t v[256];
    for (int64_t k = 0; k < s_.keys; k++) {
      value_of((uint64_t)k, v, vsize);
      contrib_[(size_t)k] = value_sum(v, vsize);
      prefix_[(size_t)k + 1] = prefix_[(size_t)k] + contrib_[(size_t)k];
    }
  }

  double fill(Side &d, const std::vector<uint64_t> &keys, int vsize) {
    const double t0 = now_us();
    for (size_t i = 0; i < keys.size(); i += (size_t)s_.batch) {
      const int64_t n = std::min<int64_t>(s_.batch, (int64_t)(keys.size() - i));
      if (!d.put(&keys[i], n, vsize)) {
        fprintf(stderr, "fill failed\n");
        exit(2);
      }
    }
    return now_us() - t0;
  }

  template <typename Body>
  double timed(Side &d, const Engine &e, const std::string &w, Tally &t, Body body) {
    const double t0 = now_us();
    if (!d.begin_read() || !body(d, t) || !d.end_read()) fatal(e, w);
    return now_us() - t0;
  }

  /* Reads untimed and checks what was read. */
  template <typename Body>
  void expect(Side &d, const Engine &e, const std::string &w, Body body, int64_t count,
              uint64_t sum) {
    Tally t;
    timed(d, e, w, t, body);
    check(e, w, t, count, sum);
  }

  static void check(const Engine &e, const std::string &w, const Tally &t, int64_t count,
                    uint64_t sum) {
    if (t.count == count && t.sum == sum) return;
    fprintf(stderr,
            "%s %s: verification failed: %lld values (want %lld), checksum %016llx (want "
            "%016llx)\n",
            e.name, w.c_str(), (long long)t.count, (long long)count, (unsigned long long)t.sum,
            (unsigned long long)sum);
    exit(1);
  }

  [[noreturn]] static void fatal(const Engine &e, const std::string &w) {
    fprintf(stderr, "%s %s: the engine failed\n", e.name, w.c_str());
    exit(2);
  }

  const Sizes &s_;
  const Keys &k_;
  std::vector<uint64_t> contrib_, prefix_;
};

/* The largest ratio our tuned side may have against a peer on workload w. */
double target(const std::string &w, const std::string &peer) {
  if (peer == "sqlite") return 1.0;
  return w.find(".fill") != std::string::npos || w.rfind("fill", 0) == 0 ? 3.0 : 2.0;
}

/* The time of engine e on workload w, 0 when it did not run. */
double time_of(const Results &r, const std::string &w, const std::string &e) {
  const auto &row = r.us.at(w);
  auto it = row.find(e);
  return it == row.end() ? 0 : it->second;
}

void print_ratio(double a, double b) {
  if (a > 0 && b > 0)
    printf(" %11.2f", a / b);
  else
    printf(" %11s", "-");
}

void report(const Results &r, const std::vector<Engine> &es) {
  std::vector<std::string> peers;
  for (const Engine &e : es)
    if (strncmp(e.name, "ours", 4) != 0) peers.push_back(e.name);
  printf("\nmicroseconds per operation (seekrandom: per scan of 100 keys)\n%-16s", "workload");
  for (const Engine &e : es) printf(" %11s", e.name);
  for (const std::string &p : peers) printf(" %11s", ("/" + p).c_str());
  for (const std::string &p : peers) printf(" %11s", ("dflt/" + p).c_str());
  printf("  targets\n");
  for (const std::string &w : r.order) {
    printf("%-16s", w.c_str());
    for (const Engine &e : es) printf(" %11.3f", time_of(r, w, e.name));
    const double ours = time_of(r, w, "ours"), dflt = time_of(r, w, "ours-dflt");
    std::string missed;
    for (const std::string &p : peers) {
      const double b = time_of(r, w, p);
      print_ratio(ours, b);
      if (ours > 0 && ours / b > target(w, p)) missed += " " + p;
    }
    for (const std::string &p : peers) print_ratio(dflt, time_of(r, w, p));
    printf("  %s\n", missed.empty() ? "met" : ("missed:" + missed).c_str());
  }
  printf("\n/peer: our time (64 MiB caches) over the peer's; dflt/peer: ours at the workspace\n"
         "defaults. Targets: against sqlite at most 1.0; against lmdb at most 3 on fills and\n"
         "2 on reads.\n");
}

}  // namespace

int main(int argc, char **argv) {
  Sizes s;
  std::vector<std::string> only, wanted;
  int64_t commits = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0 && s.keys > 100000) {
      s.keys = 100000;
      s.commits = 200;
    } else if (strcmp(argv[i], "--tiny") == 0) {
      s.keys = 3000;
      s.seeks = 200;
      s.commits = 20;
    } else if (strncmp(argv[i], "--engine=", 9) == 0) {
      only.push_back(argv[i] + 9);
    } else if (strncmp(argv[i], "--workload=", 11) == 0) {
      wanted.push_back(argv[i] + 11);
    } else if (strncmp(argv[i], "--commits=", 10) == 0 && atoll(argv[i] + 10) > 0) {
      commits = atoll(argv[i] + 10);
    } else if (strcmp(argv[i], "--quick") != 0) {
      fprintf(stderr,
              "usage: %s [--quick] [--tiny] [--engine=NAME]... [--workload=PREFIX]... "
              "[--commits=N]\n",
              argv[0]);
      return 2;
    }
  }
  if (commits > 0) s.commits = commits;
  /* Whether any workload named w... is wanted (all when none was named). */
  auto wants = [&](const std::string &w) {
    if (wanted.empty()) return true;
    for (const std::string &p : wanted)
      if (w.compare(0, p.size(), p) == 0 || p.compare(0, w.size(), w) == 0) return true;
    return false;
  };
  const Keys keys(s);
  std::vector<Engine> es;
  for (const Engine &e : engines())
    if (only.empty() || std::find(only.begin(), only.end(), e.name) != only.end())
      es.push_back(e);
  if (es.empty()) {
    fprintf(stderr, "no such engine in this build\n");
    return 2;
  }
  Runner run(s, keys);
  Results r;
  printf("%lld keys, %lld keys per fill transaction, %lld scans of %lld keys, %lld commits\n",
         (long long)s.keys, (long long)s.batch, (long long)s.seeks, (long long)s.seek_len,
         (long long)s.commits);
  /* An untimed small fill of each engine first, so that no engine pays for
   * the process's first allocations and library start-up in its figures. */
  for (const Engine &e : es) {
    auto side = e.make(false, Mode{});
    if (!side->put(keys.rnd.data(), std::min<int64_t>(s.keys, 1000), 8)) return 2;
  }
  for (bool sync : {true, false})
    for (bool wal : {true, false})
      for (const Engine &e : es) {
        if (!wants(std::string(sync ? "fillsync" : "fillnosync") + (wal ? ".wal" : ".trn")))
          continue;
        fprintf(stderr, "%s commits%s%s ...\n", e.name, sync ? " synced" : "", wal ? " wal" : "");
        /* What earlier phases left for the kernel to write back would
         * otherwise share the disk with whichever engine flushes next. */
        if (sync) ::sync();
        run.commits(e, Mode{wal, sync}, r);
      }
  /* The stores come after the commits: removing their large files leaves
   * the disk discarding freed blocks for a while, which slowed whichever
   * engine flushed first after them. */
  for (bool mt : {false, true})
    for (const Engine &e : es) {
      if (!wants(mt ? "mt." : "bt.")) continue;
      fprintf(stderr, "%s %s ...\n", e.name, mt ? "mt" : "bt");
      run.stores(e, mt, r);
    }
  std::stable_partition(r.order.begin(), r.order.end(),
                        [](const std::string &w) { return w.compare(0, 4, "fill") != 0; });
  report(r, es);
  return 0;
}
