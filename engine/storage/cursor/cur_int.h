/*
 * cur_int.h - what the cursor modules share: the error reporter, the
 * atomic state flags, a fresh cursor record, the interrupt look along the
 * parent chain, lock hand-over between a cursor and its replacement, and
 * the record id order of merges.
 */
#ifndef CORVANTA_STORAGE_CUR_INT_H
#define CORVANTA_STORAGE_CUR_INT_H

#include <string.h>

#include "eci_cur.h"
#include "eci_error.h"
#include "eci_rid.h"

static inline int cur_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "[CUR] %s", nullptr, 0, msg);
    return -1;
}

static inline uint16_t cur_state(const ecicur_t *cur)
{
    return __atomic_load_n(&cur->cu_state, __ATOMIC_ACQUIRE);
}
static inline void cur_state_set(ecicur_t *cur, uint16_t flags)
{
    __atomic_fetch_or(&cur->cu_state, flags, __ATOMIC_ACQ_REL);
}
static inline void cur_state_clear(ecicur_t *cur, uint16_t flags)
{
    __atomic_fetch_and(&cur->cu_state, (uint16_t)~flags, __ATOMIC_ACQ_REL);
}
static inline int cur_kind(const ecicur_t *cur)
{
    return __atomic_load_n(&cur->cu_kind, __ATOMIC_ACQUIRE);
}
static inline void cur_set_kind(ecicur_t *cur, int kind)
{
    __atomic_store_n(&cur->cu_kind, kind, __ATOMIC_RELEASE);
}

/* 1 when cur or a cursor above it is interrupted. */
static inline int cur_intr(const ecicur_t *cur)
{
    for (const ecicur_t *c = cur; c != nullptr; c = c->cu_parent)
        if (cur_state(c) & ECI_CUR_S_INTR) return 1;
    return 0;
}

/* The interrupt word of the top of cur's parent chain: a sort of cur's
 * list watches it, since every interruption starts at the top and the
 * top outlives the cursors below it. */
static inline int32_t *cur_intr_word(ecicur_t *cur)
{
    while (cur->cu_parent != nullptr) cur = cur->cu_parent;
    return &cur->cu_intr;
}

/* A zeroed record of kind with the common fields, no current record, no
 * lock of its own; null after recording error 1. */
ecicur_t *cur_alloc(int kind, ecistm_t *stm, int32_t ridw, int32_t level, int32_t lockthr,
                    int32_t lockmode);
/* Frees the record alone (its kind part must be gone or handed on). */
void cur_free_record(ecicur_t *cur);
/* 0 when cur may be used; -1 with 180001 for none, 145106 when it or a
 * cursor above it is interrupted. Inline: every fetch and read asks. */
static inline int cur_usable(const ecicur_t *cur)
{
    if (cur == nullptr) return cur_err(ECI_CUR_E_ARG, "cursor missing.");
    if (cur_intr(cur)) return cur_err(ECI_CUR_E_INTR, "cursor interrupted.");
    return 0;
}

/* The thread whose storage lock cur's search runs under: its own, else
 * the caller's; -1 when none. Cursors made on cur's behalf pass it on as
 * their caller's lock, so that they take no lock of their own. */
static inline int32_t cur_lock_thread(const ecicur_t *cur)
{
    return cur->cu_olock >= 0 ? cur->cu_olock : cur->cu_clock;
}

/* Hands the storage lock from over to to, which replaces it. The lock is
 * the thread's, not the cursor's: when to already holds the same
 * thread's lock, from just forgets it, so that closing from does not
 * release what to still relies on. */
static inline void cur_lock_move(ecicur_t *to, ecicur_t *from)
{
    if (from->cu_olock < 0) return;
    if (to->cu_olock < 0) {
        to->cu_olock = from->cu_olock;
        from->cu_olock = -1;
    } else if (to->cu_olock == from->cu_olock) {
        from->cu_olock = -1;
    }
}

/* Record ids as lists and merges order them: unsigned integers of their
 * width when both are 1, 2, 4 or 8 bytes wide, else bytes, the shorter id
 * first on a common prefix. */
static inline int cur_did_cmp(const void *a, int32_t alen, const void *b, int32_t blen)
{
    if (alen == blen && (alen == 1 || alen == 2 || alen == 4 || alen == 8))
        return eci_rid_cmp(a, b, alen);
    const int32_t n = alen < blen ? alen : blen;
    const int c = memcmp(a, b, (size_t)n);
    if (c != 0) return c < 0 ? -1 : 1;
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

/* 1 when width can be gathered in a record-id list. */
static inline int cur_listable(int32_t width)
{
    return width == 1 || width == 2 || width == 4 || width == 8;
}

/* 1 when an equality search over idx delivers its record ids in
 * ascending order, so that it may be merged as a stream: one id per key,
 * or groups kept by the chunked store's rules, whose slots and overflow
 * lists are sorted. The ordered store keeps ids in the order they came,
 * and record ids of a type other than 0 do not order as lists do. */
int cur_eq_ascending(const eciidx_t *idx);

/* An index cursor over a condition it takes over (freed on failure),
 * with the common fields given. */
ecicur_t *cur_non_make(ecicurcond_t *cond, int level, const int16_t *opts, int32_t lockthr,
                       int32_t lockmode);
/* A list cursor over list, owned when owned is 1, with the level and lock
 * mode of like and no lock of its own. */
ecicur_t *cur_lst_make(eciidx_t *list, int owned, const ecicur_t *like);
/* A copy of cond without converting its keys again; null with error 1. */
ecicurcond_t *cur_cond_dup(const ecicurcond_t *cond);
/* A condition of op on key i of cond alone, not converted again. */
ecicurcond_t *cur_cond_key(const ecicurcond_t *cond, int i, int op);

/* The fetch of the index cursor (its table's slot), called by
 * eci_cur_fetch without the table for the most common kind. */
int cur_non_fetch(ecicur_t *cur, int direction);
/* Moves an index cursor over a B-tree or multi-value index onto the
 * first record from key on in direction (eci_cur_seek). */
int cur_non_seek(ecicur_t *cur, const void *key, int direction);

/* The index handle an index cursor searches, null for other kinds. */
static inline eciidx_t *cur_non_index(const ecicur_t *cur)
{
    return cur_kind(cur) == ECI_CUR_NON ? cur->cu_k.non.cond->cc_idx : nullptr;
}

/* 1 when idx is a list index. */
static inline int cur_is_list_index(const eciidx_t *idx)
{
    return idx->ix_desc.id_kind == ECI_LS_INNER || idx->ix_desc.id_kind == ECI_LS_USER;
}

#endif /* CORVANTA_STORAGE_CUR_INT_H */
