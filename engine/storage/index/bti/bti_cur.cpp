/*
 * bti_cur.cpp - B-tree cursors: walking the keys of one search result in
 * either direction and handing out each key's record ids (or values).
 *
 * After open the cursor stands just before the first key, facing backward,
 * so that the caller turns it before reading: forward gives the first key,
 * while a backward fetch finds nothing and parks. A parked cursor answers 0
 * until its direction is turned (state diagram in eci_bt.h).
 */
#include <stddef.h>

#include "bti_int.h"
#include "eci_cache.h"
#include "eci_mem.h"
#include "eci_tm.h"

namespace {

/* The cursor's place was found at generation gen by this thread. */
inline void place_known(ecibtcur_t *cur, uint64_t gen)
{
    cur->bc_pos_gen = gen;
    cur->bc_pos_tid = eci_tm_thread_id();
}
/* The place still stands where the keys are: nothing changed since it was
 * found, and it was found in the pages this thread reads (the owner of a
 * transaction reads the transaction's own). */
inline bool place_holds(const ecibtcur_t *cur, uint64_t gen)
{
    return gen == cur->bc_pos_gen && cur->bc_pos_tid == eci_tm_thread_id();
}

void park_before_first(ecibtcur_t *cur)
{
    cur->bc_cur.tp_page = cur->bc_start.tp_page;
    cur->bc_cur.tp_pos = cur->bc_start.tp_pos - 1;
    cur->bc_dir = ECI_BT_BACKWARD;
    cur->bc_flags = (uint16_t)((cur->bc_flags & ~ECI_BTCUR_KEY) | ECI_BTCUR_PARKED);
}

void park_after_last(ecibtcur_t *cur)
{
    cur->bc_cur = cur->bc_end;
    if (cur->bc_state & ECI_BTCUR_EINC) cur->bc_cur.tp_pos++;
    cur->bc_dir = ECI_BT_FORWARD;
    cur->bc_flags = (uint16_t)((cur->bc_flags & ~ECI_BTCUR_KEY) | ECI_BTCUR_PARKED);
}

/* The end of the range in the cursor's direction: parked at that edge. */
void park_at_end(ecibtcur_t *cur)
{
    if (cur->bc_dir == ECI_BT_FORWARD)
        park_after_last(cur);
    else
        park_before_first(cur);
}

/* The group's record id number index: the slots first, then the overflow
 * list. 1, 0 none, -1. */
int group_rid(ecibtcur_t *cur, int first)
{
    ecibt_t *bt = cur->bc_bt;
    ecibtitem_t *item = &cur->bc_item;
    const int32_t idx = cur->bc_ridx;
    if (!bti_has_store(bt)) {
        const int32_t n = (int32_t)item->it_rcnt;
        if (n > bt->bt_gsize) return bti_err(ECI_BT_E_DAMAGED, "record-id count beyond the slots.");
        if (idx < 0 || idx >= n) return 0;
        memcpy(cur->bc_rid, item->it_rid[idx], (size_t)bt->bt_ridsize);
        return 1;
    }
    ecibtrl_t rl = bti_rl(bt);
    return eci_bt_rlst_getdid(&rl, idx, cur->bc_rid, item, &cur->bc_ccur, &cur->bc_ocur,
                              cur->bc_dir, first, cur->bc_intrp);
}

/* The start and end places of a search that found data; an equality
 * search's range is the one item found, its end inclusive. */
void take_range(ecibtcur_t *cur)
{
    if (cur->bc_stype == ECI_BT_S_EQ) {
        cur->bc_epath.bp_leaf = cur->bc_spath.bp_leaf;
        cur->bc_epath.bp_lv[cur->bc_epath.bp_leaf] = cur->bc_spath.bp_lv[cur->bc_spath.bp_leaf];
        cur->bc_state |= ECI_BTCUR_EINC;
    }
    cur->bc_start = bti_leaf(cur->bc_spath);
    cur->bc_end = bti_leaf(cur->bc_epath);
}

/* Clears cur as a fresh prepare leaves it, bound to bt. */
void cur_reset(ecibtcur_t *cur, ecibt_t *bt)
{
    /* The large buffers start uncleared, since clearing them would cost
     * every point read a memset of some 10 KiB: the two search key copies
     * are written by the search that needs them before anything reads
     * them, and the item's record ids and key are filled by the search,
     * fetch or last-key comparison (eci_bt_com_getitem) before any reader
     * (fetch results, filters, inserts into a found group) looks at them.
     * Everything else starts cleared. */
    ecibtitem_t *it = &cur->bc_item;
    memset(cur, 0, offsetof(ecibtcur_t, bc_item));
    memset(it, 0, offsetof(ecibtitem_t, it_rid));
    memset(&it->it_vlen, 0, offsetof(ecibtitem_t, it_key) - offsetof(ecibtitem_t, it_vlen));
    memset(&cur->bc_bt, 0, offsetof(ecibtcur_t, bc_key1) - offsetof(ecibtcur_t, bc_bt));
    cur->bc_bt = bt;
    cur->bc_intrp = &cur->bc_intr;
}

}  // namespace

