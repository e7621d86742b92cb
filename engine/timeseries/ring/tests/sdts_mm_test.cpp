// The rate history of M columns: rate changes and the recycling of
// entries as the ring overwrites samples, the search of the entry of a
// position, M inserts with their positions and times, and the clock
// calls (sdts_set_smpl_rate, sdts_adjust_ts, sdts_get_sys_ts).
#include <gtest/gtest.h>

#include <string.h>
#include <sys/time.h>

#include <vector>

#include "eci_bit.h"
#include "memdrv_probe.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mem_db.h"
#include "sdts_mm_int.h"
#include "sdts_rate.h"
#include "sdts_win.h"
#include "xorbased.h"

namespace {

const uint64_t T = 1000000000000ull; // ns
const uint64_t kSec = 1000000000ull;

struct Ent {
    double rate;
    uint64_t recorded, overwritten, first_pos;
    bool operator==(const Ent &o) const
    {
        return rate == o.rate && recorded == o.recorded && overwritten == o.overwritten && first_pos == o.first_pos;
    }
};

std::ostream &operator<<(std::ostream &os, const Ent &e)
{
    return os << "{" << e.rate << "," << e.recorded << "," << e.overwritten << "," << e.first_pos << "}";
}

// The entries oldest first.
std::vector<Ent> entries(const sdtscol_t *c)
{
    std::vector<Ent> out;
    const sdtsmmhdr_t *h = c->mm;
    for (int32_t k = 0; k < h->used; k++) {
        const sdtsmment_t *e = h->entries[(h->oldest + k) % h->count];
        if (e == nullptr) {
            out.push_back({-1, 0, 0, 0});
            continue;
        }
        out.push_back({e->rate, e->recorded, e->overwritten, e->first_pos});
    }
    return out;
}

// The time of the sample at absolute position pos, or 0 without history.
uint64_t time_of(const sdtscol_t *c, uint64_t pos)
{
    const sdtsmment_t *e = sdts_search_mm(c->mm, pos);
    if (e == nullptr) return 0;
    return e->start + (uint64_t)((double)(pos - e->first_pos) * e->period);
}

double held(const sdtscol_t *c, uint64_t n)
{
    int64_t m = sdts_cnvt_abs2mem_pos(sdts_col_icnt(c), c->save_count, n);
    if (m < 0) return -1;
    double v;
    memcpy(&v, c->ring + m * 8, 8);
    return v;
}

TEST(SdtsMm, RateChangesAndRecycling)
{
    // Four samples in the ring, at most three entries.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4;MM_COUNT=3");
    ASSERT_NE(c, nullptr);
    struct Step {
        const char *what;
        double rate;     // > 0: sdts_set_smpl_rate
        int32_t n;       // else: insert n samples
        uint64_t ts;
        std::vector<Ent> want;
        uint64_t search; // a position to look up, 0 for none
        double found;    // rate of the entry found, 0 for none
    } steps[] = {
        {"rate before any sample replaces the initial entry", 20, 0, 0, {{20, 0, 0, 0}}, 1, 0},
        {"a second change still leaves one entry", 5, 0, 0, {{5, 0, 0, 0}}, 0, 0},
        {"first samples", 0, 2, T, {{5, 2, 0, 1}}, 2, 5},
        // The new entry has recorded nothing: the search passes it by.
        {"change after samples appends", 10, 0, 0, {{5, 2, 0, 1}, {10, 0, 0, 0}}, 100, 5},
        {"fifth sample overwrites the oldest entry's first", 0, 3, 0, {{5, 2, 1, 1}, {10, 3, 0, 3}}, 2, 5},
        {"its last sample overwritten frees it", 0, 1, 0, {{10, 4, 0, 3}}, 2, 0},
        {"rate 2", 2, 0, 0, {{10, 4, 0, 3}, {2, 0, 0, 0}}, 0, 0},
        {"one sample under rate 2", 0, 1, T + 10 * kSec, {{10, 4, 1, 3}, {2, 1, 0, 7}}, 7, 2},
        {"rate 4 fills the history", 4, 0, 0, {{10, 4, 1, 3}, {2, 1, 0, 7}, {4, 0, 0, 0}}, 0, 0},
        {"one sample under rate 4", 0, 1, 0, {{10, 4, 2, 3}, {2, 1, 0, 7}, {4, 1, 0, 8}}, 6, 10},
        {"full history reuses the oldest entry", 8, 0, 0, {{2, 1, 0, 7}, {4, 1, 0, 8}, {8, 0, 0, 0}}, 6, 0},
        {"overwriting frees both older entries", 0, 4, 0, {{8, 4, 0, 9}}, 8, 0},
        {"the only entry counts its overwritten samples", 0, 1, 0, {{8, 5, 1, 9}}, 13, 8},
    };
    double v[4] = {1, 2, 3, 4};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.rate > 0) {
            ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", s.rate), 0) << sd_get_err();
        }
        if (s.n > 0) {
            ASSERT_EQ(sdts_insert(m.db, 1, s.ts, v, s.n), s.n) << sd_get_err();
        }
        EXPECT_EQ(entries(c), s.want);
        if (s.search > 0) {
            const sdtsmment_t *e = sdts_search_mm(c->mm, s.search);
            EXPECT_EQ(e != nullptr ? e->rate : 0, s.found);
        }
    }
}

