/*
 * The database service's definition: command table, configuration, server
 * and session records, the login and request checks and the dispatch of a
 * request to its operation; and the service's start and stop.
 */
#include <stdlib.h>

#include <new>
#include <string.h>

#include "dbsv_int.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_pkval.h"
#include "eci_prop.h"
#include "sdts_spcf.h"

namespace {

/* The client-kind text a database client sends with AUTH. */
constexpr const char kAuth[] = "DBCS";

// Codes run on from 301 in the order written, so kDGCO is 302 and kDGCI 313. Inserting a name in
// the middle renumbers those after it. The command table, dbsv_check_req and dbsv_reply_req all
// use the names, and a new command needs its case in dbsv_reply_req.
enum : int32_t {
    kDGDI = 301, kDGCO, kDINS, kDOPN, kDMOV, kDEXT, kDCLS, kDGCD, kDGCL, kDSSR, kDOPE, kDGCS, kDGCI,
};

/* name, code, tokens (command word included), argument holding the data size */
const ecicscmd_t s_dbsv_cmd[] = {
    {"DGDI", kDGDI, 2, 0}, {"DGCO", kDGCO, 2, 1}, {"DINS", kDINS, 2, 1}, {"DOPN", kDOPN, 2, 1},
    {"DMOV", kDMOV, 2, 0}, {"DEXT", kDEXT, 3, 2}, {"DCLS", kDCLS, 2, 0}, {"DGCD", kDGCD, 2, 1},
    {"DGCL", kDGCL, 2, 1}, {"DSSR", kDSSR, 2, 1}, {"DOPE", kDOPE, 2, 1}, {"DGCS", kDGCS, 3, 2},
    {"DGCI", kDGCI, 2, 1},
};

/* A decimal text (optional sign) to a number; false for anything else. */
bool decimal(const char *t, long long *out)
{
    if (t == nullptr || *t == '\0') return false;
    char *end = nullptr;
    long long v = strtoll(t, &end, 10);
    // strtoll stops at the first character it cannot use, so "12x" leaves end at 'x' and is
    // refused, as is a lone sign. A number too large for long long is not refused here: it comes
    // out as the type's limit, and callers check the range.
    if (*end != '\0') return false;
    *out = v;
    return true;
}

// A count outside 1 to DBSV_MAX_CURSOR is replaced by the maximum, not moved to the nearer bound:
// 0 gives DBSV_MAX_CURSOR, not 1.
uint8_t cursor_count(long long v, bool given) { return given && v >= 1 && v <= DBSV_MAX_CURSOR ? (uint8_t)v : DBSV_MAX_CURSOR; }

/* A count below 1 (or one that is no number) would size every cursor reply
 * at nothing and send no record: it is taken as the default. */
uint32_t record_count(const char *t)
{
    long long v = 0;
    // The upper bound is tested before the cast: 4294967296 would otherwise become 0, the very
    // count this function keeps out.
    if (!decimal(t, &v) || v < 1 || v > UINT32_MAX) return DBSV_DEF_REC_CNT;
    return (uint32_t)v;
}

void *dbsv_get_icfg(ecisvcfg_t *cfg, void *)
{
    auto *c = (ecidbsvcfg_t *)eci_g_memdrv.mem_malloc(sizeof(ecidbsvcfg_t));
    if (c == nullptr) {
        eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS] Failed to initialize receiver. [malloc]", nullptr, 0);
        return nullptr;
    }
    if (cfg->conf != nullptr) {
        // The lookup already yields a number, so it counts as given; only the range is left to
        // check.
        c->max_cur = cursor_count(eci_prop_search_i(cfg->conf, "", "MAX_CURSOR", DBSV_MAX_CURSOR), true);
        c->max_rec_cnt = record_count(eci_prop_search(cfg->conf, "", "MAX_REC_CNT"));
    } else {
        const char *mc = cfg->param != nullptr ? eci_pkval_search(cfg->param, "MAX_CURSOR") : nullptr;
        long long v = 0;
        c->max_cur = cursor_count(v, decimal(mc, &v));
        c->max_rec_cnt = record_count(cfg->param != nullptr ? eci_pkval_search(cfg->param, "MAX_REC_CNT") : nullptr);
    }
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "*** database client-server configuration ***");
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, " max_cur     : %d", c->max_cur);
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, " max_rec_cnt : %u", c->max_rec_cnt);
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "********************************************");
    return c;
}