extern "C" ecibtcur_t *eci_bt_cur_prepare(ecibt_t *bt)
{
    ecibtcur_t *cur = static_cast<ecibtcur_t *>(eci_g_memdrv.mem_malloc(sizeof(ecibtcur_t)));
    if (cur == nullptr) {
        bti_err(ECI_BT_E_NOMEM, "no memory for a B-tree cursor.");
        return nullptr;
    }
    cur_reset(cur, bt);
    cur->bc_last_tid = -1;
    /* Values of item kinds 2 and 3 come out of the same buffer as ids. */
    cur->bc_ridcap = ECI_BT_SLOTS * ECI_BT_SLOT_SIZE;
    cur->bc_rid = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)cur->bc_ridcap));
    cur->bc_per = eci_bt_alloc_per();
    if (cur->bc_rid == nullptr || cur->bc_per == nullptr) {
        eci_g_memdrv.mem_free(cur->bc_rid);
        eci_bt_free_per(cur->bc_per);
        eci_g_memdrv.mem_free(cur);
        bti_err(ECI_BT_E_NOMEM, "no memory for a B-tree cursor.");
        return nullptr;
    }
    return cur;
}

extern "C" ecibtcur_t *eci_bt_cur_reuse(ecibtcur_t *cur, ecibt_t *bt)
{
    if (cur == nullptr) return nullptr;
    /* The buffers keep their sizes; the work area keeps only what it
     * checks before using (its remembered pages and item offsets). */
    uint8_t *rid = cur->bc_rid;
    const int32_t ridcap = cur->bc_ridcap;
    ecibtper_t *per = cur->bc_per;
    cur_reset(cur, bt);
    cur->bc_rid = rid;
    cur->bc_ridcap = ridcap;
    cur->bc_per = per;
    per->pe_itemfn = nullptr;
    return cur;
}

extern "C" void eci_bt_cur_park(ecibtcur_t *cur)
{
    if (cur != nullptr) eci_orl_close_cur(&cur->bc_ocur);
}

extern "C" void eci_bt_cur_close(ecibtcur_t *cur)
{
    if (cur == nullptr) return;
    eci_orl_close_cur(&cur->bc_ocur);
    eci_g_memdrv.mem_free(cur->bc_rid);
    eci_bt_free_per(cur->bc_per);
    eci_g_memdrv.mem_free(cur);
}

