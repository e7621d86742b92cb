// JSON parser: inputs accepted and rejected, the tree it builds, member
// lookup, string literal decoding, nesting limits and memory failures.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "eci_error.h"
#include "eci_json.h"
#include "memdrv_probe.h"

namespace {

bool Parses(const std::string &text)
{
    ecijsv_t *v = eci_jsv_parse(text.c_str());
    eci_jsv_free(v);
    return v != nullptr;
}

std::string Nested(int levels, const std::string &inner)
{
    return std::string((size_t)levels, '[') + inner + std::string((size_t)levels, ']');
}

TEST(JsvParse, AcceptedAndRejectedInputs)
{
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        // Accepted.
        {"{}", true},
        {"[]", true},
        {"[1.]", true},
        {"{\"a\":\"x\",\"b\":12}", true},
        {" \t\r\n{ \"a\" : [ 1 , 2 , { } , [ ] ] } ", true},
        {"\xEF\xBB\xBF{\"a\":1}", true},
        {"0", true},
        {"-0", true},
        {"0.5", true},
        {"-0.5e-3", true},
        {"1E+5", true},
        {"1e-400", true},                 // underflow is not an error
        {"true", true},
        {"false", true},
        {"null", true},
        {"\"s\"", true},
        {"[1] trailing text", true},
        {"{\"a\":1}}", true},
        {"\"ends with a backslash\\\\\"", true},
        {"[\"\\\\\",\"x\"]", true},
        {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", true},  // same key, other objects
        {Nested(2049, ""), true},                     // empty array at depth 2048
        {Nested(2048, "{}"), true},
        {Nested(2048, "1"), true},                    // number at depth 2048
        // Rejected.
        {"", false},
        {"   ", false},
        {"\xEF\xBB", false},
        {"{\"a\":1,\"a\":2}", false},
        {"{\"a\":1,\"b\":2,\"a\":3}", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{,}", false},
        {"[,1]", false},
        {"[1 2]", false},
        {"{\"a\":1 \"b\":2}", false},
        {"{\"a\" 1}", false},
        {"{\"a\":}", false},
        {"{a:1}", false},
        {"{1:1}", false},
        {"01", false},
        {"-01", false},
        {"00", false},
        {"0e5", false},
        {"0x10", false},
        {"-0x1p3", false},
        {"1x", true},                      // the number ends before "x"
        {"[1x]", false},
        {"NaN", false},
        {"-nan", false},
        {"Infinity", false},
        {"-Infinity", false},
        {"-inf", false},
        {"1e999", false},
        {"-1e999", false},
        {"+1", false},
        {".5", false},
        {"-", false},
        {"tru", false},
        {"nul", false},
        {"True", false},
        {"[", false},
        {"{", false},
        {"{\"a\":1", false},
        {"[1,2", false},
        {"\"abc", false},
        {"\"abc\\\"", false},
        {"\"a\x01z\"", false},
        {"\"tab\tinside\"", false},
        {"\"\\x\"", false},
        {"\"\\ud83d\"", false},
        {"\"\\ude00\"", false},
        {"\"\\u12\"", false},
        {"{\"a\\u0000b\":1}", false},
        {"]", false},
        {Nested(2050, ""), false},         // empty array at depth 2049
        {Nested(2049, "1"), false},        // number at depth 2049
        {Nested(2049, "{}"), false},
        {Nested(100000, ""), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text);
        EXPECT_EQ(c.ok, Parses(c.text));
    }
}

TEST(JsvParse, NullTextAndErrorsRecorded)
{
    eci_error_clear_all();
    EXPECT_EQ(nullptr, eci_jsv_parse(nullptr));
    EXPECT_EQ(ECI_JSON_ERR_PARSE_ARG, eci_error_code());
    eci_error_clear_all();
    EXPECT_EQ(nullptr, eci_jsv_parse("[1,]"));
    EXPECT_EQ(0, eci_error_code());     // a syntax error records nothing
}

TEST(JsvParse, TreeShape)
{
    ecijsv_t *v = eci_jsv_parse(
        "{\"a\":\"x\",\"b\":12,\"c\":true,\"d\":null,\"e\":[1.5e1,\"two\"],"
        "\"f\":{\"g\":-0.25},\"h\":false,\"z\":\"a\\u0000b\",\"n\":1.}");
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(ECI_JSV_OBJECT, v->kind);
    EXPECT_EQ(nullptr, v->parent);
    const ecijsobj_t *o = v->data.obj;
    ASSERT_EQ(9, o->count);
    EXPECT_EQ(9, o->capacity);         // shrunk to its count
    EXPECT_EQ(v, o->owner);
    for (int i = 0; i < o->count; i++)
        EXPECT_EQ(v, o->values[i]->parent);

    EXPECT_STREQ("x", eci_jsv_search_str(v, "a"));
    EXPECT_STREQ("12", eci_jsv_search_str(v, "b"));
    EXPECT_STREQ("1.", eci_jsv_search_str(v, "n"));
    EXPECT_EQ(nullptr, eci_jsv_search_str(v, "A"));
    EXPECT_EQ(nullptr, eci_jsv_search_str(v, "c"));   // a boolean
    EXPECT_EQ(nullptr, eci_jsv_search_str(v, "d"));
    EXPECT_EQ(nullptr, eci_jsv_search_str(v, "e"));
    EXPECT_EQ(nullptr, eci_jsv_search_str(v, "missing"));
    EXPECT_EQ(nullptr, eci_jsv_search_str(v, nullptr));
    EXPECT_EQ(nullptr, eci_jsv_search_str(nullptr, "a"));

    EXPECT_DOUBLE_EQ(12.0, o->values[1]->v.num);
    EXPECT_EQ(ECI_JSV_BOOL, o->values[2]->kind);
    EXPECT_EQ(1, o->values[2]->data.truth);
    EXPECT_EQ(ECI_JSV_NULL, o->values[3]->kind);
    const ecijsv_t *e = o->values[4];
    ASSERT_EQ(ECI_JSV_ARRAY, e->kind);
    ASSERT_EQ(2, e->data.arr->count);
    EXPECT_EQ(e, e->data.arr->values[0]->parent);
    EXPECT_DOUBLE_EQ(15.0, e->data.arr->values[0]->v.num);
    EXPECT_STREQ("1.5e1", e->data.arr->values[0]->data.str);
    EXPECT_EQ(nullptr, eci_jsv_search_str(e, "0"));   // not an object
    EXPECT_STREQ("-0.25", eci_jsv_search_str(o->values[5], "g"));
    EXPECT_EQ(0, o->values[6]->data.truth);
    const ecijsv_t *z = o->values[7];
    EXPECT_EQ(3u, z->v.len);
    EXPECT_EQ(0, memcmp("a\0b", z->data.str, 4));
    eci_jsv_free(v);
}

// A wide object must not cost a scan of its keys per key.
TEST(JsvParse, WideObjectsAndDuplicatesFarApart)
{
    std::string text = "{";
    for (int i = 0; i < 200000; i++)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    std::string ok = text + "\"last\":0}";
    std::string dup = text + "\"k100000\":0}";
    ecijsv_t *v = eci_jsv_parse(ok.c_str());
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(200001, v->data.obj->count);
    EXPECT_STREQ("123456", eci_jsv_search_str(v, "k123456"));
    eci_jsv_free(v);
    EXPECT_EQ(nullptr, eci_jsv_parse(dup.c_str()));
}

TEST(JsvParse, MemoryFailuresAreReportedAndLeaveNothing)
{
    const char *text = "{\"a\":[1,\"two\",{\"b\":null}],\"c\":\"\\u00e9\"}";
    int total;
    {
        MemdrvProbe probe;
        ecijsv_t *v = eci_jsv_parse(text);
        ASSERT_NE(nullptr, v);
        eci_jsv_free(v);
        total = probe.calls();
    }
    for (int k = 1; k <= total; k++) {
        SCOPED_TRACE(k);
        eci_error_clear_all();
        MemdrvProbe probe;
        probe.fail_call(k);
        EXPECT_EQ(nullptr, eci_jsv_parse(text));
        EXPECT_EQ(1, eci_error_code());
    }
}

TEST(JsonEscape, DecodesStringContent)
{
    struct Case {
        std::string in;
        size_t len;       // 0: the whole text
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"plain", 0, true, "plain"},
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t", 0, true, "\"\\/\b\f\n\r\t"},
        {"\\u0041\\u00e9\\u20AC", 0, true, "A\xc3\xa9\xe2\x82\xac"},
        {"\\u07ff\\u0800\\uffff", 0, true, "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {"\\ud83d\\ude00", 0, true, "\xf0\x9f\x98\x80"},
        {"\\uD83D\\uDE00", 0, true, "\xf0\x9f\x98\x80"},
        {"\\udbff\\udfff", 0, true, "\xf4\x8f\xbf\xbf"},
        {std::string("a\\u0000b"), 0, true, std::string("a\0b", 3)},
        {"abcdef", 3, true, "abc"},
        {"\xc3\xa9", 0, true, "\xc3\xa9"},
        {"", 0, true, ""},
        {"\\ude00", 0, false, ""},
        {"\\ud83d", 0, false, ""},
        {"\\ud83dx", 0, false, ""},
        {"\\ud83d\\u0041", 0, false, ""},
        {"\\ud83d\\ud83d", 0, false, ""},
        {"\\ud83d\\ude0", 0, false, ""},
        {"\\q", 0, false, ""},
        {"\\'", 0, false, ""},
        {"\\", 0, false, ""},
        {"\\u12", 0, false, ""},
        {"\\u12G4", 0, false, ""},
        {"ab\\u0041", 5, false, ""},     // the escape is cut by the length
        {"ab\\n", 3, false, ""},
        {"a\x1f", 0, false, ""},
        {"a\nb", 0, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const size_t len = c.len != 0 ? c.len : c.in.size();
        size_t out_len = 999;
        char *out = eci_str_json_escape(c.in.c_str(), len, &out_len);
        if (!c.ok) {
            EXPECT_EQ(nullptr, out);
            continue;
        }
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.out.size(), out_len);
        EXPECT_EQ(c.out, std::string(out, out_len));
        EXPECT_EQ('\0', out[out_len]);
        eci_g_memdrv.mem_free(out);
    }
    // The length bounds the read even without a terminator in reach; a zero
    // byte ends it early.
    size_t n = 0;
    char *out = eci_str_json_escape("ab\0cd", 5, &n);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(2u, n);
    eci_g_memdrv.mem_free(out);
    EXPECT_EQ(nullptr, eci_str_json_escape(nullptr, 3, &n));
}

} // namespace
