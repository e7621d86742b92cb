/*
 * cur_mem.cpp - the memory cursor (kind 4) over the memory window of a
 * memory-window index.
 */
#include "cur_int.h"

namespace {

int mem_prepare(ecicur_t *, eciidx_t *, int, const void *const *, const int16_t *)
{
    return cur_err(ECI_CUR_E_UNSUPPORTED, "memory-window indexes are not built in.");
}
int mem_execute(ecicur_t *) { return 0; }
int mem_intr(ecicur_t *) { return 0; }
void mem_close(ecicur_t *) {}
int mem_fetch(ecicur_t *, int) { return 0; }
int mem_get_key(ecicur_t *, void *, int32_t) { return cur_err(ECI_CUR_E_UNSUPPORTED, "no key."); }

}  // namespace

extern "C" const ecicurdrv_t eci_g_cur_mem_fn = {
    .prepare = mem_prepare,
    .execute = mem_execute,
    .intr = mem_intr,
    .close = mem_close,
    .fetch = mem_fetch,
    .get_key = mem_get_key,
    .copy = nullptr,
};
