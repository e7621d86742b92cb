/*
 * eci_cur.h - cursors: one search over one index of a workspace, handing
 * out the record ids it finds one at a time, forwards or backwards.
 *
 * Five cursor kinds share the record ecicur_t and one table of seven
 * operations (ecicurdrv_t, in eci_g_cur_fn by kind):
 *
 *   kind  name  made by
 *   0     lst   operator 100 on a list index (a list of record ids)
 *   1     non   operators 100, 101, 103 to 107, 110, 111 on an index
 *   2     or    operator 108: one equality search per key, merged by id
 *   3     and   eci_cur_prepare_and: two cursors intersected
 *   4     mem   the memory part of a memory-window index (memory flag 1)
 *
 * A search is an operator code and a list of key values (the condition):
 *
 *   code  meaning                              keys  search mode
 *   100   all records                          0     3
 *   101   key equal                            1     0
 *   103   key less than                        1     4
 *   104   key greater than                     1     6
 *   105   key less or equal                    1     5
 *   106   key greater or equal                 1     7
 *   107   match on a string key (prefix)       1     1
 *   108   key equal to any key of a list       1..   0 per key
 *   110   key between two keys, either order   2     2
 *   111   key between two keys, as given       2     2
 *   (102, 109 and codes outside 100 to 111 are refused with 145119)
 *
 * Fetch directions: 0 next, 1 previous, 2 back to before the first
 * record, 3 past the last record.
 *
 * State flags (ECI_CUR_S_), with the call that sets each:
 *
 *   prepared (0) --eci_cur_execute--> started (4) --> executed (4|1)
 *   any state   --eci_cur_intr-->     interrupted (|2): execute, fetch,
 *                                     get_did, get_key and get_cnt then
 *                                     fail with 145106
 *   any state   --eci_cur_close-->    gone
 *
 * An execution that fails clears flag 4 again, so that an interrupting
 * thread never waits for an execution that has ended.
 *
 * A cursor belongs to one thread, except eci_cur_intr, which another
 * thread may call while the owner executes or fetches: it only sets the
 * cursor's flags (atomically) and the interrupt word of the index kind's
 * own cursor; cursors inside a combination see the interruption through
 * their parent link, never by being walked from the interrupting thread,
 * since the owner replaces them while it executes.
 *
 * Results: 0, 1 (a record), a count or a handle on success; -1 or null
 * after recording an error in the calling thread's error record.
 */
#ifndef ECI_CUR_H
#define ECI_CUR_H

#include <stdint.h>

#include "eci_idx.h"
#include "eci_rlst.h"
#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cursor kinds: the index of eci_g_cur_fn. */
#define ECI_CUR_LST 0
#define ECI_CUR_NON 1
#define ECI_CUR_OR 2
#define ECI_CUR_AND 3
#define ECI_CUR_MEM 4
#define ECI_CUR_KINDS 5

/* Operator codes. */
#define ECI_CUR_OP_ALL 100
#define ECI_CUR_OP_EQ 101
#define ECI_CUR_OP_LT 103
#define ECI_CUR_OP_GT 104
#define ECI_CUR_OP_LE 105
#define ECI_CUR_OP_GE 106
#define ECI_CUR_OP_MATCH 107
#define ECI_CUR_OP_IN 108
#define ECI_CUR_OP_BETWEEN 110    /* the smaller key first, whatever the order */
#define ECI_CUR_OP_BETWEEN_AS 111 /* the keys as given */

/* Fetch directions. */
#define ECI_CUR_NEXT 0
#define ECI_CUR_PREV 1
#define ECI_CUR_BEFORE_FIRST 2
#define ECI_CUR_AFTER_LAST 3

/* State flags. */
#define ECI_CUR_S_EXECUTED 0x0001
#define ECI_CUR_S_INTR 0x0002
#define ECI_CUR_S_STARTED 0x0004

/* Combination modes of AND cursors and list merges. */
#define ECI_CUR_AND_ID 1    /* in record id order */
#define ECI_CUR_AND_LEFT 2  /* in the order the left cursor delivered */
#define ECI_CUR_AND_RIGHT 3 /* in the order the right cursor delivered */

/* Kind words of a list index (its descriptor's kind field). */
#define ECI_LS_INNER 105 /* wraps a list a cursor produced; owned by its cursor */
#define ECI_LS_USER 106  /* built and owned by the caller */

/* A string-key condition holds at most this many keys, of at most this
 * many converted bytes together (terminators included). */
#define ECI_CUR_MAX_KEYS 130
#define ECI_CUR_MAX_KEY_BYTES 65535

/* Lock modes of eci_cur_prepare. */
#define ECI_CUR_LOCK_NONE 0
#define ECI_CUR_LOCK_STORAGE 1 /* the search holds the storage lock */

