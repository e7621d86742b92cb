/*
 * zti.cpp - the Z-order index (kind 3): the interleaving of a point into
 * its code, the header page (eci_zt.h), and the driver slots, which pass
 * the codes to a B-tree and filter rectangle searches by decoding them.
 */
#include <string.h>

#include "bti_int.h"
#include "eci_mem.h"
#include "eci_stm.h"
#include "eci_zt.h"
#include "hbt_int.h"

static_assert(sizeof(ecizthdr_t) == 128, "Z-order header page holds 128 bytes");

namespace {

/* The 16 low bits of v on the even bits of the result. */
uint32_t spread16(uint32_t v)
{
    v &= 0xFFFF;
    v = (v | (v << 8)) & 0x00FF00FF;
    v = (v | (v << 4)) & 0x0F0F0F0F;
    v = (v | (v << 2)) & 0x33333333;
    v = (v | (v << 1)) & 0x55555555;
    return v;
}

/* The even bits of v gathered into 16 bits. */
uint32_t gather16(uint32_t v)
{
    v &= 0x55555555;
    v = (v | (v >> 1)) & 0x33333333;
    v = (v | (v >> 2)) & 0x0F0F0F0F;
    v = (v | (v >> 4)) & 0x00FF00FF;
    v = (v | (v >> 8)) & 0x0000FFFF;
    return v;
}

int zt_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "[ZT] %s", nullptr, 0, msg);
    return -1;
}

ecizt_t *zt_of(void *state) { return static_cast<ecizt_t *>(state); }
eciztcur_t *zc_of(void *cstate) { return static_cast<eciztcur_t *>(cstate); }

const void *first_part(const void *const *keys) { return keys != nullptr ? keys[0] : nullptr; }

int zt_idx_create(ecistm_t *stm, eciidxdesc_t *desc)
{
    if (stm == nullptr || desc == nullptr || stm->stm_par == nullptr)
        return zt_err(ECI_BT_E_MISSING, "create without storage or descriptor.");
    if (desc->id_keytype != ECIDT_U32PAIR)
        return zt_err(ECI_BT_E_KEYTYPE, "a Z-order index needs key type 14.");
    ecizthdr_t h;
    memset(&h, 0, sizeof h);
    const int32_t master = stm->stm_par->wp_zorder_master;
    const int32_t ovfl = stm->stm_par->wp_zorder_ovfl;
    /* A negative group size would wrap into a group no page can hold. */
    h.zh_group = (uint16_t)(master >= 0 && master <= 16 ? master : 2);
    h.zh_ovfl = (uint16_t)(ovfl >= 16 && ovfl <= 128 ? ovfl : 32);
    h.zh_two = 2;
    eciidxdesc_t *b = &h.zh_btdesc;
    b->id_kind = ECIIDX_KIND_BT;
    b->id_worda = h.zh_group;
    b->id_wordb = h.zh_ovfl;
    b->id_subkind = 2;
    b->id_ridsize = desc->id_ridsize;
    b->id_keytype = ECIDT_U32PAIR;
    b->id_rlkind = desc->id_rlkind;
    b->id_keycols = 1;
    memcpy(b->id_name, desc->id_name, sizeof b->id_name);
    return hbt_create(stm, desc, b, &h, sizeof h);
}

void *zt_idx_open(ecistm_t *stm, eciidx_t *idx)
{
    ecizt_t *zt = static_cast<ecizt_t *>(
        hbt_open_state(stm, idx, sizeof(ecizt_t), offsetof(ecizt_t, zt_hdr), sizeof(ecizthdr_t)));
    if (zt == nullptr) return nullptr;
    /* A page that is not this kind's header would send every key through
     * the wrong comparison. */
    const eciidxdesc_t &b = zt->zt_hdr.zh_btdesc;
    if (b.id_kind != ECIIDX_KIND_BT || b.id_keytype != ECIDT_U32PAIR || zt->zt_hdr.zh_two != 2) {
        zt_err(ECI_BT_E_DAMAGED, "header page does not describe a Z-order index.");
        hbt_discard(zt);
        return nullptr;
    }
    return hbt_open_tree(zt, &zt->zt_hdr.zh_btdesc);
}

int zt_idx_set_sfn(void *, eciidx_sfn_t, eciidx_cfn_t)
{
    return zt_err(ECI_BT_E_UNSUPPORTED, "a Z-order index has no sort function.");
}

/* The code of the point a key part refers to. */
void code_of(const void *point, uint32_t code[2])
{
    uint32_t xy[2];
    memcpy(xy, point, sizeof xy);
    eci_zorder_encode(xy[0], xy[1], &code[0], &code[1]);
}

