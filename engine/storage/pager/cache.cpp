/*
 * cache.cpp - the block cache's buffers: creation, the hash of cached
 * blocks, the LRU ring, the release list, the lookup that finds or frees a
 * buffer for a block (evicting when the cache is at its maximum), and the
 * discards that drop pages without writing them.
 *
 * Lookups are one hash probe; promotion and unlinking are constant-time
 * ring and chain operations. Only eviction walks the ring, from the least
 * recently used page forward, and stops at the first page it may take.
 */
#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include "cache_int.h"
#include "eci_environ.h"
#include "eci_mem.h"

namespace {

void sleep_ms(int ms)
{
    if (ms <= 0) return;
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t floor_pow2(int32_t v)
{
    if (v < 1) return 1;
    int32_t p = 1;
    while (p <= v / 2) p <<= 1;
    return p;
}

ecicmpage_t **bucket_of(ecicm_t *cm, uint32_t bno)
{
    return &cm->cm_hash[bno & (uint32_t)(cm->cm_hsize - 1)];
}

void hash_insert(ecicm_t *cm, ecicmpage_t *pg)
{
    ecicmpage_t **b = bucket_of(cm, pg->pg_bno);
    pg->pg_hash_prev = nullptr;
    pg->pg_hash_next = *b;
    if (*b != nullptr) (*b)->pg_hash_prev = pg;
    *b = pg;
}

void hash_remove(ecicm_t *cm, ecicmpage_t *pg)
{
    if (pg->pg_hash_prev != nullptr)
        pg->pg_hash_prev->pg_hash_next = pg->pg_hash_next;
    else if (*bucket_of(cm, pg->pg_bno) == pg)
        *bucket_of(cm, pg->pg_bno) = pg->pg_hash_next;
    if (pg->pg_hash_next != nullptr) pg->pg_hash_next->pg_hash_prev = pg->pg_hash_prev;
    pg->pg_hash_prev = pg->pg_hash_next = nullptr;
}

ecicmpage_t *hash_find(ecicm_t *cm, uint32_t bno)
{
    for (ecicmpage_t *pg = *bucket_of(cm, bno); pg != nullptr; pg = pg->pg_hash_next)
        if (pg->pg_bno == bno) return pg;
    return nullptr;
}

/* A page outside the ring links to itself. */
void ring_remove(ecicm_t *cm, ecicmpage_t *pg)
{
    if (pg->pg_lru_next == pg) {
        if (cm->cm_mru == pg) cm->cm_mru = nullptr;
        return;
    }
    if (cm->cm_mru == pg) cm->cm_mru = pg->pg_lru_prev;
    pg->pg_lru_prev->pg_lru_next = pg->pg_lru_next;
    pg->pg_lru_next->pg_lru_prev = pg->pg_lru_prev;
    pg->pg_lru_next = pg->pg_lru_prev = pg;
}

/* Inserted right after the current most recent page, which makes the new
 * page's successor the least recent one. */
void ring_make_mru(ecicm_t *cm, ecicmpage_t *pg)
{
    if (cm->cm_mru == pg) return;
    ring_remove(cm, pg);
    ecicmpage_t *m = cm->cm_mru;
    if (m != nullptr) {
        pg->pg_lru_prev = m;
        pg->pg_lru_next = m->pg_lru_next;
        m->pg_lru_next->pg_lru_prev = pg;
        m->pg_lru_next = pg;
    }
    cm->cm_mru = pg;
}

/* Buffers come in chunks that grow eightfold from kFirstChunk buffers up
 * to kChunkBytes, never past the cache's maximum: a cache that fills takes a
 * few large allocations instead of one per buffer, and a chunk of 2 MiB or
 * more is placed on a 2 MiB boundary and advised for huge pages, so that
 * filling it costs one page fault per 2 MiB instead of one per block (the
 * dominant cost of a growing cache on a virtual machine). Chunks are freed
 * only with the whole cache (eci_cm_free_cache). */
constexpr int32_t kFirstChunk = 8;
constexpr size_t kChunkBytes = (size_t)4 << 20;
constexpr size_t kHuge = (size_t)2 << 20;
constexpr size_t kChunkHead = 16; /* the link to the next chunk, kept 16-byte aligned */

size_t buffer_bytes(const ecicm_t *cm) { return sizeof(ecicmpage_t) + (size_t)cm->cm_blksz; }

}  // namespace

/* The buffers of one cache, or of the two caches of a database: the
 * chunks allocated, linked through their first word; the next buffer to
 * carve and how many remain in the newest chunk; the size of the next
 * chunk; the carved buffers no cache holds (through pg_rel_next, magic
 * cleared); the caches using it. The two caches are not serialised with
 * each other (a rollback empties the transaction cache without the
 * storage mutex that readers of the data cache hold), so every field is
 * guarded by lock. */
struct ecicmarena {
    std::mutex lock;
    void *chunks = nullptr;
    uint8_t *carve = nullptr;
    int32_t carve_left = 0;
    int32_t grow = 0;
    ecicmpage_t *free = nullptr;
    int32_t refs = 1;
};

namespace {

void arena_free_chunks(ecicmarena *a)
{
    for (void *c = a->chunks; c != nullptr;) {
        void *next;
        memcpy(&next, c, sizeof next);
        eci_g_memdrv.mem_free(c);
        c = next;
    }
    a->chunks = nullptr;
    a->carve = nullptr;
    a->carve_left = 0;
    a->grow = 0;
    a->free = nullptr;
}

/* A carved buffer back to the arena: no cache's, failing the page check. */
void arena_put(ecicmarena *a, ecicmpage_t *pg)
{
    pg->pg_magic = 0;
    pg->pg_cache = nullptr;
    pg->pg_flags = 0;
    pg->pg_rel_next = a->free;
    a->free = pg;
}

int add_chunk(ecicm_t *cm)
{
    const size_t each = buffer_bytes(cm);
    ecicmarena *a = cm->cm_arena;
    int32_t n = a->grow > 0 ? a->grow : kFirstChunk;
    const int32_t cap = (int32_t)(kChunkBytes / each) > 1 ? (int32_t)(kChunkBytes / each) : 1;
    if (n > cap) n = cap;
    if (n > cm->cm_max - cm->cm_count) n = cm->cm_max - cm->cm_count;
    if (n < 1) n = 1;
    for (;;) {
        const bool huge = (size_t)n * each >= kHuge;
        /* The advice takes effect only on whole 2 MiB pages of the range: a
         * huge chunk holds as many buffers as fill its whole huge pages (a
         * few fewer than asked, or up to one buffer's bytes more than the
         * pages when the next buffer would reach past them, as with 4 MiB
         * of 4 KiB blocks), and the whole pages are advised. Rounding up
         * instead would clear a huge page the cache may never fill. */
        size_t span = 0;
        if (huge) {
            size_t pages = (size_t)n * each / kHuge;
            if ((pages + 1) * kHuge - (size_t)n * each < each) pages++;
            span = pages * kHuge;
            n = (int32_t)(span / each);
        }
        const size_t used = (size_t)n * each;
        const size_t bytes = kChunkHead + (huge ? (span > used ? span : used) + kHuge : used);
        uint8_t *mem = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)bytes);
        if (mem == nullptr) {
            if (n == 1) {
                eci_error_set(nullptr, 0, ECI_CM_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr,
                              0, (int)each);
                return -1;
            }
            n = 1; /* a single buffer may still fit where a chunk does not */
            continue;
        }
        uint8_t *base = mem + kChunkHead;
        if (huge) {
            base = (uint8_t *)(((uintptr_t)base + kHuge - 1) & ~(uintptr_t)(kHuge - 1));
#ifdef MADV_HUGEPAGE
            madvise(base, span, MADV_HUGEPAGE); /* advice only: no huge pages, no harm */
#endif
        }
        memcpy(mem, &a->chunks, sizeof(void *));
        a->chunks = mem;
        a->carve = base;
        a->carve_left = n;
        a->grow = n < cap / 8 ? n * 8 : cap;
        return 0;
    }
}

