// Memory driver: the size-limited arena allocator behind eci_g_memdrv.
#include <gtest/gtest.h>
#include <malloc.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <functional>
#include <vector>

#include "eci_mem.h"

namespace {

ecimemstat_t Stat()
{
    ecimemstat_t st;
    memset(&st, 0x5A, sizeof st);
    eci_g_memdrv.mem_stat(&st);
    return st;
}

bool AllZero(const ecimemstat_t &st)
{
    static const ecimemstat_t zero = {};
    return memcmp(&st, &zero, sizeof st) == 0;
}

// Every test runs on a fresh 1 MB arena and gives the system library back
// before the next test, so the rest of the test binary is unaffected.
// Blocks must be freed before TearDown: arena blocks cannot outlive it.
class ArenaTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, eci_g_memdrv.mem_init(1)); }
    void TearDown() override { eci_g_memdrv.mem_end(); }
    static void *Alloc(uint64_t n) { return eci_g_memdrv.mem_malloc(n); }
    static void Free(void *p) { eci_g_memdrv.mem_free(p); }
};

TEST(MemDriverTest, SystemLibraryInForceWithoutPositiveLimit)
{
    for (int limit : {0, -1, -100}) {
        EXPECT_EQ(0, eci_g_memdrv.mem_init(limit));
        EXPECT_TRUE(AllZero(Stat())) << "limit " << limit;
        void *p = eci_g_memdrv.mem_malloc(100);
        ASSERT_NE(nullptr, p);
        p = eci_g_memdrv.mem_realloc(p, 100000);
        ASSERT_NE(nullptr, p);
        eci_g_memdrv.mem_free(p);
        EXPECT_TRUE(AllZero(Stat())) << "limit " << limit;
    }
    eci_g_memdrv.mem_free(nullptr);
}

TEST(MemDriverTest, SystemLibraryKeepsFreedBlocksOfAFewMiBWhenAsked)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers put their own allocator in the system library's place:
    // mallinfo2() then reports zeros and says nothing about this setting.
    GTEST_SKIP() << "measures the system allocator, which the sanitizer replaces";
#endif
    // A block of a few MiB comes from the heap and stays there once freed,
    // so that the next one of its size finds its pages mapped.
    constexpr size_t kSize = 8u << 20;
    eci_mem_keep_freed();
    const struct mallinfo2 before = mallinfo2();
    void *p = eci_g_memdrv.mem_malloc(kSize);
    ASSERT_NE(nullptr, p);
    memset(p, 1, kSize);
    EXPECT_EQ(before.hblkhd, mallinfo2().hblkhd) << "mapped on its own";
    eci_g_memdrv.mem_free(p);
    EXPECT_GE(mallinfo2().fordblks, kSize) << "handed back to the kernel";
}

TEST(MemDriverTest, LimitBeyondSigned32BitArenaRefused)
{
    EXPECT_EQ(-1, eci_g_memdrv.mem_init(2048));
    EXPECT_EQ(0, Stat().mode);
}

TEST(MemDriverTest, EndSwitchesBackToSystemLibrary)
{
    ASSERT_EQ(0, eci_g_memdrv.mem_init(1));
    EXPECT_EQ(1, Stat().mode);
    eci_g_memdrv.mem_end();
    EXPECT_TRUE(AllZero(Stat()));
    // Larger than the old arena: only the system library can serve it.
    void *p = eci_g_memdrv.mem_malloc(4u << 20);
    ASSERT_NE(nullptr, p);
    eci_g_memdrv.mem_free(p);
    eci_g_memdrv.mem_end();  // a second end changes nothing
    EXPECT_TRUE(AllZero(Stat()));
}

