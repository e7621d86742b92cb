/*
 * eci_prop.h - property (ini-style) files and texts: sections of
 * name=value entries, with "{...}" values that open child sections.
 *
 * The image keeps one copy of the text and cuts every name and value in
 * place, so lookups return references into that copy. Sections, entries and
 * children keep the order of the text. Names compare without regard to
 * ASCII case; duplicate entry names all stay and lookups return the first.
 */
#ifndef ECI_PROP_H
#define ECI_PROP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ecipropent {
    char *name;               /* into the text */
    char *value;              /* into the text */
    struct ecipropent *next;
} ecipropent_t;

typedef struct eciscprop {
    char *name;               /* into the text; empty for the unnamed section */
    ecipropent_t *first;      /* first entry */
    struct eciscprop *child;  /* first child section ("{...}" values) */
    struct eciscprop *next;   /* next sibling */
} eciscprop_t;

typedef struct eciprop {
    char *text;               /* own copy, cut while parsing */
    char *path;               /* own copy; null for a string */
    eciscprop_t *first;       /* first top-level section */
    intptr_t reserved;        /* zero */
} eciprop_t;

/* Reads and parses a file; null on failure (11241 empty path, 1 memory,
 * 111221 duplicate section, 111222 forbidden character or unclosed block
 * syntax, the file layer's errors; a missing or empty file is reported to
 * the engine log). */
eciprop_t *eci_prop_create(const char *path);
/* Parses a copy of text; null on failure as eci_prop_create. */
eciprop_t *eci_prop_create_str(const char *text);

/* The value of the first entry named key in the first top-level section
 * named section (the empty name selects the unnamed section); child
 * sections are not searched. Null when either is missing. */
const char *eci_prop_search(const eciprop_t *prop, const char *section,
                            const char *key);
/* The value as a decimal number, or def when the key is missing. */
int eci_prop_search_i(const eciprop_t *prop, const char *section,
                      const char *key, int def);
/* The value when present and not empty, else def. */
const char *eci_prop_search_s(const eciprop_t *prop, const char *section,
                              const char *key, const char *def);
/* The first top-level section named name, or null. */
eciscprop_t *eci_prop_search_sect(const eciprop_t *prop, const char *name);
/* The number of entries of the top-level section named name; 0 without
 * one. */
int eci_prop_get_val_count(const eciprop_t *prop, const char *name);
/* The value of the section's first entry named key, or null. */
const char *eci_prop_search_sect_val(const eciscprop_t *sect,
                                     const char *key);

/* Frees sections with their children, entries, path and text. */
void eci_prop_destroy(eciprop_t *prop);

#ifdef __cplusplus
}
#endif

#endif /* ECI_PROP_H */
