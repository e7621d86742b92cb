/*
 * sdbi_kvs.cpp - the built-in "kvs" back end: a DB_IF database's stored
 * samples in a workspace of the storage engine under DB_PATH (name "sdb",
 * data file suffix "kvs"), one multi-value index "log" keyed by
 * {timestamp, COL_CID} with one record per sample.
 *
 * Record key (16 bytes, a log key of stored form 1):
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  u64 timestamp ns
 *        8     8  u64 COL_CID
 * Record data: the stored sample of sdbi.h (H D + 1, M D + 5, L D, L
 * variable the value).
 *
 * It has no slots for deletion of old data and saved window results.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "egi.h"
#include "eci_dt.h"
#include "sdbi_int.h"
#include "sdts_col_int.h"
#include "sdts_util.h"

using namespace sdts;

namespace {

const char *const kIndex = "log";

struct KvsCur {
    int32_t desc;
    int32_t cid;
    ecicur_t *cur;
    /* The column's last sample had other columns' samples after it: the
     * next one is sought at once from its time. */
    int32_t skipping;
    int32_t started; /* last_ts holds the time of a sample handed out */
    uint64_t last_ts;
};

struct Key {
    uint64_t ts;
    uint64_t cid;
};

int kerr(char *err, const char *what)
{
    snprintf(err, SDBI_ERRTXT, "[DBI][KVS] Error %s (%d)", what, egi_get_err());
    return -1;
}

/* The workspace parameter string into buf; false when it does not fit. */
bool wks_par(const sdbi_t *be, char *buf, size_t size, bool create)
{
    const char *path = sdbi_db_path(be);
    if (path == nullptr) return false;
    int n = snprintf(buf, size, "PATH=%s;NAME=%s;FILE_SFX_DAT=kvs", path, be->desc->storage);
    if (n < 0 || (size_t)n >= size) return false;
    if (create && be->opt[0] > 0 && be->opt[2] != 0) {
        int m = snprintf(buf + n, size - (size_t)n, ";SIZE_DAT=%dM;", be->opt[0]);
        if (m < 0 || (size_t)(n + m) >= size) return false;
    }
    return true;
}

int kvs_init(sdbi_t *, char *) { return 0; }
int kvs_end(char *) { return 0; }

int kvs_create(sdbi_t *be, char *err)
{
    char par[1200];
    if (!wks_par(be, par, sizeof par, true)) {
        snprintf(err, SDBI_ERRTXT, "[DBI][KVS] Error egi_cre_wks (%d)", 0);
        return -1;
    }
    if (egi_cre_wks(par) != 0) return kerr(err, "egi_cre_wks");
    eciwks_t *w = egi_opn_wks(par);
    if (w == nullptr) return kerr(err, "egi_opn_wks");
    egiidxdef_t def;
    memset(&def, 0, sizeof def);
    def.type = EGI_IDX_MT;
    // Samples are kept in rows (the layout of KVS_ENABLE_LARGE_DATA) in
    // every case: the inline layout holds at most 256 bytes a sample, and
    // one longer sample (an L variable or array value) would fail every
    // synchronisation after it, the whole database's with it.
    // KVS_ENABLE_LARGE_DATA is still read and kept.
    def.subkind = 0;
    def.split = 100;
    def.ridsize = 0;
    def.keytype = ECIDT_LOG;
    def.keysize = 1;
    egideldef_t del;
    memset(&del, 0, sizeof del);
    if (be->opt[0] > 0) {
        if (be->opt[1] < 1 || be->opt[1] > 30) be->opt[1] = 2;
        del.mode = 1;
        del.threshold = (uint32_t)be->opt[0];
        del.amount = (uint32_t)((int64_t)be->opt[0] * 256 * be->opt[1] / 100);
        del.thr_unit = 2;
        del.amt_unit = 0;
    }
    int r = egi_cre_idx_ext(w, kIndex, &def, be->opt[0] > 0 ? &del : nullptr);
    if (r != 0) kerr(err, "egi_cre_idx_ext");
    egi_cls_wks(w);
    return r;
}

void *kvs_open(sdbi_t *be, char *err)
{
    char par[1200];
    if (!wks_par(be, par, sizeof par, false)) {
        snprintf(err, SDBI_ERRTXT, "[DBI][KVS] Error egi_opn_wks (%d)", 0);
        return nullptr;
    }
    eciwks_t *w = egi_opn_wks(par);
    if (w == nullptr) kerr(err, "egi_opn_wks");
    return w;
}

