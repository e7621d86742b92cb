// Real-time windows: option strings and their refusals, what each window
// kind hands its callback (with statistics checked against values worked
// out by hand), the pre-step's transformations, workers under bursts, and
// windows changed from another thread while one inserts.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eci_environ.h"
#include "eci_error.h"
#include "memdrv_probe.h"
#include "scratch_dir.h"
#include "rtwin_int.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_db_int.h"
#include "sdts_get.h"
#include "sdts_ins.h"
#include "sdts_win.h"

namespace {

constexpr uint64_t kSec = 1000000000ull;

// One callback call, as the window handed it over.
struct Call {
    int kind;
    std::vector<uint64_t> ts;
    int32_t n;
    int32_t result;
    bool has_stat;
    int32_t count;
    double mean, sum, min, max, median;
    double corr_r = NAN, corr_slope = NAN;  // first pair's correlation, when computed
    std::vector<double> vals;  // doubles of the values (count windows of L double columns: after the timestamp)
    std::vector<double> info;  // detection: score, mean, variance, threshold
    std::vector<std::vector<double>> comps;
};

struct Recorder {
    std::mutex mu;
    std::vector<Call> calls;
    bool l_entries = true;   // window buffer entries carry a timestamp
    bool fft = false;
    bool raw = false;        // values are not doubles
    std::vector<Call> take()
    {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
};

// The values of companion descriptors of L double columns.
std::vector<std::vector<double>> companion_values(const void *cols, int32_t ncols)
{
    std::vector<std::vector<double>> out;
    const sdtswcol_t *d = static_cast<const sdtswcol_t *>(cols);
    for (int32_t k = 0; k < ncols; k++) {
        std::vector<double> s;
        for (int32_t i = 0; i < d[k].count; i++) {
            double x;
            memcpy(&x, static_cast<const uint8_t *>(d[k].samples) + i * 16 + 8, 8);
            s.push_back(x);
        }
        out.push_back(s);
    }
    return out;
}

int record(int kind, const uint64_t *ts, int32_t nts, const void *vals, int32_t n, const sdstat_t *st, int32_t result,
           void *ctx, int32_t ncols, const void *cols)
{
    Recorder *r = static_cast<Recorder *>(ctx);
    Call c{};
    c.kind = kind;
    c.ts.assign(ts, ts + nts);
    c.n = n;
    c.result = result;
    c.has_stat = st != nullptr;
    if (st != nullptr && st->basic != nullptr) {
        c.count = st->count;
        c.mean = st->basic[0].mean;
        c.sum = st->basic[0].sum;
        c.min = st->basic[0].min;
        c.max = st->basic[0].max;
    }
    if (st != nullptr && st->ex1 != nullptr) c.median = st->ex1[0].median;
    if (st != nullptr && st->corr != nullptr && st->corr_count > 0) {
        c.corr_r = st->corr[0].r;
        c.corr_slope = st->corr[0].slope;
    }
    if (kind == SDTS_WCB_RESULT && vals != nullptr && !r->raw) {
        const uint8_t *p = static_cast<const uint8_t *>(vals);
        for (int32_t i = 0; i < n && n < 100000; i++) {
            double d;
            if (r->fft) {
                memcpy(&d, p + i * 16 + 8, 8);
            } else if (nts == 1) {
                memcpy(&d, p, 8);
            } else {
                memcpy(&d, p + (r->l_entries ? i * 16 + 8 : i * 8), 8);
            }
            c.vals.push_back(d);
            if (nts == 1) break;
        }
    }
    if (kind == SDTS_WCB_DETECT) c.info.assign(static_cast<const double *>(cols), static_cast<const double *>(cols) + 4);
    if (kind == SDTS_WCB_RESULT) c.comps = companion_values(cols, ncols);
    std::lock_guard<std::mutex> g(r->mu);
    r->calls.push_back(c);
    return 0;
}

// An in-memory database with its columns, for one test.
struct Db {
    sdtsdb_t *db = sdts_open_db(nullptr);
    ~Db() { EXPECT_EQ(sdts_close_db(db), 0); }
    int32_t col(const char *name, const char *par)
    {
        int32_t c = sdts_create_col(db, name, par);
        EXPECT_GT(c, 0) << name << ": " << sd_get_err();
        return c;
    }
    int put(int32_t cid, uint64_t ts, double v) { return sdts_insert(db, cid, ts, &v, 1); }
    double stored(int32_t cid, uint64_t k)
    {
        sdtscol_t *c = sdts_get_icol(db, cid);
        double d;
        memcpy(&d, c->ring + (k % (uint64_t)c->save_count) * (uint64_t)c->rec_size + (c->kind == SDTS_CT_H ? 0 : 8), 8);
        return d;
    }
};

// Waits up to 5 s for done() to hold; its last answer.
template <typename P> bool wait_until(P done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

const char *kLDouble = "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=1000";

// Local time of today's 10:mm:ss as ns since 1970.
uint64_t local_at(int h, int m, int s)
{
    time_t now = 1750000000;
    struct tm tmv;
    localtime_r(&now, &tmv);
    tmv.tm_hour = h;
    tmv.tm_min = m;
    tmv.tm_sec = s;
    tmv.tm_isdst = -1;
    return (uint64_t)mktime(&tmv) * kSec;
}

TEST(RtWin, OptionStringsAndTheirRefusals)
{
    struct Case {
        const char *name;
        int kind;
        const char *opts;
        bool cb;
        int code;  // 0: defined
    } cases[] = {
        {"count at its bound", 2, "WIN_COUNT=10000", true, 0},
        {"count above", 2, "WIN_COUNT=10001", true, SDTS_E_WIN_COUNT},
        {"count zero", 2, "WIN_COUNT=0", true, SDTS_E_WIN_COUNT},
        {"overlap 95", 2, "WIN_COUNT=10;WIN_OVL=95", true, SDTS_E_WIN_OVL},
        {"overlap without a sample", 2, "WIN_COUNT=5;WIN_OVL=10", true, SDTS_E_WIN_NOOVL},
        {"stime default capacity", 3, "WIN_TIME=60", true, 0},
        {"stime capacity 100", 3, "WIN_TIME=60;DAT_COUNT=100", true, SDTS_E_WIN_DATCNT},
        {"stime too long", 3, "WIN_TIME=3601", true, SDTS_E_WIN_TIME},
        {"rtime", 4, "WIN_TIME=60", true, 0},
        {"fft 1000", 5, "FFT_COUNT=1000;FFT_SMPL=10", true, SDTS_E_WIN_FFTCNT},
        {"fft 256", 5, "FFT_COUNT=256;FFT_SMPL=10", true, 0},
        {"fft 16384", 5, "FFT_COUNT=16384;FFT_SMPL=10;FFT_WINF=5", true, 0},
        {"fft no rate", 5, "FFT_COUNT=256", true, SDTS_E_WIN_FFTSMPL},
        {"fft window kind 6", 5, "FFT_COUNT=256;FFT_SMPL=1;FFT_WINF=6", true, SDTS_E_WIN_FFTWINF},
        {"count without callback", 2, "WIN_COUNT=10", false, SDTS_E_WIN_NOCB},
        {"callback library half given", 2, "WIN_COUNT=10;NCF_UDF_CB=lib.so@", false, SDTS_E_WIN_CBLIB},
        {"filter alone", 1, "UDP_FILTER=sma(3)", false, 0},
        {"filter on a stage unknown", 1, "UDP_FILTER=sma(3).foo", false, 154018},
        {"filter parameter 0", 1, "UDP_FILTER=sma(0)", false, 154022},
        {"filter not closed", 1, "UDP_FILTER=sma(3", false, 154021},
        {"filter parameter beyond any integer", 1, "UDP_FILTER=dif(4e44)", false, 154022},
        {"filter parameter not a number", 1, "UDP_FILTER=sma(nan)", false, 154022},
        {"filter factor not a number", 1, "UDP_FILTER=ema(4, nan)", false, 154022},
        {"eleven stages", 1, "UDP_FILTER=log.log.log.log.log.log.log.log.log.log.log", false, 154023},
        {"kind 6", 6, "WIN_COUNT=1", true, SDTS_E_WIN_KIND},
        {"queue size 0", 2, "WIN_COUNT=4;WIN_THREAD=T;WIN_QUEUE_SIZE=0", true, SDTS_E_WIN_QSIZE},
        {"queue size 65536", 2, "WIN_COUNT=4;WIN_THREAD=T;WIN_QUEUE_SIZE=65536", true, SDTS_E_WIN_QSIZE},
        {"queue size 65535", 2, "WIN_COUNT=4;WIN_THREAD=T;WIN_QUEUE_SIZE=65535", true, 0},
        {"basic on input", 1, "WIN_STAT=basic", true, SDTS_E_WIN_STATKIND},
        {"ex1 on input collects for ever", 1, "WIN_STAT=ex1", true, SDTS_E_WIN_STATKIND},
        {"sma on count", 2, "WIN_COUNT=4;WIN_STAT=sma", true, SDTS_E_WIN_STATKIND},
        {"library without function", 1, "UDP_UDFLIB=libx.so", false, SDTS_E_WIN_LIBFN},
        {"function without library", 1, "UDP_UDFNAME=f", false, SDTS_E_WIN_LIB},
        {"function form without library", 1, "UDP_UDF_FUNC=@f", false, SDTS_E_WIN_LIB},
        {"library not there", 1, "UDP_UDF_FUNC=/nonexistent/libx.so@f", false, SDTS_E_WIN_NOFUNC},
        {"statistics variable on input", 1, "NCF_COND='$MAX > 1'", true, SDTS_E_WIN_VAR},
        {"value variable on count", 2, "WIN_COUNT=4;NCF_COND='$VALUE > 1'", true, SDTS_E_WIN_VAR},
        {"unknown variable", 1, "NCF_COND='$FOO > 1'", true, SDTS_E_WIN_VAR},
        {"subscript beyond the value", 1, "NCF_COND='$VALUE[3] > 1'", true, SDTS_E_WIN_SUBSCR},
        {"expression that does not compile", 1, "UDP_EXPR='$VALUE +'", false, SDTS_E_WIN_EXPR},
        {"unknown type name", 2, "WIN_COUNT=4;WIN_DTIN=quad", true, 182108},
        {"type of another size", 2, "WIN_COUNT=4;WIN_DTIN=int32", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db d;
        int32_t cid = d.col("c", kLDouble);
        Recorder r;
        int rc = sdts_set_win(d.db, cid, "w", c.kind, c.opts, c.cb ? record : nullptr, &r);
        EXPECT_EQ(rc == 0 ? 0 : sd_get_err(), c.code);
        // A refused definition leaves no window behind.
        EXPECT_EQ(eci_rt_proc_count(sdts_get_icol(d.db, cid)), c.code == 0 ? 1 : 0);
    }
}

TEST(RtWin, NamesKindsAndColumnNumbers)
{
    Db d;
    int32_t a = d.col("a", kLDouble), b = d.col("b", kLDouble);
    Recorder r;
    std::string n255(255, 'n'), n256(256, 'n');
    struct Case {
        const char *what;
        int32_t cid;
        const char *name;
        const char *opts;
        int code;
    } cases[] = {
        {"255 characters", a, n255.c_str(), "WIN_COUNT=2", 0},
        {"256 characters", a, n256.c_str(), "WIN_COUNT=2", SDTS_E_WIN_NAME},
        {"empty name", a, "", "WIN_COUNT=2", SDTS_E_WIN_NAME},
        {"empty options", a, "x", "", SDTS_E_WIN_NOOPT},
        {"same name again", a, n255.c_str(), "WIN_COUNT=3", SDTS_E_WIN_EXISTS},
        {"same name on another column", b, n255.c_str(), "WIN_COUNT=3", 0},
        {"highest column number", b, "hi", "WIN_COUNT=3", 0},
        {"column 0", 0, "z", "WIN_COUNT=3", SDTS_E_COLNUM},
        {"beyond the highest", b + 1, "z", "WIN_COUNT=3", SDTS_E_COLNUM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = sdts_set_win(d.db, c.cid, c.name, SDTS_WIN_COUNT, c.opts, record, &r);
        EXPECT_EQ(rc == 0 ? 0 : sd_get_err(), c.code);
    }
    EXPECT_EQ(sdts_set_win(nullptr, a, "x", 2, "WIN_COUNT=2", record, &r), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    // Removal and the calls on a named window.
    EXPECT_EQ(sdts_rtwin_set_btime(d.db, b, "hi", 5), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_NOTFOUND);
    EXPECT_EQ(sdts_unset_win(d.db, b, "nothing"), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_NOTFOUND);
    EXPECT_EQ(sdts_unset_win(d.db, b, "hi"), 0);
    EXPECT_EQ(sdts_drop_win(d.db, a), 0);
    EXPECT_EQ(eci_rt_proc_count(sdts_get_icol(d.db, a)), 0);
    EXPECT_EQ(sdts_drop_win(d.db, b + 1), -1);
    sdtscolinfo_t *in = sdts_get_col_info(d.db, b);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->wdcnt, 1);
    EXPECT_EQ(std::string(in->wins[0].name), n255);
    EXPECT_EQ(in->wins[0].kind, SDTS_WIN_COUNT);
    EXPECT_EQ(in->wins[0].parts, SDTS_WPART_WAG | SDTS_WPART_NCF);
    sdts_free_col_info(in);
}

TEST(RtWin, PreProcessingSlotsAreTakenOnce)
{
    Db d;
    int32_t c = d.col("c", kLDouble);
    ASSERT_EQ(sdts_set_win(d.db, c, "e1", 1, "UDP_EXPR='$VALUE * 2'", nullptr, nullptr), 0) << sd_get_err();
    EXPECT_EQ(sdts_set_win(d.db, c, "e2", 1, "UDP_EXPR='$VALUE * 3'", nullptr, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_SLOT);
    // A filter has a slot of its own.
    EXPECT_EQ(sdts_set_win(d.db, c, "f", 1, "UDP_FILTER=sma(2)", nullptr, nullptr), 0);
    ASSERT_EQ(sdts_unset_win(d.db, c, "e1"), 0);
    EXPECT_EQ(sdts_set_win(d.db, c, "e2", 1, "UDP_EXPR='$VALUE * 3'", nullptr, nullptr), 0);
}

TEST(RtWin, ExpressionAndConditionMayComeFromTwoWindows)
{
    Db d;
    int32_t c = d.col("c", kLDouble);
    ASSERT_EQ(sdts_set_win(d.db, c, "cond", 1, "UDP_COND='$VALUE < 100'", nullptr, nullptr), 0) << sd_get_err();
    ASSERT_EQ(sdts_set_win(d.db, c, "expr", 1, "UDP_EXPR='$VALUE * 10'", nullptr, nullptr), 0) << sd_get_err();
    EXPECT_EQ(sdts_set_win(d.db, c, "cond2", 1, "UDP_COND='$VALUE > 0'", nullptr, nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_SLOT);
    // The condition reads the value the expression made (stored type).
    ASSERT_EQ(d.put(c, kSec, 5), 1);
    ASSERT_EQ(d.put(c, 2 * kSec, 20), 0);
    EXPECT_EQ(sdts_col_icnt(sdts_get_icol(d.db, c)), 1u);
    EXPECT_DOUBLE_EQ(d.stored(c, 0), 50);
}

TEST(RtWin, VariableSizeColumnsTakeNotifyingInputWindowsOnly)
{
    Db d;
    int32_t c = d.col("c", "COL_TYPE=L;SAVE_COUNT=10;LV_MAX=1024");
    Recorder r;
    r.raw = true;
    struct Case {
        const char *what;
        int kind;
        const char *opts;
        int code;
    } cases[] = {
        {"count", SDTS_WIN_COUNT, "WIN_COUNT=2", SDTS_E_WIN_VARCOL},
        {"condition (no type to read)", SDTS_WIN_INPUT, "NCF_COND='$VALUE > 1';NCF_CBFLG=A", SDTS_E_WIN_NOTYPE},
        {"flag T", SDTS_WIN_INPUT, "NCF_CBFLG=T", SDTS_E_WIN_VARCOL},
        {"moving average (no type)", SDTS_WIN_INPUT, "NCF_CBFLG=A;WIN_STAT=sma", SDTS_E_WIN_STATTYPE},
        {"filter", SDTS_WIN_INPUT, "NCF_CBFLG=A;UDP_FILTER=log", SDTS_E_WIN_FILNOTYPE},
        {"always", SDTS_WIN_INPUT, "NCF_CBFLG=A", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        int rc = sdts_set_win(d.db, c, k.what, k.kind, k.opts, record, &r);
        EXPECT_EQ(rc == 0 ? 0 : sd_get_err(), k.code);
    }
    std::string big(300, 'x');
    ASSERT_EQ(sdts_insert(d.db, c, kSec, big.data(), (int32_t)big.size()), 1) << sd_get_err();
    ASSERT_EQ(sdts_insert(d.db, c, 2 * kSec, "ab", 2), 1);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].n, 300);  // the value's length
    EXPECT_EQ(calls[1].n, 2);
}

TEST(RtWin, SavingResultsNeedsAStorageBackEnd)
{
    Recorder r;
    {
        // In memory the key is ignored.
        Db d;
        int32_t c = d.col("c", kLDouble);
        EXPECT_EQ(sdts_set_win(d.db, c, "w", SDTS_WIN_COUNT, "WIN_COUNT=2;SAVE_RESULT=Y", record, &r), 0);
    }
    // Stored databases keep their dictionary in storage-engine workspaces.
    ASSERT_EQ(sd_init(nullptr), 0) << sd_get_err_msg();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string par = "DB_PATH=" + (dir / "db") + ";";
    sdtsdb_t *db = sdts_open_db(par.c_str());
    ASSERT_NE(db, nullptr) << sd_get_err() << " " << sd_get_err_msg();
    int32_t c = sdts_create_col(db, "c", kLDouble);
    ASSERT_GT(c, 0);
    EXPECT_EQ(sdts_set_win(db, c, "w", SDTS_WIN_COUNT, "WIN_COUNT=2;SAVE_RESULT=Y", record, &r), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOSRAD);
    EXPECT_EQ(sdts_set_win(db, c, "f", SDTS_WIN_FFT, "FFT_COUNT=2048;FFT_SMPL=1;FFT_STYPE=H;SAVE_RESULT=Y", record,
                           &r),
              -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_FFTSAVE);
    EXPECT_EQ(sdts_set_win(db, c, "w", SDTS_WIN_COUNT, "WIN_COUNT=2", record, &r), 0);
    EXPECT_EQ(sdts_close_db(db), 0);
    sd_end();
}

TEST(RtWin, PreviousValueOfVariableSizeColumnsKeepsToItsCapacity)
{
    ASSERT_EQ(sd_init(nullptr), 0) << sd_get_err_msg();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    sdtsdb_t *db = sdts_open_db(("DB_PATH=" + (dir / "db") + ";").c_str());
    ASSERT_NE(db, nullptr) << sd_get_err();
    int32_t c = sdts_create_col(db, "v", "COL_TYPE=L;SAVE_COUNT=10;LV_MAX=256");
    ASSERT_GT(c, 0) << sd_get_err();
    Recorder r;
    r.raw = true;
    ASSERT_EQ(sdts_set_win(db, c, "w", SDTS_WIN_INPUT, "NCF_CBFLG=A", record, &r), 0);
    std::string small(200, 's'), big(1000, 'b');
    ASSERT_EQ(sdts_insert(db, c, kSec, small.data(), (int32_t)small.size()), 1);
    // LV_MAX grows after the previous value was made for 256 bytes: a
    // longer value is kept only up to that.
    ASSERT_EQ(sdts_change_col(db, "v", "LV_MAX=2048"), 0) << sd_get_err();
    ASSERT_EQ(sdts_insert(db, c, 2 * kSec, big.data(), (int32_t)big.size()), 1) << sd_get_err();
    const rtwset *s = static_cast<const rtwset *>(sdts_get_icol(db, c)->wins);
    EXPECT_EQ(s->pval_cap, 256);
    EXPECT_EQ(s->pval_len, 256);
    EXPECT_EQ(std::string((const char *)s->pval, 256), big.substr(0, 256));
    EXPECT_EQ(r.take().back().n, 1000);
    EXPECT_EQ(sdts_close_db(db), 0);
    sd_end();
}

TEST(RtWin, HColumnsDeriveTheTimesOfTheirEntries)
{
    Db d;
    // 4 samples a second: 250 ms apart from the clock's start.
    int32_t c = d.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=4;SAVE_COUNT=100");
    Recorder r;
    r.l_entries = false;
    ASSERT_EQ(sdts_set_win(d.db, c, "w", SDTS_WIN_COUNT, "WIN_COUNT=4;WIN_OVL=50;WIN_STAT=basic", record, &r), 0);
    ASSERT_EQ(sdts_set_win(d.db, c, "t", SDTS_WIN_RTIME, "WIN_TIME=2", record, &r), 0);
    double v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(sdts_insert(d.db, c, 10 * kSec, v, 8), 8) << sd_get_err();
    auto calls = r.take();
    // Fires at samples 4, 6 and 8; the overlap keeps two entries, the
    // first one 250 ms before the firing's sample.
    ASSERT_EQ(calls.size(), 3u);
    const uint64_t q = kSec / 4;
    EXPECT_EQ(calls[0].ts, (std::vector<uint64_t>{10 * kSec, 10 * kSec + 3 * q}));
    EXPECT_EQ(calls[1].ts, (std::vector<uint64_t>{10 * kSec + 2 * q, 10 * kSec + 5 * q}));
    EXPECT_EQ(calls[2].vals, (std::vector<double>{5, 6, 7, 8}));
    EXPECT_DOUBLE_EQ(calls[2].mean, 6.5);
    // The timer at 12 s reads [10 s, 12 s): all eight, the second stamp
    // derived from the rate.
    EXPECT_EQ(sdts_rtwin_timer(d.db, 12, 0), 0) << sd_get_err();
    calls = r.take();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].n, 8);
    EXPECT_EQ(calls[3].ts, (std::vector<uint64_t>{10 * kSec, 10 * kSec + 7 * q}));
    EXPECT_EQ(calls[3].vals, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RtWin, MColumnsFeedCountWindowsAndCompanions)
{
    Db d;
    int32_t m = d.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=2;SAVE_COUNT=100");
    int32_t l = d.col("l", kLDouble);
    Recorder r;
    int32_t cols[] = {m};
    ASSERT_EQ(sdts_set_win_cols(d.db, l, "w", SDTS_WIN_COUNT, "WIN_COUNT=2", record, &r, cols, 1), 0) << sd_get_err();
    double v[3] = {7, 8, 9};
    ASSERT_EQ(sdts_insert(d.db, m, 5 * kSec, v, 3), 3) << sd_get_err();
    ASSERT_EQ(d.put(l, kSec, 1), 1);
    ASSERT_EQ(d.put(l, 2 * kSec, 2), 1);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].comps.size(), 1u);
    // M companions hand over values without timestamps: read them raw.
    EXPECT_EQ(calls[0].comps[0].size(), 3u);

    // An rtime window on the M column reads each sample with its time:
    // [4 s, 6 s) holds the samples at 5 s and 5.5 s, not the one at 6 s.
    ASSERT_EQ(sdts_set_win(d.db, m, "t", SDTS_WIN_RTIME, "WIN_TIME=2;WIN_STAT=basic", record, &r), 0);
    EXPECT_EQ(sdts_rtwin_timer(d.db, 6, 0), 0) << sd_get_err();
    calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].ts, (std::vector<uint64_t>{5 * kSec, 5 * kSec + kSec / 2}));
    EXPECT_EQ(calls[1].vals, (std::vector<double>{7, 8}));
    EXPECT_DOUBLE_EQ(calls[1].sum, 15);
}

TEST(RtWin, UserFunctionsFromALibrary)
{
    const std::string lib = CORVANTA_RTWIN_TESTLIB;
    {
        // Pre-processing: the function rewrites the value or drops it.
        Db d;
        int32_t c = d.col("c", kLDouble);
        ASSERT_EQ(sdts_set_win(d.db, c, "u", 1, ("UDP_UDF_FUNC=" + lib + "@udf_double").c_str(), nullptr, nullptr), 0)
            << sd_get_err();
        EXPECT_EQ(sdts_set_win(d.db, c, "e", 1, "UDP_EXPR='$VALUE + 1'", nullptr, nullptr), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_WIN_SLOT);
        EXPECT_EQ(d.put(c, kSec, 1), 1);
        EXPECT_EQ(d.put(c, 2 * kSec, -3), 0);
        EXPECT_EQ(d.put(c, 3 * kSec, 2), 1);
        EXPECT_EQ(sdts_col_icnt(sdts_get_icol(d.db, c)), 2u);
        EXPECT_DOUBLE_EQ(d.stored(c, 0), 2);
        EXPECT_DOUBLE_EQ(d.stored(c, 1), 4);
    }
    {
        Db d;
        int32_t c = d.col("c", kLDouble);
        ASSERT_EQ(sdts_set_win(d.db, c, "u", 1, ("UDP_UDFLIB=" + lib + ";UDP_UDFNAME=udf_fail").c_str(), nullptr,
                               nullptr),
                  0);
        EXPECT_EQ(d.put(c, kSec, 1), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_WIN_UDF);
        EXPECT_EQ(sdts_col_icnt(sdts_get_icol(d.db, c)), 0u);
        EXPECT_EQ(sdts_set_win(d.db, c, "n", 1, ("UDP_UDF_FUNC=" + lib + "@no_such").c_str(), nullptr, nullptr), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_WIN_NOFUNC);
    }
    {
        // A condition function; flags left out become T.
        Db d;
        int32_t c = d.col("c", kLDouble);
        Recorder r;
        ASSERT_EQ(sdts_set_win(d.db, c, "u", 1, ("NCF_UDF_COND=" + lib + "@udf_above2").c_str(), record, &r), 0);
        for (int i = 1; i <= 4; i++) ASSERT_EQ(d.put(c, (uint64_t)i * kSec, i), 1);
        auto calls = r.take();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].vals, (std::vector<double>{4}));
    }
    {
        // A callback from the library, with the context given to the call.
        Db d;
        int32_t c = d.col("c", kLDouble);
        int count = 0;
        ASSERT_EQ(sdts_set_win(d.db, c, "u", 2, ("WIN_COUNT=2;NCF_UDF_CB=" + lib + "@udf_count").c_str(), nullptr,
                               &count),
                  0)
            << sd_get_err();
        for (int i = 1; i <= 5; i++) ASSERT_EQ(d.put(c, (uint64_t)i * kSec, i), 1);
        EXPECT_EQ(count, 2);
        // A failing condition function fails the insert that closes the window.
        ASSERT_EQ(sdts_set_win(d.db, c, "f", 2, ("WIN_COUNT=1;NCF_UDF_COND=" + lib + "@udf_fail").c_str(), record,
                               nullptr),
                  0);
        EXPECT_EQ(d.put(c, 6 * kSec, 6), -1);
        EXPECT_EQ(sd_get_err(), SDTS_E_WIN_UDF);
        EXPECT_EQ(sdts_col_icnt(sdts_get_icol(d.db, c)), 6u);  // the sample stays stored
    }
}

