/*
 * eci_cache.h - the block cache.
 *
 * Every page the storage engine reads or changes passes through a block
 * cache ecicm_t. A storage manager has two: the data cache (area 0), used
 * by every thread outside a transaction and by temporary storage, and the
 * transaction cache (area 1), used only by the thread that runs the
 * database's transaction. The cache hands out pinned pages by block number,
 * allocates blocks from the free list or the end of the file, puts freed
 * blocks on the free list, writes changed pages back when it must evict
 * them or when asked, and knows where the current copy of a block lies: in
 * a journal block of the running transaction, in the WAL, or in the data
 * file.
 *
 * A cache never holds more than its maximum number of page buffers
 * (CACHE_SIZE_DAT, CACHE_SIZE_TRN, ECI_CACHE_SIZE_TMP). When all are in use
 * a lookup evicts the least recently used unpinned page, writing it back
 * first when it is dirty: inside a transaction to a journal block of the
 * transaction's innermost level, outside one to the cache's own area. A
 * write-back that fails is reported and leaves the page cached and dirty.
 *
 * Pages are passed as pointers to their block data; the page header sits
 * right before the data, so a data pointer identifies its page.
 *
 * The transaction argument (ecicmtrn_t, below): the running transaction's
 * view, passed only by the transaction's owner; null outside a transaction.
 * Inside a transaction block counters are those of its innermost level,
 * reads look in its levels' block maps first, and write-back records
 * journal blocks in the innermost level.
 *
 * Results: 0 on success, -1 after recording an error in the calling
 * thread's error record; functions that hand out a block number return it,
 * or 0 on failure.
 *
 * Concurrency: a cache takes no lock of its own. Its callers serialise
 * every call on one cache: the page layer under the storage manager's
 * mutex, the transaction manager from the transaction's owner thread.
 */
#ifndef ECI_CACHE_H
#define ECI_CACHE_H

#include <stdint.h>

#include "eci_blk.h"
#include "eci_bmtrn.h"
#include "eci_wkspar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants -------------------------------------------------------- */

#define ECI_CM_PAGE_MAGIC 0xABCD

/* Page flags. */
#define ECI_CM_F_DIRTY 0x1 /* changed since it was read or last written */
#define ECI_CM_F_BLOCK 0x2 /* the buffer holds a block */

/* Error codes. */
#define ECI_CM_E_MEMORY 1
#define ECI_CM_E_ARG 21001        /* bad argument */
#define ECI_CM_E_FREELIST 21002   /* free list damaged */
#define ECI_CM_E_RANGE 21003      /* block out of range (block, bcnt) */
#define ECI_CM_E_MAGIC 21004      /* bad page magic (the magic found) */
#define ECI_CM_E_WREL_UNPIN 21005 /* write-release of an unpinned page */
#define ECI_CM_E_REL_UNPIN 21006  /* release of an unpinned page */
#define ECI_CM_E_PIN 21007        /* freeing a page not pinned exactly once */
#define ECI_CM_E_FULL 21008       /* no unpinned page to evict */
#define ECI_CM_E_NOCACHE 21009    /* page without an owning cache */
#define ECI_CM_E_NOLEVEL 21010    /* transaction without a level */
#define ECI_CM_E_READ 21011       /* block read failed */
#define ECI_CM_E_WRITE 21012      /* block write failed */
#define ECI_CM_E_ENTRY 21013      /* journal entry not added */
#define ECI_CM_E_LOOKUP 21014     /* lookup failed */
#define ECI_CM_E_NOTREAD 21015    /* block not read */
#define ECI_CM_E_WRITEBACK 21016  /* write-back failed */
#define ECI_CM_E_OVERFLOW 21017   /* block number overflow */
#define ECI_CM_E_DROP 21019       /* drop failed */
#define ECI_CM_E_LIMIT 121001     /* block beyond the size limit */
#define ECI_CM_E_TRN_FULL 121002  /* cache full of changed transaction pages */

/* ---- The cache's view of a running transaction ------------------------ */

/* What the cache needs of the transaction manager. The transaction manager
 * keeps one ecicmtrn_t for its transaction and passes its address to every
 * cache call made inside the transaction; outside a transaction the
 * argument is null. Block maps are per level: a page written back goes to
 * a journal block recorded in the innermost level, so a rolled-back nested
 * level never overwrites the image an enclosing level recorded. */
