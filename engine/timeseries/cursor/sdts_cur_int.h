/*
 * sdts_cur_int.h - the private part of a cursor: its column records, the
 * block its fetch routines walk, the window cursor, the stored-data reader,
 * and the calls the cursor sources make into each other.
 *
 * A cursor is one allocation whose first member is the public header
 * (sdts_cur.h); callers hold a pointer to that header.
 *
 *   open [sdts_open_cur_exec] --> block gathered (mode open); a direct
 *                                 interval cursor gathers a column's
 *                                 interval as each fetch takes it
 *   fetch [routine] --> last entry taken --> block gathered (mode next)
 *   extend [sdts_extend_cur_exec] --> block gathered (mode extend)
 *   cancel mark set by another thread --> next fetch, gathering pass or
 *                                        minute directory of a file
 *                                        listing fails 182260
 *   close [sdts_close_cur_exec]
 */
#ifndef SDTS_CUR_INT_H
#define SDTS_CUR_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_rtstat.h"
#include "eci_thread.h"
#include "sdts_col_int.h"
#include "sdts_cur.h"
#include "sdts_dir.h"
#include "sdts_get_int.h"
#include "sdts_tsearch.h"
#include "xorbased.h"

#define SDTS_CUR_MAGIC 0x34343434u
#define SDTS_CUR_DEF_SPAN 1000000000ull /* block time span, ns */
#define SDTS_CUR_DEF_THRESH 10000u       /* block entry threshold */
#define SDTS_CURM_GROW 256               /* registry slots added at a time */

/* Cursor kinds. */
#define SDTS_CK_PLAIN 0
#define SDTS_CK_CONT 1  /* continued reads: holds one column's read state, not fetchable */
#define SDTS_CK_VSCAN 2 /* scan of a value-change window column */
#define SDTS_CK_QUERY 3

/* Gathering modes. */
#define SDTS_BULK_OPEN 0
#define SDTS_BULK_EXTEND 1
#define SDTS_BULK_NEXT 2

/* Open flag of query cursors whose rows are their columns' values (no
 * evaluation per row, every column handed out in order): their blocks may
 * be walked as grids and their records handed out as table records. The
 * header's flags never show it. */
#define SDTS_CUR_QROWS 0x80000000u

/* aux of an H or M entry: 1-based rate-table index, and this mark when the
 * sample is the first of a rate-history entry (M: the series restarted). */
#define SDTS_BENT_SEGSTART 0x80000000u

/* One block entry (24 bytes). */
typedef struct sdtsbent {
    uint64_t ts;
    uint64_t off;   /* value offset in the data buffer */
    uint32_t aux;   /* L: value length; H, M: rate index | SDTS_BENT_SEGSTART */
    uint16_t pos;   /* column position in the cursor */
    uint16_t zero;
} sdtsbent_t;

/* One run of entries: what one column added in one gathering pass, in
 * time order (rev: delivered from its end). A lazy run is an H ring copy
 * whose entries are not written: value i lies at off + i * rec in the data
 * buffer and its time comes from the rate clock (sdts_brun_ts); its
 * entries are written only when the block cannot be walked as a grid. */
typedef struct sdtsbrun {
    int64_t start, len;
    int32_t pass;
    uint16_t pos;
    uint8_t rev;
    uint8_t lazy;
    /* lazy runs */
    uint32_t rec;        /* bytes per value */
    uint32_t ri;         /* rate-table index */
    uint64_t off;        /* data offset of the oldest value */
    uint64_t t0;         /* clock start */
    uint64_t no0;        /* sample number of the oldest value */
    uint64_t iper;       /* the period in whole ns when that is exact, else 0 */
    double period;       /* ns per sample */
} sdtsbrun_t;

/* The time of value i (oldest first) of a lazy run: the ring's own clock
 * arithmetic, so that it equals the time a written entry would hold. */
static inline uint64_t sdts_brun_ts(const sdtsbrun_t *r, int64_t i)
{
    const uint64_t no = r->no0 + (uint64_t)i;
    return r->t0 + (r->iper != 0 ? no * r->iper : (uint64_t)__builtin_floor((double)no * r->period));
}

/* One stretch of ring memory a read-ahead prefetches: from p (aligned
 * down to a cache line) len bytes. */
