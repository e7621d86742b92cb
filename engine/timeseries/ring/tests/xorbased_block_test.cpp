// Compressed M rings: samples stored in blocks read back exactly as a flat
// ring would hold them (the block being filled laid over its previous
// generation), blocks that do not shrink kept raw, damaged stored blocks
// refused, and rings whose block count or block size pass 16 bits.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eci_error.h"
#include "error_test_util.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_db.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "xorbased.h"

namespace {

struct MemDb {
    sdtsdb_t *db = sdts_open_db(nullptr);
    ~MemDb() { EXPECT_EQ(sdts_close_db(db), 0); }
    sdtscol_t *col(const char *par)
    {
        int cid = sdts_create_col(db, "c", par);
        EXPECT_GT(cid, 0) << last_code();
        return cid > 0 ? sdts_get_icol(db, cid) : nullptr;
    }
};

// Stores samples through the block store and into a flat model ring, as
// the insert path does (it adds the count afterwards).
struct Store {
    sdtscol_t *c;
    std::vector<uint8_t> model;
    explicit Store(sdtscol_t *col) : c(col), model((size_t)col->save_count * col->dsize) {}
    void put(const std::vector<uint8_t> &samples)
    {
        int32_t n = (int32_t)(samples.size() / c->dsize);
        ASSERT_EQ(ins_comp_dat(c, samples.data(), n), 0) << last_code();
        for (int32_t k = 0; k < n; k++) {
            uint64_t i = (c->icnt + (uint64_t)k) % (uint64_t)c->save_count;
            memcpy(model.data() + i * c->dsize, samples.data() + (size_t)k * c->dsize, c->dsize);
        }
        c->icnt += (uint64_t)n;
    }
    // The whole ring in index order, through a fresh cache; positions
    // never written (before the ring first filled) read as zero here.
    std::vector<uint8_t> ring()
    {
        std::vector<uint8_t> out(model.size());
        EXPECT_EQ(get_decomp_asc(c, 0, c->save_count - 1, c->save_count, out.data(), nullptr), 0) << last_code();
        if (c->icnt < (uint64_t)c->save_count)
            memset(out.data() + c->icnt * c->dsize, 0, out.size() - c->icnt * c->dsize);
        return out;
    }
};

template <typename T> std::vector<uint8_t> bytes_of(const std::vector<T> &v)
{
    std::vector<uint8_t> b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// Smooth, repeating and random stretches, so that some blocks code and
// some stay raw; inserted in runs that end inside and across blocks.
TEST(CompressedRing, ReadsBackAsAFlatRingAtEveryStep)
{
    const char *pars[] = {
        "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=300;COMP_UNIT=100",
        "COL_TYPE=M;DATA_TYPE=double[3];SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100",
        "COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=1;SAVE_COUNT=300;COMP_UNIT=100",
        "COL_TYPE=M;DATA_TYPE=uint32;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100",
    };
    for (const char *par : pars) {
        MemDb m;
        sdtscol_t *c = m.col(par);
        ASSERT_NE(c, nullptr) << par;
        ASSERT_NE(c->blk, nullptr) << par;
        Store s(c);
        std::mt19937_64 rng(3);
        const int runs[] = {37, 1, 62, 100, 250, 99, 2, 301, 45};
        int step = 0;
        for (int run : runs) {
            std::vector<uint8_t> in((size_t)run * c->dsize);
            for (size_t i = 0; i < in.size(); i += 8) {
                uint64_t u = step % 3 == 0 ? rng() : step % 3 == 1 ? 0x4035000000000000 : 0x4035000000000000 + i / 8;
                memcpy(in.data() + i, &u, in.size() - i < 8 ? in.size() - i : 8);
            }
            s.put(in);
            ASSERT_EQ(s.ring(), s.model) << par << " after run " << step;
            step++;
        }
    }
}

// The insert path puts a lone sample straight into the staging block
// unless it completes the block: one call per sample, through block
// completions and ring wraps, must read back as the flat ring would hold
// the samples, and the insert count must follow every sample.
TEST(CompressedRing, OneSampleInsertsReadBackAsAFlatRing)
{
    const char *pars[] = {
        "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=300;COMP_UNIT=100",
        "COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100",
        "COL_TYPE=M;DATA_TYPE=double[3];SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100",
    };
    for (const char *par : pars) {
        MemDb m;
        sdtscol_t *c = m.col(par);
        ASSERT_NE(c, nullptr) << par;
        ASSERT_NE(c->blk, nullptr) << par;
        Store s(c);
        std::mt19937_64 rng(5);
        std::vector<uint8_t> v(c->dsize);
        for (int n = 0; n < 2 * c->save_count + 150; n++) {
            for (size_t i = 0; i < v.size(); i += 8) {
                uint64_t u = n % 7 == 0 ? rng() : 0x4035000000000000 + (uint64_t)(n / 3);
                memcpy(v.data() + i, &u, 8);
            }
            ASSERT_EQ(sdts_insert(m.db, c->cid, n == 0 ? 1000000000000ull : 0, v.data(), 1), 1) << par << " " << n;
            uint64_t i = (uint64_t)n % (uint64_t)c->save_count;
            memcpy(s.model.data() + i * c->dsize, v.data(), c->dsize);
            ASSERT_EQ(sdts_col_icnt(c), (uint64_t)n + 1) << par;
            if (n % 37 == 0 || n % 100 >= 98 || n % 100 == 0) {
                ASSERT_EQ(s.ring(), s.model) << par << " after " << n;
            }
        }
        ASSERT_EQ(s.ring(), s.model) << par;
    }
}

TEST(CompressedRing, BlocksThatDoNotShrinkStayRaw)
{
    MemDb m;
    sdtscol_t *c = m.col("COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100");
    ASSERT_NE(c, nullptr);
    Store s(c);
    std::vector<double> same(100, 21.5), noise(100);
    std::mt19937_64 rng(11);
    for (double &d : noise) {
        uint64_t u = rng();
        memcpy(&d, &u, 8);
    }
    s.put(bytes_of(same));
    s.put(bytes_of(noise));
    const sdtsblkent_t *e = (const sdtsblkent_t *)c->ring;
    EXPECT_EQ(e[0].coded, 1);
    EXPECT_EQ(e[0].len, (64u + 99u + 7u) / 8u); // a repeat costs one bit
    EXPECT_EQ(e[1].coded, 0);
    EXPECT_EQ(e[1].len, 800u);
    EXPECT_EQ(c->blk->cur, 0u);
    EXPECT_EQ(s.ring(), s.model);
}

// Right after the ring wrapped into block 0 again, the first positions
// come from the staging block and the rest from the previous generation.
TEST(CompressedRing, CurrentBlockOverlaysItsPreviousGeneration)
{
    MemDb m;
    sdtscol_t *c = m.col("COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100");
    ASSERT_NE(c, nullptr);
    Store s(c);
    std::vector<int32_t> v(203);
    for (size_t i = 0; i < v.size(); i++) v[i] = (int32_t)i;
    s.put(bytes_of(v));
    std::vector<int32_t> got(100);
    sdtsdcache_t *k = sdts_get_decomp_init(c);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(get_decomp_dat(c, 0, 100, got.data(), k), 0);
    EXPECT_EQ(got[0], 200);
    EXPECT_EQ(got[2], 202);
    EXPECT_EQ(got[3], 3);
    EXPECT_EQ(got[99], 99);

    // The cache keeps the block as decoded; a new cache sees new samples.
    std::vector<int32_t> more = {900, 901};
    s.put(bytes_of(more));
    ASSERT_EQ(get_decomp_dat(c, 3, 1, got.data(), k), 0);
    EXPECT_EQ(got[0], 3);
    sdts_get_decomp_finish(k);
    EXPECT_EQ(s.ring(), s.model);
}

TEST(CompressedRing, DamagedStoredBlocksAreRefused)
{
    struct Case {
        const char *what;
        const char *par;
        void (*damage)(sdtsblkent_t *);
        int code;
    } cases[] = {
        {"coded doubles cut short", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100",
         [](sdtsblkent_t *e) { e->len = 10; }, SDTS_E_XORDATA},
        {"raw block of the wrong length", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100",
         [](sdtsblkent_t *e) {
             e->coded = 0;
             e->len = 5;
         },
         SDTS_E_XORDATA},
        {"LZ4 block cut short", "COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100",
         [](sdtsblkent_t *e) { e->len = 3; }, 11903},
    };
    for (const Case &t : cases) {
        MemDb m;
        sdtscol_t *c = m.col(t.par);
        ASSERT_NE(c, nullptr);
        Store s(c);
        s.put(std::vector<uint8_t>(100 * c->dsize, 0));
        sdtsblkent_t *e = (sdtsblkent_t *)c->ring;
        ASSERT_EQ(e->coded, 1) << t.what;
        t.damage(e);
        std::vector<uint8_t> out(100 * c->dsize);
        EXPECT_EQ(get_decomp_asc(c, 0, 99, 100, out.data(), nullptr), -1) << t.what;
        EXPECT_TRUE(code_recorded(t.code)) << t.what;
        eci_error_clear_all();
    }
}

// The block descriptor and records live in memory only: more than 65535
// blocks, and raw blocks of more than 65535 bytes, are kept whole.
TEST(CompressedRing, BlockCountAndStoredLengthPass16Bits)
{
    MemDb m;
    sdtscol_t *many = m.col("COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=7000000;COMP_UNIT=100");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->blk->nblocks, 70000u);

    int cid = sdts_create_col(m.db, "wide", "COL_TYPE=M;DATA_TYPE=int64[65];SMPL_RATE=1;SAVE_COUNT=2000;COMP_UNIT=1000");
    ASSERT_GT(cid, 0) << last_code();
    sdtscol_t *c = sdts_get_icol(m.db, cid);
    Store s(c);
    std::vector<uint8_t> in((size_t)1000 * c->dsize);
    std::mt19937_64 rng(5);
    for (uint8_t &b : in) b = (uint8_t)rng();
    s.put(in);
    const sdtsblkent_t *e = (const sdtsblkent_t *)c->ring;
    EXPECT_EQ(e[0].coded, 0);
    EXPECT_EQ(e[0].len, 520000u);
    EXPECT_EQ(s.ring(), s.model);
}

} // namespace

