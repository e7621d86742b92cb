/*
 * eci_bt.h - the B-tree index: index kind 0 of the index driver layer, and
 * the eci_bt_ entry points through which the other B-tree based kinds keep
 * their keys. An index maps keys of one data type to record ids: a unique
 * index keeps one record id per key; a non-unique one a record-id group in
 * each leaf item and the ids beyond it in a record-list store
 * (eci_btrlst.h).
 *
 * The descriptor words the B-tree reads (eciidxdesc_t, eci_idx.h): kind
 * word A the record-id group size G (below 2 unique), kind word B the
 * overflow unit U (0 no store), the sub-kind (3 split ratio 100, 5 item
 * kind 2, 6 item kind 3), the split ratio, the record-id size R and type,
 * the key type and length, the store kind (non-zero chunked, 0 ordered),
 * the automatic deletion mode (2 keeps a counter page), and the root,
 * store and counter blocks that create fills in.
 *
 * Counter page (host order): 0  4  number of keys; the rest unused.
 *
 * Export format (appended at the end of the file; host order):
 *
 *   SIZE        DESCRIPTION
 *   2           record-id size R
 *   then per key, ascending:
 *   1           marker 1
 *   2           key length L: varchar, bytes with the terminator; else
 *               the key slot size
 *   L           key in caller's form
 *   4           record-id count n (1 for a unique index)
 *   n x R       record ids in the cursor's forward order
 *   after the last key:
 *   1           marker 0
 *
 * Import reads the same from a file offset and refuses, before using it,
 * any length that its buffers or the index cannot take.
 *
 * Cursor (ecibtcur_t) states, with the function that moves between them:
 *
 *   prepared --eci_bt_cur_open--> empty result        (fetch always 0)
 *                             \-> before first, facing backward
 *   before first --eci_bt_cur_setdir(forward)--> eci_bt_cur_fetch --> on a key
 *   on a key --eci_bt_cur_fetch (range ends)--> parked at that edge
 *   parked --eci_bt_cur_setdir(other way)--> fetch moves off the edge
 *   any with a result --eci_bt_cur_fetch_offset/_edge--> parked at an edge
 *
 * A fetch after anything changed since the cursor last found its place
 * (eci_cm_content_gen) finds the range and the place again from the search
 * keys and the current key, so that inserts, removals and splits between
 * two steps neither repeat nor skip a key: every key of the range that was
 * there and still is comes once and in order, and a key put in ahead of the
 * place comes in its turn.
 *
 * A handle and its cursors belong to one thread at a time; only the
 * cursor's interrupt flag is written by another thread, through
 * eci_bt_cur_intr, and it is read and written atomically.
 *
 * Results: 0, a count or a handle on success; -1 or null after recording
 * an error in the calling thread's record.
 */
#ifndef ECI_BT_H
#define ECI_BT_H

#include <stdint.h>

#include "eci_btitem.h"
#include "eci_btrlst.h"
#include "eci_bttree.h"
#include "eci_crl.h"
#include "eci_idx.h"
#include "eci_io.h"
#include "eci_orl.h"
#include "eci_rlst.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Search types of eci_bt_search. */
#define ECI_BT_S_EQ 0      /* the key */
#define ECI_BT_S_PREFIX 1  /* varchar keys starting with key 1 */
#define ECI_BT_S_BETWEEN 2 /* key 1 to key 2 */
#define ECI_BT_S_ALL 3     /* first to last key */
#define ECI_BT_S_LT 4      /* below key 1 */
#define ECI_BT_S_LE 5      /* up to key 1 */
#define ECI_BT_S_GT 6      /* above key 1 */
#define ECI_BT_S_GE 7      /* from key 1 */

/* Search state of a cursor. */
#define ECI_BTCUR_FOUND 1 /* the search found data */
#define ECI_BTCUR_EMPTY 2 /* the search found nothing */
#define ECI_BTCUR_EINC 4  /* the end position is inclusive */

/* Cursor flags. */
#define ECI_BTCUR_KEY 0x01    /* a key is current */
#define ECI_BTCUR_PARKED 0x02 /* parked at an edge */
#define ECI_BTCUR_UNREAD 0x10 /* the current key's ids are not read yet */

