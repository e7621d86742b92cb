/*
 * sdts_win.h - real-time windows of a time-series column: a named
 * computation that every inserted sample passes.
 *
 * Input windows (kind 1) see each sample before it is stored (conversion,
 * value expression, keep condition, filter, user function; any of them may
 * drop it) and after (condition and callback, outlier detection). Count,
 * stime and fft windows collect samples until they close, then compute
 * statistics or a spectrum and call the window callback, on the inserting
 * thread or on a worker of their own (WIN_THREAD=T). Rtime windows close
 * on sdts_rtwin_timer, which the embedding application calls.
 *
 * Functions with an _int twin follow the public pattern of sd.h. Column
 * numbers start at 1.
 *
 * Threads: windows of a column may be defined and removed from any thread
 * while another inserts into the column; one mutex per column's window set
 * serialises them with the insert's window steps. The callback of a window
 * runs under that mutex when it runs on the inserting thread, so a callback
 * must not define or remove windows of its own column: such a call fails
 * with SDTS_E_WIN_REENTER instead of waiting for itself.
 */
#ifndef SDTS_WIN_H
#define SDTS_WIN_H

#include <stdint.h>

#include "sdts.h"
#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Window kinds. */
#define SDTS_WIN_INPUT 1
#define SDTS_WIN_COUNT 2
#define SDTS_WIN_STIME 3
#define SDTS_WIN_RTIME 4
#define SDTS_WIN_FFT 5

/* Window parts (window flags = kind << 24 | parts). */
#define SDTS_WPART_WAG 0x1u /* aggregation: buffer, timing, statistics, FFT, saving */
#define SDTS_WPART_UDP 0x2u /* input pre-processing (kind 1) */
#define SDTS_WPART_NCF 0x4u /* condition and callback */
#define SDTS_WPART_DET 0x8u /* outlier detection (kind 1) */

/* Call kinds of the window callback (first argument). */
#define SDTS_WCB_PRE 0      /* input pre-processing function */
#define SDTS_WCB_COND 1     /* condition function */
#define SDTS_WCB_RESULT 2   /* result callback */
#define SDTS_WCB_ERROR 3    /* error of a worker, the code as result */
#define SDTS_WCB_DETECT 101 /* outlier detected */

/* Callback flags (NCF_CBFLG): when the result callback is called. */
#define SDTS_WCBF_ALWAYS 0x1u /* A */
#define SDTS_WCBF_TRUE 0x2u   /* T: condition 1 */
#define SDTS_WCBF_FALSE 0x4u  /* F: condition 0 */
#define SDTS_WCBF_UNDEF 0x8u  /* U: condition 2 (undefined) */

/* Error codes of window definitions and window processing. */
#define SDTS_E_WIN_NOFUNC 154001     /* library function not found */
#define SDTS_E_WIN_EXPR 154002       /* expression does not compile */
#define SDTS_E_WIN_UDF 154004        /* user function returned a negative value */
#define SDTS_E_WIN_QFULL 154008      /* worker queue full at hand-off */
#define SDTS_E_WIN_SLOT 154010       /* pre-processing slot of the column taken */
#define SDTS_E_WIN_NOTFOUND 154011   /* window name not found */
#define SDTS_E_WIN_SUBSCR 154012     /* expression subscript out of range */
#define SDTS_E_WIN_VAR 154013        /* expression variable not allowed here */
#define SDTS_E_WIN_NOTYPE 154014     /* column lacks the type an expression needs */
#define SDTS_E_WIN_TSIZE 154015      /* type size differs from the column value size */
#define SDTS_E_WIN_FFTTYPE 154016    /* FFT on a column without data type */
#define SDTS_E_WIN_STATTYPE 154017   /* statistics on a column without data type */
#define SDTS_E_WIN_FILNOTYPE 154019  /* filter on a column without data type */
#define SDTS_E_WIN_FILDBL 154020     /* filter on a column that is not double */
#define SDTS_E_WIN_FFTSAVE 154024    /* FFT too long to save */
#define SDTS_E_WIN_COLFULL 154025    /* companion list full */
#define SDTS_E_WIN_NOPAIR 154026     /* pair statistic without WAG part or companions */
/* A window callback running on the inserting thread changed windows of
 * its own column. */
