/*
 * sd_mem_int.h - what the memory database's sources share: the record a
 * handle carries, the handle check and the window of "sdmem".
 *
 * The record (32 bytes, in the workspace's user pointer):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  options: bit 0 DB_MEM_SYNC_PERMIT, bit 1 CUR_LOCK_WR_PRIORITY
 *        4     4  0
 *        8     8  the "sdmem" index as opened (not used after the open: the
 *                 workspace may close its cached handles, so calls open the
 *                 index by name)
 *       16     8  its memory window as last looked up
 *       24     8  the lock that serialises sync and permission changes
 *
 * Lock order: the record's lock, then the workspace's (a sync writes under
 * it). sr_opts bit 0 is changed only under the lock.
 */
#ifndef SD_MEM_INT_H
#define SD_MEM_INT_H

#include "eci_mw.h"
#include "eci_thread.h"
#include "eci_wks.h"
#include "sd.h"
#include "sdts_util.h"

#define SD_MEM_OPT_PERMIT 0x1
#define SD_MEM_OPT_WRPRIO 0x2

typedef struct sdmemrec {
    int32_t sr_opts;
    int32_t sr_reserved;
    eciidx_t *sr_idx;
    ecimw_t *sr_mw;
    ecimutex_t *sr_lock;
} sdmemrec_t;
static_assert(sizeof(sdmemrec_t) == 32, "the memory database's record is 32 bytes");

namespace sdmem {

/* The record of a memory-database handle, or null with 181003. */
inline sdmemrec_t *record_of(eciwks_t *db)
{
    if (db == nullptr || db->wk_owner_mark != SD_MEM_MAGIC || db->wk_owner_data == nullptr) {
        sdts::fail(SD_E_HANDLE);
        return nullptr;
    }
    return static_cast<sdmemrec_t *>(db->wk_owner_data);
}

/* The window of "sdmem" as the index now has it (a changed setting gives
 * a new one), or null with 181051 when the index is not a memory window. */
inline ecimw_t *window_of(eciwks_t *db, sdmemrec_t *rec)
{
    eciidx_t *idx = eci_widx_open(db, SD_MEM_IDX);
    if (idx == nullptr) return nullptr;
    if (idx->ix_desc.id_kind != ECIIDX_KIND_MW) {
        sdts::fail(SD_E_NOWIN);
        return nullptr;
    }
    ecimw_t *mw = eci_mw_of(idx);
    if (mw == nullptr) {
        sdts::fail(SD_E_NOWIN);
        return nullptr;
    }
    rec->sr_mw = mw;
    return mw;
}

/* The key size of "sdmem" (16 for the built-in key, the user type's). */
int32_t key_size(eciwks_t *db);

} // namespace sdmem

#endif /* SD_MEM_INT_H */
