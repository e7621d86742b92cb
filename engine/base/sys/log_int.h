/*
 * log_int.h - the engine log's state, shared by its three source files:
 * log.cpp (opening, closing, settings, the clock), log_stream.cpp (files,
 * day roll-over, pruning) and log_print.cpp (line composition).
 */
#ifndef ECI_LOG_INT_H
#define ECI_LOG_INT_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "eci_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The clock of the log's time stamps and day changes; tests install their
 * own so that a day roll-over needs no waiting. Null restores the system
 * clock. */
typedef void (*ecilogclock_t)(struct timeval *now);
void eci_log_set_clock(ecilogclock_t clock);

#ifdef __cplusplus
}
#endif

#define ECI_LOG_DETER_MAX 10

/* One output file. */
typedef struct ecilogstrm {
    int32_t keep;          /* keep period in days; atomic: the setters change it unlocked */
    int32_t date;          /* guarded by mutex: YYYYMMDD the open file belongs to */
    const char *suffix;    /* ".err" or ".log" */
    FILE *fp;              /* guarded by mutex; null when the file could not be opened */
    pthread_mutex_t mutex; /* held for roll-over, pruning and output */
    int32_t owner;         /* atomic: thread id holding mutex, -1 when none */
    int32_t is_info;       /* 1 for the ".log" stream, which carries the markers */
} ecilogstrm_t;

/* The process's log; exists only while the log is open. */
typedef struct ecilog {
    ecilogstrm_t err;
    ecilogstrm_t inf;
    ecilogout_t out;       /* atomic: replaces the files when set */
    char *dir;             /* owned; null without files */
    char *base;            /* owned; null without files */
    char *prefix;          /* owned; null without files */
    int32_t level;         /* atomic: 0 to 4 */
    int32_t drv;           /* I/O driver of listing, renaming and removal: always 0 */
    int32_t deter[ECI_LOG_DETER_MAX]; /* atomic entries: suppressed error codes */
    int32_t ndeter;        /* atomic: entries in use; published after the entry */
} ecilog_t;

/* One reading of the clock, in the forms the log needs. */
typedef struct ecilognow {
    int64_t sec;           /* seconds since 1970 */
    int32_t date;          /* local YYYYMMDD */
    char stamp[64];        /* "[YYYY/MM/DD hh:mm:ss.mmm]"; room for any int fields */
} ecilognow_t;

/* Level names by level. */
extern const char *const eci_log_level_names[ECI_LOG_DEBUG + 1];

/* The open log, or null. */
ecilog_t *eci_log_state(void);
void eci_log_now(ecilognow_t *now);

/* Moves an old current file to its day file, prunes, opens the file and
 * writes the start marker; at log opening, before the log is published. */
void eci_log_stream_open(ecilog_t *log, ecilogstrm_t *s, const ecilognow_t *now);
/* Writes one composed line, rolling the file over first on a new day. */
void eci_log_stream_write(ecilog_t *log, ecilogstrm_t *s, int level, const char *line, const ecilognow_t *now);
/* Writes the end marker (".log" only) and closes the file. */
void eci_log_stream_close(ecilog_t *log, ecilogstrm_t *s, const ecilognow_t *now);

#endif /* ECI_LOG_INT_H */
