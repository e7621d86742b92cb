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
 * Each thread keeps free blocks of buckets 0 to 9 (up to two pages' worth
 * per bucket, two blocks of bucket 9) and its share of the statistics, so
 * that allocating and releasing such a block takes no lock and touches no
 * shared cache line. The process-wide mutex is taken to move a page's worth
 * of blocks between a thread and a bucket's list, for the larger buckets,
 * and for the statistics. A thread marks each of its calls as running; one
 * that holds the mutex may claim other threads' caches (to sum their
 * counters or take their blocks) once none of them is inside a call: the
 * two sides are ordered by a process-wide memory barrier on the claiming
 * side (membarrier), so the calls themselves need no atomic instruction.
 * The threads' blocks never make a request fail: before a request is
 * refused for want of arena, every thread's blocks of its bucket go back to
 * the bucket's list.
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
#include "mem_int.h"

#include <linux/membarrier.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

constexpr int kBuckets = 30;
constexpr int kSmallBuckets = 9;  // buckets 0..8 are cut from pages
// Buckets a thread keeps blocks of: the small ones and bucket 9, which
// serves the many one-page buffers.
constexpr int kCachedBuckets = 10;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kHeader = 8;
constexpr unsigned char kInUse = 0xEF;
constexpr uint64_t kMaxNominal = 1ULL << 31;

struct FreeBlock {
    FreeBlock *next;
};
static_assert(sizeof(FreeBlock) == kHeader, "a free block's link fills the header");

/* The counted part of the statistics: kept per thread and summed when read. */
struct Counters {
    uint32_t alloc_cnt = 0;
    uint32_t free_cnt = 0;
    uint32_t realloc_cnt = 0;
    uint32_t total_size = 0;  // wraps, as the record's field does
    uint64_t max_request = 0;  // full width, for comparing
    int64_t handed_out[kBuckets] = {};  // allocations minus releases
};

/* A thread's free blocks of buckets 0 to 9 and its counters. Only the
 * thread touches them, except while a holder of the mutex has claimed the
 * cache and the thread is outside its calls. count is read without a claim
 * to judge whether claiming is worth it. */
struct ThreadCache {
    std::atomic<uint8_t> in_call{0};
    std::atomic<uint8_t> claimed{0};
    FreeBlock *head[kCachedBuckets] = {};
    std::atomic<int32_t> count[kCachedBuckets] = {};
    Counters c;
    ThreadCache *prev = nullptr;  // the list of caches, under the mutex
    ThreadCache *next = nullptr;
};

struct Arena {
    unsigned char *base = nullptr;
    uint64_t size = 0;
    uint64_t used = 0;  // hand-out position, bytes from base
    FreeBlock *free_list[kBuckets] = {};
    Counters shared;  // hand-outs of buckets 10 and up, counters of threads that ended
    ecimemstat_t stat = {};
    ThreadCache *caches = nullptr;  // every living thread that has used the arena
};

/* Guards the arena and the list of caches. It is never destroyed: a thread
 * may end, and hand back its cache, after mem_end. */
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
Arena g_arena;

/* True when the claiming side's process-wide barrier works; without it
 * both sides use a full fence. Set by mem_init before the first call. */
bool g_light_calls = false;

__thread ThreadCache *t_cache __attribute__((tls_model("initial-exec"))) = nullptr;
/* Set once the thread's cache was handed back at its end: what the thread
 * still frees afterwards (other key destructors) goes straight to the
 * lists, since a cache registered again would outlive the thread. */
__thread bool t_ended __attribute__((tls_model("initial-exec"))) = false;

/* Hands a thread's cache back when the thread ends. A key destructor runs
 * whatever the order of the thread's exit handlers: also when the first
 * call comes from another key's destructor (the thread library runs the
 * destructors again while any of them sets a key), which is after the C++
 * thread-local destructors have run. Made once per process. */
pthread_key_t g_retire_key;

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* The calling thread's side: the mark is stored, then claimed is read;
 * the claimer stores claimed, then reads the mark. With the barrier on the
 * claimer's side, a compiler fence is all this side needs for one of the
 * two to see the other. */
