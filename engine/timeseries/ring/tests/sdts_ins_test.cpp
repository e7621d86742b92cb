// Inserting into the memory rings: the mapping between sample numbers and
// ring indexes, the H rate clock and its restart, L fixed and variable
// records with their time order, overwrite after SAVE_COUNT, the refusals
// of the dispatch, and a refused sample never reaching the ring.
#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eci_error.h"
#include "eci_mem.h"
#include "error_test_util.h"
#include "sdts_col.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mem_db.h"
#include "sdts_mm_int.h"
#include "sdts_rate.h"
#include "sdts_sync_db.h"
#include "sdts_win.h"
#include "xorbased.h"

namespace {

// The value of sample number n of a double ring (H or L fixed), or NaN
// when it is no longer held.
double held(const sdtscol_t *c, uint64_t n, uint64_t *ts = nullptr)
{
    int64_t m = sdts_cnvt_abs2mem_pos(sdts_col_icnt(c), c->save_count, n);
    if (m < 0) return NAN;
    const uint8_t *rec = c->ring + m * c->rec_size;
    double v;
    if (c->kind == SDTS_CT_LF) {
        if (ts != nullptr) memcpy(ts, rec, 8);
        rec += 8;
    }
    memcpy(&v, rec, 8);
    return v;
}

// The values held, oldest first.
std::vector<double> held_all(const sdtscol_t *c)
{
    std::vector<double> out;
    uint64_t n = sdts_col_icnt(c);
    uint64_t s = (uint64_t)c->save_count;
    for (uint64_t i = n > s ? n - s : 0; i < n; i++) out.push_back(held(c, i));
    return out;
}

TEST(SdtsIns, PositionsOfARing)
{
    // A ring of 4 after 6 inserts holds sample numbers 2..5 at indexes 2,3,0,1.
    struct Case {
        uint64_t icnt;
        int32_t s;
        int32_t m;        // ring index
        uint64_t n;       // its sample number
    } cases[] = {
        {6, 4, 2, 2}, {6, 4, 3, 3}, {6, 4, 0, 4}, {6, 4, 1, 5},
        {3, 4, 0, 0}, {3, 4, 2, 2}, {4, 4, 3, 3}, {9, 4, 1, 5}, {9, 4, 0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.icnt << "/" << c.s << " m=" << c.m);
        EXPECT_EQ(sdts_cnvt_mem2abs_pos(c.icnt, c.s, c.m), c.n);
        EXPECT_EQ(sdts_cnvt_abs2mem_pos(c.icnt, c.s, c.n), c.m);
    }
    EXPECT_EQ(sdts_cnvt_abs2mem_pos(6, 4, 1), -1); // overwritten
    EXPECT_EQ(sdts_cnvt_abs2mem_pos(6, 4, 0), -1);
}

TEST(SdtsIns, SetPstrCopiesOnlyWhatFits)
{
    char buf[4] = "xyz";
    EXPECT_EQ(sdts_set_pstr("abc", buf, 4), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(sdts_set_pstr("abcd", buf, 4), -1);
    EXPECT_EQ(last_code(), SDTS_E_PARBUF);
    EXPECT_STREQ(buf, "abc");
}

TEST(SdtsIns, HRateClockAndOverwrite)
{
    // 10 samples per second: 100 ms apart; ring of 4.
    MemDb m;
    sdtscol_t *c = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    const uint64_t T = 1700000000000000000ull;
    struct Step {
        uint64_t ts;
        std::vector<double> vals;
        int want;                   // result
        uint64_t icnt;
        std::vector<double> ring;   // held values, oldest first
        uint64_t start;
    } steps[] = {
        {T, {1, 2, 3}, 3, 3, {1, 2, 3}, T},
        {0, {4, 5, 6}, 3, 6, {3, 4, 5, 6}, T},                   // wraps and overwrites 1, 2
        {0, {7, 8, 9, 10, 11, 12, 13}, 7, 13, {10, 11, 12, 13}, T}, // more than a ring-full
        {T + 5, {20, 21}, 2, 2, {20, 21}, T + 5},               // a timestamp restarts the ring
        {0, {22}, 1, 3, {20, 21, 22}, T + 5},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.vals[0]);
        EXPECT_EQ(sdts_insert(m.db, 1, s.ts, s.vals.data(), (int32_t)s.vals.size()), s.want);
        EXPECT_EQ(sdts_col_icnt(c), s.icnt);
        EXPECT_EQ(held_all(c), s.ring);
        EXPECT_EQ(c->rate->start, s.start);
    }
    sdtscolinfo_t info;
    ASSERT_EQ(sdts_get_col_simp_info(m.db, 1, &info), 0);
    EXPECT_EQ(info.msst, T + 5);
    EXPECT_EQ(info.mset, T + 5 + 200000000ull);

    // A clock started without a timestamp takes the system time.
    ASSERT_NE(m.col("h2", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=4"), nullptr);
    double v = 1;
    ASSERT_EQ(sdts_insert(m.db, 2, 0, &v, 1), 1);
    EXPECT_GT(sdts_get_icol(m.db, 2)->rate->start, T);
}

TEST(SdtsIns, LFixedTimesValuesAndOrder)
{
    MemDb m;
    sdtscol_t *c = m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=3");
    ASSERT_NE(c, nullptr);
    struct Step {
        uint64_t ts;
        double v;
        int want;   // result, or -error
        uint64_t icnt;
    } steps[] = {
        {100, 1, 1, 1}, {200, 2, 1, 2}, {200, 3, 1, 3},   // equal times stay allowed
        {150, 9, -SDTS_E_TSORDER, 3},                      // earlier than the newest
        {300, 4, 1, 4},                                    // overwrites sample 0
        {250, 9, -SDTS_E_TSORDER, 4},
        {400, 5, 1, 5},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.ts);
        int r = sdts_insert(m.db, 1, s.ts, &s.v, 0);
        EXPECT_EQ(r < 0 ? -sd_get_err() : r, s.want);
        EXPECT_EQ(sdts_col_icnt(c), s.icnt);
    }
    EXPECT_EQ(held_all(c), (std::vector<double>{3, 4, 5}));
    uint64_t ts[3];
    for (int i = 0; i < 3; i++) held(c, 2 + i, &ts[i]);
    EXPECT_EQ(ts[0], 200u);
    EXPECT_EQ(ts[1], 300u);
    EXPECT_EQ(ts[2], 400u);
}

TEST(SdtsIns, LFixedBooleansAreStoredAsZeroOrOne)
{
    MemDb m;
    sdtscol_t *c = m.col("b", "COL_TYPE=L;DATA_TYPE=bool[3];SAVE_COUNT=2");
    ASSERT_NE(c, nullptr);
    uint8_t in[3] = {7, 0, 0x80};
    ASSERT_EQ(sdts_insert(m.db, 1, 10, in, 3), 1);
    EXPECT_EQ(c->ring[8], 1);
    EXPECT_EQ(c->ring[9], 0);
    EXPECT_EQ(c->ring[10], 1);
}

TEST(SdtsIns, LVariableSlots)
{
    MemDb m;
    sdtscol_t *c = m.col("v", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=2;LV_MAX=300");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, SDTS_CT_LV);
    auto slot = [&](int i) {
        const uint8_t *p = c->ring + i * 24;
        uint64_t ts;
        const char *v;
        int32_t len;
        memcpy(&ts, p, 8);
        memcpy(&v, p + 8, 8);
        memcpy(&len, p + 16, 4);
        return std::to_string(ts) + ":" + (v != nullptr ? std::string(v, (size_t)len) : "-");
    };
    std::string big(300, 'x');
    struct Step {
        uint64_t ts;
        std::string v;
        int32_t len;   // -1: the text's length
        int want;      // result, or -error
        std::string s0, s1;
    } steps[] = {
        {10, "ab", -1, 1, "10:ab", "0:-"},
        {20, big, -1, 1, "10:ab", "20:" + big},                   // LV_MAX is accepted
        {30, big + "y", -1, -SDTS_E_LVLEN, "10:ab", "20:" + big}, // LV_MAX + 1
        {30, "q", 0, -SDTS_E_LVLEN, "10:ab", "20:" + big},
        {15, "late", -1, -SDTS_E_TSORDER, "10:ab", "20:" + big},  // slot untouched
        {20, "cd", -1, 1, "20:cd", "20:" + big},                  // replaces slot 0's copy
        {40, "e", -1, 1, "20:cd", "40:e"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.ts);
        int32_t len = s.len < 0 ? (int32_t)s.v.size() : s.len;
        int r = sdts_insert(m.db, 1, s.ts, s.v.data(), len);
        EXPECT_EQ(r < 0 ? -sd_get_err() : r, s.want);
        EXPECT_EQ(slot(0), s.s0);
        EXPECT_EQ(slot(1), s.s1);
    }
    EXPECT_EQ(sdts_col_icnt(c), 4u);
}

TEST(SdtsIns, DispatchRefusals)
{
    MemDb m;
    ASSERT_NE(m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("mm", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("mr", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("off", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4;COL_ACT=I"), nullptr);
    ASSERT_NE(m.col("cv", "COL_TYPE=L;DATA_TYPE_IN=int32;DATA_TYPE_DB=double;SAVE_COUNT=4"), nullptr);
    double v[2] = {1, 2};
    struct Case {
        sdtsdb_t *db;
        int32_t cid;
        const void *val;
        int32_t n;
        int want;   // result, or -error
    } cases[] = {
        {nullptr, 1, v, 1, -SDTS_E_HANDLE},
        {m.db, 1, nullptr, 1, -SDTS_E_BADVAL},
        {m.db, 0, v, 1, -SDTS_E_COLNUM},
        {m.db, 7, v, 1, -SDTS_E_COLNUM},
        {m.db, 4, v, 1, 1},                       // the highest column number is accepted
        {m.db, 5, v, 1, -SDTS_E_INACTIVE},
        {m.db, 6, v, 1, -SDTS_E_WIN_EXPRRUN},     // the pre-step's value expression fails
        {m.db, 1, v, 0, -SDTS_E_BADVAL},
        {m.db, 1, v, 2, 2},
        {m.db, 2, v, 1, -SDTS_E_NORATE},
        {m.db, 3, v, 0, -SDTS_E_BADVAL},
        {m.db, 3, v, 1, 1},
    };
    ASSERT_EQ(sdts_activate_col(m.db, "off", 0), 0);
    // A text is no stored value: the expression fails on every sample.
    ASSERT_EQ(sdts_set_win(m.db, 6, "bad", SDTS_WIN_INPUT, "UDP_EXPR=\"'x'\";", nullptr, nullptr), 0) << sd_get_err();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cid " << c.cid);
        int r = sdts_insert(c.db, c.cid, 5, c.val, c.n);
        EXPECT_EQ(r < 0 ? -sd_get_err() : r, c.want);
    }
    EXPECT_EQ(sdts_col_icnt(sdts_get_icol(m.db, 2)), 0u);
    // The refused pre-step left no time behind in the record either.
    sdtscol_t *cv = sdts_get_icol(m.db, 6);
    EXPECT_EQ(sdts_col_icnt(cv), 0u);
    EXPECT_EQ(std::vector<uint8_t>(cv->ring, cv->ring + cv->ring_bytes), std::vector<uint8_t>(cv->ring_bytes, 0));
}

TEST(SdtsIns, AGoodCallAfterARefusedOneLeavesAnEmptyRecord)
{
    // The entry clear of a call is skipped when the record is empty
    // already; after a refusal it must still happen, on the short road of
    // one sample as on the others.
    MemDb m;
    ASSERT_NE(m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4"), nullptr);
    ASSERT_NE(m.col("li", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=4"), nullptr);
    const uint64_t T = 1700000000000000000ull;
    double v = 1;
    ASSERT_EQ(sdts_insert(m.db, 1, T, &v, 1), 1);
    ASSERT_EQ(sdts_insert(m.db, 3, T, &v, 1), 1);
    struct Case {
        int32_t bad_cid;   // the refused call: a column number, ...
        uint64_t bad_ts;   // ... and its time
        int bad_code;
        int32_t cid;       // the good call
        uint64_t ts;
        int32_t n;
    } cases[] = {
        {9, 0, SDTS_E_COLNUM, 1, 0, 1},          // H on its clock
        {9, 0, SDTS_E_COLNUM, 2, T + 10, 8},     // L fixed
        {2, 1, SDTS_E_TSORDER, 2, T + 20, 8},    // L fixed, after its own refusal
        {9, 0, SDTS_E_COLNUM, 2, 0, 8},          // L fixed at the clock's time
        {1, 0, SDTS_E_BADVAL, 3, 0, 1},          // M on its rate (H with no sample)
        {9, 0, SDTS_E_COLNUM, 4, T + 30, 4},     // L fixed of 4 bytes
    };
    int32_t iv = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cid " << c.cid << " after " << c.bad_code);
        int32_t bad_n = c.bad_code == SDTS_E_BADVAL ? 0 : 1;
        ASSERT_EQ(sdts_insert(m.db, c.bad_cid, c.bad_ts, &v, bad_n), -1);
        ASSERT_EQ(eci_error_save_code(), c.bad_code);
        ASSERT_NE(eci_error_get_last_einf(), nullptr);
        ASSERT_EQ(sdts_insert(m.db, c.cid, c.ts, c.cid == 4 ? (const void *)&iv : &v, c.n), 1) << sd_get_err();
        EXPECT_EQ(eci_error_save_code(), 0);
        EXPECT_EQ(eci_error_get_last_einf(), nullptr);
    }
}

TEST(SdtsIns, AnotherThreadsErrorsDoNotDecideThisThreadsClear)
{
    // Whether a call may skip the clear depends on every thread's record;
    // another thread making its own record dirty and clean again, or
    // ending with it dirty, must leave this thread's dirty record to be
    // cleared by its next good call.
    MemDb m;
    ASSERT_NE(m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64"), nullptr);
    double v = 1;
    uint64_t ts = 1700000000000000000ull;
    for (bool other_ends_dirty : {false, true}) {
        SCOPED_TRACE(other_ends_dirty ? "other thread ends dirty" : "other thread ends clean");
        ASSERT_EQ(sdts_insert(m.db, 9, ts, &v, 8), -1);
        ASSERT_EQ(eci_error_save_code(), SDTS_E_COLNUM);
        std::thread other([&] {
            EXPECT_EQ(sdts_insert(m.db, 9, ts, &v, 8), -1);
            if (!other_ends_dirty) {
                EXPECT_EQ(sdts_insert(m.db, 1, ts, &v, 8), 1);
            }
        });
        other.join();
        ASSERT_EQ(eci_error_save_code(), SDTS_E_COLNUM);
        ASSERT_EQ(sdts_insert(m.db, 1, ++ts, &v, 8), 1) << sd_get_err();
        EXPECT_EQ(eci_error_save_code(), 0);
        EXPECT_EQ(eci_error_get_last_einf(), nullptr);
    }
}

TEST(SdtsIns, MTimesBeforeTheExpectedAreRefused)
{
    // 2 samples per second, 4 recorded from T: the next is expected at T + 2 s.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=8");
    ASSERT_NE(c, nullptr);
    const uint64_t T = 1000000000000ull;
    sdtsmment_t *e = c->mm->entries[0];
    e->start = T;
    e->recorded = 4;
    struct Case {
        uint64_t ts;
        int want_err;
    } cases[] = {
        {T + 2000000000ull - 1, SDTS_E_TSORDER},
        {T, SDTS_E_TSORDER},
    };
    double v = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ts);
        EXPECT_EQ(sdts_insert(m.db, 1, k.ts, &v, 1), -1);
        EXPECT_EQ(sd_get_err(), k.want_err);
    }
    EXPECT_EQ(sdts_col_icnt(c), 0u);
    EXPECT_EQ(e->recorded, 4u);
}

void *no_memory(uint64_t) { return nullptr; }

TEST(SdtsIns, LVariableCopyFailureLeavesTheSlot)
{
    MemDb m;
    sdtscol_t *c = m.col("v", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=2");
    ASSERT_NE(c, nullptr);
    // Two inserts, so the next one replaces the first slot's copy.
    ASSERT_EQ(sdts_insert(m.db, 1, 10, "old", 3), 1);
    ASSERT_EQ(sdts_insert(m.db, 1, 11, "two", 3), 1);
    std::vector<uint8_t> before(c->ring, c->ring + 24);
    void *(*keep)(uint64_t) = eci_g_memdrv.mem_malloc;
    eci_g_memdrv.mem_malloc = no_memory;
    int r = sdts_insert(m.db, 1, 20, "new", 3);
    eci_g_memdrv.mem_malloc = keep;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sd_get_err(), 1);
    EXPECT_EQ(std::vector<uint8_t>(c->ring, c->ring + 24), before);
    EXPECT_EQ(sdts_col_icnt(c), 2u);
    const char *v;
    memcpy(&v, c->ring + 8, 8);
    EXPECT_EQ(std::string(v, 3), "old");
}

TEST(SdtsIns, RefusedRegistrationLeavesTheRingUntouched)
{
    // Tracked columns whose slot rings are full of unwritten intervals:
    // the insert is refused (182222) before anything is stored, or the
    // sample would be visible but never written out.
    SyncDb m("SYNC_SCDIC_H=2;SYNC_SCDIC_L=2;SYNC_SCDIC_M=2;");
    int h = m.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4;WR_DATA=Y");
    int mm = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4;WR_DATA=Y");
    int l = m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4;WR_DATA=Y");
    int v = m.col("v", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=4;WR_DATA=Y");
    double one = 1;
    ASSERT_EQ(sdts_insert(m.db, l, 50, &one, 0), 1);
    ASSERT_EQ(sdts_insert(m.db, h, 50, &one, 1), 1);
    ASSERT_EQ(sdts_insert(m.db, mm, 50, &one, 1), 1);
    for (int cid : {h, l, v, mm}) {
        sdtsslots_t *r = (sdtsslots_t *)m.get(cid)->sync_slots;
        r->max = r->n; // a ring at its most: no growth makes room
        for (int32_t i = 0; i < r->n; i++) {
            sdtsslot_t *s = (sdtsslot_t *)(r->slot + i * r->size);
            s->flags = SDTS_SLOT_CLOSED;
            s->count = 1;
        }
    }
    sdtscol_t *lc = m.get(l);
    std::vector<uint8_t> before(lc->ring, lc->ring + lc->ring_bytes);
    double x = 7;
    for (int cid : {h, l, v, mm}) {
        SCOPED_TRACE(cid);
        EXPECT_EQ(sdts_insert(m.db, cid, cid == h || cid == mm ? 0 : 100, &x, cid == v ? 8 : 1), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_SYNC_FULL);
    }
    EXPECT_EQ(sdts_col_icnt(m.get(h)), 1u);
    EXPECT_EQ(sdts_col_icnt(m.get(mm)), 1u);
    EXPECT_EQ(m.get(mm)->mm->entries[0]->recorded, 1u);
    EXPECT_EQ(sdts_col_icnt(lc), 1u);
    EXPECT_EQ(std::vector<uint8_t>(lc->ring, lc->ring + lc->ring_bytes), before);
    EXPECT_EQ(sdts_col_icnt(m.get(v)), 0u);
}

// A sample per call takes a shorter road than a batch; both must leave
// the same ring, rate history and synchronisation slots, through an H
// clock restart, an M rate change and a jump of its times, compressed
// blocks completing and the rings wrapping, tracked or not.
TEST(SdtsIns, OneSampleCallsLeaveWhatBatchesLeave)
{
    const char *pars[] = {
        "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=40",
        "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=40",
        "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=200;COMP_UNIT=100",
    };
    const uint64_t t0 = 1000000000000ull, t1 = t0 + 3600000000000ull;
    const int kN = 330, kBatch = 10;
    for (bool tracked : {false, true}) {
        for (const char *base : pars) {
            SCOPED_TRACE(std::string(base) + (tracked ? " tracked" : ""));
            SyncDb m("SYNC_SCDIC_H=64;SYNC_SCDIC_M=64;");
            SyncDb::now = (int64_t)(t1 / 1000000000ull) + 100000; // every interval is due
            std::string par = std::string(base) + (tracked ? ";WR_DATA=Y" : "");
            int a = m.col("a", par.c_str()), b = m.col("b", par.c_str());
            sdtscol_t *ca = m.get(a), *cb = m.get(b);
            ASSERT_TRUE(ca != nullptr && cb != nullptr);
            ASSERT_EQ(sdts_col_registers(ca), tracked ? 1 : 0);
            std::vector<double> v(kN);
            for (int i = 0; i < kN; i++) v[i] = i % 9 == 0 ? i * 1.37 : 21.0 + i / 4;
            // The time each column is given for sample i (0: continue).
            auto time_of = [&](sdtscol_t *c, int i) -> uint64_t {
                if (i == 0) return t0;
                if (i == 60) return t1;
                if (i == 130 && c->kind == SDTS_CT_M) {
                    const sdtsmment_t *e = sdts_newest_mm(c->mm);
                    return e->start + (uint64_t)floor((double)e->recorded * e->period) + 7000000000ull;
                }
                return 0;
            };
            auto same = [&](int i) {
                SCOPED_TRACE(i);
                ASSERT_EQ(sdts_col_icnt(ca), sdts_col_icnt(cb));
                if (ca->blk == nullptr) {
                    ASSERT_EQ(memcmp(ca->ring, cb->ring, (size_t)ca->ring_bytes), 0);
                } else {
                    std::vector<uint8_t> ra((size_t)ca->save_count * 8), rb(ra.size());
                    ASSERT_EQ(get_decomp_asc(ca, 0, ca->save_count - 1, ca->save_count, ra.data(), nullptr), 0);
                    ASSERT_EQ(get_decomp_asc(cb, 0, cb->save_count - 1, cb->save_count, rb.data(), nullptr), 0);
                    ASSERT_EQ(ra, rb);
                }
                if (ca->kind == SDTS_CT_H) {
                    EXPECT_EQ(ca->rate->start, cb->rate->start);
                } else {
                    const sdtsmmhdr_t *ha = ca->mm, *hb = cb->mm;
                    ASSERT_EQ(ha->used, hb->used);
                    ASSERT_EQ(ha->oldest, hb->oldest);
                    for (int32_t k = 0; k < ha->used; k++) {
                        const sdtsmment_t *ea = ha->entries[(ha->oldest + k) % ha->count];
                        const sdtsmment_t *eb = hb->entries[(hb->oldest + k) % hb->count];
                        EXPECT_EQ(memcmp(ea, eb, sizeof *ea), 0) << "history entry " << k;
                    }
                }
                if (tracked) {
                    const sdtsslots_t *sa = (const sdtsslots_t *)ca->sync_slots;
                    const sdtsslots_t *sb = (const sdtsslots_t *)cb->sync_slots;
                    EXPECT_EQ(ca->slot_cnt, cb->slot_cnt);
                    EXPECT_EQ(sa->lost, sb->lost);
                    EXPECT_EQ(memcmp(sa->slot, sb->slot, (size_t)sa->n * (size_t)sa->size), 0);
                }
            };
            for (int i = 0; i < kN; i += kBatch) {
                if (i == 60 && ca->kind == SDTS_CT_M) {
                    ASSERT_EQ(sdts_set_smpl_rate(m.db, "a", 20), 0);
                    ASSERT_EQ(sdts_set_smpl_rate(m.db, "b", 20), 0);
                }
                ASSERT_EQ(sdts_insert(m.db, b, time_of(cb, i), &v[i], kBatch), kBatch) << sd_get_err();
                for (int j = i; j < i + kBatch; j++)
                    ASSERT_EQ(sdts_insert(m.db, a, time_of(ca, j), &v[j], 1), 1) << j << " " << sd_get_err();
                same(i);
                if (HasFatalFailure()) return;
                // A tracked ring of 40 takes the next batches once what it holds is written.
                if (tracked) {
                    ASSERT_EQ(sdts_sync_db(m.db, 0, nullptr), 0) << sd_get_err();
                }
            }
        }
    }
}

TEST(SdtsIns, ReaderSeesOnlyCompleteSamples)
{
    // A lock-free reader takes the published count and the newest record:
    // its time and value were written together before the count moved.
    MemDb m;
    const int kN = 200000;
    std::string par = "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=" + std::to_string(kN);
    sdtscol_t *c = m.col("l", par.c_str());
    ASSERT_NE(c, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            uint64_t n = sdts_col_icnt(c);
            if (n == 0) continue;
            uint64_t ts;
            double v = held(c, n - 1, &ts);
            if (v != (double)ts) bad++;
        }
    });
    for (int i = 1; i <= kN; i++) {
        double v = i;
        ASSERT_EQ(sdts_insert(m.db, 1, (uint64_t)i, &v, 8), 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
