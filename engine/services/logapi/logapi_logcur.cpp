/*
 * logapi_logcur.cpp - log cursors (a time range, a tag filter, forward or
 * backward) and the batched deletion that reads through them.
 *
 * A cursor with hold_lock keeps the workspace's storage lock from open to
 * close, so no writer changes what it reads. Without it the cursor takes
 * the shared lock for each step only; the range's first and last keys at
 * opening bound what it reads, and a commit of another process since the
 * handle last looked makes it reopen over what is left of that range:
 *
 *   position 2 (forward)  --logcur_move(3)--> position 3 (backward)
 *   position 3            --logcur_move(2)--> position 2
 *   fetch, changed, pos 2: reopen [current, last], stand on current
 *                          (or before the first key past it)
 *   fetch, changed, pos 3: reopen [first, current], stand on current
 *                          (or after the last key before it)
 *   move, or no record fetched since open or move: reopen [first, last]
 *
 * Records inserted between two fetches appear when their keys lie ahead of
 * the current key and inside the bounds; commits of this process need no
 * reopening (the engine's cursor follows them), the bounds apply all the
 * same.
 */
#include <string.h>

#include "eci_ctime.h"
#include "eci_cur.h"
#include "eci_mem.h"
#include "logapi_int.h"

struct logcur {
    uint32_t marker;  /* LOGCUR_MARK while open */
    eciwks_t *ws;
    ecicur_t *cur;    /* null once closed or lost */
    uint64_t from_ms; /* 0: not given */
    uint64_t to_ms;
    uint64_t pattern;
    uint64_t mask;
    uint64_t pm;      /* pattern AND mask */
    int op;           /* engine condition: 100, 105, 106 or 110 */
    logkey k1, k2;    /* {from_ms, 0}, {to_ms, all ones} */
    int hold_lock;
    int position;     /* LOGCUR_START or LOGCUR_END */
    bool have_range;  /* the range held records at opening */
    bool have_current; /* a fetch since the open or the last move */
    logkey first, current, last;
};

