/*
 * sdts_curpers.cpp - the stored side of a cursor: one reader of the data
 * files of the working range (sdts_cfb.h) shared by the cursor's stored
 * columns, and per stored column a reader that takes runs of samples from
 * the merged read of files and memory and hands them to the block
 * gathering one by one.
 *
 * Runs are in the layout of a memory block (sdts_get_int.h):
 *   H, M        values only; sample j at the time its rate record's
 *               clock gives (sdts_rdrate_ts)
 *   L fixed     records {u64 timestamp, value}
 *   L variable  one record {u64 timestamp, u16 length, value} per run
 */
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "sdts_cfb.h"
#include "sdts_cur_int.h"
#include "sdts_dir.h"
#include "sdts_ins.h"
#include "sdts_util.h"

using sdts::fail;
using sdts::mfree;

extern "C" {

int sdts_cur_desc_gather(const sdtscurp_t *cur)
{
    return (cur->wflags & SDTS_CUR_DESC) != 0 && cur->intv == 0 && cur->win == nullptr &&
           (cur->wflags & (SDTS_CUR_TUMBLE | SDTS_CUR_VCHG)) == 0 && cur->kind != SDTS_CK_VSCAN;
}

int sdts_cur_stored_col(const sdtscurp_t *cur, const sdtscol_t *c)
{
    const sdtsdb_t *db = cur->db;
    if ((cur->wflags & SDTS_CUR_PERSDAT) == 0 || (c->sflags & SDTS_CF_WRITE) == 0) return 0;
    if (db->be != nullptr) return 1;
    return db->sync != nullptr && db->path != nullptr && db->sync->period[c->kidx] > 0;
}

} // extern "C"

namespace {

/* The index filter of the stored columns cols[0 .. n - 1]: their ids per
 * selection (kind index x 3 + save group) in ids, which holds n. A
 * selection is narrowed only when every one of its columns keeps its id
 * in the hourly index files (USE_IDX): a file holding only a column
 * without it has no index record naming it and would be skipped. False
 * when no selection is narrowed. */
bool index_filter(sdtscol_t *const *cols, int32_t n, uint16_t *ids, sdtsidxflt_t *flt)
{
    memset(flt, 0, sizeof *flt);
    bool indexed[SDTS_FLST_SEL];
    for (bool &x : indexed) x = true;
    for (int32_t i = 0; i < n; i++)
        if ((cols[i]->sflags & SDTS_CF_USE_IDX) == 0) indexed[cols[i]->kidx * 3 + cols[i]->save_group] = false;
    bool any = false;
    int32_t k = 0;
    for (int s = 0; s < SDTS_FLST_SEL; s++) {
        if (!indexed[s]) continue;
        flt->ids[s] = ids + k;
        for (int32_t i = 0; i < n; i++) {
            if (cols[i]->kidx * 3 + cols[i]->save_group != s) continue;
            // The synchronisation writes the column number as the id.
            uint16_t id = (uint16_t)cols[i]->cid;
            bool dup = false;
            for (int32_t j = 0; j < flt->cnt[s] && !dup; j++) dup = flt->ids[s][j] == id;
            if (dup) continue;
            ids[k++] = id;
            flt->cnt[s]++;
        }
        any = any || flt->cnt[s] > 0;
    }
    return any;
}

} // namespace

