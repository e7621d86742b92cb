// The expression interface through its public calls only: checking a
// text, running conditions and values, setting variables from column data
// types, reading them back, and iterating over them; failures leave their
// code as the saved error.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "eci_environ.h"
#include "eci_exp.h"
#include "error_test_util.h"
#include "exp_test_util.h"

namespace {

// Owns one expression handle for the length of a scope. Copying is deleted because a second owner
// would destroy the same handle again.
struct Expr {
    eci_exp_t *e;
    // The comma operator runs test_gvt() to its end before eci_exp_create starts, so the global
    // table is set up before the text is compiled; its return value is dropped here.
    explicit Expr(const char *text) : e((test_gvt(), eci_exp_create(text))) {}
    ~Expr() { eci_exp_destroy(e); }
    Expr(const Expr &) = delete;
    Expr &operator=(const Expr &) = delete;
};

TEST(ExpIf, Check)
{
    // This test passes raw texts to eci_exp_check and builds no Expr, whose constructor would
    // otherwise make this call.
    test_gvt();
    struct Case {
        const char *text;
        int want, saved; // saved: the cause, the first error recorded
    };
    // The wanted results are 1 for a condition, 2 for a value, 0 for text that does not parse and
    // -1 for a failure with a code. An assignment counts as a value, so GVAR3 := 'x' gives 2.
    const Case cases[] = {
        {"a > 1", 1, 0},
        {"a + 1", 2, 0},
        {"GVAR3 := 'x'", 2, 0},
        {"a >", 0, 0}, // a syntax error leaves no error behind
        {"x | y", 0, 0},
        {"", -1, 149018},
        {nullptr, -1, 149018},
        {"GVAR99999 + 1", -1, 149026},
        {"20230229T", -1, 149006},
    };
    for (const Case &c : cases) {
        // Clearing before each row makes both the saved and the last code belong to this row
        // alone.
        eci_error_clear_all();
        EXPECT_EQ(c.want, eci_exp_check(c.text)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.saved, eci_error_save_code()) << (c.text ? c.text : "null");
        if (c.want == 0) {
            EXPECT_EQ(0, eci_error_last_code()) << c.text;
        }
    }
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_exp_get_type(nullptr));
    // Here the last code is compared, not the saved one as in the table above.
    EXPECT_EQ(49001, last_code());
}

TEST(ExpIf, RunCondition)
{
    Expr x("x > 1");
    ASSERT_NE(nullptr, x.e);
    EXPECT_EQ(1, eci_exp_get_type(x.e));
    // A condition has three outcomes: 1 true, 0 false and 2 unknown, so a caller must not treat
    // every nonzero result as true.
    EXPECT_EQ(2, eci_exp_run_cond(x.e)); // x is null: unknown
    ASSERT_EQ(0, eci_exp_set_var_int(x.e, "x", 5));
    EXPECT_EQ(1, eci_exp_run_cond(x.e));
    // This replaces the integer 5 by a double in the same variable. The type may change between
    // runs without compiling again, and 0.5 > 1 is false.
    ASSERT_EQ(0, eci_exp_set_var_dbl(x.e, "X", 0.5)); // names without regard to case
    EXPECT_EQ(0, eci_exp_run_cond(x.e));
    Expr v("x + 1");
    EXPECT_EQ(2, eci_exp_get_type(v.e));
    // The expression compiles but is of type 2, so it is refused when run as a condition, whatever
    // its variable holds.
    EXPECT_EQ(-1, eci_exp_run_cond(v.e));
    EXPECT_EQ(49012, eci_error_save_code());
}