TEST_F(ArenaTest, BucketChoiceByRequestSize)
{
    struct Case {
        uint64_t n;
        int bucket;
        int32_t nominal;
        int32_t taken;  // arena bytes cut: 0 when the bucket's list has a block
    } cases[] = {
        {0, 0, 8, 4096},      {1, 1, 16, 4096},      {8, 1, 16, 0},
        {9, 2, 32, 4096},     {24, 2, 32, 0},        {25, 3, 64, 4096},
        {120, 4, 128, 4096},  {121, 5, 256, 4096},   {2040, 8, 2048, 4096},
        {2041, 9, 4096, 8192}, {8184, 9, 4096, 0},   {8185, 10, 8192, 12288},
        {12280, 10, 8192, 0}, {12281, 11, 16384, 20480},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        ecimemstat_t before = Stat();
        unsigned char *p = static_cast<unsigned char *>(Alloc(c.n));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0xEF, p[-8]);
        EXPECT_EQ(c.bucket, p[-7]);
        memset(p, 0xA5, c.n);
        ecimemstat_t after = Stat();
        EXPECT_EQ(c.nominal, after.use_size - before.use_size);
        EXPECT_EQ(c.taken, after.taken_size - before.taken_size);
        Free(p);
        EXPECT_EQ(before.use_size, Stat().use_size);
    }
}

TEST_F(ArenaTest, SmallBucketsShareOnePage)
{
    // 24 bytes: bucket 2, 128 blocks of 32 bytes per 4096-byte page.
    void *blocks[129];
    for (int i = 0; i < 128; ++i) ASSERT_NE(nullptr, blocks[i] = Alloc(24));
    EXPECT_EQ(4096, Stat().taken_size);
    for (int i = 1; i < 128; ++i)
        EXPECT_EQ(32, static_cast<char *>(blocks[i]) - static_cast<char *>(blocks[i - 1]));
    ASSERT_NE(nullptr, blocks[128] = Alloc(24));
    EXPECT_EQ(8192, Stat().taken_size);
    for (void *p : blocks) Free(p);
    EXPECT_EQ(0, Stat().use_size);
    EXPECT_EQ(2 * 4096, Stat().free_size);
}

TEST_F(ArenaTest, StatisticsAfterOneAllocation)
{
    void *p = Alloc(100);
    ASSERT_NE(nullptr, p);
    ecimemstat_t st = Stat();
    EXPECT_EQ(1, st.mode);
    EXPECT_EQ(1, st.alloc_cnt);
    EXPECT_EQ(0, st.free_cnt);
    EXPECT_EQ(0, st.realloc_cnt);
    EXPECT_EQ(100, st.max_size);
    EXPECT_EQ(100, st.total_size);
    EXPECT_EQ(128, st.use_size);
    EXPECT_EQ(3968, st.free_size);
    EXPECT_EQ(4096, st.taken_size);
    EXPECT_EQ(1048576, st.arena_size);
    Free(p);
    st = Stat();
    EXPECT_EQ(1, st.free_cnt);
    EXPECT_EQ(0, st.use_size);
    EXPECT_EQ(4096, st.free_size);
}

TEST_F(ArenaTest, LimitHoldsAndEndOfArenaIsNeverReached)
{
    // Each request takes 8192 arena bytes; 128 of them would end exactly at
    // the arena's end, which is refused.
    void *blocks[128];
    for (int i = 0; i < 127; ++i) ASSERT_NE(nullptr, blocks[i] = Alloc(2041)) << i;
    blocks[127] = Alloc(2041);
    EXPECT_EQ(nullptr, blocks[127]);
    ecimemstat_t st = Stat();
    EXPECT_EQ(127 * 8192, st.taken_size);
    EXPECT_EQ(128, st.alloc_cnt);  // the failed call counts too
    EXPECT_EQ(128 * 2041, st.total_size);

    // One small page still fits in what is left; the next would end at the
    // arena's end.
    void *small = Alloc(16);
    ASSERT_NE(nullptr, small);
    EXPECT_EQ(nullptr, Alloc(3000));
    EXPECT_EQ(nullptr, Alloc(100));
    EXPECT_EQ(1044480, Stat().taken_size);

    // Free blocks of another bucket do not serve the request.
    Free(blocks[0]);
    EXPECT_EQ(nullptr, Alloc(9000));
    void *again = Alloc(4000);
    EXPECT_EQ(blocks[0], again);

    Free(again);
    Free(small);
    for (int i = 1; i < 127; ++i) Free(blocks[i]);
    EXPECT_EQ(0, Stat().use_size);
}

