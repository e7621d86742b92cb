/*
 * json_names.cpp - the name index of wide writer objects.
 *
 * Small objects are scanned; once an object reaches kJsonIndexFrom members
 * an open-addressing table of its values (by name) is built and kept up to
 * date on every add. A removal drops the table and the next add rebuilds
 * it, so removals need no tombstones. The index is only a speed-up: when
 * memory for it runs out it is dropped and the scan takes over.
 */
#include <stdint.h>
#include <string.h>

#include "eci_mem.h"
#include "json_int.h"

namespace {

uint32_t name_hash(const char *name)
{
    uint32_t h = 2166136261u;
    for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

uint32_t pow2_at_least(uint32_t n)
{
    uint32_t cap = 1;
    while (cap < n)
        cap *= 2;
    return cap;
}

void place(ecijsonval **slots, uint32_t cap, ecijsonval *value)
{
    uint32_t i = name_hash(value->name) & (cap - 1);
    while (slots[i] != nullptr)
        i = (i + 1) & (cap - 1);
    slots[i] = value;
}

/* A table of cap slots holding every member of doc, or false. */
bool rebuild(ecijson_t *doc, uint32_t cap)
{
    ecijsonval **slots =
        (ecijsonval **)eci_g_memdrv.mem_malloc((uint64_t)cap * sizeof(ecijsonval *));
    if (slots == nullptr) {
        json_names_drop(doc);
        return false;
    }
    memset(slots, 0, (size_t)cap * sizeof(ecijsonval *));
    for (ecijsonval *v = doc->first; v != nullptr; v = v->next)
        place(slots, cap, v);
    eci_g_memdrv.mem_free(doc->names);
    doc->names = slots;
    doc->names_cap = cap;
    doc->names_used = (uint32_t)doc->count;
    return true;
}

} // namespace

bool json_names_has(const ecijson_t *doc, const char *name)
{
    if (doc->names == nullptr) {
        for (const ecijsonval *v = doc->first; v != nullptr; v = v->next)
            if (strcmp(v->name, name) == 0)
                return true;
        return false;
    }
    const uint32_t mask = doc->names_cap - 1;
    for (uint32_t i = name_hash(name) & mask; doc->names[i] != nullptr;
         i = (i + 1) & mask)
        if (strcmp(doc->names[i]->name, name) == 0)
            return true;
    return false;
}

void json_names_added(ecijson_t *doc, ecijsonval *value)
{
    if (doc->names == nullptr) {
        if (doc->count >= kJsonIndexFrom)
            rebuild(doc, pow2_at_least(4 * (uint32_t)doc->count));
        return;
    }
    /* Keep the table at most half full. */
    if (2 * (doc->names_used + 1) > doc->names_cap) {
        rebuild(doc, 2 * doc->names_cap);
        return;
    }
    place(doc->names, doc->names_cap, value);
    doc->names_used++;
}

void json_names_drop(ecijson_t *doc)
{
    eci_g_memdrv.mem_free(doc->names);
    doc->names = nullptr;
    doc->names_cap = 0;
    doc->names_used = 0;
}
