/*
 * exp_gvar.cpp - the process-wide global variables PVAR0.. and GVAR0..:
 * the table, name resolution, setting and reading values, the stored form
 * of a PVAR, and saving changed PVARs through the dictionary slots.
 *
 * Component threads set variables while queries and windows read them, so
 * every value read or change holds the table's one mutex (g_lock). A text
 * value lives in the variable's own 128-byte buffer, made once and kept
 * for the variable's life: a copy loaded onto an evaluation stack may
 * still point at it after the lock is released, and it must never point at
 * released memory.
 *
 * Stored form of a variable (written for the system dictionary, read back
 * when a database opens), packed, no alignment:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  type: 0 null, 8 double, 9 text, 16 signed, 17 unsigned
 *        1     2  payload length, host byte order
 *        3     n  payload: none for null, 8 bytes for numbers, the text
 *                 bytes without terminator (at most 127)
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_exp.h"
#include "eci_pkval.h"
#include "exp_int.h"

namespace {

const int kMinCount = 32;
const int kNameBytes = 33;
const int kDataMax = ECI_EXP_GVAR_DATA_MAX;
const int kSdatHeader = 3;
// Each variable costs its record and its name; the table's byte size must
// stay within 31 bits, which bounds the sum of both counts.
const int64_t kMaxVars = INT32_MAX / (int64_t)(sizeof(ecivar_t) + kNameBytes);

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; // guards the values and aliases of g_table
ecigvartbl_t *g_table = nullptr;
const ecigvardict_t *g_dict = nullptr; // set before databases open

struct Locked {
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

/* A count key: 32 when missing, empty or below 32; -1 beyond kMaxVars. */
int64_t read_count(const ecipkval_t *kv, const char *key)
{
    const char *s = kv != nullptr ? eci_pkval_search(kv, key) : nullptr;
    if (s == nullptr || *s == '\0') return kMinCount;
    int64_t n = 0;
    for (const char *p = s; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (*p - '0');
        if (n > kMaxVars) return -1;
    }
    return n < kMinCount ? kMinCount : n;
}

/* Prefix length of a global name (4 or 5) and whether it is a PVAR; 0 for
 * any other name. */
int global_prefix(const char *name, bool *pvar)
{
    const char *p = name[0] == '$' ? name + 1 : name;
    if (strncasecmp(p, "GVAR", 4) == 0) *pvar = false;
    else if (strncasecmp(p, "PVAR", 4) == 0) *pvar = true;
    else return 0;
    return (int)(p - name) + 4;
}

void mark_changed(ecivar_t *v)
{
    if ((v->vflags & ECI_EXP_VF_PERSIST) != 0) v->vflags |= ECI_EXP_VF_CHANGED;
}

void set_word(ecivar_t *v, int type, uint64_t word)
{
    v->val.type = (int16_t)type;
    v->val.w.u = word;
    v->val.len = 0;
    v->val.size = 0;
}

/* Text or binary data into the variable's buffer; the caller holds the
 * lock. Text: up to and including its terminator, at most len bytes (len
 * counts the terminator), always terminated. */
int set_vdat_locked(ecivar_t *v, int type, const void *data, int32_t len)
{
    if (len <= 0 || data == nullptr) return 0;
    if (len > kDataMax) {
        exp_fail(149028);
        return -1;
    }
    if (v->buf == nullptr) {
        v->buf = exp_alloc(kDataMax);
        if (v->buf == nullptr) {
            exp_fail(1);
            return -1;
        }
        v->bufsize = kDataMax;
    }
    char *b = (char *)v->buf;
    if (type == ECI_EXP_T_TEXT) {
        // The source may be this very buffer (GVAR1 := GVAR1).
        int32_t n = 0;
        const char *s = (const char *)data;
        while (n < len - 1 && s[n] != '\0') n++;
        memmove(b, s, (size_t)n);
        b[n] = '\0';
        v->val.type = ECI_EXP_T_TEXT;
        v->val.w.s = b;
        v->val.len = n;
        v->val.size = len;
    } else {
        memmove(b, data, (size_t)len);
        v->val.type = ECI_EXP_T_BINARY;
        v->val.w.p = b;
        v->val.len = len;
        v->val.size = len;
    }
    return 0;
}

} // namespace

