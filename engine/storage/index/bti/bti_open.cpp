/*
 * bti_open.cpp - the life of a B-tree index: create, open, close, drop,
 * empty, the copies made for transaction levels, the sort function, and the
 * counter page that keeps the key count of an index deleting by count.
 */
#include "bti_int.h"
#include "eci_blk.h"
#include "eci_ibt.h"
#include "eci_mem.h"
#include "eci_seg.h"
#include "eci_wkspar.h"

/* A chunk unit never holds fewer record ids than this, at create as at
 * open, so that the segment's units and the list's chunks agree. */
static const int32_t BTI_MIN_UNIT = 16;

// Both eci_bt_create and open_store go through this, since the descriptor keeps the unit as
// declared. A declared 5 becomes 16, while 40 stays 40.
static int32_t chunk_unit(int32_t u) { return u > BTI_MIN_UNIT ? u : BTI_MIN_UNIT; }

// Treats a typed record id as two parts, rtype bytes and the remaining rsize - rtype bytes. Size
// 12 with type 8 leaves 4 and passes; size 12 with type 0 leaves 12 and is refused.
int bti_check_rid(int32_t rsize, int32_t rtype)
{
    if (rsize < 1 || rsize > ECI_BT_SLOT_SIZE)
        return bti_err(ECI_BT_E_RIDSIZE, "record-id size outside 1 to 256.");
    // Type -1 marks an id without parts, so the size range above is its sole limit.
    if (rtype == -1) return 0;
    /* A typed id is read part by part as integers of its parts' widths; a
     * part of any other width would be read as 8 bytes, past the id. */
    auto width_ok = [](int32_t w) { return w == 1 || w == 2 || w == 4 || w == 8; };
    if (rtype != 0 && !width_ok(rtype))
        return bti_err(ECI_BT_E_RIDSIZE, "record-id type is not -1, 0, 1, 2, 4 or 8.");
    // This also refuses a type as wide as the id or wider: size 8 with type 8 leaves 0, which is
    // no valid width.
    if (!width_ok(rsize - rtype))
        return bti_err(ECI_BT_E_RIDSIZE, "record-id parts are not 1, 2, 4 or 8 bytes.");
    return 0;
}

// The count occupies the first four bytes of the counter page, where eci_bt_open reads it back. An
// index without that page succeeds here and keeps its count in the handle alone.
int bti_write_count(ecibt_t *bt)
{
    if (bt->bt_cntpage == 0) return 0;
    void *p;
    if (eci_page_get(bt->bt_stm, bt->bt_cntpage, bt->bt_group, &p) != bt->bt_cntpage) return -1;
    memcpy(p, &bt->bt_kcount, 4);
    return eci_page_write_release(bt->bt_stm, p);
}

// A varchar key must pass two separate limits, because characters and bytes differ in wide
// encodings: first the declared characters, then the key buffer, measured in bytes with the
// terminator. For other types the key itself is not looked at.
int bti_key_bytes(const ecibt_t *bt, const void *key)
{
    if (!bti_is_varchar(bt)) return bt->bt_ksize;
    const ecicodefn_t *fn = bti_code(bt);
    const char *k = static_cast<const char *>(key);
    if (fn->strlen(k) > bt->bt_klen)
        return bti_err(ECI_BT_E_KEYLEN, "key longer than the declared key length.");
    const int32_t n = fn->strblen(k, 1);
    if (n > ECI_BT_KEY_SIZE) return bti_err(ECI_BT_E_KEYLEN, "key longer than a key buffer.");
    return n;
}

/* The handle's fields from the descriptor, its sizes, and the checks that
 * keep every item of the index inside a page. */
