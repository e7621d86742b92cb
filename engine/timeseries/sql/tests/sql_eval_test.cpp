// Statement trees evaluated and disposed: IN lists compared item by item
// without a stack value per item (a million items included), LIKE over a
// pattern that would make naive backtracking exponential, and names from
// outside quoted into ALIAS statements that read back unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "eci_exp.h"
#include "eci_sql.h"
#include "error_test_util.h"
#include "sql_test_util.h"

namespace {

/* The condition under WHERE of a compiled SELECT. */
ecicode_t *where_cond(const eciexpr_t *e)
{
    for (ecicode_t *c = e->last->right; c != nullptr; c = c->right)
        if (c->op == ECI_SQL_OP_WHERE) return c->left;
    return nullptr;
}

/* The WHERE condition of "SELECT a FROM cvdb WHERE <cond>" evaluated
 * without a cursor: 1, 0, -1, or 9 after an error (whose code is kept). */
int run_where(const std::string &cond, int *code)
{
    *code = 0;
    Statement s(("SELECT a FROM cvdb WHERE " + cond).c_str());
    if (s.e == nullptr) {
        *code = last_code();
        return 9;
    }
    int truth = 7;
    if (eci_exp_code_run_cond_query(s.e, where_cond(s.e), nullptr, &truth) != 0) {
        *code = last_code();
        return 9;
    }
    return truth;
}

class SqlIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // $GVAR30 holds null for the cases that meet one.
        ecival_t null{};
        null_var_ = eci_exp_gvar_get_int(sql_test_gvt(), "GVAR30");
        ASSERT_NE(nullptr, null_var_);
        ASSERT_EQ(0, eci_exp_gvar_copy_int(null_var_, &null, sql_test_gvt()));
    }
    ecivar_t *null_var_ = nullptr;
};

TEST_F(SqlIn, ComparesItemByItem)
{
    struct Case {
        const char *cond;
        int truth, code;
    };
    const Case cases[] = {
        {"5 IN (1, 5, 7)", 1, 0},
        {"5 IN (1, 2)", 0, 0},
        {"6 IN (1 + 2, 2 * 3)", 1, 0},
        {"5.0 IN (5)", 1, 0},
        {"'b' IN ('a', 'b')", 1, 0},
        // Without a match IN gives the last comparison: unknown when that
        // one met a null, false when a null came earlier.
        {"5 IN (1, $GVAR30)", -1, 0},
        {"5 IN ($GVAR30, 1)", 0, 0},
        {"5 IN ($GVAR30, 5)", 1, 0},
        // NOT IN is false at a match and true otherwise, nulls included.
        {"5 NOT IN (5, 1)", 0, 0},
        {"5 NOT IN (1, $GVAR30)", 1, 0},
        {"NOT 5 IN (1)", 1, 0},
        {"5 IN (1, 5) AND 2 NOT IN (2)", 0, 0},
        {"5 IN (1) OR 2 IN (2)", 1, 0},
        // The first match ends the list: a later item that cannot be
        // compared is never reached; an earlier one fails the evaluation.
        {"5 IN (5, 'x')", 1, 0},
        {"5 IN (1, 'x')", 9, 149003},
        {"5 IN (1, 1 / 0)", 9, 149002},
    };
    for (const Case &c : cases) {
        int code;
        EXPECT_EQ(c.truth, run_where(c.cond, &code)) << c.cond;
        EXPECT_EQ(c.code, code) << c.cond;
    }
}

TEST_F(SqlIn, ValueModeReadsUnknownAsNull)
{
    Statement s("SELECT a FROM cvdb WHERE 5 IN (1, $GVAR30)");
    ASSERT_NE(nullptr, s.e);
    ecival_t *v = nullptr;
    ASSERT_EQ(0, eci_exp_code_run_expr_query(s.e, where_cond(s.e), nullptr, &v));
    EXPECT_EQ(ECI_EXP_T_NULL, v->type);
}

