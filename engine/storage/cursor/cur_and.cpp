/*
 * cur_and.cpp - the AND cursor (kind 3): the records two cursors have in
 * common, in record id order (mode 1) or in the order one side delivered
 * them (modes 2 and 3).
 *
 * Execute decides how the two sides are combined:
 *
 *   either side an empty list   -> that list is the result, the other closed
 *   mode 2 / 3                  -> both read into lists, intersected in the
 *                                  left's / right's order: a list result
 *   mode 1, both lists          -> intersected by id: a list result
 *   mode 1, a side streams      -> both stay; fetches merge them as streams
 *
 * A side streams when it delivers ascending ids without being gathered
 * first: an OR cursor, a streaming AND cursor, an equality index cursor over
 * an index that keeps a key's ids sorted, or a sorted list. Any other side
 * is read into a list and sorted. A list result replaces the AND cursor's
 * kind part: from then on the cursor is a list cursor.
 *
 * A streaming fetch moves both sides one step, then keeps moving whichever
 * side is behind in the direction of travel until both show the same id
 * (the record) or a side runs out (0). Every fetch starts by moving both
 * sides, so after an end the other direction resumes from the last record.
 */
#include "cur_int.h"

namespace {

int is_streaming(const ecicur_t *side)
{
    switch (cur_kind(side)) {
    case ECI_CUR_LST:
    case ECI_CUR_OR:
    case ECI_CUR_AND: return 1;
    case ECI_CUR_NON:
        return side->cu_k.non.cond->cc_op == ECI_CUR_OP_EQ &&
               cur_eq_ascending(side->cu_k.non.cond->cc_idx);
    default: return 0;
    }
}

int is_empty_list(const ecicur_t *side)
{
    if (cur_kind(side) != ECI_CUR_LST) return 0;
    const ecirlst_t *l = eci_ls_list(side->cu_k.lst.list);
    return l == nullptr || l->count == 0;
}

/* The AND cursor takes over list cursor lst as its own kind part; other
 * (or null) is closed. */
void become(ecicur_t *cur, ecicur_t *lst, ecicur_t *other)
{
    eci_cur_close(other);
    cur_lock_move(cur, lst);
    eciidx_t *list = lst->cu_k.lst.list;
    cur->cu_owned = lst->cu_owned;
    cur->cu_ridw = lst->cu_ridw;
    cur->cu_did = nullptr;
    cur->cu_k.lst.list = list;
    cur->cu_k.lst.pos = -1;
    cur_set_kind(cur, ECI_CUR_LST);
    lst->cu_k.lst.list = nullptr;
    lst->cu_owned = 0;
    eci_cur_close(lst);
}

/* Side *side read into a list (sorted unless withpos), replacing it. */
int to_list(ecicur_t **side, int withpos)
{
    ecicur_t *l = withpos ? eci_cur_lst_sort_cnv(*side) : eci_cur_lst_cnv(*side);
    if (l == nullptr) return -1;
    *side = l;
    return withpos ? 0 : eci_cur_lst_sort(l);
}

int and_execute(ecicur_t *cur)
{
    auto &k = cur->cu_k.and_;
    if (cur_kind(k.left) == ECI_CUR_AND && eci_cur_execute(k.left) != 0) return -1;
    if (cur_kind(k.right) == ECI_CUR_AND && eci_cur_execute(k.right) != 0) return -1;
    if (is_empty_list(k.left)) {
        become(cur, k.left, k.right);
        return 0;
    }
    if (is_empty_list(k.right)) {
        become(cur, k.right, k.left);
        return 0;
    }
    if (eci_cur_execute(k.left) != 0 || eci_cur_execute(k.right) != 0) return -1;
    if (eci_cur_fetch(k.left, ECI_CUR_BEFORE_FIRST) < 0 ||
        eci_cur_fetch(k.right, ECI_CUR_BEFORE_FIRST) < 0)
        return -1;
    if (k.mode == ECI_CUR_AND_LEFT || k.mode == ECI_CUR_AND_RIGHT) {
        const int left_order = k.mode == ECI_CUR_AND_LEFT;
        if (to_list(&k.left, left_order) != 0 || to_list(&k.right, !left_order) != 0) return -1;
    } else {
        ecicur_t **sides[] = {&k.left, &k.right};
        for (ecicur_t **side : sides) {
            if (!is_streaming(*side)) {
                if (to_list(side, 0) != 0) return -1;
            } else if (cur_kind(*side) == ECI_CUR_LST && eci_cur_lst_sort(*side) != 0) {
                return -1;
            }
        }
        if (cur_kind(k.left) != ECI_CUR_LST || cur_kind(k.right) != ECI_CUR_LST) {
            k.streaming = 1;
            k.lastdir = -1;
            k.endeddir = -1;
            return 0;
        }
    }
    ecicur_t *res = eci_cur_lst_merge(k.left, k.right, k.mode);
    if (res == nullptr) return -1;
    /* The merge closed both sides. */
    become(cur, res, nullptr);
    return 0;
}

int and_intr(ecicur_t *)
{
    /* Both sides see the interruption through their parent link. */
    return 0;
}

void and_close(ecicur_t *cur)
{
    eci_cur_close(cur->cu_k.and_.left);
    eci_cur_close(cur->cu_k.and_.right);
    cur->cu_k.and_.left = cur->cu_k.and_.right = nullptr;
}

int and_fetch(ecicur_t *cur, int dir)
{
    auto &k = cur->cu_k.and_;
    cur->cu_did = nullptr;
    if (!k.streaming) return cur_err(ECI_CUR_E_UNSUPPORTED, "AND cursor fetched before execute.");
    if (dir == ECI_CUR_BEFORE_FIRST || dir == ECI_CUR_AFTER_LAST) {
        if (eci_cur_fetch(k.left, dir) < 0 || eci_cur_fetch(k.right, dir) < 0) return -1;
        k.lastdir = -1;
        k.endeddir = -1;
        return 1;
    }
    if (k.endeddir == dir) return 0;
    k.endeddir = -1;
    k.lastdir = dir;
    int rl = eci_cur_fetch(k.left, dir);
    int rr = eci_cur_fetch(k.right, dir);
    for (;;) {
        if (rl < 0 || rr < 0) return -1;
        if (rl == 0 || rr == 0) {
            k.endeddir = dir;
            return 0;
        }
        const int c = cur_did_cmp(k.left->cu_did, k.left->cu_didlen, k.right->cu_did,
                                  k.right->cu_didlen);
        if (c == 0) {
            cur->cu_did = k.left->cu_did;
            cur->cu_didlen = k.left->cu_didlen;
            return 1;
        }
        if (dir == ECI_CUR_NEXT ? c < 0 : c > 0)
            rl = eci_cur_fetch(k.left, dir);
        else
            rr = eci_cur_fetch(k.right, dir);
    }
}

int and_get_key(ecicur_t *, void *, int32_t)
{
    return cur_err(ECI_CUR_E_UNSUPPORTED, "an AND cursor has no single key.");
}

ecicur_t *and_copy(ecicur_t *cur)
{
    const ecicurdrv_t *ld = eci_g_cur_fn[cur_kind(cur->cu_k.and_.left)];
    const ecicurdrv_t *rd = eci_g_cur_fn[cur_kind(cur->cu_k.and_.right)];
    if (ld->copy == nullptr || rd->copy == nullptr) {
        cur_err(ECI_CUR_E_UNSUPPORTED, "a side of this AND cursor cannot be copied.");
        return nullptr;
    }
    ecicur_t *l = ld->copy(cur->cu_k.and_.left);
    ecicur_t *r = l != nullptr ? rd->copy(cur->cu_k.and_.right) : nullptr;
    ecicur_t *c = r != nullptr ? eci_cur_and_prepare(l, r, cur->cu_k.and_.mode) : nullptr;
    if (c == nullptr) {
        eci_cur_close(l);
        eci_cur_close(r);
    }
    return c;
}

}  // namespace

