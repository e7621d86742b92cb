/*
 * An aggregate SELECT with GROUP BY TUMBLING over a day of 1 Hz data in
 * ten double columns (one result row per minute), beside the same
 * aggregate in SQLite over the same rows (a table indexed by time): the
 * time to the first row, and to all 1440 rows. The closing table gives
 * our time over SQLite's.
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

// Loads identical generated rows into an in-memory database and, when SQLite is built in, into a
// SQLite table, then times the same per-minute averages on both. Each database is built once, on
// first use, and stays open for the whole run. run_ours and run_peer make one pass over the result
// and return the rows read, and the benchmarks abort when that number is not the expected one.
const int kCols = 10;
const int kSamples = 86400;
// A whole minute (1717200000 = 28620000 x 60), so windows counted from kT0 and windows on clock
// minutes coincide.
const uint64_t kT0 = 1717200000000000000ull;
const uint64_t kS = 1000000000ull;

// Depends on nothing but its arguments, so both databases get the same data: column 3, sample 200
// gives 1439 % 1000 = 439, times 0.25 = 109.75.
double value(int col, int k) { return (double)((k * 7 + col * 13) % 1000) * 0.25; }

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
            // SAVE_COUNT has to follow kSamples, or the column no longer matches the day being
            // loaded.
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
    // The query is opened and closed in each pass, so both are part of the measured time.
    sdtscur_t *c = sdts_open_query(our_db(), sql.c_str(), nullptr, 0);
    if (c == nullptr) abort();
    std::vector<sdtscurval_t> v(kCols);
    int rows = 0;
    double sum = 0;
    // An error ends the loop like the end of the data does; the callers catch it through the row
    // count.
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
    // Builds the database before the loop, which keeps loading out of the measured time.
    our_db();
    for (auto _ : state)
        if (run_ours(true) != 1) abort();
    per_op(state, 1);
}

void BM_ours_all(benchmark::State &state)
{
    our_db();
    // 86400 / 60 = 1440 minutes less the last one gives 1439 rows.
    for (auto _ : state)
        if (run_ours(false) != kSamples / 60 - 1) abort(); // the last minute ends after the range
    per_op(state, 1);
}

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
        // An INTEGER PRIMARY KEY is SQLite's rowid, so the table itself is ordered by time and
        // needs no separate index.
        d->exec(("CREATE TABLE t(ts INTEGER PRIMARY KEY" + cols + ")").c_str());
        sqlite3_stmt *ins = d->prepare(("INSERT INTO t VALUES(?" + qs + ")").c_str());
        // One transaction around the load avoids a commit for every row.
        d->exec("BEGIN");
        for (int k = 0; k < kSamples; k++) {
            sqlite3_bind_int64(ins, 1, (sqlite3_int64)(kT0 + (uint64_t)k * kS));
            // SQLite counts parameters from 1 and the first is ts, so column c binds at c + 2.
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
        // Integer division numbers the minutes from kT0: a sample 125 s in gives 125 / 60 = 2.
        std::string s = "SELECT (ts - " + std::to_string(kT0) + ") / 60000000000 AS w";
        for (int c = 0; c < kCols; c++) s += ", AVG(c" + std::to_string(c) + ")";
        s += " FROM t WHERE ts >= ? AND ts < ? GROUP BY w ORDER BY w";
        return peer_db()->prepare(s.c_str());
    }();
    sqlite3_bind_int64(q, 1, (sqlite3_int64)kT0);
    // The exclusive upper bound is kT0 + 1439 minutes, leaving out the last minute so that both
    // sides return the same number of rows.
    sqlite3_bind_int64(q, 2, (sqlite3_int64)(kT0 + (uint64_t)(kSamples / 60 - 1) * 60 * kS));
    int rows = 0;
    double sum = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
        // Result column 0 is the window number, so column 1 is the average of c0, the value
        // run_ours sums too.
        sum += sqlite3_column_double(q, 1);
        rows++;
        if (first) break;
    }
    // The statement is shared by all passes; the reset ends a pass stopped after one row and lets
    // the next bind and start again.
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
#endif

} // namespace

int main(int argc, char **argv)
{
    if (sd_init(nullptr) != 0) abort();
    auto reg = register_ms;
    reg("BM_ours_first", BM_ours_first);
    reg("BM_ours_all", BM_ours_all);
#ifdef CORVANTA_BENCH_SQLITE
    reg("BM_sqlite_first", BM_sqlite_first);
    reg("BM_sqlite_all", BM_sqlite_all);
#endif
    // Time to the first row and to all rows, ours over SQLite's (below 1: faster).
    RatioReporter reporter({"BM_ours_"}, "BM_sqlite_", {"first", "all"});
    // The reporter pairs rows by prefix and ending, such as BM_ours_first with BM_sqlite_first, so
    // the registered names must keep this form.
    return bench_main(argc, argv, reporter);
}