TEST_F(ArenaTest, RequestsBeyondTheLargestBucketFail)
{
    EXPECT_EQ(nullptr, Alloc(2u << 20));           // larger than the arena
    EXPECT_EQ(nullptr, Alloc((1ULL << 31) + 4089));  // nominal size past 2^31
    EXPECT_EQ(nullptr, Alloc(~0ULL));
    EXPECT_EQ(0, Stat().taken_size);
    EXPECT_EQ(3, Stat().alloc_cnt);
}

TEST_F(ArenaTest, FreedBlockServesItsOwnBucketOnly)
{
    void *a = Alloc(100);
    Free(a);
    void *b = Alloc(300);
    EXPECT_NE(a, b);
    void *c = Alloc(100);
    EXPECT_EQ(a, c);
    Free(b);
    Free(c);
}

TEST_F(ArenaTest, ReleaseIgnoresNullAndUnmarkedBlocks)
{
    alignas(8) unsigned char fake[64] = {};
    void *p = Alloc(40);
    Free(nullptr);
    Free(fake + 8);  // no in-use mark in front of it
    Free(p);
    Free(p);  // already released: the mark is gone
    EXPECT_EQ(nullptr, eci_g_memdrv.mem_realloc(fake + 8, 10));
    EXPECT_EQ(nullptr, eci_g_memdrv.mem_realloc(p, 10));
    ecimemstat_t st = Stat();
    EXPECT_EQ(4, st.free_cnt);
    EXPECT_EQ(0, st.use_size);
    EXPECT_EQ(4096, st.free_size);  // one page of bucket 3, each block listed once
}

// A block that does not lie in the arena (one from the system library,
// released after the switch) is ignored without reading its header: here
// the page before it is not even readable.
TEST_F(ArenaTest, ReleaseOfABlockOutsideTheArenaReadsNothingBeforeIt)
{
    const long page = sysconf(_SC_PAGESIZE);
    char *two = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, two);
    ASSERT_EQ(0, mprotect(two, page, PROT_NONE));
    void *outside = two + page;
    Free(outside);
    EXPECT_EQ(nullptr, eci_g_memdrv.mem_realloc(outside, 10));
    void *p = malloc(24);  // the system library's, as a record made before the switch
    Free(p);
    free(p);
    munmap(two, 2 * page);
    ecimemstat_t st = Stat();
    EXPECT_EQ(2, st.free_cnt);
    EXPECT_EQ(0, st.taken_size);
}

TEST_F(ArenaTest, Reallocation)
{
    unsigned char *p = static_cast<unsigned char *>(Alloc(100));  // bucket 4, usable 120
    for (int i = 0; i < 100; ++i) p[i] = (unsigned char)i;

    EXPECT_EQ(p, eci_g_memdrv.mem_realloc(p, 110));
    EXPECT_EQ(p, eci_g_memdrv.mem_realloc(p, 57));  // still above bucket 3's 56

    unsigned char *q = static_cast<unsigned char *>(eci_g_memdrv.mem_realloc(p, 50));
    ASSERT_NE(nullptr, q);
    EXPECT_NE(p, q);
    EXPECT_EQ(3, q[-7]);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(i, q[i]);
    EXPECT_NE(0xEF, p[-8]);  // the old block went back to its list

    unsigned char *r = static_cast<unsigned char *>(eci_g_memdrv.mem_realloc(q, 5000));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(9, r[-7]);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(i, r[i]);

    // A failed reallocation leaves the block allocated and unchanged.
    EXPECT_EQ(nullptr, eci_g_memdrv.mem_realloc(r, 4u << 20));
    EXPECT_EQ(0xEF, r[-8]);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(i, r[i]);

    void *n = eci_g_memdrv.mem_realloc(nullptr, 10);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(2, static_cast<unsigned char *>(n)[-7]);

    ecimemstat_t st = Stat();
    EXPECT_EQ(1, st.alloc_cnt);
    EXPECT_EQ(6, st.realloc_cnt);
    EXPECT_EQ(4u << 20, (uint32_t)st.max_size);
    EXPECT_EQ(100 + 110 + 57 + 50 + 5000 + (4 << 20) + 10, st.total_size);
    Free(r);
    Free(n);
    EXPECT_EQ(0, Stat().use_size);
}

