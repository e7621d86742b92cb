// Time search in the memory rings: ranges to positions for H columns (whole
// and fractional periods, wrapped rings) and L columns (fixed and variable,
// gaps, equal times, wrapped rings), position search in both directions,
// and a reader bisecting an L ring while another thread inserts into it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "eci_error.h"
#include "sdts_col.h"
#include "sdts_db.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mem_db.h"
#include "sdts_mm_int.h"
#include "sdts_rate.h"
#include "sdts_tsearch.h"

namespace {

struct RangeCase {
    uint64_t begin, end;
    int rc;
    uint64_t first_no; // sample number of the first found
    uint64_t found;
};

struct PosCase {
    uint64_t t;
    bool desc;
    int rc;
    uint64_t no;
};

void check_ranges(MemDb &m, sdtscol_t *c, const std::vector<RangeCase> &cases)
{
    uint64_t cap = (uint64_t)c->save_count;
    for (const RangeCase &k : cases) {
        SCOPED_TRACE(testing::Message() << "[" << k.begin << ", " << k.end << "]");
        sdtsmwalk_t w;
        ASSERT_EQ(sdts_select_int(m.db, c, k.begin, k.end, 0, &w), k.rc) << sd_get_err();
        EXPECT_EQ(w.icnt, sdts_col_icnt(c));
        if (k.rc != 1) {
            EXPECT_EQ(w.found, 0u);
            continue;
        }
        EXPECT_EQ(w.first_no, k.first_no);
        EXPECT_EQ(w.found, k.found);
        EXPECT_EQ(w.cur_pos, 1u);
        EXPECT_EQ((uint64_t)w.first_idx, k.first_no % cap);
        EXPECT_EQ(w.cur_idx, w.first_idx);
        EXPECT_EQ((uint64_t)w.last_idx, (k.first_no + k.found - 1) % cap);
    }
}

void check_positions(sdtscol_t *c, const std::vector<PosCase> &cases)
{
    for (const PosCase &k : cases) {
        SCOPED_TRACE(testing::Message() << "t=" << k.t << (k.desc ? " desc" : " asc"));
        sdtsspos_t p;
        ASSERT_EQ(sdts_search_spos(nullptr, c, k.desc ? SDTS_CUR_DESC : 0, k.t, sdts_col_icnt(c), &p), k.rc)
            << sd_get_err();
        if (k.rc == 1) {
            EXPECT_EQ(p.no, k.no);
        }
    }
}

TEST(SdtsTsearch, HRangesOfAFullRing)
{
    // T = 1000, P = 10 ns, N = C = 10: times 1000 .. 1090.
    MemDb m;
    sdtscol_t *c = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=100000000;SAVE_COUNT=10");
    ASSERT_NE(c, nullptr);
    sdtsmwalk_t w;
    EXPECT_EQ(sdts_select_int(m.db, c, 0, ~0ull, 0, &w), 0); // nothing inserted yet
    std::vector<double> v(10, 1.0);
    ASSERT_EQ(sdts_insert(m.db, c->cid, 1000, v.data(), 10), 10) << sd_get_err();
    check_ranges(m, c,
                 {
                     {1085, 1200, 1, 9, 1},  // only the newest, at 1090
                     {1080, 1085, 1, 8, 1},  // 1080 only
                     {1091, 1200, 0, 0, 0},  // after the newest
                     {0, 999, 0, 0, 0},      // before the oldest
                     {0, 1000, 1, 0, 1},     // ends on the oldest
                     {0, ~0ull, 1, 0, 10},   // everything
                     {1031, 1039, 0, 0, 0},  // between two samples
                     {1030, 1030, 1, 3, 1},  // exactly one time
                     {1050, 1040, 0, 0, 0},  // reversed
                 });
    ASSERT_EQ(sdts_select_int(m.db, c, 1085, 5000, 0, &w), 1);
    EXPECT_EQ(w.begin, 1085u);
    EXPECT_EQ(w.end, 1090u); // narrowed to the newest
    EXPECT_EQ(w.base_ts, 1090u);
    EXPECT_EQ(w.cur_ts, 1090u);
    EXPECT_DOUBLE_EQ(w.cur_rate, 1e8);
    ASSERT_EQ(sdts_select_int(m.db, c, 10, 1015, 0, &w), 1);
    EXPECT_EQ(w.begin, 1000u); // narrowed to the oldest
    check_positions(c, {
                           {1085, false, 1, 9},
                           {1085, true, 1, 8},
                           {1080, false, 1, 8},
                           {1080, true, 1, 8},
                           {5, false, 1, 0},
                           {5, true, 0, 0},
                           {1091, false, 0, 0},
                           {1091, true, 1, 9},
                       });
}

TEST(SdtsTsearch, HRangesAfterTheRingWrapped)
{
    // N = 25, C = 10: sample numbers 15 .. 24 held, times 1150 .. 1240.
    MemDb m;
    sdtscol_t *c = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=100000000;SAVE_COUNT=10");
    ASSERT_NE(c, nullptr);
    std::vector<double> v(25, 1.0);
    ASSERT_EQ(sdts_insert(m.db, c->cid, 1000, v.data(), 25), 25);
    check_ranges(m, c,
                 {
                     {1000, 1160, 1, 15, 2}, // begins before the oldest held
                     {1000, 1149, 0, 0, 0},  // only overwritten samples
                     {1195, 1300, 1, 20, 5}, // crosses the ring end
                     {1241, 1300, 0, 0, 0},
                 });
    check_positions(c, {
                           {1100, false, 1, 15},
                           {1100, true, 0, 0},
                           {1300, true, 1, 24},
                           {1201, false, 1, 21},
                           {1201, true, 1, 20},
                       });
}

TEST(SdtsTsearch, HFractionalPeriodAgreesWithEveryTime)
{
    // P = 10/3 ns: the floors of the products put times unevenly, so the
    // quotient alone can land one sample off. Compare with a plain scan.
    MemDb m;
    sdtscol_t *c = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=300000000;SAVE_COUNT=16");
    ASSERT_NE(c, nullptr);
    std::vector<double> v(37, 1.0);
    ASSERT_EQ(sdts_insert(m.db, c->cid, 7, v.data(), 37), 37);
    auto at = [&](uint64_t s) { return 7 + (uint64_t)((double)s * c->rate->period); };
    for (uint64_t t = 0; t < at(37) + 3; t++) {
        SCOPED_TRACE(testing::Message() << "t=" << t);
        int64_t first = -1, last = -1;
        for (uint64_t s = 21; s < 37; s++) {
            if (first < 0 && at(s) >= t) first = (int64_t)s;
            if (at(s) <= t) last = (int64_t)s;
        }
        sdtsspos_t p;
        ASSERT_EQ(sdts_search_spos(nullptr, c, 0, t, 37, &p), first >= 0 ? 1 : 0);
        if (first >= 0) {
            EXPECT_EQ((int64_t)p.no, first);
        }
        ASSERT_EQ(sdts_search_spos(nullptr, c, SDTS_CUR_DESC, t, 37, &p), last >= 0 ? 1 : 0);
        if (last >= 0) {
            EXPECT_EQ((int64_t)p.no, last);
        }
        sdtsmwalk_t w;
        int rc = sdts_select_int(m.db, c, t, t + 5, 0, &w);
        std::vector<uint64_t> want;
        for (uint64_t s = 21; s < 37; s++)
            if (at(s) >= t && at(s) <= t + 5) want.push_back(s);
        ASSERT_EQ(rc, want.empty() ? 0 : 1);
        if (!want.empty()) {
            EXPECT_EQ(w.first_no, want.front());
            EXPECT_EQ(w.found, want.size());
            EXPECT_EQ(w.cur_ts, at(want.front()));
        }
    }
}

TEST(SdtsTsearch, HWithoutRateRecordFails)
{
    MemDb m;
    sdtscol_t *c = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    double v = 1;
    ASSERT_EQ(sdts_insert(m.db, c->cid, 1000, &v, 1), 1);
    sdtsrate_t *r = c->rate;
    c->rate = nullptr;
    sdtsmwalk_t w;
    EXPECT_EQ(sdts_select_int(m.db, c, 0, ~0ull, 0, &w), -1);
    EXPECT_EQ(eci_error_last_code(), SDTS_E_NORATE_H);
    c->rate = r;
}

// L fixed and L variable keep their times in the same place of a record,
// so every L case runs on both.
class SdtsTsearchL : public testing::TestWithParam<const char *> {
protected:
    MemDb m;
    sdtscol_t *fill(int32_t cap, const std::vector<uint64_t> &times)
    {
        std::string par = std::string("COL_TYPE=L;SAVE_COUNT=") + std::to_string(cap) + ";" + GetParam();
        sdtscol_t *c = m.col("l", par.c_str());
        if (c == nullptr) return nullptr;
        for (uint64_t t : times) {
            double v = (double)t;
            EXPECT_EQ(sdts_insert(m.db, c->cid, t, &v, (int32_t)sizeof v), 1) << sd_get_err();
        }
        return c;
    }
};

TEST_P(SdtsTsearchL, RangesOfAPartlyFilledRing)
{
    sdtscol_t *c = fill(5, {10, 20, 30});
    ASSERT_NE(c, nullptr);
    check_ranges(m, c,
                 {
                     {15, 25, 1, 1, 1},  // the record of 20
                     {31, 40, 0, 0, 0},  // after the newest
                     {5, 10, 1, 0, 1},   // ends on the oldest
                     {1, 9, 0, 0, 0},    // before the oldest
                     {21, 29, 0, 0, 0},  // inside a gap
                     {0, ~0ull, 1, 0, 3},
                     {30, 10, 0, 0, 0},  // reversed
                 });
    sdtsmwalk_t w;
    ASSERT_EQ(sdts_select_int(m.db, c, 11, 30, 0, &w), 1);
    EXPECT_EQ(w.cur_ts, 20u);
    check_positions(c, {
                           {35, false, 0, 0},
                           {5, true, 0, 0},
                           {5, false, 1, 0},
                           {35, true, 1, 2},
                           {20, false, 1, 1},
                           {20, true, 1, 1},
                           {25, false, 1, 2},
                           {25, true, 1, 1},
                       });
}

TEST_P(SdtsTsearchL, EqualTimesAreFoundWhole)
{
    // Four records share 20: a range on 20 takes all of them, and the
    // position search gives the first (ascending) or last (descending).
    sdtscol_t *c = fill(8, {10, 20, 20, 20, 20, 30});
    ASSERT_NE(c, nullptr);
    check_ranges(m, c,
                 {
                     {20, 20, 1, 1, 4},
                     {15, 20, 1, 1, 4},
                     {20, 25, 1, 1, 4},
                     {10, 20, 1, 0, 5},
                     {20, 30, 1, 1, 5},
                 });
    check_positions(c, {
                           {20, false, 1, 1},
                           {20, true, 1, 4},
                       });
}

TEST_P(SdtsTsearchL, RangesAfterTheRingWrapped)
{
    // N = 7, C = 5: 30 40 50 60 70 held, the oldest at ring index 2.
    sdtscol_t *c = fill(5, {10, 20, 30, 40, 50, 60, 70});
    ASSERT_NE(c, nullptr);
    check_ranges(m, c,
                 {
                     {0, 100, 1, 2, 5},  // all held, crossing the ring end
                     {45, 65, 1, 4, 2},  // 50 at index 4, 60 at index 0
                     {0, 25, 0, 0, 0},   // only overwritten records
                     {0, 30, 1, 2, 1},
                     {61, 69, 0, 0, 0},
                     {70, 70, 1, 6, 1},
                 });
    sdtsmwalk_t w;
    ASSERT_EQ(sdts_select_int(m.db, c, 45, 65, 0, &w), 1);
    EXPECT_EQ(w.first_idx, 4);
    EXPECT_EQ(w.last_idx, 0);
    check_positions(c, {
                           {15, false, 1, 2},
                           {15, true, 0, 0},
                           {55, true, 1, 4},
                           {55, false, 1, 5},
                           {71, false, 0, 0},
                       });
    // A caller's older count searches the ring as that count left it, as
    // long as the records it needs are still there.
    sdtsspos_t p;
    EXPECT_EQ(sdts_search_spos(nullptr, c, 0, 55, 6, &p), 1);
    EXPECT_EQ(p.no, 5u);
    // A count that was never published is no larger than the ring's own.
    EXPECT_EQ(sdts_search_spos(nullptr, c, SDTS_CUR_DESC, 100, 1000, &p), 1);
    EXPECT_EQ(p.no, 6u);
}

TEST_P(SdtsTsearchL, RecordsTheCallerCountNoLongerHoldsAreRefused)
{
    // The caller located the ring at N = 3; four inserts later the records
    // of that count's oldest samples are gone.
    sdtscol_t *c = fill(4, {10, 20, 30, 40, 50, 60, 70});
    ASSERT_NE(c, nullptr);
    sdtsspos_t p;
    EXPECT_EQ(sdts_search_spos(nullptr, c, 0, 5, 3, &p), -1);
    EXPECT_EQ(eci_error_last_code(), SDTS_E_WRAPPED);
}

TEST_P(SdtsTsearchL, OldestRecordUnderAnInsertInProgressIsRefused)
{
    // A full ring of equal times: the insert of the next one (same time)
    // rewrites the oldest record, and until it is published nothing in
    // the times shows it. The write it announced must make a search that
    // copied the oldest record refuse instead of answering with it.
    sdtscol_t *c = fill(4, {10, 20, 20, 20, 20});
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(sdts_col_icnt(c), 5u);
    struct Case {
        const char *what;
        uint64_t begun;  // the count the announced write will publish
        int rc;          // of the ascending search for 20 and the range 15..25
        uint64_t no;     // sample found
    } cases[] = {
        {"no write begun", 5, 1, 1},
        {"the write of sample 5 begun", 6, -1, 0},
        {"a later write begun", 7, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        __atomic_store_n(&c->wbegun, k.begun, __ATOMIC_RELAXED);
        sdtsspos_t p;
        EXPECT_EQ(sdts_search_spos(nullptr, c, 0, 20, 5, &p), k.rc);
        sdtsmwalk_t w;
        EXPECT_EQ(sdts_select_int(m.db, c, 15, 25, 0, &w), k.rc);
        if (k.rc < 0) {
            EXPECT_EQ(eci_error_last_code(), SDTS_E_WRAPPED);
            continue;
        }
        EXPECT_EQ(p.no, k.no);
        EXPECT_EQ(w.first_no, k.no);
        EXPECT_EQ(w.found, 4u);
    }
    // The insert itself announces and publishes: the oldest is sample 2.
    __atomic_store_n(&c->wbegun, 5, __ATOMIC_RELAXED);
    double v = 20;
    ASSERT_EQ(sdts_insert(m.db, c->cid, 20, &v, (int32_t)sizeof v), 1) << sd_get_err();
    EXPECT_EQ(c->wbegun, 6u);
    sdtsspos_t p;
    ASSERT_EQ(sdts_search_spos(nullptr, c, 0, 20, 6, &p), 1);
    EXPECT_EQ(p.no, 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SdtsTsearchL,
                         testing::Values("DATA_TYPE=double;", "DATA_TYPE=binary;LV_MAX=16;"));

TEST(SdtsTsearch, MRangesAcrossRateHistoryEntries)
{
    // Entries: 1000 1010 1020 (10 ns) | pause: 2000 2010 (10 ns) | rate
    // change: 3000 3020 (20 ns); sample numbers 0 .. 6 in a ring of 8.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=100000000;SAVE_COUNT=8");
    ASSERT_NE(c, nullptr);
    double v[3] = {1, 2, 3};
    ASSERT_EQ(sdts_insert(m.db, c->cid, 1000, v, 3), 3) << sd_get_err();
    ASSERT_EQ(sdts_insert(m.db, c->cid, 2000, v, 2), 2) << sd_get_err();
    ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", 5e7), 0) << sd_get_err();
    ASSERT_EQ(sdts_insert(m.db, c->cid, 3000, v, 2), 2) << sd_get_err();
    ASSERT_EQ(c->mm->used, 3);
    check_ranges(m, c,
                 {
                     {1015, 2005, 1, 2, 2},  // end of the first entry, start of the second
                     {2010, 3020, 1, 4, 3},  // second and third
                     {1500, 1900, 0, 0, 0},  // the pause between entries
                     {0, 999, 0, 0, 0},
                     {3021, 5000, 0, 0, 0},
                     {3000, 3000, 1, 5, 1},
                     {0, ~0ull, 1, 0, 7},
                 });
    sdtsmwalk_t w;
    ASSERT_EQ(sdts_select_int(m.db, c, 2010, 3020, 0, &w), 1);
    EXPECT_EQ(w.mm_first, 1u);
    EXPECT_EQ(w.mm_cur, 1u);
    EXPECT_EQ(w.mm_last, 2u);
    EXPECT_EQ(w.mm_in, 1u);
    EXPECT_EQ(w.mm_ent.start, 2000u);
    EXPECT_DOUBLE_EQ(w.cur_rate, 1e8); // the first contributing entry's
    EXPECT_EQ(w.cur_ts, 2010u);
    ASSERT_EQ(sdts_select_int(m.db, c, 3000, 3000, 0, &w), 1);
    EXPECT_DOUBLE_EQ(w.cur_rate, 5e7);
    check_positions(c, {
                           {1500, false, 1, 3},
                           {1500, true, 1, 2},
                           {3010, false, 1, 6},
                           {3010, true, 1, 5},
                           {5000, false, 0, 0},
                           {5, true, 0, 0},
                           {5, false, 1, 0},
                       });
    sdtsspos_t p;
    ASSERT_EQ(sdts_search_spos(nullptr, c, 0, 1500, 7, &p), 1);
    EXPECT_EQ(p.mm_pos, 1u);
    EXPECT_EQ(p.mm_in, 0u);
    // A caller holding an older count (the inserter went on since it took
    // it) sees none of the newer samples: descending past them it gets its
    // own newest, ascending onto them nothing.
    struct OlderCount {
        uint64_t n, t;
        bool desc;
        int rc;
        uint64_t no, mm_pos, mm_in;
    } const older[] = {
        {4, 5000, true, 1, 3, 1, 0},  // its newest opens the second entry; the third is all newer
        {6, 5000, true, 1, 5, 2, 0},  // its newest opens the third entry
        {6, 3010, true, 1, 5, 2, 0},  // at or before t anyway
        {4, 2005, false, 0, 0, 0, 0}, // the first at or after t is newer
    };
    for (const OlderCount &k : older) {
        SCOPED_TRACE(testing::Message() << "count " << k.n << " t " << k.t << (k.desc ? " desc" : " asc"));
        ASSERT_EQ(sdts_search_spos(nullptr, c, k.desc ? SDTS_CUR_DESC : 0, k.t, k.n, &p), k.rc) << sd_get_err();
        if (k.rc != 1) continue;
        EXPECT_EQ(p.no, k.no);
        EXPECT_EQ(p.mm_pos, k.mm_pos);
        EXPECT_EQ(p.mm_in, k.mm_in);
    }

    // Three more at 20 ns wrap the ring: samples 0 and 1 are gone, the
    // first entry holds only 1020.
    ASSERT_EQ(sdts_insert(m.db, c->cid, 0, v, 3), 3) << sd_get_err();
    check_ranges(m, c,
                 {
                     {0, 1015, 0, 0, 0},
                     {0, 1020, 1, 2, 1},
                     {3030, 9999, 1, 7, 3},  // crosses the ring end
                 });
    check_positions(c, {
                           {5, false, 1, 2},
                           {3030, false, 1, 7},
                           {9999, true, 1, 9},
                       });

    // A history slot lost inside the held range is an error, not a gap.
    sdtsmment_t **slot = &c->mm->entries[(c->mm->oldest + 1) % c->mm->count];
    sdtsmment_t *keep = *slot;
    *slot = nullptr;
    EXPECT_EQ(sdts_select_int(m.db, c, 0, ~0ull, 0, &w), -1);
    EXPECT_EQ(eci_error_last_code(), SDTS_E_NOCLOCK);
    EXPECT_EQ(sdts_search_spos(nullptr, c, 0, 5000, 10, &p), -1);
    EXPECT_EQ(eci_error_last_code(), SDTS_E_NOCLOCK);
    *slot = keep;
}

TEST(SdtsTsearch, EmptyInactiveAndMColumns)
{
    MemDb m;
    sdtscol_t *l = m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4");
    sdtscol_t *off = m.col("off", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4;COL_ACT=I");
    sdtscol_t *mm = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=4");
    ASSERT_TRUE(l != nullptr && off != nullptr && mm != nullptr);
    sdtsmwalk_t w;
    sdtsspos_t p;
    EXPECT_EQ(sdts_select_int(m.db, l, 0, ~0ull, 0, &w), 0);
    EXPECT_EQ(w.first_idx, -1);
    EXPECT_EQ(sdts_search_spos(nullptr, l, 0, 0, 0, &p), 0);
    EXPECT_EQ(sdts_select_int(m.db, mm, 0, ~0ull, 0, &w), 0);
    EXPECT_EQ(sdts_select_int(m.db, off, 0, ~0ull, 0, &w), -1);
    EXPECT_EQ(eci_error_last_code(), SDTS_E_INACTIVE);
    EXPECT_EQ(sdts_select_int(m.db, l, 0, 1, 0, nullptr), -1);
}

TEST(SdtsTsearch, MRingIndexesFollowSampleNumbersWhileTheEntryIsCountedIn)
{
    // The inserter counts a sample into the oldest entry (overwritten, then
    // oldest_slot) after it published the count, so a reader's copy can
    // hold the new overwritten beside the old oldest_slot with nothing in
    // the counts to show it. The ring indexes of a selection must not
    // depend on that pair: sample n sits at ring index n mod SAVE_COUNT.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 6; i++) {
        double v = i;
        ASSERT_EQ(sdts_insert(m.db, c->cid, i == 0 ? 1000000000ull : 0, &v, 1), 1) << sd_get_err();
    }
    sdtsmment_t *e = sdts_newest_mm(c->mm);
    ASSERT_NE(e, nullptr);
    // Samples 2 .. 5 held: the entry's oldest is its sample 2, at index 2.
    ASSERT_EQ(e->overwritten, 2u);
    ASSERT_EQ(e->oldest_slot, 2);
    for (int torn = 0; torn < 2; torn++) {
        SCOPED_TRACE(torn ? "overwritten counted, oldest_slot not yet" : "settled");
        e->overwritten = 2u + (uint64_t)torn;
        sdtsmwalk_t w;
        // Times 4 s .. 6 s: samples 3 .. 5 (sample k at 1 s + k s).
        ASSERT_EQ(sdts_select_int(m.db, c, 4000000000ull, 6000000000ull, 0, &w), 1) << sd_get_err();
        EXPECT_EQ(w.first_no, 3u);
        EXPECT_EQ(w.found, 3u);
        EXPECT_EQ(w.first_idx, 3);
        EXPECT_EQ(w.last_idx, 1);
    }
    e->overwritten = 2;
}

TEST(SdtsTsearch, ReaderBesideAnInserterNeverSeesNewerUnderOlderTimes)
{
    // Sample i has time 1000 + 10 i, so every answer can be checked from
    // the sample number alone: a search either fails with SDTS_E_WRAPPED
    // or describes the ring at the count it took.
    MemDb m;
    sdtscol_t *c = m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=8");
    ASSERT_NE(c, nullptr);
    const uint64_t total = 1000000;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> stored{0};
    std::thread ins([&] {
        uint64_t i = 0;
        for (; i < total; i++) {
            double v = (double)i;
            if (sdts_insert(m.db, c->cid, 1000 + 10 * i, &v, 8) != 1) break;
        }
        stored = i;
        done = true;
    });
    uint64_t ok = 0, bad = 0;
    // A loaded machine can overwrite every ring the reader copies while the
    // inserter runs: the last hundred rounds read the finished ring.
    for (uint64_t round = 0, quiet = 0; round < 1000 || quiet < 100; round++) {
        if (done) quiet++;
        uint64_t n = sdts_col_icnt(c);
        uint64_t begin = 1000 + 10 * (n > 6 ? n - 6 : 0) - 5; // between the oldest two
        sdtsmwalk_t w;
        int rc = sdts_select_int(m.db, c, begin, begin + 30, 0, &w);
        if (rc < 0) {
            ASSERT_EQ(eci_error_last_code(), SDTS_E_WRAPPED);
            continue;
        }
        if (w.icnt == 0) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        uint64_t o = w.icnt > 8 ? w.icnt - 8 : 0;
        uint64_t want_first = (begin - 1000 + 9) / 10;
        if (want_first < o) want_first = o;
        uint64_t want_last = (begin + 30 - 1000) / 10;
        if (want_last > w.icnt - 1) want_last = w.icnt - 1;
        if (rc == 0) {
            if (want_first <= want_last && bad++ < 5)
                ADD_FAILURE() << "count " << w.icnt << " begin " << begin << ": none, want " << want_first << ".."
                              << want_last;
            continue;
        }
        if (w.first_no != want_first || w.found != want_last - want_first + 1 ||
            w.cur_ts != 1000 + 10 * w.first_no || (uint64_t)w.first_idx != w.first_no % 8) {
            if (bad++ < 5)
                ADD_FAILURE() << "count " << w.icnt << " begin " << begin << ": first " << w.first_no << " found "
                              << w.found << " at " << w.cur_ts << ", want " << want_first << ".." << want_last;
        } else {
            ok++;
        }
    }
    ins.join();
    EXPECT_EQ(stored.load(), total);
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(ok, 0u);
}

TEST(SdtsTsearch, MReaderBesideRateChangesAndRetiringEntries)
{
    // Every fourth sample a rate change opens an entry, and a ring of four
    // retires the oldest entry as often: a search copying an entry while
    // it retires must read live memory (the sanitizer builds catch a read
    // of freed memory) and answer either rightly or with a refusal. The
    // rate never really changes, so sample i has time T + i x 0.1 s.
    const uint64_t T = 1000000000000ull, period = 100000000ull;
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4;MM_COUNT=3");
    ASSERT_NE(c, nullptr);
    const uint64_t total = 400000;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> stored{0};
    std::thread ins([&] {
        uint64_t i = 0;
        for (; i < total; i++) {
            double v = (double)i;
            if (i % 4 == 3 && sdts_set_smpl_rate(m.db, "m", 10) != 0) break;
            if (sdts_insert(m.db, c->cid, T + i * period, &v, 1) != 1) break;
        }
        stored = i;
        done = true;
    });
    uint64_t ok = 0, bad = 0;
    // A loaded machine can overwrite every ring the reader copies while the
    // inserter runs: the last hundred rounds read the finished ring.
    for (uint64_t round = 0, quiet = 0; round < 1000 || quiet < 100; round++) {
        if (done) quiet++;
        uint64_t n = sdts_col_icnt(c);
        uint64_t t = T + (n > 2 ? n - 2 : 0) * period - period / 2;
        sdtsspos_t p;
        int rc = sdts_search_spos(nullptr, c, 0, t, n, &p);
        if (rc < 0) {
            int e = eci_error_last_code();
            if (e != SDTS_E_WRAPPED && e != SDTS_E_NOCLOCK && bad++ < 5) ADD_FAILURE() << "error " << e;
            continue;
        }
        if (rc == 1 && (p.no >= n || T + p.no * period < t)) {
            if (bad++ < 5) ADD_FAILURE() << "count " << n << " t " << t << ": sample " << p.no;
            continue;
        }
        sdtsmwalk_t w;
        rc = sdts_select_int(m.db, c, t, t + 2 * period, 0, &w);
        if (rc < 0) {
            int e = eci_error_last_code();
            if (e != SDTS_E_WRAPPED && e != SDTS_E_NOCLOCK && bad++ < 5) ADD_FAILURE() << "error " << e;
            continue;
        }
        if (rc == 1 && (w.cur_ts != T + w.first_no * period || w.cur_ts < t || w.first_no >= w.icnt)) {
            if (bad++ < 5) ADD_FAILURE() << "count " << w.icnt << " t " << t << ": first " << w.first_no;
            continue;
        }
        ok++;
    }
    ins.join();
    EXPECT_EQ(stored.load(), total);
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(ok, 0u);
}

TEST(SdtsTsearch, MSearchesBesideAPacedInserterAreNeverRefused)
{
    // An M search copies the rate history and starts over when the count
    // moved meanwhile. With a ring far larger than what is inserted no
    // sample ever leaves it, so no search may be refused: a refusal here
    // ended a cursor's fetch over a 1 kHz column now and then.
    const uint64_t T = 1000000000000ull, period = 1000000ull; // 1 kHz
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=4000000");
    ASSERT_NE(c, nullptr);
    std::vector<double> v(10, 1.0);
    ASSERT_EQ(sdts_insert(m.db, c->cid, T, v.data(), 10), 10);
    std::atomic<bool> done{false};
    std::thread ins([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            if (sdts_insert(m.db, c->cid, 0, v.data(), 10) != 10) break;
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
        done = true;
    });
    uint64_t refused = 0, searches = 0;
    while (!done) {
        uint64_t n = sdts_col_icnt(c);
        uint64_t t = T + n / 2 * period;
        sdtsspos_t p;
        if (sdts_search_spos(nullptr, c, 0, t, n, &p) < 0) refused++;
        sdtsmwalk_t w;
        if (sdts_select_int(m.db, c, t, t + 100 * period, 0, &w) < 0) refused++;
        searches++;
    }
    ins.join();
    EXPECT_EQ(refused, 0u) << "of " << searches << " searches";
    EXPECT_GT(searches, 0u);
}

} // namespace
