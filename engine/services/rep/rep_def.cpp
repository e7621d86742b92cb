/*
 * The column replication service "rep": its definition and command table,
 * the session callbacks that enforce the order of the six commands and
 * serve them (master part for RM.., slave part for RS..), and the exported
 * start and stop of the service and of replication clients.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "eci_cl.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_str.h"
#include "rep_int.h"

namespace {

constexpr const char kSv[] = "REPSV";

// The codes run from 101 to 106 in the order written and tie the command table to the switches in
// rep_check_req and rep_reply_req.
enum : int32_t { kRMDI = 101, kRMCI, kRMCD, kRSDI, kRSCI, kRSCD };

/* name, code, tokens (command word included), argument holding the data size */
const ecicscmd_t g_rep_cmd[] = {
    {"RMDI", kRMDI, 1, 0}, {"RMCI", kRMCI, 3, 2}, {"RMCD", kRMCD, 2, 0},
    {"RSDI", kRSDI, 2, 1}, {"RSCI", kRSCI, 3, 2}, {"RSCD", kRSCD, 3, 2},
};

// The session's record, made by rep_alloc_req and released by rep_free_req.
ecirep_t *rep_of(ecisvreq_t *req) { return (ecirep_t *)req->data; }

/* A refused request: the error, the detail the framework sends after
 * "Bad request.", result 7. */
int refuse(ecisvreq_t *req, int code, const char *what)
{
    // what serves as a format twice, for the error and for the detail, and so must hold exactly
    // one %s for the tag. The log line prints the finished detail through "%s", so its text is not
    // read as a format again.
    eci_error_set(nullptr, 0, code, 0, what, nullptr, 0, kSv);
    snprintf(req->detail, sizeof req->detail, what, kSv);
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "%s", req->detail);
    return ECI_SVRES_BAD_REQUEST;
}

int wrong_order(ecisvreq_t *req, const char *cmd)
{
    char what[64];
    // The doubled percent sign leaves a "%s" in the text for refuse to fill. For RMCI, what
    // becomes "[%s] wrong command order.(RMCI)" and the peer is sent "[REPSV] wrong command
    // order.(RMCI)".
    snprintf(what, sizeof what, "[%%s] wrong command order.(%s)", cmd);
    return refuse(req, REP_E_ORDER, what);
}

/* The request's frame of the given type; false with the result in *rc. */
bool frame(ecisvreq_t *req, int type, ecicsdget_t *g, int *rc)
{
    // A request without data counts as a success with an empty view. Whether that is acceptable is
    // left to the caller, which looks at g->len or the number of strings.
    if (req->dbuf == nullptr || req->dbuf->len <= 0) {
        g->data = nullptr;
        g->len = 0;
        return true;
    }
    if (eci_cs_dbuf_get(req->dbuf, type, g) == 0) return true;
    snprintf(req->detail, sizeof req->detail, "[%s] wrong data frame.", kSv);
    *rc = ECI_SVRES_BAD_REQUEST;
    return false;
}

/* The NUL-ended strings of the request's type-1 frame: their number (and
 * *empty), or -1 with the result in *rc when the frame is refused or its
 * last string does not end inside it (unended: the refusal's text). */
int strings_of(ecisvreq_t *req, ecicsdget_t *g, int *empty, int *rc, const char *unended)
{
    *empty = 0;
    if (!frame(req, ECI_CS_TYPE_REP, g, rc)) return -1;
    int n = eci_rep_count_strings(g->data, g->len, empty);
    if (n < 0) *rc = refuse(req, REP_E_REQUEST, unended);
    return n;
}

/* Sends a type-1 frame holding text and its NUL under "*OK" 200. */
int reply_text(ecisvses_t *ses, ecisvreq_t *req, const char *msg, const char *text)
{
    ecicsdbuf_t *b = req->reply;
    eci_cs_dbuf_clear(b);
    // The NUL is sent along because the receiving side counts strings with eci_rep_count_strings,
    // which refuses data whose last byte is not NUL.
    if (eci_cs_dbuf_set_init(b) != 0 || eci_cs_dbuf_set_dat(b, text, (int)strlen(text) + 1) != 0 ||
        eci_cs_dbuf_set_end(b, ECI_CS_TYPE_REP, 0) != 0)
        return ECI_SVRES_INTERNAL;
    return eci_sv_ccs_reply_dbuf(ses, 1, 200, msg, b);
}