typedef struct sdtsbra {
    const uint8_t *p;
    uint64_t len;
} sdtsbra_t;

/* The block of a cursor. Counters are 64-bit for entries and bytes, 32-bit
 * for the rate table, so that no block size wraps them. */
typedef struct sdtsbulk {
    sdtsbent_t *ent;
    int64_t n, cap;      /* entries; grown SDTS_BULK_ENT_GROW at a time */
    int64_t rd;          /* sorted entries taken */
    uint8_t *data;
    uint64_t used, dcap; /* grown in 1 MiB steps */
    int64_t *colcnt;     /* entries per cursor column */
    int32_t ncolent;     /* columns with at least one entry */
    uint32_t *sidx;      /* sorted index, n entries */
    int64_t scap;
    uint64_t wst, wet;   /* current gathering window, inclusive */
    int64_t wk;          /* its first cell on the window grid */
    int64_t wm;          /* cells per gathering window */
    sdtsbrun_t *runs;
    int64_t nrun, runcap;
    int32_t npass;
    double *rates;
    int32_t nrate, rcap;
    int32_t end;         /* the gathering reached the working end */
    /* Grid blocks: a table cursor over in-memory H columns leaves its runs
     * lazy (lazyok); when every pass of the block is a set of runs at the
     * same times, the block is walked as a grid (pass by pass, step by
     * step, one value of each run per record) without entries or sorted
     * index; otherwise the entries are written and sorted as usual. */
    int32_t lazyok;      /* runs of this gathering may stay lazy */
    int32_t lazy;        /* some run is lazy */
    int32_t grid;        /* the block is walked as a grid */
    int64_t gq, gk, gj;  /* grid walk: first run of the pass, its runs, next step */
    sdtshsel_t hsel;     /* the last H selection, for the next column on the same clock */
    /* Read-ahead: a pass copies a short stretch of each of many rings,
     * too short for the processor's own prefetching to start, so each
     * copy would wait on memory line by line. While a block is taken, the
     * stretches of the fixed-size rings its next gathering is expected to
     * copy (what each column took in this block, from where it stopped)
     * are prefetched a few lines at a time, all of them by the middle of
     * the block. A hint only: nothing is read through it, and a wrong
     * guess costs the lines fetched for nothing. */
    sdtsbra_t *ra;
    int64_t nra, racap;
    int64_t rai;         /* stretch being prefetched */
    uint64_t raoff;      /* its next line, as a byte offset */
    uint64_t ralines;    /* lines of all stretches */
    uint64_t radone;     /* lines prefetched */
    int64_t raat;        /* read position at which more are due */
    uint64_t copied;     /* bytes the cursor copied out of rings so far */
    /* Column by column: an interval cursor over many in-memory columns
     * does not gather blocks. Its interval routine gathers one column's
     * samples of one interval at a time into the block (sdts_bulk_direct)
     * and takes them at once, so the block stays a few KiB in the caches
     * instead of one interval of every column; dnext is the first time
     * the next interval may take. */
    int32_t direct;
    uint64_t dnext;
} sdtsbulk_t;

/* The end of the pass of the block's runs that begins at run q0. */
static inline int64_t sdts_bulk_pass_end(const sdtsbulk_t *b, int64_t q0)
{
    int64_t q = q0 + 1;
    while (q < b->nrun && b->runs[q].pass == b->runs[q0].pass) q++;
    return q;
}

#define SDTS_BULK_ENT_GROW 102400
#define SDTS_BULK_DATA_STEP (1024u * 1024u)

/* Stored-data reader of one column: a run of samples from the merged read
 * of data files and memory (sdts_get_col_fmd), in the layout of a memory
 * block, handed out one by one; a sample beyond the gathering window stays
 * for the next pass. */
typedef struct sdtsfrd {
    int32_t per_fill;    /* samples per fill */
    uint8_t *buf;
    int64_t bufsz;
    int32_t count;       /* samples in buf */
    int32_t next;        /* next sample to hand out */
    int32_t status;      /* of the last read */
    int32_t more;        /* more data may follow */
    int32_t final;       /* the last read ended the range */
    int64_t off;         /* L variable: offset of the next record */
    sdtsrdpos_t rd;      /* where the merged read stands */
    sdtsrdrate_t rate;   /* rate, first time and clock of the run */
    struct sdtscfbcol *fcol; /* the column's buffer in the cursor's file reader */
} sdtsfrd_t;

