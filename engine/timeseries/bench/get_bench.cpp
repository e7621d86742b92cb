/*
 * Reading (timestamp, double) samples back from the memory rings of H, M
 * (plain and in COMP_UNIT blocks of kUnit samples) and L columns: "readseq"
 * walks the whole ring in time ranges of kRange samples, "readnewest"
 * asks for the newest value again and again. Beside them the physical
 * limit, a plain loop copying the same 16-byte records out of an array,
 * and SQLite answering the same ranges and newest row from an indexed
 * table through prepared statements. The closing table gives each side's
 * time over the copy loop's.
 */
#include <string.h>

#include <string>
#include <vector>

#include "peer_bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_get.h"
#include "sdts_ins.h"

namespace {

// Every workload builds its data before the timed loop starts, so only reads are measured. The
// data is the same on each side: sample i is stamped kT0 + i * kStep and holds i * 0.5. Reads
// check the returned count, size or status and abort on a mismatch. main registers the workloads
// under names the ratio table pairs by prefix and suffix.
const int kSamples = 100000;
// Must divide kSamples evenly, here into 100 ranges. With a remainder, the last copy would run
// past the source array and the last range read would return fewer than kRange samples and abort.
const int kRange = 1000;
const int kNewest = 10000;
const int kUnit = 1000;
const uint64_t kT0 = 1700000000000000000ull;
// In nanoseconds, and it must agree with SMPL_RATE=1000 of the H and M columns: their sample times
// follow from the rate, while the ranges asked for are computed from kStep.
const uint64_t kStep = 1000000; /* 1000 samples per second */

struct Rec {
  uint64_t ts;
  double v;
};

std::vector<double> make_vals() {
  std::vector<double> v(kSamples);
  for (int i = 0; i < kSamples; i++) v[i] = i * 0.5;
  return v;
}

/* An in-memory database with one full column of par. */
class FullCol {
 public:
  // SAVE_COUNT equals the number of samples inserted, so the ring ends up exactly full and the
  // oldest range is still there to read.
  explicit FullCol(const std::string &kind) {
    db_ = sdts_open_db(nullptr);
    std::string par = kind + ";DATA_TYPE=double;SAVE_COUNT=" + std::to_string(kSamples);
    if (db_ == nullptr || (cid_ = sdts_create_col(db_, "c", par.c_str())) < 1) abort();
    std::vector<double> v = make_vals();
    // An L column takes one sample per call with its own time, and the last argument is the
    // value's size in bytes. H and M take the start time once and a sample count, so one call
    // fills the ring.
    if (kind.rfind("COL_TYPE=L", 0) == 0) {
      for (int i = 0; i < kSamples; i++)
        if (sdts_insert(db_, cid_, kT0 + (uint64_t)i * kStep, &v[i], 8) != 1) abort();
    } else if (sdts_insert(db_, cid_, kT0, v.data(), kSamples) != kSamples) {
      abort();
    }
  }
  ~FullCol() { sdts_close_db(db_); }
  sdtsdb_t *db() const { return db_; }
  int32_t cid() const { return cid_; }

