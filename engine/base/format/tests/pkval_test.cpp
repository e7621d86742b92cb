// Parameter strings: the list form and the array form cut in place, their
// lookups and errors, and parameter texts in the three syntaxes.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "eci_error.h"
#include "eci_pfmt.h"
#include "eci_pkval.h"
#include "memdrv_probe.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Errors are cleared before and after each test, so a code asserted in a body was raised by that
// body and nothing is left for the next test.
class PkvalTest : public ::testing::Test {
protected:
    void SetUp() override { eci_error_clear_all(); }
    void TearDown() override { eci_error_clear_all(); }
};

// The strings are copied, so the result stays valid after the list is destroyed. A null list gives
// no pairs, which fits a parser that returns null for blanks only.
Pairs ListPairs(const ecipkval_t *list)
{
    Pairs out;
    for (; list != nullptr; list = list->next)
        out.emplace_back(list->name, list->value);
    return out;
}

// The walk stops at used, not capacity, because capacity can be larger: "X={a=1;b=2};Y=3" has 4
// entries and fills 2. The array must not be null, so callers assert that first.
Pairs ArrayPairs(const ecipkval2_t *arr)
{
    Pairs out;
    for (int i = 0; i < arr->used; i++)
        out.emplace_back(arr->entries[i].name, arr->entries[i].value);
    return out;
}

// Texts that both forms read alike.
struct Common {
    const char *text;
    Pairs pairs;
};
// Each non-empty item here has an "=", because the two forms part ways without one: the list keeps
// "A" with an empty value, the array drops it. Texts showing that difference belong in the two
// edge tests.
const Common kCommon[] = {
    {"A=1;B=2;", {{"A", "1"}, {"B", "2"}}},
    {"A=1;B=2", {{"A", "1"}, {"B", "2"}}},
    {"  PATH = /a b ;\tName=x ", {{"PATH", "/a b"}, {"Name", "x"}}},
    {"Q=\"x;y\";S='p q';T={a=1;b=2};U=3", {{"Q", "x;y"}, {"S", "p q"}, {"T", "a=1;b=2"}, {"U", "3"}}},
    {"K=\"v\" tail;L=2", {{"K", "v"}, {"L", "2"}}},
    {"E=;F=1", {{"E", ""}, {"F", "1"}}},
    {"D=1;D=2", {{"D", "1"}, {"D", "2"}}},
    {"A=1;;B=2", {{"A", "1"}, {"B", "2"}}},
};

TEST_F(PkvalTest, ListItems)
{
    for (const Common &c : kCommon) {
        SCOPED_TRACE(c.text);
        ecipkval_t *list = eci_pkval_create(c.text);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(ListPairs(list), c.pairs);
        eci_pkval_destroy(list);
    }
}

TEST_F(PkvalTest, ArrayItems)
{
    for (const Common &c : kCommon) {
        SCOPED_TRACE(c.text);
        ecipkval2_t *arr = eci_pkval2_create(c.text);
        ASSERT_NE(arr, nullptr);
        EXPECT_EQ(ArrayPairs(arr), c.pairs);
        // Capacity counts each "=" of the raw text, quoted ones too. The text with Q, S, T and U
        // has six, two of them inside T's braces, yet yields four pairs.
        EXPECT_EQ(arr->capacity, (int)std::count(c.text, c.text + strlen(c.text), '='));
        // Names and values are references into the array's one copy.
        const char *end = arr->text + strlen(c.text);
        for (int i = 0; i < arr->used; i++) {
            // The bound includes the position of the terminator, since an empty string there is
            // still a reference into the copy.
            EXPECT_TRUE(arr->entries[i].name >= arr->text && arr->entries[i].name <= end);
            EXPECT_TRUE(arr->entries[i].value >= arr->text && arr->entries[i].value <= end);
        }
        eci_pkval2_destroy(arr);
    }
}

