/*
 * bt_var.cpp - the operations of g_bt_func's variable rows (kinds 1 to 3).
 * A kind-2 inner page keeps the fixed layout; the shared bodies recognise
 * it from the page's rightmost child and use the fixed arithmetic there.
 */
#include "bt_int.h"

// Gives the shared bt_body_ functions the signatures that a row of g_bt_func needs. Each function
// passes its arguments on in the same order and returns the body's result unchanged, so nothing is
// pinned, checked or reported at this level, and a change of behaviour belongs in the bodies.
int eci_bt_var_offset(ecibt_t *bt, uint32_t page, int which, int32_t *pos, uint32_t *child,
                      int *inner)
{
    return bt_body_offset(bt, page, which, pos, child, inner);
}

int eci_bt_var_search(ecibt_t *bt, uint32_t page, int mode, const void *key, ecibtitem_t *item,
                      ecibtper_t *per, int32_t *pos, uint32_t *child, int *inner)
{
    return bt_body_search(bt, page, mode, key, item, per, pos, child, inner);
}

int eci_bt_var_insert(ecibt_t *bt, uint32_t page, int32_t pos, const void *item, int32_t len,
                      ecibtper_t *per)
{
    return bt_body_insert(bt, page, pos, item, len, per);
}

int eci_bt_var_split(ecibt_t *bt, uint32_t page, int32_t pos, void *item, int32_t *len,
                     ecibtper_t *per)
{
    return bt_body_split(bt, page, pos, item, len, per);
}

int eci_bt_var_delete(ecibt_t *bt, uint32_t page, int32_t pos, ecibtper_t *per)
{
    return bt_body_delete(bt, page, pos, per);
}

int eci_bt_var_getitem(ecibt_t *bt, int32_t pos, ecibtitem_t *item, ecibtper_t *per,
                       const void *image)
{
    return bt_body_getitem(bt, pos, item, per, image);
}

// An epage of 0 stands for no end: eci_bt_tree_cross passes 0 for both epage and epos when its
// caller gives none, and the walk then runs to the last leaf.
int eci_bt_var_cross(ecibt_t *bt, uint32_t spage, int32_t spos, uint32_t epage, int32_t epos,
                     int sinc, int einc, ecibtitem_t *item, ecibtper_t *per, void *arg1, void *arg2)
{
    return bt_body_cross(bt, spage, spos, epage, epos, sinc, einc, item, per, arg1, arg2);
}

// Returns the position in text after the dump, or -1, not a plain 0 for success.
int eci_bt_var_debug(ecibt_t *bt, uint32_t page, ecibtper_t *per, int list, char *text, int at,
                     int len, const void *image)
{
    return bt_body_debug(bt, page, per, list, text, at, len, image);
}
