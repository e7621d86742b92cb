/*
 * sdbi_sync.cpp - synchronisation of a DB_IF database: every tracked
 * column's unsynchronised samples become records in the database's write
 * buffer (formats in sdbi.h), their offsets are sorted by time, and the
 * batch goes to the back end in one transaction.
 *
 * A column's samples count as synchronised (sdtscol.be_synced) only after
 * the back end committed the batch: a failed insert or commit leaves them
 * all to the next synchronisation, which writes them again.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "eci_mch.h"
#include "sdbi_int.h"
#include "sdts_col_int.h"
#include "sdts_get_int.h"
#include "sdts_mm_int.h"
#include "sdts_util.h"

using namespace sdts;

namespace {

struct Done {
    sdtscol_t *col;
    uint64_t icnt;
};

struct Batch {
    sdbibatch_t b;
    uint8_t *base = nullptr;
    Done *done = nullptr;
    int32_t ndone = 0;
    /* The result column's own value of each saved-result entry, and the
     * position of the first: the slots emptied after the commit. */
    void **srad_orig = nullptr;
    uint64_t srad_first = 0;

    ~Batch()
    {
        mfree(b.cbuf);
        mfree(b.offs);
        mfree(done);
        mfree(srad_orig);
        for (int32_t i = 0; i < b.nsrad; i++) mfree(b.srad[i].val);
        mfree(b.srad);
    }
};

/* By timestamp, then by column slot: records of one time then reach the
 * back end in the order of its {timestamp, COL_CID} keys, which lets a
 * storage engine append them to its last leaf instead of searching for
 * each one's place. */
int cmp_ts(const void *a, const void *b, void *user)
{
    const uint8_t *base = (const uint8_t *)user;
    const uint8_t *ra = base + *(const uint32_t *)a, *rb = base + *(const uint32_t *)b;
    uint64_t ta, tb;
    memcpy(&ta, ra, 8);
    memcpy(&tb, rb, 8);
    if (ta != tb) return ta < tb ? -1 : 1;
    int32_t na, nb;
    memcpy(&na, ra + 8, 4);
    memcpy(&nb, rb + 8, 4);
    return na < nb ? -1 : na > nb ? 1 : 0;
}

int grow_copy(Batch &w, int64_t need)
{
    if (need <= w.b.ccap) return 0;
    if (need > INT32_MAX - 2048) {
        fail(SDBI_E_WRBSZ);
        return -1;
    }
    int64_t cap = w.b.ccap + (need - w.b.ccap) / 1024 * 1024 + 1024;
    uint8_t *p = (uint8_t *)zalloc((uint64_t)cap);
    if (p == nullptr) return -1;
    mfree(w.b.cbuf);
    w.b.cbuf = p;
    w.b.ccap = (int32_t)cap;
    return 0;
}

int add_offset(Batch &w, uint32_t off)
{
    if (w.b.count == w.b.ocap) {
        uint32_t *p = (uint32_t *)zalloc(((uint64_t)w.b.ocap + 4096) * sizeof(uint32_t));
        if (p == nullptr) return -1;
        memcpy(p, w.b.offs, (size_t)w.b.ocap * sizeof(uint32_t));
        mfree(w.b.offs);
        w.b.offs = p;
        w.b.ocap += 4096;
    }
    w.b.offs[w.b.count++] = off;
    return 0;
}

/* Appends one record {ts, column index, head, value}; 182221 when the
 * write buffer cannot hold it. */
int put(Batch &w, uint64_t ts, int32_t n, const void *head, int32_t hlen, const void *val, int32_t vlen)
{
    int32_t need = SDBI_HDR + hlen + vlen;
    if (need > w.b.wcap) {
        fail(SDBI_E_WRBSZ);
        return -1;
    }
    uint8_t *p = w.b.wp;
    memcpy(p, &ts, 8);
    memcpy(p + 8, &n, 4);
    if (hlen > 0) memcpy(p + 12, head, (size_t)hlen);
    memcpy(p + 12 + hlen, val, (size_t)vlen);
    if (add_offset(w, (uint32_t)(p - w.base)) != 0) return -1;
    w.b.wp += need;
    w.b.wcap -= need;
    return 0;
}