/* One column of a cursor. */
typedef struct sdtscurcol {
    /* The value state first: every record reads and writes these fields
     * of every column, so they share one or two cache lines. */
    /* The current value: in the block while the block stays (no copy per
     * record), moved into vbuf before the block is emptied, so that a
     * value handed out or carried outlives its block. */
    const uint8_t *val;
    uint64_t vts;
    double vrate;
    eci_rtstat_t *stat;
    int32_t cnt;         /* count, or the interval state */
    int32_t vlen;
    int32_t vsz;         /* bytes of a value (L variable: LV_MAX) */
    int32_t vcap;
    int32_t cid;         /* column number */
    uint16_t pos;        /* position in the cursor */
    uint8_t lrate;       /* H or M: values carry a sampling rate */
    uint8_t lvar;        /* L variable: the entry holds the value length */
    uint8_t vinit, valloc;
    uint8_t statonly;
    uint8_t stat_any;    /* statistics of any data type */
    uint8_t *vbuf;       /* the value storage: inl, or an allocation */
    uint8_t inl[8];
    sdtscol_t *col;
    /* block bookkeeping */
    int64_t nblk;        /* entries of this column in the block */
    int64_t sfirst;      /* first sorted position (interval cursors) */
    int64_t rd;          /* next of its entries to take, from 1 */
    uint64_t next_ts;    /* time of that entry, 0 when none */
    int32_t last_rate;   /* rate-table index of its last entry, 0 none */
    sdtsmwalk_t w;       /* memory walk of the current gathering pass */
    /* Where the column's next gathering is expected to go on in its ring
     * (read-ahead): ring, bytes per sample and ring index; raring null
     * when this block copied nothing of a fixed-size ring of it. */
    const uint8_t *raring;
    int32_t rarec;
    int64_t raidx;
    sdstat_t sst;
    sdtsdcache_t *dcache;
    sdtsfrd_t *frd;
} sdtscurcol_t;

/* Value-change boundaries. */
typedef struct sdtsvcb {
    uint64_t ts;
    int32_t mark;        /* 0 value changed, 1 maximum length reached */
} sdtsvcb_t;

typedef struct sdtsvcw {
    int32_t cid;
    sdtscol_t *col;
    uint8_t inl[8];
    uint8_t *vbuf;
    int32_t vcap, vlen;
    uint8_t valloc;
    uint64_t first_st;   /* begin of the first window */
    sdtsvcb_t *b;
    int64_t cap, n, next;
    uint64_t seen;       /* window-column values examined */
} sdtsvcw_t;

typedef struct sdtswincur {
    uint64_t no;
    uint64_t st, et;     /* current window, inclusive */
    sdtsvcw_t *vcw;
    uint64_t maxlen;     /* value-change windows: 0 = none */
} sdtswincur_t;

struct sdtscurp;
typedef int (*sdtsfetchfn_t)(struct sdtscurp *cur);

