/*
 * sdts_col_int.h - the column record and what hangs off it: the H rate
 * record, the M rate-history header and entries, the block descriptor of
 * compressed M columns, and the meta pairs.
 */
#ifndef SDTS_COL_INT_H
#define SDTS_COL_INT_H

#include <stdint.h>

#include "eci_rtut.h"
#include "eci_thread.h"
#include "sdts_col.h"
#include "sdts_db_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State flags. */
#define SDTS_CS_ACTIVE 0x1u
#define SDTS_CS_TMP 0x2u
/* Storage flags. */
#define SDTS_CF_WRITE 0x1u
#define SDTS_CF_USE_IDX 0x2u

/* The clock of an H column (56 bytes). */
typedef struct sdtsrate {
    double rate;        /* samples per second */
    double period;      /* ns per sample, 1e9 / rate */
    uint64_t start;     /* ns; 0 = clock not started */
    int32_t per_sync;   /* samples per synchronisation interval */
    uint8_t zero[28];
} sdtsrate_t;

/* One rate-history entry of an M column (56 bytes). */
typedef struct sdtsmment {
    double rate;
    double period;
    uint64_t start;     /* ns; 0 = not started */
    uint64_t recorded;
    uint64_t overwritten;
    uint64_t first_pos; /* absolute position of the first sample */
    int32_t oldest_slot;
    int32_t zero;
} sdtsmment_t;

/* The rate-history header of an M column (32 bytes). */
typedef struct sdtsmmhdr {
    double rate;            /* initial rate, 0 = none */
    sdtsmment_t **entries;  /* MM_COUNT slots while active */
    int32_t count;          /* MM_COUNT */
    int32_t used;
    int32_t oldest;
    int32_t zero;
} sdtsmmhdr_t;

/* The block descriptor of a compressed M column, followed by its staging
 * block of unit x DATA_TYPE_DB total bytes. It lives in memory only, so
 * the block count and the current block are 32 bits wide: a ring of more
 * than 65535 blocks is a matter of SAVE_COUNT alone. */
typedef struct sdtsblk {
    uint16_t unit;          /* COMP_UNIT */
    uint16_t elems;         /* COMP_UNIT x element count: values the XOR coder takes */
    uint32_t nblocks;       /* SAVE_COUNT / COMP_UNIT */
    uint32_t cur;           /* current block: the one being filled */
    uint32_t zero;
} sdtsblk_t;

/* One record of the ring of a compressed M column per block (16 bytes),
 * zeroed at activation. The stored length is 32 bits wide: a block of
 * unit x DATA_TYPE_DB bytes passes 65535 for arrays of larger types. */
typedef struct sdtsblkent {
    void *stored;           /* separately allocated, null until first completed */
    uint32_t len;           /* bytes at stored */
    uint16_t coded;         /* 1 = coded, 0 = raw copy of the block */
    uint16_t zero;
} sdtsblkent_t;

/* The kept META_ pairs, in order of first appearance. */
typedef struct sdtsmeta {
    int32_t count;
    char *key[SDTS_COL_META_MAX];
    char *value[SDTS_COL_META_MAX];
} sdtsmeta_t;

/* The column record. */
struct sdtscol {
    int64_t iid_ct;         /* creation time, us since 1970 */
    uint64_t icnt;          /* samples stored since the ring was started */
    uint64_t slot_cnt;      /* synchronisation slot counter */
    sdtsdb_t *db;
    uint8_t *key;           /* key size bytes, or the name text */
    char *par;              /* parameters as stored */
    sdtsrate_t *rate;       /* H */
    sdtsmmhdr_t *mm;        /* M */
    sdtsblk_t *blk;         /* M with COMP_UNIT */
    void *sync_slots;       /* tracked with file storage */
    uint8_t *ring;          /* while active; L variable records are {ts,
                             * value copy, length}, the copies owned here */
    void *wins;             /* real-time windows */
    void *staging;          /* staging sample */
    ecimutex_t *lock;       /* while active, M with blocks and L variable */
    sdtsmeta_t *meta;
    int32_t ring_bytes;
    int32_t save_count;
    int32_t cid;
    int32_t sid;
    uint32_t state;         /* SDTS_CS_ */
    uint32_t sflags;        /* SDTS_CF_ */
    int32_t rec_size;
    int16_t kind;
    uint16_t kidx;
    uint16_t dsize;
    uint16_t in_size;
    uint16_t stg_cap;
    uint16_t lv_max;
    uint16_t save_group;
    ecidtpar_t dt[3];       /* DATA_TYPE, DATA_TYPE_IN, DATA_TYPE_DB */
    /* The insert path's memo: ring_base is a multiple of ring_cap, so
     * that sample n has ring index n - ring_base while that is below
     * ring_cap; used only while ring_cap is the SAVE_COUNT. The next slot
     * needs no division, and the memo changes once a lap. */
    uint64_t ring_base;
    int32_t ring_cap;
    /* The number of windows in wins, kept by the window layer under the
     * set's lock and read with acquire: the insert path learns that a
     * column has none from the column record alone. */
    int32_t win_count;
    /* The insert count the write under way will publish, stored before
     * the ring is touched (every kind). While it is above icnt a write is
     * in progress; a lock-free reader that copied sample s and then sees
     * it above s + SAVE_COUNT knows the slot was (being) overwritten. */
    uint64_t wbegun;
    /* DB_IF databases: the insert count the back end committed last
     * (sdbi_sync); the samples after it are written next time. */
    uint64_t be_synced;
    /* The ring was mapped from the kernel (eci_mem_zalloc_pages). */
    int32_t ring_mapped;
};
typedef struct sdtscol sdtscol_t;

/* The window set of a column (window layer): made with the column and
 * freed with it, windows included. alloc: 0, or -1 with 1. info: the
 * windows in kind order 1 to 5 as an allocated array (null when none). */
int eci_rt_wdim_alloc(sdtscol_t *col);
void eci_rt_wdim_free(sdtscol_t *col);
/* Removes every window of the column (their workers stopped); 0 or -1. */
int eci_rt_wdim_clear(sdtscol_t *col);
/* 1 when the calling thread holds the column's window set (a window
 * callback running on the inserting thread or the timer step), else 0. */
int eci_rt_wdim_held(const sdtscol_t *col);
int eci_rt_wdim_info(const sdtscol_t *col, sdtscolwininfo_t **out, int32_t *count);

/* Creates a column from a dictionary record (loading). */
int sdts_open_col_int(sdtsdb_t *db, int32_t cid, const char *par);
/* The column of a number, or null with 182005. */
sdtscol_t *sdts_get_icol(sdtsdb_t *db, int32_t cid);
/* The column of a name given as text (an integer key as its decimal
 * text) when it exists and is active, else null. */
sdtscol_t *sdts_get_active_icol_int(sdtsdb_t *db, const char *name);
/* The column of a name, active or not; null with 182008 or 182202. */
sdtscol_t *sdts_get_icol_name_int(sdtsdb_t *db, const char *name);
/* The active columns in number order (caller frees the array). */
int sdts_get_col_all_int(sdtsdb_t *db, sdtscol_t ***out);
/* The normalised parameter string of the column's state; 82005 when it
 * does not fit size bytes with its terminator. */
int sdts_col_write_par(const sdtscol_t *col, char *buf, int32_t size);
/* Fills info; parts bits: 1 history, 2 windows, 4 parameters, 8 meta. */
int sdts_col_fill_info(const sdtscol_t *col, int parts, sdtscolinfo_t *info);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_COL_INT_H */
