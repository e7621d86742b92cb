/*
 * Storing (timestamp, double) samples into the memory rings of H, M and L
 * columns, one call per sample and (H, M) in batches of kBatch, M both
 * plain and coded in COMP_UNIT blocks of kUnit samples, beside the
 * physical limit, a plain loop copying the same 16-byte records into an
 * array, and SQLite inserting the same rows through one prepared
 * statement in one transaction. The closing table gives each side's time
 * over the copy loop's.
 *
 * The BM_sync_ sides repeat the workloads on columns tracked for the
 * synchronisation (WR_DATA=Y in a database stored under a scratch
 * directory), so every insert also registers its samples in the interval
 * slots; the synchronisation writes them out between iterations, outside
 * the measured time. BM_floor_ is the least any per-call interface can
 * cost measured the same way: a call of an empty function exported by a
 * shared library, with its result checked. The copy loop pays no call;
 * BM_callcopy_ is the copy loop with the call: each record passes
 * through one call into that library, the physical limit of an interface
 * that takes one sample per call. A second table gives the one-sample
 * sides over it.
 *
 * The BM_stored_ sides are the stored ingest with data files flushed
 * (FILE_SYNC=Y): a minute of one 100 Hz H column (6000 samples) inserted,
 * then synchronised into its data file (SYNC_PERIOD_H=60: one file and
 * one minute directory per minute), per minute written; the samples are
 * timed days in the past, so every minute is due at once. BM_stored2_
 * does the same with the default SYNC_PERIOD_H=2 (30 files a minute in
 * three synchronisation calls, a call writing at most 11 intervals). BM_stored_bypath_ (BM_stored2_
 * bypath_) runs the same with the I/O driver's directory-relative calls
 * taken away, which is the writer of before: every level of the path
 * looked up, each directory flushed after each file. BM_sqlwal_ is SQLite
 * in WAL mode with synchronous=NORMAL, the setting users pick for ingest,
 * inserting the same minute in one transaction. The last table gives the
 * stored sides over it.
 */
#include <string.h>
#include <time.h>

#include <string>
#include <type_traits>
#include <vector>

#include "peer_bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_ins.h"
#include "sdts_sync.h"
#include "eci_io.h"

extern "C" int corvanta_bench_empty(void *db, int32_t cid, uint64_t ts, const void *val, int32_t n);
extern "C" int corvanta_bench_copy(void *dst, int32_t i, uint64_t ts, const void *val, int32_t n);

namespace {

const int kSamples = 100000;
const int kBatch = 100;
const int kUnit = 1000;
const uint64_t kT0 = 1700000000000000000ull;

struct Rec {
  uint64_t ts;
  double v;
};

std::vector<Rec> make_recs() {
  std::vector<Rec> r(kSamples);
  for (int i = 0; i < kSamples; i++) r[i] = {kT0 + (uint64_t)i * 1000000u, i * 0.5};
  return r;
}

const std::vector<Rec> &recs() {
  static const std::vector<Rec> r = make_recs();
  return r;
}

const std::vector<double> &vals() {
  static const std::vector<double> v = [] {
    std::vector<double> out;
    for (const Rec &r : recs()) out.push_back(r.v);
    return out;
  }();
  return v;
}

/* An in-memory database with one column of par whose ring holds one
 * iteration's samples. */
class MemCol {
 public:
  explicit MemCol(const char *kind) {
    db_ = sdts_open_db(nullptr);
    std::string par = std::string(kind) + ";DATA_TYPE=double;SAVE_COUNT=" + std::to_string(kSamples);
    if (db_ == nullptr || (cid_ = sdts_create_col(db_, "c", par.c_str())) < 1) abort();
  }
  ~MemCol() { sdts_close_db(db_); }
  sdtsdb_t *db() const { return db_; }
  int32_t cid() const { return cid_; }

