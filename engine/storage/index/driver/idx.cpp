/*
 * idx.cpp - the index driver layer's table of kinds, the open index handle
 * with its transaction-level states, and the operations that act on a whole
 * index at one level.
 */
#include <string.h>

#include "eci_bt.h"
#include "eci_ft.h"
#include "eci_kt.h"
#include "eci_mt.h"
#include "eci_mw.h"
#include "eci_zt.h"
#include "eci_mem.h"
#include "idx_int.h"

/* The kinds register their tables here as they are built in. */
const eciidxdrv_t *eci_g_idx_fn[ECIIDX_KIND_COUNT] = {
    &eci_g_idx_bt, /* 0: B-tree */
    &eci_g_idx_ft, /* 1: full text */
    &eci_g_idx_kt, /* 2: key tree */
    &eci_g_idx_zt, /* 3: Z-order */
    &eci_g_idx_mt, /* 4: multi-value */
    &eci_g_idx_mw, /* 5: memory window */
    &eci_g_idx_ft2, /* 6: full text 2 */
};

int eci_idx_create(ecistm_t *stm, eciidxdesc_t *desc)
{
    if (stm == nullptr || desc == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    const eciidxdrv_t *drv = idx_drv_of(desc->id_kind);
    if (drv == nullptr || !idx_has(drv->create, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->create(stm, desc) < 0 ? -1 : 0;
}

eciidx_t *eci_idx_open(ecistm_t *stm, const eciidxdesc_t *desc)
{
    if (stm == nullptr || desc == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return nullptr;
    }
    const eciidxdrv_t *drv = idx_drv_of(desc->id_kind);
    if (drv == nullptr || !idx_has(drv->open, ECI_IDX_E_UNSUPPORTED)) return nullptr;
    eciidx_t *idx = (eciidx_t *)eci_g_memdrv.mem_malloc(sizeof(eciidx_t));
    if (idx == nullptr) {
        idx_err(ECI_IDX_E_MEMORY);
        return nullptr;
    }
    memset(idx, 0, sizeof(*idx));
    memcpy(&idx->ix_desc, desc, sizeof(idx->ix_desc));
    idx->ix_stm = stm;
    idx->ix_level[0] = drv->open(stm, idx);
    if (idx->ix_level[0] == nullptr) {
        eci_g_memdrv.mem_free(idx);
        return nullptr;
    }
    return idx;
}

/* Frees every state let go of while a cursor was open; the caller knows
 * no cursor is open any more. */
static void idx_drain_old(eciidx_t *idx, const eciidxdrv_t *drv)
{
    while (idx->ix_old != nullptr) {
        eciidxold_t *o = idx->ix_old;
        idx->ix_old = o->io_next;
        if (drv->desc_free != nullptr) drv->desc_free(o->io_state);
        eci_g_memdrv.mem_free(o);
    }
}

void eci_idx_close(eciidx_t *idx)
{
    if (idx == nullptr) return;
    /* Whoever takes the count to "closed, no cursor" frees: here or in the
     * last eci_idx_cur_close. */
    if ((__atomic_fetch_add(&idx->ix_pins, ECIIDX_PIN_CLOSED, __ATOMIC_ACQ_REL) &
         ~ECIIDX_PIN_CLOSED) != 0)
        return;
    eci_idx_free(idx);
}

void eci_idx_free(eciidx_t *idx)
{
    const eciidxdrv_t *drv = idx->ix_desc.id_kind < ECIIDX_KIND_COUNT
                                 ? eci_g_idx_fn[idx->ix_desc.id_kind]
                                 : nullptr;
    if (drv != nullptr) {
        /* No cursor is open any more: the states kept for them go first. */
        idx_drain_old(idx, drv);
        /* Copies of an abandoned transaction would otherwise leak, and each
         * may pin resources of its own. */
        for (int l = ECIIDX_LEVELS - 1; l > 0; l--)
            if (idx->ix_level[l] != nullptr && drv->desc_free != nullptr)
                drv->desc_free(idx->ix_level[l]);
        if (idx->ix_level[0] != nullptr && drv->close != nullptr) drv->close(idx->ix_level[0]);
        if (idx->ix_spare != nullptr && drv->cur_close != nullptr) drv->cur_close(idx->ix_spare);
    }
    eci_g_memdrv.mem_free(idx);
}

int eci_idx_set_sfn(eciidx_t *idx, eciidx_sfn_t sfn, eciidx_cfn_t cfn)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, 0, &drv);
    if (st == nullptr || !idx_has(drv->set_sfn, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->set_sfn(st, sfn, cfn) < 0 ? -1 : 0;
}

int eci_idx_export(eciidx_t *idx, int level, eciio_t *file)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr || !idx_has(drv->export_, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->export_(st, file) < 0 ? -1 : 0;
}

int eci_idx_import(eciidx_t *idx, int level, eciio_t *file, int64_t offset, int32_t *format)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr || !idx_has(drv->import_, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->import_(st, file, offset, format) < 0 ? -1 : 0;
}

int eci_idx_drop(eciidx_t *idx, int level)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr || !idx_has(drv->drop, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->drop(st, level) < 0 ? -1 : 0;
}

int eci_idx_empty(eciidx_t *idx, int level)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr || !idx_has(drv->empty, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->empty(st, level) < 0 ? -1 : 0;
}

int eci_idx_delete_ids(eciidx_t *idx, int level, const void *ids, int32_t count)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr) return -1;
    if (ids == nullptr || count < 0) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->delete_ids, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->delete_ids(st, ids, count);
}

int eci_idx_csvimpt(eciidx_t *idx, int level, ecicsv_t *csv, const void *opts)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr || !idx_has(drv->csvimpt, ECI_IDX_E_UNSUPPORTED)) return -1;
    return drv->csvimpt(st, csv, opts) < 0 ? -1 : 0;
}

