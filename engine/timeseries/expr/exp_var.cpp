/*
 * exp_var.cpp - setting and reading variables from typed data: the local
 * variables of an expression and the global variables, by handle or by
 * name, and a result read as a 64-bit integer or a double.
 *
 * Local variables refer to text and binary data without copying it (the
 * caller keeps it until the expression has run); global variables copy it
 * under their lock, since other threads read them.
 */
#include <string.h>
#include <strings.h>

#include "eci_exp.h"
#include "eci_rtut.h"
#include "exp_int.h"

namespace {

bool is_global(const ecivar_t *v) { return (v->vflags & ECI_EXP_VF_ASSIGN) != 0; }

/* Minimum data length of a column data type; 0 for an unknown type. */
int32_t min_len(int type)
{
    switch (type) {
    case 1:
    case 4:
    case 23: return 1;
    case 2:
    case 5: return 2;
    case 3:
    case 6:
    case 7:
    case 11: return 4;
    case 8:
    case 12:
    case 16:
    case 17: return 8;
    case 13: return 12;
    default: return 0;
    }
}

/* Data of a numeric or time column type as a value word and length. */
void decode(int type, const void *data, ecival_t *out)
{
    const uint8_t *b = (const uint8_t *)data;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    uint16_t u16;
    uint32_t u32;
    float f;
    out->len = 0;
    out->size = 0;
    out->w.u = 0;
    switch (type) {
    case 1: memcpy(&i8, b, 1); out->type = ECI_EXP_T_INT; out->w.i = i8; break;
    case 2: memcpy(&i16, b, 2); out->type = ECI_EXP_T_INT; out->w.i = i16; break;
    case 3: memcpy(&i32, b, 4); out->type = ECI_EXP_T_INT; out->w.i = i32; break;
    case 4:
    case 23: out->type = ECI_EXP_T_INT; out->w.i = b[0]; break;
    case 5: memcpy(&u16, b, 2); out->type = ECI_EXP_T_INT; out->w.i = u16; break;
    case 6: memcpy(&u32, b, 4); out->type = ECI_EXP_T_INT; out->w.i = u32; break;
    case 7: memcpy(&f, b, 4); out->type = ECI_EXP_T_DOUBLE; out->w.d = (double)f; break;
    case 8: memcpy(&out->w.d, b, 8); out->type = ECI_EXP_T_DOUBLE; break;
    case 16: memcpy(&out->w.i, b, 8); out->type = ECI_EXP_T_INT; break;
    case 17: memcpy(&out->w.u, b, 8); out->type = ECI_EXP_T_UINT; break;
    case 11: memcpy(out->w.t, b, 4); out->type = ECI_EXP_T_DATE; break;
    case 12: memcpy(out->w.t, b, 8); out->type = ECI_EXP_T_DATETIME; break;
    default: // 13: the whole time record
        memcpy(out->w.t, b, 8);
        memcpy(&out->len, b + 8, 4);
        out->type = ECI_EXP_T_TIMESTAMP;
        break;
    }
}

} // namespace