void dbsv_free_icfg(void *icfg) { eci_g_memdrv.mem_free(icfg); }

// The server object is a small cell holding the database pointer that sdts_dbsv_start passed down.
// Sessions keep the cell's address, not a copy of the pointer, so the cell must outlive them.
void *dbsv_start_server(ecisv_t *, void *arg)
{
    auto *ctx = (sdtsdb_t **)eci_g_memdrv.mem_malloc(sizeof(sdtsdb_t *));
    if (ctx == nullptr) {
        eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS] Failed to start DBSV service.[malloc]", nullptr, 0);
        return nullptr;
    }
    *ctx = (sdtsdb_t *)arg;
    return ctx;
}

// Frees the cell only; the database it points to is not closed here.
void dbsv_stop_server(void *svobj) { eci_g_memdrv.mem_free(svobj); }

// Declared ahead because dbsv_alloc_req undoes a half-built session through it.
void dbsv_free_req(void *data);

void *dbsv_alloc_req(ecisvses_t *ses)
{
    if (ses->server == nullptr || ses->server->svobj == nullptr) {
        eci_error_set(__FILE__, __LINE__, ECI_SV_E_ARGS, 0, "[DBCS] Failed to start DBSV service.[no server desc]",
                      nullptr, 0);
        return nullptr;
    }
    auto *s = (ecidbsvses_t *)eci_g_memdrv.mem_malloc(sizeof(ecidbsvses_t));
    if (s == nullptr) {
        eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS] Failed to start DBSV service.[malloc]", nullptr, 0);
        return nullptr;
    }
    // Zeroed so that dbsv_free_req can run at any later failure: null slots and a null reply
    // buffer are skipped or harmless to free.
    memset(s, 0, sizeof *s);
    // Set before the first step that can fail, since dbsv_free_req reads through ctx without a
    // null check.
    s->ctx = (sdtsdb_t **)ses->server->svobj;
    s->cfg = (const ecidbsvcfg_t *)ses->server->cfg->icfg;
    s->out = new (std::nothrow) dbsv::Buf();
    if (s->out == nullptr || eci_dbsv_cur_alloc_db_cur(s, s->cfg->max_cur) != 0) {
        dbsv_free_req(s);
        return nullptr;
    }
    return s;
}

// Releases a complete session or one that dbsv_alloc_req gave up on. Cursors are closed first,
// while the session and its database pointer are still in place; the record itself goes last.
void dbsv_free_req(void *data)
{
    auto *s = (ecidbsvses_t *)data;
    if (s == nullptr) return;
    eci_dbsv_cur_free_db_cur(s);
    if (*s->ctx != nullptr) spcf_clean_col_dat(*s->ctx);
    delete s->out;
    eci_g_memdrv.mem_free(s);
}

int dbsv_auth_req(ecisvreq_t *, void *, const char *kind)
{
    // The match is exact, including case; a missing kind is refused before strcmp could read it.
    return kind != nullptr && strcmp(kind, kAuth) == 0 ? 0 : ECI_SVRES_UNAUTHORIZED;
}

int dbsv_check_req(ecisvses_t *, ecisvreq_t *req)
{
    switch (req->code) {
    case kDGDI:
        return eci_sv_ccs_check_sval(req->argv[0], 1, 16, "get db info type", req->detail, sizeof req->detail);
    case kDMOV:
    case kDEXT:
    case kDCLS:
    case kDGCS:
        // For these four, argv[0] is the cursor number. The check also stores it in the session,
        // where the operation later picks its slot from, so it has to run before dbsv_reply_req.
        return eci_dbsv_cur_check(dbsv::ses_of(req), req);
    default:
        return 0;
    }
}

