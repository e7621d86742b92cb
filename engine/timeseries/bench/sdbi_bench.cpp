/*
 * Synchronisation and read-back of a database's stored samples through its
 * three kinds of storage side by side: the data files, the built-in kvs
 * back end and our sqlite driver (when built). Workloads:
 *   sync      N samples in 100 H double columns written by the
 *             synchronisation the database's close runs
 *   readseq   every column read back from storage alone by continued
 *             reads over the whole range, each sample checked
 * Each prints microseconds per sample and its ratio to the data files
 * (the target for kvs: within 3x). --tiny runs 10,000 samples as a test;
 * --only NAME runs the data files and the one storage named (for profiling);
 * --cols N spreads the samples over N columns instead of 100 (with 1, no
 * other column's samples lie between a column's in the kvs key order).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_db.h"
#include "sdts_ins.h"
#include "sdts_spcf.h"
#include "sdts_sync.h"

namespace {

int kCols = 100;
constexpr uint64_t kT0 = 1699999980ull * 1000000000ull;

struct Result {
    double sync_us, read_us;
    double mib; /* bytes stored under DB_PATH after the synchronisation */
};

double dir_mib(const std::string &dir)
{
    std::error_code ec;
    uintmax_t n = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) n += e.file_size(ec);
    return (double)n / (1024.0 * 1024.0);
}

double now_us()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool run(const std::string &dir, const std::string &dbif, int64_t total, Result *out)
{
    const int64_t per = total / kCols;
    // Intervals of 2 s at 1 kHz waiting for the one synchronisation: the
    // slot ring must hold all of a column's (30 are enough for 100 columns).
    const int64_t slots = std::max<int64_t>(30, per / 2000 + 4);
    std::string par = "DB_PATH=" + dir + ";SYNC_WRBSZ=256M;SYNC_SCDIC_H=" + std::to_string(slots) + ";" + dbif;
    sdtsdb_t *db = sdts_open_db(par.c_str());
    if (db == nullptr) {
        fprintf(stderr, "open %s: %s\n", dbif.c_str(), sd_get_err_msg());
        return false;
    }
    std::string cpar = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;WR_DATA=Y;SAVE_COUNT=" + std::to_string(per + 16);
    std::vector<int32_t> ids;
    std::vector<double> v((size_t)per);
    for (int c = 0; c < kCols; c++) {
        int32_t id = sdts_create_col(db, ("c" + std::to_string(c)).c_str(), cpar.c_str());
        if (id <= 0) {
            fprintf(stderr, "create column: %s\n", sd_get_err_msg());
            return false;
        }
        ids.push_back(id);
        for (int64_t i = 0; i < per; i++) v[(size_t)i] = (double)(c * per + i);
        if (sdts_insert(db, id, kT0, v.data(), (int32_t)per) != per) {
            fprintf(stderr, "insert: %s\n", sd_get_err_msg());
            return false;
        }
    }
    double t = now_us();
    if (sdts_close_db(db) != 0) {
        fprintf(stderr, "sync %s: %s\n", dbif.c_str(), sd_get_err_msg());
        return false;
    }
    out->sync_us = now_us() - t;
    out->mib = dir_mib(dir);

    db = sdts_open_db(("DB_PATH=" + dir + ";").c_str());
    if (db == nullptr) abort();
    std::vector<uint8_t> buf(8 * 4096);
    t = now_us();
    for (int c = 0; c < kCols; c++) {
        spcfpos_t pos{};
        spcfrate_t rate{};
        int32_t n = 0;
        int64_t got = 0;
        uint64_t end = kT0 + (uint64_t)per * 1000000ull;
        int s = spcf_get_col_dat2(db, ids[(size_t)c], SDTS_CUR_PERSDAT, kT0, end, &pos, &rate, buf.data(),
                                  (int32_t)buf.size(), &n);
        for (;;) {
            if (s < 0) {
                fprintf(stderr, "read %s: %s\n", dbif.c_str(), sd_get_err_msg());
                return false;
            }
            for (int32_t j = 0; j < n; j++) {
                double x;
                memcpy(&x, &buf[(size_t)j * 8], 8);
                if (x != (double)(c * per + got + j)) abort();
            }
            got += n;
            if (s != SPCF_MORE && s != SPCF_RESTART && s != SPCF_NEWRATE) break;
            s = spcf_get_col_dat2(db, ids[(size_t)c], SDTS_CUR_PERSDAT, 0, 0, &pos, &rate, buf.data(),
                                  (int32_t)buf.size(), &n);
        }
        if (got != per) {
            fprintf(stderr, "read %s: column %d gave %lld of %lld\n", dbif.c_str(), c, (long long)got, (long long)per);
            return false;
        }
    }
    out->read_us = now_us() - t;
    spcf_clean_col_dat(db);
    sdts_close_db(db);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int64_t total = 1000000;
    const char *only = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--tiny") == 0) total = 10000;
        if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
        if (strcmp(argv[i], "--cols") == 0 && i + 1 < argc) kCols = atoi(argv[++i]);
    }
    if (kCols < 1 || kCols > 10000) kCols = 100;
    if (sd_init(nullptr) != 0) abort();
    struct Side {
        const char *name;
        std::string dbif;
    };
    std::vector<Side> sides = {{"files", ""}, {"kvs", "DB_IF=kvs;"}};
#ifdef CORVANTA_SDBI_SQLITE_DIR
    sides.push_back({"sqlite", std::string("DB_IF=sqlite;DB_LIB_PATH=") + CORVANTA_SDBI_SQLITE_DIR + ";"});
#endif
    printf("%lld samples in %d columns\n%-8s %14s %10s %14s %10s %10s\n", (long long)total, kCols, "storage",
           "sync us/smp", "ratio", "readseq us/smp", "ratio", "MiB");
    Result base{0, 0, 0};
    for (const Side &s : sides) {
        if (only != nullptr && base.sync_us != 0 && strcmp(s.name, only) != 0) continue;
        BenchDir dir("sdbi_bench");
        Result r{};
        if (!run(dir.path() + "/db", s.dbif, total, &r)) return 1;
        if (base.sync_us == 0) base = r;
        printf("%-8s %14.4f %10.2f %14.4f %10.2f %10.1f\n", s.name, r.sync_us / (double)total,
               r.sync_us / base.sync_us, r.read_us / (double)total, r.read_us / base.read_us, r.mib);
    }
    sd_end();
    return 0;
}
