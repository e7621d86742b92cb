/*
 * sdbi_dbi.cpp - the back-end record of a DB_IF database and the wrappers
 * around the driver table: every wrapper checks that the slot it needs
 * exists and the back end is open, calls the slot with a fresh error text
 * buffer and turns a failure into its engine error, with the driver's
 * text as the message when it wrote one.
 *
 * Record states:
 *   initialised --sdbi_open (create slot first for a new database)--> open
 *   open --sdbi_close--> initialised   (a failed close keeps it open)
 *   any --sdbi_end (closes, end slot, frees)--> gone
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_environ.h"
#include "eci_res.h"
#include "eci_str.h"
#include "sdbi_int.h"
#include "sdts_col_int.h"
#include "sdts_util.h"

using namespace sdts;

// Drivers may come from separately loaded libraries and work on these records directly, so a moved
// field would break them without any compile error on their side.
static_assert(sizeof(sdbidesc_t) == 32 && offsetof(sdbidesc_t, storage) == 24, "descriptor layout");
static_assert(sizeof(sdbi_t) == 64 && offsetof(sdbi_t, db_type) == 32 && offsetof(sdbi_t, lib_path) == 40 &&
                  offsetof(sdbi_t, opt) == 48,
              "back-end record layout");
static_assert(sizeof(sdbibatch_t) == 72 && offsetof(sdbibatch_t, ocap) == 36 && offsetof(sdbibatch_t, offs) == 48 &&
                  offsetof(sdbibatch_t, nsrad) == 64,
              "batch layout");
static_assert(sizeof(sdbismp_t) == 32 && offsetof(sdbismp_t, len) == 20 && offsetof(sdbismp_t, data) == 24,
              "sample record layout");
static_assert(sizeof(sdbisrad_t) == 24, "saved-result entry layout");
static_assert(sizeof(sdbidrv_t) == SDBI_SLOTS * sizeof(void *), "18 slots");

namespace {

// A null library name belongs to the driver linked into the engine; sdbi_init loads the other from
// a shared library. The name also forms the library's entry point.
const sdbidesc_t kBackEnds[] = {
    {1, "kvs", nullptr, "sdb"},
    {2, "sqlite", "libsdbi_sqlite.so", "sdb.sqlite3"},
};

/* Records code with the driver's text as message when it wrote one. */
int drv_fail(int code, const char *err)
{
    // The driver's text is passed as an argument, not as the format, so a percent sign in it stays
    // plain text.
    if (err != nullptr && err[0] != '\0')
        eci_error_set(nullptr, 0, code, 0, "%.255s", nullptr, 0, err);
    else
        fail(code);
    return -1;
}

// Looks at the first letter alone: "true" and "Yes" count, "1" and "on" do not.
bool yes(const char *v) { return v != nullptr && (v[0] == 'T' || v[0] == 'Y' || v[0] == 't' || v[0] == 'y'); }

// The whole string must be a number, so "12x" is refused. On failure *out keeps its value, which
// lets callers leave their default in place.
bool read_dec(const char *v, int32_t *out)
{
    if (v == nullptr || *v == '\0') return false;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end != '\0' || n < INT32_MIN || n > INT32_MAX) return false;
    *out = (int32_t)n;
    return true;
}

/* The value of key in a parameter string, or null. */
const char *par_value(const char *text, const char *key, ecipfmt_t **keep)
{
    // *keep is not written on this path, so the caller must have set it to null.
    if (text == nullptr) return nullptr;
    *keep = eci_pfmt_create(text);
    // Text that cannot be parsed counts as lacking the key, so the parser's error is cleared.
    if (*keep == nullptr) {
        eci_error_clear_int();
        return nullptr;
    }
    // The parser is handed back through keep so that the caller can hold it while using the value
    // and destroy it afterwards.
    return eci_pfmt_search(*keep, key);
}