extern "C" int eci_bt_cur_open(ecibtcur_t *cur, int type, const void *key1, const void *key2)
{
    if (cur == nullptr || cur->bc_bt == nullptr)
        return bti_err(ECI_BT_E_MISSING, "cursor without a handle.");
    /* An interrupt stops the reads of one opening; a new search starts
     * uninterrupted. */
    __atomic_store_n(&cur->bc_intr, 0, __ATOMIC_RELEASE);
    eci_orl_close_cur(&cur->bc_ocur);
    /* Taken before the search: unchanged at the first step, nothing has
     * changed since the search read the item. */
    const uint64_t gen = eci_cm_content_gen();
    if (eci_bt_search(cur->bc_bt, type, key1, key2, cur) < 0) return -1;
    cur->bc_dir = ECI_BT_BACKWARD;
    place_known(cur, gen);
    if (!(cur->bc_state & ECI_BTCUR_FOUND)) return 0;
    take_range(cur);
    if (type == ECI_BT_S_EQ) {
        cur->bc_held = 1;
        cur->bc_held_gen = gen;
        cur->bc_held_tid = eci_tm_thread_self();
    }
    cur->bc_cur.tp_page = cur->bc_start.tp_page;
    cur->bc_cur.tp_pos = cur->bc_start.tp_pos - 1;
    return 0;
}

