/*
 * bt_com.cpp - what every B-tree item kind shares: the sizes derived at
 * open, the work area, the key comparison, the checks that turn a page into
 * a view of items, and reading one item into the item buffer.
 */
#include <stddef.h>
#include <string.h>

#include "bt_int.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_cache.h"
#include "eci_page.h"
#include "eci_tm.h"

int bt_damaged(uint32_t bno, const char *what)
{
    eci_error_set(nullptr, 0, ECI_BT_E_DAMAGED, 0, "damaged B-tree page %u: %s", nullptr, 0,
                  bno, what);
    return -1;
}

int eci_bt_item_sizes(ecibt_t *bt)
{
    const int k = eci_dt_size(bt->bt_ktype, (uint16_t)bt->bt_klen, ECIDT_FORM_MEM);
    const int d = eci_dt_size(bt->bt_ktype, (uint16_t)bt->bt_klen, ECIDT_FORM_DISK);
    if (k < 0 || d < 0) return -1;
    if (k > ECI_BT_KEY_SIZE || d > k || bt->bt_ridsize <= 0 || bt->bt_ridsize > ECI_BT_SLOT_SIZE ||
        bt->bt_gsize > ECI_BT_SLOTS || bt->bt_kind < 0 || bt->bt_kind >= ECI_BT_KIND_COUNT) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "B-tree sizes out of range", nullptr, 0);
        return -1;
    }
    bt->bt_ksize = k;
    bt->bt_dsize = d;
    if (bt->bt_kind >= ECI_BT_KIND_FIXVAL)
        bt->bt_vsize = 0;
    else if (bt->bt_gsize < 2)
        bt->bt_vsize = bt->bt_ridsize;
    else
        bt->bt_vsize = bt->bt_gsize * bt->bt_ridsize + ECI_BT_GROUP_HDR;
    const int usable = bt->bt_blksize - ECI_BT_HDR_SIZE;
    bt->bt_icap = usable / (4 + k);
    bt->bt_lcap = bt->bt_vsize + k > 0 ? usable / (bt->bt_vsize + k) : 0;
    return 0;
}

/* The widest character and the terminator of each encoding, in bytes,
 * in language-code order: a declared key length counts characters, and
 * the byte length of such a key is known only through these. UTF-8 steps
 * over lead bytes of up to six bytes; a UTF-16 surrogate pair is one
 * character of four bytes. */
static const struct {
    int32_t widest, term;
} kCodeWidth[ECILANG_COUNT] = {
    {2, 1}, /* SJIS */
    {3, 1}, /* EUC */
    {6, 1}, /* UTF-8 */
    {4, 2}, /* UTF-16LE */
    {4, 2}, /* UTF-16BE */
};

int32_t eci_bt_key_bytes(const ecibt_t *bt)
{
    if (ECIDT_KIND(bt->bt_ktype) != ECIDT_VARCHAR) return bt->bt_ksize;
    const int lang = bt->bt_lang >= 0 && bt->bt_lang < ECILANG_COUNT ? bt->bt_lang : ECILANG_UTF8;
    return bt->bt_klen * kCodeWidth[lang].widest + kCodeWidth[lang].term;
}

ecibtper_t *eci_bt_alloc_per(void)
{
    void *p = eci_g_memdrv.mem_malloc(sizeof(ecibtper_t));
    if (p == nullptr) {
        eci_error_set(nullptr, 0, ECI_BT_E_MEMORY, 0, "no memory for a B-tree work area",
                      nullptr, 0);
        return nullptr;
    }
    /* The build buffer (4 KiB) is always filled before it is read (item
     * assembly, separators, key copies), and so are the record ids and key
     * of the item buffer (its only users, the bulk deletion's notice and
     * the debug text, read it after eci_bt_com_getitem filled it): only
     * the fields around them start cleared, since a point read allocates
     * a work area per search. */
    ecibtper_t *per = static_cast<ecibtper_t *>(p);
    ecibtitem_t *it = &per->pe_item;
    memset(per, 0, offsetof(ecibtper_t, pe_build));
    memset(&per->pe_cvt1, 0, offsetof(ecibtper_t, pe_item) - offsetof(ecibtper_t, pe_cvt1));
    memset(it, 0, offsetof(ecibtitem_t, it_rid));
    memset(&it->it_vlen, 0, offsetof(ecibtitem_t, it_key) - offsetof(ecibtitem_t, it_vlen));
    memset(&per->pe_itemfn, 0, sizeof(ecibtper_t) - offsetof(ecibtper_t, pe_itemfn));
    return per;
}

