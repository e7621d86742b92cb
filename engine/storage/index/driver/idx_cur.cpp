/*
 * idx_cur.cpp - the index driver layer's cursors: a record of the index
 * handle and the kind's cursor state, with every step forwarded to the
 * kind.
 */
#include "eci_mem.h"
#include "eci_bt.h"
#include "eci_mt.h"
#include "idx_int.h"

// Runs cursors over an open index, from prepare through open, fetch and reading of the entry to
// close. Each record pairs the handle with a state owned by the kind, and the forwarding calls
// check the record and then the slot before they pass the call on. Prepare adds a pin to the
// handle and close takes it back, which decides whether eci_idx_close or the last cursor frees the
// handle. B-tree and multi-value states are recycled through the handle's single ix_spare slot,
// which threads swap atomically.
eciidxcur_t *eci_idx_cur_prepare(eciidx_t *idx, int level)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr || !idx_has(drv->cur_prepare, ECI_IDX_E_UNSUPPORTED)) return nullptr;
    eciidxcur_t *cur = (eciidxcur_t *)eci_g_memdrv.mem_malloc(sizeof(eciidxcur_t));
    if (cur == nullptr) {
        idx_err(ECI_IDX_E_MEMORY);
        return nullptr;
    }
    cur->ic_idx = idx;
    // Keeping the table here spares later calls the lookup by kind, and eci_idx_cur_next compares
    // this pointer to choose its direct path.
    cur->ic_drv = drv;
    const int kind = idx->ix_desc.id_kind;
    // Swapping in null takes the spare in one step, so two threads preparing at once cannot both
    // get it: the second sees null and has cur_prepare build a new state.
    void *spare = kind == ECIIDX_KIND_BT || kind == ECIIDX_KIND_MT
                      ? __atomic_exchange_n(&idx->ix_spare, nullptr, __ATOMIC_ACQ_REL)
                      : nullptr;
    // A spare may have been parked by a cursor of another level, so reuse is handed st, the state
    // of the level asked for now.
    if (spare == nullptr)
        cur->ic_state = drv->cur_prepare(st, level);
    else if (kind == ECIIDX_KIND_BT)
        cur->ic_state = eci_bt_cur_reuse(static_cast<ecibtcur_t *>(spare), static_cast<ecibt_t *>(st));
    else
        cur->ic_state = eci_mt_cur_reuse(static_cast<ecimtcur_t *>(spare), static_cast<ecimt_t *>(st));
    if (cur->ic_state == nullptr) {
        eci_g_memdrv.mem_free(cur);
        return nullptr;
    }
    // The pin is added only when the cursor is complete, so the error returns above have none to
    // give back. While it is held, level states that a commit or rollback lets go of are kept on
    // ix_old instead of being freed.
    __atomic_fetch_add(&idx->ix_pins, 1, __ATOMIC_ACQ_REL);
    return cur;
}

/* The kind's table of an open cursor, or null with 45001 recorded. */
static const eciidxdrv_t *idx_cur_drv(const eciidxcur_t *cur)
{
    if (cur == nullptr || cur->ic_idx == nullptr || cur->ic_state == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return nullptr;
    }
    return cur->ic_drv != nullptr ? cur->ic_drv : idx_drv_of(cur->ic_idx->ix_desc.id_kind);
}

int eci_idx_cur_open(eciidxcur_t *cur, int mode, const void *const *first,
                     const void *const *second, void *opts)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr || !idx_has(drv->cur_open, ECI_IDX_E_UNSUPPORTED)) return -1;
    // The kind's result is returned unchanged, not reduced to 0 or -1 as in the whole-index
    // operations.
    return drv->cur_open(cur->ic_state, mode, first, second, opts);
}