int dbsv_reply_req(ecisvses_t *ses, ecisvreq_t *req)
{
    switch (req->code) {
    case kDGDI:
        // Only the exact text "idsz" selects the size query; every other type goes to
        // eci_dbsv_db_get_db_info.
        return strcmp(req->argv[0], "idsz") == 0 ? eci_dbsv_db_get_db_idsz(ses, req)
                                                 : eci_dbsv_db_get_db_info(ses, req);
    case kDGCO: return eci_dbsv_col_get_col(ses, req);
    case kDINS: return eci_dbsv_ins_insert(ses, req);
    case kDOPN: return eci_dbsv_cur_open(ses, req);
    case kDMOV: return eci_dbsv_cur_fetch(ses, req);
    case kDEXT: return eci_dbsv_cur_extend(ses, req);
    case kDCLS: return eci_dbsv_cur_close(ses, req);
    case kDGCD: return eci_dbsv_get_col_dat(ses, req);
    case kDGCL: return eci_dbsv_get_col_lval(ses, req);
    case kDSSR: return eci_dbsv_setts_smpl_rate(ses, req);
    case kDOPE: return eci_dbsv_cur_open_ex(ses, req);
    case kDGCS: return eci_dbsv_cur_get_cur_stat(ses, req);
    case kDGCI: return eci_dbsv_col_get_col_info(ses, req);
    default: return 0;
    }
}

}  // namespace

extern "C" {

// The initialisers are positional and must follow the field order of ecisvdef_t. The command count
// is computed from the table, so a new row needs no change here.
const ecisvdef_t eci_g_dbsv_svdefs = {
    ECI_SVID_DBSV, "dbsv", 0, 1, 0, 0, "DBSV_HOME", "conf", "dbsv.ini", "dbsvpasswd", 33541,
    s_dbsv_cmd, (int32_t)(sizeof s_dbsv_cmd / sizeof s_dbsv_cmd[0]),
    dbsv_get_icfg, dbsv_free_icfg, dbsv_start_server, dbsv_stop_server, dbsv_alloc_req, dbsv_free_req,
    dbsv_auth_req, dbsv_check_req, dbsv_reply_req,
};

int eci_dbsv_cur_check(ecidbsvses_t *s, ecisvreq_t *req)
{
    int no = 0;
    // Clients number cursors from 1, so 3 means slot 2 and ncur itself is valid. 0 is let through
    // here and refused later by named_slot, which logs it.
    int rc = eci_sv_ccs_check_nval(req->argv[0], 0, s->ncur, "cursor no (DMOV/DEXT/DCLS/DGCS)", req->detail,
                                   sizeof req->detail, &no);
    if (rc != 0) return rc;
    s->cur_no = (uint8_t)no;
    return 0;
}

void *sdts_dbsv_start(sdtsdb_t *db, const char *par)
{
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_save_clear_int();
    if (db == nullptr) {
        eci_error_set(__FILE__, __LINE__, SDTS_DBSV_E_START, 0, "[DBCS] Failed to start database server.", nullptr, 0);
        eci_error_save();
        return nullptr;
    }
    // db travels as the start argument and reaches dbsv_start_server, which stores it for the
    // sessions.
    ecisv_t *sv = eci_server_start_int(ECI_SVID_DBSV, par != nullptr ? par : "", db, nullptr, nullptr);
    if (sv == nullptr) {
        eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[DBCS] Failed to start database server");
        eci_error_save();
    }
    return sv;
}

int sdts_dbsv_stop(void *handle) { return eci_server_stop((ecisv_t *)handle); }

}  // extern "C"