bool tracked(const sdtsdb_t *db, int32_t n, const sdtscol_t *c)
{
    return c != nullptr && n != db->result_col && (c->state & SDTS_CS_ACTIVE) && (c->sflags & SDTS_CF_WRITE);
}

/* Samples inserted since the last committed synchronisation (a restarted
 * ring counts from its start again). */
uint64_t pending(const sdtscol_t *c)
{
    uint64_t icnt = __atomic_load_n(&c->icnt, __ATOMIC_ACQUIRE);
    return c->be_synced > icnt ? icnt : icnt - c->be_synced;
}

int sync_col(Batch &w, int32_t n, sdtscol_t *c)
{
    uint64_t icnt = __atomic_load_n(&c->icnt, __ATOMIC_ACQUIRE);
    // A restarted ring counts from its start again.
    if (c->be_synced > icnt) c->be_synced = 0;
    uint64_t todo = icnt - c->be_synced;
    if (todo == 0) return 0;
    if (todo > (uint64_t)c->save_count) {
        const char *name = c->key != nullptr && c->db->key_size == 0 ? (const char *)c->key : "";
        eci_error_set(nullptr, 0, SDBI_E_OVERWRITE, 0,
                      "[SDTS DBI] sdts_sync:Overwrite column data: %s(%d).Please review SAVE_COUNT.", nullptr, 0,
                      name, n);
        return -1;
    }
    uint64_t first = c->be_synced + 1;
    int64_t bytes = sdts_get_dsz_abs_pos(c, first, icnt);
    if (bytes < 0 || grow_copy(w, bytes) != 0) return -1;
    if (sdts_copy_abs_pos(c, first, icnt, w.b.cbuf, w.b.ccap) != 0) return -1;
    const uint8_t *src = w.b.cbuf;
    const int32_t d = c->dsize;
    for (uint64_t k = first; k <= icnt; k++) {
        switch (c->kind) {
        case SDTS_CT_H: {
            const sdtsrate_t *r = c->rate;
            uint64_t ts = r->start + (uint64_t)floor((double)(k - 1) * r->period);
            uint8_t mark = k == 1;
            if (put(w, ts, n, &mark, 1, src, d) != 0) return -1;
            src += d;
            break;
        }
        case SDTS_CT_M: {
            const sdtsmment_t *e = sdts_search_mm(c->mm, k);
            if (e != nullptr) {
                uint64_t ts = e->start + (uint64_t)floor((double)(k - e->first_pos) * e->period);
                uint8_t head[5];
                float rate = (float)e->rate;
                memcpy(head, &rate, 4);
                head[4] = k == e->first_pos;
                if (put(w, ts, n, head, 5, src, d) != 0) return -1;
            }
            src += d;
            break;
        }
        case SDTS_CT_LF: {
            uint64_t ts;
            memcpy(&ts, src, 8);
            if (put(w, ts, n, nullptr, 0, src + 8, d) != 0) return -1;
            src += 8 + d;
            break;
        }
        default: {
            uint64_t ts;
            uint16_t len;
            memcpy(&ts, src, 8);
            memcpy(&len, src + 8, 2);
            if (put(w, ts, n, &len, 2, src + 10, len) != 0) return -1;
            src += 10 + len;
            break;
        }
        }
    }
    w.done[w.ndone++] = {c, icnt};
    return 0;
}

} // namespace

