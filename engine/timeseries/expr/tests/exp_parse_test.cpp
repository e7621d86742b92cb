// The scanner and the grammar: tokens and literal forms, the precedence
// table as the order of generated nodes, the texts refused with their
// codes, and nesting limits.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "eci_exp.h"
#include "error_test_util.h"
#include "exp_test_util.h"
#include "scan_test_util.h"

namespace {

// Tokens of one text, with the token texts or numbers they carry.
std::string scan(const char *text)
{
    // scan_tokens hands each token to the lambda, which appends its short form; returning false at
    // END or at an error stops the scan. The lambda adds no spaces, so the separators in the
    // expected strings come from scan_tokens.
    return scan_tokens(text, eci_exp_yylex, [](int t, const ecitokval_t &v, const eciexpr_t &, std::string &out) {
        switch (t) {
        case ECI_EXP_TK_END: out += "END"; return false;
        case ECI_EXP_TK_ERROR: out += "ERR" + std::to_string(last_code()); return false;
        case ECI_EXP_TK_IDENT: out += "ID:" + std::string(v.text); break;
        // The text arrives with its quotes removed and its escapes resolved.
        case ECI_EXP_TK_STRING: out += "S:" + std::string(v.text); break;
        case ECI_EXP_TK_INT: out += "I:" + std::string(v.text); break;
        case ECI_EXP_TK_REAL: out += "R:" + std::string(v.text); break;
        // The carried text is the digits alone; the closing T or t is dropped.
        case ECI_EXP_TK_TIME: out += "T:" + std::string(v.text); break;
        // Functions and named constants carry a number, so the case in which the name was written
        // is lost: abs, ABS and Abs all give F0.
        case ECI_EXP_TK_FUNC: out += "F" + std::to_string(v.num); break;
        case ECI_EXP_TK_MCONST: out += "M" + std::to_string(v.num); break;
        case ECI_EXP_TK_NULL: out += "null"; break;
        case ECI_EXP_TK_OR: out += "or"; break;
        case ECI_EXP_TK_AND: out += "and"; break;
        case ECI_EXP_TK_NOT: out += "not"; break;
        case ECI_EXP_TK_IS: out += "is"; break;
        case ECI_EXP_TK_ASSIGN: out += ":="; break;
        case ECI_EXP_TK_GE: out += ">="; break;
        case ECI_EXP_TK_LE: out += "<="; break;
        // Both != and <> arrive as this one token, while a lone ! is a character token.
        case ECI_EXP_TK_NE: out += "<>"; break;
        // Single-character tokens use the character code itself as the token number.
        default: out += std::string(1, (char)t); break;
        }
        return true;
    });
}

TEST(ExpLex, Tokens)
{
    struct Case {
        const char *text, *tokens;
    };
    // A real needs digits before the point, so .5 is a point and an integer, and an exponent needs
    // a point, so 1e5 is an error. A doubled quote stands for one quote, an unknown escape such as
    // \q keeps its letter, and a string left open ends with the text. An identifier that begins
    // with a multi-byte character may go on with letters and more such characters, but one that
    // begins with an ASCII letter stops at the first multi-byte one. Only the first error of a
    // text is seen.
    const Case cases[] = {
        {"", "END"},
        {" \t\r\n\v\f", "END"},
        {"%()*+,-./;=[]^", "% ( ) * + , - . / ; = [ ] ^ END"},
        {"a!=b a<>b a<=b a>=b a<b a>b !x", "ID:a <> ID:b ID:a <> ID:b ID:a <= ID:b ID:a >= ID:b ID:a < ID:b ID:a > ID:b ! ID:x END"},
        {"x:=1", "ID:x := I:1 END"},
        {"15 1.5 1.e5 1.0e5 1.5E-3 2.5e+7", "I:15 R:1.5 R:1.e5 R:1.0e5 R:1.5E-3 R:2.5e+7 END"},
        {".5", ". I:5 END"},
        {"20240229T 20240101123000t", "T:20240229 T:20240101123000 END"},
        {"and AND And or OR not NOT is IS null NULL", "and and and or or not not is is null null END"},
        {"m_pi M_PI m_e M_SQRT1_2 m_2_sqrtpi m_ln10", "M5 M5 M0 M12 M10 M4 END"},
        {"abs ABS Abs(x) if fmt_tms", "F0 F0 F0 ( ID:x ) F15 F14 END"},
        // Aggregates are found by the SQL scanner only.
        {"avg sum stdev", "ID:avg ID:sum ID:stdev END"},
        {"_a $GVAR1 x9_y", "ID:_a ID:$GVAR1 ID:x9_y END"},
        {"'it''s' \"a\"\"b\"", "S:it's S:a\"b END"},
        {"'a\\tb'", "S:a\tb END"},
        {"'\\a\\b\\f\\n\\r\\v\\q\\\\\\'\\\"'", "S:\a\b\f\n\r\vq\\'\" END"},
        {"'abc", "S:abc END"},
        {"'abc\\", "S:abc END"},
        {"\"it's\"", "S:it's END"},
        // Multi-byte identifiers and texts.
        {"\xC3\xA9t\xC3\xA9 + 1", "ID:\xC3\xA9t\xC3\xA9 + I:1 END"},
        {"a\xC3\xA9", "ID:a ID:\xC3\xA9 END"},
        {"\xE6\xB8\xA9\xE5\xBA\xA6_1>0", "ID:\xE6\xB8\xA9\xE5\xBA\xA6_1 > I:0 END"},
        {"'\xF0\x9F\x98\x80'", "S:\xF0\x9F\x98\x80 END"},
        // Scanning errors.
        {"1e5", "ERR149014"},
        {"12ab", "ERR149014"},
        {"x : y", "ID:x ERR149015"},
        {"x | y", "ID:x ERR149015"},
        {"~x", "ERR149015"},
        {"#", "ERR149016"},
        {"a & b", "ID:a ERR149016"},
        {"? @ \\ ` { }", "ERR149016"},
        {"\x01", "ERR149017"},
        {"a\x7F", "ID:a ERR149017"},
        // A byte that begins no character, or a character cut short.
        {"\x80", "ERR149013"},
        {"\xFF", "ERR149013"},
        {"\xC3", "ERR149013"},
        {"\xE6\xB8", "ERR149013"},
        {"\xE6\xB8+", "ERR149013"},
        {"'\xC3'", "ERR149013"},
        {"'\xE6\xB8", "ERR149013"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.tokens, scan(c.text)) << c.text;
}

TEST(ExpLex, TimeLiteralRecord)
{
    struct Case {
        const char *text;
        int kind;
        int y, mo, d, h, mi, s, us;
    };
    // The number of digits picks the kind: 8 give 11, 14 give 12 and 20 give 13; 7 or 12 digits
    // are refused. Days are checked against the month and the Gregorian leap rule: 2000 divides by
    // 400 and has a 29 February, 1900 does not. Hour 24, minute 60 and second 60 are out of range.
    const Case cases[] = {
        {"20240229", 11, 2024, 2, 29, 0, 0, 0, 0},
        {"20000229", 11, 2000, 2, 29, 0, 0, 0, 0},
        {"20240101123000", 12, 2024, 1, 1, 12, 30, 0, 0},
        {"20240101123000000250", 13, 2024, 1, 1, 12, 30, 0, 250},
        {"99991231235959999999", 13, 9999, 12, 31, 23, 59, 59, 999999},
        {"20240230", -1, 0, 0, 0, 0, 0, 0, 0},
        {"20230229", -1, 0, 0, 0, 0, 0, 0, 0},
        {"19000229", -1, 0, 0, 0, 0, 0, 0, 0},
        {"20240431", -1, 0, 0, 0, 0, 0, 0, 0},
        {"20241301", -1, 0, 0, 0, 0, 0, 0, 0},
        {"20240100", -1, 0, 0, 0, 0, 0, 0, 0},
        {"20240101240000", -1, 0, 0, 0, 0, 0, 0, 0},
        {"20240101006000", -1, 0, 0, 0, 0, 0, 0, 0},
        {"20240101000060", -1, 0, 0, 0, 0, 0, 0, 0},
        {"2024010", -1, 0, 0, 0, 0, 0, 0, 0},
        {"202401011230", -1, 0, 0, 0, 0, 0, 0, 0},
        {"2024-1-01", -1, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Left uninitialised, so each zero compared below, such as the hour of a plain date, must
        // have been written by the call.
        ecitmlit_t t;
        int k = eci_exp_data_time_stoi(c.text, (int)strlen(c.text), &t);
        ASSERT_EQ(c.kind, k) << c.text;
        // After a refusal the record may hold anything, so its fields are not looked at.
        if (k < 0) continue;
        EXPECT_EQ(c.y, t.year);
        EXPECT_EQ(c.mo, t.month);
        EXPECT_EQ(c.d, t.day);
        EXPECT_EQ(c.h, t.hour);
        EXPECT_EQ(c.mi, t.minute);
        EXPECT_EQ(c.s, t.second);
        EXPECT_EQ(0, t.zero);
        EXPECT_EQ(c.us, t.usec);
    }
    ecitmlit_t t;
    // The null text is refused although the length is a valid one.
    EXPECT_EQ(-1, eci_exp_data_time_stoi(nullptr, 8, &t));
    EXPECT_EQ(149018, last_code());
    // The public form keeps the failure as the saved error.
    EXPECT_EQ(-1, eci_exp_time_stoi("2024", 0, &t));
    EXPECT_EQ(149018, eci_error_save_code());
    EXPECT_EQ(13, eci_exp_time_stoi("20240101123000000250", 20, &t));
    // The calls above also recorded 149018, so the errors are cleared to make sure the next code
    // comes from the null record.
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_exp_data_time_stoi("20240101", 8, nullptr));
    EXPECT_EQ(149018, last_code());
}

// Units 0 to 5 run from hours through minutes, seconds, milliseconds and microseconds to
// nanoseconds, and the result is in nanoseconds: 2 hours are 2 * 3600 * 10^9 = 7200000000000. A
// unit outside that range, here 9, returns the amount unchanged.
TEST(ExpLex, TimeUnits)
{
    EXPECT_EQ(7200000000000, eci_exp_cvt_ts_unit(0, 2));
    EXPECT_EQ(120000000000, eci_exp_cvt_ts_unit(1, 2));
    EXPECT_EQ(2000000000, eci_exp_cvt_ts_unit(2, 2));
    EXPECT_EQ(2000000, eci_exp_cvt_ts_unit(3, 2));
    EXPECT_EQ(2000, eci_exp_cvt_ts_unit(4, 2));
    EXPECT_EQ(2, eci_exp_cvt_ts_unit(5, 2));
    EXPECT_EQ(2, eci_exp_cvt_ts_unit(9, 2));
}

// Precedence and associativity, seen in the order of the generated nodes
// (post-order): 105 variable, 100 integer, 30-34 arithmetic, 35 negation,
// 20-25 comparisons, 10 not, 11 and, 12 or, 70 assignment, 1/2 the end.
TEST(ExpParse, NodeOrder)
{
    struct Case {
        const char *text, *ops;
    };
    // Further codes are 26 is null, 27 is not null, 40 function, 101 real, 102 text, 103 time, 104
    // null, 106 named constant and 107 indexed variable. The last node is 1 for a condition and 2
    // for a value. In a + b * c the three operands come first, then 32 before 30, so the product
    // is formed before the sum. An assignment takes the arithmetic to its right but no comparison:
    // GVAR1 := b = c assigns b and then compares the result with c. After := null it ends at once,
    // so the + 1 applies to the assigned result.
    const Case cases[] = {
        {"a + b * c", "105 105 105 32 30 2"},
        {"a * b + c", "105 105 32 105 30 2"},
        {"a - b - c", "105 105 31 105 31 2"},
        {"(a - b) * c", "105 105 31 105 32 2"},
        {"-a * b", "105 35 105 32 2"},
        {"a - -b", "105 105 35 31 2"},
        {"a % b / c", "105 105 34 105 33 2"},
        {"a > 1", "105 100 23 1"},
        {"a >= 1 + 2", "105 100 100 30 25 1"},
        {"a = 1 or b = 2 and c = 3", "105 100 20 105 100 20 105 100 20 11 12 1"},
        {"not a = 1 and b = 2", "105 100 20 10 105 100 20 11 1"},
        {"not not a <> 1", "105 100 21 10 10 1"},
        {"a != b", "105 105 21 1"},
        {"a <> b", "105 105 21 1"},
        {"a is null", "105 26 1"},
        {"a + 1 is not null", "105 100 30 27 1"},
        {"not a is null", "105 26 10 1"},
        {"(a > 1) + 1", "105 100 23 100 30 2"},
        {"(a > 1)", "105 100 23 1"},
        {"((a))", "105 2"},
        {"(a > 1) = (b < 2)", "105 100 23 105 100 22 20 1"},
        {"GVAR1 := b + c", "105 105 105 30 70 2"},
        {"GVAR1 := b = c", "105 105 70 105 20 1"},
        {"GVAR1 := GVAR2 := 3", "105 105 100 70 70 2"},
        {"-GVAR1 := b", "105 105 70 35 2"},
        {"x * GVAR1 := 2 + 3", "105 105 100 100 30 70 32 2"},
        {"GVAR1 := null", "105 104 70 2"},
        {"GVAR1 := null + 1", "105 104 70 100 30 2"},
        {"x[3] + x[3] + x", "107 107 30 105 30 2"},
        {"abs(x)", "105 40 2"},
        {"pow(x, 2) + fmod(1, x > 2)", "105 100 40 100 105 100 23 40 30 2"},
        {"if(a > 1, 'big', 'small')", "105 100 23 102 102 40 2"},
        {"tan()", "40 2"},
        {"m_pi * 2", "106 100 32 2"},
        {"20240101T < 20240102123000T", "103 103 22 1"},
        {"1.5", "101 2"},
    };
    for (const Case &c : cases) {
        Compiled x(c.text);
        // The assertion stops before node_ops would follow a null expression; the last code then
        // tells why the text was refused.
        ASSERT_NE(nullptr, x.e) << c.text << ": " << eci_error_last_code();
        EXPECT_EQ(c.ops, node_ops(x.e)) << c.text;
    }
}

TEST(ExpParse, FunctionNodesAndArgumentCounts)
{
    // Nodes are in post-order, so the inner abs comes before the pow that uses it, and if comes
    // last.
    Compiled x("pow(a, abs(b)) + if(a > 1, 2, 3)");
    ASSERT_NE(nullptr, x.e);
    int counts[3], k = 0;
    // Each call packs into one number as count * 100 + index: pow has 2 arguments and index 20,
    // giving 220. The k < 3 test keeps writes inside counts.
    for (ecicode_t *n = x.e->first; n != nullptr; n = n->next)
        if (n->op == ECI_EXP_OP_FUNC && k < 3) counts[k++] = n->count * 100 + n->index;
    ASSERT_EQ(3, k);
    EXPECT_EQ(100, counts[0]);  // abs, 1 argument
    EXPECT_EQ(220, counts[1]);  // pow, 2 arguments
    EXPECT_EQ(315, counts[2]);  // if, 3 arguments
}

TEST(ExpParse, VariableReferences)
{
    // One reference per distinct name and index, names without regard to
    // case, newest first; global names come from the table.
    Compiled x("a + A + b[2] + b[2] + b + GVAR3 + gvar3 + 1");
    ASSERT_NE(nullptr, x.e);
    std::string refs;
    for (ecivref_t *r = x.e->refs; r != nullptr; r = r->next) refs += std::string(r->var->name) + " ";
    // The list runs GVAR3, b, b[2], a. The name leaves out the index, so b and b[2] print alike.
    EXPECT_EQ("GVAR3 b b a ", refs);
    // The third entry is b[2], told apart from plain b by its element flag and its index.
    EXPECT_EQ(ECI_EXP_F_VAR | ECI_EXP_F_ELEM, x.e->refs->next->next->var->val.flags);
    EXPECT_EQ(2, x.e->refs->next->next->var->aidx);
    // The PVAR entries come first in the table, so GVAR3 sits at pcount + 3. Comparing addresses
    // proves that the expression points at the shared entry and holds no copy.
    EXPECT_EQ(&test_gvt()->vars[test_gvt()->pcount + 3], x.e->refs->var);
}

TEST(ExpParse, Refused)
{
    struct Case {
        const char *text;
        int code; // the last code recorded
    };
    // An empty text fails the argument check with 149018, while blanks pass it and fail in the
    // grammar with 149012. Comparisons do not chain, and conditions and values do not mix: not,
    // and, or need conditions, so "not a" is refused. The word null may stand only after is or :=.
    // Scanner errors such as 1e5 also end as 149012, whatever code the scanner recorded first. An
    // index must be a plain integer from 0 to 32767.
    const Case cases[] = {
        {nullptr, 149018},
        {"", 149018},
        {"   ", 149012},
        {"1 < x < 5", 149012},
        {"a = b = c", 149012},
        {"a > 1 is null", 149012},
        {"x = null", 149012},
        {"null", 149012},
        {".5", 149012},
        {"a;", 149012},
        {"a ^ 2", 149012},
        {"!a", 149012},
        {"avg(x)", 149012},
        {"not a", 149012},
        {"not a + 1", 149012},
        {"a and b", 149012},
        {"(a > 1) and b", 149012},
        {"a = not b", 149012},
        {"GVAR1 := not b", 149012},
        {"(a) := 1", 149012},
        {"abs(x) := 1", 149012},
        {"a +", 149012},
        {"(a", 149012},
        {"a)", 149012},
        {"f(a)", 149012},
        {"abs(a,)", 149012},
        {"abs(,a)", 149012},
        {"()", 149012},
        {"a b", 149012},
        {"x[1.5]", 149012},
        {"x[]", 149012},
        {"x[-1]", 149012},
        {"x[32768]", 149012},
        {"x[99999999999999999999]", 149012},
        // Integer literals beyond the signed 64-bit range.
        {"9223372036854775808", 149012},
        {"99999999999999999999 + 1", 149012},
        {"1e5 + 1", 149012},
        {"x | y", 149012},
        {"x : y", 149012},
        {"x # y", 149012},
        {"\xC3 + 1", 149012},
        // Generation failures end with 49017 after their own code.
        {"abs + 1", 49017},
        {"abs", 49017},
        {"20240230T > 1", 49017},
        {"GVAR99999 + 1", 49017},
        {"GVARX + 1", 49017},
        {"PVAR32", 49017},
    };
    for (const Case &c : cases) {
        // Codes are compared right after the call, so nothing may be left over from the row
        // before.
        eci_error_clear_all();
        eciexpr_t *e = eci_exp_expr_create(c.text, test_gvt(), 0, nullptr);
        EXPECT_EQ(nullptr, e) << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.code, eci_error_last_code()) << (c.text ? c.text : "(null)");
        // On the expected path e is null here; the call matters when a text compiles against
        // expectation, so that the expression is still released.
        eci_exp_expr_dispose(e);
    }
    // The generator's own code is stacked below 49017.
    struct Below {
        const char *text;
        int code;
    };
    // These texts pass the grammar and fail only when nodes are generated. The scanner takes
    // 20240230T as a time by its digits; the date itself is checked in generation, with 149006. A
    // global name without a number gives 149025, a GVAR number out of range 149026 and a PVAR
    // number out of range 149027.
    const Below below[] = {{"abs + 1", 149001},      {"20240230T > 1", 149006},
                           {"GVAR99999 + 1", 149026}, {"GVARX + 1", 149025},     {"PVAR32", 149027}};
    for (const Below &c : below) {
        eci_error_clear_all();
        EXPECT_EQ(nullptr, eci_exp_expr_create(c.text, test_gvt(), 0, nullptr));
        // The code is searched for among those recorded, because 49017 was added after it and is
        // now the last.
        EXPECT_TRUE(code_recorded(c.code)) << c.text;
    }
    // A global name needs a table.
    eci_error_clear_all();
    // The grammar accepts the name; it is the lookup during generation that has no table to
    // search.
    EXPECT_EQ(nullptr, eci_exp_expr_create("GVAR1 + 1", nullptr, 0, nullptr));
    EXPECT_TRUE(code_recorded(149023));
    eci_error_clear_all();
}

TEST(ExpParse, LargestIntegerAndIndex)
{
    // The limit is on the value, not on the number of digits: with its leading zeros this literal
    // has 22 digits and is still INT64_MAX. One more, 9223372036854775808, is among the refused
    // texts.
    Compiled a("0009223372036854775807");
    ASSERT_NE(nullptr, a.e);
    // A constant is stored like a variable, so its value is read through the node's var.
    EXPECT_EQ(INT64_MAX, a.e->first->var->val.w.i);
    Compiled b("x[32767]");
    ASSERT_NE(nullptr, b.e);
    // The largest index accepted; x[32768] is refused above.
    EXPECT_EQ(32767, b.e->first->var->aidx);
}

TEST(ExpParse, NestingLimit)
{
    // Each open bracket holds one parser entry: far below the limit the
    // text compiles, beyond it the parse fails cleanly with 149012.
    for (int depth : {3000, 20000}) {
        // The brackets all open before the first one closes, so the parser must hold all of them
        // at once when it reaches the 1.
        std::string t(depth, '(');
        t += "1";
        t += std::string(depth, ')');
        eci_error_clear_all();
        // The text names no global, so it compiles without a table.
        eciexpr_t *e = eci_exp_expr_create(t.c_str(), nullptr, 0, nullptr);
        // Only the two depths are pinned down, not the exact limit, which lies somewhere from 3000
        // up to 20000.
        if (depth == 3000) {
            EXPECT_NE(nullptr, e);
        } else {
            EXPECT_EQ(nullptr, e);
            // Too deep a nesting gives the same code as a syntax error, so a caller cannot tell
            // the two apart by this code.
            EXPECT_EQ(149012, eci_error_last_code());
        }
        eci_exp_expr_dispose(e);
    }
    // Signs nest like brackets: no negation can be completed before the operand at the very end is
    // read, so 50000 of them are pending at once.
    std::string neg(50000, '-');
    neg += "1";
    eci_error_clear_all();
    EXPECT_EQ(nullptr, eci_exp_expr_create(neg.c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(149012, eci_error_last_code());
    eci_error_clear_all();
}

TEST(ExpParse, TokenBufferHoldsAdjacentTokens)
{
    // "a" followed by a multi-byte character is two tokens from three
    // bytes: their texts need more room than the text itself. The parse
    // stops at the second token; the buffer must have held both.
    Compiled x("a\xC3\xA9");
    // Each token text has its own terminator: a takes 2 bytes and the two-byte character 3,
    // together 5, while the whole text with one terminator takes 4. A buffer sized from the text
    // length alone would be one byte short.
    EXPECT_EQ(nullptr, x.e);
    EXPECT_EQ(149012, last_code());
}

} // namespace
