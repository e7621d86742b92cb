/*
 * sdts_colidx.cpp - the key index of a database's columns (sdts_colidx.h).
 */
#include "sdts_colidx.h"

#include <string.h>

#include "sdts_util.h"

/* A slot carries the key's hash and bytes beside the number, so that a
 * probe touches the table and, on a hash match, the key alone: with
 * many columns each further record read is a cache miss. */
typedef struct sdtscolslot {
    uint32_t hash;
    int32_t n;            /* column number; 0 empty, -1 removed */
    const uint8_t *key;   /* the column's own key buffer */
} sdtscolslot_t;

struct sdtscolidx {
    sdtscolslot_t *slot;
    uint32_t cap;   /* a power of two */
    uint32_t used;  /* entries */
    uint32_t gone;  /* removed slots */
};

namespace {

using sdts::mfree;
using sdts::zalloc;

const int32_t kGone = -1;
const uint32_t kFirstCap = 64;

size_t key_len(const sdtsdb_t *db, const uint8_t *key)
{
    return db->key_size > 0 ? (size_t)db->key_size : strlen((const char *)key) + 1;
}

/* FNV-1a over the key's bytes. */
uint32_t hash_of(const sdtsdb_t *db, const uint8_t *key)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0, n = key_len(db, key); i < n; i++) h = (h ^ key[i]) * 16777619u;
    return h;
}

bool same_key(const sdtsdb_t *db, const uint8_t *a, const uint8_t *b)
{
    return memcmp(a, b, key_len(db, a)) == 0;
}

void put(sdtscolslot_t *slot, uint32_t cap, const sdtscolslot_t &e)
{
    uint32_t i = e.hash & (cap - 1);
    while (slot[i].n > 0) i = (i + 1) & (cap - 1);
    slot[i] = e;
}

} // namespace

extern "C" {

int sdts_colidx_reserve(sdtsdb_t *db)
{
    sdtscolidx_t *x = db->colidx;
    if (x == nullptr) {
        if ((x = (sdtscolidx_t *)zalloc(sizeof *x)) == nullptr) return -1;
        memset(x, 0, sizeof *x);
        db->colidx = x;
    }
    // Below half full, counting removed slots, after this entry.
    if (x->cap != 0 && (uint64_t)(x->used + x->gone + 1) * 2 <= x->cap) return 0;
    // Rehashed at most a quarter full: the next growth is that many
    // entries away.
    uint64_t cap = kFirstCap;
    while ((uint64_t)(x->used + 1) * 4 > cap) cap *= 2;
    if (cap > (1ull << 31)) {
        sdts::fail(1);
        return -1;
    }
    sdtscolslot_t *slot = (sdtscolslot_t *)zalloc(sizeof(sdtscolslot_t) * cap);
    if (slot == nullptr) return -1;
    memset(slot, 0, sizeof(sdtscolslot_t) * (size_t)cap);
    for (uint32_t i = 0; i < x->cap; i++)
        if (x->slot[i].n > 0) put(slot, (uint32_t)cap, x->slot[i]);
    mfree(x->slot);
    x->slot = slot;
    x->cap = (uint32_t)cap;
    x->gone = 0;
    return 0;
}

void sdts_colidx_add(sdtsdb_t *db, int32_t n)
{
    sdtscolidx_t *x = db->colidx;
    const uint8_t *key = db->cols[n]->key;
    put(x->slot, x->cap, sdtscolslot_t{hash_of(db, key), n, key});
    x->used++;
}

void sdts_colidx_remove(sdtsdb_t *db, int32_t n)
{
    sdtscolidx_t *x = db->colidx;
    if (x == nullptr || x->cap == 0) return;
    const uint32_t mask = x->cap - 1;
    for (uint32_t i = hash_of(db, db->cols[n]->key) & mask; x->slot[i].n != 0; i = (i + 1) & mask) {
        if (x->slot[i].n != n) continue;
        x->slot[i].n = kGone;
        x->slot[i].key = nullptr;
        x->used--;
        x->gone++;
        return;
    }
}

int32_t sdts_colidx_find(const sdtsdb_t *db, const uint8_t *key)
{
    const sdtscolidx_t *x = db->colidx;
    if (x == nullptr || x->cap == 0) return 0;
    const uint32_t h = hash_of(db, key), mask = x->cap - 1;
    int32_t best = 0;
    for (uint32_t i = h & mask; x->slot[i].n != 0; i = (i + 1) & mask) {
        const sdtscolslot_t &e = x->slot[i];
        if (e.n > 0 && e.hash == h && (best == 0 || e.n < best) && same_key(db, e.key, key)) best = e.n;
    }
    return best;
}

void sdts_colidx_free(sdtsdb_t *db)
{
    if (db->colidx == nullptr) return;
    mfree(db->colidx->slot);
    mfree(db->colidx);
    db->colidx = nullptr;
}

} // extern "C"
