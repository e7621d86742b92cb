/*
 * eci_widx.h - the index catalogue of a workspace.
 *
 * Every workspace keeps its indexes in an in-block tree rooted at block 3:
 * keys are index names (up to 20 characters in 32 bytes), values the
 * 120-byte index descriptors (eci_idx.h). Catalogue changes run in the
 * calling thread's transaction (an automatic one when it has none), with
 * the counters of its level, so that a rollback restores the catalogue.
 * Open index handles are cached per workspace in 64 chains under the
 * workspace mutex; any catalogue change makes the transaction's end close
 * them all, so that they reopen from the committed catalogue.
 *
 * Included by eci_wks.h.
 */
#ifndef ECI_WIDX_H
#define ECI_WIDX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define ECI_WIDX_E_ARG 45001
#define ECI_WIDX_E_TOOMANY 145001   /* 256 indexes already */
#define ECI_WIDX_E_NONAME 145002    /* empty name */
#define ECI_WIDX_E_EXISTS 145003    /* name taken */
#define ECI_WIDX_E_NOTFOUND 145006  /* no such index */
#define ECI_WIDX_E_LONGNAME 145101  /* name above 20 characters */
#define ECI_WIDX_E_KIND 145102      /* kind above 6 */
#define ECI_WIDX_E_MISMATCH 145114  /* dumped definition differs */
#define ECI_WIDX_E_SIZE_NOTFIRST 180032 /* deletion by size on a non-empty workspace */
#define ECI_WIDX_E_SIZE_EXISTS 180033   /* an index deleting by size exists */
#define ECI_WIDX_E_THRESHOLD 180034
#define ECI_WIDX_E_AMOUNT 180035
#define ECI_WIDX_E_THR_UNIT 180036
#define ECI_WIDX_E_AMT_UNIT 180037
#define ECI_WIDX_E_BLOCKS 180038
#define ECI_WIDX_E_HALF 180039
#define ECI_WIDX_E_COUNTDEL 180040  /* 65 indexes delete by count already */
#define ECI_WIDX_E_MODE 180041      /* deletion change of another mode */

#define ECI_WIDX_NAME_MAX 20
#define ECI_WIDX_MAX 256
#define ECI_WIDX_COUNTDEL_MAX 65
/* Blocks of a size-deleting workspace kept back from its threshold. */
#define ECI_WIDX_SIZE_RESERVE 11

/* Operations of eci_widx_ddl. */
#define ECI_WIDX_DDL_CREATE 0
#define ECI_WIDX_DDL_DROP 1
#define ECI_WIDX_DDL_EMPTY 2
#define ECI_WIDX_DDL_RENAME 3
#define ECI_WIDX_DDL_AUTODEL 4
#define ECI_WIDX_DDL_KPARM 5
#define ECI_WIDX_DDL_CSV 6

/* Units of deletion thresholds and amounts. */
#define ECI_WIDX_UNIT_KIB 1
#define ECI_WIDX_UNIT_MIB 2
#define ECI_WIDX_UNIT_GIB 3

/* The creation record: the first 18 descriptor bytes, the automatic
 * deletion and the kind parameters. Also the record of a deletion change
 * (operation 4) and of a kind-parameter change (operation 5). */
typedef struct eciwidxcre {
    uint16_t wr_kind, wr_worda, wr_wordb, wr_subkind, wr_split, wr_ridsize, wr_keytype,
        wr_keysize, wr_rlkind;
    uint16_t wr_delmode;
    uint32_t wr_delthr, wr_delamt, wr_thrunit, wr_amtunit;
    uint32_t wr_kparm[8];
} eciwidxcre_t;

/* What eci_widx_get_info tells of one index. */
typedef struct eciwidxinfo {
    int16_t wi_type;     /* 0 unique B-tree, 1 B-tree with groups, 2 kt, 3 ft, 4 zt, 5 mt,
                            6 mw, 7 ft2, -1 none */
    int16_t wi_kval[2];
    int16_t wi_subkind;
    int16_t wi_split;
    int16_t wi_ridsize;
    int16_t wi_keytype;
    int16_t wi_keysize;
    int16_t wi_rlkind;
    int16_t wi_delmode;
    int32_t wi_delthr, wi_delamt, wi_thrunit, wi_amtunit;
    int32_t wi_kparm[8];
} eciwidxinfo_t;

struct eciwks;

/* ---- The catalogue tree ------------------------------------------------ */

