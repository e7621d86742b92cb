// Reading columns back from memory: time ranges of every kind against a
// model of what the ring holds (wrapped rings, rate-history entries,
// compressed blocks, bits), the newest value, the refusals of the public
// reads, the position copies, a reactivated column, and readers racing an
// inserter that must either answer exactly or refuse with 182214.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eci_error.h"
#include "eci_mem.h"
#include "sdts_col.h"
#include "sdts_get.h"
#include "sdts_cfb.h"
#include "sdts_get_int.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mem_db.h"
#include "sdts_rate.h"
#include "sdts_read_util.h"

namespace {

using namespace readtest;

// Decodes the output of a range read of column c.
std::vector<Sample> decode(const sdtscol_t *c, const Bytes &buf, int n, uint64_t first_ts)
{
    // The layout differs by kind. H output is values alone, its times rebuilt from first_ts;
    // variable L records are an 8-byte time, a 2-byte length and the value; the rest are an 8-byte
    // time and a value of fixed size. A string of 6 bytes thus takes 16, an int32 of an H column
    // 4.
    std::vector<Sample> out;
    size_t at = 0;
    for (int k = 0; k < n; k++) {
        Sample s;
        if (c->kind == SDTS_CT_H) {
            // Counting k from 0 at first_ts gives the ring's own times as long as the period is a
            // whole number, as it is at the rates used here: at 1000 samples per second it is
            // 1000000.
            s.ts = first_ts + (uint64_t)floor((double)k * c->rate->period);
            s.val.assign(buf.begin() + at, buf.begin() + at + c->dsize);
            at += c->dsize;
        } else if (c->kind == SDTS_CT_LV) {
            uint16_t len;
            memcpy(&s.ts, &buf[at], 8);
            memcpy(&len, &buf[at + 8], 2);
            s.val.assign(buf.begin() + at + 10, buf.begin() + at + 10 + len);
            at += 10 + len;
        } else {
            memcpy(&s.ts, &buf[at], 8);
            // Booleans come back as one byte per element, so bool[3] advances by 8 + 3 bytes and
            // the element count stands in for dsize.
            size_t vs = c->kind == SDTS_CT_M && c->dt[2].type == ECI_DT_BOOL ? c->dt[2].ecount : c->dsize;
            s.val.assign(buf.begin() + at + 8, buf.begin() + at + 8 + vs);
            at += 8 + vs;
        }
        out.push_back(s);
    }
    return out;
}

// What a column should hold: every sample inserted, oldest first; the
// ring keeps the last SAVE_COUNT of them.
struct Model {
    std::vector<Sample> all;
    // Has to equal the SAVE_COUNT given to the column, since nothing here reads it from the column
    // itself.
    size_t cap;

