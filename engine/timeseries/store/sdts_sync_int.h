/*
 * sdts_sync_int.h - synchronisation slots of tracked columns and the
 * state the synchronisation keeps per database.
 *
 * Every tracked column (active, WR_DATA=Y, in a database with file
 * storage) has a ring of slots, one per interval of SYNC_PERIOD seconds its
 * samples fall into (and, for M, per rate-history entry: a source started
 * again opens a new entry, so a new slot). The ring starts with SYNC_SCDIC
 * slots and grows when a registration finds none free, up to
 * SDTS_SLOTS_MAX (sdts_sycol_check_*): a burst of old values spanning
 * minutes of intervals, or a source restarted many times within the
 * synchronisation's lag, needs more slots at once than a column has in the
 * steady state, and all of them are written at the next passes. A slot is
 *
 *   free    --first sample [sdts_sycol_set_*]-----------------> open
 *   open    --interval complete [sdts_sycol_set_*]-------------> closed
 *   open    --ended SYNC_LAG ago, column quiet [sdts_sycol_quiet]
 *              or shutdown [sdts_set_synccdi_shutdown]
 *              or L interval written [sdts_sycol_check_close_lo] --> closed
 *   closed  --a part holding its first samples written (more than
 *              SYNC_WRBSZ holds) [sdts_sycol_advance]----------> closed
 *   closed  --its part written [sdts_sycol_clear]--------------> free
 *
 * Invariants: only the current slot is open; the counter advances only
 * onto a free slot, so a closed slot is never overwritten before it is
 * written (the ring grows, or past SDTS_SLOTS_MAX the registration fails
 * with 182222, before the sample is stored: sdts_sycol_check_*); a new M
 * history entry never takes the place of one whose samples a slot still
 * holds (182222 too: the synchronisation could not place them); the
 * memory ring never overwrites a
 * sample that a slot holds (the insert fails with SDTS_E_UNWRITTEN
 * instead: sdts_sycol_check_room); a slot is freed only after the write of
 * its part succeeded. A slot closed before its interval was complete is
 * followed by one with the same start that takes the rest of the
 * interval, so several slots may share a start; they are written in ring
 * order. A growth moves the slots (ring order kept, the current one last
 * of the old ones), so the synchronisation finds a slot it copied by what
 * it holds when its index no longer does (sdts_sycol_holds, _advance,
 * _clear): a closed slot's first sample number and count name it.
 *
 * Lock: each ring has one mutex guarding its slots and the column's slot
 * counter. The insert path holds it from its check to its registration
 * (sdts_sycol_lock), the synchronisation while it reads, closes or frees
 * slots, never while it copies samples. It is a leaf lock except that the
 * column lock of L variable and compressed M columns may be taken inside
 * it by the insert path. No window step runs under it (the insert lets
 * it go around each pre-step and post-step, sdts_ins.cpp): the
 * synchronisation takes every column's ring in turn, so each hold is
 * bounded by one insert's own work, never by a window's callback.
 */
#ifndef SDTS_SYNC_INT_H
#define SDTS_SYNC_INT_H

#include <stddef.h>
#include <stdint.h>

#include "eci_thread.h"
#include "sdts_col_int.h"
#include "sdts_datf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_E_SYNC_NOTABLE 82012  /* no synchronisation table and no back end */
#define SDTS_E_SYNC_BUFFER 182221  /* SYNC_WRBSZ too small for one part */
#define SDTS_E_SYNC_FULL 182222    /* slot ring full of unwritten intervals */
#define SDTS_E_SYNC_OVERWRITE 182230 /* samples overwritten before being written */

/* The most slots a column's ring grows to (a larger SYNC_SCDIC starts
 * there and never grows): 48 KiB for an M column, held while it is
 * active. */
#define SDTS_SLOTS_MAX 1024

/* Slot flags. */
#define SDTS_SLOT_CLOSED 0x1
#define SDTS_SLOT_SHUTDOWN 0x2

/* What every slot begins with. */
typedef struct sdtsslot {
    uint64_t start;     /* interval start, s, a multiple of SYNC_PERIOD */
    uint64_t first;     /* sample number of the first sample */
    int32_t count;
    int32_t flags;      /* SDTS_SLOT_ */
} sdtsslot_t;

/* H slot (32 bytes). */
typedef struct sdtsslot_h {
    sdtsslot_t s;
    int32_t expected;   /* samples of the clock that fall into the interval */
    int32_t zero;
} sdtsslot_h_t;

/* M slot (48 bytes). */
typedef struct sdtsslot_m {
    sdtsslot_t s;
    int32_t hidx;       /* entry array slot of the rate-history entry */
    int32_t span;       /* history entries the slot spans: always 1 */
    uint64_t hcnt;      /* samples of that entry when the slot opened */
    uint64_t pos;       /* samples of that entry before this slot */
} sdtsslot_m_t;

