/*
 * eci_idx.h - the index driver layer.
 *
 * Every operation on an index of a workspace goes through this layer. It
 * picks the kind's table of operations (eciidxdrv_t) from eci_g_idx_fn by
 * the kind number in the index descriptor, keeps the open index handle with
 * one state per transaction level, converts string key parts into the
 * workspace's encoding when the index has a key conversion function, and
 * runs the automatic deletion of old records before an insert.
 *
 * Transaction levels (0 outside a transaction of the calling thread, 1 to
 * 3 inside) each have their own state; level L's state is a copy of level
 * L-1's made by the kind's desc_dup:
 *
 *   L empty --eci_idx_begin(L)-->    L = desc_dup(L-1)
 *   L held  --eci_idx_commit(L)-->   desc_commit(L-1, L); L let go; L empty
 *   L held  --eci_idx_rollback(L)--> L let go; L empty
 *
 * so changes made inside a transaction reach level 0 only through commit.
 * Commit brings the level L-1 state up to date in place, so that a cursor
 * reading level 0 without a lock (another thread's) goes on reading the
 * same, now committed, state instead of one freed under it. A state let go
 * is freed by desc_free at once when no cursor of the handle is open, else
 * kept (ix_old) until then or until the handle is freed: a cursor of the
 * transaction may still stand on it.
 *
 * The layer holds no lock: the index catalogue opens and closes handles
 * under the workspace mutex, and writes run under the workspace's storage
 * lock and the calling thread's transaction.
 *
 * Results: 0 (or the kind's result where a function says so) or a handle on
 * success; -1 or null after recording an error in the calling thread's
 * error record.
 */
#ifndef ECI_IDX_H
#define ECI_IDX_H

#include <stddef.h>
#include <stdint.h>

#include "eci_code.h"
#include "eci_csv.h"
#include "eci_io.h"
#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Index kinds: the descriptor's kind word and the index of eci_g_idx_fn. */
#define ECIIDX_KIND_BT 0  /* B-tree */
#define ECIIDX_KIND_FT 1  /* full text */
#define ECIIDX_KIND_KT 2  /* key tree */
#define ECIIDX_KIND_ZT 3  /* Z-order */
#define ECIIDX_KIND_MT 4  /* multi-value */
#define ECIIDX_KIND_MW 5  /* memory window */
#define ECIIDX_KIND_FT2 6 /* full text 2 */
#define ECIIDX_KIND_COUNT 7

/* Automatic deletion modes (descriptor offset 22). */
#define ECIIDX_DEL_NONE 0
#define ECIIDX_DEL_SIZE 1  /* by storage size, amounts in blocks */
#define ECIIDX_DEL_COUNT 2 /* by record count */

#define ECIIDX_DESC_SIZE 120
#define ECIIDX_NAME_SIZE 32
/* Key parts an operation passes on; a longer list is cut after these. */
#define ECIIDX_MAX_KEYS 32
/* Level 0 and transaction levels 1 to 3. */
#define ECIIDX_LEVELS 4

/* Error codes. */
#define ECI_IDX_E_MEMORY 1
#define ECI_IDX_E_ARG 45001         /* bad argument, level or level handle */
#define ECI_IDX_E_KIND 45018        /* kind above 6, or an optional operation missing */
#define ECI_IDX_E_CONVERT 145103    /* the conversion function gave no text */
#define ECI_IDX_E_NOTABLE 145117    /* the kind has no table */
#define ECI_IDX_E_UNSUPPORTED 180003 /* "operation not supported" */

/*
 * The index descriptor: the catalogue's value for an index name and a
 * record of dump files, so its bytes are a file format (little-endian; the
 * structure is written verbatim, on little-endian hosts only):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     2  kind (0 to 6)
 *        2     2  kind word A: record-id group size (B-tree based kinds),
 *                 position width (ft), 1 (mt, mw, ft2)
 *        4     2  kind word B: overflow unit of the record-list store
 *                 (B-tree based kinds), number of text columns (ft)
 *        6     2  sub-kind (mt: 1, 4, 5, 6; mw: 4, 5; ft2: 6)
 *        8     2  split ratio in percent, 0 the kind's default
 *       10     2  record id size (2, 4, 8), or mt/mw sub-kind 4's inline
 *                 data size
 *       12     2  key data type: low byte the type code, high byte its
 *                 sub-kind (key length or level for codes 19 and 20)
 *       14     2  key size (longest string key)
 *       16     2  B-tree record-list store kind: non-zero chunked, 0 ordered
 *       18     2  number of key columns (1)
 *       20     2  record-id type (0)
 *       22     2  automatic deletion mode (ECIIDX_DEL_)
 *       24     4  deletion threshold (blocks or records)
 *       28     4  deletion amount (blocks or records)
 *       32     4  unit the threshold was given in (1 KiB, 2 MiB, 3 GiB,
 *                 other blocks)
 *       36     4  unit the amount was given in
 *       40    32  index name, NUL-terminated, 1 to 20 characters
 *       72     4  root block, set by the kind's create
 *       76     4  block of the record-list store, 0 when none
 *       80     4  counter block of deletion by count, 0 when none
 *       84     4  index number in the workspace, also its page group
 *       88    32  eight kind parameters (memory window, full text 2)
 */
