/*
 * logapi_log.cpp - log workspaces: creation with the index "log" and its
 * automatic deletion, the handle and its control record, inserts committed
 * in groups, locks and the deletion option.
 *
 * A handle's insert group, with the call that moves it:
 *
 *   IDLE (pending 0) --logws_insert: egi_bgn_trn, insert--> OPEN (pending 1)
 *   OPEN --logws_insert, pending < ins_unit--> OPEN (pending + 1)
 *   OPEN --logws_insert reaching ins_unit: egi_cmt_trn--> IDLE
 *   OPEN --logws_commit, _commitunit, _lock, _unlock, _extrec, _delete,
 *          _close [logws_commit_pending]--> IDLE
 *   OPEN --a failed insert: egi_rlb_trn, the whole group lost--> IDLE
 *
 * The group is the engine transaction of the thread that began it; the
 * engine ties a transaction to its thread, so a handle shared by threads
 * must commit on the thread that inserted.
 */
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "eci_ctime.h"
#include "eci_dt.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_pkval.h"
#include "eci_str.h"
#include "logapi_int.h"

namespace {

/* Guards attaching a control record to a handle and taking it off, so that
 * two first opens in one process never attach two. Taken before the
 * engine's registry mutex, never while calling into the engine's opens and
 * closes from here. */
std::mutex g_attach;

/* Parameter-list lookup that tolerates a missing list. */
const char *param(const ecipkval_t *kv, const char *key)
{
    return kv != nullptr ? eci_pkval_search(kv, key) : nullptr;
}

/* The pairs of a params text; false after an engine failure (memory). A
 * text of blanks gives an empty list. */
bool parse_params(const char *params, ecipkval_t **kv)
{
    *kv = nullptr;
    if (params == nullptr || params[0] == '\0') return true;
    *kv = eci_pkval_create(params);
    return *kv != nullptr || eci_error_code() == 0;
}

/* A size text: decimal digits and an optional unit letter. A text that
 * does not begin with a digit counts as negative (no deletion). */
void size_text(const char *text, int32_t *num, int32_t *unit)
{
    *num = -1;
    *unit = 0;
    if (text[0] < '0' || text[0] > '9') return;
    char digits[16];
    size_t n = strspn(text, "0123456789");
    if (n >= sizeof digits) return;
    memcpy(digits, text, n);
    digits[n] = '\0';
    int32_t v;
    if (!logapi_dec(digits, &v)) return;
    int32_t ignored;
    eci_unit_cvt_sz_str(text, &ignored, unit);
    *num = v;
}

struct LogCreate {
    egiidxdef_t def;
    egideldef_t del;
    bool has_del;
    std::string tail; /* appended to the workspace parameter text */
};

/* Reads the creation parameters; 0, or -1 with the error recorded. */
int read_create_params(const char *params, LogCreate *c)
{
    memset(&c->def, 0, sizeof c->def);
    memset(&c->del, 0, sizeof c->del);
    c->has_del = false;
    c->def.type = EGI_IDX_MT;
    c->def.split = 100;
    c->def.keytype = ECIDT_USER;
    c->def.keysize = 1; /* user type 1: two unsigned 64-bit numbers */
    ecipkval_t *kv;
    if (!parse_params(params, &kv)) return logapi_failed();
    int32_t n;
    if (logapi_dec(param(kv, "LOG_FIX_VAL_SIZE"), &n) && n >= 1 && n <= 127) {
        c->def.subkind = 4;
        c->def.ridsize = (uint16_t)n;
    }
    if (logapi_dec(param(kv, "LOG_IDX_SPLIT_RATIO"), &n) && n >= 1 && n <= 99) c->def.split = (uint16_t)n;
    const char *max_size = param(kv, "LOG_AUTO_DEL_MAX_SIZE");
    const char *unit_size = param(kv, "LOG_AUTO_DEL_UNIT_SIZE");
    const char *max_rec = param(kv, "LOG_AUTO_DEL_MAX_REC");
    const char *unit_rec = param(kv, "LOG_AUTO_DEL_UNIT_REC");
    const bool by_size = max_size != nullptr && unit_size != nullptr;
    const bool by_rec = max_rec != nullptr && unit_rec != nullptr;
    int32_t rmax = -1, runit = -1;
    if (by_rec && !logapi_dec(max_rec, &rmax)) rmax = -1;
    if (by_rec && !logapi_dec(unit_rec, &runit)) runit = -1;
    if (by_size && by_rec && rmax >= 0) {
        eci_pkval_destroy(kv);
        return logapi_fail(LOGAPI_E_AUTODEL);
    }
    if (by_size) {
        int32_t m, mu, u, uu;
        size_text(max_size, &m, &mu);
        size_text(unit_size, &u, &uu);
        if (m >= 0 && u >= 0) {
            c->del = {1, (uint32_t)m, (uint32_t)u, (uint32_t)mu, (uint32_t)uu};
            c->has_del = true;
            const char *alloc = param(kv, "LOG_AUTO_DEL_INIT_ALLOC");
            /* The data file is made at its largest size at once. */
            if (alloc == nullptr || (alloc[0] != 'F' && alloc[0] != 'f'))
                c->tail = std::string(";SIZE_DAT=") + max_size + ";";
        }
    } else if (by_rec && rmax >= 0 && runit >= 0) {
        c->del = {2, (uint32_t)rmax, (uint32_t)runit, 0, 0};
        c->has_del = true;
    }
    eci_pkval_destroy(kv);
    if (params != nullptr && params[0] != '\0') c->tail = c->tail + ";" + params + ";";
    return 0;
}

}  // namespace

