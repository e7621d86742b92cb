// Synchronisation of a stored database into its data files: what is
// written reads back, plain and compressed, and a write that fails (the
// directory tree cannot be made) leaves the intervals for the next call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "error_test_util.h"
#include "scratch_dir.h"
#include "sdts_col.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"
#include "sdts_ins.h"
#include "sdts_sync.h"
#include "sdts_sync_int.h"
#include "sdts_stored_db.h"
#include "sdts_test_util.h"

namespace {

using namespace stored_db;

class SyncFiles : public stored_db::Test {
protected:
    // The H data file of interval start.
    std::string file(uint64_t start)
    {
        char path[SDTS_DATF_PATH];
        EXPECT_EQ(sdts_create_datf_path(db_, start, 0, 0, path, sizeof path, nullptr), 0);
        return path;
    }
    // The doubles column cid holds in the H data file of interval start.
    std::vector<double> stored(uint64_t start, int32_t cid) { return stored(file(start), cid); }
    std::vector<double> stored(const std::string &path, int32_t cid)
    {
        sdtsdatf_t *f = nullptr;
        std::vector<double> out;
        if (sdts_get_datf(0, path.c_str(), 0, &f) != 1) return out;
        for (const sdtsdpart_t *p = f->parts; p != nullptr; p = p->next) {
            for (int32_t i = 0; i < p->hdr.n; i++) {
                const sdtscent_t &e = p->ents[i];
                if (e.id != cid) continue;
                for (int32_t k = 0; k < e.count; k++) {
                    double v;
                    memcpy(&v, p->data + e.off + 8 * k, 8);
                    out.push_back(v);
                }
            }
        }
        sdts_destroy_datf(f);
        return out;
    }

};

std::vector<double> seq(int from, int to)
{
    std::vector<double> v;
    for (int i = from; i < to; i++) v.push_back(i);
    return v;
}

TEST_F(SyncFiles, WrittenSamplesReadBack)
{
    for (const char *extra : {"", "SYNC_DAT_COMP=Y;"}) {
        SCOPED_TRACE(extra);
        ASSERT_NE(open(extra, *extra == '\0' ? "plain" : "comp"), nullptr) << sd_get_err_msg();
        int h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
        ASSERT_GT(h, 0);
        std::vector<double> v = seq(0, 25);
        ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, v.data(), 25), 25);
        now = (int64_t)T0 + 8; // the open interval is not quiet yet
        ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
        EXPECT_EQ(stored(T0, h), seq(0, 20));
        std::string last = file(T0 + 2);
        EXPECT_TRUE(stored(last, h).empty());
        // Closing writes the interval still open.
        ASSERT_EQ(sdts_close_db(db_), 0) << sd_get_err_msg();
        db_ = nullptr;
        EXPECT_EQ(stored(last, h), seq(20, 25));
    }
}

TEST_F(SyncFiles, FailedWriteLeavesTheIntervalsForTheNextCall)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    int h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
    ASSERT_GT(h, 0);
    std::vector<double> v = seq(0, 40);
    ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, v.data(), 40), 40);
    // A file where the year directory goes: the tree cannot be made.
    ASSERT_TRUE(dir_.put("db/2023", "x"));
    EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), -1);
    EXPECT_NE(sd_get_err(), 0);
    ASSERT_EQ(unlink((dir_ / "db/2023").c_str()), 0);
    ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    EXPECT_EQ(stored(T0, h), seq(0, 20));
    EXPECT_EQ(stored(T0 + 2, h), seq(20, 40));
    EXPECT_EQ(sdts_sycol_lost(sdts_get_icol(db_, h)), 0u);
}

} // namespace