namespace {

int key_cmp(const logkey &a, const logkey &b)
{
    if (a.ms != b.ms) return a.ms < b.ms ? -1 : 1;
    if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
    return 0;
}

ecicur_t *prepare(eciwks_t *ws, int op, const logkey *k1, const logkey *k2, int lockmode)
{
    if (op == ECI_CUR_OP_ALL) return egi_pre_all_ext(ws, LOG_INDEX, lockmode);
    const void *keys[] = {k1, op == ECI_CUR_OP_BETWEEN ? k2 : nullptr, nullptr};
    return egi_pre_mtc_ext(ws, LOG_INDEX, op, keys, lockmode);
}

/* A prepared and executed engine cursor, or null with the error saved. */
ecicur_t *open_engine(eciwks_t *ws, int op, const logkey *k1, const logkey *k2, int lockmode)
{
    ecicur_t *cur = prepare(ws, op, k1, k2, lockmode);
    if (cur == nullptr) {
        logapi_failed();
        return nullptr;
    }
    if (egi_exe_cur(cur) != 0) {
        logapi_failed();
        egi_cls_cur(cur);
        return nullptr;
    }
    return cur;
}

/* Reads the current record's key; 0 or -1 (saved). */
int read_key(ecicur_t *cur, logkey *k)
{
    return egi_get_key(cur, k, sizeof *k) == 0 ? 0 : logapi_failed();
}

/* Remembers the range's first and last keys and goes back to the start. */
int remember_bounds(logcur_t *c)
{
    int r = egi_mov_cur(c->cur, ECI_CUR_BEFORE_FIRST);
    if (r >= 0) r = egi_mov_cur(c->cur, ECI_CUR_NEXT);
    if (r < 0) return logapi_failed();
    if (r == 1) {
        if (read_key(c->cur, &c->first) != 0) return -1;
        r = egi_mov_cur(c->cur, ECI_CUR_AFTER_LAST);
        if (r >= 0) r = egi_mov_cur(c->cur, ECI_CUR_PREV);
        if (r < 0) return logapi_failed();
        if (r == 1 && read_key(c->cur, &c->last) != 0) return -1;
        c->have_range = r == 1;
    }
    return egi_mov_cur(c->cur, ECI_CUR_BEFORE_FIRST) < 0 ? logapi_failed() : 0;
}

/* After another process's commit: a fresh engine cursor over what is left
 * of the range, placed so that the requested step goes on from the current
 * record. how is a fetch direction or a move target. */
int reopen(logcur_t *c, int how)
{
    egi_cls_cur(c->cur);
    c->cur = nullptr;
    if (egi_ref_mem(c->ws) != 0) return logapi_failed();
    const bool fetch = how == ECI_CUR_NEXT || how == ECI_CUR_PREV;
    const bool from_current = fetch && c->have_current;
    logkey lo = c->first, hi = c->last;
    if (from_current && c->position == LOGCUR_START) lo = c->current;
    if (from_current && c->position == LOGCUR_END) hi = c->current;
    if (!c->have_range) lo = hi = logkey{0, 0};
    c->cur = open_engine(c->ws, ECI_CUR_OP_BETWEEN, &lo, &hi, ECI_CUR_LOCK_NONE);
    if (c->cur == nullptr) return -1;
    if (!fetch) return 0;
    const bool forward = c->position == LOGCUR_START;
    const int edge = forward ? ECI_CUR_BEFORE_FIRST : ECI_CUR_AFTER_LAST;
    int r = egi_mov_cur(c->cur, edge);
    if (r >= 0 && from_current) {
        /* Stand on the current record when it is still there; else at the
         * edge, so that the step reads the first record past it. */
        r = egi_mov_cur(c->cur, forward ? ECI_CUR_NEXT : ECI_CUR_PREV);
        logkey k;
        if (r == 1) {
            if (read_key(c->cur, &k) != 0) goto lost;
            if (key_cmp(k, c->current) != 0) r = egi_mov_cur(c->cur, edge);
        }
    }
    if (r >= 0) return 0;
    logapi_failed();
lost:
    egi_cls_cur(c->cur);
    c->cur = nullptr;
    return -1;
}

/* One engine step (a direction or a move target): 1, 0, or -1 (saved). */
int step(logcur_t *c, int how)
{
    if (c->hold_lock) {
        const int r = egi_mov_cur(c->cur, how);
        return r < 0 ? logapi_failed() : r;
    }
    int changed = 0;
    if (egi_set_lck(c->ws, EGI_LCK_SHARED, 0, &changed) != 0) return logapi_failed();
    int r = changed != 0 ? reopen(c, how) : 0;
    if (r == 0) {
        r = egi_mov_cur(c->cur, how);
        if (r < 0) logapi_failed();
    }
    egi_clr_lck(c->ws, EGI_LCK_SHARED);
    return r;
}

bool usable(const logcur_t *c) { return c != nullptr && c->marker == LOGCUR_MARK && c->cur != nullptr; }

int fetch_int(logcur_t *c, int direction)
{
    for (;;) {
        const int r = step(c, direction == LOGCUR_FORWARD ? ECI_CUR_NEXT : ECI_CUR_PREV);
        if (r <= 0) return r;
        logkey k;
        if (read_key(c->cur, &k) != 0) return -1;
        if (!c->hold_lock) {
            /* The bounds of the opening hold for commits of this process
             * too, which the engine cursor follows without reopening. */
            if (!c->have_range) return 0;
            if (direction == LOGCUR_FORWARD ? key_cmp(k, c->last) > 0 : key_cmp(k, c->first) < 0)
                return 0;
        }
        c->current = k;
        c->have_current = true;
        if ((k.tag & c->mask) == c->pm) return 1;
    }
}

void close_int(logcur_t *c)
{
    if (c->cur != nullptr) egi_cls_cur(c->cur);
    c->marker = 0;
    eci_g_memdrv.mem_free(c);
}

}  // namespace

