/*
 * logapi_int.h - what the log and property workspace files share: the
 * entry and failure steps of a public call, the library-wide suffix texts
 * and the building of a workspace parameter text.
 */
#ifndef LOGAPI_INT_H
#define LOGAPI_INT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "eci_ctime.h"
#include "egi.h"
#include "logapi.h"

/* Workspace parameters appended to every log (property) workspace's text;
 * written only by logapi_init. */
extern char g_log_sfx[LOGAPI_TEXT_MAX];
extern char g_prop_sfx[LOGAPI_TEXT_MAX];

/* The entry step: forgets the thread's previous error unless
 * ERROR_CLEAR_SELF is on. */
void logapi_enter(void);
/* Records code as the cause, saves it and gives -1. */
int logapi_fail(int code);
/* Saves the error an engine call just recorded and gives -1. Called at the
 * failure itself: the clean-up calls after it clear the current error. */
int logapi_failed(void);

/* Writes "name=<name>;" followed by sfx and tail (may be null) into out
 * (LOGAPI_TEXT_MAX bytes). A missing or empty name records name_code, a
 * text that would not fit records len_code; both give -1. */
int logapi_wks_text(char *out, const char *name, const char *sfx, int name_code, int len_code,
                    const char *tail);

/* A whole decimal number (optional sign, digits, nothing after) in the
 * 32-bit range; false otherwise. */
bool logapi_dec(const char *text, int32_t *out);

/* ---- Log workspaces ------------------------------------------------------ */

#define LOG_INDEX "log"
#define LOG_INS_UNIT_DEFAULT 100
#define LOG_DEL_UNIT_DEFAULT 10000

/*
 * The control record of a log handle. Locks: mutex guards pending,
 * ins_unit and the open insert transaction (begin, insert, commit,
 * rollback). Lock order: the engine's registry mutex (held around the
 * close callback), then the interface's attach mutex (logapi_log.cpp, never
 * held while calling the engine's opens and closes), then mutex.
 */
struct logwsctl {
    pthread_mutex_t *mutex;
    int32_t pending;  /* inserts of the open transaction; guarded by mutex */
    int32_t ins_unit; /* 1 to 10000; guarded by mutex */
    int32_t del_unit; /* 1000 to 20000 */
};

/* The control record of a checked handle, or null after recording 201102
 * (null handle, wrong marker, no control record). */
logwsctl_t *logws_ctl(eciwks_t *ws);
/* Commits the open insert transaction under the mutex; 0 or -1 (saved). */
int logws_commit_pending(logwsctl_t *ctl, eciwks_t *ws);

/* A record key: milliseconds since 1970 (local time), then the tag. */
struct logkey {
    uint64_t ms;
    uint64_t tag;
};

/* A logtime_t as milliseconds; 0, or -1 after recording 201108. */
int logtime_to_ms(const logtime_t *t, uint64_t *ms);
/* Seconds since 1970 (0 or more) as local time; 0, or -1 (nothing recorded). */
int logtime_from_seconds(int64_t seconds, ecictime_t *out);

/* Opens a log cursor without the entry step (logws_delete uses it). */
logcur_t *logcur_open_int(eciwks_t *ws, const logtime_t *from, const logtime_t *to,
                          uint64_t pattern, uint64_t mask, int hold_lock);
/* The key of the record a fetch made current. */
const logkey *logcur_current(const logcur_t *cur);

#endif /* LOGAPI_INT_H */
