/*
 * idx_int.h - what the index driver layer's modules share: finding a
 * handle's table of operations, checking a level and its state, and the
 * error reporter.
 */
#ifndef CORVANTA_STORAGE_IDX_INT_H
#define CORVANTA_STORAGE_IDX_INT_H

#include "eci_error.h"
#include "eci_idx.h"

static inline void idx_err(int code)
{
    eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0);
}

/* The table of kind, or null after recording 45018 (kind out of range,
 * compared unsigned) or 145117 (no table). */
static inline const eciidxdrv_t *idx_drv_of(uint32_t kind)
{
    if (kind >= ECIIDX_KIND_COUNT) {
        idx_err(ECI_IDX_E_KIND);
        return nullptr;
    }
    const eciidxdrv_t *drv = eci_g_idx_fn[kind];
    if (drv == nullptr) idx_err(ECI_IDX_E_NOTABLE);
    return drv;
}

/* The state of level (0 to 3) of idx together with its table; null after
 * recording 45001 for a null handle, a level outside 0 to 3 or a level
 * without state. */
static inline void *idx_state(eciidx_t *idx, int level, const eciidxdrv_t **drv)
{
    if (idx == nullptr || level < 0 || level >= ECIIDX_LEVELS || idx->ix_level[level] == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return nullptr;
    }
    *drv = idx_drv_of(idx->ix_desc.id_kind);
    return *drv == nullptr ? nullptr : idx->ix_level[level];
}

/* Maps a missing slot to an error instead of a call through null. */
template <typename Slot>
static inline bool idx_has(Slot slot, int code)
{
    if (slot == nullptr) idx_err(code);
    return slot != nullptr;
}

/* Frees a handle outright: the end of eci_idx_close once no cursor of it is
 * open. */
void eci_idx_free(eciidx_t *idx);

#endif /* CORVANTA_STORAGE_IDX_INT_H */