/* L slot (24 bytes). */
typedef struct sdtsslot_l {
    sdtsslot_t s;
} sdtsslot_l_t;

static_assert(sizeof(sdtsslot_h_t) == 32 && sizeof(sdtsslot_m_t) == 48 && sizeof(sdtsslot_l_t) == 24,
              "slot sizes are those of the synchronisation table");

/* The slot ring of a column (col->sync_slots). Its size is fixed when the
 * column becomes active: a SYNC_SCDIC changed by a later open does not
 * apply to it. */
typedef struct sdtsslots {
    ecimutex_t *lock;   /* guards slot, n, col->slot_cnt, lost, cur and
                         * safe_until; a leaf but for the column lock */
    int32_t n;          /* slots; grows up to max, guarded by lock */
    int32_t size;       /* bytes per slot */
    uint64_t lost;      /* samples registered but never written; guarded by lock */
    int32_t cur;        /* index of the current slot; the next one is
                         * cur + 1 (mod n) */
    int32_t max;        /* the most slots the ring may grow to */
    /* Inserts up to this insert count overwrite only written samples: the
     * oldest sample a slot held unwritten when it was last looked for, plus
     * SAVE_COUNT. That oldest sample only moves forward (slots are freed and
     * new ones start at the insert count), so the bound stays true until
     * an H clock restart numbers the samples from 0 again (which resets it).
     * Guarded by lock. */
    uint64_t safe_until;
    uint8_t *slot;      /* n x size bytes, replaced by a growth; guarded by lock */
} sdtsslots_t;

/* Per kind index: how far the synchronisation got. */
typedef struct sdtssynckind {
    uint64_t written;   /* intervals written */
    uint64_t last;      /* start of the last interval written, s */
    uint64_t lost;      /* samples lost: overwritten, or too large for SYNC_WRBSZ */
} sdtssynckind_t;

/* The synchronisation's own state (db->sync->ext). */
typedef struct sdtssyncx {
    sdtssynckind_t kind[3];
    char *path;         /* 2 x SDTS_DATF_PATH bytes while a synchronisation runs */
    /* Slots of the part being built: freed once it is written. */
    struct sdtsdone *done;
    int32_t done_cnt;
    int32_t done_cap;
} sdtssyncx_t;

/* ---- slot rings (sdts_sycol.cpp) ---- */

/* Allocates the ring of a tracked column (n slots of the kind's size):
 * 0, or -1 with 1 or 10. */
int sdts_sycol_alloc(sdtscol_t *col);
void sdts_sycol_free(sdtscol_t *col);

/* The insert path's hold on the ring; nothing without one. */
void sdts_sycol_lock(sdtscol_t *col);
void sdts_sycol_unlock(sdtscol_t *col);

/* Checks made before samples are stored, with the lock held: 0 when
 * registering them can succeed, else -1 with 182222 (the slots they need
 * are not free). H: n samples, the clock restarting at restart ns when not
 * 0. M: samples with times t_first .. t_last ns, opening a new history
 * entry first when new_entry. L: one value at ts ns. */
int sdts_sycol_check_hi(sdtscol_t *col, int32_t n, uint64_t restart);
int sdts_sycol_check_mi(sdtscol_t *col, uint64_t t_first, uint64_t t_last, int new_entry);
int sdts_sycol_check_lo(sdtscol_t *col, uint64_t ts);

/* The check every insert into a tracked column makes after the one above,
 * with the lock held: 0 when storing n more samples overwrites only
 * samples that were written (or given up), else -1 with
 * SDTS_E_UNWRITTEN naming the column: the ring would drop a sample whose
 * insert succeeded before the synchronisation reached it. The common case
 * is one comparison; the slots are looked through once the bound is
 * passed. */
int sdts_sycol_check_room_slow(sdtscol_t *col, uint64_t n, int restart);
static inline int sdts_sycol_check_room(sdtscol_t *col, uint64_t n)
{
    const sdtsslots_t *r = (const sdtsslots_t *)col->sync_slots;
    return col->icnt + n <= r->safe_until ? 0 : sdts_sycol_check_room_slow(col, n, 0);
}
/* The same for n samples that restart an H clock, which drops the slots
 * and numbers the samples from 0: only more than a ring-full overwrites. */
static inline int sdts_sycol_check_room_restart(sdtscol_t *col, uint64_t n)
{
    return n <= (uint64_t)col->save_count ? 0 : sdts_sycol_check_room_slow(col, n, 1);
}

/* The column's name for messages: its key text, or an empty text for
 * binary or integer keys. */
static inline const char *sdts_sycol_name(const sdtscol_t *col)
{
    if (col->db->key_size == 0 && (col->db->flags & SDTS_DBF_COL_SPEC_ID) == 0 && col->key != NULL)
        return (const char *)col->key;
    return "";
}

