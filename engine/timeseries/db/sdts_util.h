/*
 * sdts_util.h - the small pieces the database and column sources share:
 * recording an error, the public pattern's entry and exit, freeing through
 * the engine allocator, letter values, and a bounded text that parameter
 * strings are written into.
 */
#ifndef SDTS_UTIL_H
#define SDTS_UTIL_H

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "error_int.h"
#include "eci_mem.h"
#include "mem_int.h"
#include "sdts_db_int.h"

namespace sdts {

inline void fail(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }

/* The public pattern: clear the error record on entry unless the caller
 * keeps it, save it on a failed result. */
inline void enter()
{
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_save_clear_fast();
}

template <typename T> T leave(T r, T bad)
{
    if (r == bad) eci_error_save();
    return r;
}

/* Runs step, bookkeeping that may reset the thread's error record (a
 * dictionary lock, the persistence transaction: every egi_ call clears the
 * record on entry), after the call so far failed or not. After a failure the
 * record is put back as it was, so that the call reports its first error
 * and not an empty record; the step's own failure is in the engine log and
 * in the result. step's result. */
template <typename Step> int keeping_failure(bool failed, Step step)
{
    if (!failed) return step();
    ecierr_t held;
    eci_error_keep(&held);
    int r = step();
    eci_error_put_back(&held);
    return r;
}

/* A zeroed block of n bytes (at least 1) from the engine allocator, or
 * null with error 1. */
inline void *zalloc(uint64_t n)
{
    void *p = eci_mem_zalloc(n == 0 ? 1 : n);
    if (p == nullptr) fail(1);
    return p;
}

inline void mfree(void *p)
{
    if (p != nullptr) eci_g_memdrv.mem_free(p);
}

/* Room for step more items in an array kept at cap items; false with
 * error 1 when memory runs out, the array then left as it was. */
template <typename T> bool grow_by(T *&items, int32_t &cap, int32_t step)
{
    void *p = eci_g_memdrv.mem_realloc(items, sizeof(T) * (uint64_t)(cap + step));
    if (p == nullptr) {
        fail(1);
        return false;
    }
    items = static_cast<T *>(p);
    cap += step;
    return true;
}

/* First character of a letter value, upper case; 0 for none. */
inline int letter(const char *s) { return s != nullptr && *s != '\0' ? toupper((unsigned char)*s) : 0; }

/* Appends to a bounded text. The first failure sticks in err: 82005 when
 * a piece no longer fits, or the quoting error of a value (recorded by
 * sdts_quote_value). */
struct TextOut {
    char *buf;
    size_t size;
    size_t len = 0;
    int err = 0;

    TextOut(char *b, size_t n) : buf(b), size(n) { buf[0] = '\0'; }

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (err != 0) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n < 0 || (size_t)n >= size - len) {
            err = SDTS_E_PARBUF;
            return;
        }
        len += (size_t)n;
    }

    /* "key=value;" with the value quoted as it needs. */
    void pair(const char *key, const char *value)
    {
        add("%s=", key);
        if (err != 0) return;
        int n = sdts_quote_value(value, buf + len, size - len);
        if (n < 0) {
            err = eci_error_last_code();
            return;
        }
        len += (size_t)n;
        add(";");
    }

    /* Copies the text with its terminator into out (size bytes): 0, or -1
     * with the sticky error recorded (82005 also when out is too small;
     * nothing is written then). */
    int finish(char *out, int32_t out_size)
    {
        if (err == 0 && (out == nullptr || out_size < 0 || len >= (size_t)out_size)) err = SDTS_E_PARBUF;
        if (err != 0) {
            if (err == SDTS_E_PARBUF) fail(SDTS_E_PARBUF);
            return -1;
        }
        memcpy(out, buf, len + 1);
        return 0;
    }
};

} // namespace sdts

#endif /* SDTS_UTIL_H */
