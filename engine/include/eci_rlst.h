/*
 * eci_rlst.h - record-id lists: the in-memory lists in which indexes and
 * cursors gather search results, sort them, intersect them and remove
 * duplicates.
 *
 * Each entry is an id of id width bytes and, when the list has a sub
 * width, a sub value beside it (a position, or an earlier order). Both are
 * unsigned native-order integers of 1, 2, 4 or 8 bytes, kept packed in two
 * parallel arrays. A list belongs to one user at a time and takes no lock;
 * only the interrupt flag is written by another thread.
 */
#ifndef ECI_RLST_H
#define ECI_RLST_H

#include <stdint.h>

#include "eci_rid.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_RLST_SORTED 0x0001  /* ascending; inserts keep the order */
#define ECI_RLST_WRAPPED 0x0002 /* ids belong to the caller: never changed */

#define ECI_RLST_DEF_CAPACITY 4096
#define ECI_RLST_DEF_GROW 4096

#define ECI_RLST_E_MEMORY 1           /* out of memory */
/* operation not supported: insert or delete on a wrapped list, or an
 * intersection by sub value of a list without sub values */
#define ECI_RLST_E_UNSUPPORTED 180003
#define ECI_RLST_E_NOT_FOUND 145006 /* delete of an absent record id */

/* Asked before each insert with the id, its sub value (null without one)
 * and the list's filter context and argument; 0 drops the id. */
typedef int (*ecirlst_filter_t)(const void *id, const void *sub, void *ctx, void *arg);

typedef struct ecirlst {
    int32_t count;       /* entries in use */
    int32_t saved_count; /* ids in saved (see eci_rlst_unique_myself) */
    int32_t capacity;    /* entries the arrays have room for */
    int32_t grow;        /* least number of entries a full list grows by */
    int32_t id_width;    /* 1, 2, 4 or 8 */
    int32_t sub_width;   /* 0 (none), 1, 2, 4 or 8 */
    uint8_t *ids;        /* capacity ids, packed */
    uint8_t *subs;       /* capacity sub values, or null */
    uint8_t *saved;      /* copy of the ids before unique, or null */
    uint16_t flags;      /* ECI_RLST_SORTED, ECI_RLST_WRAPPED */
    ecirlst_filter_t filter;
    void *filter_ctx;
    void *filter_arg;
    /* Set non-zero by another thread to stop a running sort; read without
     * a lock. */
    int32_t *intr;
} ecirlst_t;

/* A new list, or null. A negative capacity or a growth step of 0 or less
 * takes the defaults. With a buffer the list wraps its capacity ids
 * read-only and has no sub values. Widths other than 1, 2, 4 or 8 act as 8. */
ecirlst_t *eci_rlst_alloc(void *buffer, int id_width, int sub_width, int capacity, int grow,
                          int flags, ecirlst_filter_t filter, void *filter_ctx, void *filter_arg,
                          int32_t *intr);
void eci_rlst_free(ecirlst_t *list);
void eci_rlst_clear(ecirlst_t *list);
/* A list of its own holding the source's entries (never wrapped), or null. */
ecirlst_t *eci_rlst_copy(const ecirlst_t *list);

/* Copies entry index (below the count; not checked) into out: the id,
 * then its sub value. Returns out. */
void *eci_rlst_get_id(const ecirlst_t *list, int index, void *out);
/* Entry index against id and, on equal ids with a sub width, sub: -1, 0, 1. */
int eci_rlst_cmp(const ecirlst_t *list, int index, const void *id, const void *sub);

/* rid holds the id followed by the sub value. */
int eci_rlst_insert(ecirlst_t *list, const void *rid);
int eci_rlst_delete(ecirlst_t *list, const void *rid);

/* Sorts by id, then sub value, and marks the list sorted; 0 at once when
 * already marked. -1 when the interrupt flag stopped it (no error
 * recorded) or a wrapped list could not be copied. */
int eci_rlst_sort(ecirlst_t *list);
/* Sorts by id alone / by sub value alone; the sorted mark is kept. */
int eci_rlst_dsort(ecirlst_t *list);
int eci_rlst_esort(ecirlst_t *list);

/* Intersection by id and sub value of two sorted lists with sub values;
 * consumes both and returns the shorter one holding the result, or null
 * when nothing matches. */
ecirlst_t *eci_rlst_and(ecirlst_t *a, ecirlst_t *b);
/* Intersection by id of two sorted lists into a new sorted list without
 * sub values; the inputs stay. Null when nothing matches. */
ecirlst_t *eci_rlst_and_both(const ecirlst_t *a, const ecirlst_t *b);
/* The entries of a whose id is in b, in a new list ordered by a's sub
 * values; sorts both inputs first. Null when nothing matches. */
ecirlst_t *eci_rlst_and_order(ecirlst_t *a, ecirlst_t *b);

/* On a sorted list keeps the first of each run of equal ids. Only the ids
 * move; the sub values stay aligned with the saved ids, copied first when
 * keep is non-zero. */
int eci_rlst_unique_myself(ecirlst_t *list, int keep);

#ifdef __cplusplus
}
#endif

#endif /* ECI_RLST_H */