    std::vector<Sample> held() const
    {
        // With 70 samples and a cap of 50 this starts at sample 20. The comparison comes first
        // because the unsigned difference would wrap while the ring is not yet full.
        size_t from = all.size() > cap ? all.size() - cap : 0;
        return std::vector<Sample>(all.begin() + (long)from, all.end());
    }
    std::vector<Sample> range(uint64_t from, uint64_t to) const
    {
        // A plain filter with both ends inclusive, so that the expected answer shares no
        // arithmetic or bisection with the search being tested.
        std::vector<Sample> r;
        for (const Sample &s : held())
            if (s.ts >= from && s.ts <= to) r.push_back(s);
        return r;
    }
};

std::vector<Sample> read_range(MemDb &m, const sdtscol_t *c, uint64_t from, uint64_t to, int *rc)
{
    // Large enough for a whole ring in these tests, so a refusal for lack of room does not get
    // mixed up with the result of a range.
    Bytes buf(1 << 20);
    uint64_t first = 0;
    *rc = sdts_get_col_dat(m.db, c->cid, from, to, buf.data(), (int32_t)buf.size(), &first);
    // An empty vector stands for both no samples and an error; callers have to look at rc to tell
    // 0 from -1.
    return *rc > 0 ? decode(c, buf, *rc, first) : std::vector<Sample>();
}

// Checks a table of ranges (given relative to the first and the last
// time the model holds) against the model.
void check_ranges(MemDb &m, const sdtscol_t *c, const Model &md)
{
    // Needs at least three held samples with rising times: with two, the inner part would run from
    // h[1] back to h[0], a range the public read refuses. The oldest time must also be above 1, or
    // the range before the oldest would end at the refused time 0.
    std::vector<Sample> h = md.held();
    ASSERT_FALSE(h.empty());
    uint64_t t0 = h.front().ts, tn = h.back().ts;
    // For 50 held samples this is h[25]. In the test of L columns it falls on a time that two
    // samples share.
    uint64_t mid = h[h.size() / 2].ts;
    struct Case {
        const char *what;
        uint64_t from, to;
    } cases[] = {
        {"everything", 1, ~0ull},
        {"exactly the held times", t0, tn},
        {"from before the oldest", t0 > 5 ? t0 - 5 : 1, mid},
        {"one sample", mid, mid},
        {"from the middle on", mid, ~0ull},
        {"between two samples", mid + 1, mid + 1},
        {"after the newest", tn + 1, ~0ull},
        {"before the oldest", 1, t0 - 1},
        {"inner part", h[1].ts, h[h.size() - 2].ts},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int rc;
        // The count is compared before the contents, so an error shows as -1 against the expected
        // size together with its code, and not as a mere difference of vectors.
        std::vector<Sample> got = read_range(m, c, k.from, k.to, &rc);
        std::vector<Sample> want = md.range(k.from, k.to);
        ASSERT_EQ(rc, (int)want.size()) << sd_get_err();
        EXPECT_EQ(sdts_get_cnt_mem(m.db, c->cid, k.from, k.to), (int64_t)want.size());
        EXPECT_TRUE(got == want);
    }
    // The newest value is the model's last sample.
    uint64_t ts = 0;
    Bytes v(4096);
    // The return value is the length of the value in bytes, not a number of samples, hence the
    // comparison with the size of the model's last value.
    int n = sdts_get_col_lval(m.db, c->cid, &ts, v.data(), (int32_t)v.size());
    ASSERT_EQ(n, (int)h.back().val.size()) << sd_get_err();
    EXPECT_EQ(ts, h.back().ts);
    EXPECT_TRUE(Bytes(v.begin(), v.begin() + n) == h.back().val);
    // First and last time in memory.
    uint64_t st = 0, et = 0;
    int32_t cid = c->cid;
    ASSERT_EQ(sdts_get_mem_st_et(m.db, &cid, 1, &st, &et), 1);
    EXPECT_EQ(st, t0);
    EXPECT_EQ(et, tn);
}

// Times are in nanoseconds. A number this large is beyond what a double holds exactly, so the
// tests keep absolute times in uint64_t and use doubles for offsets only.
const uint64_t kT0 = 1700000000000000000ull;

TEST(SdtsGet, HRangesOfAWrappedRing)
{
    MemDb m;
    sdtscol_t *c = m.col("h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=1000;SAVE_COUNT=50");
    ASSERT_NE(c, nullptr);
    Model md{{}, 50};
    std::vector<int32_t> v(70);
    for (int i = 0; i < 70; i++) {
        v[i] = i * 3;
        md.all.push_back({kT0 + (uint64_t)i * 1000000, bytes_of(v[i])});
    }
    // The first insert names the start time; the second passes 0 and continues the clock, so its
    // first sample is due at kT0 + 30000000. It fills ring indexes 30 to 49 and then 0 to 19,
    // which leaves samples 20 to 69 held with the oldest at index 20.
    ASSERT_EQ(sdts_insert(m.db, c->cid, kT0, v.data(), 30), 30);
    ASSERT_EQ(sdts_insert(m.db, c->cid, 0, v.data() + 30, 40), 40);
    check_ranges(m, c, md);
}

TEST(SdtsGet, MRangesAcrossHistoryEntries)
{
    // Entry 1 at 1000/s, a pause opening entry 2, a rate change to 250/s
    // opening entry 3; the ring of 40 has overwritten part of entry 1.
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=40");
    ASSERT_NE(c, nullptr);
    Model md{{}, 40};
    double x = 0;
    // Each call is one run of evenly spaced samples. x is not reset between runs, so every value
    // in the column is different and a sample taken from the wrong entry shows.
    auto put = [&](uint64_t ts, int n, double period, uint64_t start) {
        std::vector<double> v;
        for (int i = 0; i < n; i++) {
            v.push_back(x);
            md.all.push_back({start + (uint64_t)floor(i * period), bytes_of(x)});
            x += 0.5;
        }
        ASSERT_EQ(sdts_insert(m.db, c->cid, ts, v.data(), n), n) << sd_get_err();
    };
    // The three runs make 47 samples for a ring of 40, so samples 7 to 46 stay and the first entry
    // keeps 13 of its 20.
    put(kT0, 20, 1e6, kT0);
    // Sample 20 would be due at kT0 + 20000000 by the running clock; the much later time is what
    // opens the second entry.
    put(kT0 + 500000000, 15, 1e6, kT0 + 500000000);
    ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", 250), 0);
    // At 250 samples per second the period is 4000000. The inner range of check_ranges, samples 8
    // to 45, then touches all three entries, while its middle sample, 27, lies in the second.
    put(kT0 + 900000000, 12, 4e6, kT0 + 900000000);
    check_ranges(m, c, md);
    // The column's range and information take memory's oldest time from
    // the oldest entry that still holds samples, not the newest entry.
    sdtsrange_t rg;
    int32_t cid = c->cid;
    ASSERT_EQ(sdts_get_range_ts(m.db, &cid, 1, &rg, 1), 1);
    EXPECT_EQ(rg.mem_st, md.held().front().ts);
    EXPECT_EQ(rg.mem_et, md.held().back().ts);
    sdtscolinfo_t *in = sdts_get_col_info(m.db, cid);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->mscnt, 40u);
    EXPECT_EQ(in->msst, md.held().front().ts);
    // The information record belongs to the caller and has to be given back.
    sdts_free_col_info(in);
}

