// Synchronisation of a stored database into its data files: what is
// written reads back, plain and compressed, and a write that fails (the
// directory tree cannot be made) leaves the intervals for the next call.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drv_test_util.h"
#include "error_test_util.h"
#include "scratch_dir.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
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

// What a caller learns of how far a column is written: the oldest interval
// still waiting, moving on as the synchronisation writes; nothing waiting
// once all is written; a column never written says so; an unknown one fails.
TEST_F(SyncFiles, UnwrittenTellsHowFarAColumnIsWritten)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    int l = sdts_create_col(db_, "l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y");
    int memory = sdts_create_col(db_, "m", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=N");
    ASSERT_GT(l, 0);
    ASSERT_GT(memory, 0);
    sdtsdbinfo_t *info = sdts_get_db_info(db_);
    ASSERT_NE(info, nullptr);
    const uint64_t period = (uint64_t)info->sync_period[2];
    sdts_free_db_info(info);
    ASSERT_GT(period, 0u);

    uint64_t since = 7;
    EXPECT_EQ(sdts_get_col_unwritten(db_, l, &since), 0);
    EXPECT_EQ(since, 7u);
    double v = 1;
    const uint64_t later = T0 + 10 * period;
    for (uint64_t ts : {T0 * kNs + 1, T0 * kNs + kNs / 2, later * kNs + 1}) ASSERT_EQ(sdts_insert(db_, l, ts, &v, 8), 1);
    ASSERT_EQ(sdts_insert(db_, memory, T0 * kNs, &v, 8), 1);
    EXPECT_EQ(sdts_get_col_unwritten(db_, l, &since), 1);
    EXPECT_EQ(since, T0 * kNs);
    EXPECT_EQ(sdts_get_col_unwritten(db_, memory, &since), 2);

    // The first interval is written; the one just begun is not quiet yet.
    now = (int64_t)later;
    ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
    EXPECT_EQ(sdts_get_col_unwritten(db_, l, &since), 1);
    EXPECT_EQ(since, later * kNs);
    ASSERT_EQ(sdts_sync_db(db_, SDTS_SYNC_SHUTDOWN, nullptr), 0) << sd_get_err_msg();
    EXPECT_EQ(sdts_get_col_unwritten(db_, l, &since), 0);

    EXPECT_EQ(sdts_get_col_unwritten(db_, 999, &since), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_COLNUM);
    EXPECT_EQ(sdts_get_col_unwritten(nullptr, l, &since), -1);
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

// A deletion pass leaves its progress to be saved by the next
// synchronisation, in a transaction that clears the thread's error record,
// and a close ends by closing workspaces, which clears it too: a failed
// synchronisation after a deletion pass, and a close whose last
// synchronisation failed, still report their own error with its text.
TEST_F(SyncFiles, FailureAfterADeletionPassKeepsItsError)
{
    struct Case {
        const char *what;
        const char *par;   // of column "a"
        bool blocked;      // a file where the year directory goes
        bool by_close;     // the failing synchronisation is the close's
        int code;
        const char *text;  // in the message
    } const cases[] = {
        {"overwritten", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=10;WR_DATA=Y", false, false,
         SDTS_E_SYNC_OVERWRITE, "Overwrite column data: a("},
        {"blocked", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y", true, false,
         ECI_IO_E_MKDIR, "-000115]"},
        {"blocked-at-the-close", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y", true, true,
         ECI_IO_E_MKDIR, "-000115]"},
    };
    const int32_t keep[3] = {1, 1, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(open("", c.what), nullptr) << sd_get_err_msg();
        int a = sdts_create_col(db_, "a", c.par);
        ASSERT_GT(a, 0) << sd_get_err_msg();
        std::vector<double> v = seq(0, 40);
        if (c.code == SDTS_E_SYNC_OVERWRITE) {
            // The insert's own refusal to overwrite unwritten samples would keep the
            // synchronisation from ever meeting the overwrite it reports: lifted after the
            // first sample, which starts the clock (the rest go on from it: time 0).
            ASSERT_EQ(sdts_insert(db_, a, T0 * kNs, v.data(), 1), 1) << sd_get_err_msg();
            ((sdtsslots_t *)sdts_get_icol(db_, a)->sync_slots)->safe_until = UINT64_MAX;
            ASSERT_EQ(sdts_insert(db_, a, 0, v.data() + 1, 39), 39) << sd_get_err_msg();
        } else {
            ASSERT_EQ(sdts_insert(db_, a, T0 * kNs, v.data(), 40), 40);
        }
        if (c.blocked) {
            ASSERT_TRUE(dir_.put(std::string(c.what) + "/2023", "x"));
        }
        ASSERT_EQ(sdts_delete_group(db_, keep), 0) << sd_get_err_msg();
        if (c.by_close) {
            EXPECT_EQ(close(), -1);
        } else {
            EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), -1);
        }
        EXPECT_EQ(sd_get_err(), c.code);
        EXPECT_EQ(sd_get_cause_err(), c.code);
        EXPECT_NE(std::string(sd_get_cause_err_msg()).find(c.text), std::string::npos) << sd_get_cause_err_msg();
        if (c.blocked) {
            ASSERT_EQ(unlink((dir_ / (std::string(c.what) + "/2023")).c_str()), 0);
        }
        if (db_ != nullptr) {
            ASSERT_EQ(close(), 0) << sd_get_err_msg();
        }
    }
}

