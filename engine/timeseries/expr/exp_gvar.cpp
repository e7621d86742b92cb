/*
 * exp_gvar.cpp - the process-wide global variables PVAR0.. and GVAR0..:
 * the table, name resolution and the assignment of a value.
 *
 * The table has no lock: an assignment is a plain store, and callers that
 * need ordering between threads serialise themselves.
 */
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
const int kTextMax = 128;

ecigvartbl_t *g_table = nullptr;

int read_count(const ecipkval_t *kv, const char *key)
{
    const char *s = kv != nullptr ? eci_pkval_search(kv, key) : nullptr;
    if (s == nullptr || *s == '\0') return kMinCount;
    long n = strtol(s, nullptr, 10);
    // Both counts together must stay within the table's 16-bit fields.
    if (n > 16383) n = 16383;
    return n < kMinCount ? kMinCount : (int)n;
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

} // namespace

extern "C" {

int eci_exp_gvar_init(const char *init)
{
    if (g_table != nullptr) return 0;
    ecipkval_t *kv = init != nullptr && *init != '\0' ? eci_pkval_create(init) : nullptr;
    int g = read_count(kv, "GVAR_MAX_COUNT");
    int p = read_count(kv, "PVAR_MAX_COUNT");
    if (kv != nullptr) eci_pkval_destroy(kv);
    ecigvartbl_t *t = (ecigvartbl_t *)exp_alloc(sizeof *t);
    ecivar_t *vars = (ecivar_t *)exp_alloc(sizeof(ecivar_t) * (uint64_t)(g + p));
    char *names = (char *)exp_alloc((uint64_t)kNameBytes * (uint64_t)(g + p));
    if (t == nullptr || vars == nullptr || names == nullptr) {
        exp_free(t);
        exp_free(vars);
        exp_free(names);
        exp_fail(1);
        return -1;
    }
    memset(t, 0, sizeof *t);
    memset(vars, 0, sizeof(ecivar_t) * (uint64_t)(g + p));
    t->pcount = (int16_t)p;
    t->gcount = (int16_t)g;
    t->count = (int16_t)(g + p);
    t->vars = vars;
    t->names = names;
    for (int i = 0; i < g + p; i++) {
        ecivar_t *v = &vars[i];
        char *n = names + (size_t)i * kNameBytes;
        snprintf(n, kNameBytes, i < p ? "PVAR%d" : "GVAR%d", i < p ? i : i - p);
        v->name = n;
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
    for (int i = 0; i < t->count; i++) exp_free(t->vars[i].buf);
    exp_free(t->vars);
    exp_free(t->names);
    exp_free(t);
    g_table = nullptr;
}

ecigvartbl_t *eci_exp_gvar_desc(void) { return g_table; }

int eci_exp_gvar_is_global(const char *name)
{
    bool pvar;
    return name != nullptr && global_prefix(name, &pvar) != 0;
}

ecivar_t *eci_exp_gvar_get_int(ecigvartbl_t *t, const char *name)
{
    bool pvar = false;
    int k = name != nullptr ? global_prefix(name, &pvar) : 0;
    if (k == 0 || strlen(name) > 32) {
        exp_fail(149025);
        return nullptr;
    }
    long n = 0;
    for (const char *p = name + k; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            exp_fail(149025);
            return nullptr;
        }
        if (n < 100000) n = n * 10 + (*p - '0');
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

int eci_exp_gvar_set_vdat_int(ecivar_t *v, int type, const void *data, int32_t len)
{
    if (len <= 0 || data == nullptr) return 0;
    if (len > kTextMax) {
        exp_fail(149028);
        return -1;
    }
    // One buffer of the largest size, kept for the variable's life: a copy
    // of the old value may still lie on an evaluation stack (GVAR1 =
    // (GVAR1 := 'x') loads GVAR1 before assigning it), and freeing the
    // buffer under it would leave that copy pointing at released memory.
    if (v->buf == nullptr) {
        v->buf = exp_alloc(kTextMax);
        if (v->buf == nullptr) {
            exp_fail(1);
            return -1;
        }
        v->bufsize = kTextMax;
    }
    char *b = (char *)v->buf;
    if (type == ECI_EXP_T_TEXT) {
        // Up to and including the terminator, at most len bytes; the source
        // may be this very buffer.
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

int eci_exp_gvar_copy_int(ecivar_t *v, const ecival_t *val, ecigvartbl_t *t)
{
    (void)t;
    switch (val->type) {
    case ECI_EXP_T_NULL:
    case ECI_EXP_T_DOUBLE:
    case ECI_EXP_T_INT:
    case ECI_EXP_T_UINT:
        v->val.type = val->type;
        v->val.w = val->w;
        v->val.len = 0;
        v->val.size = 0;
        break;
    case ECI_EXP_T_TEXT:
        // The variable keeps its own copy: the text may live in the
        // assigning expression, which can be destroyed first.
        if (eci_exp_gvar_set_vdat_int(v, ECI_EXP_T_TEXT, val->w.s, val->len + 1) != 0) return -1;
        break;
    default: exp_fail(149021); return -1;
    }
    if ((v->vflags & ECI_EXP_VF_PERSIST) != 0) v->vflags |= ECI_EXP_VF_CHANGED;
    return 0;
}

} // extern "C"