extern "C" {

int sdbi_sync(sdbi_t *be)
{
    if (be == nullptr || be->db == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    sdtsdb_t *db = be->db;
    // Not zeroed, as the data files' synchronisation takes it: only the
    // bytes records are written into are ever read, and zeroing all of
    // SYNC_WRBSZ cost more than the whole batch.
    if (db->wrbuf == nullptr && (db->wrbuf = eci_g_memdrv.mem_malloc((uint64_t)db->wrbsz)) == nullptr) {
        fail(1);
        return -1;
    }
    Batch w;
    memset(&w.b, 0, sizeof w.b);
    w.b.db = db;
    w.base = (uint8_t *)db->wrbuf;
    w.b.wp = w.base;
    w.b.wcap = db->wrbsz;
    w.b.ccap = 10240;
    // The offset array is sized once for every sample to write (growing it
    // by 4,096 entries copied the whole array again at each step).
    uint64_t todo = 0;
    const int32_t top = sdts_col_top(db); // the done array's size: one walk bound for both loops
    for (int32_t n = 1; n <= top; n++) {
        const sdtscol_t *c = sdts_col_at(db, n);
        // A column beyond its ring capacity fails the synchronisation below.
        if (tracked(db, n, c)) todo += std::min(pending(c), (uint64_t)c->save_count);
    }
    if (todo > (uint64_t)INT32_MAX - 4096) {
        fail(SDBI_E_WRBSZ);
        return -1;
    }
    w.b.ocap = (int32_t)todo < 4096 ? 4096 : (int32_t)todo;
    if ((w.b.cbuf = (uint8_t *)zalloc((uint64_t)w.b.ccap)) == nullptr ||
        (w.b.offs = (uint32_t *)zalloc((uint64_t)w.b.ocap * sizeof(uint32_t))) == nullptr ||
        (w.done = (Done *)zalloc(sizeof(Done) * ((uint64_t)top + 1))) == nullptr)
        return -1;
    for (int32_t n = 1; n <= top; n++) {
        sdtscol_t *c = sdts_col_at(db, n);
        if (tracked(db, n, c) && sync_col(w, n, c) != 0) return -1;
    }
    eci_c_qsort(w.b.offs, (size_t)w.b.count, sizeof(uint32_t), cmp_ts, w.base);

    // Saved window results: the result column's unsynchronised entries,
    // copied; they leave its slots only once the back end committed them.
    sdtscol_t *rc = db->result_col > 0 && db->result_col < db->col_cap ? db->cols[db->result_col] : nullptr;
    uint64_t rc_icnt = 0;
    if (rc != nullptr && rc->kind == SDTS_CT_LV && (rc->state & SDTS_CS_ACTIVE)) {
        rc_icnt = __atomic_load_n(&rc->icnt, __ATOMIC_ACQUIRE);
        if (rc->be_synced > rc_icnt) rc->be_synced = 0;
        uint64_t d = rc_icnt - rc->be_synced;
        if (d > (uint64_t)rc->save_count) d = (uint64_t)rc->save_count;
        if (d > 0) {
            w.b.srad = (sdbisrad_t *)zalloc(sizeof(sdbisrad_t) * d);
            if (w.b.srad == nullptr || (w.srad_orig = (void **)zalloc(sizeof(void *) * d)) == nullptr) return -1;
            w.srad_first = rc_icnt - d + 1;
            if (sdts_copy_lovar(rc, w.srad_first, rc_icnt, w.b.srad, (int64_t)(sizeof(sdbisrad_t) * d),
                                w.srad_orig) != 0)
                return -1;
            w.b.nsrad = (int32_t)d;
        }
    }
    if (w.b.count == 0 && w.b.nsrad == 0) return 0;
    if (sdbi_begin(be) != 0) return -1;
    if ((w.b.count > 0 && sdbi_insert(be, &w.b) != 0) || (w.b.nsrad > 0 && sdbi_insert_srad(be, &w.b) != 0)) {
        // The rollback clears the thread's record on its way in: the
        // failure of the insert is recorded again after it.
        int code = eci_error_code();
        char msg[SDBI_ERRTXT];
        snprintf(msg, sizeof msg, "%s", eci_error_msg());
        sdbi_rollback(be);
        if (code != 0) eci_error_set(nullptr, 0, code, 1, "%s", nullptr, 0, msg);
        return -1;
    }
    if (sdbi_commit(be) != 0) {
        int code = eci_error_code();
        char msg[SDBI_ERRTXT];
        snprintf(msg, sizeof msg, "%s", eci_error_msg());
        sdbi_rollback(be);
        eci_error_set(nullptr, 0, code, 1, "%s", nullptr, 0, msg);
        return -1;
    }
    for (int32_t i = 0; i < w.ndone; i++) w.done[i].col->be_synced = w.done[i].icnt;
    if (rc != nullptr) rc->be_synced = rc_icnt;
    if (w.b.nsrad > 0) sdts_clear_lovar(rc, w.srad_first, rc_icnt, w.srad_orig);
    return 0;
}

} // extern "C"