#define SDTS_E_WIN_REENTER 154029
#define SDTS_E_WIN_LIB 181009        /* library path missing */
#define SDTS_E_WIN_LIBFN 181010      /* function name missing */
#define SDTS_E_WIN_CBLIB 181022      /* callback library or name missing */
#define SDTS_E_WIN_KIND 181023       /* kind outside 1 .. 5 */
#define SDTS_E_WIN_COUNT 181024      /* WIN_COUNT outside 1 .. 10000 */
#define SDTS_E_WIN_OVL 181025        /* WIN_OVL not 0 or 10 .. 90 step 10 */
#define SDTS_E_WIN_TIME 181026       /* WIN_TIME outside 1 .. 3600 */
#define SDTS_E_WIN_QSIZE 181027      /* WIN_QUEUE_SIZE outside 1 .. 65535 */
#define SDTS_E_WIN_FFTCNT 181028     /* FFT_COUNT not a power of two 256 .. 16384 */
#define SDTS_E_WIN_FFTOVL 181029     /* FFT_OVL as WIN_OVL */
#define SDTS_E_WIN_FFTSMPL 181030    /* FFT_SMPL below 1 */
#define SDTS_E_WIN_NAME 181037       /* name empty or longer than 255 */
#define SDTS_E_WIN_NOOPT 181038      /* option string empty */
#define SDTS_E_WIN_NOCB 181040       /* kind 2 to 5 without callback */
#define SDTS_E_WIN_FFTWINF 181041    /* FFT_WINF outside 0 .. 5 */
#define SDTS_E_WIN_NOOVL 181043      /* overlap percent gives no sample */
#define SDTS_E_WIN_DATCNT 181044     /* DAT_COUNT outside 128 .. 51200 */
#define SDTS_E_WIN_STATKIND 181045   /* statistics not allowed for the kind */
#define SDTS_E_WIN_EXISTS 181054     /* name already used on the column */
#define SDTS_E_WIN_VARCOL 181056     /* not allowed on a variable-size column */
#define SDTS_E_WIN_NOCOLS 182011     /* companion list missing */
#define SDTS_E_WIN_INACTIVE 182217   /* companion column inactive */
#define SDTS_E_WIN_NOSAVE 54001      /* results cannot be saved; queue or event not made */
#define SDTS_E_WIN_EXPRRUN 54004     /* expression failed */
#define SDTS_E_WIN_CONDRUN 54005     /* condition failed */
#define SDTS_E_WIN_QUEUE 54006       /* queue failure other than full */

/* The window callback, also the signature of user functions named in a
 * library:
 *   kind     SDTS_WCB_
 *   ts, nts  timestamps (ns): 1 for input windows and detection, 2 for
 *            count, rtime and fft windows, 4 for stime windows (first
 *            sample, last sample, window start, window end)
 *   vals, n  input: the sample's value (n 1, or the byte length on
 *            variable-size columns); count, stime, rtime: the window
 *            buffer of n entries, each the value alone on H columns, else
 *            a u64 timestamp followed by the value; fft: n = FFT_COUNT / 2
 *            bins {frequency, magnitude} of doubles or floats
 *   stat     the statistics or null
 *   result   result callback: the condition (0 false, 1 true, 2
 *            undefined); error: the engine error code; detection: 1
 *   ctx      the context given with the callback
 *   ncols, cols  result callback of kinds 2 to 5: the companion columns
 *            (sdtswcol_t array); detection: four doubles {score, mean,
 *            variance, threshold}
 * The return value counts for pre-processing (negative: error, 0 drop
 * the sample, positive keep it) and conditions (the result; negative:
 * error). */
