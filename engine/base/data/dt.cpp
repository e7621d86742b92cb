/*
 * dt.cpp - sizes of the engine's data types and the copy between the memory
 * form and the stored form of a value.
 *
 * Times travel as local time in memory and as UTC on disk, so that an index
 * read in another time zone orders the same instants the same way; with
 * ECI_GMT_TIME ON the caller already speaks UTC and nothing is converted.
 * Log keys are packed to their stored form here (dt_log.cpp).
 */
#include <string.h>

#include "dt_int.h"
#include "eci_code.h"
#include "eci_ctime.h"
#include "eci_dt.h"
#include "eci_environ.h"
#include "eci_error.h"

namespace {

constexpr int kTimeSize = 8;       /* ecictime_t without microseconds */
constexpr int kTimestampSize = 12; /* the whole ecictime_t */

/* Fixed sizes by kind; -1 marks kinds whose size depends on more than the
 * kind, 0 the kind without a value. Kind 0 is invalid. */
constexpr int8_t kFixedSize[ECIDT_KIND_MAX + 1] = {
    -1,                  /* 0: invalid */
    1, 2, 4,             /* int8, int16, int32 */
    1, 2, 4,             /* uint8, uint16, uint32 */
    4, 8,                /* float, double */
    -1, -1,              /* varchar, text: the given length */
    4, kTimeSize, kTimestampSize,
    8, 4, 8, 8, 8,       /* u32 pair, u32, int64, uint64, u64 */
    -1, -1,              /* user type, log key */
    0,                   /* no value */
};

void record(int code, ecidt_t type) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0, (int)type); }

int copy_time(void *out, const void *in, int size, int direction)
{
    if (dt_gmt_time()) {
        memmove(out, in, (size_t)size);
        return size;
    }
    const int way = direction != 0 ? ECI_CTIME_LOCAL_TO_GMT : ECI_CTIME_GMT_TO_LOCAL;
    if (eci_ctime_cvt_dtm(out, in, way, size) != 0) return -1;
    return size;
}

int copy_log(ecidt_t type, void *out, const void *in, int direction)
{
    const int form = ECIDT_SUB(type);
    if (form >= ECIDT_LOG_FORMS) {
        record(ECIDT_ERR_LOGFORM, type);
        return -1;
    }
    if (direction != 0) return dt_log_pack(form, out, in);
    uint64_t key[2];
    dt_log_unpack(form, key, in);
    memcpy(out, key, sizeof key);
    return ECIDT_LOG_MEMSIZE;
}

int copy_user(int lang, ecidt_t type, void *out, const void *in, int direction)
{
    const eciuserdt_t *desc = eci_dt_get_userdt(type);
    if (desc == nullptr) return -1;
    if (desc->copy(lang, type, out, in, direction, 0) < 0) return -1;
    return (int)desc->size;
}

}  // namespace

int dt_gmt_time(void) { return eci_g_envtbl[ECIENV_GMT_TIME].value.num != 0; }

extern "C" {

int eci_dt_size(ecidt_t type, uint16_t length, int form)
{
    const int kind = ECIDT_KIND(type);
    if (kind == 0 || kind > ECIDT_KIND_MAX) {
        record(ECIDT_ERR_KIND, type);
        return -1;
    }
    switch (kind) {
    case ECIDT_VARCHAR:
    case ECIDT_TEXT:
        return length;
    case ECIDT_USER: {
        const eciuserdt_t *desc = eci_dt_get_userdt(type);
        return desc != nullptr ? (int)desc->size : -1;
    }
    case ECIDT_LOG: {
        const int sub = ECIDT_SUB(type);
        if (sub >= ECIDT_LOG_FORMS) {
            record(ECIDT_ERR_LOGFORM, type);
            return -1;
        }
        return form == ECIDT_FORM_DISK ? g_logkeysz[sub] : ECIDT_LOG_MEMSIZE;
    }
    default:
        return kFixedSize[kind];
    }
}

int eci_dt_copy(int lang, ecidt_t type, void *out, const void *in, int length, int direction)
{
    const int kind = ECIDT_KIND(type);
    if (kind == 0 || kind > ECIDT_KIND_MAX || kind == ECIDT_NONE) return 0;
    if (out == nullptr || in == nullptr) {
        record(ECIDT_ERR_ARG, type);
        return -1;
    }
    switch (kind) {
    case ECIDT_VARCHAR: {
        const ecicodefn_t *code = eci_g_code_fn[lang];
        code->strcpy(static_cast<char *>(out), static_cast<const char *>(in));
        return code->strblen(static_cast<const char *>(out), 1);
    }
    case ECIDT_TEXT:
        if (length <= 0) return 0;
        memmove(out, in, (size_t)length);
        return length;
    case ECIDT_TIME:
    case ECIDT_TIMESTAMP:
        return copy_time(out, in, kFixedSize[kind], direction);
    case ECIDT_LOG:
        return copy_log(type, out, in, direction);
    case ECIDT_USER:
        return copy_user(lang, type, out, in, direction);
    default:
        memmove(out, in, (size_t)kFixedSize[kind]);
        return kFixedSize[kind];
    }
}

int eci_dt_copy_int(ecidt_t type, void *out, const void *in, int length)
{
    const int size = eci_dt_size(type, (uint16_t)length, ECIDT_FORM_MEM);
    if (size < 0) return -1;
    if (size > 0) {
        if (out == nullptr || in == nullptr) {
            record(ECIDT_ERR_ARG, type);
            return -1;
        }
        memmove(out, in, (size_t)size);
    }
    return size;
}

}  // extern "C"
