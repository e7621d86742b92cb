/*
 * eci_wkspar.h - the parsed workspace parameter record.
 *
 * A workspace is created or opened from a parameter string of KEY=value
 * items, each ended by ";", keys compared without regard to case. The
 * string becomes one eciwkspar_t: every key the string leaves out is filled
 * from the ECI_ settings or a fixed default. The block manager validates the
 * values (eci_blk.h); the cache, lock and transaction managers and the index
 * layers only read them.
 *
 * The record owns its parsed key list and copies of the settings texts it
 * took as defaults; every text field points into one of them, so the record
 * must outlive all its users. Free it with eci_par_destroy.
 */
#ifndef ECI_WKSPAR_H
#define ECI_WKSPAR_H

#include <stdint.h>

#include "eci_io.h"
#include "eci_pkval.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Use types (UTYPE, argument of eci_par_create). */
#define ECI_PAR_UTYPE_DB 0
#define ECI_PAR_UTYPE_EGI 1
#define ECI_PAR_UTYPE_DM 2

/* Storage types (TYPE); only FILE and MEMORY are served by the block
 * manager. */
#define ECI_PAR_STYPE_FILE 0
#define ECI_PAR_STYPE_MEMORY 1
#define ECI_PAR_STYPE_DEVICE 2
#define ECI_PAR_STYPE_SQLITE 3
#define ECI_PAR_STYPE_NETWORK 4

/* Manage types (TYPE2). */
#define ECI_PAR_MTYPE_NONE 0
#define ECI_PAR_MTYPE_RAW 1
#define ECI_PAR_MTYPE_RAW_DEV 2

/* Replication database types (REP). */
#define ECI_PAR_REP_NONE 0
#define ECI_PAR_REP_MEMORY 1
#define ECI_PAR_REP_MAP 2
#define ECI_PAR_REP_STORAGE 3

/* Kinds of eci_par_get_val. */
#define ECI_PAR_VAL_TEXT 1
#define ECI_PAR_VAL_INT32 2
#define ECI_PAR_VAL_INT64 3

/* Fixed B-tree split values; no key sets them. */
#define ECI_PAR_BT_SPLIT_RATIO 80
#define ECI_PAR_BT_SPLIT_OVFL 65

/* Number of keys in the key table. */
#define ECI_PAR_KEY_COUNT 51

/* Error codes. */
#define ECI_PAR_E_MEMORY 1
#define ECI_PAR_E_ARG 12001
#define ECI_PAR_E_NOKEY 112011     /* key not in the table */
#define ECI_PAR_E_NOFIT 112012     /* text does not fit the output */
#define ECI_PAR_E_INT64 112013     /* 64-bit value asked as 32-bit */
#define ECI_PAR_E_TEXTKEY 112017   /* text key asked as a number */

/* The parsed workspace parameters. All texts are borrowed (see above); a
 * null text means "not given". */
