/*
 * wks_int.h - what the workspace layer's files share: error reporting,
 * the registry-held steps of create and open, and the reading and writing
 * of the catalogue counters.
 */
#ifndef CORVANTA_STORAGE_WKS_INT_H
#define CORVANTA_STORAGE_WKS_INT_H

#include "eci_error.h"
#include "eci_wks.h"

/* Records code with a formatted message and evaluates to -1. */
#define WKS_ERR(code, fmt, ...) \
  (eci_error_set(nullptr, 0, (code), 0, (fmt), nullptr, 0 __VA_OPT__(, ) __VA_ARGS__), -1)

/* Create and open with the registry mutex already held. */
int wks_create_locked(const char *pstr);
eciwks_t *wks_open_locked(const char *pstr, const ecirepdef_t *def);

/* 1 when the storage has no transactions (temporary storage). */
int wks_temp(const eciwks_t *wks);

/* The number the next new index takes: one past the last given. The
 * counter is read from block 2 and may hold any value; it counts as an
 * unsigned number that wraps, never as a signed one that overflows. */
inline uint32_t next_index_number(const eciwkscnt_t *c) { return (uint32_t)c->wc_nextno + 1u; }

/* Writes the counters of level into block 2 (in the calling thread's
 * transaction when it owns one). */
int wks_write_counters(eciwks_t *wks, int level);

/* The change log's transaction mark, through the hook; nothing without a
 * change log. */
void wks_log_mark(eciwks_t *wks, int mark);

/* Closes every cached index handle; with rollback set, level copies of
 * the calling thread's transaction are dropped first. */
void widx_close_all(eciwks_t *wks);

/* 1 when ECI_ERROR_CLEAR_SELF is ON. */
int wks_error_clear_self(void);

#endif