 private:
  sdtsdb_t *db_ = nullptr;
  int32_t cid_ = 0;
};

/* The same column, tracked for the synchronisation in a database stored
 * under a scratch directory. The ring holds two iterations' samples, so
 * the interval still open when an iteration ends is not overwritten
 * before the synchronisation after the next one writes it. */
class SyncCol {
 public:
  explicit SyncCol(const char *kind) : dir_("ins_bench_sync") {
    std::string dpar = "DB_PATH=" + dir_.path() + "/db;FILE_SYNC=N;SYNC_SCDIC_H=64;SYNC_SCDIC_M=64;SYNC_SCDIC_L=64;";
    db_ = sdts_open_db(dpar.c_str());
    std::string par = std::string(kind) + ";DATA_TYPE=double;WR_DATA=Y;SAVE_COUNT=" + std::to_string(2 * kSamples);
    if (db_ == nullptr || (cid_ = sdts_create_col(db_, "c", par.c_str())) < 1) abort();
  }
  ~SyncCol() { sdts_close_db(db_); }
  sdtsdb_t *db() const { return db_; }
  int32_t cid() const { return cid_; }
  /* Writes the closed intervals out, unmeasured: each call takes at most
   * 11 per kind, an iteration closes up to 50. */
  void sync(benchmark::State &state) {
    state.PauseTiming();
    for (int k = 0; k < 6; k++)
      if (sdts_sync_db(db_, 0, nullptr) != 0) abort();
    state.ResumeTiming();
  }

 private:
  BenchDir dir_;
  sdtsdb_t *db_ = nullptr;
  int32_t cid_ = 0;
};

void BM_copy_one(benchmark::State &state) {
  std::vector<Rec> dst(kSamples);
  const std::vector<Rec> &src = recs();
  for (auto _ : state) {
    for (int i = 0; i < kSamples; i++) {
      memcpy(&dst[i], &src[i], sizeof(Rec));
      benchmark::ClobberMemory();
    }
  }
  benchmark::DoNotOptimize(dst.data());
  per_op(state, kSamples);
}

void BM_copy_batch(benchmark::State &state) {
  std::vector<Rec> dst(kSamples);
  const std::vector<Rec> &src = recs();
  for (auto _ : state) {
    for (int i = 0; i < kSamples; i += kBatch) {
      memcpy(&dst[i], &src[i], sizeof(Rec) * kBatch);
      benchmark::ClobberMemory();
    }
  }
  benchmark::DoNotOptimize(dst.data());
  per_op(state, kSamples);
}

/* The floor: the empty exported call in the shape of sdts_insert. */
void BM_floor_one(benchmark::State &state) {
  MemCol c("COL_TYPE=H;SMPL_RATE=1000");
  const std::vector<double> &v = vals();
  for (auto _ : state)
    for (int i = 0; i < kSamples; i++)
      if (corvanta_bench_empty(c.db(), c.cid(), 0, &v[i], 1) != 1) abort();
  per_op(state, kSamples);
}

/* The copy loop with one library call per record, in the shape of the
 * L insert. */
void BM_callcopy_one(benchmark::State &state) {
  std::vector<Rec> dst(kSamples);
  const std::vector<Rec> &r = recs();
  for (auto _ : state)
    for (int i = 0; i < kSamples; i++)
      if (corvanta_bench_copy(dst.data(), i, r[i].ts, &r[i].v, 8) != 1) abort();
  benchmark::DoNotOptimize(dst.data());
  per_op(state, kSamples);
}

/* H and M columns take the first time, then continue on their rate
 * clock; each iteration stores kSamples in calls of batch samples. */
template <typename Col>
void ins_clocked(benchmark::State &state, const char *par, int batch) {
  Col c(par);
  const std::vector<double> &v = vals();
  if (sdts_insert(c.db(), c.cid(), kT0, &v[0], 1) != 1) abort();
  for (auto _ : state) {
    for (int i = 0; i < kSamples; i += batch)
      if (sdts_insert(c.db(), c.cid(), 0, &v[i], batch) != batch) abort();
    if constexpr (std::is_same_v<Col, SyncCol>) c.sync(state);
  }
  per_op(state, kSamples);
}

template <typename Col>
void ins_l(benchmark::State &state) {
  Col c("COL_TYPE=L");
  const std::vector<Rec> &r = recs();
  uint64_t shift = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; i++)
      if (sdts_insert(c.db(), c.cid(), r[i].ts + shift, &r[i].v, 8) != 1) abort();
    shift += (uint64_t)kSamples * 1000000u; /* times keep rising across iterations */
    if constexpr (std::is_same_v<Col, SyncCol>) c.sync(state);
  }
  per_op(state, kSamples);
}

const char *const kH = "COL_TYPE=H;SMPL_RATE=1000";
const char *const kM = "COL_TYPE=M;SMPL_RATE=1000";
const std::string kCompM = "COL_TYPE=M;SMPL_RATE=1000;COMP_UNIT=" + std::to_string(kUnit);