int do_rmdi(ecisvses_t *ses, ecisvreq_t *req, ecirep_t *rep)
{
    // Testing both bits makes the first command choose the direction for good: after RMDI or RSDI
    // was answered, neither of them is accepted again.
    if ((rep->order & (REP_DONE_RMDI | REP_DONE_RSDI)) != 0) return wrong_order(req, "RMDI");
    // Modes are named from the client's point of view, so a session that is pulled from carries
    // REP_MODE_SLAVE although it packs the data itself.
    rep->mode = REP_MODE_SLAVE;
    int rc = reply_text(ses, req, "DB info.", rep->local->par);
    if (rc == 0) rep->order |= REP_DONE_RMDI;
    return rc;
}

int do_rmci(ecisvses_t *ses, ecisvreq_t *req, ecirep_t *rep)
{
    // Needs an answered RMDI and runs once per session, so the master part is not replaced after
    // its column information went out.
    if ((rep->order & REP_DONE_RMDI) == 0 || (rep->order & REP_DONE_RMCI) != 0) return wrong_order(req, "RMCI");
    int count = atoi(req->argv[0]);
    ecicsdget_t g;
    int rc = 0, empty = 0;
    int n = strings_of(req, &g, &empty, &rc, "[%s] column name not ended in the frame");
    if (n < 0) return rc;
    if (count < 1) return refuse(req, REP_E_REQUEST, "[%s] invalid column count");
    if (empty) return refuse(req, REP_E_REQUEST, "[%s] not found column name");
    // The announced count must match exactly: with "RMCI 3" and two names in the frame the request
    // is refused. do_rsci is looser and accepts fewer strings than announced.
    if (n == 0 || n != count) return refuse(req, REP_E_REQUEST, "[%s] invalid request column count");
    // The service side makes the names split at NUL instead of at commas. The record owns the part
    // from here on, and eci_rep_destroy frees it whatever happens to the rest of the request.
    if ((rep->mst = eci_rep_create_master(rep->local, count, g.data, g.len, REP_SIDE_SERVICE)) == nullptr)
        return ECI_SVRES_INTERNAL;
    if ((rc = eci_rep_create_master_coli(rep->mst, req->reply)) != 0) return rc;
    rc = eci_sv_ccs_reply_dbuf(ses, 1, 200, "Column info.", req->reply);
    if (rc == 0) rep->order |= REP_DONE_RMCI;
    return rc;
}

int do_rmcd(ecisvses_t *ses, ecisvreq_t *req, ecirep_t *rep)
{
    // Only the RMCI bit is tested, not RMCD's own, so this command can be repeated for as long as
    // the client polls.
    if ((rep->order & REP_DONE_RMCI) == 0) return wrong_order(req, "RMCD");
    int rc = eci_rep_create_master_dat(rep->mst, req->reply, strcmp(req->argv[0], "1") == 0 ? 1 : 0);
    if (rc != 0) return rc;
    // A frame no longer than its header holds no section, so a plain message goes out instead. The
    // client's reply_frame then yields an empty view and rep_cl_loop inserts nothing in that pass.
    if (req->reply->len <= ECI_CS_HDR_SIZE)
        rc = eci_sv_ccs_reply_message(ses, 1, 200, "Column no data.");
    else
        rc = eci_sv_ccs_reply_dbuf(ses, 1, 200, "Column data.", req->reply);
    if (rc == 0) rep->order |= REP_DONE_RMCD;
    return rc;
}

int do_rsdi(ecisvses_t *ses, ecisvreq_t *req, ecirep_t *rep)
{
    if ((rep->order & (REP_DONE_RSDI | REP_DONE_RMDI)) != 0) return wrong_order(req, "RSDI");
    rep->mode = REP_MODE_MASTER;
    ecicsdget_t g;
    int rc = 0, empty = 0;
    // This check has to come before eci_rep_get_remote_dbi, which copies g.data as a NUL-ended
    // text.
    if (strings_of(req, &g, &empty, &rc, "[%s] db information not ended in the frame") < 0) return rc;
    // Length 1 is an empty string with just its NUL, and length 0 is a request without a frame;
    // neither describes a database.
    if (g.len <= 1) return refuse(req, REP_E_REQUEST, "[%s] not found db information");
    // Releases any information the record already holds before the pointer is overwritten.
    eci_rep_free_dbi(rep->remote);
    if ((rep->remote = eci_rep_get_remote_dbi(g.data, REP_SIDE_SERVICE)) == nullptr) return ECI_SVRES_INTERNAL;
    // Comparing before the RSDI bit is set keeps a database with another column id rule from
    // getting as far as RSCI.
    if ((rc = eci_rep_check_slave_db(rep->local, rep->remote, REP_SIDE_SERVICE)) != 0) return rc;
    rc = eci_sv_ccs_reply_message(ses, 1, 200, "set DB info.");
    if (rc == 0) rep->order |= REP_DONE_RSDI;
    return rc;
}

