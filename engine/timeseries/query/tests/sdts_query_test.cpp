/*
 * SELECT through query cursors over a small data set of four columns: the
 * exact rows, cell types and times of a table of statements, the refused
 * statements with their codes and messages, a million-item IN list, and
 * the output description.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdts_mem_db.h"
#include "eci_exp.h"
#include "sd.h"
#include "sdts_cur.h"
#include "sdts_ins.h"
#include "scratch_dir.h"
#include "sdts_sql.h"
#include "sdts_test_util.h"

namespace {

constexpr uint64_t kT = 1717200000000000000ull; // 2024-06-01T00:00:00Z
constexpr uint64_t kS = 1000000000ull;

/* a: double, k * 1.5 at T + k s (k = 0..9)
 * b: int32, 10 * k at T + 2k s (k = 0..4)
 * s: string, "one" at T + 1 s, "five" at T + 5 s
 * arr: int16[3], {1,2,3} at T, {4,5,6} at T + 3 s */
class Query : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine_.ok());
        a_ = m_.col("a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100")->cid;
        b_ = m_.col("b", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100")->cid;
        s_ = m_.col("s", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=32;SAVE_COUNT=100")->cid;
        arr_ = m_.col("arr", "COL_TYPE=L;DATA_TYPE=int16[3];SAVE_COUNT=100")->cid;
        for (int k = 0; k < 10; k++) {
            double v = k * 1.5;
            ASSERT_EQ(sdts_insert(m_.db, a_, kT + k * kS, &v, 8), 1) << sd_get_err();
        }
        for (int k = 0; k < 5; k++) {
            int32_t v = 10 * k;
            ASSERT_EQ(sdts_insert(m_.db, b_, kT + 2 * k * kS, &v, 4), 1) << sd_get_err();
        }
        ASSERT_EQ(sdts_insert(m_.db, s_, kT + kS, "one", 4), 1);
        ASSERT_EQ(sdts_insert(m_.db, s_, kT + 5 * kS, "five", 5), 1);
        int16_t x[3] = {1, 2, 3}, y[3] = {4, 5, 6};
        ASSERT_EQ(sdts_insert(m_.db, arr_, kT, x, 6), 1);
        ASSERT_EQ(sdts_insert(m_.db, arr_, kT + 3 * kS, y, 6), 1);
    }

    static std::string cell(const sdtsqdesc_t &d, const sdtscurval_t &v)
    {
        if (v.count <= 0) return "null";
        if (v.value == nullptr) return "?";
        char buf[64];
        const uint8_t *p = (const uint8_t *)v.value;
        switch (d.type) {
        case ECI_EXP_T_DOUBLE: {
            double x;
            memcpy(&x, p, 8);
            snprintf(buf, sizeof buf, "%g", x);
            return buf;
        }
        case ECI_EXP_T_INT: {
            int64_t x;
            memcpy(&x, p, 8);
            return std::to_string(x);
        }
        case ECI_EXP_T_UINT: {
            uint64_t x;
            memcpy(&x, p, 8);
            return std::to_string(x);
        }
        case 3: {
            int32_t x;
            memcpy(&x, p, 4);
            return std::to_string(x);
        }
        case 2: {
            std::string out;
            for (int32_t i = 0; i + 2 <= v.len; i += 2) {
                int16_t x;
                memcpy(&x, p + i, 2);
                out += (out.empty() ? "" : ",") + std::to_string(x);
            }
            return "{" + out + "}";
        }
        case ECI_EXP_T_TEXT: return "'" + std::string((const char *)p, strnlen((const char *)p, (size_t)v.len)) + "'";
        default: snprintf(buf, sizeof buf, "t%d/%d", d.type, v.len); return buf;
        }
    }

    static std::string secs(uint64_t ts)
    {
        if (ts < kT) return "@" + std::to_string(ts);
        char buf[32];
        uint64_t d = ts - kT;
        if (d % kS == 0) snprintf(buf, sizeof buf, "%llu", (unsigned long long)(d / kS));
        else snprintf(buf, sizeof buf, "%.9g", (double)d / 1e9);
        return buf;
    }

    /* Rows as "D 3 a=4.5 b=null", or "e:<code> <message>". */
    std::vector<std::string> run(const std::string &sql)
    {
        sdtscur_t *c = sdts_open_query(m_.db, sql.c_str(), nullptr, 0);
        if (c == nullptr) return {"e:" + std::to_string(sd_get_err()) + " " + sd_get_err_msg()};
        const sdtsqdesc_t *d = (const sdtsqdesc_t *)c->qdesc;
        std::vector<std::string> rows;
        std::vector<sdtscurval_t> v((size_t)c->ncol);
        int r;
        while ((r = sdts_fetch_cur(c)) == 1) {
            if (sdts_get_cur_val(c, v.data(), c->ncol) != 0) {
                rows.push_back("v:" + std::to_string(sd_get_err()));
                break;
            }
            std::string row = std::string(1, (char)c->rflg) + " " + secs(c->ts);
            for (int32_t i = 0; i < c->ncol; i++) row += " " + std::string(d[i].label) + "=" + cell(d[i], v[i]);
            rows.push_back(row);
        }
        if (r < 0) rows.push_back("f:" + std::to_string(sd_get_err()) + " " + sd_get_err_msg());
        sdts_close_cur(c);
        return rows;
    }

    EngineStarted engine_;
    MemDb m_;
    int32_t a_ = 0, b_ = 0, s_ = 0, arr_ = 0;
};

