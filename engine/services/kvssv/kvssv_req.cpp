/*
 * The key-value store's record requests: KDVG (get a page), KDVD
 * (delete), KDVP (put), KDSC (synchronisation and transactions) and KDPT
 * (test). Memory and map workspaces are served in the session's thread,
 * one transaction per request; storage workspaces through the storage
 * thread, whose transaction spans requests. A failure is answered "-NG"
 * with its reply code and the thread's error code, and the session goes
 * on; only an unreadable frame or a reply that cannot be built ends it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "eci_error.h"
#include "eci_log.h"
#include "kvssv_int.h"

namespace {

using namespace kvs;

enum : int32_t { kKDVG = 404, kKDVD, kKDVP, kKDSC, kKDPT };

// Thread error codes that the reply functions compare with eci_error_code() to choose a busy or
// duplicate-key answer.
constexpr int kBusyCode = 180019;
constexpr int kDupCode = 145108;

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* "-NG" with the reply code and the error the failure recorded (err, or
 * the thread's when err is 0). */
int ng(ecisvses_t *ses, int code, const char *text, int err = 0)
{
    return eci_sv_ccs_reply_message_int(ses, 0, code, err != 0 ? err : eci_error_code(), text);
}

/* What every request needs: its workspace, and for table requests the
 * table's definition. */
struct Ctx {
    ecisvses_t *ses;
    ecisvreq_t *req;
    ecikvsses_t *s;
    eciwks_t *wks;
    ecikvswks_t *kw;
    // Filled by find_table and zero until then, so message() and read_cond() must not be called
    // before it.
    egiidxdef_t def;
    // Decides the path of a record request: when true, the storage thread does the work and the
    // handlers below leave begin, commit and rollback to it.
    bool sto() const { return (kw->kw_type & ECI_KVS_T_STO) != 0; }
};

/* Finds the workspace; false after answering when it is unknown. */
bool find_wks(Ctx &c, int *rc)
{
    auto *sv = (ecikvssv_t *)c.ses->server->svobj;
    c.wks = eci_kvssv_get_wks(sv, c.req->argv[0]);
    c.kw = eci_kvssv_wks_of(c.wks);
    if (c.wks != nullptr && c.kw != nullptr) return true;
    *rc = ng(c.ses, ECI_KVS_E_NOWKS, "db not found.");
    return false;
}

/* Table and key type; false after answering when refused. */
bool find_table(Ctx &c, int *rc)
{
    if (egi_get_ixi(c.wks, c.req->argv[1], &c.def) != 0) {
        *rc = ng(c.ses, kTblNotFound, "Table not found");
        return false;
    }
    if (!key_type_served(c.def.keytype)) {
        KVS_ERR(kKeyType, "Key type is not support.");
        *rc = ng(c.ses, kKeyType, "Key type is not support.");
        return false;
    }
    return true;
}

/* The request's frame; false with result 4 when it cannot be read. */
bool frame(Ctx &c, svwire::Rd *rd, int *rc)
{
    ecicsdget_t g;
    if (c.req->dbuf == nullptr || eci_cs_dbuf_get(c.req->dbuf, ECI_CS_TYPE_KVS, &g) != 0) {
        *rc = ECI_SVRES_INTERNAL;
        return false;
    }
    // The reader points at the frame's data without copying, so values taken from it last no
    // longer than the request's buffer. A negative length counts as empty.
    rd->p = (const uint8_t *)g.data;
    rd->n = g.len > 0 ? (size_t)g.len : 0;
    rd->ok = true;
    return true;
}

// Drops the previous reply and its failure mark, then leaves ECI_CS_HDR_SIZE bytes free in front
// of the payload. It must come before anything is appended; when it returns false, the callers end
// with ECI_SVRES_INTERNAL.
bool begin_reply(Ctx &c)
{
    c.s->out->clear();
    c.s->out->reset_fail();
    return c.s->out->resize(ECI_CS_HDR_SIZE);
}

int send(Ctx &c, const char *text)
{
    return svwire::send(c.ses, *c.s->out, ECI_CS_TYPE_KVS, c.req->cfg->max_data_size, 1, 200, 0, text);
}

void log_time(const char *what, double t0)
{
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "%s time %.3f ms (not include reply time)", what,
                  now_ms() - t0);
}

