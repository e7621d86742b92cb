/*
 * bt_com.cpp - what every B-tree item kind shares: the sizes derived at
 * open, the work area, the key comparison, the checks that turn a page into
 * a view of items, and reading one item into the item buffer.
 */
#include <string.h>

#include "bt_int.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_page.h"
#include "eci_rid.h"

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
    memset(p, 0, sizeof(ecibtper_t));
    return static_cast<ecibtper_t *>(p);
}

void eci_bt_free_per(ecibtper_t *per)
{
    if (per == nullptr) return;
    eci_g_memdrv.mem_free(per->pe_iarr);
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

static int wide_lang(const ecibt_t *bt)
{
    return bt->bt_lang == ECILANG_UTF16LE || bt->bt_lang == ECILANG_UTF16BE;
}

/* Varchar keys must end in their terminator inside the item, or the
 * comparison and the copy would run past it. In UTF-16 the terminator is
 * a zero unit: two zero bytes on a unit boundary, so the key's length is
 * even. */
static int key_terminated(const ecibt_t *bt, const uint8_t *key, int32_t klen)
{
    if (ECIDT_KIND(bt->bt_ktype) != ECIDT_VARCHAR) return 1;
    const int wide = wide_lang(bt);
    if (klen < (wide ? 2 : 1) || klen > ECI_BT_KEY_SIZE || (wide && klen % 2 != 0)) return 0;
    return key[klen - 1] == 0 && (!wide || key[klen - 2] == 0);
}

/* A varchar key in a fixed slot of klen bytes holds its terminator
 * somewhere in the slot; zero bytes that straddle two UTF-16 units are no
 * terminator. */
static int slot_terminated(const ecibt_t *bt, const uint8_t *key, int32_t klen)
{
    if (ECIDT_KIND(bt->bt_ktype) != ECIDT_VARCHAR) return 1;
    if (!wide_lang(bt)) return memchr(key, 0, (size_t)klen) != nullptr;
    for (int32_t i = 0; i + 1 < klen; i += 2)
        if (key[i] == 0 && key[i + 1] == 0) return 1;
    return 0;
}

int get_kv_size(const ecibt_t *bt, int inner, int fixed, const uint8_t *item, int32_t len,
                btkv *kv)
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

int eci_bt_var_set_iarr(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno)
{
    const int32_t usable = bt->bt_blksize - ECI_BT_HDR_SIZE;
    const uint32_t n = bt_word(pg, BT_COUNT);
    const int inner = bt_word(pg, BT_RIGHT) != 0;
    if (n > (uint32_t)usable / 3) return bt_damaged(bno, "item count");
    if ((int32_t)n + 1 > per->pe_iarr_cap) {
        const int32_t cap = ((int32_t)n + 1 + ECI_BT_IARR_STEP - 1) / ECI_BT_IARR_STEP *
                            ECI_BT_IARR_STEP;
        void *a = eci_g_memdrv.mem_realloc(per->pe_iarr, (uint64_t)cap * sizeof(uint16_t));
        if (a == nullptr) {
            eci_error_set(nullptr, 0, ECI_BT_E_MEMORY, 0, "no memory for %d item offsets",
                          nullptr, 0, cap);
            return -1;
        }
        per->pe_iarr = static_cast<uint16_t *>(a);
        per->pe_iarr_cap = cap;
    }
    int32_t off = 0;
    per->pe_iarr[0] = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (off + 2 > usable) return bt_damaged(bno, "item past the page end");
        const uint8_t *it = pg + ECI_BT_HDR_SIZE + off;
        const int32_t len = bt_u16(it);
        btkv kv;
        if (len > usable - off || get_kv_size(bt, inner, 0, it, len, &kv) != 0)
            return bt_damaged(bno, "item length");
        off += len;
        per->pe_iarr[i + 1] = (uint16_t)off;
    }
    return 0;
}

int bt_view_open(ecibt_t *bt, ecibtper_t *per, uint8_t *pg, uint32_t bno, btview *v)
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
    if (eci_bt_var_set_iarr(bt, per, pg, bno) != 0) return -1;
    v->isz = 0;
    v->n = (int32_t)n;
    v->iarr = per->pe_iarr;
    v->used = per->pe_iarr[n];
    return 0;
}

int bt_pin_view(ecibt_t *bt, ecibtper_t *per, uint32_t page, void **p, btview *v)
{
    if (eci_page_get(bt->bt_stm, page, bt->bt_group, p) != page) return -1;
    if (bt_view_open(bt, per, static_cast<uint8_t *>(*p), page, v) != 0) {
        eci_page_release(bt->bt_stm, *p);
        return -1;
    }
    return 0;
}

int eci_bt_com_getitem(ecibt_t *bt, const btview &v, int32_t pos, ecibtitem_t *item)
{
    const uint8_t *it = bt_item(v, pos);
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
            eci_rid_copy(item->it_rid[s], g + ECI_BT_GROUP_HDR + s * bt->bt_ridsize,
                         bt->bt_ridsize, bt->bt_ridtype);
    } else {
        eci_rid_copy(item->it_rid[0], it + kv.voff, bt->bt_ridsize, bt->bt_ridtype);
    }
    const int32_t klen = ECIDT_KIND(bt->bt_ktype) == ECIDT_VARCHAR ? kv.klen : bt->bt_klen;
    return eci_dt_copy(bt->bt_lang, bt->bt_ktype, item->it_key, it + kv.koff, klen, 0) < 0 ? -1
                                                                                          : 0;
}