TEST(ExpIf, RunValueInTheWantedType)
{
    struct Case {
        const char *text;
        int type;
        const char *want; // "i:", "u:", "d:", "null", "e:<saved code>"
    };
    // Type 16 asks for a signed and 17 for an unsigned 64-bit integer; 8 and 0 both give a double.
    // Fractions are cut toward zero, so -7.9 becomes -7, and -1 read as unsigned wraps to 2^64 -
    // 1. In the third row 1.0e308 * 10 overflows to infinity, infinity minus infinity is NaN, and
    // NaN comes out as the smallest signed value. Texts and times have no numeric form and fail
    // with 149019.
    const Case cases[] = {
        {"7.9", 16, "i:7"},
        {"-7.9", 16, "i:-7"},
        {"0.0 / 1 * (1.0e308 * 10 - 1.0e308 * 10)", 16, "i:-9223372036854775808"},
        {"-1", 17, "u:18446744073709551615"},
        {"3.5", 17, "u:3"},
        {"7", 8, "d:7"},
        {"7", 0, "d:7"},
        {"x", 16, "null"},
        {"x > 1", 8, "null"},
        {"2 > 1", 16, "i:1"},
        {"'abc'", 16, "e:149019"},
        {"20240101T", 8, "e:149019"},
        {"1 / 0", 8, "e:149002"},
    };
    for (const Case &c : cases) {
        Expr x(c.text);
        ASSERT_NE(nullptr, x.e) << c.text;
        union {
            int64_t i;
            uint64_t u;
            double d;
        } out;
        // A fill pattern that no row produces, so that a write to out can be noticed when the
        // result is null.
        out.u = 0x5a5a5a5a5a5a5a5aULL;
        int rc = eci_exp_run_expr(x.e, c.type, &out);
        // A return of 1 means null, and then out must still hold the pattern: a caller cannot read
        // a value from it.
        std::string got;
        if (rc < 0) got = "e:" + std::to_string(eci_error_save_code());
        else if (rc == 1) got = out.u == 0x5a5a5a5a5a5a5a5aULL ? "null" : "null, out written";
        else if (c.type == 16) got = "i:" + std::to_string(out.i);
        else if (c.type == 17) got = "u:" + std::to_string(out.u);
        else got = "d:" + std::to_string((int)out.d);
        EXPECT_EQ(c.want, got) << c.text;
    }
}

// The result as it is, with its kind: what a caller narrowing it needs to tell -1 from a large
// unsigned value, or a fraction from an integer.
TEST(ExpIf, RunNumberGivesTheResultsOwnKind)
{
    struct Case {
        const char *text;
        const char *want; // "i:", "u:", "d:", "null", "e:<saved code>"
    };
    // std::to_string prints doubles with six decimals, hence 7.900000. A true condition counts as
    // the integer 1.
    const Case cases[] = {
        {"7", "i:7"},
        {"-1", "i:-1"},
        {"7.9", "d:7.900000"},
        {"-7.5 * 2", "d:-15.000000"},
        {"2 > 1", "i:1"},
        {"x", "null"},
        {"'abc'", "e:149019"},
        {"1 / 0", "e:149002"},
    };
    for (const Case &c : cases) {
        Expr x(c.text);
        ASSERT_NE(nullptr, x.e) << c.text;
        union {
            int64_t i;
            uint64_t u;
            double d;
        } out;
        out.u = 0x5a5a5a5a5a5a5a5aULL;
        // No result kind is negative, so finding -5 afterwards shows that a null result left type
        // alone as well as out.
        int type = -5;
        int rc = eci_exp_run_number(x.e, &type, &out);
        std::string got;
        if (rc < 0) got = "e:" + std::to_string(eci_error_save_code());
        else if (rc == 1) got = out.u == 0x5a5a5a5a5a5a5a5aULL && type == -5 ? "null" : "null, out written";
        else if (type == 16) got = "i:" + std::to_string(out.i);
        else if (type == 17) got = "u:" + std::to_string(out.u);
        else if (type == 8) got = "d:" + std::to_string(out.d);
        else got = "type " + std::to_string(type);
        EXPECT_EQ(c.want, got) << c.text;
    }
    // An unsigned 64-bit variable keeps its kind, its largest value included.
    Expr u("u");
    // The same 64 bits read as signed would be -1; only the kind 17 tells the two apart.
    const uint64_t largest = UINT64_MAX;
    ASSERT_EQ(0, eci_exp_set_var(u.e, "u", 17, &largest, 8));
    uint64_t out = 0;
    int type = 0;
    ASSERT_EQ(0, eci_exp_run_number(u.e, &type, &out));
    EXPECT_EQ(17, type);
    EXPECT_EQ(largest, out);
    eci_error_clear_all();
    // The type pointer is required even when out is given, since the bits in out cannot be read
    // without the kind.
    EXPECT_EQ(-1, eci_exp_run_number(u.e, nullptr, &out));
    EXPECT_EQ(149018, eci_error_save_code());
}

