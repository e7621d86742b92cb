/*
 * sdts_log.h - reading the data-loss lines of the engine log back as
 * records.
 *
 * When a data file cannot be read or written, is damaged, or was left
 * half-written, the data-file layer writes one warning line of a fixed
 * shape into the engine log (ECI_LOG_FILE followed by ".log"):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       25    "[YYYY/MM/DD hh:mm:ss.mmm]", local time
 *   25      8     "[warn] ["
 *   33      4     failure class and ":": "ACC:" access, "COR:" corruption,
 *                 "INT:" interrupted write
 *   37      2     operation: "RD" read, "WR" write, "CK" check
 *   39      1     ":"
 *   40      ...   item (at most 7 characters, "stat", "open", "magic", "wdt"
 *                 ...), "]"
 *   ...     ...   "[" path "]"; a data file path ends in the 23-character
 *                 name YYYYMMDDhhmmss_PP_K.sdX (PP the period in seconds, K
 *                 the kind letter, X t, a or b), perhaps followed by ".wdt"
 *   ...     ...   "[" engine code ":" system error number "]"
 *   ...     ...   message, " remove file." when the file was removed, and
 *                 "(" system error text ")" when there is one; line feed
 *
 * sdts_get_log_info collects the lines written since a time into a record
 * of bounded capacity; sdts_cont_log_info refills it with the lines that
 * came after, following the log across its daily move to
 * ECI_LOG_FILE_YYYYMMDD.log.
 *
 * Lines of data-loss shape that are cut short or garbled are skipped and
 * counted (sdts_get_log_skipped), never half-read. A last line without its
 * line feed is still being written: it is left for the next call.
 */
#ifndef SDTS_LOG_H
#define SDTS_LOG_H

#include <stdint.h>

#include "eci_ctime.h"
#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define SDTS_E_LOGARG 182030 /* capacity outside 1..9999, or since below 1 */
#define SDTS_E_LOGFILE 182256 /* engine log not open, or its file unreadable */

#define SDTS_LOG_CAP_MAX 9999

/* Status of a record after a call. */
#define SDTS_LOG_NONE 0  /* no entry */
#define SDTS_LOG_FOUND 1 /* entries */
#define SDTS_LOG_FULL 2  /* capacity reached while more lines were waiting */

/* One data-loss line (112 bytes; bytes not listed are 0).
 *   OFFSET SIZE DESCRIPTION
 *   0      8    the line's time, seconds since 1970 (local; ms dropped)
 *   8      8    the data file's time from its name, seconds since 1970
 *                (UTC when the database names files in UTC, else local)
 *   16     24   the line's time text, 23 characters and a NUL
 *   40     4    failure class, 3 characters and a NUL
 *   44     3    operation, 2 characters and a NUL
 *   47     8    item, at most 7 characters and a NUL (longer ones cut)
 *   55     1    the data file's kind letter
 *   56     20   the data file's 14-digit time text and a NUL
 *   76     1    the data file's period in seconds
 *   80     8    path, an engine-allocated copy
 *   88     8    message after the code field, trailing blanks, tabs and
 *                line ends removed; engine-allocated copy, or null
 *   96     4    engine error code
 *   100    4    system error number
 *   104    4    1 when the code field was read, else 0
 * The file fields (8, 55, 56, 76) stay 0 when the path does not end in a
 * data file name (a directory, for instance). */
typedef struct sdtslogent {
    int64_t log_time;
    int64_t file_time;
    char log_text[24];
    char fclass[4];
    char op[3];
    char item[8];
    char kind;
    char file_text[20];
    uint8_t period;
    char *path;
    char *msg;
    int32_t code;
    int32_t sys_errno;
    int32_t codes_valid;
} sdtslogent_t;

/* The reader's record (72 bytes), made by sdts_get_log_info and freed with
 * sdts_free_log_info.
 *   OFFSET SIZE DESCRIPTION
 *   0      4    entries filled by the last call
 *   4      4    status SDTS_LOG_
 *   8      8    entries, capacity of them
 *   16     8    the database handle given at creation
 *   24     8    since: seconds since 1970; older lines are ignored
 *   32     4    capacity, 1..9999
 *   36     4    1 when the last stored entry came from a dated log file of
 *                an earlier day
 *   40     4    line number (from 1) of the last stored entry in its file
 *   48     8    time of the last stored entry, seconds since 1970
 *   56     12   read date: set at creation and when a continuation finds
 *                that the date has changed
 * Between calls only the position (dated, lines, last time, read date) is
 * kept; a line that did not fit is read again by the next call. */
typedef struct sdtsloginfo {
    int32_t count;
    int32_t status;
    sdtslogent_t *entries;
    sdtsdb_t *db;
    int64_t since;
    int32_t capacity;
    int32_t dated;
    int32_t lines;
    int64_t last_time;
    ecictime_t read_date;
} sdtsloginfo_t;

/* The lines written since since (seconds) into a new record: null with
 * 182003 (handle), 182030 (arguments), 182256 (log), 1 (memory). Without a
 * log file the record holds no entry. */
sdtsloginfo_t *sdts_get_log_info(sdtsdb_t *db, int64_t since, int32_t capacity);
sdtsloginfo_t *sdts_get_log_info_int(sdtsdb_t *db, int64_t since, int32_t capacity);
/* Empties the record and reads on from its position: 1 entries (status 1
 * or 2), 0 none, -1 with 182003 (record or its database), 182256, 1; the
 * record stays the caller's to free. */
int sdts_cont_log_info(sdtsloginfo_t *info);
int sdts_cont_log_info_int(sdtsloginfo_t *info);
/* Frees the record, its entries and their texts; null is ignored. */
void sdts_free_log_info(sdtsloginfo_t *info);

/* Lines of data-loss shape that the last call skipped because they were
 * cut short or garbled, each counted once over the record's life: their
 * number, and the line number and reason of the first one (null arguments
 * are not written). 0 for a null record. */
int32_t sdts_get_log_skipped(const sdtsloginfo_t *info, int32_t *first_line, const char **reason);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_LOG_H */
