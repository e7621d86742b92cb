/*
 * bt_tree_walk.cpp - moving through the leaves: stepping a tree position
 * one item forward or backward within a range, walking a range through the
 * item kind, and comparing a key with the largest key of the tree.
 *
 * Stepping trusts no level link blindly: the page stepped to must link
 * back to the page stepped from and must hold items (only the root leaf
 * may be empty, and it has no neighbours), so a damaged chain is refused
 * instead of being followed in a circle.
 */
#include "bt_int.h"
#include "eci_bttree.h"
#include "eci_cache.h"
#include "eci_error.h"
#include "eci_page.h"

int bt_tree_is_eoc(const ecibtpos_t *cur, const ecibtpos_t *start, const ecibtpos_t *end,
                   int einc, int dir)
{
    if (dir == ECI_BT_FORWARD) {
        if (end == nullptr || cur->tp_page != end->tp_page) return 0;
        return einc ? cur->tp_pos > end->tp_pos : cur->tp_pos >= end->tp_pos;
    }
    if (start == nullptr || cur->tp_page != start->tp_page) return 0;
    return cur->tp_pos < start->tp_pos;
}

/* Moves (page, pos) off the edge of page to the neighbour in dir, leaving
 * it pinned in *p with its view in *v. 1 moved, 0 no neighbour (the old
 * page stays pinned). */
static int cross_edge(ecibt_t *bt, ecibtper_t *per, int dir, uint32_t *page, int32_t *pos,
                      void **p, btview *v)
{
    const uint32_t from = *page;
    const uint32_t to = bt_word(*p, dir == ECI_BT_FORWARD ? BT_NEXT : BT_PREV);
    if (to == 0) return 0;
    if (eci_page_release(bt->bt_stm, *p) != 0) return -1;
    if (bt_pin_view(bt, per, to, p, v) != 0) return -1;
    const uint32_t back = bt_word(*p, dir == ECI_BT_FORWARD ? BT_PREV : BT_NEXT);
    const char *bad = nullptr;
    if (back != from)
        bad = "level link does not lead back";
    else if (v->inner)
        bad = "leaf chain reaches an inner page";
    else if (v->n == 0)
        bad = "empty leaf in the chain";
    if (bad != nullptr) {
        eci_page_release(bt->bt_stm, *p);
        return bt_damaged(to, bad);
    }
    *page = to;
    *pos = dir == ECI_BT_FORWARD ? 0 : v->n - 1;
    return 1;
}

namespace {

/* The answer of a step on the remembered leaf that must move off it, or
 * found something the pinned path checks and reports. */
const int kStepPinned = 2;

struct MemoStep {
    ecibt_t *bt;
    ecibtper_t *per;
    uint32_t page;
    int32_t pos;
    ecibtitem_t *item;
    bool copy; /* copy the leaf for the steps after this one */
};

/* Reads item pos of the remembered leaf, under the page layer's mutex:
 * 1, -1, or kStepPinned when pos lies off the page. */
int memo_step(void *data, void *arg)
{
    MemoStep *s = static_cast<MemoStep *>(arg);
    btview v;
    if (bt_view_open_pinned(s->bt, s->per, static_cast<uint8_t *>(data), s->page, &v) != 0)
        return -1;
    if (v.inner || s->pos < 0 || s->pos >= v.n) return kStepPinned;
    /* Every change of a cache takes this mutex, or is the owner's own on
     * its transaction cache: the value read here holds for the copy. */
    if (s->copy) bt_snap_take(s->bt, s->per, s->page, v, eci_cm_content_gen());
    return eci_bt_com_getitem(s->bt, v, s->pos, s->item) != 0 ? -1 : 1;
}

}  // namespace

/* The step of eci_bt_tree_fetch that its copy of the leaf cannot serve:
 * the remembered leaf, else the pinned page, perhaps its neighbour. Out
 * of line, so that the steps the copy serves pay for none of it. */
