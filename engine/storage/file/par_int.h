/*
 * par_int.h - the workspace parameter key table shared by the parser, the
 * query and the debug print.
 */
#ifndef ECI_PAR_INT_H
#define ECI_PAR_INT_H

#include <stddef.h>
#include <stdint.h>

#include "eci_wkspar.h"

/* Key numbers. */
enum {
    PK_UTYPE = 1, PK_TYPE = 2, PK_TYPE2 = 3, PK_PATH = 4, PK_FILE_MODE = 5,
    PK_OPT = 6, PK_HDD_NO = 7, PK_SECTOR_SIZE = 8, PK_START_SECTOR = 9,
    PK_BLOCK_SIZE = 10, PK_DRV_NO = 11, PK_NAME = 12, PK_SIZE_DAT = 13,
    PK_SIZE_TRN = 14, PK_CHECK_IGNORE = 15, PK_FILE_SFX_DAT = 16,
    PK_FILE_SFX_TRN = 17, PK_FILE_SFX_TMP = 18, PK_FILE_SFX_WAL = 19,
    PK_FILE_SFX_MAP = 20, PK_CACHE_RTC = 21, PK_CACHE_RTS = 22,
    PK_CACHE_SIZE_DAT = 23, PK_CACHE_SIZE_TRN = 24, PK_HASH_SIZE_DAT = 25,
    PK_HASH_SIZE_TRN = 26, PK_PROT_WR_OVFL = 27, PK_TRAN_HASH = 28,
    PK_CHECK_CRC = 29, PK_WAL = 30, PK_CHECK_PREV = 31, PK_CHECK_POINT_SIZE = 32,
    PK_TRAN_SYNC = 33, PK_TRAN_DIR = 34, PK_ENCRYPT_KEY = 35, PK_LOCK_RETRY = 36,
    PK_LOCK_SLEEP = 37, PK_LANG = 38, PK_ORL_CBLK_CNT = 39, PK_FTIO_MASTER = 40,
    PK_FTIO_NGRAM = 41, PK_FTIO_OVFL = 42, PK_ZORDER_MASTER = 43,
    PK_ZORDER_OVFL = 44, PK_BEGIN_RETRY = 45, PK_BEGIN_SLEEP = 46, PK_ENDIAN = 47,
    PK_FORMAT = 48, PK_DBKEY = 49, PK_DBMAP = 50, PK_REP = 51
};

/* How a key's value is read from the string and answered by a query. */
typedef enum parkind {
    PAR_DEC,     /* int32 field, base 10 */
    PAR_OCT,     /* int32 field, base 8; answered "%o" */
    PAR_DEC64,   /* START_SECTOR */
    PAR_BOOL,    /* "true" or "on" in any case */
    PAR_TEXT,    /* const char * field, answered as text */
    PAR_HIDDEN,  /* text kept but answered "" and nothing for numbers */
    PAR_SIZE,    /* size text; answered as the computed block count */
    PAR_SPECIAL, /* handled by name in the parser and the query */
    PAR_FIXED    /* not settable; an int32 field answered as a number */
} parkind_t;

typedef struct parkey {
    const char *name;
    int32_t no;
    parkind_t kind;
    size_t off;    /* field of the value; for PAR_SIZE the block count */
    size_t off2;   /* PAR_SIZE: the text field */
} parkey_t;

extern const parkey_t g_pname[ECI_PAR_KEY_COUNT];

/* Index into g_pname of a key, compared ignoring case; -1 when absent. */
int par_find_key(const char *key);
/* Key number of a key, 0 when absent. */
int search_pname(const char *key);

/* Names of the storage types, manage types, use types and replication
 * types; index = value. */
extern const char *const g_par_stype_name[5];
extern const char *const g_par_utype_name[3];

static inline int32_t *par_i32(eciwkspar_t *par, size_t off)
{
    return (int32_t *)((char *)par + off);
}
static inline const int32_t *par_ci32(const eciwkspar_t *par, size_t off)
{
    return (const int32_t *)((const char *)par + off);
}
static inline const char **par_text(eciwkspar_t *par, size_t off)
{
    return (const char **)((char *)par + off);
}
static inline const char *const *par_ctext(const eciwkspar_t *par, size_t off)
{
    return (const char *const *)((const char *)par + off);
}

#endif /* ECI_PAR_INT_H */
