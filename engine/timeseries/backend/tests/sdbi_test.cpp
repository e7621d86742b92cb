// Databases on a storage back end: every column kind synchronised,
// reopened and read back both ways through the stored-data reader and
// continued reads; the stored range; refused deletion; a driver failing
// each slot in turn leaving the samples for the next synchronisation; saved
// window results reaching the back end and leaving their column only once
// committed; the back end's read cursor calls; deletion through our sqlite
// driver; back ends that cannot be loaded; reads that end at the ends of
// the timestamps through a driver handing samples out of order.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "eci_ctime.h"
#include "eci_environ.h"
#include "error_test_util.h"
#include "sdbi_int.h"
#include "sdts_cfb.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_db.h"
#include "sdts_get_int.h"
#include "sdts_db_int.h"
#include "sdts_ins.h"
#include "sdts_read_util.h"
#include "sdts_spcf.h"
#include "sdts_stored_db.h"
#include "sdts_sync.h"

namespace {

using namespace stored_db;
using readtest::Bytes;
using readtest::Sample;
using readtest::bytes_of;

struct Back {
    const char *name;
    std::string extra; // the DB_IF part of the open string
};

std::vector<Back> back_ends()
{
    std::vector<Back> v = {{"kvs", "DB_IF=KVS;"}};
#ifdef CORVANTA_SDBI_SQLITE_DIR
    v.push_back({"sqlite", std::string("DB_IF=sqlite;DB_LIB_PATH=") + CORVANTA_SDBI_SQLITE_DIR + ";"});
#endif
    return v;
}

// Four columns, one of each kind, and what was inserted into them.
struct Cols {
    int32_t h, m, lf, lv;
    std::vector<Sample> want[4];
};

class SdbiTest : public stored_db::Test {
protected:
    void make(Cols &c)
    {
        c.h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=1000;WR_DATA=Y");
        c.m = sdts_create_col(db_, "m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=4;SAVE_COUNT=1000;WR_DATA=Y");
        c.lf = sdts_create_col(db_, "lf", "COL_TYPE=L;DATA_TYPE=int64;SAVE_COUNT=1000;WR_DATA=Y");
        c.lv = sdts_create_col(db_, "lv", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=20000;SAVE_COUNT=1000;WR_DATA=Y");
        ASSERT_GT(c.lv, 0) << sd_get_err_msg();
    }
    // n samples into each column from T0 on; the L variable values grow
    // up to one of 17,000 bytes, beyond a read buffer's 16 KiB.
    void fill(Cols &c, int n, int from = 0)
    {
        for (int i = from; i < from + n; i++) {
            double d = i * 1.5;
            ASSERT_EQ(sdts_insert(db_, c.h, i == 0 ? T0 * kNs : 0, &d, 1), 1) << sd_get_err_msg();
            c.want[0].push_back({T0 * kNs + (uint64_t)i * 100000000, bytes_of(d)});
            int32_t m = -i;
            ASSERT_EQ(sdts_insert(db_, c.m, i == 0 ? T0 * kNs : 0, &m, 1), 1) << sd_get_err_msg();
            c.want[1].push_back({T0 * kNs + (uint64_t)i * 250000000, bytes_of(m)});
            int64_t l = (int64_t)i << 40;
            uint64_t ts = T0 * kNs + (uint64_t)i * 7000000 + 3;
            ASSERT_EQ(sdts_insert(db_, c.lf, ts, &l, 8), 1) << sd_get_err_msg();
            c.want[2].push_back({ts, bytes_of(l)});
            std::string s(i == 3 ? 17000 : (size_t)(i % 7 + 1), (char)('a' + i % 26));
            ASSERT_EQ(sdts_insert(db_, c.lv, ts + 1, s.data(), (int32_t)s.size()), 1) << sd_get_err_msg();
            c.want[3].push_back({ts + 1, Bytes(s.begin(), s.end())});
        }
    }
    std::vector<Sample> stored(int32_t cid, bool desc)
    {
        sdtscol_t *c = sdts_get_icol(db_, cid);
        sdtscfb_t *r = nullptr;
        EXPECT_EQ(sdts_cfb_open(db_, &c, 1, 1, 0, desc, nullptr, nullptr, &r), 0) << sd_get_err_msg();
        std::vector<int> st;
        auto out = readtest::read_blocks(db_, c, SDTS_CUR_PERSDAT | (desc ? SDTS_CUR_DESC : 0), 1, 0, 16, &st, r, 20000);
        sdts_cfb_close(r);
        return out;
    }
};

std::vector<Sample> rev(std::vector<Sample> v) { return std::vector<Sample>(v.rbegin(), v.rend()); }

TEST_F(SdbiTest, EveryKindSynchronisedReopenedAndReadBack)
{
    for (const Back &b : back_ends()) {
        SCOPED_TRACE(b.name);
        ASSERT_NE(open(b.extra, b.name), nullptr) << sd_get_err_msg();
        int32_t type = 0;
        ASSERT_EQ(sdts_get_dbi_type(db_, &type), 0);
        EXPECT_EQ(type, sdbi_kind(db_->be) + 1);
        Cols c;
        make(c);
        fill(c, 30);
        ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
        // Nothing new: the back end is not called (a closed back end
        // would fail any call).
        void *h = db_->be->handle;
        db_->be->handle = nullptr;
        EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
        db_->be->handle = h;
        ASSERT_EQ(close(), 0) << sd_get_err_msg();

        ASSERT_NE(open("", b.name), nullptr) << sd_get_err_msg();
        ASSERT_NE(db_->be, nullptr);
        int32_t ids[4] = {c.h, c.m, c.lf, c.lv};
        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(stored(ids[k], false), c.want[k]);
            EXPECT_EQ(stored(ids[k], true), rev(c.want[k]));
        }
        // The stored range, rounded out to whole minutes.
        uint64_t st = 0, et = 0;
        ASSERT_EQ(sdbi_get_st_et(db_->be, &st, &et), 1) << sd_get_err_msg();
        EXPECT_EQ(st, T0 * kNs);
        EXPECT_EQ(et, T0 * kNs + 60 * kNs - 1);

        // Continued reads of the stored L fixed samples, both ways.
        for (uint32_t flags : {0u, (uint32_t)SDTS_CUR_DESC}) {
            std::vector<Sample> got;
            spcfpos_t pos{};
            spcfrate_t rate{};
            Bytes buf(4096);
            int32_t n = 0;
            int s = spcf_get_col_dat2(db_, c.lf, flags | SDTS_CUR_PERSDAT, 1, T0 * kNs + 60 * kNs, &pos, &rate,
                                      buf.data(), (int32_t)buf.size(), &n);
            for (int guard = 0; guard < 100; guard++) {
                ASSERT_GE(s, 0) << sd_get_err_msg();
                for (int32_t j = 0; j < n; j++) {
                    Sample x;
                    memcpy(&x.ts, &buf[(size_t)j * 16], 8);
                    x.val.assign(buf.begin() + j * 16 + 8, buf.begin() + j * 16 + 16);
                    got.push_back(x);
                }
                if (s != SPCF_MORE) break;
                s = spcf_get_col_dat2(db_, c.lf, flags | SDTS_CUR_PERSDAT, 0, 0, &pos, &rate, buf.data(),
                                      (int32_t)buf.size(), &n);
            }
            EXPECT_EQ(got, flags == 0 ? c.want[2] : rev(c.want[2]));
        }
        ASSERT_EQ(close(), 0);
    }
}

// The samples a read cursor of the back end hands out, as "index:mark"
// texts (the sample's index from its time at 10 Hz, its first mark), or
// "bad" for a sample that is not one of the column's.
std::string cursor_walk(sdbi_t *be, int64_t cid, uint64_t from, uint64_t to, int desc)
{
    void *cur = sdbi_opencur(be, cid, from, to, desc);
    if (cur == nullptr) return "fail";
    std::string out;
    int r;
    while ((r = sdbi_fetchcur(be, cur)) == 1) {
        sdbismp_t smp;
        if (sdbi_getdacur(be, cur, &smp) != 0) return "fail";
        const uint64_t i = (smp.ts - T0 * kNs) / 100000000;
        double v;
        if (smp.len != 9 || smp.key != (uint64_t)cid) return out + "bad";
        memcpy(&v, (const uint8_t *)smp.data + 1, 8);
        if (v != (double)(cid * 100 + (int64_t)i)) return out + "bad";
        out += std::to_string(i) + ":" + std::to_string(((const uint8_t *)smp.data)[0]) + " ";
    }
    if (r < 0) out += "fail";
    if (sdbi_closecur(be, cur) != 0) out += "fail";
    return out;
}

TEST_F(SdbiTest, CursorCallsHandOutOneColumnInEitherDirection)
{
    // Six columns with samples at the same times: in the kvs key order
    // every other column's sample lies between two of a column's.
    const uint64_t t = T0 * kNs;
    auto at = [&](int i) { return t + (uint64_t)i * 100000000; };
    struct Case {
        const char *name;
        uint64_t from, to;
        int desc;
        const char *want;
    } cases[] = {
        {"all", 0, 0, 0, "0:1 1:0 2:0 3:0 4:0 5:0 6:0 7:0 8:0 9:0 "},
        {"all, newest first", 0, 0, 1, "9:0 8:0 7:0 6:0 5:0 4:0 3:0 2:0 1:0 0:1 "},
        {"from on", at(6), 0, 0, "6:0 7:0 8:0 9:0 "},
        {"from on, newest first", at(6), 0, 1, "9:0 8:0 7:0 6:0 "},
        {"up to", 0, at(2), 0, "0:1 1:0 2:0 "},
        {"up to, newest first", 0, at(2), 1, "2:0 1:0 0:1 "},
        {"between", at(3), at(5), 0, "3:0 4:0 5:0 "},
        {"between, newest first", at(3), at(5), 1, "5:0 4:0 3:0 "},
        {"between times of no sample", at(3) + 1, at(5) - 1, 0, "4:0 "},
        {"after the last", at(10), 0, 0, ""},
    };
    for (const Back &b : back_ends()) {
        SCOPED_TRACE(b.name);
        ASSERT_NE(open(b.extra, b.name), nullptr) << sd_get_err_msg();
        std::vector<int32_t> ids;
        for (int k = 0; k < 6; k++) {
            int32_t id = sdts_create_col(db_, ("c" + std::to_string(k)).c_str(),
                                         "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
            ASSERT_GT(id, 0) << sd_get_err_msg();
            double v[10];
            for (int i = 0; i < 10; i++) v[i] = (double)(id * 100 + i);
            ASSERT_EQ(sdts_insert(db_, id, t, v, 10), 10) << sd_get_err_msg();
            ids.push_back(id);
        }
        ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
        for (int32_t id : {ids[0], ids[2], ids[5]}) {
            for (const Case &k : cases) {
                SCOPED_TRACE(std::to_string(id) + " " + k.name);
                EXPECT_EQ(cursor_walk(db_->be, id, k.from, k.to, k.desc), k.want) << sd_get_err_msg();
            }
        }
        // A column with no samples stored.
        EXPECT_EQ(cursor_walk(db_->be, 99, 0, 0, 0), "");

        // The calls refuse what is missing with 83001, a closed back end too.
        sdbismp_t smp;
        void *cur = sdbi_opencur(db_->be, ids[0], 0, 0, 0);
        ASSERT_NE(cur, nullptr) << sd_get_err_msg();
        EXPECT_EQ(sdbi_fetchcur(db_->be, nullptr), -1);
        EXPECT_EQ(eci_error_code(), SDBI_E_STATE);
        EXPECT_EQ(sdbi_getdacur(db_->be, cur, nullptr), -1);
        EXPECT_EQ(eci_error_code(), SDBI_E_STATE);
        EXPECT_EQ(sdbi_opencur(nullptr, ids[0], 0, 0, 0), nullptr);
        EXPECT_EQ(eci_error_code(), SDBI_E_STATE);
        void *h = db_->be->handle;
        db_->be->handle = nullptr;
        EXPECT_EQ(sdbi_opencur(db_->be, ids[0], 0, 0, 0), nullptr);
        EXPECT_EQ(sdbi_fetchcur(db_->be, cur), -1);
        EXPECT_EQ(sdbi_getdacur(db_->be, cur, &smp), -1);
        EXPECT_EQ(sdbi_closecur(db_->be, cur), -1);
        EXPECT_EQ(eci_error_code(), SDBI_E_STATE);
        db_->be->handle = h;
        EXPECT_EQ(sdbi_closecur(db_->be, cur), 0) << sd_get_err_msg();
        eci_error_clear_all();
        ASSERT_EQ(close(), 0) << sd_get_err_msg();
    }
}

TEST_F(SdbiTest, KvsRefusesDeletionAndReportsAnEmptyRange)
{
    ASSERT_NE(open("DB_IF=kvs;KVS_AUTO_DEL_MAX_SIZE=4;KVS_AUTO_DEL_UNIT_PER=50;"), nullptr) << sd_get_err_msg();
    EXPECT_EQ(db_->be->opt[0], 4);
    uint64_t st = 5, et = 5;
    EXPECT_EQ(sdbi_get_st_et(db_->be, &st, &et), 0) << sd_get_err_msg();
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(sdbi_delete(db_->be, 1000, 0), -1);
    EXPECT_EQ(eci_error_code(), SDBI_E_NOSLOT);
    eci_error_clear_all();
    EXPECT_EQ(sdbi_check_srad(db_->be, 1, 0, 0), -1);
    EXPECT_EQ(eci_error_code(), SDBI_E_NOSLOT);
    eci_error_clear_all();
    EXPECT_EQ(sdts_delete_db(db_, 1), -1);
    EXPECT_EQ(sd_get_err(), SDBI_E_NOSLOT);
}

TEST_F(SdbiTest, BackEndsThatCannotBeLoaded)
{
    struct Case {
        const char *extra;
        int err;
    } cases[] = {
        {"DB_IF=oracle;", SDBI_E_NAME},
        {"DB_IF=sqlite;DB_LIB_PATH=no-such-dir;", SDBI_E_LIB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        EXPECT_EQ(open(c.extra, "x"), nullptr);
        EXPECT_EQ(sd_get_err(), c.err);
    }
    // A library path leaving ECI_DL_LIB_DIR is refused before loading.
    const char *keep = eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str;
    std::string lib_dir = dir_ / "";
    eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str = lib_dir.c_str();
    for (const char *lib : {"DB_IF=sqlite;DB_LIB_PATH=/usr/lib;", "DB_IF=sqlite;DB_LIB_PATH=../x;"}) {
        EXPECT_EQ(open(lib, "y"), nullptr);
        EXPECT_EQ(sd_get_err(), SDBI_E_LIB);
    }
    eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str = keep;
}

// A driver whose slot k fails; the others are those of kvs.
int g_fail_slot = -1;
sdbidrv_t g_failing;

int f_begin(void *h, char *e) { return g_fail_slot == 5 ? (strcpy(e, "begin refused"), -1) : sdbi_get_drv_kvs()->begin(h, e); }
int f_commit(void *h, char *e) { return g_fail_slot == 6 ? (strcpy(e, "commit refused"), -1) : sdbi_get_drv_kvs()->commit(h, e); }
int f_insert(void *h, const sdbibatch_t *b, char *e)
{
    return g_fail_slot == 8 ? (strcpy(e, "insert refused"), -1) : sdbi_get_drv_kvs()->insert(h, b, e);
}

TEST_F(SdbiTest, FailedBatchesLeaveTheSamplesForTheNextSync)
{
    ASSERT_NE(open("DB_IF=kvs;"), nullptr) << sd_get_err_msg();
    Cols c;
    make(c);
    fill(c, 10);
    const sdbidrv_t *keep = db_->be->drv;
    g_failing = *keep;
    g_failing.begin = f_begin;
    g_failing.commit = f_commit;
    g_failing.insert = f_insert;
    db_->be->drv = &g_failing;
    struct Case {
        int slot;
        int err;
        const char *msg;
    } cases[] = {{5, SDBI_E_BEGIN, "begin refused"}, {8, SDBI_E_INSERT, "insert refused"},
                 {6, SDBI_E_COMMIT, "commit refused"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.slot);
        g_fail_slot = k.slot;
        EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), -1);
        EXPECT_EQ(sd_get_err(), k.err);
        EXPECT_NE(strstr(sd_get_err_msg(), k.msg), nullptr) << sd_get_err_msg();
        EXPECT_EQ(sdts_get_icol(db_, c.h)->be_synced, 0u);
    }
    g_fail_slot = -1;
    fill(c, 5, 10);
    ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    db_->be->drv = keep;
    EXPECT_EQ(stored(c.h, false), c.want[0]);
    EXPECT_EQ(stored(c.lv, false), c.want[3]);
}

// Saved window results kept by the test driver: those of the open
// transaction and those committed, each as "time:value".
struct SavedResults {
    std::vector<std::string> tx, committed;
} g_saved;

int r_begin(void *h, char *e)
{
    g_saved.tx.clear();
    return f_begin(h, e);
}
int r_commit(void *h, char *e)
{
    if (f_commit(h, e) != 0) return -1;
    g_saved.committed.insert(g_saved.committed.end(), g_saved.tx.begin(), g_saved.tx.end());
    g_saved.tx.clear();
    return 0;
}
int r_rollback(void *h, char *e)
{
    g_saved.tx.clear();
    return sdbi_get_drv_kvs()->rollback(h, e);
}
int r_check(void *, uint32_t, uint32_t, uint32_t, char *) { return 0; }
int r_insert(void *, const sdbisrad_t *r, char *e)
{
    // Refused at the second entry of a batch.
    if (g_fail_slot == 15 && g_saved.tx.size() == 1) return (strcpy(e, "result refused"), -1);
    g_saved.tx.push_back(std::to_string(r->ts) + ":" + std::string((const char *)r->val, (size_t)r->len));
    return 0;
}

TEST_F(SdbiTest, SavedResultsLeaveTheirColumnOnlyOnceCommitted)
{
    ASSERT_NE(open("DB_IF=kvs;SAVE_RESULT_COUNT=4;"), nullptr) << sd_get_err_msg();
    int32_t h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
    ASSERT_GT(h, 0) << sd_get_err_msg();
    const sdbidrv_t *keep = db_->be->drv;
    g_failing = *keep;
    g_failing.begin = r_begin;
    g_failing.commit = r_commit;
    g_failing.rollback = r_rollback;
    g_failing.check_srad = r_check;
    g_failing.insert_srad = r_insert;
    db_->be->drv = &g_failing;
    g_saved = {};
    ASSERT_EQ(sdts_check_db_srad(db_, 1, 0, 0), 0) << sd_get_err_msg();
    sdtscol_t *rc = sdts_get_icol(db_, db_->result_col);
    ASSERT_NE(rc, nullptr);
    auto save = [&](uint64_t ts, const std::string &v) {
        ASSERT_EQ(sdts_insert(db_, db_->result_col, ts, v.data(), (int32_t)v.size()), 1) << sd_get_err_msg();
    };
    save(T0 * kNs + 1, "one");
    save(T0 * kNs + 2, "two");
    save(T0 * kNs + 3, "three");
    double d[3] = {1, 2, 3};
    ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, d, 3), 3) << sd_get_err_msg();

    for (int slot : {5, 15, 6}) {
        SCOPED_TRACE(slot);
        g_fail_slot = slot;
        EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), -1);
        EXPECT_TRUE(g_saved.committed.empty());
        // Every entry is still in its slot for the next synchronisation.
        EXPECT_EQ(sdts_get_dsz_abs_pos(rc, 1, 3), 3 + 3 + 5 + 30);
        EXPECT_EQ(rc->be_synced, 0u);
    }
    g_fail_slot = -1;
    ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    auto at = [&](int k, const char *v) { return std::to_string(T0 * kNs + (uint64_t)k) + ":" + v; };
    EXPECT_EQ(g_saved.committed, (std::vector<std::string>{at(1, "one"), at(2, "two"), at(3, "three")}));
    // Committed entries leave the column; nothing is sent twice.
    EXPECT_EQ(sdts_get_dsz_abs_pos(rc, 1, 3), 30);
    EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    EXPECT_EQ(g_saved.committed.size(), 3u);

    // More unsent entries than the column holds: the newest four go.
    g_saved.committed.clear();
    for (int k = 4; k <= 9; k++) save(T0 * kNs + (uint64_t)k, std::string(1, (char)('a' + k)));
    ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    EXPECT_EQ(g_saved.committed, (std::vector<std::string>{at(6, "g"), at(7, "h"), at(8, "i"), at(9, "j")}));
    db_->be->drv = keep;
    EXPECT_EQ(stored(h, false).size(), 3u);
}

