/*
 * rtwin_int.h - the records of real-time windows: the window set of a
 * column, the window record with its parts, the parsed definition, and
 * the calls the window sources make of each other.
 *
 * Locks (declared where they guard):
 *   rtwset.mutex  the window set: its lists, slots, previous value and
 *                 every window record and part in it. Held by the
 *                 pre-step, the post-step, the timer step of one window,
 *                 and by every definition, removal and companion change.
 *   timer lock    the timer lists of all databases (sdtsdb.timer_wins,
 *                 linked through Win.tnext) and every set's refs. A leaf:
 *                 taken inside a set's mutex to link or unlink, and alone
 *                 by the timer walk, which copies the list and holds each
 *                 copied window's set before it takes any set, and by the
 *                 release of a set.
 *   save lock     the inserts into result columns (rtproc.cpp): taken
 *                 inside a set's mutex (inline firing) or alone (worker).
 * A worker reads its window's FFT context, NCF part and save settings
 * without the set's mutex: nothing changes them while the window exists,
 * and removal waits for the worker before freeing them.
 */
#ifndef RTWIN_INT_H
#define RTWIN_INT_H

#include <pthread.h>
#include <stdint.h>

#include "eci_exp.h"
#include "eci_pkval.h"
#include "eci_queue.h"
#include "eci_rtstat.h"
#include "eci_rtut.h"
#include "eci_thread.h"
#include "sdts_col_int.h"
#include "sdts_ins_int.h"
#include "sdts_util.h"
#include "sdts_win.h"
#include "tsf_fft.h"

struct rtfil;      /* a filter chain (rtfil.cpp) */
struct rtworker;   /* a window's worker (rt_thread.cpp) */

namespace rtw {

constexpr int kKinds = 5;
constexpr int32_t kNameMax = 255;
constexpr int32_t kMaxCompanions = 32;  /* counted entries */

/* Pre-processing slots of a column. */
enum Slot { kSlotFunc = 0, kSlotExpr = 1, kSlotCond = 2, kSlotFilter = 3, kSlots = 4 };

/* Expression variables of windows, by index. */
enum Var {
    kVarValue = 0, kVarPvalue, kVarMax, kVarMin, kVarSum, kVarSumsq, kVarMean, kVarVar, kVarStdev,
    kVarUvar, kVarUstdev, kVarStder, kVarStime, kVarEtime, kVarScnt, kVars
};

/* A UDP or NCF definition as parsed (texts point into the option list). */
struct UdpDef {
    const char *lib, *fname;        /* user function (UDP) or condition function (NCF) */
    char fsplit[512];               /* UDP_UDF_FUNC / NCF_UDF_COND cut at "@" */
    const char *expr;               /* UDP_EXPR */
    const char *cond;               /* UDP_COND / NCF_COND */
    ecidtpar_t dtin, dtout;         /* UDP_DTIN; UDP_DTOUT or NCF_DTIN */
    const char *filter;             /* UDP_FILTER */
    sdtswincb_t cb;
    uint32_t cbflg;
    const char *cblib, *cbname;     /* NCF_UDF_CB cut at "@" */
    char cbsplit[512];
    void *ctx;
};

struct DetDef {
    int32_t type;       /* 101 for "H" */
    int32_t count;
    const char *mean, *var, *alpha;
    sdtswincb_t cb;
    void *ctx;
};

/* The parsed option string. */
struct WinDef {
    uint32_t flags;          /* kind << 24 | parts */
    ecidtpar_t win_dt;       /* WIN_DTIN */
    ecidtpar_t fft_dt;       /* FFT_DTIN */
    int32_t length;          /* WIN_COUNT, WIN_TIME or FFT_COUNT */
    int32_t overlap;         /* WIN_OVL or FFT_OVL */
    int32_t capacity;        /* DAT_COUNT or FFT_SMPL */
    int32_t fft_winf;
    uint32_t fft_opt;        /* 1 "ovl_avg" */
    int32_t fft_stype;       /* 1 with "H" */
    eci_rtstat_opt_t stat;
    bool thread;
    int32_t qsize;
    bool utc;
    bool save;
    UdpDef udp, ncf;
    DetDef det;
};

/* Aggregation part. */
struct Wag {
    ecidtpar_t win_dt, fft_dt;
    int32_t length, overlap, capacity, fft_winf, fft_stype;
    uint32_t fft_opt;
    eci_rtstat_opt_t sopt;
    bool thread, utc, save;
    int32_t qsize;
    eci_rtstat_t *stat;       /* with any statistics bit, or a pair */
    uint8_t *buf;             /* entries */
    uint64_t used;            /* bytes */
    uint64_t cap;             /* bytes */
    int32_t esize;            /* entry size */
    uint64_t first_ts, last_ts;
    uint64_t wstart, wend;    /* stime */
    int64_t btime;            /* rtime, seconds */
    bool ovl;
    int32_t ovl_count;
    int fft_type;             /* ECI_DT_FLOAT or ECI_DT_DOUBLE, 0 without FFT */
    tsf_fft_t *fft;
    tsf_fftfl_t *fftfl;
    void *fft_in;             /* length values of fft_type */
    uint32_t save_bits;
};

/* UDP or NCF part. */
struct Udp {
    char *lib, *fname;
    sdtswincb_t fn;
    char *expr_text;
    eciexpr_t *expr;
    bool expr_pv;
    char *cond_text;
    eciexpr_t *cond;
    bool cond_pv;
    char *filter_text;
    struct rtfil *filter;
    sdtswincb_t cb;
    uint32_t cbflg;
    char *cblib, *cbname;
    void *ctx;
};

struct Det {
    int32_t type, count;
    double mean, var, alpha, threshold;
    sdtswincb_t cb;
    void *ctx;
    double *ring;
    double sum, sumsq;
    uint64_t seen;
};

/* A companion column entry. */
struct Comp {
    Comp *next;            /* newest first */
    int32_t cid;
    sdtscol_t *own;        /* the window's own column: not counted, not read */
    ecidtpar_t dt;
    uint64_t read_to;      /* insert count already read */
    uint8_t *buf;
    int32_t count;
    uint64_t bytes;
    uint64_t bufcap;
    int16_t kind;
    eci_rtstat_src_t src;  /* what pair statistics read */
};

struct Win {
    char name[kNameMax + 1];
    uint32_t flags;
    int kind;
    Wag *wag;
    Udp *udp;
    Udp *ncf;
    Det *det;
    sdtscol_t *col;
    struct rtworker *worker;
    Win *next;             /* kind list */
    Win *tnext;            /* the database's timer list (kind 4) */
    Comp *comps;
    int32_t ncomps;        /* counted entries */
    int32_t scnt;          /* entries in the buffer */
    sdtswcol_t *cdesc;     /* companion descriptors of a firing */
    int32_t cdesc_cap;
    /* A window set from a time (eci_rt_set_win_from) keeps which samples of
     * its column it has computed: every sample numbered below done, none
     * from done on; done_ts is the time of the newest of them and clock the
     * H clock start they were counted under. See take() in rtproc.cpp.
     * Guarded by the set's mutex. */
    bool tracked;
    uint64_t done;
    uint64_t done_ts;
    uint64_t clock;
};

} // namespace rtw

