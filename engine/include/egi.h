/*
 * egi.h - the workspace interface: the argument-checking face of the
 * storage engine for the time-series database and the network services.
 *
 * Every function works for the calling thread (its error record, its
 * transaction level, its storage locks) and follows one pattern:
 *
 *   1. clear the thread's error record (eci_error_clear_int), unless
 *      ECI_ERROR_CLEAR_SELF is ON; functions marked "no reset" below skip
 *      this, egi_end_api saves and clears instead, and egi_cre_idx_ext2
 *      clears only once its arguments passed;
 *   2. check the arguments: 180001 missing argument, 180004 missing
 *      workspace, 180006 empty parameter string, 180010 wrong number of
 *      keys, 180011 wrong index kind, 180012 operator not allowed;
 *   3. open the index through the catalogue at the thread's level;
 *   4. call the internal operation: 0 (or a count, a handle) on success,
 *      -1 (or null) with the error in the thread's record.
 *
 * Cursor lock: the preparing functions without the _ext ending pass lock
 * mode 1. With lock mode 1 the thread's shared storage lock is taken
 * before the index is opened (180019 when busy), recorded in the cursor,
 * and released by egi_cls_cur after the cursor is closed, or at once when
 * preparing fails. While it is held, other threads' commits wait. A
 * thread that holds the reserved or whole-database lock (its own
 * transaction), and a temporary workspace, need no cursor lock: none is
 * taken for them.
 *
 * Opening a workspace with a replication definition (egi_opn_wks_int)
 * makes the change log part of the engine first.
 */
#ifndef EGI_H
#define EGI_H

#include <stdint.h>

#include "eci_cur.h"
#include "eci_kt.h"
#include "eci_mem.h"
#include "eci_repdef.h"
#include "eci_wks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the family. */
#define EGI_E_FILE 201          /* file not opened */
#define EGI_E_ARG 180001        /* missing argument */
#define EGI_E_UNSUITABLE 180003 /* sort function on an unsuitable index */
#define EGI_E_NOWKS 180004      /* missing workspace */
#define EGI_E_EMPTY 180006      /* empty parameter string */
#define EGI_E_KEYCOUNT 180010   /* wrong number of keys for the operator */
#define EGI_E_KIND 180011       /* wrong index kind for the function */
#define EGI_E_OPERATOR 180012   /* operator not allowed */
#define EGI_E_NOTKT 180013      /* not a key-tree index */
#define EGI_E_BUSY 180019       /* lock busy */
#define EGI_E_KEYTYPE 180014    /* key data type outside 1 to 21 */
#define EGI_E_TYPE 180015       /* index type above 7 */
#define EGI_E_RLKIND 180016     /* record-list store kind not 0 or 1 */
#define EGI_E_RIDSIZE 180017    /* record id size not 2, 4 or 8 */
#define EGI_E_USERTYPE 180025   /* user key type on an index type without it */
#define EGI_E_USERSIZE 180026   /* user key size outside 1 to 128 */
#define EGI_E_DELMODE 180029    /* deletion mode not 1 or 2 */
#define EGI_E_DELTYPE 180030    /* deletion on an index type without it */
#define EGI_E_LOGTYPE 180042    /* log key type on an index type without it */
#define EGI_E_LOGLEVEL 180043   /* log key level above 5 */
#define EGI_E_INLINE 180044     /* inline data size outside 1 to 256 */
#define EGI_E_INLINE0 180045    /* inline size or key type refused by sub-kind 5 */
#define EGI_E_WSUBKIND 180048   /* window sub-kind not 4 or 5 */
#define EGI_E_WSPLIT 180049     /* window split ratio not 100 */
#define EGI_E_WKEY 180050       /* window key type not 19 or 20 */
#define EGI_E_WPARAM 180051     /* window parameters missing */
#define EGI_E_WSIZE 180052      /* window size 0 */
#define EGI_E_WUNIT 180053      /* window size unit above 2 */
#define EGI_E_WBSIZE 180054     /* write-buffer size 0 */
#define EGI_E_WBUNIT 180055     /* write-buffer unit above 2 */
#define EGI_E_WDELCNT 180065    /* deletion by count on a window index */
#define EGI_E_KDTNAME 180067    /* key type name not in the table */