/* Error codes. */
#define ECI_BT_E_NOMEM 1
#define ECI_BT_E_MISSING 32001   /* a handle, descriptor, cursor or context is missing */
#define ECI_BT_E_NOSEARCH 32104  /* positioned change without a search */
#define ECI_BT_E_NOKEY 32105     /* deletion of an absent key */
#define ECI_BT_E_STYPE 32107     /* search type outside 0 to 7 */
#define ECI_BT_E_NOLIST 32108    /* collecting without a search */
#define ECI_BT_E_PREFIX 32109    /* prefix search on no single varchar column */
#define ECI_BT_E_CURSTATE 32110  /* fetch or count without a search or a key */
/* A record-id size and type, or item sizes, the index cannot keep. */
#define ECI_BT_E_RIDSIZE 32122
#define ECI_BT_E_KEYTYPE 145104  /* key type not allowed */
#define ECI_BT_E_KEYLEN 145105   /* key longer than declared or than a file may hold */
#define ECI_BT_E_INTR 145106     /* an overflow list read was interrupted */
#define ECI_BT_E_NOCUR 145107    /* no current key, or the key is absent */
#define ECI_BT_E_DUPKEY 145108   /* duplicate key in a unique index */
#define ECI_BT_E_UNSUPPORTED 180003
#define ECI_BT_E_READ 203        /* import: short or malformed read */
#define ECI_BT_E_WRITE 204       /* export: write failure */
#define ECI_BT_E_SEEK 205        /* export or import: file position */
#define ECI_BT_E_COUNT 35201     /* key count without handle or result place */

/* The longest varchar key a B-tree index may declare, in characters. */
#define ECI_BT_VARCHAR_MAX 512

/* Keeps a key of a search result when it returns above 0, drops it at 0;
 * below 0 the filter failed, after recording the error, and the fetch or
 * collection fails with it. */
typedef int (*ecibt_filter_fn)(ecibt_t *bt, const void *key, const void *arg1,
                               const void *arg2);

/* A B-tree cursor: the search state of changes and the reader of results. */
typedef struct ecibtcur {
    uint16_t bc_state;        /* ECI_BTCUR_FOUND or _EMPTY, | _EINC; 0 no search */
    uint16_t bc_stype;        /* search type */
    ecibtpath_t bc_spath;     /* start path */
    ecibtpath_t bc_epath;     /* end path */
    ecibtitem_t bc_item;      /* current key with its group or value */
    ecibt_t *bc_bt;
    ecibtpos_t bc_cur;        /* current position */
    ecibtpos_t bc_start;      /* start position */
    ecibtpos_t bc_end;        /* end position */
    int32_t bc_ridx;          /* where the reading of the key's ids stands */
    ecicrlcur_t bc_ccur;      /* chunked overflow list cursor */
    eciorlcur_t bc_ocur;      /* ordered overflow list cursor */
    uint16_t bc_flags;        /* ECI_BTCUR_KEY, _PARKED, _UNREAD */
    int16_t bc_dir;           /* ECI_BT_FORWARD or ECI_BT_BACKWARD */
    /* Set by eci_bt_cur_intr from any thread, read by the overflow list
     * reads between pages; accessed only with atomic operations. */
    int32_t bc_intr;
    int32_t *bc_intrp;        /* &bc_intr, handed to the list reads */
    uint8_t *bc_rid;          /* record-id (or value) buffer */
    int32_t bc_ridcap;        /* its size */
    ecibtper_t *bc_per;       /* work area */
    const void *bc_farg1;     /* filter arguments: key 1 and key 2 */
    const void *bc_farg2;
    ecibt_filter_fn bc_filter;
    /* An equality search that found its key left the key's item in
     * bc_item: the first step reads it from there while nothing in any
     * cache changed since before the search (eci_cm_content_gen) and the
     * same thread steps. */
    uint64_t bc_held_gen;
    int32_t bc_held_tid;
    int32_t bc_held;          /* 1 while bc_item holds the start item */
    /* The content generation (eci_cm_content_gen) at which bc_cur, bc_start
     * and bc_end were last known to stand where the range and the current
     * key are, and the thread that found them: a fetch at another
     * generation finds them again from the keys, since an insert or a split
     * may have moved the items, and so does a fetch on another thread, which
     * may read other pages (a transaction's owner reads its own). */
    uint64_t bc_pos_gen;
    int32_t bc_pos_tid;
    /* Copies of the search keys, so that a filter never reads a caller's
     * buffer after the search returned. */
    uint8_t bc_key1[ECI_BT_KEY_SIZE];
    uint8_t bc_key2[ECI_BT_KEY_SIZE];
    /* The path to the place after the tree's last item, as the last search
     * that ended there found it: a search ending there again takes it
     * while nothing in any cache changed since (eci_cm_content_gen), on the
     * same thread, storage and root. Kept when the cursor is reused. */
    ecibtpath_t bc_lastpath;
    uint64_t bc_last_gen;
    const void *bc_last_stm;
    uint32_t bc_last_root;
    int32_t bc_last_tid; /* -1 while nothing is kept */
} ecibtcur_t;