 private:
  sdtsdb_t *db_ = nullptr;
  int32_t cid_ = 0;
};

void BM_copy_readseq(benchmark::State &state) {
  std::vector<Rec> src(kSamples), dst(kRange);
  for (int i = 0; i < kSamples; i++) src[i] = {kT0 + (uint64_t)i * kStep, i * 0.5};
  for (auto _ : state) {
    for (int i = 0; i < kSamples; i += kRange) {
      memcpy(dst.data(), &src[i], sizeof(Rec) * kRange);
      benchmark::ClobberMemory();
    }
  }
  per_op(state, kSamples);
}

void BM_copy_readnewest(benchmark::State &state) {
  std::vector<Rec> src(kSamples);
  Rec out;
  for (auto _ : state) {
    for (int i = 0; i < kNewest; i++) {
      memcpy(&out, &src[kSamples - 1], sizeof out);
      benchmark::ClobberMemory();
    }
  }
  per_op(state, kNewest);
}

// The buffer holds exactly kRange records of 16 bytes, an 8-byte time and an 8-byte double.
void readseq(benchmark::State &state, const char *kind) {
  FullCol c(kind);
  std::vector<uint8_t> buf((size_t)kRange * 16);
  for (auto _ : state)
    for (int i = 0; i < kSamples; i += kRange) {
      // Both ends are inclusive, hence kRange - 1. For i = 1000 the range runs from kT0 + 1.000 s
      // to kT0 + 1.999 s, which is 1000 samples; ending at 2.000 s would touch the next range's
      // first sample.
      uint64_t from = kT0 + (uint64_t)i * kStep, to = from + (uint64_t)(kRange - 1) * kStep;
      if (sdts_get_col_dat(c.db(), c.cid(), from, to, buf.data(), (int32_t)buf.size(), nullptr) != kRange)
        abort();
    }
  per_op(state, kSamples);
}

// Success is the value's size, 8 bytes, not a sample count as in the range read.
void readnewest(benchmark::State &state, const char *kind) {
  FullCol c(kind);
  double v;
  uint64_t ts;
  for (auto _ : state)
    for (int i = 0; i < kNewest; i++)
      if (sdts_get_col_lval(c.db(), c.cid(), &ts, &v, 8) != 8) abort();
  per_op(state, kNewest);
}

const std::string kH = "COL_TYPE=H;SMPL_RATE=1000";
const std::string kM = "COL_TYPE=M;SMPL_RATE=1000";
// Built from kM, so it must stay below it: namespace-scope strings are initialised in order of
// definition.
const std::string kMComp = kM + ";COMP_UNIT=" + std::to_string(kUnit);
const std::string kL = "COL_TYPE=L";

void BM_get_h_readseq(benchmark::State &s) { readseq(s, kH.c_str()); }
void BM_get_h_readnewest(benchmark::State &s) { readnewest(s, kH.c_str()); }
void BM_get_m_readseq(benchmark::State &s) { readseq(s, kM.c_str()); }
void BM_get_m_readnewest(benchmark::State &s) { readnewest(s, kM.c_str()); }
void BM_get_mcomp_readseq(benchmark::State &s) { readseq(s, kMComp.c_str()); }
void BM_get_mcomp_readnewest(benchmark::State &s) { readnewest(s, kMComp.c_str()); }
void BM_get_l_readseq(benchmark::State &s) { readseq(s, kL.c_str()); }
void BM_get_l_readnewest(benchmark::State &s) { readnewest(s, kL.c_str()); }

#ifdef CORVANTA_BENCH_SQLITE
struct SqliteTable {
  BenchSqlite db{"get_bench_sqlite"};
  SqliteTable() {
    // An INTEGER PRIMARY KEY is the rowid itself, so time ranges and the newest row are found in
    // the table's own tree without a second index.
    db.exec("CREATE TABLE t(ts INTEGER PRIMARY KEY, v REAL)");
    sqlite3_stmt *ins = db.prepare("INSERT INTO t VALUES(?, ?)");
    // One transaction around all rows avoids a commit per insert while the table is filled.
    db.exec("BEGIN");
    for (int i = 0; i < kSamples; i++) {
      sqlite3_bind_int64(ins, 1, (sqlite3_int64)(kT0 + (uint64_t)i * kStep));
      sqlite3_bind_double(ins, 2, i * 0.5);
      if (sqlite3_step(ins) != SQLITE_DONE) abort();
      sqlite3_reset(ins);
    }
    db.exec("COMMIT");
  }
};

void BM_sqlite_readseq(benchmark::State &state) {
  SqliteTable t;
  sqlite3_stmt *sel = t.db.prepare("SELECT ts, v FROM t WHERE ts BETWEEN ? AND ?");
  std::vector<Rec> out(kRange);
  for (auto _ : state)
    for (int i = 0; i < kSamples; i += kRange) {
      sqlite3_bind_int64(sel, 1, (sqlite3_int64)(kT0 + (uint64_t)i * kStep));
      sqlite3_bind_int64(sel, 2, (sqlite3_int64)(kT0 + (uint64_t)(i + kRange - 1) * kStep));
      int n = 0;
      while (sqlite3_step(sel) == SQLITE_ROW) out[n++] = {(uint64_t)sqlite3_column_int64(sel, 0), sqlite3_column_double(sel, 1)};
      if (n != kRange) abort();
      // The statement must be reset before the next range can be bound to it.
      sqlite3_reset(sel);
    }
  per_op(state, kSamples);
}

void BM_sqlite_readnewest(benchmark::State &state) {
  SqliteTable t;
  sqlite3_stmt *sel = t.db.prepare("SELECT ts, v FROM t ORDER BY ts DESC LIMIT 1");
  Rec out;
  for (auto _ : state)
    for (int i = 0; i < kNewest; i++) {
      if (sqlite3_step(sel) != SQLITE_ROW) abort();
      out = {(uint64_t)sqlite3_column_int64(sel, 0), sqlite3_column_double(sel, 1)};
      benchmark::DoNotOptimize(out);
      // Rewinds the query so that the next step yields the row again; without it that step would
      // report the end and abort.
      sqlite3_reset(sel);
    }
  per_op(state, kNewest);
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (sd_init(nullptr) != 0) abort();
  auto reg = register_ms;
  // Each name must be a reporter prefix followed by readseq or readnewest, or its row has no
  // partner in the ratio table.
  reg("BM_copy_readseq", BM_copy_readseq);
  reg("BM_copy_readnewest", BM_copy_readnewest);
  reg("BM_get_h_readseq", BM_get_h_readseq);
  reg("BM_get_h_readnewest", BM_get_h_readnewest);
  reg("BM_get_m_readseq", BM_get_m_readseq);
  reg("BM_get_m_readnewest", BM_get_m_readnewest);
  reg("BM_get_mcomp_readseq", BM_get_mcomp_readseq);
  reg("BM_get_mcomp_readnewest", BM_get_mcomp_readnewest);
  reg("BM_get_l_readseq", BM_get_l_readseq);
  reg("BM_get_l_readnewest", BM_get_l_readnewest);
#ifdef CORVANTA_BENCH_SQLITE
  reg("BM_sqlite_readseq", BM_sqlite_readseq);
  reg("BM_sqlite_readnewest", BM_sqlite_readnewest);
#endif
  // Each side over the copy loop of the same shape (below 1: faster).
  RatioReporter reporter({"BM_get_h_", "BM_get_m_", "BM_get_mcomp_", "BM_get_l_", "BM_sqlite_"}, "BM_copy_",
                         {"readseq", "readnewest"});
  return bench_main(argc, argv, reporter);
}
