/*
 * ibt_cur.cpp - reading an in-block tree in key order: the cursor that steps
 * along the leaves through their level links, the listing, and the block and
 * byte counts over all levels.
 */
#include <string.h>

#include "eci_error.h"
#include "ibt_int.h"

// Stores only a block number and a position; no block stays held between calls. The descent for
// direction 0 ends at the first leaf, for direction 1 at the last.
int eci_ibt_cur_open(const eciibt_t *def, uint32_t root, eciibtcur_t *cur, int direction)
{
    if (cur == nullptr || (direction != 0 && direction != 1)) {
        ibt_error(ECI_IBT_E_ARG, "no cursor or direction");
        return -1;
    }
    if (ibt_offset_tree(def, root, cur, direction) < 0) return -1;
    cur->cur_blk = cur->lvl[cur->depth].blk;
    // The start lies one step outside the entries, because a fetch moves before it reads. In a
    // leaf of 5 entries, direction 0 starts at -1 and first reads 0, while direction 1 starts at 5
    // and first reads 4.
    cur->cur_pos = direction == 0 ? -1 : cur->lvl[cur->depth].pos;
    return 0;
}

// Returns 1 with an entry in out, 0 at the end of the level and -1 on error, which leaves the
// cursor where it was. The output must have room for value_size plus key_size bytes, value first.
int eci_ibt_cur_fetch(const eciibt_t *def, eciibtcur_t *cur, void *out, int direction)
{
    if (ibt_check_def(def) < 0) return -1;
    if (cur == nullptr || out == nullptr || cur->cur_blk == 0 ||
        (direction != 0 && direction != 1)) {
        ibt_error(ECI_IBT_E_ARG, "no open cursor, output or direction");
        return -1;
    }
    ibtblk b;
    if (ibt_load(def, cur->cur_blk, &b) < 0) return -1;
    if (!ibt_is_leaf(&b)) {
        eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                      "in-block tree: cursor block %u is not a leaf", nullptr, 0, b.bno);
        ibt_release(def, &b);
        return -1;
    }
    /* A cursor past either end turns back from that end. */
    int32_t pos = cur->cur_pos;
    // The leaf may have shrunk since the last fetch: position 9 in a leaf that now has 4 entries
    // becomes 4, and a backward fetch then reads entry 3.
    if (pos < -1) pos = -1;
    if (pos > b.count) pos = b.count;
    pos += direction == 0 ? 1 : -1;
    // One step is enough, since a neighbour with entries always gives a valid first or last
    // position.
    while (pos < 0 || pos >= b.count) {
        int rc = ibt_step_level(def, &b, direction);
        // ibt_step_level has already released the block on error, but still holds it when it
        // returns 0.
        if (rc < 0) return -1;
        if (rc == 0) {
            // Parking just outside the last leaf lets a fetch in the other direction return the
            // end entry again. The block number needs no update, as no step was made.
            cur->cur_pos = direction == 0 ? b.count : -1;
            ibt_release(def, &b);
            return 0;
        }
        if (b.count == 0) {
            /* Only the root leaf may be empty, and it has no neighbours. */
            eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                          "in-block tree: empty leaf %u inside a level", nullptr, 0, b.bno);
            ibt_release(def, &b);
            return -1;
        }
        pos = direction == 0 ? 0 : b.count - 1;
    }
    const uint8_t *e = ibt_entry(def, &b, pos);
    auto *o = static_cast<uint8_t *>(out);
    if (def->value_size > 0) {
        if (def->val_copy_in != nullptr)
            def->val_copy_in(o, e, def->value_size);
        else
            memcpy(o, e, (size_t)def->value_size);
    }
    if (def->key_copy_in != nullptr)
        def->key_copy_in(o + def->value_size, e + def->value_size, def->key_size,
                         def->key_type);
    else
        memcpy(o + def->value_size, e + def->value_size, (size_t)def->key_size);
    cur->cur_blk = b.bno;
    cur->cur_pos = pos;
    ibt_release(def, &b);
    return 1;
}

int eci_ibt_cur_close(const eciibt_t *def, eciibtcur_t *cur)
{
    (void)def;
    if (cur == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no cursor");
        return -1;
    }
    // The zero block number makes eci_ibt_cur_fetch refuse the cursor until it is opened again.
    memset(cur, 0, sizeof *cur);
    cur->cur_pos = -1;
    return 0;
}

// A count of 0 or less lists everything. The list operation gets a pointer into the held block, so
// it must copy what it wants to keep.
int eci_ibt_get(const eciibt_t *def, uint32_t root, int32_t count, void *ctx)
{
    if (ibt_check_def(def) < 0) return -1;
    if (def->key_list == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no list operation");
        return -1;
    }
    eciibtcur_t path;
    if (ibt_offset_tree(def, root, &path, 0) < 0) return -1;
    ibtblk b;
    if (ibt_load(def, path.lvl[path.depth].blk, &b) < 0) return -1;
    int32_t listed = 0;
    for (;;) {
        for (int32_t i = 0; i < b.count; i++) {
            // Tested before the entry is listed: with a count of 3, the fourth entry ends the walk
            // with success.
            if (count > 0 && listed >= count) {
                ibt_release(def, &b);
                return 0;
            }
            /* A negative answer is the list operation's own failure. */
            if (def->key_list(ibt_entry(def, &b, i), def->value_size, def->key_size,
                              def->key_type, ctx) < 0) {
                ibt_release(def, &b);
                return -1;
            }
            listed++;
        }
        int rc = ibt_step_level(def, &b, 0);
        if (rc < 0) return -1;
        if (rc == 0) break;
    }
    ibt_release(def, &b);
    return 0;
}

// The descent to the first leaf passes through the leftmost block of each level, and each level is
// then walked from there. The counters are written only on full success.
int eci_ibt_get_sts(const eciibt_t *def, uint32_t root, int64_t *blocks, int64_t *bytes)
{
    if (blocks == nullptr || bytes == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no counters");
        return -1;
    }
    eciibtcur_t path;
    if (ibt_offset_tree(def, root, &path, 0) < 0) return -1;
    int64_t nblk = 0, nbytes = 0;
    for (int32_t level = 0; level <= path.depth; level++) {
        ibtblk b;
        if (ibt_load(def, path.lvl[level].blk, &b) < 0) return -1;
        if (b.prev != 0 || ibt_is_leaf(&b) != (level == path.depth)) {
            eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                          "in-block tree: block %u does not begin level %d", nullptr, 0,
                          b.bno, level);
            ibt_release(def, &b);
            return -1;
        }
        int rc;
        do {
            nblk++;
            // A leaf of 10 entries of 12 bytes adds 16 + 120 = 136. An inner block's rightmost
            // child is in the header and so is already counted.
            nbytes += ECI_IBT_HDR_SIZE + (int64_t)b.count * ibt_esz(def, &b);
            rc = ibt_step_level(def, &b, 0);
        } while (rc == 1);
        if (rc < 0) return -1;
        ibt_release(def, &b);
    }
    *blocks = nblk;
    *bytes = nbytes;
    return 0;
}