int zt_idx_insert(void *state, const void *const *keys, const void *data, int32_t)
{
    ecizt_t *zt = zt_of(state);
    const void *pt = first_part(keys);
    if (zt == nullptr || pt == nullptr || data == nullptr)
        return zt_err(ECI_BT_E_MISSING, "insert without a point or record id.");
    uint32_t code[2];
    code_of(pt, code);
    return eci_bt_insert(zt->zt_hb.hb_bt, code, data, 0);
}

int zt_idx_delete(void *state, const void *const *keys, const void *data)
{
    ecizt_t *zt = zt_of(state);
    const void *pt = first_part(keys);
    if (zt == nullptr || pt == nullptr) return zt_err(ECI_BT_E_MISSING, "delete without a point.");
    uint32_t code[2];
    code_of(pt, code);
    return data != nullptr ? eci_bt_delete(zt->zt_hb.hb_bt, code, data)
                           : eci_bt_delete_nul(zt->zt_hb.hb_bt, code, nullptr);
}

int zt_idx_delete_ids(void *state, const void *ids, int32_t count)
{
    ecizt_t *zt = zt_of(state);
    if (zt == nullptr) return zt_err(ECI_BT_E_MISSING, "delete without an index.");
    return eci_bt_delete_ids(zt->zt_hb.hb_bt, ids, count, zt->zt_hb.hb_bt->bt_ridsize, nullptr, nullptr);
}

int zt_idx_update(void *, const void *const *, const void *, int32_t)
{
    return zt_err(ECI_BT_E_UNSUPPORTED, "a Z-order index has no update.");
}

