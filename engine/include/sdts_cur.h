/*
 * sdts_cur.h - cursors over the columns of a time-series database: open a
 * cursor on a time range, fetch its records one by one, read each record's
 * values, extend the range, cancel from another thread, close.
 *
 * Every function with an _int twin follows the public pattern of sd.h:
 * the public form clears the calling thread's error record (unless
 * ECI_ERROR_CLEAR_SELF is set), calls the twin and saves the error when it
 * fails. Column indexes are column numbers of the database (from 1).
 *
 * Calling order:
 *
 *   open --> fetch (1: read header and values) ... fetch (0: no more)
 *        --> [extend or fetch with a new end --> fetch ...] --> close
 *   cancel (any thread, any time while open): the next fetch fails 182260
 *
 * The header fields below and the value records handed out describe the
 * record of the last fetch that returned 1; value pointers stay valid until
 * the next fetch, extension or close. A cursor is used by one thread at a
 * time; only sdts_cancel_cur may come from another.
 */
#ifndef SDTS_CUR_H
#define SDTS_CUR_H

#include <stdint.h>

#include "sdts.h"
#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Option flags of the open functions. */
#define SDTS_CUR_NOCARRY 0x1u      /* intervals without samples do not repeat the previous value */
#define SDTS_CUR_FIRSTVAL 0x2u     /* an interval reports its first sample, not its last */
#define SDTS_CUR_INTVSTART 0x4u    /* intervals are labelled by their start: [t, t + intv - 1] */
#define SDTS_CUR_MEMDAT 0x40       /* with PERSDAT: memory as well as storage */
#define SDTS_CUR_PERSDAT 0x80      /* read stored data */
#define SDTS_CUR_STAT 0x200u       /* statistics per column */
#define SDTS_CUR_STATONLY 0x400u   /* with STAT: columns only feed their statistics */
#define SDTS_CUR_EXTEND 0x1000u    /* the end is exclusive and the cursor may be extended */
#define SDTS_CUR_VTBL 0x8000u      /* one record per timestamp with every column */
#ifndef SDTS_CUR_DESC
#define SDTS_CUR_DESC 0x40000      /* descending time order */
#endif
#define SDTS_CUR_TUMBLE 0x200000u  /* tumbling windows of length intv */
#define SDTS_CUR_VCHG 0x400000u    /* value-change windows */

/* Option kinds of sdtscuropt_t. */
#define SDTS_OPT_STAT 0   /* statistics of one column (with SDTS_CUR_STAT) */
#define SDTS_OPT_BULK 1   /* block time span (val64) and entry threshold (val32) */
#define SDTS_OPT_VCHG 2   /* window column (colidx) and maximum window length (val64) */
#define SDTS_OPT_CURID 3  /* cursor id (colidx > 0) for sdts_cancel_cur */

/* Record kinds (rflg). */
#define SDTS_REC_DATA 'D'
#define SDTS_REC_STAT 'S'

/* Interval states (count of an interval value record). */
#define SDTS_IV_NOBLOCK (-1) /* the column has no entry in the whole current block */
#define SDTS_IV_NONE 0       /* no sample in the interval */
#define SDTS_IV_VALUE 1      /* at least one sample in the interval */
#define SDTS_IV_CARRY 2      /* no sample; the previous interval's value repeats */

/* stat of an interval record. */
#define SDTS_ST_EMPTY 1 /* no column took a sample */
#define SDTS_ST_CARRY 8 /* some column repeats its previous value */

/* Error codes of cursors. */
#define SDTS_E_CURRANGE 182010   /* begin 0, end before begin, extension end not later */
#define SDTS_E_CURCOLS 182011    /* column count outside 1..20000 or no column array */
#define SDTS_E_CURHANDLE 182013  /* not a cursor, or a cursor that cannot be fetched */
#define SDTS_E_NOVALARR 182014   /* column cursor read without a value array */
#define SDTS_E_NOTSOUT 182015    /* interval cursor read without an out timestamp */
#define SDTS_E_SHORTARR 182016   /* interval cursor read with fewer than ncol records */
#define SDTS_E_TUMBLE 182032     /* tumbling window length 0, negative or too large */
#define SDTS_E_WINARR 182033     /* window or table cursor read with fewer than ncol records */
#define SDTS_E_GROUPDESC 182034  /* window cursor with SDTS_CUR_DESC */
#define SDTS_E_STATTYPE 182111   /* numeric statistics of a non-numeric column */
#define SDTS_E_VCHGOPT 182112    /* value-change windows without a usable option */
#define SDTS_E_NOCURREC 182205   /* column cursor read before a record was fetched */
#define SDTS_E_DATAGGR 182206    /* sdts_get_cur_dat on an interval cursor */
#define SDTS_E_EXTINTV 182227    /* interval cursor extended before all intervals were fetched */
#define SDTS_E_NOEXTEND 182228   /* extension of a cursor opened without SDTS_CUR_EXTEND */
#define SDTS_E_CURSTAT 182239    /* statistics of an interval cursor, unknown column, none kept */
#define SDTS_E_STATCOL 182240    /* statistics option for a column not in the cursor */
#define SDTS_E_VTBLINTV 182257   /* SDTS_CUR_VTBL with an interval */
#define SDTS_E_VCHGLEN 182258    /* window-column value longer than LV_MAX */
#define SDTS_E_CANCELED 182260   /* "Cursor search canceled '%d'." */
#define SDTS_E_NOWINDOW 182263   /* value-change windows with a maximum length: no window */
#define SDTS_E_VALSIZE 82017     /* a value longer than the column's value storage */

