/*
 * cur_conv.cpp - the list conversions of the AND and OR cursors: reading a
 * cursor into a record-id list (optionally with each id's earlier
 * position as its sub value), sorting a list cursor's list, and merging
 * two list cursors into one.
 *
 * A conversion that fails leaves its inputs open and unchanged as far as
 * their owner is concerned; one that succeeds closes the inputs it
 * replaces. The replacement takes over the input's parent link and the
 * storage lock the input held, so that no search runs unlocked between
 * the two.
 */
#include "cur_int.h"
#include "eci_mem.h"

namespace {

constexpr int kPosWidth = 4; /* sub value: the earlier position */

ecirlst_t *list_of(const ecicur_t *cur) { return eci_ls_list(cur->cu_k.lst.list); }

/* Appends id with its position, growing by the list's size so far:
 * gathering a search of unknown length stays linear. */
int append(ecirlst_t *l, const void *id, uint32_t pos)
{
    uint8_t rid[16];
    memcpy(rid, id, (size_t)l->id_width);
    if (l->sub_width > 0) memcpy(rid + l->id_width, &pos, kPosWidth);
    if (l->count >= l->capacity && l->grow < l->capacity) l->grow = l->capacity;
    return eci_rlst_insert(l, rid);
}

ecirlst_t *new_list(int width, int withpos, int capacity)
{
    return eci_rlst_alloc(nullptr, width, withpos ? kPosWidth : 0, capacity, 0, 0, nullptr,
                          nullptr, nullptr, nullptr);
}

/* The list index over l made the cursor's own, dropping the one it
 * owned before; l is freed on failure. */
int own_list(ecicur_t *cur, ecirlst_t *l)
{
    eciidx_t *inner = eci_ls_create_inner(cur->cu_stm, l, cur->cu_ridw);
    if (inner == nullptr) {
        eci_rlst_free(l);
        return -1;
    }
    if (cur->cu_owned) eci_ls_drop(cur->cu_k.lst.list);
    cur->cu_k.lst.list = inner;
    cur->cu_owned = 1;
    return 0;
}

/* A list cursor's list in place: copied when not owned, rebuilt with
 * positions when withpos is set. */
ecicur_t *convert_list(ecicur_t *cur, int withpos)
{
    const ecirlst_t *l = list_of(cur);
    if (!withpos && cur->cu_owned && l != nullptr) return cur;
    const int32_t n = l != nullptr ? l->count : 0;
    ecirlst_t *nl;
    if (!withpos && n > 0) {
        nl = eci_rlst_copy(l);
        if (nl == nullptr) cur_err(ECI_CUR_E_MEMORY, "no memory for a list copy.");
    } else {
        nl = new_list(cur->cu_ridw, withpos, n > 0 ? n : 1);
        for (int32_t i = 0; nl != nullptr && i < n; i++) {
            if (append(nl, l->ids + (int64_t)i * l->id_width, (uint32_t)i) != 0) {
                eci_rlst_free(nl);
                nl = nullptr;
            }
        }
    }
    if (nl == nullptr || own_list(cur, nl) != 0) return nullptr;
    return cur;
}

/* The list cursor that replaces cur over the list l. */
ecicur_t *replace(ecicur_t *cur, ecirlst_t *l, ecicur_t *also)
{
    eciidx_t *inner = eci_ls_create_inner(cur->cu_stm, l, cur->cu_ridw);
    if (inner == nullptr) {
        eci_rlst_free(l);
        return nullptr;
    }
    ecicur_t *lc = cur_lst_make(inner, 1, cur);
    if (lc == nullptr) {
        eci_ls_drop(inner);
        return nullptr;
    }
    lc->cu_parent = cur->cu_parent;
    cur_state_set(lc, ECI_CUR_S_STARTED | ECI_CUR_S_EXECUTED);
    cur_lock_move(lc, cur);
    eci_cur_close(cur);
    if (also != nullptr) {
        cur_lock_move(lc, also);
        eci_cur_close(also);
    }
    return lc;
}

/* Any other cursor read from its first record to its end. */
ecicur_t *convert_read(ecicur_t *cur, int withpos)
{
    const int32_t w = cur->cu_ridw;
    if (!cur_listable(w)) {
        cur_err(ECI_CUR_E_UNSUPPORTED, "record ids of this width cannot be listed.");
        return nullptr;
    }
    ecirlst_t *nl = new_list(w, withpos, -1);
    if (nl == nullptr) return nullptr;
    int r = eci_cur_fetch(cur, ECI_CUR_BEFORE_FIRST) < 0 ? -1 : 1;
    for (uint32_t pos = 0; r == 1; pos++) {
        r = eci_cur_fetch(cur, ECI_CUR_NEXT);
        if (r != 1) break;
        if (cur->cu_didlen != w) {
            r = cur_err(ECI_CUR_E_WIDTH, "record id of another width than the cursor's.");
            break;
        }
        if (append(nl, cur->cu_did, pos) != 0) r = -1;
    }
    if (r < 0) {
        eci_rlst_free(nl);
        return nullptr;
    }
    return replace(cur, nl, nullptr);
}

ecicur_t *convert(ecicur_t *cur, int withpos)
{
    if (cur_usable(cur) != 0) return nullptr;
    return cur_kind(cur) == ECI_CUR_LST ? convert_list(cur, withpos) : convert_read(cur, withpos);
}

/* 1 when the two id-sorted lists hold a common id. */
int lists_meet(const ecirlst_t *a, const ecirlst_t *b)
{
    uint8_t x[16], y[16];
    int32_t i = 0, k = 0;
    while (i < a->count && k < b->count) {
        const int c = eci_rid_cmp(eci_rlst_get_id(a, i, x), eci_rlst_get_id(b, k, y), a->id_width);
        if (c == 0) return 1;
        if (c < 0)
            i++;
        else
            k++;
    }
    return 0;
}

}  // namespace