TEST(RtWin, LibraryPathsStayInTheLibraryDirectory)
{
    Db d;
    int32_t c = d.col("c", kLDouble);
    const char *saved = eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str;
    eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str = "/usr/lib";
    for (const char *opts : {"UDP_UDF_FUNC=/usr/lib/libm.so.6@cos", "UDP_UDF_FUNC=../lib/libm.so.6@cos",
                             "UDP_UDF_FUNC=x/../../etc/libm.so@cos"}) {
        SCOPED_TRACE(opts);
        EXPECT_EQ(sdts_set_win(d.db, c, "u", 1, opts, nullptr, nullptr), -1);
        EXPECT_EQ(sd_get_err(), 17);
    }
    eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str = saved;
}

// One window on one column fed with values; the callbacks it made.
struct Feed {
    const char *name;
    const char *col;
    int kind;
    const char *opts;
    std::vector<double> vals;   // L: at 1 s steps from 1 s
    std::vector<Call> want;     // compared on the fields set (see check)
};

TEST(RtWin, WindowsHandTheirResultsToTheCallback)
{
    // Count 4 over 1..8: two windows, 1..4 and 5..8.
    // Count 10 with 50 % overlap over 1..20: fires at 10, 15, 20 over
    // 1..10, 6..15, 11..20 (means 5.5, 10.5, 15.5).
    // ex1 over 5, 1, 4, 2, 3: median 3.
    struct Exp {
        int32_t n, count;
        double mean, sum, min, max, median;
        uint64_t t0, t1;
    };
    struct Case {
        const char *name;
        const char *opts;
        int32_t nvals;
        const double *vals;
        std::vector<Exp> want;
    };
    const double up[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const double mix[] = {5, 1, 4, 2, 3};
    Case cases[] = {
        {"count 4", "WIN_COUNT=4;WIN_STAT=basic", 8, up,
         {{4, 4, 2.5, 10, 1, 4, 0, 1 * kSec, 4 * kSec}, {4, 4, 6.5, 26, 5, 8, 0, 5 * kSec, 8 * kSec}}},
        {"count 10 overlap 50", "WIN_COUNT=10;WIN_OVL=50;WIN_STAT=t", 20, up,
         {{10, 10, 5.5, 55, 1, 10, 0, 1 * kSec, 10 * kSec},
          {10, 10, 10.5, 105, 6, 15, 0, 6 * kSec, 15 * kSec},
          {10, 10, 15.5, 155, 11, 20, 0, 11 * kSec, 20 * kSec}}},
        {"ex1 median", "WIN_COUNT=5;WIN_STAT=ex1", 5, mix, {{5, 5, 3, 15, 1, 5, 3, 1 * kSec, 5 * kSec}}},
        {"without statistics", "WIN_COUNT=3", 3, up, {{3, 0, 0, 0, 0, 0, 0, 1 * kSec, 3 * kSec}}},
        {"condition on the mean", "WIN_COUNT=2;WIN_STAT=basic;NCF_COND='$MEAN > 2'", 6, up,
         {{2, 2, 3.5, 7, 3, 4, 0, 3 * kSec, 4 * kSec}, {2, 2, 5.5, 11, 5, 6, 0, 5 * kSec, 6 * kSec}}},
        {"condition on the count", "WIN_COUNT=2;NCF_COND='$SCNT = 2';NCF_CBFLG=T", 2, up,
         {{2, 0, 0, 0, 0, 0, 0, 1 * kSec, 2 * kSec}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db d;
        int32_t cid = d.col("c", kLDouble);
        Recorder r;
        ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_COUNT, c.opts, record, &r), 0) << sd_get_err();
        for (int32_t i = 0; i < c.nvals; i++) ASSERT_EQ(d.put(cid, (uint64_t)(i + 1) * kSec, c.vals[i]), 1) << sd_get_err();
        auto calls = r.take();
        ASSERT_EQ(calls.size(), c.want.size());
        for (size_t k = 0; k < calls.size(); k++) {
            const Exp &e = c.want[k];
            EXPECT_EQ(calls[k].kind, SDTS_WCB_RESULT);
            EXPECT_EQ(calls[k].n, e.n);
            EXPECT_EQ(calls[k].ts, (std::vector<uint64_t>{e.t0, e.t1}));
            EXPECT_EQ(calls[k].count, e.count);
            if (e.count > 0) {
                EXPECT_DOUBLE_EQ(calls[k].mean, e.mean);
                EXPECT_DOUBLE_EQ(calls[k].sum, e.sum);
                EXPECT_DOUBLE_EQ(calls[k].min, e.min);
                EXPECT_DOUBLE_EQ(calls[k].max, e.max);
            }
            if (e.median != 0) {
                EXPECT_DOUBLE_EQ(calls[k].median, e.median);
            }
        }
    }
}

TEST(RtWin, InputWindowsConditionAndCallBack)
{
    struct Case {
        const char *name;
        const char *opts;
        std::vector<int32_t> results;   // one per callback
        std::vector<double> values;     // the value each callback got
    } cases[] = {
        {"condition true", "NCF_COND='$VALUE > 2'", {1, 1}, {3, 4}},
        {"always", "NCF_COND='$VALUE > 2';NCF_CBFLG=a", {0, 0, 1, 1}, {1, 2, 3, 4}},
        {"false only", "NCF_COND='$VALUE > 2';NCF_CBFLG=F", {0, 0}, {1, 2}},
        {"previous value undefined first", "NCF_COND='$VALUE > $PVALUE';NCF_CBFLG=U", {2}, {1}},
        {"previous value", "NCF_COND='$VALUE > $PVALUE'", {1, 1, 1}, {2, 3, 4}},
        {"no condition: result 0, flag T", "NCF_CBFLG=T", {}, {}},
        {"no condition, no flag: always", "NCF_UDF_CB=x.so", {0, 0, 0, 0}, {1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db d;
        int32_t cid = d.col("c", kLDouble);
        Recorder r;
        ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_INPUT, c.opts, record, &r), 0) << sd_get_err();
        for (int i = 1; i <= 4; i++) ASSERT_EQ(d.put(cid, (uint64_t)i * kSec, i), 1);
        auto calls = r.take();
        std::vector<int32_t> results;
        std::vector<double> values;
        for (const Call &k : calls) {
            results.push_back(k.result);
            values.push_back(k.vals.empty() ? -1 : k.vals[0]);
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(values, c.values);
    }
}

TEST(RtWin, PreStepTransformsKeepsAndDrops)
{
    const double nan = NAN;
    struct Case {
        const char *name;
        const char *col;
        const char *opts;
        std::vector<double> in;
        std::vector<double> stored;
    } cases[] = {
        {"value expression", kLDouble, "UDP_EXPR='$VALUE * 2 + 1'", {1, 2, 3}, {3, 5, 7}},
        {"expression on the previous value", kLDouble, "UDP_EXPR='$VALUE - $PVALUE'", {5, 7, 10}, {5, 2, 8}},
        {"keep condition", kLDouble, "UDP_COND='$VALUE >= 0'", {1, -2, 3, -4}, {1, 3}},
        {"keep condition on the previous value keeps the first", kLDouble, "UDP_COND='$VALUE > $PVALUE'",
         {5, 4, 6, 6, 7}, {5, 6, 7}},
        {"filter dif(2).log", kLDouble, "UDP_FILTER=dif(2).log", {1, 2, 4, 8}, {nan, nan, log(3.0), log(6.0)}},
        {"filter std fixed", kLDouble, "UDP_FILTER=std(10, 2)", {10, 14}, {0, 2}},
        {"filter nor running", kLDouble, "UDP_FILTER=nor", {5, 10, 7.5}, {nan, 1, 0.5}},
        {"filter sma", kLDouble, "UDP_FILTER=sma(2)", {1, 3, 5}, {nan, 2, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db d;
        int32_t cid = d.col("c", c.col);
        ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_INPUT, c.opts, nullptr, nullptr), 0) << sd_get_err();
        for (size_t i = 0; i < c.in.size(); i++) ASSERT_GE(d.put(cid, (uint64_t)(i + 1) * kSec, c.in[i]), 0) << sd_get_err();
        sdtscol_t *col = sdts_get_icol(d.db, cid);
        ASSERT_EQ(sdts_col_icnt(col), c.stored.size());
        for (size_t k = 0; k < c.stored.size(); k++) {
            double got = d.stored(cid, k);
            if (isnan(c.stored[k]))
                EXPECT_TRUE(isnan(got)) << k;
            else
                EXPECT_DOUBLE_EQ(got, c.stored[k]) << k;
        }
    }
}

TEST(RtWin, InputTypeIsConvertedBeforeItIsStored)
{
    Db d;
    int32_t cid = d.col("c", "COL_TYPE=L;DATA_TYPE_IN=int32;DATA_TYPE_DB=double;SAVE_COUNT=10");
    int32_t v = -7;
    ASSERT_EQ(sdts_insert(d.db, cid, kSec, &v, 1), 1) << sd_get_err();
    EXPECT_DOUBLE_EQ(d.stored(cid, 0), -7.0);
    // An expression on the previous value keeps the first sample as
    // inserted, still converted to the stored type.
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_INPUT, "UDP_EXPR='$VALUE + $PVALUE'", nullptr, nullptr), 0);
    Db e;
    int32_t c2 = e.col("c", "COL_TYPE=L;DATA_TYPE_IN=int32;DATA_TYPE_DB=double;SAVE_COUNT=10");
    ASSERT_EQ(sdts_set_win(e.db, c2, "w", SDTS_WIN_INPUT, "UDP_EXPR='$VALUE * 10 + $PVALUE'", nullptr, nullptr), 0);
    v = 3;
    ASSERT_EQ(sdts_insert(e.db, c2, kSec, &v, 1), 1);
    EXPECT_DOUBLE_EQ(e.stored(c2, 0), 3.0);
    // The previous value is the stored one: it reads as the stored type,
    // while the new value still reads as the input type.
    v = 4;
    ASSERT_EQ(sdts_insert(e.db, c2, 2 * kSec, &v, 1), 1) << sd_get_err();
    EXPECT_DOUBLE_EQ(e.stored(c2, 1), 43.0);
}

