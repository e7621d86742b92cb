/*
 * bti_search.cpp - the eight search types of a B-tree index, the filters
 * that refine them, and collecting a search result into a record-id list.
 *
 * A search leaves its result in a cursor: the start path (where the first
 * key is or would be), the end path (where the range stops, inclusive or
 * not), the search type and a filter. Range types descend twice, once per
 * bound; the prefix search narrows its scan to the keys between the prefix
 * and its successor before the filter compares characters.
 */
#include "bti_int.h"

namespace {

void copy_key(const ecibt_t *bt, uint8_t *dst, const void *key)
{
    if (key == nullptr) return;
    if (bti_is_varchar(bt))
        bti_code(bt)->strcpy(reinterpret_cast<char *>(dst), static_cast<const char *>(key));
    else
        memcpy(dst, key, (size_t)bt->bt_ksize);
}

/* A search key's bytes must fit the cursor's copy. */
int check_key(const ecibt_t *bt, const void *key)
{
    if (key == nullptr) return bti_err(ECI_BT_E_MISSING, "search without its key.");
    if (bti_is_varchar(bt) && bti_code(bt)->strblen(static_cast<const char *>(key), 1) >
                                  ECI_BT_KEY_SIZE)
        return bti_err(ECI_BT_E_KEYLEN, "search key longer than a key buffer.");
    return 0;
}

/* The end path of a search that ends after the tree's last item: the
 * cursor's kept copy while the tree cannot have changed since it was
 * found, else a descent (which pins every page on the way). */
int end_path(ecibt_t *bt, ecibtcur_t *cur)
{
    const uint64_t gen = eci_cm_content_gen();
    const int32_t me = eci_tm_thread_id();
    if (cur->bc_last_tid == me && cur->bc_last_gen == gen && cur->bc_last_stm == bt->bt_stm &&
        cur->bc_last_root == bt->bt_root) {
        cur->bc_epath = cur->bc_lastpath;
        return 0;
    }
    cur->bc_last_tid = -1;
    if (eci_bt_tree_offset(bt, bt->bt_root, 1, &cur->bc_epath) != 0) return -1;
    /* The generation read before the descent: a change during it leaves
     * the copy unused. */
    cur->bc_lastpath = cur->bc_epath;
    cur->bc_last_gen = gen;
    cur->bc_last_stm = bt->bt_stm;
    cur->bc_last_root = bt->bt_root;
    cur->bc_last_tid = me;
    return 0;
}

int differ(const ecibtcur_t *cur)
{
    const ecibtpos_t s = bti_leaf(cur->bc_spath), e = bti_leaf(cur->bc_epath);
    return s.tp_page != e.tp_page || s.tp_pos != e.tp_pos;
}

/* Keeps a key that differs from key 1 (both in caller's form). */
int bt_eq_filter(ecibt_t *bt, const void *key, const void *arg1, const void *)
{
    int c;
    if (eci_dt_cmp(bt->bt_lang, bt->bt_ktype, key, ECIDT_FORM_MEM, arg1, ECIDT_FORM_MEM, &c) != 0)
        return -1;
    return c != 0 ? 1 : 0;
}

/* Keeps a key whose first n characters are key 1's n characters. */
int bt_like_filter(ecibt_t *bt, const void *key, const void *arg1, const void *)
{
    const ecicodefn_t *fn = bti_code(bt);
    const char *p = static_cast<const char *>(arg1);
    return fn->strncmp(static_cast<const char *>(key), p, fn->strlen(p)) == 0 ? 1 : 0;
}


int search_between(ecibt_t *bt, const void *k1, const void *k2, ecibtcur_t *cur)
{
    ecibtper_t *per = cur->bc_per;
    int c;
    if (bti_key_order(bt, per, k1, k2, &c) != 0) return -1;
    if (c > 0) {
        if (bt->bt_sfn == nullptr && bt->bt_ucmp == nullptr) {
            /* The start would lie after the end, and a forward step from it
             * would never meet the end: the range is empty. */
            if (eci_bt_tree_search(bt, bt->bt_root, 1, k1, &cur->bc_spath, &cur->bc_item, per) < 0)
                return -1;
            cur->bc_epath = cur->bc_spath;
            return 0;
        }
        const void *t = k1;
        k1 = k2;
        k2 = t;
    }
    const int f1 = eci_bt_tree_search(bt, bt->bt_root, 1, k1, &cur->bc_spath, &cur->bc_item, per);
    if (f1 < 0) return -1;
    const int f2 = eci_bt_tree_search(bt, bt->bt_root, 1, k2, &cur->bc_epath, nullptr, per);
    if (f2 < 0) return -1;
    if (f2 == 1) {
        cur->bc_state |= ECI_BTCUR_EINC;
        return 1;
    }
    return f1 == 1 ? 1 : differ(cur);
}

/* The least string above every string that starts with key (a copy in
 * out): the last byte, or UTF-16 code unit, grows by one, carrying into
 * the one before when it overflows. 0 when there is no such string. */
int successor(const ecibt_t *bt, const void *key, uint8_t *out)
{
    const ecicodefn_t *fn = bti_code(bt);
    const int wide = bt->bt_lang == ECILANG_UTF16LE || bt->bt_lang == ECILANG_UTF16BE;
    const int32_t n = fn->strblen(static_cast<const char *>(key), 0);
    memcpy(out, key, (size_t)n);
    if (!wide) {
        int32_t i = n - 1;
        while (i >= 0 && out[i] == 0xFF) i--;
        if (i < 0) return 0;
        out[i]++;
        out[i + 1] = 0;
        return 1;
    }
    int32_t i = n / 2 - 1;
    for (; i >= 0; i--) {
        uint16_t u;
        memcpy(&u, out + 2 * i, 2);
        const uint32_t next = utf16_next_code(bt->bt_lang, u);
        if ((next & 0xFFFF) != 0) {
            const uint16_t v = (uint16_t)next;
            memcpy(out + 2 * i, &v, 2);
            break;
        }
    }
    if (i < 0) return 0;
    out[2 * i + 2] = 0;
    out[2 * i + 3] = 0;
    return 1;
}

int search_prefix(ecibt_t *bt, const void *k1, ecibtcur_t *cur)
{
    const int kind = ECIDT_KIND(bt->bt_ktype);
    if ((kind != ECIDT_VARCHAR && kind != ECIDT_TEXT) || bt->bt_keycols > 1 || k1 == nullptr)
        return bti_err(ECI_BT_E_PREFIX, "prefix search needs one varchar key column.");
    cur->bc_filter = bt_like_filter;
    cur->bc_farg1 = cur->bc_key1;
    if (bti_code(bt)->chrchk(static_cast<const char *>(k1), ECICHR_END)) return 0;
    if (!successor(bt, cur->bc_key1, cur->bc_key2)) {
        /* Every key from the prefix on may start with it. */
        if (eci_bt_tree_search(bt, bt->bt_root, 1, cur->bc_key1, &cur->bc_spath, &cur->bc_item,
                               cur->bc_per) < 0 ||
            end_path(bt, cur) != 0)
            return -1;
        return differ(cur);
    }
    cur->bc_farg2 = cur->bc_key2;
    return search_between(bt, cur->bc_key1, cur->bc_key2, cur);
}

}  // namespace

