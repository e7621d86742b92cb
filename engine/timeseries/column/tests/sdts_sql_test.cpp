// SQL statements that run at once (ALIAS, UNALIAS, SET), SHOW ALIAS and
// its ordering, the output labels of select lists, and the time values of
// time conditions in both directory-time settings in a zone with daylight
// saving.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "eci_exp.h"
#include "eci_mem.h"
#include "eci_sql.h"
#include "error_test_util.h"
#include "sdts_db_int.h"
#include "sdts_mem_db.h"
#include "sdts_sql.h"
#include "sdts_test_util.h"

namespace {

// The fixture keeps a started engine and one database per test. Statements run through the handle
// of m_, while the helpers read the outcome from the table that eci_exp_gvar_desc returns, so a
// statement's effect is checked apart from its return code.
class SqlStatements : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine_.ok()) << sd_get_err_msg(); }
    ecigvartbl_t *gvt() const { return eci_exp_gvar_desc(); }
    std::string alias_of(const char *alias)
    {
        const char *c = eci_exp_alias_search_name_int(gvt(), alias);
        return c != nullptr ? c : "<none>";
    }
    // Finds the live entry by its name and returns its flags. A removed entry can stay in the
    // array with ECI_EXP_AL_REMOVED set, so the name alone does not decide. A result of 0 means no
    // live entry, or one without flags.
    uint32_t flags_of(const char *alias)
    {
        for (int32_t i = 0; i < gvt()->acount; i++)
            if (strcmp(gvt()->aliases[i].alias, alias) == 0 && (gvt()->aliases[i].flags & ECI_EXP_AL_REMOVED) == 0)
                return gvt()->aliases[i].flags;
        return 0;
    }
    // Runs a SHOW statement and returns its rows as text, so a result and a refusal can be
    // compared the same way. A refusal becomes the single element "e:" plus the error code.
    std::vector<std::string> show(const char *text)
    {
        std::vector<std::string> out;
        sdtssqlshow_t *r = sdts_exec_sql_show(m_.db, text);
        if (r == nullptr) return {"e:" + std::to_string(sd_get_err())};
        EXPECT_EQ(r->ncol, 2);
        for (int32_t i = 0; i < r->nrow; i++) {
            // The row is copied first, so replacing the separator does not touch the result that
            // is freed below.
            std::string row = r->rows[i];
            for (char &c : row)
                if (c == SDTS_SQL_SHOW_SEP) c = '|';
            out.push_back(row);
        }
        sdts_free_sql_show(r);
        return out;
    }

    // Declared before m_, so the engine starts before the database is made and is still there when
    // the database goes.
    EngineStarted engine_;
    MemDb m_;
};

