/*
 * bti_change.cpp - changes to a B-tree index: inserting a key or adding a
 * record id to one, deleting a record id or a whole key, deleting record
 * ids wherever they occur, and the automatic deletion of the smallest keys.
 *
 * Every change searches into a cursor first and then changes the tree at
 * the cursor's start path. With a split ratio of 90 or more an insertion
 * compares the key with the largest key before searching: time-ordered
 * keys then cost one descent to the last leaf and append without a search.
 */
#include "bti_int.h"
#include "eci_mem.h"

ecibtcur_t *bti_scur(ecibt_t *bt)
{
    if (bt->bt_scur == nullptr) bt->bt_scur = eci_bt_cur_prepare(bt);
    return bt->bt_scur;
}

namespace {

/* Assembles the leaf item of a new key in the work area's build buffer;
 * its length, or -1. */
int32_t build_leaf(ecibt_t *bt, ecibtper_t *per, const void *key, int32_t kbytes,
                   const void *value, int32_t vlen)
{
    uint8_t *b = per->pe_build;
    const int kind = bt->bt_kind;
    const int32_t r = bt->bt_ridsize;
    int32_t at = kind == ECI_BT_KIND_FIX ? 0 : 2;
    /* Stored keys of fixed slots take the slot; varchar keys of variable
     * items their bytes with the terminator. */
    const int32_t kslot = kind == ECI_BT_KIND_FIX ? bt->bt_ksize
                          : kind == ECI_BT_KIND_FIXVAL ? bt->bt_dsize
                                                       : kbytes;
    int32_t total;
    if (kind == ECI_BT_KIND_FIXVAL)
        total = 2 + kslot + vlen;
    else if (kind == ECI_BT_KIND_VARVAL)
        total = 3 + vlen + kslot;
    else
        total = at + bt->bt_vsize + kslot;
    /* No item may take more than half a page, or a split could not place
     * it beside another; nor more than the build buffer, which half a
     * 16 KiB page exceeds: a long value would be written past it. */
    if (kind == ECI_BT_KIND_FIXVAL && bti_is_varchar(bt) && kbytes > kslot)
        return bti_err(ECI_BT_E_KEYLEN, "key longer than its slot.");
    if (kind != ECI_BT_KIND_FIX &&
        (total > (bt->bt_blksize - ECI_BT_HDR_SIZE) / 2 || total > ECI_BT_BUILD_SIZE))
        return bti_err(ECI_BT_E_KEYLEN, "item too long for a page.");
    /* Only the item's own bytes are cleared: its unused record-id slots and
     * key padding must read as zeros, and nothing reads past its length.
     * Clearing the whole buffer for an item of a hundred bytes was a large
     * share of every insert. */
    memset(b, 0, (size_t)total);
    if (kind == ECI_BT_KIND_VARVAL && vlen > 254)
        return bti_err(ECI_BT_E_KEYLEN, "value longer than 254 bytes.");
    uint8_t *kdst;
    if (kind == ECI_BT_KIND_FIXVAL) {
        kdst = b + at;
        memcpy(b + at + kslot, value, (size_t)vlen);
    } else if (kind == ECI_BT_KIND_VARVAL) {
        b[at] = (uint8_t)(vlen + 1);
        memcpy(b + at + 1, value, (size_t)vlen);
        kdst = b + at + 1 + vlen;
    } else {
        uint8_t *v = b + at;
        if (bt->bt_gsize > 1) {
            const uint32_t one = 1;
            memcpy(v, &one, 4);
            v += ECI_BT_GROUP_HDR;
        }
        eci_rid_copy(v, value, r, bt->bt_ridtype);
        kdst = b + at + bt->bt_vsize;
    }
    if (eci_dt_copy(bt->bt_lang, bt->bt_ktype, kdst, key, bt->bt_dsize, 1) < 0) return -1;
    if (kind != ECI_BT_KIND_FIX) {
        const uint16_t l = (uint16_t)total;
        memcpy(b, &l, 2);
    }
    return total;
}

int add_count(ecibt_t *bt, int32_t d)
{
    bt->bt_kcount += d;
    if (bt->bt_kcount < 0) bt->bt_kcount = 0;
    return bti_write_count(bt);
}

uint32_t leaf_page(const ecibtpath_t &p) { return (uint32_t)p.bp_lv[p.bp_leaf].page; }
int32_t leaf_pos(const ecibtpath_t &p) { return p.bp_lv[p.bp_leaf].pos; }

/* The group routines of an index without a store: they keep the sorted
 * slots and reach for a store only beyond them, which such a key never
 * goes; a key claiming a list is damage. */
int storeless(ecibtrl_t *rl, ecicrl_t *none, const ecibtitem_t *item)
{
    if (item->it_lpage != 0 || item->it_lunit != 0 || item->it_lucnt != 0 ||
        (int64_t)item->it_rcnt > rl->rl_bt->bt_gsize)
        return bti_err(ECI_BT_E_DAMAGED, "overflow list in an index without a store.");
    memset(none, 0, sizeof *none);
    rl->rl_crl = none;
    return 0;
}


}  // namespace

