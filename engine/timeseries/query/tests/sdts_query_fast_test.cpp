/*
 * The shortcuts of query cursors against the general path: every query of
 * a table runs twice, once as compiled today and once with the general
 * path forced (sdts_query_set_general), and every row, time, record kind,
 * cell (doubles bit for bit) and error must be the same. Each case also
 * names the shortcut it expects, so that a query meant for a shortcut
 * that silently falls back to the general path (and so compares the
 * general path with itself) fails.
 *
 * The data spans several cursor blocks and holds what the shortcuts must
 * get right: H columns of two rates and types, an M column with a rate
 * change, a coded M column, L columns with repeated times and NaN, an
 * array column, a text column; and a stored database read from its files.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "sdts_mem_db.h"
#include "sdts_stored_db.h"
#include "sdts_test_util.h"
#include "sd.h"
#include "sdts_cur.h"
#include "sdts_ins.h"
#include "sdts_query_int.h"
#include "sdts_rate.h"
#include "sdts_sql.h"

namespace {

constexpr uint64_t kT = 1717200000000000000ull; // 2024-06-01T00:00:00Z
constexpr uint64_t kS = 1000000000ull;
constexpr uint64_t kMs = 1000000ull;

std::string at(uint64_t ns) { return std::to_string(kT + ns); }

/* Which shortcut a compiled query takes. */
enum Path { kGeneral, kTime, kRuns, kRows };

Path path_of(sdtscur_t *c)
{
    const sdtsquery_t *q = (const sdtsquery_t *)sdts_curp(c)->query;
    if (q->runs) return kRuns;
    if ((q->flags & SDTS_CUR_QROWS) != 0) return kRows;
    return kGeneral;
}

/* A cell exactly: count, length and the bytes (doubles as their bits). */
std::string cell(const sdtsqdesc_t &d, const sdtscurval_t &v)
{
    char buf[96];
    if (v.count <= 0 || v.value == nullptr) {
        snprintf(buf, sizeof buf, "n%d/%d", v.count, v.len);
        return buf;
    }
    std::string out = std::to_string(v.count) + ":" + std::to_string(v.len) + ":";
    const uint8_t *p = (const uint8_t *)v.value;
    if (d.type == ECI_EXP_T_DOUBLE && v.len == 8) {
        double x;
        memcpy(&x, p, 8);
        snprintf(buf, sizeof buf, "%a", x);
        return out + buf;
    }
    for (int32_t i = 0; i < v.len && i < 64; i++) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

/* Every row of sql as text, each error as "e:" (open) or "f:" (fetch)
 * with its code and message; *path receives the shortcut taken. With
 * width > 0 the values are read into an array of that many records. */
std::vector<std::string> rows_of(sdtsdb_t *db, const std::string &sql, Path *path, int32_t width = 0)
{
    sd_clear_err();
    sdtscur_t *c = sdts_open_query(db, sql.c_str(), nullptr, 0);
    if (c == nullptr) {
        *path = kGeneral;
        return {"e:" + std::to_string(sd_get_err()) + " " + sd_get_err_msg()};
    }
    *path = path_of(c);
    const sdtsqdesc_t *d = (const sdtsqdesc_t *)c->qdesc;
    const int32_t n = width > 0 ? width : c->ncol;
    std::vector<std::string> rows;
    std::vector<sdtscurval_t> v((size_t)n);
    int r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        if (sdts_get_cur_val(c, v.data(), n) != 0) {
            rows.push_back("v:" + std::to_string(sd_get_err()));
            break;
        }
        std::string row = std::string(1, (char)c->rflg) + " " + std::to_string(c->ts) + " w" +
                          std::to_string(c->win_no) + "/" + std::to_string(c->win_mark);
        for (int32_t i = 0; i < n && i < c->ncol; i++) row += " " + cell(d[i], v[i]) + "@" + std::to_string(v[i].ts);
        rows.push_back(row);
    }
    if (r < 0) rows.push_back("f:" + std::to_string(sd_get_err()) + " " + sd_get_err_msg());
    sdts_close_cur(c);
    return rows;
}

