/*
 * sdts_ins_int.h - what the insert path calls beyond the ring: the window
 * pre-step and post-step (window/rtproc.cpp), and the counting of M
 * samples into the rate history, which registers them for the
 * synchronisation to data files (sdts_mm.cpp, sdts_sycol.cpp).
 */
#ifndef SDTS_INS_INT_H
#define SDTS_INS_INT_H

#include <stdint.h>

#include "sdts_col_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The staging sample a pre-step works on (one per column, reused). */
typedef struct sdtsstg {
    int32_t len;      /* bytes in val */
    int32_t cap;      /* bytes val holds */
    uint8_t *val;
    uint64_t ts;      /* ns */
} sdtsstg_t;

/* Windows of a column: their number (0 without), and the three steps.
 * pre: -1 error, 0 drop the sample, 1 keep it (the value now in the
 * stored type). post: 0, or -1 on error. */
int eci_rt_proc_count(const sdtscol_t *col);
void eci_rt_proc_clear(sdtscol_t *col);
int eci_rt_proc_pre(sdtscol_t *col, sdtsstg_t *smp);
int eci_rt_proc_post(sdtscol_t *col, const sdtsstg_t *smp);
/* 1 when the first window of the column is an input window that notifies;
 * only then do variable-size values reach the windows. */
int eci_rt_proc_lv_notify(const sdtscol_t *col);

/* M columns: counts n samples stored from ring index m into the rate
 * history and registers the stored ones for the synchronisation, each
 * with its own time; called after they are in the ring. The slot
 * registration calls are in sdts_sync_int.h. */
int sdts_entry_mm(sdtscol_t *col, int32_t m, int32_t n);

/* 1 when stored samples of the column are registered for the
 * synchronisation: tracked, a positive SYNC_PERIOD for its kind, and
 * slots present. */
int sdts_col_registers(const sdtscol_t *col);
/* Stores count samples (stored size each) into the blocks of a compressed
 * M column at the insert count; the caller adds count to the insert count
 * afterwards. 0, or -1 with error 1 when memory is short or the LZ4 error;
 * the count not advanced, repeating the store is safe. */
int ins_comp_dat(sdtscol_t *col, const void *src, int32_t count);

/* Copies count samples of the stored size into the ring at the insert
 * count and publishes the new count. */
int ins_bulk_dat(sdtscol_t *col, const void *src, int32_t count);

/* The insert count as a lock-free reader sees it: every sample below it
 * is fully written. */
static inline uint64_t sdts_col_icnt(const sdtscol_t *col)
{
    return __atomic_load_n(&col->icnt, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
#endif

#endif /* SDTS_INS_INT_H */