extern "C" int eci_bt_insert_int(ecibt_t *bt, const void *key, const void *value, int32_t len,
                                 ecibtcur_t *cur, int positioned)
{
    if (bt == nullptr || key == nullptr || value == nullptr || cur == nullptr)
        return bti_err(ECI_BT_E_MISSING, "insert without handle, key, value or cursor.");
    const int32_t kbytes = bti_key_bytes(bt, key);
    if (kbytes < 0) return -1;
    if (bt->bt_kind >= ECI_BT_KIND_FIXVAL && (len < 0 || len > ECI_BT_SLOTS * ECI_BT_SLOT_SIZE))
        return bti_err(ECI_BT_E_KEYLEN, "value length out of range.");
    ecibtper_t *per = cur->bc_per;
    cur->bc_bt = bt;
    int found;
    if (positioned) {
        if (!bti_has_search(cur)) return bti_err(ECI_BT_E_NOSEARCH, "positioned insert without a search.");
        found = (cur->bc_state & ECI_BTCUR_FOUND) != 0;
    } else if (bt->bt_ratio >= 90) {
        int c = 0;
        const int m = eci_bt_tree_cmp_lastmemo(bt, key, per, &c);
        if (m < 0) return -1;
        if (m == 1 && c > 0) {
            /* Ascending keys go straight onto the remembered last leaf
             * while it has room; a split takes the descent below. */
            const int32_t ilen = build_leaf(bt, per, key, kbytes, value, len);
            if (ilen < 0) return -1;
            const int a = eci_bt_tree_append_last(bt, per->pe_build, ilen, per);
            if (a < 0) return -1;
            if (a > 0) {
                cur->bc_state = 0;
                return add_count(bt, 1);
            }
        }
        if (m == 1 && c < 0) {
            /* Answered by the remembered last leaf: no descent to it. */
        } else if (eci_bt_tree_cmp_lastkey(bt, key, &cur->bc_spath, &cur->bc_item, per, &c) != 0) {
            return -1;
        }
        if (c == 0) {
            /* The path stands after the last item; the group is found by its
             * offset in that leaf. */
            found = 1;
        } else if (c > 0) {
            found = 0;
        } else {
            found = bti_search_eq(bt, key, cur);
        }
    } else {
        found = bti_search_eq(bt, key, cur);
    }
    if (found < 0) return -1;
    if (found) {
        if (bt->bt_gsize < 2 || bt->bt_kind >= ECI_BT_KIND_FIXVAL)
            return bti_err(ECI_BT_E_DUPKEY, "duplicate key in a unique index.");
        ecibtrl_t rl = bti_rl(bt);
        ecicrl_t none;
        if (!bti_has_store(bt)) {
            /* Without a store a key keeps only its slots; an id already
             * there is no change. */
            if ((int64_t)cur->bc_item.it_rcnt >= bt->bt_gsize) {
                for (int32_t i = 0; i < bt->bt_gsize; i++)
                    if (eci_rid_cmp2(cur->bc_item.it_rid[i], value, bt->bt_ridsize,
                                     bt->bt_ridtype) == 0)
                        return 0;
                return bti_err(ECI_BT_E_RIDSIZE, "record-id group full and no record-list store.");
            }
            if (storeless(&rl, &none, &cur->bc_item) != 0) return -1;
        }
        return eci_bt_rlst_insert(&rl, value, &cur->bc_spath, &cur->bc_item);
    }
    int32_t ilen = build_leaf(bt, per, key, kbytes, value, len);
    if (ilen < 0) return -1;
    if (eci_bt_tree_insert(bt, leaf_page(cur->bc_spath), leaf_pos(cur->bc_spath), per->pe_build,
                           &ilen, &cur->bc_spath, per) != 0)
        return -1;
    /* The tree changed under the cursor's search. */
    cur->bc_state = 0;
    return add_count(bt, 1);
}

