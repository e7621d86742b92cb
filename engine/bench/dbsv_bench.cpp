// Cursor reads through the database service: 10 columns of 100,000 samples
// each (1,000,000 samples) read over loopback TCP with DOPN and DMOV
// (MAX_REC_CNT 1000, so one round trip per 1000 records), beside the limit,
// the same cursor read locally with sdts_fetch_cur and sdts_get_cur_dat.
// Prints nanoseconds per sample of each and their ratio.
//
//   dbsv_bench [--tiny]      --tiny: 1,000 samples per column (the CTest smoke run)
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "../services/tests/dbsv_client.h"
#include "bench_util.h"
#include "eci_socket.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_dbsv.h"
#include "sdts_ins.h"

namespace {

// Fills ten columns with the same ramp of values, starts the database service on the open database
// handle, and times one local and one remote cursor pass over the same time range in one process.
// Both passes return a record count and add up the values they saw. main compares counts and sums,
// so a short or altered read turns into exit code 1. The speed ratio is printed but does not
// affect the exit code.
constexpr int kCols = 10;
constexpr uint64_t kNs = 1000000000ull;
constexpr uint64_t T0 = 1700000000ull * kNs;

/* The local read: every record's value; the sum keeps it honest. */
long local_read(sdtsdb_t *db, const std::vector<int32_t> &cols, uint64_t et, double *sum)
{
    // The cursor yields one record per column and sample, not one row per time, so a full run
    // counts 100,000 x 10 records.
    sdtscur_t *c = sdts_open_cur(db, cols.data(), (int32_t)cols.size(), T0, et, 0, 0);
    if (c == nullptr) return -1;
    long n = 0;
    sdtscurval_t v;
    // Any result but 1 ends the loop, an error as well as the end; main notices an early stop by
    // the count.
    while (sdts_fetch_cur(c) == 1) {
        if (sdts_get_cur_dat(c, &v) != 0) break;
        double d;
        memcpy(&d, v.value, 8);
        *sum += d;
        n++;
    }
    sdts_close_cur(c);
    return n;
}

/* The remote read: DOPN, then DMOV until the end flag. */
long remote_read(dbsvc::Client &cl, const std::vector<int32_t> &cols, uint64_t et, double *sum)
{
    dbsvc::Pay p;
    p.u32((uint32_t)cols.size());
    for (int32_t c : cols) p.u32((uint32_t)c);
    p.u64(T0).u64(et).u64(0).u32(0);
    // The reply to DOPN already carries records, so the loop decodes a reply first and asks for
    // more with DMOV afterwards.
    dbsvc::Reply r = cl.call("DOPN", p);
    long n = 0;
    for (;;) {
        if (!r.ok) return -1;
        dbsvc::Get g{r.data};
        dbsvc::CurHead h = dbsvc::cur_head(g);
        for (uint32_t i = 0; i < h.records; i++) {
            // Steps over the 36 bytes of fixed fields before the value's length; with the length
            // and an 8-byte value a record takes 48 bytes.
            g.at += 12 + 4 + 8 + 4 + 8;
            uint32_t s = g.u32();
            // The copy below reads the reply buffer directly, so the length and the remaining
            // bytes must be checked first.
            if (s != 8 || !g.need(8)) return -1;
            double d; /* the engine's value bytes as stored */
            memcpy(&d, r.data.data() + g.at, 8);
            g.at += 8;
            *sum += d;
        }
        if (!g.ok) return -1;
        n += h.records;
        if (h.end) break;
        r = cl.call("DMOV " + std::to_string(h.no));
    }
    cl.call("DCLS 1");
    return n;
}

}  // namespace

int main(int argc, char **argv)
{
    bool tiny = argc > 1 && strcmp(argv[1], "--tiny") == 0;
    const int per = tiny ? 1000 : 100000;
    // mkdtemp writes the generated name into this array, so it must be writable and not a pointer
    // to a literal.
    char dir[] = "/tmp/dbsv_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr || sd_init(nullptr) != 0) return 1;
    sdtsdb_t *db = sdts_open_db((std::string("DB_PATH=") + dir + "/db;").c_str());
    if (db == nullptr) return 1;
    std::vector<int32_t> cols;
    std::vector<double> vals((size_t)per);
    for (int i = 0; i < per; i++) vals[(size_t)i] = i;
    const std::string par = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=" + std::to_string(per);
    for (int c = 0; c < kCols; c++) {
        int32_t id = sdts_create_col(db, ("c" + std::to_string(c)).c_str(), par.c_str());
        if (id <= 0 || sdts_insert(db, id, T0, vals.data(), per) < 0) {
            fprintf(stderr, "setup failed: %d %s\n", sd_get_err(), sd_get_err_msg());
            return 1;
        }
        cols.push_back(id);
    }
    // The end time is that of the last sample and is included: with 1000 samples at one per second
    // it is T0 + 999 s.
    const uint64_t et = T0 + (uint64_t)(per - 1) * kNs;
    int port = bench_free_port();
    // The port and account given here must match those in the client's connection string below.
    std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(port) +
                       ";unix_socket_dir=" + dir + ";account=bench:bench;MAX_REC_CNT=1000;";
    void *sv = sdts_dbsv_start(db, spar.c_str());
    if (sv == nullptr) return 1;
    dbsvc::Client cl("HOST=127.0.0.1;PORT=" + std::to_string(port) + ";USER=bench;PASSWORD=bench;READ_TIMEOUT=60000");
    if (!cl.ok()) return 1;

    double lsum = 0, rsum = 0;
    double t0 = bench_now_s();
    long ln = local_read(db, cols, et, &lsum);
    double t1 = bench_now_s();
    long rn = remote_read(cl, cols, et, &rsum);
    double t2 = bench_now_s();
    const long want = (long)per * kCols;
    int rc = 0;
    // Exact comparison of the doubles works because the values are whole numbers: the full sum is
    // 10 x 4,999,950,000 = 49,999,500,000, far below 2^53, so no addition rounds.
    if (ln != want || rn != want || lsum != rsum) {
        fprintf(stderr, "mismatch: local %ld remote %ld of %ld, sums %g %g\n", ln, rn, want, lsum, rsum);
        rc = 1;
    }
    // Seconds become nanoseconds per sample: 0.05 s over 1,000,000 samples is 50 ns.
    double lns = (t1 - t0) * 1e9 / (double)want, rns = (t2 - t1) * 1e9 / (double)want;
    printf("samples               %ld (%d columns)\n", want, kCols);
    printf("local sdts_fetch_cur  %8.1f ns/sample\n", lns);
    printf("dbsv DOPN/DMOV        %8.1f ns/sample\n", rns);
    printf("ratio remote/local    %8.2fx (target within 3x)\n", rns / lns);
    // The service uses db, so it is stopped before the database is closed, and the files are
    // removed last.
    sdts_dbsv_stop(sv);
    sdts_close_db(db);
    sd_end();
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) rc = 1;
    return rc;
}