extern "C" ecicur_t *eci_cur_lst_cnv(ecicur_t *cur) { return convert(cur, 0); }

extern "C" ecicur_t *eci_cur_lst_sort_cnv(ecicur_t *cur) { return convert(cur, 1); }

extern "C" int eci_cur_lst_sort(ecicur_t *cur)
{
    if (cur_usable(cur) != 0) return -1;
    if (cur_kind(cur) != ECI_CUR_LST) return cur_err(ECI_CUR_E_UNSUPPORTED, "not a list cursor.");
    if (!cur->cu_owned && convert_list(cur, 0) == nullptr) return -1;
    ecirlst_t *l = list_of(cur);
    l->intr = cur_intr_word(cur);
    const int r = eci_rlst_sort(l);
    l->intr = nullptr;
    if (r == 0) return 0;
    return cur_intr(cur) ? cur_err(ECI_CUR_E_INTR, "cursor interrupted.") : -1;
}

extern "C" ecicur_t *eci_cur_lst_merge(ecicur_t *left, ecicur_t *right, int mode)
{
    if (cur_usable(left) != 0 || cur_usable(right) != 0) return nullptr;
    if (cur_kind(left) != ECI_CUR_LST || cur_kind(right) != ECI_CUR_LST) {
        cur_err(ECI_CUR_E_UNSUPPORTED, "merge of cursors that are not lists.");
        return nullptr;
    }
    ecirlst_t *a = list_of(left), *b = list_of(right);
    ecirlst_t *res = nullptr;
    if (a != nullptr && b != nullptr && a->count > 0 && b->count > 0) {
        if (mode == ECI_CUR_AND_LEFT || mode == ECI_CUR_AND_RIGHT) {
            /* The ordered intersection sorts its inputs in place. */
            if ((!left->cu_owned && convert_list(left, 0) == nullptr) ||
                (!right->cu_owned && convert_list(right, 0) == nullptr))
                return nullptr;
            a = list_of(left);
            b = list_of(right);
            a->intr = b->intr = cur_intr_word(left);
            res = mode == ECI_CUR_AND_LEFT ? eci_rlst_and_order(a, b) : eci_rlst_and_order(b, a);
            a->intr = b->intr = nullptr;
        } else {
            if (eci_cur_lst_sort(left) != 0 || eci_cur_lst_sort(right) != 0) return nullptr;
            a = list_of(left);
            b = list_of(right);
            res = eci_rlst_and_both(a, b);
        }
        /* Null stands for "nothing in common", an interrupted sort and a
         * failure: the inputs are sorted unless interrupted, so one walk
         * tells the others apart. */
        if (res == nullptr && (cur_intr(left) || cur_intr(right))) {
            cur_err(ECI_CUR_E_INTR, "cursor interrupted.");
            return nullptr;
        }
        if (res == nullptr && lists_meet(a, b)) {
            cur_err(ECI_CUR_E_MEMORY, "no memory for the intersection.");
            return nullptr;
        }
    }
    if (res == nullptr && (res = new_list(left->cu_ridw, 0, 1)) == nullptr) return nullptr;
    return replace(left, res, right);
}