ecicmpage_t *new_buffer(ecicm_t *cm)
{
    ecicmarena *a = cm->cm_arena;
    ecicmpage_t *pg;
    uint32_t stamp = 0;
    {
        std::lock_guard<std::mutex> held(a->lock);
        if (a->free != nullptr) {
            /* A buffer back from the arena counts its stamp on. */
            pg = a->free;
            a->free = pg->pg_rel_next;
            stamp = pg->pg_stamp + 1;
        } else {
            if (a->carve_left <= 0 && add_chunk(cm) != 0) return nullptr;
            pg = (ecicmpage_t *)a->carve;
            a->carve += buffer_bytes(cm);
            a->carve_left--;
        }
    }
    memset(pg, 0, sizeof *pg);
    pg->pg_stamp = stamp;
    pg->pg_magic = ECI_CM_PAGE_MAGIC;
    pg->pg_lru_next = pg->pg_lru_prev = pg;
    pg->pg_cache = cm;
    pg->pg_all_next = cm->cm_all;
    cm->cm_all = pg;
    cm->cm_count++;
    return pg;
}

/* The first unpinned page from the least recently used one forward; with
 * clean_only, the first unpinned clean one. */
ecicmpage_t *eviction_pass(ecicm_t *cm, bool clean_only)
{
    if (cm->cm_mru == nullptr) return nullptr;
    ecicmpage_t *start = cm->cm_mru->pg_lru_next;
    ecicmpage_t *pg = start;
    do {
        if (pg->pg_pin == 0 && !(clean_only && (pg->pg_flags & ECI_CM_F_DIRTY))) return pg;
        pg = pg->pg_lru_next;
    } while (pg != start);
    return nullptr;
}

