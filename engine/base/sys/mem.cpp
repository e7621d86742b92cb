/*
 * mem.cpp - the memory driver: system library by default, or a size-limited
 * arena allocator that lets the engine never use more than a fixed number of
 * megabytes.
 *
 * The arena is one block taken from the system library at mem_init and cut
 * front to back; nothing of it goes back to the system library before
 * mem_end. Requests are served from 30 power-of-two buckets, each with its
 * own free list, so allocation and release are constant-time list
 * operations. A freed block only ever serves its own bucket again.
 *
 * Bucket i has the nominal block size 8 << i:
 *
 *   bucket   nominal      block in arena        usable bytes
 *   0..8     8..2048      nominal, cut from     nominal - 8
 *                         4096-byte pages
 *   9..29    4096..4 GiB  nominal + 4096,       nominal + 4088
 *                         one at a time
 *
 * Block layout:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       1     in-use mark 0xEF (handed out)           \  while in use
 *   1       1     bucket number                           /
 *   0       8     address of the next free block, 0 last  -- while free
 *   8       ...   caller's bytes (the returned address)
 */
#include "eci_mem.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kBuckets = 30;
constexpr int kSmallBuckets = 9;  // buckets 0..8 are cut from pages
constexpr uint64_t kPage = 4096;
constexpr uint64_t kHeader = 8;
constexpr unsigned char kInUse = 0xEF;
constexpr uint64_t kMaxNominal = 1ULL << 31;

struct FreeBlock {
    FreeBlock *next;
};
static_assert(sizeof(FreeBlock) == kHeader, "a free block's link fills the header");

struct Arena {
    unsigned char *base = nullptr;
    uint64_t size = 0;
    uint64_t used = 0;  // hand-out position, bytes from base
    uint64_t max_request = 0;  // full-width twin of stat.max_size, for comparing
    FreeBlock *free_list[kBuckets] = {};
    int32_t handed_out[kBuckets] = {};
    ecimemstat_t stat = {};
    pthread_mutex_t mutex;  // guards everything above while the arena is active
};

Arena g_arena;

uint64_t nominal_size(int bucket) { return 8ULL << bucket; }

uint64_t usable_size(int bucket)
{
    return bucket < kSmallBuckets ? nominal_size(bucket) - kHeader
                                  : nominal_size(bucket) + kPage - kHeader;
}

uint64_t piece_size(int bucket)
{
    return bucket < kSmallBuckets ? kPage : nominal_size(bucket) + kPage;
}

