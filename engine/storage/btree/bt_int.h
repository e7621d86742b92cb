/*
 * bt_int.h - private to the B-tree item kinds: page header access and the
 * page view through which the fixed and variable layouts share one search,
 * insert, split and delete body.
 */
#ifndef ECI_BT_INT_H
#define ECI_BT_INT_H

#include <string.h>

#include "eci_dt.h"

#include "eci_btitem.h"
#include "eci_cache.h"
#include "eci_tm.h"

/* Page header words (byte table in eci_btitem.h). */
enum { BT_PREV = 0, BT_NEXT = 1, BT_RIGHT = 2, BT_COUNT = 3 };

static inline uint32_t bt_word(const void *pg, int w)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(pg) + 4 * w, 4);
    return v;
}
static inline void bt_set_word(void *pg, int w, uint32_t v)
{
    memcpy(static_cast<uint8_t *>(pg) + 4 * w, &v, 4);
}
static inline uint16_t bt_u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

/* One page seen through its layout. Item offsets are relative to the
 * start of the item area (page + 16). */
struct btview {
    uint8_t *pg;
    int fixed;        /* fixed layout */
    int inner;        /* rightmost child not 0 */
    int32_t n;        /* item count, checked */
    int32_t isz;      /* fixed item size */
    int32_t used;     /* bytes of items */
    const uint16_t *iarr; /* variable layout: n + 1 offsets */
};

static inline int32_t bt_ioff(const btview &v, int32_t i)
{
    return v.fixed ? i * v.isz : (int32_t)v.iarr[i];
}
static inline uint8_t *bt_item(const btview &v, int32_t i)
{
    return v.pg + ECI_BT_HDR_SIZE + bt_ioff(v, i);
}
static inline int32_t bt_ilen(const btview &v, int32_t i)
{
    return v.fixed ? v.isz : (int32_t)(v.iarr[i + 1] - v.iarr[i]);
}

/* Parts of one item: key and value offsets within the item and lengths. */
struct btkv {
    int32_t koff, klen;
    int32_t voff, vlen;
};

/* 1 when pages of this inner flag use the fixed layout under bt's kind. */
static inline int bt_is_fixed(const ecibt_t *bt, int inner)
{
    return bt->bt_kind == ECI_BT_KIND_FIX || (bt->bt_kind == ECI_BT_KIND_FIXVAL && inner);
}

/* Records ECI_BT_E_DAMAGED for page bno (0 when unknown). */
int bt_damaged(uint32_t bno, const char *what);

static inline int wide_lang(const ecibt_t *bt)
{
    return bt->bt_lang == ECILANG_UTF16LE || bt->bt_lang == ECILANG_UTF16BE;
}

/* Varchar keys must end in their terminator inside the item, or the
 * comparison and the copy would run past it. In UTF-16 the terminator is
 * a zero unit: two zero bytes on a unit boundary, so the key's length is
 * even. */
static inline int key_terminated(const ecibt_t *bt, const uint8_t *key, int32_t klen)
{
    if (ECIDT_KIND(bt->bt_ktype) != ECIDT_VARCHAR) return 1;
    const int wide = wide_lang(bt);
    if (klen < (wide ? 2 : 1) || klen > ECI_BT_KEY_SIZE || (wide && klen % 2 != 0)) return 0;
    return key[klen - 1] == 0 && (!wide || key[klen - 2] == 0);
}

/* A varchar key in a fixed slot of klen bytes holds its terminator
 * somewhere in the slot; zero bytes that straddle two UTF-16 units are no
 * terminator. */
static inline int slot_terminated(const ecibt_t *bt, const uint8_t *key, int32_t klen)
{
    if (ECIDT_KIND(bt->bt_ktype) != ECIDT_VARCHAR) return 1;
    if (!wide_lang(bt)) return memchr(key, 0, (size_t)klen) != nullptr;
    for (int32_t i = 0; i + 1 < klen; i += 2)
        if (key[i] == 0 && key[i + 1] == 0) return 1;
    return 0;
}