TEST(SdtsMm, RetiredEntryStorageStaysForReaders)
{
    // A time search copies entries without a lock, so an entry whose
    // samples are all overwritten leaves the history but not memory: its
    // slot keeps it, holding no samples, until the next entry there
    // reuses it without allocating (and so without failing for memory).
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4;MM_COUNT=3");
    ASSERT_NE(c, nullptr);
    double v[4] = {1, 2, 3, 4};
    ASSERT_EQ(sdts_insert(m.db, 1, T, v, 2), 2);
    sdtsmment_t *first = c->mm->entries[0];
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", 20), 0);
    ASSERT_EQ(sdts_insert(m.db, 1, 0, v, 4), 4);
    EXPECT_EQ(entries(c), (std::vector<Ent>{{20, 4, 0, 3}}));
    EXPECT_EQ(c->mm->oldest, 1);
    ASSERT_EQ(c->mm->entries[0], first);
    EXPECT_EQ(first->rate, 10);
    EXPECT_EQ(first->recorded, first->overwritten);

    ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", 30), 0); // slot 2: new storage
    ASSERT_EQ(sdts_insert(m.db, 1, 0, v, 1), 1);
    {
        MemdrvProbe probe;
        probe.fail_call(1);
        ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", 40), 0) << sd_get_err(); // slot 0 again
        EXPECT_EQ(probe.calls(), 0);
    }
    EXPECT_EQ(c->mm->entries[0], first);
    EXPECT_EQ(entries(c), (std::vector<Ent>{{20, 4, 1, 3}, {30, 1, 0, 7}, {40, 0, 0, 0}}));
    ASSERT_EQ(sdts_insert(m.db, 1, 0, v, 1), 1);
    EXPECT_EQ(entries(c), (std::vector<Ent>{{20, 4, 2, 3}, {30, 1, 0, 7}, {40, 1, 0, 8}}));
}

TEST(SdtsMm, InsertPositionsAndTimes)
{
    // 2 samples per second: 0.5 s apart.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=8");
    ASSERT_NE(c, nullptr);
    double a[3] = {1, 2, 3}, b[2] = {4, 5}, d = 6;
    ASSERT_EQ(sdts_insert(m.db, 1, T, a, 3), 3);
    ASSERT_EQ(sdts_insert(m.db, 1, 0, b, 2), 2);               // continues at T + 1.5 s
    ASSERT_EQ(sdts_insert(m.db, 1, T + 2500000000ull, &d, 1), 1); // exactly the expected time
    ASSERT_EQ(sdts_insert(m.db, 1, T + 10 * kSec, a, 2), 2);   // a pause opens an entry
    EXPECT_EQ(sdts_insert(m.db, 1, T + 10 * kSec, &d, 1), -1); // before T + 11 s
    EXPECT_EQ(sd_get_err(), SDTS_E_TSORDER);
    EXPECT_EQ(sdts_col_icnt(c), 8u);
    struct Pos {
        uint64_t pos;
        double value;
        uint64_t ts;
    } cases[] = {
        {1, 1, T},
        {3, 3, T + kSec},
        {4, 4, T + 1500000000ull},
        {6, 6, T + 2500000000ull},
        {7, 1, T + 10 * kSec},
        {8, 2, T + 10 * kSec + 500000000ull},
    };
    for (const Pos &p : cases) {
        SCOPED_TRACE(p.pos);
        EXPECT_EQ(held(c, p.pos - 1), p.value);
        EXPECT_EQ(time_of(c, p.pos), p.ts);
    }
    EXPECT_EQ(entries(c), (std::vector<Ent>{{2, 6, 0, 1}, {2, 2, 0, 7}}));
}

