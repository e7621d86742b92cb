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

// Builds, opens, copies and releases an index state that starts with an ecihbt_t, so one opaque
// pointer can be cast to that head whatever the kind keeps behind it. Opening takes two steps:
// hbt_open_state reads the header page into the state, then hbt_open_tree opens the tree from the
// descriptor held there. A level copy shares the stream and descriptor values but has its own tree
// handle, and ends in hbt_desc_free, while the level 0 state ends in hbt_close.
ecihbt_t *hb_of(void *state) { return static_cast<ecihbt_t *>(state); }

int missing(const char *what)
{
    eci_error_set(nullptr, 0, ECI_BT_E_MISSING, 0, "[IDX] %s without an index.", nullptr, 0, what);
    return -1;
}

}  // namespace

int hbt_create(ecistm_t *stm, eciidxdesc_t *desc, eciidxdesc_t *btdesc, const void *hdr, size_t n)
{
    // The tree has to come first: its creation completes btdesc, which lies inside hdr, so the
    // copy into the page below stores the finished descriptor.
    if (eci_bt_create(stm, btdesc) != 0) return -1;
    void *p = nullptr;
    const uint32_t hp = eci_page_new(stm, (int32_t)desc->id_idxno, &p);
    if (hp == 0) return -1;
    memcpy(p, hdr, n);
    if (eci_page_write_release(stm, p) != 0) return -1;
    // The root is named only once the page is written, so a failed creation leaves id_root as it
    // was.
    desc->id_root = hp;
    return 0;
}

void *hbt_open_state(ecistm_t *stm, const eciidx_t *idx, size_t size, size_t hdr_off, size_t n)
{
    if (stm == nullptr || idx == nullptr) {
        missing("open");
        return nullptr;
    }
    uint8_t *st = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(size));
    if (st == nullptr) {
        bti_err(ECI_BT_E_NOMEM, "no memory for an open index.");
        return nullptr;
    }
    memset(st, 0, size);
    ecihbt_t *hb = hb_of(st);
    hb->hb_stm = stm;
    hb->hb_desc = idx->ix_desc;
    void *p;
    const uint32_t page = idx->ix_desc.id_root;
    // Success is getting back the very page number asked for; any other value counts as failure.
    if (eci_page_get(stm, page, (int32_t)idx->ix_desc.id_idxno, &p) != page) {
        eci_g_memdrv.mem_free(st);
        return nullptr;
    }
    memcpy(st + hdr_off, p, n);
    eci_page_release(stm, p);
    return st;
}

void *hbt_open_tree(void *state, const eciidxdesc_t *btdesc)
{
    ecihbt_t *hb = hb_of(state);
    hb->hb_bt = eci_bt_open(hb->hb_stm, btdesc);
    // A failure here consumes the state, so the caller must not pass it to hbt_discard afterwards.
    if (hb->hb_bt == nullptr) {
        eci_g_memdrv.mem_free(state);
        return nullptr;
    }
    bti_own_deletions(hb->hb_bt);
    return state;
}

void hbt_discard(void *state) { eci_g_memdrv.mem_free(state); }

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
    // The byte copy also duplicates the hb_bt pointer, which still belongs to the source until the
    // next lines replace it. That is why a failed handle copy frees only c and leaves the tree
    // handle alone.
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
    // If the tree cannot be dropped, the header page stays and id_root still names an existing
    // page.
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
    // The handle came from eci_bt_dup_alloc, so it goes back through eci_bt_dup_free and not
    // eci_bt_close as at level 0.
    eci_bt_dup_free(hb->hb_bt);
    eci_g_memdrv.mem_free(hb);
}

void hbt_desc_commit(void *to, void *from)
{
    // Neither state is freed here; eci_idx_commit lets go of from after this returns.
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