TEST_F(ArenaTest, ConcurrentAllocationKeepsTheBooksStraight)
{
    constexpr int kThreads = 4, kRounds = 2000;
    auto worker = [](int seed) {
        void *held[16] = {};
        for (int i = 0; i < kRounds; ++i) {
            int k = (i * 7 + seed) % 16;
            Free(held[k]);
            held[k] = Alloc(8u << ((i + seed) % 8));
            if (held[k] != nullptr) memset(held[k], seed, 8);
        }
        for (void *p : held) Free(p);
    };
    std::thread t[kThreads];
    for (int i = 0; i < kThreads; ++i) t[i] = std::thread(worker, i);
    for (auto &th : t) th.join();
    ecimemstat_t st = Stat();
    EXPECT_EQ(0, st.use_size);
    EXPECT_EQ(kThreads * kRounds, st.alloc_cnt);
    EXPECT_EQ(st.taken_size, st.free_size);  // every cut block is back on a list
}

// Each thread keeps freed blocks of the smaller buckets for itself; these
// tests hold such a thread alive while another one works the arena.
class ArenaThreadTest : public ArenaTest {
protected:
    // Runs body on a thread that then waits until Release(): its cache
    // stays registered meanwhile.
    void Hold(std::function<void()> body)
    {
        std::promise<void> ready;
        std::future<void> ran = ready.get_future();
        holder_ = std::thread([this, body, &ready] {
            body();
            ready.set_value();
            release_.get_future().wait();
        });
        ran.wait();
    }
    void Release()
    {
        release_.set_value();
        holder_.join();
    }
    std::thread holder_;
    std::promise<void> release_;
};