TEST(SdtsMm, MoreSamplesThanTheRingHolds)
{
    // Six samples into a ring of four: the last four stay, the history
    // counts all six so later times stay right.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    double v[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(sdts_insert(m.db, 1, T, v, 6), 6);
    EXPECT_EQ(entries(c), (std::vector<Ent>{{1, 6, 2, 1}}));
    EXPECT_EQ(c->mm->entries[0]->oldest_slot, 2);
    EXPECT_EQ(held(c, 2), 3);
    EXPECT_EQ(time_of(c, 6), T + 5 * kSec);
    double w = 7;
    ASSERT_EQ(sdts_insert(m.db, 1, T + 6 * kSec, &w, 1), 1);
    EXPECT_EQ(entries(c), (std::vector<Ent>{{1, 7, 3, 1}}));
}

TEST(SdtsMm, BooleanSamplesAreBits)
{
    // Two flags per sample, four samples in the ring: the fifth sample's
    // bits replace the first's and no neighbour's.
    MemDb m;
    sdtscol_t *c = m.col("b", "COL_TYPE=M;DATA_TYPE=bool[2];SMPL_RATE=1;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    uint8_t in[10] = {1, 0, 0, 7, 1, 1, 0, 0, 0, 1};
    ASSERT_EQ(sdts_insert(m.db, 1, T, in, 4), 4);
    ASSERT_EQ(sdts_insert(m.db, 1, 0, in + 8, 1), 1);
    uint8_t out[8];
    eci_restore_bit(out, c->ring, 0, 4, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0, 1, 0, 1, 1, 1, 0, 0}));
    EXPECT_EQ(entries(c), (std::vector<Ent>{{1, 5, 1, 1}}));
    EXPECT_EQ(time_of(c, 5), T + 4 * kSec);
}

TEST(SdtsMm, RefusedStoreLeavesTheHistory)
{
    // The store is refused (the pre-step's value expression fails); nothing of the insert may reach
    // the history, or the next insert would be timed after samples never held.
    const char *pars[] = {
        "COL_TYPE=M;DATA_TYPE_IN=int32;DATA_TYPE_DB=int64;SMPL_RATE=2;SAVE_COUNT=4",
    };
    for (const char *par : pars) {
        SCOPED_TRACE(par);
        MemDb m;
        sdtscol_t *c = m.col("m", par);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(sdts_set_win(m.db, 1, "bad", SDTS_WIN_INPUT, "UDP_EXPR=\"'x'\";", nullptr, nullptr), 0);
        int64_t v[2] = {1, 2};
        EXPECT_EQ(sdts_insert(m.db, 1, T, v, 2), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_WIN_EXPRRUN);
        EXPECT_EQ(entries(c), (std::vector<Ent>{{2, 0, 0, 0}}));
        EXPECT_EQ(c->mm->entries[0]->start, 0u);
        EXPECT_EQ(sdts_col_icnt(c), 0u);
    }
}

TEST(SdtsMm, CompressedStoreRefusedForMemoryLeavesTheHistory)
{
    // The compressed store fails for want of memory when the block fills;
    // nothing of the insert may reach the history, or the next insert
    // would be timed after samples never held. Repeated, it stores all.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=2;SAVE_COUNT=300;COMP_UNIT=100");
    ASSERT_NE(c, nullptr);
    std::vector<int64_t> v(101);
    for (size_t i = 0; i < v.size(); i++) v[i] = (int64_t)i * 3;
    ASSERT_EQ(sdts_insert(m.db, 1, T, v.data(), 99), 99);
    {
        MemdrvProbe probe;
        probe.fail_call(1);
        EXPECT_EQ(sdts_insert(m.db, 1, 0, v.data() + 99, 2), -1);
        EXPECT_EQ(sd_get_err(), 1);
    }
    const sdtsmment_t *e = c->mm->entries[0];
    EXPECT_EQ(e->recorded, 99u);
    EXPECT_EQ(sdts_col_icnt(c), 99u);

    ASSERT_EQ(sdts_insert(m.db, 1, 0, v.data() + 99, 2), 2);
    EXPECT_EQ(e->recorded, 101u);
    EXPECT_EQ(sdts_col_icnt(c), 101u);
    std::vector<int64_t> back(101);
    ASSERT_EQ(get_decomp_asc(c, 0, 100, 101, back.data(), nullptr), 0);
    EXPECT_EQ(back, v);
}