/* A page to reuse for another block, written back first when dirty. It
 * stays in the ring; the caller moves it to the front. */
ecicmpage_t *evict(ecicm_t *cm, const ecicmtrn_t *trn)
{
    ecicmpage_t *pg = nullptr;
    if (trn != nullptr && cm->cm_prot_wr) {
        // Passes without sleeping would all see the same pages: nothing can
        // unpin or write back while the caller serialises this cache.
        pg = eviction_pass(cm, true);
        if (pg == nullptr) {
            eci_error_set(nullptr, 0, ECI_CM_E_TRN_FULL, 0,
                          "Transaction limit over. (cache full of changed pages: %d of %d)",
                          nullptr, 0, cm->cm_dirty, cm->cm_max);
            return nullptr;
        }
    } else {
        // One pass is always made: with CACHE_RTC 0 or less a full cache
        // must still evict, only without waiting for a pin to go.
        for (int32_t pass = 0; pg == nullptr && (pass == 0 || pass < cm->cm_rtc); pass++) {
            pg = eviction_pass(cm, false);
            if (pg == nullptr && cm->cm_rtc > 0) sleep_ms(cm->cm_rts);
        }
        if (pg == nullptr) {
            eci_error_set(nullptr, 0, ECI_CM_E_FULL, 0, "[CM] cache full.(%d pages pinned)", nullptr,
                          0, cm->cm_count - cm->cm_rcount);
            return nullptr;
        }
        if ((pg->pg_flags & ECI_CM_F_DIRTY) && eci_cm_int_write_block(cm, pg, trn) != 0) return nullptr;
    }
    hash_remove(cm, pg);
    return pg;
}

}  // namespace

/* ---- Shared with the other cache modules ------------------------------ */

ecicmpage_t *eci_cm_int_check_page(void *data)
{
    if (data == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] page missing.", nullptr, 0);
        return nullptr;
    }
    ecicmpage_t *pg = eci_cm_page_of(data);
    if (pg->pg_magic != ECI_CM_PAGE_MAGIC) {
        eci_error_set(nullptr, 0, ECI_CM_E_MAGIC, 0, "[CM] bad page magic.(0x%x)", nullptr, 0,
                      (unsigned)pg->pg_magic);
        return nullptr;
    }
    if (pg->pg_cache == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_NOCACHE, 0, "[CM] page without cache.", nullptr, 0);
        return nullptr;
    }
    return pg;
}

ecibcnt_t *eci_cm_int_counters(ecicm_t *cm, const ecicmtrn_t *trn)
{
    if (trn == nullptr) return &cm->cm_bm->bm_cnt[cm->cm_area];
    ecibcnt_t *c = trn->ct_ops->counters(trn->ct_tm);
    if (c == nullptr)
        eci_error_set(nullptr, 0, ECI_CM_E_NOLEVEL, 0, "[CM] transaction without a level.", nullptr, 0);
    return c;
}

