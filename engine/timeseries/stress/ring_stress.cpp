/*
 * ring_stress - inserters, lock-free readers, window changes and the
 * synchronisation on the same columns at once, for the thread sanitizer
 * and for the readers' own checks.
 *
 *   corvanta_ring_stress [--seconds N]     (default 2; CTest runs it so)
 *
 * One stored database (DB_PATH under a fresh temporary directory, removed
 * at the end) holds one column of each kind with a small ring, so that the
 * inserters lap it all the time: H, M, M with COMP_UNIT, boolean M, L
 * fixed and L variable, every one WR_DATA=Y. Sample k of every column
 * has the time T0 + k us and the value k (boolean: k odd; L variable:
 * the decimal text of k), so every value a reader is handed can be
 * checked against its time.
 *
 * Threads: one inserter per column (the engine's contract), four readers
 * (range reads, newest values, first and last times, cursors over the
 * newest second, each value checked), one thread defining and removing
 * windows on every column (inline count windows, and worker windows whose
 * callbacks read the newest value of their column from the worker
 * thread), one synchronising to the data files, and one creating columns
 * until the column array has grown several times, then dropping some (the
 * others look their columns up by number meanwhile; creations and drops
 * wait for the synchronisation, as the database access layer makes them). A read refused
 * because the inserter overtook it (182214) is counted, not a failure;
 * any other error or any value that does not match its time is. Exit 0
 * when nothing failed; the counts go to standard output.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_db.h"
#include "sdts_get.h"
#include "sdts_ins.h"
#include "sdts_sync.h"
#include "sdts_win.h"

namespace {

const uint64_t kT0 = 1700000000000000000ull; // ns
const uint64_t kStep = 1000;                 // 1 us: SMPL_RATE=1000000, about the pace of the inserters

struct Kind {
    const char *name;
    const char *par;
    char type; // 'H', 'M', 'B' (boolean M), 'L', 'V' (L variable)
};

const Kind kKinds[] = {
    {"h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=1000;SMPL_RATE=1000000;WR_DATA=Y", 'H'},
    {"m", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=1000;SMPL_RATE=1000000;WR_DATA=Y", 'M'},
    {"mc", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=1000;COMP_UNIT=100;SMPL_RATE=1000000;WR_DATA=Y", 'M'},
    {"mb", "COL_TYPE=M;DATA_TYPE=bool;SAVE_COUNT=1000;SMPL_RATE=1000000;WR_DATA=Y", 'B'},
    {"l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=1000;WR_DATA=Y", 'L'},
    {"v", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=1000;WR_DATA=Y", 'V'},
};
const int kCols = sizeof kKinds / sizeof kKinds[0];

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_failures{0};
std::atomic<uint64_t> g_reads{0}, g_refused{0}, g_values{0}, g_inserts{0}, g_winchanges{0}, g_callbacks{0},
    g_syncs{0}, g_colchanges{0};

void failure(const char *what, int col, long long detail)
{
    if (g_failures.fetch_add(1) < 20)
        fprintf(stderr, "ring_stress: %s (column %s): %lld, error %d %s\n", what, kKinds[col].name, detail,
                sd_get_err(), sd_get_err_msg());
}

/* A failed read: refused when the inserter overtook it, else a failure. */
void read_failed(const char *what, int col)
{
    if (sd_get_err() == SDTS_E_LEFTRING) g_refused++;
    else failure(what, col, -1);
}

/* Checks the value of sample at time t against what the inserter put there. */
void check_value(const char *via, int col, uint64_t t, const uint8_t *v, int32_t len)
{
    g_values++;
    if (t < kT0 || (t - kT0) % kStep != 0) {
        failure("time off the grid", col, (long long)(t - kT0));
        return;
    }
    uint64_t k = (t - kT0) / kStep;
    switch (kKinds[col].type) {
    case 'B':
        if (len < 1 || v[0] != (k & 1)) failure(via, col, (long long)k);
        break;
    case 'V': {
        std::string want = std::to_string(k);
        if (len != (int32_t)want.size() || memcmp(v, want.data(), want.size()) != 0)
            failure(via, col, (long long)k);
        break;
    }
    default: {
        double d;
        memcpy(&d, v, 8);
        if (len != 8 || d != (double)k) failure(via, col, (long long)k - (long long)d);
    }
    }
}

struct Stress {
    sdtsdb_t *db = nullptr;
    int32_t cid[kCols] = {};
    std::mutex changes; // column creations and drops against the synchronisation
};

