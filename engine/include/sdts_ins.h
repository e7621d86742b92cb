/*
 * sdts_ins.h - storing samples into the memory rings of columns: the
 * insert call, the mapping between sample numbers and ring indexes, and
 * the bounded copy of parameter texts.
 *
 * A column keeps its newest SAVE_COUNT samples in a ring; when the ring
 * is full the newest sample overwrites the oldest. Sample number n is
 * 0-based since the ring was (re)started, its absolute position is n + 1
 * and its ring index n mod SAVE_COUNT. Column numbers start at 1.
 *
 * Ring records per kind (S = SAVE_COUNT, D = DATA_SIZE):
 *   H, M           S x D value bytes; times come from the rate clock
 *   L fixed        S x {u64 timestamp ns, D value bytes}
 *   L variable     S x {u64 timestamp ns, pointer to an owned copy,
 *                       i32 length, 4 bytes zero}              (24 bytes)
 */
#ifndef SDTS_INS_H
#define SDTS_INS_H

#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the insert. */
#define SDTS_E_BADVAL 182006   /* value pointer null, or an H/M count below 1 */
#define SDTS_E_LVLEN 182007    /* L variable length outside 1 .. LV_MAX */
#define SDTS_E_NORATE 182209   /* M column without any rate entry */
#define SDTS_E_TSORDER 182211  /* timestamp earlier than the column's newest */
#define SDTS_E_TSSTORE 182272  /* a tracked column's timestamp before the first interval its
                                * database's data files can name (local names west of UTC
                                * put the first hours of 1970 in 1969): never readable back */
#define SDTS_E_UNWRITTEN 182273 /* a tracked column's insert would overwrite samples of its
                                 * ring that the synchronisation has not written yet */
#define SDTS_E_NOCLOCK 82004   /* H without a usable rate, M without history */

/* Stores samples into column cid. ts: nanoseconds since 1970, 0 = none
 * (H: keep the running clock; L: now). H and M: n samples of the input
 * size lie at val; L: val is one value of n bytes (fixed-size columns
 * ignore n). A nonzero ts on an H column restarts its clock and its ring.
 * Result: H the samples stored, M the samples given, L 1 (0 when the
 * windows dropped the value); -1 on error. */
int sdts_insert(sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val, int32_t n);
int sdts_insert_int(sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val, int32_t n);

/* The sample number held at ring index m of a ring of capacity s after
 * icnt inserts. */
uint64_t sdts_cnvt_mem2abs_pos(uint64_t icnt, int32_t s, int32_t m);
/* The ring index of sample number n, or -1 when it was overwritten. */
int64_t sdts_cnvt_abs2mem_pos(uint64_t icnt, int32_t s, uint64_t n);

/* Copies text with its terminator into buf when it fits (length below
 * size) and returns its length; else 82005 and -1. */
int sdts_set_pstr(const char *text, char *buf, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_INS_H */
