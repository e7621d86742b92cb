/*
 * Cursor tests: the exact records of column, table, interval and window
 * cursors over one fixed insert sequence, both ways and across blocks;
 * extension, cancellation, open ends, and the refusals.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdts_mem_db.h"
#include "eci_mem.h"
#include "sd.h"
#include "sdts_cur.h"
#include "sdts_cur_int.h"
#include "sdts_ins.h"
#include "sdts_rate.h"
#include "sdts_cur_records.h"

namespace {

using namespace curtest;

struct TwoCols : MemDb {
    int32_t a = 0, b = 0;
    int32_t ids[2] = {0, 0};
    TwoCols()
    {
        fill_two(db, "", ids);
        a = ids[0];
        b = ids[1];
    }
};

TEST(Cursor, ColumnRecordsBothWaysInOneAndManyBlocks)
{
    TwoCols m;
    const Recs &asc = kColAsc;
    const Recs des = reversed(asc);
    struct Case {
        uint32_t flags;
        uint64_t span;  // 0: default blocks
        const Recs *want;
    } cases[] = {
        {0, 0, &asc}, {SDTS_CUR_DESC, 0, &des}, {0, 700 * kMs, &asc}, {SDTS_CUR_DESC, 700 * kMs, &des},
        {SDTS_CUR_DESC, 1, &des},
    };
    for (const Case &k : cases) {
        sdtscuropt_t o = small_blocks(k.span);
        sdtscur_t *c = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + 10 * kS, 0, k.flags, &o, k.span ? 1 : 0);
        ASSERT_NE(c, nullptr) << sd_get_err();
        EXPECT_EQ(column_records(c, m.a), *k.want) << "flags " << k.flags << " span " << k.span;
        EXPECT_EQ(sdts_close_cur(c), 0);
    }
}

TEST(Cursor, DescendingBlocksStayBounded)
{
    // 2000 samples a millisecond apart: with one-millisecond blocks and a
    // threshold of 1, no block holds more than one pass.
    MemDb m;
    int32_t cid = m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4096")->cid;
    for (int i = 0; i < 2000; i++) {
        double v = i;
        ASSERT_EQ(sdts_insert(m.db, cid, kT0 + (uint64_t)i * kMs, &v, 8), 1);
    }
    sdtscuropt_t o = small_blocks(kMs);
    sdtscur_t *c = sdts_open_curex(m.db, &cid, 1, kT0, kT0 + 2 * kS, 0, SDTS_CUR_DESC, &o, 1);
    ASSERT_NE(c, nullptr) << sd_get_err();
    uint64_t prev = UINT64_MAX;
    int n = 0, most = 0;
    while (sdts_fetch_cur(c) == 1) {
        EXPECT_LT(c->ts, prev);
        prev = c->ts;
        most = std::max(most, c->nbulk);
        n++;
    }
    EXPECT_EQ(n, 2000);
    EXPECT_LE(most, 4);
    sdts_close_cur(c);
}

TEST(Cursor, TableRecordsWithStatistics)
{
    TwoCols m;
    const Recs &asc = kTableAsc;
    const Recs des = reversed(asc);
    for (uint32_t dir : {0u, (uint32_t)SDTS_CUR_DESC}) {
        for (uint64_t span : {uint64_t{0}, 300 * kMs}) {
            sdtscuropt_t o = small_blocks(span);
            sdtscur_t *c =
                sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 0, SDTS_CUR_VTBL | dir, &o, span ? 1 : 0);
            ASSERT_NE(c, nullptr) << sd_get_err();
            EXPECT_EQ(table_records(c), dir ? des : asc) << span;
            sdts_close_cur(c);
        }
    }
    sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 0, SDTS_CUR_VTBL | SDTS_CUR_STAT);
    ASSERT_NE(c, nullptr) << sd_get_err();
    Recs want = asc;
    want.push_back("S0:4,3");
    EXPECT_EQ(table_records(c), want);
    sdstat_t st;
    EXPECT_EQ(sdts_get_cur_stat(c, m.b, &st), 0) << sd_get_err();
    EXPECT_EQ(st.count, 3);
    sdts_close_cur(c);

    // Statistics only: no data values, but every sample counted.
    sdtscuropt_t so;
    sdts_set_curex_opt(&so, SDTS_OPT_STAT, m.b, 1 | 0x8000, nullptr, 0, 0);
    c = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 0, SDTS_CUR_VTBL | SDTS_CUR_STAT, &so, 1);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(table_records(c), (Recs{"0:1,-", "1000:2,-", "2000:3,-", "3500:4,-", "S0:-,3"}));
    sdts_close_cur(c);
}

TEST(Cursor, IntervalRecords)
{
    TwoCols m;
    const uint32_t start = SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND;
    struct Case {
        uint32_t flags;
        uint64_t end;
        Recs want;
    } cases[] = {
        // Labelled by start, [T0, T0+5s): the last interval carries both.
        {start, 5000, kIntervalStart},
        {start | SDTS_CUR_NOCARRY, 5000,
         {"0/0:1=1,0=-", "1000/0:1=2,1=10", "2000/0:1=3,1=20", "3000/0:1=4,1=30", "4000/1:0=-,0=-"}},
        // Labelled by end, [T0, T0+4s]: (T0+2s, T0+3s] holds only b.
        {0, 4000, {"0/0:1=1,0=-", "1000/0:1=2,1=10", "2000/8:1=3,2=10", "3000/8:2=3,1=20", "4000/0:1=4,1=30"}},
    };
    for (Case &k : cases) {
        sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + k.end * kMs, kS, k.flags);
        ASSERT_NE(c, nullptr) << sd_get_err();
        EXPECT_EQ(interval_records(c), k.want) << k.flags;
        sdts_close_cur(c);
    }
    sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 2 * kS, SDTS_CUR_INTVSTART | SDTS_CUR_FIRSTVAL);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(interval_records(c), (Recs{"0/0:1=1,1=10", "2000/0:1=3,1=20", "4000/9:2=3,2=20"}));
    sdts_close_cur(c);
    // Small blocks: an interval labelled by its start never straddles two
    // blocks, so every interval still holds all its samples.
    sdtscuropt_t o = small_blocks(kS);
    sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, kS, 1);
    c = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 2 * kS, SDTS_CUR_INTVSTART, &o, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(interval_records(c), (Recs{"0/0:1=2,1=10", "2000/0:1=4,1=30", "4000/9:2=4,2=30"}));
    sdts_close_cur(c);
}

// Counters that a 16-bit or 32-bit field would wrap: 70,000 intervals
// delivered one by one, an interval count beyond 2^32, and a block whose
// rate table holds 70,000 rates (an M column whose rate alternates with
// every sample).
TEST(Cursor, CountersPastSixteenAndThirtyTwoBits)
{
    const int32_t kN = 70000;
    MemDb m;
    int32_t h = m.col("h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=1000;SAVE_COUNT=70000")->cid;
    int32_t mm = m.col("m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1000;SAVE_COUNT=70000;MM_COUNT=70001")->cid;
    std::vector<int32_t> v(kN);
    for (int32_t i = 0; i < kN; i++) v[i] = i;
    ASSERT_EQ(sdts_insert(m.db, h, kT0, v.data(), kN), kN);
    for (int32_t i = 0; i < kN; i++) {
        ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", i % 2 == 0 ? 1000.0 : 2000.0), 0) << sd_get_err();
        ASSERT_EQ(sdts_insert(m.db, mm, kT0 + (uint64_t)i * kMs, &v[i], 1), 1) << sd_get_err();
    }

    // One interval per sample of h: 1 ms each.
    sdtscur_t *c = sdts_open_cur(m.db, &h, 1, kT0, kT0 + (uint64_t)kN * kMs - 1, kMs, SDTS_CUR_INTVSTART);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(c->nintv, kN);
    int32_t n = 0, bad = 0, r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        sdtscurval_t cv;
        uint64_t ts = 0;
        ASSERT_EQ(sdts_get_cur_aggr(c, &ts, &cv, 1), 0);
        int32_t x = -1;
        if (cv.value != nullptr) memcpy(&x, cv.value, 4);
        bad += ts != kT0 + (uint64_t)n * kMs || cv.count != 1 || x != n;
        n++;
    }
    EXPECT_EQ(r, 0) << sd_get_err();
    EXPECT_EQ(n, kN);
    EXPECT_EQ(bad, 0);
    sdts_close_cur(c);

    // 1 ns intervals over 5 s: the count needs 33 bits; the header shows
    // it capped, and the first intervals come as usual.
    c = sdts_open_cur(m.db, &h, 1, kT0, kT0 + 5 * kS, 1, SDTS_CUR_INTVSTART);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(sdts_curp(c)->nintv, 5 * kS + 1);
    EXPECT_EQ(c->nintv, INT32_MAX);
    ASSERT_EQ(sdts_fetch_cur(c), 1) << sd_get_err();
    sdtscurval_t cv;
    uint64_t ts = 0;
    ASSERT_EQ(sdts_get_cur_aggr(c, &ts, &cv, 1), 0);
    EXPECT_EQ(ts, kT0);
    EXPECT_EQ(cv.count, 1);
    sdts_close_cur(c);

    // All of m in one block: every sample's rate from the table.
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, 100 * kS, 2 * kN);
    c = sdts_open_curex(m.db, &mm, 1, kT0, kT0 + (uint64_t)kN * kMs, 0, 0, &o, 1);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(c->nbulk, kN);
    n = bad = 0;
    while ((r = sdts_fetch_cur(c)) == 1) {
        sdtscurval_t dv;
        ASSERT_EQ(sdts_get_cur_dat(c, &dv), 0);
        int32_t x = -1;
        if (dv.value != nullptr) memcpy(&x, dv.value, 4);
        bad += x != n || dv.rate != (n % 2 == 0 ? 1000.0 : 2000.0);
        n++;
    }
    EXPECT_EQ(r, 0) << sd_get_err();
    EXPECT_EQ(n, kN);
    EXPECT_EQ(bad, 0);
    sdts_close_cur(c);
}

TEST(Cursor, IntervalStatisticsPerInterval)
{
    TwoCols m;
    sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 2 * kS, SDTS_CUR_INTVSTART | SDTS_CUR_STAT);
    ASSERT_NE(c, nullptr) << sd_get_err();
    std::vector<int> counts;
    while (sdts_fetch_cur(c) == 1) {
        sdtscurval_t v[2];
        uint64_t ts;
        ASSERT_EQ(sdts_get_cur_aggr(c, &ts, v, 2), 0);
        ASSERT_NE(v[0].stat, nullptr);
        counts.push_back(v[0].stat->count);
        counts.push_back(v[1].stat->count);
    }
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 2, 2, 0, 0}));
    sdstat_t st;
    EXPECT_EQ(sdts_get_cur_stat(c, m.a, &st), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_CURSTAT);
    sdts_close_cur(c);
}

TEST(Cursor, ExtensionContinuesIntervals)
{
    TwoCols m;
    const uint32_t f = SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND;
    sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 2 * kS, kS, f);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nintv, 2);
    ASSERT_EQ(sdts_fetch_cur(c), 1);
    EXPECT_EQ(sdts_extend_cur(c, kT0 + 4 * kS), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_EXTINTV);
    EXPECT_EQ(interval_records(c), (Recs{"1000/0:1=2,1=10"}));
    EXPECT_EQ(sdts_extend_cur(c, kT0 + 2 * kS - 1), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_CURRANGE);
    ASSERT_EQ(sdts_extend_cur(c, kT0 + 4 * kS), 0) << sd_get_err();
    EXPECT_EQ(c->st, kT0 + 2 * kS);
    EXPECT_EQ(c->et, kT0 + 4 * kS);
    EXPECT_EQ(c->nintv, 2);
    EXPECT_EQ(interval_records(c), (Recs{"2000/0:1=3,1=20", "3000/0:1=4,1=30"}));
    // A fetch with the next end extends on its own; one not later does not.
    ASSERT_EQ(sdts_fetch_curex(c, kT0 + 4 * kS), 0);
    ASSERT_EQ(sdts_fetch_curex(c, kT0 + 5 * kS), 1) << sd_get_err();
    EXPECT_EQ(c->ts, kT0 + 4 * kS);
    EXPECT_EQ(c->stat, SDTS_ST_EMPTY | SDTS_ST_CARRY);
    sdts_close_cur(c);

    // A cursor that had no interval yet begins its first at its begin, not
    // one interval after the epoch.
    c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0, kS, f);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(c->nintv, 0);
    EXPECT_EQ(sdts_fetch_cur(c), 0);
    ASSERT_EQ(sdts_fetch_curex(c, kT0 + 2 * kS), 1) << sd_get_err();
    EXPECT_EQ(c->ts, kT0);
    ASSERT_EQ(sdts_fetch_cur(c), 1);
    EXPECT_EQ(c->ts, kT0 + kS);
    sdts_close_cur(c);

    c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 2 * kS, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sdts_extend_cur(c, kT0 + 4 * kS), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOEXTEND);
    sdts_close_cur(c);

    // A column cursor extended before it was read to the end keeps the
    // records it still held.
    c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 2 * kS, 0, SDTS_CUR_EXTEND);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(sdts_fetch_curex(c, kT0 + 3 * kS), 1);
    Recs got = {ms_of(c->ts)};
    for (std::string &s : column_records(c, m.a)) got.push_back(s.substr(0, s.find(':')));
    EXPECT_EQ(got, (Recs{"0", "1000", "1000"}));
    ASSERT_EQ(sdts_fetch_curex(c, kT0 + 3 * kS), 1);
    EXPECT_EQ(ms_of(c->ts), "2000");
    sdts_close_cur(c);
}

TEST(Cursor, TumblingWindows)
{
    TwoCols m;
    sdtscur_t *c =
        sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 2 * kS, SDTS_CUR_TUMBLE | SDTS_CUR_STAT);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(c->nintv, 2);
    EXPECT_EQ(table_records(c, true), kTumbleStat);
    sdts_close_cur(c);

    // A window shorter than the interval waits for an extension.
    c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 3 * kS, 2 * kS, SDTS_CUR_TUMBLE | SDTS_CUR_EXTEND);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(table_records(c, true), (Recs{"w1 0:1,-", "w1 1000:2,10"}));
    EXPECT_EQ(sdts_fetch_curex(c, kT0 + 3500 * kMs), 0);
    EXPECT_EQ(sdts_fetch_curex(c, kT0 + 4 * kS), 1);
    EXPECT_EQ(c->win_no, 2u);
    sdts_close_cur(c);

    struct Bad {
        uint64_t intv;
    } bad[] = {{0}, {1ull << 63}, {UINT64_MAX}};
    for (const Bad &k : bad) {
        EXPECT_EQ(sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, k.intv, SDTS_CUR_TUMBLE), nullptr);
        EXPECT_EQ(sd_get_err(), SDTS_E_TUMBLE) << k.intv;
    }
    EXPECT_EQ(sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, kS, SDTS_CUR_TUMBLE | SDTS_CUR_DESC), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_GROUPDESC);
}

TEST(Cursor, EmptyWindowsAreSkippedWithoutStatistics)
{
    TwoCols m;
    // One-millisecond windows over a day: only the windows with data are
    // visited.
    sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 86400 * kS, kMs, SDTS_CUR_TUMBLE);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(table_records(c, true), (Recs{"w1 0:1,-", "w1001 1000:2,10", "w2001 2000:3,-", "w2501 2500:-,20",
                                           "w3501 3500:4,30"}));
    sdts_close_cur(c);
}

struct VchgDb : MemDb {
    int32_t w = 0;
    VchgDb()
    {
        w = col("w", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=64")->cid;
        const int32_t vals[] = {5, 5, 7, 7, 9};
        for (int i = 0; i < 5; i++) EXPECT_EQ(sdts_insert(db, w, kT0 + (uint64_t)i * kS, &vals[i], 4), 1);
    }
};

std::vector<std::string> vchg_records(sdtscur_t *c)
{
    std::vector<std::string> out;
    while (sdts_fetch_cur(c) == 1) {
        sdtscurval_t v;
        EXPECT_EQ(sdts_get_cur_val(c, &v, 1), 0);
        std::string s = "w" + std::to_string(c->win_no) + (c->rflg == SDTS_REC_STAT ? " S" : " ");
        if (c->rflg == SDTS_REC_STAT)
            s += "[" + ms_of(c->win_st) + "," + ms_of(c->win_et) + "]m" + std::to_string(c->win_mark) + ":" +
                 (v.stat != nullptr ? std::to_string(v.stat->count) : "-");
        else
            s += ms_of(c->ts);
        out.push_back(s);
    }
    return out;
}

TEST(Cursor, ValueChangeWindows)
{
    VchgDb m;
    sdtscuropt_t os[2];
    sdtscuropt_t &o = os[0];
    sdts_set_curex_opt(&o, SDTS_OPT_VCHG, m.w, 0, nullptr, 0, 0);
    sdts_set_curex_opt(&os[1], SDTS_OPT_STAT, m.w, 1, nullptr, 0, 0);
    sdtscur_t *c = sdts_open_curex(m.db, &m.w, 1, kT0, kT0 + 5 * kS, 0, SDTS_CUR_VCHG | SDTS_CUR_STAT, os, 2);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(c->nintv, 3);
    const std::string before = ms_of(0) + "," + ms_of(kT0 - 1);
    EXPECT_EQ(vchg_records(c), (Recs{"w1 S[" + before + "]m0:0", "w2 0", "w2 1000", "w2 S[0,1999999999ns]m0:2",
                                    "w3 2000", "w3 3000", "w3 S[2000,3999999999ns]m0:2"}));
    sdts_close_cur(c);

    // With a maximum length of 1.5 s a change closes its window at itself.
    sdts_set_curex_opt(&o, SDTS_OPT_VCHG, m.w, 0, nullptr, 1500 * kMs, 0);
    c = sdts_open_curex(m.db, &m.w, 1, kT0, kT0 + 6 * kS, 0, SDTS_CUR_VCHG | SDTS_CUR_STAT, os, 2);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(vchg_records(c), (Recs{"w1 0", "w1 S[0,0]m0:1", "w2 1000", "w2 S[1ns,1500]m1:1", "w3 2000",
                                    "w3 S[1500000001ns,2000]m0:1", "w4 3000", "w4 S[2000000001ns,3500]m1:1",
                                    "w5 4000", "w5 S[3500000001ns,4000]m0:1", "w6 S[4000000001ns,5500]m1:0"}));
    sdts_close_cur(c);

    // A maximum length past the clock's end cuts nothing: only the changes
    // end windows.
    sdts_set_curex_opt(&o, SDTS_OPT_VCHG, m.w, 0, nullptr, UINT64_MAX - kS, 0);
    c = sdts_open_curex(m.db, &m.w, 1, kT0, kT0 + 6 * kS, 0, SDTS_CUR_VCHG | SDTS_CUR_STAT, os, 2);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(vchg_records(c), (Recs{"w1 0", "w1 S[0,0]m0:1", "w2 1000", "w2 2000", "w2 S[1ns,2000]m0:2",
                                    "w3 3000", "w3 4000", "w3 S[2000000001ns,4000]m0:2"}));
    sdts_close_cur(c);

    sdtscuropt_t none;
    sdts_set_curex_opt(&none, SDTS_OPT_STAT, m.w, 0, nullptr, 0, 0);
    EXPECT_EQ(sdts_open_curex(m.db, &m.w, 1, kT0, kT0 + 6 * kS, 0, SDTS_CUR_VCHG, &none, 1), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_VCHGOPT);
    sdts_set_curex_opt(&o, SDTS_OPT_VCHG, m.w, 0, nullptr, 0, 0);
    EXPECT_EQ(sdts_open_curex(m.db, &m.w, 1, kT0, kT0 + 6 * kS, 0, SDTS_CUR_VCHG | SDTS_CUR_DESC, &o, 1), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_GROUPDESC);
}

TEST(Cursor, ValueChangeBoundariesGrowGeometrically)
{
    MemDb m;
    int32_t w = m.col("w", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=8192")->cid;
    for (int32_t i = 0; i < 5000; i++) ASSERT_EQ(sdts_insert(m.db, w, kT0 + (uint64_t)i * kMs, &i, 4), 1);
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_VCHG, w, 0, nullptr, 0, 0);
    sdtscur_t *c = sdts_open_curex(m.db, &w, 1, kT0, kT0 + 10 * kS, 0, SDTS_CUR_VCHG, &o, 1);
    ASSERT_NE(c, nullptr) << sd_get_err();
    const sdtsvcw_t *v = sdts_curp(c)->win->vcw;
    EXPECT_EQ(v->n, 5000);
    EXPECT_EQ(v->cap, 8192);  // 32 doubled eight times
    sdts_close_cur(c);
}

TEST(Cursor, ShortValueArraysAreRefused)
{
    TwoCols m;
    VchgDb vm;
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_VCHG, vm.w, 0, nullptr, 0, 0);
    int32_t two[2] = {vm.w, vm.w};
    struct Case {
        sdtscur_t *c;
        int code;
    } cases[] = {
        {sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 0, SDTS_CUR_VTBL), SDTS_E_WINARR},
        {sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, kS, SDTS_CUR_TUMBLE), SDTS_E_WINARR},
        {sdts_open_curex(vm.db, two, 2, kT0, kT0 + 5 * kS, 0, SDTS_CUR_VCHG, &o, 1), SDTS_E_WINARR},
        {sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, kS, 0), SDTS_E_SHORTARR},
    };
    for (const Case &k : cases) {
        ASSERT_NE(k.c, nullptr) << sd_get_err();
        ASSERT_EQ(sdts_fetch_cur(k.c), 1);
        sdtscurval_t v[2];
        uint64_t ts;
        EXPECT_EQ(sdts_get_cur_aggr(k.c, &ts, v, 1), -1);
        EXPECT_EQ(sd_get_err(), k.code);
        EXPECT_EQ(sdts_get_cur_aggr(k.c, &ts, nullptr, 2), -1);
        EXPECT_EQ(sdts_get_cur_aggr(k.c, &ts, v, 2), 0);
        sdts_close_cur(k.c);
    }
    sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, kS, 0);
    ASSERT_EQ(sdts_fetch_cur(c), 1);
    sdtscurval_t v[2];
    EXPECT_EQ(sdts_get_cur_val(c, v, 2), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOTSOUT);
    EXPECT_EQ(sdts_get_cur_dat(c, v), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_DATAGGR);
    sdts_close_cur(c);
    c = sdts_open_cur(m.db, m.ids, 2, kT0, kT0 + 4 * kS, 0, 0);
    EXPECT_EQ(sdts_get_cur_dat(c, v), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOCURREC);
    EXPECT_EQ(sdts_get_cur_dat(c, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOVALARR);
    // An array said to hold no record is not written either.
    ASSERT_EQ(sdts_fetch_cur(c), 1);
    v[0].colidx = -7;
    EXPECT_EQ(sdts_get_cur_val(c, v, 0), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOVALARR);
    EXPECT_EQ(v[0].colidx, -7);
    sdts_close_cur(c);
}

TEST(Cursor, OpenEndOnAQuietDatabaseFinishes)
{
    TwoCols m;
    // Begin at 1 ns: fifty years of empty one-second blocks before the
    // data, and an open end after it.
    for (uint32_t f : {0u, (uint32_t)SDTS_CUR_VTBL, (uint32_t)SDTS_CUR_DESC, (uint32_t)SDTS_CUR_EXTEND}) {
        sdtscur_t *c = sdts_open_cur(m.db, m.ids, 2, 1, 0, 0, f);
        ASSERT_NE(c, nullptr) << sd_get_err();
        EXPECT_EQ(c->et, 0u);
        int n = 0;
        while (sdts_fetch_cur(c) == 1) n++;
        EXPECT_EQ(n, f == SDTS_CUR_VTBL ? 5 : 7) << f;
        sdts_close_cur(c);
    }
    // Nothing at all: done at once.
    MemDb e;
    int32_t cid = e.col("x", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4")->cid;
    sdtscur_t *c = sdts_open_cur(e.db, &cid, 1, 1, 0, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sdts_fetch_cur(c), 0);
    sdts_close_cur(c);
}

TEST(Cursor, CancelFromAnotherThreadMidFetch)
{
    MemDb m;
    int32_t cid = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=400000")->cid;
    std::vector<double> v(400000, 1.0);
    ASSERT_EQ(sdts_insert(m.db, cid, kT0, v.data(), (int32_t)v.size()), (int)v.size());
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_CURID, 77, 0, nullptr, 0, 0);
    sdtscur_t *c = sdts_open_curex(m.db, &cid, 1, kT0, kT0 + 400 * kS, 0, 0, &o, 1);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(c->cur_id, 77);
    // The other thread cancels after the first record; the reader waits for
    // that before fetching on, so a loaded machine cannot let it finish first.
    std::atomic<bool> go{false}, done{false};
    std::thread t([&] {
        while (!go.load()) {
        }
        EXPECT_EQ(sdts_cancel_cur(m.db, 77), 0);
        done = true;
    });
    int n = 0, r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        if (++n == 1) {
            go = true;
            while (!done.load()) {
            }
        }
    }
    t.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(sd_get_err(), SDTS_E_CANCELED);
    EXPECT_NE(strstr(sd_get_err_msg(), "'77'"), nullptr) << sd_get_err_msg();
    EXPECT_EQ(sdts_fetch_cur(c), -1);
    EXPECT_EQ(sdts_close_cur(c), 0);
}

TEST(Cursor, CancelWhileGathering)
{
    // A cancelled cursor stops gathering at the next column boundary: its
    // extension fails with 182260.
    TwoCols m;
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_CURID, 5, 0, nullptr, 0, 0);
    sdtscur_t *c = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + kS, 0, SDTS_CUR_EXTEND, &o, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sdts_cancel_cur(m.db, 5), 0);
    EXPECT_EQ(sdts_extend_cur(c, kT0 + 4 * kS), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_CANCELED);
    sdts_close_cur(c);
}

TEST(Cursor, Registry)
{
    TwoCols m;
    sdtscuropt_t o[2];
    sdts_set_curex_opt(&o[0], SDTS_OPT_CURID, 9, 0, nullptr, 0, 0);
    sdtscur_t *c1 = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + kS, 0, 0, o, 1);
    sdtscur_t *c2 = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + kS, 0, 0, o, 1);
    ASSERT_TRUE(c1 && c2);
    auto *reg = static_cast<sdtscurm_t *>(m.db->curmgr);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->count, 2);
    EXPECT_EQ(reg->cap, SDTS_CURM_GROW);
    EXPECT_EQ(sdts_cancel_cur(m.db, 1234), 0);
    EXPECT_EQ(sdts_fetch_cur(c1), 1);
    EXPECT_EQ(sdts_cancel_cur(m.db, 9), 0);
    EXPECT_EQ(sdts_fetch_cur(c1), -1);
    EXPECT_EQ(sdts_fetch_cur(c2), -1);
    EXPECT_EQ(sdts_cancel_cur(m.db, 0), 0);
    EXPECT_EQ(sdts_cancel_cur(nullptr, 9), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    sdts_close_cur(c1);
    EXPECT_EQ(reg->count, 1);
    EXPECT_EQ(reg->slots[0], nullptr);
    sdts_set_curex_opt(&o[0], SDTS_OPT_CURID, 10, 0, nullptr, 0, 0);
    sdtscur_t *c3 = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + kS, 0, 0, o, 1);
    EXPECT_EQ(reg->slots[0], sdts_curp(c3));
    EXPECT_EQ(sdts_fetch_cur(c3), 1);  // not cancelled with the old id
    // Three hundred cursors grow the registry by a second run of slots.
    std::vector<sdtscur_t *> many;
    for (int i = 0; i < 300; i++) many.push_back(sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + kS, 0, 0, o, 1));
    EXPECT_EQ(reg->cap, 2 * SDTS_CURM_GROW);
    for (sdtscur_t *c : many) sdts_close_cur(c);
    sdts_close_cur(c2);
    sdts_close_cur(c3);
    EXPECT_EQ(reg->count, 0);
    // An option of an unknown kind counts as a statistics option from then on.
    sdts_set_curex_opt(&o[1], 7, m.a, 0, nullptr, 0, 0);
    sdtscur_t *c = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + kS, 0, 0, &o[1], 1);
    EXPECT_EQ(o[1].kind, SDTS_OPT_STAT);
    sdts_close_cur(c);
}

// The first cursors with ids of a database, opened by two threads at once,
// both land in the one registry, so that both can be cancelled.
TEST(Cursor, RegistryCreatedByTwoThreadsAtOnce)
{
    for (int round = 0; round < 300; round++) {
        MemDb m;
        int32_t a = m.col("a", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=8")->cid;
        std::atomic<int> ready{0};
        sdtscur_t *cs[2] = {nullptr, nullptr};
        auto open = [&](int k) {
            sdtscuropt_t o;
            sdts_set_curex_opt(&o, SDTS_OPT_CURID, k + 1, 0, nullptr, 0, 0);
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            cs[k] = sdts_open_curex(m.db, &a, 1, kT0, kT0 + kS, 0, 0, &o, 1);
        };
        std::thread t0(open, 0), t1(open, 1);
        t0.join();
        t1.join();
        ASSERT_TRUE(cs[0] && cs[1]);
        EXPECT_EQ(sdts_cancel_cur(m.db, 1), 0);
        EXPECT_EQ(sdts_cancel_cur(m.db, 2), 0);
        int cancelled = 0;
        for (sdtscur_t *c : cs) {
            cancelled += sdts_fetch_cur(c) == -1 && sd_get_err() == SDTS_E_CANCELED;
            sdts_close_cur(c);
        }
        ASSERT_EQ(cancelled, 2) << "round " << round;
    }
}

// A cursor with an id closed after its database: the registry it was in
// went with the database, so its close must not look for it there (a read
// after free, seen under the address sanitizer).
TEST(Cursor, RegisteredCursorClosedAfterItsDatabase)
{
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    int32_t ids[2];
    fill_two(db, "", ids);
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_CURID, 5, 0, nullptr, 0, 0);
    sdtscur_t *c = sdts_open_curex(db, ids, 2, kT0, kT0 + kS, 0, 0, &o, 1);
    ASSERT_NE(c, nullptr) << sd_get_err();
    ASSERT_EQ(sdts_close_db(db), 0);
    EXPECT_EQ(sdts_curp(c)->id, 0);  // taken out of the registry with it
    EXPECT_EQ(sdts_close_cur(c), 0);
}

TEST(Cursor, OpenRefusals)
{
    TwoCols m;
    int32_t inact = m.col("off", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4;COL_ACT=I")->cid;
    int32_t bad[] = {m.a, 999};
    int32_t off[] = {m.a, inact};
    // Value-change windows of at most 1 s over half a second in which a
    // does not change: not one window fits.
    sdtscuropt_t vchg;
    sdts_set_curex_opt(&vchg, SDTS_OPT_VCHG, m.a, 0, nullptr, kS, 0);
    struct Case {
        sdtsdb_t *db;
        const int32_t *cols;
        int32_t n;
        uint64_t st, et, intv;
        uint32_t flags;
        int code;
        const sdtscuropt_t *opt = nullptr;
    } cases[] = {
        {nullptr, m.ids, 2, kT0, kT0 + kS, 0, 0, SDTS_E_HANDLE},
        {m.db, m.ids, 2, 0, kT0, 0, 0, SDTS_E_CURRANGE},
        {m.db, m.ids, 2, kT0, kT0 - 1, 0, 0, SDTS_E_CURRANGE},
        {m.db, m.ids, 0, kT0, kT0 + kS, 0, 0, SDTS_E_CURCOLS},
        {m.db, nullptr, 2, kT0, kT0 + kS, 0, 0, SDTS_E_CURCOLS},
        {m.db, m.ids, SDTS_CUR_MAXCOLS + 1, kT0, kT0 + kS, 0, 0, SDTS_E_CURCOLS},
        {m.db, bad, 2, kT0, kT0 + kS, 0, 0, SDTS_E_COLNUM},
        {m.db, off, 2, kT0, kT0 + kS, 0, 0, SDTS_E_INACTIVE},
        {m.db, m.ids, 2, kT0, kT0 + kS, kS, SDTS_CUR_VTBL, SDTS_E_VTBLINTV},
        {m.db, &m.a, 1, kT0, kT0 + 500 * kMs, 0, SDTS_CUR_VCHG, SDTS_E_NOWINDOW, &vchg},
    };
    for (const Case &k : cases) {
        sdtscuropt_t o;
        if (k.opt != nullptr) o = *k.opt;
        EXPECT_EQ(sdts_open_curex(k.db, k.cols, k.n, k.st, k.et, k.intv, k.flags, k.opt != nullptr ? &o : nullptr,
                                  k.opt != nullptr ? 1 : 0),
                  nullptr);
        EXPECT_EQ(sd_get_err(), k.code) << k.n << " " << k.flags;
    }
    sdtscuropt_t so;
    sdts_set_curex_opt(&so, SDTS_OPT_STAT, inact, 1, nullptr, 0, 0);
    EXPECT_EQ(sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + kS, 0, SDTS_CUR_STAT, &so, 1), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_STATCOL);
    int32_t s = m.col("s", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=4")->cid;
    EXPECT_EQ(sdts_open_cur(m.db, &s, 1, kT0, kT0 + kS, 0, SDTS_CUR_STAT), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_STATTYPE);
    EXPECT_EQ(sdts_fetch_cur(nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_CURHANDLE);
    EXPECT_EQ(sdts_close_cur(nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_CURHANDLE);
    EXPECT_EQ(sdts_open_query(m.db, "SELECT a", nullptr, 0), nullptr);
}

TEST(Cursor, TwentyThousandColumns)
{
    MemDb m;
    std::vector<std::string> names(SDTS_CUR_MAXCOLS);
    std::vector<sdtscolbat_t> bat(SDTS_CUR_MAXCOLS);
    for (int i = 0; i < SDTS_CUR_MAXCOLS; i++) {
        names[i] = "c" + std::to_string(i);
        bat[i] = {names[i].c_str(), "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=2", 0};
    }
    ASSERT_EQ(sdts_create_col_bat(m.db, bat.data(), SDTS_CUR_MAXCOLS), 0) << sd_get_err();
    std::vector<int32_t> ids(SDTS_CUR_MAXCOLS);
    for (int i = 0; i < SDTS_CUR_MAXCOLS; i++) ids[i] = bat[i].cid;
    int32_t v = 42;
    ASSERT_EQ(sdts_insert(m.db, ids.back(), kT0, &v, 4), 1);
    sdtscur_t *c = sdts_open_cur(m.db, ids.data(), SDTS_CUR_MAXCOLS, kT0, kT0 + kS, 0, SDTS_CUR_VTBL);
    ASSERT_NE(c, nullptr) << sd_get_err();
    ASSERT_EQ(sdts_fetch_cur(c), 1);
    std::vector<sdtscurval_t> vals(SDTS_CUR_MAXCOLS);
    ASSERT_EQ(sdts_get_cur_val(c, vals.data(), SDTS_CUR_MAXCOLS), 0);
    EXPECT_EQ(vals.back().count, 1);
    EXPECT_EQ(vals.front().count, 0);
    EXPECT_EQ(sdts_fetch_cur(c), 0);
    sdts_close_cur(c);
}

TEST(Cursor, RangeAdjustment)
{
    TwoCols m;
    struct Case {
        uint64_t intv, span, end;
        uint32_t flags;
        int32_t nintv;
        uint64_t want_span;
    } cases[] = {
        {10 * kS, 0, 60 * kS, SDTS_CUR_EXTEND | SDTS_CUR_INTVSTART, 6, 10 * kS},
        {10 * kS, 0, 60 * kS, SDTS_CUR_INTVSTART, 7, 10 * kS},
        {kS, 2500 * kMs, 4 * kS, 0, 5, 2 * kS},
        {kS, 500 * kMs, 4 * kS, 0, 5, kS},
    };
    for (const Case &k : cases) {
        sdtscuropt_t o = small_blocks(k.span);
        sdtscur_t *c = sdts_open_curex(m.db, m.ids, 2, kT0, kT0 + k.end, k.intv, k.flags, &o, k.span ? 1 : 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->nintv, k.nintv);
        EXPECT_EQ(sdts_curp(c)->span, k.want_span);
        sdts_close_cur(c);
    }
}

TEST(Cursor, HighAndMiddleRateColumns)
{
    MemDb m;
    int32_t h = m.col("h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=2;SAVE_COUNT=16")->cid;
    int32_t mm = m.col("m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=16")->cid;
    int32_t hv[6] = {1, 2, 3, 4, 5, 6}, mv[3] = {7, 8, 9};
    ASSERT_EQ(sdts_insert(m.db, h, kT0, hv, 6), 6);
    ASSERT_EQ(sdts_insert(m.db, mm, kT0, mv, 3), 3) << sd_get_err();
    int32_t ids[2] = {h, mm};
    sdtscur_t *c = sdts_open_cur(m.db, ids, 2, kT0, kT0 + 10 * kS, 0, SDTS_CUR_VTBL);
    ASSERT_NE(c, nullptr) << sd_get_err();
    EXPECT_EQ(rated_records(c), kHighMiddleTable);
    sdts_close_cur(c);
}

// M columns read through a cursor give every sample the time and value
// the range read gives, across rate changes, a restart after a gap, whole
// and fractional periods, plain and compressed rings.
TEST(Cursor, MiddleRateTimesMatchTheRangeRead)
{
    const struct {
        const char *par;
        double rate;
    } cases[] = {
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=100;SAVE_COUNT=4000", 100},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=100;SAVE_COUNT=4000;COMP_UNIT=100", 100},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=37;SAVE_COUNT=4000", 37},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=37;SAVE_COUNT=4000;COMP_UNIT=100", 37},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.par);
        MemDb m;
        int32_t cid = m.col("m", k.par)->cid;
        std::vector<double> v(1200);
        for (size_t i = 0; i < v.size(); i++) v[i] = (double)i * 0.5 - 7;
        ASSERT_EQ(sdts_insert(m.db, cid, kT0, v.data(), 500), 500) << sd_get_err();
        ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", k.rate * 2), 0) << sd_get_err();
        ASSERT_EQ(sdts_insert(m.db, cid, kT0 + 20 * kS, v.data() + 500, 300), 300) << sd_get_err();
        ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", k.rate), 0) << sd_get_err();
        ASSERT_EQ(sdts_insert(m.db, cid, kT0 + 100 * kS, v.data() + 800, 300), 300) << sd_get_err();
        ASSERT_EQ(sdts_insert(m.db, cid, 0, v.data() + 1100, 100), 100) << sd_get_err();
        const uint64_t to = kT0 + 200 * kS;
        std::vector<uint8_t> recs(1200 * 16);
        ASSERT_EQ(sdts_get_col_dat(m.db, cid, kT0, to, recs.data(), (int32_t)recs.size(), nullptr), 1200)
            << sd_get_err();
        std::vector<uint64_t> want_ts(1200), got_ts;
        std::vector<double> want_v(1200), got_v;
        for (size_t i = 0; i < 1200; i++) {
            memcpy(&want_ts[i], recs.data() + 16 * i, 8);
            memcpy(&want_v[i], recs.data() + 16 * i + 8, 8);
        }
        // Blocks of 100 entries, so that runs of one history entry are
        // cut by blocks as well as by the rate changes.
        sdtscuropt_t o;
        sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, kS, 100);
        sdtscur_t *c = sdts_open_curex(m.db, &cid, 1, kT0, to, 0, 0, &o, 1);
        ASSERT_NE(c, nullptr) << sd_get_err();
        int r;
        while ((r = sdts_fetch_cur(c)) == 1) {
            sdtscurval_t cv;
            ASSERT_EQ(sdts_get_cur_dat(c, &cv), 0);
            double d;
            memcpy(&d, cv.value, 8);
            got_ts.push_back(cv.ts);
            got_v.push_back(d);
        }
        EXPECT_EQ(r, 0) << sd_get_err();
        sdts_close_cur(c);
        EXPECT_EQ(got_ts, want_ts);
        EXPECT_EQ(got_v, want_v);
    }
}

TEST(Cursor, MiddleRateSeriesRestartIsNotCarried)
{
    // 7, 8, 9 at 1/s from T0; after a gap the series restarts at 2/s at
    // T0+6s with 10, 11: the intervals of the gap carry nothing.
    MemDb m;
    int32_t cid = m.col("m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=16")->cid;
    int32_t a[3] = {7, 8, 9}, b[2] = {10, 11};
    ASSERT_EQ(sdts_insert(m.db, cid, kT0, a, 3), 3) << sd_get_err();
    ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", 2), 0) << sd_get_err();
    ASSERT_EQ(sdts_insert(m.db, cid, kT0 + 6 * kS, b, 2), 2) << sd_get_err();
    sdtscur_t *c = sdts_open_cur(m.db, &cid, 1, kT0, kT0 + 8 * kS, kS, SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND);
    ASSERT_NE(c, nullptr) << sd_get_err();
    Recs got;
    while (sdts_fetch_cur(c) == 1) {
        sdtscurval_t v;
        uint64_t ts;
        ASSERT_EQ(sdts_get_cur_aggr(c, &ts, &v, 1), 0);
        int32_t i = 0;
        if (v.value != nullptr) memcpy(&i, v.value, 4);
        got.push_back(ms_of(ts) + "/" + std::to_string(c->stat) + ":" + std::to_string(v.count) + "=" +
                      (v.value != nullptr ? std::to_string(i) : "-"));
    }
    EXPECT_EQ(got, (Recs{"0/0:1=7", "1000/0:1=8", "2000/0:1=9", "3000/1:0=-", "4000/1:0=-", "5000/1:0=-",
                         "6000/0:1=11", "7000/9:2=11"}));
    sdts_close_cur(c);
}

}  // namespace

namespace {

/* The records of a table or interval cursor as lines, each value read
 * through the pointer handed out by the fetch that made the record. */