void inserter(Stress *s, int col)
{
    const Kind &k = kKinds[col];
    for (uint64_t n = 0; !g_stop.load(std::memory_order_relaxed); n++) {
        uint64_t ts = kT0 + n * kStep;
        double d = (double)n;
        uint8_t b = (uint8_t)(n & 1);
        std::string txt = std::to_string(n);
        int r;
        switch (k.type) {
        case 'H':
        case 'M': r = sdts_insert(s->db, s->cid[col], n == 0 ? ts : 0, &d, 1); break;
        case 'B': r = sdts_insert(s->db, s->cid[col], n == 0 ? ts : 0, &b, 1); break;
        case 'L': r = sdts_insert(s->db, s->cid[col], ts, &d, 8); break;
        default: r = sdts_insert(s->db, s->cid[col], ts, txt.data(), (int32_t)txt.size()); break;
        }
        if (r < 0 && sd_get_err() == SDTS_E_WIN_QFULL) r = 1; // stored, the window refused it
        if (r < 0) {
            // The synchronisation has not freed the slot ring yet, or
            // not written what the sample would overwrite: the sample is
            // refused as a whole and tried again.
            if (sd_get_err() == 182222 || sd_get_err() == 182273) {
                n--;
                std::this_thread::yield();
                continue;
            }
            failure("insert", col, (long long)n);
            return;
        }
        g_inserts++;
    }
}

/* The newest value's time, 0 when none or refused. */
uint64_t newest(Stress *s, int col)
{
    uint8_t buf[64];
    uint64_t ts = 0;
    int n = sdts_get_col_lval(s->db, s->cid[col], &ts, buf, sizeof buf);
    g_reads++;
    if (n < 0) {
        read_failed("newest value", col);
        return 0;
    }
    if (n > 0) check_value("newest value not its time's", col, ts, buf, n);
    return n > 0 ? ts : 0;
}

void range_read(Stress *s, int col, uint64_t to, std::vector<uint8_t> &buf)
{
    const char t = kKinds[col].type;
    uint64_t from = to > kT0 + 300 * kStep ? to - 300 * kStep : kT0;
    uint64_t first = 0;
    int n = sdts_get_col_dat(s->db, s->cid[col], from, to, buf.data(), (int32_t)buf.size(), &first);
    g_reads++;
    if (n < 0) {
        read_failed("range read", col);
        return;
    }
    size_t off = 0;
    for (int i = 0; i < n; i++) {
        if (t == 'H') {
            check_value("range value not its time's", col, first + (uint64_t)i * kStep, buf.data() + (size_t)i * 8, 8);
        } else if (t == 'V') {
            uint64_t ts;
            uint16_t len;
            memcpy(&ts, buf.data() + off, 8);
            memcpy(&len, buf.data() + off + 8, 2);
            check_value("range value not its time's", col, ts, buf.data() + off + 10, len);
            off += 10 + len;
        } else {
            int32_t vs = t == 'B' ? 1 : 8;
            uint64_t ts;
            memcpy(&ts, buf.data() + (size_t)i * (8 + vs), 8);
            check_value("range value not its time's", col, ts, buf.data() + (size_t)i * (8 + vs) + 8, vs);
        }
    }
}

void cursor_read(Stress *s, int col, uint64_t to, bool desc)
{
    uint64_t from = to > kT0 + 500 * kStep ? to - 500 * kStep : kT0;
    sdtscur_t *cur = sdts_open_cur(s->db, &s->cid[col], 1, from, to, 0, desc ? SDTS_CUR_DESC : 0u);
    g_reads++;
    if (cur == nullptr) {
        read_failed("cursor open", col);
        return;
    }
    int r;
    while ((r = sdts_fetch_cur(cur)) == 1) {
        sdtscurval_t v;
        if (sdts_get_cur_dat(cur, &v) < 0) {
            read_failed("cursor value", col);
            break;
        }
        if (v.count == 1 && v.value != nullptr) check_value(desc ? "descending cursor value not its time's" : "cursor value not its time's", col, v.ts, (const uint8_t *)v.value, v.len);
    }
    if (r < 0) read_failed("cursor fetch", col);
    sdts_close_cur(cur);
}

void reader(Stress *s, unsigned seed)
{
    std::vector<uint8_t> buf(300 * 300);
    while (!g_stop.load(std::memory_order_relaxed)) {
        seed = seed * 1103515245u + 12345u;
        int col = (int)((seed >> 16) % kCols);
        uint64_t t = newest(s, col);
        if (t == 0) continue;
        switch ((seed >> 8) % 3) {
        case 0: range_read(s, col, t, buf); break;
        case 1: cursor_read(s, col, t, (seed >> 4) & 1); break;
        default: {
            uint64_t st, et;
            g_reads++;
            if (sdts_get_mem_st_et(s->db, &s->cid[col], 1, &st, &et) < 0) read_failed("first and last times", col);
            else if (st > et) failure("first time after the last", col, (long long)(st - et));
        }
        }
    }
}

/* Worker and inline window callbacks: the worker's reads the newest value
 * of its column from the worker thread. */
struct WinCtx {
    Stress *s;
    int col;
};

int on_window(int kind, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx,
              int32_t, const void *)
{
    WinCtx *w = static_cast<WinCtx *>(ctx);
    if (kind == SDTS_WCB_RESULT) {
        g_callbacks++;
        if (w != nullptr) newest(w->s, w->col);
    }
    return 0;
}

