// The memory database of the sd interface beside SQLite, in one run.
//
// Workloads (one thread, each engine in a fresh /tmp folder, records of a
// 64-bit time, an 8-byte id and a 32-byte value, in key order):
//   fillseq   N sd_insert_multi calls of 16 records, the window's pages
//             written to storage (sd_sync) whenever a write buffer's worth
//             waits; SQLite: INSERT into a table keyed by (time, id),
//             WITHOUT ROWID, 1,000 rows per transaction.
//   readseq   a full read in key order with every value: a memory-database
//             cursor (sd_fetch_cur, sd_get_cur); SQLite a SELECT.
// Ours runs with WAL on and TRAN_SYNC off, SQLite with journal_mode WAL and
// synchronous OFF: each commit survives the end of the process, not of the
// machine. Every read is checked (count and checksum); a mismatch ends the
// run with status 1. Figures are microseconds per record and the ratio
// SQLite / ours (above 1: ours is ahead, the target).
//
//   build/engine/corvanta_sdmem_bench          1,000,000 calls (16,000,000 records)
//   build/engine/corvanta_sdmem_bench --quick  100,000 calls
//   build/engine/corvanta_sdmem_bench --tiny   1,000 calls (the test run)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "bench_util.h"
#include "sd.h"

#ifdef CORVANTA_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr int kValue = 32;
constexpr int kBatch = 16;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "%s failed (error %d)\n", what, sd_get_err());
    exit(2);
}

void value_of(int64_t i, uint8_t *v)
{
    for (int k = 0; k < kValue; k++) v[k] = (uint8_t)(i * 31 + k);
}

uint64_t sum_of(const void *p, int len, uint64_t s)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (int k = 0; k < len; k++) s = s * 131 + b[k];
    return s;
}

struct Result {
    double fill_s, read_s;
    uint64_t sum;
};

Result ours(int64_t calls)
{
    BenchDir dir("sdmem_bench");
    const std::string name = dir.path() + "/mem";
    const char *opts = "TEST_NOSET_TS=T;DB_AUTO_DEL_ALLOC=F;DB_MAX_SIZE=64G;DB_AUTO_DEL_SIZE=1G;"
                       "DB_MEM_MAX_SIZE=16M;DB_MEM_WBUF_SIZE=4M;WAL=on;TRAN_SYNC=off;"
                       "CACHE_SIZE_DAT=16384;HASH_SIZE_DAT=16384;CACHE_SIZE_TRN=16384;";
    if (sd_create(name.c_str(), opts, nullptr) != 0) die("sd_create");
    struct eciwks *db = sd_open(name.c_str(), (std::string(opts) + "DB_MEM_SYNC_PERMIT=T;").c_str(), nullptr);
    if (db == nullptr) die("sd_open");
    uint8_t vals[kBatch][kValue];
    sddat_t recs[kBatch];
    Result r{};
    const double t0 = now_s();
    for (int64_t c = 0; c < calls; c++) {
        for (int k = 0; k < kBatch; k++) {
            const int64_t i = c * kBatch + k;
            value_of(i, vals[k]);
            recs[k].len = kValue;
            recs[k].cap = kValue;
            recs[k].val = vals[k];
            const uint64_t ts = (uint64_t)c + 1;
            const int64_t id = k;
            memcpy(recs[k].key, &ts, 8);
            memcpy(recs[k].key + 8, &id, 8);
        }
        if (sd_insert_multi(db, recs, kBatch) != 0) die("sd_insert_multi");
        /* A write buffer is 1,024 pages of about 81 records. */
        if (c % 4096 == 4095 && sd_sync(db) < 0) die("sd_sync");
    }
    int s;
    while ((s = sd_sync(db)) == 2) {
    }
    if (s < 0) die("sd_sync");
    r.fill_s = now_s() - t0;
    const double t1 = now_s();
    sdmemcur_t *cur = sd_open_cur(db, 0, 0, nullptr, 0, 0);
    if (cur == nullptr) die("sd_open_cur");
    uint8_t buf[256];
    sddat_t d{};
    d.val = buf;
    d.cap = sizeof buf;
    int64_t n = 0;
    while ((s = sd_fetch_cur(cur)) == 1) {
        if (sd_get_cur(cur, &d) != 0) die("sd_get_cur");
        r.sum = sum_of(d.val, d.len, r.sum);
        n++;
    }
    if (s < 0) die("sd_fetch_cur");
    sd_close_cur(cur);
    r.read_s = now_s() - t1;
    if (n != calls * kBatch) {
        fprintf(stderr, "ours read %lld records of %lld\n", (long long)n, (long long)(calls * kBatch));
        exit(1);
    }
    if (sd_close(db) != 0) die("sd_close");
    return r;
}