namespace {

// A column of par holding the samples of in (250 of them, a ring of 200
// in these tests), inserted in one call at a fixed start time.
sdtscol_t *filled(MemDb &m, const char *par, const std::vector<uint8_t> &in, int width)
{
    sdtscol_t *c = m.col(par);
    int32_t n = (int32_t)(in.size() / (size_t)width);
    if (c != nullptr) {
        EXPECT_EQ(sdts_insert(m.db, 1, 1000000000000ull, in.data(), n), n) << last_code();
    }
    return c;
}

// The M readers over the three ring layouts: 250 samples in a ring of 200
// read back oldest first, wrapping, and one by one.
TEST(MRingReaders, EveryLayoutReadsBackInRingOrder)
{
    struct Case {
        const char *par;
        int width; // bytes per sample read back
    } cases[] = {
        {"COL_TYPE=M;DATA_TYPE=bool[3];SMPL_RATE=1;SAVE_COUNT=200", 3},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100", 8},
        {"COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=200", 4},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.par);
        std::vector<uint8_t> in((size_t)250 * t.width);
        for (size_t i = 0; i < 250; i++) {
            uint8_t *p = in.data() + i * t.width;
            if (t.width == 3) {
                for (int e = 0; e < 3; e++) p[e] = (uint8_t)((i >> e) & 1);
            } else if (t.width == 8) {
                double d = 20.0 + (double)(i % 7) * 0.25;
                memcpy(p, &d, 8);
            } else {
                int32_t v = (int32_t)(i * 7919);
                memcpy(p, &v, 4);
            }
        }
        MemDb m;
        sdtscol_t *c = filled(m, t.par, in, t.width);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> out((size_t)200 * t.width);
        ASSERT_EQ(get_mi_dat_asc(c, 50, 49, 200, out.data(), nullptr), 0) << last_code();
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin() + 50 * t.width));
        std::vector<uint8_t> one((size_t)t.width);
        ASSERT_EQ(get_mi_dat_one(c, 7, one.data(), nullptr), 0);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), in.begin() + 207 * t.width));

        EXPECT_EQ(get_mi_dat_asc(c, 200, 0, 1, out.data(), nullptr), -1);
        EXPECT_EQ(last_code(), SDTS_E_RANGECNT);
        EXPECT_EQ(get_mi_dat_asc(c, 150, 199, 60, out.data(), nullptr), -1);
        EXPECT_EQ(last_code(), SDTS_E_RANGECNT);
    }
}

} // namespace