/* The cursor record. */
typedef struct sdtscurp {
    sdtscur_t pub;       /* what callers read */
    uint32_t magic;
    int32_t kind;        /* SDTS_CK_ */
    uint64_t wst, wet;   /* working range, inclusive */
    uint64_t rst, ret;   /* requested range; ret bounded for an open end */
    uint64_t intv;
    uint32_t wflags;     /* flags given, plus SDTS_CUR_EXTEND after an extension */
    uint64_t span;       /* block time span */
    uint32_t thresh;     /* block entry threshold */
    int32_t ncol;
    uint64_t nintv;      /* intervals or windows */
    uint64_t ndeliv;     /* records delivered */
    uint64_t nwdeliv;    /* windows delivered */
    uint64_t iv_t;       /* timestamp of the last interval delivered */
    int32_t extended;
    int32_t id;
    sdtsdb_t *db;
    sdtscurcol_t *cols;
    sdtsbulk_t *blk;
    uint64_t cur_ts;
    int32_t cur_col;     /* -1 none */
    int32_t rkind;       /* kind of the last record */
    int32_t stat_done;   /* the table routine delivered its statistics record */
    uint8_t fgrp[9];     /* file groups read (kind index x 3 + save group) */
    struct sdtscfb *cfb; /* reader of the data files of the working range */
    uint8_t *buf;        /* scratch buffer of the stored-data reading */
    int64_t bufsz;
    sdtswincur_t *win;
    sdtsfetchfn_t fetch;
    void *query;         /* compiled query (query cursors), owned */
    /* The record of a grid walk as handed out (one per column), which the
     * walk writes in place of the columns' value state: while vimg_ok is
     * set it, not the columns' val and vts, is the current record, and the
     * value access copies it whole. sdts_cur_grid_sync hands it back. */
    sdtscurval_t *vimg;
    int32_t vimg_ok;
    /* The pass of a grid walk when its runs are the cursor's columns in
     * order with one value size (gdense, else 0): run i's oldest value
     * lies at gbase[i]. */
    int32_t gdense;
    const uint8_t **gbase;
    int64_t gstride;     /* dense: gbase[i] = gbase[0] + i * gstride, else 0 */
    /* A record of a dense pass after its first leaves the image's value
     * pointers and times due (gpend): value i is gbase[i] + goff, every
     * time gts. The value access writes them as it copies the image out;
     * sdts_cur_grid_fill writes them into the image for anything else. */
    int32_t gpend;
    uint64_t goff, gts;
    /* The cancel mark (cancel.mark) is written by sdts_cancel_cur from any
     * thread with an atomic store and read without a lock by the fetching
     * thread and by the listing of the data files at open and extension;
     * cancel.id is the cursor id the listing's error names. */
    sdtslstcancel_t cancel;
} sdtscurp_t;

/* The registry of cursors with an id (db->curmgr). */
typedef struct sdtscurm {
    ecimutex_t *lock;
    sdtscurp_t **slots;  /* guarded by lock */
    int32_t count, cap;  /* guarded by lock */
} sdtscurm_t;

