// The result records that saving windows write into the database's result
// column, read back byte by byte: the 560-byte statistics record and the
// spectrum record, each field at its offset, with values worked out by hand
// from known inputs and the record sections compared with what the window's
// callback was handed for the same firing. The result column is made and
// named by hand, and the save flag set on the window: the storage back ends
// that would make them are not part of these tests.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtwin_int.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_db_int.h"
#include "sdts_get.h"
#include "sdts_ins.h"
#include "sdts_win.h"

namespace {

constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kMs = 1000000ull;

// One stored value of the result column.
struct Rec {
    uint64_t ts;
    std::vector<uint8_t> b;
    template <typename T> T at(size_t off) const
    {
        T v;
        EXPECT_LE(off + sizeof v, b.size()) << "field beyond the record";
        if (off + sizeof v > b.size()) return T{};
        memcpy(&v, b.data() + off, sizeof v);
        return v;
    }
    std::vector<uint8_t> bytes(size_t off, size_t n) const
    {
        return off + n <= b.size() ? std::vector<uint8_t>(b.begin() + off, b.begin() + off + n) : std::vector<uint8_t>();
    }
};

// What the window's callback was handed, copied as raw bytes.
struct Seen {
    std::mutex mu;
    int results = 0;
    int errors = 0;
    std::vector<uint8_t> basic, ex1, ex2, ci;  // first element's records
    uint64_t start = 0, end = 0;
    std::vector<uint8_t> mags;                 // FFT: magnitudes of the bins, back to back
    size_t vsize = 8;                          // FFT: size of one bin value
};

std::vector<uint8_t> raw(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return p != nullptr ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
}

int seen_cb(int kind, const uint64_t *, int32_t, const void *vals, int32_t n, const sdstat_t *st, int32_t, void *ctx,
            int32_t, const void *)
{
    Seen *s = static_cast<Seen *>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    if (kind != SDTS_WCB_RESULT) {
        s->errors++;
        return 0;
    }
    s->results++;
    if (st != nullptr) {
        s->basic = raw(st->basic, sizeof(tsf_rts_basic_t));
        s->ex1 = raw(st->ex1, sizeof(tsf_rts_ex1_t));
        s->ex2 = raw(st->ex2, sizeof(tsf_rts_ex2_t));
        s->ci = raw(st->ci, sizeof(tsf_rts_ci_t));
        s->start = st->start;
        s->end = st->end;
    }
    if (vals != nullptr && n > 0 && n < 100000) {
        // Bins are {frequency, magnitude} pairs of the spectrum's type.
        s->mags.clear();
        const uint8_t *p = static_cast<const uint8_t *>(vals);
        for (int32_t i = 0; i < n; i++) {
            const uint8_t *m = p + (size_t)i * 2 * s->vsize + s->vsize;
            s->mags.insert(s->mags.end(), m, m + s->vsize);
        }
    }
    return 0;
}

// An in-memory database with a result column as the engine makes it.
struct SaveDb {
    sdtsdb_t *db = sdts_open_db(nullptr);
    int32_t res = 0;
    SaveDb()
    {
        res = sdts_create_col(db, "__srad__", "COL_TYPE=L;SAVE_COUNT=100;LV_MAX=34816");
        EXPECT_GT(res, 0) << sd_get_err();
        db->result_col = res;
    }
    ~SaveDb() { EXPECT_EQ(sdts_close_db(db), 0); }
    int32_t col(const char *name, const char *par)
    {
        int32_t c = sdts_create_col(db, name, par);
        EXPECT_GT(c, 0) << name << ": " << sd_get_err();
        return c;
    }
    // Defines a saving window (the save flag set as a back end would allow).
    bool saving_window(int32_t cid, const char *name, int kind, const char *opts, Seen *seen)
    {
        if (sdts_set_win(db, cid, name, kind, opts, seen_cb, seen) != 0) {
            ADD_FAILURE() << opts << ": " << sd_get_err();
            return false;
        }
        rtw::set_of(sdts_get_icol(db, cid))->lists[kind - 1]->wag->save = true;
        return true;
    }
    uint64_t saved() { return sdts_col_icnt(sdts_get_icol(db, res)); }
    // Every record of the result column, oldest first (a variable-size
    // column reads back as u64 time, u16 length, the bytes).
    std::vector<Rec> records()
    {
        std::vector<uint8_t> buf(256 * 1024);
        int n = sdts_get_col_dat(db, res, 1, 1000000 * kSec, buf.data(), (int32_t)buf.size(), nullptr);
        EXPECT_GE(n, 0) << sd_get_err();
        std::vector<Rec> out;
        size_t at = 0;
        for (int i = 0; i < n; i++) {
            Rec r;
            uint16_t len;
            memcpy(&r.ts, buf.data() + at, 8);
            memcpy(&len, buf.data() + at + 8, 2);
            r.b.assign(buf.begin() + at + 10, buf.begin() + at + 10 + len);
            at += 10 + len;
            out.push_back(r);
        }
        return out;
    }
};

template <typename P> bool wait_until(P done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// The window name at 24, NUL-terminated, the rest of its 256 bytes zero.
void expect_name(const Rec &r, const std::string &name)
{
    std::vector<uint8_t> want(256, 0);
    memcpy(want.data(), name.data(), name.size());
    EXPECT_EQ(r.bytes(24, 256), want);
}

TEST(RtSave, StatisticsRecordHoldsEachFieldAtItsOffset)
{
    struct Case {
        const char *what;
        const char *opts;
        uint32_t bits;
    } cases[] = {
        {"basic only", "WIN_COUNT=8;WIN_STAT=basic", 1},
        {"every record", "WIN_COUNT=8;WIN_STAT=ex1|ex2|ci", 15},
        {"every record, saved by the worker", "WIN_COUNT=8;WIN_STAT=ex1|ex2|ci;WIN_THREAD=T", 15},
    };
    // Mean 5, population variance 4; sorted 2 4 4 4 5 5 7 9.
    const double vals[8] = {4, 9, 2, 4, 5, 7, 4, 5};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SaveDb d;
        int32_t c = d.col("c", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100");
        Seen seen;
        const std::string name = "line-3 pressure";
        ASSERT_TRUE(d.saving_window(c, name.c_str(), SDTS_WIN_COUNT, k.opts, &seen));
        for (int i = 0; i < 8; i++) ASSERT_EQ(sdts_insert(d.db, c, (10 + i) * kSec, &vals[i], 1), 1) << sd_get_err();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(seen.mu);
            return d.saved() == 1 && seen.results == 1;
        }));
        std::vector<Rec> recs = d.records();
        ASSERT_EQ(recs.size(), 1u);
        const Rec &r = recs[0];
        EXPECT_EQ(r.ts, 17 * kSec);  // the firing's second time
        ASSERT_EQ(r.b.size(), 560u);