namespace {

/* Finds the cursor's range and place again after something changed since
 * they were last known to hold (gen is the generation read before this
 * search). A page keeps neither its items nor their places across
 * changes: an insert before the place shifts it, a split moves the items
 * before its split point to a new page, and an emptied page is freed. The
 * keys do not move, so the search is run again from the cursor's copies
 * of its keys, and the place from the current key: a forward step then
 * reads the first key above it, a backward step the last key below it,
 * whether the current key is still there or not. A cursor on no key
 * stands at the edge it stood at. 0, -1. */
__attribute__((noinline)) int refind(ecibtcur_t *cur, uint64_t gen)
{
    ecibt_t *bt = cur->bc_bt;
    const uint16_t flags = cur->bc_flags;
    const int16_t dir = cur->bc_dir;
    const int32_t ridx = cur->bc_ridx;
    const bool on_key = (flags & ECI_BTCUR_KEY) != 0;
    const bool before_first = cur->bc_cur.tp_page == cur->bc_start.tp_page &&
                              cur->bc_cur.tp_pos == cur->bc_start.tp_pos - 1;
    const int type = cur->bc_stype;
    /* The search sets its own filter or none; the one in place (the
     * search's, or the caller's from eci_bt_cur_set_filter) goes on
     * deciding which keys count. */
    const ecibt_filter_fn filter = cur->bc_filter;
    const void *farg1 = cur->bc_farg1, *farg2 = cur->bc_farg2;
    /* The search writes its key copies and the item buffer: it reads
     * copies of them. */
    uint8_t key[ECI_BT_KEY_SIZE], k1[ECI_BT_KEY_SIZE], k2[ECI_BT_KEY_SIZE];
    if (on_key) memcpy(key, cur->bc_item.it_key, sizeof key);
    memcpy(k1, cur->bc_key1, sizeof k1);
    memcpy(k2, cur->bc_key2, sizeof k2);
    if (eci_bt_search(bt, type, type == ECI_BT_S_ALL ? nullptr : k1,
                      type == ECI_BT_S_BETWEEN ? k2 : nullptr, cur) < 0)
        return -1;
    cur->bc_filter = filter;
    cur->bc_farg1 = farg1;
    cur->bc_farg2 = farg2;
    cur->bc_dir = dir;
    cur->bc_flags = (uint16_t)(flags & ~ECI_BTCUR_PARKED);
    cur->bc_ridx = ridx;
    place_known(cur, gen);
    if (!(cur->bc_state & ECI_BTCUR_FOUND)) return 0;
    take_range(cur);
    if (!on_key) {
        if (before_first) {
            cur->bc_cur = cur->bc_start;
            cur->bc_cur.tp_pos--;
        } else {
            cur->bc_cur = cur->bc_end;
            if (cur->bc_state & ECI_BTCUR_EINC) cur->bc_cur.tp_pos++;
        }
        return 0;
    }
    ecibtpath_t path;
    const int f = eci_bt_tree_search(bt, bt->bt_root, 1, key, &path, nullptr, cur->bc_per);
    if (f < 0) {
        /* The place is lost, and the old one is wrong since the change:
         * the cursor is left without a search, as a failed search leaves
         * it, so that no step goes on from there. */
        cur->bc_state = 0;
        cur->bc_flags = 0;
        return -1;
    }
    ecibtpos_t at = bti_leaf(path);
    /* Not found, the place is the first key above the current one: a
     * forward step reads it from the place before it. */
    if (f == 0 && dir == ECI_BT_FORWARD) at.tp_pos--;
    cur->bc_cur = at;
    return 0;
}

/* The fetch of a cursor whose first step may take the equality search's
 * item, or whose filter decides which keys count: 1, 0 parked, -1. */
__attribute__((noinline)) int fetch_held_or_filtered(ecibtcur_t *cur)
{
    ecibt_t *bt = cur->bc_bt;
    const int einc = (cur->bc_state & ECI_BTCUR_EINC) != 0;
    const bool held = cur->bc_held && cur->bc_dir == ECI_BT_FORWARD &&
                      cur->bc_cur.tp_page == cur->bc_start.tp_page &&
                      cur->bc_cur.tp_pos == cur->bc_start.tp_pos - 1 &&
                      cur->bc_held_gen == eci_cm_content_gen() &&
                      cur->bc_held_tid == eci_tm_thread_self();
    cur->bc_held = 0;
    for (;;) {
        if (held) {
            /* The equality search's item, a step forward from before it. */
            cur->bc_cur = cur->bc_start;
            return 1;
        }
        const int r = eci_bt_tree_fetch(bt, &cur->bc_cur, &cur->bc_start, &cur->bc_end, einc,
                                        cur->bc_dir, &cur->bc_item, cur->bc_per);
        if (r <= 0) return r;
        if (cur->bc_filter == nullptr || cur->bc_stype == ECI_BT_S_EQ) return 1;
        const int keep = cur->bc_filter(bt, cur->bc_item.it_key, cur->bc_farg1, cur->bc_farg2);
        /* A filter that failed (a key comparison error) decided nothing:
         * skipping its key would hide the error behind a shorter result,
         * as collecting the same search into a list would not. */
        if (keep < 0) return -1;
        if (keep > 0) return 1;
    }
}

/* The step of a fetch from the cursor's place, known to be right: 1 on
 * the next key, 0 parked at the end. */
inline __attribute__((always_inline)) int step_on(ecibtcur_t *cur)
{
    ecibt_t *bt = cur->bc_bt;
    int r;
    if (cur->bc_held || (cur->bc_filter != nullptr && cur->bc_stype != ECI_BT_S_EQ))
        r = fetch_held_or_filtered(cur);
    else {
        /* Most steps of a scan stay on the leaf its work area holds. */
        const int einc = (cur->bc_state & ECI_BTCUR_EINC) != 0;
        r = eci_bt_tree_step(bt, &cur->bc_cur, &cur->bc_start, &cur->bc_end, einc, cur->bc_dir,
                             &cur->bc_item, cur->bc_per);
        if (r == ECI_BT_STEP_OFF)
            r = eci_bt_tree_fetch(bt, &cur->bc_cur, &cur->bc_start, &cur->bc_end, einc,
                                  cur->bc_dir, &cur->bc_item, cur->bc_per);
    }
    if (r < 0) return -1;
    if (r == 0) {
        park_at_end(cur);
        return 0;
    }
    cur->bc_flags |= ECI_BTCUR_KEY | ECI_BTCUR_UNREAD;
    const int fwd = cur->bc_dir == ECI_BT_FORWARD;
    if (bt->bt_gsize < 2 || bt->bt_kind >= ECI_BT_KIND_FIXVAL)
        cur->bc_ridx = fwd ? -1 : 1;
    else
        cur->bc_ridx = fwd ? -1 : (int32_t)cur->bc_item.it_rcnt;
    return 1;
}

/* eci_bt_cur_fetch past the check of its argument; inline in the
 * one-step read. */
inline __attribute__((always_inline)) int fetch_key(ecibtcur_t *cur)
{
    if (!bti_has_search(cur)) return bti_err(ECI_BT_E_CURSTATE, "fetch without a search.");
    if (!(cur->bc_state & ECI_BTCUR_FOUND) || (cur->bc_flags & ECI_BTCUR_PARKED)) {
        cur->bc_flags &= (uint16_t)~ECI_BTCUR_KEY;
        return 0;
    }
    /* Steps read the copy of the leaf, or the page, as they are now: the
     * place they start from must be the current key's place now. */
    const uint64_t gen = eci_cm_content_gen();
    if (!place_holds(cur, gen)) {
        if (refind(cur, gen) != 0) return -1;
        if (!(cur->bc_state & ECI_BTCUR_FOUND)) {
            cur->bc_flags &= (uint16_t)~ECI_BTCUR_KEY;
            return 0;
        }
    }
    return step_on(cur);
}

}  // namespace