// A call that writes three intervals and whose flush of one data file
// fails: the files written before it stay as they were and read back, no
// half-written file is left under any name, the call fails, and the next
// call writes what was left once, without writing the others again. The
// same where the file system journals names with the files (the file is
// then flushed after its rename, which a failure must undo), and where
// the write-back before that rename fails.
int g_fail_flush; // the data-file flush that fails, from 1; 0 none
int g_fail_wback; // the data-file write-back that fails, from 1; 0 none
bool g_journal;   // what the driver says of the file system
std::set<int64_t> g_data_fds;
int journalled(int64_t) { return g_journal ? 1 : 0; }

int64_t data_openat(int64_t dir, const char *name, int flags, int mode)
{
    int64_t fd = eci_g_iodrv_fio.openat(dir, name, flags, mode);
    if (fd >= 0 && strstr(name, ".wdt") != nullptr) g_data_fds.insert(fd);
    else if (fd >= 0) g_data_fds.erase(fd);
    return fd;
}
int failing_flush(int64_t fd)
{
    if (g_data_fds.count(fd) != 0 && --g_fail_flush == 0) {
        errno = EIO;
        return -1;
    }
    return eci_g_iodrv_fio.sync(fd);
}
int failing_writeback(int64_t fd)
{
    if (g_data_fds.count(fd) != 0 && --g_fail_wback == 0) {
        errno = EIO;
        return -1;
    }
    return eci_g_iodrv_fio.writeback(fd);
}

TEST_F(SyncFiles, FlushFailingHalfWayLeavesEarlierFilesAndWritesTheRestOnce)
{
    struct Case {
        const char *name;
        bool journal, wback; // a journalling file system; the write-back fails, not the flush
    } cases[] = {{"flush", false, false}, {"flush, journalled", true, false}, {"write-back, journalled", true, true}};
    int n = 0;
    for (const Case &c : cases) {
        for (int failing = 1; failing <= 3; failing++) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(failing));
            ASSERT_NE(open("", "db" + std::to_string(++n)), nullptr) << sd_get_err_msg();
            int h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y");
            ASSERT_GT(h, 0);
            std::vector<double> v = seq(0, 60); // three whole intervals of 2 s
            ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, v.data(), 60), 60);
            g_fail_flush = c.wback ? 0 : failing;
            g_fail_wback = c.wback ? failing : 0;
            g_journal = c.journal;
            g_data_fds.clear();
            {
                BrokenDriver broken([](eciiodrv_t &d) {
                    d.openat = data_openat;
                    d.sync = failing_flush;
                    d.writeback = failing_writeback;
                    d.journalled = journalled;
                });
                EXPECT_EQ(sdts_sync_db(db_, 0, nullptr), -1);
            }
            for (int i = 0; i < 3; i++) {
                const uint64_t t = T0 + 2 * (uint64_t)i;
                if (i < failing - 1) EXPECT_EQ(stored(t, h), seq(20 * i, 20 * i + 20)) << i;
                else EXPECT_FALSE(dir_.exists(file(t).substr(dir_.path().size() + 1))) << i;
                EXPECT_FALSE(dir_.exists(file(t).substr(dir_.path().size() + 1) + ".wdt")) << i;
            }
            ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
            for (int i = 0; i < 3; i++) EXPECT_EQ(stored(T0 + 2 * (uint64_t)i, h), seq(20 * i, 20 * i + 20)) << i;
            EXPECT_EQ(sdts_sycol_lost(sdts_get_icol(db_, h)), 0u);
            ASSERT_EQ(close(), 0) << sd_get_err_msg();
        }
    }
}