/* Error codes. */
#define ECI_CUR_E_MEMORY 1
#define ECI_CUR_E_KEYTYPE 13002     /* key type without cursor support; key list too long */
#define ECI_CUR_E_NOMEMPART 48001   /* memory cursor on a window index without its memory part */
#define ECI_CUR_E_CONVERT 145103    /* the key conversion gave no text */
#define ECI_CUR_E_INTR 145106       /* interrupted cursor */
#define ECI_CUR_E_NOKEY 145107      /* key read without a current record */
#define ECI_CUR_E_OPERATOR 145119   /* operator code not valid for the target */
#define ECI_CUR_E_ARG 180001        /* missing argument, list or record id */
#define ECI_CUR_E_BUFSIZE 180002    /* key buffer smaller than a fixed-size key */
#define ECI_CUR_E_UNSUPPORTED 180003
#define ECI_CUR_E_WIDTH 180009      /* AND of cursors with different record id widths */
#define ECI_CUR_E_BUSY 180019       /* storage lock busy at prepare */

/* A search condition: the target, the operator and copies of the keys. */
typedef struct ecicurcond {
    eciidx_t *cc_idx;
    int32_t cc_op;
    const void **cc_keys; /* the copies, ended by null */
    int32_t *cc_lens;     /* their lengths in bytes */
    int32_t cc_nkeys;
    uint8_t *cc_buf;      /* the copies, one after the other */
    int32_t cc_buflen;
    /* The two keys of a swapped between-search, copied in their new
     * order; sized from those keys, never a fixed area. */
    uint8_t *cc_swap;
} ecicurcond_t;

struct ecicur;

/* One cursor kind's operations, in this order; a null slot is an
 * operation the kind does not have. */
typedef struct ecicurdrv {
    /* Fills the kind part of cur for a search of op with keys over idx. */
    int (*prepare)(struct ecicur *cur, eciidx_t *idx, int op, const void *const *keys,
                   const int16_t *opts);
    /* Runs the search once. */
    int (*execute)(struct ecicur *cur);
    /* Passes an interruption to what the kind owns that another thread may
     * safely touch; 0. */
    int (*intr)(struct ecicur *cur);
    /* Frees the kind part (the record itself is freed by eci_cur_close). */
    void (*close)(struct ecicur *cur);
    /* Moves in a direction: 1 on a record, 0 at an end, -1. */
    int (*fetch)(struct ecicur *cur, int direction);
    /* Copies the current key into buf of size bytes. */
    int (*get_key)(struct ecicur *cur, void *buf, int32_t size);
    /* A new, unexecuted cursor of the same search, or null. */
    struct ecicur *(*copy)(struct ecicur *cur);
} ecicurdrv_t;

extern const ecicurdrv_t eci_g_cur_lst_fn;
extern const ecicurdrv_t eci_g_cur_non_fn;
extern const ecicurdrv_t eci_g_cur_or_fn;
extern const ecicurdrv_t eci_g_cur_and_fn;
extern const ecicurdrv_t eci_g_cur_mem_fn;
extern const ecicurdrv_t *const eci_g_cur_fn[ECI_CUR_KINDS];

/* The cursor record. */
typedef struct ecicur {
    int32_t cu_kind;    /* ECI_CUR_; read atomically by eci_cur_intr */
    int32_t cu_owned;   /* a list cursor owns its list index */
    int32_t cu_ridw;    /* record id width in bytes */
    const void *cu_did; /* current record id, null when none */
    int32_t cu_didlen;
    int32_t cu_dir;     /* direction of the last move: 0 forward, 1 backward */
    ecistm_t *cu_stm;
    /* ECI_CUR_S_ flags; written by eci_cur_intr from another thread, so
     * read and written only with atomic operations. */
    uint16_t cu_state;
    struct ecicur *cu_parent; /* a cursor whose interruption this one shares */
    int32_t cu_level;         /* transaction level */
    int32_t cu_clock;         /* caller's lock thread, -1 none */
    int32_t cu_olock;         /* thread of the storage lock this cursor took, -1 none */
    int32_t cu_lockmode;
    struct ecicur *cu_src;    /* the cursor a counting copy was made from */
    /* Non-zero once interrupted: the word that record-id list sorts of
     * this cursor and its descendants watch. Atomic, as cu_state. */
    int32_t cu_intr;
    union {
        struct { /* index cursor */
            ecicurcond_t *cond;
            eciidxcur_t *icur;
            int32_t mode;            /* search mode of the index kind */
            const void *key1[2];     /* key part lists of cur_open */
            const void *key2[2];
            int16_t *opts;           /* ended by a negative value, or null */
            int32_t positioned;      /* a key is current in icur */
            /* Every key has one id (eci_idx_cur_single), and the current
             * key's has been handed out: the next fetch moves on at once. */
            int32_t single;
            int32_t served;
            /* 1 + the direction icur was last turned to, 0 when its open or
             * a jump to an edge may have turned it since: a fetch turns it
             * only when the direction changes. */
            int32_t turned;
        } non;
        struct { /* list cursor */
            eciidx_t *list;
            int32_t pos;
        } lst;
        struct { /* OR cursor */
            ecicurcond_t *cond;
            int32_t n;
            struct ecicur **sub;
            uint8_t *ended;          /* per sub-cursor: ran out in the direction */
            int32_t target;          /* sub-cursor holding the current record, -1 */
            int32_t lastdir;         /* -1 after execute or a reset */
        } or_;
        struct { /* AND cursor */
            struct ecicur *left, *right;
            int32_t mode;
            int32_t streaming;
            int32_t lastdir;         /* -1 after execute or a reset */
            int32_t endeddir;        /* direction that reached its end, -1 none */
        } and_;
        struct { /* memory cursor */
            eciidx_t *idx;
            void *mwcur;
        } mem;
    } cu_k;
} ecicur_t;