TEST(ExpIf, SetFromColumnDataTypes)
{
    // Low byte first, one array serves several widths. The first byte is -3 signed or 253
    // unsigned, two bytes are -3 or 65533, and four are -3 or 4294967293. With eight bytes the
    // upper half is zero, so both signed and unsigned give 4294967293.
    const uint8_t bytes[12] = {0xfd, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
    const float f = 1.5f;
    const double d = -2.25;
    // 2024-01-01 12:00:00.000250 as a time record.
    ecitmlit_t tm{};
    // The 20 digits are 8 for the date, 6 for the time of day and 6 for microseconds. The return
    // value 13 is the kind, the same number used as the data type below.
    ASSERT_EQ(13, eci_exp_time_stoi("20240101120000000250", 20, &tm));
    struct Case {
        int type;
        const void *data;
        int32_t len;
        const char *cond; // true for the value set; or "e:<code>"
    };
    // One time record is read at three lengths: 4 bytes give the date at midnight, 8 add the time
    // to the second, 12 add the microseconds. A length too short for its type fails with 149020
    // and an unsupported type with 149021. A text must hold its terminator within the length, so
    // "abc" passes with 4 and fails with 3. Null data or a zero length sets null.
    const Case cases[] = {
        {1, bytes, 1, "x = -3"},
        {2, bytes, 2, "x = -3"},
        {3, bytes, 4, "x = -3"},
        {4, bytes, 1, "x = 253"},
        {23, bytes, 1, "x = 253"},
        {5, bytes, 2, "x = 65533"},
        {6, bytes, 4, "x = 4294967293"},
        {16, bytes, 8, "x = 4294967293"},
        {17, bytes, 8, "x = 4294967293"},
        {7, &f, 4, "x = 1.5"},
        {8, &d, 8, "x = -2.25"},
        {11, &tm, 4, "x = 20240101T"},
        {12, &tm, 8, "x = 20240101120000T"},
        {13, &tm, 12, "x = 20240101120000000250T and x > 20240101120000000249T"},
        {9, "abc", 4, "x = 'abc'"},
        {9, "abc", 10, "x = 'abc'"},
        {21, "\x01\x02", 2, "x is not null"},
        {8, nullptr, 8, "x is null"},
        {8, &d, 0, "x is null"},
        // Refused.
        {7, &f, 2, "e:149020"},
        {13, &tm, 8, "e:149020"},
        {99, &d, 8, "e:149021"},
        {10, &d, 8, "e:149021"},
        {9, "abc", 3, "e:149022"}, // no terminator within the length
    };
    for (const Case &c : cases) {
        // A refused row has no condition to run, but the text must still name x so that the
        // variable can be looked up. Testing the first letter is enough, because each condition in
        // the table begins with x.
        std::string text = c.cond[0] == 'e' ? std::string("x = x") : std::string(c.cond);
        Expr x(text.c_str());
        ASSERT_NE(nullptr, x.e) << text;
        eci_exp_var_t *v = eci_exp_search_var(x.e, "x");
        ASSERT_NE(nullptr, v);
        int rc = eci_exp_dset_var(v, c.type, c.data, c.len);
        if (c.cond[0] == 'e') {
            EXPECT_EQ(-1, rc) << c.type;
            EXPECT_EQ(c.cond, "e:" + std::to_string(eci_error_save_code())) << c.type;
            continue;
        }
        ASSERT_EQ(0, rc) << c.type << " " << c.cond;
        // Asking for exactly 1 also catches a variable left null, which would make a comparison
        // unknown (2).
        EXPECT_EQ(1, eci_exp_run_cond(x.e)) << c.type << " " << c.cond;
    }
    // int16 -3 times 2.
    Expr m("x * 2");
    ASSERT_EQ(0, eci_exp_dset_var(eci_exp_search_var(m.e, "x"), 2, bytes, 2));
    int64_t out = 0;
    ASSERT_EQ(0, eci_exp_run_expr(m.e, 16, &out));
    EXPECT_EQ(-6, out);
    // Null replaces the earlier -3, and null times 2 is null, so the run returns 1.
    ASSERT_EQ(0, eci_exp_dset_var(eci_exp_search_var(m.e, "x"), 2, nullptr, 0));
    EXPECT_EQ(1, eci_exp_run_expr(m.e, 16, &out));
    EXPECT_EQ(-1, eci_exp_dset_var(nullptr, 8, &d, 8));
    EXPECT_EQ(149018, eci_error_save_code());
}

TEST(ExpIf, VariablesByName)
{
    // a and a[1] are separate variables that share a name, which matters for setting by name
    // below.
    Expr x("a + a[1] + b");
    ASSERT_NE(nullptr, x.e);
    // A name that is not used.
    EXPECT_EQ(-1, eci_exp_set_var_int(x.e, "c", 1));
    EXPECT_EQ(149030, eci_error_save_code());
    EXPECT_EQ(nullptr, eci_exp_search_var(x.e, "c"));
    EXPECT_EQ(149030, eci_error_save_code());
    const int64_t one = 1;
    EXPECT_EQ(0, eci_exp_set_var(x.e, "c", 16, &one, 8)) << "no match is not an error";
    // eci_exp_set_var sets a and a[1] alike.
    const int64_t ten = 10;
    // Both a and a[1] become 10, so with b = 5 the sum is 10 + 10 + 5 = 25.
    ASSERT_EQ(0, eci_exp_set_var(x.e, "a", 16, &ten, 8));
    ASSERT_EQ(0, eci_exp_set_var_uint(x.e, "b", 5));
    uint64_t u = 0;
    ASSERT_EQ(0, eci_exp_run_expr(x.e, 17, &u));
    EXPECT_EQ(25u, u);
    // Reading back.
    char buf[16];
    int type = -1;
    int32_t len = -1;
    ASSERT_EQ(0, eci_exp_get_var(x.e, "b", &type, buf, sizeof buf, &len));
    EXPECT_EQ(ECI_EXP_T_UINT, type);
    EXPECT_EQ(8, len);
    ASSERT_EQ(0, eci_exp_set_var_str(x.e, "b", "text"));
    ASSERT_EQ(0, eci_exp_get_var(x.e, "b", &type, buf, sizeof buf, &len));
    EXPECT_EQ(ECI_EXP_T_TEXT, type);
    // The length read back is that of the text without a terminator, 4 for "text".
    EXPECT_EQ("text", std::string(buf, (size_t)len));
    // Three bytes cannot hold the four characters, which is 149029; a size of 0 is refused as a
    // bad argument, 149018.
    EXPECT_EQ(-1, eci_exp_get_var(x.e, "b", &type, buf, 3, &len));
    EXPECT_EQ(149029, eci_error_save_code());
    EXPECT_EQ(-1, eci_exp_get_var(x.e, "b", &type, buf, 0, &len));
    EXPECT_EQ(149018, eci_error_save_code());
    ASSERT_EQ(0, eci_exp_dset_var(eci_exp_search_var(x.e, "b"), 8, nullptr, 0));
    ASSERT_EQ(0, eci_exp_dget_var(eci_exp_search_var(x.e, "b"), &type, buf, sizeof buf, &len));
    EXPECT_EQ(ECI_EXP_T_NULL, type);
    EXPECT_EQ(0, len);
}

TEST(ExpIf, GlobalVariablesByName)
{
    test_gvt();
    // Global names reach the global variable, with or without an
    // expression, and are shared by every expression.
    ASSERT_EQ(0, eci_exp_set_var_int(nullptr, "GVAR5", 41));
    Expr x("gvar5 + 1");
    int64_t out = 0;
    ASSERT_EQ(0, eci_exp_run_expr(x.e, 16, &out));
    EXPECT_EQ(42, out);
    // The name may carry a leading $ and still reach the same global. The expression passed in
    // does not limit the effect: y, compiled afterwards, reads the new text.
    ASSERT_EQ(0, eci_exp_set_var_str(x.e, "$GVAR5", "shared"));
    Expr y("GVAR5 = 'shared'");
    EXPECT_EQ(1, eci_exp_run_cond(y.e));
    // A global copies the text: the caller's buffer may change afterwards.
    char text[] = "copied";
    // The length 7 counts the terminator after the six letters, as type text requires it within
    // the length.
    ASSERT_EQ(0, eci_exp_set_var(nullptr, "GVAR5", ECI_EXP_T_TEXT, text, 7));
    text[0] = 'X';
    Expr z("GVAR5 = 'copied'");
    EXPECT_EQ(1, eci_exp_run_cond(z.e));
    // Clearing; missing data makes a global the integer 0.
    ASSERT_EQ(0, eci_exp_clear_gvar("GVAR5"));
    // x was compiled before the clearing and still sees it, because it refers to the global and
    // holds no copy: 0 + 1 = 1.
    EXPECT_EQ(0, eci_exp_run_expr(x.e, 16, &out));
    EXPECT_EQ(1, out);
    // An ordinary variable given the same missing data becomes null, and sums with it are null; a
    // global keeps the sum at 1.
    ASSERT_EQ(0, eci_exp_dset_var(eci_exp_search_var(nullptr, "GVAR5"), 8, nullptr, 0));
    EXPECT_EQ(0, eci_exp_run_expr(x.e, 16, &out));
    EXPECT_EQ(1, out);
    EXPECT_EQ(-1, eci_exp_clear_gvar("GVARX"));
    EXPECT_EQ(149025, eci_error_save_code());
    EXPECT_EQ(-1, eci_exp_set_var_int(nullptr, "GVAR500", 1));
    EXPECT_EQ(149026, eci_error_save_code());
    // The saved code stays the first cause, 149026, while 149030 for the failed lookup is recorded
    // as well.
    EXPECT_TRUE(code_recorded(149030));
    const std::string long_text(128, 'l');
    EXPECT_EQ(-1, eci_exp_set_var_str(nullptr, "GVAR5", long_text.c_str()));
    EXPECT_EQ(149028, eci_error_save_code());
}

TEST(ExpIf, Iteration)
{
    Expr x("b + a * GVAR1 + a + 1 + M_PI");
    ASSERT_NE(nullptr, x.e);
    std::vector<std::string> names;
    eci_exp_var_iter_t it = eci_exp_var_iterator(x.e);
    for (eci_exp_var_t *v; (v = eci_exp_var_iter_next(&it)) != nullptr;) names.push_back(eci_exp_var_name(v));
    // The order is newest first, the reverse of first appearance in the text. The repeated a is
    // listed once, and the constants 1 and M_PI are not variables.
    EXPECT_EQ((std::vector<std::string>{"GVAR1", "a", "b"}), names);

    ecigvartbl_t *t = test_gvt();
    // Without an expression the iterator walks the whole global table: the PVAR entries fill the
    // first pcount places and the GVAR entries follow.
    it = eci_exp_var_iterator(nullptr);
    std::vector<std::string> globals;
    for (eci_exp_var_t *v; (v = eci_exp_var_iter_next(&it)) != nullptr;) globals.push_back(eci_exp_var_name(v));
    ASSERT_EQ((size_t)t->count, globals.size());
    EXPECT_EQ("PVAR0", globals.front());
    EXPECT_EQ("GVAR0", globals[(size_t)t->pcount]);
    EXPECT_EQ("GVAR39", globals.back());
    EXPECT_EQ(nullptr, eci_exp_var_iter_next(&it)) << "stays at the end";
}

TEST(ExpIf, SavedErrorIsClearedByTheNextCall)
{
    // No eci_error_clear_all appears in this test, so the saved code can only go away through the
    // expression calls themselves. 1 / 0 is a value and not a condition, so just a nonzero code is
    // asked for.
    Expr x("1 / 0");
    EXPECT_EQ(-1, eci_exp_run_cond(x.e));
    EXPECT_NE(0, eci_error_save_code());
    Expr y("1 = 1");
    EXPECT_EQ(1, eci_exp_run_cond(y.e));
    EXPECT_EQ(0, eci_error_save_code());
}

} // namespace