struct Case {
    std::string sql;
    Path path;      /* the shortcut expected */
    int32_t width;  /* values read per row; 0: every output */
};

/* Runs each case both ways and compares. */
void compare(sdtsdb_t *db, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        Path fast_path, general_path;
        std::vector<std::string> fast = rows_of(db, c.sql, &fast_path, c.width);
        int was = sdts_query_set_general(1);
        std::vector<std::string> general = rows_of(db, c.sql, &general_path, c.width);
        sdts_query_set_general(was);
        EXPECT_EQ(general_path, kGeneral);
        if (c.path == kTime) {
            // Only the row evaluation changed: the same routine runs.
            EXPECT_EQ(fast_path, kGeneral);
        } else {
            EXPECT_EQ(fast_path, c.path);
        }
        EXPECT_EQ(fast, general);
    }
}

/* Memory data over 30 s from kT:
 *   h    H double at 1 kHz (30,000 samples: many blocks)
 *   hi   H int32 at 100 Hz
 *   m    M double at 50 Hz, 200 Hz from 10 s on (a new rate entry)
 *   mc   M double, COMP_UNIT 100, 20 Hz
 *   l    L double, one value per 250 ms, every tenth time twice, a NaN at 7 s
 *   lu   L uint64 above 2^63, one per second
 *   lf   L float, one per 500 ms
 *   arr  L int16[3], one per second
 *   s    L string, one per 3 s */
