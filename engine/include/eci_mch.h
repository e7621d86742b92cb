/*
 * eci_mch.h - pattern matching and the engine's array sort.
 *
 * Matching compares a text with an SQL LIKE pattern or with the wildcard
 * language ("*", "?", classes "[...]", repeat groups "{...}", parts joined
 * by "&" and alternatives separated by "|") in any of the engine's
 * encodings; multi-byte characters are always compared whole and only
 * single-byte characters can be special. Matching allocates nothing and
 * keeps no state.
 *
 * eci_c_qsort is an unstable in-place quicksort whose comparison receives a
 * caller pointer. The order it leaves equal elements in is part of its
 * contract: indexes that sort with it rely on getting the same order on
 * every platform.
 */
#ifndef ECI_MCH_H
#define ECI_MCH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operator codes of eci_mch_op; any other code is the case-sensitive
 * wildcard pattern. */
#define ECIMCH_LIKE 's'     /* 115: SQL LIKE, case-sensitive */
#define ECIMCH_WILD_CI 'k'  /* 107: wildcard, ASCII letters in any case */
#define ECIMCH_NWILD_CI 'q' /* 113: negation of 'k' */
#define ECIMCH_NWILD 'r'    /* 114: negation of the case-sensitive wildcard */
#define ECIMCH_WILD 'w'     /* case-sensitive wildcard (any other code) */

/* 1 when text matches pattern under the operator, else 0; 0 when text or
 * pattern is null or lang is not a language code. */
int eci_mch_op(int lang, const char *text, const char *pattern, int op);

/* Kinds of LIKE pattern: 0 no unescaped "%" or "_", 1 a literal head comes
 * first, 2 the pattern begins with one. */
int eci_mch_like_ptype(int lang, const char *pattern);

/* Copies the LIKE pattern's head before its first unescaped "%" or "_" (the
 * whole pattern when there is none; escapes kept as written) into dst and
 * terminates it. dst needs room for the pattern. Returns dst. */
char *eci_mch_like_hstr(int lang, char *dst, const char *pattern);

/* Comparison of eci_c_qsort: negative, 0 or positive for a below, equal to
 * or above b; user is the caller's pointer, passed unchanged. */
typedef int (*eci_qsort_cmp_fn)(const void *a, const void *b, void *user);

/* Sorts count elements of size bytes at array into ascending order. Not
 * stable. */
void eci_c_qsort(void *array, size_t count, size_t size, eci_qsort_cmp_fn cmp, void *user);

#ifdef __cplusplus
}
#endif

#endif /* ECI_MCH_H */
