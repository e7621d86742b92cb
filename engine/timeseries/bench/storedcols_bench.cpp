/*
 * Stored ingest at 100 columns, files not flushed: a stored database
 * (FILE_SYNC=N) gets 100 tracked 1 kHz double H columns, each filled with
 * 100,000 samples in calls of 1,000, column after column, then closed,
 * which writes everything to data files. Reported per round: creation in
 * microseconds a column with the page faults it took, the inserts in
 * nanoseconds a sample with theirs, and the closing synchronisation in
 * nanoseconds a sample. A round is a fresh process state only in the
 * first one: later rounds reuse what the allocator kept.
 *
 *   corvanta_storedcols_bench [--cols=N] [--per=N] [--rounds=N] [--tiny]
 *
 * --tiny: 10 columns of 10,000 samples, one round, each column read back
 * from the data files (the CTest smoke run).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_db.h"
#include "sdts_cur.h"
#include "sdts_ins.h"
#include "sdts_spcf.h"

namespace {

const uint64_t kT0 = 1699999980ull * 1000000000ull;
const int kCall = 1000;

double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

long faults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "%s: [%d] %s\n", what, sd_get_err(), sd_get_err_msg());
    exit(1);
}

/* One round in a fresh database under dir; false when a read-back differs. */
bool round(const std::string &dir, int ncol, int per, bool check)
{
    // Every 2-second interval of a column waits in its slot ring until the close writes it.
    std::string par = "DB_PATH=" + dir + ";FILE_SYNC=N;SYNC_WRBSZ=256M;SYNC_SCDIC_H=" + std::to_string(per / 2000 + 8) + ";";
    sdtsdb_t *db = sdts_open_db(par.c_str());
    if (db == nullptr) fail("open");
    std::string cpar = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;WR_DATA=Y;SAVE_COUNT=" + std::to_string(per + 16);
    std::vector<int32_t> ids;
    long f0 = faults();
    double t0 = now_ns();
    for (int c = 0; c < ncol; c++) {
        int32_t id = sdts_create_col(db, ("c" + std::to_string(c)).c_str(), cpar.c_str());
        if (id <= 0) fail("create");
        ids.push_back(id);
    }
    double t1 = now_ns();
    long f1 = faults();
    std::vector<double> v(kCall);
    for (int c = 0; c < ncol; c++)
        for (int at = 0; at < per; at += kCall) {
            int n = per - at < kCall ? per - at : kCall;
            for (int i = 0; i < n; i++) v[(size_t)i] = (double)(at + i);
            if (sdts_insert(db, ids[(size_t)c], at == 0 ? kT0 : 0, v.data(), n) != n) fail("insert");
        }
    double t2 = now_ns();
    long f2 = faults();
    if (sdts_close_db(db) != 0) fail("close");
    double t3 = now_ns();
    double samples = (double)ncol * per;
    printf("%12.1f %10ld %12.2f %10ld %12.2f\n", (t1 - t0) / 1e3 / ncol, f1 - f0, (t2 - t1) / samples, f2 - f1,
           (t3 - t2) / samples);
    if (!check) return true;
    db = sdts_open_db(("DB_PATH=" + dir + ";").c_str());
    if (db == nullptr) fail("reopen");
    std::vector<double> back(4096);
    for (int c = 0; c < ncol; c++) {
        spcfpos_t pos{};
        spcfrate_t rate{};
        int32_t n = 0;
        int64_t got = 0;
        uint64_t from = kT0, to = kT0 + (uint64_t)per * 1000000;
        for (;;) {
            int s = spcf_get_col_dat2(db, ids[(size_t)c], SDTS_CUR_PERSDAT, from, to, &pos, &rate, back.data(),
                                      (int32_t)back.size() * 8, &n);
            if (s < 0) fail("read back");
            for (int32_t j = 0; j < n; j++, got++)
                if (back[(size_t)j] != (double)got) return false;
            if (s != SPCF_MORE && s != SPCF_RESTART && s != SPCF_NEWRATE) break;
            from = to = 0;
        }
        if (got != per) return false;
    }
    spcf_clean_col_dat(db);
    sdts_close_db(db);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int ncol = 100, per = 100000, rounds = 3;
    bool tiny = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--cols=", 7) == 0) ncol = atoi(argv[i] + 7);
        else if (strncmp(argv[i], "--per=", 6) == 0) per = atoi(argv[i] + 6);
        else if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = atoi(argv[i] + 9);
        else if (strcmp(argv[i], "--tiny") == 0) tiny = true;
    }
    if (tiny) {
        ncol = 10;
        per = 10000;
        rounds = 1;
    }
    if (ncol < 1 || per < kCall || rounds < 1) {
        fprintf(stderr, "usage: corvanta_storedcols_bench [--cols=N] [--per=N] [--rounds=N] [--tiny]\n");
        return 2;
    }
    if (sd_init(nullptr) != 0) fail("sd_init");
    printf("%d stored columns x %d samples, files not flushed\n", ncol, per);
    printf("%12s %10s %12s %10s %12s\n", "create us/col", "faults", "insert ns", "faults", "close ns");
    for (int r = 0; r < rounds; r++) {
        BenchDir dir("storedcols_bench");
        if (!round(dir.path() + "/db", ncol, per, tiny)) {
            fprintf(stderr, "a sample read back differs\n");
            return 1;
        }
    }
    sd_end();
    return 0;
}