extern "C" int eci_bt_cur_fetch(ecibtcur_t *cur)
{
    if (cur == nullptr) return bti_err(ECI_BT_E_MISSING, "fetch without a cursor.");
    return fetch_key(cur);
}

extern "C" int eci_bt_cur_fetch_offset(ecibtcur_t *cur, int edge)
{
    if (cur == nullptr) return bti_err(ECI_BT_E_MISSING, "fetch without a cursor.");
    if (edge == 0)
        park_before_first(cur);
    else
        park_after_last(cur);
    return 1;
}

extern "C" int eci_bt_cur_fetch_edge(ecibtcur_t *cur, int request, int pass)
{
    (void)pass;
    if (cur == nullptr) return bti_err(ECI_BT_E_MISSING, "fetch without a cursor.");
    if (cur->bc_state & ECI_BTCUR_FOUND) eci_bt_cur_fetch_offset(cur, request == 2 ? 0 : 1);
    return 1;
}

extern "C" int eci_bt_cur_getdid(ecibtcur_t *cur, void **rid, int32_t *len)
{
    if (cur == nullptr || rid == nullptr || len == nullptr)
        return bti_err(ECI_BT_E_MISSING, "record-id read without cursor or result place.");
    *rid = nullptr;
    *len = 0;
    if (!(cur->bc_flags & ECI_BTCUR_KEY)) return 0;
    ecibt_t *bt = cur->bc_bt;
    const int fwd = cur->bc_dir == ECI_BT_FORWARD;
    ecibtitem_t *item = &cur->bc_item;
    if (bt->bt_kind >= ECI_BT_KIND_FIXVAL || bt->bt_gsize < 2) {
        cur->bc_ridx += fwd ? 1 : -1;
        if (cur->bc_ridx != 0) return 0;
        if (bt->bt_kind >= ECI_BT_KIND_FIXVAL) {
            if (item->it_vlen < 0 || item->it_vlen > cur->bc_ridcap)
                return bti_err(ECI_BT_E_DAMAGED, "value longer than its buffer.");
            memcpy(cur->bc_rid, item->it_rid[0], (size_t)item->it_vlen);
            *len = item->it_vlen;
        } else {
            /* A record id is its bytes (eci_rid_copy). */
            memcpy(cur->bc_rid, item->it_rid[0], (size_t)bt->bt_ridsize);
            *len = bt->bt_ridsize;
        }
        *rid = cur->bc_rid;
        return 1;
    }
    const int32_t n = (int32_t)item->it_rcnt;
    if (fwd ? cur->bc_ridx >= n - 1 : cur->bc_ridx <= 0) return 0;
    cur->bc_ridx += fwd ? 1 : -1;
    const int first = (cur->bc_flags & ECI_BTCUR_UNREAD) != 0;
    cur->bc_flags &= (uint16_t)~ECI_BTCUR_UNREAD;
    const int r = group_rid(cur, first);
    if (r <= 0) return r;
    *rid = cur->bc_rid;
    *len = bt->bt_ridsize;
    return 1;
}

