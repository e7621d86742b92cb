/*
 * The key-value store's replication server: the master side of the
 * change-log synchronisation that a replica's sync client (krc.cpp) runs
 * with "KRSY", then "KRCS" or "KRCR", on one connection.
 *
 *   no run --KRSY [sync started, logs exchanged, decision d]--> run(d)
 *   run(0) --[end_run, before the answer]--> done
 *   run(1) --KRCS [replica's image loaded, end_run]--> done
 *   run(2) --KRCR [own image packed, end_run]--> done
 *   run(d), done --KRCS with d != 1, KRCR with d != 2, second KRSY--> refused
 *     (result 15, the connection ends)
 *   any --connection ends [eci_kvssv_repsv_clean_req]--> no run (the
 *     sync's transaction committed, the log's in-sync mark cleared)
 *
 * An image copy replaces a whole database, so it is taken only as the
 * step the master itself decided; the frames are checked whole by the
 * change log's readers before anything is written.
 *
 * Decision of KRSY (replica bits R, master bits M; 1 memory, 2 map):
 *   forced:  1 when both are memory or R is map, else 2
 *   counts differ: both memory: 1 when the master's count is smaller,
 *            else 2; otherwise 1 when R is map, else 2
 *   counts equal: R map: 1 when the master's count is 0, else 0;
 *            otherwise 2 when M is map with count 0, else 0
 */
#include <stdlib.h>
#include <string.h>

#include "eci_error.h"
#include "eci_log.h"
#include "kvssv_int.h"

namespace {

enum : int32_t { kKRSY = 401, kKRCS, kKRCR };

/* The pairing the replication accepts: a memory or map replica of a
 * memory master, or a memory replica of a map master. */
bool pairs(int r, int m)
{
    return ((r & (ECI_KVS_T_MEM | ECI_KVS_T_MAP)) != 0 && (m & ECI_KVS_T_MEM) != 0) ||
           ((r & ECI_KVS_T_MEM) != 0 && (m & ECI_KVS_T_MAP) != 0);
}

int decide(int opt, int r, int m, int64_t cl, int64_t sv)
{
    const bool both_mem = (r & ECI_KVS_T_MEM) && (m & ECI_KVS_T_MEM);
    const bool r_map = (r & ECI_KVS_T_MAP) != 0, m_map = (m & ECI_KVS_T_MAP) != 0;
    if (opt == 2) return both_mem || r_map ? 1 : 2;
    if (cl != sv) {
        eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[KRS] DB is different. cl[%lld]sv[%lld]", (long long)cl,
                      (long long)sv);
        if (both_mem) return sv < cl ? 1 : 2;
        return r_map ? 1 : 2;
    }
    if (r_map) return sv == 0 ? 1 : 0;
    return m_map && sv == 0 ? 2 : 0;
}

/* Ends the connection's sync run: its transaction is committed and the
 * log's in-sync mark cleared. */
int end_run(ecikvsses_t *s)
{
    eciwlogsync_t *run = s->rep_sync;
    if (run == nullptr) return 0;
    s->rep_sync = nullptr;
    run->ws_send = nullptr;
    run->ws_recv = nullptr;
    if (eci_wlog_sync_end(run) == 0) return 0;
    return KVS_ERR(92423, "[KRS] Failed to cleanup replication sync.");
}

int krsy(ecisvses_t *ses, ecisvreq_t *req, ecikvsses_t *s)
{
    snprintf(s->rep_name, sizeof s->rep_name, "%s", req->argv[0]);
    s->rep_type = atoi(req->argv[1]);
    s->rep_opt = req->argv[2][0] == '1' ? 1 : req->argv[2][0] == '2' ? 2 : 0;
    s->rep_cnt = strtoll(req->argv[3], nullptr, 10);
    s->rep_comp = strcmp(req->argv[4], "1") == 0;
    if (s->rep_sync != nullptr || s->rep_started) {
        KVS_ERR(92420, "[KRS] Failed to start replication sync, already start.");
        return ECI_SVRES_DBI;
    }
    s->rep_started = 1;
    auto *sv = (ecikvssv_t *)ses->server->svobj;
    eciwks_t *wks = eci_kvssv_get_wks(sv, s->rep_name);
    if (wks == nullptr) {
        KVS_ERR(192412, "[KRS] Not found database.'%s'", s->rep_name);
        return ECI_SVRES_DB_NOT_FOUND;
    }
    eciwlog_t *log = wks->wk_wlog;
    if (log == nullptr || log->wl_def == nullptr) {
        KVS_ERR(192430, "[KRS] No set replication database.'%s'", s->rep_name);
        return ECI_SVRES_DB_NOT_FOUND;
    }
    const int mine = eci_kvssv_wks_of(wks) != nullptr ? eci_kvssv_wks_of(wks)->kw_type : log->wl_def->rd_role;
    if (!pairs(s->rep_type, mine)) {
        KVS_ERR(192433, "[KRS] Invalid type combination replication database.'%o':'%o'", (unsigned)s->rep_type,
                (unsigned)mine);
        return ECI_SVRES_DB_CHECK;
    }
    const int64_t count = log->wl_repid_cnt;
    eciwlogsync_t *run = eci_wlog_sync_start(log, 1, s->rep_opt);
    if (run == nullptr) {
        KVS_ERR(92420, "[KRS] Failed to start replication sync.");
        return ECI_SVRES_DBI;
    }
    s->rep_sync = run;
    eci_cs_dbuf_clear(s->rep_out);
    run->ws_send = s->rep_out;
    run->ws_recv = req->dbuf != nullptr && req->dbuf->len > 0 ? req->dbuf : nullptr;
    int d;
    if (s->rep_opt == 2) {
        d = decide(2, s->rep_type, mine, s->rep_cnt, count);
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "[KRS] force db copy. cl[%lld]sv[%lld]st[%d]",
                      (long long)s->rep_cnt, (long long)count, d);
    } else {
        if (eci_wlog_sync_prepare(run, s->rep_comp) != 0) {
            KVS_ERR(92421, "[KRS] Failed to prepare replication sync.");
            return ECI_SVRES_DBI;
        }
        if (eci_wlog_sync_execute(run) != 0) {
            KVS_ERR(92422, "[KRS] Failed to execute replication sync.");
            return ECI_SVRES_INTERNAL;
        }
        d = decide(s->rep_opt, s->rep_type, mine, s->rep_cnt, count);
    }
    run->ws_recv = nullptr;
    s->rep_decision = d;
    /* Nothing more follows: the run ends (its transaction committed) before
     * the replica hears the answer, so that the replica never goes on
     * while the master's side of the exchange is still uncommitted. */
    if (d == 0 && end_run(s) != 0) return ECI_SVRES_DBI;
    int rc = s->rep_out->len > 0 ? eci_sv_ccs_reply_dbuf_int(ses, 1, 200, d, "Replication log.", s->rep_out)
                                 : eci_sv_ccs_reply_message_int(ses, 1, 200, d, "Replication log.");
    if (rc != 0) KVS_ERR(92424, "[KRS] Failed to reply log data.[%d]", rc);
    return rc;
}

