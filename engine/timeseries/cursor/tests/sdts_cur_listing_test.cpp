/*
 * The file listing a stored cursor makes when it opens: a cancel from
 * another thread stops it between two minute directories, and the hourly
 * index files keep out the data files that hold none of the cursor's
 * USE_IDX columns, with the same records as without them.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdts_stored_db.h"
#include "eci_io.h"
#include "sdts_cfb.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_cur_int.h"
#include "sdts_ins.h"
#include "sdts_sync.h"

namespace {

using stored_db::kNs;

// 2023-11-14 22:00:00 UTC, an hour boundary.
constexpr uint64_t kHour = stored_db::T0 - 13 * 60;

/* Every record of a column cursor: "<s from kHour>:<column number>=<value>". */
std::vector<std::string> records(sdtscur_t *c)
{
    std::vector<std::string> out;
    int r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        sdtscurval_t v;
        EXPECT_EQ(sdts_get_cur_dat(c, &v), 0);
        double d = 0;
        if (v.value != nullptr) memcpy(&d, v.value, 8);
        out.push_back(std::to_string((int64_t)(c->ts / kNs) - (int64_t)kHour) + ":" + std::to_string(v.colidx) + "=" +
                      std::to_string((int)d));
    }
    EXPECT_EQ(r, 0) << sd_get_err();
    return out;
}

/* Data files the cursor's stored-data reader listed. */
int32_t listed(sdtscur_t *c)
{
    const sdtscurp_t *p = sdts_curp(c);
    return p->cfb != nullptr && p->cfb->lst != nullptr ? p->cfb->lst->cnt : 0;
}

class CursorListing : public stored_db::Test {
protected:
    /* An L column of doubles written to data files, with extra parameters. */
    void SetUp() override
    {
        stored_db::Test::SetUp();
        // Every interval of the data lies well in the past.
        stored_db::now = (int64_t)kHour + 86400;
    }
    int32_t col(const char *name, const std::string &extra)
    {
        const std::string par = "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64;WR_DATA=Y;" + extra;
        int32_t id = sdts_create_col(db_, name, par.c_str());
        EXPECT_GT(id, 0) << sd_get_err();
        return id;
    }
    /* Value v at kHour + s into column id; synchronises now and then, so
     * that the slot ring never fills. */
    void put(int32_t id, int64_t s, double v)
    {
        ASSERT_EQ(sdts_insert(db_, id, (kHour + (uint64_t)s) * kNs, &v, 8), 1) << sd_get_err();
        if (++puts_ % 8 == 0) {
            ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err();
        }
    }
    /* Writes everything and reopens, so that memory is empty. */
    void reopen()
    {
        ASSERT_EQ(close(), 0) << sd_get_err_msg();
        ASSERT_NE(open(kFast), nullptr) << sd_get_err_msg();
    }
    /* Data files unflushed: nothing here survives a crash anyway. */
    const std::string kFast = "FILE_SYNC=N;";
    int puts_ = 0;
};

/* The file driver with a hook on opening minute directories. */
const eciiodrv_t *g_fio = nullptr;
std::string g_root;
std::atomic<int> g_minutes{0};
std::atomic<bool> g_listing{false}, g_cancelled{false};

bool is_minute_dir(const char *path)
{
    // root + "/YYYY/MM/DD/hh/mm"
    return strncmp(path, g_root.c_str(), g_root.size()) == 0 && strlen(path) == g_root.size() + 17;
}

void *hooked_opendir(const char *path)
{
    if (is_minute_dir(path) && g_minutes.fetch_add(1) == 0) {
        // The first minute directory: let the other thread cancel, and go
        // on only once it has, so that no scheduling lets the listing end
        // first.
        g_listing = true;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!g_cancelled.load() && std::chrono::steady_clock::now() < give_up) sched_yield();
    }
    return g_fio->opendir(path);
}