namespace {

/* eci_bt_cur_next in full: any state, either kind of single-id tree. */
__attribute__((noinline)) int next_general(ecibtcur_t *cur, void **rid, int32_t *len)
{
    if (cur == nullptr || rid == nullptr || len == nullptr)
        return bti_err(ECI_BT_E_MISSING, "step without cursor or result place.");
    const ecibt_t *bt = cur->bc_bt;
    const int value = bt != nullptr && bt->bt_kind >= ECI_BT_KIND_FIXVAL;
    if (bt != nullptr && !value && bt->bt_gsize >= 2) {
        *rid = nullptr;
        *len = 0;
        return bti_err(ECI_BT_E_CURSTATE, "one-step read of a grouped tree.");
    }
    const int f = fetch_key(cur);
    if (f <= 0) {
        *rid = nullptr;
        *len = 0;
        return f;
    }
    /* What eci_bt_cur_getdid does for the key's only id, read in place:
     * the item holds it until the next fetch, as long as the caller may
     * keep the pointer, so the copy into the id buffer is not needed. */
    cur->bc_ridx = 0;
    const ecibtitem_t *item = &cur->bc_item;
    int32_t n = bt->bt_ridsize;
    if (value) {
        n = item->it_vlen;
        if (n < 0 || n > cur->bc_ridcap) {
            *rid = nullptr;
            *len = 0;
            return bti_err(ECI_BT_E_DAMAGED, "value longer than its buffer.");
        }
    }
    *rid = const_cast<uint8_t *>(item->it_rid[0]);
    *len = n;
    return 1;
}

}  // namespace

extern "C" int eci_bt_cur_next(ecibtcur_t *cur, void **rid, int32_t *len)
{
    /* The step of a plain scan on the leaf its work area holds, with what
     * fetch_key and next_general would check and set on the way; all else
     * in full. */
    if (cur != nullptr && rid != nullptr && len != nullptr) {
        ecibt_t *bt = cur->bc_bt;
        if ((cur->bc_state & (ECI_BTCUR_FOUND | ECI_BTCUR_EMPTY)) == ECI_BTCUR_FOUND &&
            !(cur->bc_flags & ECI_BTCUR_PARKED) && !cur->bc_held && cur->bc_filter == nullptr &&
            bt != nullptr && bt->bt_kind < ECI_BT_KIND_FIXVAL && bt->bt_gsize < 2) {
            const int r = eci_bt_tree_step(bt, &cur->bc_cur, &cur->bc_start, &cur->bc_end,
                                           (cur->bc_state & ECI_BTCUR_EINC) != 0, cur->bc_dir,
                                           &cur->bc_item, cur->bc_per);
            if (r == 1) {
                cur->bc_flags |= ECI_BTCUR_KEY | ECI_BTCUR_UNREAD;
                cur->bc_ridx = 0;
                *rid = cur->bc_item.it_rid[0];
                *len = bt->bt_ridsize;
                return 1;
            }
            if (r == 0) {
                park_at_end(cur);
                *rid = nullptr;
                *len = 0;
                return 0;
            }
        }
    }
    return next_general(cur, rid, len);
}

extern "C" int eci_bt_cur_getcnt(ecibtcur_t *cur, int64_t *count)
{
    if (cur == nullptr || count == nullptr)
        return bti_err(ECI_BT_E_MISSING, "count without cursor or result place.");
    if (!bti_has_search(cur) || !(cur->bc_flags & ECI_BTCUR_KEY))
        return bti_err(ECI_BT_E_CURSTATE, "count without a current key.");
    const ecibt_t *bt = cur->bc_bt;
    /* A unique key carries exactly one id; its item has no group count. */
    *count = bt->bt_gsize < 2 || bt->bt_kind >= ECI_BT_KIND_FIXVAL ? 1 : cur->bc_item.it_rcnt;
    return 0;
}

extern "C" int eci_bt_cur_getkey(ecibtcur_t *cur, void *buf, int32_t len, int flag)
{
    if (cur == nullptr || buf == nullptr || len <= 0)
        return bti_err(ECI_BT_E_MISSING, "key read without cursor or buffer.");
    if (!(cur->bc_flags & ECI_BTCUR_KEY)) return bti_err(ECI_BT_E_NOCUR, "no current key.");
    const ecibt_t *bt = cur->bc_bt;
    int32_t n = bt->bt_ksize;
    if (bti_is_varchar(bt)) {
        n = bti_code(bt)->strblen(reinterpret_cast<const char *>(cur->bc_item.it_key),
                                  flag == 1 ? 1 : 0);
        if (n > ECI_BT_KEY_SIZE) n = ECI_BT_KEY_SIZE;
    }
    memcpy(buf, cur->bc_item.it_key, (size_t)(n < len ? n : len));
    return 0;
}