typedef struct ecicmtrnops {
    /* The innermost level's block counters, which allocation and freeing
     * change in place; null when the transaction has no level. */
    ecibcnt_t *(*counters)(void *tm);
    /* Searches the levels from the innermost outward for data block dno:
     * 1 with the journal block of its newest image in *tno, 0 when no
     * level has it, -1 after recording an error. */
    int (*search)(void *tm, uint32_t dno, uint32_t *tno);
    /* As search, in the innermost level only. */
    int (*search_cur)(void *tm, uint32_t dno, uint32_t *tno);
    /* Records (dno, tno) in the innermost level; 0, or -1 after recording
     * an error. Called only after the image is in the journal, or held
     * back to be written before anything reads it (eci_cm_write_cache_hold). */
    int (*add_cur)(void *tm, uint32_t dno, uint32_t tno);
    /* The cache of committed pages, or null: a block that no level holds
     * is copied from there when that cache has it clean, instead of being
     * read from the files. May be left null. */
    struct ecicm *(*committed)(void *tm);
    /* The image just written to (or held back for) the journal block the
     * innermost level records for dno, one block long: the transaction
     * manager keeps its CRC for the commit's seal, so that prepare needs
     * not read back pages that left the cache. May be left null. */
    void (*image_written)(void *tm, uint32_t dno, const void *image);
} ecicmtrnops_t;

typedef struct ecicmtrn {
    const ecicmtrnops_t *ct_ops;
    void *ct_tm; /* passed back to every slot */
} ecicmtrn_t;

/* ---- Records ---------------------------------------------------------- */

struct ecicm;

/* A page buffer's header, placed immediately before the block data. */
typedef struct ecicmpage {
    uint16_t pg_magic;               /* ECI_CM_PAGE_MAGIC */
    uint16_t pg_flags;               /* ECI_CM_F_... */
    int32_t pg_pin;                  /* pin count */
    uint32_t pg_bno;                 /* block number, 0 none */
    /* The journal entry (data block, journal block) the page was last
     * written to in the running transaction; te_dno 0 none. Shown by the
     * dump only: every write-back asks the innermost level afresh, since
     * levels come and go under a cached page. */
    ecitrnent_t pg_ent;
    int32_t pg_group;                /* caller-chosen tag */
    /* LRU ring: the most recent page's next is the least recent one, and
     * following next from there leads towards the most recent. */
    struct ecicmpage *pg_lru_next;
    struct ecicmpage *pg_lru_prev;
    struct ecicmpage *pg_hash_prev;
    struct ecicmpage *pg_hash_next;
    struct ecicmpage *pg_rel_next;   /* release list */
    struct ecicmpage *pg_all_next;   /* list of all buffers */
    struct ecicm *pg_cache;          /* owning cache */
    /* Raised whenever the buffer's data may have changed: a block read or
     * assigned, a write-release, a free, a clear, a copy or a discard.
     * Whoever derives something from a page's data (the B-tree's item
     * offsets) keeps it while the buffer and its stamp are unchanged. A
     * write-release raises it by exactly one, so that the writer, having
     * brought what it derived up to its own change, may take it on. In
     * memory only. */
    uint32_t pg_stamp;
    uint32_t pg_pad[3];              /* keeps the block data 16-byte aligned */
} ecicmpage_t;

/* A block cache. All fields are guarded by the caller's serialisation (the
 * storage manager's mutex, or the transaction's owner thread). */
