// Synchronisation to storage: which interval each sample of each kind is
// written in (tables of times to intervals), the lag and the 11 intervals
// of one call, back-pressure when the slot ring is full, samples
// overwritten before they were written, parts larger than the write
// buffer, failed writes, shutdown, and columns that stop receiving.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "error_test_util.h"
#include "sdts_rate.h"
#include "sdts_sync_db.h"
#include "sdts_win.h"
#include "xorbased.h"

namespace {

const uint64_t T0 = 1699999980; // a whole minute, s
const uint64_t kNs = 1000000000u;

using Interval = std::tuple<int64_t, int32_t, uint64_t>; // start - T0, count, first

// Every entry of column cid, in the order written, as (start - T0, count,
// first); each sample's time must lie in its part's interval.
std::vector<Interval> intervals(int32_t cid)
{
    std::vector<Interval> out;
    for (const auto &p : SyncDb::parts) {
        for (const auto &e : p.ents) {
            if (e.id != cid) continue;
            out.emplace_back((int64_t)p.start - (int64_t)T0, e.count, e.first);
            for (uint64_t t : entry_times(p, e)) {
                EXPECT_GE(t / kNs, p.start) << "sample before its interval";
                EXPECT_LT(t / kNs, p.start + (uint64_t)p.period) << "sample after its interval";
            }
        }
    }
    return out;
}

/* Lifts the insert's refusal to overwrite samples not written yet, for
 * the cases that check what the synchronisation does when the ring lost
 * them all the same. */
void lift_overwrite_guard(sdtscol_t *col) { ((sdtsslots_t *)col->sync_slots)->safe_until = UINT64_MAX; }

// Holds a column's slot ring at the size it has: the refusals of a full ring, without growing it
// to its most first.
void pin_slot_ring(sdtscol_t *col)
{
    sdtsslots_t *r = (sdtsslots_t *)col->sync_slots;
    r->max = r->n;
}

// The error lines the engine log receives while it is open: every recorded
// error is written there, and an operator reads each as a failure.
struct EngineErrorLines {
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void keep(int level, const char *text)
    {
        if (level == ECI_LOG_ERROR) lines().emplace_back(text);
    }
    EngineErrorLines()
    {
        lines().clear();
        eci_env_set("ECI_LOG_FILE", "stderr");
        EXPECT_EQ(eci_log_init(), 0);
        eci_log_set_output(keep);
    }
    ~EngineErrorLines()
    {
        eci_log_set_output(nullptr);
        eci_log_end();
        eci_env_set("ECI_LOG_FILE", "");
    }
};

std::vector<double> values(int n, double base = 0)
{
    std::vector<double> v((size_t)n);
    for (int i = 0; i < n; i++) v[(size_t)i] = base + i;
    return v;
}

TEST(SdtsSync, HSamplesByTheirClockTime)
{
    struct Case {
        const char *what;
        double rate;
        uint64_t clock_ns;          // clock start
        std::vector<int> inserts;   // samples per call
        std::vector<Interval> want;
    } const cases[] = {
        {"10 Hz on a boundary: 25 samples close one slot of 20", 10, T0 * kNs, {25}, {{0, 20, 1}, {2, 5, 21}}},
        {"several calls fill the same slot", 10, T0 * kNs, {7, 7, 7}, {{0, 20, 1}, {2, 1, 21}}},
        {"clock started mid-interval", 10, T0 * kNs + 1500000000, {10}, {{0, 5, 1}, {2, 5, 6}}},
        {"slower than the period: intervals without samples are skipped", 0.25, T0 * kNs, {3},
         {{0, 1, 1}, {4, 1, 2}, {8, 1, 3}}},
        {"rate that does not divide a second", 3, T0 * kNs, {7}, {{0, 6, 1}, {2, 1, 7}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncDb s;
        std::string par = "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=1000;WR_DATA=Y;SMPL_RATE=" + std::to_string(c.rate);
        int cid = s.col("h", par.c_str());
        uint64_t ts = c.clock_ns;
        for (int n : c.inserts) {
            std::vector<double> v = values(n);
            ASSERT_EQ(sdts_insert(s.db, cid, ts, v.data(), n), n) << sd_get_err();
            ts = 0;
        }
        SyncDb::now = (int64_t)T0 + 1000;
        ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
        ASSERT_EQ(s.close(), 0);
        EXPECT_EQ(intervals(cid), c.want);
    }
}

TEST(SdtsSync, MSamplesEachInTheirOwnInterval)
{
    // One insert whose samples run over an interval's end: every sample is
    // written in the file of its own time, or a listing from the later
    // interval would skip the file holding it.
    SyncDb s;
    int cid = s.col("m", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=1000;WR_DATA=Y;SMPL_RATE=10");
    std::vector<double> v = values(80);
    ASSERT_EQ(sdts_insert(s.db, cid, (T0 + 1) * kNs, v.data(), 80), 80) << sd_get_err();
    ASSERT_EQ(sdts_insert(s.db, cid, 0, v.data(), 10), 10);
    // A rate change inside the interval: its samples are a second entry.
    ASSERT_EQ(sdts_set_smpl_rate(s.db, "m", 20), 0);
    ASSERT_EQ(sdts_insert(s.db, cid, (T0 + 9) * kNs, v.data(), 10), 10) << sd_get_err();
    ASSERT_EQ(s.close(), 0) << sd_get_err();
    std::vector<Interval> want = {{0, 40, 1}, {5, 50, 41}, {5, 10, 1}};
    EXPECT_EQ(intervals(cid), want);
    EXPECT_EQ(SyncDb::parts.back().ents.back().rate, 20);
}

TEST(SdtsSync, LValuesByTheirTime)
{
    struct Case {
        const char *what;
        const char *par;
        std::vector<double> at; // seconds after T0
        std::vector<Interval> want;
    } const cases[] = {
        {"period 30", "", {0.5, 1, 29.9, 30, 65}, {{0, 3, 0}, {30, 1, 0}, {60, 1, 0}}},
        {"period 10, a gap of intervals", "SYNC_PERIOD_L=10;", {1, 2, 45}, {{0, 2, 0}, {40, 1, 0}}},
        {"equal times", "SYNC_PERIOD_L=10;", {3, 3, 3}, {{0, 3, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncDb s(c.par);
        int cid = s.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y");
        for (double t : c.at) {
            double x = t;
            ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs + (uint64_t)llround(t * 1e9), &x, 8), 1) << sd_get_err();
        }
        ASSERT_EQ(s.close(), 0) << sd_get_err();
        EXPECT_EQ(intervals(cid), c.want);
    }
}

TEST(SdtsSync, LVariableValuesWritten)
{
    SyncDb s("SYNC_PERIOD_L=10;");
    int cid = s.col("v", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=10;WR_DATA=Y");
    ASSERT_EQ(sdts_insert(s.db, cid, (T0 + 1) * kNs, "abc", 3), 1);
    ASSERT_EQ(sdts_insert(s.db, cid, (T0 + 2) * kNs, "hello", 5), 1);
    ASSERT_EQ(s.close(), 0) << sd_get_err();
    ASSERT_EQ(SyncDb::parts.size(), 1u);
    const WrittenPart &p = SyncDb::parts[0];
    ASSERT_EQ(p.ents.size(), 1u);
    EXPECT_EQ(p.ents[0].type, SDTS_CT_LV);
    EXPECT_EQ(p.ents[0].len, 3 + 10 + 5 + 10);
    EXPECT_EQ(std::string((const char *)p.data.data() + 10, 3), "abc");
    EXPECT_EQ(std::string((const char *)p.data.data() + 23, 5), "hello");
}

TEST(SdtsSync, LagAndElevenIntervalsPerCall)
{
    // 40 samples at 1 Hz fill 20 intervals of 2 s.
    SyncDb s("SYNC_SCDIC_H=40;");
    int cid = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=1");
    std::vector<double> v = values(40);
    ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs, v.data(), 40), 40);
    struct Step {
        int64_t now;
        size_t parts; // written so far
    } const steps[] = {
        {(int64_t)T0 + 4, 0},  // the first interval began less than SYNC_LAG ago
        {(int64_t)T0 + 5, 1},
        {(int64_t)T0 + 10, 3}, // intervals at T0 + 2 and + 4
        {(int64_t)T0 + 1000, 14},
        {(int64_t)T0 + 1000, 20},
        {(int64_t)T0 + 1000, 20},
    };
    for (const auto &st : steps) {
        SyncDb::now = st.now;
        ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
        EXPECT_EQ(SyncDb::parts.size(), st.parts) << "now T0 + " << st.now - (int64_t)T0;
    }
    EXPECT_EQ(SyncDb::written(cid), 40);
    sdtsdbinfo_t *info = sdts_get_db_info(s.db);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sync_count, 6u);
    sdts_free_db_info(info);
}

TEST(SdtsSync, FullSlotRingRefusesInsertsUntilWritten)
{
    // Three slots: two closed intervals and the current one. A sample that
    // would need a fourth is refused (182222) before it is stored.
    SyncDb s("SYNC_SCDIC_H=3;SYNC_SCDIC_L=2;SYNC_PERIOD_L=10;");
    int h = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=1");
    int l = s.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y");
    pin_slot_ring(s.get(h));
    pin_slot_ring(s.get(l));
    std::vector<double> v = values(4);
    ASSERT_EQ(sdts_insert(s.db, h, T0 * kNs, v.data(), 4), 4);
    ASSERT_EQ(sdts_insert(s.db, h, 0, v.data(), 2), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);
    EXPECT_EQ(sdts_col_icnt(s.get(h)), 4u);
    ASSERT_EQ(sdts_insert(s.db, h, 0, v.data(), 1), 1); // room in the current slot
    ASSERT_EQ(sdts_insert(s.db, h, 0, v.data(), 1), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);

    double x = 1;
    ASSERT_EQ(sdts_insert(s.db, l, (T0 + 1) * kNs, &x, 8), 1);
    ASSERT_EQ(sdts_insert(s.db, l, (T0 + 11) * kNs, &x, 8), 1);
    ASSERT_EQ(sdts_insert(s.db, l, (T0 + 21) * kNs, &x, 8), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);
    EXPECT_EQ(sdts_col_icnt(s.get(l)), 2u);

    SyncDb::now = (int64_t)T0 + 1000;
    ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
    ASSERT_EQ(sdts_insert(s.db, h, 0, v.data(), 1), 1) << sd_get_err();
    ASSERT_EQ(sdts_insert(s.db, l, (T0 + 21) * kNs, &x, 8), 1) << sd_get_err();
    EXPECT_EQ(sdts_sycol_lost(s.get(h)), 0u);
    EXPECT_EQ(sdts_sycol_lost(s.get(l)), 0u);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(SyncDb::written(h), 6);
    EXPECT_EQ(SyncDb::written(l), 3);
}

TEST(SdtsSync, InsertsThatWouldOverwriteUnwrittenSamplesAreRefused)
{
    // A ring of 10 holds 10 samples that are not written yet: the next
    // insert, one sample or many, would drop one of them while reporting
    // success, so it is refused before anything is stored, naming the
    // column. Once the synchronisation wrote them the inserts go on, and
    // every sample that was accepted reaches the data files.
    struct Case {
        const char *what;
        const char *par;
        bool by_time; // one insert per sample at its own time
    } const cases[] = {
        {"H", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y;SMPL_RATE=10", false},
        {"M", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y;SMPL_RATE=10", false},
        {"M compressed", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=200;COMP_UNIT=100;WR_DATA=Y;SMPL_RATE=100", false},
        {"L fixed", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y", true},
        {"L variable", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=10;WR_DATA=Y", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncDb s;
        int cid = s.col("a", c.par);
        sdtscol_t *col = s.get(cid);
        const int ring = col->save_count;
        std::vector<double> v = values(2 * ring + 1);
        auto insert = [&](int k, int n) {
            if (!c.by_time) return sdts_insert(s.db, cid, k == 0 ? T0 * kNs : 0, v.data() + k, n);
            uint64_t t = T0 * kNs + (uint64_t)k * 10000000u;
            return col->kind == 102 ? sdts_insert(s.db, cid, t, "x", 2) : sdts_insert(s.db, cid, t, &v[(size_t)k], 8);
        };
        for (int k = 0; k < ring; k++) ASSERT_GT(insert(k, 1), 0) << k << " " << sd_get_err();
        ASSERT_EQ(insert(ring, 1), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_UNWRITTEN);
        EXPECT_NE(std::string(sd_get_err_msg()).find("Column a(1)"), std::string::npos) << sd_get_err_msg();
        EXPECT_EQ(sdts_col_icnt(col), (uint64_t)ring);
        if (!c.by_time) {
            ASSERT_EQ(insert(ring, 2), -1);
            EXPECT_EQ(sd_get_err(), SDTS_E_UNWRITTEN);
        }
        SyncDb::now = (int64_t)T0 + 1000;
        ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
        ASSERT_EQ(SyncDb::written(cid), ring);
        ASSERT_GT(insert(ring, 1), 0) << sd_get_err();
        // Neither the refusals nor the synchronisation after them counted a sample as lost
        // (read here: the close frees the column). A loss in the closing synchronisation
        // fails the close, and the count written says every sample reached the file.
        EXPECT_EQ(sdts_sycol_lost(col), 0u);
        ASSERT_EQ(s.close(), 0) << sd_get_err();
        EXPECT_EQ(SyncDb::written(cid), ring + 1);
    }
    // A single call of more samples than the ring holds would overwrite
    // its own: refused whole.
    SyncDb s;
    int h = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y;SMPL_RATE=10");
    std::vector<double> v = values(11);
    ASSERT_EQ(sdts_insert(s.db, h, T0 * kNs, v.data(), 11), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_UNWRITTEN);
    EXPECT_EQ(sdts_col_icnt(s.get(h)), 0u);
}

TEST(SdtsSync, OverwrittenColumnDoesNotStopTheOthers)
{
    // "a" holds only 10 samples: the first 10 of its interval are gone
    // before the synchronisation (past the insert's guard). The rest of
    // "a" and all of "b" are written; the loss is counted and reported
    // with 182230.
    SyncDb s;
    int a = s.col("a", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y;SMPL_RATE=10");
    int b = s.col("b", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10");
    std::vector<double> v = values(20);
    ASSERT_EQ(sdts_insert(s.db, a, T0 * kNs, v.data(), 1), 1);
    lift_overwrite_guard(s.get(a));
    ASSERT_EQ(sdts_insert(s.db, a, 0, v.data() + 1, 19), 19);
    ASSERT_EQ(sdts_insert(s.db, b, T0 * kNs, v.data(), 20), 20);
    SyncDb::now = (int64_t)T0 + 1000;
    EXPECT_EQ(sdts_sync_db(s.db, 0, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_OVERWRITE);
    EXPECT_NE(std::string(sd_get_err_msg()).find("Overwrite column data: a(1)"), std::string::npos)
        << sd_get_err_msg();
    EXPECT_EQ(intervals(b), (std::vector<Interval>{{0, 20, 1}}));
    ASSERT_EQ(intervals(a), (std::vector<Interval>{{0, 10, 11}}));
    double first;
    memcpy(&first, SyncDb::parts[0].data.data() + SyncDb::parts[0].ents[0].off, 8);
    EXPECT_EQ(first, 10);
    EXPECT_EQ(sdts_sycol_lost(s.get(a)), 10u);
    // The slot was written as far as it could be: nothing is left to fail.
    EXPECT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
}

TEST(SdtsSync, SamplesAnInsertIsOverwritingAreNotWritten)
{
    // An insert announced to make the count 25 is overwriting the ring
    // slots of samples 10 .. 14 while the synchronisation copies the
    // closed interval (samples 0 .. 19, 10 of them already gone past the
    // insert's guard): only 15 .. 19 may be written, whatever the
    // column's kind, or the file would hold the new values under the old
    // samples' times.
    struct Case {
        const char *what;
        const char *par;
        bool by_time; // one insert per sample at its own time
        uint64_t first; // the written entry's first number (L: 0)
        uint64_t lost;  // H counts the 10 its clock placed but the ring never held; M the first
                        // sample, registered by a call of its own before the ring lost it
    } const cases[] = {
        {"H", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y;SMPL_RATE=10", false, 16, 15},
        {"M", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y;SMPL_RATE=10", false, 16, 6},
        {"L fixed", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y", true, 0, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncDb s;
        int cid = s.col("a", c.par);
        std::vector<double> v = values(20);
        sdtscol_t *col = s.get(cid);
        if (c.by_time) {
            lift_overwrite_guard(col);
            for (int i = 0; i < 20; i++)
                ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs + (uint64_t)i * 100000000u, &v[(size_t)i], 8), 1);
        } else {
            ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs, v.data(), 1), 1);
            lift_overwrite_guard(col);
            ASSERT_EQ(sdts_insert(s.db, cid, 0, v.data() + 1, 19), 19);
        }
        __atomic_store_n(&col->wbegun, col->icnt + 5, __ATOMIC_RELEASE);
        SyncDb::now = (int64_t)T0 + 1000;
        EXPECT_EQ(sdts_sync_db(s.db, 0, nullptr), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_OVERWRITE);
        __atomic_store_n(&col->wbegun, col->icnt, __ATOMIC_RELEASE);
        ASSERT_EQ(SyncDb::written(cid), 5);
        const WrittenPart &p = SyncDb::parts[0];
        EXPECT_EQ(p.ents[0].first, c.first);
        double first;
        memcpy(&first, p.data.data() + p.ents[0].off + (c.by_time ? 8 : 0), 8);
        EXPECT_EQ(first, 15);
        EXPECT_EQ(sdts_sycol_lost(col), c.lost);
    }
}

TEST(SdtsSync, IntervalLargerThanTheWriteBuffer)
{
    // 20 samples of 80 bytes do not fit 1 KiB: "small" goes in a part of
    // its own, "big" in the next with the 12 samples that fit and the 8
    // others in a third. A write failing between the pieces leaves only
    // the rest for the next call: nothing is written twice.
    struct Case {
        const char *what;
        int pass, fail;  // writes let through, then refused
        std::vector<Interval> big;
    } const cases[] = {
        {"in pieces", 0, 0, {{0, 12, 1}, {0, 8, 13}}},
        {"the second piece's write fails once", 2, 1, {{0, 12, 1}, {0, 8, 13}}},
        {"the first piece's write fails once", 1, 1, {{0, 12, 1}, {0, 8, 13}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncDb s("SYNC_WRBSZ=1K;");
        int small = s.col("small", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10");
        int big = s.col("big", "COL_TYPE=H;DATA_TYPE=double[10];SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10");
        std::vector<double> v = values(200);
        ASSERT_EQ(sdts_insert(s.db, small, T0 * kNs, v.data(), 20), 20);
        ASSERT_EQ(sdts_insert(s.db, big, T0 * kNs, v.data(), 20), 20);
        SyncDb::now = (int64_t)T0 + 1000;
        SyncDb::pass_writes = c.pass;
        SyncDb::fail_writes = c.fail;
        if (c.fail > 0) {
            EXPECT_EQ(sdts_sync_db(s.db, 0, nullptr), -1);
            EXPECT_EQ(sd_get_err(), 28);
        }
        EXPECT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
        EXPECT_EQ(SyncDb::parts.size(), 3u);
        EXPECT_EQ(intervals(small), (std::vector<Interval>{{0, 20, 1}}));
        EXPECT_EQ(intervals(big), c.big);
        std::vector<double> got;
        for (const auto &p : SyncDb::parts)
            for (const auto &e : p.ents)
                if (e.id == big)
                    for (int32_t k = 0; k < e.count * 10; k++) {
                        double d;
                        memcpy(&d, p.data.data() + e.off + 8 * k, 8);
                        got.push_back(d);
                    }
        EXPECT_EQ(got, values(200));
        EXPECT_EQ(sdts_sycol_lost(s.get(big)), 0u);
    }
    // A single sample larger than the buffer can never be written.
    SyncDb s("SYNC_WRBSZ=64;");
    int big = s.col("big", "COL_TYPE=H;DATA_TYPE=double[10];SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10");
    std::vector<double> v = values(200);
    ASSERT_EQ(sdts_insert(s.db, big, T0 * kNs, v.data(), 20), 20);
    SyncDb::now = (int64_t)T0 + 1000;
    EXPECT_EQ(sdts_sync_db(s.db, 0, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_BUFFER);
    EXPECT_EQ(SyncDb::written(big), 0);
    EXPECT_EQ(sdts_sycol_lost(s.get(big)), 20u);
}

TEST(SdtsSync, IntervalsWrittenInPartsLogNoError)
{
    // An interval larger than the write buffer goes out in parts as a
    // matter of course: every sample is written and no error is logged,
    // whichever copy found the buffer short.
    struct Case {
        const char *what;
        const char *par;
    } const cases[] = {
        {"fixed records", "COL_TYPE=H;DATA_TYPE=double[10];SAVE_COUNT=1000;WR_DATA=Y;SMPL_RATE=10"},
        {"variable records", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=1000;WR_DATA=Y"},
        {"XOR coded samples", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=100;SAVE_COUNT=1000;COMP_UNIT=100;WR_DATA=Y"},
        {"LZ4 coded samples", "COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=100;SAVE_COUNT=1000;COMP_UNIT=100;WR_DATA=Y"},
    };
    const int kSamples = 200;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EngineErrorLines errors;
        SyncDb s("SYNC_WRBSZ=1K;");
        int cid = s.col("c", c.par);
        if (c.par[9] == 'L') {
            for (int i = 0; i < kSamples; i++) {
                std::string x = "value number " + std::to_string(i);
                ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs + (uint64_t)i * 100000000u, x.data(), (int32_t)x.size()), 1);
            }
        } else {
            // Noise for the coded columns, so that their samples do not shrink into one part.
            std::vector<double> v = values(kSamples * 10);
            for (double &x : v) x = sin(x * 12.9898) * 43758.5453;
            ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs, v.data(), kSamples), kSamples) << sd_get_err();
        }
        SyncDb::now = (int64_t)T0 + 1000;
        ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
        EXPECT_EQ(SyncDb::written(cid), kSamples);
        size_t parts_of_first = 0;
        for (const auto &p : SyncDb::parts) parts_of_first += p.start == SyncDb::parts[0].start;
        EXPECT_GT(parts_of_first, 1u) << "the first interval fitted the buffer whole";
        EXPECT_EQ(sdts_sycol_lost(s.get(cid)), 0u);
        EXPECT_TRUE(EngineErrorLines::lines().empty()) << EngineErrorLines::lines()[0];
    }
}

TEST(SdtsSync, FailedWriteKeepsTheSlots)
{
    SyncDb s;
    int h = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10");
    std::vector<double> v = values(40);
    ASSERT_EQ(sdts_insert(s.db, h, T0 * kNs, v.data(), 40), 40);
    SyncDb::now = (int64_t)T0 + 1000;
    SyncDb::fail_writes = 1;
    EXPECT_EQ(sdts_sync_db(s.db, 0, nullptr), -1);
    EXPECT_EQ(sd_get_err(), 28);
    EXPECT_TRUE(SyncDb::parts.empty());
    ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
    EXPECT_EQ(intervals(h), (std::vector<Interval>{{0, 20, 1}, {2, 20, 21}}));
    EXPECT_EQ(sdts_sycol_lost(s.get(h)), 0u);
}

TEST(SdtsSync, ShutdownWritesEverythingHeld)
{
    // 31 s at 10 Hz, all within SYNC_LAG of now: a regular call writes
    // nothing; closing writes every interval, the unfinished one too.
    SyncDb s;
    int h = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=1000;WR_DATA=Y;SMPL_RATE=10");
    int l = s.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10;WR_DATA=Y");
    std::vector<double> v = values(310);
    ASSERT_EQ(sdts_insert(s.db, h, T0 * kNs, v.data(), 310), 310);
    double x = 1;
    ASSERT_EQ(sdts_insert(s.db, l, (T0 + 30) * kNs, &x, 8), 1);
    SyncDb::now = (int64_t)T0 + 4;
    ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
    EXPECT_TRUE(SyncDb::parts.empty());
    EXPECT_EQ(s.close(), 0) << sd_get_err();
    EXPECT_EQ(SyncDb::written(h), 310);
    EXPECT_EQ(SyncDb::written(h, T0 + 30), 10);
    EXPECT_EQ(SyncDb::written(l), 1);
}

TEST(SdtsSync, QuietColumnsHaveTheirLastIntervalWritten)
{
    // A column that stops receiving: its open interval is written once it
    // ended SYNC_LAG ago. Samples that arrive for it later are appended
    // to the same interval's file as a part of their own.
    struct Case {
        const char *what;
        const char *par;
        int64_t due;     // s after T0 when the first part is due
        int first_n;     // samples of the first insert
        int later_n;     // of the later one, continuing it
    } const cases[] = {
        {"H", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10", 2 + 5, 5, 15},
        {"M", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10", 5 + 5, 5, 15},
        {"L", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y", 30 + 5, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncDb s;
        int cid = s.col("q", c.par);
        std::vector<double> v = values(20);
        bool lkind = c.par[9] == 'L';
        auto insert = [&](uint64_t ts, int n) {
            return lkind ? sdts_insert(s.db, cid, ts != 0 ? ts : (T0 + 2) * kNs, v.data(), 8)
                         : sdts_insert(s.db, cid, ts, v.data(), n);
        };
        ASSERT_GT(insert(T0 * kNs, c.first_n), 0) << sd_get_err();
        SyncDb::now = (int64_t)T0 + c.due - 1;
        ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
        EXPECT_TRUE(SyncDb::parts.empty());
        SyncDb::now = (int64_t)T0 + c.due;
        ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
        EXPECT_EQ(SyncDb::written(cid, T0), c.first_n);
        ASSERT_GT(insert(0, c.later_n), 0) << sd_get_err();
        SyncDb::now = (int64_t)T0 + 1000;
        ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0);
        EXPECT_EQ(SyncDb::written(cid, T0), c.first_n + c.later_n);
        ASSERT_EQ(SyncDb::parts.size(), 2u);
        EXPECT_EQ(SyncDb::parts[1].start, T0);
        EXPECT_EQ(SyncDb::parts[1].ents[0].first, lkind ? 0u : (uint64_t)c.first_n + 1);
    }
}

TEST(SdtsSync, CodedMColumnsWrittenInTheirFileForm)
{
    // Boolean and compressed M columns go into the files coded; what is
    // written decodes to the samples of the interval.
    struct Case {
        const char *par;
        int width; // bytes per sample inserted
    } const cases[] = {
        {"COL_TYPE=M;DATA_TYPE=bool[3];SMPL_RATE=10;SAVE_COUNT=200;WR_DATA=Y", 3},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=200;COMP_UNIT=100;WR_DATA=Y", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.par);
        SyncDb s;
        int cid = s.col("m", c.par);
        std::vector<uint8_t> in((size_t)70 * (size_t)c.width);
        for (size_t i = 0; i < in.size(); i++) in[i] = c.width == 3 ? (uint8_t)(i % 7 % 2) : (uint8_t)(i % 8 == 1 ? i / 8 : 0);
        ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs, in.data(), 70), 70) << sd_get_err();
        ASSERT_EQ(s.close(), 0) << sd_get_err();
        EXPECT_EQ(intervals(cid), (std::vector<Interval>{{0, 50, 1}, {5, 20, 51}}));
        // Decoding needs the column: one of the same kind in memory.
        sdtsdb_t *mem = sdts_open_db(nullptr);
        std::string par = std::string(c.par, strlen(c.par) - strlen(";WR_DATA=Y"));
        sdtscol_t *col = sdts_get_icol(mem, sdts_create_col(mem, "m", par.c_str()));
        ASSERT_NE(col, nullptr);
        size_t at = 0;
        for (const auto &p : SyncDb::parts) {
            const sdtscent_t &e = p.ents[0];
            std::vector<uint8_t> back((size_t)e.count * (size_t)c.width);
            ASSERT_EQ(sdts_decode_mdat(col, p.data.data() + e.off, e.len, e.count, back.data()), 0);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin() + (ptrdiff_t)at));
            at += back.size();
        }
        EXPECT_EQ(at, in.size());
        sdts_close_db(mem);
    }
}

TEST(SdtsSync, InsertsBesideSynchronisations)
{
    // One thread inserts while another synchronises: every sample is
    // written exactly once, in order, whatever slot state the two meet.
    SyncDb s("SYNC_SCDIC_H=4;SYNC_SCDIC_L=4;SYNC_PERIOD_L=2;");
    int h = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100000;WR_DATA=Y;SMPL_RATE=100");
    int l = s.col("l", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=100000;WR_DATA=Y");
    SyncDb::now = (int64_t)T0 + 100000;
    const int kCalls = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread ins([&] {
        std::vector<double> v = values(10);
        for (int i = 0; i < kCalls; i++) {
            // Back-pressure: retry until the synchronisation made room.
            while (sdts_insert(s.db, h, i == 0 ? T0 * kNs : 0, v.data(), 10) < 0) {
                ASSERT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);
                refused++;
                std::this_thread::yield();
            }
            std::string x = std::to_string(i);
            while (sdts_insert(s.db, l, T0 * kNs + (uint64_t)i * 10000000u, x.data(), (int32_t)x.size()) < 0) {
                ASSERT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);
                std::this_thread::yield();
            }
        }
        done = true;
    });
    while (!done) ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
    ins.join();
    ASSERT_EQ(s.close(), 0) << sd_get_err();
    for (int cid : {h, l}) {
        SCOPED_TRACE(cid);
        std::vector<std::pair<uint64_t, int32_t>> runs; // (first time, count)
        int64_t total = 0;
        std::vector<uint64_t> times;
        for (const auto &p : SyncDb::parts)
            for (const auto &e : p.ents)
                if (e.id == cid) {
                    for (uint64_t t : entry_times(p, e)) times.push_back(t);
                    total += e.count;
                }
        EXPECT_EQ(total, cid == h ? kCalls * 10 : kCalls);
        std::sort(times.begin(), times.end());
        EXPECT_TRUE(std::adjacent_find(times.begin(), times.end()) == times.end()) << "a sample written twice";
    }
}

TEST(SdtsSync, CopiesOvertakenByTheInserterNeverWriteWrongValues)
{
    // The inserter would lap a ring far smaller than an interval while the
    // synchronisation copies from it: its inserts are refused instead
    // (182273) until the samples they would overwrite are written, so
    // nothing is lost and every sample written holds its own value
    // (sample k holds k).
    SyncDb s("SYNC_SCDIC_H=4;");
    int h = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=64;WR_DATA=Y;SMPL_RATE=100");
    SyncDb::now = (int64_t)T0 + 100000;
    std::atomic<bool> done{false};
    std::thread ins([&] {
        std::vector<double> v(16);
        uint64_t k = 0;
        for (int i = 0; i < 20000; i++) {
            for (int j = 0; j < 16; j++) v[(size_t)j] = (double)(k + (uint64_t)j);
            while (sdts_insert(s.db, h, i == 0 ? T0 * kNs : 0, v.data(), 16) < 0) {
                if (sd_get_err() != SDTS_E_SYNC_FULL && sd_get_err() != SDTS_E_UNWRITTEN) {
                    ADD_FAILURE() << "insert failed with " << sd_get_err();
                    done = true;
                    return;
                }
                std::this_thread::yield();
            }
            k += 16;
        }
        done = true;
    });
    while (!done) ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
    ins.join();
    EXPECT_EQ(sdts_sycol_lost(s.get(h)), 0u);
    ASSERT_EQ(s.close(), 0) << sd_get_err();
    int64_t checked = 0;
    for (const auto &p : SyncDb::parts)
        for (const auto &e : p.ents) {
            for (int32_t k = 0; k < e.count; k++) {
                double x;
                memcpy(&x, p.data.data() + e.off + (size_t)k * 8, 8);
                ASSERT_EQ(x, (double)(e.first - 1 + (uint64_t)k)) << "sample " << e.first - 1 + (uint64_t)k;
            }
            checked += e.count;
        }
    EXPECT_EQ(checked, 20000 * 16);
}

// Runs changes from inside a synchronisation: at the first growth of the
// part's entry array, which comes after a slot's samples were copied.
std::function<void()> g_on_grow;
void *(*g_realloc)(void *, uint64_t);
void *realloc_hook(void *p, uint64_t n)
{
    eci_g_memdrv.mem_realloc = g_realloc;
    g_on_grow();
    return g_realloc(p, n);
}

/* Synchronises the samples inserted so far with inside() run while the
 * first of their slots is added, then closes the database. */
void sync_with_changes_inside(SyncDb &s, const std::function<void()> &inside)
{
    ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0); // too early to write; buffers made
    s.db->sync->img.ent_cap = 0;                  // the first entry grows the array
    g_on_grow = inside;
    g_realloc = eci_g_memdrv.mem_realloc;
    eci_g_memdrv.mem_realloc = realloc_hook;
    SyncDb::now = (int64_t)T0 + 1000;
    sdts_sync_db(s.db, 0, nullptr);
    eci_g_memdrv.mem_realloc = g_realloc;
    s.close();
}

/* Values that are their sample's time in ms. */
std::vector<double> times_ms(uint64_t t, int n, uint64_t step_ms)
{
    std::vector<double> v((size_t)n);
    for (int j = 0; j < n; j++) v[(size_t)j] = (double)(t / 1000000 + (uint64_t)j * step_ms);
    return v;
}

/* Every sample written carries its own time as its value. */
void expect_values_are_their_times()
{
    for (const auto &p : SyncDb::parts)
        for (const auto &e : p.ents) {
            std::vector<uint64_t> times = entry_times(p, e);
            for (int32_t k = 0; k < e.count; k++) {
                double x;
                memcpy(&x, p.data.data() + e.off + (size_t)k * 8, 8);
                EXPECT_EQ(x, (double)(times[(size_t)k] / 1000000)) << "sample " << k << " of " << e.count;
            }
        }
}

TEST(SdtsSync, ClockRestartedUnderACopyIsNotWrittenWithTheNewClock)
{
    // An insert naming its time restarts the H clock and drops the old
    // clock's slots while the synchronisation is adding a closed slot of
    // it: the samples copied before keep the times of their own clock.
    SyncDb s("SYNC_PERIOD_H=1;");
    int h = s.col("h", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10");
    std::vector<double> v = times_ms(T0 * kNs, 15, 100);
    ASSERT_EQ(sdts_insert(s.db, h, T0 * kNs, v.data(), 15), 15);
    std::vector<double> w = times_ms((T0 + 50) * kNs, 3, 100);
    sync_with_changes_inside(
        s, [&] { ASSERT_EQ(sdts_insert(s.db, h, (T0 + 50) * kNs, w.data(), 3), 3) << sd_get_err(); });
    ASSERT_GE(SyncDb::written(h, T0), 10);
    expect_values_are_their_times();
}

TEST(SdtsSync, HistoryEntryReusedUnderACopyIsNotWrittenWithItsNewTimes)
{
    // Two rate changes while the synchronisation adds a closed M slot
    // reuse the slot's history entry (MM_COUNT 2) for the newest: the
    // samples copied must not be written with the new entry's start.
    SyncDb s;
    int m = s.col("m", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10;MM_COUNT=2");
    std::vector<double> v = times_ms(T0 * kNs, 15, 100);
    ASSERT_EQ(sdts_insert(s.db, m, T0 * kNs, v.data(), 15), 15);
    sync_with_changes_inside(s, [&] {
        for (int i = 1; i <= 2; i++) {
            uint64_t t = (T0 + 100 * (uint64_t)i) * kNs;
            ASSERT_EQ(sdts_set_smpl_rate(s.db, "m", 10.0 * (i + 1)), 0) << sd_get_err();
            ASSERT_EQ(sdts_insert(s.db, m, t, times_ms(t, 1, 0).data(), 1), 1) << sd_get_err();
        }
    });
    expect_values_are_their_times();
}

TEST(SdtsSync, PartsPerSaveGroupWithIndexedIds)
{
    // One part per save group of the interval; USE_IDX columns are named
    // in their part's id list, once each.
    SyncDb s;
    const char *h = "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10;";
    int a = s.col("a", (std::string(h) + "USE_IDX=Y").c_str());
    int b = s.col("b", (std::string(h) + "SAVE_GROUP=2;USE_IDX=Y").c_str());
    int c = s.col("c", (std::string(h) + "SAVE_GROUP=2").c_str());
    int d = s.col("d", (std::string(h) + "SAVE_GROUP=1").c_str());
    std::vector<double> v = values(20);
    for (int cid : {a, b, c, d}) ASSERT_EQ(sdts_insert(s.db, cid, T0 * kNs, v.data(), 20), 20);
    SyncDb::now = (int64_t)T0 + 1000;
    ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
    ASSERT_EQ(SyncDb::parts.size(), 3u);
    struct Want {
        int group;
        std::vector<int32_t> cols;
        std::vector<uint16_t> ids;
    } const want[] = {{0, {a}, {(uint16_t)a}}, {1, {d}, {}}, {2, {b, c}, {(uint16_t)b}}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const WrittenPart &p = SyncDb::parts[i];
        EXPECT_EQ(p.group, want[i].group);
        std::vector<int32_t> cols;
        for (const auto &e : p.ents) cols.push_back(e.id);
        EXPECT_EQ(cols, want[i].cols);
        EXPECT_EQ(p.ids, want[i].ids);
        EXPECT_EQ(p.start, T0);
        EXPECT_EQ(p.period, 2);
    }
}

TEST(SdtsSync, InMemoryTrackedColumnsHaveNowhereToGo)
{
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(sdts_sync_db(db, 0, nullptr), 0);
    ASSERT_GT(sdts_create_col(db, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=10;WR_DATA=Y"), 0)
        << sd_get_err();
    EXPECT_EQ(sdts_sync_db(db, 0, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_NOTABLE);
    EXPECT_EQ(sdts_sync_db(nullptr, 0, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    EXPECT_EQ(sdts_close_db(db), -1);
}

// A window consumer that has fallen behind: its callback waits at a gate
// from its block_at-th call on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int block_at = 1;
    int calls = 0;
    bool open = false;
    bool synced = false;
    static int callback(int, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx,
                        int32_t, const void *)
    {
        Gate &g = *static_cast<Gate *>(ctx);
        std::unique_lock<std::mutex> held(g.m);
        if (++g.calls < g.block_at) return 0;
        g.cv.notify_all();
        g.cv.wait_for(held, std::chrono::seconds(60), [&g] { return g.open; });
        return 0;
    }
};

int64_t samples_written(int32_t cid)
{
    int64_t n = 0;
    for (const auto &p : SyncDb::parts)
        for (const auto &e : p.ents)
            if (e.id == cid) n += e.count;
    return n;
}

TEST(SdtsSync, AWindowCallbackThatWaitsStallsNoSynchronisation)
{
    // The synchronisation takes each tracked column's slot ring in turn;
    // an insert running its windows' callbacks must not hold its column's
    // ring meanwhile, or one consumer that waits (on its own mutex, on an
    // out-column refusing its results) stalls the synchronisation of every
    // column. Here the callback waits until the test lets it go: the
    // synchronisation must end long before that, with the other column
    // written, and afterwards every sample of both is written once.
    struct Case {
        const char *what;
        const char *par;
        int calls;    // inserts into the watched column
        int per_call; // samples per insert
        int block_at; // the callback's call that waits
        bool text = false;
    } const cases[] = {
        {"H, waits at the first sample", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10", 1, 100, 1},
        {"H, waits in the middle of an insert", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10", 1, 100, 50},
        {"M, waits at the first sample", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10", 1, 100, 1},
        {"M, waits in the middle of an insert", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10", 1, 100, 50},
        {"L fixed", "COL_TYPE=L;DATA_TYPE=double", 100, 1, 50},
        {"L variable", "COL_TYPE=L;DATA_TYPE=string", 100, 1, 50, true},
    };
    const auto kBound = std::chrono::seconds(5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncDb s("SYNC_PERIOD_L=2;");
        int other = s.col("other", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=1000;WR_DATA=Y;SMPL_RATE=10");
        int watched = s.col("watched", (std::string(c.par) + ";SAVE_COUNT=1000;WR_DATA=Y").c_str());
        Gate gate;
        gate.block_at = c.block_at;
        ASSERT_EQ(sdts_set_win(s.db, watched, "behind", SDTS_WIN_INPUT, "NCF_CBFLG=A", Gate::callback, &gate), 0)
            << sd_get_err();
        std::vector<double> v = values(25);
        ASSERT_EQ(sdts_insert(s.db, other, T0 * kNs, v.data(), 25), 25) << sd_get_err();
        SyncDb::now = (int64_t)T0 + 1000;

        std::atomic<int> refused{0};
        std::thread inserter([&] {
            std::vector<double> x = values(c.per_call);
            for (int i = 0; i < c.calls; i++) {
                uint64_t ts = c.calls > 1 ? T0 * kNs + (uint64_t)i * 10000000u : (i == 0 ? T0 * kNs : 0);
                int r = c.text ? sdts_insert(s.db, watched, ts, "abc", 3)
                               : sdts_insert(s.db, watched, ts, x.data(), c.per_call);
                if (r != c.per_call) refused++;
            }
        });
        {
            std::unique_lock<std::mutex> held(gate.m);
            ASSERT_TRUE(gate.cv.wait_for(held, std::chrono::seconds(60), [&] { return gate.calls >= c.block_at; }));
        }
        int synced = -2;
        auto began = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration took{};
        std::thread syncer([&] {
            synced = sdts_sync_db(s.db, 0, nullptr);
            took = std::chrono::steady_clock::now() - began;
            std::lock_guard<std::mutex> held(gate.m);
            gate.synced = true;
            gate.cv.notify_all();
        });
        bool in_time;
        {
            std::unique_lock<std::mutex> held(gate.m);
            in_time = gate.cv.wait_for(held, kBound, [&] { return gate.synced; });
            gate.open = true;
            gate.cv.notify_all();
        }
        syncer.join();
        inserter.join();
        EXPECT_TRUE(in_time) << "the synchronisation waited "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms behind the callback";
        EXPECT_EQ(synced, 0) << sd_get_err();
        EXPECT_EQ(samples_written(other), 25) << "the other column, quiet since its last sample";
        EXPECT_EQ(refused.load(), 0);
        ASSERT_EQ(s.close(), 0) << sd_get_err();
        EXPECT_EQ(samples_written(other), 25);
        EXPECT_EQ(samples_written(watched), (int64_t)c.calls * c.per_call);
    }
}

} // namespace

namespace {

// One run of a source: count samples of an M column at rate r from ts on (a new history entry,
// as every start of a source stamping from its own start makes).
int insertRun(SyncDb &s, int cid, uint64_t ts, int count)
{
    std::vector<double> v = values(count);
    return sdts_insert(s.db, cid, ts, v.data(), count);
}

int32_t syncRoom(SyncDb &s, int cid)
{
    int32_t room = -1;
    EXPECT_EQ(sdts_get_col_sync_room(s.db, cid, &room), 1);
    return room;
}

} // namespace

// A burst of late values spanning more intervals than the column has slots (a consumer writing a
// backlog held for a minute into its stored out-columns) is taken: the ring grows and the
// synchronisation writes every interval at its next passes. Past the most slots a ring grows to,
// inserts are refused before anything is stored, and taken again once the intervals are written.
TEST(SdtsSync, SlotRingGrowsForABurstSpanningMoreIntervalsThanItsSlots)
{
    const struct {
        const char *kind;
        const char *par;
        int intervals;
    } cases[] = {
        {"L", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=20000;WR_DATA=Y", 29},
        {"L", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=20000;WR_DATA=Y", 31},
        {"L", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=20000;WR_DATA=Y", 60},
        {"L", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=20000;WR_DATA=Y", 600},
        {"L", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=20000;WR_DATA=Y", SDTS_SLOTS_MAX + 100},
        {"L string", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=20000;WR_DATA=Y", 60},
    };
    const int perInterval = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ", " + std::to_string(c.intervals) + " intervals");
        SyncDb s("SYNC_PERIOD_L=1;SYNC_LAG_L=3;SYNC_SCDIC_L=30;");
        int cid = s.col("l", c.par);
        const bool text = std::string(c.kind) == "L string";
        SyncDb::now = (int64_t)T0 + c.intervals + 100; // every interval of the burst is due
        int64_t taken = 0, refused = 0;
        for (int i = 0; i < c.intervals; i++)
            for (int k = 0; k < perInterval; k++) {
                double x = i * perInterval + k;
                const uint64_t ts = (T0 + (uint64_t)i) * kNs + (uint64_t)k * 100000000u;
                int r = text ? sdts_insert(s.db, cid, ts, "value", 6) : sdts_insert(s.db, cid, ts, &x, 1);
                if (r == 1) {
                    taken++;
                    continue;
                }
                ASSERT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);
                refused++;
                // Refused only once the ring is at its most; the synchronisation makes room.
                ASSERT_EQ(sdts_sycol_count(s.get(cid)), SDTS_SLOTS_MAX);
                ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
                for (int pass = 0; pass < 1000 && syncRoom(s, cid) < 8; pass++)
                    ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
                r = text ? sdts_insert(s.db, cid, ts, "value", 6) : sdts_insert(s.db, cid, ts, &x, 1);
                ASSERT_EQ(r, 1) << sd_get_err();
                taken++;
            }
        EXPECT_EQ(taken, (int64_t)c.intervals * perInterval);
        EXPECT_EQ(refused > 0, c.intervals > SDTS_SLOTS_MAX);
        ASSERT_EQ(s.close(), 0) << sd_get_err();
        EXPECT_EQ(SyncDb::written(cid), taken);
    }
}

// A source started again and again while the synchronisation still waits for the lag of its
// earlier runs' intervals: each run opens a new history entry and a new slot. Swept over the
// restarts a second, a run's first insert is refused exactly when the column said beforehand it
// had no room for a new run (so a start can be refused with its reason instead), nothing taken is
// lost, and every run taken is written.
TEST(SdtsSync, ARestartedSourceIsStoredOrRefusedBeforeItsRunAsTheRoomSays)
{
    for (const int perSecond : {10, 30, 60}) {
        SCOPED_TRACE(std::to_string(perSecond) + " restarts a second");
        SyncDb s("SYNC_PERIOD_M=1;SYNC_LAG_M=3;SYNC_SCDIC_M=30;");
        int cid = s.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=100000;MM_COUNT=100;WR_DATA=Y");
        int64_t taken = 0, runs = 0, refused = 0;
        for (int second = 0; second < 20; second++) {
            for (int k = 0; k < perSecond; k++) {
                const uint64_t ts = (T0 + (uint64_t)second) * kNs + (uint64_t)k * (kNs / (uint64_t)perSecond);
                const int32_t room = syncRoom(s, cid);
                const int r = insertRun(s, cid, ts, 5);
                runs++;
                if (r == 5) {
                    taken += 5;
                    EXPECT_GT(room, 0) << "second " << second << ", run " << k;
                } else {
                    ASSERT_EQ(r, -1);
                    EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);
                    EXPECT_EQ(room, 0) << "second " << second << ", run " << k;
                    refused++;
                }
            }
            SyncDb::now = (int64_t)T0 + second + 1;
            ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
        }
        // About a hundred runs are in the synchronisation's lag at once (the history's entries).
        if (perSecond <= 10) {
            EXPECT_EQ(refused, 0);
        }
        EXPECT_EQ(sdts_sycol_lost(s.get(cid)), 0u);
        ASSERT_EQ(s.close(), 0) << sd_get_err();
        EXPECT_EQ(SyncDb::written(cid), taken) << runs << " runs, " << refused << " refused";
    }
}

// The synchronisation copies a column's closed slots, writes them without the ring's lock, and
// then frees them by their index. Inserts growing the ring meanwhile move the slots: each is
// still freed once (found by what it holds), nothing is written twice and nothing lost.
TEST(SdtsSync, SlotsMovedByAGrowthDuringAWriteAreFreedOnce)
{
    SyncDb s("SYNC_PERIOD_L=1;SYNC_LAG_L=3;SYNC_SCDIC_L=4;");
    static int cid;
    static sdtsdb_t *db;
    static int next;
    cid = s.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=20000;WR_DATA=Y");
    db = s.db;
    next = 0;
    auto burst = [](int intervals) {
        for (int i = 0; i < intervals; i++, next++) {
            double x = next;
            ASSERT_EQ(sdts_insert(db, cid, (T0 + (uint64_t)next) * kNs, &x, 1), 1) << sd_get_err();
        }
    };
    burst(3);
    // The writer inserts a burst that needs more slots than the ring has, before returning.
    sdts_sync_writer = [](sdtsdb_t *d, int kidx, uint64_t start, int group, char *path) {
        const int32_t before = sdts_sycol_count(sdts_get_icol(db, cid));
        if (SyncDb::parts.size() < 3) {
            for (int i = 0; i < before; i++, next++) {
                double x = next;
                EXPECT_EQ(sdts_insert(db, cid, (T0 + (uint64_t)next) * kNs, &x, 1), 1) << sd_get_err();
            }
            EXPECT_GT(sdts_sycol_count(sdts_get_icol(db, cid)), before);
        }
        return SyncDb::record(d, kidx, start, group, path);
    };
    SyncDb::now = (int64_t)T0 + 100000;
    for (int i = 0; i < 10; i++) ASSERT_EQ(sdts_sync_db(s.db, 0, nullptr), 0) << sd_get_err();
    EXPECT_EQ(sdts_sycol_lost(s.get(cid)), 0u);
    uint64_t since = 0;
    EXPECT_EQ(sdts_get_col_unwritten(s.db, cid, &since), 0) << "every slot freed";
    ASSERT_EQ(s.close(), 0) << sd_get_err();
    EXPECT_EQ(SyncDb::written(cid), next);
    std::vector<uint64_t> times;
    for (const auto &p : SyncDb::parts)
        for (const auto &e : p.ents)
            for (uint64_t t : entry_times(p, e)) times.push_back(t);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "a sample written twice";
}
