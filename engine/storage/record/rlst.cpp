/*
 * rlst.cpp - record-id lists: allocation, copies, entries, insert, delete
 * and the removal of repeated ids.
 *
 * Sorted lists keep their order on insert by binary search; a full list
 * grows by its fixed growth step (not by doubling, which would overshoot a
 * memory-limited engine on lists of hundreds of thousands of ids). A failed
 * growth leaves the list as it was.
 */
#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_rlst.h"
#include "rlst_int.h"

namespace {

// Keeps record ids, with optional sub ids, in parallel arrays of fixed-width entries, where entry
// i of one belongs to entry i of the other. An insert passes the filter, makes room if the arrays
// are full, finds its place and only then raises the count; a delete finds the entry and closes
// the gap. A list may instead wrap a caller's buffer: such a list refuses insert and delete, and
// its buffer is not freed with it. Widths other than 1, 2 and 4 become 8, so that entries can be
// compared as integers.
int norm_width(int w) { return (w == 1 || w == 2 || w == 4) ? w : 8; }

/* Free slot for index with the later entries of both arrays moved up. */
void open_slot(ecirlst_t *l, int index)
{
    // With count 5 and index 2, entries 2 to 4 move to 3 to 5, so the arrays must already have
    // room for one more.
    size_t later = (size_t)(l->count - index);
    memmove(l->ids + (size_t)(index + 1) * l->id_width, l->ids + (size_t)index * l->id_width,
            later * l->id_width);
    if (l->subs != nullptr)
        memmove(l->subs + (size_t)(index + 1) * l->sub_width,
                l->subs + (size_t)index * l->sub_width, later * l->sub_width);
}

// The caller lowers the count afterwards. With count 5 and index 1, entries 2 to 4 move down to 1
// to 3.
void close_slot(ecirlst_t *l, int index)
{
    size_t later = (size_t)(l->count - index - 1);
    memmove(l->ids + (size_t)index * l->id_width, l->ids + (size_t)(index + 1) * l->id_width,
            later * l->id_width);
    if (l->subs != nullptr)
        memmove(l->subs + (size_t)index * l->sub_width,
                l->subs + (size_t)(index + 1) * l->sub_width, later * l->sub_width);
}

int grow(ecirlst_t *l)
{
    // The sum is taken in 64 bits and then capped, so a capacity near INT32_MAX cannot wrap to a
    // negative one.
    int64_t cap = (int64_t)l->capacity + l->grow;
    if (cap > INT32_MAX) cap = INT32_MAX;
    // At the cap there may be no room left to gain, which is reported as lack of memory.
    if (cap <= l->count) {
        rlst_error_memory(cap * l->id_width);
        return -1;
    }
    bool ok;
    uint8_t *ids = rlst_alloc_array(cap, l->id_width, &ok);
    if (!ok) return -1;
    uint8_t *subs = nullptr;
    // Both new arrays are in hand before either old one is freed; otherwise a failure on the
    // second would leave ids and subs with different capacities.
    if (l->sub_width != 0) {
        subs = rlst_alloc_array(cap, l->sub_width, &ok);
        if (!ok) {
            eci_g_memdrv.mem_free(ids);
            return -1;
        }
    }
    if (l->count > 0) {
        memcpy(ids, l->ids, (size_t)l->count * l->id_width);
        if (subs != nullptr) memcpy(subs, l->subs, (size_t)l->count * l->sub_width);
    }
    eci_g_memdrv.mem_free(l->ids);
    eci_g_memdrv.mem_free(l->subs);
    l->ids = ids;
    l->subs = subs;
    l->capacity = (int32_t)cap;
    return 0;
}

/* Binary search of a sorted list: the matching index with *found set, or
 * the place where the id belongs. */
int search(const ecirlst_t *l, const void *id, const void *sub, bool *found)
{
    int low = 0, high = l->count - 1;
    *found = false;
    // For 25 in 10, 20, 30: mid 1 holds 20, so low becomes 2; mid 2 holds 30, so high becomes 1;
    // the search ends and returns 2, the place before 30.
    while (low <= high) {
        int mid = low + (high - low) / 2;
        int r = eci_rlst_cmp(l, mid, id, sub);
        if (r == 0) {
            *found = true;
            return mid;
        }
        if (r < 0)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return low;
}

}  // namespace

void rlst_error_memory(int64_t bytes)
{
    eci_error_set(nullptr, 0, ECI_RLST_E_MEMORY, 0, "Failed to allocate memory.(%lld)", nullptr, 0,
                  (long long)bytes);
}

uint8_t *rlst_alloc_array(int64_t count, int width, bool *ok)
{
    *ok = true;
    // A count of 0 gives null with ok still true, so callers must test ok and not the pointer.
    if (count <= 0) return nullptr;
    uint8_t *p = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)count * (uint64_t)width);
    if (p == nullptr) {
        rlst_error_memory(count * width);
        *ok = false;
    }
    return p;
}