extern "C" {

int eci_exp_gvar_init(const char *init)
{
    if (g_table != nullptr) return 0;
    ecipkval_t *kv = init != nullptr && *init != '\0' ? eci_pkval_create(init) : nullptr;
    int64_t g = read_count(kv, "GVAR_MAX_COUNT");
    int64_t p = read_count(kv, "PVAR_MAX_COUNT");
    if (kv != nullptr) eci_pkval_destroy(kv);
    if (g < 0 || p < 0 || g + p > kMaxVars) {
        exp_fail(p < 0 ? 149027 : 149026);
        return -1;
    }
    int32_t n = (int32_t)(g + p);
    ecigvartbl_t *t = (ecigvartbl_t *)exp_alloc(sizeof *t);
    ecivar_t *vars = (ecivar_t *)exp_alloc(sizeof(ecivar_t) * (uint64_t)n);
    char *names = (char *)exp_alloc((uint64_t)kNameBytes * (uint64_t)n);
    if (t == nullptr || vars == nullptr || names == nullptr) {
        exp_free(t);
        exp_free(vars);
        exp_free(names);
        exp_fail(1);
        return -1;
    }
    memset(t, 0, sizeof *t);
    memset(vars, 0, sizeof(ecivar_t) * (uint64_t)n);
    t->pcount = (int32_t)p;
    t->gcount = (int32_t)g;
    t->count = n;
    t->vars = vars;
    t->names = names;
    for (int32_t i = 0; i < n; i++) {
        ecivar_t *v = &vars[i];
        char *name = names + (size_t)i * kNameBytes;
        snprintf(name, kNameBytes, i < p ? "PVAR%d" : "GVAR%d", (int)(i < p ? i : i - p));
        v->name = name;
        v->val.type = ECI_EXP_T_INT;
        v->val.flags = ECI_EXP_F_VAR;
        v->val.origin = v;
        v->vflags = ECI_EXP_VF_ASSIGN | (i < p ? ECI_EXP_VF_PERSIST : 0);
    }
    g_table = t;
    return 0;
}

void eci_exp_gvar_end(void)
{
    ecigvartbl_t *t = g_table;
    if (t == nullptr) return;
    for (int32_t i = 0; i < t->count; i++) exp_free(t->vars[i].buf);
    exp_alias_free_all(t);
    exp_free(t->vars);
    exp_free(t->names);
    exp_free(t);
    g_table = nullptr;
}

ecigvartbl_t *eci_exp_gvar_desc(void) { return g_table; }

ecigvartbl_t *eci_exp_gvar_set_db(void *db)
{
    ecigvartbl_t *t = g_table;
    Locked lock;
    if (t == nullptr || t->db != nullptr) return nullptr;
    t->db = db;
    return t;
}

void eci_exp_gvar_lock(void) { pthread_mutex_lock(&g_lock); }
void eci_exp_gvar_unlock(void) { pthread_mutex_unlock(&g_lock); }

int eci_exp_gvar_is_global(const char *name)
{
    bool pvar;
    return name != nullptr && global_prefix(name, &pvar) != 0;
}

ecivar_t *eci_exp_gvar_get_int(ecigvartbl_t *t, const char *name)
{
    if (t == nullptr) {
        exp_fail(149018);
        return nullptr;
    }
    bool pvar = false;
    int k = name != nullptr ? global_prefix(name, &pvar) : 0;
    if (k == 0 || strlen(name) > 32) {
        exp_fail(149025);
        return nullptr;
    }
    // Digits beyond the 32-bit range saturate, which every count is below.
    int64_t n = 0;
    for (const char *p = name + k; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            exp_fail(149025);
            return nullptr;
        }
        if (n <= INT32_MAX) n = n * 10 + (*p - '0');
    }
    if (pvar) {
        if (n >= t->pcount) {
            exp_fail(149027);
            return nullptr;
        }
        return &t->vars[n];
    }
    if (n >= t->gcount) {
        exp_fail(149026);
        return nullptr;
    }
    return &t->vars[t->pcount + n];
}

int eci_exp_gvar_clear_int(ecigvartbl_t *t, const char *name)
{
    ecivar_t *v = eci_exp_gvar_get_int(t, name);
    if (v == nullptr) return -1;
    Locked lock;
    set_word(v, ECI_EXP_T_INT, 0);
    mark_changed(v);
    return 0;
}

