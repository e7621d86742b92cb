/*
 * mwi_cur.cpp - memory cursors: a range of the window's entries fixed at
 * open, walked in either direction.
 *
 * The range is kept as ordinals, which a recycled page never hands out
 * again. Every call takes the window's mutex and copies the entry out
 * under it, so a reader never reads a page while it is recycled; a cursor
 * whose next entries were recycled meanwhile goes on from the oldest entry
 * still held (forward) or ends (backward).
 */
#include "eci_mem.h"
#include "mwi_int.h"

namespace {

/* Sets the cursor's range for its operator; 0 or -1. */
int set_range(ecimwcur_t *c, const void *k1, const void *k2)
{
    const ecimw_t *mw = c->mc_mw;
    const int64_t end = (int64_t)mw->mw_nextord; /* one past the newest */
    int64_t first = (int64_t)mwi_oldest_ord(mw), last = end - 1;
    int64_t b;
    switch (c->mc_op) {
    case ECI_MW_OP_ALL:
        break;
    case ECI_MW_OP_EQ:
        if ((first = mwi_bound(mw, k1, 0)) < 0 || (b = mwi_bound(mw, k1, 1)) < 0) return -1;
        last = b - 1;
        break;
    case ECI_MW_OP_LT:
        if ((b = mwi_bound(mw, k1, 0)) < 0) return -1;
        last = b - 1;
        break;
    case ECI_MW_OP_LE:
        if ((b = mwi_bound(mw, k1, 1)) < 0) return -1;
        last = b - 1;
        break;
    case ECI_MW_OP_GT:
        if ((first = mwi_bound(mw, k1, 1)) < 0) return -1;
        break;
    case ECI_MW_OP_GE:
        if ((first = mwi_bound(mw, k1, 0)) < 0) return -1;
        break;
    case ECI_MW_OP_BETWEEN:
        if ((first = mwi_bound(mw, k1, 0)) < 0 || (b = mwi_bound(mw, k2, 1)) < 0) return -1;
        last = b - 1;
        break;
    }
    c->mc_result = mw->mw_total > 0 && first <= last;
    c->mc_first = (uint64_t)first;
    c->mc_last = c->mc_result ? (uint64_t)last : (uint64_t)first;
    return 0;
}

/* Copies the entry at ordinal ord into the cursor. */
int copy_out(ecimwcur_t *c, uint64_t ord)
{
    const ecimw_t *mw = c->mc_mw;
    int32_t ring, idx;
    mwi_locate(mw, ord, &ring, &idx);
    mwi_layout_t lay;
    lay.ring = -1;
    const int32_t off = mwi_entry_off(mw, ring, idx, &lay);
    if (off < 0) return -1;
    c->mc_vlen = eci_mw_copy_dat(mw, mwi_page(mw, ring), off, c->mc_key, c->mc_val);
    c->mc_pos.mp_page = ring;
    c->mc_pos.mp_entry = idx + 1;
    c->mc_pos.mp_where = 0;
    return 0;
}

}  // namespace

extern "C" ecimwcur_t *eci_mw_open_cur(ecimw_t *mw, int op, const void *const *keys)
{
    const int nkeys = op == ECI_MW_OP_ALL ? 0 : op == ECI_MW_OP_BETWEEN ? 2 : 1;
    const int known = op == ECI_MW_OP_ALL || op == ECI_MW_OP_EQ ||
                      (op >= ECI_MW_OP_LT && op <= ECI_MW_OP_GE) || op == ECI_MW_OP_BETWEEN;
    if (mw == nullptr || !known || (nkeys > 0 && keys == nullptr) ||
        (nkeys > 0 && keys[0] == nullptr) || (nkeys > 1 && keys[1] == nullptr)) {
        mwi_err(ECI_MW_E_ARG, "memory cursor without window, a known operator or its keys.");
        return nullptr;
    }
    ecimwcur_t *c = static_cast<ecimwcur_t *>(eci_g_memdrv.mem_malloc(sizeof(ecimwcur_t)));
    if (c == nullptr) {
        mwi_err(ECI_MW_E_NOMEM, "no memory for a memory cursor.");
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->mc_mw = mw;
    c->mc_op = op;
    if (eci_mutex_lock(mw->mw_mutex) != 0) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    const int rc = set_range(c, nkeys > 0 ? keys[0] : nullptr, nkeys > 1 ? keys[1] : nullptr);
    eci_mutex_unlock(mw->mw_mutex);
    if (rc != 0) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    eci_mw_move_cur(c, ECI_MW_CUR_FIRST);
    return c;
}

extern "C" int eci_mw_move_cur(ecimwcur_t *c, int where)
{
    if (c == nullptr || (where != ECI_MW_CUR_FIRST && where != ECI_MW_CUR_LAST))
        return mwi_err(ECI_MW_E_ARG, "move without a cursor or to no edge.");
    c->mc_state = where;
    c->mc_at = where == ECI_MW_CUR_FIRST ? c->mc_first - 1 : c->mc_last + 1;
    return 0;
}

extern "C" int eci_mw_fetch_cur(ecimwcur_t *c, int direction)
{
    if (c == nullptr || (direction != 0 && direction != 1))
        return mwi_err(ECI_MW_E_ARG, "fetch without a cursor or direction.");
    if (!c->mc_result) return 0;
    ecimw_t *mw = c->mc_mw;
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    const uint64_t oldest = mwi_oldest_ord(mw);
    int rc = 0;
    if (direction == 0) {
        uint64_t n = c->mc_at + 1;
        if (n < oldest) n = oldest;
        if (n < c->mc_first) n = c->mc_first;
        if (n > c->mc_last || n >= mw->mw_nextord) {
            c->mc_at = c->mc_last + 1;
        } else {
            c->mc_at = n;
            rc = copy_out(c, n) == 0 ? 1 : -1;
        }
    } else {
        const uint64_t n = c->mc_at - 1;
        if (c->mc_at <= c->mc_first || n < oldest) {
            c->mc_at = c->mc_first - 1;
        } else {
            c->mc_at = n > c->mc_last ? c->mc_last : n;
            rc = copy_out(c, c->mc_at) == 0 ? 1 : -1;
        }
    }
    eci_mutex_unlock(mw->mw_mutex);
    return rc;
}

extern "C" void eci_mw_close_cur(ecimwcur_t *c) { eci_g_memdrv.mem_free(c); }