// Gives a wrapped list its own copy of the ids, so that they can be changed without touching the
// caller's buffer. That buffer is not freed, and on failure the list stays wrapped.
int rlst_own_ids(ecirlst_t *list)
{
    if ((list->flags & ECI_RLST_WRAPPED) == 0) return 0;
    bool ok;
    uint8_t *ids = rlst_alloc_array(list->count, list->id_width, &ok);
    if (!ok) return -1;
    if (list->count > 0) memcpy(ids, list->ids, (size_t)list->count * list->id_width);
    list->ids = ids;
    list->capacity = list->count;
    list->flags &= (uint16_t)~ECI_RLST_WRAPPED;
    return 0;
}

extern "C" ecirlst_t *eci_rlst_alloc(void *buffer, int id_width, int sub_width, int capacity,
                                     int grow_step, int flags, ecirlst_filter_t filter,
                                     void *filter_ctx, void *filter_arg, int32_t *intr)
{
    ecirlst_t *l = (ecirlst_t *)eci_g_memdrv.mem_malloc(sizeof(ecirlst_t));
    if (l == nullptr) {
        rlst_error_memory((int64_t)sizeof(ecirlst_t));
        return nullptr;
    }
    memset(l, 0, sizeof(*l));
    // Capacity 0 is accepted and allocates nothing until the first insert grows the list; only a
    // negative value selects the default.
    l->capacity = capacity < 0 ? ECI_RLST_DEF_CAPACITY : capacity;
    l->grow = grow_step <= 0 ? ECI_RLST_DEF_GROW : grow_step;
    l->id_width = norm_width(id_width);
    l->sub_width = sub_width == 0 ? 0 : norm_width(sub_width);
    l->filter = filter;
    l->filter_ctx = filter_ctx;
    l->filter_arg = filter_arg;
    l->intr = intr;
    // A wrapped buffer is taken as full, so capacity must be the number of ids in it. It carries
    // no sub ids, whatever sub_width was asked for.
    if (buffer != nullptr) {
        l->count = l->capacity;
        l->ids = (uint8_t *)buffer;
        l->sub_width = 0;
        l->flags = (uint16_t)(flags | ECI_RLST_WRAPPED);
        return l;
    }
    l->flags = (uint16_t)(flags & ~ECI_RLST_WRAPPED);
    bool ok;
    l->ids = rlst_alloc_array(l->capacity, l->id_width, &ok);
    if (ok && l->sub_width != 0) l->subs = rlst_alloc_array(l->capacity, l->sub_width, &ok);
    if (!ok) {
        // The structure was zeroed, so an array that was not allocated is null when the list is
        // freed.
        eci_rlst_free(l);
        return nullptr;
    }
    return l;
}

extern "C" void eci_rlst_free(ecirlst_t *list)
{
    if (list == nullptr) return;
    if ((list->flags & ECI_RLST_WRAPPED) == 0) eci_g_memdrv.mem_free(list->ids);
    eci_g_memdrv.mem_free(list->subs);
    eci_g_memdrv.mem_free(list->saved);
    eci_g_memdrv.mem_free(list);
}

extern "C" void eci_rlst_clear(ecirlst_t *list)
{
    // The arrays and their capacity stay for the next fill.
    if (list != nullptr) list->count = 0;
}

extern "C" ecirlst_t *eci_rlst_copy(const ecirlst_t *list)
{
    if (list == nullptr) return nullptr;
    // The copy owns its ids even when the source is wrapped, and it keeps the sorted flag but not
    // the filter. Its capacity is just the present count, so the next insert grows it.
    ecirlst_t *c = eci_rlst_alloc(nullptr, list->id_width, list->sub_width, list->count,
                                  list->grow, list->flags & ~ECI_RLST_WRAPPED, nullptr, nullptr,
                                  nullptr, nullptr);
    if (c == nullptr) return nullptr;
    if (list->count > 0) {
        memcpy(c->ids, list->ids, (size_t)list->count * list->id_width);
        if (c->subs != nullptr) memcpy(c->subs, list->subs, (size_t)list->count * list->sub_width);
    }
    c->count = list->count;
    return c;
}

