// Column replication, master to slave over loopback TCP: 10 fixed-rate
// columns at 10 kHz, 1,000,000 samples in all, arriving in batches of
// 100 ms of data (1000 samples a column, 100 batches). After each batch is
// inserted into the master, one exchange of a master-mode client (pack,
// RSCD over the connection, the service's session applying it to the
// slave, the reply) moves it to the slave; the client is driven on this
// thread with INTERVAL=0, so the clock measures the work and not the
// interval's sleep. Beside it the limit: the same samples inserted locally
// with sdts_insert, one call per sample, as the master's producer does.
// Prints nanoseconds per sample (the median of five rounds, each on new
// databases), the exchange over the local insert, and the whole road
// (master insert and exchange) over the local insert; plain and
// compressed frames.
//
//   rep_bench [--tiny]      --tiny: 10 batches of 100 samples a column (the CTest smoke run)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "eci_cl.h"
#include "eci_error.h"
#include "eci_socket.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_get.h"
#include "sdts_ins.h"
#include "sdts_rep.h"

namespace {

constexpr int kCols = 10;
constexpr uint64_t kNs = 1000000000ull;
constexpr uint64_t T0 = 1700000000ull * kNs;

struct Run {
    double local = 0;    /* s: sdts_insert of every sample */
    double master = 0;   /* s: the same inserts into the master */
    double exchange = 0; /* s: the client's exchanges */
    bool ok = false;
};

std::vector<int32_t> make_cols(sdtsdb_t *db, int per_batch)
{
    std::vector<int32_t> ids;
    const std::string par = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10000;SAVE_COUNT=" + std::to_string(per_batch * 4);
    for (int c = 0; c < kCols; c++) ids.push_back(sdts_create_col(db, ("c" + std::to_string(c)).c_str(), par.c_str()));
    return ids;
}

/* One batch: per column per samples, values counting on from first. */
bool insert_batch(sdtsdb_t *db, const std::vector<int32_t> &ids, long first, int per)
{
    for (int32_t id : ids)
        for (int i = 0; i < per; i++) {
            double d = (double)(first + i);
            if (sdts_insert(db, id, first + i == 0 ? T0 : 0, &d, 1) < 0) return false;
        }
    return true;
}

Run run(int batches, int per, bool compress)
{
    Run r;
    char dir[] = "/tmp/rep_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return r;
    sdtsdb_t *local = sdts_open_db("SYNC_DIR_UTC=Y;");
    sdtsdb_t *master = sdts_open_db("SYNC_DIR_UTC=Y;");
    sdtsdb_t *slave = sdts_open_db("SYNC_DIR_UTC=Y;");
    if (local == nullptr || master == nullptr || slave == nullptr) return r;
    std::vector<int32_t> lc = make_cols(local, per), mc = make_cols(master, per);
    double t0 = bench_now_s();
    for (int b = 0; b < batches; b++)
        if (!insert_batch(local, lc, (long)b * per, per)) return r;
    r.local = bench_now_s() - t0;

    int port = bench_free_port();
    std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(port) +
                       ";unix_socket_dir=" + dir + ";account=bench:bench;";
    void *sv = sdts_repsv_start(slave, spar.c_str());
    std::string cols;
    for (int c = 0; c < kCols; c++) cols += (c ? ",c" : "c") + std::to_string(c);
    std::string conn = "HOST=127.0.0.1;PORT=" + std::to_string(port) +
                       ";USER=bench;PASSWORD=bench;READ_TIMEOUT=60;MODE=M;INTERVAL=0;COLS=" + cols +
                       (compress ? ";COMPRESS=Y;" : ";");
    ecicl_t *cl = sv != nullptr ? eci_cl_connect(&eci_g_rep_cldefs, conn.c_str(), master) : nullptr;
    if (cl == nullptr || eci_g_rep_cldefs.start(cl) != 0) {
        fprintf(stderr, "set-up failed: %d %s\n", eci_error_code(), eci_error_msg());
        return r;
    }
    /* The first batch carries the newest sample only: one sample first,
     * so that every batch after it arrives whole. */
    double zero = -1;
    for (int32_t id : mc)
        if (sdts_insert(master, id, T0, &zero, 1) < 0) return r;
    if (eci_g_rep_cldefs.loop(cl) != 0) return r;
    for (int b = 0; b < batches; b++) {
        double a = bench_now_s();
        if (!insert_batch(master, mc, 1 + (long)b * per, per)) return r;
        double m = bench_now_s();
        if (eci_g_rep_cldefs.loop(cl) != 0) {
            fprintf(stderr, "exchange failed: %d %s\n", eci_error_code(), eci_error_msg());
            return r;
        }
        r.master += m - a;
        r.exchange += bench_now_s() - m;
    }
    eci_cl_disconnect(cl);
    sdts_repsv_stop(sv);

    /* The slave holds every sample of the last batch, values and times as
     * the master's. */
    r.ok = true;
    std::vector<double> got((size_t)per), want((size_t)per);
    for (int c = 0; c < kCols; c++) {
        int32_t sc = sdts_get_col(slave, ("c" + std::to_string(c)).c_str());
        uint64_t sts = 0, mts = 0;
        int n = sc > 0 ? sdts_get_col_lval(slave, sc, &sts, got.data(), 8) : -1;
        int k = sdts_get_col_lval(master, mc[(size_t)c], &mts, want.data(), 8);
        if (n != 8 || k != 8 || sts != mts || got[0] != want[0] || got[0] != (double)batches * per) r.ok = false;
    }
    sdts_close_db(local);
    sdts_close_db(master);
    sdts_close_db(slave);
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) r.ok = false;
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    bool tiny = argc > 1 && strcmp(argv[1], "--tiny") == 0;
    const int batches = tiny ? 10 : 100, per = tiny ? 100 : 1000, rounds = tiny ? 1 : 5;
    if (sd_init(nullptr) != 0) return 1;
    const double n = (double)batches * per * kCols;
    printf("samples %.0f (%d columns x %d batches of %d), median of %d rounds\n", n, kCols, batches, per, rounds);
    printf("%-10s %12s %12s %12s %10s %10s\n", "frames", "local ns", "master ns", "exchange ns", "exch/loc",
           "road/loc");
    int rc = 0;
    for (bool comp : {false, true}) {
        std::vector<double> l, m, x;
        for (int k = 0; k < rounds; k++) {
            Run r = run(batches, per, comp);
            if (!r.ok) {
                fprintf(stderr, "%s run failed\n", comp ? "compressed" : "plain");
                rc = 1;
                break;
            }
            l.push_back(r.local * 1e9 / n);
            m.push_back(r.master * 1e9 / n);
            x.push_back(r.exchange * 1e9 / n);
        }
        if ((int)l.size() != rounds) continue;
        for (auto *v : {&l, &m, &x}) std::sort(v->begin(), v->end());
        double ml = l[l.size() / 2], mm = m[m.size() / 2], mx = x[x.size() / 2];
        printf("%-10s %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", comp ? "compressed" : "plain", ml, mm, mx, mx / ml,
               (mm + mx) / ml);
    }
    printf("(exch/loc: replicating a sample over inserting it locally with sdts_insert; target within 3x)\n");
    sd_end();
    return rc;
}
