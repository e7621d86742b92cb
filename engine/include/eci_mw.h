/*
 * eci_mw.h - the memory window index: index kind 5 of the index driver
 * layer (eci_g_idx_mw). It is a multi-value index (eci_mt.h, value mode 4
 * or 5) with time-ordered keys that also keeps its newest entries in
 * memory: the memory window, a ring of pages into which entries are
 * appended in key order and from which the oldest page is recycled in
 * place when the ring is full. Every driver operation but open and close
 * is the multi-value index's; the window is reached through the eci_mw_
 * functions below.
 *
 * Settings, taken at open: the window size from the workspace parameter
 * "DB_MEM_MAX_SIZE", else the descriptor's kind parameters 0 (value) and
 * 1 (unit); the write-buffer size from "DB_MEM_WBUF_SIZE", else kind
 * parameters 2 and 3; "DB_MEM_SYNC_IGN_OVWR" starting with T or t lets
 * pages be overwritten before the change log collected them. A parameter
 * text is a number, then K (KiB) or M or m (MiB); without a unit letter it
 * counts blocks; a negative number counts as 0; any other unit is refused
 * (180060). A descriptor unit is 0 blocks, 1 KiB, 2 MiB (else 180060, or
 * 180062 for the write buffer). Sizes round up to whole blocks; the window
 * needs 2 pages (180061), the write buffer 2 (180063). Kind parameter 4 is
 * the storage option (0 none), 5 the key flags (ECI_MW_KF_).
 *
 * Page buffer: page 0 is the window header, pages 1 to n-1 the ring (ring
 * page i is buffer page i + 1). Window header (native byte order),
 * rewritten after every change:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  magic "MDC\0"
 *        4     2  ring pages in use
 *        6     2  oldest ring page
 *        8     2  newest ring page
 *       10     2  write offset in the newest page
 *       12     2  next page to hand to the change log
 *       14     4  0
 *       18     1  waiting flag
 *       19     1  0
 *       20     4  pages waiting for the change log
 *       24     4  entries in the window
 *
 * Ring page: 16 header bytes whose 32-bit word at offset 12 counts the
 * page's entries (the rest 0), then the entries packed, laid out as leaf
 * items of the B-tree's item kinds:
 *
 *   mode 4:  value (the fixed length), key (the key size)
 *   mode 5:  u16 entry length (key size + value length + 2), key, value;
 *            at most 256 entries a page
 *
 * Keys are kept in memory form (eci_dt.h) and compared with the data type
 * comparison (the registered comparison for user types, kind 19; log keys,
 * kind 20, as two unsigned 64-bit numbers).
 *
 * Concurrency: each window has one mutex. Appends, the write-page
 * hand-over, searches and every memory-cursor call take it, and a cursor
 * copies its entry out under it, so that no reader walks a page while it
 * is recycled. A cursor names entries by their ordinal (the count of
 * entries appended before them), which a recycled page cannot reuse: a
 * cursor whose entries were recycled meanwhile moves on to the oldest
 * entry still held. Automatic sequence keys come from one process-wide
 * atomic counter.
 *
 * The window allocates only at open: the oldest page is recycled in place.
 *
 * Results: 0 or a handle on success; -1 or null after recording an error
 * in the calling thread's record, unless said otherwise.
 */
#ifndef ECI_MW_H
#define ECI_MW_H

#include <stdint.h>

#include "eci_dt.h"
#include "eci_idx.h"
#include "eci_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_MW_VALUE_MAX 256   /* longest value */
#define ECI_MW_PAGE_ENTRIES 256 /* most entries of a mode-5 page */
#define ECI_MW_KEY_MAX 64      /* longest key */
#define ECI_MW_PAGE_HDR 16
#define ECI_MW_STAT_VALUE 200  /* value length of eci_mw_insert_stat_int */

/* Key flags (kind parameter 5). */
#define ECI_MW_KF_CALLER 1 /* the caller supplies whole keys */
#define ECI_MW_KF_SEQ 2    /* automatic keys from the sequence, not the clock */

/* Memory cursor operators and states. */
#define ECI_MW_OP_ALL 100
#define ECI_MW_OP_EQ 101
#define ECI_MW_OP_LT 103
#define ECI_MW_OP_GT 104
#define ECI_MW_OP_LE 105
#define ECI_MW_OP_GE 106
#define ECI_MW_OP_BETWEEN 110
#define ECI_MW_CUR_FIRST 2 /* before the first position, walking forward */
#define ECI_MW_CUR_LAST 3  /* after the last position, walking backward */

/* Error codes. */
#define ECI_MW_E_NOMEM 1
#define ECI_MW_E_MUTEX 10
#define ECI_MW_E_ARG 47001
#define ECI_MW_E_PAGEFULL 47003    /* a page claims more than 256 entries */
#define ECI_MW_E_CMP 47004         /* key comparison failed */
#define ECI_MW_E_NOLAST 47008      /* entries without a last key */
#define ECI_MW_E_BATCHDUP 47009    /* equal keys in a batch */
#define ECI_MW_E_SMALLER 147003    /* key smaller than the last */
#define ECI_MW_E_EQUAL 147004      /* key equal to the last */
#define ECI_MW_E_INACTIVE 147005
#define ECI_MW_E_VALLEN 147006     /* value over 256 bytes */
#define ECI_MW_E_OVERWRITTEN 147007 /* pages recycled before the change log took them */
#define ECI_MW_E_UNIT 180060       /* bad size unit */
#define ECI_MW_E_SMALL 180061      /* window below 2 pages */
#define ECI_MW_E_WUNIT 180062      /* bad unit of the descriptor's write-buffer size */
#define ECI_MW_E_WSMALL 180063     /* write buffer below 2 pages */