int eci_cm_int_lookup(ecicm_t *cm, uint32_t bno, int32_t group, const ecicmtrn_t *trn,
                      ecicmpage_t **out)
{
    ecicmpage_t *pg = hash_find(cm, bno);
    if (pg != nullptr) {
        ring_make_mru(cm, pg);
        *out = pg;
        return 1;
    }
    if (cm->cm_rel != nullptr) {
        pg = cm->cm_rel;
        cm->cm_rel = pg->pg_rel_next;
        pg->pg_rel_next = nullptr;
        cm->cm_rcount--;
    } else if (cm->cm_count < cm->cm_max) {
        pg = new_buffer(cm);
    } else {
        pg = evict(cm, trn);
    }
    if (pg == nullptr) return -1;
    pg->pg_bno = bno;
    pg->pg_group = group;
    pg->pg_ent = ecitrnent_t{0, 0};
    pg->pg_pin = 0;
    pg->pg_flags = ECI_CM_F_BLOCK;
    cm_restamp(pg);
    hash_insert(cm, pg);
    ring_make_mru(cm, pg);
    *out = pg;
    return 0;
}

void eci_cm_int_unlink(ecicm_t *cm, ecicmpage_t *pg)
{
    hash_remove(cm, pg);
    ring_remove(cm, pg);
    cm_set_clean(pg);
    cm->cm_pins -= pg->pg_pin;
    pg->pg_flags = 0;
    cm_touch(pg);
    pg->pg_pin = 0;
    pg->pg_bno = 0;
    pg->pg_group = 0;
    pg->pg_ent = ecitrnent_t{0, 0};
    pg->pg_rel_next = cm->cm_rel;
    cm->cm_rel = pg;
    cm->cm_rcount++;
}

/* ---- Life cycle ------------------------------------------------------- */

ecicm_t *eci_cm_create(ecibm_t *bm, int area, const eciwkspar_t *par)
{
    if (bm == nullptr || par == nullptr || (area != ECI_BM_AREA_DAT && area != ECI_BM_AREA_TRN) ||
        eci_bm_blksz(bm) <= 0) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] invalid argument.(area %d)", nullptr, 0, area);
        return nullptr;
    }
    int32_t max, hsize;
    if (eci_bm_dbtype(bm) == ECI_BM_DBTYPE_TEMP) {
        max = eci_g_envtbl[ECIENV_CACHE_SIZE_TMP].value.num;
        hsize = eci_g_envtbl[ECIENV_HASH_SIZE_TMP].value.num;
    } else if (area == ECI_BM_AREA_DAT) {
        max = par->wp_cache_max_dat;
        hsize = par->wp_hash_dat;
    } else {
        max = par->wp_cache_max_trn;
        hsize = par->wp_hash_trn;
    }
    // A cache without a single buffer could hand out no page at all.
    if (max < 1) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] cache size must be at least 1.(%d)", nullptr,
                      0, max);
        return nullptr;
    }
    ecicm_t *cm = (ecicm_t *)eci_g_memdrv.mem_malloc(sizeof(ecicm_t));
    if (cm == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                      (int)sizeof(ecicm_t));
        return nullptr;
    }
    memset(cm, 0, sizeof *cm);
    cm->cm_max = max;
    // The bucket is taken by masking, so any other size would leave
    // buckets unreachable or index past the array.
    cm->cm_hsize = floor_pow2(hsize);
    cm->cm_rtc = par->wp_cache_rtc;
    cm->cm_rts = par->wp_cache_rts;
    cm->cm_prot_wr = par->wp_prot_wr_ovfl != 0;
    cm->cm_area = area;
    cm->cm_bm = bm;
    cm->cm_blksz = eci_bm_blksz(bm);
    uint64_t hbytes = (uint64_t)cm->cm_hsize * sizeof(ecicmpage_t *);
    cm->cm_hash = (ecicmpage_t **)eci_g_memdrv.mem_malloc(hbytes);
    if (cm->cm_hash == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_MEMORY, 0, "Failed to allocate memory.(%lld)", nullptr, 0,
                      (long long)hbytes);
        eci_g_memdrv.mem_free(cm);
        return nullptr;
    }
    memset(cm->cm_hash, 0, hbytes);
    void *arena = eci_g_memdrv.mem_malloc(sizeof(ecicmarena));
    if (arena == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                      (int)sizeof(ecicmarena));
        eci_g_memdrv.mem_free(cm->cm_hash);
        eci_g_memdrv.mem_free(cm);
        return nullptr;
    }
    cm->cm_arena = new (arena) ecicmarena();
    return cm;
}