typedef struct eciwkspar {
    ecipkval_t *wp_keys;          /* owned parsed key list */

    /* From use type to block size: the I/O layer's parameter block, passed
     * as &par->io to eci_io_create and eci_io_open. */
    eciiopar_t io;

    int32_t wp_drvno;             /* DRV_NO; index into eci_g_iodrv_tbl */
    char *wp_name;                /* NAME without its directory part */
    uint32_t wp_size_dat;         /* data size limit in blocks, set by the block manager */
    uint32_t wp_size_trn;         /* transaction size limit in blocks, likewise */
    const char *wp_size_dat_str;  /* SIZE_DAT as given */
    const char *wp_size_trn_str;  /* SIZE_TRN as given */
    const char *wp_sfx_dat;       /* suffixes as given, "." not yet inserted */
    const char *wp_sfx_trn;
    const char *wp_sfx_tmp;
    const char *wp_sfx_wal;
    const char *wp_sfx_map;

    int32_t wp_chk_ignore;        /* CHECK_IGNORE */
    int32_t wp_cache_rtc;         /* CACHE_RTC */
    int32_t wp_cache_rts;         /* CACHE_RTS, milliseconds */
    int32_t wp_cache_max_dat;     /* CACHE_SIZE_DAT, pages */
    int32_t wp_cache_max_trn;     /* CACHE_SIZE_TRN, pages */
    int32_t wp_hash_dat;          /* HASH_SIZE_DAT, a power of two */
    int32_t wp_hash_trn;          /* HASH_SIZE_TRN, a power of two */
    int32_t wp_prot_wr_ovfl;      /* PROT_WR_OVFL */

    int32_t wp_bt_split_ratio;    /* ECI_PAR_BT_SPLIT_RATIO */
    int32_t wp_bt_split_ovfl;     /* ECI_PAR_BT_SPLIT_OVFL */

    int32_t wp_tran_hash;         /* TRAN_HASH, a power of two */
    int32_t wp_chk_crc;           /* CHECK_CRC */
    int32_t wp_wal;               /* WAL */
    int32_t wp_chk_prev;          /* CHECK_PREV */
    int32_t wp_chk_size;          /* CHECK_POINT_SIZE, MiB */
    int32_t wp_tran_sync;         /* TRAN_SYNC */
    const char *wp_tran_dir;      /* TRAN_DIR; "" means the working directory */

    int32_t wp_lock_retry;        /* LOCK_RETRY */
    int32_t wp_lock_sleep;        /* LOCK_SLEEP, milliseconds */
    int32_t wp_lang;              /* LANG as an ecilang_t index */

    int32_t wp_orl_cblk_cnt;      /* ORL_CBLK_CNT */
    int32_t wp_orl_cblk_given;    /* 1 when the string gave ORL_CBLK_CNT */
    int32_t wp_ftio_master;       /* FTIO_MASTER */
    int32_t wp_ftio_ngram;        /* FTIO_NGRAM */
    int32_t wp_ftio_ovfl;         /* FTIO_OVFL */
    int32_t wp_zorder_master;     /* ZORDER_MASTER */
    int32_t wp_zorder_ovfl;       /* ZORDER_OVFL */
    int32_t wp_begin_retry;       /* BEGIN_RETRY */
    int32_t wp_begin_sleep;       /* BEGIN_SLEEP, milliseconds */

    /* Application version written into a new data file's header: lowest
     * byte major, then minor, revision and 0 (0x10307 is 7.3.1). Set by the
     * workspace layer before creation. */
    int32_t wp_appver;

    const char *wp_encrypt_key;   /* ENCRYPT_KEY; a non-empty one fails creation */
    int32_t wp_endian;            /* byte order found in an opened data file */
    int32_t wp_format;            /* format byte found in an opened data file */
    const char *wp_dbkey;         /* DBKEY */
    const char *wp_dbmap;         /* DBMAP */
    int32_t wp_rep;               /* REP, ECI_PAR_REP_... */
    int32_t wp_quiet_open;        /* 1: a missing data file fails without an error */

    /* Owned copies of the settings texts taken as defaults (suffixes,
     * TRAN_DIR), so that a setting changed at run time cannot pull a text
     * from under an open workspace. */
    char *wp_owned;
} eciwkspar_t;

/* A new record from the parameter string and the use type, or null (12001
 * null text, 1 no memory, or the parser's error). */
eciwkspar_t *eci_par_create(const char *text, int utype);
/* Frees the key list and the record; null is ignored. */
void eci_par_destroy(eciwkspar_t *par);
/* One key's value: kind ECI_PAR_VAL_TEXT copies text into out, which holds
 * size bytes; ECI_PAR_VAL_INT32 and ECI_PAR_VAL_INT64 write an int32_t or
 * int64_t at out. 0 or -1 (12001, 112011, 112012, 112013, 112017). */
int eci_par_get_val(const eciwkspar_t *par, const char *key, int kind, void *out, int size);
/* Writes PATH, "/" and NAME into buf, which holds size bytes. 0, or -1
 * (12001; 112012 when the path does not fit, buf then holds ""). */
int eci_par_get_path(const eciwkspar_t *par, char *buf, int size);
/* Prints the record at buf (standard output when buf is null) and returns
 * the new write position. */
char *eci_par_debug(const eciwkspar_t *par, const char *title, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* ECI_WKSPAR_H */