static int fill(ecibt_t *bt, ecistm_t *stm, const eciidxdesc_t *d)
{
    // The language later indexes eci_g_code_fn through bti_code without another check, so an
    // unknown value has to stop the handle here.
    const uint32_t lang = stm->stm_bm->bm_image[ECI_BMH_LANG];
    if (lang >= ECILANG_COUNT) return bti_err(ECI_BT_E_RIDSIZE, "workspace language unknown.");
    // The 16-bit cast makes a stored 0xFFFF read as -1, the type without parts.
    const int32_t rtype = (int16_t)d->id_ridtype;
    if (bti_check_rid(d->id_ridsize, rtype) != 0) return -1;
    // A group of 0 or less passes this check and becomes 1 further down; an overflow unit of 0
    // means the index has no record-list store.
    const int32_t g = (int16_t)d->id_worda, u = (int16_t)d->id_wordb;
    if (g > ECI_BT_SLOTS || u < 0)
        return bti_err(ECI_BT_E_RIDSIZE, "record-id group above 16 or negative overflow unit.");
    bt->bt_stm = stm;
    bt->bt_idxid = d->id_idxno;
    bt->bt_group = (int32_t)d->id_idxno;
    bt->bt_root = d->id_root;
    bt->bt_subkind = (int16_t)d->id_subkind;
    // Subkinds 5 and 6 decide the item layout by themselves; for the others the key type chooses
    // between variable and fixed items.
    if (bt->bt_subkind == 5)
        bt->bt_kind = ECI_BT_KIND_FIXVAL;
    else if (bt->bt_subkind == 6)
        bt->bt_kind = ECI_BT_KIND_VARVAL;
    else
        bt->bt_kind = ECIDT_KIND(d->id_keytype) == ECIDT_VARCHAR ? ECI_BT_KIND_VAR
                                                                  : ECI_BT_KIND_FIX;
    bt->bt_blksize = eci_bm_blksz(stm->stm_bm);
    bt->bt_lang = (int32_t)lang;
    bt->bt_ktype = d->id_keytype;
    bt->bt_klen = (int16_t)d->id_keysize;
    bt->bt_ridsize = d->id_ridsize;
    bt->bt_ridtype = rtype;
    bt->bt_gsize = g < 1 ? 1 : g;
    bt->bt_ratio = d->id_split;
    // Subkind 3 overrides the descriptor's ratio with 100. Otherwise a value outside 1 to 100,
    // such as 0 or 150, falls back to 80.
    if (bt->bt_subkind == 3) bt->bt_ratio = 100;
    if (bt->bt_ratio < 1 || bt->bt_ratio > 100) bt->bt_ratio = 80;
    bt->bt_unit = u;
    bt->bt_rlkind = d->id_rlkind != 0;
    bt->bt_keycols = (int16_t)d->id_keycols;
    bt->bt_rlblock = d->id_rlblock;
    bt->bt_cntpage = d->id_cntblock;
    if (eci_bt_item_sizes(bt) != 0) return -1;
    // The capacities come from eci_bt_item_sizes, so this test must follow it. Fixed items need
    // two per page in leaves and inner pages, FIXVAL in inner pages only, and the variable kinds
    // are not tested here.
    const int fixleaf = bt->bt_kind == ECI_BT_KIND_FIX;
    const int fixinner = fixleaf || bt->bt_kind == ECI_BT_KIND_FIXVAL;
    if ((fixleaf && bt->bt_lcap < 2) || (fixinner && bt->bt_icap < 2))
        return bti_err(ECI_BT_E_RIDSIZE, "fewer than two items fit in a page.");
    return 0;
}

/* Opens the record-list store's handle; 0, or -1 with the store's error. */
static int open_store(ecibt_t *bt)
{
    // Without a unit both store handles stay null, which bti_has_store reports as no store.
    // Otherwise only one is opened, and the non-null one tells later code which kind of store it
    // is.
    if (bt->bt_unit <= 0) return 0;
    if (bt->bt_rlkind)
        bt->bt_crl = eci_crl_open(bt->bt_stm, (int32_t)bt->bt_idxid, bt->bt_rlblock,
                                  chunk_unit(bt->bt_unit), bt->bt_ridsize, bt->bt_ridtype, 65, 3);
    else
        bt->bt_orl = eci_orl_open(bt->bt_stm, (int32_t)bt->bt_idxid, bt->bt_rlblock);
    return bti_has_store(bt) ? 0 : -1;
}

// Clearing the pointers makes bti_has_store answer 0, so a later eci_bt_close does not close the
// same store handle again.
static void close_store(ecibt_t *bt)
{
    eci_crl_close(bt->bt_crl);
    eci_orl_close(bt->bt_orl);
    bt->bt_crl = nullptr;
    bt->bt_orl = nullptr;
}

/* Keys leaving in a bulk deletion take their overflow lists with them. */
static int free_overflow(void *owner, ecibtitem_t *item)
{
    ecibt_t *bt = static_cast<ecibt_t *>(owner);
    // Ids up to the group size involve no overflow list. With a group of 4, a count of 4 returns
    // here and a count of 5 goes on to free the list the item points at.
    if (bt->bt_gsize < 2 || (int64_t)item->it_rcnt <= bt->bt_gsize) return 0;
    ecisegloc_t l;
    l.sl_bno = item->it_lpage;
    l.sl_unit = item->it_lunit;
    l.sl_cnt = item->it_lucnt;
    if (bt->bt_crl != nullptr) return eci_crl_free(bt->bt_crl, &l);
    if (bt->bt_orl != nullptr) return eci_orl_free(bt->bt_orl, &l);
    return 0;
}

