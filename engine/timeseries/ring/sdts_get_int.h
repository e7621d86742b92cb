/*
 * sdts_get_int.h - the column-level readers of the memory rings that the
 * public reads (sdts_get.h), the synchronisation, the storage back ends,
 * the windows and the cursors share.
 *
 * Positions: sample number n is 0-based since the ring started, its
 * absolute position n + 1, its ring index n mod SAVE_COUNT (sdts_ins.h).
 * Every reader of fixed-size rings runs without a lock beside the one
 * inserting thread and checks afterwards that the oldest sample it copied
 * is still held (SDTS_E_LEFTRING otherwise); readers of L variable slots
 * and of compressed blocks take the column lock around the copy.
 *
 * Variable-size record (L variable: range reads, position copies, data
 * files):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       8     u64 timestamp, ns since 1970
 *   8       2     u16 value length n
 *   10      n     value bytes
 */
#ifndef SDTS_GET_INT_H
#define SDTS_GET_INT_H

#include <stdint.h>

#include "sdts_col_int.h"
#include "sdts_get.h"
#include "sdts_tsearch.h"
#include "xorbased.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_VREC_HDR 10 /* header of a variable-size record */
#define SDTS_LV_SLOT 24  /* {u64 ts, value copy, i32 length, zero} */

/* ---- range reads and newest values, by kind ---- */

/* The samples of [from, to] in the layout of sdts_get.h into buf (size
 * bytes): their number, 0 for none, -1 on error. */
int get_dat_hi(sdtscol_t *col, uint64_t from, uint64_t to, void *buf, int64_t size, uint64_t *first_ts);
int get_dat_mi(sdtscol_t *col, uint64_t from, uint64_t to, void *buf, int64_t size);
int get_dat_lo_fix(sdtscol_t *col, uint64_t from, uint64_t to, void *buf, int64_t size);
int get_dat_lo_var(sdtscol_t *col, uint64_t from, uint64_t to, void *buf, int64_t size);

/* The newest value into buf and its time: its size, 0 when none. */
int get_lval_hi(sdtscol_t *col, uint64_t *ts, void *buf, int32_t size);
int get_lval_mi(sdtscol_t *col, uint64_t *ts, void *buf, int32_t size);
int get_lval_lo_fix(sdtscol_t *col, uint64_t *ts, void *buf, int32_t size);
int get_lval_lo_var(sdtscol_t *col, uint64_t *ts, void *buf, int32_t size);

/* The first and last time in memory: 1, 0 when the column holds no
 * sample, -1 on error. */
int get_setime_hi(sdtscol_t *col, uint64_t *st, uint64_t *et);
int get_setime_mi(sdtscol_t *col, uint64_t *st, uint64_t *et);
int get_setime_lo(sdtscol_t *col, uint64_t *st, uint64_t *et);
/* Dispatches by kind. */
int sdts_get_col_setime(sdtscol_t *col, uint64_t *st, uint64_t *et);

/* ---- copies by ring index ---- */

/* count records of rec bytes from ring index start, wrapping at the ring
 * end (asc), or from start backwards (des: start first, then start - 1). */
void copy_dat_asc(const sdtscol_t *col, int32_t rec, int32_t start, int64_t count, void *dst);
void copy_dat_des(const sdtscol_t *col, int32_t rec, int32_t start, int64_t count, void *dst);
/* count L variable values from ring index start, wrapping, under the
 * column lock: as records with the 10-byte header (asc), or the value
 * bytes alone (real). The bytes written, or -1 with SDTS_E_BUFSHORT
 * when they pass size. */
int64_t copy_vdat_asc(sdtscol_t *col, int32_t start, int64_t count, void *dst, int64_t size);
int64_t copy_vdat_real(sdtscol_t *col, int32_t start, int64_t count, void *dst, int64_t size);

/* One value at ring index idx: H D bytes, M decoded (through cache or a
 * temporary one), L fixed without its time, L variable under the lock
 * (SDTS_E_BUFSHORT when longer than LV_MAX: buf holds LV_MAX bytes). */
int copy_cval_hi_mi(sdtscol_t *col, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *cache);
int copy_cval_lo_fix(sdtscol_t *col, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *cache);
int copy_cval_lo_var(sdtscol_t *col, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *cache);
int sdts_copy_col_val(sdtscol_t *col, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *cache);

/* count values in ring order from start (end tells the wrap as for
 * get_mi_dat_asc): H values, M decoded, L fixed whole records, L
 * variable the value bytes alone under the lock. 0, or -1
 * (SDTS_E_BUFSHORT when they pass size). */
int sdts_get_mdat_asc(sdtscol_t *col, int32_t start, int32_t end, int32_t count, sdtsdcache_t *cache, void *buf,
                      int64_t size);

/* The sum of the L variable value lengths over ring indexes start .. end
 * (wrapping when end < start), plus 10 each with hdr; -1 on error. */
int64_t sdts_get_dsz_mem_vdat(sdtscol_t *col, int32_t start, int32_t end, int hdr);

/* The value of held sample number s (0-based) into buf (size bytes, at
 * least the column's value size, LV_MAX for L variable), its length into
 * *len: every kind, the newest samples of a compressed M column from its
 * staging block; times come from a memory walk. 0, or -1 (SDTS_E_RANGECNT
 * not stored yet, SDTS_E_LEFTRING no longer held, SDTS_E_BUFSHORT). */
int sdts_get_val_no(sdtscol_t *col, uint64_t s, void *buf, int32_t size, int32_t *len, sdtsdcache_t *cache);

/* ---- copies by absolute position (1-based) ---- */