namespace {

/* cm stops using its arena, which goes when no cache uses it. */
void leave_arena(ecicm_t *cm)
{
    ecicmarena *a = cm->cm_arena;
    cm->cm_arena = nullptr;
    if (a == nullptr) return;
    {
        std::lock_guard<std::mutex> held(a->lock);
        if (--a->refs > 0) return;
        arena_free_chunks(a);
    }
    a->~ecicmarena();
    eci_g_memdrv.mem_free(a);
}

}  // namespace

void eci_cm_destroy(ecicm_t *cm)
{
    if (cm == nullptr) return;
    eci_cm_free_cache(cm);
    leave_arena(cm);
    eci_g_memdrv.mem_free(cm->cm_hash);
    eci_g_memdrv.mem_free(cm);
}

int eci_cm_share_buffers(ecicm_t *cm, ecicm_t *with)
{
    if (cm == nullptr || with == nullptr || cm == with || cm->cm_blksz != with->cm_blksz ||
        cm->cm_count != 0) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] buffers not shared.", nullptr, 0);
        return -1;
    }
    if (cm->cm_arena == with->cm_arena) return 0;
    eci_cm_free_cache(cm);
    leave_arena(cm);
    cm->cm_arena = with->cm_arena;
    std::lock_guard<std::mutex> held(cm->cm_arena->lock);
    cm->cm_arena->refs++;
    return 0;
}

namespace {
std::atomic<uint64_t> g_buffer_epoch{0};
}  // namespace

uint64_t eci_cm_buffer_epoch(void) { return g_buffer_epoch.load(std::memory_order_acquire); }

uint64_t eci_g_cm_content_gen = 0;

int eci_cm_free_cache(ecicm_t *cm)
{
    if (cm == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] cache missing.", nullptr, 0);
        return -1;
    }
    g_buffer_epoch.fetch_add(1, std::memory_order_acq_rel);
    __atomic_fetch_add(&eci_g_cm_content_gen, 1, __ATOMIC_RELEASE);
    /* Every hashed page is a buffer on cm_all, hashed by its pg_bno; with
     * fewer buffers than buckets (a transaction cache after a small commit
     * under a large TRAN_HASH) clearing their buckets is cheaper than
     * clearing them all. */
    const bool by_page = cm->cm_count < cm->cm_hsize;
    /* Buffers shared with another cache stay for it (and for this one's
     * next pages); a cache alone frees them with their chunks. */
    ecicmarena *a = cm->cm_arena;
    if (a != nullptr) a->lock.lock();
    const bool keep = a != nullptr && a->refs > 1;
    for (ecicmpage_t *pg = cm->cm_all, *next; pg != nullptr; pg = next) {
        next = pg->pg_all_next;
        if (by_page) *bucket_of(cm, pg->pg_bno) = nullptr;
        pg->pg_magic = 0;  // a stale pointer to it no longer passes the page check
        if (keep) arena_put(a, pg);
    }
    if (a != nullptr) {
        if (!keep) arena_free_chunks(a);
        a->lock.unlock();
    }
    if (!by_page) memset(cm->cm_hash, 0, (size_t)cm->cm_hsize * sizeof(ecicmpage_t *));
    cm->cm_all = cm->cm_rel = cm->cm_mru = nullptr;
    cm->cm_count = cm->cm_pins = cm->cm_rcount = cm->cm_dirty = 0;
    cm->cm_wcnt = 0;
    return 0;
}

/* ---- Hand-over ---------------------------------------------------------- */