typedef int (*sdtswincb_t)(int kind, const uint64_t *ts, int32_t nts, const void *vals, int32_t n,
                           const sdstat_t *stat, int32_t result, void *ctx, int32_t ncols, const void *cols);

/* One companion column of a firing, in the order of addition. */
typedef struct sdtswcol {
    int32_t cid;          /* column number */
    int32_t zero;
    const void *samples;  /* H and M: values; L: {u64 timestamp, value} records */
    int32_t count;        /* samples read for this firing */
    int32_t kind;         /* column kind code */
    int32_t esize;        /* bytes of one value (DATA_TYPE_DB total size) */
    int32_t zero2;
} sdtswcol_t;

int sdts_set_win(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                 void *ctx);
int sdts_set_win_int(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                     void *ctx);
/* As sdts_set_win, and the samples the column holds with a time at or
 * after from (ns; 0 for all of them) are computed by the new window before
 * the call returns, on the calling thread, oldest first: the window sees
 * them as if it had been set before they were inserted. Each sample is
 * computed once, also while another thread inserts into the column
 * meanwhile. Only the after-store part of a window runs for them: an input
 * window's pre-processing (value expression, keep condition, filter, user
 * function) does not change samples already stored. An rtime window reads
 * the memory ring at each timer step and takes from as sdts_set_win does.
 * When computing them fails (a callback's condition function, memory),
 * the window is not set and the error is recorded. */
int sdts_set_win_from(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                      void *ctx, uint64_t from);
int sdts_set_win_from_int(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts,
                          sdtswincb_t cb, void *ctx, uint64_t from);
int sdts_set_win_cols(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                      void *ctx, const int32_t *cols, int32_t count);
int sdts_set_win_cols_int(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts,
                          sdtswincb_t cb, void *ctx, const int32_t *cols, int32_t count);
int sdts_add_col_win(sdtsdb_t *db, int32_t cid, const char *name, int32_t other);
int sdts_add_col_win_int(sdtsdb_t *db, int32_t cid, const char *name, int32_t other);
int sdts_del_col_win(sdtsdb_t *db, int32_t cid, const char *name, int32_t other);
int sdts_del_col_win_int(sdtsdb_t *db, int32_t cid, const char *name, int32_t other);
/* A column pair statistic from the WIN_STAT2 keys of opts; cols names two
 * columns of the window's companion list (its own column included), elems
 * their elements (null: 0). */
int sdts_add_win_cdef(sdtsdb_t *db, int32_t cid, const char *name, const char *opts, const int32_t *cols,
                      int32_t ncols, const int32_t *elems);
int sdts_add_win_cdef_int(sdtsdb_t *db, int32_t cid, const char *name, const char *opts, const int32_t *cols,
                          int32_t ncols, const int32_t *elems);
int sdts_unset_win(sdtsdb_t *db, int32_t cid, const char *name);
int sdts_unset_win_int(sdtsdb_t *db, int32_t cid, const char *name);
int sdts_drop_win(sdtsdb_t *db, int32_t cid);
int sdts_drop_win_int(sdtsdb_t *db, int32_t cid);
int sdts_rtwin_set_btime(sdtsdb_t *db, int32_t cid, const char *name, int64_t btime);
int sdts_rtwin_set_btime_int(sdtsdb_t *db, int32_t cid, const char *name, int64_t btime);
/* One timer step of every rtime window of the database at now (whole
 * seconds since 1970); unused is without effect. Times (now and base
 * times) whose nanoseconds do not fit 64 bits, or below 0, fail with
 * SDTS_E_TSRANGE (182010). */
int sdts_rtwin_timer(sdtsdb_t *db, int64_t now, int unused);
int sdts_rtwin_timer_int(sdtsdb_t *db, int64_t now, int unused);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_WIN_H */