int kvs_close(void *h, char *err) { return egi_cls_wks((eciwks_t *)h) != 0 ? kerr(err, "egi_cls_wks") : 0; }
int kvs_begin(void *h, char *err) { return egi_bgn_trn((eciwks_t *)h) != 0 ? kerr(err, "egi_bgn_trn") : 0; }
int kvs_commit(void *h, char *err) { return egi_cmt_trn((eciwks_t *)h) != 0 ? kerr(err, "egi_cmt_trn") : 0; }
int kvs_rollback(void *h, char *err) { return egi_rlb_trn((eciwks_t *)h) != 0 ? kerr(err, "egi_rlb_trn") : 0; }

/* The batch being inserted, read one record at a time by insert_rec. */
struct Insert {
    const sdbibatch_t *b;
    const uint8_t *base;
    sdbi_t *be;
    Key key;
    bool nocol; /* a record named no column */
};

/* Record i of the batch (in its offset array's time order) as the "log"
 * key and value. */
int insert_rec(void *ctx, int32_t i, const void **key, const void **data, int32_t *len)
{
    Insert *in = (Insert *)ctx;
    const uint8_t *p = in->base + in->b->offs[i];
    int32_t n;
    memcpy(&in->key.ts, p, 8);
    memcpy(&n, p + 8, 4);
    int64_t cid = sdbi_col_cid(in->be, n);
    if (cid < 0) {
        in->nocol = true;
        eci_error_set(nullptr, 0, SDBI_E_NOCOL, 0, nullptr, nullptr, 0);
        return -1;
    }
    in->key.cid = (uint64_t)cid;
    const int32_t d = sdbi_col_dsize(in->be, n);
    const uint8_t *v = p + SDBI_HDR;
    switch (sdbi_col_kind(in->be, n)) {
    case SDTS_CT_H: *len = d + 1; break;
    case SDTS_CT_M: *len = d + 5; break;
    case SDTS_CT_LF: *len = d; break;
    default: {
        uint16_t l;
        memcpy(&l, v, 2);
        v += 2;
        *len = l;
        break;
    }
    }
    *key = &in->key;
    *data = v;
    return 0;
}

int kvs_insert(void *h, const sdbibatch_t *b, char *err)
{
    // One call into the storage engine for the whole batch: the index is
    // opened once, not once per sample.
    Insert in = {b, sdbi_wrbuf(b), b->db->be, {0, 0}, false};
    if (egi_ins_bat((eciwks_t *)h, kIndex, b->count, insert_rec, &in) == 0) return 0;
    if (!in.nocol) return kerr(err, "egi_ins_dat");
    snprintf(err, SDBI_ERRTXT, "[DBI][KVS] Error get_insd (%d)", SDBI_E_NOCOL);
    eci_error_set(nullptr, 0, SDBI_E_NOCOL, 1, "%s", nullptr, 0, err);
    return -1;
}

void *kvs_opencur(void *h, int64_t cid, uint64_t from, uint64_t to, int desc, char *err)
{
    KvsCur *c = (KvsCur *)zalloc(sizeof *c);
    if (c == nullptr) return nullptr;
    c->desc = desc != 0;
    c->cid = (int32_t)cid;
    Key lo = {from, (uint64_t)cid}, hi = {to, (uint64_t)cid};
    int op;
    const void *keys[3] = {nullptr, nullptr, nullptr};
    if (from != 0 && to != 0) {
        op = ECI_CUR_OP_BETWEEN;
        keys[0] = &lo;
        keys[1] = &hi;
    } else if (to != 0) {
        op = ECI_CUR_OP_LE;
        keys[0] = &hi;
    } else {
        op = ECI_CUR_OP_GE;
        if (from == 0) lo.ts = 1;
        keys[0] = &lo;
    }
    c->cur = egi_pre_mtc((eciwks_t *)h, kIndex, op, keys);
    if (c->cur == nullptr) {
        kerr(err, "egi_pre_mtc");
        mfree(c);
        return nullptr;
    }
    if (egi_exe_cur(c->cur) < 0) {
        kerr(err, "egi_exe_cur");
        egi_cls_cur(c->cur);
        mfree(c);
        return nullptr;
    }
    if (c->desc && egi_mov_cur(c->cur, ECI_CUR_AFTER_LAST) < 0) {
        kerr(err, "egi_mov_cur");
        egi_cls_cur(c->cur);
        mfree(c);
        return nullptr;
    }
    return c;
}

/* The key where the cursor's column next has a sample after passing k of
 * another column: the same time when that column lies further on at k's
 * time, else the next time on. False when no time is left. */