void call_barrier()
{
    if (g_light_calls)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void claim_barrier()
{
    if (!g_light_calls || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void enter_call(ThreadCache *tc)
{
    for (;;) {
        tc->in_call.store(1, std::memory_order_relaxed);
        call_barrier();
        if (tc->claimed.load(std::memory_order_acquire) == 0) return;
        tc->in_call.store(0, std::memory_order_release);
        while (tc->claimed.load(std::memory_order_acquire) != 0) cpu_relax();
    }
}

void leave_call(ThreadCache *tc) { tc->in_call.store(0, std::memory_order_release); }

/* Caller holds the mutex: claims every cache and waits until each thread is
 * outside its calls. */
void claim_all()
{
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next)
        tc->claimed.store(1, std::memory_order_relaxed);
    claim_barrier();
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next)
        while (tc->in_call.load(std::memory_order_acquire) != 0) cpu_relax();
}

void release_all()
{
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next)
        tc->claimed.store(0, std::memory_order_release);
}

/* The cache lives on the system heap, not in the thread's own storage: a
 * cache that is never retired (a first call from a thread's last round of
 * key destructors) stays valid memory on the list, and a new thread on the
 * same stack cannot link the same address a second time. */
ThreadCache *register_cache()
{
    if (t_ended) return nullptr;
    ThreadCache *tc = new (std::nothrow) ThreadCache;
    if (tc == nullptr) return nullptr;
    if (pthread_setspecific(g_retire_key, tc) != 0) {
        delete tc;
        return nullptr;
    }
    pthread_mutex_lock(&g_mutex);
    tc->prev = nullptr;
    tc->next = g_arena.caches;
    if (g_arena.caches != nullptr) g_arena.caches->prev = tc;
    g_arena.caches = tc;
    pthread_mutex_unlock(&g_mutex);
    t_cache = tc;
    return tc;
}

inline ThreadCache *my_cache()
{
    ThreadCache *tc = t_cache;
    return __builtin_expect(tc != nullptr, 1) ? tc : register_cache();
}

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

/* Blocks of a cached bucket a thread keeps at most, and how many move at
 * once between the thread and the bucket's list: two pages' worth and one
 * (two blocks and one for bucket 9). */
int32_t cache_cap(int bucket) { return (int32_t)(2 * kPage / nominal_size(bucket)); }
int32_t cache_batch(int bucket) { return (int32_t)(kPage / nominal_size(bucket)); }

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

void count_request(Counters *c, uint64_t n)
{
    if (n > c->max_request) c->max_request = n;
    c->total_size += (uint32_t)n;
}

void *hand_out(FreeBlock *fb, int bucket)
{
    unsigned char *h = reinterpret_cast<unsigned char *>(fb);
    memset(h, 0, kHeader);
    h[0] = kInUse;
    h[1] = (unsigned char)bucket;
    return h + kHeader;
}

/* Bucket of a block handed out by the arena, or -1 when it carries no mark.
 * A block from elsewhere (the system library's, released after the switch)
 * is not read at all: its header bytes may not be there. */
int marked_bucket(void *block)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(block);
    const uintptr_t base = reinterpret_cast<uintptr_t>(g_arena.base);
    if (at < base + kHeader || at - base > g_arena.size) return -1;
    unsigned char *h = static_cast<unsigned char *>(block) - kHeader;
    if (h[0] != kInUse || h[1] >= kBuckets) return -1;
    return h[1];
}

FreeBlock *header_of(void *block)
{
    return reinterpret_cast<FreeBlock *>(static_cast<unsigned char *>(block) - kHeader);
}

int32_t cached(const ThreadCache *tc, int b) { return tc->count[b].load(std::memory_order_relaxed); }

void set_cached(ThreadCache *tc, int b, int32_t n) { tc->count[b].store(n, std::memory_order_relaxed); }

/* Caller holds the mutex and the bucket's list is empty. Cuts a new piece
 * onto it in address order; false when the piece would reach the arena's
 * end. */
bool cut_piece(int b)
{
    uint64_t piece = piece_size(b);
    // A piece that would end exactly at the arena's end is refused too.
    if (g_arena.used + piece >= g_arena.size) return false;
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
    return true;
}

