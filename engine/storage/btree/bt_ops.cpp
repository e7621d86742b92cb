/*
 * bt_ops.cpp - the named operations of g_bt_func's fixed row (kind 0, and
 * the offset of kind 2) and variable rows (kinds 1 to 3). Both rows reach
 * the same bodies: a body picks each page's layout from the item kind and
 * the page's rightmost child, so a page is always read in the layout it
 * was written in, whichever row reaches it, and a kind-2 inner page keeps
 * the fixed layout under the variable row.
 */
#include "bt_int.h"

// Generates eight page operations for one layout suffix, each a plain forwarder that hands its
// arguments unchanged to the bt_body_ function of the same operation and returns that result as it
// is. The suffix is only pasted into the function names and never reaches a body, so two
// expansions differ in name alone. Return codes therefore keep the meaning the bodies give them:
// insert, for one, gives 0 when the item went in, 1 when the page is full and was left alone, and
// -1 on error. Every macro line but the last needs its backslash, and a line comment inside would
// swallow the rest.
#define BT_ROW_OPS(lay)                                                                          \
    int eci_bt_##lay##_offset(ecibt_t *bt, uint32_t page, int which, int32_t *pos,              \
                              uint32_t *child, int *inner)                                      \
    {                                                                                           \
        return bt_body_offset(bt, page, which, pos, child, inner);                              \
    }                                                                                           \
    int eci_bt_##lay##_search(ecibt_t *bt, uint32_t page, int mode, const void *key,            \
                              ecibtitem_t *item, ecibtper_t *per, int32_t *pos,                 \
                              uint32_t *child, int *inner)                                      \
    {                                                                                           \
        return bt_body_search(bt, page, mode, key, item, per, pos, child, inner);               \
    }                                                                                           \
    int eci_bt_##lay##_insert(ecibt_t *bt, uint32_t page, int32_t pos, const void *item,        \
                              int32_t len, ecibtper_t *per)                                     \
    {                                                                                           \
        return bt_body_insert(bt, page, pos, item, len, per);                                   \
    }                                                                                           \
    int eci_bt_##lay##_split(ecibt_t *bt, uint32_t page, int32_t pos, void *item, int32_t *len, \
                             ecibtper_t *per)                                                   \
    {                                                                                           \
        return bt_body_split(bt, page, pos, item, len, per);                                    \
    }                                                                                           \
    int eci_bt_##lay##_delete(ecibt_t *bt, uint32_t page, int32_t pos, ecibtper_t *per)         \
    {                                                                                           \
        return bt_body_delete(bt, page, pos, per);                                              \
    }                                                                                           \
    int eci_bt_##lay##_getitem(ecibt_t *bt, int32_t pos, ecibtitem_t *item, ecibtper_t *per,    \
                               const void *image)                                               \
    {                                                                                           \
        return bt_body_getitem(bt, pos, item, per, image);                                      \
    }                                                                                           \
    int eci_bt_##lay##_cross(ecibt_t *bt, uint32_t spage, int32_t spos, uint32_t epage,         \
                             int32_t epos, int sinc, int einc, ecibtitem_t *item,               \
                             ecibtper_t *per, void *arg1, void *arg2)                           \
    {                                                                                           \
        return bt_body_cross(bt, spage, spos, epage, epos, sinc, einc, item, per, arg1, arg2);  \
    }                                                                                           \
    int eci_bt_##lay##_debug(ecibt_t *bt, uint32_t page, ecibtper_t *per, int list, char *text, \
                             int at, int len, const void *image)                                \
    {                                                                                           \
        return bt_body_debug(bt, page, per, list, text, at, len, image);                        \
    }

// Defines the functions named eci_bt_fix_offset to eci_bt_fix_debug; the next line does the same
// under eci_bt_var_. A call of eci_bt_fix_delete, for example, becomes bt_body_delete with the
// same four arguments, and a 1 from it, meaning that the emptied page was taken out of its level
// and freed, comes back untouched. A change of behaviour belongs in the body, where it reaches
// both rows at once; a change to a parameter list has to be made in the macro and the body
// together. No semicolon follows, since each expansion ends with the closing brace of a function.
BT_ROW_OPS(fix)
BT_ROW_OPS(var)