/* Public index types (egiidxdef_t.type) and the kinds they make. */
#define EGI_IDX_BT 0    /* B-tree, unique keys (kind 0) */
#define EGI_IDX_BTG 1   /* B-tree, keys with record lists (kind 0) */
#define EGI_IDX_KT 2    /* key tree (kind 2) */
#define EGI_IDX_FT 3    /* full text (kind 1) */
#define EGI_IDX_ZT 4    /* Z-order (kind 3) */
#define EGI_IDX_MT 5    /* multi-value (kind 4) */
#define EGI_IDX_MW 6    /* memory window (kind 5) */
#define EGI_IDX_FT2 7   /* full text 2 (kind 6) */

/* Lock kinds of egi_set_lck and egi_clr_lck. */
#define EGI_LCK_SHARED 0
#define EGI_LCK_RESERVED 1
#define EGI_LCK_DATABASE 2
/* Questions of egi_chk_lck. */
#define EGI_CHK_RESERVED_OWN 10   /* the thread holds the reserved lock or more */
#define EGI_CHK_RESERVED_OTHER 11 /* another thread does */
#define EGI_CHK_DBLOCK_OWN 12     /* the thread owns the whole-database lock */

/* Index definition: nine 16-bit fields, in this order. */
typedef struct egiidxdef {
    uint16_t type;    /* EGI_IDX_, 0 to 7 */
    uint16_t value1;  /* full text: position width */
    uint16_t value2;  /* full text: number of text columns */
    uint16_t subkind; /* multi-value value mode; window 4 or 5 */
    uint16_t split;   /* split ratio in percent, 0 the default */
    uint16_t ridsize; /* record id size, or the inline data size */
    uint16_t keytype; /* key data type, low byte its code */
    uint16_t keysize; /* longest string key; user type number; log level */
    uint16_t rlkind;  /* record-list store kind, 0 or 1 */
} egiidxdef_t;

/* Automatic deletion definition. */
typedef struct egideldef {
    uint16_t mode;       /* 1 by storage size, 2 by record count */
    uint32_t threshold;
    uint32_t amount;
    uint32_t thr_unit;   /* 1 KiB, 2 MiB, 3 GiB */
    uint32_t amt_unit;
} egideldef_t;

/* Window parameters of a memory-window index: its eight kind parameters. */
typedef struct egiwinpar {
    uint32_t win_size;  /* non-zero */
    uint32_t win_unit;  /* at most 2 */
    uint32_t wbuf_size; /* non-zero */
    uint32_t wbuf_unit; /* at most 2 */
    uint32_t storage;
    uint32_t key_flags;
    uint32_t extra[2];
} egiwinpar_t;

/* ---- Workspaces and engine ---------------------------------------------- */

int egi_ini_api(const char *initstr);             /* no reset */
int egi_end_api(void);                            /* save-reset */
int egi_cre_wks(const char *pstr);
int egi_del_wks(const char *pstr);
eciwks_t *egi_opn_wks(const char *pstr);
eciwks_t *egi_opn_wks_int(const char *pstr, const ecirepdef_t *def);
int egi_cls_wks(eciwks_t *wks);                   /* no reset */
int egi_chk_wks(const char *pstr);                /* no reset */
int egi_ref_mem(eciwks_t *wks);                   /* no reset */
int egi_syc_wal(eciwks_t *wks);                   /* no reset */
/* One change-log synchronisation (sync type 0 to 2): 0 done, 1 busy, -1. */
int egi_syc_rep(eciwks_t *wks, int type);         /* no reset */
int egi_get_tca_ura(eciwks_t *wks, int kind);     /* no reset */
int egi_dbg_wks(eciwks_t *wks);                   /* no reset */
int egi_dbg_wks_ext(eciwks_t *wks, int section, char *buf, int size); /* no reset */
void egi_get_mst(ecimemstat_t *stat);             /* no reset */
int egi_get_ver(const char *pstr, int32_t *major, int32_t *minor, int32_t *release);
/* Bytes 0 to 5: the first six version numbers; bytes 8 to 11: the seventh,
 * 32-bit. The buffer holds at least 12 bytes. */
int egi_get_lbv(void *buf);
int egi_get_wis(eciwks_t *wks, const char *key, char *buf, int size);
int egi_get_wii(eciwks_t *wks, const char *key, int32_t *out);
int egi_get_wii_64b(eciwks_t *wks, const char *key, int64_t *out);