typedef struct eciidxdesc {
    uint16_t id_kind;
    uint16_t id_worda;
    uint16_t id_wordb;
    uint16_t id_subkind;
    uint16_t id_split;
    uint16_t id_ridsize;
    uint16_t id_keytype;
    uint16_t id_keysize;
    uint16_t id_rlkind;
    uint16_t id_keycols;
    uint16_t id_ridtype;
    uint16_t id_delmode;
    uint32_t id_delthr;
    uint32_t id_delamt;
    uint32_t id_thrunit;
    uint32_t id_amtunit;
    char id_name[ECIIDX_NAME_SIZE];
    uint32_t id_root;
    uint32_t id_rlblock;
    uint32_t id_cntblock;
    uint32_t id_idxno;
    uint32_t id_kparm[8];
} eciidxdesc_t;

#ifdef __cplusplus
#define ECIIDX_ASSERT_ static_assert
#else
#define ECIIDX_ASSERT_ _Static_assert
#endif
ECIIDX_ASSERT_(sizeof(eciidxdesc_t) == ECIIDX_DESC_SIZE, "index descriptor is 120 bytes");
ECIIDX_ASSERT_(offsetof(eciidxdesc_t, id_delthr) == 24, "deletion threshold at 24");
ECIIDX_ASSERT_(offsetof(eciidxdesc_t, id_name) == 40, "index name at 40");
ECIIDX_ASSERT_(offsetof(eciidxdesc_t, id_root) == 72, "root block at 72");
ECIIDX_ASSERT_(offsetof(eciidxdesc_t, id_kparm) == 88, "kind parameters at 88");
ECIIDX_ASSERT_(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
               "the descriptor is stored verbatim as a little-endian record");
#undef ECIIDX_ASSERT_

struct eciidx;

/* A key conversion function: the key part text converted under the
 * workspace's encoding table, or null when it cannot be converted. The
 * layer copies the result; it does not take it over. */
typedef const char *(*eciidx_cfn_t)(const ecicodefn_t *fn, const char *part);

/* A sort function installed on a string-keyed index: the ordering of keys a
 * and b under the sort context ctx. */
typedef int (*eciidx_sfn_t)(void *ctx, const void *a, const void *b, ...);

/* The sort context that eci_idx_imp_cmp reads. */
typedef struct eciidxsortctx {
    int (*sc_cmp)(const void *a, const void *b); /* the comparison of two keys */
} eciidxsortctx_t;

/*
 * One kind's operations, in this fixed order. "state" is the kind's state
 * of one level (a level handle), "cstate" the kind's state of one cursor.
 * Optional operations may be null; the layer then fails without calling.
 */