void *zt_idx_cur_prepare(void *state, int)
{
    ecizt_t *zt = zt_of(state);
    if (zt == nullptr) {
        zt_err(ECI_BT_E_MISSING, "cursor without an index.");
        return nullptr;
    }
    eciztcur_t *c = static_cast<eciztcur_t *>(eci_g_memdrv.mem_malloc(sizeof(eciztcur_t)));
    if (c == nullptr) {
        zt_err(ECI_BT_E_NOMEM, "no memory for a cursor.");
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->zc_zt = zt;
    c->zc_bt = eci_bt_cur_prepare(zt->zt_hb.hb_bt);
    if (c->zc_bt == nullptr) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

/* Keeps an entry whose point lies in the rectangle of the cursor's two
 * search points (arg1, the cursor record). The B-tree's own filter of the
 * strict modes, which this one replaces, dropped the search key itself:
 * so does this one. */
int rect_filter(ecibt_t *, const void *key, const void *arg1, const void *)
{
    const eciztcur_t *c = static_cast<const eciztcur_t *>(arg1);
    uint32_t code[2];
    memcpy(code, key, sizeof code);
    if ((c->zc_mode == ECI_BT_S_LT || c->zc_mode == ECI_BT_S_GT) && code[0] == c->zc_key1[0] &&
        code[1] == c->zc_key1[1])
        return 0;
    return eci_zorder_is_include(code, &c->zc_pt1[0], &c->zc_pt1[1], &c->zc_pt2[0], &c->zc_pt2[1]);
}

int zt_idx_cur_open(void *cstate, int mode, const void *const *first, const void *const *second,
                    void *)
{
    eciztcur_t *c = zc_of(cstate);
    if (c == nullptr) return zt_err(ECI_BT_E_MISSING, "search without a cursor.");
    if (mode == ECI_BT_S_ALL) return eci_bt_cur_open(c->zc_bt, mode, nullptr, nullptr);
    const void *p1 = first_part(first), *p2 = first_part(second);
    if (p1 == nullptr) return zt_err(ECI_BT_E_MISSING, "search without a point.");
    /* Every mode but the point search filters by the rectangle of both
     * points: without the second there is no rectangle to read. */
    if (mode != ECI_BT_S_EQ && p2 == nullptr)
        return zt_err(ECI_ZT_E_NOPOINT, "this search needs a second point.");
    memcpy(c->zc_pt1, p1, sizeof c->zc_pt1);
    eci_zorder_encode(c->zc_pt1[0], c->zc_pt1[1], &c->zc_key1[0], &c->zc_key1[1]);
    if (p2 != nullptr) {
        memcpy(c->zc_pt2, p2, sizeof c->zc_pt2);
        eci_zorder_encode(c->zc_pt2[0], c->zc_pt2[1], &c->zc_key2[0], &c->zc_key2[1]);
    }
    if (eci_bt_cur_open(c->zc_bt, mode, c->zc_key1, mode == ECI_BT_S_BETWEEN ? c->zc_key2 : nullptr) !=
        0)
        return -1;
    if (mode == ECI_BT_S_EQ) return 0;
    c->zc_mode = mode;
    return eci_bt_cur_set_filter(c->zc_bt, rect_filter, c, nullptr);
}

void zt_idx_cur_close(void *cstate)
{
    eciztcur_t *c = zc_of(cstate);
    if (c == nullptr) return;
    eci_bt_cur_close(c->zc_bt);
    eci_g_memdrv.mem_free(c);
}

int zt_idx_cur_intr(void *) { return 0; }
int zt_idx_cur_fetch(void *cstate) { return eci_bt_cur_fetch(zc_of(cstate)->zc_bt); }

int zt_idx_cur_fetch_offset(void *cstate, int direction)
{
    return eci_bt_cur_fetch_edge(zc_of(cstate)->zc_bt, direction, 0);
}

int zt_idx_cur_getdid(void *cstate, void *did, int32_t *len)
{
    return eci_bt_cur_getdid(zc_of(cstate)->zc_bt, static_cast<void **>(did), len);
}

int zt_idx_cur_getcnt(void *cstate, int64_t *count)
{
    return eci_bt_cur_getcnt(zc_of(cstate)->zc_bt, count);
}

/* The point of the current code, x then y. */
int zt_idx_cur_getkey(void *cstate, void *buf, int32_t size, int)
{
    if (size < 8) return zt_err(ECI_BT_E_KEYLEN, "key buffer smaller than a point.");
    uint32_t code[2];
    if (eci_bt_cur_getkey(zc_of(cstate)->zc_bt, code, sizeof code, 0) != 0) return -1;
    uint32_t xy[2];
    eci_zorder_decode(code[0], code[1], &xy[0], &xy[1]);
    memcpy(buf, xy, sizeof xy);
    return 0;
}

int zt_idx_cur_setdir(void *cstate, int direction)
{
    return eci_bt_cur_setdir(zc_of(cstate)->zc_bt, direction);
}

void *zt_idx_desc_dup(void *state, int) { return hbt_dup(state, sizeof(ecizt_t)); }

}  // namespace

extern "C" void eci_zorder_encode(uint32_t x, uint32_t y, uint32_t *w0, uint32_t *w1)
{
    *w1 = spread16(x) | (spread16(y) << 1);
    *w0 = spread16(y >> 16) | (spread16(x >> 16) << 1);
}

extern "C" void eci_zorder_decode(uint32_t w0, uint32_t w1, uint32_t *x, uint32_t *y)
{
    *x = 0;
    *y = 0;
    *x = gather16(w1) | (gather16(w0 >> 1) << 16);
    *y = gather16(w1 >> 1) | (gather16(w0) << 16);
}

extern "C" int eci_zorder_is_include(const uint32_t *code, const uint32_t *lx, const uint32_t *ly,
                                     const uint32_t *ux, const uint32_t *uy)
{
    uint32_t x, y;
    eci_zorder_decode(code[0], code[1], &x, &y);
    return *lx <= x && x <= *ux && *ly <= y && y <= *uy ? 1 : 0;
}

extern "C" constinit const eciidxdrv_t eci_g_idx_zt = {
    /* create: key type 14, B-tree, header page */
    .create = zt_idx_create,
    /* export, import: the B-tree's format, codes as keys */
    .export_ = hbt_export,
    .import_ = hbt_import,
    /* drop: B-tree, then the header page */
    .drop = hbt_drop,
    /* empty: the B-tree */
    .empty = hbt_empty,
    /* open: header read, B-tree opened on its descriptor */
    .open = zt_idx_open,
    .close = hbt_close,
    /* set_sfn: not supported (codes have one order) */
    .set_sfn = zt_idx_set_sfn,
    /* insert, delete: the point's code with a record id */
    .insert = zt_idx_insert,
    .delete_ = zt_idx_delete,
    /* delete_ids: every occurrence, full record id size */
    .delete_ids = zt_idx_delete_ids,
    /* update: not supported */
    .update = zt_idx_update,
    /* cur_prepare .. cur_setdir: the B-tree cursor with the rectangle
     * filter; getkey gives the point */
    .cur_prepare = zt_idx_cur_prepare,
    .cur_open = zt_idx_cur_open,
    .cur_close = zt_idx_cur_close,
    .cur_intr = zt_idx_cur_intr,
    .cur_fetch = zt_idx_cur_fetch,
    .cur_fetch_offset = zt_idx_cur_fetch_offset,
    .cur_getdid = zt_idx_cur_getdid,
    .cur_getcnt = zt_idx_cur_getcnt,
    .cur_getkey = zt_idx_cur_getkey,
    .cur_setdir = zt_idx_cur_setdir,
    /* desc_dup, desc_free: level copies with their own B-tree handle */
    .desc_dup = zt_idx_desc_dup,
    .desc_free = hbt_desc_free,
    /* get_count, delete_auto: none */
    .get_count = nullptr,
    .delete_auto = nullptr,
    /* debug: the B-tree's reports */
    .debug = hbt_debug,
    /* csvimpt: none */
    .csvimpt = nullptr,
    /* desc_commit: level L-1's B-tree handle updated in place */
    .desc_commit = hbt_desc_commit,
};