TEST_F(PkvalTest, Lookups)
{
    // PATH appears twice in different case, so the search shows both of its rules: case is ignored
    // and the first match wins. "path" gives "/a" although a later item matches it exactly.
    const char *text = "PATH=/a;Name=x;path=/b;e=";
    ecipkval_t *list = eci_pkval_create(text);
    ecipkval2_t *arr = eci_pkval2_create(text);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(arr, nullptr);
    struct Case {
        const char *key;
        const char *value; // null: not found
    };
    // "e" is present with an empty value and gives "", while null means not found, so callers must
    // keep the two apart. "nam" shows that a prefix of a name is no match.
    const Case cases[] = {
        {"path", "/a"}, {"PATH", "/a"}, {"NAME", "x"}, {"e", ""}, {"nam", nullptr}, {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const char *lv = eci_pkval_search(list, c.key);
        const char *av = eci_pkval2_search(arr, c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(lv, nullptr);
            EXPECT_EQ(av, nullptr);
        } else {
            ASSERT_NE(lv, nullptr);
            ASSERT_NE(av, nullptr);
            EXPECT_STREQ(lv, c.value);
            EXPECT_STREQ(av, c.value);
        }
    }
    EXPECT_EQ(eci_pkval_search(list, nullptr), nullptr);
    EXPECT_EQ(eci_pkval2_search(arr, nullptr), nullptr);
    EXPECT_EQ(eci_pkval2_search(nullptr, "path"), nullptr);
    EXPECT_EQ(eci_pkval_search(nullptr, "path"), nullptr);
    eci_pkval_destroy(list);
    eci_pkval2_destroy(arr);
}

TEST_F(PkvalTest, ListEdges)
{
    // Blanks only: an empty list, and no error.
    EXPECT_EQ(eci_pkval_create(" \t "), nullptr);
    // A null list alone does not tell a blank text from a failure; only the error code does.
    EXPECT_EQ(eci_error_code(), 0);

    // The cast gives both elements one type; with a plain nullptr the type of the braced list
    // could not be deduced.
    for (const char *text : {(const char *)nullptr, ""}) {
        eci_error_clear_all();
        EXPECT_EQ(eci_pkval_create(text), nullptr);
        EXPECT_EQ(eci_error_last_code(), 10201);
    }

    // An item without "=" keeps its name with an empty value.
    ecipkval_t *list = eci_pkval_create("A;B=2");
    EXPECT_EQ(ListPairs(list), (Pairs{{"A", ""}, {"B", "2"}}));
    eci_pkval_destroy(list);

    // Names and values are cut to 1023 characters.
    const std::string text = "K=" + std::string(2000, 'v');
    list = eci_pkval_create(text.c_str());
    ASSERT_NE(list, nullptr);
    // The other 977 characters are dropped without failing the call.
    EXPECT_EQ(strlen(list->value), 1023u);
    eci_pkval_destroy(list);
}

TEST_F(PkvalTest, ArrayEdges)
{
    // The array form is stricter than the list form: blanks only, or items without any "=", are
    // errors here.
    for (const char *text : {(const char *)nullptr, "", "A;B", "   "}) {
        eci_error_clear_all();
        EXPECT_EQ(eci_pkval2_create(text), nullptr);
        EXPECT_EQ(eci_error_last_code(), 10201);
    }
    // An item without "=" takes no entry, so the pairs after it are kept
    // although the array has one entry per "=".
    ecipkval2_t *arr = eci_pkval2_create("A;B=2;C;D=4");
    ASSERT_NE(arr, nullptr);
    // The two "=" give two entries. If A or C used one up, D=4 would have no room.
    EXPECT_EQ(arr->capacity, 2);
    EXPECT_EQ(ArrayPairs(arr), (Pairs{{"B", "2"}, {"D", "4"}}));
    eci_pkval2_destroy(arr);
    // "=" inside a quoted value is counted but never fills an entry.
    arr = eci_pkval2_create("X={a=1;b=2};Y=3");
    ASSERT_NE(arr, nullptr);
    // The four are those after X, a, b and Y.
    EXPECT_EQ(arr->capacity, 4);
    EXPECT_EQ(arr->used, 2);
    EXPECT_STREQ(eci_pkval2_search(arr, "x"), "a=1;b=2");
    EXPECT_STREQ(eci_pkval2_search(arr, "y"), "3");
    eci_pkval2_destroy(arr);
    eci_pkval2_destroy(nullptr);
    eci_pkval_destroy(nullptr);
}

TEST_F(PkvalTest, MemoryFailures)
{
    // Every n must hit a call that is really made, since otherwise the creation would succeed and
    // the null check fail. Creation therefore has to make at least three memory calls here, and at
    // least six for the list below.
    for (int n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        eci_error_clear_all();
        MemdrvProbe probe;
        probe.fail_call(n);
        EXPECT_EQ(eci_pkval2_create("A=1;B=2"), nullptr);
        EXPECT_EQ(eci_error_code(), 1);
    }
    for (int n = 1; n <= 6; n++) {
        SCOPED_TRACE(n);
        eci_error_clear_all();
        MemdrvProbe probe;
        probe.fail_call(n);
        EXPECT_EQ(eci_pkval_create("A=1;B=2"), nullptr);
        EXPECT_EQ(eci_error_code(), 1);
    }
}

TEST_F(PkvalTest, FormatSyntaxes)
{
    struct Case {
        const char *what;
        const char *text;
        int kind;
        const char *key;
        const char *value; // null: not found
    };
    // The first character after blanks goes with the kind: "{" for JSON, "#" for property text,
    // others for key=value. Lookups follow the syntax: JSON keys are case-sensitive, the other two
    // ignore case. A JSON number comes back as written, so 12.50 keeps its last zero.
    const Case cases[] = {
        {"JSON after blanks", " \n\t{\"K\":\"v\",\"n\":12}", ECI_PFMT_JSON, "K", "v"},
        {"JSON number text", "{\"K\":\"v\",\"n\":12.50}", ECI_PFMT_JSON, "n", "12.50"},
        {"JSON keys keep their case", "{\"K\":\"v\"}", ECI_PFMT_JSON, "k", nullptr},
        {"JSON member neither string nor number", "{\"b\":true}", ECI_PFMT_JSON, "b", nullptr},
        {"property text", "#\nK=v", ECI_PFMT_PROP, "k", "v"},
        {"property text after blanks", "  # x\nK = v w", ECI_PFMT_PROP, "K", "v"},
        {"property looks in the unnamed section only", "#\n[s]\nK=v", ECI_PFMT_PROP, "K", nullptr},
        {"key=value", "K=v;L=w", ECI_PFMT_KVAL, "l", "w"},
        {"key=value after blanks", "  K=v", ECI_PFMT_KVAL, "K", "v"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ecipfmt_t *fmt = eci_pfmt_create(c.text);
        ASSERT_NE(fmt, nullptr);
        EXPECT_EQ(fmt->kind, c.kind);
        const char *v = eci_pfmt_search(fmt, c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr);
        } else {
            EXPECT_STREQ(v, c.value);
        }
        EXPECT_EQ(eci_pfmt_search(fmt, nullptr), nullptr);
        eci_pfmt_destroy(fmt);
    }
    EXPECT_EQ(eci_pfmt_search(nullptr, "K"), nullptr);
    eci_pfmt_destroy(nullptr);
}

TEST_F(PkvalTest, FormatErrors)
{
    struct Case {
        const char *what;
        const char *text;
        int code;
    };
    // Each syntax has its own code, and it must be the last one raised. A duplicate section ends
    // as 182246 here, although the property parser by itself reports 111221. "abc" fails as in the
    // array form, while the list form would keep it as a name.
    const Case cases[] = {
        {"null", nullptr, 82001},
        {"empty", "", 82001},
        {"broken JSON", " {\"a\":", 182247},
        {"duplicate property section", "#\n[a]\n[A]\n", 182246},
        {"no pair at all", "abc", 182245},
        {"blanks only", "   ", 182245},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        eci_error_clear_all();
        EXPECT_EQ(eci_pfmt_create(c.text), nullptr);
        EXPECT_EQ(eci_error_last_code(), c.code);
    }
}

} // namespace
