/*
 * Interval cursors over many columns take each column's samples of an
 * interval in one go instead of gathering blocks of every column. Their
 * records must be the ones a one-column cursor (blocks of many intervals)
 * gives for the same column, and the ones recounted here from the samples
 * inserted, over columns of different kinds, rates, starts and gaps.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdts_mem_db.h"
#include "sd.h"
#include "sdts_cur.h"
#include "sdts_cur_int.h"
#include "sdts_ins.h"
#include "sdts_rate.h"
#include "sdts_cur_records.h"

namespace {

using namespace curtest;

/* Past the width at which interval cursors go column by column. */
constexpr int kWide = 300;
constexpr uint64_t kEnd = kT0 + 10 * kS;

struct Sample {
    uint64_t ts;
    double v;
    bool restart;  // the first sample of an M series after its rate changed
};

/* kWide columns, by column number modulo 6:
 *   0  H doubles at 100 Hz, from T0 + (i % 7) * 130 ms, 800 - (i % 5) * 100 samples
 *   1  H doubles at 10 Hz from T0 + 2.05 s, 50 samples (to about T0 + 7 s)
 *   2  H doubles at 3 Hz (a period of no whole ns) from T0 - 1 s, 30 samples
 *   3  M int32 at 4 Hz from T0 + 0.5 s, 8 samples; after a gap at 2 Hz
 *      from T0 + 5.2 s, 6 samples
 *   4  L doubles at irregular times with gaps, two within one ms
 *   5  L doubles: one sample at T0 + 4.5 s, or (i % 12 == 5) none
 * Values are halves, so that every sum is exact. The samples of each
 * column are kept as inserted, with their times as the rate clocks give
 * them. */
struct WideDb : MemDb {
    std::vector<int32_t> ids;
    std::vector<std::vector<Sample>> samples;

    WideDb()
    {
        for (int i = 0; i < kWide; i++) add(i);
    }