bool next_own(const KvsCur *c, const Key &k, Key *to)
{
    const uint64_t cid = (uint64_t)c->cid;
    to->cid = cid;
    if (c->desc ? k.cid > cid : k.cid < cid) {
        to->ts = k.ts;
        return true;
    }
    if (c->desc ? k.ts == 0 : k.ts == UINT64_MAX) return false;
    to->ts = c->desc ? k.ts - 1 : k.ts + 1;
    return true;
}

int kvs_fetchcur(void *cur, char *err)
{
    // Keys of other columns lie between a column's samples (the keys go by
    // time first), and stepping onto one reads its value. Past a few of
    // them the cursor seeks the column's next possible key, one descent
    // instead of a walk over every other column's samples of the time;
    // once a column's samples proved to lie apart, the step from its last
    // sample is such a seek at once.
    const int kStepsBeforeSeek = 4;
    KvsCur *c = (KvsCur *)cur;
    const int dir = c->desc ? ECI_CUR_PREV : ECI_CUR_NEXT;
    const bool sought = c->skipping && c->started;
    int r;
    if (sought) {
        Key to;
        if (!next_own(c, {c->last_ts, (uint64_t)c->cid}, &to)) return 0;
        r = egi_sek_cur(c->cur, &to, dir);
    } else {
        r = egi_mov_cur(c->cur, dir);
    }
    for (int foreign = 0;; foreign++) {
        if (r < 0) return kerr(err, "egi_mov_cur");
        if (r == 0) return 0;
        Key k;
        if (egi_get_key(c->cur, &k, sizeof k) < 0) return kerr(err, "egi_get_key");
        if (k.cid == (uint64_t)c->cid) {
            if (foreign > 0)
                c->skipping = 1;
            else if (!sought)
                c->skipping = 0;
            c->started = 1;
            c->last_ts = k.ts;
            return 1;
        }
        Key to;
        if (foreign < kStepsBeforeSeek)
            r = egi_mov_cur(c->cur, dir);
        else if (!next_own(c, k, &to))
            return 0;
        else
            r = egi_sek_cur(c->cur, &to, dir);
    }
}

int kvs_getdacur(void *cur, sdbismp_t *out, char *err)
{
    KvsCur *c = (KvsCur *)cur;
    Key k;
    if (egi_get_key(c->cur, &k, sizeof k) < 0) return kerr(err, "egi_get_key");
    const void *ref = nullptr;
    int32_t len = 0;
    if (egi_get_dat(c->cur, &ref, &len) < 0) return kerr(err, "egi_get_dat");
    out->ts = k.ts;
    out->key = k.cid;
    out->len = len;
    out->data = ref;
    return 0;
}

int kvs_closecur(void *cur, char *)
{
    KvsCur *c = (KvsCur *)cur;
    if (c == nullptr) return 0;
    if (c->cur != nullptr) egi_cls_cur(c->cur);
    mfree(c);
    return 0;
}

int kvs_get_data_range(void *h, uint64_t *first, uint64_t *last, char *err)
{
    *first = *last = 0;
    ecicur_t *cur = egi_pre_all((eciwks_t *)h, kIndex);
    if (cur == nullptr || egi_exe_cur(cur) < 0) {
        if (cur != nullptr) egi_cls_cur(cur);
        return kerr(err, "egi_pre_all");
    }
    int rc = 0;
    Key k;
    int r = egi_mov_cur(cur, ECI_CUR_NEXT);
    if (r < 0) {
        rc = kerr(err, "egi_mov_cur");
    } else if (r == 1) {
        if (egi_get_key(cur, &k, sizeof k) < 0) {
            rc = kerr(err, "egi_get_key");
        } else {
            *first = k.ts;
            if (egi_mov_cur(cur, ECI_CUR_AFTER_LAST) < 0 || egi_mov_cur(cur, ECI_CUR_PREV) != 1)
                rc = kerr(err, "egi_mov_cur");
            else if (egi_get_key(cur, &k, sizeof k) < 0)
                rc = kerr(err, "egi_get_key");
            else {
                *last = k.ts;
                rc = 1;
            }
        }
    }
    egi_cls_cur(cur);
    return rc;
}

const sdbidrv_t kKvs = {
    kvs_init,     kvs_end,      kvs_create,   kvs_open,     kvs_close,   kvs_begin,
    kvs_commit,   kvs_rollback, kvs_insert,   nullptr,      kvs_opencur, kvs_closecur,
    kvs_fetchcur, kvs_getdacur, nullptr,      nullptr,      nullptr,     kvs_get_data_range,
};

} // namespace

extern "C" const sdbidrv_t *sdbi_get_drv_kvs(void) { return &kKvs; }