void eci_bt_free_per(ecibtper_t *per)
{
    if (per == nullptr) return;
    eci_g_memdrv.mem_free(per->pe_iarr);
    for (ecibtvslot_t &s : per->pe_vs) eci_g_memdrv.mem_free(s.vs_iarr);
    for (ecibtsnap_t &s : per->pe_snap) {
        eci_g_memdrv.mem_free(s.sn_pg);
        eci_g_memdrv.mem_free(s.sn_iarr);
    }
    eci_g_memdrv.mem_free(per->pe_cvt1);
    eci_g_memdrv.mem_free(per->pe_cvt2);
    eci_g_memdrv.mem_free(per);
}

/* Grows the two comparison copies of per to cap bytes each. */
static int cvt_reserve(ecibtper_t *per, int32_t cap)
{
    if (cap <= per->pe_cvt_cap) return 0;
    char *a = static_cast<char *>(eci_g_memdrv.mem_malloc((uint64_t)cap));
    char *b = static_cast<char *>(eci_g_memdrv.mem_malloc((uint64_t)cap));
    if (a == nullptr || b == nullptr) {
        eci_g_memdrv.mem_free(a);
        eci_g_memdrv.mem_free(b);
        eci_error_set(nullptr, 0, ECI_BT_E_MEMORY, 0, "no memory for two keys of %d bytes",
                      nullptr, 0, cap);
        return -1;
    }
    eci_g_memdrv.mem_free(per->pe_cvt1);
    eci_g_memdrv.mem_free(per->pe_cvt2);
    per->pe_cvt1 = a;
    per->pe_cvt2 = b;
    per->pe_cvt_cap = cap;
    return 0;
}

int eci_bt_com_comp(ecibt_t *bt, ecibtper_t *per, const void *probe, const void *stored,
                    int32_t slen, int *cmp)
{
    if (bt->bt_ucmp == nullptr && bt->bt_sfn == nullptr)
        return eci_dt_cmp(bt->bt_lang, bt->bt_ktype, probe, ECIDT_FORM_MEM, stored,
                          ECIDT_FORM_DISK, cmp);
    const ecicodefn_t *fn = eci_g_code_fn[bt->bt_lang];
    const int32_t cap = eci_bt_key_bytes(bt);
    const int32_t plen = fn->strblen(static_cast<const char *>(probe), 1);
    /* Stored keys were checked for their terminator when the page was
     * opened; the probe is the caller's and is measured here. */
    if (plen > cap || slen > cap) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "key of %d bytes longer than the %d of the index",
                      nullptr, 0, plen > slen ? plen : slen, cap);
        return -1;
    }
    if (cvt_reserve(per, cap) != 0) return -1;
    memcpy(per->pe_cvt1, probe, (size_t)plen);
    memcpy(per->pe_cvt2, stored, (size_t)slen);
    *cmp = bt->bt_sfn != nullptr ? bt->bt_sfn(bt->bt_sfn_ctx, per->pe_cvt1, per->pe_cvt2)
                                 : bt->bt_ucmp(fn, per->pe_cvt1, per->pe_cvt2);
    return 0;
}