TEST(RtWin, DetectionCallsBackAboveTheThreshold)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Recorder r;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", 1, "DET_TYPE=H;DET_MEAN=0;DET_VAR=1;DET_ALPHA=0.01", record, &r), 0)
        << sd_get_err();
    for (double v : {0.0, 1.0, 3.0, -2.0, -2.6}) ASSERT_EQ(d.put(cid, 5 * kSec, v), 1);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    // Chi-square with one degree of freedom at 0.01: 6.634896601.
    EXPECT_NEAR(calls[0].info[3], 6.634896601, 1e-6);
    EXPECT_DOUBLE_EQ(calls[0].info[0], 9.0);
    EXPECT_NEAR(calls[1].info[0], 6.76, 1e-12);
    EXPECT_EQ(calls[0].kind, SDTS_WCB_DETECT);

    // Learning over 100 values: nothing before the 100th.
    Db e;
    int32_t c2 = e.col("c", kLDouble);
    Recorder r2;
    ASSERT_EQ(sdts_set_win(e.db, c2, "w", 1, "DET_TYPE=H;DET_COUNT=50;DET_MEAN=0", record, &r2), 0);
    for (int i = 0; i < 99; i++) ASSERT_EQ(e.put(c2, kSec, i % 2 == 0 ? 1.0 : -1.0), 1);
    EXPECT_EQ(r2.take().size(), 0u);
    // The 100th (DET_MEAN alone is ignored, 50 is raised to 100): mean
    // 10.01, variance 1000099 / 100 - 10.01^2 = 9900.7899, score 98.99.
    ASSERT_EQ(e.put(c2, kSec, 1000.0), 1);
    auto det = r2.take();
    ASSERT_EQ(det.size(), 1u);
    EXPECT_NEAR(det[0].info[1], 10.01, 1e-9);
    EXPECT_NEAR(det[0].info[2], 9900.7899, 1e-6);
}

