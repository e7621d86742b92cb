/*
 * eci_environ.h - the engine's ECI_ settings.
 *
 * One process-wide table of named settings. Engine start stores every
 * built-in default, then the process environment variable of the same name
 * when set, then the value given in the initialisation string. Rows are
 * sorted by name and never move, so readers index them by the ECIENV_
 * constants below.
 */
#ifndef ECI_ENVIRON_H
#define ECI_ENVIRON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Row flags. */
#define ECIENV_F_NUM 0x1    /* 32-bit signed number */
#define ECIENV_F_STR 0x2    /* text */
#define ECIENV_F_SW 0x4     /* switch: ON 1, OFF 0 */
#define ECIENV_F_FIXED 0x8  /* listed "P "; not changed after start */
#define ECIENV_F_DB 0x10    /* listed "DB" */
#define ECIENV_F_OWNED 0x20 /* the text value belongs to the table */
#define ECIENV_F_OCT 0x40   /* number read with base detection, listed octal */
#define ECIENV_F_LANG 0x100 /* number that indexes the language names */

/* One setting. */
typedef struct ecienv {
    const char *name;  /* also the environment variable's name */
    const char *type;  /* type and unit text shown in the listing */
    uint32_t flags;
    union {
        int32_t num;     /* numbers, switches, languages */
        const char *str; /* texts; null when not set */
        int64_t raw;
    } value;
} ecienv_t;

/* Row indexes into eci_g_envtbl, in table (name) order. */
enum {
    ECIENV_BLOCK_SIZE = 0,
    ECIENV_CACHE_SIZE_DAT = 1,
    ECIENV_CACHE_SIZE_TMP = 2,
    ECIENV_CACHE_SIZE_TRN = 3,
    ECIENV_DL_LIB_DIR = 4,
    ECIENV_ERROR_ABORT = 5,
    ECIENV_ERROR_CLEAR_SELF = 6,
    ECIENV_FILE_MODE = 7,
    ECIENV_FILE_SFX_DAT = 8,
    ECIENV_FILE_SFX_MAP = 9,
    ECIENV_FILE_SFX_TMP = 10,
    ECIENV_FILE_SFX_TRN = 11,
    ECIENV_FILE_SFX_WAL = 12,
    ECIENV_FTIO_MASTER = 13,
    ECIENV_FTIO_NGRAM = 14,
    ECIENV_FTIO_OVFL = 15,
    ECIENV_GMT_TIME = 16,
    ECIENV_HASH_SIZE_DAT = 17,
    ECIENV_HASH_SIZE_TMP = 18,
    ECIENV_HASH_SIZE_TRN = 19,
    ECIENV_LANG = 20,
    ECIENV_LOCK_DISABLE = 21,
    ECIENV_LOCK_FILE_DIR = 22,
    ECIENV_LOCK_RETRY = 23,
    ECIENV_LOCK_SLEEP = 24,
    ECIENV_LOG_FILE = 25,
    ECIENV_LOG_LEVEL = 26,
    ECIENV_LOG_SAVE_ERR_PERIOD = 27,
    ECIENV_LOG_SAVE_PERIOD = 28,
    ECIENV_MEM_LIMIT_SIZE = 29,
    ECIENV_ORL_CBLK_CNT = 30,
    ECIENV_QUERY_PLAN = 31,
    ECIENV_SIZE_DAT = 32,
    ECIENV_SIZE_TMP = 33,
    ECIENV_SIZE_TRN = 34,
    ECIENV_SQL_BUF_SIZE = 35,
    ECIENV_SQL_DEBUG_PRINT = 36,
    ECIENV_SQL_SEL_HDR = 37,
    ECIENV_SQL_SEL_NUL_STR = 38,
    ECIENV_SQL_SEL_SEP = 39,
    ECIENV_SQL_TIME_WATCH = 40,
    ECIENV_TEST_DEBUG = 41,
    ECIENV_TEST_WAL = 42,
    ECIENV_TMP_BUF_SIZE = 43,
    ECIENV_TMP_DIR = 44,
    ECIENV_TRAN_DIR = 45,
    ECIENV_TRAN_HASH = 46,
    ECIENV_TRAN_SYNC = 47,
    ECIENV_ZORDER_MASTER = 48,
    ECIENV_ZORDER_OVFL = 49,
    ECIENV_COUNT = 50
};

extern ecienv_t eci_g_envtbl[ECIENV_COUNT];

/* Defaults, then the environment, then the initialisation string; 0. */
int eci_env_init(const char *initstr);
/* Frees every text value the table owns and sets it to none. */
void eci_env_end(void);
/* Changes one row at run time; unknown or empty names and fixed rows are
 * left alone. */
void eci_env_set(const char *name, const char *value);
/* Lists one row (name not empty) or all rows at buf, or on standard output
 * when buf is null; returns the position after the text, or null for a
 * name not in the table. */
char *eci_env_show(const char *name, const char *title, char *buf, int size);
/* Size in bytes held by a text row ("16M", "64k", "100"); 0 for a row that
 * is not text or has no value. */
int32_t eci_env_getsize(int row);
/* ECI_MEM_LIMIT_SIZE as given in the initialisation string, else 0. */
int eci_env_get_limit_msize(const char *initstr);

#ifdef __cplusplus
}
#endif

#endif /* ECI_ENVIRON_H */