/* The key and value parts of an item of len bytes at item; -1 when the
 * item does not add up (callers record ECI_BT_E_DAMAGED). Inline: the
 * offsets walk checks every item of a page with it. */
static inline int get_kv_size(const ecibt_t *bt, int inner, int fixed, const uint8_t *item,
                              int32_t len, btkv *kv)
{
    const int varkey = ECIDT_KIND(bt->bt_ktype) == ECIDT_VARCHAR;
    if (fixed) {
        kv->voff = 0;
        kv->vlen = inner ? 4 : bt->bt_vsize;
        kv->koff = kv->vlen;
        kv->klen = bt->bt_ksize;
        if (!slot_terminated(bt, item + kv->koff, kv->klen)) return -1;
        return 0;
    }
    if (len < 3 || bt_u16(item) != len) return -1;
    if (inner) {
        kv->voff = 2;
        kv->vlen = 4;
        kv->koff = 6;
    } else if (bt->bt_kind == ECI_BT_KIND_VAR) {
        kv->voff = 2;
        kv->vlen = bt->bt_vsize;
        kv->koff = 2 + bt->bt_vsize;
    } else if (bt->bt_kind == ECI_BT_KIND_FIXVAL) {
        kv->koff = 2;
        kv->voff = 2 + bt->bt_dsize;
        kv->vlen = len - kv->voff;
        if (kv->vlen < 0 || kv->vlen > ECI_BT_SLOTS * ECI_BT_SLOT_SIZE) return -1;
        kv->klen = bt->bt_dsize;
        if (!slot_terminated(bt, item + kv->koff, kv->klen)) return -1;
        return 0;
    } else {
        const int32_t n = item[2];
        if (n < 1) return -1;
        kv->voff = 3;
        kv->vlen = n - 1;
        kv->koff = 2 + n;
    }
    kv->klen = len - kv->koff;
    if (kv->klen < 1) return -1;
    if (varkey ? !key_terminated(bt, item + kv->koff, kv->klen) : kv->klen != bt->bt_dsize)
        return -1;
    return 0;
}


/* Builds in sep the separator for the parent: child page and the stored
 * key bytes of the child's largest item, as an inner item of bt's kind;
 * *len its length. -1 with ECI_BT_E_DAMAGED (page bno) when the key does
 * not fit. */
int bt_separator(ecibt_t *bt, uint32_t child, const uint8_t *key, int32_t klen, uint8_t *sep,
                 int32_t *len, uint32_t bno);

/* Computes the offsets array of a variable page in per. */
int eci_bt_var_set_iarr(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno);

/* Checks pg's header and items and fills v. */
int bt_view_open(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno, btview *v);
/* As bt_view_open for a page the caller has just pinned from the cache and
 * not changed since: a variable page's offsets may come from the work
 * area's slots. The view's offsets stay valid until the work area opens
 * ECI_BT_VSLOTS - 1 other pinned pages. */
int bt_view_open_pinned(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno, btview *v);

/* The work area's slot holding the offsets of the pinned page pg as they
 * are now, or null. A body that changes pg in place brings the slot up to
 * its change with bt_slot_shift and, once its write-release succeeded,
 * takes on the new stamp with bt_slot_commit. */
ecibtvslot_t *bt_slot_of(ecibtper_t *per, const uint8_t *pg);
/* Offsets of the n items before the change: item pos grew by delta bytes
 * in its place (a new item of delta bytes put at pos: added 1), or was
 * removed (delta its negative length, added 0). */
void bt_slot_shift(ecibtvslot_t *s, int32_t n, int32_t pos, int32_t delta, int added);
/* The write-release of s's page succeeded (ok) or failed; stamp is the
 * buffer's stamp read before it. */
void bt_slot_commit(ecibtvslot_t *s, uint32_t stamp, int ok);

/* 1 when a remembered page of bt may be read under the page layer's
 * mutex: no user code (a user comparison or a user key type's copy) runs
 * there, which could call the page layer again. */