/* Grows *arr to hold n + 1 offsets, in steps of ECI_BT_IARR_STEP. */
static int iarr_reserve(uint16_t **arr, int32_t *cap, uint32_t n)
{
    if ((int32_t)n + 1 <= *cap) return 0;
    const int32_t want = ((int32_t)n + 1 + ECI_BT_IARR_STEP - 1) / ECI_BT_IARR_STEP *
                         ECI_BT_IARR_STEP;
    void *a = eci_g_memdrv.mem_realloc(*arr, (uint64_t)want * sizeof(uint16_t));
    if (a == nullptr) {
        eci_error_set(nullptr, 0, ECI_BT_E_MEMORY, 0, "no memory for %d item offsets", nullptr, 0,
                      want);
        return -1;
    }
    *arr = static_cast<uint16_t *>(a);
    *cap = want;
    return 0;
}

/* Walks the n items of pg into arr: each item's length is checked against
 * the page, then by bad(item, length), called only for an item that lies
 * within the page. */
template <class Bad>
static int walk_items(const ecibt_t *bt, const uint8_t *pg, uint32_t bno, uint32_t n, uint16_t *arr,
                      Bad bad)
{
    const int32_t usable = bt->bt_blksize - ECI_BT_HDR_SIZE;
    const uint8_t *items = pg + ECI_BT_HDR_SIZE;
    int32_t off = 0;
    arr[0] = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (off + 2 > usable) return bt_damaged(bno, "item past the page end");
        const uint8_t *it = items + off;
        const int32_t len = bt_u16(it);
        if (len > usable - off || bad(it, len)) return bt_damaged(bno, "item length");
        off += len;
        arr[i + 1] = (uint16_t)off;
    }
    return 0;
}

/* walk_offsets for items whose key starts at a fixed offset koff (inner
 * items; leaves of the kind with record ids): the checks of get_kv_size
 * with the kind's choices made once for the page. Wide: UTF-16 keys. */
template <bool VarKey, bool Wide>
static int walk_fixed_koff(const ecibt_t *bt, const uint8_t *pg, uint32_t bno, uint32_t n,
                           int32_t koff, uint16_t *arr)
{
    const int32_t dsize = bt->bt_dsize;
    return walk_items(bt, pg, bno, n, arr, [&](const uint8_t *it, int32_t len) {
        const int32_t klen = len - koff;
        if (len < 3 || klen < 1) return true;
        if (VarKey)
            return klen < (Wide ? 2 : 1) || klen > ECI_BT_KEY_SIZE || (Wide && klen % 2 != 0) ||
                   it[len - 1] != 0 || (Wide && it[len - 2] != 0);
        return klen != dsize;
    });
}

/* walk_offsets for the leaves of the kind with values (key first, the
 * value after it up to the item's end): the checks of get_kv_size made
 * once for the page's kind. */
template <bool VarKey>
static int walk_fixval_leaf(const ecibt_t *bt, const uint8_t *pg, uint32_t bno, uint32_t n,
                            uint16_t *arr)
{
    const int32_t voff = 2 + bt->bt_dsize;
    return walk_items(bt, pg, bno, n, arr, [&](const uint8_t *it, int32_t len) {
        const int32_t vlen = len - voff;
        return len < 3 || vlen < 0 || vlen > ECI_BT_SLOTS * ECI_BT_SLOT_SIZE ||
               (VarKey && !slot_terminated(bt, it + 2, bt->bt_dsize));
    });
}

