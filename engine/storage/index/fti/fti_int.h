/*
 * fti_int.h - what the two full-text kinds share: the phrase search over
 * per-n-gram (did, position) lists, the walk of a result list, and the
 * error reporter.
 */
#ifndef CORVANTA_STORAGE_FTI_INT_H
#define CORVANTA_STORAGE_FTI_INT_H

#include "eci_error.h"
#include "eci_ft.h"

static inline int fti_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "[FT] %s", nullptr, 0, msg);
    return -1;
}

/* Collects the (did, position) list of the n-gram key, or with prefix of
 * every key beginning with it, into *out: null when there is none. 0, or
 * -1 after recording the error. */
typedef int (*fti_collect_fn)(void *ctx, const char *key, int prefix, ecirlst_t **out);

/* The phrase search of text (workspace encoding lang, n-grams of n
 * characters) through collect: *result the sorted list of every (did,
 * position of the last n-gram) that matches, or null for none. 0, or -1
 * (145106 when the flag intr was set before or during the search). */
int fti_phrase(int lang, int n, const char *text, fti_collect_fn collect, void *ctx,
               int32_t *intr, ecirlst_t **result);

/* Keeps the entries of list whose position is in one of the columns cols
 * (ended by a negative value; null keeps all) and makes every kept
 * position its n-gram number (the position shifted right by 4). */
void fti_filter_columns(ecirlst_t *list, const int16_t *cols);

/* 145106 recorded and -1 when the flag is set, else 0. */
int fti_check_intr(const int32_t *intr);

/* ---- The result walk --------------------------------------------------- */

/* Takes list (null for none) as the result, first place forward. */
void fti_res_set(ecifres_t *r, ecirlst_t *list);
/* Takes a search's collected ids (null or empty for none) as the result,
 * each did once: unique_flag goes to eci_rlst_unique_myself (kind 6 keeps
 * the ids before the step, with their positions, for eci_ft2_cur_get_did).
 * The list is freed whatever happens; 0, or -1 when the step failed. */
int fti_res_take(ecifres_t *r, ecirlst_t *list, int unique_flag);
/* Frees the result. */
void fti_res_clear(ecifres_t *r);
int fti_res_fetch(ecifres_t *r);
int fti_res_getdid(ecifres_t *r, void *did, int32_t *len);
int fti_res_fetch_offset(ecifres_t *r, int type);
int fti_res_getcnt(const ecifres_t *r, int64_t *count);
int fti_res_setdir(ecifres_t *r, int direction);
int fti_res_intr(ecifres_t *r);

/* The same as driver slots, for a cursor state that begins with its
 * ecifres_t (both kinds' cursors). */
int fti_cur_intr(void *cstate);
int fti_cur_fetch(void *cstate);
int fti_cur_fetch_offset(void *cstate, int type);
int fti_cur_getdid(void *cstate, void *did, int32_t *len);
int fti_cur_getcnt(void *cstate, int64_t *count);
int fti_cur_setdir(void *cstate, int direction);

#endif /* CORVANTA_STORAGE_FTI_INT_H */