typedef struct ecicm {
    int32_t cm_max;           /* maximum number of page buffers */
    int32_t cm_hsize;         /* hash buckets, a power of two */
    int32_t cm_rtc;           /* eviction passes (CACHE_RTC); at least one is made */
    int32_t cm_rts;           /* milliseconds slept after a fruitless pass (CACHE_RTS) */
    int32_t cm_prot_wr;       /* PROT_WR_OVFL: a transaction's dirty pages are never evicted */
    int32_t cm_area;          /* ECI_BM_AREA_DAT or ECI_BM_AREA_TRN */
    int32_t cm_count;         /* page buffers allocated */
    int32_t cm_pins;          /* pins held, all pages */
    int32_t cm_rcount;        /* buffers on the release list */
    ecicmpage_t **cm_hash;    /* bucket = block & (cm_hsize - 1) */
    ecicmpage_t *cm_mru;      /* most recently used page of the ring, null when empty */
    ecicmpage_t *cm_all;      /* every buffer, through pg_all_next */
    ecicmpage_t *cm_rel;      /* buffers holding no block, through pg_rel_next */
    ecibm_t *cm_bm;           /* not owned */
    int32_t cm_dirty;         /* dirty pages */
    int32_t cm_blksz;         /* bytes of block data per buffer */
    /* Pages written (write-release), created (eci_cm_new) or freed
     * (eci_cm_delete, eci_cm_drop) since the cache was last emptied
     * (eci_cm_free_cache, or eci_cm_move from it). Unlike cm_dirty it does
     * not fall when pages are written back, so on a transaction cache it
     * tells how much the running transaction has changed. */
    int64_t cm_wcnt;
    /* Where the buffers come from (cache.cpp): chunks of buffers and the
     * buffers no cache holds. A cache has its own, or shares the one of
     * another cache (eci_cm_share_buffers), so that pages can pass from
     * one to the other without a copy (eci_cm_move). */
    struct ecicmarena *cm_arena;
} ecicm_t;

/* Raised each time page buffers are freed (eci_cm_free_cache,
 * eci_cm_destroy): a buffer pointer remembered under an older value may no
 * longer be a page buffer, and its header must not be read. */
uint64_t eci_cm_buffer_epoch(void);

/* Raised by every change of what a block holds, in every cache of the
 * process, after the change under the same serialisation: a write-release,
 * a new, freed or cleared page, a copy or move between caches, every
 * discard (eci_cm_cache_relase and the eci_cm_release_cache_ calls, which
 * commits, rollbacks and the update check run) and every freeing of
 * buffers. A block read or a buffer taken for another block (an eviction)
 * changes a buffer's stamp but not this value: the block reads back what it
 * held. A private copy of a page taken under a pin or the storage
 * manager's mutex still shows the page as it is while this value is
 * unchanged, whatever happened to the buffer meanwhile; nothing else can
 * be concluded from it, and in particular not that a buffer pointer still
 * holds the same block (pg_stamp and eci_cm_buffer_epoch say that). */
extern uint64_t eci_g_cm_content_gen;
static inline uint64_t eci_cm_content_gen(void)
{
    return __atomic_load_n(&eci_g_cm_content_gen, __ATOMIC_ACQUIRE);
}

/* The header of the page whose data starts at data. */
static inline ecicmpage_t *eci_cm_page_of(void *data)
{
    return (ecicmpage_t *)data - 1;
}

/* ---- Life cycle ------------------------------------------------------- */

/* A cache for area 0 or 1 of bm. Limits come from par: CACHE_SIZE_DAT and
 * HASH_SIZE_DAT (area 0), CACHE_SIZE_TRN and HASH_SIZE_TRN (area 1), or
 * for temporary storage ECI_CACHE_SIZE_TMP and ECI_HASH_SIZE_TMP; CACHE_RTC,
 * CACHE_RTS, PROT_WR_OVFL. A hash size that is not a power of two is taken
 * down to the power of two below it (1 for 0 or less); a maximum below 1
 * is refused. Null after recording 21001 or 1. */
ecicm_t *eci_cm_create(ecibm_t *bm, int area, const eciwkspar_t *par);
/* Frees every buffer (nothing is written) and the cache; null ignored. */
void eci_cm_destroy(ecicm_t *cm);

/* ---- Pages ------------------------------------------------------------ */

/* Allocates a block (free list first, else bcnt + 1) and returns its
 * number with the page pinned, cleared and dirty in *page; 0 on failure
 * (21002, 21010, 21014, 21015, 21017, 121001). */
uint32_t eci_cm_new(ecicm_t *cm, int32_t group, void **page, const ecicmtrn_t *trn);
/* Returns block bno pinned in *page, read when not cached; 0 on failure
 * (21003 for 0 or beyond bcnt, 21014, 21015). */
