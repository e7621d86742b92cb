/*
 * cur_or.cpp - the OR cursor (kind 2): operator 108 with n keys runs one
 * equality search per key and merges them by record id.
 *
 * Every sub-cursor delivers its ids in ascending order: an equality search
 * over an index that keeps a key's ids sorted streams as it is, any other
 * is read into a sorted list at execute. A fetch then picks, among the
 * sub-cursors' current ids, the lowest (forward) or highest (backward);
 * the earlier sub-cursor wins a tie, so an id held by two sub-cursors is
 * returned once for each. The sub-cursor that gave the current record is
 * the target; the next fetch moves it first and then picks again:
 *
 *   forward, keys 3 1 2 on a unique index:  sub 0 [30]  sub 1 [10]  sub 2 [20]
 *   fetch 0 -> 10 (target 1), 20 (target 2), 30 (target 0), then 0
 *
 * When the direction turns, every other sub-cursor first moves the new way
 * until it lies beyond the current record in (id, sub-cursor) order, and
 * only then the target moves: the records come back in reverse.
 */
#include "cur_int.h"
#include "eci_mem.h"

namespace {

int did_cmp(const ecicur_t *a, const ecicur_t *b)
{
    return cur_did_cmp(a->cu_did, a->cu_didlen, b->cu_did, b->cu_didlen);
}

void or_close(ecicur_t *cur)
{
    auto &k = cur->cu_k.or_;
    for (int32_t i = 0; k.sub != nullptr && i < k.n; i++) eci_cur_close(k.sub[i]);
    eci_g_memdrv.mem_free(k.sub);
    eci_g_memdrv.mem_free(k.ended);
    eci_cur_cond_free(k.cond);
    k.sub = nullptr;
    k.ended = nullptr;
    k.cond = nullptr;
    k.n = 0;
}

/* The kind part over cond, which it takes over (freed on failure). */
int or_build(ecicur_t *cur, ecicurcond_t *cond)
{
    auto &k = cur->cu_k.or_;
    k.cond = cond;
    k.target = -1;
    k.lastdir = -1;
    const int32_t n = cond->cc_nkeys;
    k.sub = static_cast<ecicur_t **>(eci_g_memdrv.mem_malloc(sizeof(ecicur_t *) * (uint64_t)n));
    k.ended = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)n));
    if (k.sub == nullptr || k.ended == nullptr) {
        eci_g_memdrv.mem_free(k.sub);
        eci_g_memdrv.mem_free(k.ended);
        k.sub = nullptr;
        k.ended = nullptr;
        eci_cur_cond_free(cond);
        k.cond = nullptr;
        return cur_err(ECI_CUR_E_MEMORY, "no memory for OR sub-cursors.");
    }
    memset(k.ended, 0, (size_t)n);
    for (k.n = 0; k.n < n; k.n++) {
        ecicurcond_t *one = cur_cond_key(cond, k.n, ECI_CUR_OP_EQ);
        ecicur_t *s = one != nullptr ? cur_non_make(one, cur->cu_level, nullptr,
                                                    cur_lock_thread(cur), cur->cu_lockmode)
                                     : nullptr;
        if (s == nullptr) {
            or_close(cur);
            return -1;
        }
        s->cu_parent = cur;
        k.sub[k.n] = s;
    }
    return 0;
}

int or_prepare(ecicur_t *cur, eciidx_t *idx, int op, const void *const *keys, const int16_t *)
{
    ecicurcond_t *cond = eci_cur_cond_alloc(idx, op, keys);
    return cond == nullptr ? -1 : or_build(cur, cond);
}

int or_execute(ecicur_t *cur)
{
    auto &k = cur->cu_k.or_;
    const int stream = cur_eq_ascending(k.cond->cc_idx);
    for (int32_t i = 0; i < k.n; i++) {
        if (cur_intr(cur)) return cur_err(ECI_CUR_E_INTR, "cursor interrupted.");
        if (eci_cur_execute(k.sub[i]) != 0) return -1;
        if (stream) continue;
        ecicur_t *l = eci_cur_lst_cnv(k.sub[i]);
        if (l == nullptr) return -1;
        k.sub[i] = l;
        if (eci_cur_lst_sort(l) != 0) return -1;
    }
    k.target = -1;
    k.lastdir = -1;
    memset(k.ended, 0, (size_t)k.n);
    return 0;
}

