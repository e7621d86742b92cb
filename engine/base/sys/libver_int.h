/*
 * libver_int.h - the banner printer behind eci_prt_libver, open to any
 * record, flag word and stream so that both banner forms can be checked.
 */
#ifndef ECI_LIBVER_INT_H
#define ECI_LIBVER_INT_H

#include <stdint.h>
#include <stdio.h>

#include "eci_libver.h"

#ifdef __cplusplus
extern "C" {
#endif

void eci_libver_print_to(FILE *out, const ecilibver_t *ver, uint64_t flags);

#ifdef __cplusplus
}
#endif

#endif /* ECI_LIBVER_INT_H */