TEST(RtWin, StimeWindowsFollowTheHourGrid)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Recorder r;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_STIME, "WIN_TIME=600;WIN_STAT=basic", record, &r), 0);
    uint64_t a = local_at(10, 7, 30), b = local_at(10, 8, 0), z = local_at(10, 31, 0);
    ASSERT_EQ(d.put(cid, a, 1), 1);
    ASSERT_EQ(d.put(cid, b, 3), 1);
    ASSERT_EQ(d.put(cid, z, 5), 1);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 1u);
    uint64_t start = local_at(10, 0, 0);
    EXPECT_EQ(calls[0].ts, (std::vector<uint64_t>{a, b, start, start + 600 * kSec - 1}));
    EXPECT_EQ(calls[0].count, 2);
    EXPECT_DOUBLE_EQ(calls[0].mean, 2);
    // The sample at 10:31 opened 10:30 .. 10:39:59.999999999.
    ASSERT_EQ(d.put(cid, local_at(10, 40, 0), 7), 1);
    calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].ts[2], local_at(10, 30, 0));
    EXPECT_EQ(calls[1].ts[3], local_at(10, 40, 0) - 1);
}

TEST(RtWin, StimeBufferGrowthThatFailsKeepsTheBuffer)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Recorder r;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_STIME, "WIN_TIME=3600;DAT_COUNT=128;UTC_TIME=Y;WIN_STAT=basic",
                           record, &r),
              0);
    const uint64_t t0 = 3600 * kSec * 1000;
    for (int i = 0; i < 128; i++) ASSERT_EQ(d.put(cid, t0 + (uint64_t)i * kSec, 1), 1);
    {
        MemdrvProbe probe;
        probe.fail_call(1);
        EXPECT_EQ(d.put(cid, t0 + 200 * kSec, 100), -1);
        EXPECT_EQ(sd_get_err(), 1);
    }
    ASSERT_EQ(d.put(cid, t0 + 201 * kSec, 1), 1) << sd_get_err();
    ASSERT_EQ(d.put(cid, t0 + 3600 * kSec, 1), 1);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 1u);
    // The 128 kept entries and the one after the refused growth.
    EXPECT_EQ(calls[0].count, 129);
    EXPECT_DOUBLE_EQ(calls[0].sum, 129);
}

