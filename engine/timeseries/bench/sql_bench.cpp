/*
 * SELECTs through our SQL beside the same statements in SQLite over the
 * same rows (a table with the time as INTEGER PRIMARY KEY), in one run.
 *
 * Workloads:
 *   first, all   an aggregate with GROUP BY TUMBLING over a day of 1 Hz
 *                data in ten double L columns (one result row per
 *                minute): the time to the first row, and to all 1440
 *   agg_hour     AVG of one hour of a 100 Hz H column held in memory
 *                (WHERE _ts BETWEEN, 360,000 samples), one result row
 *   tumble_min   AVG, MIN and MAX of that hour per minute (GROUP BY
 *                TUMBLING(1, minutes)), 60 result rows
 *   select_hour  every value of that hour (SELECT h ... WHERE _ts
 *                BETWEEN), 360,000 rows, each value read and summed
 *   agg_hour of the BM_mcomp_ side: the same AVG over the same values in
 *                a 100 Hz M column kept compressed in memory (COMP_UNIT
 *                blocks of 1000 samples), beside the same SQLite rows
 *
 * The closing table gives our time over SQLite's (below 1: faster); the
 * targets are at most 1/3 for agg_hour (both sides) and select_hour and
 * at most 1/10 for tumble_min.
 */
#include <string>
#include <vector>

#include "peer_bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_ins.h"
#include "sdts_sql.h"