TEST(SdtsGet, MRangesOfCompressedAndBooleanRings)
{
    MemDb m;
    struct Kind {
        const char *name, *par;
        size_t cap;
    } kinds[] = {
        {"dbl", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=100;SAVE_COUNT=300;COMP_UNIT=100", 300},
        {"i32", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=100;SAVE_COUNT=300;COMP_UNIT=100", 300},
        {"bits", "COL_TYPE=M;DATA_TYPE=bool[3];SMPL_RATE=100;SAVE_COUNT=30", 30},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        sdtscol_t *c = m.col(k.name, k.par);
        ASSERT_NE(c, nullptr);
        Model md{{}, k.cap};
        // 357 samples: the ring wrapped and the current block is part full.
        for (int i = 0; i < 357; i++) {
            Bytes val;
            // The three elements repeat with different lengths, 2, 3 and 1, so the combined
            // pattern returns after six samples only, and a value read one to five samples off
            // does not match throughout.
            if (c->dt[2].type == ECI_DT_BOOL) val = {(uint8_t)(i & 1), (uint8_t)(i % 3 == 0), 1};
            else if (c->dt[2].type == ECI_DT_DOUBLE) val = bytes_of(sin(i) * 100);
            else val = bytes_of((int32_t)(i * i));
            // The first sample sets the start time and the later ones pass 0, so sample i is due i
            // periods of 10000000 after kT0. In a ring of 300, samples 57 to 356 remain, and the
            // oldest of them lies inside a block of 100 rather than at its edge.
            ASSERT_EQ(sdts_insert(m.db, c->cid, i == 0 ? kT0 : 0, val.data(), 1), 1) << sd_get_err();
            md.all.push_back({kT0 + (uint64_t)i * 10000000, val});
        }
        check_ranges(m, c, md);
    }
}

TEST(SdtsGet, NewestValueOfCompressedRingsAtBlockEdges)
{
    // The newest sample at the end of a completed block, right after one,
    // in the middle of the block being filled, and after the ring wrapped.
    MemDb m;
    sdtscol_t *c = m.col("mc", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=100;SAVE_COUNT=300;COMP_UNIT=100");
    ASSERT_NE(c, nullptr);
    int32_t next = 0;
    // The counts must rise, because next carries on from one case to the following one in the same
    // column. With 301 inserted the newest sample is back at ring index 0; with 599 it is at 298,
    // one short of the end of the last block.
    for (int upto : {100, 101, 150, 200, 300, 301, 599, 600}) {
        SCOPED_TRACE(upto);
        for (; next < upto; next++) ASSERT_EQ(sdts_insert(m.db, c->cid, next == 0 ? kT0 : 0, &next, 1), 1);
        int32_t v = -1;
        uint64_t ts = 0;
        ASSERT_EQ(sdts_get_col_lval(m.db, c->cid, &ts, &v, 4), 4) << sd_get_err();
        // Each sample's value is its own number, counted from 0, so after upto inserts the newest
        // one holds upto - 1.
        EXPECT_EQ(v, upto - 1);
        EXPECT_EQ(ts, kT0 + (uint64_t)(upto - 1) * 10000000);
    }
}

TEST(SdtsGet, LRangesFixedAndVariable)
{
    MemDb m;
    sdtscol_t *lf = m.col("lf", "COL_TYPE=L;DATA_TYPE=int64;SAVE_COUNT=16");
    sdtscol_t *lv = m.col("lv", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=16");
    ASSERT_NE(lf, nullptr);
    ASSERT_NE(lv, nullptr);
    Model mf{{}, 16}, mv{{}, 16};
    uint64_t t = kT0;
    for (int i = 0; i < 27; i++) {
        t += 1000 + (uint64_t)(i % 4) * 777; // uneven gaps; two equal times below
        // Takes back the step just added, so samples 19 and 20 share one time. Of the held samples
        // 11 to 26, h[8] is sample 19, so check_ranges uses that shared time as its middle: the
        // range of a single time must return both samples, and ranges that begin or end there must
        // not lose either.
        if (i == 20) t -= 1000 + (uint64_t)(i % 4) * 777;
        int64_t v = i * 11;
        // Lengths run from 1 to 40 and change with each sample, so reading one record's length
        // wrongly puts all later records out of place.
        std::string s(1 + (size_t)(i * 7) % 40, (char)('a' + i % 26));
        ASSERT_EQ(sdts_insert(m.db, lf->cid, t, &v, 8), 1);
        ASSERT_EQ(sdts_insert(m.db, lv->cid, t, s.data(), (int32_t)s.size()), 1);
        mf.all.push_back({t, bytes_of(v)});
        mv.all.push_back({t, Bytes(s.begin(), s.end())});
    }
    {
        SCOPED_TRACE("fixed");
        check_ranges(m, lf, mf);
    }
    {
        SCOPED_TRACE("variable");
        check_ranges(m, lv, mv);
    }
}

TEST(SdtsGet, RefusalsAndEmptyColumns)
{
    MemDb m;
    sdtscol_t *h = m.col("h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=10;SAVE_COUNT=8");
    sdtscol_t *lv = m.col("lv", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=8");
    sdtscol_t *off = m.col("off", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4;COL_ACT=I");
    ASSERT_TRUE(h && lv && off);
    // Empty columns: no samples and the newest value leaves the buffers alone.
    uint8_t buf[64];
    // The fill pattern, and the 77 in ts, let the checks below see that a read returning 0 wrote
    // nothing.
    memset(buf, 0x5a, sizeof buf);
    uint64_t ts = 77;
    EXPECT_EQ(sdts_get_col_lval(m.db, h->cid, &ts, buf, sizeof buf), 0);
    EXPECT_EQ(sdts_get_col_lval(m.db, lv->cid, &ts, buf, sizeof buf), 0);
    EXPECT_EQ(ts, 77u);
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_EQ(sdts_get_col_dat(m.db, h->cid, 1, ~0ull, buf, sizeof buf, nullptr), 0);
    int32_t cids[] = {h->cid, lv->cid, off->cid};
    uint64_t st, et;
    // Empty and inactive columns in the list are passed over rather than refused, so the answer is
    // 0 and st and et are not looked at.
    EXPECT_EQ(sdts_get_mem_st_et(m.db, cids, 3, &st, &et), 0);

    int32_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(sdts_insert(m.db, h->cid, kT0, v, 8), 8);
    ASSERT_EQ(sdts_insert(m.db, lv->cid, kT0, "abcdef", 6), 1);
    // Each case spoils one argument and keeps the others valid, so only the expected code can come
    // back. The sizes are one byte short: 8 int32 values need 32 bytes, and the string needs 8 + 2
    // + 6 = 16.
    struct Case {
        const char *what;
        sdtsdb_t *db;
        int32_t cid;
        uint64_t from, to;
        void *buf;
        int32_t size;
        int err;
    } cases[] = {
        {"not a handle", (sdtsdb_t *)buf, h->cid, 1, 2, buf, 64, 182003},
        {"no buffer", m.db, h->cid, 1, 2, nullptr, 64, 182009},
        {"size 0", m.db, h->cid, 1, 2, buf, 0, 182009},
        {"from 0", m.db, h->cid, 0, 2, buf, 64, 182010},
        {"to 0", m.db, h->cid, 1, 0, buf, 64, 182010},
        {"from after to", m.db, h->cid, 9, 2, buf, 64, 182010},
        {"no column", m.db, 99, 1, 2, buf, 64, 182005},
        {"inactive", m.db, off->cid, 1, 2, buf, 64, 182217},
        {"buffer short of 8 samples", m.db, h->cid, 1, ~0ull, buf, 31, 182204},
        {"buffer short of the value", m.db, lv->cid, 1, ~0ull, buf, 15, 182204},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(sdts_get_col_dat(k.db, k.cid, k.from, k.to, k.buf, k.size, nullptr), -1);
        // The code belongs to the last failed call, so it is read before another call can replace
        // it.
        EXPECT_EQ(sd_get_err(), k.err);
    }
    // Here only the value goes into the buffer, as the time has its own argument. The limits are
    // therefore 4 bytes for the int32 and 6 for the string, and the sizes 3 and 5 just miss them.
    struct LvalCase {
        const char *what;
        int32_t cid;
        uint64_t *ts;
        void *buf;
        int32_t size;
        int err;
    } lcases[] = {
        {"no column", 0, &ts, buf, 64, 182005},
        {"no time out", h->cid, nullptr, buf, 64, 182018},
        {"no buffer", h->cid, &ts, nullptr, 64, 182009},
        {"inactive", off->cid, &ts, buf, 64, 182217},
        {"short for the H value", h->cid, &ts, buf, 3, 182204},
        {"short for the L value", lv->cid, &ts, buf, 5, 182204},
    };
    for (const LvalCase &k : lcases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(sdts_get_col_lval(m.db, k.cid, k.ts, k.buf, k.size), -1);
        EXPECT_EQ(sd_get_err(), k.err);
    }
    EXPECT_EQ(sdts_get_col_lval(m.db, lv->cid, &ts, buf, 6), 6);
    EXPECT_EQ(memcmp(buf, "abcdef", 6), 0);
    EXPECT_EQ(sdts_get_mem_st_et(m.db, cids, 3, &st, &et), 1);
    EXPECT_EQ(st, kT0);
    // The span covers all listed columns: the L column ends at kT0, and the eighth H sample at 10
    // per second comes 7 x 100000000 later.
    EXPECT_EQ(et, kT0 + 700000000);
}

TEST(SdtsGet, PositionCopiesAcrossTheRingEnd)
{
    MemDb m;
    sdtscol_t *c = m.col("lv", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    const char *vals[] = {"a", "bb", "ccc", "dddd", "eeeee", "ffffff"};
    // Positions count from 1, so position p is sample number p - 1 at ring index (p - 1) mod 4.
    // Six inserts into four slots leave positions 3 to 6.
    for (int i = 0; i < 6; i++) ASSERT_EQ(sdts_insert(m.db, c->cid, kT0 + (uint64_t)i, vals[i], (int32_t)strlen(vals[i])), 1);
    // Positions 3 .. 6 (ring indexes 2, 3, 0, 1) hold "ccc" .. "ffffff".
    EXPECT_EQ(sdts_get_dsz_abs_pos(c, 3, 6), 3 + 4 + 5 + 6 + 40);
    // Each record adds 10 bytes to its value, 8 for the time and 2 for the length, which gives 4 +
    // 5 + 20 = 29.
    EXPECT_EQ(sdts_get_dsz_abs_pos(c, 4, 5), 4 + 5 + 20);
    // Ring index 3 holds "dddd" and index 0 holds "eeeee", so this sum crosses the ring end. It
    // counts values without the 10 bytes per record.
    EXPECT_EQ(sdts_get_dsz_mem_vdat(c, 3, 0, 0), 4 + 5);
    // Position 2 has been overwritten and position 7, tried next, has not been inserted yet; both
    // ends of the range are checked.
    EXPECT_EQ(sdts_get_dsz_abs_pos(c, 2, 6), -1);
    EXPECT_EQ(eci_error_last_code(), 182214);
    EXPECT_EQ(sdts_get_dsz_abs_pos(c, 3, 7), -1);
    Bytes buf(64);
    EXPECT_EQ(sdts_copy_abs_pos(c, 4, 5, buf.data(), 28), -1);
    EXPECT_EQ(eci_error_last_code(), 182204);
    ASSERT_EQ(sdts_copy_abs_pos(c, 4, 5, buf.data(), 29), 0);
    uint64_t t;
    uint16_t len;
    memcpy(&t, &buf[0], 8);
    memcpy(&len, &buf[8], 2);
    EXPECT_EQ(t, kT0 + 3);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(memcmp(&buf[10], "dddd", 4), 0);
    // The first record takes 8 + 2 + 4 = 14 bytes, so the second starts at 14, with its length at
    // 22 and its value at 24.
    memcpy(&len, &buf[22], 2);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(memcmp(&buf[24], "eeeee", 5), 0);
    // The values alone, and one by ring index.
    ASSERT_EQ(sdts_get_mdat_asc(c, 3, 0, 2, nullptr, buf.data(), 9), 0);
    EXPECT_EQ(memcmp(buf.data(), "ddddeeeee", 9), 0);
    int32_t n = 0;
    // Ring index 1 holds position 6, "ffffff", because sample number 5 mod 4 is 1.
    ASSERT_EQ(sdts_copy_col_val(c, 1, buf.data(), &n, nullptr), 0);
    EXPECT_EQ(n, 6);
    // Copies of the slots leave them as they are; clearing afterwards
    // empties those still holding the values copied, not one written over
    // since.
    Bytes slots(48);
    // Receives the value pointers the slots held when they were copied; sdts_clear_lovar later
    // compares against them to tell an unchanged slot from a rewritten one.
    void *orig[2] = {nullptr, nullptr};
    ASSERT_EQ(sdts_copy_lovar(c, 5, 6, slots.data(), 48, orig), 0);
    EXPECT_EQ(sdts_get_dsz_abs_pos(c, 5, 6), 5 + 6 + 20);
    for (int k = 0; k < 2; k++) {
        void *p;
        int32_t len;
        memcpy(&p, &slots[k * 24 + 8], sizeof p);
        memcpy(&len, &slots[k * 24 + 16], sizeof len);
        EXPECT_EQ(std::string((const char *)p, (size_t)len), vals[4 + k]);
        // The copy has memory of its own, so it outlives the slot and has to be freed here through
        // the same memory driver.
        EXPECT_NE(p, orig[k]);
        eci_g_memdrv.mem_free(p);
    }
    EXPECT_EQ(sdts_copy_lovar(c, 5, 6, slots.data(), 47, orig), -1);
    EXPECT_EQ(eci_error_last_code(), 182204);
    // Positions 7, 8, 9 take the slots of 3, 4 and 5.
    const char *more[] = {"ggggggg", "hh", "iii"};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(sdts_insert(m.db, c->cid, kT0 + 7 + (uint64_t)i, more[i], (int32_t)strlen(more[i])), 1);
    sdts_clear_lovar(c, 5, 6, orig);
    // Position 5's slot now holds "iii" and was left alone, while position 6 still held its copied
    // value and was emptied. The record of position 6 stays, with length 0, so four records add 40
    // bytes to 0 + 7 + 2 + 3.
    EXPECT_EQ(sdts_get_dsz_abs_pos(c, 6, 9), 0 + 7 + 2 + 3 + 40);
}

TEST(SdtsGet, WalkStepsThroughHistoryEntries)
{
    MemDb m;
    sdtscol_t *c = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=16");
    ASSERT_NE(c, nullptr);
    double v[4] = {1, 2, 3, 4};
    ASSERT_EQ(sdts_insert(m.db, c->cid, 1000000000, v, 4), 4);          // 1.0, 1.5, 2.0, 2.5 s
    ASSERT_EQ(sdts_insert(m.db, c->cid, 5000000000, v, 3), 3);          // 5.0, 5.5, 6.0 s
    sdtsmwalk_t w;
    // The period is 500000000. The first entry gives its samples 2 and 3, since (2000000000 -
    // 1000000000) / 500000000 = 2 and its newest lies before the range's end. The second gives
    // samples 0 and 1, so four are found.
    ASSERT_EQ(sdts_select_int(m.db, c, 2000000000, 5500000000, 0, &w), 1);
    // The selection already stands on the first sample found, so its time is taken before the
    // first step; otherwise it would be missing from the list.
    std::vector<uint64_t> times = {w.cur_ts};
    while (sdts_get_next_ts_colcur(&w) == 1) times.push_back(w.cur_ts);
    EXPECT_EQ(times, (std::vector<uint64_t>{2000000000, 2500000000, 5000000000, 5500000000}));
    EXPECT_EQ(w.mm_cur, w.mm_first + 1);
}

TEST(SdtsGet, ReactivatedColumnStartsEmpty)
{
    MemDb m;
    sdtscol_t *c = m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    double v = 1.5;
    ASSERT_EQ(sdts_insert(m.db, c->cid, kT0, &v, 8), 1);
    ASSERT_EQ(sdts_activate_col(m.db, "l", 0), 0);
    ASSERT_EQ(sdts_activate_col(m.db, "l", 1), 0);
    uint64_t ts = 0;
    double out = 0;
    // The answer is 0 and not -1: the column is active again, and only its earlier samples are
    // gone.
    EXPECT_EQ(sdts_get_col_lval(m.db, c->cid, &ts, &out, 8), 0);
    uint8_t buf[64];
    EXPECT_EQ(sdts_get_col_dat(m.db, c->cid, 1, ~0ull, buf, sizeof buf, nullptr), 0);
    ASSERT_EQ(sdts_insert(m.db, c->cid, kT0 - 5, &v, 8), 1); // no older sample stands in the way
}

TEST(SdtsGet, MemoryBlocksBothWays)
{
    // H, L fixed, L variable, and M across three history entries (a
    // pause: same rate, status 2; a rate change: status 4).
    MemDb m;
    sdtscol_t *h = m.col("h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=1000;SAVE_COUNT=50");
    sdtscol_t *mm = m.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=64");
    sdtscol_t *lv = m.col("lv", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=16");
    ASSERT_TRUE(h && mm && lv);
    Model mh{{}, 50}, mmd{{}, 64}, mv{{}, 16};
    std::vector<int32_t> hv(70);
    for (int i = 0; i < 70; i++) {
        hv[(size_t)i] = i;
        mh.all.push_back({kT0 + (uint64_t)i * 1000000, bytes_of(hv[(size_t)i])});
    }
    // One insert of more samples than the ring holds: 70 go in and the last 50, samples 20 to 69,
    // remain.
    ASSERT_EQ(sdts_insert(m.db, h->cid, kT0, hv.data(), 70), 70);
    double x = 0;
    // Samples go in one at a time; only the first of a run carries a time, and the others follow
    // from the clock.
    auto put = [&](uint64_t ts, int n, uint64_t period) {
        for (int i = 0; i < n; i++, x += 1) {
            ASSERT_EQ(sdts_insert(m.db, mm->cid, i == 0 ? ts : 0, &x, 1), 1);
            mmd.all.push_back({ts + (uint64_t)i * period, bytes_of(x)});
        }
    };
    put(kT0, 10, 1000000);
    put(kT0 + 100000000, 10, 1000000);
    ASSERT_EQ(sdts_set_smpl_rate(m.db, "m", 500), 0);
    put(kT0 + 200000000, 10, 2000000);
    for (int i = 0; i < 20; i++) {
        std::string v(1 + (size_t)i, 'q');
        ASSERT_EQ(sdts_insert(m.db, lv->cid, kT0 + (uint64_t)i * 5, v.data(), (int32_t)v.size()), 1);
        mv.all.push_back({kT0 + (uint64_t)i * 5, Bytes(v.begin(), v.end())});
    }
    // The model gives 9 samples for the H part, 33 to 41, since 41500000 lies between two of them.
    // The M range across the pause has 10, five on each side. The L range starts before the oldest
    // held sample, 4, and ends at sample 16, so it has 13.
    struct Case {
        const char *what;
        const sdtscol_t *c;
        const Model *md;
        uint64_t from, to;
        int32_t room;
    } cases[] = {
        {"H all", h, &mh, 1, ~0ull, 7},
        {"H part", h, &mh, kT0 + 33000000, kT0 + 41500000, 3},
        {"H none", h, &mh, 1, kT0, 3},
        {"M all", mm, &mmd, 1, ~0ull, 4},
        {"M across the pause", mm, &mmd, kT0 + 5000000, kT0 + 104000000, 100},
        {"L variable", lv, &mv, kT0 + 10, kT0 + 80, 2},
    };
    for (const Case &k : cases) {
        for (int desc = 0; desc < 2; desc++) {
            SCOPED_TRACE(testing::Message() << k.what << (desc ? " descending" : " ascending"));
            std::vector<int> st;
            std::vector<Sample> got = read_blocks(m.db, k.c, desc ? SDTS_CUR_DESC : 0, k.from, k.to, k.room, &st);
            std::vector<Sample> want = k.md->range(k.from, k.to);
            if (desc) std::reverse(want.begin(), want.end());
            EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
            // Taking the last status requires at least one, so a range without samples must still
            // report the end of memory once.
            EXPECT_EQ(st.back(), SDTS_BLK_MEMEND);
        }
    }
    // M blocks never span two history entries: a pause ends a block with
    // 2, the rate change with 4.
    std::vector<int> st;
    read_blocks(m.db, mm, 0, 1, ~0ull, 100, &st);
    EXPECT_EQ(st, (std::vector<int>{SDTS_BLK_NEWSEG, SDTS_BLK_NEWRATE, SDTS_BLK_MEMEND}));
    st.clear();
    read_blocks(m.db, mm, SDTS_CUR_DESC, 1, ~0ull, 100, &st);
    EXPECT_EQ(st, (std::vector<int>{SDTS_BLK_NEWRATE, SDTS_BLK_NEWSEG, SDTS_BLK_MEMEND}));
}

TEST(SdtsGet, StoredDataOfAMemoryDatabase)
{
    MemDb m;
    sdtscol_t *c = m.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4");
    ASSERT_NE(c, nullptr);
    std::vector<int> st;
    sdtsrdpos_t rd;
    memset(&rd, 0, sizeof rd);
    sdtsrdrate_t rate;
    uint8_t buf[64];
    int32_t n;
    // A database held in memory has no stored data, so asking for it is an error with its own code
    // rather than an empty result.
    EXPECT_EQ(sdts_get_col_fmd(m.db, c, SDTS_CUR_PERSDAT, 1, 0, 4, &rd, &rate, buf, 64, &n, nullptr, nullptr), -1);
    EXPECT_EQ(eci_error_last_code(), 182224);
    sdtscfb_t *r = nullptr;
    EXPECT_EQ(sdts_cfb_open(m.db, &c, 1, 1, 0, 0, nullptr, nullptr, &r), -1);
    EXPECT_EQ(eci_error_last_code(), 182224);
}

// A reader beside the inserter gets exactly what the ring held or 182214:
// every value is derived from its own time, so a sample read under a
// wrong time shows. The reader asks for the newest value and then for the
// range from a few samples before it, as a live reader does, and now and
// then for everything (whose oldest samples are the ones overwritten).
void race(const char *par, int batch)
{
    MemDb m;
    sdtscol_t *c = m.col("c", par);
    ASSERT_NE(c, nullptr);
    const int kInserts = 20000;
    std::atomic<bool> done{false};
    const double period = 1e6; // 1000 samples per second
    // Subtracts as integers before converting, which keeps the result exact. Sample k has time kT0
    // + k x 1000000 and value k, so a value and its time can be checked against each other without
    // knowing what the inserter has done.
    auto value_at = [&](uint64_t ts) { return (double)(ts - kT0) / period; };
    std::thread ins([&] {
        uint64_t k = 0;
        for (int i = 0; i < kInserts; i++) {
            std::vector<double> v((size_t)batch);
            for (int j = 0; j < batch; j++, k++) v[(size_t)j] = (double)k;
            int r;
            // k has already moved past this sample, hence k - 1. This branch passes a single
            // 8-byte value, so L columns need a batch of 1.
            if (c->kind == SDTS_CT_LF) r = sdts_insert(m.db, c->cid, kT0 + (uint64_t)(k - 1) * 1000000, &v[0], 8);
            else r = sdts_insert(m.db, c->cid, k == (uint64_t)batch ? kT0 : 0, v.data(), batch);
            // A fatal assertion would leave the lambda without setting done, and the reader's loop
            // would then never end.
            if (r < 0) {
                ADD_FAILURE() << sd_get_err();
                break;
            }
        }
        done = true;
    });
    // From here to the join, failures are recorded without returning: leaving the function while
    // the thread is still joinable would end the whole process.
    int ok = 0, refused = 0, bad_err = 0, wrong = 0;
    // The largest ring raced holds 300 samples, at most 16 bytes each with its time, or 4800
    // bytes.
    Bytes buf(1 << 16);
    // Rounds go on until ten have run after the inserter finished.
    for (int round = 0, after = 0; after < 10; round++) {
        after += done ? 1 : 0;
        uint64_t ts = 0;
        double x;
        int r = sdts_get_col_lval(m.db, c->cid, &ts, &x, 8);
        if (r < 0) {
            if (sd_get_err() != 182214) ADD_FAILURE() << "lval round " << round << " error " << sd_get_err();
            bad_err += sd_get_err() != 182214;
            refused++;
            continue;
        }
        if (r == 0) continue;
        if (x != value_at(ts)) ADD_FAILURE() << "lval " << x << " at " << value_at(ts);
        wrong += x != value_at(ts);
        // Twenty periods back from the newest sample stays far from the end being overwritten in a
        // ring of 256 or more. Every eighth round starts at 1 and so takes in the oldest samples
        // as well.
        uint64_t from = round % 8 == 0 ? 1 : ts - (uint64_t)(20 * period);
        uint64_t first = 0;
        int n = sdts_get_col_dat(m.db, c->cid, from, ~0ull, buf.data(), (int32_t)buf.size(), &first);
        if (n < 0) {
            if (sd_get_err() != 182214) ADD_FAILURE() << "round " << round << " error " << sd_get_err();
            bad_err += sd_get_err() != 182214;
            refused++;
            continue;
        }
        ok += n > 0;
        for (const Sample &s : decode(c, buf, n, first)) {
            memcpy(&x, s.val.data(), 8);
            // Messages stop once five mismatches are counted, while the count itself goes on.
            if (x != value_at(s.ts) && wrong < 5) ADD_FAILURE() << "dat " << x << " at " << value_at(s.ts) << " n " << n << " first " << value_at(first);
            wrong += x != value_at(s.ts);
        }
    }
    // The thread uses the database and local variables by reference, so it has to finish before
    // they go out of scope.
    ins.join();
    EXPECT_EQ(bad_err, 0);
    EXPECT_EQ(wrong, 0) << "samples read under a wrong time";
    // Without this, a reader that refused every call would pass. The rounds after the inserter has
    // finished have nothing left to race with, so some reads should succeed.
    EXPECT_GT(ok, 0) << refused << " reads refused";
}

TEST(SdtsGet, ReaderRacingAnInserter)
{
    // A batch of 7 or 5 does not divide 256, so some inserts run across the ring end. A batch of 3
    // does not divide the block of 100: samples 99 to 101 arrive together and straddle two blocks.
    struct Case {
        const char *par;
        int batch;
    } cases[] = {
        {"COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=256", 7},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=256", 5},
        {"COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=300;COMP_UNIT=100", 3},
        {"COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=256", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.par);
        race(k.par, k.batch);
    }
}

} // namespace