// The part common to record messages; the caller adds the condition or the value. It borrows the
// table name from the request and needs the definition from find_table. The fixed size is nonzero
// only for tables of subkind 4, and reply_put then pads each value to it.
ecikvsmsg_t message(Ctx &c, int kind)
{
    ecikvsmsg_t m;
    memset(&m, 0, sizeof m);
    m.kind = kind;
    m.wks = c.wks;
    m.table = c.req->argv[1];
    m.keytype = c.def.keytype;
    m.fixed = c.def.subkind == 4 ? c.def.ridsize : 0;
    return m;
}

/* Runs m in the storage thread for storage workspaces, else here. */
int perform(Ctx &c, ecikvsmsg_t *m, int *urate)
{
    *urate = 0;
    // A negative result is a failure for all three kinds; for a get or a delete done here it is
    // otherwise the record count. The usage rate stays 0 unless the storage thread is used.
    if (c.sto()) return eci_kvssv_req_sto_thread(c.s, m, urate);
    switch (m->kind) {
    case KVS_MSG_GET: return eci_kvssv_select_value(m);
    case KVS_MSG_DEL: return eci_kvssv_del_value(m, 0);
    default: return eci_kvssv_put_value(m, (c.kw->kw_type & ECI_KVS_T_REP) != 0, 0);
    }
}

int session_begin(Ctx &c)
{
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "@@ Start transaction @@");
    return egi_bgn_trn(c.wks);
}

void session_rollback(Ctx &c)
{
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "@@ Rollback transaction @@");
    egi_rlb_trn(c.wks);
}

/* The search condition of KDVG and KDVD from the request's frame; false
 * after answering (or with result 4) when it cannot be read. */
bool read_cond(Ctx &c, Cond *cond, int *rc)
{
    svwire::Rd rd{};
    if (!frame(c, &rd, rc)) return false;
    if (set_select_cond(atoi(c.req->argv[2]), c.def.keytype, rd, cond)) return true;
    KVS_ERR(kBadKey, "Invalid key data.");
    *rc = ng(c.ses, kBadKey, "Invalid key data.");
    return false;
}

int reply_get(Ctx &c)
{
    int rc = 0;
    double t0 = now_ms();
    Cond cond;
    // The table comes first: read_cond converts keys to the key type that find_table stores in
    // c.def. Whichever fails has already answered or set rc, so rc is returned as it is.
    if (!find_table(c, &rc) || !read_cond(c, &cond, &rc)) return rc;
    if (!begin_reply(c)) return ECI_SVRES_INTERNAL;
    ecikvsmsg_t m = message(c, KVS_MSG_GET);
    m.op = cond.op;
    m.ksize = cond.ksize;
    // The message only points to cond, which must stay alive until perform returns.
    m.key1 = &cond.k1;
    m.key2 = &cond.k2;
    m.reply = c.s->out;
    m.count = atoi(c.req->argv[3]);
    m.page = atoi(c.req->argv[4]);
    m.limit = c.req->cfg->max_data_size;
    int urate = 0;
    if (perform(c, &m, &urate) < 0) {
        int e = eci_error_code();
        if (e == kLimitOver) return ng(c.ses, kTranFull, "Transaction is full");
        if (e == kBusyCode) return ng(c.ses, kBusy, "DB busy");
        return ng(c.ses, kGetErr, "Get faild.");
    }
    rc = send(c, "DB Put.");
    log_time("reply_get", t0);
    return rc;
}

// Payload of a delete or put reply: the record count, then the cache usage rate, which is 0 unless
// the workspace is a storage one.
int reply_counts(Ctx &c, uint32_t n, int urate, const char *text)
{
    if (!begin_reply(c)) return ECI_SVRES_INTERNAL;
    svwire::Wr w{*c.s->out};
    w.u32(n);
    w.u32((uint32_t)(c.sto() ? urate : 0));
    return send(c, text);
}