void BM_ins_h_one(benchmark::State &state) { ins_clocked<MemCol>(state, kH, 1); }
void BM_ins_h_batch(benchmark::State &state) { ins_clocked<MemCol>(state, kH, kBatch); }
void BM_ins_m_one(benchmark::State &state) { ins_clocked<MemCol>(state, kM, 1); }
void BM_ins_m_batch(benchmark::State &state) { ins_clocked<MemCol>(state, kM, kBatch); }
void BM_ins_mcomp_one(benchmark::State &state) { ins_clocked<MemCol>(state, kCompM.c_str(), 1); }
void BM_ins_mcomp_batch(benchmark::State &state) { ins_clocked<MemCol>(state, kCompM.c_str(), kBatch); }
void BM_ins_l_one(benchmark::State &state) { ins_l<MemCol>(state); }

void BM_sync_h_one(benchmark::State &state) { ins_clocked<SyncCol>(state, kH, 1); }
void BM_sync_h_batch(benchmark::State &state) { ins_clocked<SyncCol>(state, kH, kBatch); }
void BM_sync_m_one(benchmark::State &state) { ins_clocked<SyncCol>(state, kM, 1); }
void BM_sync_m_batch(benchmark::State &state) { ins_clocked<SyncCol>(state, kM, kBatch); }
void BM_sync_mcomp_one(benchmark::State &state) { ins_clocked<SyncCol>(state, kCompM.c_str(), 1); }
void BM_sync_mcomp_batch(benchmark::State &state) { ins_clocked<SyncCol>(state, kCompM.c_str(), kBatch); }
void BM_sync_l_one(benchmark::State &state) { ins_l<SyncCol>(state); }

/* The stored ingest: per iteration one minute of a 100 Hz column stored
 * and synchronised with its data file flushed. */
const int kMinute = 6000;

