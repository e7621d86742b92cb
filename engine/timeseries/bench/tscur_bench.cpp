/*
 * Cursor reads over a day of 1 Hz samples in 100 double columns (8.64
 * million values): from the memory rings, from the data files of a stored
 * database reopened with empty rings, and SQLite holding the same rows
 * (one row per second, the time as INTEGER PRIMARY KEY, one REAL column
 * per column).
 *
 * Workloads (each reads every value it is handed and sums it):
 *   range_hour   one hour, table records (3600 x 100 values)
 *   range_day    the whole day, table records
 *   intv_min     per-minute aggregates over the day: the mean of every
 *                column in each of the 1440 minutes
 *
 * The closing table gives our time over SQLite's per workload (targets:
 * memory at most 0.1, files at most 2).
 */
#include <string.h>

#include <string>
#include <vector>

#include "peer_bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_ins.h"
#include "sdts_sync.h"

namespace {

const int kCols = 100;
const int kSecs = 86400;
const uint64_t kS = 1000000000ull;
const uint64_t kDay0 = 1699920000ull * kS;  // a UTC midnight
const uint64_t kHour = 3600 * kS;

[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "%s: [%d] %s\n", what, sd_get_err(), sd_get_err_msg());
  abort();
}

double value_of(int col, int sec) { return col * 1000.0 + sec * 0.5; }

/* A time-series database holding the day: in memory, or stored under a
 * /tmp folder, synchronised by closing it and reopened with empty rings. */
class Day {
 public:
  explicit Day(bool stored) : dir_("tscur_bench") {
    // One-minute synchronisation intervals; the samples go in ten minutes
    // at a time, each stretch written before the next fills the slot rings.
    std::string par = stored ? "DB_PATH=" + dir_.path() + "/db;SYNC_PERIOD_H=60;" : std::string();
    db_ = sdts_open_db(stored ? par.c_str() : nullptr);
    if (db_ == nullptr) fail("open");
    std::string cpar = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=" + std::to_string(kSecs) +
                       (stored ? ";WR_DATA=Y" : "");
    for (int c = 0; c < kCols; c++) {
      int cid = sdts_create_col(db_, ("c" + std::to_string(c)).c_str(), cpar.c_str());
      if (cid < 1) fail("create");
      ids_.push_back(cid);
    }
    const int chunk = 600;
    std::vector<double> v(chunk);
    for (int s0 = 0; s0 < kSecs; s0 += chunk) {
      for (int c = 0; c < kCols; c++) {
        for (int s = 0; s < chunk; s++) v[s] = value_of(c, s0 + s);
        if (sdts_insert(db_, ids_[c], s0 == 0 ? kDay0 : 0, v.data(), chunk) != chunk) fail("insert");
      }
      if (stored && sdts_sync_db(db_, SDTS_SYNC_SHUTDOWN, nullptr) != 0) fail("sync");
    }
    if (stored) {
      if (sdts_close_db(db_) != 0) fail("close");
      db_ = sdts_open_db(par.c_str());
      if (db_ == nullptr) fail("reopen");
    }
    flags_ = stored ? SDTS_CUR_PERSDAT : 0;
  }
  ~Day() { sdts_close_db(db_); }

  /* Sum of every value of the table records of [st, et]. */
  double range(uint64_t st, uint64_t et) const {
    sdtscur_t *c = sdts_open_cur(db_, ids_.data(), kCols, st, et, 0, SDTS_CUR_VTBL | flags_);
    if (c == nullptr) abort();
    std::vector<sdtscurval_t> v(kCols);
    double sum = 0;
    while (sdts_fetch_cur(c) == 1) {
      if (sdts_get_cur_val(c, v.data(), kCols) != 0) abort();
      // A row's sum is kept apart from the total (on both sides): the
      // total lives across the calls, where the compiler keeps it in a
      // general register and would move every value's addition through it.
      double row = 0;
      for (const sdtscurval_t &x : v) {
        double d;
        memcpy(&d, x.value, 8);
        row += d;
      }
      sum += row;
    }
    sdts_close_cur(c);
    return sum;
  }
  /* Sum of the per-minute means of every column over the day. */
  double minutes() const {
    sdtscur_t *c = sdts_open_cur(db_, ids_.data(), kCols, kDay0, kDay0 + kSecs * kS, 60 * kS,
                                 SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND | SDTS_CUR_STAT | flags_);
    if (c == nullptr) abort();
    std::vector<sdtscurval_t> v(kCols);
    double sum = 0;
    uint64_t ts;
    while (sdts_fetch_cur(c) == 1) {
      if (sdts_get_cur_aggr(c, &ts, v.data(), kCols) != 0) abort();
      for (const sdtscurval_t &x : v) sum += x.stat->basic[0].mean;
    }
    sdts_close_cur(c);
    return sum;
  }

 private:
  BenchDir dir_;
  sdtsdb_t *db_ = nullptr;
  std::vector<int32_t> ids_;
  uint32_t flags_ = 0;
};

const Day &mem_day() {
  static const Day d(false);
  return d;
}
const Day &file_day() {
  static const Day d(true);
  return d;
}

/* Times fn over the side's day, built before the timing starts. */
template <typename Side, typename Fn>
void timed(benchmark::State &state, int64_t ops, const Side &side, Fn fn) {
  (void)side;
  double sum = 0;
  for (auto _ : state) sum += fn();
  benchmark::DoNotOptimize(sum);
  per_op(state, ops);
}

const int64_t kHourOps = 3600LL * kCols, kDayOps = (int64_t)kSecs * kCols, kMinOps = 1440LL * kCols;