/* ---- Transactions, locks and errors ------------------------------------- */

int egi_bgn_trn(eciwks_t *wks);
int egi_cmt_trn(eciwks_t *wks);
int egi_rlb_trn(eciwks_t *wks);
int egi_set_lck(eciwks_t *wks, int kind, int reset, int *changed); /* no reset */
int egi_clr_lck(eciwks_t *wks, int kind);                          /* no reset */
int egi_chk_lck(eciwks_t *wks, int type, int *answer);             /* no reset */
int egi_get_err(void);                                             /* no reset */
/* The error stack as text, titled "[EGI error information]". */
int egi_get_err_inf(char *buf, int size);                          /* no reset */
void egi_clr_err(void);                                            /* no reset */

/* ---- Indexes ------------------------------------------------------------ */

int egi_cre_idx(eciwks_t *wks, const char *name, const egiidxdef_t *def);
int egi_cre_idx_ext(eciwks_t *wks, const char *name, const egiidxdef_t *def,
                    const egideldef_t *del);
int egi_cre_idx_ext2(eciwks_t *wks, const char *name, const egiidxdef_t *def,
                     const egideldef_t *del, const egiwinpar_t *win);
int egi_del_idx(eciwks_t *wks, const char *name);
int egi_clr_idx(eciwks_t *wks, const char *name);
int egi_ren_idx(eciwks_t *wks, const char *name, const char *newname); /* no reset */
int egi_chg_opt(eciwks_t *wks, const char *name, const egideldef_t *del);
int egi_chg_opt2(eciwks_t *wks, const char *name, const egiwinpar_t *win);
int egi_imp_csv(eciwks_t *wks, const char *name, const char *path, const char *opts);
/* Index names into buf (32 bytes each; buf may be null) and their count. */
int egi_get_ixl(eciwks_t *wks, char *buf, int32_t *count);
int egi_get_ksz(eciwks_t *wks, const char *name, int32_t *size);    /* no reset */
int egi_get_ixi(eciwks_t *wks, const char *name, egiidxdef_t *def);
int egi_get_ixi_ext(eciwks_t *wks, const char *name, egiidxdef_t *def, egideldef_t *del);
int egi_get_ixi_ext2(eciwks_t *wks, const char *name, egiidxdef_t *def, egideldef_t *del,
                     egiwinpar_t *win);
int egi_set_sfn(eciwks_t *wks, const char *name, eciidx_sfn_t sfn, eciidx_cfn_t cfn);
int egi_dbg_idx(eciwks_t *wks, const char *name, void *out);
int egi_get_kdt(const char *name, int *code, int *subkind);          /* no reset */
int egi_get_dt_siz(int code, int subkind, int flag);                 /* no reset */
int egi_set_cre_idx_par(const egiidxdef_t *def, const egideldef_t *del,
                        const egiwinpar_t *win, eciwidxcre_t *out);  /* no reset */

/* ---- Data --------------------------------------------------------------- */

/* keys: key parts ended by a null pointer. */
int egi_ins_dat(eciwks_t *wks, const char *name, const void *const *keys, const void *data,
                int32_t len);
/* count records, handed out one by one by rec (its key, one part, and
 * value), inserted as egi_ins_dat would insert each, with the index opened
 * once (eci_widx_insert_batch): in the calling thread's transaction, else
 * in one of its own that keeps all or none. 0, -1. */
int egi_ins_bat(eciwks_t *wks, const char *name, int32_t count, eciwidx_rec_fn rec, void *ctx);
int egi_upd_mtd(eciwks_t *wks, const char *name, const void *const *keys, const void *data,
                int32_t len);
int egi_del_dat(eciwks_t *wks, const char *name, const void *const *keys, const void *data);
int egi_del_ids(eciwks_t *wks, const char *name, const void *ids, int32_t count);
/* The value stored under key in a multi-value index: its length, or -1. */
int egi_get_mtd(eciwks_t *wks, const char *name, const void *key, void *buf, int32_t size);
int egi_get_mtd_ext(eciwks_t *wks, const char *name, const void *key, void *buf, int32_t size,
                    int lockmode);

/* ---- Cursors ------------------------------------------------------------ */