extern "C" void *eci_rlst_get_id(const ecirlst_t *list, int index, void *out)
{
    // The id is followed directly by its sub id, the same layout insert expects, so out needs room
    // for both widths.
    uint8_t *o = (uint8_t *)out;
    memcpy(o, list->ids + (size_t)index * list->id_width, (size_t)list->id_width);
    if (list->subs != nullptr)
        memcpy(o + list->id_width, list->subs + (size_t)index * list->sub_width,
               (size_t)list->sub_width);
    return out;
}

extern "C" int eci_rlst_cmp(const ecirlst_t *list, int index, const void *id, const void *sub)
{
    int r = eci_rid_cmp(list->ids + (size_t)index * list->id_width, id, list->id_width);
    // Sub ids break a tie only when the list has them and the caller gave one; a null sub matches
    // on the id alone.
    if (r != 0 || list->subs == nullptr || sub == nullptr) return r;
    return eci_rid_cmp(list->subs + (size_t)index * list->sub_width, sub, list->sub_width);
}

extern "C" int eci_rlst_insert(ecirlst_t *list, const void *rid)
{
    if (list->flags & ECI_RLST_WRAPPED) {
        eci_error_set(nullptr, 0, ECI_RLST_E_UNSUPPORTED, 0, nullptr, nullptr, 0);
        return -1;
    }
    const uint8_t *id = (const uint8_t *)rid;
    const uint8_t *sub = list->sub_width != 0 ? id + list->id_width : nullptr;
    // A filtered-out id also returns 0, so only an unchanged count shows that nothing was added.
    if (list->filter != nullptr && list->filter(id, sub, list->filter_ctx, list->filter_arg) == 0)
        return 0;
    // Growing comes before the slot is opened, since open_slot writes one entry past the present
    // count.
    if (list->count >= list->capacity && grow(list) < 0) return -1;
    int at = list->count;
    if (list->flags & ECI_RLST_SORTED) {
        bool found;
        // The found flag is not used: an id already present is stored again beside its equal.
        at = search(list, id, sub, &found);
        open_slot(list, at);
    }
    memcpy(list->ids + (size_t)at * list->id_width, id, (size_t)list->id_width);
    if (sub != nullptr) memcpy(list->subs + (size_t)at * list->sub_width, sub, (size_t)list->sub_width);
    list->count++;
    return 0;
}

extern "C" int eci_rlst_delete(ecirlst_t *list, const void *rid)
{
    if (list->flags & ECI_RLST_WRAPPED) {
        eci_error_set(nullptr, 0, ECI_RLST_E_UNSUPPORTED, 0, nullptr, nullptr, 0);
        return -1;
    }
    const uint8_t *id = (const uint8_t *)rid;
    const uint8_t *sub = list->sub_width != 0 ? id + list->id_width : nullptr;
    int at = -1;
    // A sorted list takes the match that the binary search meets first, which among repeated ids
    // need not be the lowest index; an unsorted list is scanned from the front.
    if (list->flags & ECI_RLST_SORTED) {
        bool found;
        int i = search(list, id, sub, &found);
        if (found) at = i;
    } else {
        for (int i = 0; i < list->count; i++)
            if (eci_rlst_cmp(list, i, id, sub) == 0) {
                at = i;
                break;
            }
    }
    if (at < 0) {
        eci_error_set(nullptr, 0, ECI_RLST_E_NOT_FOUND, 0, nullptr, nullptr, 0);
        return -1;
    }
    close_slot(list, at);
    list->count--;
    return 0;
}

extern "C" int eci_rlst_unique_myself(ecirlst_t *list, int keep)
{
    if (list == nullptr || list->count == 0) return 0;
    // The ids as they were before the removal are kept in saved. The new copy is made before the
    // old one is freed, so a failed allocation leaves the earlier copy in place.
    if (keep) {
        bool ok;
        uint8_t *saved = rlst_alloc_array(list->count, list->id_width, &ok);
        if (!ok) return -1;
        memcpy(saved, list->ids, (size_t)list->count * list->id_width);
        eci_g_memdrv.mem_free(list->saved);
        list->saved = saved;
        list->saved_count = list->count;
    }
    // The removal writes into ids, so a wrapped list must first stop sharing the caller's buffer.
    if (rlst_own_ids(list) < 0) return -1;
    int w = list->id_width;
    int kept = 1;
    uint64_t last = rlst_load(list->ids, w, 0);
    // Only neighbours are compared, so equal ids must stand together for all repeats to go: 3, 3,
    // 5, 5, 3 becomes 3, 5, 3. Since kept never passes i, a store cannot overwrite an id not yet
    // read.
    for (int i = 1; i < list->count; i++) {
        uint64_t v = rlst_load(list->ids, w, i);
        if (v != last) {
            rlst_store(list->ids, w, kept++, v);
            last = v;
        }
    }
    list->count = kept;
    return 0;
}