#ifdef CORVANTA_BENCH_SQLITE
void ok(int rc, sqlite3 *db, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
        exit(2);
    }
}

Result sqlite(int64_t calls)
{
    BenchDir dir("sdmem_bench_sqlite");
    sqlite3 *db;
    ok(sqlite3_open((dir.path() + "/mem.db").c_str(), &db), nullptr, "open");
    ok(sqlite3_exec(db,
                    "PRAGMA journal_mode=WAL;PRAGMA synchronous=OFF;PRAGMA cache_size=-65536;"
                    "CREATE TABLE m(ts INTEGER, id INTEGER, v BLOB, PRIMARY KEY(ts, id)) WITHOUT ROWID;",
                    nullptr, nullptr, nullptr),
       db, "create");
    sqlite3_stmt *ins;
    ok(sqlite3_prepare_v2(db, "INSERT INTO m VALUES(?, ?, ?)", -1, &ins, nullptr), db, "prepare");
    Result r{};
    uint8_t v[kValue];
    const double t0 = now_s();
    const int64_t total = calls * kBatch;
    for (int64_t i = 0; i < total; i++) {
        if (i % 1000 == 0) ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        value_of(i, v);
        sqlite3_bind_int64(ins, 1, i / kBatch + 1);
        sqlite3_bind_int64(ins, 2, i % kBatch);
        sqlite3_bind_blob(ins, 3, v, kValue, SQLITE_STATIC);
        ok(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
        if (i % 1000 == 999 || i + 1 == total) ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    r.fill_s = now_s() - t0;
    sqlite3_finalize(ins);
    const double t1 = now_s();
    sqlite3_stmt *sel;
    ok(sqlite3_prepare_v2(db, "SELECT v FROM m ORDER BY ts, id", -1, &sel, nullptr), db, "select");
    int64_t n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
        r.sum = sum_of(sqlite3_column_blob(sel, 0), sqlite3_column_bytes(sel, 0), r.sum);
        n++;
    }
    sqlite3_finalize(sel);
    r.read_s = now_s() - t1;
    sqlite3_close(db);
    if (n != total) {
        fprintf(stderr, "sqlite read %lld records of %lld\n", (long long)n, (long long)total);
        exit(1);
    }
    return r;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    int64_t calls = 1000000;
    if (argc > 1 && strcmp(argv[1], "--quick") == 0) calls = 100000;
    if (argc > 1 && strcmp(argv[1], "--tiny") == 0) calls = 1000;
    if (sd_init(nullptr) != 0) die("sd_init");
    const double recs = (double)calls * kBatch;
    Result a = ours(calls);
    printf("memory database: %lld sd_insert_multi calls of %d records of %d bytes\n", (long long)calls, kBatch,
           kValue);
    printf("  fillseq  ours %8.3f us/record\n", a.fill_s * 1e6 / recs);
    printf("  readseq  ours %8.3f us/record\n", a.read_s * 1e6 / recs);
#ifdef CORVANTA_BENCH_SQLITE
    Result b = sqlite(calls);
    if (a.sum != b.sum) {
        fprintf(stderr, "the two reads differ\n");
        return 1;
    }
    printf("  fillseq  sqlite %6.3f us/record   ratio sqlite/ours %5.2f (target above 1)\n",
           b.fill_s * 1e6 / recs, b.fill_s / a.fill_s);
    printf("  readseq  sqlite %6.3f us/record   ratio sqlite/ours %5.2f (target above 1)\n",
           b.read_s * 1e6 / recs, b.read_s / a.read_s);
#endif
    sd_end();
    return 0;
}