static __attribute__((noinline)) int fetch_pinned(ecibt_t *bt, ecibtpos_t *cur,
                                                  const ecibtpos_t *start, const ecibtpos_t *end,
                                                  int einc, int dir, ecibtitem_t *item,
                                                  ecibtper_t *per, bool steady)
{
    uint32_t page = cur->tp_page;
    int32_t pos = cur->tp_pos;
    btview v;
    if (per->pe_leaf.pm_bno == page && per->pe_leaf.pm_data != nullptr && bt_memo_ok(bt)) {
        /* Most steps stay on the leaf the last one read; the second such
         * step in a row copies it. */
        MemoStep s{bt, per, page, pos, item, steady && per->pe_leaf_hits > 0};
        const int r = eci_page_read_memo(bt->bt_stm, &per->pe_leaf, page, memo_step, &s);
        if (r == 1) per->pe_leaf_hits++;
        if (r != ECI_PAGE_STALE && r != kStepPinned) return r;
    }
    void *p;
    if (bt_pin_view(bt, per, page, &p, &v) != 0) return -1;
    /* Each page moved to holds an item, so one move always lands inside. */
    if (dir == ECI_BT_FORWARD ? pos >= v.n : pos < 0) {
        const int r = cross_edge(bt, per, dir, &page, &pos, &p, &v);
        if (r < 0) return -1;
        if (r == 0) {
            /* Past the edge of the page the step began on. */
            cur->tp_pos = dir == ECI_BT_FORWARD ? v.n : -1;
            return eci_page_release(bt->bt_stm, p) != 0 ? -1 : 0;
        }
        /* A scan moving on to the next leaf reads on in it. */
        if (steady && pos >= 0 && pos < v.n && bt_memo_ok(bt))
            bt_snap_take(bt, per, page, v, eci_cm_content_gen());
    }
    if (pos < 0 || pos >= v.n) {
        eci_page_release(bt->bt_stm, p);
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "position %d outside a page of %d items",
                      nullptr, 0, pos, v.n);
        return -1;
    }
    /* A tree whose keys run user code when copied never reads a remembered
     * leaf under the page layer's mutex (bt_memo_ok); its scan copies the
     * leaf here instead, pinned and outside the mutex, on the second step
     * in a row on it, and reads on from the copy. */
    if (steady && page == cur->tp_page && per->pe_leaf.pm_bno == page && !bt_memo_ok(bt))
        bt_snap_take(bt, per, page, v, eci_cm_content_gen());
    cur->tp_page = page;
    cur->tp_pos = pos;
    if (bt_tree_is_eoc(cur, start, end, einc, dir))
        return eci_page_release(bt->bt_stm, p) != 0 ? -1 : 0;
    /* The view of the pinned page serves the read: the kind's getitem would
     * open the page image once more. */
    const int r = eci_bt_com_getitem(bt, v, pos, item);
    if (eci_page_release_memo(bt->bt_stm, p, &per->pe_leaf) != 0 || r != 0) return -1;
    return 1;
}

/* Holds the leaf page in per->pe_lease when the step that read an item
 * on it left a copy of it that shows it as it is, and it is a leaf whose
 * items eci_bt_tree_step can read; else holds nothing. */
static void lease_take(const ecibt_t *bt, ecibtper_t *per, uint32_t page)
{
    ecibtlease_t &l = per->pe_lease;
    l.ls_snap = nullptr;
    int32_t ksize;
    if (bt->bt_kind != ECI_BT_KIND_FIX || bt->bt_gsize >= 2 || !bt_plain_int_key(bt, &ksize))
        return;
    const ecibtsnap_t &s = per->pe_snap[(uint32_t)per->pe_snap_last % ECI_BT_SNAPS];
    if (s.sn_bno != page || s.sn_stm != bt->bt_stm || s.sn_inner || !s.sn_fixed ||
        s.sn_gen != eci_cm_content_gen() || s.sn_tid != eci_tm_thread_id() ||
        s.sn_isz < bt->bt_vsize + ksize || bt->bt_vsize != bt->bt_ridsize)
        return;
    l.ls_pg = s.sn_pg;
    l.ls_stm = bt->bt_stm;
    l.ls_gen = s.sn_gen;
    l.ls_tid = s.sn_tid;
    l.ls_bno = page;
    l.ls_n = s.sn_n;
    l.ls_isz = s.sn_isz;
    l.ls_idsize = bt->bt_ridsize;
    l.ls_koff = bt->bt_vsize;
    l.ls_ksize = ksize;
    l.ls_snap = &s;
}

int eci_bt_tree_fetch(ecibt_t *bt, ecibtpos_t *cur, const ecibtpos_t *start,
                      const ecibtpos_t *end, int einc, int dir, ecibtitem_t *item,
                      ecibtper_t *per)
{
    if (cur->tp_page == 0) {
        eci_error_set(nullptr, 0, ECI_BT_E_NOPAGE, 0, "step from no page", nullptr, 0);
        return -1;
    }
    const int held = eci_bt_tree_step(bt, cur, start, end, einc, dir, item, per);
    if (held != ECI_BT_STEP_OFF) return held;
    cur->tp_pos += dir == ECI_BT_FORWARD ? 1 : -1;
    if (bt_tree_is_eoc(cur, start, end, einc, dir)) return 0;
    /* A scan copies its leaf once nothing has changed since its last
     * step, and reads the copy while nothing changes; once it reads an
     * item from the copy, the steps that stay on the leaf read it through
     * the lease. */
    const uint64_t gen = eci_cm_content_gen();
    const bool steady = gen == per->pe_snap_seen;
    per->pe_snap_seen = gen;
    btview v;
    const int32_t pos = cur->tp_pos;
    int r;
    if (bt_snap_view(bt, per, cur->tp_page, &v) && !v.inner && pos >= 0 && pos < v.n)
        r = bt_leaf_getitem(bt, v, pos, item) != 0 ? -1 : 1;
    else
        r = fetch_pinned(bt, cur, start, end, einc, dir, item, per, steady);
    if (r == 1) lease_take(bt, per, cur->tp_page);
    return r;
}