/*
 * Local-time conversions, remembered for the calling thread's last minute.
 * The system's conversion of a local time (mktime) reads the zone again on
 * every call and cost several times an insert; records come in time order,
 * so most fall in the minute converted last. Within a minute the offset
 * from UTC is the same, as long as it is a whole number of minutes (the
 * minute's start then converts to a whole minute), which is checked before
 * a minute is kept. A zone change reaches the conversions with the next
 * minute.
 */
namespace {

struct MinuteToSeconds {
    bool valid;
    uint16_t year;
    uint8_t month, day, hour, minute;
    int64_t start; /* seconds since 1970 of the minute's start */
};

struct SecondsToMinute {
    bool valid;
    int64_t minute;  /* seconds since 1970 / 60 */
    ecictime_t local; /* the minute's start in local time */
};

thread_local MinuteToSeconds t_to_seconds;
thread_local SecondsToMinute t_to_local;

}  // namespace

int logtime_to_ms(const logtime_t *t, uint64_t *ms)
{
    /* The calendar record holds a signed 16-bit year; a time before 1970
     * has no unsigned milliseconds since 1970. */
    if (t->year > INT16_MAX) return logapi_fail(LOGAPI_E_TOTIME);
    MinuteToSeconds &c = t_to_seconds;
    int64_t s;
    if (c.valid && c.year == t->year && c.month == t->month && c.day == t->day && c.hour == t->hour &&
        c.minute == t->minute && t->second < 60) {
        s = c.start + t->second;
    } else {
        ecictime_t ct;
        memset(&ct, 0, sizeof ct);
        ct.year = (int16_t)t->year;
        ct.month = (int8_t)t->month;
        ct.day = (int8_t)t->day;
        ct.hour = (int8_t)t->hour;
        ct.minute = (int8_t)t->minute;
        ct.second = (int8_t)t->second;
        if (eci_sys_local_to_etime(&s, &ct) != 0) return logapi_fail(LOGAPI_E_TOTIME);
        const int64_t start = s - t->second;
        c.valid = t->second < 60 && start % 60 == 0;
        c.year = t->year;
        c.month = t->month;
        c.day = t->day;
        c.hour = t->hour;
        c.minute = t->minute;
        c.start = start;
    }
    if (s < 0) return logapi_fail(LOGAPI_E_TOTIME);
    *ms = (uint64_t)s * 1000 + (uint64_t)(int64_t)t->msec;
    return 0;
}