/* The H clock (re)started at start ns: the current slot restarts for it.
 * Slots of the previous clock that were not written are dropped and
 * counted lost: their sample numbers no longer address the ring. M
 * columns place their slots by the samples' own times; nothing to do. */
int sdts_sycol_restart_hi(sdtscol_t *col, uint64_t start);

/* Registration, with the lock held (the insert path) or taken (rate
 * changes). n: H stored samples. sdts_sycol_set_mi: sample number n of
 * the newest history entry, its time ts ns. */
int sdts_sycol_set_hi(sdtscol_t *col, int32_t n);
int sdts_sycol_set_lo(sdtscol_t *col, uint64_t ts);

/* ---- for the synchronisation, each taking the lock ---- */

/* The oldest closed slot's start: 1 with *out, 0 when none is closed. */
int sdts_get_synccdi_most_old_time(sdtscol_t *col, uint64_t *out);
/* Copies of the closed slots of interval start, in ring order, into out
 * (at most cap) with their ring indexes in idx: their number. */
int sdts_get_mi_synccdi(sdtscol_t *col, uint64_t start, sdtsslot_m_t *out, int32_t *idx, int32_t cap);
/* The first closed slot of interval start (a copy into out): 1, or 0. */
int sdts_get_synccdi(sdtscol_t *col, uint64_t start, sdtsslot_m_t *out);
/* 1 when slot idx still holds what copy holds (an H clock restart drops
 * every slot), else 0. */
int sdts_sycol_holds(sdtscol_t *col, int32_t idx, const sdtsslot_t *copy);
/* Moves slot idx past its first n samples, once a part holding them was
 * written, when it still holds what copy holds: 1 with copy moved the
 * same way, else 0 (an H clock restart dropped it). A failure after that
 * writes only the rest again. lost samples of those n are counted. */
int sdts_sycol_advance(sdtscol_t *col, int32_t idx, sdtsslot_m_t *copy, int32_t n, uint64_t lost);
/* Frees slot idx when it still holds what copy holds; lost samples of it
 * are counted. */
void sdts_sycol_clear(sdtscol_t *col, int32_t idx, const sdtsslot_t *copy, uint64_t lost);
/* Mode 2: closes a current slot with samples (flags closed and shutdown)
 * and advances. 1 when one was closed, 0 when none, -1 (182222) when the
 * next slot is not free. */
int sdts_set_synccdi_shutdown(sdtscol_t *col, sdtssynckind_t *kind, int mode);
/* Closes an L column's current slot when it has samples and starts at or
 * before start s. */
int sdts_sycol_check_close_lo(sdtscol_t *col, uint64_t start);
/* Closes the current slot of a column that stopped receiving: it has
 * samples and its interval ended at least lag seconds before now. */
int sdts_sycol_quiet(sdtscol_t *col, int64_t now, int32_t lag);
/* Whether the column's samples still wait for the data files: 1 with
 * *since the start (s) of the oldest interval holding a sample not yet
 * written, 0 when none waits, 2 when the column has no slots (it is not
 * tracked: nothing of it is ever written). */
int sdts_sycol_unwritten(sdtscol_t *col, uint64_t *since);
/* Samples of the column counted lost so far. */
uint64_t sdts_sycol_lost(sdtscol_t *col);
/* The slots of the column's ring now (a growth changes it). */
int32_t sdts_sycol_count(sdtscol_t *col);
/* How many new slots the column can open now, growing as it may: free
 * slots after the current one and those a growth would add, for M at most
 * the history entries not holding samples a slot waits to write. 1 with
 * *room, or 2 when the column is not tracked (nothing of it is written:
 * nothing limits it). */
int sdts_sycol_room(sdtscol_t *col, int32_t *room);

/* ---- the synchronisation (sdts_sync.cpp) ---- */

/* The clock the lag is measured with, seconds since 1970; tests set it. */
extern int64_t (*sdts_sync_clock)(void);
/* The writer of prepared parts, sdts_write_datf; tests set it. */
extern int (*sdts_sync_writer)(sdtsdb_t *db, int kidx, uint64_t start_s, int group, char *path);

/* Copy a slot's samples from the ring in the data file layout into buf
 * (cap bytes): fixed-size records (H, M plain, L fixed), L variable
 * records, and the size L variable records of a slot take. The copies
 * return the length, SDTS_NOROOM (xorbased.h) when the samples do not fit
 * cap, with nothing recorded, or -1 (182221: a variable record that can
 * never be written). */
int32_t sdts_get_sync_dat(sdtscol_t *col, uint64_t first, int32_t count, uint8_t *buf, int32_t cap);
int32_t sdts_get_sync_vdat(sdtscol_t *col, uint64_t first, int32_t count, uint8_t *buf, int32_t cap);
int64_t sdts_get_lo_var_size(sdtscol_t *col, uint64_t first, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_SYNC_INT_H */
