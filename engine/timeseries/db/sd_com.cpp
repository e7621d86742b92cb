/*
 * sd_com.cpp - entry of the time-series library: start and end, the
 * calling thread's error record as callers read it, calendar-time
 * conversions and sample records.
 */
#include <stddef.h>
#include <string.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_exp.h"
#include "eci_init.h"
#include "eci_mem.h"
#include "sd.h"

// Wraps the lower eci layer in C entry points that return 0 or a pointer on success and -1 or null
// on failure, with the reason left in the error record. sd_end and the two time conversions begin
// with enter, which may clear the previous record, and save the new one when they fail. Records
// made by sd_alloc_sdat go back through sd_free_sdat, because both use the eci_g_memdrv driver.
static_assert(sizeof(sddat_t) == 40, "sample record is 40 bytes");
static_assert(offsetof(sddat_t, len) == 0 && offsetof(sddat_t, cap) == 4, "length, capacity");
static_assert(offsetof(sddat_t, val) == 8 && offsetof(sddat_t, key) == 16, "value, key");

namespace {

void fail(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }

void enter()
{
    // A nonzero setting skips the clearing, so an earlier error stays until something else, such
    // as sd_clear_err, removes it.
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_save_clear_int();
}

} // namespace

extern "C" {

int sd_init(const char *initstr)
{
    if (eci_init(initstr, 0) != 0) return -1;
    // The variables read the same string; a second start finds them made.
    if (eci_exp_gvar_init(initstr) != 0) {
        // Balances the eci_init above, since a caller given -1 has no started library to end.
        eci_end();
        return -1;
    }
    return 0;
}

int sd_end_int(void)
{
    // Runs in the reverse order of sd_init; only eci_end can report a failure.
    eci_exp_gvar_end();
    return eci_end();
}

int sd_end(void)
{
    enter();
    if (sd_end_int() == 0) return 0;
    eci_error_save();
    return -1;
}

int sd_get_err(void) { return eci_error_last_code(); }
const char *sd_get_err_msg(void) { return eci_error_last_msg(); }
int sd_get_cause_err(void) { return eci_error_save_code(); }
const char *sd_get_cause_err_msg(void) { return eci_error_msg(); }

char *sd_get_err_dmsg(const char *title, char *buf, int size)
{
    return eci_error_get_stack_message(title, buf, size);
}

void sd_clear_err(void) { eci_error_clear_all(); }

int sd_ctime_to_etime(const ecictime_t *ct, uint64_t *etime, int zone)
{
    enter();
    int code = etime == nullptr ? SD_E_ETIME_ARG : ct == nullptr ? SD_E_CTIME_ARG : 0;
    if (code != 0) {
        fail(code);
        eci_error_save();
        return -1;
    }
    int64_t us = 0;
    // Any nonzero zone counts as true here, while sd_etime_to_ctime accepts just 0 and 1. The
    // result goes to a local first, so a failure leaves *etime unchanged.
    if (eci_ctime_cvt_etime(ct, &us, zone != 0) != 0) {
        eci_error_save();
        return -1;
    }
    *etime = (uint64_t)us;
    return 0;
}

int sd_etime_to_ctime(const uint64_t *etime, ecictime_t *ct, int zone)
{
    enter();
    int code = ct == nullptr ? SD_E_CTIME_ARG
               : etime == nullptr ? SD_E_ETIME_ARG
               : zone != 0 && zone != 1 ? SD_E_ZONE
                                        : 0;
    if (code != 0) {
        fail(code);
        eci_error_save();
        return -1;
    }
    if (eci_etime_cvt_ctime(etime, ct, zone) != 0) {
        eci_error_save();
        return -1;
    }
    return 0;
}

sddat_t *sd_alloc_sdat(int32_t len)
{
    if (len <= 0) {
        fail(SD_E_SDAT_LEN);
        return nullptr;
    }
    // The capacity is a 32-bit field: a length that leaves no room for the
    // 32 spare bytes is refused like a memory shortage, never wrapped.
    if (len > INT32_MAX - 32) {
        fail(SD_E_MEMORY);
        return nullptr;
    }
    sddat_t *d = (sddat_t *)eci_g_memdrv.mem_malloc(sizeof *d);
    if (d == nullptr) {
        fail(SD_E_MEMORY);
        return nullptr;
    }
    memset(d, 0, sizeof *d);
    // Only the capacity is set; len stays 0 from the memset. A request for 100 gives cap 132 and
    // len 0.
    d->cap = len + 32;
    d->val = eci_g_memdrv.mem_malloc((uint64_t)d->cap);
    if (d->val == nullptr) {
        eci_g_memdrv.mem_free(d);
        fail(SD_E_MEMORY);
        return nullptr;
    }
    memset(d->val, 0, (size_t)d->cap);
    return d;
}

void sd_free_sdat(sddat_t *dat)
{
    if (dat == nullptr) return;
    // The value buffer goes first because its pointer lives in the record.
    eci_g_memdrv.mem_free(dat->val);
    eci_g_memdrv.mem_free(dat);
}

} // extern "C"