using Rows = std::vector<std::string>;

TEST_F(Query, StatementsAndTheirRows)
{
    ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS a AS x"), 0) << sd_get_err_msg();
    struct Case {
        const char *sql;
        Rows rows;
    };
    const Case cases[] = {
        {"SELECT a, b FROM cvdb WHERE _ts <= '2024-06-01T00:00:03Z'",
         {"D 0 a=0 b=0", "D 1 a=1.5 b=null", "D 2 a=3 b=10", "D 3 a=4.5 b=null"}},
        // Rows come from the columns read: b alone has five.
        {"SELECT b FROM cvdb", {"D 0 b=0", "D 2 b=10", "D 4 b=20", "D 6 b=30", "D 8 b=40"}},
        {"SELECT * FROM cvdb WHERE _ts < '2024-06-01T00:00:02Z'",
         {"D 0 a=0 b=0 s=null arr={1,2,3}", "D 1 a=1.5 b=null s='one' arr=null"}},
        {"SELECT a FROM cvdb WHERE _ts = 1717200005000000000", {"D 5 a=7.5"}},
        {"SELECT a FROM cvdb WHERE _ts BETWEEN '2024-06-01T00:00:02Z' AND '2024-06-01T00:00:04Z' EXCLUSIVE",
         {"D 2 a=3", "D 3 a=4.5"}},
        {"SELECT a FROM cvdb WHERE _ts < 1", {}},
        // Time 0 stands for an unset end of the range: equal to it is empty, as <= 0 is.
        {"SELECT a FROM cvdb WHERE _ts = 0", {}},
        {"SELECT a FROM cvdb WHERE _ts BETWEEN NOW - 1 hour AND NOW", {}},
        {"SELECT a, b FROM cvdb WHERE b >= 20", {"D 4 a=6 b=20", "D 6 a=9 b=30", "D 8 a=12 b=40"}},
        {"SELECT a FROM cvdb WHERE a > 3 AND a <= 6 ORDER BY _ts DESC", {"D 4 a=6", "D 3 a=4.5"}},
        {"SELECT a * 2 + b FROM cvdb WHERE b > 0",
         {"D 2 a * 2 + b=16", "D 4 a * 2 + b=32", "D 6 a * 2 + b=48", "D 8 a * 2 + b=64"}},
        // Windows of 3 s over [0 s, 9 s]: three whole windows, the rest is not one.
        {"SELECT AVG(a), MAX(a) FROM cvdb GROUP BY TUMBLING(3, sec)",
         {"S 0 AVG(a)=1.5 MAX(a)=3", "S 3 AVG(a)=6 MAX(a)=7.5", "S 6 AVG(a)=10.5 MAX(a)=12"}},
        {"SELECT a, AVG(a) FROM cvdb GROUP BY TUMBLING(3, sec) LIMIT 6",
         {"D 0 a=0 AVG(a)=null", "D 1 a=1.5 AVG(a)=null", "D 2 a=3 AVG(a)=null", "S 0 a=null AVG(a)=1.5",
          "D 3 a=4.5 AVG(a)=null", "D 4 a=6 AVG(a)=null"}},
        // Only b is read: its rows are at 0, 2, 4, 6, 8 s, and [0 s, 8 s] holds two windows.
        {"SELECT COUNT(*), COUNT(b), SUM(b) FROM cvdb GROUP BY TUMBLING(3, sec)",
         {"S 0 COUNT(*)=2 COUNT(b)=2 SUM(b)=10", "S 3 COUNT(*)=1 COUNT(b)=1 SUM(b)=20"}},
        {"SELECT COUNT(*), COUNT(b), SUM(b) FROM cvdb WHERE a >= 0 GROUP BY TUMBLING(3, sec)",
         {"S 0 COUNT(*)=3 COUNT(b)=2 SUM(b)=10", "S 3 COUNT(*)=3 COUNT(b)=1 SUM(b)=20",
          "S 6 COUNT(*)=3 COUNT(b)=2 SUM(b)=70"}},
        {"SELECT SUM(b), _rflg FROM cvdb WHERE a >= 0 GROUP BY TUMBLING(3, sec) HAVING SUM(b) > 15",
         {"S 3 SUM(b)=20 _rflg=83", "S 6 SUM(b)=70 _rflg=83"}},
        {"SELECT SUM(b) FROM cvdb WHERE a >= 0 GROUP BY TUMBLING(3, sec) HAVING COUNT(b) > 1",
         {"S 0 SUM(b)=10", "S 6 SUM(b)=70"}},
        {"SELECT TOP(a), LAST(a), LAST(s) FROM cvdb GROUP BY TUMBLING(3, sec)",
         {"S 0 TOP(a)=0 LAST(a)=3 LAST(s)='one'", "S 3 TOP(a)=4.5 LAST(a)=7.5 LAST(s)='five'",
          "S 6 TOP(a)=9 LAST(a)=12 LAST(s)=null"}},
        // The first and last values of an array column are handed out whole.
        {"SELECT TOP(arr), LAST(arr) FROM cvdb WHERE _ts <= 1717200003000000000",
         {"S 0 TOP(arr)={1,2,3} LAST(arr)={4,5,6}"}},
        // Value-change windows of b: the first value and each change begin a window; the
        // first window runs from time 0 to the first value, and the time after the last
        // change is no window.
        {"SELECT COUNT(*), LAST(b) FROM cvdb GROUP BY VCHG(b)",
         {"S @0 COUNT(*)=0 LAST(b)=null", "S 0 COUNT(*)=1 LAST(b)=0", "S 2 COUNT(*)=1 LAST(b)=10",
          "S 4 COUNT(*)=1 LAST(b)=20", "S 6 COUNT(*)=1 LAST(b)=30"}},
        // Without windows the result row comes at the end, at the first row's time.
        {"SELECT COUNT(*) FROM cvdb", {"S 0 COUNT(*)=10"}},
        {"SELECT AVG(b) FROM cvdb.mem WHERE _ts >= '2024-06-01T00:00:04Z'", {"S 4 AVG(b)=30"}},
        {"SELECT x FROM cvdb WHERE _ts <= 1717200001000000000", {"D 0 x=0", "D 1 x=1.5"}},
        {"SELECT arr[0], arr[2], arr[0] + arr[2] FROM cvdb",
         {"D 0 arr[0]={1} arr[2]={3} arr[0] + arr[2]=4", "D 3 arr[0]={4} arr[2]={6} arr[0] + arr[2]=10"}},
        {"SELECT a FROM cvdb WHERE 5 = ANY(arr)", {"D 3 a=4.5"}},
        {"SELECT a FROM cvdb WHERE 3 >= ALL(arr)", {"D 0 a=0"}},
        {"SELECT a FROM cvdb WHERE arr = ARRAY(4, 5, 6)", {"D 3 a=4.5"}},
        // <> is false only when every element is equal: a row without arr is not equal.
        {"SELECT a FROM cvdb WHERE arr <> ARRAY(4, 5, 6) AND _ts < 1717200002000000000", {"D 0 a=0", "D 1 a=1.5"}},
        {"SELECT s FROM cvdb WHERE s LIKE 'f%'", {"D 5 s='five'"}},
        {"SELECT b FROM cvdb WHERE b IN (10, 30, 99)", {"D 2 b=10", "D 6 b=30"}},
        {"SELECT b FROM cvdb WHERE b NOT IN (10, 30)", {"D 0 b=0", "D 4 b=20", "D 8 b=40"}},
        {"SELECT a FROM cvdb LIMIT 2", {"D 0 a=0", "D 1 a=1.5"}},
        {"SELECT a FROM cvdb LIMIT 2 OFFSET 3", {"D 3 a=4.5", "D 4 a=6"}},
        {"SELECT a FROM cvdb LIMIT 3, 2", {"D 3 a=4.5", "D 4 a=6"}},
        // The largest counts: the offset and the limit are not added up.
        {"SELECT a FROM cvdb LIMIT 9223372036854775807 OFFSET 8", {"D 8 a=12", "D 9 a=13.5"}},
        {"SELECT a FROM cvdb LIMIT 1 OFFSET 9223372036854775807", {}},
        {"SELECT _ts, _wid, _rflg FROM cvdb WHERE _ts <= 1717200001000000000",
         {"D 0 _ts=1717200000000000000 _wid=0 _rflg=68", "D 1 _ts=1717200001000000000 _wid=0 _rflg=68"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(run(c.sql), c.rows);
    }
}

TEST_F(Query, RefusedStatements)
{
    struct Case {
        const char *sql;
        std::string error;
    };
    const Case cases[] = {
        {"SELECT zz FROM cvdb", "e:172006 Error:[USR-172006] Column not found 'zz'."},
        {"SELECT arr[3] FROM cvdb", "e:172027 Error:[USR-172027] Specified array index is out of range 'arr'."},
        {"SELECT a[0] FROM cvdb", "e:172036 Error:[USR-172036] Column is not an array type 'a'."},
        {"SELECT a FROM cvdb WHERE AVG(a) > 1",
         "e:172032 Error:[USR-172032] Aggregate functions cannot be used with incorrect usage 'AVG'."},
        {"SELECT a FROM cvdb WHERE COUNT(*) > 1",
         "e:172032 Error:[USR-172032] Aggregate functions cannot be used with incorrect usage 'COUNT'."},
        {"SELECT a FROM cvdb WHERE TOP(a) > 1",
         "e:172033 Error:[USR-172033] Typcal value cannot be used with incorrect usage 'TOP'."},
        {"SELECT AVG(a) FROM cvdb GROUP BY TUMBLING(1, sec) HAVING a > 1",
         "e:172037 Error:[USR-172037] Column references are illegal in the Having clause.'a'"},
        {"SELECT a FROM cvdb WHERE _ts != 5", "e:172030 Error:[USR-172030] Unspport timestamp compare operator '!='."},
        {"SELECT a FROM cvdb WHERE _ts > 'yesterday'", "e:172031 Error:[USR-172031] Unknown format ISO8601 'yesterday'."},
        {"SELECT AVG() FROM cvdb", "e:172028 Error:[USR-172028] No arguments specified function 'AVG'."},
        // An aggregate takes one argument like any function with a maximum.
        {"SELECT AVG(a, b) FROM cvdb",
         "e:149005 Error:[USR-149005] Invalid fuction arguments count, too many 'AVG'."},
        {"SELECT ABS(a, b) FROM cvdb",
         "e:149005 Error:[USR-149005] Invalid fuction arguments count, too many 'ABS'."},
        {"SELECT a FROM cvdb WHERE arr = ARRAY(1, 2)",
         "e:172039 Error:[USR-172039] Number of arrays and number of arguments do not match."},
        {"SELECT a FROM cvdb WHERE a = ARRAY(1)", "e:172036 Error:[USR-172036] Column is not an array type 'a'."},
        {"SELECT a FROM cvdb WHERE arr > ARRAY(1, 2, 3)",
         "e:172038 Error:[USR-172038] Unsupport ARRAY compare operaror'23'."},
        {"SELECT a FROM cvdb GROUP BY VCHG(arr[1])",
         "e:182262 Error:[USR-182262] Value change window not support array elements."},
        {"SELECT a FROM cvdb GROUP BY TUMBLING(0, sec)",
         "e:182032 Error:[USR-182032] Invalid tumbling window parameter '0'."},
        {"SELECT AVG(a) FROM cvdb GROUP BY TUMBLING(1, sec) ORDER BY _ts DESC",
         "e:182034 Error:[USR-182034] GROUP BY clause does not support descending sorting."},
        // A window bound of 1 ns over 8 s would need 8e9 boundaries.
        {"SELECT COUNT(*) FROM cvdb GROUP BY VCHG(b, 1, nsec)",
         "e:1 Error:[SYS-000001] More than 16777216 value-change windows."},
        {"SELECT AVG(s) FROM cvdb", "e:154027 Error:[USR-154027] Statistics are numeric data type only '9'."},
        {"SELECT\na FROM cvdb", "e:172035 Error:[USR-172035] QUERY reference list is invalid."},
        // Two labels for one select item.
        {"SELECT a /* x, y */ FROM cvdb", "e:172035 Error:[USR-172035] QUERY reference list is invalid."},
        {"ALIAS a AS y", "e:172025 Error:[USR-172025] "},
        {"", "e:182035 Error:[USR-182035] "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        Rows got = run(c.sql);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.error);
    }
    // A statement that is only ";" opens nothing and is no error.
    sd_clear_err();
    EXPECT_EQ(sdts_open_query(m_.db, ";", nullptr, 0), nullptr);
    EXPECT_EQ(sd_get_err(), 0);
    // At most nine options of the caller.
    sdtscuropt_t opts[10];
    for (sdtscuropt_t &o : opts) sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, kS, 10000);
    EXPECT_EQ(sdts_open_query(m_.db, "SELECT a FROM cvdb", opts, 10), nullptr);
    EXPECT_EQ(sd_get_err(), 182261);
    sdtscur_t *c = sdts_open_query(m_.db, "SELECT a FROM cvdb", opts, 9);
    ASSERT_NE(c, nullptr) << sd_get_err_msg();
    sdts_close_cur(c);
}

TEST_F(Query, ResultDescription)
{
    sdtscur_t *c = sdts_open_query(m_.db, "SELECT a, arr, arr[1], _ts, _rflg, 1, 2.5, 'x', M_PI, TOP(arr), COUNT(*), "
                                          "a + 1, MAX(b) FROM cvdb GROUP BY TUMBLING(1, sec)",
                                   nullptr, 0);
    ASSERT_NE(c, nullptr) << sd_get_err_msg();
    ASSERT_EQ(c->ncol, 13);
    const sdtsqdesc_t *d = (const sdtsqdesc_t *)c->qdesc;
    struct Want {
        int kind, type, count, aggr;
        const char *label;
    };
    const Want want[] = {{0, 8, 1, 0, "a"},       {0, 2, 3, 0, "arr"},      {0, 2, 1, 0, "arr[1]"},
                         {1, 17, 1, 0, "_ts"},    {1, 16, 1, 0, "_rflg"},   {2, 16, 1, 0, "1"},
                         {2, 8, 1, 0, "2.5"},     {2, 9, 1, 0, "'x'"},      {2, 8, 1, 0, "M_PI"},
                         {10, 2, 3, 1, "TOP(arr)"}, {30, 16, 1, 1, "COUNT(*)"}, {30, 8, 1, 0, "a + 1"},
                         {30, 8, 1, 1, "MAX(b)"}};
    for (int i = 0; i < 13; i++) {
        SCOPED_TRACE(want[i].label);
        EXPECT_EQ(d[i].kind, want[i].kind);
        EXPECT_EQ(d[i].type, want[i].type);
        EXPECT_EQ(d[i].count, want[i].count);
        EXPECT_EQ(d[i].aggr, want[i].aggr);
        EXPECT_STREQ(d[i].label, want[i].label);
    }
    sdts_close_cur(c);
}

// Over a stored database whose store is still empty, an unset begin is the
// memory start, not 1970.
TEST(QueryStored, UnsetBeginWithAnEmptyStore)
{
    EngineStarted engine;
    ScratchDir dir;
    ASSERT_TRUE(engine.ok() && dir.ok());
    sdtsdb_t *db = sdts_open_db(("DB_PATH=" + (dir / "db") + ";").c_str());
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    int32_t a = sdts_create_col(db, "a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10");
    ASSERT_GT(a, 0) << sd_get_err_msg();
    for (int k = 0; k < 3; k++) {
        double v = k;
        ASSERT_EQ(sdts_insert(db, a, kT + k * kS, &v, 8), 1);
    }
    sdtscur_t *c = sdts_open_query(db, "SELECT COUNT(*) FROM cvdb GROUP BY TUMBLING(1, sec)", nullptr, 0);
    ASSERT_NE(c, nullptr) << sd_get_err_msg();
    ASSERT_EQ(sdts_fetch_cur(c), 1) << sd_get_err_msg();
    EXPECT_EQ(c->ts, kT);
    EXPECT_EQ(c->win_st, kT);
    EXPECT_EQ(c->st, kT);
    sdts_close_cur(c);
    EXPECT_EQ(sdts_close_db(db), 0) << sd_get_err_msg();
}

// Texts stored without their terminator: the first and the last value of
// one column are read in the same result row, each into its own copy.
TEST_F(Query, UnterminatedTextsOfOneColumn)
{
    int32_t u = m_.col("u", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=32;SAVE_COUNT=100")->cid;
    ASSERT_EQ(sdts_insert(m_.db, u, kT + kS, "first", 5), 1) << sd_get_err();
    ASSERT_EQ(sdts_insert(m_.db, u, kT + 2 * kS, "second!", 7), 1) << sd_get_err();
    EXPECT_EQ(run("SELECT TOP(u), LAST(u) FROM cvdb"), (Rows{"S 1 TOP(u)='first' LAST(u)='second!'"}));
    EXPECT_EQ(run("SELECT u FROM cvdb WHERE u = 'first'"), (Rows{"D 1 u='first'"}));
}

// Every cell is handed out in the type and size its output is described
// with: TOP and LAST in the column's own type, a computed item in its
// prepared type whichever branch IF takes.
TEST_F(Query, CellsInTheirDescribedTypes)
{
    int32_t f = m_.col("f", "COL_TYPE=L;DATA_TYPE=float;SAVE_COUNT=100")->cid;
    float x = 2.5f;
    ASSERT_EQ(sdts_insert(m_.db, f, kT + kS, &x, 4), 1) << sd_get_err();
    sdtscur_t *c = sdts_open_query(m_.db, "SELECT TOP(f), LAST(b) FROM cvdb", nullptr, 0);
    ASSERT_NE(c, nullptr) << sd_get_err_msg();
    std::vector<sdtscurval_t> v(2);
    ASSERT_EQ(sdts_fetch_cur(c), 1) << sd_get_err_msg();
    ASSERT_EQ(sdts_get_cur_val(c, v.data(), 2), 0);
    ASSERT_EQ(v[0].count, 1);
    ASSERT_EQ(v[0].len, 4);
    float top;
    memcpy(&top, v[0].value, 4);
    EXPECT_EQ(top, 2.5f);
    ASSERT_EQ(v[1].len, 4);
    int32_t last;
    memcpy(&last, v[1].value, 4);
    EXPECT_EQ(last, 40);
    sdts_close_cur(c);
    // Prepared as a double (b stands in as 1, so a is taken); b = 10 at 2 s.
    EXPECT_EQ(run("SELECT IF(b > 5, b, a) FROM cvdb WHERE _ts < 1717200003000000000"),
              (Rows{"D 0 IF(b > 5, b, a)=0", "D 1 IF(b > 5, b, a)=1.5", "D 2 IF(b > 5, b, a)=10"}));
}

// A column made again under a changed definition (a larger ring) is a new
// engine column, and its alias moves to it: named through the alias, the
// family's columns are read as one, a row taking the alias's column's value,
// else the newest other one's. Families are the names before their last ':'.
size_t before_last_colon(const char *name)
{
    const char *colon = strrchr(name, ':');
    return colon != nullptr ? (size_t)(colon - name) : 0;
}

class QueryFamily : public Query {
protected:
    void insert(int32_t cid, int k, double v) { ASSERT_EQ(sdts_insert(m_.db, cid, kT + k * kS, &v, 8), 1) << sd_get_err(); }

    void SetUp() override
    {
        Query::SetUp();
        const char *par = "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100";
        int32_t v10 = m_.col("v:10", par)->cid;
        int32_t v20 = m_.col("v:20", par)->cid;
        int32_t v30 = m_.col("v:30", par)->cid;
        int32_t vint = m_.col("v:int", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100")->cid;
        int32_t w = m_.col("w:10", par)->cid;
        insert(v10, 0, 1);
        insert(v10, 1, 2);
        insert(v10, 2, 3);
        insert(v20, 2, 20); // the same time as v:10's last: one row, the newer column's value
        insert(v20, 3, 4);
        insert(v20, 4, 5);
        insert(v30, 5, 6);
        int32_t seven = 7;
        ASSERT_EQ(sdts_insert(m_.db, vint, kT + 6 * kS, &seven, 4), 1) << sd_get_err();
        insert(w, 7, 8);
        ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS \"v:30\" AS x"), 0) << sd_get_err_msg();
        ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS \"v:10\" AS y"), 0) << sd_get_err_msg();
        ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS \"w:10\" AS z"), 0) << sd_get_err_msg();
        ASSERT_EQ(sdts_set_col_family(m_.db, before_last_colon), 0);
    }
};