TEST_F(ArenaThreadTest, ARequestFailsOnlyWhenNoBlockOfItsBucketIsLeftAnywhere)
{
    struct Case {
        uint64_t size;
        int32_t nominal;
    };
    // One bucket cut from pages with many blocks kept per thread, one with
    // few, and bucket 9 (one block per piece, two kept per thread).
    const Case cases[] = {{16, 32}, {1000, 1024}, {2041, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        eci_g_memdrv.mem_end();
        ASSERT_EQ(0, eci_g_memdrv.mem_init(1));
        release_ = std::promise<void>();
        Hold([&c] {
            std::vector<void *> v;
            for (int i = 0; i < 40; ++i) v.push_back(Alloc(c.size));
            for (void *p : v) Free(p);
        });
        std::vector<void *> mine;
        for (void *p; (p = Alloc(c.size)) != nullptr;) mine.push_back(p);
        ecimemstat_t st = Stat();
        EXPECT_EQ(0, st.free_size);  // the other thread's blocks were taken first
        EXPECT_EQ((int64_t)mine.size() * c.nominal, st.use_size);
        EXPECT_GE((int64_t)mine.size(), 40);
        for (void *p : mine) Free(p);
        Release();
    }
}

TEST_F(ArenaThreadTest, StatisticsCountWhatLivingThreadsKeep)
{
    // Sizes of buckets 1 to 8: blocks cut from pages, so every cut byte is
    // either in use or free, wherever it is kept.
    Hold([] {
        void *keep[8];
        for (int i = 0; i < 8; ++i) keep[i] = Alloc(8u << i);
        for (int i = 0; i < 8; ++i) Free(Alloc(9u << i));
        for (int i = 0; i < 4; ++i) Free(keep[i]);
    });
    void *mine = Alloc(100);
    ecimemstat_t st = Stat();
    EXPECT_EQ(17, st.alloc_cnt);
    EXPECT_EQ(12, st.free_cnt);
    EXPECT_EQ(8 * 255 + 9 * 255 + 100, st.total_size);  // 8<<i and 9<<i for i < 8, and 100
    EXPECT_EQ(9 << 7, st.max_size);
    // Held: 8<<4..8<<7 (buckets 5..8) and the 100 bytes here (bucket 4).
    EXPECT_EQ(256 + 512 + 1024 + 2048 + 128, st.use_size);
    EXPECT_EQ(st.taken_size, st.use_size + st.free_size);
    Free(mine);
    Release();
    st = Stat();
    EXPECT_EQ(256 + 512 + 1024 + 2048, st.use_size);  // the ended thread's blocks stay in use
    EXPECT_EQ(st.taken_size, st.use_size + st.free_size);
}

// A thread whose only arena calls come from a key destructor at its end,
// after its C++ thread-local destructors have run (a record of the engine's
// thread library, disposed before the thread ends, is freed that way). Its
// cache must still go back: its freed block serves the next request here,
// and threads made afterwards on the same stack do not link a dead cache
// again (the list then looped and the next statistics spun for ever).
TEST_F(ArenaThreadTest, AThreadWhoseOnlyCallsComeAtItsExitHandsItsCacheBack)
{
    pthread_key_t key;
    // Bucket 9: one block per piece, so the ended thread keeps one block,
    // which no request elsewhere collects while its cache is listed.
    ASSERT_EQ(0, pthread_key_create(&key, [](void *slot) {
        void *p = Alloc(3000);
        *static_cast<void **>(slot) = p;
        Free(p);
    }));
    auto exiting = [key](void **slot) {
        std::thread t([key, slot] { pthread_setspecific(key, slot); });
        t.join();
    };
    void *freed = nullptr;
    exiting(&freed);
    ASSERT_NE(nullptr, freed);
    void *p = Alloc(3000);
    Free(p);
    ASSERT_EQ(freed, p) << "the ended thread's cache was not handed back";
    for (int i = 0; i < 4; ++i) {
        void *slot = nullptr;
        exiting(&slot);
        EXPECT_NE(nullptr, slot);
    }
    // The first piece's block stays in this thread's cache; each later
    // thread's block goes back for the next one, so they share one piece.
    ecimemstat_t st = Stat();
    EXPECT_EQ(0, st.use_size);
    EXPECT_EQ(2 * 8192, st.taken_size);
    EXPECT_EQ(2 * 4096, st.free_size);
    EXPECT_EQ(6, st.alloc_cnt);
    pthread_key_delete(key);
}

TEST_F(ArenaThreadTest, EndEmptiesTheCachesOfLivingThreads)
{
    std::promise<void> kept, go;
    std::future<void> keeps = kept.get_future(), went = go.get_future();
    std::promise<void *> got;
    std::future<void *> block = got.get_future();
    std::thread t([&] {
        Free(Alloc(16));  // its page's blocks are now kept by this thread
        kept.set_value();
        went.wait();
        got.set_value(Alloc(16));
    });
    keeps.wait();
    // A new arena: nothing the thread kept of the old one may be served.
    eci_g_memdrv.mem_end();
    ASSERT_EQ(0, eci_g_memdrv.mem_init(1));
    go.set_value();
    void *p = block.get();
    t.join();
    ASSERT_NE(nullptr, p);
    ecimemstat_t st = Stat();
    EXPECT_EQ(4096, st.taken_size);
    EXPECT_EQ(1, st.alloc_cnt);
    EXPECT_EQ(32, st.use_size);
    Free(p);
}

TEST_F(ArenaThreadTest, ForkBesideABusyThreadLeavesTheChildAUsableArena)
{
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
            Free(Alloc(24));
            Free(Alloc(3000));
        }
    });
    for (int i = 0; i < 20; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Whatever the busy thread was doing when the process was copied,
            // the child's statistics and calls must not wait for it.
            alarm(10);
            ecimemstat_t st;
            eci_g_memdrv.mem_stat(&st);
            void *p = eci_g_memdrv.mem_malloc(24);
            eci_g_memdrv.mem_free(p);
            eci_g_memdrv.mem_stat(&st);
            _exit(p != nullptr && st.mode == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " status " << status;
    }
    stop = true;
    busy.join();
}

