// Times of H and M samples whose period is not a whole number of ns (37 Hz,
// 3 Hz): the ring's clock gives sample n the time start + floor(n x
// period); every reader must give the same time, whether the sample comes
// from memory or from the data files, through a cursor either way or a
// continued range read. Adding floor(j x period) to a block's first time
// instead puts samples 1 ns early (3 s after the start comes back as
// 2.999999999 s, across a second boundary).
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "sdts_stored_db.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_ins.h"
#include "sdts_rate.h"
#include "sdts_spcf.h"
#include "sdts_sync.h"

namespace {

using stored_db::kNs;
using stored_db::T0;

const int kCount = 1200;

struct RateCol {
    const char *name;
    const char *par;
    double rate;
    int cid;
};

std::vector<uint64_t> cursor_times(sdtsdb_t *db, int cid, uint32_t flags, uint64_t from, uint64_t to)
{
    std::vector<uint64_t> got;
    sdtscur_t *c = sdts_open_cur(db, &cid, 1, from, to, 0, flags);
    EXPECT_NE(c, nullptr) << sd_get_err();
    if (c == nullptr) return got;
    int r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        sdtscurval_t v;
        EXPECT_EQ(sdts_get_cur_dat(c, &v), 0);
        got.push_back(v.ts);
    }
    EXPECT_EQ(r, 0) << sd_get_err();
    sdts_close_cur(c);
    return got;
}

// A whole continued read, times as its callers compute them: the rate
// record's first time plus floor(j x 1e9 / rate).
std::vector<uint64_t> continued_times(sdtsdb_t *db, int cid, uint32_t flags, uint64_t from, uint64_t to,
                                      std::vector<int> *statuses = nullptr)
{
    std::vector<uint64_t> got;
    spcfpos_t pos;
    spcfrate_t rate;
    std::vector<uint8_t> buf(8 * 500);
    for (int call = 0; call < 100000; call++) {
        int32_t n = 0;
        int s = spcf_get_col_dat2(db, cid, flags, call == 0 ? from : 0, to, &pos, &rate, buf.data(),
                                  (int32_t)buf.size(), &n);
        if (s < 0) {
            ADD_FAILURE() << "error " << sd_get_err();
            break;
        }
        if (statuses != nullptr) statuses->push_back(s);
        const double p = 1e9 / rate.rate;
        for (int32_t j = 0; j < n; j++) {
            uint64_t d = (uint64_t)floor((double)j * p);
            got.push_back((flags & SDTS_CUR_DESC) != 0 ? rate.ts - d : rate.ts + d);
        }
        if (s == SPCF_NODATA || s == SPCF_CUT || s == SPCF_END) break;
    }
    return got;
}

std::vector<uint64_t> reversed(std::vector<uint64_t> v) { return {v.rbegin(), v.rend()}; }

class RateTimes : public stored_db::Test {
protected:
    std::vector<RateCol> cols_ = {
        {"h37", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=37;SAVE_COUNT=2000;WR_DATA=Y", 37, 0},
        {"h3", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=3;SAVE_COUNT=2000;WR_DATA=Y", 3, 0},
        {"m37", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=37;SAVE_COUNT=2000;WR_DATA=Y", 37, 0},
        {"m3", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=3;SAVE_COUNT=2000;WR_DATA=Y", 3, 0},
    };
    // The times the inserts gave, by the ring's rule.
    static std::vector<uint64_t> inserted(double rate)
    {
        std::vector<uint64_t> t(kCount);
        const double p = 1e9 / rate;
        for (int n = 0; n < kCount; n++) t[(size_t)n] = T0 * kNs + (uint64_t)floor((double)n * p);
        return t;
    }
};

// Room for every interval of the inserts before the first synchronisation.
const char kDbPar[] = "SYNC_SCDIC_H=1000;SYNC_SCDIC_M=1000;";

TEST_F(RateTimes, MemoryAndFilesGiveTheInsertedTimes)
{
    ASSERT_NE(open(kDbPar), nullptr) << sd_get_err_msg();
    std::vector<double> v(kCount);
    for (int i = 0; i < kCount; i++) v[(size_t)i] = i;
    for (RateCol &c : cols_) {
        ASSERT_GT(c.cid = sdts_create_col(db_, c.name, c.par), 0) << c.name << " " << sd_get_err();
        if (c.name[0] == 'h') {
            ASSERT_EQ(sdts_insert(db_, c.cid, T0 * kNs, v.data(), kCount), kCount) << sd_get_err();
        } else {
            // M: the first sample starts the history, the rest follow it.
            for (int i = 0; i < kCount; i++)
                ASSERT_EQ(sdts_insert(db_, c.cid, i == 0 ? T0 * kNs : 0, &v[(size_t)i], 1), 1) << sd_get_err();
        }
    }
    const uint64_t all_from = T0 * kNs, all_to = (T0 + 1000) * kNs;
    for (const RateCol &c : cols_) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> want = inserted(c.rate);
        // 3 s after the start is a sample time of both rates.
        EXPECT_EQ(want[(size_t)(3 * c.rate)], (T0 + 3) * kNs);
        EXPECT_EQ(cursor_times(db_, c.cid, 0, all_from, all_to), want);
        EXPECT_EQ(continued_times(db_, c.cid, SDTS_CUR_MEMDAT, all_from, all_to), want);
        EXPECT_EQ(continued_times(db_, c.cid, SDTS_CUR_MEMDAT | SDTS_CUR_DESC, all_from, all_to), reversed(want));
    }
    ASSERT_EQ(close(), 0) << sd_get_err_msg();
    ASSERT_NE(open(kDbPar), nullptr) << sd_get_err_msg();
    for (const RateCol &c : cols_) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> want = inserted(c.rate);
        for (uint32_t flags : {SDTS_CUR_PERSDAT, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT}) {
            EXPECT_EQ(cursor_times(db_, c.cid, flags, all_from, all_to), want) << flags;
            EXPECT_EQ(cursor_times(db_, c.cid, flags | SDTS_CUR_DESC, all_from, all_to), reversed(want)) << flags;
        }
        // Ranges that start and end on sample times read exactly those
        // samples from the files.
        const size_t a = (size_t)(3 * c.rate), b = (size_t)(9 * c.rate);
        std::vector<uint64_t> part(want.begin() + (long)a, want.begin() + (long)b + 1);
        EXPECT_EQ(cursor_times(db_, c.cid, SDTS_CUR_PERSDAT, want[a], want[b]), part);
        EXPECT_EQ(continued_times(db_, c.cid, SDTS_CUR_PERSDAT, want[a], want[b]), part);
        EXPECT_EQ(continued_times(db_, c.cid, SDTS_CUR_PERSDAT | SDTS_CUR_DESC, want[a], want[b]), reversed(part));
        // An exclusive end at a sample's time leaves that sample out.
        std::vector<int> st;
        std::vector<uint64_t> upto(want.begin() + (long)a, want.begin() + (long)b);
        EXPECT_EQ(continued_times(db_, c.cid, SDTS_CUR_PERSDAT | SDTS_CUR_EXTEND, want[a], want[b], &st), upto);
    }
}

} // namespace
