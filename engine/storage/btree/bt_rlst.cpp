/*
 * bt_rlst.cpp - record-id groups of non-unique B-tree keys and their
 * overflow lists (layout in eci_btrlst.h).
 */
#include <string.h>

#include "bt_int.h"
#include "eci_btrlst.h"
#include "eci_error.h"
#include "eci_page.h"
#include "eci_rid.h"

namespace {

// Keeps the record ids of one key as a group: up to bt_gsize of them in slots of the leaf item,
// the rest in an overflow list reached through either rl_crl or rl_orl. Insert and delete change
// the caller's item in memory, call the list store where ids spill over or move back, and then
// have bt_rlst_write_leaf store the whole group in the leaf. If a step fails, the item is put back
// from a saved copy. The two read functions take the slots first and then the list. The item must
// belong to the leaf named by the path, because its offset decides where the group is written.
int rl_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "%s", nullptr, 0, msg);
    return -1;
}

int32_t gsize(const ecibtrl_t *h) { return h->rl_bt->bt_gsize; }
int32_t rsize(const ecibtrl_t *h) { return h->rl_bt->bt_ridsize; }

/* The handle and the item's group, as read from a page, checked before any
 * count or address of it is used. */
int rl_check(const ecibtrl_t *h, const ecibtitem_t *item)
{
    // Comparing the two null tests refuses a handle with no store as well as one with both, so
    // later code may take a null rl_crl to mean that rl_orl is set.
    if (h == nullptr || h->rl_bt == nullptr || item == nullptr ||
        (h->rl_crl == nullptr) == (h->rl_orl == nullptr))
        return rl_err(ECI_BT_E_POS, "[BT] record-list handle without its tree or store.");
    const ecibt_t *bt = h->rl_bt;
    // These bounds keep the slot copies inside the fixed arrays of grpsave and the spill buffer.
    if (bt->bt_gsize < 2 || bt->bt_gsize > ECI_BT_SLOTS || bt->bt_ridsize < 1 ||
        bt->bt_ridsize > ECI_BT_SLOT_SIZE)
        return rl_err(ECI_BT_E_POS, "[BT] record-id group size or record-id size out of range.");
    // The callers cast the count to int32_t, where a larger value would turn negative.
    if (item->it_rcnt > (uint32_t)INT32_MAX)
        return bt_damaged(0, "record-id count");
    const bool has_list = item->it_lpage != 0 || item->it_lunit != 0 || item->it_lucnt != 0;
    // With 4 slots, a count of 6 needs a list address for the other 2 ids, while a count of 4
    // needs none.
    if ((int64_t)item->it_rcnt > bt->bt_gsize && !has_list)
        return bt_damaged(0, "record-id count beyond the slots without a list");
    return 0;
}

ecisegloc_t loc_of(const ecibtitem_t *item)
{
    ecisegloc_t l;
    l.sl_bno = item->it_lpage;
    l.sl_unit = item->it_lunit;
    l.sl_cnt = item->it_lucnt;
    return l;
}

void set_loc(ecibtitem_t *item, const ecisegloc_t &l)
{
    item->it_lpage = l.sl_bno;
    item->it_lunit = l.sl_unit;
    item->it_lucnt = l.sl_cnt;
}

bool loc_eq(const ecisegloc_t &a, const ecisegloc_t &b)
{
    return a.sl_bno == b.sl_bno && a.sl_unit == b.sl_unit && a.sl_cnt == b.sl_cnt;
}

// An address of all zeros stands for no list, the same test rl_check makes on the item.
bool loc_zero(const ecisegloc_t &l) { return l.sl_bno == 0 && l.sl_unit == 0 && l.sl_cnt == 0; }

int rid_cmp(const ecibtrl_t *h, const void *a, const void *b)
{
    return eci_rid_cmp2(a, b, h->rl_bt->bt_ridsize, h->rl_bt->bt_ridtype);
}

void rid_put(const ecibtrl_t *h, void *dst, const void *src)
{
    eci_rid_copy(dst, src, h->rl_bt->bt_ridsize, h->rl_bt->bt_ridtype);
}

/* The item's group, kept so that a failed update leaves the caller's item
 * as it was read. */
struct grpsave {
    uint32_t rcnt;
    ecisegloc_t loc;
    // Sized for the largest group; only the first g slots are saved and restored.
    uint8_t slots[ECI_BT_SLOTS][ECI_BT_SLOT_SIZE];
};

