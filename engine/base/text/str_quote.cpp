/*
 * Quoting of a value pasted into a KEY=value parameter string, so that the
 * parameter readers (eci_str_getpar, eci_pkval) give it back whole. The
 * readers know no escapes: a value is bare, or enclosed in the first of
 * '', "" or {} whose closing character it does not hold.
 */
#include <string.h>

#include "eci_str.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" {

int eci_str_quote_value(const char *value, char *out, size_t size, int force) {
  if (value == nullptr) value = "";
  size_t n = strlen(value);
  /* A bare value must survive the reader: no separator, no leading quote
   * character and no blanks at either end (they are dropped). */
  bool bare = force == 0 && strchr(value, ';') == nullptr && value[0] != '\'' &&
              value[0] != '"' && value[0] != '{' &&
              (n == 0 || (!is_blank(value[0]) && !is_blank(value[n - 1])));
  char open = 0, close = 0;
  if (!bare) {
    if (strchr(value, '\'') == nullptr)
      open = close = '\'';
    else if (strchr(value, '"') == nullptr)
      open = close = '"';
    else if (strchr(value, '}') == nullptr && strchr(value, '{') == nullptr)
      open = '{', close = '}';
    else
      return ECI_QUOTE_UNQUOTABLE;
  }
  size_t need = n + (bare ? 0 : 2);
  if (out == nullptr || need >= size) return ECI_QUOTE_NO_ROOM;
  char *p = out;
  if (!bare) *p++ = open;
  memcpy(p, value, n);
  p += n;
  if (!bare) *p++ = close;
  *p = '\0';
  return (int)need;
}

}  // extern "C"
