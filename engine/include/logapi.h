/*
 * logapi.h - log workspaces and property workspaces: two small flat
 * interfaces of libcorvanta for other programs, each over one storage
 * engine workspace (egi.h).
 *
 * Log workspaces keep time-stamped records of 1 to 1024 bytes in the index
 * "log", keyed by 16 bytes: the record's local time as milliseconds since
 * 1970 and a 64-bit tag (two unsigned 64-bit numbers, time first). Inserts
 * collect in one transaction per handle and commit every ins_unit inserts;
 * the index may delete its oldest records by data size or by record count.
 * Cursors read a time range forward or backward and keep records whose
 * tag AND mask equals pattern AND mask.
 *
 * Property workspaces keep typed values under "section$key" in the index
 * "prop" (sections and keys of 1 to 8 characters). Each call opens the
 * workspace, does one thing and closes it; a cursor keeps it open.
 *
 * Every function first clears the calling thread's error record (unless the
 * setting ERROR_CLEAR_SELF is on) and on failure records and saves the error:
 * logapi_geterr() gives its code. Results: 0, a count, 1 or a handle on
 * success; -1 or null on failure, except where a line says otherwise.
 *
 * Start the engine with logapi_init before any other call and end it with
 * logapi_end after the last handle is closed.
 */
#ifndef LOGAPI_H
#define LOGAPI_H

#include <stdint.h>

#include "eci_wks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes of the log interface -------------------------------- */
#define LOGAPI_E_NAME 201101    /* workspace name missing or empty */
#define LOGAPI_E_HANDLE 201102  /* not a log workspace handle */
#define LOGAPI_E_TIME 201103    /* time argument or output missing */
#define LOGAPI_E_DATA 201104    /* data argument, its pointer or output missing */
#define LOGAPI_E_CURSOR 201105  /* not a log cursor, or one without engine cursor */
#define LOGAPI_E_MEMORY 201106  /* control record, cursor or key buffer */
#define LOGAPI_E_MUTEX 201107   /* the handle's mutex could not be made */
#define LOGAPI_E_TOTIME 201108  /* a logtime_t that is no time since 1970 */
#define LOGAPI_E_TOLOCAL 201109 /* a stored time without a local time */
#define LOGAPI_E_SIZE 201110    /* value size outside 1 to 1024 */
#define LOGAPI_E_NOVALUE 201111 /* the engine gave no value pointer */
#define LOGAPI_E_AUTODEL 201113 /* deletion by size and by count together */
#define LOGAPI_E_DIRECTION 201114 /* fetch direction or move target */
#define LOGAPI_E_UNIT 201115    /* commit unit outside 1 to 10000 */
#define LOGAPI_E_INITLEN 201116 /* init text of 1024 characters or more */
#define LOGAPI_E_TEXTLEN 201117 /* a workspace or suffix text over 1024 bytes */

/* ---- Error codes of the property interface --------------------------- */
#define PROPWS_E_NAME 201201    /* workspace name missing or empty */
#define PROPWS_E_SECTION 201202 /* section missing, empty or holding "$" */
#define PROPWS_E_KEY 201203     /* key missing or empty */
#define PROPWS_E_DEST 201204    /* destination missing */
#define PROPWS_E_DESTSIZE 201205 /* destination size 0 */
#define PROPWS_E_VALUE 201206   /* value pointer missing */
#define PROPWS_E_SECTLEN 201207 /* section longer than 8 characters */
#define PROPWS_E_KEYLEN 201208  /* key longer than 8 characters */
#define PROPWS_E_SMALL 201209   /* destination smaller than the value */
#define PROPWS_E_TYPE 201210    /* type code not 1 to 7, or a value not of its type */
#define PROPWS_E_DEFTYPE 201211 /* requested type not 1 to 7 for a default */
#define PROPWS_E_MISMATCH 201212 /* stored type differs from the requested */
#define PROPWS_E_VSIZE 201213   /* value size above 4096 or short of its type */
#define PROPWS_E_MEMORY 201214  /* cursor or pattern memory */
#define PROPWS_E_BADKEY 201215  /* a stored key without "$" */
#define PROPWS_E_CURSOR 201216  /* not a property cursor */
#define PROPWS_E_CHANGED 201217 /* workspace changed under a cursor without hold */
#define PROPWS_E_TEXTLEN 201218 /* workspace text over 1024 bytes */