logcur_t *logcur_open_int(eciwks_t *ws, const logtime_t *from, const logtime_t *to,
                          uint64_t pattern, uint64_t mask, int hold_lock)
{
    if (logws_ctl(ws) == nullptr) return nullptr;
    logcur_t *c = static_cast<logcur_t *>(eci_g_memdrv.mem_malloc(sizeof(logcur_t)));
    if (c == nullptr) {
        logapi_fail(LOGAPI_E_MEMORY);
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->marker = LOGCUR_MARK;
    c->ws = ws;
    c->pattern = pattern;
    c->mask = mask;
    c->pm = pattern & mask;
    c->hold_lock = hold_lock != 0;
    c->position = LOGCUR_START;
    if ((from != nullptr && logtime_to_ms(from, &c->from_ms) != 0) ||
        (to != nullptr && logtime_to_ms(to, &c->to_ms) != 0)) {
        close_int(c);
        return nullptr;
    }
    c->op = from != nullptr && to != nullptr ? ECI_CUR_OP_BETWEEN
            : from != nullptr                ? ECI_CUR_OP_GE
            : to != nullptr                  ? ECI_CUR_OP_LE
                                             : ECI_CUR_OP_ALL;
    c->k1 = from != nullptr ? logkey{c->from_ms, 0} : logkey{c->to_ms, UINT64_MAX};
    c->k2 = logkey{c->to_ms, UINT64_MAX};
    if (c->hold_lock) {
        c->cur = open_engine(ws, c->op, &c->k1, &c->k2, ECI_CUR_LOCK_STORAGE);
    } else if (egi_set_lck(ws, EGI_LCK_SHARED, 1, nullptr) != 0) {
        logapi_failed();
    } else {
        c->cur = open_engine(ws, c->op, &c->k1, &c->k2, ECI_CUR_LOCK_NONE);
        if (c->cur != nullptr && remember_bounds(c) != 0) {
            egi_cls_cur(c->cur);
            c->cur = nullptr;
        }
        egi_clr_lck(ws, EGI_LCK_SHARED);
    }
    if (c->cur == nullptr) {
        close_int(c);
        return nullptr;
    }
    return c;
}

const logkey *logcur_current(const logcur_t *c) { return &c->current; }

extern "C" {

logcur_t *logcur_openex(eciwks_t *ws, const logtime_t *from, const logtime_t *to,
                        uint64_t pattern, uint64_t mask, int hold_lock)
{
    logapi_enter();
    return logcur_open_int(ws, from, to, pattern, mask, hold_lock);
}

logcur_t *logcur_open(eciwks_t *ws, const logtime_t *from, const logtime_t *to, uint64_t pattern,
                      uint64_t mask)
{
    return logcur_openex(ws, from, to, pattern, mask, 1);
}

int logcur_fetchex(logcur_t *c, int direction)
{
    logapi_enter();
    if (!usable(c)) return logapi_fail(LOGAPI_E_CURSOR);
    if (direction != LOGCUR_FORWARD && direction != LOGCUR_BACKWARD)
        return logapi_fail(LOGAPI_E_DIRECTION);
    /* Without the lock a cursor reads one way between moves: its reopening
     * after a change keeps only the part of the range ahead of it. */
    if (!c->hold_lock && (direction == LOGCUR_FORWARD) != (c->position == LOGCUR_START))
        return logapi_fail(LOGAPI_E_DIRECTION);
    return fetch_int(c, direction);
}

int logcur_fetch(logcur_t *c) { return logcur_fetchex(c, LOGCUR_FORWARD); }

int logcur_move(logcur_t *c, int where)
{
    logapi_enter();
    if (!usable(c)) return logapi_fail(LOGAPI_E_CURSOR);
    if (where != LOGCUR_START && where != LOGCUR_END) return logapi_fail(LOGAPI_E_DIRECTION);
    if (step(c, where == LOGCUR_START ? ECI_CUR_BEFORE_FIRST : ECI_CUR_AFTER_LAST) < 0) return -1;
    c->position = where;
    c->have_current = false;
    return 0;
}

int logcur_get(logcur_t *c, logtime_t *time, logdata_t *data)
{
    logapi_enter();
    if (!usable(c)) return logapi_fail(LOGAPI_E_CURSOR);
    if (time == nullptr) return logapi_fail(LOGAPI_E_TIME);
    if (data == nullptr) return logapi_fail(LOGAPI_E_DATA);
    const void *p = nullptr;
    int32_t len = 0;
    if (egi_get_dat(c->cur, &p, &len) != 0) return logapi_failed();
    ecictime_t ct;
    const uint64_t secs = c->current.ms / 1000;
    if (secs > (uint64_t)INT64_MAX || logtime_from_seconds((int64_t)secs, &ct) != 0 || ct.year < 0)
        return logapi_fail(LOGAPI_E_TOLOCAL);
    if (len < 1 || len > LOGAPI_DATA_MAX) return logapi_fail(LOGAPI_E_SIZE);
    if (p == nullptr) return logapi_fail(LOGAPI_E_NOVALUE);
    time->year = (uint16_t)ct.year;
    time->month = (uint8_t)ct.month;
    time->day = (uint8_t)ct.day;
    time->hour = (uint8_t)ct.hour;
    time->minute = (uint8_t)ct.minute;
    time->second = (uint8_t)ct.second;
    time->reserved1 = 0;
    time->msec = (int16_t)(c->current.ms % 1000);
    time->reserved2 = 0;
    time->tag = c->current.tag;
    data->size = (uint16_t)len;
    data->data = const_cast<void *>(p);
    return 0;
}

int logcur_getlastkey(logcur_t *c, void *key16)
{
    logapi_enter();
    if (c == nullptr || c->marker != LOGCUR_MARK) return logapi_fail(LOGAPI_E_CURSOR);
    if (key16 == nullptr) return logapi_fail(LOGAPI_E_DATA);
    memcpy(key16, &c->last, sizeof c->last);
    return 0;
}

void logcur_close(logcur_t *c)
{
    if (c != nullptr && c->marker == LOGCUR_MARK) close_int(c);
}

int64_t logws_delete(eciwks_t *ws, const logtime_t *from, const logtime_t *to, uint64_t pattern,
                     uint64_t mask)
{
    logapi_enter();
    logwsctl_t *ctl = logws_ctl(ws);
    if (ctl == nullptr) return 0;
    const int32_t unit = ctl->del_unit;
    logkey *keys = static_cast<logkey *>(eci_g_memdrv.mem_malloc(sizeof(logkey) * (uint64_t)unit));
    if (keys == nullptr) {
        logapi_fail(LOGAPI_E_MEMORY);
        return 0;
    }
    int64_t total = 0;
    bool ok = true;
    for (int32_t n = unit; ok && n == unit;) {
        /* Each batch reads afresh: the keys of the last one are gone. */
        logcur_t *c = logcur_open_int(ws, from, to, pattern, mask, 1);
        if (c == nullptr) {
            ok = false;
            break;
        }
        int r = 1;
        for (n = 0; n < unit && (r = fetch_int(c, LOGCUR_FORWARD)) == 1; n++) keys[n] = c->current;
        close_int(c);
        if (r < 0) {
            ok = false;
            break;
        }
        pthread_mutex_lock(ctl->mutex);
        if (ctl->pending > 0) {
            ctl->pending = 0;
            ok = egi_cmt_trn(ws) == 0;
        }
        ok = ok && egi_bgn_trn(ws) == 0;
        if (!ok) logapi_failed();
        for (int32_t i = 0; ok && i < n; i++) {
            const void *parts[] = {&keys[i], nullptr};
            if (egi_del_dat(ws, LOG_INDEX, parts, nullptr) != 0) {
                logapi_failed();
                egi_rlb_trn(ws);
                ok = false;
            }
        }
        if (ok && egi_cmt_trn(ws) != 0) ok = logapi_failed() == 0;
        pthread_mutex_unlock(ctl->mutex);
        if (ok) total += n;
    }
    eci_g_memdrv.mem_free(keys);
    /* A failed batch gives 0, earlier batches staying deleted. */
    return ok ? total : 0;
}

}  // extern "C"