TEST_F(CursorListing, CancelFromAnotherThreadStopsTheListing)
{
    ASSERT_NE(open(kFast), nullptr) << sd_get_err_msg();
    int32_t a = col("a", "");
    // One value a minute for 40 minutes: 40 minute directories.
    for (int m = 0; m < 40; m++) put(a, m * 60 + 5, m);
    reopen();

    eciiodrv_t hooked = *eci_g_iodrv_tbl[ECI_IODRV_FIO];
    g_fio = eci_g_iodrv_tbl[ECI_IODRV_FIO];
    hooked.opendir = hooked_opendir;
    g_root = dir_ / "db";
    g_minutes = 0;
    g_listing = g_cancelled = false;
    std::thread canceller([&] {
        while (!g_listing.load()) sched_yield();
        EXPECT_EQ(sdts_cancel_cur(db_, 31), 0);
        g_cancelled = true;
    });
    eci_g_iodrv_tbl[ECI_IODRV_FIO] = &hooked;
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_CURID, 31, 0, nullptr, 0, 0);
    sdtscur_t *c = sdts_open_curex(db_, &a, 1, kHour * kNs, (kHour + 3600) * kNs, 0, SDTS_CUR_PERSDAT, &o, 1);
    int err = sd_get_err();
    std::string msg = sd_get_err_msg();
    eci_g_iodrv_tbl[ECI_IODRV_FIO] = g_fio;
    g_listing = true; // frees the canceller should the listing never start
    canceller.join();
    if (c != nullptr) sdts_close_cur(c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, SDTS_E_CANCELED);
    EXPECT_NE(msg.find("'31'"), std::string::npos) << msg;
    // The listing stopped after the minute during which it was cancelled.
    EXPECT_EQ(g_minutes.load(), 1);

    // Without a cancel the same cursor lists every minute.
    c = sdts_open_curex(db_, &a, 1, kHour * kNs, (kHour + 3600) * kNs, 0, SDTS_CUR_PERSDAT, &o, 1);
    ASSERT_NE(c, nullptr) << sd_get_err_msg();
    EXPECT_EQ(listed(c), 40);
    EXPECT_EQ(records(c).size(), 40u);
    sdts_close_cur(c);
}

TEST_F(CursorListing, IndexFilesKeepOutFilesWithoutTheColumns)
{
    ASSERT_NE(open(kFast), nullptr) << sd_get_err_msg();
    int32_t a = col("a", "USE_IDX=Y");
    int32_t b = col("b", "USE_IDX=Y");
    int32_t c = col("c", ""); // same kind and save group, not in the index
    // Hour 22 holds a and b in three minutes; hour 23 only b, and c once.
    for (int m = 0; m < 3; m++) {
        put(a, m * 60 + 5, 10 + m);
        put(b, m * 60 + 5, 20 + m);
    }
    for (int m = 0; m < 3; m++) put(b, 3600 + m * 60 + 5, 30 + m);
    put(c, 3600 + 60 + 10, 40);
    reopen();

    const uint64_t from = kHour * kNs, to = (kHour + 7200) * kNs;
    const std::string A = std::to_string(a), B = std::to_string(b), C = std::to_string(c);
    struct Case {
        std::vector<int32_t> cols;
        int32_t files;
        std::vector<std::string> want;
    } cases[] = {
        // Hour 23's index names no file of a: its three files stay out.
        {{a}, 3, {"5:" + A + "=10", "65:" + A + "=11", "125:" + A + "=12"}},
        {{b}, 6,
         {"5:" + B + "=20", "65:" + B + "=21", "125:" + B + "=22", "3605:" + B + "=30", "3665:" + B + "=31",
          "3725:" + B + "=32"}},
        // c keeps no index entry: the listing cannot be narrowed.
        {{a, c}, 6, {"5:" + A + "=10", "65:" + A + "=11", "125:" + A + "=12", "3670:" + C + "=40"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cols.size() == 1 ? std::to_string(k.cols[0]) : "a,c");
        for (uint32_t dir : {0u, (uint32_t)SDTS_CUR_DESC}) {
            sdtscur_t *cur = sdts_open_cur(db_, k.cols.data(), (int32_t)k.cols.size(), from, to, 0,
                                           SDTS_CUR_PERSDAT | dir);
            ASSERT_NE(cur, nullptr) << sd_get_err_msg();
            EXPECT_EQ(listed(cur), k.files);
            std::vector<std::string> got = records(cur), want = k.want;
            if (dir != 0) want.assign(k.want.rbegin(), k.want.rend());
            EXPECT_EQ(got, want) << dir;
            sdts_close_cur(cur);
        }
    }
}

} // namespace