int logtime_from_seconds(int64_t seconds, ecictime_t *out)
{
    SecondsToMinute &c = t_to_local;
    const int64_t minute = seconds / 60;
    if (!(c.valid && c.minute == minute)) {
        if (eci_sys_etime_to_local(&c.local, minute * 60) != 0) {
            c.valid = false;
            return -1;
        }
        c.minute = minute;
        c.valid = c.local.second == 0;
        if (!c.valid) return eci_sys_etime_to_local(out, seconds);
    }
    *out = c.local;
    out->second = (int8_t)(seconds - minute * 60);
    return 0;
}

logwsctl_t *logws_ctl(eciwks_t *ws)
{
    if (ws == nullptr || ws->wk_owner_mark != LOGWS_MARK || ws->wk_owner_data == nullptr) {
        logapi_fail(LOGAPI_E_HANDLE);
        return nullptr;
    }
    return static_cast<logwsctl_t *>(ws->wk_owner_data);
}

int logws_commit_pending(logwsctl_t *ctl, eciwks_t *ws)
{
    int rc = 0;
    pthread_mutex_lock(ctl->mutex);
    if (ctl->pending > 0) {
        ctl->pending = 0;
        if (egi_cmt_trn(ws) != 0) rc = logapi_failed();
    }
    pthread_mutex_unlock(ctl->mutex);
    return rc;
}