#ifdef __cplusplus
extern "C" {
#endif

static inline sdtscurp_t *sdts_curp(sdtscur_t *c) { return (sdtscurp_t *)c; }

/* Bytes the value storage of a column's samples needs: L variable LV_MAX,
 * M booleans one byte per element (as the ring readers unpack them), else
 * the stored sample size. */
int32_t sdts_cur_vsize(const sdtscol_t *col);
/* Points *buf at inl (8 bytes) or at a new allocation of need bytes when
 * that exceeds 8; 0, or -1 with error 1. */
int sdts_cur_vstore(uint8_t *inl, int32_t need, uint8_t **buf, int32_t *cap, uint8_t *alloc);

/* 1 when the cursor was cancelled; records 182260 then. */
int sdts_cur_cancelled(sdtscurp_t *cur);
/* 1 when the cursor was cancelled, without recording anything. */
int sdts_cur_is_cancelled(const sdtscurp_t *cur);

/* ---- opening (sdts_cur.cpp) ---- */
sdtscurp_t *sdts_open_cur_exec(sdtsdb_t *db, sdtscol_t **cols, int32_t ncol, uint64_t st, uint64_t et,
                               uint64_t intv, uint32_t flags, sdtscuropt_t *opts, int32_t nopt, int kind);
int sdts_extend_cur_exec(sdtscurp_t *cur, uint64_t et);
void sdts_close_cur_exec(sdtscurp_t *cur);
void sdts_cur_curm_free(sdtsdb_t *db);
int init_stat_col(sdtscurcol_t *cc, int32_t mask, const char *text);
sdtsfrd_t *create_fl_curcol(sdtsdb_t *db, sdtscol_t *col);
/* Query cursors are made by the SQL query layer (../query/), which owns
 * the query record: the cursor frees it through sdts_free_query_int and
 * hands its values out through set_que_val_vtbl. */
sdtscur_t *sdts_open_query_cur_int(sdtsdb_t *db, void *query);
void sdts_free_query_int(void *query);
int set_que_val_vtbl(sdtscurp_t *cur, sdtscurval_t *vals, int32_t n);

/* ---- blocks (sdts_bulk.cpp) ---- */
sdtsbulk_t *sdts_open_bulk_cur(sdtscurp_t *cur);
void sdts_close_bulk_cur(sdtsbulk_t *blk);
int sdts_set_bulk_cur(sdtsbulk_t *blk, sdtscurp_t *cur, int mode);
/* Moves every column value that still points into the block into the
 * column's own storage (before the block is emptied or reused). */
void sdts_cur_keep_vals(sdtsbulk_t *blk, sdtscurp_t *cur);
/* Ends the record image of a grid walk (when set): the columns' value
 * pointers and times take its values again. */
void sdts_cur_grid_sync(sdtscurp_t *cur);
/* Writes the due value pointers and times of a dense grid record into the
 * record image (see gpend). */
static inline void sdts_cur_grid_fill(sdtscurp_t *cur)
{
    if (!cur->gpend) return;
    for (int32_t i = 0; i < cur->ncol; i++) {
        cur->vimg[i].value = cur->gbase[i] + cur->goff;
        cur->vimg[i].ts = cur->gts;
    }
    cur->gpend = 0;
}
/* A column-by-column block (direct): makes the block hold the in-memory
 * samples of cc in [st, et] alone, in time order, as cc's entries from
 * sorted position 0; the count, or -1. Values of other columns that still
 * pointed into the block must have been moved out (sdts_cur_keep_val). */
int64_t sdts_bulk_direct(sdtsbulk_t *blk, sdtscurp_t *cur, sdtscurcol_t *cc, uint64_t st, uint64_t et);
/* The gathering window a block of one pass would have around t: the cell
 * of the grid holding t, clipped to the working range. */
void sdts_bulk_cell_of(const sdtscurp_t *cur, uint64_t t, uint64_t *st, uint64_t *et);
/* 1 when cc has an in-memory sample in [st, et], 0 when not, -1. */
int sdts_bulk_has_mem(sdtsbulk_t *blk, sdtscurp_t *cur, sdtscurcol_t *cc, uint64_t st, uint64_t et);
/* 1 when the next in-memory sample of cc after time after (within the
 * working range) is the first of an M rate-history entry: the series
 * restarted there. 0 when not or for other kinds, -1 on error. */
int sdts_bulk_next_restarts(sdtscurp_t *cur, sdtscurcol_t *cc, uint64_t after);
/* Moves the value of cc into its own storage when it points into the
 * block. */
static inline void sdts_cur_keep_val(const sdtsbulk_t *b, sdtscurcol_t *cc)
{
    const uintptr_t v = (uintptr_t)cc->val, lo = (uintptr_t)b->data;
    if (b->data == NULL || v < lo || v >= lo + b->dcap) return;
    // vlen was checked against the storage when the value was taken.
    memmove(cc->vbuf, cc->val, (size_t)cc->vlen);
    cc->val = cc->vbuf;
}
/* Prefetches the read-ahead lines due at the block's read position. */
void sdts_bulk_readahead_exec(sdtsbulk_t *blk);
static inline void sdts_bulk_readahead(sdtsbulk_t *b)
{
    if (b->rd >= b->raat) sdts_bulk_readahead_exec(b);
}
/* Sets up the value storage of cc at its first value; 0 or -1. */
int sdts_cur_vinit(sdtscurcol_t *cc);
/* Records 82017 and gives -1. */
int sdts_cur_valsize_fail(void);
int sdts_set_mval_bulk_stat_exec(sdtsbulk_t *blk, sdtscurp_t *cur, sdtscurcol_t *cc, uint32_t e, int ivmode);
/* Makes the value of block entry e the current value of its cursor column
 * (interval mode: the column's value time moves to it); 0, or -1 with
 * 82017 when it is longer than the column's value storage. The value stays
 * in the block until sdts_cur_keep_vals moves it. Every record of every
 * cursor passes here, so it is inline. */
static inline int sdts_set_mval_bulk(sdtsbulk_t *b, sdtscurp_t *cur, sdtscurcol_t *cc, uint32_t en, int ivmode)
{
    const sdtsbent_t *e = &b->ent[en];
    if (ivmode)
        cc->vts = e->ts;
    else if ((cur->wflags & SDTS_CUR_VTBL) == 0)
        cur->cur_ts = e->ts;
    cc->vrate = cc->lrate ? b->rates[(e->aux & ~SDTS_BENT_SEGSTART) - 1] : 0;
    if (!cc->vinit && sdts_cur_vinit(cc) != 0) return -1;
    const int32_t len = cc->lvar ? (int32_t)e->aux : cc->vsz;
    if (len > cc->vcap) return sdts_cur_valsize_fail();
    cc->val = b->data + e->off;
    cc->vlen = len;
    return 0;
}

/* Feeds the value of block entry e (interval mode) or the column's current
 * value into the column's statistics, when it keeps any. */
static inline int sdts_set_mval_bulk_stat(sdtsbulk_t *b, sdtscurp_t *cur, sdtscurcol_t *cc, uint32_t en, int ivmode)
{
    return cc->stat == NULL ? 0 : sdts_set_mval_bulk_stat_exec(b, cur, cc, en, ivmode);
}

/* The scratch buffer of the stored-data reading. */
void *sdts_get_cur_buf_int(sdtscurp_t *cur, int64_t size);

/* ---- the stored side (sdts_curpers.cpp) ---- */
/* 1 when the cursor reads column col from storage (PERSDAT, tracked, and
 * the database keeps data files for its kind or has a back end). */
int sdts_cur_stored_col(const sdtscurp_t *cur, const sdtscol_t *col);
/* Opens the file reader of the working range and the stored-data readers
 * of the stored columns (kept over an extension, reset). */
int sdts_cur_pers_open(sdtscurp_t *cur);
/* The next run of the column's reader: 0 (count 0 at the end), -1. */
int sdts_cur_pers_fill(sdtscurp_t *cur, sdtscurcol_t *cc);
/* Sample j of the reader's run: its time, value and length. */
void sdts_cur_pers_sample(const sdtscurcol_t *cc, int desc, uint64_t *ts, const uint8_t **val, int32_t *len);
void sdts_cur_pers_close(sdtscurp_t *cur);
/* 1 when blocks are gathered from the working end backwards. */
int sdts_cur_desc_gather(const sdtscurp_t *cur);

/* ---- fetching (sdts_fetch.cpp) ---- */
int sdts_fetch_cur_col(sdtscurp_t *cur);
int sdts_fetch_cur_vtbl(sdtscurp_t *cur);
int sdts_fetch_cur_aggr(sdtscurp_t *cur);
int sdts_fetch_cur_win(sdtscurp_t *cur);
/* The table step shared by the table, window and query routines: 1 with a
 * record, 0 at the end of the data or of the current window. */
int fetch_vtbl(sdtscurp_t *cur);
/* The header of the statistics record of the current window. */
void sdts_cur_win_stat_header(sdtscurp_t *cur);
int sdts_fetch_cur_vtbl_query(sdtscurp_t *cur);
int sdts_fetch_cur_win_query(sdtscurp_t *cur);
/* The current record into vals (n records); ts, when given, receives the
 * record's (interval cursors: the interval's) timestamp. */
int sdts_get_cur_val_exec(sdtscurp_t *cur, uint64_t *ts, sdtscurval_t *vals, int32_t n);
int sdts_set_cur_stat_exec(sdtscurp_t *cur, int32_t colidx, sdstat_t *out);

/* ---- windows (sdts_curwin.cpp) ---- */
sdtswincur_t *sdts_open_win_cur(sdtsdb_t *db, sdtscurp_t *cur, const sdtscuropt_t *opts, int32_t nopt);
/* 0 windows added, 1 no complete window added, -1 error. */
int sdts_extend_win_cur(sdtswincur_t *win, sdtscurp_t *cur, uint64_t et);
void sdts_close_win_cur(sdtswincur_t *win);
/* Advances to the next window; 0, or -1 when cancelled. */
int sdts_cur_win_next(sdtscurp_t *cur);
/* Skips to the window holding t (later than the current one); 0, or 1
 * when t lies in no remaining window. */
int sdts_cur_win_skip_to(sdtscurp_t *cur, uint64_t t);
int eci_set_vcwl(sdtsvcw_t *vcw, uint64_t ts, int32_t mark);
void free_vcw(sdtsvcw_t *vcw);
/* The scan of a kind-2 cursor over its block. */
int sdts_vcw_scan(sdtscurp_t *cur);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_CUR_INT_H */
