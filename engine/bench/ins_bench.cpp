/*
 * Storing (timestamp, double) samples into the memory rings of H, M and L
 * columns, one call per sample and (H, M) in batches of kBatch, M both
 * plain and coded in COMP_UNIT blocks of kUnit samples, beside the
 * physical limit, a plain loop copying the same 16-byte records into an
 * array, and SQLite inserting the same rows through one prepared
 * statement in one transaction. The closing table gives each side's time
 * over the copy loop's.
 */
#include <string.h>

#include <string>
#include <vector>

#include "peer_bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_ins.h"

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

void BM_ins_h_one(benchmark::State &state) {
  MemCol c("COL_TYPE=H;SMPL_RATE=1000");
  const std::vector<double> &v = vals();
  if (sdts_insert(c.db(), c.cid(), kT0, &v[0], 1) != 1) abort();
  for (auto _ : state)
    for (int i = 0; i < kSamples; i++)
      if (sdts_insert(c.db(), c.cid(), 0, &v[i], 1) != 1) abort();
  per_op(state, kSamples);
}

void BM_ins_h_batch(benchmark::State &state) {
  MemCol c("COL_TYPE=H;SMPL_RATE=1000");
  const std::vector<double> &v = vals();
  if (sdts_insert(c.db(), c.cid(), kT0, &v[0], 1) != 1) abort();
  for (auto _ : state)
    for (int i = 0; i < kSamples; i += kBatch)
      if (sdts_insert(c.db(), c.cid(), 0, &v[i], kBatch) != kBatch) abort();
  per_op(state, kSamples);
}

/* M columns take the first time, then continue on their rate clock. */
void ins_m(benchmark::State &state, const char *par, int batch) {
  MemCol c(par);
  const std::vector<double> &v = vals();
  if (sdts_insert(c.db(), c.cid(), kT0, &v[0], 1) != 1) abort();
  for (auto _ : state)
    for (int i = 0; i < kSamples; i += batch)
      if (sdts_insert(c.db(), c.cid(), 0, &v[i], batch) != batch) abort();
  per_op(state, kSamples);
}

const std::string kCompM = "COL_TYPE=M;SMPL_RATE=1000;COMP_UNIT=" + std::to_string(kUnit);

void BM_ins_m_one(benchmark::State &state) { ins_m(state, "COL_TYPE=M;SMPL_RATE=1000", 1); }
void BM_ins_m_batch(benchmark::State &state) { ins_m(state, "COL_TYPE=M;SMPL_RATE=1000", kBatch); }
void BM_ins_mcomp_one(benchmark::State &state) { ins_m(state, kCompM.c_str(), 1); }
void BM_ins_mcomp_batch(benchmark::State &state) { ins_m(state, kCompM.c_str(), kBatch); }

void BM_ins_l_one(benchmark::State &state) {
  MemCol c("COL_TYPE=L");
  const std::vector<Rec> &r = recs();
  uint64_t shift = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; i++)
      if (sdts_insert(c.db(), c.cid(), r[i].ts + shift, &r[i].v, 8) != 1) abort();
    shift += (uint64_t)kSamples * 1000000u; /* times keep rising across iterations */
  }
  per_op(state, kSamples);
}

#ifdef CORVANTA_BENCH_SQLITE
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
  auto reg = [](const char *name, void (*fn)(benchmark::State &)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
  };
  reg("BM_copy_one", BM_copy_one);
  reg("BM_copy_batch", BM_copy_batch);
  reg("BM_ins_h_one", BM_ins_h_one);
  reg("BM_ins_h_batch", BM_ins_h_batch);
  reg("BM_ins_m_one", BM_ins_m_one);
  reg("BM_ins_m_batch", BM_ins_m_batch);
  reg("BM_ins_mcomp_one", BM_ins_mcomp_one);
  reg("BM_ins_mcomp_batch", BM_ins_mcomp_batch);
  reg("BM_ins_l_one", BM_ins_l_one);
#ifdef CORVANTA_BENCH_SQLITE
  reg("BM_sqlite_batch", BM_sqlite_batch);
#endif
  // Each side over the copy loop of the same shape (below 1: faster).
  RatioReporter reporter({"BM_ins_h_", "BM_ins_m_", "BM_ins_mcomp_", "BM_ins_l_", "BM_sqlite_"}, "BM_copy_", {"one", "batch"});
  return bench_main(argc, argv, reporter);
}