ecicur_t *egi_pre_btc(eciwks_t *wks, const char *name, int op, const void *const *keys);
ecicur_t *egi_pre_btc_ext(eciwks_t *wks, const char *name, int op, const void *const *keys,
                          int lockmode);
ecicur_t *egi_pre_mtc(eciwks_t *wks, const char *name, int op, const void *const *keys);
ecicur_t *egi_pre_mtc_ext(eciwks_t *wks, const char *name, int op, const void *const *keys,
                          int lockmode);
/* A phrase search of a full-text index (operator 107) for text, in the
 * columns cols (16-bit column numbers ended by a negative value; null for
 * all). */
ecicur_t *egi_pre_ftc(eciwks_t *wks, const char *name, const char *text, const int16_t *cols);
ecicur_t *egi_pre_ftc_ext(eciwks_t *wks, const char *name, const char *text, const int16_t *cols,
                          int lockmode);
/* For the current record of a full text 2 cursor: its did, the number of
 * its matches and their positions (the index's position width each). */
int egi_get_ftc_did(ecicur_t *cur, uint32_t *did, int32_t *count, const void **positions);
/* Type-ahead over a key tree index: mode 2 starts afresh (st may be null),
 * 1 removes the last character typed, 0 appends ch. When the typed text
 * matches, the state (bound to the index) with the number of matching
 * records in *count and the possible next characters in next (size bytes,
 * 257 hold every case); else none, with 145107 as the cause, an empty next
 * and a count of 0 (a given state stays valid, without ch). */
eciktinc_t *egi_sch_ton(eciwks_t *wks, const char *name, eciktinc_t *st, int ch, int mode,
                        char *next, int32_t size, int64_t *count);
void egi_ton_end(eciktinc_t *st); /* no reset */
/* The records a type-ahead state's typed text matches (every record when
 * nothing is typed), each once. */
ecicur_t *egi_pre_ktc(eciktinc_t *st);
ecicur_t *egi_pre_ktc_ext(eciktinc_t *st, int lockmode);
/* Points of a Z-order index, each two unsigned 32-bit numbers (x, y): one
 * point finds its records (operator 101), two the records of the rectangle
 * between them, bounds included (operator 111). */
ecicur_t *egi_pre_ztc(eciwks_t *wks, const char *name, const void *first, const void *second);
ecicur_t *egi_pre_ztc_ext(eciwks_t *wks, const char *name, const void *first, const void *second,
                          int lockmode);
ecicur_t *egi_pre_all(eciwks_t *wks, const char *name);
ecicur_t *egi_pre_all_ext(eciwks_t *wks, const char *name, int lockmode);
ecicur_t *egi_pre_lst(eciidx_t *list);
ecicur_t *egi_pre_lst_ext(eciidx_t *list, int lockmode);
ecicur_t *egi_pre_and(ecicur_t *left, ecicur_t *right, int mode);
int egi_exe_cur(ecicur_t *cur);
int egi_int_cur(ecicur_t *cur);
/* 1 moved onto a record, 0 at the end, -1. */
int egi_mov_cur(ecicur_t *cur, int direction);
/* Moves an executed cursor of egi_pre_btc or egi_pre_mtc in direction
 * (ECI_CUR_NEXT or ECI_CUR_PREV) onto the first record from key on
 * (eci_cur_seek): 1 on a record, 0 none left, -1. */
int egi_sek_cur(ecicur_t *cur, const void *key, int direction);
int egi_get_key(ecicur_t *cur, void *buf, int32_t size);
int egi_get_dat(ecicur_t *cur, const void **ref, int32_t *len);
int64_t egi_get_cnt(ecicur_t *cur);
void egi_cls_cur(ecicur_t *cur);

/* ---- Record-id lists ---------------------------------------------------- */

eciidx_t *egi_cre_lst(eciwks_t *wks, int width, int capacity, int grow, int sorted);
eciidx_t *egi_cre_arr(eciwks_t *wks, int width, void *array, int count);
int egi_add_lst(eciidx_t *list, const void *id);
int egi_del_lst(eciidx_t *list, const void *id);
void egi_rel_lst(eciidx_t *list); /* no reset */

/* ---- Dump files --------------------------------------------------------- */

/* names: index names ended by a null entry; null for every index. */
int egi_exp_dmp(const char *pstr, const char *const *names, const char *path);
int egi_imp_dmp(const char *pstr, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* EGI_H */
