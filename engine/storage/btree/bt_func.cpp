/*
 * bt_func.cpp - the table of B-tree item kinds. Kind 2 keeps the fixed
 * layout's offset: its inner pages are fixed, and the offset of a leaf
 * never reads an item.
 */
#include "bt_int.h"

#define BT_ROW(off, lay)                                                                        \
    {                                                                                           \
        /* first or after-last position of a page */                                            \
        .offset = eci_bt_##off##_offset,                                                        \
        /* binary search for a key */                                                           \
        .search = eci_bt_##lay##_search,                                                        \
        /* item into a page with room */                                                        \
        .insert = eci_bt_##lay##_insert,                                                        \
        /* full page into two, separator out */                                                 \
        .split = eci_bt_##lay##_split,                                                          \
        /* item out, empty page freed */                                                        \
        .del = eci_bt_##lay##_delete,                                                           \
        /* item of a held page into the item buffer */                                          \
        .getitem = eci_bt_##lay##_getitem,                                                      \
        /* range of leaf items to the work area's callback */                                   \
        .cross = eci_bt_##lay##_cross,                                                          \
        /* text dump of a page */                                                               \
        .debug = eci_bt_##lay##_debug,                                                          \
    }

const ecibtfunc_t g_bt_func[ECI_BT_KIND_COUNT] = {
    BT_ROW(fix, fix), /* 0: fixed key, record id or group */
    BT_ROW(var, var), /* 1: varchar key */
    BT_ROW(fix, var), /* 2: fixed key, variable value */
    BT_ROW(var, var), /* 3: variable key, variable value */
};