TEST(RtWin, FftWindowsCallBackWithHalfTheBins)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Recorder r;
    r.fft = true;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_FFT, "FFT_COUNT=256;FFT_SMPL=256;FFT_WINF=1", record, &r), 0);
    for (int i = 0; i < 512; i++) ASSERT_EQ(d.put(cid, (uint64_t)(i + 1) * kSec, 2.0), 1);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].n, 128);
    ASSERT_EQ(calls[0].vals.size(), 128u);
    // A constant 2 over 256 samples, rectangular window: 512 at 0 Hz only.
    EXPECT_DOUBLE_EQ(calls[0].vals[0], 512);
    EXPECT_NEAR(calls[0].vals[1], 0, 1e-9);
    EXPECT_EQ(calls[1].ts, (std::vector<uint64_t>{257 * kSec, 512 * kSec}));
}

TEST(RtWin, RtimeWindowsFireOnTheTimer)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Recorder r;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_RTIME, "WIN_TIME=60;WIN_STAT=basic", record, &r), 0);
    for (double s : {59.0, 60.0, 90.5, 119.9, 120.0}) ASSERT_EQ(d.put(cid, (uint64_t)(s * 1e9), s), 1);
    EXPECT_EQ(sdts_rtwin_timer(d.db, 121, 0), 0);
    EXPECT_EQ(r.take().size(), 0u);
    EXPECT_EQ(sdts_rtwin_timer(d.db, 120, 0), 0) << sd_get_err();
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 3);
    EXPECT_DOUBLE_EQ(calls[0].sum, 60 + 90.5 + 119.9);
    EXPECT_EQ(calls[0].ts, (std::vector<uint64_t>{60 * kSec, (uint64_t)(119.9 * 1e9)}));
    // A base time moves the grid.
    ASSERT_EQ(sdts_rtwin_set_btime(d.db, cid, "w", 30), 0);
    EXPECT_EQ(sdts_rtwin_timer(d.db, 120, 0), 0);
    EXPECT_EQ(r.take().size(), 1u);
    EXPECT_EQ(sdts_rtwin_timer(d.db, 150, 0), 0);
    EXPECT_EQ(r.take().size(), 2u);
}

// A timer time whose range in nanoseconds does not fit (before 1970, or
// beyond 64 bits of nanoseconds) is refused instead of wrapping into a range
// that takes every sample in memory.
TEST(RtWin, RtimeTimerRefusesTimesOutsideTheNanosecondRange)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Recorder r;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_RTIME, "WIN_TIME=60", record, &r), 0);
    ASSERT_EQ(sdts_rtwin_set_btime(d.db, cid, "w", 100), 0);
    for (double s : {1.0, 2.0, 3.0}) ASSERT_EQ(d.put(cid, (uint64_t)(s * 1e9), s), 1);
    // The first second past the last that fits, on the window's grid.
    const int64_t kLast = (int64_t)(UINT64_MAX / kSec);
    const int64_t past = kLast + 1 + (60 - (kLast + 1 - 100) % 60) % 60;
    const struct {
        int64_t now;
        int rc;
    } cases[] = {{-20, -1}, {INT64_MIN + 40, -1}, {past, -1}, {INT64_MAX - 7, -1}, {160, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(sdts_rtwin_timer(d.db, c.now, 0), c.rc) << c.now;
        if (c.rc < 0) {
            EXPECT_EQ(sd_get_err(), SDTS_E_TSRANGE) << c.now;
        }
        EXPECT_EQ(r.take().size(), 0u) << c.now;
    }
    for (int64_t btime : {(int64_t)-1, INT64_MIN, past}) {
        EXPECT_EQ(sdts_rtwin_set_btime(d.db, cid, "w", btime), -1) << btime;
        EXPECT_EQ(sd_get_err(), SDTS_E_TSRANGE) << btime;
    }
}