class QueryFast : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine_.ok());
        h_ = m_.col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=40000")->cid;
        hi_ = m_.col("hi", "COL_TYPE=H;DATA_TYPE=int32;SMPL_RATE=100;SAVE_COUNT=4000")->cid;
        m_col_ = m_.col("m", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=50;SAVE_COUNT=8000")->cid;
        mc_ = m_.col("mc", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=20;COMP_UNIT=100;SAVE_COUNT=2000")->cid;
        l_ = m_.col("l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=400")->cid;
        lu_ = m_.col("lu", "COL_TYPE=L;DATA_TYPE=uint64;SAVE_COUNT=100")->cid;
        lf_ = m_.col("lf", "COL_TYPE=L;DATA_TYPE=float;SAVE_COUNT=100")->cid;
        arr_ = m_.col("arr", "COL_TYPE=L;DATA_TYPE=int16[3];SAVE_COUNT=100")->cid;
        s_ = m_.col("s", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=16;SAVE_COUNT=100")->cid;
        std::vector<double> hv(30000);
        for (int k = 0; k < 30000; k++) hv[k] = sin(k * 0.001) * 1000.0 + k * 1e-7;
        ASSERT_EQ(sdts_insert(m_.db, h_, kT, hv.data(), 30000), 30000) << sd_get_err_msg();
        std::vector<int32_t> iv(3000);
        for (int k = 0; k < 3000; k++) iv[k] = (k * 37) % 1001 - 500;
        ASSERT_EQ(sdts_insert(m_.db, hi_, kT, iv.data(), 3000), 3000) << sd_get_err_msg();
        std::vector<double> mv(500);
        for (int k = 0; k < 500; k++) mv[k] = k * 0.3 - 7;
        ASSERT_EQ(sdts_insert(m_.db, m_col_, kT, mv.data(), 500), 500) << sd_get_err_msg();
        ASSERT_EQ(sdts_set_smpl_rate(m_.db, "m", 200), 0) << sd_get_err_msg();
        std::vector<double> mv2(4000);
        for (int k = 0; k < 4000; k++) mv2[k] = 1.0 / (k + 3);
        ASSERT_EQ(sdts_insert(m_.db, m_col_, kT + 10 * kS, mv2.data(), 4000), 4000) << sd_get_err_msg();
        std::vector<double> cv(600);
        for (int k = 0; k < 600; k++) cv[k] = (k % 17) * 0.25;
        ASSERT_EQ(sdts_insert(m_.db, mc_, kT, cv.data(), 600), 600) << sd_get_err_msg();
        for (int k = 0; k < 120; k++) {
            double v = k == 28 ? NAN : k * 0.1 - 3;
            ASSERT_EQ(sdts_insert(m_.db, l_, kT + k * 250 * kMs, &v, 8), 1) << sd_get_err_msg();
            if (k % 10 == 0) {
                v += 100; // the same time again: a row keeps this one
                ASSERT_EQ(sdts_insert(m_.db, l_, kT + k * 250 * kMs, &v, 8), 1) << sd_get_err_msg();
            }
        }
        for (int k = 0; k < 30; k++) {
            uint64_t v = 9223372036854775808ull + (uint64_t)k * 1000003u;
            ASSERT_EQ(sdts_insert(m_.db, lu_, kT + k * kS, &v, 8), 1) << sd_get_err_msg();
            int16_t a[3] = {(int16_t)k, (int16_t)(k * k), (int16_t)-k};
            ASSERT_EQ(sdts_insert(m_.db, arr_, kT + k * kS, a, 6), 1) << sd_get_err_msg();
        }
        for (int k = 0; k < 60; k++) {
            float f = k * 0.7f - 1;
            ASSERT_EQ(sdts_insert(m_.db, lf_, kT + k * 500 * kMs, &f, 4), 1) << sd_get_err_msg();
        }
        for (int k = 0; k < 10; k++) {
            std::string t = "v" + std::to_string(k);
            ASSERT_EQ(sdts_insert(m_.db, s_, kT + k * 3 * kS, t.c_str(), (int32_t)t.size() + 1), 1);
        }
    }

    EngineStarted engine_;
    MemDb m_;
    int32_t h_ = 0, hi_ = 0, m_col_ = 0, mc_ = 0, l_ = 0, lu_ = 0, lf_ = 0, arr_ = 0, s_ = 0;
};

const std::string kHour = " WHERE _ts BETWEEN " + at(0) + " AND " + at(30 * kS - 1);

TEST_F(QueryFast, AggregatesOfEveryKind)
{
    const char *funcs[] = {"AVG", "MAX", "MIN", "RNG", "SUM", "SUMSQ", "CV", "SE", "STDEV", "STDEVP", "VAR", "VARP"};
    std::vector<Case> cases;
    for (const char *col : {"h", "hi", "m", "mc", "l", "lu", "lf", "arr[1]"}) {
        std::string items;
        for (const char *f : funcs) items += std::string(items.empty() ? "" : ", ") + f + "(" + col + ")";
        cases.push_back({"SELECT " + items + " FROM cvdb" + kHour, kRuns, 0});
        cases.push_back({"SELECT " + items + " FROM cvdb GROUP BY TUMBLING(1, sec)", kRuns, 0});
        cases.push_back({"SELECT " + items + ", COUNT(*) FROM cvdb" + kHour + " GROUP BY TUMBLING(700, msec)", kRuns, 0});
    }
    for (const char *col : {"h", "hi", "m", "mc", "l", "lf", "lu", "arr"}) {
        std::string c = col;
        cases.push_back({"SELECT TOP(" + c + "), LAST(" + c + "), COUNT(" + c + "), COUNT(*) FROM cvdb GROUP BY TUMBLING(2, sec)",
                         kRuns, 0});
    }
    // Variable-size values go the general way.
    cases.push_back({"SELECT TOP(s), LAST(s), COUNT(s) FROM cvdb GROUP BY TUMBLING(2, sec)", kGeneral, 0});
    // Statistics of several columns together, and arithmetic over them.
    cases.push_back({"SELECT AVG(h), MAX(m), LAST(l), COUNT(hi) FROM cvdb GROUP BY TUMBLING(3, sec)", kRuns, 0});
    cases.push_back({"SELECT MAX(h) - MIN(h), SUM(hi) / COUNT(hi), -AVG(l) FROM cvdb" + kHour, kRuns, 0});
    // COUNT(*) counts the distinct times of all columns read: with several
    // columns the rows are evaluated.
    cases.push_back({"SELECT COUNT(*), AVG(h) FROM cvdb WHERE hi > -1000 OR hi IS NULL GROUP BY TUMBLING(1, sec)",
                     kGeneral, 0});
    cases.push_back({"SELECT COUNT(*), AVG(h), AVG(l) FROM cvdb GROUP BY TUMBLING(5, sec)", kGeneral, 0});
    // A time repeated in an L column is one row keeping its last value.
    cases.push_back({"SELECT COUNT(*), SUM(l), TOP(l), COUNT(l) FROM cvdb GROUP BY TUMBLING(1, sec)", kRuns, 0});
    // Descending without windows: the sums add the values newest first.
    cases.push_back({"SELECT AVG(h), SUM(m), TOP(h), LAST(h) FROM cvdb ORDER BY _ts DESC", kRuns, 0});
    cases.push_back({"SELECT SUM(l), COUNT(*) FROM cvdb ORDER BY _ts DESC", kRuns, 0});
    // Value-change windows.
    cases.push_back({"SELECT COUNT(*), SUM(l), LAST(l) FROM cvdb GROUP BY VCHG(l)", kRuns, 0});
    cases.push_back({"SELECT AVG(arr[2]), COUNT(*) FROM cvdb GROUP BY VCHG(arr, 4, sec)", kRuns, 0});
    compare(m_.db, cases);
}

TEST_F(QueryFast, RangesAndTheirEnds)
{
    std::vector<Case> cases = {
        // Empty ranges and ranges without data.
        {"SELECT AVG(h), COUNT(*), TOP(h) FROM cvdb WHERE _ts < 1", kRuns, 0},
        {"SELECT AVG(h), COUNT(*) FROM cvdb WHERE _ts BETWEEN " + at(40 * kS) + " AND " + at(50 * kS), kRuns, 0},
        {"SELECT AVG(h) FROM cvdb WHERE _ts BETWEEN " + at(40 * kS) + " AND " + at(50 * kS) +
             " GROUP BY TUMBLING(2, sec)", kRuns, 0},
        {"SELECT AVG(l), COUNT(l) FROM cvdb WHERE _ts BETWEEN " + at(250 * kMs + 1) + " AND " + at(500 * kMs - 1),
         kRuns, 0},
        // Ends on sample times, inclusive and exclusive.
        {"SELECT SUM(h), COUNT(*), TOP(h), LAST(h) FROM cvdb WHERE _ts BETWEEN " + at(1 * kS) + " AND " + at(2 * kS),
         kRuns, 0},
        {"SELECT SUM(h), COUNT(*), TOP(h), LAST(h) FROM cvdb WHERE _ts BETWEEN " + at(1 * kS) + " EXCLUSIVE AND " +
             at(2 * kS) + " EXCLUSIVE", kRuns, 0},
        {"SELECT SUM(l), COUNT(*) FROM cvdb WHERE _ts = " + at(2500 * kMs), kRuns, 0},
        {"SELECT SUM(l), COUNT(*) FROM cvdb WHERE _ts > " + at(2500 * kMs), kRuns, 0},
        {"SELECT SUM(l), COUNT(*) FROM cvdb WHERE _ts >= " + at(2500 * kMs), kRuns, 0},
        {"SELECT SUM(l), COUNT(*) FROM cvdb WHERE _ts <= " + at(2500 * kMs), kRuns, 0},
        // Window ends on sample times; a trailing part shorter than a window.
        {"SELECT AVG(m), COUNT(*) FROM cvdb WHERE _ts BETWEEN " + at(9 * kS) + " AND " + at(11 * kS) +
             " GROUP BY TUMBLING(20, msec)", kRuns, 0},
        {"SELECT AVG(mc), LAST(mc) FROM cvdb WHERE _ts BETWEEN " + at(kS / 2) + " AND " + at(7 * kS + 3) +
             " GROUP BY TUMBLING(1500, msec)", kRuns, 0},
        // Time given as text, and relative to it.
        {"SELECT AVG(h) FROM cvdb WHERE _ts BETWEEN '2024-06-01T00:00:03Z' AND '2024-06-01T00:00:04Z' + 500 msec",
         kRuns, 0},
        // LIMIT and OFFSET over result rows, HAVING.
        {"SELECT AVG(h) FROM cvdb GROUP BY TUMBLING(1, sec) LIMIT 4 OFFSET 3", kRuns, 0},
        {"SELECT AVG(h), COUNT(*) FROM cvdb GROUP BY TUMBLING(1, sec) HAVING AVG(h) > 0 AND COUNT(*) >= 1000",
         kRuns, 0},
        {"SELECT MAX(l) FROM cvdb GROUP BY TUMBLING(2, sec) HAVING COUNT(l) > 8 OR MAX(l) IS NULL", kRuns, 0},
        // Plain columns and pseudo-columns beside HAVING: only result rows.
        {"SELECT h, _ts, _wid, _rflg, SUM(h) FROM cvdb GROUP BY TUMBLING(4, sec) HAVING SUM(h) < 0", kRuns, 0},
    };
    compare(m_.db, cases);
}

TEST_F(QueryFast, ConditionsThatStay)
{
    std::vector<Case> cases = {
        // The time condition goes; the rest of WHERE is evaluated per row.
        {"SELECT AVG(h), COUNT(*) FROM cvdb WHERE _ts BETWEEN " + at(2 * kS) + " AND " + at(9 * kS) + " AND h > 0",
         kTime, 0},
        {"SELECT AVG(h), COUNT(*) FROM cvdb WHERE h > 0 AND _ts >= " + at(2 * kS) + " AND h < 500", kTime, 0},
        {"SELECT h FROM cvdb WHERE h < 0 AND _ts < " + at(3 * kS), kTime, 0},
        {"SELECT l, lf FROM cvdb WHERE (l > 0 OR lf < 3) AND _ts BETWEEN " + at(kS) + " AND " + at(6 * kS), kTime, 0},
        {"SELECT SUM(l) FROM cvdb WHERE _ts > " + at(kS) + " AND NOT l > 5 GROUP BY TUMBLING(2, sec)", kTime, 0},
        // In brackets _ts is compared row by row as a value, not a range.
        {"SELECT AVG(h) FROM cvdb WHERE (_ts > " + at(3 * kS) + ")", kGeneral, 0},
        {"SELECT COUNT(*) FROM cvdb WHERE (_ts < " + at(kS) + " OR _ts > " + at(29 * kS) + ")", kGeneral, 0},
        {"SELECT h FROM cvdb WHERE (_ts < " + at(2 * kMs) + " OR _ts > " + at(29999 * kMs) + ")", kGeneral, 0},
        // A time condition joined by OR is refused, either way.
        {"SELECT AVG(h) FROM cvdb WHERE _ts > " + at(kS) + " OR h > 1", kGeneral, 0},
        {"SELECT h FROM cvdb WHERE h > 1 OR _ts < " + at(kS), kGeneral, 0},
        {"SELECT AVG(h) FROM cvdb WHERE _ts != " + at(kS), kGeneral, 0},
        // Items that are evaluated per row keep the general path.
        {"SELECT AVG(h * 2), COUNT(*) FROM cvdb" + kHour, kTime, 0},
        {"SELECT ABS(AVG(h)) FROM cvdb" + kHour, kTime, 0},
        {"SELECT h + 1 FROM cvdb WHERE _ts < " + at(5 * kMs), kTime, 0},
        {"SELECT AVG(h), h FROM cvdb WHERE _ts < " + at(5 * kMs) + " GROUP BY TUMBLING(1, msec)", kTime, 0},
    };
    compare(m_.db, cases);
}

TEST_F(QueryFast, PlainColumnRows)
{
    std::vector<Case> cases = {
        {"SELECT h FROM cvdb" + kHour, kRows, 0},
        {"SELECT h FROM cvdb", kRows, 0},
        {"SELECT hi, h FROM cvdb WHERE _ts BETWEEN " + at(2 * kS) + " AND " + at(4 * kS), kRows, 0},
        {"SELECT h, hi FROM cvdb WHERE _ts BETWEEN " + at(2 * kS) + " AND " + at(4 * kS) + " ORDER BY _ts DESC",
         kRows, 0},
        {"SELECT h FROM cvdb WHERE _ts >= " + at(29990 * kMs) + " LIMIT 4 OFFSET 2", kRows, 0},
        {"SELECT * FROM cvdb WHERE _ts BETWEEN " + at(2 * kS) + " AND " + at(3 * kS), kRows, 0},
        {"SELECT m, mc, l, lu, lf, arr, s FROM cvdb WHERE _ts < " + at(12 * kS), kRows, 0},
        // A shorter value array than the outputs.
        {"SELECT h, hi FROM cvdb WHERE _ts BETWEEN " + at(2 * kS) + " AND " + at(4 * kS), kRows, 1},
        // Outputs that are not the columns in order stay with the query's records.
        {"SELECT h, h FROM cvdb WHERE _ts < " + at(20 * kMs), kGeneral, 0},
        {"SELECT arr[1], l FROM cvdb WHERE _ts < " + at(5 * kS), kGeneral, 0},
        {"SELECT h, _ts FROM cvdb WHERE _ts < " + at(20 * kMs), kTime, 0},
    };
    compare(m_.db, cases);
}

/* The same through data files: a stored database synchronised at close
 * and reopened, read from its files (and from memory after new inserts). */
class QueryFastStored : public stored_db::Test {};

TEST_F(QueryFastStored, FromFilesAndMemory)
{
    using stored_db::kNs;
    using stored_db::T0;
    ASSERT_NE(open("SYNC_PERIOD_H=10;SYNC_PERIOD_L=10;"), nullptr) << sd_get_err_msg();
    int32_t h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=100;SAVE_COUNT=20000;WR_DATA=Y");
    int32_t l = sdts_create_col(db_, "l", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=2000;WR_DATA=Y");
    ASSERT_GT(h, 0) << sd_get_err_msg();
    ASSERT_GT(l, 0) << sd_get_err_msg();
    std::vector<double> hv(12000);
    for (int k = 0; k < 12000; k++) hv[k] = cos(k * 0.01) * 50 + k * 1e-3;
    ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, hv.data(), 12000), 12000) << sd_get_err_msg();
    for (int k = 0; k < 1200; k++) {
        int32_t v = (k * 7919) % 2001 - 1000;
        ASSERT_EQ(sdts_insert(db_, l, T0 * kNs + (uint64_t)k * 100000000u, &v, 4), 1) << sd_get_err_msg();
    }
    ASSERT_EQ(close(), 0) << sd_get_err_msg();
    ASSERT_NE(open("SYNC_PERIOD_H=10;SYNC_PERIOD_L=10;"), nullptr) << sd_get_err_msg();
    h = sdts_get_col(db_, "h");
    ASSERT_GT(h, 0);
    // Memory goes on where the files end.
    ASSERT_EQ(sdts_insert(db_, h, T0 * kNs + 120 * kNs, hv.data(), 500), 500) << sd_get_err_msg();
    const std::string range = " WHERE _ts BETWEEN " + std::to_string(T0 * kNs + 5 * kNs) + " AND " +
                              std::to_string(T0 * kNs + 115 * kNs);
    std::vector<Case> cases;
    for (const char *src : {"cvdb", "cvdb.file"}) {
        std::string from = std::string(" FROM ") + src;
        cases.push_back({"SELECT AVG(h), SUM(l), COUNT(l), TOP(h), LAST(l)" + from + range, kRuns, 0});
        cases.push_back({"SELECT AVG(h), MIN(h), MAX(h), COUNT(*)" + from + " GROUP BY TUMBLING(7, sec)", kRuns, 0});
        cases.push_back({"SELECT SUM(l), COUNT(*)" + from + range + " GROUP BY TUMBLING(1, minutes)", kRuns, 0});
        cases.push_back({"SELECT STDEV(h)" + from + " ORDER BY _ts DESC", kRuns, 0});
        // Stored columns are not walked as grids; the rows are still table records.
        cases.push_back({"SELECT h" + from + range, kRows, 0});
        cases.push_back({"SELECT l, h" + from + range + " ORDER BY _ts DESC", kRows, 0});
    }
    compare(db_, cases);
}

} // namespace