/* Caller holds the mutex and the cache is its own or claimed. Puts the
 * cache's first n blocks of the bucket (all when n is larger) on the front
 * of the bucket's list. */
void cache_to_list(ThreadCache *tc, int b, int32_t n)
{
    if (n > cached(tc, b)) n = cached(tc, b);
    if (n <= 0) return;
    FreeBlock *first = tc->head[b];
    FreeBlock *last = first;
    for (int32_t k = 1; k < n; ++k) last = last->next;
    tc->head[b] = last->next;
    set_cached(tc, b, cached(tc, b) - n);
    last->next = g_arena.free_list[b];
    g_arena.free_list[b] = first;
}

/* Caller holds the mutex. Other threads' blocks of bucket b go back to its
 * list: with all, every one; else half of what each keeps, and only when
 * that comes to half a page's worth (at least a block), since claiming
 * costs a barrier across the process. */
void collect_bucket(const ThreadCache *self, int b, bool all)
{
    int64_t whole = 0, half = 0;
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next) {
        if (tc == self) continue;
        whole += cached(tc, b);
        half += cached(tc, b) / 2;
    }
    const int32_t worth = cache_batch(b) / 2 > 1 ? cache_batch(b) / 2 : 1;
    if (all ? whole == 0 : half < worth) return;
    claim_all();
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next)
        if (tc != self) cache_to_list(tc, b, all ? cached(tc, b) : cached(tc, b) / 2);
    release_all();
}

/* Caller holds the mutex: a block of bucket b off its list, cutting a new
 * piece when the list is empty, or null when the arena is used up. */
FreeBlock *take_from_list(const ThreadCache *self, int b)
{
    if (g_arena.free_list[b] == nullptr && b < kCachedBuckets) collect_bucket(self, b, false);
    if (g_arena.free_list[b] == nullptr && !cut_piece(b)) {
        if (b < kCachedBuckets) collect_bucket(self, b, true);
        if (g_arena.free_list[b] == nullptr) return nullptr;
    }
    FreeBlock *fb = g_arena.free_list[b];
    g_arena.free_list[b] = fb->next;
    return fb;
}

/* Caller holds the cache (inside its call): a block from it, or null. */
void *pop_cached(ThreadCache *tc, int b)
{
    FreeBlock *fb = tc->head[b];
    if (fb == nullptr) return nullptr;
    tc->head[b] = fb->next;
    set_cached(tc, b, cached(tc, b) - 1);
    tc->c.handed_out[b]++;
    return hand_out(fb, b);
}

/* A block of a cached bucket when the thread's cache has none: one off
 * the bucket's list, and the blocks after it follow into the cache in list
 * order. The call is counted already and the thread is outside it (a
 * claimer holding the mutex must not wait for this thread while it waits
 * for the mutex); the mutex keeps claimers away meanwhile. */
void *take_listed(ThreadCache *tc, int b)
{
    pthread_mutex_lock(&g_mutex);
    FreeBlock *fb = take_from_list(tc, b);
    if (fb == nullptr) {
        pthread_mutex_unlock(&g_mutex);
        return nullptr;
    }
    int32_t n = 0;
    FreeBlock *last = nullptr;
    for (FreeBlock *p = g_arena.free_list[b]; p != nullptr && n < cache_batch(b) - 1; p = p->next) {
        last = p;
        ++n;
    }
    if (n > 0) {
        FreeBlock *first = g_arena.free_list[b];
        g_arena.free_list[b] = last->next;
        last->next = tc->head[b];
        tc->head[b] = first;
        set_cached(tc, b, cached(tc, b) + n);
    }
    tc->c.handed_out[b]++;
    pthread_mutex_unlock(&g_mutex);
    return hand_out(fb, b);
}

/* Caller holds the cache (inside its call): puts a block on it; true
 * when the cache now keeps more than it should. */
bool push_cached(ThreadCache *tc, void *block, int b)
{
    FreeBlock *fb = header_of(block);
    fb->next = tc->head[b];
    tc->head[b] = fb;
    tc->c.handed_out[b]--;
    const int32_t n = cached(tc, b) + 1;
    set_cached(tc, b, n);
    return n > cache_cap(b);
}