static inline int bt_memo_ok(const ecibt_t *bt)
{
    return bt->bt_ucmp == nullptr && bt->bt_sfn == nullptr &&
           ECIDT_KIND(bt->bt_ktype) != ECIDT_USER;
}

/* The view of copy s when it shows its block as it is: 1, else 0. Inline
 * with the look at the last slot below, since a scan asks for its leaf on
 * every step: a copy is another thread's to trust only when that thread
 * reads the same cache (a transaction's pages are its owner's alone). */
static inline int bt_snap_open(ecibtper_t *per, ecibtsnap_t &s, btview *v)
{
    if (s.sn_gen != eci_cm_content_gen() || s.sn_tid != eci_tm_thread_id()) return 0;
    s.sn_used = ++per->pe_snap_clock;
    per->pe_snap_last = (int32_t)(&s - per->pe_snap);
    v->pg = s.sn_pg;
    v->fixed = s.sn_fixed;
    v->inner = s.sn_inner;
    v->n = s.sn_n;
    v->isz = s.sn_isz;
    v->used = s.sn_usedb;
    v->iarr = s.sn_fixed ? nullptr : s.sn_iarr;
    return 1;
}
/* bt_snap_view past the last slot: the other slots. */
int bt_snap_find(const ecibt_t *bt, ecibtper_t *per, uint32_t bno, btview *v);
/* The view of the work area's copy of block bno while it shows the block
 * as it is (ecibtsnap_t): 1, else 0. The slot of the last hit first; each
 * block has at most one slot. */
static inline int bt_snap_view(const ecibt_t *bt, ecibtper_t *per, uint32_t bno, btview *v)
{
    ecibtsnap_t &l = per->pe_snap[(uint32_t)per->pe_snap_last % ECI_BT_SNAPS];
    if (l.sn_bno == bno && l.sn_stm == bt->bt_stm) return bt_snap_open(per, l, v);
    return bt_snap_find(bt, per, bno, v);
}
/* Copies the page of view v, block bno, into the work area, to be read
 * while eci_cm_content_gen stays gen; gen must have been read while the
 * page was pinned or under the storage manager's mutex, before the copy.
 * Nothing is copied when memory is short. */
void bt_snap_take(const ecibt_t *bt, ecibtper_t *per, uint32_t bno, const btview &v,
                  uint64_t gen);

/* Pins page in *p and opens its view; -1 with the page unpinned when
 * either fails. */
int bt_pin_view(ecibt_t *bt, ecibtper_t *per, uint32_t page, void **p, btview *v);

/* Reads item pos of the view into item. */
int eci_bt_com_getitem(ecibt_t *bt, const btview &v, int32_t pos, ecibtitem_t *item);

/* 1 when keys of bt are integers stored as the caller holds them, of
 * *size bytes. */
static inline int bt_plain_int_key(const ecibt_t *bt, int32_t *size)
{
    switch (ECIDT_KIND(bt->bt_ktype)) {
    case ECIDT_INT64:
    case ECIDT_UINT64:
    case ECIDT_U64: *size = 8; return 1;
    case ECIDT_INT32:
    case ECIDT_UINT32:
    case ECIDT_U32: *size = 4; return 1;
    default: return 0;
    }
}

/* Copies a record id of n bytes (eci_rid_copy: the id's bytes as they
 * are); the usual widths without a call. */
static inline void bt_copy_id(uint8_t *dst, const uint8_t *src, int32_t n)
{
    if (n == 8)
        memcpy(dst, src, 8);
    else if (n == 4)
        memcpy(dst, src, 4);
    else if (n > 0)
        memcpy(dst, src, (size_t)n);
}

/* eci_bt_com_getitem for the leaf a scan steps through: a leaf of fixed
 * items, one record id under an integer key, is read here, since its
 * parts lie at fixed places with nothing in them to check (get_kv_size
 * checks only the terminator of varchar keys); any other item in the
 * general read. */