extern "C" int eci_bt_insert(ecibt_t *bt, const void *key, const void *value, int32_t len)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "insert without a handle.");
    ecibtcur_t *cur = bti_scur(bt);
    if (cur == nullptr) return -1;
    return eci_bt_insert_int(bt, key, value, len, cur, 0);
}

extern "C" int eci_bt_delete_int(ecibt_t *bt, const void *key, const void *rid, ecibtcur_t *cur,
                                 int positioned)
{
    if (bt == nullptr || key == nullptr || cur == nullptr)
        return bti_err(ECI_BT_E_MISSING, "delete without handle, key or cursor.");
    if (bti_key_bytes(bt, key) < 0) return -1;
    cur->bc_bt = bt;
    int found;
    if (positioned) {
        if (!bti_has_search(cur)) return bti_err(ECI_BT_E_NOSEARCH, "positioned delete without a search.");
        found = (cur->bc_state & ECI_BTCUR_FOUND) != 0;
    } else {
        found = bti_search_eq(bt, key, cur);
        if (found < 0) return -1;
    }
    if (!found) return bti_err(ECI_BT_E_NOKEY, "the key to delete is not present.");
    ecibtitem_t *item = &cur->bc_item;
    const int values = bt->bt_kind >= ECI_BT_KIND_FIXVAL;
    const int groups = !values && bt->bt_gsize > 1;
    if (groups && item->it_rcnt > 1) {
        if (rid == nullptr) return bti_err(ECI_BT_E_MISSING, "no record id to delete.");
        ecibtrl_t rl = bti_rl(bt);
        ecicrl_t none;
        if (!bti_has_store(bt) && storeless(&rl, &none, item) != 0) return -1;
        const int rc = eci_bt_rlst_delete(&rl, rid, &cur->bc_spath, item);
        cur->bc_state = 0;
        return rc;
    }
    if (!values && rid != nullptr &&
        eci_rid_cmp2(item->it_rid[0], rid, bt->bt_ridsize, bt->bt_ridtype) != 0)
        return bti_err(ECI_BT_E_NORID, "the key does not carry the record id.");
    if (!values && rid == nullptr && groups)
        return bti_err(ECI_BT_E_MISSING, "no record id to delete.");
    if (eci_bt_tree_delete(bt, leaf_page(cur->bc_spath), leaf_pos(cur->bc_spath), &cur->bc_spath,
                           cur->bc_per) != 0)
        return -1;
    cur->bc_state = 0;
    return add_count(bt, -1);
}

extern "C" int eci_bt_delete(ecibt_t *bt, const void *key, const void *rid)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "delete without a handle.");
    ecibtcur_t *cur = bti_scur(bt);
    if (cur == nullptr) return -1;
    return eci_bt_delete_int(bt, key, rid, cur, 0);
}

extern "C" int eci_bt_delete_nul_int(ecibt_t *bt, const void *key, const void *value,
                                     ecibtcur_t *cur)
{
    if (value != nullptr) return bti_err(ECI_BT_E_MISSING, "a value given to a whole-key delete.");
    if (bt == nullptr || key == nullptr || cur == nullptr)
        return bti_err(ECI_BT_E_MISSING, "delete without handle, key or cursor.");
    if (bti_key_bytes(bt, key) < 0) return -1;
    int found = bti_search_eq(bt, key, cur);
    if (found < 0) return -1;
    if (!found) return bti_err(ECI_BT_E_NOKEY, "the key to delete is not present.");
    cur->bc_state = ECI_BTCUR_FOUND;
    if (bt->bt_gsize < 2 || bt->bt_kind >= ECI_BT_KIND_FIXVAL)
        return eci_bt_delete_int(bt, key, nullptr, cur, 1);
    /* One record id at a time, each searched again: the first slot always
     * holds one while the key exists. */
    uint8_t rid[ECI_BT_SLOT_SIZE];
    while (found) {
        memcpy(rid, cur->bc_item.it_rid[0], (size_t)bt->bt_ridsize);
        cur->bc_state = ECI_BTCUR_FOUND;
        if (eci_bt_delete_int(bt, key, rid, cur, 1) != 0) return -1;
        found = bti_search_eq(bt, key, cur);
        if (found < 0) return -1;
    }
    return 0;
}