/* Outside the call: a page's worth of the cache's blocks go to the list. */
void trim_cache(ThreadCache *tc, int b)
{
    pthread_mutex_lock(&g_mutex);
    cache_to_list(tc, b, cache_batch(b));
    pthread_mutex_unlock(&g_mutex);
}

/* A block straight off (or onto) the bucket's list: the larger buckets
 * live there only, as do the blocks of a thread that is ending; their
 * hand-outs are counted with the arena's own counters. */
void *list_take(int b)
{
    pthread_mutex_lock(&g_mutex);
    FreeBlock *fb = take_from_list(nullptr, b);
    if (fb != nullptr) g_arena.shared.handed_out[b]++;
    pthread_mutex_unlock(&g_mutex);
    return fb != nullptr ? hand_out(fb, b) : nullptr;
}

void list_put(void *block, int b)
{
    FreeBlock *fb = header_of(block);
    pthread_mutex_lock(&g_mutex);
    fb->next = g_arena.free_list[b];
    g_arena.free_list[b] = fb;
    g_arena.shared.handed_out[b]--;
    pthread_mutex_unlock(&g_mutex);
}

/* A block of bucket b for a call counted already, the thread outside it
 * (no cache: a thread that is ending). */
void *take(ThreadCache *tc, int b)
{
    if (tc == nullptr || b >= kCachedBuckets) return list_take(b);
    enter_call(tc);
    void *p = pop_cached(tc, b);
    leave_call(tc);
    return p != nullptr ? p : take_listed(tc, b);
}

void give_back(ThreadCache *tc, void *block, int b)
{
    if (tc == nullptr || b >= kCachedBuckets) return list_put(block, b);
    enter_call(tc);
    const bool full = push_cached(tc, block, b);
    leave_call(tc);
    if (full) trim_cache(tc, b);
}

/* Counts a call: in the thread's counters, or with the arena's own for a
 * thread without a cache (ending). */
void count_call(ThreadCache *tc, uint32_t Counters::*call, uint64_t size, bool request)
{
    if (tc == nullptr) {
        pthread_mutex_lock(&g_mutex);
        g_arena.shared.*call += 1;
        if (request) count_request(&g_arena.shared, size);
        pthread_mutex_unlock(&g_mutex);
        return;
    }
    enter_call(tc);
    tc->c.*call += 1;
    if (request) count_request(&tc->c, size);
    leave_call(tc);
}

/* Allocation and release count the call and, for a cached bucket, serve
 * it from the cache within one call. */
void *lim_malloc(uint64_t size)
{
    const int b = choose_bucket(size);
    ThreadCache *tc = my_cache();
    if (tc == nullptr) {
        count_call(nullptr, &Counters::alloc_cnt, size, true);
        return b < 0 ? nullptr : take(nullptr, b);
    }
    enter_call(tc);
    tc->c.alloc_cnt++;
    count_request(&tc->c, size);
    void *p = b >= 0 && b < kCachedBuckets ? pop_cached(tc, b) : nullptr;
    leave_call(tc);
    if (p != nullptr || b < 0) return p;
    return b < kCachedBuckets ? take_listed(tc, b) : list_take(b);
}

void lim_free(void *block)
{
    const int b = block != nullptr ? marked_bucket(block) : -1;
    ThreadCache *tc = my_cache();
    if (tc == nullptr) {
        count_call(nullptr, &Counters::free_cnt, 0, false);
        if (b >= 0) give_back(nullptr, block, b);
        return;
    }
    enter_call(tc);
    tc->c.free_cnt++;
    const bool full = b >= 0 && b < kCachedBuckets && push_cached(tc, block, b);
    leave_call(tc);
    if (full) trim_cache(tc, b);
    else if (b >= kCachedBuckets) list_put(block, b);
}