int or_intr(ecicur_t *)
{
    /* The sub-cursors see the interruption through their parent link. */
    return 0;
}

/* Moves sub-cursor s the way dir until it lies beyond the target's
 * record, or runs out. */
int pass_target(ecicur_t *cur, int32_t s, int dir)
{
    auto &k = cur->cu_k.or_;
    const int32_t t = k.target;
    for (;;) {
        if (k.sub[s]->cu_did != nullptr) {
            const int c = did_cmp(k.sub[s], k.sub[t]);
            const bool beyond = dir == ECI_CUR_NEXT ? (c > 0 || (c == 0 && s > t))
                                                    : (c < 0 || (c == 0 && s < t));
            if (beyond) return 0;
        }
        const int r = eci_cur_fetch(k.sub[s], dir);
        if (r < 0) return -1;
        if (r == 0) {
            k.ended[s] = 1;
            return 0;
        }
    }
}

int move(ecicur_t *cur, int32_t s, int dir)
{
    auto &k = cur->cu_k.or_;
    const int r = eci_cur_fetch(k.sub[s], dir);
    if (r == 0) k.ended[s] = 1;
    return r < 0 ? -1 : 0;
}

int or_fetch(ecicur_t *cur, int dir)
{
    auto &k = cur->cu_k.or_;
    cur->cu_did = nullptr;
    if (dir == ECI_CUR_BEFORE_FIRST || dir == ECI_CUR_AFTER_LAST) {
        for (int32_t i = 0; i < k.n; i++)
            if (eci_cur_fetch(k.sub[i], dir) < 0) return -1;
        memset(k.ended, 0, (size_t)k.n);
        k.target = -1;
        k.lastdir = -1;
        return 1;
    }
    if (dir != k.lastdir) {
        /* What ran out the other way may have records this way. */
        memset(k.ended, 0, (size_t)k.n);
        for (int32_t s = 0; k.target >= 0 && s < k.n; s++)
            if (s != k.target && pass_target(cur, s, dir) != 0) return -1;
    }
    if (k.target >= 0 && move(cur, k.target, dir) != 0) return -1;
    k.lastdir = dir;
    int32_t best = -1;
    for (int32_t s = 0; s < k.n; s++) {
        if (k.sub[s]->cu_did == nullptr && !k.ended[s] && move(cur, s, dir) != 0) return -1;
        if (k.sub[s]->cu_did == nullptr) continue;
        if (best < 0) {
            best = s;
            continue;
        }
        const int c = did_cmp(k.sub[s], k.sub[best]);
        if (dir == ECI_CUR_NEXT ? c < 0 : c > 0) best = s;
    }
    k.target = best;
    if (best < 0) return 0;
    cur->cu_did = k.sub[best]->cu_did;
    cur->cu_didlen = k.sub[best]->cu_didlen;
    return 1;
}

int or_get_key(ecicur_t *, void *, int32_t)
{
    return cur_err(ECI_CUR_E_UNSUPPORTED, "an OR cursor has no single key.");
}

ecicur_t *or_copy(ecicur_t *cur)
{
    ecicurcond_t *cond = cur_cond_dup(cur->cu_k.or_.cond);
    if (cond == nullptr) return nullptr;
    ecicur_t *c = cur_alloc(ECI_CUR_OR, cur->cu_stm, cur->cu_ridw, cur->cu_level,
                            cur_lock_thread(cur), cur->cu_lockmode);
    if (c == nullptr) {
        eci_cur_cond_free(cond);
        return nullptr;
    }
    if (or_build(c, cond) != 0) {
        cur_free_record(c);
        return nullptr;
    }
    return c;
}

}  // namespace

extern "C" const ecicurdrv_t eci_g_cur_or_fn = {
    /* prepare: condition, one equality index cursor per key */
    .prepare = or_prepare,
    /* execute: every sub-cursor, unsorted ones read into sorted lists */
    .execute = or_execute,
    /* intr: through the sub-cursors' parent link */
    .intr = or_intr,
    /* close: every sub-cursor and the condition */
    .close = or_close,
    /* fetch: the lowest (forward) or highest (backward) current id */
    .fetch = or_fetch,
    /* get_key: 180003 */
    .get_key = or_get_key,
    /* copy: a new OR cursor over the same keys, unexecuted */
    .copy = or_copy,
};
