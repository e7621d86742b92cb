/*
 * dt_cmp.cpp - the order of index keys.
 *
 * Every index kind orders its keys through eci_dt_cmp, once per key visited
 * on a B-tree descent, so this file allocates nothing and reads the one
 * setting it needs by its row. Values need no alignment: keys sit packed in
 * pages, so every number is loaded with memcpy.
 */
#include <string.h>

#include "dt_int.h"
#include "eci_code.h"
#include "eci_ctime.h"
#include "eci_dt.h"
#include "eci_error.h"
#include "eci_flt.h"

namespace {

template <typename T>
T load(const void *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
int order(T x, T y)
{
    return x < y ? -1 : (x > y ? 1 : 0);
}

template <typename T>
int cmp_num(const void *a, const void *b)
{
    return order(load<T>(a), load<T>(b));
}

int sign(int diff) { return diff < 0 ? -1 : (diff > 0 ? 1 : 0); }

int32_t date_number(const ecictime_t &t) { return t.year * 10000 + t.month * 100 + t.day; }
int32_t time_number(const ecictime_t &t) { return t.hour * 10000 + t.minute * 100 + t.second; }

/* Brings a time value read from a key to local time: stored values are UTC
 * unless ECI_GMT_TIME is ON. The platform conversion records no error, so
 * only a failed one is repeated through the wrapper that reports it. */
int to_local(ecictime_t *t, int form)
{
    if (form != ECIDT_FORM_DISK || dt_gmt_time()) return 0;
    if (eci_sys_gmt_to_local(t, t) == 0) return 0;
    const ecictime_t utc = *t;
    return eci_ctime_cvt(t, &utc, ECI_CTIME_GMT_TO_LOCAL);
}

int cmp_time(const void *a, int aform, const void *b, int bform, int size, int *result)
{
    /* An 8-byte value leaves the microseconds, which the conversion copies,
     * at 0 rather than unset. */
    ecictime_t x = {}, y = {};
    memcpy(&x, a, (size_t)size);
    memcpy(&y, b, (size_t)size);
    if (to_local(&x, aform) != 0 || to_local(&y, bform) != 0) return -1;
    int r = order(date_number(x), date_number(y));
    if (r == 0) r = order(time_number(x), time_number(y));
    if (r == 0 && size == 12) r = order(x.usec, y.usec);
    *result = r;
    return 0;
}

void log_key(const void *value, int form, int sub, uint64_t key[2])
{
    if (form == ECIDT_FORM_DISK)
        dt_log_unpack(sub, key, value);
    else
        memcpy(key, value, 2 * sizeof(uint64_t));
}

int cmp_log(ecidt_t type, const void *a, int aform, const void *b, int bform, int *result)
{
    const int sub = ECIDT_SUB(type);
    if (sub >= ECIDT_LOG_FORMS) {
        eci_error_set(nullptr, 0, ECIDT_ERR_LOGFORM, 0, nullptr, nullptr, 0, (int)type);
        return -1;
    }
    uint64_t x[2], y[2];
    log_key(a, aform, sub, x);
    log_key(b, bform, sub, y);
    int r = order(x[0], y[0]);
    if (r == 0) r = order(x[1], y[1]);
    *result = r;
    return 0;
}

int cmp_pair(const void *a, const void *b)
{
    const uint8_t *pa = static_cast<const uint8_t *>(a);
    const uint8_t *pb = static_cast<const uint8_t *>(b);
    int r = cmp_num<uint32_t>(pa, pb);
    return r != 0 ? r : cmp_num<uint32_t>(pa + 4, pb + 4);
}

int cmp_date(const void *a, const void *b)
{
    ecictime_t x = {}, y = {};
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return order(date_number(x), date_number(y));
}

}  // namespace

extern "C" int eci_dt_cmp(int lang, ecidt_t type, const void *a, int aform, const void *b, int bform,
                          int *result)
{
    if (a == nullptr || b == nullptr || result == nullptr) {
        eci_error_set(nullptr, 0, ECIDT_ERR_ARG, 0, nullptr, nullptr, 0, (int)type);
        return -1;
    }
    switch (ECIDT_KIND(type)) {
    case ECIDT_INT8: *result = cmp_num<int8_t>(a, b); return 0;
    case ECIDT_INT16: *result = cmp_num<int16_t>(a, b); return 0;
    case ECIDT_INT32: *result = cmp_num<int32_t>(a, b); return 0;
    case ECIDT_UINT8: *result = cmp_num<uint8_t>(a, b); return 0;
    case ECIDT_UINT16: *result = cmp_num<uint16_t>(a, b); return 0;
    case ECIDT_UINT32:
    case ECIDT_U32: *result = cmp_num<uint32_t>(a, b); return 0;
    case ECIDT_FLOAT: *result = eci_flt_cmp_float(load<float>(a), load<float>(b)); return 0;
    case ECIDT_DOUBLE: *result = eci_flt_cmp_double(load<double>(a), load<double>(b)); return 0;
    case ECIDT_VARCHAR:
    case ECIDT_TEXT:
        *result = sign(eci_g_code_fn[lang]->strcmp(static_cast<const char *>(a), static_cast<const char *>(b)));
        return 0;
    case ECIDT_DATE: *result = cmp_date(a, b); return 0;
    case ECIDT_TIME: return cmp_time(a, aform, b, bform, 8, result);
    case ECIDT_TIMESTAMP: return cmp_time(a, aform, b, bform, 12, result);
    case ECIDT_U32PAIR: *result = cmp_pair(a, b); return 0;
    case ECIDT_INT64: *result = cmp_num<int64_t>(a, b); return 0;
    case ECIDT_UINT64:
    case ECIDT_U64: *result = cmp_num<uint64_t>(a, b); return 0;
    case ECIDT_USER: {
        const eciuserdt_t *desc = eci_dt_get_userdt(type);
        if (desc == nullptr) return -1;
        *result = desc->cmp(lang, type, a, aform, b, bform, 0);
        return 0;
    }
    case ECIDT_LOG: return cmp_log(type, a, aform, b, bform, result);
    case ECIDT_NONE: *result = 0; return 0;
    default:
        eci_error_set(nullptr, 0, ECIDT_ERR_KIND, 0, nullptr, nullptr, 0, (int)type);
        return -1;
    }
}