/* Whether the back end is there and open; 83001 otherwise. */
bool usable(const sdbi_t *be)
{
    if (be == nullptr || be->drv == nullptr || be->handle == nullptr) {
        fail(SDBI_E_STATE);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

const char *sdbi_name(const sdbi_t *be) { return be != nullptr ? be->desc->name : ""; }
const char *sdbi_lib_path(const sdbi_t *be) { return be != nullptr ? be->lib_path : nullptr; }
int sdbi_kind(const sdbi_t *be) { return be != nullptr ? (int)be->desc->kind : 0; }

const char *sdbi_db_path(const sdbi_t *be) { return be != nullptr && be->db != nullptr ? be->db->path : nullptr; }

const uint8_t *sdbi_wrbuf(const sdbibatch_t *b)
{
    return b != nullptr && b->db != nullptr ? (const uint8_t *)b->db->wrbuf : nullptr;
}

// A column's id is its own index n; the lookup just confirms that the column exists.
int64_t sdbi_col_cid(const sdbi_t *be, int32_t n)
{
    const sdtsdb_t *db = be != nullptr ? be->db : nullptr;
    return db != nullptr && sdts_col_at(db, n) != nullptr ? n : -1;
}

int32_t sdbi_col_kind(const sdbi_t *be, int32_t n)
{
    const sdtscol_t *c = be != nullptr && be->db != nullptr ? sdts_col_at(be->db, n) : nullptr;
    return c != nullptr ? c->kind : 0;
}

int32_t sdbi_col_dsize(const sdbi_t *be, int32_t n)
{
    const sdtscol_t *c = be != nullptr && be->db != nullptr ? sdts_col_at(be->db, n) : nullptr;
    return c != nullptr ? c->dsize : 0;
}

// Picks the back end by name, ignoring case, finds its driver table and runs the driver's init
// slot. The record returned is not open yet: sdbi_open does that, and sdbi_end must release it.
// Null means failure.
sdbi_t *sdbi_init(sdtsdb_t *db, const char *name, const char *par, const char *stored)
{
    const sdbidesc_t *desc = nullptr;
    for (const sdbidesc_t &d : kBackEnds)
        if (name != nullptr && strcasecmp(name, d.name) == 0) desc = &d;
    if (desc == nullptr) {
        fail(SDBI_E_NAME);
        return nullptr;
    }
    ecipfmt_t *p1 = nullptr, *p2 = nullptr;
    const char *lib_path = par_value(par, "DB_LIB_PATH", &p1);
    // The caller's parameters win; the stored ones are parsed only when those give no library
    // path.
    if (lib_path == nullptr || *lib_path == '\0') lib_path = par_value(stored, "DB_LIB_PATH", &p2);
    // Values outside 1 to 4 or not numeric leave 2 in place: "3" gives 3, "7" gives 2. DB_TYPE is
    // not looked up in the stored parameters.
    int32_t db_type = 2;
    const char *t = p1 != nullptr ? eci_pfmt_search(p1, "DB_TYPE") : nullptr;
    int32_t n;
    if (read_dec(t, &n) && n >= 1 && n <= 4) db_type = n;

    sdbi_t *be = nullptr;
    const sdbidrv_t *drv = nullptr;
    if (desc->kind == 1) {
        drv = sdbi_get_drv_kvs();
    } else {
        char path[512];
        // Without a library path the bare file name is used. A result of sizeof path or more means
        // the text was cut off, and it is refused below before anything is loaded.
        int len = lib_path != nullptr && *lib_path != '\0'
                      ? snprintf(path, sizeof path, "%s/%s", lib_path, desc->lib)
                      : snprintf(path, sizeof path, "%s", desc->lib);
        char entry[64];
        snprintf(entry, sizeof entry, "sdbi_get_drv_%s", desc->name);
        void *f = nullptr;
        // A path that would leave the library directory is refused by the
        // same check that guards the window libraries.
        if (len < 0 || len >= (int)sizeof path || !eci_res_dlpath_inside(path) ||
            (f = eci_res_dlfunc(path, entry)) == nullptr) {
            eci_error_set(nullptr, 0, SDBI_E_LIB, 1, "Storage back-end driver not found.(%.511s)", nullptr, 0, path);
            goto done;
        }
        sdbi_get_drv_t get;
        static_assert(sizeof get == sizeof f, "function pointers");
        // Copies the bits because standard C++ does not guarantee a cast from an object pointer to
        // a function pointer.
        memcpy(&get, &f, sizeof get);
        drv = get();
        if (drv == nullptr) {
            fail(SDBI_E_TABLE);
            goto done;
        }
    }
    be = (sdbi_t *)zalloc(sizeof *be);
    if (be == nullptr) goto done;
    be->db = db;
    be->desc = desc;
    be->drv = drv;
    be->db_type = db_type;
    // The record needs its own copy, since lib_path comes from a parser that is destroyed at done.
    // sdbi_end frees the copy.
    if (lib_path != nullptr && *lib_path != '\0' && (be->lib_path = eci_str_save(lib_path)) == nullptr) {
        fail(1);
        // Freeing the bare record is enough here; sdbi_end would also call the driver's end slot,
        // although its init has not run.
        mfree(be);
        be = nullptr;
        goto done;
    }
    if (drv->init != nullptr) {
        char err[SDBI_ERRTXT] = "";
        if (drv->init(be, err) < 0) {
            drv_fail(SDBI_E_INIT, err);
            // This runs the driver's end slot even though init failed, so a driver's end must cope
            // with a half-finished init.
            sdbi_end(be);
            be = nullptr;
        }
    }
done:
    if (p1 != nullptr) eci_pfmt_destroy(p1);
    if (p2 != nullptr) eci_pfmt_destroy(p2);
    return be;
}

// The opt slots mean different things per back-end kind, so a slot must be read together with the
// kind. A missing or malformed number leaves its slot as it was.
int sdbi_get_dbpar(sdbi_t *be, const ecipfmt_t *par)
{
    if (be == nullptr || par == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    int32_t n;
    if (be->desc->kind == 1) {
        if (read_dec(eci_pfmt_search(par, "KVS_AUTO_DEL_MAX_SIZE"), &n)) be->opt[0] = n;
        // The unit and initial allocation are read only with a positive maximum size; otherwise
        // their slots are not touched.
        if (be->opt[0] > 0) {
            if (read_dec(eci_pfmt_search(par, "KVS_AUTO_DEL_UNIT_PER"), &n)) be->opt[1] = n;
            const char *v = eci_pfmt_search(par, "KVS_AUTO_DEL_INIT_ALLOC");
            if (v != nullptr) be->opt[2] = yes(v);
        }
        const char *v = eci_pfmt_search(par, "KVS_ENABLE_LARGE_DATA");
        if (v != nullptr) be->opt[3] = yes(v);
    } else {
        const char *v = eci_pfmt_search(par, "RDB_DEL_AGGR_RESULT");
        if (v != nullptr) be->opt[0] = yes(v);
        // The default fills a slot that is still zero, before the parameter is read, so an earlier
        // setting survives parameters without this key.
        if (be->opt[1] == 0) be->opt[1] = 3000;
        if (read_dec(eci_pfmt_search(par, "RDB_LOCK_BUSY_TIMEOUT"), &n)) be->opt[1] = n;
    }
    return 0;
}

int sdbi_open(sdbi_t *be, int create)
{
    if (be == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    // An open back end is left alone, even when create is set.
    if (be->handle != nullptr) return 0;
    char err[SDBI_ERRTXT] = "";
    if (create && be->drv->create != nullptr && be->drv->create(be, err) < 0) return drv_fail(SDBI_E_CREATE, err);
    if (be->drv->open == nullptr) return 0;
    // Drops any text the create slot left behind, so that a silent failure of open is not reported
    // with it.
    err[0] = '\0';
    be->handle = be->drv->open(be, err);
    if (be->handle == nullptr) return drv_fail(SDBI_E_OPEN, err);
    return 0;
}

int sdbi_close(sdbi_t *be)
{
    if (!usable(be)) return -1;
    char err[SDBI_ERRTXT] = "";
    if (be->drv->close != nullptr && be->drv->close(be->handle, err) < 0) return drv_fail(SDBI_E_CLOSE, err);
    // Cleared only after the driver succeeded; after a failure the handle stays, and the close can
    // be tried again.
    be->handle = nullptr;
    return 0;
}

// Accepts null and a record that was never opened. A failed close or end slot makes the result -1,
// but the record is freed regardless, so be must not be used afterwards.
int sdbi_end(sdbi_t *be)
{
    if (be == nullptr) return 0;
    int r = 0;
    if (be->handle != nullptr && sdbi_close(be) != 0) r = -1;
    char err[SDBI_ERRTXT] = "";
    if (be->drv != nullptr && be->drv->end != nullptr && be->drv->end(err) < 0) r = drv_fail(SDBI_E_END, err);
    if (be->lib_path != nullptr) eci_g_memdrv.mem_free(be->lib_path);
    mfree(be);
    return r;
}

// Generates the three transaction wrappers. A driver without the slot makes the call a successful
// no-op, unlike the insert and cursor wrappers, which fail without theirs.
#define SDBI_TXN(fn, slot, code)                                                     \
    int fn(sdbi_t *be)                                                               \
    {                                                                                \
        if (!usable(be)) return -1;                                                  \
        char err[SDBI_ERRTXT] = "";                                                  \
        if (be->drv->slot != nullptr && be->drv->slot(be->handle, err) < 0) return drv_fail(code, err); \
        return 0;                                                                    \
    }
SDBI_TXN(sdbi_begin, begin, SDBI_E_BEGIN)
SDBI_TXN(sdbi_commit, commit, SDBI_E_COMMIT)
SDBI_TXN(sdbi_rollback, rollback, SDBI_E_ROLLBACK)
#undef SDBI_TXN

int sdbi_insert(sdbi_t *be, sdbibatch_t *b)
{
    if (!usable(be)) return -1;
    if (b == nullptr || be->drv->insert == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    char err[SDBI_ERRTXT] = "";
    if (be->drv->insert(be->handle, b, err) < 0) {
        // A driver that found no column recorded 83011 itself.
        if (eci_error_code() == SDBI_E_NOCOL) return -1;
        return drv_fail(SDBI_E_INSERT, err);
    }
    return 0;
}

// Stores the batch's saved results one by one and takes over their values, which must come from
// the eci_g_memdrv allocator.
int sdbi_insert_srad(sdbi_t *be, sdbibatch_t *b)
{
    if (!usable(be)) return -1;
    if (b == nullptr || be->drv->insert_srad == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    for (int32_t i = 0; i < b->nsrad; i++) {
        sdbisrad_t *e = &b->srad[i];
        if (e->val == nullptr) continue;
        char err[SDBI_ERRTXT] = "";
        if (be->drv->insert_srad(be->handle, e, err) < 0) return drv_fail(SDBI_E_INSSRAD, err);
        // Freed and nulled once stored, so a second call after a failure skips what is done and
        // resumes at the entry that failed.
        eci_g_memdrv.mem_free(e->val);
        e->val = nullptr;
    }
    return 0;
}

int sdbi_delete(sdbi_t *be, int64_t seconds, int utc)
{
    if (!usable(be)) return -1;
    if (seconds == 0) {
        fail(SDBI_E_STATE);
        return -1;
    }
    if (be->drv->del == nullptr) {
        fail(SDBI_E_NOSLOT);
        return -1;
    }
    char err[SDBI_ERRTXT] = "";
    // The driver works in nanoseconds: 90 seconds become 90000000000. Magnitudes up to 9223372036
    // seconds fit the 64-bit product.
    int64_t ns = seconds * 1000000000;
    if (be->drv->del(be->handle, ns, utc, err) < 0) return drv_fail(SDBI_E_DELETE, err);
    // A positive opt[0], set by sdbi_get_dbpar, extends the deletion to saved results. This runs
    // after the data are deleted, so a failure here does not mean that nothing was removed.
    if (be->opt[0] > 0) {
        if (be->drv->delete_srad == nullptr) {
            fail(SDBI_E_NOSLOT);
            return -1;
        }
        err[0] = '\0';
        if (be->drv->delete_srad(be->handle, ns, err) < 0) return drv_fail(SDBI_E_DELSRAD, err);
    }
    return 0;
}

int sdbi_check_srad(sdbi_t *be, uint32_t kinds, uint32_t stype, uint32_t ssize)
{
    if (!usable(be)) return -1;
    if (be->drv->check_srad == nullptr) {
        fail(SDBI_E_NOSLOT);
        return -1;
    }
    char err[SDBI_ERRTXT] = "";
    if (be->drv->check_srad(be->handle, kinds, stype, ssize, err) < 0) return drv_fail(SDBI_E_CHKSRAD, err);
    return 0;
}

// Returns 1 with the range widened to whole minutes, 0 with both ends zero when the driver reports
// none, and -1 on failure.
int sdbi_get_st_et(sdbi_t *be, uint64_t *st, uint64_t *et)
{
    if (!usable(be)) return -1;
    if (st == nullptr || et == nullptr || be->drv->range == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    *st = *et = 0;
    char err[SDBI_ERRTXT] = "";
    int r = be->drv->range(be->handle, st, et, err);
    if (r < 0) return drv_fail(SDBI_E_RANGE, err);
    if (r == 0) {
        *st = *et = 0;
        return 0;
    }
    // The start rounds down and the end goes to the last nanosecond of its minute: with both at
    // 90000000000, the range becomes 60000000000 to 119999999999.
    const uint64_t minute = 60000000000ull;
    *st = *st / minute * minute;
    // Zero stands for no range in this function's results, so a start in the very first minute
    // becomes 1.
    if (*st == 0) *st = 1;
    *et = *et / minute * minute + (minute - 1);
    return 1;
}

// The cursor returned goes to sdbi_fetchcur and sdbi_getdacur and must be given to sdbi_closecur;
// null means failure with the error recorded.
void *sdbi_opencur(sdbi_t *be, int64_t cid, uint64_t from, uint64_t to, int desc)
{
    if (!usable(be)) return nullptr;
    if (be->drv->opencur == nullptr) {
        fail(SDBI_E_STATE);
        return nullptr;
    }
    char err[SDBI_ERRTXT] = "";
    void *c = be->drv->opencur(be->handle, cid, from, to, desc, err);
    if (c == nullptr) drv_fail(SDBI_E_OPENCUR, err);
    return c;
}

int sdbi_fetchcur(sdbi_t *be, void *cur)
{
    if (!usable(be)) return -1;
    if (cur == nullptr || be->drv->fetchcur == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    char err[SDBI_ERRTXT] = "";
    int r = be->drv->fetchcur(cur, err);
    // A result of zero or more is the driver's own and is passed on unchanged.
    return r < 0 ? drv_fail(SDBI_E_FETCH, err) : r;
}

int sdbi_getdacur(sdbi_t *be, void *cur, sdbismp_t *out)
{
    if (!usable(be)) return -1;
    if (cur == nullptr || out == nullptr || be->drv->getdacur == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    char err[SDBI_ERRTXT] = "";
    // Cleared first so that fields the driver does not fill read as zero instead of holding an
    // earlier sample.
    memset(out, 0, sizeof *out);
    if (be->drv->getdacur(cur, out, err) < 0) return drv_fail(SDBI_E_DESCRIBE, err);
    return 0;
}

int sdbi_closecur(sdbi_t *be, void *cur)
{
    // The back end must still be open, so cursors have to be closed before sdbi_close.
    if (!usable(be)) return -1;
    if (be->drv->closecur == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    char err[SDBI_ERRTXT] = "";
    if (be->drv->closecur(cur, err) < 0) return drv_fail(SDBI_E_CLOSECUR, err);
    return 0;
}

} // extern "C"