/* Walks the n items of variable page pg into arr, checking each. */
static int walk_offsets(const ecibt_t *bt, const uint8_t *pg, uint32_t bno, uint32_t n,
                        uint16_t *arr)
{
    const int inner = bt_word(pg, BT_RIGHT) != 0;
    if (inner || bt->bt_kind == ECI_BT_KIND_VAR) {
        const int32_t koff = inner ? 6 : 2 + bt->bt_vsize;
        if (ECIDT_KIND(bt->bt_ktype) != ECIDT_VARCHAR)
            return walk_fixed_koff<false, false>(bt, pg, bno, n, koff, arr);
        return wide_lang(bt) ? walk_fixed_koff<true, true>(bt, pg, bno, n, koff, arr)
                             : walk_fixed_koff<true, false>(bt, pg, bno, n, koff, arr);
    }
    if (bt->bt_kind == ECI_BT_KIND_FIXVAL)
        return ECIDT_KIND(bt->bt_ktype) == ECIDT_VARCHAR ? walk_fixval_leaf<true>(bt, pg, bno, n, arr)
                                                          : walk_fixval_leaf<false>(bt, pg, bno, n, arr);
    return walk_items(bt, pg, bno, n, arr, [&](const uint8_t *it, int32_t len) {
        btkv kv;
        return get_kv_size(bt, inner, 0, it, len, &kv) != 0;
    });
}

static int count_ok(const ecibt_t *bt, const uint8_t *pg, uint32_t bno)
{
    const uint32_t n = bt_word(pg, BT_COUNT);
    if (n > (uint32_t)(bt->bt_blksize - ECI_BT_HDR_SIZE) / 3) return bt_damaged(bno, "item count");
    return 0;
}

int eci_bt_var_set_iarr(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno)
{
    if (count_ok(bt, pg, bno) != 0) return -1;
    const uint32_t n = bt_word(pg, BT_COUNT);
    if (iarr_reserve(&per->pe_iarr, &per->pe_iarr_cap, n) != 0) return -1;
    return walk_offsets(bt, pg, bno, n, per->pe_iarr);
}

/* The offsets of the variable page pg, which the caller has just pinned
 * from the cache: taken from a slot of the work area when the buffer has
 * not changed since they were walked, else walked into the least recently
 * used slot. Null after recording the error. */
static const uint16_t *cached_offsets(ecibt_t *bt, ecibtper_t *per, const uint8_t *pg,
                                      uint32_t bno)
{
    const uint32_t stamp = eci_cm_page_of(const_cast<uint8_t *>(pg))->pg_stamp;
    const uint64_t epoch = eci_cm_buffer_epoch();
    const uint32_t now = ++per->pe_vs_clock;
    ecibtvslot_t *victim = &per->pe_vs[0];
    for (ecibtvslot_t &s : per->pe_vs) {
        if (s.vs_pg == pg && s.vs_stamp == stamp && s.vs_epoch == epoch) {
            s.vs_used = now;
            return s.vs_iarr;
        }
        if (s.vs_used < victim->vs_used) victim = &s;
    }
    victim->vs_pg = nullptr;
    if (count_ok(bt, pg, bno) != 0) return nullptr;
    const uint32_t n = bt_word(pg, BT_COUNT);
    if (iarr_reserve(&victim->vs_iarr, &victim->vs_cap, n) != 0 ||
        walk_offsets(bt, pg, bno, n, victim->vs_iarr) != 0)
        return nullptr;
    victim->vs_pg = pg;
    victim->vs_stamp = stamp;
    victim->vs_epoch = epoch;
    victim->vs_used = now;
    return victim->vs_iarr;
}

ecibtvslot_t *bt_slot_of(ecibtper_t *per, const uint8_t *pg)
{
    const uint32_t stamp = eci_cm_page_of(const_cast<uint8_t *>(pg))->pg_stamp;
    const uint64_t epoch = eci_cm_buffer_epoch();
    for (ecibtvslot_t &s : per->pe_vs)
        if (s.vs_pg == pg && s.vs_stamp == stamp && s.vs_epoch == epoch) return &s;
    return nullptr;
}