Recs value_lines(sdtscur_t *c, int32_t ncol, bool interval)
{
    Recs out;
    std::vector<sdtscurval_t> v((size_t)ncol);
    while (sdts_fetch_cur(c) == 1) {
        uint64_t ts = c->ts;
        EXPECT_EQ(interval ? sdts_get_cur_aggr(c, &ts, v.data(), ncol) : sdts_get_cur_val(c, v.data(), ncol), 0);
        std::string line = ms_of(ts);
        for (const sdtscurval_t &x : v) {
            // "No entry in the whole block" (-1) depends on the block size.
            line += " " + std::to_string(x.count < 0 ? 0 : x.count) + ":";
            if (x.count <= 0) continue;
            if (x.len == 8) {
                double d;
                memcpy(&d, x.value, 8);
                line += std::to_string((int)d);
            } else {
                line += std::string(static_cast<const char *>(x.value), (size_t)x.len);
            }
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(Cursor, ValuesOutliveTheBlockTheyCameFrom)
{
    // Values are handed out from the block itself: the record that takes a
    // block's last entry (the next block is gathered before it is read) and
    // a carried interval value (its block long gone) must still read their
    // own values. Blocks of one millisecond with threshold 1 change block
    // at nearly every record; the default block holds everything.
    MemDb m;
    int32_t ids[2];
    ids[0] = m.col("d", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=1000")->cid;
    ids[1] = m.col("s", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=1000")->cid;
    for (int i = 0; i < 400; i++) {
        double d = i;
        ASSERT_EQ(sdts_insert(m.db, ids[0], kT0 + (uint64_t)i * kMs, &d, 8), 1);
        if (i % 50 == 7) {
            std::string s = "value number " + std::to_string(i);
            ASSERT_EQ(sdts_insert(m.db, ids[1], kT0 + (uint64_t)i * kMs, s.data(), (int32_t)s.size()), 1);
        }
    }
    struct Case {
        uint64_t intv;
        uint32_t flags;
    } cases[] = {{0, SDTS_CUR_VTBL}, {0, SDTS_CUR_VTBL | SDTS_CUR_DESC}, {kMs, SDTS_CUR_INTVSTART},
                 {3 * kMs, SDTS_CUR_INTVSTART | SDTS_CUR_FIRSTVAL}};
    for (const Case &k : cases) {
        Recs want, got;
        for (uint64_t span : {(uint64_t)0, kMs}) {
            sdtscuropt_t o = small_blocks(span);
            sdtscur_t *c = sdts_open_curex(m.db, ids, 2, kT0, kT0 + 400 * kMs - 1, k.intv, k.flags, &o, span ? 1 : 0);
            ASSERT_NE(c, nullptr) << sd_get_err();
            (span ? got : want) = value_lines(c, 2, k.intv != 0);
            sdts_close_cur(c);
        }
        EXPECT_EQ(got, want) << k.flags;
        ASSERT_FALSE(want.empty());
        // The newest record reads its own value and the carried one.
        const std::string &last = k.flags & SDTS_CUR_DESC ? want.front() : want.back();
        EXPECT_EQ(last, k.intv == kMs ? "399 1:399 2:value number 357"
                        : k.intv  ? "399 1:399 2:value number 357"
                                  : "399 1:399 0:")
            << k.flags;
    }
}

namespace {

/* The table records of cols over [st, et] as lines "<ms>:v,v,..", from
 * the column cursor over the same columns (its records grouped by time):
 * a walk of sorted entries that table cursors over H columns skip. */
Recs table_from_columns(sdtsdb_t *db, const std::vector<int32_t> &cols, uint64_t st, uint64_t et, uint32_t dir)
{
    Recs out;
    sdtscur_t *c = sdts_open_cur(db, cols.data(), (int32_t)cols.size(), st, et, 0, dir);
    EXPECT_NE(c, nullptr) << sd_get_err();
    if (c == nullptr) return out;
    uint64_t at = 0;
    std::vector<std::string> row;
    auto flush = [&] {
        if (row.empty()) return;
        std::string s = ms_of(at) + ":";
        for (size_t i = 0; i < row.size(); i++) s += (i ? "," : "") + row[i];
        out.push_back(s);
        row.clear();
    };
    while (sdts_fetch_cur(c) == 1) {
        sdtscurval_t v;
        EXPECT_EQ(sdts_get_cur_dat(c, &v), 0);
        if (row.empty() || c->ts != at) {
            flush();
            at = c->ts;
            row.assign(cols.size(), "-");
        }
        for (size_t i = 0; i < cols.size(); i++)
            if (cols[i] == v.colidx) row[i] = num(v);
    }
    flush();
    sdts_close_cur(c);
    return out;
}

}  // namespace

TEST(Cursor, TableRecordsOfHighRateColumnsWalkedAsGrids)
{
    // A table cursor over in-memory H columns walks a block pass by pass,
    // one value of each column per record, when the columns of every pass
    // share their clock; other blocks are sorted as usual. Both must give
    // the records of the column cursor, over rings that have wrapped.
    //   a  10/s, 150 samples from T0, ring of 64: holds 8.6 s .. 14.9 s
    //   b  the same clock, ring of 32: holds 11.8 s .. 14.9 s only
    //   c  3/s (a period of no whole ns), 40 samples from T0
    //   d  10/s from T0 + 50 ms: times between a's
    MemDb m;
    auto make = [&](const char *name, const char *rate, int save, uint64_t st, int n, double base) {
        std::string par = std::string("COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=") + rate +
                          ";SAVE_COUNT=" + std::to_string(save);
        int32_t id = m.col(name, par.c_str())->cid;
        std::vector<double> v((size_t)n);
        for (int i = 0; i < n; i++) v[(size_t)i] = base + i;
        EXPECT_EQ(sdts_insert(m.db, id, st, v.data(), n), n) << sd_get_err();
        return id;
    };
    const int32_t a = make("a", "10", 64, kT0, 150, 1000), b = make("b", "10", 32, kT0, 150, 2000),
                  c = make("c", "3", 64, kT0, 40, 3000), d = make("d", "10", 64, kT0 + 50 * kMs, 150, 4000);
    struct Case {
        std::vector<int32_t> cols;
        uint64_t st, et, span;
        uint32_t thresh;
        const char *grid;  // per direction (ascending, descending): G some block was a grid, S none
    } cases[] = {
        // One block whose first pass holds a alone, the later ones both.
        {{a, b}, kT0 + 11500 * kMs, kT0 + 13 * kS, 250 * kMs, 0, "GS"},
        // One pass per block: blocks of a alone, then of both.
        {{b, a}, kT0 + 11 * kS, kT0 + 14 * kS, 100 * kMs, 1, "GG"},
        {{a, b}, kT0, kT0 + 20 * kS, 0, 0, "SS"},
        {{c}, kT0, kT0 + 20 * kS, 0, 0, "GG"},
        {{a, c}, kT0, kT0 + 20 * kS, 0, 0, "SS"},
        {{a, c}, kT0, kT0 + 20 * kS, 300 * kMs, 5, "GG"},
        {{a, d}, kT0 + 9 * kS, kT0 + 12 * kS, 300 * kMs, 5, "SS"},
    };
    for (const Case &k : cases) {
        for (int dn = 0; dn < 2; dn++) {
            const uint32_t dir = dn ? SDTS_CUR_DESC : 0;
            const std::string what = std::to_string(&k - cases) + (dn ? " desc" : " asc");
            const Recs want = table_from_columns(m.db, k.cols, k.st, k.et, dir);
            ASSERT_FALSE(want.empty()) << what;
            sdtscuropt_t o;
            sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, k.span, k.thresh);
            const int32_t n = (int32_t)k.cols.size();
            sdtscur_t *cur = sdts_open_curex(m.db, k.cols.data(), n, k.st, k.et, 0, SDTS_CUR_VTBL | dir, &o, 1);
            ASSERT_NE(cur, nullptr) << sd_get_err();
            Recs got;
            bool grid = false;
            int r;
            std::vector<sdtscurval_t> v((size_t)n);
            for (;;) {
                grid = grid || sdts_curp(cur)->blk->grid != 0;
                if ((r = sdts_fetch_cur(cur)) != 1) break;
                ASSERT_EQ(sdts_get_cur_val(cur, v.data(), n), 0);
                std::string s = ms_of(cur->ts) + ":";
                for (int32_t i = 0; i < n; i++) {
                    s += (i ? "," : "") + num(v[(size_t)i]);
                    EXPECT_EQ(v[(size_t)i].ts, cur->ts) << what;
                    EXPECT_EQ(v[(size_t)i].rate, v[(size_t)i].count ? (k.cols[(size_t)i] == c ? 3 : 10) : 0) << what;
                }
                got.push_back(s);
            }
            EXPECT_EQ(r, 0) << what << " " << sd_get_err();
            EXPECT_EQ(got, want) << what;
            EXPECT_EQ(grid, k.grid[dn] == 'G') << what;
            sdts_close_cur(cur);
        }
    }
    // Where b's ring begins, a record holds a alone, then both.
    const Recs ab = table_from_columns(m.db, {a, b}, kT0 + 11700 * kMs, kT0 + 11800 * kMs, 0);
    EXPECT_EQ(ab, (Recs{"11700:1117,-", "11800:1118,2118"}));

    // Columns on one clock select alike: e is a's twin, f holds fewer
    // samples (its selection differs); every value from the insert model.
    const int32_t e = make("e", "10", 64, kT0, 150, 5000), f = make("f", "10", 64, kT0, 140, 6000);
    for (uint32_t dir : {0u, (uint32_t)SDTS_CUR_DESC}) {
        Recs want;
        for (int no = 76; no <= 149; no++) {
            auto val = [&](int base, int lo, int hi) { return no >= lo && no <= hi ? std::to_string(base + no) : "-"; };
            want.push_back(std::to_string(no * 100) + ":" + val(1000, 86, 149) + "," + val(5000, 86, 149) + "," +
                           val(6000, 76, 139));
        }
        if (dir) want = reversed(want);
        const int32_t aef[3] = {a, e, f};
        for (uint64_t span : {uint64_t{0}, 300 * kMs}) {
            sdtscuropt_t o;
            sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, span, span ? 5 : 0);
            sdtscur_t *cur = sdts_open_curex(m.db, aef, 3, kT0, kT0 + 20 * kS, 0, SDTS_CUR_VTBL | dir, &o, 1);
            ASSERT_NE(cur, nullptr) << sd_get_err();
            EXPECT_EQ(table_records(cur), want) << dir << " " << span;
            sdts_close_cur(cur);
        }
    }

    // The closing statistics record of a walk (no column keeps any): every
    // count 0.
    const int32_t both[2] = {a, b};
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, 300 * kMs, 5);
    sdtscur_t *cur = sdts_open_curex(m.db, both, 2, kT0 + 12 * kS, kT0 + 13 * kS, 0, SDTS_CUR_VTBL | SDTS_CUR_STAT,
                                     &o, 1);
    ASSERT_NE(cur, nullptr) << sd_get_err();
    ASSERT_TRUE(sdts_curp(cur)->blk->grid);
    Recs want = table_from_columns(m.db, {a, b}, kT0 + 12 * kS, kT0 + 13 * kS, 0);
    want.push_back("S12000:-,-");
    EXPECT_EQ(table_records(cur), want);
    sdtscurval_t v[2];
    ASSERT_EQ(sdts_get_cur_val(cur, v, 2), 0);
    EXPECT_EQ(v[0].count + v[1].count, 0);
    EXPECT_EQ(v[0].value, nullptr);
    sdts_close_cur(cur);

    // An extension in the middle of a walk: the current record still reads
    // its values, and the records of the new range follow.
    cur = sdts_open_curex(m.db, both, 2, kT0 + 12 * kS, kT0 + 13 * kS, 0, SDTS_CUR_VTBL | SDTS_CUR_EXTEND, &o, 1);
    ASSERT_NE(cur, nullptr) << sd_get_err();
    for (int i = 0; i < 3; i++) ASSERT_EQ(sdts_fetch_cur(cur), 1);
    ASSERT_TRUE(sdts_curp(cur)->blk->grid);
    ASSERT_EQ(sdts_get_cur_val(cur, v, 2), 0);
    EXPECT_EQ(num(v[0]) + "," + num(v[1]), "1122,2122");
    ASSERT_EQ(sdts_extend_cur(cur, kT0 + 14 * kS), 0) << sd_get_err();
    ASSERT_EQ(sdts_get_cur_val(cur, v, 2), 0);
    EXPECT_EQ(num(v[0]) + "," + num(v[1]), "1122,2122");
    EXPECT_EQ(table_records(cur), table_from_columns(m.db, {a, b}, kT0 + 13 * kS, kT0 + 14 * kS - 1, 0));
    sdts_close_cur(cur);
}

namespace {

// count H columns "h0", "h1", .. of doubles at 1 kHz from kT0, each with
// n samples valued column * 1e6 + sample; their ids go to *ids.
void add_ramp_columns(MemDb &m, int count, int n, const char *save_count, std::vector<int32_t> *ids)
{
    std::vector<double> v((size_t)n);
    const std::string par = std::string("COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=") + save_count;
    for (int c = 0; c < count; c++) {
        const std::string name = "h" + std::to_string(c);
        int32_t id = m.col(name.c_str(), par.c_str())->cid;
        for (int i = 0; i < n; i++) v[(size_t)i] = c * 1e6 + i;
        ASSERT_EQ(sdts_insert(m.db, id, kT0, v.data(), n), n) << sd_get_err();
        ids->push_back(id);
    }
}

}  // namespace

TEST(Cursor, LongReadsKeepEveryValueWhileReadingAhead)
{
    // Past a few MiB copied out of rings, a cursor prefetches the ring
    // stretches its next block is expected to copy, from where each
    // column stopped: after it ascending, before it descending, across
    // the end of a wrapped ring. Every record must still hold the values
    // inserted, for grid walks (H only), sorted blocks (H with L fixed)
    // and intervals. Samples i = 0 .. 90499 a millisecond apart, rings of
    // 60000 holding 30500 .., value col * 1e6 + i: the read-ahead starts
    // before a block ascending and one descending cross the end of the
    // rings (sample 60000), halfway through those blocks.
    MemDb m;
    const int kH = 24, kL = 2, kN = 90500, kHeld = 60000;
    std::vector<int32_t> h, hl;
    ASSERT_NO_FATAL_FAILURE(add_ramp_columns(m, kH, kN, "60000", &h));
    hl = h;
    for (int c = kH; c < kH + kL; c++) {
        int32_t id = m.col(("l" + std::to_string(c)).c_str(), "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=60000")->cid;
        for (int i = 0; i < kN; i++) {
            double d = c * 1e6 + i;
            ASSERT_EQ(sdts_insert(m.db, id, kT0 + (uint64_t)i * kMs, &d, 8), 1) << sd_get_err();
        }
        hl.push_back(id);
    }
    // The held samples exactly, so that each interval holds a second.
    const uint64_t st = kT0 + (uint64_t)(kN - kHeld) * kMs, et = kT0 + (uint64_t)kN * kMs - 1;
    struct Case {
        const std::vector<int32_t> *cols;
        uint32_t flags;
        uint64_t intv;
    } cases[] = {
        {&h, SDTS_CUR_VTBL, 0},  {&h, SDTS_CUR_VTBL | SDTS_CUR_DESC, 0},  {&hl, SDTS_CUR_VTBL, 0},
        {&hl, SDTS_CUR_VTBL | SDTS_CUR_DESC, 0},  {&h, SDTS_CUR_INTVSTART, kS},
    };
    for (const Case &k : cases) {
        const std::string what = std::to_string(&k - cases);
        const int32_t n = (int32_t)k.cols->size();
        sdtscur_t *cur = sdts_open_cur(m.db, k.cols->data(), n, st, et, k.intv, k.flags);
        ASSERT_NE(cur, nullptr) << sd_get_err();
        std::vector<sdtscurval_t> vals((size_t)n);
        const bool desc = (k.flags & SDTS_CUR_DESC) != 0;
        // The sample each record should hold: intervals their last.
        int64_t want = k.intv ? kN - kHeld + 999 : desc ? kN - 1 : kN - kHeld;
        const int64_t step = k.intv ? 1000 : desc ? -1 : 1;
        int64_t recs = 0, bad = 0;
        bool ahead = false;
        int r;
        while ((r = sdts_fetch_cur(cur)) == 1) {
            ahead = ahead || sdts_curp(cur)->blk->ralines > 0;
            uint64_t ts = 0;
            ASSERT_EQ(k.intv ? sdts_get_cur_aggr(cur, &ts, vals.data(), n) : sdts_get_cur_val(cur, vals.data(), n), 0);
            for (int32_t i = 0; i < n; i++) {
                const sdtscurval_t &x = vals[(size_t)i];
                double d = 0;
                if (x.count > 0 && x.value != nullptr) memcpy(&d, x.value, 8);
                const uint64_t t = k.intv ? x.ts : cur->ts;
                if (x.count <= 0 || d != i * 1e6 + (double)want || t != kT0 + (uint64_t)want * kMs) bad++;
            }
            recs++;
            want += step;
        }
        EXPECT_EQ(r, 0) << what << " " << sd_get_err();
        EXPECT_EQ(bad, 0) << what;
        EXPECT_EQ(recs, k.intv ? kHeld / 1000 : kHeld) << what;
        EXPECT_TRUE(ahead) << what;
        sdts_close_cur(cur);
    }
}

namespace {

// Fails the growth of the read-ahead table of g_ra_blk, counting the
// refusals; every other allocation goes through.
const sdtsbulk_t *g_ra_blk;
int g_ra_refused;
void *(*g_ra_realloc)(void *, uint64_t);
void *refuse_readahead_table(void *p, uint64_t n)
{
    const sdtsbulk_t *b = g_ra_blk;
    if (b != nullptr && p == b->ra && n == (uint64_t)(b->racap + 64) * sizeof(sdtsbra_t)) {
        g_ra_refused++;
        return nullptr;
    }
    return g_ra_realloc(p, n);
}
struct RefuseReadAheadTable {
    explicit RefuseReadAheadTable(const sdtsbulk_t *b)
    {
        g_ra_blk = b;
        g_ra_refused = 0;
        g_ra_realloc = eci_g_memdrv.mem_realloc;
        eci_g_memdrv.mem_realloc = refuse_readahead_table;
    }
    ~RefuseReadAheadTable()
    {
        eci_g_memdrv.mem_realloc = g_ra_realloc;
        g_ra_blk = nullptr;
    }
};

}  // namespace

TEST(Cursor, LongReadsKeepEveryValueWhenTheReadAheadCannotGrow)
{
    // The read-ahead is a hint: when its table cannot be had, a read past
    // its start still hands out every value and ends without an error.
    // 8 H columns of 100000 samples (6.4 MB of values), read both ways.
    MemDb m;
    const int kCols = 8, kN = 100000;
    std::vector<int32_t> ids;
    ASSERT_NO_FATAL_FAILURE(add_ramp_columns(m, kCols, kN, "100000", &ids));
    for (uint32_t flags : {SDTS_CUR_VTBL, SDTS_CUR_VTBL | SDTS_CUR_DESC}) {
        const bool desc = (flags & SDTS_CUR_DESC) != 0;
        sdtscur_t *cur = sdts_open_cur(m.db, ids.data(), kCols, kT0, kT0 + (uint64_t)kN * kMs - 1, 0, flags);
        ASSERT_NE(cur, nullptr) << sd_get_err();
        std::vector<sdtscurval_t> vals((size_t)kCols);
        int64_t want = desc ? kN - 1 : 0, recs = 0, bad = 0;
        int r;
        {
            RefuseReadAheadTable refuse(sdts_curp(cur)->blk);
            while ((r = sdts_fetch_cur(cur)) == 1) {
                ASSERT_EQ(sdts_get_cur_val(cur, vals.data(), kCols), 0);
                for (int32_t i = 0; i < kCols; i++) {
                    const sdtscurval_t &x = vals[(size_t)i];
                    double d = 0;
                    if (x.count > 0 && x.value != nullptr) memcpy(&d, x.value, 8);
                    if (x.count <= 0 || d != i * 1e6 + (double)want) bad++;
                }
                recs++;
                want += desc ? -1 : 1;
            }
        }
        EXPECT_EQ(r, 0) << flags << " " << sd_get_err();
        EXPECT_EQ(bad, 0) << flags;
        EXPECT_EQ(recs, kN) << flags;
        EXPECT_GT(g_ra_refused, 0) << flags;
        EXPECT_EQ(sdts_curp(cur)->blk->ralines, 0u) << flags;
        sdts_close_cur(cur);
    }
}