int reply_del(Ctx &c)
{
    int rc = 0;
    double t0 = now_ms();
    if (!find_table(c, &rc)) return rc;
    if ((c.def.keytype & 0xFF) == ECIDT_LOG) {
        KVS_ERR(kLogDel, "log type delete unsupport.");
        return ng(c.ses, kLogDel, "log type delete unsupport.");
    }
    Cond cond;
    if (!read_cond(c, &cond, &rc)) return rc;
    ecikvsmsg_t m = message(c, KVS_MSG_DEL);
    m.op = cond.op;
    m.ksize = cond.ksize;
    m.key1 = &cond.k1;
    m.key2 = &cond.k2;
    int urate = 0, n;
    if (c.sto()) {
        if ((n = perform(c, &m, &urate)) < 0) {
            int e = eci_error_code();
            if (e == kLimitOver) return ng(c.ses, kTranFull, "Tran full");
            if (e == kBusyCode) return ng(c.ses, kQueueFull, "DB busy");
            return ng(c.ses, kDelErr, "Faild to delete");
        }
    } else {
        if (session_begin(c) != 0) return ng(c.ses, kTran, "Failed to begin");
        if ((n = perform(c, &m, &urate)) < 0) {
            // Saved first, since the rollback may replace the thread's error code; ng then gets it
            // explicitly.
            int e = eci_error_code();
            session_rollback(c);
            return ng(c.ses, kDelErr, "Faild to delete", e);
        }
        // Reached also when nothing matched: n is 0, the transaction is committed all the same and
        // the reply counts 0.
        if (eci_kvssv_commit_tran(c.wks) != 0) return ng(c.ses, kTran, "Failed to commit");
    }
    rc = reply_counts(c, (uint32_t)n, urate, "Delete success.");
    log_time("reply_del", t0);
    return rc;
}

// Must be called while the failed put's error is still the thread's latest. It keeps that code
// across the rollback, picks the reply code from it and returns what ng returns.
int put_failure(Ctx &c)
{
    int e = eci_error_code();
    if (!c.sto()) session_rollback(c);
    if (e == kDupCode) return ng(c.ses, kDup, "Duplicate key", e);
    if (e == kBusyCode) return ng(c.ses, kBusy, "DB busy", e);
    if (e == kLimitOver) return ng(c.ses, kTranFull, "Tran full", e);
    return ng(c.ses, kPutErr, "Put error", e);
}

// In memory and map workspaces all records of one request share a transaction: the first failure
// rolls back those before it, and the commit comes only after the last. Within the loop, rc -1
// means already answered. A delivered answer gives 0, which would otherwise let the loop go on and
// end in a second reply.
int reply_put(Ctx &c)
{
    int rc = 0;
    double t0 = now_ms();
    svwire::Rd rd{};
    if (!frame(c, &rd, &rc)) return rc;
    if (!find_table(c, &rc)) return rc;
    ecikvsmsg_t m = message(c, KVS_MSG_PUT);
    m.op = atoi(c.req->argv[3]);
    const int count = atoi(c.req->argv[2]);
    uint8_t *fixed = nullptr;
    // One buffer of the fixed size serves the records in turn. It is allocated before the
    // transaction begins, so a failure here needs no rollback.
    if (m.fixed > 0 && (fixed = (uint8_t *)eci_g_memdrv.mem_malloc((size_t)m.fixed)) == nullptr) {
        KVS_ERR(1, "[KVS] Failed to put.[malloc]");
        return ECI_SVRES_INTERNAL;
    }
    if (!c.sto() && session_begin(c) != 0) {
        eci_g_memdrv.mem_free(fixed);
        return ng(c.ses, kTran, "Failed start work");
    }
    Key key;
    int urate = 0;
    for (int i = 0; i < count && rc == 0; ++i) {
        const uint8_t *val = nullptr;
        uint16_t vlen = 0;
        int r = read_put_record(m.keytype, rd, &key, &val, &vlen);
        if (r == 2) {
            /* The record's own length runs past the frame: the payload
             * cannot be trusted any further. */
            if (!c.sto()) session_rollback(c);
            KVS_ERR(kBadKey, "[KVS] value length %u past the payload.", (unsigned)vlen);
            rc = ECI_SVRES_INTERNAL;
            break;
        }
        if (r == 1) {
            if (!c.sto()) session_rollback(c);
            KVS_ERR(kBadKey, "Invalid key data.");
            rc = ng(c.ses, kBadKey, "Invalid key data.", kBadKey);
            // Turns a delivered answer into -1, which stops the loop and skips the commit; an
            // answer that failed keeps its own code, which is returned after the loop.
            rc = rc == 0 ? -1 : rc;
            break;
        }
        m.key1 = &key;
        m.val = val;
        m.vlen = vlen;
        if (m.fixed > 0) {
            // Tested before the copy, which would otherwise run over the end of the buffer.
            if (vlen > m.fixed) {
                if (!c.sto()) session_rollback(c);
                KVS_ERR(kSizeOver, "size over fixed-value");
                rc = ng(c.ses, kSizeOver, "size over fixed-value", kSizeOver);
                rc = rc == 0 ? -1 : rc;
                break;
            }
            memcpy(fixed, val, vlen);
            // Pads with zeros: for a fixed size of 8 and a value of 3 bytes, bytes 3 to 7 are
            // cleared, so nothing of the previous record is stored with this one.
            memset(fixed + vlen, 0, (size_t)(m.fixed - vlen));
            m.val = fixed;
            m.vlen = m.fixed;
        }
        if (perform(c, &m, &urate) < 0) {
            rc = put_failure(c);
            rc = rc == 0 ? -1 : rc;
        }
    }
    eci_g_memdrv.mem_free(fixed);
    if (rc == -1) return 0; /* answered, the session goes on */
    if (rc != 0) return rc;
    // Storage workspaces skip this; their commit is requested separately, by KDSC type 2.
    if (!c.sto() && eci_kvssv_commit_tran(c.wks) != 0) return ng(c.ses, kTran, "Faile to commit.");
    // Getting here means each record was put, so the requested count is also the number done.
    rc = reply_counts(c, (uint32_t)count, urate, "DB Put.");
    log_time("reply_put", t0);
    return rc;
}

