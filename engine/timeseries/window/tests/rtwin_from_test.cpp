// Windows set from a time: the samples a column already holds from that
// time on are computed by the new window before the set returns, each once,
// as if the window had been there when they were inserted. Swept over the
// column kinds, the window kinds and the moment of the set across the
// samples held; then with another thread inserting while windows are set
// and removed, where each sample must reach each window exactly once.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sd.h"
#include "sdts_col.h"
#include "sdts_db.h"
#include "sdts_ins.h"
#include "sdts_rate.h"
#include "sdts_win.h"

namespace rtwin_from {

constexpr uint64_t kSec = 1000000000ull;

// The first timestamp and first value of each callback of a window.
struct Seen {
    std::mutex mu;
    std::vector<uint64_t> ts;
    std::vector<double> vals;
    std::vector<int32_t> results;
    std::vector<double> averages;  // the first moving average, when computed
    bool raw = false;      // values are not doubles (variable-size columns)
    bool entries = false;  // count windows: the values of the window buffer
    int32_t stride = 8;    // bytes between those values
    int32_t head = 0;      // bytes before a value in an entry
};

int note(int kind, const uint64_t *ts, int32_t, const void *vals, int32_t n, const sdstat_t *st, int32_t result,
         void *ctx, int32_t, const void *)
{
    Seen *s = static_cast<Seen *>(ctx);
    if (kind != SDTS_WCB_RESULT) return 0;
    std::lock_guard<std::mutex> g(s->mu);
    s->ts.push_back(ts[0]);
    s->results.push_back(result);
    // An average not yet due is NaN, which compares unequal to itself.
    if (st != nullptr && st->sma != nullptr) s->averages.push_back(st->sma[0] == st->sma[0] ? st->sma[0] : -1);
    const uint8_t *p = static_cast<const uint8_t *>(vals);
    for (int32_t i = 0; !s->raw && i < (s->entries ? n : 1); i++) {
        double d;
        memcpy(&d, p + (size_t)i * (size_t)s->stride + (size_t)s->head, 8);
        s->vals.push_back(d);
    }
    return 0;
}

struct Db {
    sdtsdb_t *db = sdts_open_db(nullptr);
    ~Db() { EXPECT_EQ(sdts_close_db(db), 0); }
};

// Inserts value i (i = first .. first + n - 1) at second i, one call each;
// a clocked column (H, M) takes its clock from the first insert of a run
// (start) and goes on with it.
void fill(sdtsdb_t *db, int32_t cid, int first, int n, bool clocked, bool start = true)
{
    for (int i = first; i < first + n; i++) {
        double v = i;
        uint64_t ts = clocked && (i > first || !start) ? 0 : (uint64_t)i * kSec;
        ASSERT_EQ(sdts_insert(db, cid, ts, &v, 1), 1) << sd_get_err();
    }
}

struct Kind {
    const char *what;
    const char *par;
    bool clocked;
} const kKinds[] = {
    {"fixed rate", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200", true},
    {"rate history", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200", true},
    {"compressed rate history", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100", true},
    {"low rate", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=200", false},
};

// An input window calling back at every sample, set from second `from` after
// ten samples and followed by five more: it sees every held sample from
// `from` on and every later one, once, in order, with the values stored.
TEST(RtWinFrom, InputWindowSeesEverySampleFromItsTimeOnce)
{
    for (const Kind &k : kKinds) {
        for (int from = 0; from <= 12; from++) {
            SCOPED_TRACE(std::string(k.what) + ", from second " + std::to_string(from));
            Db d;
            int32_t c = sdts_create_col(d.db, "c", k.par);
            ASSERT_GT(c, 0) << sd_get_err();
            fill(d.db, c, 1, 10, k.clocked);
            Seen s;
            ASSERT_EQ(sdts_set_win_from(d.db, c, "w", SDTS_WIN_INPUT, "NCF_CBFLG=A", note, &s, (uint64_t)from * kSec),
                      0)
                << sd_get_err();
            fill(d.db, c, 11, 5, k.clocked, false);
            std::vector<uint64_t> want_ts;
            std::vector<double> want_vals;
            // Samples inserted after the set are computed whatever their time.
            for (int i = std::max(1, std::min(from, 11)); i <= 15; i++) {
                want_ts.push_back((uint64_t)i * kSec);
                want_vals.push_back(i);
            }
            EXPECT_EQ(s.ts, want_ts);
            EXPECT_EQ(s.vals, want_vals);
        }
    }
}

// A rate history column that opens a new entry (its stream paused, or its
// rate was set again) clears its windows but goes on with the same ring: a
// window set from a time computes the samples it already ran no second time.
TEST(RtWinFrom, NewHistoryEntryDoesNotRunHeldSamplesAgain)
{
    struct Case {
        const char *what;
        bool new_rate;     // the rate is set again before the next insert
        uint64_t next_ts;  // time of the next insert, 0 for the clock's
    } const cases[] = {
        {"stream paused", false, 20 * kSec},
        {"rate set again", true, 0},
        {"rate set again, then a time", true, 30 * kSec},
    };
    for (const Kind &k : kKinds) {
        if (strncmp(k.par, "COL_TYPE=M", 10) != 0) continue;
        for (const Case &t : cases) {
            SCOPED_TRACE(std::string(k.what) + ", " + t.what);
            Db d;
            int32_t c = sdts_create_col(d.db, "c", k.par);
            ASSERT_GT(c, 0) << sd_get_err();
            fill(d.db, c, 1, 10, true);
            Seen s;
            ASSERT_EQ(sdts_set_win_from(d.db, c, "w", SDTS_WIN_INPUT, "NCF_CBFLG=A", note, &s, 0), 0) << sd_get_err();
            if (t.new_rate) {
                ASSERT_EQ(sdts_set_smpl_rate(d.db, "c", 1), 0) << sd_get_err();
            }
            double v = 11;
            ASSERT_EQ(sdts_insert(d.db, c, t.next_ts, &v, 1), 1) << sd_get_err();
            fill(d.db, c, 12, 3, true, false);
            std::vector<double> want;
            for (int i = 1; i <= 14; i++) want.push_back(i);
            EXPECT_EQ(s.vals, want);
        }
    }
}

// Count, stime and fft windows and the moving average of an input window
// fill from the held samples as from inserts: the firings are those of a
// window set before the first sample whose column received only the samples
// from `from` on.
TEST(RtWinFrom, CollectingWindowsFireAsIfSetBeforeTheSamples)
{
    struct Case {
        const char *what;
        int kind;
        const char *opts;
        bool entries;
    } const cases[] = {
        {"count of 3", SDTS_WIN_COUNT, "WIN_COUNT=3;WIN_STAT=basic", true},
        {"count of 4, half overlapping", SDTS_WIN_COUNT, "WIN_COUNT=4;WIN_OVL=50", true},
        {"stime of 5 s", SDTS_WIN_STIME, "WIN_TIME=5;UTC_TIME=Y", true},
        {"moving average of 3", SDTS_WIN_INPUT, "NCF_CBFLG=A;WIN_STAT=sma;STAT_MA_PERIOD=3", false},
    };
    for (const Case &k : cases) {
        for (int from = 1; from <= 14; from += 3) {
            SCOPED_TRACE(std::string(k.what) + ", from second " + std::to_string(from));
            const char *par = "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64";
            Db d;
            int32_t late = sdts_create_col(d.db, "late", par);
            int32_t ref = sdts_create_col(d.db, "ref", par);
            ASSERT_GT(late, 0);
            ASSERT_GT(ref, 0);
            Seen got, want;
            for (Seen *s : {&got, &want}) {
                s->entries = k.entries;
                s->stride = k.entries ? 16 : 8;
                s->head = k.entries ? 8 : 0;
            }
            ASSERT_EQ(sdts_set_win(d.db, ref, "w", k.kind, k.opts, note, &want), 0) << sd_get_err();
            fill(d.db, late, 1, 12, false);
            fill(d.db, ref, from, 13 - from, false);
            ASSERT_EQ(sdts_set_win_from(d.db, late, "w", k.kind, k.opts, note, &got, (uint64_t)from * kSec), 0)
                << sd_get_err();
            fill(d.db, late, 13, 20, false);
            fill(d.db, ref, 13, 20, false);
            EXPECT_EQ(got.ts, want.ts);
            EXPECT_EQ(got.vals, want.vals);
            EXPECT_EQ(got.averages, want.averages);
            EXPECT_FALSE(got.ts.empty());
        }
    }
}

TEST(RtWinFrom, FftWindowOfAFixedRateColumnTakesTheHeldBlock)
{
    Db d;
    int32_t c = sdts_create_col(d.db, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=256;SAVE_COUNT=1024");
    ASSERT_GT(c, 0);
    fill(d.db, c, 1, 200, true);
    Seen s;
    s.raw = true;
    ASSERT_EQ(sdts_set_win_from(d.db, c, "f", SDTS_WIN_FFT, "FFT_COUNT=256;FFT_SMPL=256;FFT_WINF=1", note, &s, 0), 0) << sd_get_err();
    EXPECT_TRUE(s.ts.empty());
    fill(d.db, c, 201, 56, true, false);
    // The block is the 256 samples from the first held one.
    ASSERT_EQ(s.ts.size(), 1u);
    EXPECT_EQ(s.ts[0], kSec);
}

// A condition on the previous value sees, for the first sample computed, the
// sample stored before it, not the newest stored value nor none.
TEST(RtWinFrom, PreviousValueOfTheFirstSampleIsTheOneBeforeIt)
{
    Db d;
    int32_t c = sdts_create_col(d.db, "c", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
    const double v[] = {5, 1, 2, 9, 3};
    for (int i = 0; i < 5; i++) ASSERT_EQ(sdts_insert(d.db, c, (uint64_t)(i + 1) * kSec, &v[i], 1), 1);
    Seen s;
    ASSERT_EQ(sdts_set_win_from(d.db, c, "w", SDTS_WIN_INPUT, "NCF_COND='$VALUE > $PVALUE';NCF_CBFLG=A", note, &s,
                                2 * kSec),
              0)
        << sd_get_err();
    double x = 4;
    ASSERT_EQ(sdts_insert(d.db, c, 6 * kSec, &x, 1), 1);
    // 1 after 5, 2 after 1, 9 after 2, 3 after 9, 4 after 3.
    EXPECT_EQ(s.results, (std::vector<int32_t>{0, 1, 1, 0, 1}));
}

TEST(RtWinFrom, RefusedDefinitionsAreRefusedAsWithoutATime)
{
    Db d;
    int32_t c = sdts_create_col(d.db, "c", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
    Seen s;
    EXPECT_EQ(sdts_set_win_from(d.db, c, "w", 9, "NCF_CBFLG=A", note, &s, 0), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_KIND);
    EXPECT_EQ(sdts_set_win_from(d.db, c + 1, "w", SDTS_WIN_INPUT, "NCF_CBFLG=A", note, &s, 0), -1);
    EXPECT_EQ(sdts_set_win_from(d.db, c, "w", SDTS_WIN_INPUT, "NCF_CBFLG=A", note, &s, 0), 0);
    EXPECT_EQ(sdts_set_win_from(d.db, c, "w", SDTS_WIN_INPUT, "NCF_CBFLG=A", note, &s, 0), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_EXISTS);
}

// One thread inserts without pause while another sets a window from the
// start, lets it run a moment and removes it, again and again: a column
// without windows takes the insert path without a window step, so inserts
// race the set from both sides. Each window sees a run of consecutive
// samples from the first one on, none twice and none skipped; the last one,
// left in place, every sample.
TEST(RtWinFrom, ConcurrentInsertsAreComputedExactlyOnce)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.what);
        Db d;
        std::string par = std::string(k.par);
        par.replace(par.find("SAVE_COUNT=200"), 14, "SAVE_COUNT=70000");
        int32_t c = sdts_create_col(d.db, "c", par.c_str());
        ASSERT_GT(c, 0) << sd_get_err();
        constexpr int kMax = 60000;
        std::atomic<int> inserted{0};
        std::atomic<bool> stop{false};
        std::thread inserter([&] {
            for (int i = 1; i <= kMax && !stop.load(std::memory_order_relaxed); i++) {
                double v = i;
                uint64_t ts = k.clocked && i > 1 ? 0 : (uint64_t)i * kSec;
                if (sdts_insert(d.db, c, ts, &v, 1) != 1) break;
                inserted.store(i, std::memory_order_release);
            }
        });
        while (inserted.load(std::memory_order_acquire) == 0) std::this_thread::yield();
        std::vector<Seen> runs(30);
        for (size_t r = 0; r < runs.size(); r++) {
            std::string name = "w" + std::to_string(r);
            ASSERT_EQ(sdts_set_win_from(d.db, c, name.c_str(), SDTS_WIN_INPUT, "NCF_CBFLG=A", note, &runs[r], 0), 0)
                << sd_get_err();
            if (r + 1 == runs.size()) break;
            for (int spin = 0; spin < 200; spin++) std::this_thread::yield();
            ASSERT_EQ(sdts_unset_win(d.db, c, name.c_str()), 0);
        }
        stop = true;
        inserter.join();
        // A sample whose insert passed the window check before the last
        // window was linked is computed at the next insert.
        double v = inserted.load() + 1;
        ASSERT_EQ(sdts_insert(d.db, c, k.clocked ? 0 : (uint64_t)(inserted.load() + 1) * kSec, &v, 1), 1);
        const int total = inserted.load() + 1;
        for (size_t r = 0; r < runs.size(); r++) {
            SCOPED_TRACE("window " + std::to_string(r));
            const std::vector<double> &got = runs[r].vals;
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front(), 1);
            int breaks = 0;
            std::string first;
            for (size_t i = 1; i < got.size(); i++) {
                if (got[i] == got[i - 1] + 1) continue;
                if (breaks++ == 0) first = std::to_string(got[i - 1]) + " then " + std::to_string(got[i]);
            }
            EXPECT_EQ(breaks, 0) << "first break: " << first;
            if (r + 1 == runs.size()) {
                EXPECT_EQ(got.size(), (size_t)total);
            }
        }
    }
}

}  // namespace rtwin_from