TEST(SdtsMm, SetRateRefusals)
{
    MemDb m;
    ASSERT_NE(m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("off", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=4;COL_ACT=I"), nullptr);
    ASSERT_NE(m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=4"), nullptr);
    struct Case {
        sdtsdb_t *db;
        const char *name;
        double rate;
        int want_err;   // 0 = accepted
    } cases[] = {
        {nullptr, "m", 1, SDTS_E_HANDLE},
        {m.db, nullptr, 1, SDTS_E_NONAME},
        {m.db, "none", 1, SDTS_E_NOCOL},
        {m.db, "m", 0, SDTS_E_BADRATE},
        {m.db, "m", -3, SDTS_E_BADRATE},
        {m.db, "m", 1e-20, SDTS_E_BADRATE},
        {m.db, "h", 1, SDTS_E_COLKIND},
        {m.db, "off", 1, SDTS_E_INACTIVE},
        {m.db, "m", 1e-3, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << (k.name ? k.name : "null") << " " << k.rate);
        int r = sdts_set_smpl_rate(k.db, k.name, k.rate);
        EXPECT_EQ(r, k.want_err == 0 ? 0 : -1);
        if (k.want_err != 0) {
            EXPECT_EQ(sd_get_err(), k.want_err);
        }
    }
    const sdtsmment_t *e = sdts_newest_mm(sdts_get_icol(m.db, 1)->mm);
    EXPECT_EQ(e->rate, 1e-3);
    EXPECT_EQ(e->period, 1e12);
}

TEST(SdtsMm, AdjustShiftsTheHClock)
{
    MemDb m;
    sdtscol_t *h = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4");
    ASSERT_NE(m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(h, nullptr);
    double v[2] = {1, 2};
    ASSERT_EQ(sdts_insert(m.db, 1, T, v, 2), 2);
    ASSERT_EQ(sdts_adjust_ts(m.db, 1, -5000), 0);
    EXPECT_EQ(h->rate->start, T - 5000);
    ASSERT_EQ(sdts_adjust_ts(m.db, 1, 0), 0);
    EXPECT_EQ(h->rate->start, T - 5000);
    struct Case {
        sdtsdb_t *db;
        int32_t cid;
        int want_err;
    } cases[] = {
        {nullptr, 1, SDTS_E_HANDLE},
        {m.db, 0, SDTS_E_COLNUM},
        {m.db, 9, SDTS_E_COLNUM},
        {m.db, 2, SDTS_E_COLKIND},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cid);
        EXPECT_EQ(sdts_adjust_ts(k.db, k.cid, 1), -1);
        EXPECT_EQ(sd_get_err(), k.want_err);
    }
    EXPECT_EQ(h->rate->start, T - 5000);
}

// Starting a clock: an H clock empties the ring before the new start
// counts, an M entry only takes its start; 0 means now.
TEST(SdtsMm, ClockStartRestartsTheHRingAndStartsAnEntry)
{
    MemDb m;
    sdtscol_t *h = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4");
    sdtscol_t *mc = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=4");
    ASSERT_NE(h, nullptr);
    ASSERT_NE(mc, nullptr);
    double v[3] = {1, 2, 3};
    ASSERT_EQ(sdts_insert(m.db, 1, T, v, 3), 3);
    ASSERT_EQ(sdts_insert(m.db, 2, T, v, 3), 3);
    ASSERT_EQ(sdts_set_hism_ts(h, h->rate, T + 7 * kSec, 1), 0);
    EXPECT_EQ(h->rate->start, T + 7 * kSec);
    EXPECT_EQ(sdts_col_icnt(h), 0u);
    uint64_t before = sdts_get_sys_ts();
    ASSERT_EQ(sdts_set_hism_ts(h, h->rate, 0, 1), 0);
    EXPECT_GE(h->rate->start, before);
    EXPECT_LT(h->rate->start - before, 10 * kSec);
    // The ring goes on from index 0 under the new clock.
    ASSERT_EQ(sdts_insert(m.db, 1, 0, v, 1), 1);
    EXPECT_EQ(sdts_col_icnt(h), 1u);

    sdtsmment_t e;
    memset(&e, 0, sizeof e);
    ASSERT_EQ(sdts_set_hism_ts(mc, &e, T + 9 * kSec, 1), 0);
    EXPECT_EQ(e.start, T + 9 * kSec);
    EXPECT_EQ(sdts_col_icnt(mc), 3u);
    EXPECT_EQ(sdts_newest_mm(mc->mm)->start, T);
}

TEST(SdtsMm, SysTsIsWholeMicroseconds)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t before = (uint64_t)tv.tv_sec * kSec + (uint64_t)tv.tv_usec * 1000;
    uint64_t now = sdts_get_sys_ts();
    EXPECT_EQ(now % 1000, 0u);
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 10 * kSec);
}

} // namespace