extern "C" int eci_bt_cur_setdir(ecibtcur_t *cur, int direction)
{
    if (cur == nullptr) return bti_err(ECI_BT_E_MISSING, "direction without a cursor.");
    const int16_t d = direction == ECI_BT_BACKWARD ? ECI_BT_BACKWARD : ECI_BT_FORWARD;
    if (d != cur->bc_dir) {
        cur->bc_flags &= (uint16_t)~ECI_BTCUR_PARKED;
        cur->bc_dir = d;
    }
    return 0;
}

extern "C" int eci_bt_cur_getdir(const ecibtcur_t *cur)
{
    return cur != nullptr && cur->bc_dir == ECI_BT_BACKWARD ? 1 : 0;
}

namespace {

/* The bounds of the cursor's search in the caller's form: lo and hi, each
 * null where the search has none on that side. */
void search_bounds(const ecibtcur_t *cur, const void **lo, const void **hi)
{
    *lo = *hi = nullptr;
    switch (cur->bc_stype) {
    case ECI_BT_S_BETWEEN: *lo = cur->bc_key1; *hi = cur->bc_key2; break;
    case ECI_BT_S_LT:
    case ECI_BT_S_LE: *hi = cur->bc_key1; break;
    case ECI_BT_S_GT:
    case ECI_BT_S_GE: *lo = cur->bc_key1; break;
    default: break;
    }
}

}  // namespace

extern "C" int eci_bt_cur_seek(ecibtcur_t *cur, const void *key, int direction)
{
    if (cur == nullptr || cur->bc_bt == nullptr || key == nullptr)
        return bti_err(ECI_BT_E_MISSING, "seek without cursor or key.");
    if (!bti_has_search(cur)) return bti_err(ECI_BT_E_CURSTATE, "seek without a search.");
    if (cur->bc_stype == ECI_BT_S_EQ || cur->bc_stype == ECI_BT_S_PREFIX)
        return bti_err(ECI_BT_E_CURSTATE, "seek in an equality or prefix search.");
    ecibt_t *bt = cur->bc_bt;
    const int32_t kbytes = bti_key_bytes(bt, key);
    if (kbytes < 0) return -1;
    const int16_t dir = direction == ECI_BT_BACKWARD ? ECI_BT_BACKWARD : ECI_BT_FORWARD;
    cur->bc_held = 0;
    cur->bc_dir = dir;
    cur->bc_flags &= (uint16_t)~ECI_BTCUR_KEY;
    if (!(cur->bc_state & ECI_BTCUR_FOUND)) {
        park_at_end(cur);
        return 0;
    }
    const uint64_t gen = eci_cm_content_gen();
    if (!place_holds(cur, gen)) {
        if (refind(cur, gen) != 0) return -1;
        if (!(cur->bc_state & ECI_BTCUR_FOUND)) {
            park_at_end(cur);
            return 0;
        }
    }
    /* The range ends are checked only on the pages they lie on: a place
     * found beyond them would let steps run past the range. A key outside
     * the search's bounds therefore either ends the walk (beyond the far
     * bound) or is replaced by the near bound. */
    uint8_t k[ECI_BT_KEY_SIZE];
    memcpy(k, key, (size_t)(kbytes < ECI_BT_KEY_SIZE ? kbytes : ECI_BT_KEY_SIZE));
    const void *lo, *hi;
    search_bounds(cur, &lo, &hi);
    const void *far = dir == ECI_BT_FORWARD ? hi : lo, *near = dir == ECI_BT_FORWARD ? lo : hi;
    int c = 0;
    if (far != nullptr) {
        if (bti_key_order(bt, cur->bc_per, k, far, &c) != 0) return -1;
        if (dir == ECI_BT_FORWARD ? c > 0 : c < 0) {
            park_at_end(cur);
            return 0;
        }
    }
    const void *target = k;
    if (near != nullptr) {
        if (bti_key_order(bt, cur->bc_per, k, near, &c) != 0) return -1;
        if (dir == ECI_BT_FORWARD ? c < 0 : c > 0) target = near;
    }
    ecibtpath_t path;
    const int f = eci_bt_tree_search(bt, bt->bt_root, 1, target, &path, nullptr, cur->bc_per);
    if (f < 0) return -1;
    /* The place found is the key's, or the first key above it: a forward
     * step reads from the place before it, a backward step the last key
     * below the place (the key itself, when found, from the place after
     * it). */
    ecibtpos_t at = bti_leaf(path);
    if (dir == ECI_BT_FORWARD)
        at.tp_pos--;
    else if (f == 1)
        at.tp_pos++;
    cur->bc_cur = at;
    /* Taken before the search, as refind does: a change since then finds
     * the place again from the key the step below reads. */
    place_known(cur, gen);
    cur->bc_flags = (uint16_t)(cur->bc_flags & ~(ECI_BTCUR_KEY | ECI_BTCUR_PARKED | ECI_BTCUR_UNREAD));
    /* The step is taken here, not left to the next fetch: a cursor between
     * keys has no key that refind could find its place again by. */
    return step_on(cur);
}