typedef struct eciidxdrv {
    /* Creates the index's storage and fills the descriptor's blocks. */
    int (*create)(ecistm_t *stm, eciidxdesc_t *desc);
    /* Writes the index's data to an open dump file. */
    int (*export_)(void *state, eciio_t *file);
    /* Reads the kind's data from a dump file at offset; format is the dump
     * header's format word. */
    int (*import_)(void *state, eciio_t *file, int64_t offset, int32_t *format);
    /* Frees every block of the index. */
    int (*drop)(void *state, int level);
    /* Removes every record, keeping the index. */
    int (*empty)(void *state, int level);
    /* Opens the index: the level-0 state, or null. */
    void *(*open)(ecistm_t *stm, struct eciidx *idx);
    /* Frees the level-0 state. */
    void (*close)(void *state);
    /* Installs a sort function and a key conversion function. */
    int (*set_sfn)(void *state, eciidx_sfn_t sfn, eciidx_cfn_t cfn);
    /* Adds data under a key: 0 or negative. */
    int (*insert)(void *state, const void *const *keys, const void *data, int32_t len);
    /* Removes data (all data of the key when null) under a key. */
    int (*delete_)(void *state, const void *const *keys, const void *data);
    /* Removes count records by id. */
    int (*delete_ids)(void *state, const void *ids, int32_t count);
    /* Replaces the data under a key. */
    int (*update)(void *state, const void *const *keys, const void *data, int32_t len);
    /* A cursor's state over the index at level, or null. */
    void *(*cur_prepare)(void *state, int level);
    /* Positions a cursor for a search mode between two key lists. */
    int (*cur_open)(void *cstate, int mode, const void *const *first, const void *const *second,
                    void *opts);
    /* Frees the cursor's state. */
    void (*cur_close)(void *cstate);
    /* Interrupts a running fetch; 0. */
    int (*cur_intr)(void *cstate);
    /* Next key: 1 on a key, 0 at the end, -1. */
    int (*cur_fetch)(void *cstate);
    /* Moves by the fetch direction 2 or 3: 1, 0 or -1. */
    int (*cur_fetch_offset)(void *cstate, int direction);
    /* Next record id of the current key: 1, 0 when used up, -1. */
    int (*cur_getdid)(void *cstate, void *did, int32_t *len);
    /* Number of record ids of the current key. */
    int (*cur_getcnt)(void *cstate, int64_t *count);
    /* Copies the current key into buf of size bytes. */
    int (*cur_getkey)(void *cstate, void *buf, int32_t size, int flag);
    /* Sets the fetch direction 0 or 1. */
    int (*cur_setdir)(void *cstate, int direction);
    /* A copy of state for level, or null. */
    void *(*desc_dup)(void *state, int level);
    /* Frees a level state that commit or rollback let go of (for a kind
     * without desc_commit, the former level L-1 state on commit). */
    void (*desc_free)(void *state);
    /* The number of records. */
    int (*get_count)(void *state, int64_t *count);
    /* Deletes old records: mode 1 amount in blocks, mode 2 in records. */
    int (*delete_auto)(void *state, int mode, int64_t amount);
    /* Writes the kind's debug output. */
    void (*debug)(void *state, void *out);
    /* Loads records from an open CSV file. */
    int (*csvimpt)(void *state, ecicsv_t *csv, const void *opts);
    /* Commit of a level: makes state `to` (level L-1) hold what `from`
     * (level L) holds, in place, so that what points at `to` stays valid;
     * `from` is left a state that desc_free frees and that a cursor still
     * on it may read. Null: commit frees level L-1 and puts level L in its
     * place. */
    void (*desc_commit)(void *to, void *from);
} eciidxdrv_t;

/* The kinds' tables, indexed by kind; a null entry is a kind not built into
 * the library. Entries must not change while an index of the kind is open. */
extern const eciidxdrv_t *eci_g_idx_fn[ECIIDX_KIND_COUNT];

/* An open index of one workspace. */
typedef struct eciidx {
    eciidxdesc_t ix_desc;
    void *ix_level[ECIIDX_LEVELS]; /* level 0 committed; 1 to 3 transaction copies */
    ecistm_t *ix_stm;              /* the workspace's storage, not owned */
    eciidx_cfn_t ix_cfn;           /* key conversion function, null none */
    uint32_t ix_hash;              /* hash of the index name */
    void *ix_wks;                  /* owning workspace, not owned */
    struct eciidx *ix_next;        /* the workspace's open-index chain */
    /* Open cursors of the layer over this handle, plus ECIIDX_PIN_CLOSED
     * once eci_idx_close was called; changed only with atomic operations.
     * A closed handle with cursors still open is freed by the last of
     * their eci_idx_cur_close, so that no cursor reads a freed index. */
    int32_t ix_pins;
    /* A B-tree or multi-value index's cursor state that the last cursor
     * close left for the next prepare, so that a point read or a short
     * scan through a cursor allocates nothing and keeps its page copies; taken and given back only by atomic exchange, freed with
     * the handle. */
    void *ix_spare;
    /* Level states let go of while a cursor was open (eci_idx_commit,
     * eci_idx_rollback), freed once none is. Changed only by the thread
     * that owns the transaction, and by the handle's free. */
    struct eciidxold *ix_old;
} eciidx_t;

/* A level state waiting for the handle's cursors to close. */
typedef struct eciidxold {
    void *io_state;
    struct eciidxold *io_next;
} eciidxold_t;

#define ECIIDX_PIN_CLOSED 0x40000000