        EXPECT_EQ(r.at<uint32_t>(0), k.bits);
        EXPECT_EQ(r.at<int32_t>(4), 8);
        EXPECT_EQ(r.at<uint64_t>(8), 10 * kSec);
        EXPECT_EQ(r.at<uint64_t>(16), 17 * kSec);
        expect_name(r, name);

        // The basic record at 280: i32 count, then thirteen doubles from 288.
        EXPECT_EQ(r.at<int32_t>(280), 8);
        EXPECT_EQ(r.at<double>(288), 40);        // sum
        EXPECT_EQ(r.at<double>(296), 232);       // sumsq
        EXPECT_DOUBLE_EQ(r.at<double>(304), 32); // sumsqd
        EXPECT_EQ(r.at<double>(312), 2);         // min
        EXPECT_EQ(r.at<double>(320), 9);         // max
        EXPECT_EQ(r.at<double>(328), 7);         // range
        EXPECT_EQ(r.at<double>(336), 5);         // mean
        EXPECT_DOUBLE_EQ(r.at<double>(344), 4);  // var
        EXPECT_DOUBLE_EQ(r.at<double>(352), 2);  // stdev
        EXPECT_DOUBLE_EQ(r.at<double>(360), 32.0 / 7);
        EXPECT_DOUBLE_EQ(r.at<double>(368), sqrt(32.0 / 7));
        EXPECT_DOUBLE_EQ(r.at<double>(376), sqrt(32.0 / 7) / sqrt(8.0));
        EXPECT_DOUBLE_EQ(r.at<double>(384), sqrt(32.0 / 7) / 5);  // cv

        std::lock_guard<std::mutex> g(seen.mu);
        EXPECT_EQ(seen.errors, 0);
        EXPECT_EQ(seen.start, 10 * kSec);
        EXPECT_EQ(seen.end, 17 * kSec);
        EXPECT_EQ(r.bytes(280, 112), seen.basic);
        if (k.bits == 1) {
            EXPECT_EQ(r.bytes(392, 168), std::vector<uint8_t>(168, 0)) << "absent records are zero";
            continue;
        }
        // ex1 at 392.
        EXPECT_EQ(r.at<double>(392), 4.5);   // median
        EXPECT_EQ(r.at<double>(400), 2);     // quart_min
        EXPECT_EQ(r.at<double>(408), 4);     // quart_1: 4 + 0.75 x (4 - 4)
        EXPECT_EQ(r.at<double>(416), 4.5);   // quart_2
        EXPECT_EQ(r.at<double>(424), 5.5);   // quart_3: 5 + 0.25 x (7 - 5)
        EXPECT_EQ(r.at<double>(432), 9);     // quart_max
        EXPECT_EQ(r.at<double>(440), 4);     // mode
        EXPECT_EQ(r.at<int32_t>(448), 3);    // mcnt
        EXPECT_EQ(r.bytes(392, 64), seen.ex1);
        // ex2 at 456.
        double logs = 0;
        for (double v : vals) logs += log(v);
        EXPECT_DOUBLE_EQ(r.at<double>(456), 1.5);             // mdev: 12 / 8
        EXPECT_DOUBLE_EQ(r.at<double>(472), exp(logs / 8));   // gmean
        EXPECT_EQ(r.bytes(456, 40), seen.ex2);
        // ci at 496: t = mean / stder against the test mean 0; the interval
        // lies half_width either side of the mean.
        const double stder = sqrt(32.0 / 7) / sqrt(8.0);
        EXPECT_DOUBLE_EQ(r.at<double>(496), 5 / stder);
        double hw = r.at<double>(536);
        EXPECT_GT(hw, 0);
        EXPECT_DOUBLE_EQ(r.at<double>(544), 5 - hw);
        EXPECT_DOUBLE_EQ(r.at<double>(552), 5 + hw);
        EXPECT_EQ(r.bytes(496, 64), seen.ci);
    }
}