extern "C" {

int sdts_cur_pers_open(sdtscurp_t *cur)
{
    if (cur->kind == SDTS_CK_CONT) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < cur->ncol; i++) n += sdts_cur_stored_col(cur, cur->cols[i].col);
    if (n == 0) return 0;
    sdtscol_t **cols = nullptr;
    {
        // Every stored cursor column gets its own buffer, also a column
        // named twice: two buffers never hand out each other's samples.
        // One allocation: the columns, then the filter's ids.
        cols = static_cast<sdtscol_t **>(
            eci_g_memdrv.mem_malloc((uint64_t)n * (sizeof(sdtscol_t *) + sizeof(uint16_t))));
        if (cols == nullptr) {
            fail(1);
            return -1;
        }
        for (int32_t i = 0, k = 0; i < cur->ncol; i++)
            if (sdts_cur_stored_col(cur, cur->cols[i].col)) cols[k++] = cur->cols[i].col;
        sdtsidxflt_t flt;
        bool filtered = index_filter(cols, n, reinterpret_cast<uint16_t *>(cols + n), &flt);
        // The listing walks every minute directory of the range; a cancel
        // from another thread stops it between two of them.
        cur->cancel.id = cur->id;
        int rc = sdts_cfb_open(cur->db, cols, n, cur->wst, cur->wet, sdts_cur_desc_gather(cur),
                               filtered ? &flt : nullptr, &cur->cancel, &cur->cfb);
        mfree(cols);
        if (rc != 0) return -1;
    }
    for (int32_t i = 0, k = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        if (!sdts_cur_stored_col(cur, cc.col)) continue;
        if (cc.frd == nullptr && (cc.frd = create_fl_curcol(cur->db, cc.col)) == nullptr) return -1;
        sdtsfrd_t *r = cc.frd;
        r->count = r->next = r->status = r->final = 0;
        r->off = 0;
        r->more = 1;
        memset(&r->rd, 0, sizeof r->rd);
        r->fcol = cur->cfb != nullptr ? &cur->cfb->cols[k] : nullptr;
        k++;
    }
    return 0;
}

void sdts_cur_pers_close(sdtscurp_t *cur)
{
    sdts_cfb_close(cur->cfb);
    cur->cfb = nullptr;
    for (int32_t i = 0; cur->cols != nullptr && i < cur->ncol; i++)
        if (cur->cols[i].frd != nullptr) cur->cols[i].frd->fcol = nullptr;
}

int sdts_cur_pers_fill(sdtscurp_t *cur, sdtscurcol_t *cc)
{
    sdtsfrd_t *r = cc->frd;
    int flags = (int)(cur->wflags & (SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT));
    if (sdts_cur_desc_gather(cur)) flags |= SDTS_CUR_DESC;
    int32_t n = 0;
    int st = sdts_get_col_fmd(cur->db, cc->col, flags, cur->wst, cur->wet, r->per_fill, &r->rd, &r->rate, r->buf,
                              r->bufsz, &n, cur->cfb, r->fcol);
    if (st < 0) return -1;
    r->status = st;
    r->count = n;
    r->next = 0;
    r->off = 0;
    r->final = !(st == SDTS_BLK_MORE || st == SDTS_BLK_NEWSEG || st == SDTS_BLK_NEWRATE);
    const int16_t k = cc->col->kind;
    if ((k == SDTS_CT_H || k == SDTS_CT_M) && n > 0) {
        if (!(r->rate.rate > 0)) {
            fail(SDTS_E_NOCLOCK);
            return -1;
        }
    }
    return 0;
}

void sdts_cur_pers_sample(const sdtscurcol_t *cc, int desc, uint64_t *ts, const uint8_t **val, int32_t *len)
{
    const sdtsfrd_t *r = cc->frd;
    const sdtscol_t *c = cc->col;
    const int64_t j = r->next;
    switch (c->kind) {
    case SDTS_CT_LF: {
        const uint8_t *rec = r->buf + j * ((int64_t)c->dsize + 8);
        memcpy(ts, rec, 8);
        *val = rec + 8;
        *len = c->dsize;
        return;
    }
    case SDTS_CT_LV: {
        const uint8_t *rec = r->buf + r->off;
        uint16_t n;
        memcpy(ts, rec, 8);
        memcpy(&n, rec + 8, 2);
        *val = rec + SDTS_VREC_HDR;
        *len = n;
        return;
    }
    default: {
        *ts = sdts_rdrate_ts(&r->rate, j, desc);
        *len = sdts_cur_vsize(c);
        *val = r->buf + j * (int64_t)*len;
        return;
    }
    }
}

}  // extern "C"