extern "C" {

ecivar_t *eci_exp_var_search(eciexpr_t *e, const char *name, int aidx)
{
    if (e == nullptr || name == nullptr) return nullptr;
    for (ecivref_t *r = e->refs; r != nullptr; r = r->next)
        if (r->var->aidx == aidx && r->var->name != nullptr && strcasecmp(r->var->name, name) == 0) return r->var;
    return nullptr;
}

int eci_exp_var_set_direct(ecivar_t *v, int type, const void *data, int32_t len)
{
    if (v == nullptr || (v->val.flags & ECI_EXP_F_VAR) == 0) {
        exp_fail(149018);
        return -1;
    }
    bool global = is_global(v);
    if (type == 8 && data != nullptr && len >= 8 && !global) {
        // A double into a local variable, the value a compute step sets most: stored without
        // the type tables below (the same result as decode's).
        memcpy(&v->val.w.d, data, 8);
        v->val.type = ECI_EXP_T_DOUBLE;
        v->val.len = 0;
        v->val.size = 0;
        if ((v->vflags & ECI_EXP_VF_PERSIST) != 0) v->vflags |= ECI_EXP_VF_CHANGED;
        return 0;
    }
    if (data == nullptr || len == 0) {
        if (global) return eci_exp_gvar_set_value_int(eci_exp_gvar_desc(), v->name, ECI_EXP_T_NULL, nullptr, 0);
        v->val.type = ECI_EXP_T_NULL;
        v->val.w.u = 0;
        v->val.len = v->val.size = 0;
        return 0;
    }
    if (type == ECI_EXP_T_TEXT || type == ECI_EXP_T_BINARY) {
        if (len < 0) {
            exp_fail(149020);
            return -1;
        }
        if (global) {
            if (eci_exp_gvar_set_vdat_int(v, type, data, len) != 0) return -1;
            eci_exp_gvar_lock();
            if ((v->vflags & ECI_EXP_VF_PERSIST) != 0) v->vflags |= ECI_EXP_VF_CHANGED;
            eci_exp_gvar_unlock();
            return 0;
        }
        int32_t n = len;
        if (type == ECI_EXP_T_TEXT) {
            // The text is used as a terminated string: its terminator must
            // lie within the length given, or it reaches past the data.
            n = eci_exp_code_str_blen((const char *)data, len);
            if (n >= len) {
                exp_fail(149022);
                return -1;
            }
        }
        v->val.type = (int16_t)type;
        v->val.w.p = (void *)data;
        v->val.len = n;
        v->val.size = len;
        return 0;
    }
    int32_t need = min_len(type);
    if (need == 0) {
        exp_fail(149021);
        return -1;
    }
    if (len < need) {
        exp_fail(149020);
        return -1;
    }
    ecival_t w;
    decode(type, data, &w);
    if (global) eci_exp_gvar_lock();
    v->val.type = w.type;
    v->val.w = w.w;
    v->val.len = w.len;
    v->val.size = 0;
    if ((v->vflags & ECI_EXP_VF_PERSIST) != 0) v->vflags |= ECI_EXP_VF_CHANGED;
    if (global) eci_exp_gvar_unlock();
    return 0;
}

int eci_exp_var_set_value(eciexpr_t *e, const char *name, int type, const void *data, int32_t len)
{
    if (name == nullptr) {
        exp_fail(149018);
        return -1;
    }
    if (e == nullptr || eci_exp_gvar_is_global(name)) {
        ecivar_t *v = eci_exp_gvar_get_int(eci_exp_gvar_desc(), name);
        return v != nullptr ? eci_exp_var_set_direct(v, type, data, len) : -1;
    }
    // Every reference with that name, whatever its element index.
    for (ecivref_t *r = e->refs; r != nullptr; r = r->next)
        if (r->var->name != nullptr && strcasecmp(r->var->name, name) == 0 &&
            eci_exp_var_set_direct(r->var, type, data, len) != 0)
            return -1;
    return 0;
}

int eci_exp_varr_set(eciexpr_t *e, const char *name, int type, const void *data, int32_t len)
{
    return eci_exp_var_set_value(e, name, type, data, len);
}

int eci_exp_var_get_direct(ecivar_t *v, int *type, void *buf, int32_t buflen, int32_t *len)
{
    if (v == nullptr || buf == nullptr || buflen <= 0) {
        exp_fail(149018);
        return -1;
    }
    if (is_global(v)) return eci_exp_gvar_get_value_int2(v, type, buf, buflen, len);
    return exp_value_out(&v->val, false, type, buf, buflen, len);
}

int eci_exp_var_get_i64(const ecival_t *v, void *out)
{
    int64_t i;
    if (v->type == ECI_EXP_T_DOUBLE) i = eci_rt_ut_dbl_to_i64(v->w.d);
    else if (v->type == ECI_EXP_T_INT || v->type == ECI_EXP_T_UINT) i = v->w.i;
    else {
        exp_fail(149019);
        return -1;
    }
    memcpy(out, &i, 8);
    return 0;
}

int eci_exp_var_get_ui64(const ecival_t *v, void *out)
{
    uint64_t u;
    if (v->type == ECI_EXP_T_DOUBLE) u = eci_rt_ut_dbl_to_ui64(v->w.d);
    else if (v->type == ECI_EXP_T_INT || v->type == ECI_EXP_T_UINT) u = v->w.u;
    else {
        exp_fail(149019);
        return -1;
    }
    memcpy(out, &u, 8);
    return 0;
}

int eci_exp_var_get_double(const ecival_t *v, void *out)
{
    double d;
    if (v->type == ECI_EXP_T_DOUBLE) d = v->w.d;
    else if (v->type == ECI_EXP_T_UINT) d = (double)v->w.u;
    else if (v->type == ECI_EXP_T_INT) d = (double)v->w.i;
    else {
        exp_fail(149019);
        return -1;
    }
    memcpy(out, &d, 8);
    return 0;
}

} // extern "C"