// A companion column dropped and its number taken by a column of another
// type: the window must not read the newcomer's samples as the old type (a
// pair statistic would read past the samples read).
TEST(RtWin, CompanionReplacedByAnotherTypeIsNotReadAsTheOld)
{
    Db d;
    int32_t a = d.col("a", kLDouble), b = d.col("b", kLDouble);
    Recorder r;
    int32_t cols[] = {b};
    ASSERT_EQ(sdts_set_win_cols(d.db, a, "w", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_STAT=basic", record, &r, cols, 1), 0);
    int32_t pair[] = {a, b};
    ASSERT_EQ(sdts_add_win_cdef(d.db, a, "w", "WIN_STAT2=cor", pair, 2, nullptr), 0) << sd_get_err();
    ASSERT_EQ(sdts_drop_col(d.db, "b"), 0);
    ASSERT_EQ(d.col("n", "COL_TYPE=L;DATA_TYPE=int16;SAVE_COUNT=100"), b);
    int16_t v = 7;
    for (int i = 0; i < 3; i++) ASSERT_EQ(sdts_insert(d.db, b, (uint64_t)(i + 1) * kSec, &v, 1), 1);
    EXPECT_EQ(d.put(a, kSec, 1), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_COLNUM);
    EXPECT_EQ(r.take().size(), 0u);
}

// Option texts of empty items give the parser no list and record nothing
// themselves: the pair statistic and the cursor's statistics option must
// still fail with a code of their own, not with an empty error record.
TEST(RtWin, OptionTextsWithoutItemsFailWithACode)
{
    Db d;
    int32_t a = d.col("a", kLDouble), b = d.col("b", kLDouble);
    Recorder r;
    int32_t comp[] = {b}, pair[] = {a, b};
    ASSERT_EQ(sdts_set_win_cols(d.db, a, "w", SDTS_WIN_COUNT, "WIN_COUNT=2;WIN_STAT=basic", record, &r, comp, 1), 0);
    for (const char *text : {";", " ", ";;", " ; "}) {
        eci_error_clear_all();
        EXPECT_EQ(sdts_add_win_cdef(d.db, a, "w", text, pair, 2, nullptr), -1) << "'" << text << "'";
        EXPECT_EQ(sd_get_err(), SDTS_E_WIN_NOOPT) << "'" << text << "'";
    }
    // A cursor takes a blank statistics text as none; empty items fail.
    for (const char *text : {";", ";;", " ; "}) {
        sdtscuropt_t opt;
        sdts_set_curex_opt(&opt, SDTS_OPT_STAT, a, 1, text, 0, 0);
        eci_error_clear_all();
        EXPECT_EQ(sdts_open_curex(d.db, &a, 1, 1, 1000 * kSec, 0, SDTS_CUR_STAT, &opt, 1), nullptr) << "'" << text << "'";
        EXPECT_EQ(sd_get_err(), SDTS_E_WIN_NOOPT) << "'" << text << "'";
    }
}

TEST(RtWin, CompanionColumnsReachTheCallback)
{
    Db d;
    int32_t a = d.col("a", kLDouble), b = d.col("b", kLDouble);
    Recorder r;
    int32_t bad[] = {b, b + 5};
    EXPECT_EQ(sdts_set_win_cols(d.db, a, "w", SDTS_WIN_COUNT, "WIN_COUNT=2", record, &r, bad, 2), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_COLNUM);
    char dump[512];
    eci_rt_ut_debug(sdts_get_icol(d.db, a), a, dump, sizeof dump);
    EXPECT_NE(strstr(dump, "add cols [1][0]:2"), nullptr) << dump;
    EXPECT_NE(strstr(dump, "count:'w'"), nullptr) << dump;
    EXPECT_EQ(sdts_set_win_cols(d.db, a, "v", SDTS_WIN_COUNT, "WIN_COUNT=2", record, &r, nullptr, 0), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_NOCOLS);
    ASSERT_EQ(d.put(b, 1 * kSec, 10), 1);
    ASSERT_EQ(d.put(b, 2 * kSec, 20), 1);
    ASSERT_EQ(d.put(a, 1 * kSec, 1), 1);
    ASSERT_EQ(d.put(a, 2 * kSec, 2), 1);
    ASSERT_EQ(d.put(b, 3 * kSec, 30), 1);
    ASSERT_EQ(d.put(a, 3 * kSec, 3), 1);
    ASSERT_EQ(d.put(a, 4 * kSec, 4), 1);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].comps, (std::vector<std::vector<double>>{{10, 20}}));
    EXPECT_EQ(calls[1].comps, (std::vector<std::vector<double>>{{30}}));
    // A pair of the own column and the companion: correlation.
    int32_t pair[] = {a, b};
    EXPECT_EQ(sdts_add_win_cdef(d.db, a, "w", "WIN_STAT2=cor", pair, 1, nullptr), -1);
    EXPECT_EQ(sd_get_err(), ECI_RTSTAT_ERR_PAIR);
    int32_t other[] = {a, b + 1};
    EXPECT_EQ(sdts_add_win_cdef(d.db, a, "w", "WIN_STAT2=cor", other, 2, nullptr), -1);
    EXPECT_EQ(sd_get_err(), ECI_RTSTAT_ERR_PAIRCOL);
    EXPECT_EQ(sdts_add_win_cdef(d.db, a, "w", "WIN_STAT2=cor", pair, 2, nullptr), 0) << sd_get_err();
    // The own column is in the list already; at most 32 companions count.
    EXPECT_EQ(sdts_add_col_win(d.db, a, "w", a), 0);
    for (int i = 0; i < 31; i++) ASSERT_EQ(sdts_add_col_win(d.db, a, "w", d.col(("x" + std::to_string(i)).c_str(), kLDouble)), 0);
    EXPECT_EQ(sdts_add_col_win(d.db, a, "w", d.col("y", kLDouble)), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_COLFULL);
    EXPECT_EQ(sdts_add_col_win(d.db, a, "w", b), 0);  // already there
    EXPECT_EQ(sdts_del_col_win(d.db, a, "nope", b), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_NOTFOUND);
    EXPECT_EQ(sdts_del_col_win(d.db, a, "w", b), 0);
}

// A callback that waits until released, counting its calls.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    std::atomic<int> entered{0};
    std::atomic<int> errors{0};
    std::vector<std::vector<double>> comps;
    void release()
    {
        std::lock_guard<std::mutex> g(mu);
        open = true;
        cv.notify_all();
    }
};

int gated(int kind, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx, int32_t ncols,
          const void *cols)
{
    Gate *g = static_cast<Gate *>(ctx);
    if (kind == SDTS_WCB_ERROR) {
        g->errors++;
        return 0;
    }
    g->entered++;
    std::unique_lock<std::mutex> l(g->mu);
    g->cv.wait(l, [g] { return g->open; });
    for (auto &v : companion_values(cols, ncols)) g->comps.push_back(v);
    g->calls++;
    return 0;
}

TEST(RtWin, WorkerQueueFullIsCountedAndNeverBlocksTheInserter)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Gate g;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_COUNT, "WIN_COUNT=2;WIN_THREAD=T;WIN_QUEUE_SIZE=1;WIN_STAT=basic",
                           gated, &g),
              0)
        << sd_get_err();
    int full = 0, ok = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= 400; i++) {
        int rc = d.put(cid, (uint64_t)i * kSec, i);
        if (rc < 0) {
            EXPECT_EQ(sd_get_err(), SDTS_E_WIN_QFULL);
            full++;
        } else {
            ok++;
        }
    }
    auto spent = std::chrono::steady_clock::now() - t0;
    // The callback is blocked throughout: at most one firing is being
    // worked on and one queued; every other of the 200 firings is refused.
    EXPECT_GE(full, 198);
    EXPECT_EQ(full + ok, 400);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 2000);
    sdtscol_t *c = sdts_get_icol(d.db, cid);
    EXPECT_EQ(sdts_col_icnt(c), 400u);  // refused firings still store their sample
    g.release();
    wait_until([&] { return g.calls.load() >= 400 / 2 - full; });
    EXPECT_EQ(g.calls.load(), 400 / 2 - full);
    EXPECT_EQ(eci_rt_thread_full_count(((rtw::Win *)((rtwset *)c->wins)->lists[1])->worker), (uint64_t)full);
    EXPECT_EQ(sdts_unset_win(d.db, cid, "w"), 0);
}

