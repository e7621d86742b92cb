/*
 * sd.h - entry of the time-series library: start and end, the calling
 * thread's error record as callers read it, calendar-time conversions and
 * the sample record.
 *
 * Every public function of the time-series interface (sd_ and sdts_ names)
 * follows one pattern: it empties the calling thread's error stack (unless
 * the ECI_ERROR_CLEAR_SELF setting is on), calls its _int twin, and on
 * failure saves the error (sd_get_cause_err reads the saved cause) before
 * returning -1 or null. The functions of this header that only read or
 * clear the record, and sd_init, sd_alloc_sdat and sd_free_sdat, do neither.
 */
#ifndef SD_H
#define SD_H

#include <stddef.h>
#include <stdint.h>

#include "eci_ctime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sample record: a column's staging sample, a memory-database value and
 * what sd_alloc_sdat hands out. Layout (40 bytes, little-endian):
 *   OFFSET SIZE DESCRIPTION
 *   0      4    length: value bytes in use, 0 when allocated
 *   4      4    capacity: size of the value buffer
 *   8      8    value buffer (capacity bytes, zero-filled when allocated)
 *   16     24   key: first 8 bytes the sample's timestamp (unsigned ns) or a
 *               memory-database record key; zero when allocated
 */
typedef struct sddat {
    int32_t len;
    int32_t cap;
    void *val;
    uint8_t key[24];
} sddat_t;

#define SD_E_MEMORY 1
#define SD_E_CTIME 302
#define SD_E_SDAT_LEN 81001
#define SD_E_ETIME_ARG 181015
#define SD_E_CTIME_ARG 181016
#define SD_E_ZONE 181017

/* Starts the engine (eci_init) and creates the expression language's global
 * variables from the same string (GVAR_MAX_COUNT, PVAR_MAX_COUNT: at least
 * 32 each). A started library returns 0. -1 with the engine stopped again
 * when the variables cannot be made. */
int sd_init(const char *initstr);
/* Releases the global variables and ends the engine; -1 when ending failed. */
int sd_end(void);
int sd_end_int(void);

int sd_get_err(void);              /* last code; 0 after sd_clear_err */
const char *sd_get_err_msg(void);  /* newest stacked message, "" when none */
int sd_get_cause_err(void);        /* saved cause of the last failed public call */
const char *sd_get_cause_err_msg(void); /* cause of the current stack, "" when none */
/* Dumps the stack at buf (standard output when null) and returns the
 * position after what was written (null for standard output). */
char *sd_get_err_dmsg(const char *title, char *buf, int size);
void sd_clear_err(void);           /* the whole record, saved copy included */

/* Calendar time to microseconds since 1970; zone 0 local, any other UTC. */
int sd_ctime_to_etime(const ecictime_t *ct, uint64_t *etime, int zone);
/* Microseconds since 1970 to calendar time; zone 0 local, 1 UTC. */
int sd_etime_to_ctime(const uint64_t *etime, ecictime_t *ct, int zone);

/* A zeroed sample record with a zeroed buffer of len + 32 bytes. */
sddat_t *sd_alloc_sdat(int32_t len);
void sd_free_sdat(sddat_t *dat);

#ifdef __cplusplus
}
#endif

#endif /* SD_H */