int do_rsci(ecisvses_t *ses, ecisvreq_t *req, ecirep_t *rep)
{
    // Needs an answered RSDI and runs once, like RMCI on the pull side.
    if ((rep->order & REP_DONE_RSDI) == 0 || (rep->order & REP_DONE_RSCI) != 0) return wrong_order(req, "RSCI");
    int count = atoi(req->argv[0]);
    ecicsdget_t g;
    int rc = 0, empty = 0;
    int n = strings_of(req, &g, &empty, &rc, "[%s] column information not ended in the frame");
    if (n < 0) return rc;
    /* The slave part has an entry per announced column, no more. */
    if (n > count) return refuse(req, REP_E_REQUEST, "[%s] invalid request column count");
    // No names are passed on the service side: the entries are filled by eci_rep_get_slave_coli
    // from the master's parameter strings. count sets the number of entries, which is why n was
    // held to it above.
    if ((rep->slv = eci_rep_create_slave(rep->local, count, nullptr, 0, REP_SIDE_SERVICE)) == nullptr)
        return ECI_SVRES_INTERNAL;
    if ((rc = eci_rep_get_slave_coli(rep->slv, g.data, g.len)) != 0) return rc;
    rc = eci_sv_ccs_reply_message(ses, 1, 200, "set Column info.");
    if (rc == 0) rep->order |= REP_DONE_RSCI;
    return rc;
}

int do_rscd(ecisvses_t *ses, ecisvreq_t *req, ecirep_t *rep)
{
    // As with RMCD, its own bit is not tested, so the master can push one batch after another.
    if ((rep->order & REP_DONE_RSCI) == 0) return wrong_order(req, "RSCD");
    /* A frame the reader refuses is damaged data, like a bad section. */
    ecicsdget_t g = {};
    if (req->dbuf != nullptr && req->dbuf->len > 0 && eci_cs_dbuf_get(req->dbuf, ECI_CS_TYPE_REP2, &g) != 0)
        return ECI_SVRES_INTERNAL;
    // g starts zeroed, so a push without data skips the insert and is still answered with 200.
    // That lets the master keep its rhythm when no new samples exist.
    int rc = g.len > 0 ? eci_rep_insert_slave(rep->slv, g.data, g.len) : 0;
    if (rc != 0) return rc;
    rc = eci_sv_ccs_reply_message(ses, 1, 200, "set Column data.");
    if (rc == 0) rep->order |= REP_DONE_RSCD;
    return rc;
}

// The server object is simply the database handle given to sdts_repsv_start. It is borrowed, so
// rep_stop_server has nothing to release.
void *rep_start_server(ecisv_t *, void *arg) { return arg; }

void rep_stop_server(void *) {}

void *rep_alloc_req(ecisvses_t *ses)
{
    auto *db = ses->server != nullptr ? (sdtsdb_t *)ses->server->svobj : nullptr;
    // Mode 0 means the direction is still open; RMDI or RSDI sets it.
    return eci_rep_create(db, 0, REP_SIDE_SERVICE);
}

void rep_free_req(void *data) { eci_rep_destroy((ecirep_t *)data); }

// Declared early because eci_g_rep_svdefs refers to it, while its body needs eci_g_rep_cldefs,
// which is defined further down.
int rep_auth_req(ecisvreq_t *, void *, const char *kind);

int rep_check_req(ecisvses_t *, ecisvreq_t *req)
{
    const char *a = req->argv[0];
    switch (req->code) {
    case kRMCI:
    case kRSCI:
        // The length test keeps atoi within range, as four digits are enough for REP_MAX_COLS.
        // "1000" and "0100" (100) pass; "0", "1001" and the five-digit "01000" are refused.
        if (a == nullptr || !eci_str_is_num(a) || strlen(a) > 4 || atoi(a) < 1 || atoi(a) > REP_MAX_COLS) {
            snprintf(req->detail, sizeof req->detail, "[%s] invalid column count", kSv);
            return ECI_SVRES_BAD_REQUEST;
        }
        return 0;
    case kRMCD:
    case kRSCD:
        // Only the exact texts "0" and "1" pass, so do_rmcd can treat whatever is not "1" as
        // uncompressed.
        if (a == nullptr || (strcmp(a, "0") != 0 && strcmp(a, "1") != 0)) {
            snprintf(req->detail, sizeof req->detail, "[%s] invalid compress flag", kSv);
            return ECI_SVRES_BAD_REQUEST;
        }
        return 0;
    default: return 0;
    }
}