void eci_idx_cur_close(eciidxcur_t *cur)
{
    if (cur == nullptr) return;
    // A record without a state yields null here, which skips parking and cur_close, but the record
    // is still freed and its pin given back.
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    eciidx_t *idx = cur->ic_idx;
    /* A B-tree or multi-value cursor's state waits in the handle for the
     * next prepare, unless another one waits there already. The handle
     * outlives this: the cursor's pin is let go below. */
    void *none = nullptr;
    const int kind = idx != nullptr ? idx->ix_desc.id_kind : -1;
    if (drv != nullptr && (kind == ECIIDX_KIND_BT || kind == ECIIDX_KIND_MT)) {
        // Parking must come before the exchange below, because once the state is in ix_spare
        // another thread may take it at once.
        if (kind == ECIIDX_KIND_BT)
            eci_bt_cur_park(static_cast<ecibtcur_t *>(cur->ic_state));
        else
            eci_mt_cur_park(static_cast<ecimtcur_t *>(cur->ic_state));
        // On success the handle owns the state, and clearing drv keeps cur_close from destroying
        // it. If the slot is already taken, the state is closed as for other kinds. A spare still
        // waiting at the end is closed by eci_idx_free.
        if (__atomic_compare_exchange_n(&idx->ix_spare, &none, cur->ic_state, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            drv = nullptr;
    }
    if (drv != nullptr && drv->cur_close != nullptr) drv->cur_close(cur->ic_state);
    // From here on only the local idx is used, as cur is gone. With two cursors open on a closed
    // handle the count is ECIIDX_PIN_CLOSED + 2: the first close leaves + 1 and returns, the
    // second reaches ECIIDX_PIN_CLOSED and frees the handle.
    eci_g_memdrv.mem_free(cur);
    /* The handle was closed while this cursor kept it: the last one frees. */
    if (idx != nullptr &&
        __atomic_sub_fetch(&idx->ix_pins, 1, __ATOMIC_ACQ_REL) == ECIIDX_PIN_CLOSED)
        eci_idx_free(idx);
}

int eci_idx_cur_intr(eciidxcur_t *cur)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr || !idx_has(drv->cur_intr, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->cur_intr(cur->ic_state);
}

int eci_idx_cur_fetch(eciidxcur_t *cur)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr || !idx_has(drv->cur_fetch, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->cur_fetch(cur->ic_state);
}

int eci_idx_cur_fetch_offset(eciidxcur_t *cur, int direction)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr || !idx_has(drv->cur_fetch_offset, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->cur_fetch_offset(cur->ic_state, direction);
}

int eci_idx_cur_getdid(eciidxcur_t *cur, void *did, int32_t *len)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr) return -1;
    if (did == nullptr || len == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->cur_getdid, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->cur_getdid(cur->ic_state, did, len);
}

int eci_idx_cur_next(eciidxcur_t *cur, void *did, int32_t *len)
{
    // Null arguments are not reported here; they fall through to the loop, where the fetch or the
    // getdid call records the error.
    if (cur != nullptr && cur->ic_state != nullptr && did != nullptr && len != nullptr) {
        /* The kinds' own tables only: a table put in place of one (a test
         * probe) goes through its slots. */
        if (cur->ic_drv == &eci_g_idx_bt)
            return eci_bt_cur_next(static_cast<ecibtcur_t *>(cur->ic_state),
                                   static_cast<void **>(did), len);
        if (cur->ic_drv == &eci_g_idx_mt)
            return eci_mt_cur_next(static_cast<ecimtcur_t *>(cur->ic_state),
                                   static_cast<void **>(did), len);
    }
    for (;;) {
        const int r = eci_idx_cur_fetch(cur);
        if (r <= 0) return r;
        const int g = eci_idx_cur_getdid(cur, did, len);
        // A getdid result of 0 means this fetch gave nothing to return, so the loop fetches again.
        // For example, fetch 1 with getdid 0, then fetch 1 with getdid 8, returns 1 after two
        // rounds.
        if (g != 0) return g < 0 ? -1 : 1;
    }
}

int eci_idx_cur_single(const eciidxcur_t *cur)
{
    // An unusable cursor answers 0 without recording an error, unlike the other calls.
    if (cur == nullptr || cur->ic_idx == nullptr || cur->ic_state == nullptr) return 0;
    const ecibtcur_t *bc = nullptr;
    switch (cur->ic_idx->ix_desc.id_kind) {
    case ECIIDX_KIND_BT: bc = static_cast<const ecibtcur_t *>(cur->ic_state); break;
    // A multi-value cursor is judged by the B-tree cursor inside it.
    case ECIIDX_KIND_MT: bc = static_cast<const ecimtcur_t *>(cur->ic_state)->mc_bt; break;
    default: return 0;
    }
    const ecibt_t *bt = bc != nullptr ? bc->bc_bt : nullptr;
    // Either condition is enough: bt_gsize 1 gives 1 for any kind, while bt_gsize 4 gives 1 only
    // if bt_kind is ECI_BT_KIND_FIXVAL or above. Without a tree the answer is 0.
    return bt != nullptr && (bt->bt_gsize < 2 || bt->bt_kind >= ECI_BT_KIND_FIXVAL) ? 1 : 0;
}

int eci_idx_cur_getcnt(eciidxcur_t *cur, int64_t *count)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr) return -1;
    if (count == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->cur_getcnt, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->cur_getcnt(cur->ic_state, count);
}

int eci_idx_cur_getkey(eciidxcur_t *cur, void *buf, int32_t size, int flag)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr) return -1;
    // A size of 0 is refused too, so the kind is always offered at least one byte.
    if (buf == nullptr || size <= 0) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->cur_getkey, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->cur_getkey(cur->ic_state, buf, size, flag);
}

int eci_idx_cur_setdir(eciidxcur_t *cur, int direction)
{
    const eciidxdrv_t *drv = idx_cur_drv(cur);
    if (drv == nullptr || !idx_has(drv->cur_setdir, ECI_IDX_E_UNSUPPORTED)) return -1;
    // The direction is not checked at this layer; the kind receives it as given.
    return drv->cur_setdir(cur->ic_state, direction);
}