static inline int bt_leaf_getitem(ecibt_t *bt, const btview &v, int32_t pos, ecibtitem_t *item)
{
    int32_t isize;
    if (v.fixed && !v.inner && bt->bt_kind == ECI_BT_KIND_FIX && bt->bt_gsize < 2 &&
        bt_plain_int_key(bt, &isize)) {
        const uint8_t *it = v.pg + ECI_BT_HDR_SIZE + pos * v.isz;
        bt_copy_id(item->it_rid[0], it, bt->bt_ridsize);
        if (isize == 8)
            memcpy(item->it_key, it + bt->bt_vsize, 8);
        else
            memcpy(item->it_key, it + bt->bt_vsize, 4);
        return 0;
    }
    return eci_bt_com_getitem(bt, v, pos, item);
}

/* Appends one item's dump to text within len bytes, reading the item
 * into the work area's buffer; the new position, or -1. */
int eci_bt_com_debug(ecibt_t *bt, ecibtper_t *per, const btview &v, int32_t i, char *text,
                     int at, int len);

/* Layout-independent bodies; the page is got inside. */
int bt_body_search(ecibt_t *bt, uint32_t page, int mode, const void *key, ecibtitem_t *item,
                   ecibtper_t *per, int32_t *pos, uint32_t *child, int *inner);
int bt_body_insert(ecibt_t *bt, uint32_t page, int32_t pos, const void *item, int32_t len,
                   ecibtper_t *per);
int bt_body_split(ecibt_t *bt, uint32_t page, int32_t pos, void *item, int32_t *len,
                  ecibtper_t *per);
int bt_body_delete(ecibt_t *bt, uint32_t page, int32_t pos, ecibtper_t *per);
int bt_body_offset(ecibt_t *bt, uint32_t page, int which, int32_t *pos, uint32_t *child,
                   int *inner);
int bt_body_getitem(ecibt_t *bt, int32_t pos, ecibtitem_t *item, ecibtper_t *per,
                    const void *image);
int bt_body_cross(ecibt_t *bt, uint32_t spage, int32_t spos, uint32_t epage, int32_t epos,
                  int sinc, int einc, ecibtitem_t *item, ecibtper_t *per, void *arg1, void *arg2);
int bt_body_debug(ecibt_t *bt, uint32_t page, ecibtper_t *per, int list, char *text, int at,
                  int len, const void *image);

/* The rows of g_bt_func: eci_bt_fix_* and eci_bt_var_*, both on the
 * bodies above (bt_ops.cpp). */
#define BT_ROW_DECLS(lay)                                                                        \
    int eci_bt_##lay##_offset(ecibt_t *bt, uint32_t page, int which, int32_t *pos,              \
                              uint32_t *child, int *inner);                                     \
    int eci_bt_##lay##_search(ecibt_t *bt, uint32_t page, int mode, const void *key,            \
                              ecibtitem_t *item, ecibtper_t *per, int32_t *pos,                 \
                              uint32_t *child, int *inner);                                     \
    int eci_bt_##lay##_insert(ecibt_t *bt, uint32_t page, int32_t pos, const void *item,        \
                              int32_t len, ecibtper_t *per);                                    \
    int eci_bt_##lay##_split(ecibt_t *bt, uint32_t page, int32_t pos, void *item, int32_t *len, \
                             ecibtper_t *per);                                                  \
    int eci_bt_##lay##_delete(ecibt_t *bt, uint32_t page, int32_t pos, ecibtper_t *per);        \
    int eci_bt_##lay##_getitem(ecibt_t *bt, int32_t pos, ecibtitem_t *item, ecibtper_t *per,    \
                               const void *image);                                              \
    int eci_bt_##lay##_cross(ecibt_t *bt, uint32_t spage, int32_t spos, uint32_t epage,         \
                             int32_t epos, int sinc, int einc, ecibtitem_t *item,               \
                             ecibtper_t *per, void *arg1, void *arg2);                          \
    int eci_bt_##lay##_debug(ecibt_t *bt, uint32_t page, ecibtper_t *per, int list, char *text, \
                             int at, int len, const void *image);
BT_ROW_DECLS(fix)
BT_ROW_DECLS(var)

#endif /* ECI_BT_INT_H */
