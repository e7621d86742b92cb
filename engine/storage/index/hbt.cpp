/*
 * hbt.cpp - the operations the index kinds kept in one B-tree beside a
 * header page share (hbt_int.h): their slots pass the call to the B-tree,
 * their level copies carry a copy of its handle.
 */
#include <string.h>

#include "bti_int.h"
#include "eci_mem.h"
#include "hbt_int.h"

namespace {

ecihbt_t *hb_of(void *state) { return static_cast<ecihbt_t *>(state); }

int missing(const char *what)
{
    eci_error_set(nullptr, 0, ECI_BT_E_MISSING, 0, "[IDX] %s without an index.", nullptr, 0, what);
    return -1;
}

}  // namespace

uint32_t hbt_put_header(ecistm_t *stm, int32_t group, const void *hdr, size_t n)
{
    void *p = nullptr;
    const uint32_t hp = eci_page_new(stm, group, &p);
    if (hp == 0) return 0;
    memcpy(p, hdr, n);
    return eci_page_write_release(stm, p) == 0 ? hp : 0;
}

int hbt_get_header(ecistm_t *stm, uint32_t page, int32_t group, void *hdr, size_t n)
{
    void *p;
    if (eci_page_get(stm, page, group, &p) != page) return -1;
    memcpy(hdr, p, n);
    eci_page_release(stm, p);
    return 0;
}

void *hbt_dup(const void *state, size_t size)
{
    const ecihbt_t *hb = static_cast<const ecihbt_t *>(state);
    if (hb == nullptr) {
        missing("copy");
        return nullptr;
    }
    void *c = eci_g_memdrv.mem_malloc(size);
    if (c == nullptr) {
        bti_err(ECI_BT_E_NOMEM, "no memory for an index copy.");
        return nullptr;
    }
    memcpy(c, state, size);
    ecihbt_t *ch = hb_of(c);
    ch->hb_bt = eci_bt_dup_alloc(hb->hb_bt);
    if (ch->hb_bt == nullptr) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

int hbt_export(void *state, eciio_t *file)
{
    ecihbt_t *hb = hb_of(state);
    return hb == nullptr ? missing("export") : eci_g_idx_bt.export_(hb->hb_bt, file);
}

int hbt_import(void *state, eciio_t *file, int64_t offset, int32_t *format)
{
    ecihbt_t *hb = hb_of(state);
    /* The B-tree's import puts varchar keys in in file order. */
    return hb == nullptr ? missing("import") : eci_g_idx_bt.import_(hb->hb_bt, file, offset, format);
}

int hbt_drop(void *state, int)
{
    ecihbt_t *hb = hb_of(state);
    if (hb == nullptr) return missing("drop");
    if (eci_bt_drop(hb->hb_bt) != 0) return -1;
    return eci_page_drop(hb->hb_stm, hb->hb_desc.id_root);
}

int hbt_empty(void *state, int)
{
    ecihbt_t *hb = hb_of(state);
    return hb == nullptr ? missing("empty") : eci_bt_empty(hb->hb_bt);
}

void hbt_close(void *state)
{
    ecihbt_t *hb = hb_of(state);
    if (hb == nullptr) return;
    eci_bt_close(hb->hb_bt);
    eci_g_memdrv.mem_free(hb);
}

void hbt_desc_free(void *state)
{
    ecihbt_t *hb = hb_of(state);
    if (hb == nullptr) return;
    eci_bt_dup_free(hb->hb_bt);
    eci_g_memdrv.mem_free(hb);
}

void hbt_desc_commit(void *to, void *from)
{
    if (to == nullptr || from == nullptr || to == from) return;
    /* A cursor of to holds its B-tree handle: it keeps its address and
     * takes from's state. Nothing else of these states changes in a
     * transaction. */
    eci_bt_dup_commit(hb_of(to)->hb_bt, hb_of(from)->hb_bt);
}

void hbt_debug(void *state, void *out)
{
    ecihbt_t *hb = hb_of(state);
    if (hb == nullptr) {
        missing("debug");
        return;
    }
    eci_g_idx_bt.debug(hb->hb_bt, out);
}