int eci_exp_gvar_set_value_int(ecigvartbl_t *t, const char *name, int type, const void *value, int32_t len)
{
    ecivar_t *v = eci_exp_gvar_get_int(t, name);
    if (v == nullptr) return -1;
    if (type != ECI_EXP_T_NULL && value == nullptr) {
        exp_fail(149018);
        return -1;
    }
    Locked lock;
    switch (type) {
    case ECI_EXP_T_NULL: set_word(v, ECI_EXP_T_INT, 0); break;
    case ECI_EXP_T_DOUBLE:
    case ECI_EXP_T_INT:
    case ECI_EXP_T_UINT: {
        if (len < 8) {
            exp_fail(149020);
            return -1;
        }
        uint64_t w;
        memcpy(&w, value, 8);
        set_word(v, type, w);
        break;
    }
    case ECI_EXP_T_TEXT:
    case ECI_EXP_T_BINARY:
        if (set_vdat_locked(v, type, value, len) != 0) return -1;
        break;
    default: exp_fail(149021); return -1;
    }
    mark_changed(v);
    return 0;
}

int eci_exp_gvar_set_vdat_int(ecivar_t *v, int type, const void *data, int32_t len)
{
    if (v == nullptr) {
        exp_fail(149018);
        return -1;
    }
    Locked lock;
    return set_vdat_locked(v, type, data, len);
}

int eci_exp_gvar_copy_int(ecivar_t *v, const ecival_t *val, ecigvartbl_t *t)
{
    (void)t;
    Locked lock;
    switch (val->type) {
    case ECI_EXP_T_NULL:
    case ECI_EXP_T_DOUBLE:
    case ECI_EXP_T_INT:
    case ECI_EXP_T_UINT: set_word(v, val->type, val->w.u); break;
    case ECI_EXP_T_TEXT:
        // The variable keeps its own copy: the text may live in the
        // assigning expression, which can be destroyed first.
        if (set_vdat_locked(v, ECI_EXP_T_TEXT, val->w.s, val->len + 1) != 0) return -1;
        break;
    default: exp_fail(149021); return -1;
    }
    mark_changed(v);
    return 0;
}

int eci_exp_gvar_get_value_int(ecigvartbl_t *t, const char *name, int *type, void *buf, int32_t buflen, int32_t *len)
{
    if (t == nullptr || name == nullptr || buf == nullptr || buflen <= 0) {
        exp_fail(149018);
        return -1;
    }
    ecivar_t *v = eci_exp_gvar_get_int(t, name);
    if (v == nullptr) {
        exp_fail(149030);
        return -1;
    }
    Locked lock;
    return exp_value_out(&v->val, true, type, buf, buflen, len);
}

int eci_exp_gvar_get_value_int2(ecivar_t *v, int *type, void *buf, int32_t buflen, int32_t *len)
{
    if (v == nullptr || buf == nullptr || buflen <= 0) {
        exp_fail(149018);
        return -1;
    }
    Locked lock;
    return exp_value_out(&v->val, true, type, buf, buflen, len);
}

int eci_exp_gvar_create_sdat_int(ecivar_t *v, void *buf, int32_t buflen, int32_t *len)
{
    if (v == nullptr || buf == nullptr) {
        exp_fail(149018);
        return -1;
    }
    Locked lock;
    int type = v->val.type;
    const void *payload;
    int32_t n;
    switch (type) {
    case ECI_EXP_T_NULL: payload = nullptr; n = 0; break;
    case ECI_EXP_T_DOUBLE:
    case ECI_EXP_T_INT:
    case ECI_EXP_T_UINT: payload = &v->val.w; n = 8; break;
    case ECI_EXP_T_TEXT: payload = v->val.w.s; n = v->val.len; break;
    default: exp_fail(149021); return -1;
    }
    if (buflen < kSdatHeader || n > buflen - kSdatHeader) {
        exp_fail(149030);
        return -1;
    }
    uint8_t *b = (uint8_t *)buf;
    uint16_t n16 = (uint16_t)n;
    b[0] = (uint8_t)type;
    memcpy(b + 1, &n16, 2);
    if (n > 0) memcpy(b + kSdatHeader, payload, (size_t)n);
    if (len != nullptr) *len = kSdatHeader + n;
    return 0;
}