// The cases run in order on one database and build on each other: y is set by the second and
// removed by the third. The checks after the loop look at the state all of them leave together.
TEST_F(SqlStatements, RunOrRefuse)
{
    struct Case {
        std::string text;
        int code; // 0: runs
    };
    // The accepted statements also cover the optional parts: ALIAS without AS, UNALIAS without
    // FROM, SET without TO, lower case and a closing semicolon.
    const Case cases[] = {
        {"ALIAS c1 AS x INTO cvdb", 0},
        {"alias c2 y;", 0},
        {"UNALIAS y FROM cvdb", 0},
        {"UNALIAS never_set", 0}, // not an error
        {"ALIAS c1[2] AS z", SDTS_E_SQLNAME},
        {"ALIAS c1 AS z[0]", SDTS_E_SQLNAME},
        {"UNALIAS z[1]", SDTS_E_SQLNAME},
        {"SET $GVAR1 TO -2.5", 0},
        {"SET $GVAR2 42", 0},
        {"SET $GVAR3 TO 'on'", 0},
        {"SET $GVAR99999 TO 1", 149026},
        {"SET $GVAR4 TO '" + std::string(128, 'a') + "'", 149020},
        {"SELECT * FROM cvdb", SDTS_E_SQLKIND},
        {"SHOW ALIAS", SDTS_E_SQLKIND},
        {"", SDTS_E_SQLEMPTY},
        {"ALIAS", 171001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int r = sdts_exec_sql(m_.db, c.text.c_str());
        if (c.code == 0) {
            EXPECT_EQ(r, 0) << sd_get_err_msg();
        } else {
            // A refusal shows in two places, the return value -1 and the code from sd_get_err; a
            // statement that runs is judged by its return value.
            EXPECT_EQ(r, -1);
            EXPECT_EQ(sd_get_err(), c.code) << sd_get_err_msg();
        }
    }
    EXPECT_EQ(alias_of("x"), "c1");
    EXPECT_EQ(flags_of("x") & ECI_EXP_AL_PERSIST, (uint32_t)ECI_EXP_AL_PERSIST); // INTO cvdb
    EXPECT_EQ(alias_of("y"), "<none>");
    // The refused statements that named z with or beside an index must not have left a half-made
    // alias behind.
    EXPECT_EQ(alias_of("z"), "<none>");

    int type = 0;
    char buf[ECI_EXP_GVAR_DATA_MAX];
    int32_t len = 0;
    ASSERT_EQ(eci_exp_gvar_get_value_int(gvt(), "GVAR1", &type, buf, sizeof buf, &len), 0);
    double d;
    // The value arrives as raw bytes in a char array, which has no alignment promised for a
    // double, so it is copied out and not read through a cast pointer.
    memcpy(&d, buf, 8);
    EXPECT_EQ(type, ECI_EXP_T_DOUBLE);
    EXPECT_EQ(d, -2.5);
    ASSERT_EQ(eci_exp_gvar_get_value_int(gvt(), "GVAR2", &type, buf, sizeof buf, &len), 0);
    int64_t i;
    memcpy(&i, buf, 8);
    // The literal decides the type: 42 is stored as an integer, -2.5 above as a double and 'on'
    // below as text.
    EXPECT_EQ(type, ECI_EXP_T_INT);
    EXPECT_EQ(i, 42);
    ASSERT_EQ(eci_exp_gvar_get_value_int(gvt(), "GVAR3", &type, buf, sizeof buf, &len), 0);
    EXPECT_EQ(type, ECI_EXP_T_TEXT);
    EXPECT_STREQ(buf, "on");
}

TEST_F(SqlStatements, HandleAndBareSemicolon)
{
    EXPECT_EQ(sdts_exec_sql(nullptr, "SET $GVAR1 1"), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    EXPECT_EQ(sdts_exec_sql_show(nullptr, "SHOW ALIAS"), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    // Without this the SDTS_E_HANDLE of the calls above could still be the current error when the
    // code is compared with 0 below.
    sd_clear_err();
    // Nothing to run and nothing wrong.
    EXPECT_EQ(sdts_exec_sql(m_.db, ";"), -1);
    // A lone semicolon returns -1 with no error set, unlike the empty text, which RunOrRefuse
    // expects to fail with SDTS_E_SQLEMPTY.
    EXPECT_EQ(sd_get_err(), 0);
}

TEST_F(SqlStatements, SetMarksAPersistentVariable)
{
    ecivar_t *v = eci_exp_gvar_get_int(gvt(), "PVAR0");
    ASSERT_NE(v, nullptr);
    // The mark is cleared first, so finding it set afterwards proves that the SET statement raised
    // it.
    v->vflags &= (uint16_t)~ECI_EXP_VF_CHANGED;
    ASSERT_EQ(sdts_exec_sql(m_.db, "SET $PVAR0 TO 'on'"), 0) << sd_get_err_msg();
    EXPECT_NE(v->vflags & ECI_EXP_VF_CHANGED, 0);
}

TEST_F(SqlStatements, ShowAliasOrders)
{
    // The pairs are chosen so that the three orders differ: as set the columns run b, c, a; by
    // alias x, y, z they run b, a, c; by column they run a, b, c.
    ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS b AS x"), 0);
    ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS c AS z"), 0);
    ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS a AS y"), 0);
    ASSERT_EQ(sdts_exec_sql(m_.db, "ALIAS d AS w"), 0);
    ASSERT_EQ(sdts_exec_sql(m_.db, "UNALIAS w"), 0); // removed entries are not listed
    const std::string head = "column_name|alias_name";
    struct Case {
        const char *text;
        std::vector<std::string> rows;
    };
    // Without ORDER BY the rows come in the order the aliases were set. An unknown order column is
    // no error and gives that same order, even with DESC. Statements other than SHOW are refused.
    const Case cases[] = {
        {"SHOW ALIAS", {head, "b|x", "c|z", "a|y"}},
        {"SHOW ALIAS ORDER BY alias_name", {head, "b|x", "a|y", "c|z"}},
        {"SHOW ALIAS ORDER BY ALIAS_NAME DESC", {head, "c|z", "a|y", "b|x"}},
        {"SHOW ALIAS ORDER BY column_name ASC", {head, "a|y", "b|x", "c|z"}},
        {"SHOW ALIAS ORDER BY column_name DESC", {head, "c|z", "b|x", "a|y"}},
        {"SHOW ALIAS ORDER BY other DESC", {head, "b|x", "c|z", "a|y"}},
        {"ALIAS a AS y", {"e:" + std::to_string(SDTS_E_SQLKIND)}},
        {"SELECT a FROM cvdb", {"e:" + std::to_string(SDTS_E_SQLKIND)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(show(c.text), c.rows);
    }
}

// Names taken from outside go through the quoting helper; a name holding
// a quote and a backslash comes back from SHOW ALIAS as it was.
TEST_F(SqlStatements, QuotedNamesComeBackUnchanged)
{
    // The column name ends in a backslash, which would swallow the closing quote if it were not
    // escaped, and the alias holds a semicolon that must not end the statement.
    const std::string col = "col\"1\\", alias = "inst \"A\"\\:out;";
    char qc[64], qa[64];
    ASSERT_GT(eci_sql_quote_name(col.data(), col.size(), qc, sizeof qc), 0);
    ASSERT_GT(eci_sql_quote_name(alias.data(), alias.size(), qa, sizeof qa), 0);
    std::string text = std::string("ALIAS ") + qc + " AS " + qa + ";";
    ASSERT_EQ(sdts_exec_sql(m_.db, text.c_str()), 0) << sd_get_err_msg();
    EXPECT_EQ(alias_of(alias.c_str()), col);
    EXPECT_EQ(show("SHOW ALIAS"), (std::vector<std::string>{"column_name|alias_name", col + "|" + alias}));
    // Removal needs the same quoted form as creation, since the statement text is parsed again.
    ASSERT_EQ(sdts_exec_sql(m_.db, (std::string("UNALIAS ") + qa).c_str()), 0);
    EXPECT_EQ(alias_of(alias.c_str()), "<none>");
}

// Needs neither an engine fixture nor a database, because the labels are taken from the statement
// text alone.
TEST(SqlLabels, SelectListItems)
{
    struct Case {
        const char *text;
        std::vector<std::string> labels; // empty: refused with 172035
    };
    // Items are split at commas outside quotes and parentheses, and blanks around an item are
    // dropped. So IF(a > 1, 'x,y', "p,q"), c has four inner commas but gives two labels. Empty
    // items and unbalanced quotes or parentheses are refused.
    const Case cases[] = {
        {"SELECT a, b FROM cvdb", {"a", "b"}},
        {"select  AVG(a) ,\tMAX(b)\n FROM cvdb", {"AVG(a)", "MAX(b)"}},
        {"SELECT IF(a > 1, 'x,y', \"p,q\"), c FROM cvdb", {"IF(a > 1, 'x,y', \"p,q\")", "c"}},
        {"SELECT 'it\\'s, here' FROM cvdb", {"'it\\'s, here'"}},
        {"SELECT *", {"*"}},
        {"SELECT afrom, b FROM cvdb", {"afrom", "b"}}, // FROM inside a name does not end the list
        {"SELECT a from cvdb", {"a"}},
        {"SELECT\na FROM cvdb", {}},
        {"ALIAS a AS b", {}},
        {"SELECT a,, b FROM cvdb", {}},
        {"SELECT a, FROM cvdb", {}},
        {"SELECT (a, b FROM cvdb", {}},
        {"SELECT a) FROM cvdb", {}},
        {"SELECT 'a FROM cvdb", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char **labels = nullptr;
        int n = sdts_sql_extract_label(c.text, &labels);
        if (c.labels.empty()) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(last_code(), SDTS_E_SQLLABEL);
            EXPECT_EQ(labels, nullptr);
            continue;
        }
        // Stops the test on a wrong count, so the loop below cannot index past either list.
        ASSERT_EQ(n, (int)c.labels.size());
        for (int i = 0; i < n; i++) EXPECT_EQ(labels[i], c.labels[i]);
        // One call to the engine's memory driver releases the result; the label texts are not
        // freed one by one.
        eci_g_memdrv.mem_free(labels);
    }
}

// Time nodes of a statement, evaluated against a database in both
// directory-time settings, in a zone with daylight saving.
class SqlTimes : public testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The text is copied because the pointer from getenv may no longer be valid after setenv.
        // had_tz_ keeps an unset TZ apart from an empty one.
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take up the new zone. The fixture's members, the engine among them,
        // were constructed before this point.
        tzset();
        ASSERT_TRUE(engine_.ok());
    }
    // Google Test calls this after a failed assertion too. The zone belongs to the whole process,
    // so later tests would otherwise run in Berlin time.
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Evaluates one time node under the chosen flags and returns the nanoseconds since the epoch
    // as decimal text, or "e:" plus the error code. With dbg set, NOW is a fixed time.
    std::string eval(const ecicode_t *n, bool utc, bool dbg = false)
    {
        uint32_t keep = m_.db->flags;
        // Both bits are cleared first, so the result depends on the arguments and not on how the
        // database was opened; the old flags return after the call.
        m_.db->flags &= ~(SDTS_DBF_SYNC_DIR_UTC | SDTS_DBF_DBG_TEST_1);
        if (utc) m_.db->flags |= SDTS_DBF_SYNC_DIR_UTC;
        if (dbg) m_.db->flags |= SDTS_DBF_DBG_TEST_1;
        uint64_t ns = 0;
        int r = sdts_sql_cvt_iso8606_to_epoch(m_.db, n, &ns);
        m_.db->flags = keep;
        return r == 0 ? std::to_string(ns) : "e:" + std::to_string(last_code());
    }
    // Builds a node by hand. For a time, index 0 is an integer, 1 a text and 2 NOW; for an offset,
    // index 0 subtracts and 1 adds, count is the unit and left the base time. The text and left
    // pointers are borrowed and must outlive the node.
    static ecicode_t node(int op, int index, const char *text, int count = 0, ecicode_t *left = nullptr)
    {
        ecicode_t n{};
        n.op = (int16_t)op;
        n.index = (int16_t)index;
        n.count = (int16_t)count;
        n.text = text;
        n.left = left;
        return n;
    }

    EngineStarted engine_;
    MemDb m_;
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(SqlTimes, TextsIntegersNowAndOffsets)
{
    const uint64_t s = 1000000000ull;
    const uint64_t june1 = 1717200000ull * s; // 2024-06-01T00:00:00Z
    const uint64_t jan15 = 1705276800ull * s; // 2024-01-15T00:00:00Z
    struct Case {
        int index;
        const char *text;
        bool utc;
        std::string want;
    };
    // A text without a zone is read as UTC or as Berlin time, depending on utc. The local date
    // 2024-06-01 starts at 22:00 UTC the day before, 7200 seconds before june1. The refused
    // integer is 2^64, one more than 64 bits can hold.
    const Case cases[] = {
        {1, "2024-06-01T00:00:00", true, std::to_string(june1)},
        {1, "2024-06-01T02:00:00", false, std::to_string(june1)},  // CEST, UTC+2
        {1, "2024-01-15T01:00:00", false, std::to_string(jan15)},  // CET, UTC+1
        {1, "2024-06-01 02:00:00", false, std::to_string(june1)},
        {1, "20240601T020000", false, std::to_string(june1)},
        {1, "2024-06-01T02:00:00.123456789", false, std::to_string(june1 + 123456789)},
        {1, "2024-06-01T00:00:00Z", false, std::to_string(june1)}, // a zone is kept
        {1, "2024-06-01T01:00:00+0100", false, std::to_string(june1)},
        {1, "2024-06-01T00:00:00-00", false, std::to_string(june1)},
        {1, "2024-06-01", true, std::to_string(june1)},
        {1, "2024-06-01", false, std::to_string(june1 - 2 * 3600 * s)}, // local midnight
        {1, "2024-13-01T00:00:00", true, "e:172031"},
        {1, "yesterday", false, "e:172031"},
        {0, "5", true, "5"},
        {0, "18446744073709551616", true, "e:172031"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + std::string(c.utc ? " utc" : " local"));
        ecicode_t n = node(ECI_SQL_OP_TIME, c.index, c.text);
        EXPECT_EQ(eval(&n, c.utc), c.want);
    }

    ecicode_t now = node(ECI_SQL_OP_TIME, 2, "NOW");
    EXPECT_EQ(eval(&now, true, true), "399781353000000000");
    // Read before NOW is evaluated, so it is a true lower bound; the upper one leaves five seconds
    // for a slow run.
    uint64_t before = (uint64_t)time(nullptr) * s;
    uint64_t got = std::stoull(eval(&now, true));
    EXPECT_GE(got, before);
    EXPECT_LE(got, before + 5 * s);
    EXPECT_EQ(got % s, 0u); // whole seconds

    // NOW - 1 sec, NOW + 2 minutes; units 0 hours .. 4 microseconds.
    ecicode_t minus = node(ECI_SQL_OP_TIME_OFS, 0, "1", 2, &now);
    EXPECT_EQ(eval(&minus, true, true), "399781352000000000");
    // Index 1 adds and unit 1 is minutes: 399781353 + 2 * 60 = 399781473 seconds.
    ecicode_t plus = node(ECI_SQL_OP_TIME_OFS, 1, "2", 1, &now);
    EXPECT_EQ(eval(&plus, true, true), "399781473000000000");
    // Past either end the time stops at the end.
    ecicode_t five = node(ECI_SQL_OP_TIME, 0, "5");
    // Five nanoseconds less one hour would fall below zero and wrap in an unsigned value, so 0 is
    // expected.
    ecicode_t under = node(ECI_SQL_OP_TIME_OFS, 0, "1", 0, &five);
    EXPECT_EQ(eval(&under, true), "0");
    // This many hours overflows 64 bits as soon as it is turned into nanoseconds, before the base
    // time is added, so the real clock can be used here.
    ecicode_t over = node(ECI_SQL_OP_TIME_OFS, 1, "9223372036854775807", 0, &now);
    EXPECT_EQ(eval(&over, true), std::to_string(UINT64_MAX));
}

// The nodes the compiler makes for a WHERE time condition are the ones
// evaluated above.
TEST_F(SqlTimes, CompiledConditionNodes)
{
    eciexpr_t *e = eci_exp_expr_create("SELECT a FROM cvdb WHERE _ts BETWEEN '2024-06-01T02:00:00' AND NOW - 1 sec",
                                       eci_exp_gvar_desc(), 1, m_.db);
    ASSERT_NE(e, nullptr) << sd_get_err_msg();
    std::vector<std::string> got;
    // BETWEEN yields two time conditions in the node list, lower bound first, and the time of each
    // hangs on its left pointer. They are evaluated before the dispose below, because the nodes
    // belong to the expression.
    for (ecicode_t *n = e->first; n != nullptr; n = n->next)
        if (n->op == ECI_SQL_OP_TIMECOND) got.push_back(eval(n->left, false, true));
    eci_exp_expr_dispose(e);
    EXPECT_EQ(got, (std::vector<std::string>{"1717200000000000000", "399781352000000000"}));
}

} // namespace
