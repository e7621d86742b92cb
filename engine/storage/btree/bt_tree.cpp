/*
 * bt_tree.cpp - the tree above the pages: descent from the root recording
 * the path, insertion that carries split separators up that path, and
 * deletion that removes emptied pages up it.
 *
 * A path read from a damaged tree must never send us round in circles or
 * off the file: a child link of 0, below the first page block, or naming a
 * page already on the path is refused as damage, and the depth is capped
 * at 16 levels.
 */
#include "bt_int.h"
#include "eci_bttree.h"
#include "eci_cache.h"
#include "eci_error.h"

/* Block 0 is the file header and block 1 carries the byte-range locks. */
static const uint32_t BT_FIRST_PAGE = 2;

static const ecibtfunc_t *kind_ops(const ecibt_t *bt)
{
    if (bt->bt_kind < 0 || bt->bt_kind >= ECI_BT_KIND_COUNT) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "unknown B-tree item kind %d", nullptr, 0,
                      bt->bt_kind);
        return nullptr;
    }
    return &g_bt_func[bt->bt_kind];
}

/* Either slot 1 (search, key given) or slot 0 (offset) at every level. */
static int descend(ecibt_t *bt, uint32_t start, int mode, int which, const void *key,
                   ecibtpath_t *path, ecibtitem_t *item, ecibtper_t *per)
{
    const ecibtfunc_t *f = kind_ops(bt);
    if (f == nullptr) return -1;
    if (start < BT_FIRST_PAGE) return bt_damaged(start, "tree starts at no page");
    if (per != nullptr) {
        /* Upper pages are copied only when nothing changed since the
         * work area's last descent or step: a loop of changes would copy
         * them for nothing. */
        const uint64_t gen = eci_cm_content_gen();
        per->pe_snap_take = gen == per->pe_snap_seen;
        per->pe_snap_seen = gen;
        per->pe_leaf_hits = 0;
    }
    uint32_t page = start;
    for (int32_t level = 0;; level++) {
        if (level >= ECI_BT_MAX_LEVELS) {
            eci_error_set(nullptr, 0, ECI_BT_E_DEPTH, 0, "B-tree deeper than %d levels", nullptr,
                          0, ECI_BT_MAX_LEVELS);
            return -1;
        }
        int32_t pos;
        uint32_t child;
        int inner, found = 0;
        if (key != nullptr)
            found = f->search(bt, page, mode, key, item, per, &pos, &child, &inner);
        else
            found = f->offset(bt, page, which, &pos, &child, &inner);
        if (found < 0) return -1;
        path->bp_leaf = level;
        path->bp_lv[level].page = (int32_t)page;
        path->bp_lv[level].pos = pos;
        if (!inner) return key != nullptr ? found : 0;
        if (child < BT_FIRST_PAGE) return bt_damaged(page, "child link to no page");
        for (int32_t l = 0; l <= level; l++)
            if ((uint32_t)path->bp_lv[l].page == child)
                return bt_damaged(page, "child link back up the path");
        page = child;
    }
}

int eci_bt_tree_search(ecibt_t *bt, uint32_t start, int mode, const void *key, ecibtpath_t *path,
                       ecibtitem_t *item, ecibtper_t *per)
{
    if (key == nullptr) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "search without a key", nullptr, 0);
        return -1;
    }
    return descend(bt, start, mode, 0, key, path, item, per);
}

int eci_bt_tree_offset(ecibt_t *bt, uint32_t start, int which, ecibtpath_t *path)
{
    return descend(bt, start, 0, which, nullptr, path, nullptr, nullptr);
}

/* The leaf (page, pos) must be the path's leaf place, or the parents taken
 * from the path would be the wrong ones. */
static int path_matches(const ecibtpath_t *path, uint32_t page)
{
    if (path == nullptr || path->bp_leaf < 0 || path->bp_leaf >= ECI_BT_MAX_LEVELS ||
        (uint32_t)path->bp_lv[path->bp_leaf].page != page) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "page %u is not the leaf of the path", nullptr,
                      0, page);
        return 0;
    }
    return 1;
}

int eci_bt_tree_insert(ecibt_t *bt, uint32_t page, int32_t pos, const void *item, int32_t *len,
                       const ecibtpath_t *path, ecibtper_t *per)
{
    const ecibtfunc_t *f = kind_ops(bt);
    if (f == nullptr || !path_matches(path, page)) return -1;
    if (item == nullptr || len == nullptr || *len <= 0 || *len > ECI_BT_BUILD_SIZE) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "item of %d bytes", nullptr, 0,
                      len != nullptr ? *len : 0);
        return -1;
    }
    /* Splits hand their separator back in the item buffer; working in the
     * work area's build buffer keeps a caller's short buffer from being
     * overwritten by a longer separator. */
    uint8_t *buf = per->pe_build;
    if (buf != item) memcpy(buf, item, (size_t)*len);
    for (int32_t level = path->bp_leaf;;) {
        const int r = f->insert(bt, page, pos, buf, *len, per);
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (f->split(bt, page, pos, buf, len, per) != 0) return -1;
        /* A root split rewrote the root in place; nothing goes further up. */
        if (page == bt->bt_root) return 0;
        if (level == 0) return bt_damaged(page, "path does not start at the root");
        level--;
        page = (uint32_t)path->bp_lv[level].page;
        pos = path->bp_lv[level].pos;
    }
}

int eci_bt_tree_delete(ecibt_t *bt, uint32_t page, int32_t pos, const ecibtpath_t *path,
                       ecibtper_t *per)
{
    const ecibtfunc_t *f = kind_ops(bt);
    if (f == nullptr || !path_matches(path, page)) return -1;
    for (int32_t level = path->bp_leaf;;) {
        const int r = f->del(bt, page, pos, per);
        if (r <= 0) return r;
        if (level == 0) return bt_damaged(page, "path does not start at the root");
        level--;
        page = (uint32_t)path->bp_lv[level].page;
        pos = path->bp_lv[level].pos;
    }
}