/* The window set of a column. */
struct rtwset {
    ecimutex_t *mutex;
    /* Holders of the set: its column (1 while it lives) and each timer walk
     * that copied one of its windows and has not yet passed it. The last to
     * let go frees the set, so a walk never locks a set its column's drop
     * has freed. Guarded by the timer lock. */
    int32_t refs;
    /* The thread holding mutex (owned != 0): a window callback on that
     * thread must not come back to change this set. Guarded by mutex. */
    pthread_t owner;
    int32_t owned;
    rtw::Win *lists[rtw::kKinds];  /* guarded by mutex */
    int32_t count;                 /* written under mutex, read with atomics */
    bool cnvt;                     /* DATA_TYPE_IN -> DATA_TYPE_DB */
    uint8_t *cbuf;                 /* conversion buffer, DATA_TYPE_DB size */
    int32_t cbuf_size;
    sdtscol_t *col;
    rtw::Win *slot[rtw::kSlots];
    uint8_t *pval;                 /* previous stored value, null until the first */
    int32_t pval_len, pval_cap;
};

extern "C" {

/* Filter chains (rtfil.cpp). */
struct rtfil *eci_rt_fil_create(const char *text);
int eci_rt_fil_run(struct rtwset *set, struct rtfil *fil, sdtsstg_t *smp, uint64_t icnt);
void eci_rt_fil_destroy(struct rtfil *fil);

/* Text dump of a column's windows; the position after the text. */
char *eci_rt_ut_debug(sdtscol_t *col, int32_t cid, char *buf, int32_t size);
char *eci_rt_ut_di_debug(const rtw::Win *win, char *buf, int32_t size);

/* Workers (rt_thread.cpp). */
struct rtworker *eci_rt_thread_start(struct rtwset *set, rtw::Win *win);
int eci_rt_thread_push_wag(struct rtworker *wk, const uint64_t *ts, int32_t nts, eci_rtstat_t *stat,
                           const uint8_t *buf, uint64_t used);
/* 0 when the worker ended and was freed; 1 when it still ran after the
 * wait, 2 when called from the worker's own callback: it then owns its
 * window record and frees it, with itself, once its callback returns. */
int eci_rt_thread_stop(struct rtworker *wk);
/* Firings refused because the queue was full. */
uint64_t eci_rt_thread_full_count(const struct rtworker *wk);
/* Shortens the two stop waits (tests only; the defaults are 5000 and 3000 ms). */
void eci_rt_thread_set_stop_wait(int first_ms, int second_ms);

/* A column pair statistic of a window from the WIN_STAT2 keys of list
 * (rtset.cpp; the statistic itself is kept by rtstat.cpp): cols names two
 * entries of the window's companion list (its own column included), elems
 * their elements. */
int eci_rt_stat_add_wcol(rtw::Win *win, const ecipkval_t *list, const int32_t *cols, int32_t ncols,
                         const int32_t *elems);

/* Processing (rtproc.cpp). */
int eci_rt_proc_run_ncf(struct rtwset *set, rtw::Win *win, rtw::Udp *ncf, const uint64_t *ts, int32_t nts,
                        rtw::Wag *wag, eci_rtstat_t *stat, const void *vals, int32_t nvals,
                        const sdtswcol_t *cols, int32_t ncols);
int eci_rt_proc_stat_calc(eci_rtstat_t *stat, struct rtwset *set, rtw::Win *win, uint64_t first, uint64_t last,
                          const uint8_t *buf, int32_t count);
int eci_rt_proc_timer_event(sdtsdb_t *db, rtw::Win *win, int64_t now);
/* Set's mutex held, the window linked: runs the held samples of the
 * column at or after time from through win alone, as the post-step would
 * have, with their own previous values for $PVALUE; the window then counts
 * as having computed every sample stored before the run began. */
int eci_rt_proc_replay(struct rtwset *set, rtw::Win *win, uint64_t from);
int eci_rt_save_wag(struct rtwset *set, rtw::Win *win, rtw::Wag *wag, eci_rtstat_t *stat, uint64_t ts);
/* Spectrum of the FFT input buffer in (length values of the window's FFT
 * type); the bins, or null. */
const void *eci_rt_proc_fft(rtw::Wag *wag, const void *in);

/* Definitions (rtset.cpp). The column calls take the set's mutex
 * themselves; the checked sdts_ calls come through them. */
int eci_rt_set_win(sdtscol_t *col, const char *name, int kind, const char *opts, sdtswincb_t cb, void *ctx);
/* As eci_rt_set_win, and before the set's mutex is let go the held samples
 * of the column from time from on run through the new window alone
 * (eci_rt_proc_replay); an rtime window reads the ring at each timer step
 * and takes from as eci_rt_set_win does. A failed run removes the window. */
int eci_rt_set_win_from(sdtscol_t *col, const char *name, int kind, const char *opts, sdtswincb_t cb, void *ctx,
                        uint64_t from);
/* 154011 when the column has no window of that name. */
int eci_rt_unset_win(sdtscol_t *col, const char *name);
/* Removes the named window: 0; 1, without an error, when the set has
 * none of that name. The record is freed after the mutex is let go. */
int eci_rt_wdim_unset(struct rtwset *s, const char *name);
int eci_rt_wdim_clear(sdtscol_t *col);
/* Base time (seconds) of the named rtime window; 154011 when the set has
 * no window of that name or it is not an rtime window. */
int eci_rt_wdim_set_btime(struct rtwset *s, const char *name, int64_t btime);
/* Adds other as a companion of the named window (154011, 154025, 181056);
 * a column already in the list is left as it is. */
int eci_rt_add_col_win(sdtscol_t *col, const char *name, sdtscol_t *other);
/* Removes the companion of column number other (none: 0) and frees its
 * samples; 154011 for an unknown window. */
int eci_rt_del_col_win(sdtscol_t *col, const char *name, int32_t other);
/* A column pair statistic from the WIN_STAT2 keys of opts; 154011, and
 * 154026 for a window without companions. */
int eci_rt_add_win_cdef(sdtscol_t *col, const char *name, const char *opts, const int32_t *cols, int32_t ncols,
                        const int32_t *elems);
/* Frees a window record and every part; stops its worker first. A worker
 * that does not end takes the record over (see eci_rt_thread_stop). */
void free_wdi(rtw::Win *win);

} // extern "C"