int bti_key_order(ecibt_t *bt, ecibtper_t *per, const void *k1, const void *k2, int *c)
{
    if (bt->bt_sfn != nullptr || bt->bt_ucmp != nullptr) {
        /* The comparison takes the stored form as its second key; varchar
         * keys are stored as they are given. */
        const int32_t n = bti_code(bt)->strblen(static_cast<const char *>(k2), 1);
        return eci_bt_com_comp(bt, per, k1, k2, n, c);
    }
    return eci_dt_cmp(bt->bt_lang, bt->bt_ktype, k1, ECIDT_FORM_MEM, k2, ECIDT_FORM_MEM, c);
}

int bti_search_eq(ecibt_t *bt, const void *key, ecibtcur_t *cur)
{
    return eci_bt_tree_search(bt, bt->bt_root, 0, key, &cur->bc_spath, &cur->bc_item, cur->bc_per);
}

extern "C" int eci_bt_search(ecibt_t *bt, int type, const void *key1, const void *key2,
                             ecibtcur_t *cur)
{
    if (bt == nullptr || cur == nullptr)
        return bti_err(ECI_BT_E_MISSING, "search without a handle or cursor.");
    cur->bc_bt = bt;
    cur->bc_state = 0;
    cur->bc_flags = 0;
    cur->bc_held = 0;
    cur->bc_filter = nullptr;
    cur->bc_farg1 = cur->bc_farg2 = nullptr;
    if (type < 0 || type > ECI_BT_S_GE) return bti_err(ECI_BT_E_STYPE, "search type outside 0 to 7.");
    const int needs1 = type != ECI_BT_S_ALL, needs2 = type == ECI_BT_S_BETWEEN;
    if (type != ECI_BT_S_PREFIX) {
        if (needs1 && check_key(bt, key1) != 0) return -1;
        if (needs2 && check_key(bt, key2) != 0) return -1;
    } else if (key1 != nullptr && check_key(bt, key1) != 0) {
        return -1;
    }
    if (needs1) copy_key(bt, cur->bc_key1, key1);
    if (needs2) copy_key(bt, cur->bc_key2, key2);
    const void *k1 = cur->bc_key1, *k2 = cur->bc_key2;
    ecibtper_t *per = cur->bc_per;
    int r;
    switch (type) {
    case ECI_BT_S_EQ: r = bti_search_eq(bt, k1, cur); break;
    case ECI_BT_S_PREFIX: r = search_prefix(bt, key1 != nullptr ? k1 : nullptr, cur); break;
    case ECI_BT_S_BETWEEN: r = search_between(bt, k1, k2, cur); break;
    case ECI_BT_S_ALL:
        if (eci_bt_tree_offset(bt, bt->bt_root, 0, &cur->bc_spath) != 0 ||
            end_path(bt, cur) != 0)
            return -1;
        r = differ(cur);
        break;
    case ECI_BT_S_LT:
    case ECI_BT_S_LE:
        if (eci_bt_tree_offset(bt, bt->bt_root, 0, &cur->bc_spath) != 0) return -1;
        r = eci_bt_tree_search(bt, bt->bt_root, 0, k1, &cur->bc_epath, nullptr, per);
        if (r < 0) return -1;
        if (r == 1)
            cur->bc_state |= ECI_BTCUR_EINC;
        else
            r = differ(cur);
        if (type == ECI_BT_S_LT) cur->bc_filter = bt_eq_filter;
        break;
    default: { /* ECI_BT_S_GT, ECI_BT_S_GE */
        /* A scan reads on from the leaf the search ends on: the search
         * copies it (while nothing changes), so that the first steps read
         * the copy instead of pinning the page again. */
        if (per != nullptr) per->pe_snap_leaf = 1;
        const int f = eci_bt_tree_search(bt, bt->bt_root, 0, k1, &cur->bc_spath, &cur->bc_item, per);
        if (per != nullptr) per->pe_snap_leaf = 0;
        if (f < 0 || end_path(bt, cur) != 0) return -1;
        r = differ(cur);
        if (type == ECI_BT_S_GT) cur->bc_filter = bt_eq_filter;
        break;
    }
    }
    if (r < 0) return -1;
    if (cur->bc_filter != nullptr) {
        cur->bc_farg1 = k1;
        if (type == ECI_BT_S_PREFIX) cur->bc_farg2 = k2;
    }
    cur->bc_stype = (uint16_t)type;
    cur->bc_state = (uint16_t)((cur->bc_state & ECI_BTCUR_EINC) |
                               (r != 0 ? ECI_BTCUR_FOUND : ECI_BTCUR_EMPTY));
    return r != 0 ? 1 : 0;
}

