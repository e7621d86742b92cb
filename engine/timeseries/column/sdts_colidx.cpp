/*
 * sdts_colidx.cpp - the key index of a database's columns (sdts_colidx.h).
 */
#include "sdts_colidx.h"

#include <string.h>

#include "sdts_util.h"

/* A slot carries the key's hash, length and place beside the number; the
 * keys themselves sit one after another in the index's own key area, so
 * that a probe touches the table and, on a hash match, a key in a few
 * megabytes at 100,000 columns rather than in the column's own record
 * somewhere in the heap (a cache and a TLB miss each). */
typedef struct sdtscolslot {
    uint32_t hash;
    int32_t n;      /* column number; 0 empty, -1 removed */
    uint32_t off;   /* the key's first byte in keys */
    uint32_t len;   /* its bytes */
} sdtscolslot_t;

struct sdtscolidx {
    sdtscolslot_t *slot;
    uint32_t cap;   /* a power of two */
    uint32_t used;  /* entries */
    uint32_t gone;  /* removed slots */
    uint8_t *keys;  /* the entries' keys (and removed ones', until the next rehash) */
    uint64_t kused;
    uint64_t kcap;
};

namespace {

using sdts::mfree;
using sdts::zalloc;

const int32_t kGone = -1;
const uint32_t kFirstCap = 64;
const uint64_t kFirstKeys = 4096;

size_t key_len(const sdtsdb_t *db, const uint8_t *key)
{
    return db->key_size > 0 ? (size_t)db->key_size : strlen((const char *)key) + 1;
}

/* FNV-1a over the key's bytes. */
uint32_t hash_of(const uint8_t *key, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ key[i]) * 16777619u;
    return h;
}

void put(sdtscolslot_t *slot, uint32_t cap, const sdtscolslot_t &e)
{
    uint32_t i = e.hash & (cap - 1);
    while (slot[i].n > 0) i = (i + 1) & (cap - 1);
    slot[i] = e;
}

/* A key area of at least want bytes holding the live entries' keys one
 * after another (removed ones dropped), their slots pointed at them. */
bool rebuild_keys(sdtscolidx_t *x, sdtscolslot_t *slot, uint32_t cap, uint64_t want)
{
    uint64_t kcap = kFirstKeys;
    while (kcap < want) kcap *= 2;
    if (kcap > UINT32_MAX) kcap = UINT32_MAX;
    if (want > kcap) {
        sdts::fail(1);
        return false;
    }
    uint8_t *keys = (uint8_t *)zalloc(kcap);
    if (keys == nullptr) return false;
    uint64_t at = 0;
    for (uint32_t i = 0; i < cap; i++) {
        if (slot[i].n <= 0) continue;
        memcpy(keys + at, x->keys + slot[i].off, slot[i].len);
        slot[i].off = (uint32_t)at;
        at += slot[i].len;
    }
    mfree(x->keys);
    x->keys = keys;
    x->kused = at;
    x->kcap = kcap;
    return true;
}

} // namespace

extern "C" {

int sdts_colidx_reserve(sdtsdb_t *db, const uint8_t *key)
{
    sdtscolidx_t *x = db->colidx;
    if (x == nullptr) {
        if ((x = (sdtscolidx_t *)zalloc(sizeof *x)) == nullptr) return -1;
        memset(x, 0, sizeof *x);
        db->colidx = x;
    }
    const uint64_t len = key_len(db, key);
    // Below three quarters full, counting removed slots, after this entry,
    // and room for its key. Probes stay short at that fill, and the denser
    // table keeps more of itself in the caches at 100,000 columns.
    if (x->cap != 0 && (uint64_t)(x->used + x->gone + 1) * 4 <= (uint64_t)x->cap * 3 && x->kused + len <= x->kcap) return 0;
    // Rehashed at most half full: the next growth is a quarter of the
    // table away. The keys are packed anew with it, removed ones left
    // out, with room for as many again.
    uint64_t cap = kFirstCap;
    while ((uint64_t)(x->used + 1) * 2 > cap) cap *= 2;
    if (cap > (1ull << 31)) {
        sdts::fail(1);
        return -1;
    }
    sdtscolslot_t *slot = (sdtscolslot_t *)zalloc(sizeof(sdtscolslot_t) * cap);
    if (slot == nullptr) return -1;
    memset(slot, 0, sizeof(sdtscolslot_t) * (size_t)cap);
    uint64_t live = 0;
    for (uint32_t i = 0; i < x->cap; i++)
        if (x->slot[i].n > 0) live += x->slot[i].len;
    sdtscolslot_t *old = x->slot;
    const uint32_t oldcap = x->cap;
    if (!rebuild_keys(x, old, oldcap, (live + len) * 2)) {
        mfree(slot);
        return -1;
    }
    for (uint32_t i = 0; i < oldcap; i++)
        if (old[i].n > 0) put(slot, (uint32_t)cap, old[i]);
    mfree(old);
    x->slot = slot;
    x->cap = (uint32_t)cap;
    x->gone = 0;
    return 0;
}

void sdts_colidx_add(sdtsdb_t *db, int32_t n)
{
    sdtscolidx_t *x = db->colidx;
    const uint8_t *key = db->cols[n]->key;
    const size_t len = key_len(db, key);
    memcpy(x->keys + x->kused, key, len);
    put(x->slot, x->cap, sdtscolslot_t{hash_of(key, len), n, (uint32_t)x->kused, (uint32_t)len});
    x->kused += len;
    x->used++;
}

void sdts_colidx_remove(sdtsdb_t *db, int32_t n)
{
    sdtscolidx_t *x = db->colidx;
    if (x == nullptr || x->cap == 0) return;
    const uint32_t mask = x->cap - 1;
    const uint8_t *key = db->cols[n]->key;
    for (uint32_t i = hash_of(key, key_len(db, key)) & mask; x->slot[i].n != 0; i = (i + 1) & mask) {
        if (x->slot[i].n != n) continue;
        x->slot[i].n = kGone;
        x->used--;
        x->gone++;
        return;
    }
}

int32_t sdts_colidx_find(const sdtsdb_t *db, const uint8_t *key)
{
    const sdtscolidx_t *x = db->colidx;
    if (x == nullptr || x->cap == 0) return 0;
    const size_t len = key_len(db, key);
    const uint32_t h = hash_of(key, len), mask = x->cap - 1;
    int32_t best = 0;
    for (uint32_t i = h & mask; x->slot[i].n != 0; i = (i + 1) & mask) {
        const sdtscolslot_t &e = x->slot[i];
        if (e.n > 0 && e.hash == h && e.len == len && (best == 0 || e.n < best) &&
            memcmp(x->keys + e.off, key, len) == 0)
            best = e.n;
    }
    return best;
}

void sdts_colidx_free(sdtsdb_t *db)
{
    if (db->colidx == nullptr) return;
    mfree(db->colidx->slot);
    mfree(db->colidx->keys);
    mfree(db->colidx);
    db->colidx = nullptr;
}

} // extern "C"