extern "C" int eci_bt_delete_nul(ecibt_t *bt, const void *key, const void *value)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "delete without a handle.");
    ecibtcur_t *cur = bti_scur(bt);
    if (cur == nullptr) return -1;
    return eci_bt_delete_nul_int(bt, key, value, cur);
}

/* One pass of eci_bt_delete_ids: 1 after deleting the first match, 0 when
 * nothing matched, -1. */
static int delete_ids_pass(ecibt_t *bt, const uint8_t *ids, int32_t count, int32_t rsize,
                           int (*fn)(const void *, const void *, void *), void *data,
                           ecibtcur_t *c1, ecibtcur_t *c2)
{
    if (eci_bt_cur_open(c1, ECI_BT_S_ALL, nullptr, nullptr) != 0) return -1;
    eci_bt_cur_setdir(c1, ECI_BT_FORWARD);
    uint8_t rid[ECI_BT_SLOT_SIZE];
    for (;;) {
        const int f = eci_bt_cur_fetch(c1);
        if (f <= 0) return f;
        for (;;) {
            void *p;
            int32_t n;
            const int g = eci_bt_cur_getdid(c1, &p, &n);
            if (g < 0) return -1;
            if (g == 0) break;
            for (int32_t i = 0; i < count; i++) {
                if (eci_rid_cmp2(p, ids + (size_t)i * rsize, rsize, 0) != 0) continue;
                memcpy(rid, p, (size_t)bt->bt_ridsize);
                uint8_t *key = c2->bc_per->pe_build + ECI_BT_BUILD_SIZE - ECI_BT_KEY_SIZE;
                if (eci_bt_cur_getkey(c1, key, ECI_BT_KEY_SIZE, 1) != 0) return -1;
                if (eci_bt_delete_int(bt, key, rid, c1, 0) != 0) return -1;
                if (fn != nullptr && fn(key, rid, data) < 0) return -1;
                return 1;
            }
        }
    }
}

extern "C" int eci_bt_delete_ids_int(ecibt_t *bt, const void *ids, int32_t count, int32_t rsize,
                                     int (*fn)(const void *, const void *, void *), void *data,
                                     ecibtcur_t *c1, ecibtcur_t *c2)
{
    if (bt == nullptr || (ids == nullptr && count > 0) || c1 == nullptr || c2 == nullptr)
        return bti_err(ECI_BT_E_MISSING, "delete without handle, ids or cursors.");
    /* A shorter size compares the leading part of each record id: the
     * did of a full-text entry, without its position. */
    if (rsize < 1 || rsize > bt->bt_ridsize || count < 0)
        return bti_err(ECI_BT_E_RIDSIZE, "record-id size beyond the index's.");
    int r;
    while ((r = delete_ids_pass(bt, static_cast<const uint8_t *>(ids), count, rsize, fn, data, c1,
                                c2)) == 1) {
    }
    return r < 0 ? -1 : 0;
}

extern "C" int eci_bt_delete_ids(ecibt_t *bt, const void *ids, int32_t count, int32_t rsize,
                                 int (*fn)(const void *, const void *, void *), void *data)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "delete without a handle.");
    ecibtcur_t *c1 = eci_bt_cur_prepare(bt);
    ecibtcur_t *c2 = eci_bt_cur_prepare(bt);
    int rc = -1;
    if (c1 != nullptr && c2 != nullptr)
        rc = eci_bt_delete_ids_int(bt, ids, count, rsize, fn, data, c1, c2);
    eci_bt_cur_close(c1);
    eci_bt_cur_close(c2);
    return rc;
}

extern "C" int eci_bt_delete_bulk(ecibt_t *bt, int mode, int64_t amount, void *owner)
{
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "deletion without a handle.");
    ecibtper_t *per = eci_bt_alloc_per();
    if (per == nullptr) return -1;
    const int rc = mode == 1 ? eci_bt_tree_delete_bulk_page(bt, amount, per, owner)
                             : eci_bt_tree_delete_bulk_item(bt, amount, per, owner);
    eci_bt_free_per(per);
    return rc;
}