int eci_exp_gvar_set_sdat_int(ecigvartbl_t *t, const char *name, const void *sdat, int32_t sdat_len)
{
    if (t == nullptr || name == nullptr || sdat == nullptr) {
        exp_fail(149018);
        return -1;
    }
    bool pvar = false;
    if (global_prefix(name, &pvar) == 0 || !pvar) return 0; // only PVARs are restored
    ecivar_t *v = eci_exp_gvar_get_int(t, name);
    if (v == nullptr) {
        // A number outside this process's PVAR count is left in storage.
        eci_error_clear_int();
        return 0;
    }
    // The form comes from a file: its length field is checked against the
    // bytes given and against what its type can hold before anything is
    // read or set.
    const uint8_t *b = (const uint8_t *)sdat;
    uint16_t n = 0;
    if (sdat_len >= kSdatHeader) memcpy(&n, b + 1, 2);
    if (sdat_len < kSdatHeader || n > sdat_len - kSdatHeader) {
        exp_fail(149020);
        return -1;
    }
    const uint8_t *payload = b + kSdatHeader;
    Locked lock;
    switch (b[0]) {
    case ECI_EXP_T_NULL:
        if (n != 0) {
            exp_fail(149020);
            return -1;
        }
        set_word(v, ECI_EXP_T_NULL, 0);
        break;
    case ECI_EXP_T_DOUBLE:
    case ECI_EXP_T_INT:
    case ECI_EXP_T_UINT: {
        if (n != 8) {
            exp_fail(149020);
            return -1;
        }
        uint64_t w;
        memcpy(&w, payload, 8);
        set_word(v, b[0], w);
        break;
    }
    case ECI_EXP_T_TEXT: {
        // The payload has no terminator: copy it into a terminated text of
        // at most 127 bytes.
        if (n + 1 > kDataMax) {
            exp_fail(149028);
            return -1;
        }
        char text[kDataMax];
        memcpy(text, payload, n);
        text[n] = '\0';
        if (set_vdat_locked(v, ECI_EXP_T_TEXT, text, n + 1) != 0) return -1;
        break;
    }
    default: exp_fail(149021); return -1;
    }
    v->vflags = (uint16_t)((v->vflags & ~ECI_EXP_VF_CHANGED) | ECI_EXP_VF_RESTORED);
    return 0;
}

void eci_exp_gvar_set_dict(const ecigvardict_t *dict) { g_dict = dict; }

int eci_exp_gvar_save(ecigvartbl_t *t)
{
    if (t == nullptr) {
        exp_fail(149018);
        return -1;
    }
    const ecigvardict_t *d = g_dict;
    if (d == nullptr) return 0; // no dictionary yet: the marks stay for later
    int saved = 0;
    uint8_t form[kSdatHeader + kDataMax];
    for (int32_t i = 0; i < t->pcount; i++) {
        ecivar_t *v = &t->vars[i];
        int32_t len;
        {
            Locked lock;
            if ((v->vflags & ECI_EXP_VF_CHANGED) == 0) continue;
            v->vflags &= (uint16_t)~ECI_EXP_VF_CHANGED;
        }
        // A change made after the mark was taken marks it again.
        if (eci_exp_gvar_create_sdat_int(v, form, (int32_t)sizeof form, &len) != 0 ||
            d->save_pvar(t->db, v->name, form, len) != 0) {
            Locked lock;
            v->vflags |= ECI_EXP_VF_CHANGED;
            return -1;
        }
        saved++;
    }
    int n = exp_alias_save(t, d);
    return n < 0 ? -1 : saved + n;
}

} // extern "C"

int exp_value_out(const ecival_t *v, bool numbers_only, int *type, void *buf, int32_t buflen, int32_t *len)
{
    const void *src;
    int32_t n;
    switch (v->type) {
    case ECI_EXP_T_NULL: src = nullptr; n = 0; break;
    case ECI_EXP_T_TEXT:
    case ECI_EXP_T_BINARY: src = v->w.p; n = v->len; break;
    case ECI_EXP_T_DOUBLE:
    case ECI_EXP_T_INT:
    case ECI_EXP_T_UINT: src = &v->w; n = 8; break;
    default:
        if (numbers_only) {
            exp_fail(149021);
            return -1;
        }
        src = &v->w;
        n = 8;
        break;
    }
    if (n > buflen) {
        exp_fail(149029);
        return -1;
    }
    if (n > 0) memcpy(buf, src, (size_t)n);
    if (type != nullptr) *type = v->type;
    if (len != nullptr) *len = n;
    return 0;
}