extern "C" {

int logws_create(const char *name, const char *params)
{
    logapi_enter();
    char text[LOGAPI_TEXT_MAX];
    if (name == nullptr || name[0] == '\0') return logapi_fail(LOGAPI_E_NAME);
    LogCreate c;
    if (read_create_params(params, &c) != 0) return -1;
    if (logapi_wks_text(text, name, g_log_sfx, LOGAPI_E_NAME, LOGAPI_E_TEXTLEN, c.tail.c_str()) != 0)
        return -1;
    if (egi_cre_wks(text) != 0) return logapi_failed();
    eciwks_t *ws = egi_opn_wks(text);
    int rc = ws != nullptr ? 0 : logapi_failed();
    if (rc == 0 && egi_cre_idx_ext(ws, LOG_INDEX, &c.def, c.has_del ? &c.del : nullptr) != 0)
        rc = logapi_failed();
    if (ws != nullptr && egi_cls_wks(ws) != 0 && rc == 0) rc = logapi_failed();
    /* A workspace without its index could neither be opened as a log nor
     * created again: it goes. */
    if (rc != 0) egi_del_wks(text);
    return rc;
}

int logws_drop(const char *name)
{
    logapi_enter();
    char text[LOGAPI_TEXT_MAX];
    if (logapi_wks_text(text, name, g_log_sfx, LOGAPI_E_NAME, LOGAPI_E_TEXTLEN, nullptr) != 0) return -1;
    eciwks_t *ws = egi_opn_wks(text);
    if (ws == nullptr) return logapi_failed();
    egiidxdef_t def;
    int rc = egi_get_ixi(ws, LOG_INDEX, &def) == 0 ? 0 : logapi_failed();
    if (egi_cls_wks(ws) != 0 && rc == 0) rc = logapi_failed();
    if (rc == 0 && egi_del_wks(text) != 0) rc = logapi_failed();
    return rc;
}

eciwks_t *logws_open(const char *name, const char *params)
{
    logapi_enter();
    char text[LOGAPI_TEXT_MAX];
    std::string tail;
    if (params != nullptr && params[0] != '\0') tail = std::string(params) + ";";
    if (logapi_wks_text(text, name, g_log_sfx, LOGAPI_E_NAME, LOGAPI_E_TEXTLEN, tail.c_str()) != 0)
        return nullptr;
    eciwks_t *ws = egi_opn_wks(text);
    if (ws == nullptr) {
        logapi_failed();
        return nullptr;
    }
    egiidxdef_t def;
    if (egi_get_ixi(ws, LOG_INDEX, &def) != 0) {
        logapi_failed();
        egi_cls_wks(ws);
        return nullptr;
    }
    ecipkval_t *kv;
    if (!parse_params(params, &kv)) {
        logapi_failed();
        egi_cls_wks(ws);
        return nullptr;
    }
    int32_t ins = LOG_INS_UNIT_DEFAULT, del = LOG_DEL_UNIT_DEFAULT, n;
    if (logapi_dec(param(kv, "LOG_INS_EACH_COMMIT"), &n) && n >= 1 && n <= 10000) ins = n;
    if (logapi_dec(param(kv, "LOG_DEL_EACH_COMMIT"), &n) && n >= 1000 && n <= 20000) del = n;
    eci_pkval_destroy(kv);

    int code = 0;
    {
        std::lock_guard<std::mutex> hold(g_attach);
        if (ws->wk_owner_mark == LOGWS_MARK && ws->wk_owner_data != nullptr) {
            /* Already open in this process: the engine counted this open on
             * the same handle, whose first holder keeps its control record. */
            return ws;
        }
        if (ws->wk_owner_mark != 0 || ws->wk_owner_data != nullptr) {
            code = LOGAPI_E_HANDLE; /* the workspace is held by another interface */
        } else {
            logwsctl_t *ctl = static_cast<logwsctl_t *>(eci_g_memdrv.mem_malloc(sizeof(logwsctl_t)));
            if (ctl == nullptr) {
                code = LOGAPI_E_MEMORY;
            } else if ((ctl->mutex = eci_sys_lock_init()) == nullptr) {
                eci_g_memdrv.mem_free(ctl);
                code = LOGAPI_E_MUTEX;
            } else {
                ctl->pending = 0;
                ctl->ins_unit = ins;
                ctl->del_unit = del;
                ws->wk_owner_data = ctl;
                ws->wk_close_cb = logws_close_callback;
                ws->wk_owner_mark = LOGWS_MARK;
            }
        }
    }
    if (code != 0) {
        logapi_fail(code);
        egi_cls_wks(ws);
        return nullptr;
    }
    return ws;
}

void logws_close_callback(eciwks_t *ws)
{
    if (ws == nullptr || ws->wk_owner_mark != LOGWS_MARK || ws->wk_owner_data == nullptr) return;
    logwsctl_t *ctl = static_cast<logwsctl_t *>(ws->wk_owner_data);
    /* A group this thread could not commit keeps its record for the
     * caller's next attempt. */
    if (logws_commit_pending(ctl, ws) != 0) return;
    std::lock_guard<std::mutex> hold(g_attach);
    eci_sys_lock_end(ctl->mutex);
    eci_g_memdrv.mem_free(ctl);
    ws->wk_owner_mark = 0;
    ws->wk_owner_data = nullptr;
    ws->wk_close_cb = nullptr;
}

int logws_close(eciwks_t *ws)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr) return -1;
    /* The engine closes a workspace only once no thread holds a lock on
     * it, and the open group holds this thread's: commit it first. */
    int rc = logws_commit_pending(ctl, ws);
    if (rc != 0) {
        int own = 0;
        if (egi_chk_lck(ws, EGI_CHK_RESERVED_OWN, &own) != 0 || own != 0) return -1;
    }
    if (egi_cls_wks(ws) != 0) rc = rc != 0 ? rc : logapi_failed();
    return rc;
}

int logws_insert(eciwks_t *ws, const logtime_t *time, const logdata_t *data)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr) return -1;
    if (time == nullptr) return logapi_fail(LOGAPI_E_TIME);
    if (data == nullptr || data->data == nullptr) return logapi_fail(LOGAPI_E_DATA);
    if (data->size < 1 || data->size > LOGAPI_DATA_MAX) return logapi_fail(LOGAPI_E_SIZE);
    logkey key;
    if (logtime_to_ms(time, &key.ms) != 0) return -1;
    key.tag = time->tag;
    const void *keys[] = {&key, nullptr};
    int rc = 0;
    pthread_mutex_lock(ctl->mutex);
    if (ctl->pending == 0 && egi_bgn_trn(ws) != 0) {
        rc = logapi_failed();
    } else {
        ctl->pending++;
        if (egi_ins_dat(ws, LOG_INDEX, keys, data->data, data->size) != 0) {
            /* The whole open group goes with the failed insert. */
            rc = logapi_failed();
            egi_rlb_trn(ws);
            ctl->pending = 0;
        } else if (ctl->pending >= ctl->ins_unit) {
            ctl->pending = 0;
            if (egi_cmt_trn(ws) != 0) rc = logapi_failed();
        }
    }
    pthread_mutex_unlock(ctl->mutex);
    return rc;
}

