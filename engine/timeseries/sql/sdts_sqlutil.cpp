/*
 * sdts_sqlutil.cpp - helpers for texts of the SQL dialect built by callers:
 * the quoting of a name taken from outside.
 *
 * An instance or column name must reach the statement as one quoted name
 * and nothing else: the scanner reads a double-quoted text with doubled
 * quotes and backslash escapes (eci_exp_lex_str), so a '"' left single
 * would end the name early and let the rest of the name be read as SQL,
 * and a '\' would swallow the character after it.
 */
#include <stdint.h>

#include "eci_error.h"
#include "eci_sql.h"

extern "C" int eci_sql_quote_name(const char *name, size_t len, char *out, size_t outsize)
{
    if (name == nullptr) {
        eci_error_set(nullptr, 0, 149018, 0, nullptr, nullptr, 0);
        return -1;
    }
    // A zero byte would end the statement text where C reads it.
    for (size_t i = 0; i < len; i++) {
        if (name[i] == '\0') {
            eci_error_set(nullptr, 0, 149018, 0, nullptr, nullptr, 0);
            return -1;
        }
    }
    size_t need = 2;
    for (size_t i = 0; i < len; i++) need += name[i] == '"' || name[i] == '\\' ? 2 : 1;
    if (need > (size_t)INT32_MAX) {
        eci_error_set(nullptr, 0, 149018, 0, nullptr, nullptr, 0);
        return -1;
    }
    if (out == nullptr || outsize == 0) return (int)need;
    size_t w = 0;
    auto put = [&](char c) {
        if (w + 1 < outsize) out[w] = c;
        w++;
    };
    put('"');
    for (size_t i = 0; i < len; i++) {
        if (name[i] == '"' || name[i] == '\\') put(name[i]);
        put(name[i]);
    }
    put('"');
    out[w < outsize ? w : outsize - 1] = '\0';
    return (int)need;
}