/* What a window is opened with. */
typedef struct ecimwset {
    int32_t ms_pages;   /* window pages, the header page included (2 or more) */
    int32_t ms_pgsize;  /* page size: the workspace's block size */
    int32_t ms_wpages;  /* write-buffer pages */
    int32_t ms_ovwr;    /* 1: pages may be recycled before collection */
    int32_t ms_mode;    /* 4 fixed-length values, 5 values of up to 256 bytes */
    ecidt_t ms_ktype;   /* 19 or 20 */
    int32_t ms_ksize;   /* key bytes (memory form) */
    int32_t ms_vlen;    /* mode 4: the value length */
    int32_t ms_storage; /* storage option, 0 none */
    int32_t ms_kflags;  /* ECI_MW_KF_ */
    int32_t ms_lang;    /* encoding index for the comparison */
} ecimwset_t;

/* One entry of a batch. Unless the window's keys are the caller's, the
 * first 8 key bytes are overwritten with the batch's sequence or time. */
typedef struct ecimwent {
    int32_t me_len;     /* value length */
    const void *me_val;
    uint8_t *me_key;    /* ms_ksize bytes */
} ecimwent_t;

/* A place in the window: ring page and entry number from 1. where: 0
 * inside, 1 after the newest entry, -1 before the oldest. */
typedef struct ecimwpos {
    int32_t mp_page;
    int32_t mp_entry;
    int32_t mp_where;
} ecimwpos_t;

typedef struct ecimw {
    ecimwset_t mw_set;
    int32_t mw_ring;      /* ring pages: ms_pages - 1 */
    uint8_t *mw_buf;      /* ms_pages pages */
    uint64_t *mw_pord;    /* ordinal of each ring page's first entry */
    ecimutex_t *mw_mutex; /* guards every field below and the buffers */
    int32_t mw_used;      /* ring pages in use */
    int32_t mw_oldest;
    int32_t mw_newest;
    int32_t mw_woff;      /* write offset in the newest page */
    int32_t mw_hand;      /* next page to hand to the change log */
    int32_t mw_waitcnt;   /* completed pages waiting for the change log */
    int32_t mw_waiting;   /* entries appended since the last hand-over */
    int64_t mw_total;     /* entries in the window */
    uint64_t mw_nextord;  /* ordinal of the next entry appended */
    /* A copy of the last key appended, not a reference: with a ring of
     * one page the last entry's page is the next one recycled. */
    int32_t mw_haslast;
    uint8_t mw_lastkey[ECI_MW_KEY_MAX];
    uint8_t *mw_wbuf;     /* write buffer of mw_set.ms_wpages pages, or null */
    int32_t mw_active;
    /* The hand-over to storage (eci_wmem_sync). mw_cont: the page at
     * mw_hand went to storage while it was being filled, so the tree's
     * last leaf holds its first mw_cont_ord.. entries and its next
     * hand-over replaces that leaf; mw_cont_ord is the page's first
     * ordinal, which tells whether it is still the same page. */
    int32_t mw_cont;
    uint64_t mw_cont_ord;
    /* A storage write holds the hand-over (eci_mw_take_begin to
     * eci_mw_take_end); nothing else hands pages over meanwhile. */
    int32_t mw_claimed;
    /* Raised by every change of the hand-over made outside a hold (reset,
     * activation): a hold begun under an older value publishes nothing. */
    uint32_t mw_hgen;
} ecimw_t;

/* A storage write's hold on the hand-over: where its next batch starts
 * and what it has taken, published only once the write is committed. */
typedef struct ecimwtake {
    int32_t mk_hand;      /* ring page the next batch starts at */
    int32_t mk_done;      /* completed pages taken so far */
    int32_t mk_batches;   /* batches taken */
    int32_t mk_partial;   /* the last batch ended with the page being filled */
    int32_t mk_left;      /* pages the last batch left, the page being filled included */
    uint64_t mk_partord;  /* that page's first ordinal */
    uint64_t mk_nextord;  /* the window's next ordinal at the last batch */
    uint32_t mk_gen;      /* mw_hgen when the hold began */
} ecimwtake_t;

/* A memory cursor. After a fetch that returned 1, mc_key holds the key
 * and mc_val the value's mc_vlen bytes, copied out of the window. */