#define SDTS_CUR_MAXCOLS 20000

/* The cursor; callers read these fields directly after each fetch.
 *   st, et    range as requested (et 0 = open end); after an extension the
 *             previous end and the new end
 *   intv      interval in ns, 0 = none
 *   flags     option flags given at open
 *   ncol      result columns
 *   nbulk     entries in the current block
 *   nintv     intervals or windows (capped at INT32_MAX; the cursor
 *             counts them in 64 bits)
 *   stat      interval records: SDTS_ST_ bits; 0 otherwise
 *   ts        timestamp of the current record
 *   rflg      SDTS_REC_DATA or SDTS_REC_STAT
 *   win_no    current window, from 1; win_st, win_et its bounds (inclusive)
 *   win_mark  value-change statistics record: 1 when the window reached
 *             its maximum length, 0 when the value changed
 *   cur_id    id given by SDTS_OPT_CURID, 0 = none
 *   qdesc     query cursors: result description; null otherwise */
typedef struct sdtscur {
    uint64_t st;
    uint64_t et;
    uint64_t intv;
    uint32_t flags;
    int32_t ncol;
    int32_t nbulk;
    int32_t nintv;
    int32_t stat;
    uint64_t ts;
    int32_t rflg;
    uint64_t win_no;
    uint64_t win_st;
    uint64_t win_et;
    int32_t win_mark;
    int32_t cur_id;
    void *qdesc;
} sdtscur_t;

/* One option of sdts_open_curex (fill with sdts_set_curex_opt). */
typedef struct sdtscuropt {
    int32_t kind;      /* SDTS_OPT_; any other kind is rewritten to 0 at open */
    uint64_t val64;    /* BULK: block time span ns; VCHG: maximum window length ns */
    uint32_t val32;    /* BULK: block entry threshold */
    int32_t colidx;    /* STAT, VCHG: column number; CURID: the id */
    int32_t statmask;  /* STAT: statistics mask (not 0: acts as a statistics option) */
    const char *text;  /* STAT: statistics option string or null */
} sdtscuropt_t;

/* One value of the current record. */
typedef struct sdtscurval {
    int32_t colidx;     /* column number */
    uint64_t ts;        /* time of the value, 0 without one */
    int32_t count;      /* 1 / 0; interval records: SDTS_IV_ state */
    const void *value;  /* inside the cursor; null without a value */
    int32_t len;
    double rate;        /* H and M: sampling rate; 0 otherwise */
    sdstat_t *stat;     /* the column's statistics for this record, or null */
} sdtscurval_t;

sdtscur_t *sdts_open_cur(sdtsdb_t *db, const int32_t *cols, int32_t ncol, uint64_t st, uint64_t et,
                         uint64_t intv, uint32_t flags);
sdtscur_t *sdts_open_cur_int(sdtsdb_t *db, const int32_t *cols, int32_t ncol, uint64_t st, uint64_t et,
                             uint64_t intv, uint32_t flags, sdtscuropt_t *opts, int32_t nopt);
sdtscur_t *sdts_open_curex(sdtsdb_t *db, const int32_t *cols, int32_t ncol, uint64_t st, uint64_t et,
                           uint64_t intv, uint32_t flags, sdtscuropt_t *opts, int32_t nopt);
/* A query cursor over a SELECT text (at most 9 options). */
sdtscur_t *sdts_open_query(sdtsdb_t *db, const char *sql, sdtscuropt_t *opts, int32_t nopt);
/* Fills the record; no check. */
void sdts_set_curex_opt(sdtscuropt_t *opt, int32_t kind, int32_t colidx, int32_t statmask, const char *text,
                        uint64_t val64, uint32_t val32);
int sdts_extend_cur(sdtscur_t *cur, uint64_t et);
int sdts_extend_cur_int(sdtscur_t *cur, uint64_t et);
/* Marks every cursor of the database registered under id as cancelled;
 * 0 also when none is. */
int sdts_cancel_cur(sdtsdb_t *db, int32_t id);
int sdts_close_cur(sdtscur_t *cur);
int sdts_close_cur_int(sdtscur_t *cur);

/* 1 a record is ready, 0 no more records, -1 error (the cursor may then
 * only be closed). */
int sdts_fetch_cur(sdtscur_t *cur);
/* First extends the cursor when et is later than its working end. */
int sdts_fetch_curex(sdtscur_t *cur, uint64_t et);
int sdts_fetch_cur_int(sdtscur_t *cur, uint64_t et);
/* The current record into vals (n records). */
int sdts_get_cur_val(sdtscur_t *cur, sdtscurval_t *vals, int32_t n);
/* As sdts_get_cur_val; interval cursors also give the interval time. */
int sdts_get_cur_aggr(sdtscur_t *cur, uint64_t *ts, sdtscurval_t *vals, int32_t n);
/* One record; not for interval cursors. */
int sdts_get_cur_dat(sdtscur_t *cur, sdtscurval_t *val);
/* Statistics of one column over the whole range (cursors without interval). */
int sdts_get_cur_stat(sdtscur_t *cur, int32_t colidx, sdstat_t *out);
int sdts_get_cur_aggr_int(sdtscur_t *cur, uint64_t *ts, sdtscurval_t *vals, int32_t n);
int sdts_get_cur_dat_int(sdtscur_t *cur, sdtscurval_t *val);
int sdts_get_cur_stat_int(sdtscur_t *cur, int32_t colidx, sdstat_t *out);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_CUR_H */
