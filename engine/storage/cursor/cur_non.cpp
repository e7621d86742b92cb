/*
 * cur_non.cpp - the index cursor (kind 1): drives an index kind's own
 * cursor through the index driver layer and hands out every (key, record
 * id) pair of its search, one record id at a time.
 *
 * The kind's cursor walks keys (cur_fetch) and, within the current key,
 * record ids (cur_getdid). This cursor keeps a positioned flag while a key
 * is current: a fetch first asks for the key's next record id and moves to
 * the next key only when the key has none left, so turning the direction
 * in the middle of a key steps back through that key's ids first.
 */
#include "cur_int.h"
#include "eci_bt.h"
#include "eci_dt.h"
#include "eci_mem.h"
#include "eci_mt.h"

namespace {

int16_t *copy_opts(const int16_t *opts)
{
    if (opts == nullptr) return nullptr;
    int n = 0;
    while (opts[n] >= 0) n++;
    int16_t *c = static_cast<int16_t *>(eci_g_memdrv.mem_malloc(sizeof(int16_t) * (uint64_t)(n + 1)));
    if (c == nullptr) {
        cur_err(ECI_CUR_E_MEMORY, "no memory for an option list.");
        return nullptr;
    }
    memcpy(c, opts, sizeof(int16_t) * (size_t)(n + 1));
    return c;
}

void non_close(ecicur_t *cur)
{
    eci_idx_cur_close(cur->cu_k.non.icur);
    eci_cur_cond_free(cur->cu_k.non.cond);
    eci_g_memdrv.mem_free(cur->cu_k.non.opts);
    cur->cu_k.non.icur = nullptr;
    cur->cu_k.non.cond = nullptr;
    cur->cu_k.non.opts = nullptr;
}

/* The kind part from a condition that is taken over. */
int non_fill(ecicur_t *cur, ecicurcond_t *cond, const int16_t *opts)
{
    auto &k = cur->cu_k.non;
    k.cond = cond;
    k.mode = eci_cur_cond_parse_key(cond, k.key1, k.key2);
    if (k.mode < 0) return -1;
    if (opts != nullptr && (k.opts = copy_opts(opts)) == nullptr) return -1;
    k.icur = eci_idx_cur_prepare(cond->cc_idx, cur->cu_level);
    return k.icur == nullptr ? -1 : 0;
}

int non_prepare(ecicur_t *cur, eciidx_t *idx, int op, const void *const *keys, const int16_t *opts)
{
    ecicurcond_t *cond = eci_cur_cond_alloc(idx, op, keys);
    if (cond == nullptr) return -1;
    if (non_fill(cur, cond, opts) != 0) {
        non_close(cur);
        return -1;
    }
    return 0;
}

int non_execute(ecicur_t *cur)
{
    auto &k = cur->cu_k.non;
    k.positioned = 0;
    k.turned = 0;
    k.served = 0;
    if (eci_idx_cur_open(k.icur, k.mode, k.key1, k.key2, k.opts) < 0) return -1;
    k.single = eci_idx_cur_single(k.icur);
    return 0;
}

int non_intr(ecicur_t *cur)
{
    /* The kind's cursor lives from prepare to close, and its interrupt is
     * an atomic word: safe to touch from the interrupting thread. */
    eciidxcur_t *icur = cur->cu_k.non.icur;
    if (icur != nullptr) eci_idx_cur_intr(icur);
    return 0;
}

/* A step that ended (0) or failed (-1) leaves no key and no record id. */
int unplaced(ecicur_t *cur, int r)
{
    cur->cu_k.non.positioned = 0;
    cur->cu_did = nullptr;
    cur->cu_didlen = 0;
    return r;
}

}  // namespace

int cur_non_fetch(ecicur_t *cur, int direction)
{
    auto &k = cur->cu_k.non;
    if (direction == ECI_CUR_BEFORE_FIRST || direction == ECI_CUR_AFTER_LAST) {
        k.positioned = 0;
        k.turned = 0;
        cur->cu_did = nullptr;
        cur->cu_didlen = 0;
        return eci_idx_cur_fetch_offset(k.icur, direction);
    }
    if (k.turned != direction + 1) {
        if (eci_idx_cur_setdir(k.icur, direction) < 0) return -1;
        k.turned = direction + 1;
    }
    if (k.single && (!k.positioned || k.served)) {
        /* The current key's one record id is served: the next key and its
         * id in one step of the kind's cursor. A failed id read leaves the
         * cursor unpositioned, which steps on to the next key as the id
         * read that finds none would. The interrupt was looked at on the
         * way in (eci_cur_fetch), and one step passes over no key. */
        void *did = nullptr;
        int32_t len = 0;
        /* A B-tree index's cursor straight, the common case; the driver
         * layer finds any other kind's. */
        eciidxcur_t *ic = k.icur;
        const int r = ic->ic_drv == &eci_g_idx_bt && ic->ic_state != nullptr
                          ? eci_bt_cur_next(static_cast<ecibtcur_t *>(ic->ic_state), &did, &len)
                          : eci_idx_cur_next(ic, &did, &len);
        if (r <= 0) return unplaced(cur, r);
        k.positioned = 1;
        k.served = 1;
        cur->cu_did = did;
        cur->cu_didlen = len;
        return 1;
    }
    for (;;) {
        if (k.positioned && !(k.single && k.served)) {
            void *did = nullptr;
            int32_t len = 0;
            const int r = eci_idx_cur_getdid(k.icur, &did, &len);
            if (r < 0) return -1;
            if (r == 1) {
                cur->cu_did = did;
                cur->cu_didlen = len;
                k.served = 1;
                return 1;
            }
        }
        /* A key without record ids is passed over; a long run of them
         * stays interruptible. */
        if (cur_intr(cur)) return cur_err(ECI_CUR_E_INTR, "cursor interrupted.");
        const int r = eci_idx_cur_fetch(k.icur);
        if (r <= 0) return unplaced(cur, r);
        k.positioned = 1;
        k.served = 0;
    }
}