int eci_cm_move(ecicm_t *dst, ecicm_t *src)
{
    if (dst == nullptr || src == nullptr || dst == src || dst->cm_blksz != src->cm_blksz) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] invalid copy.", nullptr, 0);
        return -1;
    }
    /* A pinned page is still in someone's hands and a dirty one holds a
     * change no journal has: such a cache is copied, as is one whose
     * buffers dst cannot take. */
    if (src->cm_arena != dst->cm_arena || src->cm_pins != 0 || src->cm_dirty != 0)
        return eci_cm_copy(dst, src);
    /* Buffer pointers remembered with src are no longer src's. */
    g_buffer_epoch.fetch_add(1, std::memory_order_acq_rel);
    __atomic_fetch_add(&eci_g_cm_content_gen, 1, __ATOMIC_RELEASE);

    /* In the copy's order (the most recent page first, then from the least
     * recent one on), each becoming dst's most recent page, into the
     * buffers the copy would use: dst's own for a block it holds, then its
     * free ones, and only where the copy would take a new buffer does the
     * page go over in its own (so dst grows no faster than by copies). A
     * page that goes over keeps pg_cache == dst, which sorts the buffers
     * below. */
    for (ecicmpage_t *pg = src->cm_mru; pg != nullptr;
         pg = src->cm_mru != nullptr ? src->cm_mru->pg_lru_next : nullptr) {
        ring_remove(src, pg);
        hash_remove(src, pg);
        ecicmpage_t *to = hash_find(dst, pg->pg_bno);
        if (to == nullptr && dst->cm_rel == nullptr && dst->cm_count < dst->cm_max) {
            pg->pg_cache = dst;
            pg->pg_ent = ecitrnent_t{0, 0};
            cm_touch(pg);
            hash_insert(dst, pg);
            ring_make_mru(dst, pg);
            dst->cm_count++;
            continue;
        }
        /* A block dst holds keeps its buffer, so a pin on it stays good;
         * with neither a free buffer nor room the page is left out. */
        if (to == nullptr && dst->cm_rel == nullptr) continue;
        if (to != nullptr)
            ring_make_mru(dst, to);
        else if (eci_cm_int_lookup(dst, pg->pg_bno, pg->pg_group, nullptr, &to) < 0)
            continue;
        memcpy(cm_data(to), cm_data(pg), (size_t)dst->cm_blksz);
        cm_touch(to);
        cm_set_clean(to);
    }

    ecicmarena *a = dst->cm_arena;
    std::lock_guard<std::mutex> held(a->lock);
    for (ecicmpage_t *pg = src->cm_all, *next; pg != nullptr; pg = next) {
        next = pg->pg_all_next;
        if (pg->pg_cache == dst) {
            pg->pg_all_next = dst->cm_all;
            dst->cm_all = pg;
        } else {
            arena_put(a, pg);
        }
    }
    src->cm_all = src->cm_rel = src->cm_mru = nullptr;
    src->cm_count = src->cm_rcount = 0;
    src->cm_wcnt = 0;  // emptied as by eci_cm_free_cache
    return 0;
}

/* ---- Discards and search ---------------------------------------------- */

namespace {

enum class Which { All, Group, Dirty };

int discard(ecicm_t *cm, Which which, int32_t group)
{
    if (cm == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] cache missing.", nullptr, 0);
        return -1;
    }
    for (ecicmpage_t *pg = cm->cm_all; pg != nullptr; pg = pg->pg_all_next) {
        if (!(pg->pg_flags & ECI_CM_F_BLOCK)) continue;
        bool drop = which == Which::All ||
                    (which == Which::Group && (group == 0 || pg->pg_group == group)) ||
                    (which == Which::Dirty && (pg->pg_flags & ECI_CM_F_DIRTY));
        if (drop) eci_cm_int_unlink(cm, pg);
    }
    cm_content_changed();
    return 0;
}

}  // namespace

int eci_cm_release_cache_all(ecicm_t *cm) { return discard(cm, Which::All, 0); }

int eci_cm_release_cache_group(ecicm_t *cm, int32_t group) { return discard(cm, Which::Group, group); }

int eci_cm_release_cache_dirty(ecicm_t *cm) { return discard(cm, Which::Dirty, 0); }

int eci_cm_cache_relase(ecicm_t *cm, uint32_t bno)
{
    if (cm == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] cache missing.", nullptr, 0);
        return -1;
    }
    ecicmpage_t *pg = hash_find(cm, bno);
    if (pg != nullptr) eci_cm_int_unlink(cm, pg);
    cm_content_changed();
    return 0;
}

void *eci_cm_search_cache(ecicm_t *cm, uint32_t bno)
{
    if (cm == nullptr) return nullptr;
    ecicmpage_t *pg = hash_find(cm, bno);
    return pg != nullptr ? cm_data(pg) : nullptr;
}
