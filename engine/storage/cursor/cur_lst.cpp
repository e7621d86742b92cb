/*
 * cur_lst.cpp - list indexes (in-memory lists of record ids headed like an
 * index handle) and the list cursor (kind 0) that walks one.
 *
 * A list index's descriptor carries the kind word (105 inner, 106 user)
 * and the record id width; its level-0 slot holds the ecirlst_t. A user
 * list belongs to the caller; an inner list wraps a list a cursor produced
 * and belongs to the list cursor over it.
 *
 * The list cursor's position runs from -1 (before the first entry) to the
 * count (past the last); only positions inside the list are records.
 */
#include "cur_int.h"
#include "eci_mem.h"

namespace {

eciidx_t *ls_new(ecistm_t *stm, ecirlst_t *list, int width, int kind)
{
    eciidx_t *ls = static_cast<eciidx_t *>(eci_g_memdrv.mem_malloc(sizeof(eciidx_t)));
    if (ls == nullptr) {
        cur_err(ECI_CUR_E_MEMORY, "no memory for a list index.");
        return nullptr;
    }
    memset(ls, 0, sizeof *ls);
    ls->ix_desc.id_kind = (uint16_t)kind;
    ls->ix_desc.id_ridsize = (uint16_t)width;
    ls->ix_level[0] = list;
    ls->ix_stm = stm;
    return ls;
}

ecirlst_t *list_of(const ecicur_t *cur) { return eci_ls_list(cur->cu_k.lst.list); }

int lst_prepare(ecicur_t *cur, eciidx_t *idx, int, const void *const *, const int16_t *)
{
    cur->cu_k.lst.list = idx;
    cur->cu_k.lst.pos = -1;
    cur->cu_owned = idx->ix_desc.id_kind != ECI_LS_USER;
    return 0;
}

int lst_execute(ecicur_t *) { return 0; }
int lst_intr(ecicur_t *) { return 0; }

void lst_close(ecicur_t *cur)
{
    if (cur->cu_owned) eci_ls_drop(cur->cu_k.lst.list);
    cur->cu_k.lst.list = nullptr;
}

int lst_fetch(ecicur_t *cur, int direction)
{
    const ecirlst_t *l = list_of(cur);
    int32_t &pos = cur->cu_k.lst.pos;
    const int32_t n = l != nullptr ? l->count : 0;
    cur->cu_did = nullptr;
    cur->cu_didlen = 0;
    switch (direction) {
    case ECI_CUR_BEFORE_FIRST: pos = -1; return 1;
    case ECI_CUR_AFTER_LAST: pos = n; return 1;
    /* A user list may have shrunk under its cursor: the position is kept
     * within -1 and the count. */
    case ECI_CUR_NEXT: pos = pos + 1 < n ? pos + 1 : n; break;
    default: {
        const int32_t from = pos < n ? pos : n;
        pos = from > -1 ? from - 1 : -1;
        break;
    }
    }
    if (pos < 0 || pos >= n) return 0;
    cur->cu_did = l->ids + (int64_t)pos * l->id_width;
    cur->cu_didlen = l->id_width;
    return 1;
}

int lst_get_key(ecicur_t *, void *, int32_t)
{
    return cur_err(ECI_CUR_E_UNSUPPORTED, "a list cursor has no keys.");
}

ecicur_t *lst_copy(ecicur_t *cur)
{
    const ecirlst_t *l = list_of(cur);
    ecirlst_t *copy = l != nullptr ? eci_rlst_copy(l) : nullptr;
    if (copy == nullptr) {
        cur_err(ECI_CUR_E_MEMORY, "no memory for a list copy.");
        return nullptr;
    }
    eciidx_t *inner = eci_ls_create_inner(cur->cu_stm, copy, cur->cu_ridw);
    if (inner == nullptr) {
        eci_rlst_free(copy);
        return nullptr;
    }
    ecicur_t *c = cur_lst_make(inner, 1, cur);
    if (c == nullptr) eci_ls_drop(inner);
    return c;
}

/* The list of a user list index that may be changed. */
ecirlst_t *user_list(eciidx_t *ls, const void *rid)
{
    if (ls == nullptr || rid == nullptr || eci_ls_list(ls) == nullptr) {
        cur_err(ECI_CUR_E_ARG, "list or record id missing.");
        return nullptr;
    }
    if (ls->ix_desc.id_kind != ECI_LS_USER) {
        cur_err(ECI_CUR_E_UNSUPPORTED, "an inner list cannot be changed.");
        return nullptr;
    }
    return eci_ls_list(ls);
}

}  // namespace

ecicur_t *cur_lst_make(eciidx_t *list, int owned, const ecicur_t *like)
{
    ecicur_t *c = cur_alloc(ECI_CUR_LST, list->ix_stm, list->ix_desc.id_ridsize, like->cu_level,
                            cur_lock_thread(like), like->cu_lockmode);
    if (c == nullptr) return nullptr;
    c->cu_k.lst.list = list;
    c->cu_k.lst.pos = -1;
    c->cu_owned = owned;
    return c;
}

extern "C" eciidx_t *eci_ls_create_user(ecistm_t *stm, void *buffer, int width, int capacity,
                                        int grow, int sorted)
{
    if (!cur_listable(width)) {
        cur_err(ECI_CUR_E_ARG, "record id width not 1, 2, 4 or 8.");
        return nullptr;
    }
    ecirlst_t *l = eci_rlst_alloc(buffer, width, 0, capacity, grow, sorted ? ECI_RLST_SORTED : 0,
                                  nullptr, nullptr, nullptr, nullptr);
    if (l == nullptr) return nullptr;
    eciidx_t *ls = ls_new(stm, l, width, ECI_LS_USER);
    if (ls == nullptr) eci_rlst_free(l);
    return ls;
}

extern "C" eciidx_t *eci_ls_create_inner(ecistm_t *stm, ecirlst_t *list, int width)
{
    if (list == nullptr) {
        cur_err(ECI_CUR_E_ARG, "inner list without a list.");
        return nullptr;
    }
    return ls_new(stm, list, width, ECI_LS_INNER);
}

extern "C" int eci_ls_insert(eciidx_t *ls, const void *rid)
{
    ecirlst_t *l = user_list(ls, rid);
    return l == nullptr ? -1 : eci_rlst_insert(l, rid);
}

extern "C" int eci_ls_delete(eciidx_t *ls, const void *rid)
{
    ecirlst_t *l = user_list(ls, rid);
    return l == nullptr ? -1 : eci_rlst_delete(l, rid);
}

extern "C" void eci_ls_drop(eciidx_t *ls)
{
    if (ls == nullptr) return;
    eci_rlst_free(eci_ls_list(ls));
    eci_g_memdrv.mem_free(ls);
}

extern "C" ecirlst_t *eci_ls_list(const eciidx_t *ls)
{
    return ls != nullptr ? static_cast<ecirlst_t *>(ls->ix_level[0]) : nullptr;
}

extern "C" const ecicurdrv_t eci_g_cur_lst_fn = {
    /* prepare: the list index, before the first entry, owned unless a user list */
    .prepare = lst_prepare,
    /* execute: nothing to search */
    .execute = lst_execute,
    /* intr: nothing running */
    .intr = lst_intr,
    /* close: drops an owned list */
    .close = lst_close,
    /* fetch: steps the position; 2 and 3 to either end */
    .fetch = lst_fetch,
    /* get_key: 180003 */
    .get_key = lst_get_key,
    /* copy: an inner list with a copy of the list, owned by the copy */
    .copy = lst_copy,
};