/* Output arguments of the driver's debug slot. */
typedef struct ecibtdbg {
    int32_t bd_type; /* report type 1 to 6 */
    char *bd_text;   /* text buffer */
    int32_t bd_len;  /* its size */
    int32_t bd_pos;  /* in: where to write; out: the new position */
} ecibtdbg_t;

/* The head of the open state of an index kind kept in one B-tree beside a
 * header page (the Z-order and the n-gram full-text index): the storage,
 * the index's descriptor (its root block names the header page) and the
 * B-tree handle. */
typedef struct ecihbt {
    ecistm_t *hb_stm;
    eciidxdesc_t hb_desc;
    ecibt_t *hb_bt;
} ecihbt_t;

/* ---- Index ------------------------------------------------------------- */

/* Creates the root page and the record-list store and normalises the split
 * ratio; fills the descriptor's blocks. */
int eci_bt_create(ecistm_t *stm, eciidxdesc_t *desc);
ecibt_t *eci_bt_open(ecistm_t *stm, const eciidxdesc_t *desc);
int eci_bt_close(ecibt_t *bt);
/* Frees every page of the tree and the record-list store. */
int eci_bt_drop(ecibt_t *bt);
/* Empties the tree and the record-list store. */
int eci_bt_empty(ecibt_t *bt);
/* Installs a sort function for varchar keys (180003 otherwise); it is
 * called as sfn(data, a, b). A null sfn removes it. */
int eci_bt_set_sfn(ecibt_t *bt, int (*sfn)(void *ctx, const void *a, const void *b, ...),
                   void *data);
/* A copy of the handle with its own list handle, for a transaction level. */
ecibt_t *eci_bt_dup_alloc(const ecibt_t *bt);
void eci_bt_dup_free(ecibt_t *bt);
/* Commit of a level copy: to takes from's state in place (its address, and
 * its own search state, stay); from keeps to's former list handles and
 * stays a copy that eci_bt_dup_free frees. */
void eci_bt_dup_commit(ecibt_t *to, ecibt_t *from);

/* Inserts key with value: a record id (R bytes) for item kinds 0 and 1, len
 * value bytes for kinds 2 and 3. */
int eci_bt_insert(ecibt_t *bt, const void *key, const void *value, int32_t len);
/* As eci_bt_insert, with cur as the search state; positioned uses the
 * search cur already holds. */
int eci_bt_insert_int(ecibt_t *bt, const void *key, const void *value, int32_t len,
                      ecibtcur_t *cur, int positioned);
/* Deletes one record id of key (the key with its last one); rid may be null
 * for a unique index and for item kinds 2 and 3. */
int eci_bt_delete(ecibt_t *bt, const void *key, const void *rid);
int eci_bt_delete_int(ecibt_t *bt, const void *key, const void *rid, ecibtcur_t *cur,
                      int positioned);
/* Deletes key with all its record ids; value must be null. */
int eci_bt_delete_nul(ecibt_t *bt, const void *key, const void *value);
int eci_bt_delete_nul_int(ecibt_t *bt, const void *key, const void *value, ecibtcur_t *cur);
/* Deletes every occurrence of the count record ids of ids (rsize bytes
 * each, at most the index's record id size: a shorter one matches every
 * record id that begins with it), calling fn(key, rid, data) after each;
 * a negative fn result ends with -1. */
int eci_bt_delete_ids(ecibt_t *bt, const void *ids, int32_t count, int32_t rsize,
                      int (*fn)(const void *key, const void *rid, void *data), void *data);
int eci_bt_delete_ids_int(ecibt_t *bt, const void *ids, int32_t count, int32_t rsize,
                          int (*fn)(const void *key, const void *rid, void *data), void *data,
                          ecibtcur_t *c1, ecibtcur_t *c2);
/* Automatic deletion of the smallest keys: mode 1 removes leaf pages until
 * amount blocks are freed, any other mode deletes amount keys. */
int eci_bt_delete_bulk(ecibt_t *bt, int mode, int64_t amount, void *owner);

/* Positions cur's search state for type (ECI_BT_S_) between key1 and
 * key2: 1 when the result may hold keys, 0 when it is empty. */
int eci_bt_search(ecibt_t *bt, int type, const void *key1, const void *key2, ecibtcur_t *cur);
/* Adds the record ids of cur's search result to list. */
int eci_bt_getlst(ecibt_t *bt, ecirlst_t *list, ecibtcur_t *cur);

