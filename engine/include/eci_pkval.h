/*
 * eci_pkval.h - parameter strings of KEY=value items, each ended by ";",
 * turned into lookup structures.
 *
 * Items follow the grammar of eci_str_getpar: blanks around names and bare
 * values are dropped, values may be quoted with ", ' or {...} (no escapes).
 * Keys compare without regard to ASCII case; duplicate keys all stay and
 * lookups return the first.
 *
 * Two forms: a linked list of copied pairs, and an array of pairs cut in
 * place from one copy of the string (one copy and two allocations, lookups
 * return references into the copy).
 */
#ifndef ECI_PKVAL_H
#define ECI_PKVAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One item of the list form; the list is referred to by its first node. */
typedef struct ecipkval {
    char *name;            /* own copy */
    char *value;           /* own copy */
    struct ecipkval *next;
} ecipkval_t;

/* The list, in the order of the text. Null with 10201 for a null or empty
 * text, with 1 on memory; null without an error for a text of blanks only.
 * Names and values are cut to 1023 characters. */
ecipkval_t *eci_pkval_create(const char *text);
/* The first value whose name equals key, or null. */
const char *eci_pkval_search(const ecipkval_t *list, const char *key);
void eci_pkval_destroy(ecipkval_t *list);

typedef struct ecipkval2ent {
    char *name;  /* into the array's text */
    char *value; /* into the array's text */
} ecipkval2ent_t;

typedef struct ecipkval2 {
    char *text;               /* own copy, cut into names and values */
    ecipkval2ent_t *entries;
    int32_t capacity;         /* the "=" in the string */
    int32_t used;
} ecipkval2_t;

/* The array form. Null with 10201 for a null or empty text or one without
 * "=", with 1 on memory. Items without "=" are skipped. */
ecipkval2_t *eci_pkval2_create(const char *text);
/* The value of the first used entry whose name equals key, or null. */
const char *eci_pkval2_search(const ecipkval2_t *arr, const char *key);
void eci_pkval2_destroy(ecipkval2_t *arr);

#ifdef __cplusplus
}
#endif

#endif /* ECI_PKVAL_H */
