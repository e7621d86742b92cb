/*
 * ibt.cpp - creating in-block trees and finding a place in one: the
 * descent that search, insertion and deletion share, and the descent to the
 * first or last leaf position.
 */
#include <string.h>

#include "eci_error.h"
#include "ibt_int.h"

uint32_t eci_ibt_create(const eciibt_t *def)
{
    if (ibt_check_def(def) < 0) return 0;
    ibtblk b;
    if (ibt_new(def, &b) < 0) return 0;
    uint32_t bno = b.bno;
    return ibt_write(def, &b) < 0 ? 0 : bno;
}

uint32_t eci_ibt_create_copy(const eciibt_t *def, const void *entries, int32_t count)
{
    if (ibt_check_def(def) < 0) return 0;
    if (entries == nullptr || count <= 0) {
        ibt_error(ECI_IBT_E_ARG, "no entries to copy");
        return 0;
    }
    ibtblk b;
    b.right = 0;
    if (count > (def->usable - ECI_IBT_HDR_SIZE) / ibt_leaf_esz(def)) {
        ibt_error(ECI_IBT_E_ARG, "entries do not fit in one block");
        return 0;
    }
    if (ibt_new(def, &b) < 0) return 0;
    memcpy(ibt_entry(def, &b, 0), entries, (size_t)count * (size_t)ibt_leaf_esz(def));
    b.count = count;
    uint32_t bno = b.bno;
    return ibt_write(def, &b) < 0 ? 0 : bno;
}

/* Position of a prepared key in a block with entries: the matching entry, or
 * the first entry greater than the key. The last entry is tried first so that
 * appending in key order costs one comparison. */
static int find_in_block(const eciibt_t *def, const ibtblk *b, const uint8_t *probe,
                         int32_t *pos, int *match)
{
    int c;
    *match = 0;
    if (ibt_cmp_entry(def, b, probe, b->count - 1, &c) < 0) return -1;
    if (c > 0) {
        *pos = b->count;
        return 0;
    }
    if (c == 0) {
        *pos = b->count - 1;
        *match = 1;
        return 0;
    }
    int32_t lo = 0, hi = b->count - 1;
    while (lo <= hi) {
        int32_t mid = (lo + hi) / 2;
        if (ibt_cmp_entry(def, b, probe, mid, &c) < 0) return -1;
        if (c == 0) {
            *pos = mid;
            *match = 1;
            return 0;
        }
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    *pos = lo;
    return 0;
}

/* The descent every path is made by: at each level choose(b, &pos,
 * &match) picks the position (negative on failure), the path records it,
 * and at the leaf at_leaf(b, pos, match) gives the result. */
template <typename Choose, typename AtLeaf>
static int ibt_down(const eciibt_t *def, uint32_t root, eciibtcur_t *path, Choose choose,
                    AtLeaf at_leaf)
{
    uint32_t bno = root;
    for (int32_t level = 0;; level++) {
        if (level >= ECI_IBT_MAX_LEVEL) {
            ibt_error(ECI_IBT_E_DEPTH, "path deeper than 8 levels");
            return -1;
        }
        ibtblk b;
        if (ibt_load(def, bno, &b) < 0) return -1;
        int32_t pos = 0;
        int match = 0;
        if (choose(&b, &pos, &match) < 0) {
            ibt_release(def, &b);
            return -1;
        }
        path->lvl[level].blk = bno;
        path->lvl[level].pos = pos;
        path->depth = level;
        if (ibt_is_leaf(&b)) {
            const int r = at_leaf(&b, pos, match);
            ibt_release(def, &b);
            return r;
        }
        bno = pos < b.count ? ibt_entry_child(ibt_entry(def, &b, pos)) : b.right;
        ibt_release(def, &b);
    }
}

int ibt_descend(const eciibt_t *def, uint32_t root, const uint8_t *probe, void *value,
                eciibtcur_t *path)
{
    return ibt_down(
        def, root, path,
        [&](ibtblk *b, int32_t *pos, int *match) {
            return b->count > 0 ? find_in_block(def, b, probe, pos, match) : 0;
        },
        [&](ibtblk *b, int32_t pos, int match) {
            if (match && value != nullptr && def->value_size > 0) {
                const uint8_t *v = ibt_entry(def, b, pos);
                if (def->val_copy_out != nullptr)
                    def->val_copy_out(value, v, def->value_size);
                else
                    memcpy(value, v, (size_t)def->value_size);
            }
            return match;
        });
}

int eci_ibt_search(const eciibt_t *def, uint32_t root, const void *key, void *value,
                   eciibtcur_t *path)
{
    if (ibt_check_def(def) < 0) return 0;
    if (root == 0 || key == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no root or key");
        return 0;
    }
    uint8_t probe[ECI_IBT_MAX_KEY];
    eciibtcur_t local;
    if (path == nullptr) path = &local;
    if (ibt_key_prep(def, key, probe) != 0) {
        /* A text longer than the key size cannot have been stored; the path
         * still shows where it would sort. */
        memcpy(probe, key, (size_t)def->key_size - 1);
        probe[def->key_size - 1] = 0;
        return ibt_descend(def, root, probe, nullptr, path) < 0 ? -1 : 0;
    }
    return ibt_descend(def, root, probe, value, path);
}

int ibt_offset_tree(const eciibt_t *def, uint32_t root, eciibtcur_t *path, int which)
{
    if (ibt_check_def(def) < 0) return -1;
    if (root == 0 || path == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no root or path");
        return -1;
    }
    return ibt_down(
        def, root, path,
        [&](ibtblk *b, int32_t *pos, int *) {
            *pos = which == 0 ? 0 : b->count;
            return 0;
        },
        [](ibtblk *, int32_t, int) { return 0; });
}