typedef struct ecimwcur {
    ecimw_t *mc_mw;
    int32_t mc_state;   /* ECI_MW_CUR_FIRST or ECI_MW_CUR_LAST */
    int32_t mc_op;
    int32_t mc_result;  /* 1 when the search found entries */
    uint64_t mc_first;  /* ordinals of the first and last positions */
    uint64_t mc_last;
    uint64_t mc_at;     /* current ordinal; mc_first - 1 or mc_last + 1 off the ends */
    ecimwpos_t mc_pos;  /* the current entry's place */
    uint8_t mc_key[ECI_MW_KEY_MAX];
    uint8_t mc_val[ECI_MW_VALUE_MAX];
    int32_t mc_vlen;
} ecimwcur_t;

/* Opens a window (allocating everything it will use) and activates it.
 * 47001 for a missing count, page size or key size, a key type other than
 * 19 and 20, or sizes the pages cannot hold; 1 no memory; 10 mutex. */
ecimw_t *eci_mw_open(const ecimwset_t *set);
void eci_mw_close(ecimw_t *mw);
/* Activating an inactive window without storage option empties it. */
int eci_mw_set_act(ecimw_t *mw, int active);

/* Appends count entries, sorted by key first when they are out of order;
 * equal keys in the batch store nothing (47009). The first entry that
 * fails stops the batch; those before it stay. */
int eci_mw_insert(ecimw_t *mw, ecimwent_t *ents, int32_t count);
/* Appends one entry whose key is a new sequence or time value followed by
 * len bytes of key (at most 16), with a 200-byte value. */
int eci_mw_insert_stat_int(ecimw_t *mw, const void *key, int32_t len, const void *value);

/* 1 found, 0 not found (pos says where the key would be), -1. */
int eci_mw_search(ecimw_t *mw, const void *key, ecimwpos_t *pos);
/* Compares two keys of the window into *result (-1, 0, 1): 0, or -1 with
 * 47004. */
int eci_mw_cmp_key(const ecimw_t *mw, const void *a, const void *b, int *result);
/* Offsets of the entries of mode-5 page image page into iarr (256
 * entries); their count, or -1 with 47003 for a page claiming more. */
int eci_mw_set_var_iarr(const ecimw_t *mw, const uint8_t *page, uint16_t *iarr);
/* Copies the entry at off of page image page: key into key, value into
 * val (256 bytes); the value length. */
int32_t eci_mw_copy_dat(const ecimw_t *mw, const uint8_t *page, int32_t off, void *key, void *val);

/* Write-page hand-over to the change log: copies the waiting pages and the
 * page being filled (at most the write buffer's pages), oldest first, into
 * the write buffer; *waiting the pages still waiting, *copied the pages
 * copied. 147007 when waiting pages were recycled and overwriting is not
 * allowed; 47001 without a write buffer. */
int eci_mw_get_wpage(ecimw_t *mw, int32_t *waiting, int32_t *copied);
/* The same hand-over in steps, for a write that may fail: begin holds
 * it (1 when another write holds it; nothing is taken then), each batch
 * copies the next pages into the write buffer without giving them up
 * (*waiting the pages left after it, the page being filled included;
 * *cont 1 when the batch's first page continues the tree's last leaf;
 * a page being filled that holds no entry is not copied), and end
 * publishes what the batches took when publish is set (the write was
 * committed) or forgets it, so that the pages wait for the next write.
 * While a hold is taken eci_mw_get_wpage refuses (47001). */
int eci_mw_take_begin(ecimw_t *mw, ecimwtake_t *tk);
int eci_mw_take_batch(ecimw_t *mw, ecimwtake_t *tk, int32_t *waiting, int32_t *copied, int *cont);
int eci_mw_take_end(ecimw_t *mw, ecimwtake_t *tk, int publish);
/* 1 when pages or entries wait for the change log, 0 when not, -1. */
int eci_mw_is_wpage(ecimw_t *mw);
/* Closes a page holding entries and forgets what waits. */
int eci_mw_reset_wpage(ecimw_t *mw);

/* Memory cursor: operators 100 all, 101 equal, 103 to 106 below, above,
 * up to, from the key, 110 from keys[0] to keys[1] (both included). */
ecimwcur_t *eci_mw_open_cur(ecimw_t *mw, int op, const void *const *keys);
/* Sets the start: 2 before the first position (walking forward), 3 after
 * the last (walking backward). */
int eci_mw_move_cur(ecimwcur_t *cur, int where);
/* One entry in direction 0 forward or 1 backward: 1 with the entry in the
 * cursor, 0 past the end, -1. */
int eci_mw_fetch_cur(ecimwcur_t *cur, int direction);
void eci_mw_close_cur(ecimwcur_t *cur);

/* The window of an open memory window index, or null (47001). */
ecimw_t *eci_mw_of(eciidx_t *idx);

/* A window belongs to its index for as long as the storage is open, not
 * to one handle: the workspace closes cached handles after a failed
 * commit, a catalogue change or another process's commit, and the
 * entries not yet written to storage must outlive that. A handle opened
 * again takes the window kept for its index (same index number and root,
 * same settings; changed settings start a fresh window, and the old one
 * is retired, still valid for whoever holds it). The kept windows are
 * freed when the storage closes. */

/* The driver table of kind 5. */
extern const eciidxdrv_t eci_g_idx_mw;

#ifdef __cplusplus
}
#endif

#endif /* ECI_MW_H */
