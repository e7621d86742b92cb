/*
 * sdts_dbg.h - the pieces of the debug dumps (sdts_dbg.cpp) that tests and
 * the data-file fuzz target reach: value printing, the column of a stored
 * SID, and the dump of a data file already read.
 */
#ifndef SDTS_DBG_H
#define SDTS_DBG_H

#include <stdint.h>
#include <stdio.h>

#include "sdts_datf.h"
#include "sdts_db.h"

struct sdtscol;

#ifdef __cplusplus
extern "C" {
#endif

/* Prints one value of len bytes by the column's DATA_TYPE_DB code with a
 * line end ("unknown sid" without a column); the position past the bytes
 * consumed. */
const void *dbg_data_print(const void *value, int32_t len, const struct sdtscol *col);
/* The first column, not temporary, whose non-zero COL_SID equals id taken
 * as a signed 16-bit number; null when none. */
struct sdtscol *dbg_find_sid_icol(sdtsdb_t *db, int32_t id);
/* The data-file dump of a read file into o; db may be null (every value
 * then prints "unknown sid"). */
void sdts_dbg_print_datf(sdtsdb_t *db, const sdtsdatf_t *f, const char *path, FILE *o);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_DBG_H */