/* Appends the export format to file. */
int eci_bt_export(ecibt_t *bt, eciio_t *file);
/* Inserts the keys of the export format at offset of file. */
int eci_bt_import(ecibt_t *bt, eciio_t *file, int64_t offset);

/* Writes report type 1 to 6 into text (len bytes in all) from pos: 1 the
 * descriptor, 2 the leaf level's pages with their overflow lists, 3 the
 * same without, 4 every level from the leaves up, 5 the status report, 6
 * the size summary. ctx is a cursor (the driver passes a fresh one). The
 * new text position; pos unchanged on failure. */
int eci_bt_debug(ecibt_t *bt, int type, void *ctx, char *text, int pos, int len);

/* ---- Cursors ----------------------------------------------------------- */

ecibtcur_t *eci_bt_cur_prepare(ecibt_t *bt);
/* A closed cursor's state made ready for handle bt, as a fresh prepare
 * would leave it, keeping its buffers; cur comes from eci_bt_cur_park. */
ecibtcur_t *eci_bt_cur_reuse(ecibtcur_t *cur, ecibt_t *bt);
/* Lets go of what an open cursor holds beyond its buffers (the ordered
 * list cursor), for eci_bt_cur_reuse or eci_bt_cur_close later. */
void eci_bt_cur_park(ecibtcur_t *cur);
/* Searches and stands before the first key, facing backward: 0, -1. */
int eci_bt_cur_open(ecibtcur_t *cur, int type, const void *key1, const void *key2);
/* 1 on the next key, 0 no more keys, -1. */
int eci_bt_cur_fetch(ecibtcur_t *cur);
/* Parks before the first key (edge 0) or after the last (other): 1. */
int eci_bt_cur_fetch_offset(ecibtcur_t *cur, int edge);
/* Parks before the first (request 2) or after the last (other) when the
 * search found data: 1. */
int eci_bt_cur_fetch_edge(ecibtcur_t *cur, int request, int pass);
/* *rid points at the next record id (or value) of the current key, *len
 * its length: 1; 0 none left; -1. */
int eci_bt_cur_getdid(ecibtcur_t *cur, void **rid, int32_t *len);
/* For a tree of one record id or value per key (no groups, or item kinds
 * 2 and 3): eci_bt_cur_fetch and the key's one eci_bt_cur_getdid in a
 * single step, *rid pointing at the id (or value) in the cursor's item,
 * valid until the cursor's next fetch. 1, 0 no more keys, -1 (the key
 * stays current when only reading its id failed). A grouped tree: -1
 * with ECI_BT_E_CURSTATE. */
int eci_bt_cur_next(ecibtcur_t *cur, void **rid, int32_t *len);
/* The current key's record-id count: 0, or -1 with 32110. */
int eci_bt_cur_getcnt(ecibtcur_t *cur, int64_t *count);
/* Copies the current key (caller's form, cut to len; a varchar key with its
 * terminator when flag is 1): 0, or -1 with 145107. */
int eci_bt_cur_getkey(ecibtcur_t *cur, void *buf, int32_t len, int flag);
int eci_bt_cur_setdir(ecibtcur_t *cur, int direction);
int eci_bt_cur_getdir(const ecibtcur_t *cur);
/* Moves an executed range cursor (not an equality or prefix search),
 * turned to direction (ECI_BT_FORWARD, ECI_BT_BACKWARD), onto the first
 * key at or above key (backward: the last at or below it) within the
 * search's range, with one descent instead of a walk over the keys
 * between, as a fetch moves onto a key; a key beyond the range's far end
 * parks the cursor there. 1 on a key, 0 parked, -1 (ECI_BT_E_CURSTATE
 * without a range search). */
int eci_bt_cur_seek(ecibtcur_t *cur, const void *key, int direction);
int eci_bt_cur_set_filter(ecibtcur_t *cur, ecibt_filter_fn fn, const void *arg1,
                          const void *arg2);
/* Sets the interrupt flag; any thread. 0. */
int eci_bt_cur_intr(ecibtcur_t *cur);
void eci_bt_cur_close(ecibtcur_t *cur);
/* The first record id or value of key into out, whose size *len gives on
 * entry; *len its length on return. 145107 when the key is absent,
 * 145105 when out is too small. */
int eci_bt_cur_get_eq_dat(ecibt_t *bt, const void *key, void *out, int32_t *len,
                          ecibtcur_t *cur);

/* The driver table of kind 0. */
extern const eciidxdrv_t eci_g_idx_bt;

#ifdef __cplusplus
}
#endif

#endif /* ECI_BT_H */