/* Library-wide texts and limits. */
#define LOGAPI_TEXT_MAX 1024    /* workspace parameter texts, suffix texts */
#define LOGAPI_DATA_MAX 1024    /* largest log record value */
#define PROPWS_VALUE_MAX 4096   /* largest property value */

/* Markers of the handle and of the cursors. */
#define LOGWS_MARK 0x4444
#define LOGCUR_MARK 0x6666
#define PROPCUR_MARK 0x8888

/* Cursor moves and fetch directions. */
#define LOGCUR_FORWARD 0
#define LOGCUR_BACKWARD 1
#define LOGCUR_START 2
#define LOGCUR_END 3

/* Property type codes. */
#define PROPWS_UI32 1
#define PROPWS_I32 2
#define PROPWS_DOUBLE 3
#define PROPWS_CHAR 4
#define PROPWS_WCHAR 5
#define PROPWS_I64 6
#define PROPWS_BINARY 7

/* The time of a log record, read as local time. */
typedef struct logtime {
    uint16_t year;
    uint8_t month;     /* 1 to 12 */
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t reserved1; /* 0 */
    int16_t msec;      /* added to the seconds unchanged, no range check */
    uint16_t reserved2; /* 0 on output */
    uint64_t tag;      /* the caller's classification, filtered by cursors */
} logtime_t;

/* A record's value. */
typedef struct logdata {
    uint16_t size;     /* 1 to 1024 */
    void *data;
} logdata_t;

/* The control record of a log handle (the handle's user pointer). */
typedef struct logwsctl logwsctl_t;
typedef struct logcur logcur_t;
typedef struct propcur propcur_t;

/* One property as a cursor reads it; valid until the next fetch or close. */
typedef struct propdat {
    char *section;
    char *key;
    uint8_t type;
    uint16_t length;
    union {
        uint32_t ui32;
        int32_t i32;
        double d;
        int64_t i64;
        const void *ptr; /* codes 4, 5 and 7: the stored bytes */
    } value;
} propdat_t;

/* ---- Engine and errors ----------------------------------------------- */

/* Starts the engine with the whole text; LOG_SFX_DAT, LOG_SFX_TRN,
 * PROP_SFX_DAT and PROP_SFX_TRN also become the data and transaction file
 * suffixes of every log and property workspace. */
int logapi_init(const char *initstr);
int logapi_end(void);
int logapi_geterr(void);
void logapi_clrerr(void);

/* ---- Log workspaces --------------------------------------------------- */

/* params: LOG_FIX_VAL_SIZE, LOG_AUTO_DEL_MAX_SIZE with LOG_AUTO_DEL_UNIT_SIZE,
 * LOG_AUTO_DEL_MAX_REC with LOG_AUTO_DEL_UNIT_REC, LOG_AUTO_DEL_INIT_ALLOC,
 * LOG_IDX_SPLIT_RATIO, and workspace parameters; may be null. */
int logws_create(const char *name, const char *params);
int logws_drop(const char *name);
/* params: LOG_INS_EACH_COMMIT (1 to 10000), LOG_DEL_EACH_COMMIT (1000 to
 * 20000) and workspace parameters; may be null. A second open in the
 * process gets the same handle with the same control record; each open
 * needs its close. */
eciwks_t *logws_open(const char *name, const char *params);
int logws_close(eciwks_t *ws);
void logws_close_callback(eciwks_t *ws);
int logws_insert(eciwks_t *ws, const logtime_t *time, const logdata_t *data);
int logws_commit(eciwks_t *ws);
int logws_commitunit(eciwks_t *ws, int32_t unit);
int logws_lock(eciwks_t *ws);
int logws_unlock(eciwks_t *ws);
/* kind 10, 11 or 12 (egi_chk_lck): the engine's answer, or -1. */
int logws_islock(eciwks_t *ws, int kind);
/* The number of records deleted; 0 also on failure (logapi_geterr tells). */
int64_t logws_delete(eciwks_t *ws, const logtime_t *from, const logtime_t *to, uint64_t pattern,
                     uint64_t mask);