namespace {

const int kCols = 10;
const int kSamples = 86400;
const uint64_t kT0 = 1717200000000000000ull;
const uint64_t kS = 1000000000ull;

double value(int col, int k) { return (double)((k * 7 + col * 13) % 1000) * 0.25; }

/* The 100 Hz column: two hours in memory, the second one read. */
const int kRate = 100;
const int kHourSamples = 3600 * kRate;
const uint64_t kTick = kS / kRate;
const uint64_t kH0 = kT0;                          // first sample
const uint64_t kHourSt = kH0 + 3600 * kS;          // the hour read ...
const uint64_t kHourEt = kHourSt + 3600 * kS - 1;  // ... inclusive
double hvalue(int k) { return (double)((k * 31) % 2000) * 0.125 - 60.0; }

std::string hour_sql(const char *items, uint64_t et = kHourEt, const char *tail = "")
{
    return std::string("SELECT ") + items + " FROM cvdb WHERE _ts BETWEEN " + std::to_string(kHourSt) + " AND " +
           std::to_string(et) + tail;
}

std::string our_sql()
{
    std::string s = "SELECT ";
    for (int c = 0; c < kCols; c++) s += (c ? ", AVG(c" : "AVG(c") + std::to_string(c) + ")";
    return s + " FROM cvdb GROUP BY TUMBLING(1, minutes)";
}

sdtsdb_t *our_db()
{
    static sdtsdb_t *db = [] {
        sdtsdb_t *d = sdts_open_db(nullptr);
        if (d == nullptr) abort();
        for (int c = 0; c < kCols; c++) {
            std::string name = "c" + std::to_string(c);
            int32_t cid = sdts_create_col(d, name.c_str(), "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=86400");
            if (cid < 1) abort();
            for (int k = 0; k < kSamples; k++) {
                double v = value(c, k);
                if (sdts_insert(d, cid, kT0 + (uint64_t)k * kS, &v, 8) != 1) abort();
            }
        }
        return d;
    }();
    return db;
}

/* Rows read: stops after the first when first is set. */
int run_ours(bool first)
{
    static const std::string sql = our_sql();
    sdtscur_t *c = sdts_open_query(our_db(), sql.c_str(), nullptr, 0);
    if (c == nullptr) abort();
    std::vector<sdtscurval_t> v(kCols);
    int rows = 0;
    double sum = 0;
    while (sdts_fetch_cur(c) == 1) {
        if (sdts_get_cur_val(c, v.data(), kCols) != 0) abort();
        double x;
        memcpy(&x, v[0].value, 8);
        sum += x;
        rows++;
        if (first) break;
    }
    benchmark::DoNotOptimize(sum);
    sdts_close_cur(c);
    return rows;
}

void BM_ours_first(benchmark::State &state)
{
    our_db();
    for (auto _ : state)
        if (run_ours(true) != 1) abort();
    per_op(state, 1);
}

void BM_ours_all(benchmark::State &state)
{
    our_db();
    for (auto _ : state)
        if (run_ours(false) != kSamples / 60 - 1) abort(); // the last minute ends after the range
    per_op(state, 1);
}

sdtsdb_t *hour_db()
{
    static sdtsdb_t *db = [] {
        sdtsdb_t *d = sdts_open_db(nullptr);
        if (d == nullptr) abort();
        std::string par = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=" + std::to_string(kRate) +
                          ";SAVE_COUNT=" + std::to_string(2 * kHourSamples);
        int32_t cid = sdts_create_col(d, "h", par.c_str());
        if (cid < 1) abort();
        std::vector<double> v(2 * kHourSamples);
        for (int k = 0; k < 2 * kHourSamples; k++) v[k] = hvalue(k);
        if (sdts_insert(d, cid, kH0, v.data(), 2 * kHourSamples) != 2 * kHourSamples) abort();
        par = "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=" + std::to_string(kRate) + ";COMP_UNIT=1000;SAVE_COUNT=" +
              std::to_string(2 * kHourSamples);
        cid = sdts_create_col(d, "m", par.c_str());
        if (cid < 1) abort();
        if (sdts_insert(d, cid, kH0, v.data(), 2 * kHourSamples) != 2 * kHourSamples) abort();
        return d;
    }();
    return db;
}

/* Rows of a query over the hour, their first output's values summed. */
int64_t run_hour(const std::string &sql, double *sum)
{
    sdtscur_t *c = sdts_open_query(hour_db(), sql.c_str(), nullptr, 0);
    if (c == nullptr) abort();
    sdtscurval_t v[3];
    int64_t rows = 0;
    double s = 0;
    while (sdts_fetch_cur(c) == 1) {
        if (sdts_get_cur_val(c, v, 3) != 0 || v[0].value == nullptr) abort();
        double x;
        memcpy(&x, v[0].value, 8);
        s += x;
        rows++;
    }
    sdts_close_cur(c);
    *sum = s;
    return rows;
}

void hour_workload(benchmark::State &state, const std::string &sql, int64_t want)
{
    hour_db();
    double sum = 0;
    for (auto _ : state)
        if (int64_t n = run_hour(sql, &sum); n != want) {
            fprintf(stderr, "%s: %lld rows, %lld expected\n", sql.c_str(), (long long)n, (long long)want);
            abort();
        }
    benchmark::DoNotOptimize(sum);
    per_op(state, 1);
}

void BM_ours_agg_hour(benchmark::State &state) { hour_workload(state, hour_sql("AVG(h)"), 1); }
void BM_ours_tumble_min(benchmark::State &state)
{
    // Tumbling windows cover (end - begin) / length windows from the
    // begin: the end one past the hour makes the hour's 60 whole minutes.
    hour_workload(state, hour_sql("AVG(h), MIN(h), MAX(h)", kHourEt + 1, " GROUP BY TUMBLING(1, minutes)"), 60);
}
void BM_ours_select_hour(benchmark::State &state) { hour_workload(state, hour_sql("h"), kHourSamples); }
void BM_mcomp_agg_hour(benchmark::State &state) { hour_workload(state, hour_sql("AVG(m)"), 1); }

#ifdef CORVANTA_BENCH_SQLITE
BenchSqlite *peer_db()
{
    static BenchSqlite *db = [] {
        BenchSqlite *d = new BenchSqlite("sql_bench_sqlite");
        std::string cols, qs;
        for (int c = 0; c < kCols; c++) {
            cols += ", c" + std::to_string(c) + " REAL";
            qs += ", ?";
        }
        d->exec(("CREATE TABLE t(ts INTEGER PRIMARY KEY" + cols + ")").c_str());
        sqlite3_stmt *ins = d->prepare(("INSERT INTO t VALUES(?" + qs + ")").c_str());
        d->exec("BEGIN");
        for (int k = 0; k < kSamples; k++) {
            sqlite3_bind_int64(ins, 1, (sqlite3_int64)(kT0 + (uint64_t)k * kS));
            for (int c = 0; c < kCols; c++) sqlite3_bind_double(ins, c + 2, value(c, k));
            if (sqlite3_step(ins) != SQLITE_DONE) abort();
            sqlite3_reset(ins);
        }
        d->exec("COMMIT");
        return d;
    }();
    return db;
}

int run_peer(bool first)
{
    static sqlite3_stmt *q = [] {
        std::string s = "SELECT (ts - " + std::to_string(kT0) + ") / 60000000000 AS w";
        for (int c = 0; c < kCols; c++) s += ", AVG(c" + std::to_string(c) + ")";
        s += " FROM t WHERE ts >= ? AND ts < ? GROUP BY w ORDER BY w";
        return peer_db()->prepare(s.c_str());
    }();
    sqlite3_bind_int64(q, 1, (sqlite3_int64)kT0);
    sqlite3_bind_int64(q, 2, (sqlite3_int64)(kT0 + (uint64_t)(kSamples / 60 - 1) * 60 * kS));
    int rows = 0;
    double sum = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
        sum += sqlite3_column_double(q, 1);
        rows++;
        if (first) break;
    }
    sqlite3_reset(q);
    benchmark::DoNotOptimize(sum);
    return rows;
}