namespace {

// Samples coded for a data file decode back to the ring's samples, also
// across the ring's end and when coding does not shrink them; bytes cut
// short and a buffer without room are refused.
TEST(FileCoding, RoundTripsAndRefusals)
{
    struct Case {
        const char *par;
        int width; // bytes per sample as read back
        bool noise;
    } cases[] = {
        {"COL_TYPE=M;DATA_TYPE=bool[3];SMPL_RATE=1;SAVE_COUNT=200", 3, false},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100", 8, false},
        {"COL_TYPE=M;DATA_TYPE=double[2];SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100", 16, true},
        {"COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100", 8, false},
    };
    std::mt19937_64 rng(9);
    for (const Case &t : cases) {
        SCOPED_TRACE(t.par);
        std::vector<uint8_t> in((size_t)250 * t.width);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = t.width == 3 ? (uint8_t)(rng() & 1) : t.noise ? (uint8_t)rng() : (uint8_t)(i % 8 == 0 ? i / 8 % 5 : 0);
        MemDb m;
        sdtscol_t *c = filled(m, t.par, in, t.width);
        ASSERT_NE(c, nullptr);

        std::vector<uint8_t> file((size_t)200 * t.width + 128);
        int32_t len = sdts_get_sync_mdat(c, 50, 200, file.data(), (int32_t)file.size());
        ASSERT_GT(len, 0) << last_code();
        std::vector<uint8_t> back((size_t)200 * t.width);
        ASSERT_EQ(sdts_decode_mdat(c, file.data(), len, 200, back.data()), 0) << last_code();
        EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin() + 50 * t.width));