int logws_commit(eciwks_t *ws)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    return ctl != nullptr ? logws_commit_pending(ctl, ws) : -1;
}

int logws_commitunit(eciwks_t *ws, int32_t unit)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr) return -1;
    if (unit < 1 || unit > 10000) return logapi_fail(LOGAPI_E_UNIT);
    if (logws_commit_pending(ctl, ws) != 0) return -1;
    pthread_mutex_lock(ctl->mutex);
    ctl->ins_unit = unit;
    pthread_mutex_unlock(ctl->mutex);
    return 0;
}

int logws_lock(eciwks_t *ws)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr || logws_commit_pending(ctl, ws) != 0) return -1;
    return egi_set_lck(ws, EGI_LCK_DATABASE, 1, nullptr) == 0 ? 0 : logapi_failed();
}

int logws_unlock(eciwks_t *ws)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr || logws_commit_pending(ctl, ws) != 0) return -1;
    return egi_clr_lck(ws, EGI_LCK_DATABASE) == 0 ? 0 : logapi_failed();
}

int logws_islock(eciwks_t *ws, int kind)
{
    logapi_enter();
    if (logws_ctl(ws) == nullptr) return -1;
    int answer = 0;
    if (egi_chk_lck(ws, kind, &answer) != 0) return logapi_failed();
    return answer;
}

int logws_extsize(eciwks_t *ws, int32_t max, char max_unit, int32_t unit, char unit_unit)
{
    logapi_enter();
    if (logws_ctl(ws) == nullptr) return -1;
    /* A letter that names no unit converts to -1, which the engine refuses. */
    egideldef_t del = {1, (uint32_t)max, (uint32_t)unit, (uint32_t)egi_unit_cvt_sz_char(max_unit),
                       (uint32_t)egi_unit_cvt_sz_char(unit_unit)};
    return egi_chg_opt(ws, LOG_INDEX, &del) == 0 ? 0 : logapi_failed();
}

int logws_extrec(eciwks_t *ws, int32_t max, int32_t unit)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr || logws_commit_pending(ctl, ws) != 0) return -1;
    egideldef_t del = {2, (uint32_t)max, (uint32_t)unit, 0, 0};
    return egi_chg_opt(ws, LOG_INDEX, &del) == 0 ? 0 : logapi_failed();
}

int logws_debug(eciwks_t *ws, int selector, char *buf, int len)
{
    logapi_enter();
    if (ws == nullptr) return 0;
    if (selector != -1) return egi_dbg_wks_ext(ws, selector, buf, len);
    if (logws_ctl(ws) == nullptr) return -1;
    egiidxdef_t def;
    egideldef_t del;
    if (egi_get_ixi_ext(ws, LOG_INDEX, &def, &del) != 0) return logapi_failed();
    if (buf != nullptr && len > 80)
        snprintf(buf, (size_t)len, "type:[%d] par1:[%d] par2:[%d] par3:[%d] par4:[%d]", (int)del.mode,
                 (int)del.threshold, (int)del.amount, (int)del.thr_unit, (int)del.amt_unit);
    return 0;
}

int32_t logws_getinscnt(eciwks_t *ws)
{
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr) return -1;
    pthread_mutex_lock(ctl->mutex);
    const int32_t n = ctl->pending;
    pthread_mutex_unlock(ctl->mutex);
    return n;
}

int32_t logws_getinsunit(eciwks_t *ws)
{
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr) return -1;
    pthread_mutex_lock(ctl->mutex);
    const int32_t n = ctl->ins_unit;
    pthread_mutex_unlock(ctl->mutex);
    return n;
}

}  // extern "C"
