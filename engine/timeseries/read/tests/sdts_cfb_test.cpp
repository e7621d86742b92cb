// The stored-data reader over data files written by the data-file layer:
// H samples across files both ways with the range cut inside entries and
// refills of one or several files, M entries with rate changes, XOR-coded
// and bit-packed, L fixed and variable (one column with more entries in a
// file than a chunk of references holds), damaged coded data refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>

#include "sdts_cfb.h"
#include "sdts_datf_fixture.h"
#include "xorbased.h"

namespace {

// The value is 28333333 * 60, so kS0 and the offsets 60, 120, 150 and 180 used below are multiples
// of both 2 and 30, and every file starts on a boundary of the H and L intervals.
const uint64_t kS0 = 1699999980; // a minute boundary, s
const uint64_t kNs = 1000000000ull;

struct Got {
    uint64_t ts;
    std::vector<uint8_t> v;
    // Comparing two vectors of Got therefore checks number, order, times and value bytes at once.
    bool operator==(const Got &o) const { return ts == o.ts && v == o.v; }
};

// Clearing the entry first leaves every field not set here at zero. Positions in first count from
// 1, and the default iid is the same 7 that col() hands to fake_col.
sdtscent_t cent(int32_t id, int16_t type, int32_t off, int32_t len, int32_t count, double rate, uint64_t start,
                uint64_t first, uint64_t iid = 7)
{
    sdtscent_t e;
    memset(&e, 0, sizeof e);
    e.id = id;
    e.type = type;
    e.off = off;
    e.len = len;
    e.count = count;
    e.rate = rate;
    e.start = start;
    e.first = first;
    e.iid = iid;
    return e;
}

template <typename T> std::vector<uint8_t> le_bytes(T v)
{
    std::vector<uint8_t> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

class CfbTest : public DatfTest {
protected:
    sdtscol_t col(int32_t cid, int16_t kind, uint16_t dsize, uint8_t type, uint16_t ecount = 1)
    {
        sdtscol_t c = fake_col(cid, 7, kind, dsize);
        // The same index is the first argument of write() and the subscript of sync->period, so
        // both L kinds share 2.
        c.kidx = kind == SDTS_CT_H ? 0 : kind == SDTS_CT_M ? 1 : 2;
        // An L fixed record carries its 8-byte time in front of the value: an int64 column has
        // records of 16 bytes.
        c.rec_size = kind == SDTS_CT_LF ? 8 + dsize : dsize;
        c.dt[2].type = type;
        c.dt[2].ecount = ecount;
        c.dt[2].tsize = dsize;
        // Two booleans in a dsize of 2 give elements of 1 byte.
        c.dt[2].esize = (uint16_t)(dsize / ecount);
        return c;
    }

    // Everything the reader hands out for [begin, end], room samples a call.
    std::vector<Got> read_all(sdtscol_t *c, uint64_t begin, uint64_t end, bool desc, int32_t room,
                              int64_t *buf_cap = nullptr, int *status = nullptr)
    {
        sdtscfb_t *r = nullptr;
        std::vector<Got> out;
        EXPECT_EQ(sdts_cfb_open(db, &c, 1, begin, end, desc, nullptr, nullptr, &r), 0) << eci_error_last_code();
        // EXPECT does not end the function, so a failed open has to leave here before r is used.
        if (r == nullptr) return out;
        sdtscfbcol_t *cc = sdts_cfb_col(r, c);
        int64_t cap = 0;
        // The bound ends the loop even if the reader keeps answering SDTS_BLK_MORE.
        for (int guard = 0; guard < 100000; guard++) {
            // The largest block asked for in these tests is 64 int32 values, 256 bytes, so room
            // limits a block and not the buffer size.
            std::vector<uint8_t> buf(1024);
            int32_t n = 0;
            sdtsrdrate_t rate{};
            uint64_t last = 0;
            int s = sdts_get_cfb_dat(r, cc, ~0ull, room, buf.data(), (int64_t)buf.size(), &n, &rate, &last);
            if (status != nullptr) *status = s;
            // The status is stored before this exit, so the caller sees the one that ended the
            // read.
            if (s != SDTS_BLK_MORE) break;
            EXPECT_GT(n, 0);
            if (cc->cap > cap) cap = cc->cap;
            size_t at = 0;
            for (int32_t j = 0; j < n; j++) {
                Got g;
                if (c->kind == SDTS_CT_H || c->kind == SDTS_CT_M) {
                    // H and M blocks hold bare values; times follow from the block's first time
                    // and rate. At 10 per second, sample 3 lies 300000000 ns after rate.ts, or
                    // before it when descending.
                    uint64_t d = (uint64_t)floor((double)j * 1e9 / rate.rate);
                    g.ts = desc ? rate.ts - d : rate.ts + d;
                    g.v.assign(buf.begin() + (long)at, buf.begin() + (long)at + cc->rec);
                    at += (size_t)cc->rec;
                } else if (c->kind == SDTS_CT_LF) {
                    memcpy(&g.ts, &buf[at], 8);
                    g.v.assign(buf.begin() + (long)at + 8, buf.begin() + (long)at + cc->rec);
                    at += (size_t)cc->rec;
                } else {
                    // Variable records are packed without padding: 8 bytes of time, 2 of length,
                    // then the value, so a 3-byte value advances at by 13. The fields may be
                    // unaligned, hence memcpy.
                    uint16_t l;
                    memcpy(&g.ts, &buf[at], 8);
                    memcpy(&l, &buf[at + 8], 2);
                    g.v.assign(buf.begin() + (long)at + 10, buf.begin() + (long)at + 10 + l);
                    at += 10u + l;
                }
                out.push_back(g);
            }
            // The reported last time belongs to the sample handed out last, which is the lowest
            // time so far in a descending read.
            EXPECT_EQ(g_last(out), last);
        }
        if (buf_cap != nullptr) *buf_cap = cap;
        sdts_cfb_close(r);
        return out;
    }
    static uint64_t g_last(const std::vector<Got> &v) { return v.empty() ? 0 : v.back().ts; }

    // The expected result of a read: both bounds are inclusive, and all must be in ascending order
    // because descending is made by reversing.
    static std::vector<Got> cut(std::vector<Got> all, uint64_t begin, uint64_t end, bool desc)
    {
        std::vector<Got> r;
        for (const Got &g : all)
            if (g.ts >= begin && g.ts <= end) r.push_back(g);
        if (desc) std::reverse(r.begin(), r.end());
        return r;
    }
};

// Ten files of 20 H samples (10 per second, SYNC_PERIOD_H 2), int32
// values k, under one clock started at kS0.
TEST_F(CfbTest, HAcrossFilesBothWaysWithRefills)
{
    sdtscol_t c = col(1, SDTS_CT_H, 4, ECI_DT_INT32);
    std::vector<Got> all;
    for (int f = 0; f < 10; f++) {
        Bytes data;
        for (int j = 0; j < 20; j++) {
            int32_t k = f * 20 + j;
            data.i32(k);
            all.push_back({kS0 * kNs + (uint64_t)k * 100000000, le_bytes(k)});
        }
        // Every file keeps the same clock start and only first moves on: file 3 begins at position
        // 61, which is k = 60. The 80 bytes are 20 values of 4.
        stage({cent(1, SDTS_CT_H, 0, 80, 20, 10, kS0 * kNs, (uint64_t)f * 20 + 1)}, data.b);
        ASSERT_EQ(write(0, kS0 + (uint64_t)f * 2), 0) << eci_error_last_code();
    }
    struct Case {
        const char *what;
        // An end of 0 leaves the range open. The third case keeps samples 6 to 172, from file 0
        // into file 8; the fourth keeps 41 to 43, all in file 2; the last falls between 41 and 42
        // and keeps none.
        uint64_t begin, end;
        int32_t per_refill, room;
    } cases[] = {
        {"everything, one file a refill", 1, 0, 1, 7},
        {"everything, three files a refill", 1, 0, 3, 64},
        {"cut inside the first and last files", kS0 * kNs + 550000000, kS0 * kNs + 17250000000, 1, 5},
        {"inside one file", kS0 * kNs + 4100000000, kS0 * kNs + 4300000000, 2, 5},
        {"between samples", kS0 * kNs + 4100000001, kS0 * kNs + 4199999999, 1, 5},
    };
    for (const Case &k : cases) {
        for (bool desc : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.what << (desc ? " descending" : ""));
            db->sync->cur_read_file = k.per_refill;
            int64_t cap = 0;
            int status = -2;
            std::vector<Got> got = read_all(&c, k.begin, k.end, desc, k.room, &cap, &status);
            // cut() knows no open end, so 0 becomes the largest time.
            std::vector<Got> want = cut(all, k.begin, k.end == 0 ? ~0ull : k.end, desc);
            EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
            EXPECT_EQ(status, want.empty() ? 0 : SDTS_BLK_FINISHED);
            // The buffer holds a refill's worth, not the range.
            if (k.per_refill == 1) {
                // 800 bytes would be all 200 values.
                EXPECT_LT(cap, 200 * 4);
            }
        }
    }
}

// One M file holding two entries of a compressed double column (a rate
// change inside the interval, XOR-coded) and a file of a boolean column.
TEST_F(CfbTest, MEntriesCodedAndBits)
{
    // The column keeps a pointer to this local, so it has to outlive the reads through d.
    sdtsblk_t blk{};
    sdtscol_t d = col(2, SDTS_CT_M, 8, ECI_DT_DOUBLE);
    d.blk = &blk;
    sdtscol_t b = col(3, SDTS_CT_M, 2, ECI_DT_BOOL, 2);
    std::vector<Got> want_d, want_b;
    Bytes data;
    std::vector<sdtscent_t> ents;
    // Eight samples at 4 per second fill exactly 2 s, so the second part starts where the first
    // one's next sample would be.
    uint64_t t1 = (kS0 + 60) * kNs, t2 = t1 + 2 * kNs;
    int32_t off = 0;
    for (int part = 0; part < 2; part++) {
        std::vector<double> v;
        double rate = part == 0 ? 4 : 8;
        uint64_t start = part == 0 ? t1 : t2;
        for (int j = 0; j < 8; j++) {
            v.push_back(part * 100 + j * 0.25);
            want_d.push_back({start + (uint64_t)(j * 1e9 / rate), le_bytes(v.back())});
        }
        // Coded data can come out longer than the raw 64 bytes, so there is spare room; the resize
        // below drops what was not used.
        std::vector<uint8_t> coded(8 * 8 + 128);
        int64_t bits = eci_xor_enc_dbl(v.data(), 8, coded.data(), coded.size());
        ASSERT_GT(bits, 0);
        // The encoder's result is in bits and is rounded up to bytes: 65 bits take 9.
        int32_t len = (int32_t)((bits + 7) / 8);
        coded.resize((size_t)len);
        data.add(coded);
        ents.push_back(cent(2, SDTS_CT_M, off, len, 8, rate, start, 1));
        off += len;
    }
    // Bits: sample j holds {j & 1, j % 3 == 0}, packed from bit 0.
    uint8_t bits[3] = {0, 0, 0};
    for (int j = 0; j < 10; j++) {
        uint8_t e0 = j & 1, e1 = j % 3 == 0;
        // Sample 3 uses bits 6 and 7 of byte 0 and sample 4 starts byte 1; ten samples need 20
        // bits, so 3 bytes.
        bits[(2 * j) / 8] |= (uint8_t)(e0 << ((2 * j) % 8));
        bits[(2 * j + 1) / 8] |= (uint8_t)(e1 << ((2 * j + 1) % 8));
        // The entry's first is 5, so sample 0 lies four periods of 500 ms after t1.
        want_b.push_back({t1 + (uint64_t)(j + 4) * 500000000, {e0, e1}});
    }
    data.add({bits[0], bits[1], bits[2]});
    ents.push_back(cent(3, SDTS_CT_M, off, 3, 10, 2, t1, 5));
    stage(ents, data.b);
    ASSERT_EQ(write(1, kS0 + 60), 0) << eci_error_last_code();
    for (bool desc : {false, true}) {
        SCOPED_TRACE(desc ? "descending" : "ascending");
        EXPECT_TRUE(read_all(&d, 1, 0, desc, 3) == cut(want_d, 0, ~0ull, desc));
        // Starting 3 s after t1 drops samples 0 and 1, so the read begins at bit 4 of a byte.
        EXPECT_TRUE(read_all(&b, t1 + 3 * kNs, 0, desc, 100) == cut(want_b, t1 + 3 * kNs, ~0ull, desc));
    }
}

// 300 entries of one L variable column in one part, then L fixed records
// in two files; the entries beyond the first chunk of references are read
// too.
TEST_F(CfbTest, LEntriesBeyondOneChunk)
{
    sdtscol_t v = col(4, SDTS_CT_LV, 0, ECI_DT_STRING);
    sdtscol_t x = col(5, SDTS_CT_LF, 8, ECI_DT_INT64);
    db->sync->period[2] = 30;
    std::vector<Got> want_v, want_x;
    Bytes data;
    std::vector<sdtscent_t> ents;
    uint64_t t0 = (kS0 + 120) * kNs;
    for (int i = 0; i < 300; i++) {
        uint64_t t = t0 + (uint64_t)i * 1000;
        std::vector<uint8_t> val((size_t)(1 + i % 5), (uint8_t)('a' + i % 26));
        // The offset is the data size before this record is appended, so the entry must be pushed
        // first. Rate, start and first stay 0 because L records carry their own times.
        ents.push_back(cent(4, SDTS_CT_LV, (int32_t)data.size(), 10 + (int32_t)val.size(), 1, 0, 0, 0));
        data.u64(t).u16((uint16_t)val.size()).add(val);
        want_v.push_back({t, val});
    }
    stage(ents, data.b);
    ASSERT_EQ(write(2, kS0 + 120), 0) << eci_error_last_code();
    for (int f = 0; f < 2; f++) {
        Bytes d;
        for (int i = 0; i < 3; i++) {
            uint64_t t = (kS0 + 150 + (uint64_t)f * 30) * kNs + (uint64_t)i;
            int64_t val = f * 10 + i;
            d.u64(t).u64((uint64_t)val);
            want_x.push_back({t, le_bytes(val)});
        }
        stage({cent(5, SDTS_CT_LF, 0, 48, 3, 0, 0, 0)}, d.b);
        ASSERT_EQ(write(2, kS0 + 150 + (uint64_t)f * 30), 0) << eci_error_last_code();
    }
    for (bool desc : {false, true}) {
        SCOPED_TRACE(desc ? "descending" : "ascending");
        std::vector<Got> got = read_all(&v, 1, 0, desc, 10);
        EXPECT_EQ(got.size(), 300u);
        EXPECT_TRUE(got == cut(want_v, 0, ~0ull, desc));
        // The extra nanosecond cuts inside both files: the first loses its record 0, the second
        // its record 2, leaving values 1, 2, 10 and 11.
        uint64_t b = (kS0 + 150) * kNs + 1, e = (kS0 + 180) * kNs + 1;
        EXPECT_TRUE(read_all(&x, b, e, desc, 2) == cut(want_x, b, e, desc));
    }
}

TEST_F(CfbTest, DamagedCodedDataIsRefused)
{
    sdtsblk_t blk{};
    sdtscol_t d = col(2, SDTS_CT_M, 8, ECI_DT_DOUBLE);
    d.blk = &blk;
    // Eight doubles claimed, the XOR stream ends after the first value.
    Bytes data;
    // These 9 bytes match the entry's length, so only the coded content falls short of the count.
    data.f64(1.5).u8(0xff);
    stage({cent(2, SDTS_CT_M, 0, 9, 8, 4, (kS0 + 60) * kNs, 1)}, data.b);
    ASSERT_EQ(write(1, kS0 + 60), 0);
    sdtscol_t *c = &d;
    sdtscfb_t *r = nullptr;
    // Opening succeeds; the damage shows when the data is fetched.
    ASSERT_EQ(sdts_cfb_open(db, &c, 1, 1, 0, 0, nullptr, nullptr, &r), 0);
    uint8_t buf[128];
    // Starting at -1 shows that the failing call itself sets the count to 0.
    int32_t n = -1;
    sdtsrdrate_t rate;
    uint64_t last;
    // The buffer would hold all eight doubles, 64 bytes, so the failure is not one of space.
    EXPECT_EQ(sdts_get_cfb_dat(r, sdts_cfb_col(r, c), ~0ull, 8, buf, sizeof buf, &n, &rate, &last), -1);
    EXPECT_EQ(n, 0);
    sdts_cfb_close(r);
}

} // namespace
