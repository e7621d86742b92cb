/*
 * Test helpers for the error records a failing call leaves: the newest
 * code, taken so that the next call starts from none, and a look for a
 * code among the entries, for calls that record a cause below the code
 * they report.
 */
#ifndef CORVANTA_TESTS_ERROR_TEST_UTIL_H
#define CORVANTA_TESTS_ERROR_TEST_UTIL_H

#include "eci_error.h"

/* The code a failing call recorded last; clears the records so that the
 * next call starts from none. */
inline int last_code() {
  int c = eci_error_last_code();
  eci_error_clear_all();
  return c;
}

/* True when code is among the entries the calling thread has recorded. */
inline bool code_recorded(int code) {
  ecieinf_t *e = eci_error_get_stack();
  ecieinf_t *last = eci_error_get_last_einf();
  for (; e != nullptr && last != nullptr && e <= last; e++)
    if (e->code == code) return true;
  return false;
}

#endif /* CORVANTA_TESTS_ERROR_TEST_UTIL_H */