/* The outcome of a change-log synchronisation as a reply. */
int sync_reply(Ctx &c, int r, const char *ok, const char *cleared, const char *failed, const char *what, double t0)
{
    if (r == 0) {
        int rc = eci_sv_ccs_reply_message(c.ses, 1, 200, ok);
        log_time(what, t0);
        return rc;
    }
    if (r == 1) return ng(c.ses, kBusy, "Sync busy.");
    int e = eci_error_code();
    if (e == kBusyCode || e == ECI_WLOG_E_BUSY) return ng(c.ses, kBusy, "DB busy.");
    // A null cleared text switches off the log full and log cleared answers, so those errors come
    // out as kSyncErr with the caller's failure text.
    if (e == ECI_WLOG_E_LIMIT && cleared != nullptr) return ng(c.ses, ECI_WLOG_E_LIMIT, "log full.");
    if (e == ECI_WLOG_E_CLEARED && cleared != nullptr) return ng(c.ses, ECI_WLOG_E_CLEARED, cleared);
    return ng(c.ses, kSyncErr, failed);
}

// Commit and rollback need only the kind and the workspace; the rest is zeroed, so the storage
// thread gets no stray table, key or reply pointers.
int storage_tran(Ctx &c, int kind, int *urate)
{
    ecikvsmsg_t m;
    memset(&m, 0, sizeof m);
    m.kind = kind;
    m.wks = c.wks;
    return eci_kvssv_req_sto_thread(c.s, &m, urate);
}