// A million items: one stack entry to parse, a chain grown at its tail,
// two stack values to evaluate, and a disposal that walks the node list.
// Quadratic work over a million items takes hours and meets the test's
// time-out; a bound on the wall clock (5 s of honest work took 33 s on a
// loaded machine) would pass or fail by chance.
TEST(SqlInList, MillionItems)
{
    const int n = 1000000;
    std::string items;
    items.reserve((size_t)n * 8);
    for (int i = 0; i < n; i++) {
        if (i != 0) items += ',';
        items += std::to_string(i);
    }
    for (const char *probe : {"999999 IN (", "-1 IN (", "0 NOT IN ("}) {
        Statement s(("SELECT a FROM cvdb WHERE " + std::string(probe) + items + ")").c_str());
        ASSERT_NE(nullptr, s.e) << probe << last_code();
        ecicode_t *in = where_cond(s.e);
        ASSERT_NE(nullptr, in);
        EXPECT_EQ(INT16_MAX, in->index); // the node's count saturates; the list holds all
        EXPECT_EQ(n, eci_exp_code_list2_count(in->right));
        int truth = 7;
        ASSERT_EQ(0, eci_exp_code_run_cond_query(s.e, in, nullptr, &truth)) << last_code();
        EXPECT_EQ(probe[0] == '9' ? 1 : 0, truth) << probe;
    }
}

// LIKE runs in time bounded by text length times pattern length: the
// pattern below would take exponential time with plain backtracking.
TEST(SqlLike, PathologicalPatternStaysFast)
{
    const std::string as(100000, 'a');
    const auto start = std::chrono::steady_clock::now();
    int code;
    EXPECT_EQ(0, run_where("'" + as + "' LIKE '%a%a%a%a%a%a%a%a%a%a%b'", &code));
    EXPECT_EQ(1, run_where("'" + as + "b' LIKE '%a%a%a%a%a%a%a%a%a%a%b'", &code));
    EXPECT_EQ(1, run_where("'" + as + "' NOT LIKE '%a%a%a%a%a%a%a%a%a%a%b'", &code));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

// Names taken from outside go into ALIAS and UNALIAS statements through
// eci_sql_quote_name and come back from the parser byte for byte, whatever
// quotes, backslashes or SQL they hold.
TEST(SqlQuoteName, RoundTripsThroughTheScanner)
{
    const std::string names[] = {
        "plain",
        "inst:col",
        "a\"b",
        "a\\b",
        "\"",
        "\\",
        "\\\"",
        "\"\"",
        "ab\\",
        "x\" AS \"y\" INTO cvdb; SHOW ALIAS --",
        "x\\\" AS y",
        "tab\tnew\nline 'quote'",
        "caf\xC3\xA9 \"\xE6\xB8\xA9\"",
        "",
    };
    for (const std::string &name : names) {
        const std::string alias = name + "-alias";
        char qn[256], qa[256];
        int ln = eci_sql_quote_name(name.data(), name.size(), qn, sizeof qn);
        int la = eci_sql_quote_name(alias.data(), alias.size(), qa, sizeof qa);
        ASSERT_GT(ln, 1);
        ASSERT_EQ((size_t)ln, strlen(qn));
        ASSERT_EQ((size_t)la, strlen(qa));
        std::string set = std::string("ALIAS ") + qn + " AS " + qa + " INTO CVDB;";
        Statement s(set.c_str());
        ASSERT_NE(nullptr, s.e) << set << ": " << last_code();
        EXPECT_EQ(ECI_SQL_OP_ALIAS, s.e->last->op) << set;
        EXPECT_EQ(1, s.e->last->index) << set;
        EXPECT_EQ(name, s.e->last->left->text) << set;
        EXPECT_EQ(alias, s.e->last->right->text) << set;

        std::string unset = std::string("UNALIAS ") + qa + ";";
        Statement u(unset.c_str());
        ASSERT_NE(nullptr, u.e) << unset;
        EXPECT_EQ(ECI_SQL_OP_UNALIAS, u.e->last->op);
        EXPECT_EQ(alias, u.e->last->left->text) << unset;
    }
}

TEST(SqlQuoteName, SizesAndRefusals)
{
    // The length is reported without writing; a short buffer gets a cut,
    // terminated text.
    EXPECT_EQ(9, eci_sql_quote_name("a\"b\\c", 5, nullptr, 0));
    char small[5];
    EXPECT_EQ(9, eci_sql_quote_name("a\"b\\c", 5, small, sizeof small));
    EXPECT_STREQ("\"a\"\"", small);
    char out[16];
    EXPECT_EQ(9, eci_sql_quote_name("a\"b\\cdef", 5, out, sizeof out));
    EXPECT_STREQ("\"a\"\"b\\\\c\"", out);
    // A zero byte inside the name, or no name, is refused.
    EXPECT_EQ(-1, eci_sql_quote_name("a\0b", 3, out, sizeof out));
    EXPECT_EQ(149018, last_code());
    EXPECT_EQ(-1, eci_sql_quote_name(nullptr, 0, out, sizeof out));
    EXPECT_EQ(149018, last_code());
}

} // namespace