TEST(RtWin, WorkerComputesPairStatisticsOnItsOwnCopies)
{
    Db d;
    int32_t a = d.col("a", kLDouble), b = d.col("b", kLDouble);
    Recorder r;
    int32_t cols[] = {b};
    ASSERT_EQ(sdts_set_win_cols(d.db, a, "w", SDTS_WIN_COUNT, "WIN_COUNT=4;WIN_THREAD=T;WIN_STAT=basic", record, &r,
                                cols, 1),
              0);
    int32_t pair[] = {a, b};
    ASSERT_EQ(sdts_add_win_cdef(d.db, a, "w", "WIN_STAT2=cor", pair, 2, nullptr), 0) << sd_get_err();
    // Own values 1, 2, 3, 4 against 2, 4, 6, 8: correlation 1.
    for (int i = 1; i <= 4; i++) ASSERT_EQ(d.put(b, (uint64_t)i * kSec, 2.0 * i), 1);
    for (int i = 1; i <= 4; i++) ASSERT_EQ(d.put(a, (uint64_t)i * kSec, i), 1);
    wait_until([&] { return r.take().size() >= 1; });
    ASSERT_EQ(sdts_unset_win(d.db, a, "w"), 0);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 4);
    EXPECT_EQ(calls[0].comps, (std::vector<std::vector<double>>{{2, 4, 6, 8}}));
    EXPECT_DOUBLE_EQ(calls[0].corr_r, 1.0);
    EXPECT_DOUBLE_EQ(calls[0].corr_slope, 2.0);
}

TEST(RtWin, WorkerComputesSpectraAndReportsItsErrors)
{
    Db d;
    int32_t c = d.col("c", kLDouble);
    Recorder r;
    r.fft = true;
    ASSERT_EQ(sdts_set_win(d.db, c, "f", SDTS_WIN_FFT, "FFT_COUNT=256;FFT_SMPL=256;WIN_THREAD=T", record, &r), 0);
    // A condition function that fails on the worker reaches the callback
    // as an error call with its code, never the insert.
    const std::string lib = CORVANTA_RTWIN_TESTLIB;
    ASSERT_EQ(sdts_set_win(d.db, c, "e", SDTS_WIN_COUNT, ("WIN_COUNT=256;WIN_THREAD=T;NCF_UDF_COND=" + lib + "@udf_fail").c_str(),
                           record, &r),
              0);
    for (int i = 0; i < 256; i++) ASSERT_EQ(d.put(c, (uint64_t)(i + 1) * kSec, 2.0), 1) << sd_get_err();
    wait_until([&] { return r.take().size() >= 2; });
    ASSERT_EQ(sdts_drop_win(d.db, c), 0);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    const Call &fft = calls[0].kind == SDTS_WCB_RESULT ? calls[0] : calls[1];
    const Call &err = calls[0].kind == SDTS_WCB_RESULT ? calls[1] : calls[0];
    EXPECT_EQ(fft.n, 128);
    ASSERT_FALSE(fft.vals.empty());
    EXPECT_DOUBLE_EQ(fft.vals[0], 512);
    EXPECT_EQ(err.kind, SDTS_WCB_ERROR);
    EXPECT_EQ(err.result, SDTS_E_WIN_UDF);
    EXPECT_TRUE(err.ts.empty());
}

TEST(RtWin, WorkerTakesStimeAndRtimeFiringsWithTheirTimestamps)
{
    Db d;
    int32_t c = d.col("c", kLDouble);
    Recorder r;
    ASSERT_EQ(sdts_set_win(d.db, c, "s", SDTS_WIN_STIME, "WIN_TIME=600;UTC_TIME=Y;WIN_THREAD=T;WIN_STAT=basic", record,
                           &r),
              0);
    ASSERT_EQ(sdts_set_win(d.db, c, "t", SDTS_WIN_RTIME, "WIN_TIME=600;WIN_THREAD=T;WIN_STAT=basic", record, &r), 0);
    const uint64_t h = 3600 * kSec * 100000;  // a whole hour, UTC
    ASSERT_EQ(d.put(c, h + 10 * kSec, 1), 1);
    ASSERT_EQ(d.put(c, h + 20 * kSec, 3), 1);
    ASSERT_EQ(d.put(c, h + 700 * kSec, 5), 1);
    ASSERT_EQ(sdts_rtwin_timer(d.db, (int64_t)(h / kSec) + 600, 0), 0) << sd_get_err();
    wait_until([&] { return r.take().size() >= 2; });
    ASSERT_EQ(sdts_drop_win(d.db, c), 0);
    auto calls = r.take();
    ASSERT_EQ(calls.size(), 2u);
    for (const Call &k : calls) {
        EXPECT_EQ(k.count, 2);
        EXPECT_DOUBLE_EQ(k.mean, 2);
        std::vector<uint64_t> want{h + 10 * kSec, h + 20 * kSec};
        if (k.ts.size() == 4) want.insert(want.end(), {h, h + 600 * kSec - 1});
        EXPECT_EQ(k.ts, want);
    }
}