int rep_reply_req(ecisvses_t *ses, ecisvreq_t *req)
{
    ecirep_t *rep = rep_of(req);
    switch (req->code) {
    case kRMDI: return do_rmdi(ses, req, rep);
    case kRMCI: return do_rmci(ses, req, rep);
    case kRMCD: return do_rmcd(ses, req, rep);
    case kRSDI: return do_rsdi(ses, req, rep);
    case kRSCI: return do_rsci(ses, req, rep);
    case kRSCD: return do_rscd(ses, req, rep);
    default: return 0;
    }
}

void save_failure(const char *log)
{
    // log is a format that takes the tag as its only argument.
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, log, kSv);
    eci_error_save();
}

void clear_saved()
{
    // Clears the saved error of an earlier call only while the setting is 0; with another value
    // the old error stays.
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_save_clear_int();
}

}  // namespace

extern "C" {

// The initialisers are positional, so their order must follow ecisvdef_t. The table size is
// computed, so a new command needs only its row in g_rep_cmd, plus a case in rep_reply_req. Port
// 33441 also stands in eci_g_rep_cldefs, and the two defaults must agree for a client that names
// no port.
const ecisvdef_t eci_g_rep_svdefs = {
    ECI_SVID_REP, "rep", 0, 0, 0, 1, nullptr, "conf", "rep.ini", "reppasswd", 33441,
    g_rep_cmd, (int32_t)(sizeof g_rep_cmd / sizeof g_rep_cmd[0]),
    nullptr, nullptr, rep_start_server, rep_stop_server, rep_alloc_req, rep_free_req,
    rep_auth_req, rep_check_req, rep_reply_req,
};

// The third entry is more than a label: rep_auth_req compares the client kind of a login with it,
// so changing it on one side alone locks clients out.
const ecicldef_t eci_g_rep_cldefs = {
    "rep",         /* the service's greeting begins with it */
    nullptr,       /* no connect-string key for the kind */
    "Replication", /* the client-kind text of the login */
    0, 0, 1,       /* version */
    33441,         /* default port */
    rep_cl_start, rep_cl_loop, rep_cl_stop, rep_cl_alloc, rep_cl_free,
    0,             /* speaks the line protocol */
    2,             /* not read by the framework */
    nullptr, nullptr, nullptr, nullptr, nullptr, /* raw hooks, connected, pre-disconnect */
};

// Each session's local information keeps the db pointer, so the database must stay open until the
// server has stopped. On failure the result is null and the error is saved.
void *sdts_repsv_start(sdtsdb_t *db, const char *par)
{
    clear_saved();
    if (db == nullptr) {
        eci_error_set(nullptr, 0, SDTS_REP_E_START, 0, "[%s] not found db desc.", nullptr, 0, kSv);
        eci_error_save();
        return nullptr;
    }
    ecisv_t *sv = eci_server_start_int(ECI_SVID_REP, par != nullptr ? par : "", db, nullptr, nullptr);
    if (sv == nullptr) save_failure("[%s] Failed to start");
    return sv;
}

int sdts_repsv_stop(void *server) { return eci_server_stop((ecisv_t *)server); }

void *sdts_repcl_create(sdtsdb_t *db, const char *connect)
{
    clear_saved();
    if (db == nullptr) {
        eci_error_set(nullptr, 0, SDTS_REP_E_START, 0, "[%s] not found db desc.", nullptr, 0, "REPCL");
        eci_error_save();
        return nullptr;
    }
    // db travels as the argument that rep_cl_alloc casts back to sdtsdb_t, so it must be a
    // database handle and stay open as long as the client uses it.
    eciclthr_t *t = eci_cl_create(&eci_g_rep_cldefs, connect, db);
    if (t == nullptr) {
        eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] Failed to start replication client", "REPCL");
        eci_error_save();
    }
    return t;
}

void sdts_repcl_stop(void *client) { eci_cl_stop((eciclthr_t *)client); }

void sdts_repcl_dispose(void *client) { eci_cl_dispose((eciclthr_t *)client); }

int sdts_repcl_is_alive(void *client, int *err) { return eci_cl_is_alive((eciclthr_t *)client, err); }

}  // extern "C"

namespace {

int rep_auth_req(ecisvreq_t *, void *, const char *kind)
{
    // The match is exact and case-sensitive, and a login without a kind is refused.
    return kind != nullptr && strcmp(kind, eci_g_rep_cldefs.kind) == 0 ? 0 : ECI_SVRES_UNAUTHORIZED;
}

}  // namespace
