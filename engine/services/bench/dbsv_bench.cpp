// The database service beside the same calls made in process, in one run:
//
//   readseq    10 columns of 100,000 samples (1,000,000) read over loopback
//              TCP with DOPN and DMOV (MAX_REC_CNT 1000), --ahead DMOV
//              requests kept in flight (the next one sent before a batch is
//              decoded), beside the same cursor read locally with
//              sdts_fetch_cur and sdts_get_cur_dat;
//   fillbatch  1,000 requests of 1,000 doubles each (DINS, one H column),
//              up to --window of them sent ahead of their replies, written
//              in runs of half the window (one write a run), beside the
//              same batches through sdts_insert.
//
// Each service side also runs one request at a time (a reply read before
// the next request leaves), the figure requests sent ahead are measured
// against. The sides alternate over several rounds; each figure is the
// median of its rounds in nanoseconds per sample, and the ratio is
// in-process time over the service's (target: at least 0.5). Every read is
// checked against the local one, every insert's reply against the count
// sent, and the insert columns against each other.
//
//   dbsv_bench [--tiny] [--rounds=N] [--window=N] [--ahead=N] [--max-rec=N]
//              --tiny: 1,000 samples per column and 10 insert requests, one
//              round (CTest); --window: DINS requests in flight (8);
//              --ahead: DMOV requests in flight (1); --max-rec: the
//              service's MAX_REC_CNT, records a cursor reply carries (1000)
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../testing/dbsv_client.h"
#include "bench_util.h"
#include "eci_socket.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_dbsv.h"
#include "sdts_ins.h"