// The type decides which workspaces are accepted: 1 needs the replication bit, 4 and 5 the map or
// the replication bit. Type 2 has two meanings: for a storage workspace it commits the storage
// thread's transaction, for a map workspace it runs egi_syc_rep with mode 1. The default branch is
// type 5, the last one the request check lets through.
int reply_sync(Ctx &c)
{
    const int type = atoi(c.req->argv[1]);
    const uint8_t t = c.kw->kw_type;
    const bool map = (t & ECI_KVS_T_MAP) != 0, rep = (t & ECI_KVS_T_REP) != 0;
    double t0 = now_ms();
    int urate = 0;
    switch (type) {
    case 1:
        if (!rep) return ng(c.ses, kUnsupported, "Sync comman is not support.");
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "Sync replication. %s", c.kw->kw_name);
        return sync_reply(c, egi_syc_rep(c.wks, 0), "Sync replication success.", "log clear.",
                          "Faild to sync replication.", "reply_sync_rep", t0);
    case 2:
        if (c.sto()) {
            if (storage_tran(c, KVS_MSG_COMMIT, &urate) != 0)
                return eci_error_code() == kBusyCode ? ng(c.ses, kBusy, "DB busy.") : ng(c.ses, kTran, "Faild to commit");
            int rc = eci_sv_ccs_reply_message(c.ses, 1, 200, "Commit storage db.");
            log_time("reply_commit_sto", t0);
            return rc;
        }
        if (!map) return ng(c.ses, kUnsupported, "Unsupported storage sync command.");
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "Sync replication & storage. %s", c.kw->kw_name);
        return sync_reply(c, egi_syc_rep(c.wks, 1), "Sync storage.", "log cleared.", "Faild to sync storage.",
                          "reply_sync_sto", t0);
    case 3: {
        if (storage_tran(c, KVS_MSG_ROLLBACK, &urate) != 0)
            return eci_error_code() == kBusyCode ? ng(c.ses, kQueueFull, "database busy") : ng(c.ses, kTran, "Faild to rollback");
        int rc = eci_sv_ccs_reply_message(c.ses, 1, 200, "Rollback storage db.");
        log_time("reply_rollback_sto", t0);
        return rc;
    }
    case 4: {
        if (!map && !rep) return ng(c.ses, kUnsupported, "Sync log clear command not support.");
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "Sync log clear. %s", c.kw->kw_name);
        // A map workspace is first synchronised to storage; a failure is only logged and does not
        // stop the clearing.
        if (map && egi_syc_rep(c.wks, 1) != 0)
            eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "Failed storage sync.(%d)", eci_error_code());
        // Forgets the error of a failed sync, which sync_reply would otherwise read as the cause
        // of a later failure.
        eci_error_clear_int();
        /* The change log's lists belong to whoever holds the workspace's
         * transaction: it is cleared under one. */
        int r = egi_bgn_trn(c.wks);
        if (r == 0) {
            eci_kvssv_clear_replog(c.wks);
            r = egi_cmt_trn(c.wks);
        }
        return sync_reply(c, r == 0 ? 0 : -1, "Sync log clear success.", nullptr, "Faild to sync clear log.",
                          "reply_sync_clr", t0);
    }
    default:
        if (!map && !rep) return ng(c.ses, kUnsupported, "Sync force command not support.");
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "Sync forced command. %s", c.kw->kw_name);
        return sync_reply(c, egi_syc_rep(c.wks, 2), "Sync forced success.", nullptr, "Faild to sync forced command.",
                          "reply_sync_frc", t0);
    }
}

}  // namespace

extern "C" {

// The reply functions pass these arguments to atoi without testing them, so they rely on the
// ranges set here. The rows for the request's code are run in order and the first failure is
// returned, with req->detail given to the check for its text.
int eci_kvssv_dbsv_check_req(ecisvses_t *, ecisvreq_t *req)
{
    eci_error_clear_int();
    struct Check {
        int code, arg, least, most;
        const char *label;
    };
    // KDVD stops at mode 3: modes 4 and 5 select without a key, and a delete in either would take
    // the whole table.
    static const Check kChecks[] = {
        {kKDVG, 2, 1, 5, "Operation code"}, {kKDVG, 3, 1, kMaxRecords, "Record count"},
        {kKDVG, 4, 0, 255, "Next No."},     {kKDVD, 2, 1, 3, "Operation code"},
        {kKDVP, 2, 1, kMaxRecords, "Record count"}, {kKDVP, 3, 0, 1, "Overwrite flag"},
        {kKDSC, 1, 1, 5, "Sync type."},
    };
    for (const Check &k : kChecks) {
        if (k.code != req->code) continue;
        int rc = eci_sv_ccs_check_nval(req->argv[k.arg], k.least, k.most, k.label, req->detail, sizeof req->detail,
                                       nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

// The workspace is looked up before any handler runs, so the handlers use wks and kw without a
// test, and even KDPT needs a known database name. An unknown code returns 0 unanswered.
int eci_kvssv_dbsv_reply(ecisvses_t *ses, ecisvreq_t *req)
{
    Ctx c{ses, req, (ecikvsses_t *)req->data, nullptr, nullptr, {}};
    int rc = 0;
    if (!find_wks(c, &rc)) return rc;
    switch (req->code) {
    case kKDVG: return reply_get(c);
    case kKDVD: return reply_del(c);
    case kKDVP: return reply_put(c);
    case kKDSC: return reply_sync(c);
    case kKDPT: return eci_sv_ccs_reply_message(ses, 1, 200, "TEST success.");
    default: return 0;
    }
}

// Clearing the pointer keeps a second call from releasing the same ticket again.
void eci_kvssv_dbsv_clean_req(ecikvsses_t *s)
{
    eci_kvssv_ticket_release(s->ticket);
    s->ticket = nullptr;
}

}  // extern "C"