static int count_deleted(void *owner, int32_t n)
{
    ecibt_t *bt = static_cast<ecibt_t *>(owner);
    // The count stops at 0: 10 less 3 gives 7, but 3 less 5 gives 0.
    bt->bt_kcount = bt->bt_kcount > n ? bt->bt_kcount - n : 0;
    return bti_write_count(bt);
}

// The handle on the stack serves only to check the descriptor and derive sizes, before this
// function allocates a page. Results go back through desc (root, list block, split ratio), and the
// caller opens the index separately.
extern "C" int eci_bt_create(ecistm_t *stm, eciidxdesc_t *desc)
{
    if (stm == nullptr || desc == nullptr)
        return bti_err(ECI_BT_E_MISSING, "create without storage or descriptor.");
    ecibt_t t;
    memset(&t, 0, sizeof t);
    if (fill(&t, stm, desc) != 0) return -1;
    if (t.bt_unit > 0 && t.bt_rlkind && t.bt_ridsize > ECI_IBT_MAX_KEY)
        return bti_err(ECI_BT_E_RIDSIZE, "record ids above 64 bytes in a chunked store.");
    void *p;
    const uint32_t root = eci_page_new(stm, t.bt_group, &p);
    if (root == 0) return -1;
    if (eci_page_write_release(stm, p) != 0) return -1;
    desc->id_root = root;
    if (t.bt_unit > 0) {
        uint32_t blk;
        // The segment takes its unit in bytes: 8-byte ids with a declared unit of 10 give 8 * 16 =
        // 128. The other store receives the declared unit unchanged.
        if (t.bt_rlkind)
            blk = eci_seg_create(stm, t.bt_group, t.bt_ridsize * chunk_unit(t.bt_unit));
        else
            blk = eci_orl_create(stm, t.bt_ridsize, t.bt_ridtype, (int32_t)t.bt_idxid, t.bt_unit,
                                 stm->stm_par != nullptr ? stm->stm_par->wp_orl_cblk_cnt : 0);
        if (blk == 0) return -1;
        desc->id_rlblock = blk;
    }
    // Stores the ratio fill settled on, so a descriptor created with 0 holds 80 afterwards.
    desc->id_split = (uint16_t)t.bt_ratio;
    return 0;
}

extern "C" ecibt_t *eci_bt_open(ecistm_t *stm, const eciidxdesc_t *desc)
{
    // A user-typed key needs its type to be found before the index can open. The 0 stands in for
    // the key type when desc is null, which the next test reports.
    if (ECIDT_KIND(desc != nullptr ? desc->id_keytype : 0) == ECIDT_USER &&
        eci_dt_get_userdt(desc->id_keytype) == nullptr)
        return nullptr;
    if (stm == nullptr || desc == nullptr) {
        bti_err(ECI_BT_E_MISSING, "open without storage or descriptor.");
        return nullptr;
    }
    ecibt_t *bt = static_cast<ecibt_t *>(eci_g_memdrv.mem_malloc(sizeof(ecibt_t)));
    if (bt == nullptr) {
        bti_err(ECI_BT_E_NOMEM, "no memory for a B-tree handle.");
        return nullptr;
    }
    // Zeroing comes before fill because the failure path calls close_store, which must find null
    // handles if open_store was never reached. It also leaves the sort function, deletion
    // callbacks and search cursor unset.
    memset(bt, 0, sizeof *bt);
    if (fill(bt, stm, desc) != 0 || open_store(bt) != 0) {
        close_store(bt);
        eci_g_memdrv.mem_free(bt);
        return nullptr;
    }
    // Without a counter page the count starts at 0 on open, whatever the tree holds.
    if (bt->bt_cntpage != 0) {
        void *p;
        if (eci_page_get(stm, bt->bt_cntpage, bt->bt_group, &p) != bt->bt_cntpage) {
            close_store(bt);
            eci_g_memdrv.mem_free(bt);
            return nullptr;
        }
        memcpy(&bt->bt_kcount, p, 4);
        eci_page_release(stm, p);
        if (bt->bt_kcount < 0) bt->bt_kcount = 0;
    }
    return bt;
}

// Call this after the store is open, as bt_idx_open does, because the overflow callback is
// installed only when a store handle exists. Handles from eci_bt_open alone have neither callback.
void bti_own_deletions(ecibt_t *bt)
{
    bt->bt_delcount = count_deleted;
    if (bti_has_store(bt)) bt->bt_delnotify = free_overflow;
}

// A failed store close is remembered but does not stop the rest, so the handle is gone even when
// this returns -1.
extern "C" int eci_bt_close(ecibt_t *bt)
{
    if (bt == nullptr) return 0;
    int rc = 0;
    if (bt->bt_crl != nullptr && eci_crl_close(bt->bt_crl) != 0) rc = -1;
    if (bt->bt_orl != nullptr && eci_orl_close(bt->bt_orl) != 0) rc = -1;
    eci_bt_cur_close(bt->bt_scur);
    eci_g_memdrv.mem_free(bt);
    return rc;
}