/* The range walk's per-item collector: the filter first, then the key's
 * record id or all of its record ids. */
static int bt_set_range_rlst(ecibt_t *bt, ecibtper_t *, uint32_t, int32_t, void *arg1, void *arg2)
{
    ecibtcur_t *cur = static_cast<ecibtcur_t *>(arg1);
    ecirlst_t *list = static_cast<ecirlst_t *>(arg2);
    ecibtitem_t *item = &cur->bc_item;
    if (cur->bc_filter != nullptr) {
        const int keep = cur->bc_filter(bt, item->it_key, cur->bc_farg1, cur->bc_farg2);
        if (keep < 0) return -1;
        if (keep == 0) return 0;
    }
    if (bt->bt_gsize < 2) return eci_rlst_insert(list, item->it_rid[0]);
    if (!bti_has_store(bt)) {
        const int32_t n = (int32_t)item->it_rcnt;
        if (n > bt->bt_gsize) return bti_err(ECI_BT_E_DAMAGED, "record-id count beyond the slots.");
        for (int32_t i = 0; i < n; i++)
            if (eci_rlst_insert(list, item->it_rid[i]) != 0) return -1;
        return 0;
    }
    ecibtrl_t rl = bti_rl(bt);
    return eci_bt_rlst_getlst(&rl, list, item, cur->bc_intrp);
}

extern "C" int eci_bt_getlst(ecibt_t *bt, ecirlst_t *list, ecibtcur_t *cur)
{
    if (bt == nullptr || list == nullptr || cur == nullptr)
        return bti_err(ECI_BT_E_MISSING, "collecting without a handle, list or cursor.");
    if (!bti_has_search(cur)) return bti_err(ECI_BT_E_NOLIST, "collecting from a cursor without a search.");
    if (!(cur->bc_state & ECI_BTCUR_FOUND)) return 0;
    if (cur->bc_stype == ECI_BT_S_EQ) {
        /* The search left the found item in the cursor's item buffer; an
         * equal search has no filter. */
        return bt_set_range_rlst(bt, cur->bc_per, 0, 0, cur, list) < 0 ? -1 : 0;
    }
    const ecibtpos_t s = bti_leaf(cur->bc_spath), e = bti_leaf(cur->bc_epath);
    ecibtper_t *per = cur->bc_per;
    per->pe_itemfn = bt_set_range_rlst;
    const int rc = eci_bt_tree_cross(bt, &s, &e, 1, (cur->bc_state & ECI_BTCUR_EINC) != 0,
                                     &cur->bc_item, per, cur, list);
    per->pe_itemfn = nullptr;
    return rc < 0 ? -1 : 0;
}
