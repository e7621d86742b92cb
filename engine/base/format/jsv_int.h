/*
 * jsv_int.h - JSON string literal decoding shared by the parser and
 * eci_str_json_escape.
 */
#ifndef ECI_JSV_INT_H
#define ECI_JSV_INT_H

#include <stddef.h>
#include <stdint.h>

/* Decodes the content of a string literal, at most len bytes or up to a
 * zero byte. With dst null only measures. Returns the decoded length, or
 * -1 for a control character, a malformed escape or a broken surrogate
 * pair. dst needs the measured length; no terminator is written. */
int64_t json_unescape(const char *text, size_t len, char *dst);

#endif /* ECI_JSV_INT_H */