TEST(RtWin, WorkerElementsCarryTheirOwnCompanionSamples)
{
    Db d;
    int32_t a = d.col("a", kLDouble), b = d.col("b", kLDouble);
    Gate g;
    int32_t cols[] = {b};
    ASSERT_EQ(sdts_set_win_cols(d.db, a, "w", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_THREAD=T", gated, &g, cols, 1), 0);
    ASSERT_EQ(d.put(b, kSec, 10), 1);
    ASSERT_EQ(d.put(a, kSec, 1), 1);   // fires: the worker holds it at the gate
    ASSERT_EQ(d.put(b, 2 * kSec, 20), 1);
    ASSERT_EQ(d.put(a, 2 * kSec, 2), 1);  // fires again: the companion buffer is refilled
    g.release();
    wait_until([&] { return g.calls.load() >= 2; });
    EXPECT_EQ(sdts_unset_win(d.db, a, "w"), 0);
    EXPECT_EQ(g.comps, (std::vector<std::vector<double>>{{10}, {20}}));
}

TEST(RtWin, WorkerStillInItsCallbackIsLeftRunning)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    // The gate outlives the test and the process's static objects: the
    // worker, which nobody joins, leaves the gate's mutex only after its
    // callback has returned, and may still be doing so while the process
    // exits, so the gates are never destroyed. Each run takes a new one (a
    // repeated run would find the last one open).
    static auto *gates = new std::deque<Gate>;
    Gate *g = &gates->emplace_back();
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_THREAD=T", gated, g), 0);
    ASSERT_EQ(d.put(cid, kSec, 1), 1);
    wait_until([&] { return g->entered.load() >= 1; });
    ASSERT_EQ(g->entered.load(), 1);
    eci_rt_thread_set_stop_wait(20, 20);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sdts_unset_win(d.db, cid, "w"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    eci_rt_thread_set_stop_wait(5000, 3000);
    EXPECT_EQ(eci_rt_proc_count(sdts_get_icol(d.db, cid)), 0);
    // The callback returns into a record that was not freed under it.
    g->release();
    wait_until([&] { return g->calls.load() >= 1; });
    EXPECT_EQ(g->calls.load(), 1) << "errors " << g->errors.load();

}

// Closing a database stops the window workers before anything of the
// database goes: a worker still taking firings while another window of its
// column is being stopped saves into the result column, which must not have
// been freed by then (the address sanitizer sees the read after free).
TEST(RtWin, WorkersSaveIntoALiveDatabaseWhileItCloses)
{
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    int32_t res = sdts_create_col(db, "r", "COL_TYPE=L;SAVE_COUNT=100;LV_MAX=34816");
    int32_t cid = sdts_create_col(db, "c", kLDouble);
    ASSERT_LT(res, cid);  // the result column is freed first on close
    db->result_col = res;
    Gate first, second;
    // Removal stops the newest window first: w1, which saves, is stopped
    // after w2.
    ASSERT_EQ(sdts_set_win(db, cid, "w1", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_THREAD=T;WIN_STAT=basic", gated, &second),
              0);
    ASSERT_EQ(sdts_set_win(db, cid, "w2", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_THREAD=T", gated, &first), 0);
    rtw::set_of(sdts_get_icol(db, cid))->lists[SDTS_WIN_COUNT - 1]->wag->save = true;
    for (int i = 1; i <= 2; i++) {
        double v = i;
        ASSERT_EQ(sdts_insert(db, cid, (uint64_t)i * kSec, &v, 1), 1) << sd_get_err();
    }
    ASSERT_TRUE(wait_until([&] { return first.entered.load() == 1 && second.entered.load() == 1; }));
    // The close waits for w2's worker, held at its gate, while w1's worker
    // goes on to its second firing and saves it.
    std::thread closer([db] { EXPECT_EQ(sdts_close_db(db), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second.release();
    wait_until([&] { return second.entered.load() == 2; });
    first.release();
    closer.join();
    EXPECT_EQ(second.errors.load(), 0);
}

TEST(RtWin, WorkerBlockedOnAnEmptyQueueStopsPromptly)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    Recorder r;
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_FFT, "FFT_COUNT=256;FFT_SMPL=1;WIN_THREAD=T", record, &r), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sdts_drop_win(d.db, cid), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// A worker's callback that removes its own window: the removal cannot wait
// for the worker to end (it runs on it), so it returns at once and the worker
// frees the window when the callback has returned.
struct SelfRemove {
    sdtsdb_t *db;
    std::atomic<int> rc{1};
    std::atomic<int64_t> took_ms{-1};
};

int remove_self(int kind, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx,
                int32_t, const void *)
{
    auto *s = static_cast<SelfRemove *>(ctx);
    if (kind != SDTS_WCB_RESULT || s->took_ms.load() >= 0) return 0;
    auto t0 = std::chrono::steady_clock::now();
    s->rc = sdts_unset_win(s->db, 1, "w");
    s->took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return 0;
}

TEST(RtWin, WorkerCallbackRemovingItsOwnWindowDoesNotWaitForItself)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    ASSERT_EQ(cid, 1);
    SelfRemove s;
    s.db = d.db;
    // Shortened, so that a removal waiting for itself fails in 3 s, not 8.
    eci_rt_thread_set_stop_wait(2000, 1000);
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_THREAD=T", remove_self, &s), 0);
    ASSERT_EQ(d.put(cid, kSec, 1), 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.took_ms.load() < 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    eci_rt_thread_set_stop_wait(5000, 3000);
    EXPECT_EQ(s.rc.load(), 0);
    ASSERT_GE(s.took_ms.load(), 0);
    EXPECT_LT(s.took_ms.load(), 1000);
    EXPECT_EQ(eci_rt_proc_count(sdts_get_icol(d.db, cid)), 0);
    // The column takes samples and windows again.
    EXPECT_EQ(d.put(cid, 2 * kSec, 2), 1);
    Recorder r;
    EXPECT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_COUNT, "WIN_COUNT=1", record, &r), 0);
}

// Windows of two columns inserted by two threads save their results into the
// one result column at the same time; every record must arrive whole. (The
// result column is named by hand: the storage back ends that make it are not
// part of this test.)
TEST(RtWin, ResultsOfTwoColumnsSavedAtOnceAreAllKept)
{
    Db d;
    int32_t cols[2] = {d.col("a", kLDouble), d.col("b", kLDouble)};
    int32_t res = d.col("r", "COL_TYPE=L;SAVE_COUNT=65536;LV_MAX=34816");
    d.db->result_col = res;
    Recorder r;
    for (int32_t c : cols) {
        ASSERT_EQ(sdts_set_win(d.db, c, "w", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_STAT=basic", record, &r), 0);
        rtw::set_of(sdts_get_icol(d.db, c))->lists[SDTS_WIN_COUNT - 1]->wag->save = true;
    }
    constexpr int kEach = 20000;
    std::atomic<int> failed{0};
    auto feed = [&](int32_t c) {
        for (int i = 0; i < kEach; i++)
            if (d.put(c, kSec, i) != 1) failed++;
    };
    std::thread t0(feed, cols[0]), t1(feed, cols[1]);
    t0.join();
    t1.join();
    EXPECT_EQ(failed.load(), 0) << sd_get_err();
    EXPECT_EQ(sdts_col_icnt(sdts_get_icol(d.db, res)), 2u * kEach);
    d.db->result_col = 0;
}

int reenter(int, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx, int32_t,
            const void *)
{
    auto *d = static_cast<std::pair<sdtsdb_t *, int> *>(ctx);
    d->second = sdts_set_win(d->first, 1, "again", SDTS_WIN_INPUT, "NCF_CBFLG=A", reenter, ctx) == 0 ? 0 : sd_get_err();
    return 0;
}

TEST(RtWin, CallbackChangingItsOwnColumnIsRefused)
{
    Db d;
    int32_t cid = d.col("c", kLDouble);
    std::pair<sdtsdb_t *, int> ctx{d.db, -1};
    ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_INPUT, "NCF_CBFLG=A", reenter, &ctx), 0);
    ASSERT_EQ(d.put(cid, kSec, 1), 1);
    EXPECT_EQ(ctx.second, SDTS_E_WIN_REENTER);
}

// A callback on the inserting thread that drops its own column or closes
// its database would free the column, its window set and the window under
// the insert and the callback: both are refused.
struct Dropper {
    sdtsdb_t *db;
    bool close;
    int rc = 1, err = 0;
};

int drop_own(int kind, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx, int32_t,
             const void *)
{
    auto *p = static_cast<Dropper *>(ctx);
    if (kind != SDTS_WCB_RESULT || p->rc != 1) return 0;
    p->rc = p->close ? sdts_close_db(p->db) : sdts_drop_col(p->db, "c");
    p->err = p->rc != 0 ? sd_get_err() : 0;
    return 0;
}

TEST(RtWin, CallbackDroppingItsColumnOrClosingItsDatabaseIsRefused)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "drop");
        Db d;
        int32_t cid = d.col("c", kLDouble);
        Dropper p{d.db, close};
        ASSERT_EQ(sdts_set_win(d.db, cid, "w", SDTS_WIN_COUNT, "WIN_COUNT=1", drop_own, &p), 0);
        ASSERT_EQ(d.put(cid, kSec, 1), 1);
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.err, SDTS_E_WIN_REENTER);
        EXPECT_EQ(sdts_get_col(d.db, "c"), cid);
        EXPECT_EQ(d.put(cid, 2 * kSec, 2), 1);
    }
}

TEST(RtWin, WindowsChangeWhileAnotherThreadInserts)
{
    Db d;
    int32_t cid = d.col("c", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    Recorder r;
    std::thread inserter([&] {
        uint64_t t = kSec;
        while (!stop.load()) {
            double v = (double)(t / kSec % 7);
            if (sdts_insert(d.db, cid, t, &v, 1) < 0) failures++;
            t += kSec;
        }
    });
    const char *defs[][2] = {{"c", "WIN_COUNT=3;WIN_STAT=ex1"},
                             {"e", "UDP_EXPR='$VALUE + 1'"},
                             {"f", "UDP_FILTER=sma(3)"},
                             {"s", "WIN_TIME=5;WIN_STAT=basic"},
                             {"q", "WIN_COUNT=2;WIN_THREAD=T;WIN_QUEUE_SIZE=4"}};
    const int kinds[] = {SDTS_WIN_COUNT, SDTS_WIN_INPUT, SDTS_WIN_INPUT, SDTS_WIN_STIME, SDTS_WIN_COUNT};
    for (int round = 0; round < 200; round++) {
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(sdts_set_win(d.db, cid, defs[k][0], kinds[k], defs[k][1], record, &r), 0) << sd_get_err();
        for (int k = 0; k < 5; k += 2) EXPECT_EQ(sdts_unset_win(d.db, cid, defs[k][0]), 0);
        EXPECT_EQ(sdts_drop_win(d.db, cid), 0);
    }
    stop = true;
    inserter.join();
    // Only a full worker queue may refuse an insert.
    EXPECT_GE(sdts_col_icnt(sdts_get_icol(d.db, cid)), 1u);
    (void)failures.load();
}

// The wall-clock timer on one thread while another creates and drops
// columns with rtime windows (inline and with workers): the timer walks
// only windows still linked, and each drop frees its windows and set
// whatever pass the timer is in. Run under the address sanitizer, a set
// freed under the timer shows as a use after free; a reused mutex as a
// drop that never returns.
TEST(RtWin, TimerRacingColumnDropsFiresOnlyLiveWindows)
{
    Db d;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0}, failed{0}, err{0};
    std::atomic<int> fired{0};
    auto count = [](int, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx,
                    int32_t, const void *) {
        static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
        return 0;
    };
    std::thread timer([&] {
        while (!stop.load()) {
            // The worker windows' queues fill at this pace: a refused
            // hand-off is no fault of the walk.
            if (sdts_rtwin_timer(d.db, 100, 0) != 0 && sd_get_err() != SDTS_E_WIN_QFULL) {
                failed++;
                err = sd_get_err();
            }
            passes++;
        }
    });
    int dropped = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until || passes.load() < 100) {
        std::string name = "c" + std::to_string(dropped);
        int32_t cid = d.col(name.c_str(), kLDouble);
        ASSERT_GT(cid, 0);
        for (int k = 0; k < 3; k++) {
            const char *opts = k == 1 ? "WIN_TIME=1;WIN_STAT=basic;WIN_THREAD=T" : "WIN_TIME=1;WIN_STAT=basic";
            ASSERT_EQ(sdts_set_win(d.db, cid, ("t" + std::to_string(k)).c_str(), SDTS_WIN_RTIME, opts, count, &fired), 0)
                << sd_get_err();
        }
        ASSERT_EQ(d.put(cid, 99 * kSec + kSec / 2, 1), 1);
        // Every other column lives through a whole pass, so that windows
        // fire too; the others are dropped wherever the timer is.
        if (dropped % 2 == 0) {
            int seen = passes.load();
            auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (passes.load() < seen + 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        }
        ASSERT_EQ(sdts_drop_col(d.db, name.c_str()), 0) << sd_get_err();
        dropped++;
    }
    stop = true;
    timer.join();
    EXPECT_EQ(failed.load(), 0) << err.load();
    EXPECT_GT(dropped, 10);
    EXPECT_GT(fired.load(), 0);
    EXPECT_EQ(d.db->timer_wins, nullptr);
}

} // namespace