/* Bytes positions first .. last take: count x D for H and M, count x
 * record size for L fixed, the sum of (length + 10) for L variable; -1
 * with SDTS_E_RANGECNT for positions not stored yet or reversed, or
 * SDTS_E_LEFTRING for positions no longer held. */
int64_t sdts_get_dsz_abs_pos(sdtscol_t *col, uint64_t first, uint64_t last);
/* Copies them in ring order (M decoded, L fixed whole records, L variable
 * as 10-byte-header records): 0, or -1 (SDTS_E_BUFSHORT when short). */
int sdts_copy_abs_pos(sdtscol_t *col, uint64_t first, uint64_t last, void *buf, int64_t size);
/* L variable: under the lock, copies the 24-byte slots of the positions,
 * each with a copy of its value that the caller owns and frees, and notes
 * the slot's own value pointer in orig (one per position). The slots keep
 * their values: 0, or -1 (1 out of memory, nothing left to free). */
int sdts_copy_lovar(sdtscol_t *col, uint64_t first, uint64_t last, void *buf, int64_t size, void **orig);
/* Empties the slots of the positions that still hold the values orig
 * names (sdts_copy_lovar's) and frees those values; a slot written over
 * since is left as it is. */
void sdts_clear_lovar(sdtscol_t *col, uint64_t first, uint64_t last, void *const *orig);

/* ---- stepping a memory walk ----
 *
 * After sdts_select_int the walk stands on the first found sample
 * (cur_pos 1, cur_idx, cur_ts, cur_rate). Each call moves it to the next
 * one: 1 with cur_ts its time, 0 when the walk stood on the last found
 * sample, -1 with SDTS_E_LEFTRING when the sample left the ring or the H
 * clock restarted, 82004 when an M sample has no history entry. */
int sdts_get_next_ts_colcur(sdtsmwalk_t *w);
/* An M walk moved over up to max next samples at once, as many as lie in
 * the history entry of the sample it stands on: their times (the same as
 * one step each) written stride bytes apart from ts; the count (0 when
 * the next sample is in another entry or there is none), or -1 as the
 * step fails. None of them is the first sample of its entry. */
int64_t sdts_get_next_ts_mrun(sdtsmwalk_t *w, int64_t max, void *ts, size_t stride);

/* ---- reading for a cursor: memory blocks and the merge with storage ---- */

/* Sources of a read position. */
#define SDTS_RD_MEM 1
#define SDTS_RD_STORE 2
#define SDTS_RD_DONE 3
#define SDTS_RD_SKIP 4 /* storage still to be positioned (descending) */

/* Results of a block read. */
#define SDTS_BLK_MORE 1     /* the block is full, more follows */
#define SDTS_BLK_NEWSEG 2   /* M: the history entry ended, the next has the same rate */
#define SDTS_BLK_MEMEND 3   /* the memory part of the range is exhausted */
#define SDTS_BLK_NEWRATE 4  /* M: the history entry ended, the next has another rate */
#define SDTS_BLK_FINISHED 5 /* storage: nothing further */

/* Where a cursor column's read stands (the position record). */
typedef struct sdtsrdpos {
    int32_t src;       /* SDTS_RD_, 0 before the first call */
    int32_t mem_open;  /* 1 once the memory position was searched */
    uint64_t icnt;     /* insert count when the memory read began */
    uint64_t pos;      /* memory: ascending the next sample number,
                        * descending one past it (newest first) */
    uint64_t stop;     /* memory: ascending one past the last sample of
                        * the range, descending its lowest sample */
    uint64_t ts;       /* time of the next sample (the storage position) */
    uint64_t mm_first; /* M: absolute position of the current entry's first sample */
    uint64_t last_ts;  /* time of the last sample handed out from memory, 0 = none */
} sdtsrdpos_t;

/* The rate and first time of what a block holds (H and M), and the clock
 * its times come from: sample j of the block (0 = the first) has the time
 * start + floor((no + j) x period), descending start + floor((no - j) x
 * period), with period = 1e9 / rate, the rule the ring's clock and the
 * rate history use. Adding floor(j x period) to the first time instead
 * can come out 1 ns early where the fractions of the two products add
 * up past a whole ns. */
typedef struct sdtsrdrate {
    double rate;
    uint64_t ts;
    uint64_t start;  /* the H clock's or the history entry's start */
    uint64_t no;     /* number of the first sample from start (0-based) */
} sdtsrdrate_t;

/* The time of sample j of a block read with the rate record r. */
static inline uint64_t sdts_rdrate_ts(const sdtsrdrate_t *r, int64_t j, int desc)
{
    const double k = desc ? (double)r->no - (double)j : (double)r->no + (double)j;
    const double x = __builtin_floor(k * (1e9 / r->rate));
    return r->start + (x <= 0 ? 0 : (uint64_t)x);
}

/* Reads the next memory block of [begin, end] for a cursor: at most room
 * samples into buf (size bytes) in the layout of sdts_get.h (descending
 * with SDTS_CUR_DESC: newest first), their number into *count, the rate
 * and time of the first into *rate. Status SDTS_BLK_MORE, _NEWSEG,
 * _NEWRATE (M), _MEMEND, or -1. */
int get_mdat_hi_lo(sdtscol_t *col, int flags, uint64_t begin, uint64_t end, sdtsrdpos_t *rd, int32_t room,
                   void *buf, int64_t size, int32_t *count, sdtsrdrate_t *rate);
int get_mdat_mi(sdtscol_t *col, int flags, uint64_t begin, uint64_t end, sdtsrdpos_t *rd, int32_t room, void *buf,
                int64_t size, int32_t *count, sdtsrdrate_t *rate);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_GET_INT_H */