void save_grp(const ecibtitem_t *item, int32_t g, grpsave *s)
{
    s->rcnt = item->it_rcnt;
    s->loc = loc_of(item);
    memcpy(s->slots, item->it_rid, (size_t)g * ECI_BT_SLOT_SIZE);
}

void restore_grp(ecibtitem_t *item, int32_t g, const grpsave *s)
{
    item->it_rcnt = s->rcnt;
    set_loc(item, s->loc);
    memcpy(item->it_rid, s->slots, (size_t)g * ECI_BT_SLOT_SIZE);
}

// Adds rid to the list of n ids at l, which the store may change. A negative result is a failure,
// and 0 means the list took the id, so the count has to grow.
int list_insert(ecibtrl_t *h, ecisegloc_t *l, int32_t n, const void *rid)
{
    return h->rl_crl != nullptr ? eci_crl_insert(h->rl_crl, l, n, rid)
                                : eci_orl_insert(h->rl_orl, l, n, rid);
}

/* Adding to a key whose slots are full: rid, or the slot it displaces,
 * goes to the list. 0 to rewrite the group, 1 nothing changed, -1. */
int insert_full(ecibtrl_t *h, const void *rid, int32_t i, ecibtitem_t *item)
{
    const int32_t g = gsize(h);
    // The count covers slots and list together, so the list holds what lies beyond the g slots.
    const int32_t n = (int32_t)item->it_rcnt - g;
    uint8_t spill[ECI_BT_SLOT_SIZE];
    if (h->rl_orl != nullptr || i == g) {
        rid_put(h, spill, rid);
    } else {
        // In a sorted group the last slot gives way. With slots 10, 20, 30, 40 and a new 25, i is
        // 2: 40 spills to the list, 30 moves up one, and the slots become 10, 20, 25, 30.
        rid_put(h, spill, item->it_rid[g - 1]);
        memmove(item->it_rid[i + 1], item->it_rid[i], (size_t)(g - 1 - i) * ECI_BT_SLOT_SIZE);
        memset(item->it_rid[i], 0, ECI_BT_SLOT_SIZE);
        rid_put(h, item->it_rid[i], rid);
    }
    ecisegloc_t l = loc_of(item);
    const ecisegloc_t old = l;
    const int rc = list_insert(h, &l, n, spill);
    if (rc < 0) return -1;
    set_loc(item, l);
    if (rc == 0) {
        item->it_rcnt++;
        return 0;
    }
    // The list did not grow, so the count stays; the group still needs rewriting if the list's
    // address changed.
    return loc_eq(l, old) ? 1 : 0;
}

} // namespace

// Writes the count, list address and slots of item over its group in the leaf. The offset is only
// checked to keep the group inside the block, not to match an item, so it must still be current
// when this is called.
extern "C" int bt_rlst_write_leaf(ecibtrl_t *h, const ecibtpath_t *path, ecibtitem_t *item)
{
    if (rl_check(h, item) != 0) return -1;
    if (path == nullptr || path->bp_leaf < 0 || path->bp_leaf >= ECI_BT_MAX_LEVELS)
        return rl_err(ECI_BT_E_POS, "[BT] tree path without a leaf level.");
    ecibt_t *bt = h->rl_bt;
    const uint32_t page = (uint32_t)path->bp_lv[path->bp_leaf].page;
    const int32_t g = gsize(h), r = rsize(h);
    const int32_t vsize = g * r + ECI_BT_GROUP_HDR;
    if (page < 2 || item->it_off < ECI_BT_HDR_SIZE || item->it_off > bt->bt_blksize - vsize)
        return rl_err(ECI_BT_E_POS, "[BT] record-id group outside its leaf page.");
    void *p;
    if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) return -1;
    uint8_t *pg = static_cast<uint8_t *>(p);
    // Only a leaf has a zero rightmost child; in an inner page these bytes would overwrite keys or
    // child numbers.
    if (bt_word(pg, BT_RIGHT) != 0) {
        eci_page_release(bt->bt_stm, p);
        return bt_damaged(page, "record-id group in a page that is no leaf");
    }
    uint8_t *gp = pg + item->it_off;
    memcpy(gp, &item->it_rcnt, 4);
    memcpy(gp + 4, &item->it_lpage, 4);
    memcpy(gp + 8, &item->it_lunit, 2);
    memcpy(gp + 10, &item->it_lucnt, 2);
    for (int32_t s = 0; s < g; s++)
        eci_rid_copy(gp + ECI_BT_GROUP_HDR + s * r, item->it_rid[s], r, bt->bt_ridtype);
    return eci_page_write_release(bt->bt_stm, p) != 0 ? -1 : 0;
}