// Deletion slots of our sqlite driver counted, and failing on demand.
const sdbidrv_t *g_sqlite = nullptr;
std::vector<int64_t> g_srad_deleted;
bool g_fail_delete = false;
int d_delete(void *h, int64_t ns, int utc, char *e)
{
    return g_fail_delete ? (strcpy(e, "delete refused"), -1) : g_sqlite->del(h, ns, utc, e);
}
int d_delete_srad(void *h, int64_t ns, char *e)
{
    g_srad_deleted.push_back(ns);
    return g_sqlite->delete_srad(h, ns, e);
}

TEST_F(SdbiTest, DeletionThroughOurSqliteDriver)
{
#ifndef CORVANTA_SDBI_SQLITE_DIR
    GTEST_SKIP() << "our sqlite driver is not built";
#else
    const std::string lib = std::string("DB_IF=sqlite;DB_LIB_PATH=") + CORVANTA_SDBI_SQLITE_DIR + ";";
    struct Case {
        const char *name;
        const char *extra;
        size_t srad_deletes; // saved results deleted with the samples
    } cases[] = {{"samples only", "", 0}, {"saved results too", "RDB_DEL_AGGR_RESULT=Y;", 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(open(lib + k.extra, k.name), nullptr) << sd_get_err_msg();
        int32_t h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
        ASSERT_GT(h, 0) << sd_get_err_msg();
        std::vector<Sample> want;
        for (int i = 0; i < 30; i++) {
            double d = i;
            ASSERT_EQ(sdts_insert(db_, h, i == 0 ? T0 * kNs : 0, &d, 1), 1) << sd_get_err_msg();
            want.push_back({T0 * kNs + (uint64_t)i * 100000000, bytes_of(d)});
        }
        ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
        g_sqlite = db_->be->drv;
        g_failing = *g_sqlite;
        g_failing.del = d_delete;
        g_failing.delete_srad = d_delete_srad;
        db_->be->drv = &g_failing;
        g_srad_deleted.clear();

        EXPECT_EQ(sdbi_delete(db_->be, 0, 0), -1);
        EXPECT_EQ(eci_error_code(), SDBI_E_STATE);
        eci_error_clear_all();
        g_fail_delete = true;
        EXPECT_EQ(sdbi_delete(db_->be, (int64_t)T0 + 2, 0), -1);
        EXPECT_EQ(eci_error_code(), SDBI_E_DELETE);
        EXPECT_NE(strstr(eci_error_msg(), "delete refused"), nullptr) << eci_error_msg();
        g_fail_delete = false;
        eci_error_clear_all();
        EXPECT_EQ(stored(h, false), want);

        // Samples before the time go; those at it and after stay.
        ASSERT_EQ(sdbi_delete(db_->be, (int64_t)T0 + 2, 0), 0) << sd_get_err_msg();
        EXPECT_EQ(stored(h, false), std::vector<Sample>(want.begin() + 20, want.end()));
        ASSERT_EQ(g_srad_deleted.size(), k.srad_deletes);
        if (k.srad_deletes > 0) {
            EXPECT_EQ(g_srad_deleted[0], (int64_t)(T0 + 2) * (int64_t)kNs);
        }

        // The database's deletion of old data: a keep time reaching back
        // before the samples deletes none, one of a minute all of them.
        const int32_t keep_all = (int32_t)((eci_time_epoch() / 1000000 - (int64_t)T0) / 60 + 10);
        ASSERT_EQ(sdts_delete_db(db_, keep_all), 0) << sd_get_err_msg();
        EXPECT_EQ(stored(h, false).size(), 10u);
        ASSERT_EQ(sdts_delete_db(db_, 1), 0) << sd_get_err_msg();
        EXPECT_TRUE(stored(h, false).empty());
        uint64_t st = 1, et = 1;
        EXPECT_EQ(sdbi_get_st_et(db_->be, &st, &et), 0) << sd_get_err_msg();
        db_->be->drv = g_sqlite;
        ASSERT_EQ(close(), 0) << sd_get_err_msg();
    }
#endif
}

TEST_F(SdbiTest, OverwrittenSamplesFailTheSynchronisation)
{
    ASSERT_NE(open("DB_IF=kvs;"), nullptr) << sd_get_err_msg();
    int32_t h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4;WR_DATA=Y");
    ASSERT_GT(h, 0);
    double v[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, v, 6), 6);
    EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDBI_E_OVERWRITE);
    EXPECT_STREQ(sd_get_err_msg(), "Error:[USR-182230] [SDTS DBI] sdts_sync:Overwrite column data: h(1).Please review SAVE_COUNT.");
}