void bt_slot_shift(ecibtvslot_t *s, int32_t n, int32_t pos, int32_t delta, int added)
{
    if (s == nullptr) return;
    uint16_t *a = s->vs_iarr;
    if (added) {
        if (n + 2 > s->vs_cap) {
            s->vs_pg = nullptr;
            return;
        }
        memmove(a + pos + 1, a + pos, (size_t)(n + 1 - pos) * sizeof *a);
        for (int32_t i = pos + 1; i <= n + 1; i++) a[i] = (uint16_t)(a[i] + delta);
    } else {
        memmove(a + pos + 1, a + pos + 2, (size_t)(n - pos - 1) * sizeof *a);
        for (int32_t i = pos + 1; i < n; i++) a[i] = (uint16_t)(a[i] + delta);
    }
}

void bt_slot_commit(ecibtvslot_t *s, uint32_t stamp, int ok)
{
    if (s == nullptr || s->vs_pg == nullptr) return;
    if (ok)
        s->vs_stamp = stamp + 1;
    else
        s->vs_pg = nullptr;
}

/* Fills v for pg; pinned says pg was just pinned from the cache, so that
 * its offsets may come from the work area's slots. A page image the
 * caller holds may have been changed in place, and is always walked. */
static int view_open(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno, btview *v,
                     bool pinned)
{
    v->pg = pg;
    v->inner = bt_word(pg, BT_RIGHT) != 0;
    v->fixed = bt_is_fixed(bt, v->inner);
    const uint32_t n = bt_word(pg, BT_COUNT);
    if (v->fixed) {
        v->isz = v->inner ? 4 + bt->bt_ksize : bt->bt_vsize + bt->bt_ksize;
        if (n > (uint32_t)(v->inner ? bt->bt_icap : bt->bt_lcap))
            return bt_damaged(bno, "item count above capacity");
        v->n = (int32_t)n;
        v->used = v->n * v->isz;
        v->iarr = nullptr;
        return 0;
    }
    if (pinned) {
        v->iarr = cached_offsets(bt, per, pg, bno);
        if (v->iarr == nullptr) return -1;
    } else {
        if (eci_bt_var_set_iarr(bt, per, pg, bno) != 0) return -1;
        v->iarr = per->pe_iarr;
    }
    v->isz = 0;
    v->n = (int32_t)n;
    v->used = v->iarr[n];
    return 0;
}

int bt_view_open(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno, btview *v)
{
    return view_open(bt, per, pg, bno, v, false);
}

int bt_view_open_pinned(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno, btview *v)
{
    return view_open(bt, per, pg, bno, v, true);
}

int bt_snap_find(const ecibt_t *bt, ecibtper_t *per, uint32_t bno, btview *v)
{
    for (ecibtsnap_t &s : per->pe_snap)
        if (s.sn_bno == bno && s.sn_stm == bt->bt_stm) return bt_snap_open(per, s, v);
    return 0;
}

