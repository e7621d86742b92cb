/*
 * sdts_colidx.h - the key index of a database's columns: a hash table
 * from a column key to the column numbers holding it, kept beside the
 * column array so that creation and the lookups by name do not walk
 * every slot.
 *
 * It holds every visible column (temporary columns are invisible to the
 * lookups by name and are not entered). Keys are equal as the lookups
 * compare them (sdts_col.cpp): key size bytes, or a text with its
 * terminator. A key may be held by several columns (loaded records and
 * integer keys take their numbers without a key comparison); a lookup
 * gives the lowest such number, as a walk of the slots from 1 would.
 *
 * Open addressing with linear probing over a power-of-two table of
 * column numbers: 0 an empty slot, -1 a removed one (probes pass it).
 * The table grows (and drops removed slots) before it is three quarters
 * full. The index keeps its own copy of the keys, packed, and packs them
 * anew when it grows.
 *
 * Not locked: it changes with the column array, which callers serialise.
 */
#ifndef SDTS_COLIDX_H
#define SDTS_COLIDX_H

#include <stdint.h>

#include "sdts_col_int.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdtscolidx sdtscolidx_t;

/* Room for one more entry in db's index (made on first use), key among
 * its keys: 0, or -1 with error 1. Called before a column with that key is
 * made, so that entering it cannot fail afterwards. */
int sdts_colidx_reserve(sdtsdb_t *db, const uint8_t *key);
/* Enters column number n (its slot already set) under its key. */
void sdts_colidx_add(sdtsdb_t *db, int32_t n);
/* Removes column number n (its slot still set). */
void sdts_colidx_remove(sdtsdb_t *db, int32_t n);
/* The lowest number of a visible column with this key, or 0. */
int32_t sdts_colidx_find(const sdtsdb_t *db, const uint8_t *key);
void sdts_colidx_free(sdtsdb_t *db);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_COLIDX_H */