// A driver describing samples of a length the column cannot have.
int bad_getdacur(void *cur, sdbismp_t *out, char *e)
{
    int r = sdbi_get_drv_kvs()->getdacur(cur, out, e);
    out->len += 1;
    return r;
}

TEST_F(SdbiTest, StoredLengthsOtherThanTheKindsAreRefused)
{
    ASSERT_NE(open("DB_IF=kvs;"), nullptr) << sd_get_err_msg();
    Cols c;
    make(c);
    fill(c, 3);
    ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    const sdbidrv_t *keep = db_->be->drv;
    g_failing = *keep;
    g_failing.getdacur = bad_getdacur;
    db_->be->drv = &g_failing;
    sdtscol_t *col = sdts_get_icol(db_, c.h);
    sdbirbuf_t *rb = sdbi_alloc_rbuf(db_->be, col);
    int32_t n = 0;
    uint8_t buf[256];
    EXPECT_EQ(sdbi_get_dat(db_->be, col, 0, 1, 0, nullptr, nullptr, buf, nullptr, 4, &n, rb), -1);
    EXPECT_EQ(eci_error_code(), SDBI_E_DESCRIBE);
    sdbi_free_rbuf(rb);
    db_->be->drv = keep;
}

// A stand-in driver handing out a fixed list of low-rate variable-size
// samples in the order given, whatever the range or direction asked: as a
// driver library that breaks its ordering might.
struct Listed {
    uint64_t ts;
    size_t len;
};
const std::vector<Listed> *g_listed;