TEST_F(QueryFamily, AliasReadsEveryColumnOfItsFamily)
{
    struct Case {
        const char *sql;
        Rows rows;
    };
    const Rows x_rows = {"D 0 x=1", "D 1 x=2", "D 2 x=20", "D 3 x=4", "D 4 x=5", "D 5 x=6"};
    const Case cases[] = {
        {"SELECT x FROM cvdb", x_rows},
        {"SELECT x FROM cvdb LIMIT 2 OFFSET 1", {"D 1 x=2", "D 2 x=20"}},
        {"SELECT x FROM cvdb ORDER BY _ts DESC LIMIT 2", {"D 5 x=6", "D 4 x=5"}},
        {"SELECT x FROM cvdb WHERE _ts BETWEEN '2024-06-01T00:00:02Z' AND '2024-06-01T00:00:03Z'",
         {"D 2 x=20", "D 3 x=4"}},
        {"SELECT x FROM cvdb WHERE x > 4", {"D 2 x=20", "D 4 x=5", "D 5 x=6"}},
        {"SELECT x * 2 FROM cvdb WHERE _ts < '2024-06-01T00:00:02Z'", {"D 0 x * 2=2", "D 1 x * 2=4"}},
        {"SELECT COUNT(x), SUM(x), TOP(x), LAST(x) FROM cvdb",
         {"S 0 COUNT(x)=6 SUM(x)=38 TOP(x)=1 LAST(x)=6"}},
        // Over [0 s, 5 s]: two whole windows of 2 s.
        {"SELECT COUNT(*), MAX(x) FROM cvdb GROUP BY TUMBLING(2, sec)",
         {"S 0 COUNT(*)=2 MAX(x)=2", "S 2 COUNT(*)=2 MAX(x)=20"}},
        // The alias's own column comes first, then the newest of the others.
        {"SELECT y FROM cvdb", {"D 0 y=1", "D 1 y=2", "D 2 y=3", "D 3 y=4", "D 4 y=5", "D 5 y=6"}},
        // Named as it is, a column is read alone, beside the alias of its family.
        {"SELECT \"v:30\" FROM cvdb", {"D 5 \"v:30\"=6"}},
        {"SELECT x, \"v:10\" FROM cvdb WHERE _ts < '2024-06-01T00:00:04Z'",
         {"D 0 x=1 \"v:10\"=1", "D 1 x=2 \"v:10\"=2", "D 2 x=20 \"v:10\"=3", "D 3 x=4 \"v:10\"=null"}},
        // Another family, and a family member of another type, stay apart.
        {"SELECT z FROM cvdb", {"D 7 z=8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(run(c.sql), c.rows);
    }
}

// Without a family function, or for a column the engine no longer keeps
// active, the alias reads its own column only.
TEST_F(QueryFamily, OnlyActiveColumnsOfAFamilyThatIsSet)
{
    ASSERT_EQ(sdts_activate_col(m_.db, "v:20", 0), 0) << sd_get_err_msg();
    EXPECT_EQ(run("SELECT x FROM cvdb"), (Rows{"D 0 x=1", "D 1 x=2", "D 2 x=3", "D 5 x=6"}));
    ASSERT_EQ(sdts_set_col_family(m_.db, nullptr), 0);
    EXPECT_EQ(run("SELECT x FROM cvdb"), (Rows{"D 5 x=6"}));
    EXPECT_EQ(sdts_set_col_family(nullptr, before_last_colon), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
}

// The compile walks every column by state, name and type, and looks the
// alias's column up by name, while another thread makes, activates,
// deactivates and drops columns of the alias's family (as instance starts
// and run ends do; the members it changes are of another type, so no
// cursor reads them): every query answers the family's rows as they are,
// and the sanitizers' builds see no read of a dropped column's record or
// name and no unguarded read of a state being changed.
TEST_F(QueryFamily, CompilesBesideColumnsMadeActivatedAndDropped)
{
    const Rows x_rows = {"D 0 x=1", "D 1 x=2", "D 2 x=20", "D 3 x=4", "D 4 x=5", "D 5 x=6"};
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // One changer: the callers serialise column changes among themselves.
    std::thread changer([&] {
        const char *par = "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100";
        for (int i = 0; !done; i++) {
            const std::string name = "v:i" + std::to_string(i % 16);
            EXPECT_GT(sdts_create_col(m_.db, name.c_str(), par), 0) << sd_get_err();
            EXPECT_EQ(sdts_activate_col(m_.db, "v:int", i % 2), 0) << sd_get_err();
            EXPECT_EQ(sdts_drop_col(m_.db, name.c_str()), 0) << sd_get_err();
            rounds++;
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int queries = 0;
    while (std::chrono::steady_clock::now() < until || rounds < 200 || queries < 200) {
        EXPECT_EQ(run("SELECT x FROM cvdb"), x_rows);
        queries++;
        if (HasFailure()) break;
    }
    done = true;
    changer.join();
}

// A million-item IN list is compared item by item, without recursion.
TEST_F(Query, MillionItemInList)
{
    std::string sql = "SELECT b FROM cvdb WHERE b IN (";
    for (int i = 0; i < 1000000; i++) sql += (i ? "," : "") + std::to_string(i);
    sql += ")";
    EXPECT_EQ(run(sql), (Rows{"D 0 b=0", "D 2 b=10", "D 4 b=20", "D 6 b=30", "D 8 b=40"}));
}

} // namespace