void eci_wibt_set(struct eciwks *wks);
int eci_wibt_create(struct eciwks *wks);
int eci_wibt_insert(struct eciwks *wks, const char *name, const eciidxdesc_t *desc);
int eci_wibt_delete(struct eciwks *wks, const char *name);
/* 1 found (into *out when given), 0 not, -1 error. */
int eci_wibt_search(struct eciwks *wks, const char *name, eciidxdesc_t *out);
/* 0 found, -1 with 145006 when not. */
int eci_wibt_search_info(struct eciwks *wks, const char *name, eciidxdesc_t *out);
int eci_wibt_is_exists(struct eciwks *wks, const char *name);
/* Counts the indexes into *count and, with buf, writes their names one
 * after another with their NULs (buf must hold count * 32 bytes). */
int eci_wibt_search_list(struct eciwks *wks, char *buf, int32_t *count);

/* ---- Open indexes ------------------------------------------------------ */

eciidx_t *eci_widx_open(struct eciwks *wks, const char *name);
eciidx_t *eci_widx_open_int(struct eciwks *wks, int32_t thread, const char *name);
/* As eci_widx_open_int, giving the thread's transaction depth
 * (eci_wtrn_level) in *depth as well. */
eciidx_t *eci_widx_open_at(struct eciwks *wks, int32_t thread, const char *name, int *depth);
int eci_widx_close(eciidx_t *idx);
void eci_widx_all_close(struct eciwks *wks);
int eci_widx_reset(struct eciwks *wks);
/* Re-reads the level-0 counters from block 2. */
int eci_widx_read_counters(struct eciwks *wks);

/* ---- Catalogue operations ---------------------------------------------- */

/* rec: an eciwidxcre_t for 0, 4 and 5, an ecicsv_t for 6; text: the new
 * name (3) or the CSV options (6); opt: 1 by size or 2 by count (4). */
int eci_widx_ddl(struct eciwks *wks, int op, const char *name, const void *rec, const char *text,
                 int opt);
int eci_widx_get_info(struct eciwks *wks, const char *name, eciwidxinfo_t *out);
int eci_widx_get_key_size(struct eciwks *wks, const char *name, int32_t *out);

int eci_widx_export(struct eciwks *wks, const char *name, eciio_t *file);
int eci_widx_import(struct eciwks *wks, eciio_t *file, int32_t recno);

/* ---- Writes through an index -------------------------------------------- */

int eci_widx_insert_ext(struct eciwks *wks, const char *name, const void *const *keys,
                        const void *data, int32_t len, int nolog);
int eci_widx_delete_ext(struct eciwks *wks, const char *name, const void *const *keys,
                        const void *data, int nolog);
/* One record of a batch insert: its key (one part) and value. 0, -1 with
 * the error recorded. */
typedef int (*eciwidx_rec_fn)(void *ctx, int32_t i, const void **key, const void **data,
                              int32_t *len);
/* Inserts count records, which rec hands out one by one, into one index
 * opened once, in one transaction: the calling thread's, else an automatic
 * one that keeps all of them or none. The first failure ends the batch;
 * within the caller's transaction the records before it stay until it
 * rolls back. 0, -1. */
int eci_widx_insert_batch(struct eciwks *wks, const char *name, int32_t count, eciwidx_rec_fn rec,
                          void *ctx, int nolog);
int eci_widx_update_ext(struct eciwks *wks, const char *name, const void *const *keys,
                        const void *data, int32_t len, int nolog);
int eci_widx_delete_ids(struct eciwks *wks, const char *name, const void *ids, int32_t count);

/* A user list of record ids (a list index, eci_cur.h) bound to the
 * workspace; freed with eci_ls_drop. */
eciidx_t *eci_widx_ls_create_user(struct eciwks *wks, void *buffer, int width, int capacity,
                                  int grow, int sorted);

/* ---- Versions and parameters -------------------------------------------- */

int eci_winf_get_vers(const char *pstr, int32_t *major, int32_t *minor, int32_t *release);
int eci_winf_get_lib_vers(int32_t *a, int32_t *b, int32_t *c, int32_t *d, int32_t *e, int32_t *f,
                          int32_t *g);
int eci_winf_get_par_str(struct eciwks *wks, const char *key, char *buf, int size);
int eci_winf_get_par_i32(struct eciwks *wks, const char *key, int32_t *out);
int eci_winf_get_par_i64(struct eciwks *wks, const char *key, int64_t *out);

#ifdef __cplusplus
}
#endif

#endif /* ECI_WIDX_H */