void *lim_realloc(void *block, uint64_t size)
{
    ThreadCache *tc = my_cache();
    count_call(tc, &Counters::realloc_cnt, size, true);
    const int nb = choose_bucket(size);
    if (block == nullptr) return nb < 0 ? nullptr : take(tc, nb);
    const int b = marked_bucket(block);
    // Not an arena block in use: its size is unknown, so nothing can be
    // copied; failing keeps the caller's data where it is.
    if (b < 0) return nullptr;
    if (size <= usable_size(b) && size > (b == 0 ? 0 : usable_size(b - 1))) return block;
    void *result = nb < 0 ? nullptr : take(tc, nb);
    if (result != nullptr) {
        uint64_t old_usable = usable_size(b);
        memcpy(result, block, size < old_usable ? size : old_usable);
        give_back(tc, block, b);
    }
    return result;
}

void add_counters(Counters *sum, const Counters &c)
{
    sum->alloc_cnt += c.alloc_cnt;
    sum->free_cnt += c.free_cnt;
    sum->realloc_cnt += c.realloc_cnt;
    sum->total_size += c.total_size;
    if (c.max_request > sum->max_request) sum->max_request = c.max_request;
    for (int b = 0; b < kBuckets; ++b) sum->handed_out[b] += c.handed_out[b];
}

void lim_stat(ecimemstat_t *out)
{
    pthread_mutex_lock(&g_mutex);
    Counters sum = g_arena.shared;
    int64_t kept[kCachedBuckets] = {};
    claim_all();
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next) {
        add_counters(&sum, tc->c);
        for (int b = 0; b < kCachedBuckets; ++b) kept[b] += cached(tc, b);
    }
    release_all();
    int64_t in_use = 0, free_bytes = 0;
    for (int b = 0; b < kBuckets; ++b) {
        int64_t n = b < kCachedBuckets ? kept[b] : 0;
        for (FreeBlock *fb = g_arena.free_list[b]; fb != nullptr; fb = fb->next) ++n;
        in_use += sum.handed_out[b] * (int64_t)nominal_size(b);
        free_bytes += n * (int64_t)nominal_size(b);
    }
    ecimemstat_t &st = g_arena.stat;
    st.alloc_cnt = (int32_t)sum.alloc_cnt;
    st.free_cnt = (int32_t)sum.free_cnt;
    st.realloc_cnt = (int32_t)sum.realloc_cnt;
    st.max_size = (int32_t)sum.max_request;
    st.total_size = (int32_t)sum.total_size;
    st.use_size = (int32_t)in_use;
    st.free_size = (int32_t)free_bytes;
    if (out != nullptr) *out = st;
    pthread_mutex_unlock(&g_mutex);
}

/* Caller holds the mutex: empties every cache and its counters (the arena
 * they point into is going, or new). */
void clear_caches()
{
    claim_all();
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next) {
        memset(tc->head, 0, sizeof tc->head);
        for (int b = 0; b < kCachedBuckets; ++b) set_cached(tc, b, 0);
        tc->c = Counters{};
    }
    release_all();
}

/* The key's destructor at the end of a thread: its blocks and counters go
 * to the arena's. The thread is outside every call and the mutex keeps
 * claimers away. */
void retire_cache(void *value)
{
    ThreadCache *tc = static_cast<ThreadCache *>(value);
    if (tc == nullptr) return;
    pthread_mutex_lock(&g_mutex);
    if (g_arena.base != nullptr) {
        for (int b = 0; b < kCachedBuckets; ++b) cache_to_list(tc, b, cached(tc, b));
        add_counters(&g_arena.shared, tc->c);
    }
    if (tc->prev != nullptr)
        tc->prev->next = tc->next;
    else
        g_arena.caches = tc->next;
    if (tc->next != nullptr) tc->next->prev = tc->prev;
    pthread_mutex_unlock(&g_mutex);
    delete tc;
    t_cache = nullptr;
    t_ended = true;
}

/* A fork copies the arena as it is at that moment: it waits until no
 * thread is inside a call and nobody holds the mutex, or the child could
 * inherit a half-moved list or a mutex nobody will release. */
void fork_prepare()
{
    pthread_mutex_lock(&g_mutex);
    claim_all();
}

void fork_done()
{
    release_all();
    pthread_mutex_unlock(&g_mutex);
}