extern "C" ecicur_t *eci_cur_and_prepare(ecicur_t *left, ecicur_t *right, int mode)
{
    if (left == nullptr || right == nullptr || left == right) {
        cur_err(ECI_CUR_E_ARG, "AND cursor needs two cursors.");
        return nullptr;
    }
    const ecicur_t *sides[] = {left, right};
    for (const ecicur_t *side : sides) {
        const eciidx_t *idx = cur_non_index(side);
        if (idx != nullptr && idx->ix_desc.id_kind == ECIIDX_KIND_MT) {
            cur_err(ECI_CUR_E_UNSUPPORTED, "AND over a multi-value index.");
            return nullptr;
        }
    }
    if (left->cu_ridw != right->cu_ridw) {
        cur_err(ECI_CUR_E_WIDTH, "AND of cursors with different record id widths.");
        return nullptr;
    }
    ecicur_t *c = cur_alloc(ECI_CUR_AND, left->cu_stm, left->cu_ridw, left->cu_level,
                            cur_lock_thread(left), left->cu_lockmode);
    if (c == nullptr) return nullptr;
    auto &k = c->cu_k.and_;
    k.left = left;
    k.right = right;
    k.mode = mode == ECI_CUR_AND_LEFT || mode == ECI_CUR_AND_RIGHT ? mode : ECI_CUR_AND_ID;
    k.lastdir = -1;
    k.endeddir = -1;
    left->cu_parent = c;
    right->cu_parent = c;
    return c;
}

extern "C" ecicur_t *eci_cur_prepare_and(ecicur_t *left, ecicur_t *right, int mode)
{
    if (left == nullptr) return right;
    if (right == nullptr) return left;
    return eci_cur_and_prepare(left, right, mode);
}

extern "C" const ecicurdrv_t eci_g_cur_and_fn = {
    /* prepare: none; eci_cur_and_prepare builds the cursor */
    .prepare = nullptr,
    /* execute: nested sides first, then lists merged or both kept streaming */
    .execute = and_execute,
    /* intr: through the sides' parent link */
    .intr = and_intr,
    /* close: both sides */
    .close = and_close,
    /* fetch: both sides merged as streams */
    .fetch = and_fetch,
    /* get_key: 180003 */
    .get_key = and_get_key,
    /* copy: an AND cursor of copies of both sides */
    .copy = and_copy,
};