    void add(int i)
    {
        const std::string name = "w" + std::to_string(i);
        std::vector<Sample> s;
        auto value = [&](int k) { return (double)(i % 17) + k * 0.5; };
        auto clock = [&](const char *rate, double hz, uint64_t start, int n, int from_k) {
            sdtscol_t *c = col(name.c_str(),
                               (std::string("COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=1024;SMPL_RATE=") + rate).c_str());
            ASSERT_NE(c, nullptr);
            std::vector<double> v;
            for (int k = 0; k < n; k++) {
                v.push_back(value(k + from_k));
                s.push_back({start + (uint64_t)floor((double)k * (1e9 / hz)), v.back(), false});
            }
            ASSERT_EQ(sdts_insert(db, c->cid, start, v.data(), n), n) << sd_get_err();
            ids.push_back(c->cid);
        };
        switch (i % 6) {
        case 0: clock("100", 100, kT0 + (uint64_t)(i % 7) * 130 * kMs, 800 - (i % 5) * 100, 0); break;
        case 1: clock("10", 10, kT0 + 2050 * kMs, 50, 0); break;
        case 2: clock("3", 3, kT0 - kS, 30, 0); break;
        case 3: {
            sdtscol_t *c = col(name.c_str(), "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=4;SAVE_COUNT=64");
            ASSERT_NE(c, nullptr);
            int32_t a[8], b[6];
            for (int k = 0; k < 8; k++) {
                a[k] = i + k;
                s.push_back({kT0 + 500 * kMs + (uint64_t)k * 250 * kMs, (double)a[k], false});
            }
            for (int k = 0; k < 6; k++) {
                b[k] = -i - k;
                s.push_back({kT0 + 5200 * kMs + (uint64_t)k * 500 * kMs, (double)b[k], k == 0});
            }
            ASSERT_EQ(sdts_insert(db, c->cid, kT0 + 500 * kMs, a, 8), 8) << sd_get_err();
            ASSERT_EQ(sdts_set_smpl_rate(db, name.c_str(), 2), 0) << sd_get_err();
            ASSERT_EQ(sdts_insert(db, c->cid, kT0 + 5200 * kMs, b, 6), 6) << sd_get_err();
            ids.push_back(c->cid);
            break;
        }
        default: {
            sdtscol_t *c = col(name.c_str(), "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
            ASSERT_NE(c, nullptr);
            std::vector<uint64_t> at;
            if (i % 6 == 4)
                at = {0, 100 * kMs, 900 * kMs, kS, 3700 * kMs, 3700 * kMs + 1, 8 * kS, 9999 * kMs + (uint64_t)i};
            else if (i % 12 != 5)
                at = {4500 * kMs};
            for (size_t k = 0; k < at.size(); k++) {
                const double v = value((int)k);
                ASSERT_EQ(sdts_insert(db, c->cid, kT0 + at[k], &v, 8), 1) << sd_get_err();
                s.push_back({kT0 + at[k], v, false});
            }
            ids.push_back(c->cid);
            break;
        }
        }
        samples.push_back(s);
    }
};

/* One column of one interval record as a line: state (-1, which says only
 * that the block held nothing of the column, folded into 0), value and
 * its time, and the statistics. */
std::string column_line(const sdtscurval_t &x)
{
    char buf[256];
    std::string line = std::to_string(x.count < 0 ? 0 : x.count);
    if (x.count > 0) {
        double d = 0;
        if (x.len == 8) {
            memcpy(&d, x.value, 8);
        } else {
            int32_t k;
            memcpy(&k, x.value, 4);
            d = k;
        }
        snprintf(buf, sizeof buf, " %g@%llu", d, (unsigned long long)(x.ts - kT0));
        line += buf;
    }
    if (x.stat != nullptr && x.stat->count > 0) {
        const tsf_rts_basic_t &s = x.stat->basic[0];
        snprintf(buf, sizeof buf, " n%d s%.17g [%.17g,%.17g] m%.17g d%.17g", x.stat->count, s.sum, s.min, s.max,
                 s.mean, s.stdev);
        line += buf;
    } else {
        line += " n0";
    }
    return line;
}

/* The records of an interval cursor: per interval, its timestamp and
 * header state, then one line per column. */
struct Records {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> cols;  // [column][interval]
};

void read_intervals(sdtscur_t *c, int ncol, Records *r)
{
    r->cols.resize((size_t)ncol);
    std::vector<sdtscurval_t> v((size_t)ncol);
    while (sdts_fetch_cur(c) == 1) {
        uint64_t ts = 0;
        ASSERT_EQ(sdts_get_cur_aggr(c, &ts, v.data(), ncol), 0) << sd_get_err();
        r->head.push_back(std::to_string((ts - kT0) / kMs) + "/" + std::to_string(c->stat));
        for (int i = 0; i < ncol; i++) r->cols[(size_t)i].push_back(column_line(v[(size_t)i]));
    }
}

/* What an interval cursor over [wst, wet] must give for one column,
 * recounted from its samples: intervals t = wst + j * intv labelled by
 * start take [t, t + intv - 1], labelled by end (t - intv, t], the first
 * only wst. Statistics here are the count, sum, minimum and maximum. A
 * cursor first opened up to cut (exclusive, 0 none) and then extended
 * sees nothing beyond it in the intervals before it. */
std::vector<std::string> recount(const std::vector<Sample> &s, uint64_t wst, uint64_t wet, uint64_t intv,
                                 uint32_t flags, uint64_t cut)
{
    std::vector<std::string> out;
    const bool start = (flags & SDTS_CUR_INTVSTART) != 0;
    int state = 0;
    size_t k = 0;
    while (k < s.size() && s[k].ts < wst) k++;
    const Sample *kept = nullptr;
    for (uint64_t t = wst; t <= wet; t += intv) {
        const uint64_t hi = std::min(start ? t + intv - 1 : t, wet);
        int n = 0;
        double sum = 0, lo = 0, up = 0;
        const Sample *pick = nullptr;
        for (; k < s.size() && s[k].ts <= hi; k++, n++) {
            const double v = s[k].v;
            sum += v;
            lo = n == 0 ? v : std::min(lo, v);
            up = n == 0 ? v : std::max(up, v);
            if (pick == nullptr || (flags & SDTS_CUR_FIRSTVAL) == 0) pick = &s[k];
        }
        // An M series restarting after the gap carries nothing into it.
        const uint64_t seen = cut != 0 && t < cut ? cut - 1 : wet;
        const bool restarts = k < s.size() && s[k].restart && s[k].ts <= seen;
        if (n > 0) {
            state = 1;
            kept = pick;
        } else if ((flags & SDTS_CUR_NOCARRY) == 0 && (state == 2 || (state == 1 && !restarts))) {
            state = 2;
        } else {
            state = 0;
        }
        char buf[160];
        std::string line = std::to_string(state);
        if (state > 0) {
            snprintf(buf, sizeof buf, " %g@%llu", kept->v, (unsigned long long)(kept->ts - kT0));
            line += buf;
        }
        if (n > 0) {
            snprintf(buf, sizeof buf, " n%d s%.17g [%.17g,%.17g]", n, sum, lo, up);
            line += buf;
        } else {
            line += " n0";
        }
        out.push_back(line);
    }
    return out;
}

/* A recorded line cut to what the recount holds. */
std::string without_moments(const std::string &line)
{
    const size_t m = line.find(" m");
    return m == std::string::npos ? line : line.substr(0, m);
}

TEST(WideIntervals, RecordsMatchOneColumnCursorsAndARecount)
{
    WideDb m;
    ASSERT_EQ((int)m.ids.size(), kWide);
    const uint32_t st = SDTS_CUR_STAT, ext = SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND;
    struct Case {
        const char *name;
        uint32_t flags;
        uint64_t intv;
        uint64_t first_end;  // extended to kEnd after the intervals up to here; 0 none
    } cases[] = {
        {"labelled by start", st | ext, kS, 0},
        {"labelled by end", st, kS, 0},
        {"quarter seconds, first values, no carry", st | ext | SDTS_CUR_FIRSTVAL | SDTS_CUR_NOCARRY, 250 * kMs, 0},
        {"seven-tenths of a second, several to a block", st | ext, 700 * kMs, 0},
        {"extended", st | ext, kS, kT0 + 4 * kS},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const bool excl = (k.flags & SDTS_CUR_EXTEND) != 0;
        const uint64_t open_end = k.first_end != 0 ? k.first_end : kEnd;
        Records wide;
        sdtscur_t *c = sdts_open_cur(m.db, m.ids.data(), kWide, kT0, open_end, k.intv, k.flags);
        ASSERT_NE(c, nullptr) << sd_get_err();
        EXPECT_TRUE(sdts_curp(c)->blk->direct) << "the wide cursor must take its columns one by one";
        read_intervals(c, kWide, &wide);
        if (k.first_end != 0) {
            ASSERT_EQ(sdts_extend_cur(c, kEnd), 0) << sd_get_err();
            read_intervals(c, kWide, &wide);
        }
        sdts_close_cur(c);
        const uint64_t wet = excl ? kEnd - 1 : kEnd;
        const size_t nintv = (size_t)((wet - kT0) / k.intv + 1);
        ASSERT_EQ(wide.head.size(), nintv);

        std::vector<std::string> any(nintv, "");
        for (int i = 0; i < kWide; i++) {
            SCOPED_TRACE("column " + std::to_string(i));
            Records one;
            c = sdts_open_cur(m.db, &m.ids[(size_t)i], 1, kT0, open_end, k.intv, k.flags);
            ASSERT_NE(c, nullptr) << sd_get_err();
            EXPECT_FALSE(sdts_curp(c)->blk->direct);
            read_intervals(c, 1, &one);
            if (k.first_end != 0) {
                ASSERT_EQ(sdts_extend_cur(c, kEnd), 0) << sd_get_err();
                read_intervals(c, 1, &one);
            }
            sdts_close_cur(c);
            ASSERT_EQ(one.cols[0], wide.cols[(size_t)i]);
            const std::vector<std::string> want = recount(m.samples[(size_t)i], kT0, wet, k.intv, k.flags, k.first_end);
            ASSERT_EQ(want.size(), nintv);
            for (size_t j = 0; j < nintv; j++)
                ASSERT_EQ(without_moments(wide.cols[(size_t)i][j]), want[j]) << "interval " << j;
        }
        // The header: empty when no column took a sample, carry when one
        // repeated its value.
        for (size_t j = 0; j < nintv; j++) {
            bool took = false, carried = false;
            for (int i = 0; i < kWide; i++) {
                took |= wide.cols[(size_t)i][j][0] == '1';
                carried |= wide.cols[(size_t)i][j][0] == '2';
            }
            const int stat = (took ? 0 : SDTS_ST_EMPTY) | (carried ? SDTS_ST_CARRY : 0);
            EXPECT_EQ(wide.head[j].substr(wide.head[j].find('/') + 1), std::to_string(stat)) << "interval " << j;
        }
    }
}

/* A column with no sample in an interval is -1 when the stretch a block of
 * one pass would cover holds none of it either, 0 when it does. */
TEST(WideIntervals, EmptyIntervalStatesFollowTheBlockStretch)
{
    MemDb m;
    std::vector<int32_t> ids;
    for (int i = 0; i < kWide; i++)
        ids.push_back(m.col(("e" + std::to_string(i)).c_str(), "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=8")->cid);
    const double v = 1;
    // Column 0 only at T0 + 100 ms: with quarter-second intervals in one-
    // second stretches, intervals 1 to 3 are 0, those of later seconds -1.
    ASSERT_EQ(sdts_insert(m.db, ids[0], kT0 + 100 * kMs, &v, 8), 1);
    sdtscur_t *c = sdts_open_cur(m.db, ids.data(), kWide, kT0, kT0 + 2 * kS, 250 * kMs,
                                 SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND | SDTS_CUR_NOCARRY);
    ASSERT_NE(c, nullptr) << sd_get_err();
    std::vector<sdtscurval_t> vals(kWide);
    std::vector<int> states;
    uint64_t ts;
    while (sdts_fetch_cur(c) == 1) {
        ASSERT_EQ(sdts_get_cur_aggr(c, &ts, vals.data(), kWide), 0);
        states.push_back(vals[0].count);
        EXPECT_EQ(vals[1].count, SDTS_IV_NOBLOCK);
    }
    sdts_close_cur(c);
    EXPECT_EQ(states, (std::vector<int>{1, 0, 0, 0, -1, -1, -1, -1}));
}

}  // namespace