        EXPECT_EQ(sdts_decode_mdat(c, file.data(), len - 1, 200, back.data()), -1);
        EXPECT_NE(last_code(), 0);
        // A buffer one byte short is an answer, not an error: nothing is recorded.
        eci_error_clear_all();
        EXPECT_EQ(sdts_get_sync_mdat(c, 50, 200, file.data(), len - 1), SDTS_NOROOM);
        EXPECT_EQ(last_code(), 0);
    }
}

} // namespace

namespace {

// A reader decoding the newest sample while the inserter fills and swaps
// blocks sees that sample or one that overwrote it later, never bytes of
// a freed or half-written block.
TEST(CompressedRing, ReaderBesideTheInserter)
{
    MemDb m;
    sdtscol_t *c = m.col("COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100");
    ASSERT_NE(c, nullptr);
    const int kSamples = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < kSamples; n++) {
            double v = n;
            if (sdts_insert(m.db, 1, n == 0 ? 1000000000000ull : 0, &v, 1) != 1) break;
        }
        done = true;
    });
    int bad = 0, reads = 0;
    while (!done || reads == 0) {
        uint64_t icnt = sdts_col_icnt(c);
        if (icnt == 0) continue;
        uint64_t n = icnt - 1;
        sdtsdcache_t *k = sdts_get_decomp_init(c);
        ASSERT_NE(k, nullptr);
        double v = -1;
        int r = get_decomp_dat(c, (int32_t)(n % 200), 1, &v, k);
        if (r != 0 || v < (double)n || (uint64_t)v % 200 != n % 200) {
            if (bad < 5) ADD_FAILURE() << "r " << r << " n " << n << " v " << v << " fill " << k->fill;
            bad++;
        }
        sdts_get_decomp_finish(k);
        reads++;
    }
    writer.join();
    EXPECT_EQ(sdts_col_icnt(c), (uint64_t)kSamples);
    EXPECT_EQ(bad, 0) << "of " << reads;
}

} // namespace