void bt_snap_take(const ecibt_t *bt, ecibtper_t *per, uint32_t bno, const btview &v, uint64_t gen)
{
    const int32_t bytes = ECI_BT_HDR_SIZE + v.used;
    if (bno == 0 || v.used < 0 || bytes > bt->bt_blksize) return;
    ecibtsnap_t *slot = &per->pe_snap[0];
    for (ecibtsnap_t &s : per->pe_snap) {
        if (s.sn_bno == bno && s.sn_stm == bt->bt_stm) {
            slot = &s;
            break;
        }
        if (s.sn_used < slot->sn_used) slot = &s;
    }
    slot->sn_bno = 0;
    /* The slot's page changes: a lease on it goes. */
    if (per->pe_lease.ls_snap == slot) per->pe_lease.ls_snap = nullptr;
    if (slot->sn_cap < bt->bt_blksize) {
        void *a = eci_g_memdrv.mem_realloc(slot->sn_pg, (uint64_t)bt->bt_blksize);
        if (a == nullptr) return;  // no copy: the pinned reads go on as before
        slot->sn_pg = static_cast<uint8_t *>(a);
        slot->sn_cap = bt->bt_blksize;
    }
    if (!v.fixed) {
        if (slot->sn_iarr_cap < v.n + 1) {
            const int32_t want = (v.n + 1 + ECI_BT_IARR_STEP - 1) / ECI_BT_IARR_STEP * ECI_BT_IARR_STEP;
            void *a = eci_g_memdrv.mem_realloc(slot->sn_iarr, (uint64_t)want * sizeof(uint16_t));
            if (a == nullptr) return;
            slot->sn_iarr = static_cast<uint16_t *>(a);
            slot->sn_iarr_cap = want;
        }
        memcpy(slot->sn_iarr, v.iarr, (size_t)(v.n + 1) * sizeof(uint16_t));
    }
    memcpy(slot->sn_pg, v.pg, (size_t)bytes);
    slot->sn_n = v.n;
    slot->sn_inner = v.inner;
    slot->sn_fixed = v.fixed;
    slot->sn_isz = v.isz;
    slot->sn_usedb = v.used;
    slot->sn_stm = bt->bt_stm;
    slot->sn_gen = gen;
    slot->sn_tid = eci_tm_thread_self();
    slot->sn_used = ++per->pe_snap_clock;
    slot->sn_bno = bno;
    per->pe_snap_last = (int32_t)(slot - per->pe_snap);
}

int bt_pin_view(ecibt_t *bt, ecibtper_t *per, uint32_t page, void **p, btview *v)
{
    if (eci_page_get(bt->bt_stm, page, bt->bt_group, p) != page) return -1;
    if (bt_view_open_pinned(bt, per, static_cast<uint8_t *>(*p), page, v) != 0) {
        eci_page_release(bt->bt_stm, *p);
        return -1;
    }
    return 0;
}

int eci_bt_com_getitem(ecibt_t *bt, const btview &v, int32_t pos, ecibtitem_t *item)
{
    const uint8_t *it = bt_item(v, pos);
    int32_t isize;
    const int32_t len = bt_ilen(v, pos);
    btkv kv;
    if (get_kv_size(bt, v.inner, v.fixed, it, len, &kv) != 0) return bt_damaged(0, "item");
    if (v.inner) {
        memcpy(&item->it_child, it + kv.voff, 4);
    } else if (bt->bt_kind == ECI_BT_KIND_FIXVAL || bt->bt_kind == ECI_BT_KIND_VARVAL) {
        memcpy(item->it_rid, it + kv.voff, (size_t)kv.vlen);
        item->it_vlen = kv.vlen;
    } else if (bt->bt_gsize > 1) {
        const uint8_t *g = it + kv.voff;
        item->it_off = (int32_t)(g - v.pg);
        memcpy(&item->it_rcnt, g, 4);
        memcpy(&item->it_lpage, g + 4, 4);
        memcpy(&item->it_lunit, g + 8, 2);
        memcpy(&item->it_lucnt, g + 10, 2);
        for (int s = 0; s < bt->bt_gsize; s++)
            bt_copy_id(item->it_rid[s], g + ECI_BT_GROUP_HDR + s * bt->bt_ridsize, bt->bt_ridsize);
    } else {
        bt_copy_id(item->it_rid[0], it + kv.voff, bt->bt_ridsize);
    }
    /* Integers are stored as the caller holds them: the common keys of a
     * scan skip the general copy's dispatch. */
    if (bt_plain_int_key(bt, &isize)) {
        if (isize == 8)
            memcpy(item->it_key, it + kv.koff, 8);
        else
            memcpy(item->it_key, it + kv.koff, 4);
        return 0;
    }
    const int32_t klen = ECIDT_KIND(bt->bt_ktype) == ECIDT_VARCHAR ? kv.klen : bt->bt_klen;
    return eci_dt_copy(bt->bt_lang, bt->bt_ktype, item->it_key, it + kv.koff, klen, 0) < 0 ? -1
                                                                                          : 0;
}
