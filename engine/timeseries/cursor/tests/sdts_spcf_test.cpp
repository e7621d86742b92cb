// Continued range reads: the refusals, reads of every kind taken chunk by
// chunk in both directions, cuts at an exclusive end, a reopened database
// read from its files, the kept reads of one thread over two columns and
// of two threads over one column.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_cur.h"
#include "sdts_get.h"
#include "sdts_ins.h"
#include "sdts_rate.h"
#include "sdts_spcf.h"
#include "sdts_sync.h"
#include "sdts_test_util.h"

namespace {

const uint64_t kNs = 1000000000u;
const uint64_t T = 1700000000 * kNs;

using Bytes = std::vector<uint8_t>;

struct Sample {
    uint64_t ts;
    Bytes val;
    bool operator==(const Sample &o) const { return ts == o.ts && val == o.val; }
};

template <typename V> Bytes bytes_of(V v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

// The samples of one call's buffer.
void decode(const sdtscol_t *c, const spcfrate_t &rate, const Bytes &buf, int32_t n, bool desc,
            std::vector<Sample> *out)
{
    size_t at = 0;
    for (int32_t j = 0; j < n; j++) {
        Sample s;
        if (c->kind == SDTS_CT_H || c->kind == SDTS_CT_M) {
            uint64_t off = (uint64_t)((double)j * (1e9 / rate.rate));
            s.ts = desc ? rate.ts - off : rate.ts + off;
            s.val.assign(buf.begin() + (long)at, buf.begin() + (long)(at + c->dsize));
            at += c->dsize;
        } else if (c->kind == SDTS_CT_LF) {
            memcpy(&s.ts, &buf[at], 8);
            s.val.assign(buf.begin() + (long)at + 8, buf.begin() + (long)(at + 8 + c->dsize));
            at += 8 + c->dsize;
        } else {
            uint16_t l;
            memcpy(&s.ts, &buf[at], 8);
            memcpy(&l, &buf[at + 8], 2);
            s.val.assign(buf.begin() + (long)at + 10, buf.begin() + (long)(at + 10 + l));
            at += 10 + l;
        }
        out->push_back(s);
    }
}

struct Read {
    std::vector<Sample> got;
    std::vector<int> statuses;
};

// A whole read of [begin, end] in buffers of size bytes.
Read read_all(sdtsdb_t *db, int cid, uint32_t flags, uint64_t begin, uint64_t end, int32_t size)
{
    Read r;
    spcfpos_t pos;
    spcfrate_t rate;
    const sdtscol_t *c = sdts_get_icol(db, cid);
    for (int call = 0; call < 100000; call++) {
        Bytes buf((size_t)size);
        int32_t n = -1;
        int s = spcf_get_col_dat2(db, cid, flags, call == 0 ? begin : 0, end, &pos, &rate, buf.data(), size, &n);
        r.statuses.push_back(s);
        if (s < 0) {
            ADD_FAILURE() << "error " << sd_get_err();
            break;
        }
        decode(c, rate, buf, n, (flags & SDTS_CUR_DESC) != 0, &r.got);
        if (s == SPCF_NODATA || s == SPCF_CUT || s == SPCF_END) break;
    }
    return r;
}

std::vector<Sample> reversed(std::vector<Sample> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

class Spcf : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(db_, nullptr); }
    void TearDown() override { EXPECT_EQ(sdts_close_db(db_), 0); }
    int col(const char *name, const char *par)
    {
        int cid = sdts_create_col(db_, name, par);
        EXPECT_GT(cid, 0) << sd_get_err();
        return cid;
    }
    /* This thread's read of memory data, two int32 records a call; a begin
     * of 0 goes on with the kept read. */
    int call(int cid, uint64_t begin)
    {
        return spcf_get_col_dat2(db_, cid, SDTS_CUR_MEMDAT, begin, 0, &pos_, &rate_, buf_, sizeof buf_, &n_);
    }

    EngineStarted engine_;
    sdtsdb_t *db_ = sdts_open_db(nullptr);
    spcfpos_t pos_;
    spcfrate_t rate_;
    uint8_t buf_[24];
    int32_t n_ = 0;
};

TEST_F(Spcf, Refusals)
{
    int l = col("l", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
    int h = col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100");
    int m = col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100");
    int off = col("off", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
    ASSERT_EQ(sdts_activate_col(db_, "off", 0), 0);
    uint8_t buf[64];
    spcfpos_t pos;
    spcfrate_t rate;
    int32_t n;
    sdtsdb_t *bad = reinterpret_cast<sdtsdb_t *>(buf);
    memset(buf, 0, sizeof buf);
    struct Case {
        const char *what;
        sdtsdb_t *db;
        int cid;
        uint64_t begin;
        void *buf;
        int32_t size;
        spcfpos_t *pos;
        spcfrate_t *rate;
        int32_t *n;
        int code;
    } cases[] = {
        {"not a database", bad, l, T, buf, 64, &pos, &rate, &n, 182003},
        {"no buffer", db_, l, T, nullptr, 64, &pos, &rate, &n, 182009},
        {"size 0", db_, l, T, buf, 0, &pos, &rate, &n, 182009},
        {"no read state", db_, l, T, buf, 64, nullptr, &rate, &n, 182019},
        {"no count", db_, l, T, buf, 64, &pos, &rate, nullptr, 182021},
        {"no such column", db_, 99, T, buf, 64, &pos, &rate, &n, 182005},
        {"inactive", db_, off, T, buf, 64, &pos, &rate, &n, 182217},
        {"H without rate record", db_, h, T, buf, 64, &pos, nullptr, &n, 182020},
        {"M without rate record", db_, m, T, buf, 64, &pos, nullptr, &n, 182020},
        {"smaller than one record", db_, l, T, buf, 11, &pos, &rate, &n, 182204},
        {"smaller than one value", db_, h, T, buf, 7, &pos, &rate, &n, 182204},
        {"continuation never started", db_, l, 0, buf, 64, &pos, &rate, &n, 182254},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(spcf_get_col_dat2(c.db, c.cid, 0, c.begin, 0, c.pos, c.rate, c.buf, c.size, c.n), -1);
        EXPECT_EQ(sd_get_err(), c.code);
    }
}

// Every kind read in small buffers gives each sample once, in order, both
// ways, and a range inside gives exactly its samples.
TEST_F(Spcf, EveryKindInChunksBothWays)
{
    int h = col("h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=10;SAVE_COUNT=1000");
    int m = col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=4;SAVE_COUNT=1000");
    int l = col("l", "COL_TYPE=L;DATA_TYPE=int64;SAVE_COUNT=1000");
    int lv = col("lv", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=1000");
    std::vector<Sample> hs, ms, ls, lvs;
    std::vector<int32_t> hv(100);
    for (int i = 0; i < 100; i++) {
        hv[(size_t)i] = i * 3;
        hs.push_back({T + (uint64_t)i * 100000000, bytes_of(hv[(size_t)i])});
    }
    ASSERT_EQ(sdts_insert(db_, h, T, hv.data(), 100), 100);
    for (int i = 0; i < 60; i++) {
        double v = i * 0.5;
        uint64_t ts = T + (uint64_t)i * 250000000;
        ASSERT_EQ(sdts_insert(db_, m, i == 0 ? ts : 0, &v, 1), 1);
        ms.push_back({ts, bytes_of(v)});
    }
    for (int i = 0; i < 50; i++) {
        uint64_t ts = T + (uint64_t)i * 700000000 + 13;
        int64_t v = -i;
        std::string s((size_t)(1 + i % 7), (char)('a' + i));
        ASSERT_EQ(sdts_insert(db_, l, ts, &v, 8), 1);
        ASSERT_EQ(sdts_insert(db_, lv, ts, s.data(), (int32_t)s.size()), 1);
        ls.push_back({ts, bytes_of(v)});
        lvs.push_back({ts, Bytes(s.begin(), s.end())});
    }
    struct Case {
        const char *name;
        int cid;
        const std::vector<Sample> *all;
        int32_t size;
    } cases[] = {
        {"h", h, &hs, 7 * 4}, {"m", m, &ms, 5 * 8}, {"l", l, &ls, 3 * 16 + 5}, {"lv", lv, &lvs, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Read up = read_all(db_, c.cid, SDTS_CUR_MEMDAT, T, 0, c.size);
        EXPECT_TRUE(up.got == *c.all);
        EXPECT_GT(up.statuses.size(), 3u);
        for (size_t i = 0; i + 1 < up.statuses.size(); i++) EXPECT_EQ(up.statuses[i], SPCF_MORE);
        Read down = read_all(db_, c.cid, SDTS_CUR_MEMDAT | SDTS_CUR_DESC, T, 0, c.size);
        EXPECT_TRUE(down.got == reversed(*c.all));
        const std::vector<Sample> &all = *c.all;
        std::vector<Sample> part(all.begin() + 10, all.begin() + 31);
        EXPECT_TRUE(read_all(db_, c.cid, SDTS_CUR_MEMDAT, all[10].ts, all[30].ts, c.size).got == part);
        EXPECT_TRUE(read_all(db_, c.cid, SDTS_CUR_MEMDAT | SDTS_CUR_DESC, all[10].ts, all[30].ts, c.size).got ==
                    reversed(part));
        // spcf_get_col_dat reads up from a time with an open end.
        spcfpos_t pos;
        spcfrate_t rate;
        Bytes buf(4096);
        int32_t n = 0;
        ASSERT_GE(spcf_get_col_dat(db_, c.cid, SDTS_CUR_MEMDAT, all[40].ts, &pos, &rate, buf.data(), 4096, &n), 0);
        std::vector<Sample> tail;
        decode(sdts_get_icol(db_, c.cid), rate, buf, n, false, &tail);
        ASSERT_FALSE(tail.empty());
        EXPECT_TRUE(tail.front() == all[40]);
    }
}

// An M column read across a change of its rate stops before it (4) and
// gives each part its own rate and first time.
TEST_F(Spcf, MiddleColumnStopsAtARateChange)
{
    int m = col("m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=4;SAVE_COUNT=1000");
    for (int i = 0; i < 8; i++) {
        int32_t v = i;
        if (i == 4) {
            ASSERT_EQ(sdts_set_smpl_rate(db_, "m", 2), 0);
        }
        uint64_t ts = i < 4 ? T + (uint64_t)i * 250000000 : T + 5 * kNs + (uint64_t)(i - 4) * 500000000;
        ASSERT_EQ(sdts_insert(db_, m, i == 0 || i == 4 ? ts : 0, &v, 1), 1);
    }
    spcfpos_t pos;
    spcfrate_t rate;
    int32_t buf[64];
    int32_t n = 0;
    EXPECT_EQ(spcf_get_col_dat2(db_, m, SDTS_CUR_MEMDAT, T, 0, &pos, &rate, buf, sizeof buf, &n), SPCF_NEWRATE);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(rate.rate, 4.0);
    EXPECT_EQ(rate.ts, T);
    int s = spcf_get_col_dat2(db_, m, SDTS_CUR_MEMDAT, 0, 0, &pos, &rate, buf, sizeof buf, &n);
    EXPECT_TRUE(s == SPCF_CUT || s == SPCF_END) << s;
    EXPECT_EQ(n, 4);
    EXPECT_EQ(rate.rate, 2.0);
    EXPECT_EQ(rate.ts, T + 5 * kNs);
    EXPECT_EQ(buf[0], 4);
}

// With SDTS_CUR_EXTEND the end is exclusive: a record exactly at the end
// is cut (status 3); an H read with an open end is never cut.
TEST_F(Spcf, ExclusiveEndCutsTheLastRecord)
{
    int l = col("l", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
    int lv = col("lv", "COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=100");
    int h = col("h", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=10;SAVE_COUNT=100");
    for (int i = 0; i < 5; i++) {
        int32_t v = i;
        ASSERT_EQ(sdts_insert(db_, l, T + (uint64_t)i * 10, &v, 4), 1);
        ASSERT_EQ(sdts_insert(db_, lv, T + (uint64_t)i * 10, "xy", 2), 1);
    }
    Read r = read_all(db_, l, SDTS_CUR_MEMDAT | SDTS_CUR_EXTEND, T, T + 40, 4096);
    ASSERT_EQ(r.got.size(), 4u);
    EXPECT_EQ(r.got.back().ts, T + 30);
    EXPECT_EQ(r.statuses.back(), SPCF_CUT);
    Read v = read_all(db_, lv, SDTS_CUR_MEMDAT | SDTS_CUR_EXTEND, T, T + 40, 4096);
    EXPECT_EQ(v.got.size(), 4u);
    Read inclusive = read_all(db_, l, SDTS_CUR_MEMDAT, T, T + 40, 4096);
    EXPECT_EQ(inclusive.got.size(), 5u);

    std::vector<int32_t> hv(30, 1);
    ASSERT_EQ(sdts_insert(db_, h, T, hv.data(), 30), 30);
    Read open = read_all(db_, h, SDTS_CUR_MEMDAT, T, 0, 4096);
    EXPECT_EQ(open.got.size(), 30u);
}

// A thread's kept reads: one per column, a new read of a column makes it
// the most recent, and spcf_clean_col_dat drops only the most recent.
TEST_F(Spcf, KeptReadsOfOneThread)
{
    int a = col("a", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
    int b = col("b", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(sdts_insert(db_, a, T + (uint64_t)i, &i, 4), 1);
        ASSERT_EQ(sdts_insert(db_, b, T + (uint64_t)i, &i, 4), 1);
    }
    ASSERT_EQ(call(a, T), SPCF_MORE);
    ASSERT_EQ(call(b, T), SPCF_MORE);
    spcf_clean_col_dat(db_);
    EXPECT_EQ(call(b, 0), -1);
    EXPECT_EQ(sd_get_err(), SPCF_E_NOREAD);
    ASSERT_EQ(call(a, 0), SPCF_MORE);
    int32_t first;
    memcpy(&first, buf_ + 8, 4);
    EXPECT_EQ(first, 2);  // a went on from where it stood

    // b is read again, then a starts over: a is now the most recent.
    ASSERT_EQ(call(b, T), SPCF_MORE);
    ASSERT_EQ(call(a, T + 5), SPCF_MORE);
    spcf_clean_col_dat(db_);
    EXPECT_EQ(call(a, 0), -1);
    EXPECT_EQ(call(b, 0), SPCF_MORE);
    spcf_clean_col_dat(db_);
    spcf_clean_col_dat(db_);  // nothing left: no effect
    spcf_clean_col_dat(nullptr);
}

// Two threads reading the same column keep their own positions, also
// while the other starts over in between.
TEST_F(Spcf, TwoThreadsReadOneColumn)
{
    int l = col("l", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=1000");
    std::vector<Sample> all;
    for (int32_t i = 0; i < 500; i++) {
        ASSERT_EQ(sdts_insert(db_, l, T + (uint64_t)i * 1000, &i, 4), 1);
        all.push_back({T + (uint64_t)i * 1000, bytes_of(i)});
    }
    spcfpos_t pos;
    spcfrate_t rate;
    Bytes buf(36);  // three records a call
    int32_t n;
    ASSERT_EQ(spcf_get_col_dat2(db_, l, SDTS_CUR_MEMDAT, T, 0, &pos, &rate, buf.data(), 36, &n), SPCF_MORE);
    std::thread other([&] {
        Read r = read_all(db_, l, SDTS_CUR_MEMDAT, all[100].ts, 0, 60);
        EXPECT_TRUE(r.got == std::vector<Sample>(all.begin() + 100, all.end()));
    });
    other.join();
    std::vector<Sample> mine;
    int s;
    do {
        s = spcf_get_col_dat2(db_, l, SDTS_CUR_MEMDAT, 0, 0, &pos, &rate, buf.data(), 36, &n);
        ASSERT_GE(s, 0);
        decode(sdts_get_icol(db_, l), rate, buf, n, false, &mine);
    } while (s == SPCF_MORE);
    EXPECT_TRUE(mine == std::vector<Sample>(all.begin() + 3, all.end()));

    std::vector<std::thread> readers;
    for (int k = 0; k < 4; k++)
        readers.emplace_back([&, k] {
            for (int round = 0; round < 20; round++) {
                Read r = read_all(db_, l, SDTS_CUR_MEMDAT | (k % 2 ? SDTS_CUR_DESC : 0), T, 0, 12 * (k + 1));
                EXPECT_EQ(r.got.size(), all.size());
            }
        });
    for (std::thread &t : readers) t.join();
}

// A kept read outlives its column only as a refusal: after the column is
// dropped, and after a new column takes its number, the continuation fails
// instead of walking the new column from the old one's position; a new
// read of the new column starts cleanly.
TEST_F(Spcf, DroppedColumnEndsItsKeptRead)
{
    int a = col("a", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
    for (int32_t i = 0; i < 50; i++) ASSERT_EQ(sdts_insert(db_, a, T + (uint64_t)i, &i, 4), 1);
    ASSERT_EQ(call(a, T), SPCF_MORE);
    ASSERT_EQ(sdts_drop_col(db_, "a"), 0);
    EXPECT_EQ(call(a, 0), -1);

    int b = col("b", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=4");
    ASSERT_EQ(b, a);  // the number is taken again
    for (int32_t i = 0; i < 3; i++) ASSERT_EQ(sdts_insert(db_, b, T + (uint64_t)i, &i, 4), 1);
    EXPECT_EQ(call(b, 0), -1);
    EXPECT_EQ(sd_get_err(), SPCF_E_NOREAD);
    ASSERT_EQ(call(b, T), SPCF_MORE);
    EXPECT_EQ(n_, 2);
}

// Stored data asked of columns that keep none: memory alone when memory
// was asked for too, else nothing.
TEST_F(Spcf, StoredDataOfAMemoryDatabase)
{
    int l = col("l", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
    for (int32_t i = 0; i < 5; i++) ASSERT_EQ(sdts_insert(db_, l, T + (uint64_t)i, &i, 4), 1);
    EXPECT_EQ(read_all(db_, l, SDTS_CUR_MEMDAT | SDTS_CUR_PERSDAT, T, 0, 4096).got.size(), 5u);
    Read none = read_all(db_, l, SDTS_CUR_PERSDAT, T, 0, 4096);
    EXPECT_TRUE(none.got.empty());
    EXPECT_EQ(none.statuses.back(), SPCF_NODATA);
}

// A reopened stored database: everything comes back from the data files in
// small chunks, both ways, and with memory added after the reopen.
TEST(SpcfStored, ReopenedDatabaseReadsFromFiles)
{
    EngineStarted engine;
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = "DB_PATH=" + dir / "db" + ";";
    sdtsdb_t *db = sdts_open_db(path.c_str());
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    int l = sdts_create_col(db, "l", "COL_TYPE=L;DATA_TYPE=int64;SAVE_COUNT=1000;WR_DATA=Y");
    int m = sdts_create_col(db, "m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=4;SAVE_COUNT=1000;WR_DATA=Y");
    ASSERT_GT(l, 0);
    ASSERT_GT(m, 0);
    std::vector<Sample> ls, ms;
    for (int i = 0; i < 80; i++) {
        uint64_t ts = T + (uint64_t)i * 500000000 + 7;
        int64_t v = i * 11;
        ASSERT_EQ(sdts_insert(db, l, ts, &v, 8), 1);
        ls.push_back({ts, bytes_of(v)});
        int32_t w = i;
        uint64_t mts = T + (uint64_t)i * 250000000;
        ASSERT_EQ(sdts_insert(db, m, i == 0 ? mts : 0, &w, 1), 1);
        ms.push_back({mts, bytes_of(w)});
    }
    ASSERT_EQ(sdts_close_db(db), 0) << sd_get_err_msg();
    db = sdts_open_db(path.c_str());
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    for (int flags : {SDTS_CUR_PERSDAT, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT}) {
        EXPECT_TRUE(read_all(db, l, (uint32_t)flags, T, 0, 5 * 16).got == ls);
        EXPECT_TRUE(read_all(db, l, (uint32_t)flags | SDTS_CUR_DESC, T, 0, 5 * 16).got == reversed(ls));
        EXPECT_TRUE(read_all(db, m, (uint32_t)flags, T, 0, 6 * 4).got == ms);
    }
    std::vector<Sample> part(ls.begin() + 20, ls.begin() + 41);
    EXPECT_TRUE(read_all(db, l, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT, ls[20].ts, ls[40].ts, 3 * 16).got == part);
    // Memory after the reopen follows the stored samples.
    int64_t v = 999;
    uint64_t later = T + 100 * kNs;
    ASSERT_EQ(sdts_insert(db, l, later, &v, 8), 1);
    std::vector<Sample> more = ls;
    more.push_back({later, bytes_of(v)});
    EXPECT_TRUE(read_all(db, l, SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT, T, 0, 7 * 16).got == more);
    EXPECT_EQ(sdts_close_db(db), 0);
}

}  // namespace