int cur_non_seek(ecicur_t *cur, const void *key, int direction)
{
    auto &k = cur->cu_k.non;
    eciidxcur_t *ic = k.icur;
    ecibtcur_t *bc = nullptr;
    if (ic != nullptr && ic->ic_state != nullptr) {
        if (ic->ic_drv == &eci_g_idx_bt)
            bc = static_cast<ecibtcur_t *>(ic->ic_state);
        else if (ic->ic_drv == &eci_g_idx_mt)
            bc = static_cast<ecimtcur_t *>(ic->ic_state)->mc_bt;
    }
    if (bc == nullptr) return cur_err(ECI_CUR_E_UNSUPPORTED, "seek in an index kind without B-tree keys.");
    const int r =
        eci_bt_cur_seek(bc, key, direction == ECI_CUR_PREV ? ECI_BT_BACKWARD : ECI_BT_FORWARD);
    /* The seek turned the kind's cursor to the direction. */
    k.turned = r >= 0 ? direction + 1 : 0;
    if (r <= 0) return unplaced(cur, r);
    /* On a key whose record ids are not read yet: the fetch's own loop
     * hands out its first (and passes over a key without any). */
    k.positioned = 1;
    k.served = 0;
    return cur_non_fetch(cur, direction);
}

namespace {

int non_get_key(ecicur_t *cur, void *buf, int32_t size)
{
    const eciidx_t *idx = cur->cu_k.non.cond->cc_idx;
    const ecidt_t type = idx->ix_desc.id_keytype;
    const int kind = ECIDT_KIND(type);
    if (kind != ECIDT_VARCHAR && kind != ECIDT_TEXT) {
        const int need = eci_dt_size(type, idx->ix_desc.id_keysize, ECIDT_FORM_MEM);
        if (need < 0) return -1;
        if (size < need) return cur_err(ECI_CUR_E_BUFSIZE, "key buffer smaller than the key.");
    }
    return eci_idx_cur_getkey(cur->cu_k.non.icur, buf, size, 1) < 0 ? -1 : 0;
}

ecicur_t *non_copy(ecicur_t *cur)
{
    ecicurcond_t *cond = cur_cond_dup(cur->cu_k.non.cond);
    if (cond == nullptr) return nullptr;
    return cur_non_make(cond, cur->cu_level, cur->cu_k.non.opts, cur_lock_thread(cur),
                        cur->cu_lockmode);
}

}  // namespace

ecicur_t *cur_non_make(ecicurcond_t *cond, int level, const int16_t *opts, int32_t lockthr,
                       int32_t lockmode)
{
    const eciidx_t *idx = cond->cc_idx;
    ecicur_t *c = cur_alloc(ECI_CUR_NON, idx->ix_stm, idx->ix_desc.id_ridsize, level, lockthr,
                            lockmode);
    if (c == nullptr) {
        eci_cur_cond_free(cond);
        return nullptr;
    }
    if (non_fill(c, cond, opts) != 0) {
        non_close(c);
        cur_free_record(c);
        return nullptr;
    }
    return c;
}

extern "C" const ecicurdrv_t eci_g_cur_non_fn = {
    /* prepare: condition, option list, the kind's cursor at the level */
    .prepare = non_prepare,
    /* execute: cur_open with the search mode and key part lists */
    .execute = non_execute,
    /* intr: the kind's cursor's interrupt */
    .intr = non_intr,
    /* close: the kind's cursor, condition and options */
    .close = non_close,
    /* fetch: every (key, record id) pair in either direction */
    .fetch = cur_non_fetch,
    /* get_key: the current key, fixed-size keys only into a large enough buffer */
    .get_key = non_get_key,
    /* copy: same operator, keys, options and level, unexecuted */
    .copy = non_copy,
};