void stored_minutes(benchmark::State &state, int period) {
  BenchDir dir("ins_bench_stored");
  std::string dpar = "DB_PATH=" + dir.path() + "/db;SYNC_PERIOD_H=" + std::to_string(period) + ";SYNC_LAG_H=1;SYNC_SCDIC_H=64;";
  sdtsdb_t *db = sdts_open_db(dpar.c_str());
  if (db == nullptr) abort();
  int32_t cid = sdts_create_col(db, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=100;SAVE_COUNT=12000;WR_DATA=Y");
  if (cid < 1) abort();
  std::vector<double> v(kMinute);
  for (int i = 0; i < kMinute; i++) v[i] = i * 0.25;
  const uint64_t t0 = ((uint64_t)time(nullptr) - 30 * 86400) / 60 * 60 * 1000000000ull;
  bool first = true;
  for (auto _ : state) {
    bool ok = sdts_insert(db, cid, first ? t0 : 0, v.data(), kMinute) == kMinute;
    for (int call = 0; ok && call < (60 / period + 10) / 11; call++) ok = sdts_sync_db(db, 0, nullptr) == 0;
    if (!ok) {
      fprintf(stderr, "stored minute: [%d] %s\n", sd_get_err(), sd_get_err_msg());
      abort();
    }
    first = false;
  }
  sdts_close_db(db);
  per_op(state, 1);
}

/* The same through a driver without the directory-relative calls: the
 * data-file writer then goes by path, as it did before it kept its
 * directories open. */
void stored_bypath(benchmark::State &state, int period) {
  eciiodrv_t drv = *eci_g_iodrv_tbl[ECI_IODRV_FIO];
  const eciiodrv_t *saved = eci_g_iodrv_tbl[ECI_IODRV_FIO];
  drv.openat = nullptr;
  drv.mkdirat = nullptr;
  drv.renameat = nullptr;
  drv.isfileat = nullptr;
  eci_g_iodrv_tbl[ECI_IODRV_FIO] = &drv;
  stored_minutes(state, period);
  eci_g_iodrv_tbl[ECI_IODRV_FIO] = saved;
}

void BM_stored_minute(benchmark::State &state) { stored_minutes(state, 60); }
void BM_stored_bypath_minute(benchmark::State &state) { stored_bypath(state, 60); }
void BM_stored2_minute(benchmark::State &state) { stored_minutes(state, 2); }
void BM_stored2_bypath_minute(benchmark::State &state) { stored_bypath(state, 2); }

#ifdef CORVANTA_BENCH_SQLITE
void BM_sqlwal_minute(benchmark::State &state) {
  BenchSqlite db("ins_bench_wal");
  db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  db.exec("CREATE TABLE t(ts INTEGER PRIMARY KEY, v REAL)");
  sqlite3_stmt *ins = db.prepare("INSERT INTO t VALUES(?, ?)");
  uint64_t ts = kT0;
  for (auto _ : state) {
    db.exec("BEGIN");
    for (int i = 0; i < kMinute; i++, ts += 10000000u) {
      sqlite3_bind_int64(ins, 1, (sqlite3_int64)ts);
      sqlite3_bind_double(ins, 2, i * 0.25);
      if (sqlite3_step(ins) != SQLITE_DONE) abort();
      sqlite3_reset(ins);
    }
    db.exec("COMMIT");
  }
  per_op(state, 1);
}

void BM_sqlite_batch(benchmark::State &state) {
  BenchSqlite db("ins_bench_sqlite");
  db.exec("CREATE TABLE t(ts INTEGER, v REAL)");
  sqlite3_stmt *ins = db.prepare("INSERT INTO t VALUES(?, ?)");
  const std::vector<Rec> &r = recs();
  for (auto _ : state) {
    db.exec("BEGIN");
    for (int i = 0; i < kSamples; i++) {
      sqlite3_bind_int64(ins, 1, (sqlite3_int64)r[i].ts);
      sqlite3_bind_double(ins, 2, r[i].v);
      if (sqlite3_step(ins) != SQLITE_DONE) abort();
      sqlite3_reset(ins);
    }
    db.exec("COMMIT");
  }
  per_op(state, kSamples);
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (sd_init(nullptr) != 0) abort();
  auto reg = register_ms;
  reg("BM_copy_one", BM_copy_one);
  reg("BM_copy_batch", BM_copy_batch);
  reg("BM_ins_h_one", BM_ins_h_one);
  reg("BM_ins_h_batch", BM_ins_h_batch);
  reg("BM_ins_m_one", BM_ins_m_one);
  reg("BM_ins_m_batch", BM_ins_m_batch);
  reg("BM_ins_mcomp_one", BM_ins_mcomp_one);
  reg("BM_ins_mcomp_batch", BM_ins_mcomp_batch);
  reg("BM_ins_l_one", BM_ins_l_one);
  reg("BM_floor_one", BM_floor_one);
  reg("BM_callcopy_one", BM_callcopy_one);
  /* Each iteration of these writes about 1 MB of data files: a bounded
   * number of them keeps the scratch directory small. */
  auto reg_sync = [](const char *name, void (*fn)(benchmark::State &)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(100);
  };
  reg_sync("BM_sync_h_one", BM_sync_h_one);
  reg_sync("BM_sync_h_batch", BM_sync_h_batch);
  reg_sync("BM_sync_m_one", BM_sync_m_one);
  reg_sync("BM_sync_m_batch", BM_sync_m_batch);
  reg_sync("BM_sync_mcomp_one", BM_sync_mcomp_one);
  reg_sync("BM_sync_mcomp_batch", BM_sync_mcomp_batch);
  reg_sync("BM_sync_l_one", BM_sync_l_one);
  /* A minute each: a few hundred of them keep the directory small. The
   * flushes wait for the disk off the processor: wall time counts. */
  auto reg_min = [](const char *name, void (*fn)(benchmark::State &)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();
  };
  reg_min("BM_stored_minute", BM_stored_minute);
  reg_min("BM_stored_bypath_minute", BM_stored_bypath_minute);
  reg_min("BM_stored2_minute", BM_stored2_minute);
  reg_min("BM_stored2_bypath_minute", BM_stored2_bypath_minute);
#ifdef CORVANTA_BENCH_SQLITE
  reg("BM_sqlite_batch", BM_sqlite_batch);
  reg_min("BM_sqlwal_minute", BM_sqlwal_minute);
#endif
  // Each side over the copy loop of the same shape (below 1: faster).
  RatioReporter reporter({"BM_floor_", "BM_ins_h_", "BM_ins_m_", "BM_ins_mcomp_", "BM_ins_l_", "BM_sync_h_", "BM_sync_m_",
                          "BM_sync_mcomp_", "BM_sync_l_", "BM_sqlite_"},
                         "BM_copy_", {"one", "batch"});
  reporter.also({"BM_floor_", "BM_ins_h_", "BM_ins_m_", "BM_ins_mcomp_", "BM_ins_l_", "BM_sync_h_", "BM_sync_m_",
                 "BM_sync_mcomp_", "BM_sync_l_"},
                "BM_callcopy_", {"one"});
  // A minute stored with its file flushed, over SQLite's WAL commit of it.
  reporter.also({"BM_stored_", "BM_stored_bypath_", "BM_stored2_", "BM_stored2_bypath_"}, "BM_sqlwal_", {"minute"});
  return bench_main(argc, argv, reporter);
}