extern "C" int eci_bt_drop(ecibt_t *bt)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "drop without a handle.");
    if (eci_bt_tree_drop(bt) != 0) return -1;
    if (!bti_has_store(bt)) return 0;
    // The store kind must be noted before close_store clears the pointers that show it. The handle
    // itself stays allocated and still needs eci_bt_close.
    const int chunked = bt->bt_crl != nullptr;
    close_store(bt);
    return chunked ? eci_seg_drop(bt->bt_stm, bt->bt_group, bt->bt_rlblock)
                   : eci_orl_drop(bt->bt_stm, (int32_t)bt->bt_idxid, bt->bt_rlblock);
}

extern "C" int eci_bt_empty(ecibt_t *bt)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "empty without a handle.");
    if (eci_bt_tree_empty(bt) != 0) return -1;
    // Only the count in memory is reset here; bt_idx_empty writes the counter page before calling.
    bt->bt_kcount = 0;
    if (!bti_has_store(bt)) return 0;
    /* The store's handle caches where it allocates; it is opened afresh
     * over the emptied store. */
    const int chunked = bt->bt_crl != nullptr;
    close_store(bt);
    const int rc = chunked ? eci_seg_empty(bt->bt_stm, bt->bt_group, bt->bt_rlblock)
                           : eci_orl_empty(bt->bt_stm, (int32_t)bt->bt_idxid, bt->bt_rlblock);
    if (rc != 0) return -1;
    return open_store(bt);
}

extern "C" int eci_bt_set_sfn(ecibt_t *bt, int (*sfn)(void *, const void *, const void *, ...),
                              void *data)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "sort function without a handle.");
    // A null function is accepted for any key type and removes the current one. The data pointer
    // is kept as given, so what it points at must last as long as the function is installed.
    if (sfn != nullptr && !bti_is_varchar(bt))
        return bti_err(ECI_BT_E_UNSUPPORTED, "sort function on a key that is not varchar.");
    bt->bt_sfn = sfn;
    bt->bt_sfn_ctx = data;
    return 0;
}

extern "C" ecibt_t *eci_bt_dup_alloc(const ecibt_t *bt)
{
    if (bt == nullptr) {
        bti_err(ECI_BT_E_MISSING, "copy without a handle.");
        return nullptr;
    }
    ecibt_t *c = static_cast<ecibt_t *>(eci_g_memdrv.mem_malloc(sizeof(ecibt_t)));
    if (c == nullptr) {
        bti_err(ECI_BT_E_NOMEM, "no memory for a B-tree handle.");
        return nullptr;
    }
    memcpy(c, bt, sizeof *c);
    // The copy must not share what the original owns, or both would release it. The search cursor
    // starts out null, and the store handle is duplicated below.
    c->bt_scur = nullptr;
    c->bt_crl = nullptr;
    c->bt_orl = nullptr;
    if (bt->bt_crl != nullptr) c->bt_crl = eci_crl_desc_dup(bt->bt_crl);
    if (bt->bt_orl != nullptr) c->bt_orl = eci_orl_desc_dup(bt->bt_orl);
    // The copy's handles were nulled first, so a missing one here means the duplication failed.
    if (bti_has_store(bt) && !bti_has_store(c)) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

// Pairs with eci_bt_dup_alloc. After eci_bt_dup_commit, the list handles released here are the
// ones the target held before.
extern "C" void eci_bt_dup_free(ecibt_t *bt)
{
    if (bt == nullptr) return;
    eci_crl_desc_free(bt->bt_crl);
    eci_orl_desc_free(bt->bt_orl);
    eci_bt_cur_close(bt->bt_scur);
    eci_g_memdrv.mem_free(bt);
}

extern "C" void eci_bt_dup_commit(ecibt_t *to, ecibt_t *from)
{
    if (to == nullptr || from == nullptr || to == from) return;
    /* Cursors of level 0 hold to's address, so to is overwritten rather than
     * replaced. The list handles change owner instead of being freed: a
     * cursor still on from reads its lists through them. */
    ecibtcur_t *scur = to->bt_scur;
    ecicrl_t *crl = to->bt_crl;
    eciorl_t *orl = to->bt_orl;
    memcpy(to, from, sizeof *to);
    to->bt_scur = scur;
    // With this exchange each list handle again has one owner, and from remains a complete copy
    // that must still be freed.
    from->bt_crl = crl;
    from->bt_orl = orl;
}