// Adds rid to the key's group. Under rl_crl the slots stay sorted, and an id already in a slot
// returns 0 without a write; under rl_orl ids are appended in order of arrival and the slots are
// not searched.
extern "C" int eci_bt_rlst_insert(ecibtrl_t *h, const void *rid, const ecibtpath_t *path,
                                  ecibtitem_t *item)
{
    if (rl_check(h, item) != 0) return -1;
    if (rid == nullptr) return rl_err(ECI_BT_E_POS, "[BT] no record id to add.");
    const int32_t g = gsize(h);
    const int32_t d = (int32_t)item->it_rcnt;
    const int32_t used = d < g ? d : g;
    int32_t i = used;
    if (h->rl_crl != nullptr) {
        for (i = 0; i < used; i++) {
            const int c = rid_cmp(h, item->it_rid[i], rid);
            if (c == 0) return 0;
            if (c > 0) break;
        }
    }
    grpsave s;
    save_grp(item, g, &s);
    if (d < g) {
        // With 3 of 4 slots used and i at 1, the two ids from slot 1 on move up, which frees slot
        // 1.
        memmove(item->it_rid[i + 1], item->it_rid[i], (size_t)(d - i) * ECI_BT_SLOT_SIZE);
        memset(item->it_rid[i], 0, ECI_BT_SLOT_SIZE);
        rid_put(h, item->it_rid[i], rid);
        item->it_rcnt++;
    } else {
        // Checked before the list is touched, since the count could not record one more id.
        if (d == INT32_MAX) return rl_err(ECI_BT_E_POS, "[BT] record-id count would overflow.");
        const int rc = insert_full(h, rid, i, item);
        if (rc != 0) {
            restore_grp(item, g, &s);
            return rc < 0 ? -1 : 0;
        }
    }
    if (bt_rlst_write_leaf(h, path, item) != 0) {
        restore_grp(item, g, &s);
        return -1;
    }
    return 0;
}

// Removes rid from the slots or, failing that, from the list. The slots are scanned for equality
// only, so the same loop serves sorted and unsorted groups.
extern "C" int eci_bt_rlst_delete(ecibtrl_t *h, const void *rid, const ecibtpath_t *path,
                                  ecibtitem_t *item)
{
    if (rl_check(h, item) != 0) return -1;
    if (rid == nullptr) return rl_err(ECI_BT_E_POS, "[BT] no record id to remove.");
    const int32_t g = gsize(h);
    const int32_t d = (int32_t)item->it_rcnt;
    const int32_t used = d < g ? d : g;
    int32_t i = 0;
    while (i < used && rid_cmp(h, item->it_rid[i], rid) != 0) i++;
    grpsave s;
    save_grp(item, g, &s);
    ecisegloc_t l = loc_of(item);
    int rc = 0;
    if (i < used) {
        memmove(item->it_rid[i], item->it_rid[i + 1], (size_t)(g - 1 - i) * ECI_BT_SLOT_SIZE);
        memset(item->it_rid[g - 1], 0, ECI_BT_SLOT_SIZE);
        // A list may exist only behind full slots, so the gap at the end is refilled from it. With
        // 4 slots and 6 ids, removing slot 1 moves slots 2 and 3 down and brings one list id into
        // slot 3.
        if (d > g)
            rc = h->rl_crl != nullptr ? eci_crl_gettop(h->rl_crl, &l, d - g, item->it_rid[g - 1])
                                      : eci_orl_gettop(h->rl_orl, &l, d - g, item->it_rid[g - 1]);
    } else if (d > g) {
        rc = h->rl_crl != nullptr ? eci_crl_delete(h->rl_crl, &l, d - g, rid)
                                  : eci_orl_delete(h->rl_orl, &l, d - g, rid);
        if (rc != 0) {
            // Either store's own code for an absent id becomes the one error the tree reports;
            // other failures keep theirs.
            const int code = eci_error_last_code();
            if (code == ECI_CRL_E_ABSENT || code == ECI_ORL_E_ABSENT)
                eci_error_set(nullptr, 0, ECI_BT_E_NORID, 1,
                              "[BT] the key does not carry the record id.", nullptr, 0);
        }
    } else {
        return rl_err(ECI_BT_E_NORID, "[BT] the key does not carry the record id.");
    }
    if (rc == 0) {
        set_loc(item, l);
        item->it_rcnt--;
        // Once the slots hold every remaining id, the list is given back, and the address is
        // stored again as the free call left it.
        if ((int32_t)item->it_rcnt <= g && !loc_zero(l)) {
            rc = h->rl_crl != nullptr ? eci_crl_free(h->rl_crl, &l) : eci_orl_free(h->rl_orl, &l);
            if (rc == 0) set_loc(item, l);
        }
    }
    if (rc == 0) rc = bt_rlst_write_leaf(h, path, item);
    if (rc != 0) {
        restore_grp(item, g, &s);
        return -1;
    }
    return 0;
}

