/*
 * par_get.cpp - answering queries for single workspace parameters, and the
 * database's path.
 *
 * A query answers a key either as text or as a 32-bit or 64-bit number.
 * Text keys refuse the number kinds; the keys that are kept but not shown
 * (TYPE2 and the temporary, WAL and map suffixes) answer "" and leave a
 * number output untouched.
 */
#include <stdio.h>
#include <string.h>

#include "eci_code.h"
#include "eci_error.h"
#include "eci_wkspar.h"
#include "par_int.h"

namespace {

// Answers a single parameter by key, and joins path and name into the database's path.
// eci_par_get_val finds the key's row in g_pname and lets its kind pick the route: text keys go
// through text_of to put_text, numbers through put_num, which stores an integer or formats it and
// hands the text to put_text. Failures record an error and return -1. put_text copies only when
// the terminator fits too, so eight characters need a size of 9; otherwise out stays untouched.
int put_text(const char *text, void *out, int size)
{
    if (text == nullptr) text = "";
    size_t n = strlen(text);
    if (size <= 0 || n >= (size_t)size) {
        eci_error_set(nullptr, 0, ECI_PAR_E_NOFIT, 0, "parameter text does not fit.(%d >= %d)",
                      nullptr, 0, (int)n, size);
        return -1;
    }
    memcpy(out, text, n + 1);
    return 0;
}

// For the number kinds size is not looked at, so out must point at an integer of the width that
// kind names. fmt must take a long long, as the value is widened to that before formatting.
int put_num(int64_t v, const char *fmt, int kind, void *out, int size)
{
    if (kind == ECI_PAR_VAL_INT32) {
        *(int32_t *)out = (int32_t)v;
        return 0;
    }
    if (kind == ECI_PAR_VAL_INT64) {
        *(int64_t *)out = v;
        return 0;
    }
    // Room enough for any 64-bit value: at most 22 digits in octal, or 20 characters in decimal
    // with the sign.
    char buf[32];
    snprintf(buf, sizeof buf, fmt, (long long)v);
    return put_text(buf, out, size);
}

/* The text answer of a text key. */
const char *text_of(const eciwkspar_t *par, const parkey_t &k)
{
    switch (k.no) {
    case PK_PATH:
        return par->io.ip_path;
    case PK_NAME:
        return par->wp_name;
    case PK_UTYPE: {
        int u = par->io.ip_utype;
        // The use type is stored as the caller gave it, so it is checked before it serves as an
        // index.
        return u >= 0 && u < 3 ? g_par_utype_name[u] : "";
    }
    case PK_TYPE: {
        int t = par->io.ip_stype;
        return t >= 0 && t < 5 ? g_par_stype_name[t] : "";
    }
    case PK_LANG: {
        int l = par->wp_lang;
        return l >= 0 && l < ECILANG_COUNT ? eci_g_lang_name[l] : "";
    }
    default:
        // Reached only for PAR_TEXT rows, whose offset leads to a text pointer. A key let through
        // by is_text_key without such a field needs its own case above.
        return *par_ctext(par, k.off);
    }
}

// The five keys named here are PAR_SPECIAL for the parser, so their kind alone does not show that
// they answer as text.
bool is_text_key(const parkey_t &k)
{
    if (k.kind == PAR_TEXT) return true;
    return k.no == PK_PATH || k.no == PK_NAME || k.no == PK_UTYPE || k.no == PK_TYPE ||
           k.no == PK_LANG;
}

}  // namespace

extern "C" int eci_par_get_val(const eciwkspar_t *par, const char *key, int kind, void *out,
                               int size)
{
    if (par == nullptr || key == nullptr || out == nullptr || kind < ECI_PAR_VAL_TEXT ||
        kind > ECI_PAR_VAL_INT64) {
        eci_error_set(nullptr, 0, ECI_PAR_E_ARG, 0, "missing argument", nullptr, 0);
        return -1;
    }
    int i = par_find_key(key);
    if (i < 0) {
        eci_error_set(nullptr, 0, ECI_PAR_E_NOKEY, 0, "unknown parameter key.(%s)", nullptr, 0, key);
        return -1;
    }
    const parkey_t &k = g_pname[i];
    if (is_text_key(k)) {
        if (kind != ECI_PAR_VAL_TEXT) {
            eci_error_set(nullptr, 0, ECI_PAR_E_TEXTKEY, 0, "text parameter asked as a number.(%s)",
                          nullptr, 0, k.name);
            return -1;
        }
        return put_text(text_of(par, k), out, size);
    }
    if (k.kind == PAR_HIDDEN || k.no == PK_TYPE2) {
        return kind == ECI_PAR_VAL_TEXT ? put_text("", out, size) : 0;
    }
    switch (k.kind) {
    case PAR_BOOL:
        if (kind == ECI_PAR_VAL_TEXT) return put_text(*par_ci32(par, k.off) ? "true" : "false", out, size);
        return put_num(*par_ci32(par, k.off) ? 1 : 0, "%lld", kind, out, size);
    case PAR_OCT:
        return put_num(*par_ci32(par, k.off), "%llo", kind, out, size);
    case PAR_DEC64:
        // Refused by kind and not by value: even a start sector of 100 must be asked for as 64-bit
        // or as text.
        if (kind == ECI_PAR_VAL_INT32) {
            eci_error_set(nullptr, 0, ECI_PAR_E_INT64, 0, "64-bit parameter asked as 32-bit.(%s)",
                          nullptr, 0, k.name);
            return -1;
        }
        return put_num(par->io.ip_startsec, "%lld", kind, out, size);
    case PAR_SIZE:
        // Read as unsigned, so a block count of 3000000000 does not come out negative as text or
        // as a 64-bit number.
        return put_num(*(const uint32_t *)par_ci32(par, k.off), "%lld", kind, out, size);
    default:
        break;
    }
    if (k.no == PK_CHECK_IGNORE) {
        if (kind == ECI_PAR_VAL_TEXT) return put_text(par->wp_chk_ignore ? "true" : "false", out, size);
        return put_num(par->wp_chk_ignore ? 1 : 0, "%lld", kind, out, size);
    }
    // What is left are the PAR_DEC and PAR_FIXED keys with REP and ORL_CBLK_CNT, which are plain
    // 32-bit fields.
    return put_num(*par_ci32(par, k.off), "%lld", kind, out, size);
}

extern "C" int eci_par_get_path(const eciwkspar_t *par, char *buf, int size)
{
    if (par == nullptr || buf == nullptr || size <= 0) {
        eci_error_set(nullptr, 0, ECI_PAR_E_ARG, 0, "missing argument", nullptr, 0);
        return -1;
    }
    const char *path = par->io.ip_path != nullptr ? par->io.ip_path : "";
    size_t plen = strlen(path);
    // "/data" and "db1" give "/data/db1", while "/" gives "/db1" without a second slash. An empty
    // path adds none, as that would turn a relative name into one under the root.
    const char *sep = plen > 0 && path[plen - 1] != '/' ? "/" : "";
    int n = snprintf(buf, (size_t)size, "%s%s%s", path, sep, par->wp_name != nullptr ? par->wp_name : "");
    // snprintf returns the length the whole text needs, so n equal to size already means a cut.
    // The buffer is emptied so that a shortened path cannot be taken for a real one.
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        eci_error_set(nullptr, 0, ECI_PAR_E_NOFIT, 0, "database path does not fit.(%d >= %d)", nullptr,
                      0, n, size);
        return -1;
    }
    return 0;
}