/* ---- Transaction levels ------------------------------------------------ */

/* The table of idx when level is a transaction level (1 to 3), else null
 * with 45001 recorded. */
static const eciidxdrv_t *idx_txn_drv(eciidx_t *idx, int level)
{
    if (idx == nullptr || level < 1 || level >= ECIIDX_LEVELS) {
        idx_err(ECI_IDX_E_ARG);
        return nullptr;
    }
    return idx_drv_of(idx->ix_desc.id_kind);
}

/* 1 when no cursor of idx is open. A cursor another thread prepares at the
 * same time stands on level 0, never on a state let go of. */
static bool idx_no_cursor(eciidx_t *idx)
{
    return (__atomic_load_n(&idx->ix_pins, __ATOMIC_ACQUIRE) & ~ECIIDX_PIN_CLOSED) == 0;
}

/* Frees the states let go of while cursors were open, once none is. */
static void idx_free_old(eciidx_t *idx, const eciidxdrv_t *drv)
{
    if (idx->ix_old != nullptr && idx_no_cursor(idx)) idx_drain_old(idx, drv);
}

/* The record that keeps a state let go of while a cursor may stand on it:
 * null with *ok true when no cursor is open (the state is freed at once),
 * null with *ok false when there is no memory for it. */
static eciidxold_t *idx_old_slot(eciidx_t *idx, bool *ok)
{
    *ok = true;
    if (idx_no_cursor(idx)) return nullptr;
    eciidxold_t *o = (eciidxold_t *)eci_g_memdrv.mem_malloc(sizeof(eciidxold_t));
    *ok = o != nullptr;
    return o;
}

/* Lets go of state: kept in slot for the open cursors, or freed when no
 * cursor is open (ok). Without memory for the slot it is left allocated:
 * a cursor may still read it. */
static void idx_let_go(eciidx_t *idx, const eciidxdrv_t *drv, void *state, eciidxold_t *slot,
                       bool ok)
{
    if (slot == nullptr) {
        if (ok) drv->desc_free(state);
        return;
    }
    slot->io_state = state;
    slot->io_next = idx->ix_old;
    idx->ix_old = slot;
}

int eci_idx_begin(eciidx_t *idx, int level)
{
    const eciidxdrv_t *drv = idx_txn_drv(idx, level);
    if (drv == nullptr) return -1;
    if (idx->ix_level[level - 1] == nullptr || idx->ix_level[level] != nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->desc_dup, ECI_IDX_E_UNSUPPORTED) ||
        !idx_has(drv->desc_free, ECI_IDX_E_UNSUPPORTED))
        return -1;
    idx_free_old(idx, drv);
    void *copy = drv->desc_dup(idx->ix_level[level - 1], level);
    if (copy == nullptr) return -1;
    idx->ix_level[level] = copy;
    return 0;
}

int eci_idx_commit(eciidx_t *idx, int level)
{
    const eciidxdrv_t *drv = idx_txn_drv(idx, level);
    if (drv == nullptr) return -1;
    if (idx->ix_level[level - 1] == nullptr || idx->ix_level[level] == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->desc_free, ECI_IDX_E_UNSUPPORTED)) return -1;
    idx_free_old(idx, drv);
    bool ok;
    eciidxold_t *slot = idx_old_slot(idx, &ok);
    if (!ok) {
        idx_err(ECI_IDX_E_MEMORY);
        return -1;
    }
    if (drv->desc_commit != nullptr) {
        /* Level L-1 keeps its address: a lock-free cursor of another thread
         * reads on through it into the committed state. Level L's state may
         * still carry a cursor of this transaction. */
        drv->desc_commit(idx->ix_level[level - 1], idx->ix_level[level]);
        idx_let_go(idx, drv, idx->ix_level[level], slot, true);
    } else {
        idx_let_go(idx, drv, idx->ix_level[level - 1], slot, true);
        idx->ix_level[level - 1] = idx->ix_level[level];
    }
    idx->ix_level[level] = nullptr;
    return 0;
}

int eci_idx_rollback(eciidx_t *idx, int level)
{
    const eciidxdrv_t *drv = idx_txn_drv(idx, level);
    if (drv == nullptr) return -1;
    if (idx->ix_level[level] == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->desc_free, ECI_IDX_E_UNSUPPORTED)) return -1;
    idx_free_old(idx, drv);
    bool ok;
    /* A rollback does not fail for want of the slot. */
    eciidxold_t *slot = idx_old_slot(idx, &ok);
    idx_let_go(idx, drv, idx->ix_level[level], slot, ok);
    idx->ix_level[level] = nullptr;
    return 0;
}

int eci_idx_debug(eciidx_t *idx, int level, void *out)
{
    const eciidxdrv_t *drv = idx_txn_drv(idx, level);
    if (drv == nullptr) return -1;
    if (idx->ix_level[level - 1] == nullptr || idx->ix_level[level] != nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->debug, ECI_IDX_E_KIND)) return -1;
    drv->debug(idx->ix_level[level - 1], out);
    return 0;
}

int eci_idx_imp_cmp(void *ctx, const void *a, const void *b, ...)
{
    const eciidxsortctx_t *sc = (const eciidxsortctx_t *)ctx;
    if (sc == nullptr || sc->sc_cmp == nullptr) return 0;
    int r = sc->sc_cmp(a, b);
    /* A dump holds its keys in the order they were exported; a key that
     * the comparison would move in front is kept behind instead. */
    return r < 0 ? 1 : r;
}