extern "C" int eci_bt_cur_set_filter(ecibtcur_t *cur, ecibt_filter_fn fn, const void *arg1,
                                     const void *arg2)
{
    if (cur == nullptr) return bti_err(ECI_BT_E_MISSING, "filter without a cursor.");
    cur->bc_filter = fn;
    cur->bc_farg1 = arg1;
    cur->bc_farg2 = arg2;
    return 0;
}

extern "C" int eci_bt_cur_intr(ecibtcur_t *cur)
{
    if (cur == nullptr) return bti_err(ECI_BT_E_MISSING, "interrupt without a cursor.");
    __atomic_store_n(&cur->bc_intr, 1, __ATOMIC_RELEASE);
    return 0;
}

extern "C" int eci_bt_cur_get_eq_dat(ecibt_t *bt, const void *key, void *out, int32_t *len,
                                     ecibtcur_t *cur)
{
    if (bt == nullptr || key == nullptr || out == nullptr || len == nullptr || cur == nullptr)
        return bti_err(ECI_BT_E_MISSING, "lookup without handle, key, result place or cursor.");
    cur->bc_bt = bt;
    const uint64_t gen = eci_cm_content_gen();
    const int f = eci_bt_search(bt, ECI_BT_S_EQ, key, nullptr, cur);
    if (f < 0) return -1;
    if (f == 0) return bti_err(ECI_BT_E_NOCUR, "key not found.");
    const ecibtpos_t at = bti_leaf(cur->bc_spath);
    cur->bc_start = cur->bc_end = at;
    cur->bc_cur = at;
    /* The search left the found item in the item buffer: while nothing
     * changed since before it, that is the item to read. */
    if (gen != eci_cm_content_gen()) {
        cur->bc_cur.tp_pos += cur->bc_dir == ECI_BT_BACKWARD ? 1 : -1;
        const int r = eci_bt_tree_fetch(bt, &cur->bc_cur, &cur->bc_start, &cur->bc_end, 1,
                                        cur->bc_dir, &cur->bc_item, cur->bc_per);
        if (r < 0) return -1;
        if (r == 0) return bti_err(ECI_BT_E_NOCUR, "key not found.");
    }
    const ecibtitem_t *item = &cur->bc_item;
    const int value = bt->bt_kind >= ECI_BT_KIND_FIXVAL;
    const int32_t n = value ? item->it_vlen : bt->bt_ridsize;
    if (n < 0 || n > ECI_BT_SLOTS * ECI_BT_SLOT_SIZE || n > *len)
        return bti_err(ECI_BT_E_KEYLEN, "result place smaller than the value.");
    memcpy(out, item->it_rid[0], (size_t)n);
    *len = n;
    return 0;
}