void windows(Stress *s)
{
    std::vector<WinCtx> ctx;
    for (int c = 0; c < kCols; c++) ctx.push_back({s, c});
    for (int round = 0; !g_stop.load(std::memory_order_relaxed); round++) {
        for (int c = 0; c < kCols; c++) {
            if (kKinds[c].type == 'V') continue; // count windows take fixed-size values
            const char *opts = round % 2 == 0 ? "WIN_COUNT=50;WIN_STAT=basic"
                                              : "WIN_COUNT=20;WIN_THREAD=T;WIN_QUEUE_SIZE=4;WIN_STAT=basic";
            if (sdts_set_win(s->db, s->cid[c], "w", SDTS_WIN_COUNT, opts, on_window,
                             round % 2 == 0 ? nullptr : &ctx[(size_t)c]) != 0) {
                failure("window definition", c, round);
                continue;
            }
            g_winchanges++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int c = 0; c < kCols; c++) {
            if (kKinds[c].type == 'V') continue;
            if (sdts_unset_win(s->db, s->cid[c], "w") != 0) failure("window removal", c, round);
            g_winchanges++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void syncer(Stress *s)
{
    while (!g_stop.load(std::memory_order_relaxed)) {
        // Samples the inserters overwrote before they were written are
        // reported (182230) and counted lost: the rings are small on purpose.
        {
            std::lock_guard<std::mutex> held(s->changes);
            if (sdts_sync_db(s->db, 0, nullptr) != 0 && sd_get_err() != 182230) failure("synchronisation", 0, -1);
        }
        g_syncs++;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/* Creates columns until the array has grown past 1024 slots (three
 * growths), then drops the newest of them; every other thread keeps using
 * its own columns by number meanwhile. */
void creator(Stress *s)
{
    const int kBatch = 100, kBatches = 11;
    std::vector<std::string> names;
    names.reserve(kBatch * kBatches); // the batch entries point into it
    for (int b = 0; b < kBatches && !g_stop.load(std::memory_order_relaxed); b++) {
        std::vector<sdtscolbat_t> ent((size_t)kBatch);
        for (int i = 0; i < kBatch; i++) {
            names.push_back("x" + std::to_string(b * kBatch + i));
            ent[(size_t)i].name = names.back().c_str();
            ent[(size_t)i].par = i % 2 == 0 ? "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y"
                                            : "COL_TYPE=H;DATA_TYPE=int32;SAVE_COUNT=10;SMPL_RATE=1000";
        }
        std::lock_guard<std::mutex> held(s->changes);
        if (sdts_create_col_bat(s->db, ent.data(), kBatch) != 0) {
            failure("column creation", 0, b);
            names.resize(names.size() - kBatch);
            break;
        }
        g_colchanges += kBatch;
    }
    // The newest go first, so the highest slot in use falls while the others
    // look up; a drop is one dictionary commit, so the rest stay until close.
    for (size_t i = names.size(); i-- > 0 && names.size() - i <= 150 && !g_stop.load(std::memory_order_relaxed);) {
        const std::string &name = names[i];
        std::lock_guard<std::mutex> held(s->changes);
        if (sdts_drop_col(s->db, name.c_str()) != 0) failure("column drop", 0, -1);
        g_colchanges++;
    }
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 2;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    char dir[] = "/tmp/ring_stress.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    if (sd_init(nullptr) != 0) {
        fprintf(stderr, "sd_init: %d\n", sd_get_err());
        return 1;
    }
    Stress s;
    std::string par = std::string("DB_PATH=") + dir + "/db;";
    if ((s.db = sdts_open_db(par.c_str())) == nullptr) {
        fprintf(stderr, "open: %d %s\n", sd_get_err(), sd_get_err_msg());
        return 1;
    }
    for (int c = 0; c < kCols; c++) {
        if ((s.cid[c] = sdts_create_col(s.db, kKinds[c].name, kKinds[c].par)) < 1) {
            fprintf(stderr, "column %s: %d %s\n", kKinds[c].name, sd_get_err(), sd_get_err_msg());
            return 1;
        }
    }
    std::vector<std::thread> th;
    for (int c = 0; c < kCols; c++) th.emplace_back(inserter, &s, c);
    for (unsigned r = 0; r < 4; r++) th.emplace_back(reader, &s, 7919u * (r + 1));
    th.emplace_back(windows, &s);
    th.emplace_back(syncer, &s);
    th.emplace_back(creator, &s);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    g_stop = true;
    for (auto &t : th) t.join();
    if (sdts_close_db(s.db) != 0 && sd_get_err() != 182230) failure("close", 0, -1);
    sd_end();
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) fprintf(stderr, "ring_stress: could not remove %s\n", dir);
    printf("ring_stress: %.0f s, %llu inserts, %llu reads (%llu refused as overtaken), %llu values checked, %llu "
           "window changes, %llu callbacks, %llu synchronisations, %llu column changes, %llu failures\n",
           seconds, (unsigned long long)g_inserts.load(), (unsigned long long)g_reads.load(),
           (unsigned long long)g_refused.load(), (unsigned long long)g_values.load(),
           (unsigned long long)g_winchanges.load(), (unsigned long long)g_callbacks.load(),
           (unsigned long long)g_syncs.load(), (unsigned long long)g_colchanges.load(),
           (unsigned long long)g_failures.load());
    return g_failures.load() == 0 ? 0 : 1;
}
