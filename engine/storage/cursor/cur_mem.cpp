/*
 * cur_mem.cpp - the memory cursor (kind 4): reads the memory window of a
 * memory-window index (eci_mw.h) instead of its B-tree. The window hands
 * out each entry's key and value; the value is the record id.
 *
 * The window's own cursor is opened at prepare and moved before its first
 * entry at once, so execute has nothing left to do; it cannot be copied,
 * so such a cursor cannot be counted.
 */
#include "cur_int.h"
#include "eci_mw.h"

namespace {

ecimwcur_t *mwcur_of(const ecicur_t *cur) { return static_cast<ecimwcur_t *>(cur->cu_k.mem.mwcur); }

int mem_prepare(ecicur_t *cur, eciidx_t *idx, int op, const void *const *keys, const int16_t *)
{
    ecimw_t *mw = eci_mw_of(idx);
    if (mw == nullptr) return cur_err(ECI_CUR_E_NOMEMPART, "window index without its memory part.");
    /* The condition checks and copies the keys and puts the bounds of a
     * between-search in order. */
    ecicurcond_t *cond = eci_cur_cond_alloc(idx, op, keys);
    if (cond == nullptr) return -1;
    ecimwcur_t *c = eci_mw_open_cur(mw, cond->cc_op, cond->cc_keys);
    eci_cur_cond_free(cond);
    if (c == nullptr) return -1;
    if (eci_mw_move_cur(c, ECI_MW_CUR_FIRST) != 0) {
        eci_mw_close_cur(c);
        return -1;
    }
    cur->cu_k.mem.idx = idx;
    cur->cu_k.mem.mwcur = c;
    return 0;
}

int mem_execute(ecicur_t *) { return 0; }

int mem_intr(ecicur_t *)
{
    /* Every step of the window's cursor is one short copy under its mutex. */
    return 0;
}

void mem_close(ecicur_t *cur)
{
    eci_mw_close_cur(mwcur_of(cur));
    cur->cu_k.mem.mwcur = nullptr;
}

int mem_fetch(ecicur_t *cur, int direction)
{
    ecimwcur_t *c = mwcur_of(cur);
    if (direction == ECI_CUR_BEFORE_FIRST || direction == ECI_CUR_AFTER_LAST)
        return eci_mw_move_cur(c, direction) < 0 ? -1 : 1;
    const int r = eci_mw_fetch_cur(c, direction);
    if (r == 1) {
        cur->cu_did = c->mc_val;
        cur->cu_didlen = c->mc_vlen;
    }
    return r;
}

int mem_get_key(ecicur_t *cur, void *buf, int32_t size)
{
    if (cur->cu_did == nullptr) return cur_err(ECI_CUR_E_NOKEY, "no current key.");
    const ecimwcur_t *c = mwcur_of(cur);
    const int32_t ksize = c->mc_mw->mw_set.ms_ksize;
    memcpy(buf, c->mc_key, (size_t)(size < ksize ? size : ksize));
    return 0;
}

}  // namespace

extern "C" const ecicurdrv_t eci_g_cur_mem_fn = {
    /* prepare: the window's cursor over the condition's keys, before the first entry */
    .prepare = mem_prepare,
    /* execute: nothing left to do */
    .execute = mem_execute,
    /* intr: nothing running */
    .intr = mem_intr,
    /* close: the window's cursor */
    .close = mem_close,
    /* fetch: the window's cursor; its value is the record id */
    .fetch = mem_fetch,
    /* get_key: up to size bytes of the current key */
    .get_key = mem_get_key,
    /* copy: none, so a memory cursor is not counted */
    .copy = nullptr,
};
