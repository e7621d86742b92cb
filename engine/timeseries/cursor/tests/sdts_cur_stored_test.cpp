/*
 * Cursors over stored data: the fixed insert sequence synchronised into
 * data files and read back after a reopen (memory empty) gives the same
 * records as from memory, both ways; reads spanning files and memory give
 * every sample once; an open end is bounded by the newest stored sample.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdts_test_util.h"
#include "scratch_dir.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_cur_records.h"
#include "sdts_db_int.h"
#include "sdts_sync_int.h"

namespace {

using namespace curtest;

// Time in whole seconds that test_clock hands out; it is a global because sdts_sync_clock is a
// plain function pointer and cannot carry state.
int64_t g_now;
int64_t test_clock() { return g_now; }

// Each test starts on a database that was filled with the fixed sequence, closed and opened again,
// so the seven samples are in files and not in memory. TearDown runs before the members are
// destroyed, so the database is closed while engine_ and dir_ still exist.
class StoredCursor : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine_.ok()) << sd_get_err_msg();
        ASSERT_TRUE(dir_.ok());
        keep_ = sdts_sync_clock;
        sdts_sync_clock = test_clock;
        // kT0 is in nanoseconds, so this gives 1700000000 + 100000 = 1700100000 s, a clock well
        // past every sample the tests insert.
        g_now = (int64_t)(kT0 / kS) + 100000;
        ASSERT_NE(open(), nullptr) << sd_get_err_msg();
        fill_two(db_, "WR_DATA=Y", ids_);
        // The close must come before the reopen: it is what leaves the samples in the files. The
        // column ids in ids_ stay valid across it.
        ASSERT_EQ(sdts_close_db(db_), 0) << sd_get_err_msg();
        ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    }
    void TearDown() override
    {
        // The close comes before the clock is put back, so whatever it does still runs on the test
        // clock.
        if (db_ != nullptr) sdts_close_db(db_);
        sdts_sync_clock = keep_;
    }
    // The / binds tighter than +, so the path is joined first. The result goes to db_ even when it
    // is null, so after a failed reopen TearDown does not close the old handle a second time.
    sdtsdb_t *open() { return db_ = sdts_open_db(("DB_PATH=" + dir_ / "db" + ";").c_str()); }

    EngineStarted engine_;
    ScratchDir dir_;
    sdtsdb_t *db_ = nullptr;
    int32_t ids_[2] = {0, 0};
    int64_t (*keep_)(void) = nullptr;
};

// Files alone, and files with memory; after a reopen memory adds nothing, so both must give the
// same records.
constexpr uint32_t kStored[] = {SDTS_CUR_PERSDAT, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT};

TEST_F(StoredCursor, RecordsFromFilesAfterAReopen)
{
    for (uint32_t f : kStored) {
        SCOPED_TRACE(f);
        // A span of 0 stands for the default blocks: the option count passed below is then 0 and o
        // is ignored. With 700 ms the samples, 500 to 1000 ms apart, spread over several blocks.
        for (uint64_t span : {uint64_t{0}, 700 * kMs}) {
            sdtscuropt_t o = small_blocks(span);
            for (uint32_t dir : {0u, (uint32_t)SDTS_CUR_DESC}) {
                sdtscur_t *c = sdts_open_curex(db_, ids_, 2, kT0, kT0 + 10 * kS, 0, f | dir, &o, span ? 1 : 0);
                ASSERT_NE(c, nullptr) << sd_get_err_msg();
                // Descending reverses ties too: at 1000 ms b=10 comes before a=2.
                EXPECT_EQ(column_records(c, ids_[0]), dir ? reversed(kColAsc) : kColAsc) << span;
                sdts_close_cur(c);
                c = sdts_open_curex(db_, ids_, 2, kT0, kT0 + 10 * kS, 0, f | dir | SDTS_CUR_VTBL, &o, span ? 1 : 0);
                ASSERT_NE(c, nullptr) << sd_get_err_msg();
                EXPECT_EQ(table_records(c), dir ? reversed(kTableAsc) : kTableAsc) << span;
                sdts_close_cur(c);
            }
        }
        sdtscur_t *c = sdts_open_cur(db_, ids_, 2, kT0, kT0 + 5 * kS, kS, f | SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND);
        ASSERT_NE(c, nullptr) << sd_get_err_msg();
        // No sample lies in the interval from 4 s, so its record carries 4 and 30 forward.
        EXPECT_EQ(interval_records(c), kIntervalStart);
        sdts_close_cur(c);
        c = sdts_open_cur(db_, ids_, 2, kT0, kT0 + 4 * kS, 2 * kS, f | SDTS_CUR_TUMBLE | SDTS_CUR_STAT);
        ASSERT_NE(c, nullptr) << sd_get_err_msg();
        // The first window ends one nanosecond before 2 s, so the sample at 2000 ms counts in the
        // second: 2 and 1 samples, then 2 and 2.
        EXPECT_EQ(table_records(c, true), kTumbleStat);
        sdts_close_cur(c);
        // An open end is bounded by the newest stored sample.
        c = sdts_open_cur(db_, ids_, 2, 1, 0, 0, f);
        ASSERT_NE(c, nullptr) << sd_get_err_msg();
        // The begin is 1 because a begin of 0 is refused; the end of 0 means open.
        EXPECT_EQ(column_records(c, ids_[0]), kColAsc);
        sdts_close_cur(c);
    }
    // Memory alone holds nothing after the reopen.
    sdtscur_t *c = sdts_open_cur(db_, ids_, 2, kT0, kT0 + 10 * kS, 0, 0);
    ASSERT_NE(c, nullptr);
    // Without SDTS_CUR_PERSDAT only memory is read. The result must be 0, a normal end, and not
    // -1.
    EXPECT_EQ(sdts_fetch_cur(c), 0);
    sdts_close_cur(c);
}

TEST_F(StoredCursor, FilesThenMemory)
{
    const double v5 = 5, v40 = 40;
    // These two samples follow the newest stored one and the database is not closed after them, so
    // they exist in memory only.
    ASSERT_EQ(sdts_insert(db_, ids_[0], kT0 + 4500 * kMs, &v5, 8), 1);
    ASSERT_EQ(sdts_insert(db_, ids_[1], kT0 + 4500 * kMs, &v40, 8), 1);
    Recs all = kColAsc;
    all.push_back("4500:a=5");
    all.push_back("4500:b=40");
    const uint32_t f = SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT;
    for (uint32_t dir : {0u, (uint32_t)SDTS_CUR_DESC}) {
        sdtscur_t *c = sdts_open_cur(db_, ids_, 2, kT0, kT0 + 10 * kS, 0, f | dir);
        ASSERT_NE(c, nullptr) << sd_get_err_msg();
        EXPECT_EQ(column_records(c, ids_[0]), dir ? reversed(all) : all);
        sdts_close_cur(c);
    }
    // Files only: the new samples are not there yet.
    sdtscur_t *c = sdts_open_cur(db_, ids_, 2, kT0, kT0 + 10 * kS, 0, SDTS_CUR_PERSDAT);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(column_records(c, ids_[0]), kColAsc);
    sdts_close_cur(c);
    // Extension of a stored cursor reads the next range.
    c = sdts_open_cur(db_, ids_, 2, kT0, kT0 + 2 * kS, 0, f | SDTS_CUR_EXTEND);
    ASSERT_NE(c, nullptr);
    // With SDTS_CUR_EXTEND the end is exclusive: the sample at exactly 2 s is left out here and
    // comes first after the extension, so it is neither lost nor given twice.
    EXPECT_EQ(column_records(c, ids_[0]), Recs(kColAsc.begin(), kColAsc.begin() + 3));
    ASSERT_EQ(sdts_extend_cur(c, kT0 + 5 * kS), 0) << sd_get_err_msg();
    // Six records, four from files and the two at 4500 ms from memory.
    EXPECT_EQ(column_records(c, ids_[0]), Recs(all.begin() + 3, all.end()));
    sdts_close_cur(c);
}

}  // namespace

namespace {

TEST_F(StoredCursor, RateColumnsFromFiles)
{
    int32_t h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=2;SAVE_COUNT=16;WR_DATA=Y");
    int32_t mm = sdts_create_col(db_, "m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=16;WR_DATA=Y");
    ASSERT_GT(h, 0);
    ASSERT_GT(mm, 0);
    int32_t hv[6] = {1, 2, 3, 4, 5, 6}, mv[3] = {7, 8, 9};
    // For H and M columns the last argument counts samples; for the L columns above it is the
    // value's length in bytes. Six values at 2/s reach 2.5 s and three at 1/s reach 2 s, so every
    // second table record has no value for m.
    ASSERT_EQ(sdts_insert(db_, h, kT0, hv, 6), 6);
    ASSERT_EQ(sdts_insert(db_, mm, kT0, mv, 3), 3) << sd_get_err();
    ASSERT_EQ(sdts_close_db(db_), 0) << sd_get_err_msg();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    int32_t ids[2] = {h, mm};
    for (uint32_t dir : {0u, (uint32_t)SDTS_CUR_DESC}) {
        sdtscur_t *c = sdts_open_cur(db_, ids, 2, kT0, kT0 + 10 * kS, 0, SDTS_CUR_VTBL | SDTS_CUR_PERSDAT | dir);
        ASSERT_NE(c, nullptr) << sd_get_err_msg();
        Recs got = rated_records(c);
        // rated_records also stops at a failed fetch, which then shows here as missing records.
        EXPECT_EQ(got, dir ? reversed(kHighMiddleTable) : kHighMiddleTable);
        sdts_close_cur(c);
    }
}

// Stored variable-size values longer than the column's LV_MAX are refused,
// not copied past the cursor's value storage. A column's limit only grows,
// so such values come from a damaged or foreign file; the test lowers the
// limit after the write to make one.
TEST_F(StoredCursor, StoredValuesBeyondTheColumnLimitAreRefused)
{
    int32_t s = sdts_create_col(db_, "s", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=512;SAVE_COUNT=8;WR_DATA=Y");
    ASSERT_GT(s, 0) << sd_get_err();
    const std::string x(300, 'x'), y(300, 'y');
    ASSERT_EQ(sdts_insert(db_, s, kT0 + 5 * kS, x.data(), (int32_t)x.size()), 1) << sd_get_err();
    ASSERT_EQ(sdts_insert(db_, s, kT0 + 6 * kS, y.data(), (int32_t)y.size()), 1) << sd_get_err();
    ASSERT_EQ(sdts_close_db(db_), 0) << sd_get_err_msg();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // Fetched after the reopen, since the column object belongs to the open database.
    sdtscol_t *col = sdts_get_icol(db_, s);
    ASSERT_NE(col, nullptr);
    const uint16_t keep = col->lv_max;
    // The stored values are 300 bytes long: within the 512 they were written under, but over 256.
    col->lv_max = 256;
    sdtscuropt_t vchg;
    sdts_set_curex_opt(&vchg, SDTS_OPT_VCHG, s, 0, nullptr, 0, 0);
    struct Case {
        uint32_t flags;
        sdtscuropt_t *opt;
        int code;
    } cases[] = {
        {SDTS_CUR_PERSDAT, nullptr, SDTS_E_VALSIZE},
        {SDTS_CUR_PERSDAT | SDTS_CUR_VCHG, &vchg, SDTS_E_VCHGLEN},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.flags);
        sdtscur_t *c = sdts_open_curex(db_, &s, 1, kT0, kT0 + 10 * kS, 0, k.flags, k.opt, k.opt != nullptr ? 1 : 0);
        // The refusal may come at the open or at the first fetch; a null cursor counts as -1 so
        // that both pass. The error code is checked before the close, which could change it.
        int r = c == nullptr ? -1 : sdts_fetch_cur(c);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(sd_get_err(), k.code) << sd_get_err_msg();
        if (c != nullptr) sdts_close_cur(c);
    }
    // Put back before TearDown closes the database, so the close sees the column's real limit.
    col->lv_max = keep;
}

}  // namespace