TEST(RtSave, SpectrumRecordHoldsEachFieldAtItsOffset)
{
    struct Case {
        const char *what;
        const char *opts;
        uint32_t bits;
        size_t vsize;
        bool stat;  // a statistics record comes first
    } cases[] = {
        {"double", "FFT_COUNT=256;FFT_SMPL=64", 32, 8, false},
        {"double with statistics", "FFT_COUNT=256;FFT_SMPL=64;WIN_STAT=basic", 32, 8, true},
        {"float, save type H", "FFT_COUNT=256;FFT_SMPL=64;FFT_DTIN=float;FFT_STYPE=H", 16 | 64, 4, false},
        {"double, saved by the worker", "FFT_COUNT=256;FFT_SMPL=64;WIN_STAT=basic;WIN_THREAD=T", 32, 8, true},
    };
    constexpr int kN = 256;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SaveDb d;
        int32_t c = d.col("c", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=1000");
        Seen seen;
        seen.vsize = k.vsize;
        const std::string name = "fft";
        ASSERT_TRUE(d.saving_window(c, name.c_str(), SDTS_WIN_FFT, k.opts, &seen));
        // A level of 1 and a cosine of 8 cycles per block: bin 0 holds
        // N x 1, bin 8 holds N / 2, every other bin nothing.
        for (int i = 0; i < kN; i++) {
            double v = 1 + cos(2 * M_PI * 8 * i / kN);
            ASSERT_EQ(sdts_insert(d.db, c, kSec + (uint64_t)i * kMs, &v, 1), 1) << sd_get_err();
        }
        const uint64_t last = kSec + (kN - 1) * kMs;
        const uint64_t want = k.stat ? 2 : 1;
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(seen.mu);
            return d.saved() == want && seen.results == 1;
        }));
        std::vector<Rec> recs = d.records();
        ASSERT_EQ(recs.size(), want);
        if (k.stat) {
            const Rec &s = recs[0];
            EXPECT_EQ(s.ts, last);
            ASSERT_EQ(s.b.size(), 560u);
            EXPECT_EQ(s.at<uint32_t>(0), 1u);
            EXPECT_EQ(s.at<int32_t>(4), kN);
            EXPECT_EQ(s.at<uint64_t>(8), kSec);
            EXPECT_EQ(s.at<uint64_t>(16), last);
            expect_name(s, name);
            EXPECT_NEAR(s.at<double>(336), 1.0, 1e-12);  // mean
        }
        const Rec &r = recs.back();
        EXPECT_EQ(r.ts, last);
        const size_t n = kN / 2;
        ASSERT_EQ(r.b.size(), 288 + n * k.vsize);
        EXPECT_EQ(r.at<uint32_t>(0), k.bits);
        EXPECT_EQ(r.at<int32_t>(4), kN);
        EXPECT_EQ(r.at<uint64_t>(8), 0u);
        EXPECT_EQ(r.at<uint64_t>(16), 0u);
        expect_name(r, name);
        EXPECT_EQ(r.at<double>(280), 64.0);  // sampling rate
        const double tol = k.vsize == 8 ? 1e-9 : 1e-3;
        for (size_t i = 0; i < n; i++) {
            double m = k.vsize == 8 ? r.at<double>(288 + i * 8) : r.at<float>(288 + i * 4);
            double expect = i == 0 ? kN : i == 8 ? kN / 2 : 0;
            EXPECT_NEAR(m, expect, tol * kN) << "bin " << i;
        }
        std::lock_guard<std::mutex> g(seen.mu);
        EXPECT_EQ(seen.errors, 0);
        EXPECT_EQ(r.bytes(288, n * k.vsize), seen.mags) << "the magnitudes the callback was handed";
    }
}

}  // namespace
