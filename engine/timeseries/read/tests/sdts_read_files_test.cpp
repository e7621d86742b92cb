// Reading back what a stored database synchronised: after a close and a
// reopen every sample comes from the data files alone (H, M with a rate
// change and with blocks, L fixed and variable), both ways; reads that
// span files and memory give each sample once; refills of one or several
// files keep the buffer small; and a process killed with SIGKILL while it
// inserts and synchronises loses none of the samples it reported written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "sdts_cfb.h"
#include "sdts_col.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"
#include "sdts_get.h"
#include "sdts_ins.h"
#include "sdts_rate.h"
#include "sdts_read_util.h"
#include "sdts_sync.h"
#include "sdts_sync_int.h"
#include "sdts_stored_db.h"
#include "sdts_test_util.h"

namespace {

using namespace readtest;
using namespace stored_db;

struct ColModel {
    const char *name;
    int cid;
    std::vector<Sample> all;
};

class ReadFiles : public stored_db::Test {
protected:
    // Everything of [from, to] of column cid through a reader of its own.
    std::vector<Sample> read(int cid, int flags, uint64_t from, uint64_t to, int32_t room,
                             int64_t *cap = nullptr)
    {
        sdtscol_t *c = sdts_get_icol(db_, cid);
        EXPECT_NE(c, nullptr);
        if (c == nullptr) return {};
        sdtscfb_t *r = nullptr;
        EXPECT_EQ(sdts_cfb_open(db_, &c, 1, from, to, (flags & SDTS_CUR_DESC) != 0, nullptr, nullptr, &r), 0)
            << sd_get_err();
        std::vector<Sample> got = read_blocks(db_, c, flags, from, to, room, nullptr, r);
        if (cap != nullptr) *cap = r != nullptr ? r->cols[0].cap : 0;
        sdts_cfb_close(r);
        return got;
    }

};

std::vector<Sample> reversed(std::vector<Sample> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

TEST_F(ReadFiles, ReopenedDatabaseReadsEverythingFromFiles)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    std::vector<ColModel> cols = {
        {"h", sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=1000;WR_DATA=Y"), {}},
        {"m", sdts_create_col(db_, "m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=4;SAVE_COUNT=1000;WR_DATA=Y"), {}},
        {"mc", sdts_create_col(db_, "mc", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=4;SAVE_COUNT=1000;COMP_UNIT=100;WR_DATA=Y"), {}},
        {"l", sdts_create_col(db_, "l", "COL_TYPE=L;DATA_TYPE=int64;SAVE_COUNT=1000;WR_DATA=Y"), {}},
        {"lv", sdts_create_col(db_, "lv", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=1000;WR_DATA=Y"), {}},
    };
    for (const ColModel &c : cols) ASSERT_GT(c.cid, 0) << c.name << " " << sd_get_err();
    // H: 400 samples at 10/s (40 s).
    std::vector<double> hv(400);
    for (int i = 0; i < 400; i++) {
        hv[(size_t)i] = i * 1.5;
        cols[0].all.push_back({T0 * kNs + (uint64_t)i * 100000000, bytes_of(hv[(size_t)i])});
    }
    ASSERT_EQ(sdts_insert(db_, cols[0].cid, T0 * kNs, hv.data(), 400), 400) << sd_get_err();
    // M: 60 samples at 4/s, then at 2/s from T0 + 20 s, 40 more.
    for (ColModel *c : {&cols[1], &cols[2]}) {
        for (int i = 0; i < 100; i++) {
            bool second = i >= 60;
            uint64_t ts = second ? (T0 + 20) * kNs + (uint64_t)(i - 60) * 500000000 : T0 * kNs + (uint64_t)i * 250000000;
            if (i == 60) {
                ASSERT_EQ(sdts_set_smpl_rate(db_, c->name, 2), 0);
            }
            Bytes v = c == &cols[1] ? bytes_of((int32_t)(i * 7)) : bytes_of(i * 0.125);
            ASSERT_EQ(sdts_insert(db_, c->cid, i == 0 || i == 60 ? ts : 0, v.data(), 1), 1) << sd_get_err();
            c->all.push_back({ts, v});
        }
    }
    // L: 50 values at uneven times over 40 s.
    for (int i = 0; i < 50; i++) {
        uint64_t ts = T0 * kNs + (uint64_t)i * 800000000 + (uint64_t)(i % 3) * 1000;
        int64_t v = i * 100;
        std::string s((size_t)(1 + i % 9), (char)('a' + i % 26));
        ASSERT_EQ(sdts_insert(db_, cols[3].cid, ts, &v, 8), 1);
        ASSERT_EQ(sdts_insert(db_, cols[4].cid, ts, s.data(), (int32_t)s.size()), 1);
        cols[3].all.push_back({ts, bytes_of(v)});
        cols[4].all.push_back({ts, Bytes(s.begin(), s.end())});
    }
    ASSERT_EQ(close(), 0) << sd_get_err_msg();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    for (const ColModel &c : cols) {
        SCOPED_TRACE(c.name);
        uint64_t ts;
        uint8_t buf[64];
        EXPECT_EQ(sdts_get_col_lval(db_, c.cid, &ts, buf, sizeof buf), 0); // memory starts empty
        for (int flags : {SDTS_CUR_PERSDAT, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT}) {
            EXPECT_TRUE(read(c.cid, flags, 1, 0, 7) == c.all);
            EXPECT_TRUE(read(c.cid, flags | SDTS_CUR_DESC, 1, 0, 7) == reversed(c.all));
        }
        // A range inside: from the 11th sample to the 31st.
        uint64_t from = c.all[10].ts, to = c.all[30].ts;
        std::vector<Sample> part(c.all.begin() + 10, c.all.begin() + 31);
        EXPECT_TRUE(read(c.cid, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT, from, to, 4) == part);
        EXPECT_TRUE(read(c.cid, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT | SDTS_CUR_DESC, from, to, 4) == reversed(part));
    }
}

// One interval holding more than the write buffer (2 MiB by default) of
// one column goes out in several parts of its file and reads back whole:
// 4.8 MB of doubles of an H column, 4.4 MB of texts of an L column.
TEST_F(ReadFiles, IntervalLargerThanTheWriteBufferReadsBackWhole)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    const int n = 625000;  // 2 s at 312.5 kHz: 3.2 us apart
    int h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=312500;SAVE_COUNT=625000;WR_DATA=Y");
    int lv = sdts_create_col(db_, "lv", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=4000;SAVE_COUNT=1100;WR_DATA=Y");
    ASSERT_GT(h, 0) << sd_get_err();
    ASSERT_GT(lv, 0) << sd_get_err();
    std::vector<double> hv((size_t)n);
    std::vector<Sample> hall, lall;
    for (int i = 0; i < n; i++) {
        hv[(size_t)i] = i * 0.5;
        hall.push_back({T0 * kNs + (uint64_t)i * 3200, bytes_of(hv[(size_t)i])});
    }
    ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, hv.data(), n), n) << sd_get_err();
    for (int i = 0; i < 1100; i++) {
        std::string s(4000, (char)('a' + i % 26));
        s[0] = (char)('0' + i % 10);
        uint64_t ts = T0 * kNs + (uint64_t)i * 20000000;  // 22 s: one interval of 30
        ASSERT_EQ(sdts_insert(db_, lv, ts, s.data(), (int32_t)s.size()), 1) << sd_get_err();
        lall.push_back({ts, Bytes(s.begin(), s.end())});
    }
    ASSERT_EQ(close(), 0) << sd_get_err_msg();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    for (int kind : {0, 2}) {
        char path[SDTS_DATF_PATH];
        ASSERT_EQ(sdts_create_datf_path(db_, T0, kind, 0, path, sizeof path, nullptr), 0);
        sdtsdatf_t *f = nullptr;
        ASSERT_EQ(sdts_get_datf(0, path, 0, &f), 1) << path;
        EXPECT_GE(f->nparts, 3) << path;
        sdts_destroy_datf(f);
    }
    EXPECT_TRUE(read(h, SDTS_CUR_PERSDAT, 1, 0, 65536) == hall);
    EXPECT_TRUE(read(lv, SDTS_CUR_PERSDAT, 1, 0, 256) == lall);
}

TEST_F(ReadFiles, ReadsSpanningFilesAndMemory)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    int h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
    int l = sdts_create_col(db_, "l", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=30;WR_DATA=Y");
    ASSERT_GT(h, 0);
    ASSERT_GT(l, 0);
    std::vector<Sample> hm, lm;
    // 40 s of samples inserted and synchronised second by second: the
    // files hold the closed intervals, memory the newest 100 (H) or 30
    // (L) samples, and the two overlap.
    for (int sec = 0; sec < 40; sec++) {
        std::vector<int32_t> v(10);
        for (int j = 0; j < 10; j++) {
            v[(size_t)j] = sec * 10 + j;
            hm.push_back({T0 * kNs + (uint64_t)(sec * 10 + j) * 100000000, bytes_of(v[(size_t)j])});
        }
        ASSERT_EQ(sdts_insert(db_, h, sec == 0 ? T0 * kNs : 0, v.data(), 10), 10);
        int32_t x = sec;
        uint64_t ts = (T0 + (uint64_t)sec) * kNs + 5;
        ASSERT_EQ(sdts_insert(db_, l, ts, &x, 4), 1);
        lm.push_back({ts, bytes_of(x)});
        now = (int64_t)T0 + sec + 1 + 5;
        ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    }
    for (auto *k : {&hm, &lm}) {
        int cid = k == &hm ? h : l;
        SCOPED_TRACE(cid == h ? "H" : "L");
        int flags = SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT;
        EXPECT_TRUE(read(cid, flags, 1, 0, 16) == *k);
        EXPECT_TRUE(read(cid, flags | SDTS_CUR_DESC, 1, 0, 16) == reversed(*k));
        // Memory alone holds only the newest part.
        std::vector<Sample> mem = read(cid, SDTS_CUR_MEMDAT, 1, 0, 16);
        ASSERT_FALSE(mem.empty());
        EXPECT_LT(mem.size(), k->size());
        EXPECT_TRUE(std::equal(mem.begin(), mem.end(), k->end() - (long)mem.size()));
    }
}

// The ring moves on between the calls of a merged read: a descending read
// continues in the files just below the last sample memory handed out,
// an ascending one stops the files where memory now begins; no sample is
// handed out twice or left out.
TEST_F(ReadFiles, MergedReadWhileTheRingMovesOn)
{
    for (bool desc : {false, true}) {
        SCOPED_TRACE(desc ? "descending" : "ascending");
        ASSERT_NE(open(), nullptr) << sd_get_err_msg();
        std::string name = desc ? "hd" : "ha";
        int h = sdts_create_col(db_, name.c_str(), "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
        ASSERT_GT(h, 0);
        uint64_t t0 = (T0 + (desc ? 600 : 0)) * kNs;
        std::vector<Sample> all;
        auto put_seconds = [&](int from, int to) {
            for (int sec = from; sec < to; sec++) {
                std::vector<int32_t> v(10);
                for (int j = 0; j < 10; j++) {
                    v[(size_t)j] = sec * 10 + j;
                    all.push_back({t0 + (uint64_t)(sec * 10 + j) * 100000000, bytes_of(v[(size_t)j])});
                }
                ASSERT_EQ(sdts_insert(db_, h, sec == 0 ? t0 : 0, v.data(), 10), 10);
                now = (int64_t)(t0 / kNs) + sec + 1 + 5;
                ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
            }
        };
        put_seconds(0, 40);
        uint64_t end = desc ? t0 + 39 * kNs + 900000000 : 0;
        sdtscol_t *c = sdts_get_icol(db_, h);
        sdtscfb_t *r = nullptr;
        ASSERT_EQ(sdts_cfb_open(db_, &c, 1, 1, end, desc, nullptr, nullptr, &r), 0);
        sdtsrdpos_t rd;
        memset(&rd, 0, sizeof rd);
        std::vector<Sample> got;
        int flags = SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT | (desc ? SDTS_CUR_DESC : 0);
        for (int call = 0; call < 1000; call++) {
            int32_t n = 0;
            sdtsrdrate_t rate{};
            int32_t buf[16];
            int st = sdts_get_col_fmd(db_, c, flags, 1, end, 16, &rd, &rate, buf, sizeof buf, &n, r, sdts_cfb_col(r, c));
            ASSERT_GE(st, 0) << sd_get_err();
            for (int32_t j = 0; j < n; j++) {
                uint64_t d = (uint64_t)j * 100000000;
                got.push_back({desc ? rate.ts - d : rate.ts + d, bytes_of(buf[j])});
            }
            if (call == 0) put_seconds(40, 46); // the oldest 60 samples leave memory
            if (st == 0 || st == SDTS_BLK_MEMEND || st == SDTS_BLK_FINISHED) break;
        }
        sdts_cfb_close(r);
        // Descending ends at the range's end, before the samples added;
        // the open end of the ascending read takes them too.
        std::vector<Sample> expect = desc ? reversed(std::vector<Sample>(all.begin(), all.begin() + 400)) : all;
        EXPECT_EQ(got.size(), expect.size());
        EXPECT_TRUE(got == expect);
        ASSERT_EQ(close(), 0);
    }
}

TEST_F(ReadFiles, RefillsOfOneOrSeveralFiles)
{
    for (int per : {1, 3}) {
        SCOPED_TRACE(per);
        ASSERT_NE(open("CUR_READ_FILE=" + std::to_string(per) + ";"), nullptr) << sd_get_err_msg();
        std::string name = "h" + std::to_string(per);
        int h = sdts_create_col(db_, name.c_str(), "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=10;SAVE_COUNT=1000;WR_DATA=Y");
        ASSERT_GT(h, 0);
        uint64_t t0 = (T0 + (uint64_t)per * 500) * kNs;
        std::vector<int32_t> v(500);
        std::vector<Sample> all;
        for (int i = 0; i < 500; i++) {
            v[(size_t)i] = i;
            all.push_back({t0 + (uint64_t)i * 100000000, bytes_of(v[(size_t)i])});
        }
        ASSERT_EQ(sdts_insert(db_, h, t0, v.data(), 500), 500);
        ASSERT_EQ(close(), 0);
        ASSERT_NE(open(), nullptr);
        // 25 files of 20 samples; a refill holds per files' worth.
        int64_t cap = 0;
        EXPECT_TRUE(read(h, SDTS_CUR_PERSDAT, t0, 0, 5, &cap) == all);
        EXPECT_LT(cap, 500 * 4 / 3);
        EXPECT_TRUE(read(h, SDTS_CUR_PERSDAT | SDTS_CUR_DESC, t0, 0, 5) == reversed(all));
        ASSERT_EQ(close(), 0);
    }
}

// A child inserts L and H samples and synchronises everything after each
// batch, reporting through a pipe how many samples are written; it is
// killed with SIGKILL at a random moment. Every reported sample reads back
// from the files after a reopen.
TEST_F(ReadFiles, KilledWriterLosesNothingReported)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::string dbname = "k" + std::to_string(round);
        std::string par = "DB_PATH=" + dir_ / dbname + ";";
        sdtsdb_t *db = sdts_open_db(par.c_str());
        ASSERT_NE(db, nullptr) << sd_get_err_msg();
        int l = sdts_create_col(db, "l", "COL_TYPE=L;DATA_TYPE=int64;SAVE_COUNT=100000;WR_DATA=Y");
        int h = sdts_create_col(db, "h", "COL_TYPE=H;DATA_TYPE=int64;SMPL_RATE=10;SAVE_COUNT=100000;WR_DATA=Y");
        ASSERT_GT(l, 0);
        ASSERT_GT(h, 0);
        ASSERT_EQ(sdts_close_db(db), 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            sdtsdb_t *cdb = sdts_open_db(par.c_str());
            if (cdb == nullptr) _exit(2);
            for (int64_t k = 0; k < 1000000; k += 5) {
                for (int64_t j = k; j < k + 5; j++) {
                    uint64_t ts = T0 * kNs + (uint64_t)j * 100000000;
                    if (sdts_insert(cdb, l, ts, &j, 8) != 1) _exit(3);
                    if (sdts_insert(cdb, h, j == 0 ? ts : 0, &j, 1) != 1) _exit(3);
                }
                if (sdts_sync_db(cdb, SDTS_SYNC_SHUTDOWN, nullptr) != 0) _exit(4);
                int64_t done = k + 5;
                if (::write(fds[1], &done, sizeof done) != (ssize_t)sizeof done) _exit(5);
            }
            _exit(0);
        }
        ::close(fds[1]);
        // The kill falls at a random moment after the first report: how
        // long the first files take (directories made and flushed) depends
        // on the machine's load, not on the test.
        int64_t reported = 0, v;
        if (::read(fds[0], &v, sizeof v) == (ssize_t)sizeof v) reported = v;
        usleep((useconds_t)(rng() % 80000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
        while (::read(fds[0], &v, sizeof v) == (ssize_t)sizeof v) reported = v;
        ::close(fds[0]);
        ASSERT_GT(reported, 0) << "the child wrote nothing before it was killed";
        ASSERT_NE(db_ = sdts_open_db(par.c_str()), nullptr) << sd_get_err_msg();
        for (int cid : {l, h}) {
            SCOPED_TRACE(cid == l ? "L" : "H");
            std::vector<Sample> got = read(cid, SDTS_CUR_PERSDAT, 1, 0, 64);
            ASSERT_GE((int64_t)got.size(), reported);
            // What reads back is the inserted sequence from its start.
            for (int64_t j = 0; j < (int64_t)got.size(); j++) {
                ASSERT_EQ(got[(size_t)j].ts, T0 * kNs + (uint64_t)j * 100000000) << j;
                ASSERT_TRUE(got[(size_t)j].val == bytes_of(j)) << j;
            }
        }
        ASSERT_EQ(close(), 0);
    }
}

} // namespace
