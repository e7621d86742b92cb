/*
 * prop_int.h - the property text parser behind eci_prop_create and
 * eci_prop_create_str.
 */
#ifndef ECI_PROP_INT_H
#define ECI_PROP_INT_H

#include <stddef.h>

#include "eci_prop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses the image's text of len bytes (a NUL after them) in place and
 * hangs its sections on the image. label names the source in messages.
 * 0, or -1 after recording an error with nothing left hanging on the
 * image. All sections and entries live in one block, which is the first
 * top-level section; eci_prop_destroy frees it through that pointer. */
int eci_prop_parse(eciprop_t *img, size_t len, const char *label);

#ifdef __cplusplus
}
#endif

#endif /* ECI_PROP_INT_H */