/* Bits needed to write v (0 for 0). */
int bit_width(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

/* The bucket serving n bytes, or -1 when no bucket is large enough: the
 * smallest bucket whose usable size holds n, found from n's bit width
 * instead of by trying the buckets in turn. */
int choose_bucket(uint64_t n)
{
    if (n == 0) return 0;
    if (n <= 2040) {
        // usable 8 << i - 8 >= n  <=>  8 << i >= n + 8; at least bucket 1.
        const int i = bit_width(n + 7) - 3;
        return i < 1 ? 1 : i;
    }
    if (n <= 8184) return 9;
    // usable 8 << i + 4088 >= n  <=>  8 << i >= n - 4088; at least bucket 10.
    int i = bit_width(n - 4088 - 1) - 3;
    if (i < 10) i = 10;
    if (i >= kBuckets || nominal_size(i) > kMaxNominal) return -1;
    return i;
}

void count_request(uint64_t n)
{
    if (n > g_arena.max_request) {
        g_arena.max_request = n;
        g_arena.stat.max_size = (int32_t)n;
    }
    g_arena.stat.total_size = (int32_t)((uint32_t)g_arena.stat.total_size + (uint32_t)n);
}

/* Caller holds the mutex. */
void *take_block(uint64_t n)
{
    int b = choose_bucket(n);
    if (b < 0) return nullptr;
    if (g_arena.free_list[b] == nullptr) {
        uint64_t piece = piece_size(b);
        // A piece that would end exactly at the arena's end is refused too.
        if (g_arena.used + piece >= g_arena.size) return nullptr;
        unsigned char *p = g_arena.base + g_arena.used;
        g_arena.used += piece;
        g_arena.stat.taken_size = (int32_t)g_arena.used;
        uint64_t bsize = b < kSmallBuckets ? nominal_size(b) : piece;
        uint64_t count = piece / bsize;
        for (uint64_t k = 0; k < count; ++k) {
            FreeBlock *fb = reinterpret_cast<FreeBlock *>(p + k * bsize);
            fb->next = k + 1 < count ? reinterpret_cast<FreeBlock *>(p + (k + 1) * bsize) : nullptr;
        }
        g_arena.free_list[b] = reinterpret_cast<FreeBlock *>(p);
    }
    FreeBlock *fb = g_arena.free_list[b];
    g_arena.free_list[b] = fb->next;
    unsigned char *h = reinterpret_cast<unsigned char *>(fb);
    memset(h, 0, kHeader);
    h[0] = kInUse;
    h[1] = (unsigned char)b;
    g_arena.handed_out[b]++;
    return h + kHeader;
}

/* Bucket of a block handed out by the arena, or -1 when it carries no mark. */
int marked_bucket(void *block)
{
    unsigned char *h = static_cast<unsigned char *>(block) - kHeader;
    if (h[0] != kInUse || h[1] >= kBuckets) return -1;
    return h[1];
}

/* Caller holds the mutex. */
void give_back(void *block)
{
    int b = marked_bucket(block);
    if (b < 0) return;
    FreeBlock *fb = reinterpret_cast<FreeBlock *>(static_cast<unsigned char *>(block) - kHeader);
    fb->next = g_arena.free_list[b];
    g_arena.free_list[b] = fb;
    g_arena.handed_out[b]--;
}

void *lim_malloc(uint64_t size)
{
    pthread_mutex_lock(&g_arena.mutex);
    g_arena.stat.alloc_cnt++;
    count_request(size);
    void *p = take_block(size);
    pthread_mutex_unlock(&g_arena.mutex);
    return p;
}

void lim_free(void *block)
{
    pthread_mutex_lock(&g_arena.mutex);
    g_arena.stat.free_cnt++;
    if (block != nullptr) give_back(block);
    pthread_mutex_unlock(&g_arena.mutex);
}

void *lim_realloc(void *block, uint64_t size)
{
    pthread_mutex_lock(&g_arena.mutex);
    g_arena.stat.realloc_cnt++;
    count_request(size);
    void *result;
    int b = block != nullptr ? marked_bucket(block) : -1;
    if (block == nullptr) {
        result = take_block(size);
    } else if (b < 0) {
        // Not an arena block in use: its size is unknown, so nothing can be
        // copied; failing keeps the caller's data where it is.
        result = nullptr;
    } else if (size <= usable_size(b) && size > (b == 0 ? 0 : usable_size(b - 1))) {
        result = block;
    } else {
        result = take_block(size);
        if (result != nullptr) {
            uint64_t old_usable = usable_size(b);
            memcpy(result, block, size < old_usable ? size : old_usable);
            give_back(block);
        }
    }
    pthread_mutex_unlock(&g_arena.mutex);
    return result;
}

void lim_stat(ecimemstat_t *out)
{
    pthread_mutex_lock(&g_arena.mutex);
    int64_t in_use = 0, on_lists = 0;
    for (int b = 0; b < kBuckets; ++b) {
        int64_t n = 0;
        for (FreeBlock *fb = g_arena.free_list[b]; fb != nullptr; fb = fb->next) ++n;
        in_use += (int64_t)g_arena.handed_out[b] * (int64_t)nominal_size(b);
        on_lists += n * (int64_t)nominal_size(b);
    }
    g_arena.stat.use_size = (int32_t)in_use;
    g_arena.stat.free_size = (int32_t)on_lists;
    if (out != nullptr) *out = g_arena.stat;
    pthread_mutex_unlock(&g_arena.mutex);
}

void sys_stat(ecimemstat_t *out)
{
    if (out != nullptr) memset(out, 0, sizeof(*out));
}

void *sys_malloc(uint64_t size) { return malloc(size); }
void sys_free(void *block) { free(block); }
void *sys_realloc(void *block, uint64_t size) { return realloc(block, size); }

int mem_init(int limit_mb)
{
    if (limit_mb <= 0) return 0;
    if (g_arena.base != nullptr) return 0;  // already limited; a second arena would orphan the first
    // The arena size is a signed 32-bit byte count.
    if (limit_mb >= 2048) return -1;
    uint64_t size = (uint64_t)limit_mb * 1048576ULL;
    unsigned char *base = static_cast<unsigned char *>(malloc(size));
    if (base == nullptr) return -1;
    if (pthread_mutex_init(&g_arena.mutex, nullptr) != 0) {
        free(base);
        return -1;
    }
    g_arena.stat = ecimemstat_t{};
    g_arena.max_request = 0;
    g_arena.stat.mode = 1;
    g_arena.base = base;
    g_arena.size = size;
    g_arena.used = 0;
    g_arena.stat.arena_size = (int32_t)size;
    for (int b = 0; b < kBuckets; ++b) {
        g_arena.free_list[b] = nullptr;
        g_arena.handed_out[b] = 0;
    }
    eci_g_memdrv.mem_malloc = lim_malloc;
    eci_g_memdrv.mem_free = lim_free;
    eci_g_memdrv.mem_realloc = lim_realloc;
    eci_g_memdrv.mem_stat = lim_stat;
    return 0;
}

void mem_end()
{
    if (g_arena.base == nullptr) return;
    eci_g_memdrv.mem_malloc = sys_malloc;
    eci_g_memdrv.mem_free = sys_free;
    eci_g_memdrv.mem_realloc = sys_realloc;
    eci_g_memdrv.mem_stat = sys_stat;
    free(g_arena.base);
    g_arena.base = nullptr;
    g_arena.size = 0;
    g_arena.used = 0;
    for (int b = 0; b < kBuckets; ++b) {
        g_arena.free_list[b] = nullptr;
        g_arena.handed_out[b] = 0;
    }
    g_arena.stat = ecimemstat_t{};
    g_arena.max_request = 0;
    pthread_mutex_destroy(&g_arena.mutex);
}

}  // namespace

extern "C" {

ecimemdrv_t eci_g_memdrv = {
    mem_init,     // mem_init
    mem_end,      // mem_end
    sys_malloc,   // mem_malloc
    sys_free,     // mem_free
    sys_realloc,  // mem_realloc
    sys_stat,     // mem_stat
};

}  // extern "C"