uint32_t eci_cm_get(ecicm_t *cm, uint32_t bno, int32_t group, void **page, const ecicmtrn_t *trn);
/* Unpins (21001, 21004, 21006, 21009). */
int eci_cm_release(void *page);
/* Marks dirty and unpins (21001, 21004, 21005, 21009). */
int eci_cm_write_release(void *page, const ecicmtrn_t *trn);
/* Frees the pinned block onto the free list; the page must be pinned
 * exactly once (21007) and is unpinned. */
int eci_cm_delete(void *page, const ecicmtrn_t *trn);
/* Gets block bno and frees it (21019). */
int eci_cm_drop(ecicm_t *cm, uint32_t bno, const ecicmtrn_t *trn);
/* Puts count blocks, already linked from first to last through their
 * first four bytes, on the free list (21014, 21016). */
int eci_cm_drop_range(ecicm_t *cm, int32_t group, uint32_t first, uint32_t last, uint32_t count,
                      const ecicmtrn_t *trn);
/* Zeroes the page's data. */
int eci_cm_clear(void *page);

/* ---- Whole cache ------------------------------------------------------ */

/* Writes every dirty page back; the first failure ends the call with -1
 * (21016) and leaves that page and every unwritten one dirty. */
int eci_cm_write_cache(ecicm_t *cm, const ecicmtrn_t *trn);

/* Journal images a write-back recorded but left for the caller to write
 * (eci_cm_write_cache_hold): count blocks from journal block first, in
 * data (owned by the record; eci_cm_held_free). */
typedef struct ecicmheld {
    uint8_t *data;
    uint32_t first;
    uint32_t count;
} ecicmheld_t;

/* eci_cm_write_cache with a transaction, for the last write-back before
 * the commit records: the last run of new journal blocks is recorded in
 * the level and the pages marked clean, but not written; it is handed to
 * the caller in *held (count 0 when none), who must write it (with the
 * commit records, eci_bm_trn_write_commit_after) before anything reads
 * those blocks, and free it. */
int eci_cm_write_cache_hold(ecicm_t *cm, const ecicmtrn_t *trn, ecicmheld_t *held);
/* Frees held's data and empties it. */
void eci_cm_held_free(ecicmheld_t *held);
/* Discards the page of block bno, not written; no page is no error. A
 * discard says the block may read otherwise from now on (a commit, a
 * rollback, another process's commit), so it raises the content generation
 * even when the block was not cached. */
int eci_cm_cache_relase(ecicm_t *cm, uint32_t bno);
/* Discard pages without writing: all, those of one group (0 all), the
 * dirty ones; each raises the content generation, as above. */
int eci_cm_release_cache_all(ecicm_t *cm);
int eci_cm_release_cache_group(ecicm_t *cm, int32_t group);
int eci_cm_release_cache_dirty(ecicm_t *cm);
/* The cached data of block bno or null; no pin, no change of order. */
void *eci_cm_search_cache(ecicm_t *cm, uint32_t bno);
/* Frees every buffer and zeroes the counts; nothing is written. */
int eci_cm_free_cache(ecicm_t *cm);
/* Copies clean pages of src into dst as clean pages, most recently used
 * first and then from the least recently used on, as many as dst has room
 * for (maximum + release list - buffers). */
int eci_cm_copy(ecicm_t *dst, ecicm_t *src);
/* Lets cm take its buffers from those of with, the two caches of a
 * database; cm must hold no buffer, and both caches the same block size.
 * Memory of the shared buffers is freed with the last of the caches. */
int eci_cm_share_buffers(ecicm_t *cm, ecicm_t *with);
/* Takes src's pages into dst as eci_cm_copy does, and leaves src empty.
 * Where the caches share their buffers and src holds no pinned or dirty
 * page, a page goes over in its buffer while dst is below its maximum
 * instead of being copied; a block dst holds already keeps dst's buffer,
 * which takes the bytes. src's other buffers return to the shared ones.
 * Otherwise the pages are copied and src is left as it was. */
int eci_cm_move(ecicm_t *dst, ecicm_t *src);
/* Dumps the cache at buf (standard output when null) and returns the new
 * write position. */
char *eci_cm_debug(ecicm_t *cm, const char *title, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CACHE_H */