int logws_extsize(eciwks_t *ws, int32_t max, char max_unit, int32_t unit, char unit_unit);
int logws_extrec(eciwks_t *ws, int32_t max, int32_t unit);
/* selector -1: the index's deletion option as text (buffer over 80 bytes). */
int logws_debug(eciwks_t *ws, int selector, char *buf, int len);
int32_t logws_getinscnt(eciwks_t *ws);
int32_t logws_getinsunit(eciwks_t *ws);

/* ---- Log cursors ------------------------------------------------------ */

logcur_t *logcur_open(eciwks_t *ws, const logtime_t *from, const logtime_t *to, uint64_t pattern,
                      uint64_t mask);
logcur_t *logcur_openex(eciwks_t *ws, const logtime_t *from, const logtime_t *to,
                        uint64_t pattern, uint64_t mask, int hold_lock);
int logcur_fetch(logcur_t *cur);
/* 1 a matching record is current, 0 none left, -1. */
int logcur_fetchex(logcur_t *cur, int direction);
int logcur_move(logcur_t *cur, int where);
/* data->data stays valid until the cursor moves or closes. */
int logcur_get(logcur_t *cur, logtime_t *time, logdata_t *data);
/* The range's last key at opening: milliseconds, then the tag. */
int logcur_getlastkey(logcur_t *cur, void *key16);
void logcur_close(logcur_t *cur);

/* ---- Property workspaces --------------------------------------------- */

int propws_create(const char *name);
int propws_drop(const char *name);
int propws_put(const char *name, const char *section, const char *key, int type, int32_t size,
               const void *value, int replace);
/* 0 found, 1 not found (the default copied when given), -1. */
int propws_get(const char *name, const char *section, const char *key, int *type_out,
               int32_t *size_out, void *dest, int32_t dest_size, const void *def, int type,
               int32_t def_size);
/* 0 deleted, 1 not found, -1. */
int propws_delete(const char *name, const char *section, const char *key);

int propws_put_ui32(const char *name, const char *section, const char *key, uint32_t value,
                    int replace);
int propws_put_i32(const char *name, const char *section, const char *key, int32_t value,
                   int replace);
int propws_put_i64(const char *name, const char *section, const char *key, int64_t value,
                   int replace);
int propws_put_double(const char *name, const char *section, const char *key, double value,
                      int replace);
int propws_put_char(const char *name, const char *section, const char *key, const char *text,
                    int replace);
int propws_put_wchar(const char *name, const char *section, const char *key,
                     const uint16_t *text, int replace);
int propws_put_binary(const char *name, const char *section, const char *key, const void *data,
                      int32_t size, int replace);

int propws_get_ui32(const char *name, const char *section, const char *key, uint32_t *dest,
                    const uint32_t *def);
int propws_get_i32(const char *name, const char *section, const char *key, int32_t *dest,
                   const int32_t *def);
int propws_get_i64(const char *name, const char *section, const char *key, int64_t *dest,
                   const int64_t *def);
int propws_get_double(const char *name, const char *section, const char *key, double *dest,
                      const double *def);
/* dest_size in bytes; a default is copied without its terminating zero. */
int propws_get_char(const char *name, const char *section, const char *key, char *dest,
                    int32_t dest_size, const char *def);
/* dest_size in 16-bit characters. */
int propws_get_wchar(const char *name, const char *section, const char *key, uint16_t *dest,
                     int32_t dest_size, const uint16_t *def);
int propws_get_binary(const char *name, const char *section, const char *key, void *dest,
                      int32_t dest_size, int32_t *size_out, const void *def, int32_t def_size);

/* pattern: a section, a prefix ending in "*", or null, "" or "*..." for all. */
propcur_t *propws_curopen(const char *name, const char *pattern, int hold);
int propws_curfetch(propcur_t *cur);
propdat_t *propws_curgetdat(propcur_t *cur);
void propws_curclose(propcur_t *cur);

#ifdef __cplusplus
}
#endif

#endif /* LOGAPI_H */