void BM_mem_range_hour(benchmark::State &s) { timed(s, kHourOps, mem_day(), [] { return mem_day().range(kDay0 + 12 * kHour, kDay0 + 13 * kHour - 1); }); }
void BM_mem_range_day(benchmark::State &s) { timed(s, kDayOps, mem_day(), [] { return mem_day().range(kDay0, kDay0 + kSecs * kS - 1); }); }
void BM_mem_intv_min(benchmark::State &s) { timed(s, kMinOps, mem_day(), [] { return mem_day().minutes(); }); }
void BM_file_range_hour(benchmark::State &s) { timed(s, kHourOps, file_day(), [] { return file_day().range(kDay0 + 12 * kHour, kDay0 + 13 * kHour - 1); }); }
void BM_file_range_day(benchmark::State &s) { timed(s, kDayOps, file_day(), [] { return file_day().range(kDay0, kDay0 + kSecs * kS - 1); }); }
void BM_file_intv_min(benchmark::State &s) { timed(s, kMinOps, file_day(), [] { return file_day().minutes(); }); }

#ifdef CORVANTA_BENCH_SQLITE
/* The same day as rows (t INTEGER PRIMARY KEY, c0 .. c99 REAL). */
class SqliteDay {
 public:
  SqliteDay() : db_("tscur_bench_sqlite") {
    std::string create = "CREATE TABLE t(ts INTEGER PRIMARY KEY", ins = "INSERT INTO t VALUES(?", avg = "SELECT ts / ?";
    for (int c = 0; c < kCols; c++) {
      create += ", c" + std::to_string(c) + " REAL";
      ins += ", ?";
      avg += ", avg(c" + std::to_string(c) + ")";
    }
    db_.exec((create + ")").c_str());
    sqlite3_stmt *st = db_.prepare((ins + ")").c_str());
    db_.exec("BEGIN");
    for (int s = 0; s < kSecs; s++) {
      sqlite3_bind_int64(st, 1, (sqlite3_int64)(kDay0 + (uint64_t)s * kS));
      for (int c = 0; c < kCols; c++) sqlite3_bind_double(st, c + 2, value_of(c, s));
      if (sqlite3_step(st) != SQLITE_DONE) abort();
      sqlite3_reset(st);
    }
    db_.exec("COMMIT");
    range_ = db_.prepare("SELECT * FROM t WHERE ts BETWEEN ? AND ? ORDER BY ts");
    avg_ = db_.prepare((avg + " FROM t WHERE ts BETWEEN ? AND ? GROUP BY ts / ? ORDER BY 1").c_str());
  }
  double range(uint64_t st, uint64_t et) const {
    sqlite3_bind_int64(range_, 1, (sqlite3_int64)st);
    sqlite3_bind_int64(range_, 2, (sqlite3_int64)et);
    double sum = 0;
    while (sqlite3_step(range_) == SQLITE_ROW) {
      double row = 0;
      for (int c = 0; c < kCols; c++) row += sqlite3_column_double(range_, c + 1);
      sum += row;
    }
    sqlite3_reset(range_);
    return sum;
  }
  double minutes() const {
    sqlite3_bind_int64(avg_, 1, (sqlite3_int64)(60 * kS));
    sqlite3_bind_int64(avg_, 2, (sqlite3_int64)kDay0);
    sqlite3_bind_int64(avg_, 3, (sqlite3_int64)(kDay0 + kSecs * kS - 1));
    sqlite3_bind_int64(avg_, 4, (sqlite3_int64)(60 * kS));
    double sum = 0;
    while (sqlite3_step(avg_) == SQLITE_ROW)
      for (int c = 0; c < kCols; c++) sum += sqlite3_column_double(avg_, c + 1);
    sqlite3_reset(avg_);
    return sum;
  }

 private:
  mutable BenchSqlite db_;
  sqlite3_stmt *range_ = nullptr, *avg_ = nullptr;
};

const SqliteDay &sqlite_day() {
  static const SqliteDay d;
  return d;
}

void BM_sqlite_range_hour(benchmark::State &s) { timed(s, kHourOps, sqlite_day(), [] { return sqlite_day().range(kDay0 + 12 * kHour, kDay0 + 13 * kHour - 1); }); }
void BM_sqlite_range_day(benchmark::State &s) { timed(s, kDayOps, sqlite_day(), [] { return sqlite_day().range(kDay0, kDay0 + kSecs * kS - 1); }); }
void BM_sqlite_intv_min(benchmark::State &s) { timed(s, kMinOps, sqlite_day(), [] { return sqlite_day().minutes(); }); }
#endif

}  // namespace

struct Bench {
  const char *name;
  void (*fn)(benchmark::State &);
};

const Bench kBenches[] = {
    {"BM_mem_range_hour", BM_mem_range_hour},       {"BM_mem_range_day", BM_mem_range_day},
    {"BM_mem_intv_min", BM_mem_intv_min},           {"BM_file_range_hour", BM_file_range_hour},
    {"BM_file_range_day", BM_file_range_day},       {"BM_file_intv_min", BM_file_intv_min},
#ifdef CORVANTA_BENCH_SQLITE
    {"BM_sqlite_range_hour", BM_sqlite_range_hour}, {"BM_sqlite_range_day", BM_sqlite_range_day},
    {"BM_sqlite_intv_min", BM_sqlite_intv_min},
#endif
};

int main(int argc, char **argv) {
  if (sd_init(nullptr) != 0) abort();
  for (const Bench &b : kBenches) benchmark::RegisterBenchmark(b.name, b.fn)->Unit(benchmark::kMillisecond);
  // Our time over SQLite's (below 1: faster).
  RatioReporter reporter({"BM_mem_", "BM_file_"}, "BM_sqlite_", {"range_hour", "range_day", "intv_min"});
  return bench_main(argc, argv, reporter);
}