void BM_sqlite_first(benchmark::State &state)
{
    peer_db();
    for (auto _ : state)
        if (run_peer(true) != 1) abort();
    per_op(state, 1);
}

void BM_sqlite_all(benchmark::State &state)
{
    peer_db();
    for (auto _ : state)
        if (run_peer(false) != kSamples / 60 - 1) abort();
    per_op(state, 1);
}

BenchSqlite *peer_hour_db()
{
    static BenchSqlite *db = [] {
        BenchSqlite *d = new BenchSqlite("sql_bench_hour");
        d->exec("CREATE TABLE h(ts INTEGER PRIMARY KEY, v REAL)");
        sqlite3_stmt *ins = d->prepare("INSERT INTO h VALUES(?, ?)");
        d->exec("BEGIN");
        for (int k = 0; k < 2 * kHourSamples; k++) {
            sqlite3_bind_int64(ins, 1, (sqlite3_int64)(kH0 + (uint64_t)k * kTick));
            sqlite3_bind_double(ins, 2, hvalue(k));
            if (sqlite3_step(ins) != SQLITE_DONE) abort();
            sqlite3_reset(ins);
        }
        d->exec("COMMIT");
        return d;
    }();
    return db;
}

void peer_hour_workload(benchmark::State &state, const char *sql, int64_t want)
{
    sqlite3_stmt *q = peer_hour_db()->prepare(sql);
    double sum = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(q, 1, (sqlite3_int64)kHourSt);
        sqlite3_bind_int64(q, 2, (sqlite3_int64)kHourEt);
        int64_t rows = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            sum += sqlite3_column_double(q, 0);
            rows++;
        }
        sqlite3_reset(q);
        if (rows != want) abort();
    }
    benchmark::DoNotOptimize(sum);
    per_op(state, 1);
}

void BM_sqlite_agg_hour(benchmark::State &state)
{
    peer_hour_workload(state, "SELECT AVG(v) FROM h WHERE ts BETWEEN ? AND ?", 1);
}
void BM_sqlite_tumble_min(benchmark::State &state)
{
    static const std::string sql = "SELECT AVG(v), MIN(v), MAX(v) FROM h WHERE ts BETWEEN ?1 AND ?2 GROUP BY (ts - ?1) / " +
                                   std::to_string(60 * kS) + " ORDER BY (ts - ?1) / " + std::to_string(60 * kS);
    peer_hour_workload(state, sql.c_str(), 60);
}
void BM_sqlite_select_hour(benchmark::State &state)
{
    peer_hour_workload(state, "SELECT v FROM h WHERE ts BETWEEN ? AND ?", kHourSamples);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    if (sd_init(nullptr) != 0) abort();
    auto reg = register_ms;
    reg("BM_ours_first", BM_ours_first);
    reg("BM_ours_all", BM_ours_all);
    reg("BM_ours_agg_hour", BM_ours_agg_hour);
    reg("BM_ours_tumble_min", BM_ours_tumble_min);
    reg("BM_ours_select_hour", BM_ours_select_hour);
    reg("BM_mcomp_agg_hour", BM_mcomp_agg_hour);
#ifdef CORVANTA_BENCH_SQLITE
    reg("BM_sqlite_first", BM_sqlite_first);
    reg("BM_sqlite_all", BM_sqlite_all);
    reg("BM_sqlite_agg_hour", BM_sqlite_agg_hour);
    reg("BM_sqlite_tumble_min", BM_sqlite_tumble_min);
    reg("BM_sqlite_select_hour", BM_sqlite_select_hour);
#endif
    // Ours over SQLite's per workload (below 1: faster).
    RatioReporter reporter({"BM_ours_", "BM_mcomp_"}, "BM_sqlite_", {"first", "all", "agg_hour", "tumble_min", "select_hour"});
    return bench_main(argc, argv, reporter);
}