namespace {

constexpr int kCols = 10;
constexpr int kBatch = 1000;
constexpr int kWindow = 8; /* DINS requests in flight at most */
constexpr uint64_t kNs = 1000000000ull;
constexpr uint64_t T0 = 1700000000ull * kNs;

/* The local read: every record's value; the sum keeps it honest. */
long local_read(sdtsdb_t *db, const std::vector<int32_t> &cols, uint64_t et, double *sum)
{
    sdtscur_t *c = sdts_open_cur(db, cols.data(), (int32_t)cols.size(), T0, et, 0, 0);
    if (c == nullptr) return -1;
    long n = 0;
    sdtscurval_t v;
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

/* The remote read: DOPN, then DMOV until the end flag. ahead: DMOV
 * requests kept in flight (0: one request at a time); the first leaves as
 * soon as a batch's head says the cursor goes on, so the server fetches
 * and sends the next batches while this one is decoded. A DMOV sent past
 * the cursor's end is answered with no records and the end flag. */
long remote_read(dbsvc::Client &cl, const std::vector<int32_t> &cols, uint64_t et, double *sum, int ahead)
{
    dbsvc::Pay p;
    p.u32((uint32_t)cols.size());
    for (int32_t c : cols) p.u32((uint32_t)c);
    p.u64(T0).u64(et).u64(0).u32(0);
    dbsvc::Reply r = cl.call("DOPN", p);
    long n = 0;
    bool ended = false;
    for (;;) {
        if (!r.ok) return -1;
        dbsvc::Get g{r.data};
        dbsvc::CurHead h = dbsvc::cur_head(g);
        const std::string more = "DMOV " + std::to_string(h.no);
        ended = ended || h.end;
        while (!ended && cl.owed() < ahead)
            if (!cl.send(more)) return -1;
        for (uint32_t i = 0; i < h.records; i++) {
            g.at += 12 + 4 + 8 + 4 + 8;
            uint32_t s = g.u32();
            if (s != 8 || !g.need(8)) return -1;
            double d; /* the engine's value bytes as stored */
            memcpy(&d, r.data.data() + g.at, 8);
            g.at += 8;
            *sum += d;
        }
        if (!g.ok) return -1;
        n += h.records;
        if (ended && cl.owed() == 0) break;
        r = ahead > 0 ? cl.reply() : cl.call(more);
    }
    cl.call("DCLS 1");
    return n;
}

/* Batches of kBatch samples into col, the first at T0 + from seconds and
 * the rest continuing the column's clock; false when an insert fails. */
bool local_fill(sdtsdb_t *db, int32_t col, const std::vector<double> &vals, int batches, uint64_t first)
{
    for (int b = 0; b < batches; b++)
        if (sdts_insert(db, col, b == 0 ? first : 0, vals.data(), kBatch) != kBatch) return false;
    return true;
}

/* The same samples one sdts_insert call each, as a program inserting
 * samples as they arrive makes them. */
bool local_fill_each(sdtsdb_t *db, int32_t col, const std::vector<double> &vals, int batches, uint64_t first)
{
    for (int b = 0; b < batches; b++)
        for (int i = 0; i < kBatch; i++)
            if (sdts_insert(db, col, b == 0 && i == 0 ? first : 0, &vals[(size_t)i], 1) != 1) return false;
    return true;
}

/* DINS requests with up to window of them sent ahead of their replies
 * (1: one request at a time), written in runs of half the window: one
 * write for a run of requests, as replies are read in runs below. A
 * failed insert is seen at its reply, within the next window requests,
 * and every reply is read before the call returns. */
bool remote_fill(dbsvc::Client &cl, int32_t col, const std::vector<double> &vals, int batches, uint64_t first,
                 int window)
{
    dbsvc::Pay head0, head;
    head0.u32((uint32_t)col).u64(first).u32(kBatch).raw(vals.data(), vals.size() * 8);
    head.u32((uint32_t)col).u64(0).u32(kBatch).raw(vals.data(), vals.size() * 8);
    const int run = window > 1 ? window / 2 : 1;
    bool ok = true;
    auto stored = [&] {
        dbsvc::Reply r = cl.reply();
        dbsvc::Get g{r.data};
        return r.ok && g.u32() == (uint32_t)kBatch;
    };
    for (int b = 0; b < batches && ok; b++) {
        if (!cl.queue("DINS", b == 0 ? head0 : head)) return false;
        if (cl.queued() < run && b + 1 < batches) continue;
        if (!cl.flush()) return false;
        /* Replies are read in runs, down to half the window: the first
         * read of a run usually brings several, and the client is woken
         * once per run instead of once per reply. */
        if (cl.owed() >= window)
            while (ok && cl.owed() > window - run) ok = stored();
    }
    while (cl.owed() > 0) ok = stored() && ok;
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    bool tiny = false;
    int rounds = 5;
    int window = kWindow;
    int ahead = 1;
    int max_rec = 1000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--tiny") == 0) tiny = true;
        else if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = atoi(argv[i] + 9);
        else if (strncmp(argv[i], "--window=", 9) == 0) window = atoi(argv[i] + 9);
        else if (strncmp(argv[i], "--ahead=", 8) == 0) ahead = atoi(argv[i] + 8);
        else if (strncmp(argv[i], "--max-rec=", 10) == 0) max_rec = atoi(argv[i] + 10);
    }
    if (window < 1) window = 1;
    if (ahead < 1) ahead = 1;
    if (max_rec < 1) max_rec = 1000;
    if (tiny) rounds = 1;
    if (rounds < 1) rounds = 1;
    const int per = tiny ? 1000 : 100000;
    const int batches = tiny ? 10 : 1000;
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
    /* One insert column per side, each ring holding a round's samples. */
    const std::string ipar = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=" + std::to_string(batches * kBatch);
    int32_t lcol = sdts_create_col(db, "li", ipar.c_str());
    int32_t rcol = sdts_create_col(db, "ri", ipar.c_str());
    int32_t ecol = sdts_create_col(db, "ei", ipar.c_str());
    int32_t scol = sdts_create_col(db, "si", ipar.c_str());
    if (lcol <= 0 || rcol <= 0 || ecol <= 0 || scol <= 0) return 1;
    std::vector<double> batch(kBatch);
    for (int i = 0; i < kBatch; i++) batch[(size_t)i] = i * 0.25;

    const uint64_t et = T0 + (uint64_t)(per - 1) * kNs;
    int port = bench_free_port();
    std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(port) +
                       ";unix_socket_dir=" + dir + ";account=bench:bench;MAX_REC_CNT=" + std::to_string(max_rec) + ";";
    void *sv = sdts_dbsv_start(db, spar.c_str());
    if (sv == nullptr) return 1;
    dbsvc::Client cl((getenv("UNIXS") ? "DOMAIN_DIR=" + std::string(dir) + ";" : "HOST=127.0.0.1;") + "PORT=" + std::to_string(port) + ";USER=bench;PASSWORD=bench;READ_TIMEOUT=60000");
    if (!cl.ok()) return 1;

    const long want = (long)per * kCols;
    const double fill = (double)batches * kBatch;
    /* r: the service with requests sent ahead; s: one request at a time. */
    std::vector<double> lread, rread, sread, lfill, efill, rfill, sfill;
    int rc = 0;
    for (int round = 0; round < rounds && rc == 0; round++) {
        double lsum = 0, rsum = 0, ssum = 0;
        double t0 = bench_now_s();
        long ln = local_read(db, cols, et, &lsum);
        double t1 = bench_now_s();
        long rn = remote_read(cl, cols, et, &rsum, ahead);
        double t2 = bench_now_s();
        long sn = remote_read(cl, cols, et, &ssum, 0);
        double t3 = bench_now_s();
        if (ln != want || rn != want || sn != want || lsum != rsum || lsum != ssum) {
            fprintf(stderr, "mismatch: local %ld remote %ld/%ld of %ld, sums %g %g %g\n", ln, rn, sn, want, lsum, rsum,
                    ssum);
            rc = 1;
        }
        lread.push_back((t1 - t0) * 1e9 / (double)want);
        rread.push_back((t2 - t1) * 1e9 / (double)want);
        sread.push_back((t3 - t2) * 1e9 / (double)want);
        /* Each round starts its columns an hour after the last one's end. */
        const uint64_t first = T0 + (uint64_t)(round + 1) * 3600 * kNs * 1000;
        t0 = bench_now_s();
        bool lok = local_fill(db, lcol, batch, batches, first);
        t1 = bench_now_s();
        bool rok = remote_fill(cl, rcol, batch, batches, first, window);
        t2 = bench_now_s();
        bool eok = local_fill_each(db, ecol, batch, batches, first);
        t3 = bench_now_s();
        bool sok = remote_fill(cl, scol, batch, batches, first, 1);
        double t4 = bench_now_s();
        efill.push_back((t3 - t2) * 1e9 / fill);
        sfill.push_back((t4 - t3) * 1e9 / fill);
        if (!lok || !rok || !eok || !sok) {
            fprintf(stderr, "insert failed: local %d remote %d: %d %s\n", lok, rok, sd_get_err(), sd_get_err_msg());
            rc = 1;
        }
        lfill.push_back((t1 - t0) * 1e9 / fill);
        rfill.push_back((t2 - t1) * 1e9 / fill);
    }
    if (rc == 0) {
        /* The insert columns end with the same newest value and count. */
        sdtscolinfo_t li, ri, si;
        if (sdts_get_col_simp_info(db, lcol, &li) != 0 || sdts_get_col_simp_info(db, rcol, &ri) != 0 ||
            sdts_get_col_simp_info(db, scol, &si) != 0 || li.icnt != ri.icnt || li.mset != ri.mset ||
            li.icnt != si.icnt || li.mset != si.mset) {
            fprintf(stderr, "insert columns differ\n");
            rc = 1;
        }
    }
    printf("readseq    %ld samples (%d columns), fillbatch %d x %d samples, median of %d rounds\n", want, kCols,
           batches, kBatch, rounds);
    printf("service: MAX_REC_CNT %d, %d DMOV in flight, up to %d DINS sent ahead of their replies in runs of %d\n",
           max_rec, ahead, window, window > 1 ? window / 2 : 1);
    printf("                          in process   service    in-process/service\n");
    printf("readseq  (ns/sample)      %10.1f  %8.1f    %6.2f  (target at least 0.5)\n", median(lread),
           median(rread), median(lread) / median(rread));
    printf("  one request at a time   %10.1f  %8.1f    %6.2f\n", median(lread), median(sread),
           median(lread) / median(sread));
    printf("fillbatch (ns/sample)     %10.1f  %8.1f    %6.2f\n", median(lfill), median(rfill),
           median(lfill) / median(rfill));
    printf("fillbatch, one call a sample in process\n");
    printf("          (ns/sample)     %10.1f  %8.1f    %6.2f  (target at least 0.5)\n", median(efill),
           median(rfill), median(efill) / median(rfill));
    printf("  one request at a time   %10.1f  %8.1f    %6.2f\n", median(efill), median(sfill),
           median(efill) / median(sfill));
    sdts_dbsv_stop(sv);
    sdts_close_db(db);
    sd_end();
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) rc = 1;
    return rc;
}
