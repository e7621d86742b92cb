/*
 * ibt_delete.cpp - deletion from an in-block tree. Blocks are never merged:
 * a block leaves the tree only when its last entry (or, for an inner block,
 * its last child) goes, and the parent then loses its entry for it. The root
 * stays in place and becomes an empty leaf when the tree empties.
 */
#include <string.h>

#include "eci_error.h"
#include "ibt_int.h"

namespace {

void remove_entry(const eciibt_t *def, ibtblk *b, int32_t pos)
{
    int32_t esz = ibt_esz(def, b);
    uint8_t *at = ibt_entry(def, b, pos);
    memmove(at, at + esz, (size_t)(b->count - pos - 1) * esz);
    b->count--;
}

/* Takes a block out of its level and frees it. */
int drop_block(const eciibt_t *def, ibtblk *b)
{
    if (ibt_unlink(def, b) < 0) {
        ibt_release(def, b);
        return -1;
    }
    void *blk = b->blk;
    b->blk = nullptr;
    return def->blk_delete(def->owner, b->bno, blk);
}

} // namespace

int eci_ibt_delete(const eciibt_t *def, uint32_t root, const void *key)
{
    if (ibt_check_def(def) < 0) return -1;
    if (root == 0 || key == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no root or key");
        return -1;
    }
    uint8_t probe[ECI_IBT_MAX_KEY];
    eciibtcur_t path;
    int found = 0;
    if (ibt_key_prep(def, key, probe) == 0) {
        found = ibt_descend(def, root, probe, nullptr, &path);
        if (found < 0) return -1;
    }
    if (!found) {
        ibt_error(ECI_IBT_E_NOKEY, "key to delete is absent");
        return -1;
    }

    for (int32_t level = path.depth; level >= 0; level--) {
        ibtblk b;
        if (ibt_load(def, path.lvl[level].blk, &b) < 0) return -1;
        int32_t pos = path.lvl[level].pos;
        if (ibt_is_leaf(&b) != (level == path.depth) || pos < 0 || pos > b.count ||
            (level == path.depth && pos == b.count)) {
            eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                          "in-block tree: path does not fit block %u", nullptr, 0, b.bno);
            ibt_release(def, &b);
            return -1;
        }
        if (ibt_is_leaf(&b)) {
            if (b.count > 1 || level == 0) {
                remove_entry(def, &b, pos);
                return ibt_write(def, &b);
            }
        } else if (pos < b.count) {
            remove_entry(def, &b, pos);
            return ibt_write(def, &b);
        } else if (b.count > 0) {
            /* The rightmost child went: the last entry's child takes its place. */
            b.right = ibt_entry_child(ibt_entry(def, &b, b.count - 1));
            b.count--;
            return ibt_write(def, &b);
        } else if (level == 0) {
            b.prev = b.next = b.right = 0;
            b.count = 0;
            return ibt_write(def, &b);
        }
        if (drop_block(def, &b) < 0) return -1;
    }
    return 0;
}