namespace rtw {

/* Records code; -1 for the caller. */
int fail(int code);
/* The set of a column (never null for a live column). */
inline rtwset *set_of(const sdtscol_t *c) { return static_cast<rtwset *>(c->wins); }
/* Locks a set for the calling thread; -1 with SDTS_E_WIN_REENTER when the
 * thread holds it already (a callback changing its own column). */
int lock(rtwset *s);
void unlock(rtwset *s);
/* The process-wide lock of the timer lists. */
void timer_lock();
void timer_unlock();
/* Lets go of one hold of a set (refs); the last frees it. Takes the timer
 * lock, so never called under it. */
void release_set(rtwset *s);
/* Entry size and value size of the column's window buffers. */
inline int32_t value_size(const sdtscol_t *c) { return c->dsize; }
inline bool is_h(const sdtscol_t *c) { return c->kind == SDTS_CT_H; }
/* Zeroed memory from the engine allocator, or null after code 1: the
 * database's own helpers. */
using sdts::mfree;
using sdts::zalloc;
/* Reads the samples of a companion column stored since its last read
 * (positions last read + 1 .. insert count) into its buffer, grown to the
 * size rounded down to 256 plus 256; 182217 inactive, 182005 not the column. */
int sdts_get_wcol_dat(Comp *e, sdtsdb_t *db);
/* Derived time of entry i of an H buffer. */
uint64_t h_entry_ts(const sdtscol_t *c, uint64_t first, int64_t i);

} // namespace rtw

#endif /* RTWIN_INT_H */