// The data-file tree names its years from 1970. A database naming its
// files in local time west of UTC (here 5 h) would put the first five
// hours of 1970 into 1969, which no listing walks: a tracked column's
// insert stamped there is refused, stores nothing, and everything from
// the first storable interval on is written and read back. A database
// naming in UTC takes the same times.
TEST_F(SyncFiles, InsertsBeforeTheFirstStorableIntervalAreRefused)
{
    const char *keep = getenv("TZ");
    std::string saved = keep != nullptr ? keep : "";
    setenv("TZ", "EST5", 1);
    tzset();
    const uint64_t first = 5 * 3600 * kNs;
    struct Kind {
        const char *name, *par;
    } const kinds[] = {
        {"h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y"},
        {"m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100;WR_DATA=Y"},
        {"l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y"},
    };
    for (const char *extra : {"SYNC_DIR_UTC=N;", ""}) {
        SCOPED_TRACE(extra);
        const bool local = *extra != '\0';
        const std::string name = local ? "local" : "utc";
        ASSERT_NE(open(extra, name), nullptr) << sd_get_err_msg();
        for (const Kind &k : kinds) {
            SCOPED_TRACE(k.name);
            int c = sdts_create_col(db_, k.name, k.par);
            ASSERT_GT(c, 0) << sd_get_err();
            double v = 1;
            for (uint64_t ts : {(uint64_t)kNs, first - 1}) {
                if (local) {
                    EXPECT_EQ(sdts_insert(db_, c, ts, &v, k.name[0] == 'l' ? 8 : 1), -1) << ts;
                    EXPECT_EQ(sd_get_err(), SDTS_E_TSSTORE);
                    EXPECT_EQ(sdts_col_icnt(sdts_get_icol(db_, c)), 0u);
                } else {
                    // Stamped once in the first hours; the rest follows.
                    if (ts == kNs) {
                        EXPECT_EQ(sdts_insert(db_, c, ts, &v, k.name[0] == 'l' ? 8 : 1), 1) << sd_get_err();
                    }
                }
            }
            if (local) {
                EXPECT_EQ(sdts_insert(db_, c, first, &v, k.name[0] == 'l' ? 8 : 1), 1) << sd_get_err();
            }
        }
        ASSERT_EQ(close(), 0) << sd_get_err_msg();
        ASSERT_NE(open("", name), nullptr) << sd_get_err_msg();
        for (const Kind &k : kinds) {
            SCOPED_TRACE(k.name);
            int32_t c = sdts_get_col(db_, k.name);
            sdtscur_t *cur = sdts_open_cur(db_, &c, 1, 1, 0, 0, SDTS_CUR_PERSDAT);
            ASSERT_NE(cur, nullptr) << sd_get_err();
            std::vector<uint64_t> got;
            while (sdts_fetch_cur(cur) == 1) got.push_back(cur->ts);
            sdts_close_cur(cur);
            EXPECT_EQ(got, std::vector<uint64_t>{local ? first : kNs});
        }
        ASSERT_EQ(close(), 0);
    }
    if (keep != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// A synchronisation call reports only what is on disk: before it returns,
// every directory in which its writes made a name (levels, data files and
// their ".wdt" renames, index files) has been flushed after that name, or,
// on a file system that journals names with the files, a file written
// back and then flushed after that name has committed it.
std::vector<std::string> g_dir_ops;
std::map<int64_t, std::string> g_dirs;

int64_t note_open(const char *path, int flags, int mode, int64_t e1, int64_t e2)
{
    int64_t fd = eci_g_iodrv_fio.open(path, flags, mode, e1, e2);
    if (fd >= 0) g_dirs[fd] = path;
    return fd;
}
int64_t note_openat(int64_t dir, const char *name, int flags, int mode)
{
    int64_t fd = eci_g_iodrv_fio.openat(dir, name, flags, mode);
    if (fd >= 0) g_dirs[fd] = g_dirs[dir] + "/" + name;
    if (fd >= 0 && (flags & ECI_IO_O_CREATE) != 0) g_dir_ops.push_back("name " + g_dirs[dir]);
    return fd;
}
int note_mkdir(const char *path, int mode)
{
    std::string p = path;
    g_dir_ops.push_back("name " + p.substr(0, p.rfind('/')));
    return eci_g_iodrv_fio.mkdir(path, mode);
}
int note_mkdirat(int64_t dir, const char *name, int mode)
{
    g_dir_ops.push_back("name " + g_dirs[dir]);
    return eci_g_iodrv_fio.mkdirat(dir, name, mode);
}
int note_renameat(int64_t dir, const char *a, const char *b)
{
    g_dir_ops.push_back("name " + g_dirs[dir]);
    return eci_g_iodrv_fio.renameat(dir, a, b);
}
int note_sync(int64_t fd)
{
    g_dir_ops.push_back("sync " + g_dirs[fd]);
    return eci_g_iodrv_fio.sync(fd);
}
int note_writeback(int64_t fd)
{
    g_dir_ops.push_back("wback " + g_dirs[fd]);
    return eci_g_iodrv_fio.writeback(fd);
}

// Whether the name made by g_dir_ops[i] in directory d is durable by the
// end of g_dir_ops.
bool name_durable(size_t i, const std::string &d)
{
    auto in = [&](size_t from, size_t to, const std::string &op) {
        return std::find(g_dir_ops.begin() + (long)from, g_dir_ops.begin() + (long)to, op) !=
               g_dir_ops.begin() + (long)to;
    };
    if (in(i + 1, g_dir_ops.size(), "sync " + d)) return true;
    if (!g_journal) return false;
    for (size_t j = i + 1; j < g_dir_ops.size(); j++)
        if (g_dir_ops[j].rfind("sync ", 0) == 0 && in(0, j, "wback " + g_dir_ops[j].substr(5))) return true;
    return false;
}

TEST_F(SyncFiles, EveryNewNameIsFlushedBeforeTheCallReturns)
{
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journalled" : "not journalled");
        g_journal = journal;
        ASSERT_NE(open("SYNC_PERIOD_H=10;", journal ? "j" : "n"), nullptr) << sd_get_err_msg();
        int h =
            sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=3000;WR_DATA=Y;USE_IDX=Y");
        ASSERT_GT(h, 0) << sd_get_err_msg();
        g_dir_ops.clear();
        g_dirs.clear();
        {
            BrokenDriver broken([](eciiodrv_t &d) {
                d.open = note_open;
                d.openat = note_openat;
                d.mkdir = note_mkdir;
                d.mkdirat = note_mkdirat;
                d.renameat = note_renameat;
                d.sync = note_sync;
                d.writeback = note_writeback;
                d.journalled = journalled;
            });
            // Three minutes in three calls, the second with a new hour.
            for (int call = 0; call < 3; call++) {
                std::vector<double> v = seq(0, 600);
                uint64_t t = (T0 + (uint64_t)call * 1800) * kNs;
                ASSERT_EQ(sdts_insert(db_, h, t, v.data(), 600), 600) << sd_get_err_msg();
                now = (int64_t)(T0 + (uint64_t)call * 1800) + 100;
                size_t from = g_dir_ops.size();
                ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();
                int names = 0;
                for (size_t i = from; i < g_dir_ops.size(); i++) {
                    if (g_dir_ops[i].rfind("name ", 0) != 0) continue;
                    names++;
                    EXPECT_TRUE(name_durable(i, g_dir_ops[i].substr(5))) << "call " << call << ": " << g_dir_ops[i];
                }
                EXPECT_GT(names, 0) << call;
            }
        }
        std::vector<double> back = stored(T0 + 1800, h);
        EXPECT_EQ(back, seq(0, 100));
        ASSERT_EQ(close(), 0) << sd_get_err_msg();
    }
}

} // namespace
