// Evaluation: exact results of a table of texts (three-valued logic,
// integer wrapping, tolerant comparison, typing rules, functions), the
// failures with their codes, global variables, and walks over a million
// nodes without recursion.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "eci_exp.h"
#include "error_test_util.h"
#include "exp_test_util.h"
#include "memdrv_probe.h"

namespace {

// A value as text: "i:-3", "u:18446744073709551615", "d:3.5", "s:abc",
// "null", "date:2024-01-01", and "t:1" for a truth value.
std::string show(const ecival_t *v)
{
    char b[96];
    if ((v->flags & ECI_EXP_F_TRUTH) != 0) return "t:" + std::to_string(v->w.i);
    switch (v->type) {
    case ECI_EXP_T_NULL: return "null";
    case ECI_EXP_T_INT: return "i:" + std::to_string(v->w.i);
    case ECI_EXP_T_UINT: return "u:" + std::to_string(v->w.u);
    case ECI_EXP_T_DOUBLE: snprintf(b, sizeof b, "d:%.17g", v->w.d); return b;
    case ECI_EXP_T_TEXT: return "s:" + std::string(v->w.s, (size_t)v->len);
    default: return "type " + std::to_string(v->type);
    }
}

// Runs text as a value expression, or "e:<code>". list: through the node
// list instead of the folded program.
std::string value_run(const char *text, bool list)
{
    Compiled x(text);
    if (x.e == nullptr) return "compile " + std::to_string(last_code());
    if (list) x.e->prog_ncode = -1;
    ecival_t *v = nullptr;
    if (eci_exp_code_run_expr(x.e, &v) != 0) return "e:" + std::to_string(last_code());
    EXPECT_EQ(0, x.e->depth) << text;
    return show(v);
}

// Runs text as a condition: "1", "0", "-1", or "e:<code>".
std::string truth_run(const char *text, bool list)
{
    Compiled x(text);
    if (x.e == nullptr) return "compile " + std::to_string(last_code());
    if (list) x.e->prog_ncode = -1;
    int t = 7;
    if (eci_exp_code_run_cond(x.e, &t) != 0) return "e:" + std::to_string(last_code());
    return std::to_string(t);
}

// Both walks must agree on every text: the folded program is only a
// faster way to the list's results and errors.
std::string value_of(const char *text)
{
    std::string folded = value_run(text, false);
    EXPECT_EQ(folded, value_run(text, true)) << "list walk of " << text;
    return folded;
}

std::string truth_of(const char *text)
{
    std::string folded = truth_run(text, false);
    EXPECT_EQ(folded, truth_run(text, true)) << "list walk of " << text;
    return folded;
}

TEST(ExpEval, Values)
{
    struct Case {
        const char *text, *want;
    };
    const Case cases[] = {
        // Integer arithmetic truncates and wraps.
        {"7 / 2", "i:3"},
        {"-7 / 2", "i:-3"},
        {"-7 % 2", "i:-1"},
        {"7 % -2", "i:1"},
        {"9223372036854775807 + 1", "i:-9223372036854775808"},
        {"-9223372036854775807 - 2", "i:9223372036854775807"},
        {"(-9223372036854775807 - 1) / -1", "i:-9223372036854775808"},
        {"(-9223372036854775807 - 1) % -1", "i:0"},
        {"5 / -1", "i:-5"},
        {"5 % -1", "i:0"},
        {"4611686018427387904 * 4", "i:0"},
        {"-(-9223372036854775807 - 1)", "i:-9223372036854775808"},
        // Doubles.
        {"7.0 / 2", "d:3.5"},
        {"7 / 2.0", "d:3.5"},
        {"5.5 % 2", "d:1.5"},
        {"-5.5 % 2", "d:-1.5"},
        {"1e300 * 1e300", "compile 149012"}, // 1e300 is not a literal form
        {"1.0e300 * 1.0e300", "d:inf"},
        {"-(0.0)", "d:-0"},
        {"1.5 + 1", "d:2.5"},
        {"0.1 + 0.2", "d:0.30000000000000004"},
        // Null propagates through arithmetic.
        {"x + 1", "null"},
        {"-x", "null"},
        {"x * 2.5", "null"},
        // In a value expression an unknown truth value is null, but only
        // once no logic operator needs it: read as a null (word 0) before
        // not, not (x > 1) would turn a missing x into true.
        {"x > 1", "null"},
        {"not (x > 1)", "null"},
        {"not ((x > 1) or (1 = 2))", "null"},
        {"(x > 1) and (1 = 1)", "null"},
        {"not not (x > 1)", "null"},
        {"(x > 1) + 1", "null"},
        {"(x > 1) is null", "t:1"},
        {"(x > 1) or (1 = 1)", "t:1"},
        {"(x > 1) and (1 = 2)", "t:0"},
        {"1 > 0", "t:1"},
        // A truth value is an operand.
        {"(2 > 1) + 1", "i:2"},
        {"(2 < 1) * 5", "i:0"},
        {"-(2 > 1)", "i:-1"},
        // Constants and literals.
        {"m_pi", "d:3.1415926535897931"},
        {"M_SQRT1_2 * 2", "d:1.4142135623730951"},
        {"'abc'", "s:abc"},
        {"'it''s'", "s:it's"},
        // Functions.
        {"abs(-7)", "i:7"},
        {"abs(-7.9)", "i:7"},
        {"abs(x)", "i:0"},
        {"abs(-9223372036854775807 - 1)", "i:-9223372036854775808"},
        // Beyond the int64 range a double truncates to the minimum.
        {"abs(1.0e19)", "i:-9223372036854775808"},
        {"abs(-1.0e300)", "i:-9223372036854775808"},
        {"abs(0.0 / 1 * (1.0e308 * 10 - 1.0e308 * 10))", "i:-9223372036854775808"},
        {"round(-2.5)", "d:-3"},
        {"round(2.5)", "d:3"},
        {"round(0.4)", "d:0"},
        {"floor(-0.5)", "d:-1"},
        {"ceil(-0.5)", "d:-0"},
        {"ceil(1.5)", "d:2"},
        {"floor(4503599627370497.0)", "d:4503599627370497"},
        {"sqrt(-1)", "d:-nan"},
        {"sqrt(16)", "d:4"},
        {"log(0)", "d:-inf"},
        {"pow(2, 10)", "d:1024"},
        {"fmod(7, 3)", "d:1"},
        {"fabs(-2)", "d:2"},
        {"exp(0)", "d:1"},
        {"if(2 > 1, 'big', 'small')", "s:big"},
        {"if(x > 1, 'big', 'small')", "s:small"},
        {"if(1 > 2, 1, 2.5)", "d:2.5"},
        // Time formatting (t is 2024-06-01 12:00:00.000250 UTC in
        // microseconds).
        {"fmt_tms(1717243200000250, 'yyyy/mm/dd HH:MM:SS.nnn', 'UTC')", "s:2024/06/01 12:00:00.000"},
        {"fmt_tms(1717243200000250, 'dd.mm.yy nnnnnn', 'utc')", "s:01.06.24 000250"},
        {"fmt_tms(1717210800000000, '[yyyy-mm-dd] x', 'UTC')", "s:[2024-06-01] x"},
        {"fmt_tms(1717243200000250.0, 'SS.nnnnnn', 'UTC')", "s:00.000250"},
        {"fmt_tms(1717243200000250, '', 'UTC')", "s:"},
        {"fmt_tms(1717243200000250, 'yyy', 'UTC')", "e:149011"},
        {"fmt_tms(1717243200000250, 'yyyyy', 'UTC')", "e:149011"},
        {"fmt_tms(1717243200000250, 'm', 'UTC')", "e:149011"},
        {"fmt_tms(1717243200000250, 'nnnn', 'UTC')", "e:149011"},
        {"fmt_tms(1717243200000250, 'x', 'LOCAL')", "e:149010"},
        {"fmt_tms(1717243200000250, 'yy', 'UTCX')", "e:149010"},
        {"fmt_tms(1, '0123456789012345678901234567890123456789012345678901234567890123', 'UTC')", "e:149009"},
        {"fmt_tms('a', 'yy')", "e:149007"},
        {"fmt_tms(x, 'yy')", "e:149007"},
        {"fmt_tms(1, 2)", "e:149007"},
        {"fmt_iso_tms('a')", "e:149007"},
        {"if(1 > 0, fmt_tms(0, 'yyyy', 'UTC'), 'none')", "s:1970"},
        {"tan()", "e:149004"},
        {"abs(1, 2)", "e:149005"},
        {"pow(1)", "e:149004"},
        {"if(1, 2, 3)", "e:149008"},
        {"if(1 > 0, 2 > 1, 3)", "e:149007"},
        {"abs('a')", "e:149007"},
        {"sin(20240101T)", "e:149007"},
        // Typing and division errors.
        {"5 / 0", "e:149002"},
        {"5 % 0", "e:149002"},
        {"5.0 % 0", "e:149002"},
        {"5 / 0.0", "e:149002"},
        {"'a' + 1", "e:149032"},
        {"1 + 'a'", "e:149033"},
        {"-'a'", "e:149034"},
        {"x := 1", "e:149024"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, value_of(c.text)) << c.text;
}

TEST(ExpEval, Conditions)
{
    struct Case {
        const char *text, *want;
    };
    const Case cases[] = {
        {"1 = 1", "1"},
        {"1 = 2", "0"},
        {"x > 1", "-1"},
        {"x = x", "-1"},
        {"not (x > 1)", "-1"},
        {"not 1 = 1", "0"},
        // Three-valued and / or.
        {"x > 1 and 1 = 2", "0"},
        {"x > 1 and 1 = 1", "-1"},
        {"x > 1 or 1 = 1", "1"},
        {"x > 1 or 1 = 2", "-1"},
        {"1 = 2 or 2 = 2 and 3 = 4", "0"},
        {"x is null", "1"},
        {"x is not null", "0"},
        {"1 is not null", "1"},
        {"'' is null", "0"},
        // Tolerant double comparison.
        {"1 = 1.0000000000000002", "1"},
        {"1 = 1.000000000000001", "0"},
        {"3 = 3.0", "1"},
        {"1.0e20 = 100000000000000000000.0", "1"},
        {"1.0e20 = 100000000000000016384.0", "1"},
        {"1.0e20 = 100000000000000049152.0", "0"},
        {"1 < 1.0000000000000002", "0"},
        {"1 <= 1.0000000000000002", "1"},
        {"0.1 + 0.2 = 0.3", "1"},
        // Integers compare exactly; unsigned beats signed.
        {"9223372036854775807 > 9223372036854775806", "1"},
        {"-1 < 0", "1"},
        // Text, byte-wise, longer is greater on an equal prefix.
        {"'abc' < 'abd'", "1"},
        {"'ab' < 'abc'", "1"},
        {"'abc' = 'abc'", "1"},
        {"'b' > 'abc'", "1"},
        {"'\xC3\xA9' > 'z'", "1"},
        {"'' < 'a'", "1"},
        // Times: a date compares the date part only.
        {"20240101T = 20240101120000T", "1"},
        {"20240101120000T < 20240101120001T", "1"},
        {"20240101120000T = 20240101120000000250T", "1"},
        {"20240101120000000250T > 20240101120000000249T", "1"},
        {"20231231T < 20240101T", "1"},
        {"(1 > 0) = 1", "1"},
        // Two formatted times in one expression keep their own texts.
        {"fmt_tms(1717243200000000, 'yyyy', 'UTC') < fmt_tms(1748779200000000, 'yyyy', 'UTC')", "1"},
        {"fmt_tms(1717243200000000, 'yyyy', 'UTC') = '2024'", "1"},
        // Unsigned meets signed as unsigned; doubles within the tolerance
        // of their scale are equal, also after arithmetic.
        {"x is null or 1 = 1", "1"},
        {"not (x is null)", "0"},
        {"0.1 * 3 = 0.3", "1"},
        {"1.0e15 + 0.1 = 1.0e15", "1"}, // the tolerance there is 0.22
        {"1.0e15 + 0.5 = 1.0e15", "0"},
        // Invalid pairs.
        {"'abc' = 1", "e:149003"},
        {"20240101T = 1", "e:149003"},
        // A value expression run as a condition.
        {"1 + 1", "e:49012"},
        {"x", "e:49012"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, truth_of(c.text)) << c.text;
}

TEST(ExpEval, LocalVariables)
{
    Compiled x("a * 2 + b[1] > 10");
    ASSERT_NE(nullptr, x.e);
    ecivar_t *a = nullptr, *b1 = nullptr;
    for (ecivref_t *r = x.e->refs; r != nullptr; r = r->next)
        (strcmp(r->var->name, "a") == 0 ? a : b1) = r->var;
    ASSERT_TRUE(a != nullptr && b1 != nullptr);
    int t;
    ASSERT_EQ(0, eci_exp_code_run_cond(x.e, &t));
    EXPECT_EQ(-1, t);
    a->val.type = ECI_EXP_T_INT;
    a->val.w.i = 3;
    b1->val.type = ECI_EXP_T_UINT;
    b1->val.w.u = 5;
    ASSERT_EQ(0, eci_exp_code_run_cond(x.e, &t));
    EXPECT_EQ(1, t);
    // Signed mixed with unsigned computes and compares unsigned.
    a->val.w.i = -3;
    ASSERT_EQ(0, eci_exp_code_run_cond(x.e, &t));
    EXPECT_EQ(1, t); // 2^64 - 6 + 5 wraps to 2^64 - 1 > 10
    b1->val.type = ECI_EXP_T_DOUBLE;
    b1->val.w.d = 16.5;
    ASSERT_EQ(0, eci_exp_code_run_cond(x.e, &t));
    EXPECT_EQ(1, t);
    b1->val.w.d = 16.0;
    ASSERT_EQ(0, eci_exp_code_run_cond(x.e, &t));
    EXPECT_EQ(0, t);
}

TEST(ExpEval, GlobalVariables)
{
    ecigvartbl_t *g = test_gvt();
    ecivar_t *g1 = &g->vars[g->pcount + 1], *g2 = &g->vars[g->pcount + 2], *p0 = &g->vars[0];
    EXPECT_EQ("i:3", value_of("GVAR1 := GVAR2 := 3"));
    EXPECT_EQ(3, g1->val.w.i);
    EXPECT_EQ(3, g2->val.w.i);
    {
        // The assigned text outlives the expression that held it.
        Compiled x("GVAR1 := 'abc'");
        ecival_t *v;
        ASSERT_EQ(0, eci_exp_code_run_expr(x.e, &v));
        EXPECT_EQ("s:abc", show(v));
    }
    EXPECT_EQ(ECI_EXP_T_TEXT, g1->val.type);
    EXPECT_EQ("s:abc", show(&g1->val));
    EXPECT_EQ("1", truth_of("gvar1 = 'abc'"));
    EXPECT_EQ("1", truth_of("$GVAR1 = 'abc'"));
    EXPECT_EQ("1", truth_of("GVAR01 = 'abc'"));
    EXPECT_EQ("s:abc", value_of("GVAR1 := GVAR1")) << "self-assignment keeps the text";
    EXPECT_EQ("s:abc", show(&g1->val));
    // A text assigned while a copy of the old text is still on the stack:
    // the copy must not be left pointing at a released buffer.
    {
        Compiled x("GVAR1 = (GVAR1 := 'xyz') or GVAR1 = (GVAR1 := 'a')");
        int t;
        ASSERT_EQ(0, eci_exp_code_run_cond(x.e, &t));
        EXPECT_EQ("s:a", show(&g1->val));
        EXPECT_EQ("s:a", value_of("GVAR1"));
    }
    // Assignment versus comparison: (GVAR2 := 4) = 4.
    EXPECT_EQ("1", truth_of("GVAR2 := 4 = 4"));
    EXPECT_EQ(4, g2->val.w.i);
    EXPECT_EQ("null", value_of("GVAR2 := null"));
    EXPECT_EQ(ECI_EXP_T_NULL, g2->val.type);
    EXPECT_EQ("d:-2.5", value_of("-GVAR2 := 2.5"));
    EXPECT_EQ(2.5, g2->val.w.d);
    // The integer -1 assigned stays -1: only truth values turn into null.
    EXPECT_EQ("i:-1", value_of("GVAR2 := -1"));
    // A persistent variable is marked changed.
    p0->vflags &= (uint16_t)~ECI_EXP_VF_CHANGED;
    EXPECT_EQ("i:9", value_of("PVAR0 := 9"));
    EXPECT_NE(0, p0->vflags & ECI_EXP_VF_CHANGED);
    // Texts longer than a variable holds.
    std::string t = "GVAR1 := '" + std::string(127, 'x') + "'";
    EXPECT_EQ("s:" + std::string(127, 'x'), value_of(t.c_str()));
    t = "GVAR1 := '" + std::string(128, 'x') + "'";
    EXPECT_EQ("e:149028", value_of(t.c_str()));
    EXPECT_EQ("e:149021", value_of("GVAR1 := 20240101T"));
}

TEST(ExpEval, StackHoldsSixtyFourValues)
{
    // Right-nested sums keep every left operand pending on the stack.
    auto nested = [](int n) {
        std::string s;
        for (int i = 0; i < n - 1; i++) s += "1+(";
        s += "1";
        s += std::string((size_t)(n - 1), ')');
        return s;
    };
    EXPECT_EQ("i:64", value_of(nested(64).c_str()));
    EXPECT_EQ("e:49013", value_of(nested(65).c_str()));
    // The expression stays usable after the failure.
    Compiled x(nested(65).c_str());
    ecival_t *v;
    EXPECT_EQ(-1, eci_exp_code_run_expr(x.e, &v));
    EXPECT_EQ(-1, eci_exp_code_run_expr(x.e, &v));
    EXPECT_EQ(49013, last_code());
}

TEST(ExpEval, MillionTermChainAndList)
{
    // A left-associative chain compiles and evaluates with a flat stack.
    std::string chain = "x";
    chain.reserve(2000010);
    for (int i = 0; i < 1000000; i++) chain += "+1";
    Compiled x(chain.c_str());
    ASSERT_NE(nullptr, x.e);
    x.e->refs->var->val.type = ECI_EXP_T_INT;
    ecival_t *v;
    ASSERT_EQ(0, eci_exp_code_run_expr(x.e, &v));
    EXPECT_EQ("i:1000000", show(v));

    // A million arguments: the count saturates and the call is refused
    // (the stack fills first) instead of wrapping to a small count.
    std::string list = "abs(";
    list.reserve(2000010);
    for (int i = 0; i < 1000000; i++) list += i == 0 ? "1" : ",1";
    list += ")";
    Compiled l(list.c_str());
    ASSERT_NE(nullptr, l.e);
    int count = 0;
    for (ecicode_t *n = l.e->first; n != nullptr; n = n->next)
        if (n->op == ECI_EXP_OP_FUNC) count = n->count;
    EXPECT_EQ(INT16_MAX, count);
    EXPECT_EQ(-1, eci_exp_code_run_expr(l.e, &v));
    EXPECT_EQ(49013, last_code());
}

TEST(ExpEval, EvaluationAllocatesNothing)
{
    const char *texts[] = {"(raw - 32) * 5 / 9.0 + offset", "temp > 20.5 and s is not null or n % 7 = 3",
                           "if(abs(x - 5) > 2, 'a', 'b') = 'a'", "GVAR4 := 'abc'", "GVAR4 := GVAR4",
                           "fmt_tms(1717243200000000, 'yyyy-mm-dd', 'UTC') = fmt_iso_tms(0)"};
    for (const char *t : texts) {
        Compiled x(t);
        ASSERT_NE(nullptr, x.e) << t;
        ecival_t *v;
        ASSERT_EQ(0, eci_exp_code_run_expr(x.e, &v)) << t; // a global's buffer is made once
        MemdrvProbe probe;
        for (int i = 0; i < 100; i++) ASSERT_EQ(0, eci_exp_code_run_expr(x.e, &v)) << t;
        EXPECT_EQ(0, probe.calls()) << t;
    }
}

TEST(ExpEval, FailedAllocationDuringCompilation)
{
    // Every allocation of a compilation in turn fails: the compilation
    // reports error 1 and releases what it made (checked under the address
    // sanitizer's leak check).
    const char *text = "GVAR6 := abs(x[2] - 5) * M_PI + 'a' = 'b' or 20240101T > y";
    int made;
    test_gvt(); // made once for the process, before counting
    {
        MemdrvProbe probe;
        Compiled x(text);
        ASSERT_NE(nullptr, x.e);
        made = probe.calls();
    }
    ASSERT_GT(made, 5);
    for (int n = 1; n <= made; n++) {
        MemdrvProbe probe;
        probe.fail_call(n);
        eci_error_clear_all();
        eciexpr_t *e = eci_exp_expr_create(text, test_gvt(), 0, nullptr);
        EXPECT_EQ(nullptr, e) << "allocation " << n;
        EXPECT_TRUE(code_recorded(1)) << "allocation " << n;
        eci_exp_expr_dispose(e);
    }
    eci_error_clear_all();
}

// Trees: built directly the way the SQL dialect links its nodes.
struct Tree {
    eciexpr_t *e = eci_exp_expr_create("1", nullptr, 0, nullptr);
    ~Tree() { eci_exp_expr_dispose(e); }
    ecicode_t *leaf(int op, const char *text) { return eci_exp_code_gen(e, op, 0, 0, 0, text, nullptr, nullptr); }
    ecicode_t *node(int op, ecicode_t *l, ecicode_t *r) { return eci_exp_code_gen(e, op, 0, 0, 0, nullptr, l, r); }
};

TEST(ExpTree, OperatorsAndModes)
{
    Tree t;
    ASSERT_NE(nullptr, t.e);
    // (x > 1) and (2 < 3), with x null: unknown as a condition, null as a value.
    ecicode_t *x = t.leaf(ECI_EXP_OP_VAR, "x");
    ecicode_t *cmp = t.node(ECI_EXP_OP_GT, x, t.leaf(ECI_EXP_OP_INT, "1"));
    ecicode_t *cmp2 = t.node(ECI_EXP_OP_LT, t.leaf(ECI_EXP_OP_INT, "2"), t.leaf(ECI_EXP_OP_INT, "3"));
    ecicode_t *both = t.node(ECI_EXP_OP_AND, cmp, cmp2);
    int truth = 5;
    ASSERT_EQ(0, eci_exp_code_run_cond_query(t.e, both, nullptr, &truth));
    EXPECT_EQ(-1, truth);
    ecival_t *v;
    ASSERT_EQ(0, eci_exp_code_run_expr_query(t.e, both, nullptr, &v));
    EXPECT_EQ("null", show(v));
    x->var->val.type = ECI_EXP_T_INT;
    x->var->val.w.i = 2;
    ASSERT_EQ(0, eci_exp_code_run_cond_query(t.e, both, nullptr, &truth));
    EXPECT_EQ(1, truth);
    // A value tree run as a condition.
    ecicode_t *sum = t.node(ECI_EXP_OP_ADD, t.leaf(ECI_EXP_OP_INT, "4"), t.leaf(ECI_EXP_OP_REAL, "0.5"));
    ASSERT_EQ(0, eci_exp_code_run_expr_query(t.e, sum, nullptr, &v));
    EXPECT_EQ("d:4.5", show(v));
    EXPECT_EQ(-1, eci_exp_code_run_cond_query(t.e, sum, nullptr, &truth));
    EXPECT_EQ(49012, last_code());
    // A time condition is true; an SQL node without its handler is refused.
    ecicode_t *tc = t.node(251, nullptr, nullptr);
    ASSERT_EQ(0, eci_exp_code_run_cond_query(t.e, tc, nullptr, &truth));
    EXPECT_EQ(1, truth);
    ecicode_t *col = t.node(240, nullptr, nullptr);
    EXPECT_EQ(-1, eci_exp_code_run_expr_query(t.e, col, nullptr, &v));
    EXPECT_EQ(49001, last_code());
    // With a handler the SQL node runs in the walk's mode and its value
    // takes part like any other: column + 0.5.
    t.e->sql_node = [](eciexpr_t *e, ecicode_t *n, void *cursor, int mode) {
        ecival_t c{};
        c.type = ECI_EXP_T_INT;
        c.flags = ECI_EXP_F_COLUMN;
        c.w.i = n->op * 10 + mode + (cursor != nullptr);
        e->stack[e->depth++] = c;
        return 0;
    };
    ecicode_t *plus = t.node(ECI_EXP_OP_ADD, col, t.leaf(ECI_EXP_OP_REAL, "0.5"));
    int cur;
    ASSERT_EQ(0, eci_exp_code_run_expr_query(t.e, plus, &cur, &v));
    EXPECT_EQ("d:2402.5", show(v));
    ASSERT_EQ(0, eci_exp_code_run_prep_query(t.e, plus, nullptr, &v, 1, ECI_EXP_MODE_PREP_HAVING));
    EXPECT_EQ("d:2404.5", show(v));
    // A call without arguments is refused while preparing.
    ecicode_t *call = eci_exp_code_gen(t.e, ECI_EXP_OP_FUNC, 24, 0, 0, "SIN", nullptr, nullptr);
    EXPECT_EQ(-1, eci_exp_code_run_prep_query(t.e, call, nullptr, &v, 1, ECI_EXP_MODE_PREP_SELECT));
    EXPECT_EQ(172028, last_code());
}

TEST(ExpTree, MillionNodeChainsWithoutRecursion)
{
    Tree t;
    ASSERT_NE(nullptr, t.e);
    // ((1 + 1) + 1) + ...: a left-deep tree a million levels high.
    ecicode_t *top = t.leaf(ECI_EXP_OP_INT, "1");
    for (int i = 0; i < 1000000; i++) top = t.node(ECI_EXP_OP_ADD, top, t.leaf(ECI_EXP_OP_INT, "1"));
    ecival_t *v;
    ASSERT_EQ(0, eci_exp_code_run_expr_query(t.e, top, nullptr, &v));
    EXPECT_EQ("i:1000001", show(v));
    // Running again allocates nothing new and gives the same result.
    ecicode_t **walk = t.e->walk;
    ASSERT_EQ(0, eci_exp_code_run_expr_query(t.e, top, nullptr, &v));
    EXPECT_EQ(walk, t.e->walk);
    EXPECT_EQ("i:1000001", show(v));

    // A list of a million items chained through right links, built by
    // appending at the tail; walking it fills the value stack and fails
    // cleanly.
    ecicode_t *list = nullptr;
    for (int i = 0; i < 1000000; i++) list = eci_exp_code_list2(list, t.node(250, t.leaf(ECI_EXP_OP_INT, "1"), nullptr));
    EXPECT_EQ(1000000, eci_exp_code_list2_count(list));
    EXPECT_EQ(-1, eci_exp_code_run_expr_query(t.e, list, nullptr, &v));
    EXPECT_EQ(49013, last_code());
    // The same through left links.
    ecicode_t *llist = nullptr;
    for (int i = 0; i < 1000000; i++) llist = eci_exp_code_list(llist, t.node(250, nullptr, nullptr));
    EXPECT_EQ(1000000, eci_exp_code_list_count(llist));
    int truth;
    EXPECT_EQ(-1, eci_exp_code_run_cond_query(t.e, llist, nullptr, &truth));
    EXPECT_EQ(49001, last_code()); // nothing pushed: no result
}

TEST(ExpTree, TemporaryArray)
{
    Tree t;
    ASSERT_EQ(0, eci_exp_expr_alloc_tmpvarr_int(t.e, 5));
    EXPECT_EQ(15, t.e->tmpcap);
    void **a = t.e->tmpv;
    ASSERT_EQ(0, eci_exp_expr_alloc_tmpvarr_int(t.e, 14));
    EXPECT_EQ(a, t.e->tmpv);
    ASSERT_EQ(0, eci_exp_expr_alloc_tmpvarr_int(t.e, 15));
    EXPECT_EQ(25, t.e->tmpcap);
}

} // namespace