/* KRCS and KRCR: the image step the last KRSY decided. */
int copy(ecisvses_t *ses, ecisvreq_t *req, ecikvsses_t *s)
{
    const bool send = req->code == kKRCS;
    eci_error_clear_int();
    const int code = send ? 92425 : 92426;
    eciwlogsync_t *run = s->rep_sync;
    if (run == nullptr || run->ws_log == nullptr || run->ws_log->wl_def == nullptr) {
        KVS_ERR(code, "[KRS] not found sync log desc.");
        return ECI_SVRES_DBI;
    }
    if (s->rep_decision != (send ? 1 : 2)) {
        KVS_ERR(code, "[KRS] Image copy not decided by KRSY.[%d]", s->rep_decision);
        return ECI_SVRES_DBI;
    }
    int rc;
    if (send) {
        run->ws_recv = req->dbuf;
        rc = eci_wlog_set_dbimg(run);
        run->ws_recv = nullptr;
    } else {
        eci_cs_dbuf_clear(s->rep_out);
        run->ws_send = s->rep_out;
        rc = eci_wlog_get_dbimg(run, s->rep_comp);
    }
    if (rc != 0) {
        KVS_ERR(code, "[KRS] Failed to set db image.");
        return ECI_SVRES_DBI;
    }
    /* One image copy per decision, and the run ends with it, before the
     * answer (see krsy). */
    s->rep_decision = 0;
    if (s->rep_opt == 2) run->ws_log->wl_flags &= ~(uint32_t)ECI_WLOG_F_CLEARED;
    if (end_run(s) != 0) return ECI_SVRES_DBI;
    rc = send ? eci_sv_ccs_reply_message_int(ses, 1, 200, eci_error_code(), "Copy db")
              : eci_sv_ccs_reply_dbuf_int(ses, 1, 200, 0, "Copy db", s->rep_out);
    if (rc != 0) {
        KVS_ERR(code, "[KRS] Failed to reply for send db image.");
        return ECI_SVRES_DBI;
    }
    return 0;
}

}  // namespace

extern "C" {

int eci_kvssv_repsv_start(ecikvssv_t *) { return 0; }
int eci_kvssv_repsv_stop(ecikvssv_t *) { return 0; }

int eci_kvssv_repsv_check_req(ecisvses_t *, ecisvreq_t *req)
{
    if (req->code != kKRSY) return 0;
    struct Check {
        int arg, least, most;
        const char *label;
    };
    static const Check kChecks[] = {
        {1, 0, 63, "Invalid client db type"}, {2, 0, 2, "Invalid sync option"}, {4, 0, 1, "Invalid compress flag"}};
    for (const Check &k : kChecks) {
        int rc = eci_sv_ccs_check_nval(req->argv[k.arg], k.least, k.most, k.label, req->detail, sizeof req->detail,
                                       nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

int eci_kvssv_repsv_reply(ecisvses_t *ses, ecisvreq_t *req)
{
    auto *s = (ecikvsses_t *)req->data;
    if (s->rep_out == nullptr && (s->rep_out = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, ses->dcomp)) == nullptr)
        return ECI_SVRES_INTERNAL;
    switch (req->code) {
    case kKRSY: return krsy(ses, req, s);
    case kKRCS:
    case kKRCR: return copy(ses, req, s);
    default: return 0;
    }
}

int eci_kvssv_repsv_clean_req(ecikvsses_t *s)
{
    int rc = end_run(s);
    eci_cs_dbuf_free(s->rep_out);
    s->rep_out = nullptr;
    return rc;
}

}  // extern "C"
