/*
 * eci_pfmt.h - a database parameter written in any of three syntaxes:
 * KEY=value items, property text (first non-blank character "#") or a JSON
 * object (first non-blank character "{"), answering lookups by key alike.
 */
#ifndef ECI_PFMT_H
#define ECI_PFMT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_PFMT_KVAL 0 /* parsed is an ecipkval2_t */
#define ECI_PFMT_PROP 1 /* parsed is an eciprop_t */
#define ECI_PFMT_JSON 2 /* parsed is an ecijsv_t */

typedef struct ecipfmt {
    int32_t kind;
    void *parsed;
} ecipfmt_t;

/* Null with 82001 for a null or empty text, 1 on memory, 182247, 182246 or
 * 182245 when the JSON, property or key=value parse fails. */
ecipfmt_t *eci_pfmt_create(const char *text);
/* The value of key: JSON compares keys exactly and gives the text of a
 * string or number member; property text looks in the unnamed section and
 * key=value items in the array, both without regard to case. Null when
 * missing or for a null format or key. */
const char *eci_pfmt_search(const ecipfmt_t *fmt, const char *key);
void eci_pfmt_destroy(ecipfmt_t *fmt);

#ifdef __cplusplus
}
#endif

#endif /* ECI_PFMT_H */