/* In the child only the forking thread lives, outside every call. Another
 * thread may have been caught between marking a call and seeing the claim
 * (it then backs off without touching its cache): its mark would hold the
 * child's first claimer for ever. */
void fork_child()
{
    for (ThreadCache *tc = g_arena.caches; tc != nullptr; tc = tc->next)
        tc->in_call.store(0, std::memory_order_relaxed);
    fork_done();
}

void sys_stat(ecimemstat_t *out)
{
    if (out != nullptr) memset(out, 0, sizeof(*out));
}

void *sys_malloc(uint64_t size) { return malloc(size); }
void sys_free(void *block) { free(block); }
void *sys_realloc(void *block, uint64_t size) { return realloc(block, size); }

/* Once per process: the fork handlers, and whether the claiming side's
 * barrier is available. */
bool prepare_process()
{
    static const bool ok = [] {
        if (pthread_key_create(&g_retire_key, retire_cache) != 0) return false;
        if (pthread_atfork(fork_prepare, fork_done, fork_child) != 0) return false;
        g_light_calls =
            syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        return true;
    }();
    return ok;
}

int mem_init(int limit_mb)
{
    if (limit_mb <= 0) return 0;
    if (g_arena.base != nullptr) return 0;  // already limited; a second arena would orphan the first
    // The arena size is a signed 32-bit byte count.
    if (limit_mb >= 2048) return -1;
    if (!prepare_process()) return -1;
    uint64_t size = (uint64_t)limit_mb * 1048576ULL;
    unsigned char *base = static_cast<unsigned char *>(malloc(size));
    if (base == nullptr) return -1;
    pthread_mutex_lock(&g_mutex);
    clear_caches();
    g_arena.stat = ecimemstat_t{};
    g_arena.shared = Counters{};
    g_arena.stat.mode = 1;
    g_arena.base = base;
    g_arena.size = size;
    g_arena.used = 0;
    g_arena.stat.arena_size = (int32_t)size;
    for (int b = 0; b < kBuckets; ++b) g_arena.free_list[b] = nullptr;
    pthread_mutex_unlock(&g_mutex);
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
    pthread_mutex_lock(&g_mutex);
    clear_caches();
    free(g_arena.base);
    g_arena.base = nullptr;
    g_arena.size = 0;
    g_arena.used = 0;
    for (int b = 0; b < kBuckets; ++b) g_arena.free_list[b] = nullptr;
    g_arena.shared = Counters{};
    g_arena.stat = ecimemstat_t{};
    pthread_mutex_unlock(&g_mutex);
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

void eci_mem_keep_freed(void)
{
    // Left to adjust themselves, glibc's thresholds stay near the largest
    // block freed so far, so a read that takes and frees a few MiB (the
    // blocks and column records of a cursor over thousands of columns) has
    // them handed back to the kernel at every close and faulted in again,
    // page by page, at the next open: on a virtual machine that costs more
    // than the read itself.
    constexpr int kHeapMax = 16 * 1048576;
    constexpr int kKeepFree = 32 * 1048576;
    static const bool once = [] {
        mallopt(M_MMAP_THRESHOLD, kHeapMax);
        mallopt(M_TRIM_THRESHOLD, kKeepFree);
        return true;
    }();
    (void)once;
}

void *eci_mem_zalloc(uint64_t n)
{
    if (eci_g_memdrv.mem_malloc == sys_malloc) return calloc(1, n);
    void *p = eci_g_memdrv.mem_malloc(n);
    if (p != nullptr) memset(p, 0, n);
    return p;
}

void *eci_mem_zalloc_pages(uint64_t n, int32_t *mapped)
{
    *mapped = 0;
    if (eci_g_memdrv.mem_malloc != sys_malloc || n < ECI_MEM_PAGES_MIN) return eci_mem_zalloc(n);
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    *mapped = 1;
    return p;
}

void eci_mem_free_pages(void *block, uint64_t n, int32_t mapped)
{
    if (block == nullptr) return;
    if (mapped != 0) munmap(block, n);
    else eci_g_memdrv.mem_free(block);
}