struct ListedCur {
    size_t next = 0;
    std::string val;
};

void *listed_open(void *, int64_t, uint64_t, uint64_t, int, char *) { return new ListedCur; }
int listed_close(void *c, char *)
{
    delete (ListedCur *)c;
    return 0;
}
int listed_fetch(void *c, char *) { return ((ListedCur *)c)->next++ < g_listed->size() ? 1 : 0; }
int listed_get(void *c, sdbismp_t *out, char *)
{
    ListedCur *cur = (ListedCur *)c;
    const Listed &l = (*g_listed)[cur->next - 1];
    cur->val.assign(l.len, 'v');
    out->ts = l.ts;
    out->key = 1;
    out->len = (int32_t)l.len;
    out->data = cur->val.data();
    return 0;
}

struct ReadEnd {
    const char *what;
    bool desc;
    std::vector<Listed> samples; // in the order the driver hands them out
    std::vector<uint64_t> want;  // the timestamps read, one at a time
};

// A read takes each sample once and ends with 5, also when the range's step
// would reach 0 ("no bound") or wrap round after a sample at an end of the
// timestamps while the buffer has filled up: then the next fill read the
// whole range again and the read never ended.
TEST(SdbiRead, EndsAtTheEndsOfTheTimestamps)
{
    const ReadEnd cases[] = {
        {"ascending, in order", false, {{1, 2}, {5, 17000}}, {1, 5}},
        {"descending, in order", true, {{5, 17000}, {1, 2}}, {5, 1}},
        {"descending past timestamp 1", true, {{1, 2}, {5, 17000}}, {1}},
        {"descending, timestamp 1 twice", true, {{1, 2}, {1, 17000}}, {1}},
        {"ascending past the last timestamp", false, {{UINT64_MAX, 2}, {5, 17000}}, {UINT64_MAX}},
    };
    static const sdbidesc_t desc = {2, "listed", nullptr, "x"};
    sdbidrv_t drv{};
    drv.opencur = listed_open;
    drv.closecur = listed_close;
    drv.fetchcur = listed_fetch;
    drv.getdacur = listed_get;
    sdbi_t be{};
    be.desc = &desc;
    be.drv = &drv;
    be.handle = &be;
    sdtscol_t col{};
    col.kind = SDTS_CT_LV;
    col.lv_max = 40000;
    col.cid = 1;
    std::vector<uint8_t> buf(65536 + 10);
    for (const ReadEnd &c : cases) {
        SCOPED_TRACE(c.what);
        g_listed = &c.samples;
        sdbirbuf_t *rb = sdbi_alloc_rbuf(&be, &col);
        ASSERT_NE(rb, nullptr);
        std::vector<uint64_t> got;
        int s = 1;
        for (uint64_t from = 1; s == 1 && got.size() < 20; from = 0) {
            int32_t n = 0;
            s = sdbi_get_dat(&be, &col, c.desc ? SDTS_CUR_DESC : 0, from, 0, nullptr, nullptr, buf.data(), nullptr,
                             1, &n, rb);
            if (n == 1) {
                uint64_t ts;
                memcpy(&ts, buf.data(), 8);
                got.push_back(ts);
            }
        }
        EXPECT_EQ(s, 5);
        EXPECT_EQ(got, c.want);
        sdbi_free_rbuf(rb);
    }
}

} // namespace