int eci_bt_tree_cross(ecibt_t *bt, const ecibtpos_t *start, const ecibtpos_t *end, int sinc,
                      int einc, ecibtitem_t *item, ecibtper_t *per, void *cursor,
                      ecirlst_t *rlst)
{
    if (bt->bt_kind < 0 || bt->bt_kind >= ECI_BT_KIND_COUNT || start == nullptr) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "range walk without a kind or start", nullptr,
                      0);
        return -1;
    }
    return g_bt_func[bt->bt_kind].cross(bt, start->tp_page, start->tp_pos,
                                        end != nullptr ? end->tp_page : 0,
                                        end != nullptr ? end->tp_pos : 0, sinc, einc, item, per,
                                        cursor, rlst);
}

namespace {

struct MemoLast {
    ecibt_t *bt;
    ecibtper_t *per;
    const void *key;
    int *result;
};

/* Compares the key with the last key of the remembered last leaf, under
 * the page layer's mutex: 1, -1, or kStepPinned when the page is no
 * longer a non-empty last leaf. */
int memo_last(void *data, void *arg)
{
    MemoLast *s = static_cast<MemoLast *>(arg);
    btview v;
    const uint32_t bno = s->per->pe_last.pm_bno;
    if (bt_view_open_pinned(s->bt, s->per, static_cast<uint8_t *>(data), bno, &v) != 0) return -1;
    if (v.inner || v.n == 0 || bt_word(data, BT_NEXT) != 0) return kStepPinned;
    const uint8_t *it = bt_item(v, v.n - 1);
    btkv kv;
    if (get_kv_size(s->bt, 0, v.fixed, it, bt_ilen(v, v.n - 1), &kv) != 0)
        return bt_damaged(bno, "item");
    return eci_bt_com_comp(s->bt, s->per, s->key, it + kv.koff, kv.klen, s->result) != 0 ? -1 : 1;
}

}  // namespace

int eci_bt_tree_cmp_lastmemo(ecibt_t *bt, const void *key, ecibtper_t *per, int *result)
{
    /* The last leaf remembered unchanged is still the last leaf of the
     * tree it was found in: a leaf joins to its right only by a split of
     * it, and a leaf leaves the tree only when emptied and freed, all of
     * which change it. The root tells the tree, since a work area may
     * have served another one since. */
    if (per->pe_last.pm_data == nullptr || per->pe_last_root != bt->bt_root || !bt_memo_ok(bt))
        return 0;
    int c = 0;
    MemoLast s{bt, per, key, &c};
    const int r =
        eci_page_read_memo(bt->bt_stm, &per->pe_last, per->pe_last.pm_bno, memo_last, &s);
    if (r < 0 && r != ECI_PAGE_STALE) return -1;
    if (r != 1) return 0;
    *result = c;
    return 1;
}

int eci_bt_tree_cmp_lastkey(ecibt_t *bt, const void *key, ecibtpath_t *path, ecibtitem_t *item,
                            ecibtper_t *per, int *result)
{
    /* A key below the remembered last leaf's last key goes to the search,
     * which needs no path from here, without a descent. */
    int c = 0;
    const int m = eci_bt_tree_cmp_lastmemo(bt, key, per, &c);
    if (m < 0) return -1;
    if (m == 1 && c < 0) {
        *result = c;
        return 0;
    }
    if (eci_bt_tree_offset(bt, bt->bt_root, 1, path) != 0) return -1;
    const uint32_t page = (uint32_t)path->bp_lv[path->bp_leaf].page;
    const int32_t pos = path->bp_lv[path->bp_leaf].pos;
    if (pos == 0) {
        *result = 1;
        return 0;
    }
    void *p;
    btview v;
    if (bt_pin_view(bt, per, page, &p, &v) != 0) return -1;
    int rc = -1;
    btkv kv;
    if (pos != v.n) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "last leaf changed under the comparison",
                      nullptr, 0);
    } else if (eci_bt_com_getitem(bt, v, pos - 1, item) == 0) {
        /* Compared with the stored key, not the item buffer's caller form,
         * so timestamps under local time compare as the tree orders them. */
        const uint8_t *it = bt_item(v, pos - 1);
        if (get_kv_size(bt, 0, v.fixed, it, bt_ilen(v, pos - 1), &kv) != 0)
            bt_damaged(page, "item");
        else
            rc = eci_bt_com_comp(bt, per, key, it + kv.koff, kv.klen, result);
    }
    per->pe_last_root = bt->bt_root;
    if (eci_page_release_memo(bt->bt_stm, p, &per->pe_last) != 0) return -1;
    return rc;
}