// Fills list with the slot ids, then with the d - g ids of the overflow list. A failure part way
// leaves the ids already added in the list.
extern "C" int eci_bt_rlst_getlst(ecibtrl_t *h, ecirlst_t *list, ecibtitem_t *item, int32_t *intr)
{
    if (rl_check(h, item) != 0) return -1;
    if (list == nullptr) return rl_err(ECI_BT_E_POS, "[BT] no record-id list to fill.");
    const int32_t g = gsize(h);
    const int32_t d = (int32_t)item->it_rcnt;
    const int32_t used = d < g ? d : g;
    for (int32_t s = 0; s < used; s++)
        if (eci_rlst_insert(list, item->it_rid[s]) != 0) return -1;
    if (d <= g) return 0;
    ecisegloc_t l = loc_of(item);
    return h->rl_crl != nullptr ? eci_crl_getlst(h->rl_crl, &l, d - g, list)
                                : eci_orl_getlst(h->rl_orl, &l, d - g, list, intr);
}

// Copies the id at index to out and returns 1, or 0 when index lies outside the group. Indexes
// below g come from the slots; with 4 slots, index 5 is entry 1 of the list.
extern "C" int eci_bt_rlst_getdid(ecibtrl_t *h, int32_t index, void *out, ecibtitem_t *item,
                                  ecicrlcur_t *ccur, eciorlcur_t *ocur, int direction, int first,
                                  int32_t *intr)
{
    if (rl_check(h, item) != 0) return -1;
    if (out == nullptr || (h->rl_crl != nullptr ? ccur == nullptr : ocur == nullptr))
        return rl_err(ECI_BT_E_POS, "[BT] no output buffer or list cursor.");
    const int32_t g = gsize(h);
    const int32_t d = (int32_t)item->it_rcnt;
    if (index < 0 || index >= d) return 0;
    // The list cursors keep a pointer to the address; it points at this
    // frame only for the call, so a cursor never outlives its address.
    ecisegloc_t l = loc_of(item);
    // The list cursor is opened at the first step of a scan, even if that step reads a slot: index
    // 0 going forward, d - 1 going backward.
    if (first && d > g && index == (direction == ECI_BT_BACKWARD ? d - 1 : 0)) {
        int rc;
        if (h->rl_crl != nullptr) {
            rc = eci_crl_open_cur(h->rl_crl, &l, d - g, ccur, direction);
            ccur->cc_addr = nullptr;
        } else {
            rc = eci_orl_open_cur(h->rl_orl, &l, d - g, ocur, direction, intr);
            ocur->oc_addr = nullptr;
        }
        if (rc != 0) return -1;
    }
    if (index < g) {
        memcpy(out, item->it_rid[index], (size_t)rsize(h));
        return 1;
    }
    int rc;
    const uint8_t *src;
    if (h->rl_crl != nullptr) {
        // Address, count and index are set afresh on each call, so the cursor follows the index
        // asked for and the item's present state.
        ccur->cc_addr = &l;
        ccur->cc_n = d - g;
        ccur->cc_index = index - g;
        rc = eci_crl_get_cur(h->rl_crl, ccur, direction);
        ccur->cc_addr = nullptr;
        src = ccur->cc_rid;
    } else {
        ocur->oc_addr = &l;
        ocur->oc_n = d - g;
        ocur->oc_index = index - g;
        rc = eci_orl_get_cur(h->rl_orl, ocur, direction);
        ocur->oc_addr = nullptr;
        src = ocur->oc_rid;
    }
    if (rc <= 0) return rc < 0 ? -1 : 0;
    memcpy(out, src, (size_t)rsize(h));
    return 1;
}
