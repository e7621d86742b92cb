/*
 * tbl_int.h - the name search in a static table sorted by name, shared by
 * the settings table and the workspace parameter keys.
 */
#ifndef ECI_TBL_INT_H
#define ECI_TBL_INT_H

/* Index of the row whose member name equals key under cmp (strcmp or
 * strcasecmp), -1 when there is none. The table must be sorted in cmp's
 * order, since it is bisected. Internal linkage keeps the instances out of
 * the library's exported symbols. */
template <typename Row>
static inline int eci_tbl_find(const Row *rows, int count, const char *key,
                               int (*cmp)(const char *, const char *))
{
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = cmp(rows[mid].name, key);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

#endif /* ECI_TBL_INT_H */