/* ---- Cursors ---------------------------------------------------------- */

/* A cursor over idx (an index handle or a list index) at transaction
 * level: memflag 1 reads a memory-window index's memory part; keys are
 * the condition's values ended by null; opts an option list of 16-bit
 * values ended by a negative one, or null. With lockmode 1 and lockthr -1
 * the cursor takes the storage lock of the calling thread until close. */
ecicur_t *eci_cur_prepare(eciidx_t *idx, int level, int op, int memflag,
                          const void *const *keys, const int16_t *opts, int32_t lockthr,
                          int lockmode);
/* Runs the search; a second call returns 0 at once. */
int eci_cur_execute(ecicur_t *cur);
/* Interrupts cur, also from another thread; waits while cur executes. */
int eci_cur_intr(ecicur_t *cur);
/* 1 with a current record, 0 at an end, -1; directions 2 and 3 give 1. */
int eci_cur_fetch(ecicur_t *cur, int direction);
/* The current record id (null and 0 when there is none): 0. */
/* Moves an executed index cursor over a B-tree or multi-value index, as
 * a fetch in direction (ECI_CUR_NEXT, ECI_CUR_PREV) would, onto the first
 * record whose key is at or above key (backward: at or below it) within
 * its search's range: one descent instead of a walk over the keys
 * between. key is in the caller's form. 1 on a record, 0 none left, -1
 * (180003 for other cursors, 32110 for equality and prefix searches). */
int eci_cur_seek(ecicur_t *cur, const void *key, int direction);
int eci_cur_get_did(ecicur_t *cur, const void **did, int32_t *len);
/* The current key (index and memory cursors). */
int eci_cur_get_key(ecicur_t *cur, void *buf, int32_t size);
/* The number of records the search yields; *count holds the records
 * counted so far when counting fails. */
int eci_cur_get_cnt(ecicur_t *cur, int64_t *count);
/* Closes and frees; releases a storage lock the cursor took. Null is
 * ignored. */
void eci_cur_close(ecicur_t *cur);
/* 2 when cur or one of its parents is interrupted, else 0. */
int eci_cur_exec_is_intr(const ecicur_t *cur);

/* With one side null the other is returned; else eci_cur_and_prepare with
 * mode 1, 2 or 3 (any other value means 1). */
ecicur_t *eci_cur_prepare_and(ecicur_t *left, ecicur_t *right, int mode);
/* The AND cursor of two cursors, which it then owns. */
ecicur_t *eci_cur_and_prepare(ecicur_t *left, ecicur_t *right, int mode);

/* List conversions: each returns the list cursor that replaces its input
 * (closing the input), or null with the input left open. */
ecicur_t *eci_cur_lst_cnv(ecicur_t *cur);
/* As eci_cur_lst_cnv, each id carrying its earlier position (4 bytes). */
ecicur_t *eci_cur_lst_sort_cnv(ecicur_t *cur);
/* Sorts a list cursor's list (copied first when the cursor does not own
 * it): 0. */
int eci_cur_lst_sort(ecicur_t *cur);
/* The records of both list cursors in the order of mode (ECI_CUR_AND_),
 * as a new list cursor; closes both. */
ecicur_t *eci_cur_lst_merge(ecicur_t *left, ecicur_t *right, int mode);

/* ---- Conditions ------------------------------------------------------- */

ecicurcond_t *eci_cur_cond_alloc(eciidx_t *idx, int op, const void *const *keys);
void eci_cur_cond_free(ecicurcond_t *cond);
/* The search mode of the condition's operator, filling the key part
 * lists: first gets every key of 108 (room for cc_nkeys + 1 entries),
 * else the first key; second the second key of 110 and 111. -1 with
 * 145119 for an operator without a search mode. */
int eci_cur_cond_parse_key(const ecicurcond_t *cond, const void **first, const void **second);

/* ---- List indexes ----------------------------------------------------- */

/* A user list of record ids of width bytes; a given buffer of capacity
 * ids is wrapped read-only. */
eciidx_t *eci_ls_create_user(ecistm_t *stm, void *buffer, int width, int capacity, int grow,
                             int sorted);
/* Wraps list (taken over) as an inner list. */
eciidx_t *eci_ls_create_inner(ecistm_t *stm, ecirlst_t *list, int width);
int eci_ls_insert(eciidx_t *ls, const void *rid);
int eci_ls_delete(eciidx_t *ls, const void *rid);
/* Frees the list and the record; null is ignored. */
void eci_ls_drop(eciidx_t *ls);
/* The record-id list of a list index, or null. */
ecirlst_t *eci_ls_list(const eciidx_t *ls);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CUR_H */