/* A cursor of the layer over one index. */
typedef struct eciidxcur {
    eciidx_t *ic_idx;
    void *ic_state; /* the kind's cursor state */
    const struct eciidxdrv *ic_drv; /* the kind's table, found at prepare */
} eciidxcur_t;

/* ---- Life cycle ------------------------------------------------------- */

int eci_idx_create(ecistm_t *stm, eciidxdesc_t *desc);
eciidx_t *eci_idx_open(ecistm_t *stm, const eciidxdesc_t *desc);
/* Closes level 0 and frees the handle; null is ignored. Level copies still
 * held are freed first, so that an abandoned transaction leaks nothing.
 * While cursors of the handle are open, all of this waits for the last of
 * them to be closed; the handle must not be used otherwise meanwhile. */
void eci_idx_close(eciidx_t *idx);
int eci_idx_set_sfn(eciidx_t *idx, eciidx_sfn_t sfn, eciidx_cfn_t cfn);

/* ---- Whole-index operations on the state of one level ------------------ */

int eci_idx_export(eciidx_t *idx, int level, eciio_t *file);
int eci_idx_import(eciidx_t *idx, int level, eciio_t *file, int64_t offset, int32_t *format);
int eci_idx_drop(eciidx_t *idx, int level);
int eci_idx_empty(eciidx_t *idx, int level);
/* The kind's result as it is. */
int eci_idx_delete_ids(eciidx_t *idx, int level, const void *ids, int32_t count);
/* 180003 for a kind without CSV import. */
int eci_idx_csvimpt(eciidx_t *idx, int level, ecicsv_t *csv, const void *opts);

/* ---- Keyed changes: the kind's result as it is ------------------------- */

/* keys: key parts ended by null; only the first 32 are passed on. Insert
 * first runs the automatic deletion that the descriptor asks for. */
int eci_idx_insert(eciidx_t *idx, int level, const void *const *keys, const void *data,
                   int32_t len);
int eci_idx_delete(eciidx_t *idx, int level, const void *const *keys, const void *data);
int eci_idx_update(eciidx_t *idx, int level, const void *const *keys, const void *data,
                   int32_t len);
/* Makes room before inserting len bytes of data; 0 when nothing was due. */
int eci_idx_auto_delete(eciidx_t *idx, int level, int32_t len);

/* ---- Transaction levels 1 to 3 ----------------------------------------- */

int eci_idx_begin(eciidx_t *idx, int level);
int eci_idx_commit(eciidx_t *idx, int level);
int eci_idx_rollback(eciidx_t *idx, int level);

/* Debug output of the state below level (1 to 3), which must hold no copy
 * of its own. */
int eci_idx_debug(eciidx_t *idx, int level, void *out);

/* ---- Cursors: the kind's result as it is -------------------------------- */

eciidxcur_t *eci_idx_cur_prepare(eciidx_t *idx, int level);
int eci_idx_cur_open(eciidxcur_t *cur, int mode, const void *const *first,
                     const void *const *second, void *opts);
/* Closes the kind's cursor and frees cur; null is ignored. */
void eci_idx_cur_close(eciidxcur_t *cur);
int eci_idx_cur_intr(eciidxcur_t *cur);
int eci_idx_cur_fetch(eciidxcur_t *cur);
int eci_idx_cur_fetch_offset(eciidxcur_t *cur, int direction);
int eci_idx_cur_getdid(eciidxcur_t *cur, void *did, int32_t *len);
/* 1 when every key of the opened cursor carries exactly one record id or
 * value (a B-tree index without groups, a multi-value index): once that
 * one is read, the key has no other in either direction. */
int eci_idx_cur_single(const eciidxcur_t *cur);
/* For such a cursor, eci_idx_cur_fetch and the key's one
 * eci_idx_cur_getdid in a single step, straight to the kind's cursor for
 * the B-tree and multi-value kinds: 1 with did set (valid until the next
 * fetch), 0 no more keys, -1. */
int eci_idx_cur_next(eciidxcur_t *cur, void *did, int32_t *len);
int eci_idx_cur_getcnt(eciidxcur_t *cur, int64_t *count);
int eci_idx_cur_getkey(eciidxcur_t *cur, void *buf, int32_t size, int flag);
int eci_idx_cur_setdir(eciidxcur_t *cur, int direction);

/* The sort function string-keyed kinds install while importing: the sort
 * context's comparison of a and b, a negative result becoming 1. */
int eci_idx_imp_cmp(void *ctx, const void *a, const void *b, ...);

#ifdef __cplusplus
}
#endif

#endif /* ECI_IDX_H */