TEST_F(ArenaThreadTest, BooksBalanceAtEveryLookUnderCrossThreadTraffic)
{
    // Blocks allocated on one thread are freed or reallocated on another,
    // the arena runs short (so threads' kept blocks are taken back), and
    // the statistics are read meanwhile: every block cut from a page is in
    // use or free at every look. Sizes stay below bucket 9, whose pieces
    // are larger than their nominal size; ballast blocks of buckets 16 and
    // 15 leave about a quarter of the 1 MB arena to them.
    void *ballast[] = {Alloc(500000), Alloc(250000)};
    ASSERT_NE(nullptr, ballast[0]);
    ASSERT_NE(nullptr, ballast[1]);
    const ecimemstat_t before = Stat();
    constexpr int kThreads = 4, kRounds = 20000;
    std::atomic<int> refused{0};
    std::mutex m;
    std::vector<void *> passed;
    std::atomic<int> running{kThreads};
    std::atomic<bool> unbalanced{false};
    auto worker = [&](int seed) {
        uint32_t x = 2463534242u + (uint32_t)seed;
        std::vector<void *> mine;
        for (int i = 0; i < kRounds; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            const uint64_t size = 1 + x % 2040;
            switch (x >> 29) {
            case 0: case 1: case 2:
                if (void *p = Alloc(size))
                    mine.push_back(p);
                else
                    refused++;
                break;
            case 3: {
                std::lock_guard<std::mutex> g(m);
                if (!mine.empty()) passed.push_back(mine.back()), mine.pop_back();
                break;
            }
            case 4: {
                void *p = nullptr;
                {
                    std::lock_guard<std::mutex> g(m);
                    if (!passed.empty()) p = passed.back(), passed.pop_back();
                }
                if (p != nullptr) {
                    void *q = eci_g_memdrv.mem_realloc(p, size);
                    mine.push_back(q != nullptr ? q : p);
                }
                break;
            }
            default:
                if (!mine.empty()) Free(mine[x % mine.size()]), mine[x % mine.size()] = mine.back(), mine.pop_back();
            }
            if (mine.size() > 200) {
                for (void *p : mine) Free(p);
                mine.clear();
            }
        }
        for (void *p : mine) Free(p);
        mine.clear();
        // However the threads were scheduled, each one ends by using the
        // arena up while the others may still be at work, so requests are
        // refused and kept blocks taken back in every run.
        for (void *p; (p = Alloc(1000)) != nullptr;) mine.push_back(p);
        refused++;
        for (void *p : mine) Free(p);
        running--;
    };
    std::thread t[kThreads];
    for (int i = 0; i < kThreads; ++i) t[i] = std::thread(worker, i);
    while (running.load() > 0) {
        ecimemstat_t st = Stat();
        if (st.use_size - before.use_size + st.free_size != st.taken_size - before.taken_size)
            unbalanced = true;
    }
    for (auto &th : t) th.join();
    for (void *p : passed) Free(p);
    EXPECT_FALSE(unbalanced.load());
    EXPECT_GE(refused.load(), kThreads);  // the arena did run short
    ecimemstat_t st = Stat();
    EXPECT_EQ(before.use_size, st.use_size);
    EXPECT_EQ(st.taken_size - before.taken_size, st.free_size);
    for (void *p : ballast) Free(p);
}

}  // namespace
