/*
 * Fuzz target of the slave part of column replication, the readers of
 * what a replication peer sends: column information strings
 * (eci_rep_get_slave_coli) and column data frames (eci_rep_insert_slave),
 * against small in-memory databases.
 *
 * Setup: a master database with one column of each kind ("h" fixed rate,
 * "m" rate history, "lf" low rate double, "lv" low rate text), a slave
 * database whose slave part was matched with the master's column
 * information, so that data sections find their columns.
 *
 * Input: byte 0 even: the rest is a column information frame's payload,
 * matched by a fresh slave part of four entries on a database of its own
 * (remade now and then, since matching creates columns; strings asking
 * for rings of a million samples are passed by); odd: the rest is
 * a column data frame's payload applied to the slave database.
 *
 * Invariants: only the documented results come back, and a refused data
 * frame inserts nothing.
 */
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "eci_error.h"
#include "fuzz_check.h"
#include "rep_int.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_ins.h"

namespace {

constexpr uint64_t kNs = 1000000000ull;
constexpr uint64_t T0 = 1700000000ull * kNs;
constexpr int kCols = 4;

sdtsdb_t *g_master, *g_slave, *g_coli_db;
ecirepdbi_t *g_slave_dbi, *g_coli_dbi;
ecirepslv_t *g_slv;
int g_coli_runs;

uint64_t count_of(int32_t cid)
{
    sdtscol_t *c = sdts_get_icol(g_slave, cid);
    return c != nullptr ? c->icnt : 0;
}

bool open_coli_db()
{
    eci_rep_free_dbi(g_coli_dbi);
    if (g_coli_db != nullptr) sdts_close_db(g_coli_db);
    g_coli_db = sdts_open_db("SYNC_DIR_UTC=Y;");
    g_coli_dbi = g_coli_db != nullptr ? eci_rep_get_local_dbi(g_coli_db, REP_SIDE_SERVICE) : nullptr;
    return g_coli_dbi != nullptr;
}

bool setup()
{
    if (sd_init(nullptr) != 0) return false;
    g_master = sdts_open_db("SYNC_DIR_UTC=Y;");
    g_slave = sdts_open_db("SYNC_DIR_UTC=Y;");
    if (g_master == nullptr || g_slave == nullptr || !open_coli_db()) return false;
    const char *pars[kCols] = {"COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=256",
                               "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=2;SAVE_COUNT=256",
                               "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=256",
                               "COL_TYPE=L;DATA_TYPE=string;LV_MAX=32;SAVE_COUNT=256"};
    const char *names[kCols] = {"h", "m", "lf", "lv"};
    for (int c = 0; c < kCols; c++)
        if (sdts_create_col(g_master, names[c], pars[c]) != c + 1) return false;
    for (int i = 1; i <= 4; i++) {
        double d = i;
        int32_t k = i;
        sdts_insert(g_master, 1, i == 1 ? T0 : 0, &d, 1);
        sdts_insert(g_master, 2, i == 1 ? T0 : 0, &k, 1);
        sdts_insert(g_master, 3, T0 + (uint64_t)i * kNs, &d, 1);
        sdts_insert(g_master, 4, T0 + (uint64_t)i * kNs, "text", 4);
    }
    ecirepdbi_t *mdbi = eci_rep_get_local_dbi(g_master, REP_SIDE_CLIENT);
    const char cols[] = "h,m,lf,lv";
    ecirepmst_t *m = mdbi != nullptr ? eci_rep_create_master(mdbi, kCols, cols, (int)strlen(cols), REP_SIDE_CLIENT)
                                     : nullptr;
    ecicsdbuf_t *b = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
    g_slave_dbi = eci_rep_get_local_dbi(g_slave, REP_SIDE_SERVICE);
    g_slv = g_slave_dbi != nullptr ? eci_rep_create_slave(g_slave_dbi, kCols, nullptr, 0, REP_SIDE_SERVICE) : nullptr;
    bool ok = m != nullptr && b != nullptr && g_slv != nullptr && eci_rep_create_master_coli(m, b) == 0 &&
              eci_rep_get_slave_coli(g_slv, b->data + ECI_CS_HDR_SIZE, b->len - ECI_CS_HDR_SIZE) == 0 &&
              g_slv->matched == kCols;
    eci_cs_dbuf_free(b);
    eci_rep_destroy_master(m);
    eci_rep_free_dbi(mdbi);
    return ok;
}

/* A column string asking for a ring of a million samples or more: a
 * legitimate column, only slow to clear, and not what this target looks
 * for. */
bool huge_ring(const char *p, int len)
{
    static const char *const kKeys[] = {"SAVE_COUNT=", "MM_COUNT="};
    for (const char *key : kKeys) {
        const int k = (int)strlen(key);
        for (int at = 0; at + k <= len; at++) {
            if (strncasecmp(p + at, key, (size_t)k) != 0) continue;
            int digits = 0;
            for (int i = at + k; i < len && (isdigit((unsigned char)p[i]) || p[i] == ' '); i++) digits++;
            if (digits > 6) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    FUZZ_CHECK(ready);
    if (size < 1 || size > 1 << 20) return 0;
    const char *payload = (const char *)data + 1;
    const int len = (int)size - 1;
    if ((data[0] & 1) == 0) {
        if (huge_ring(payload, len)) return 0;
        /* Matching makes columns: a new database now and then keeps
         * their number small. */
        if (++g_coli_runs % 16 == 0) FUZZ_CHECK(open_coli_db());
        ecirepslv_t *s = eci_rep_create_slave(g_coli_dbi, kCols, nullptr, 0, REP_SIDE_SERVICE);
        FUZZ_CHECK(s != nullptr);
        int rc = eci_rep_get_slave_coli(s, payload, len);
        FUZZ_CHECK(rc == 0 || rc == ECI_SVRES_INTERNAL || rc == ECI_SVRES_DB_OPERATION || rc == ECI_SVRES_COL_CHECK);
        FUZZ_CHECK(s->matched >= 0 && s->matched <= kCols);
        for (int32_t i = 0; i < s->matched; i++) FUZZ_CHECK(s->cols[i].icol != nullptr);
        eci_rep_destroy_slave(s);
        return 0;
    }
    uint64_t before[kCols];
    for (int k = 0; k < kCols; k++) before[k] = count_of(g_slv->cols[k].cid);
    int rc = eci_rep_insert_slave(g_slv, payload, len);
    FUZZ_CHECK(rc == 0 || rc == ECI_SVRES_INTERNAL || rc == ECI_SVRES_DB_OPERATION);
    if (rc == ECI_SVRES_INTERNAL)
        for (int k = 0; k < kCols; k++) FUZZ_CHECK(count_of(g_slv->cols[k].cid) == before[k]);
    eci_error_clear_all();
    return 0;
}
