// JSON writer: documents built through the add functions and their exact
// encodings, refusals, the encode cache, escaping and concurrent filling.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eci_error.h"
#include "eci_json.h"
#include "eci_mem.h"
#include "memdrv_probe.h"
#include "time_test_util.h"

namespace {

std::string Encode(ecijson_t *doc)
{
    char *text = nullptr;
    int size = 0;
    if (eci_json_encode(doc, &text, &size) != 0)
        return "<encode failed>";
    EXPECT_EQ(strlen(text) + 1, (size_t)size);
    return text;
}

// Builds a document, encodes it and frees it.
std::string Build(const std::function<void(ecijson_t *)> &fill)
{
    ecijson_t *doc = nullptr;
    if (eci_json_new(&doc) != 0)
        return "<new failed>";
    fill(doc);
    std::string text = Encode(doc);
    EXPECT_EQ(0, eci_json_free(doc));
    return text;
}

ecijson_t *Array(int kind)
{
    ecijson_t *arr = nullptr;
    EXPECT_EQ(0, eci_json_array_new(&arr, kind));
    return arr;
}

ecijson_t *Object()
{
    ecijson_t *obj = nullptr;
    EXPECT_EQ(0, eci_json_new(&obj));
    return obj;
}

class JsonWriter : public ZoneTest {
  protected:
    void SetUp() override
    {
        Zone("UTC0");
        eci_error_clear_all();
    }
};

TEST_F(JsonWriter, DocumentsAndTheirExactText)
{
    struct Case {
        const char *what;
        std::function<void(ecijson_t *)> fill;
        const char *want;
    };
    const int64_t epoch = 0;
    const int64_t later = 1700000000;
    const Case cases[] = {
        {"empty object", [](ecijson_t *) {}, "{}"},
        {"int and string",
         [](ecijson_t *d) {
             eci_json_add_int32(d, "a", 5);
             eci_json_add_string(d, "b", "x");
         },
         "{\"a\":5,\"b\":\"x\"}"},
        {"float and double",
         [](ecijson_t *d) {
             eci_json_add_float(d, "f", 1.5f);
             eci_json_add_double(d, "d", 1.5);
             eci_json_add_double(d, "n", -0.25);
         },
         "{\"f\":1.50,\"d\":1.5000000,\"n\":-0.2500000}"},
        {"integer limits",
         [](ecijson_t *d) {
             eci_json_add_int8(d, "i8", INT8_MIN);
             eci_json_add_int16(d, "i16", INT16_MIN);
             eci_json_add_int32(d, "i32", INT32_MIN);
             eci_json_add_int64(d, "i64", INT64_MIN);
             eci_json_add_uint8(d, "u8", UINT8_MAX);
             eci_json_add_uint16(d, "u16", UINT16_MAX);
             eci_json_add_uint32(d, "u32", UINT32_MAX);
             eci_json_add_uint64(d, "u64", UINT64_MAX);
         },
         "{\"i8\":-128,\"i16\":-32768,\"i32\":-2147483648,"
         "\"i64\":-9223372036854775808,\"u8\":255,\"u16\":65535,"
         "\"u32\":4294967295,\"u64\":18446744073709551615}"},
        {"bool, time, binary",
         [&](ecijson_t *d) {
             eci_json_add_bool(d, "t", 7);
             eci_json_add_bool(d, "f", 0);
             eci_json_add_time(d, "at", &epoch);
             eci_json_add_time(d, "later", &later);
             eci_json_add_binary(d, "bin", "AB", 2);
             eci_json_add_binary(d, "none", nullptr, 0);
         },
         "{\"t\":true,\"f\":false,\"at\":\"Thu Jan  1 00:00:00 1970\","
         "\"later\":\"Tue Nov 14 22:13:20 2023\",\"bin\":\"QUI=\","
         "\"none\":\"\"}"},
        {"values JSON cannot hold",
         [](ecijson_t *d) {
             eci_json_add_double(d, "nan", NAN);
             eci_json_add_float(d, "inf", INFINITY);
             eci_json_add_double(d, "big", 1e300);
         },
         nullptr},
        {"nested",
         [](ecijson_t *d) {
             ecijson_t *arr = Array(ECI_JSON_INT8);
             eci_json_array_add_int8(arr, 1);
             eci_json_array_add_int8(arr, -2);
             eci_json_array_add_int8(arr, 3);
             eci_json_add_array(d, "arr", arr);
             ecijson_t *obj = Object();
             eci_json_add_bool(obj, "x", 1);
             ecijson_t *empty = Array(ECI_JSON_STRING);
             eci_json_add_array(obj, "e", empty);
             eci_json_add_object(d, "obj", obj);
         },
         "{\"arr\":[1,-2,3],\"obj\":{\"x\":true,\"e\":[]}}"},
        {"array of objects",
         [](ecijson_t *d) {
             ecijson_t *arr = Array(ECI_JSON_OBJECT);
             ecijson_t *a = Object();
             eci_json_add_uint16(a, "a", 1);
             ecijson_t *b = Object();
             eci_json_add_string(b, "b", "two");
             eci_json_array_add_object(arr, a);
             eci_json_array_add_object(arr, b);
             eci_json_add_array(d, "list", arr);
         },
         "{\"list\":[{\"a\":1},{\"b\":\"two\"}]}"},
        {"arrays of every element kind",
         [&](ecijson_t *d) {
             ecijson_t *a;
             a = Array(ECI_JSON_INT16); eci_json_array_add_int16(a, -7); eci_json_add_array(d, "i16", a);
             a = Array(ECI_JSON_INT32); eci_json_array_add_int32(a, 7); eci_json_add_array(d, "i32", a);
             a = Array(ECI_JSON_INT64); eci_json_array_add_int64(a, -1); eci_json_add_array(d, "i64", a);
             a = Array(ECI_JSON_UINT8); eci_json_array_add_uint8(a, 200); eci_json_add_array(d, "u8", a);
             a = Array(ECI_JSON_UINT16); eci_json_array_add_uint16(a, 60000); eci_json_add_array(d, "u16", a);
             a = Array(ECI_JSON_UINT32); eci_json_array_add_uint32(a, 3000000000U); eci_json_add_array(d, "u32", a);
             a = Array(ECI_JSON_UINT64); eci_json_array_add_uint64(a, 1); eci_json_add_array(d, "u64", a);
             a = Array(ECI_JSON_STRING); eci_json_array_add_string(a, "s"); eci_json_array_add_string(a, ""); eci_json_add_array(d, "s", a);
             a = Array(ECI_JSON_FLOAT); eci_json_array_add_float(a, 0.125f); eci_json_add_array(d, "f", a);
             a = Array(ECI_JSON_DOUBLE); eci_json_array_add_double(a, 2.0); eci_json_add_array(d, "d", a);
             a = Array(ECI_JSON_BOOL); eci_json_array_add_bool(a, 1); eci_json_array_add_bool(a, 0); eci_json_add_array(d, "b", a);
             a = Array(ECI_JSON_TIME); eci_json_array_add_time(a, &epoch); eci_json_add_array(d, "t", a);
         },
         "{\"i16\":[-7],\"i32\":[7],\"i64\":[-1],\"u8\":[200],\"u16\":[60000],"
         "\"u32\":[3000000000],\"u64\":[1],\"s\":[\"s\",\"\"],\"f\":[0.12],"
         "\"d\":[2.0000000],\"b\":[true,false],"
         "\"t\":[\"Thu Jan  1 00:00:00 1970\"]}"},
        {"escaped names and strings",
         [](ecijson_t *d) {
             eci_json_add_string(d, "q\"uote", "a\"b\\c/d");
             eci_json_add_string(d, "ctl", "\b\f\n\r\t\x01\x1f\x7f");
             eci_json_add_string(d, "utf8", "\xc3\xa9\xe2\x82\xac");
         },
         "{\"q\\\"uote\":\"a\\\"b\\\\c/d\","
         "\"ctl\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\","
         "\"utf8\":\"\xc3\xa9\xe2\x82\xac\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = Build(c.fill);
        if (c.want != nullptr) {
            EXPECT_EQ(c.want, text);
        } else {
            EXPECT_EQ(0u, text.find("{\"nan\":null,\"inf\":null,\"big\":1000000000000"));
            EXPECT_EQ(".0000000}", text.substr(text.size() - 9));
        }
        ecijsv_t *back = eci_jsv_parse(text.c_str());
        EXPECT_NE(nullptr, back) << text;
        eci_jsv_free(back);
    }
}

TEST_F(JsonWriter, EmptyDocumentsAndSizes)
{
    ecijson_t *doc = Object();
    char *text = nullptr;
    int size = 0;
    ASSERT_EQ(0, eci_json_encode(doc, &text, &size));
    EXPECT_STREQ("{}", text);
    EXPECT_EQ(3, size);
    eci_json_free(doc);

    ecijson_t *arr = Array(ECI_JSON_DOUBLE);
    ASSERT_EQ(0, eci_json_array_encode(arr, &text, &size));
    EXPECT_STREQ("[]", text);
    EXPECT_EQ(3, size);
    eci_json_array_free(arr);
}

// Outside text put into a string must stay one string value: without
// escaping this value would close the string and add an "admin" member.
TEST_F(JsonWriter, InjectedTextStaysOneString)
{
    const char *evil = "x\",\"admin\":true,\"y\":\"\n";
    ecijson_t *doc = Object();
    ASSERT_EQ(0, eci_json_add_string(doc, "user", evil));
    ASSERT_EQ(0, eci_json_add_string(doc, "role\":\"root", "guest"));
    const std::string text = Encode(doc);
    eci_json_free(doc);

    ecijsv_t *v = eci_jsv_parse(text.c_str());
    ASSERT_NE(nullptr, v) << text;
    ASSERT_EQ(ECI_JSV_OBJECT, v->kind);
    EXPECT_EQ(2, v->data.obj->count);
    EXPECT_STREQ(evil, eci_jsv_search_str(v, "user"));
    EXPECT_STREQ("guest", eci_jsv_search_str(v, "role\":\"root"));
    EXPECT_EQ(nullptr, eci_jsv_search_str(v, "admin"));
    eci_jsv_free(v);
}

TEST_F(JsonWriter, Refusals)
{
    ecijson_t *doc = Object();
    ecijson_t *i8 = Array(ECI_JSON_INT8);

    // Duplicate names: -100, the first value stays.
    ASSERT_EQ(0, eci_json_add_int32(doc, "a", 1));
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_int32(doc, "a", 2));
    EXPECT_EQ(ECI_JSON_ERR_DUPLICATE, eci_error_last_code());
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_string(doc, "a", "x"));
    EXPECT_EQ(0, eci_json_add_int32(doc, "A", 3));   // names compare exactly
    EXPECT_EQ(2, eci_json_get_value_count(doc));

    // Missing name or value.
    EXPECT_EQ(ECI_JSON_EMEM, eci_json_add_int32(doc, nullptr, 1));
    EXPECT_EQ(ECI_JSON_ERR_NAME_NULL, eci_error_last_code());
    EXPECT_EQ(ECI_JSON_EMEM, eci_json_add_string(doc, "s", nullptr));
    EXPECT_EQ(ECI_JSON_ERR_VALUE_NULL, eci_error_last_code());
    EXPECT_EQ(ECI_JSON_EMEM, eci_json_add_object(doc, "o", nullptr));
    EXPECT_EQ(ECI_JSON_EMEM, eci_json_add_time(doc, "t", nullptr));
    EXPECT_EQ(ECI_JSON_EMEM, eci_json_add_binary(doc, "b", nullptr, 3));
    ecijson_t *strings = Array(ECI_JSON_STRING);
    EXPECT_EQ(ECI_JSON_EMEM, eci_json_array_add_string(strings, nullptr));
    EXPECT_EQ(0, eci_json_array_free(strings));

    // Null documents and kinds an array does not take.
    EXPECT_EQ(ECI_JSON_EARG, eci_json_add_int32(nullptr, "a", 1));
    EXPECT_EQ(ECI_JSON_EARG, eci_json_array_add_int8(nullptr, 1));
    EXPECT_EQ(ECI_JSON_EARG, eci_json_array_add_int16(i8, 1));
    EXPECT_EQ(ECI_JSON_EARG, eci_json_array_add_uint8(i8, 1));
    EXPECT_EQ(0, eci_json_array_add_int8(i8, 1));
    EXPECT_EQ(ECI_JSON_EARG, eci_json_add_int8(i8, "x", 1));   // not an object
    EXPECT_EQ(ECI_JSON_EARG, eci_json_array_add_int8(doc, 1)); // not an array
    EXPECT_EQ(ECI_JSON_EARG, eci_json_get_value_count(nullptr));
    EXPECT_EQ(ECI_JSON_EARG, eci_json_free(nullptr));
    char *text;
    int size;
    EXPECT_EQ(ECI_JSON_EARG, eci_json_encode(nullptr, &text, &size));

    ecijson_t *made = doc;
    for (int kind : {0, ECI_JSON_BINARY, ECI_JSON_ARRAY, 17, -1}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(ECI_JSON_EARG, eci_json_array_new(&made, kind));
        EXPECT_EQ(nullptr, made);
    }
    EXPECT_EQ(ECI_JSON_EARG, eci_json_array_add_binary(i8, "x", 1));
    ecijson_t *inner = Array(ECI_JSON_INT8);
    EXPECT_EQ(ECI_JSON_EARG, eci_json_array_add_array(i8, inner));
    EXPECT_EQ(0, eci_json_array_free(inner));

    // Child documents: the right kind, one owner, no cycles.
    ecijson_t *child = Object();
    EXPECT_EQ(ECI_JSON_EARG, eci_json_add_array(doc, "c", child));  // not an array
    EXPECT_EQ(ECI_JSON_EARG, eci_json_add_object(doc, "c", i8));    // not an object
    EXPECT_EQ(ECI_JSON_EARG, eci_json_add_object(doc, "self", doc));
    ASSERT_EQ(0, eci_json_add_object(doc, "c", child));
    ecijson_t *other = Object();
    EXPECT_EQ(ECI_JSON_EARG, eci_json_add_object(other, "c", child)); // owned
    EXPECT_EQ(ECI_JSON_EARG, eci_json_add_object(child, "up", doc));  // cycle
    EXPECT_EQ(ECI_JSON_EARG, eci_json_free(child));  // goes with its parent

    // A duplicate name leaves the child with the caller.
    ecijson_t *spare = Array(ECI_JSON_INT8);
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_array(doc, "a", spare));
    EXPECT_EQ(0, eci_json_add_array(other, "spare", spare));

    EXPECT_EQ(0, eci_json_free(other));
    EXPECT_EQ(0, eci_json_array_free(i8));
    EXPECT_EQ(0, eci_json_free(doc));
}

TEST_F(JsonWriter, RemovalAndCount)
{
    ecijson_t *doc = Object();
    for (const char *name : {"a", "b", "c", "d"})
        ASSERT_EQ(0, eci_json_add_int32(doc, name, name[0]));
    ecijson_t *child = Array(ECI_JSON_INT8);
    ASSERT_EQ(0, eci_json_add_array(doc, "e", child));
    EXPECT_EQ(5, eci_json_get_value_count(doc));
    EXPECT_EQ(ECI_JSON_EARG, eci_json_remove_value(doc, 5));
    EXPECT_EQ(ECI_JSON_EARG, eci_json_remove_value(doc, -1));
    EXPECT_EQ(0, eci_json_remove_value(doc, 4));   // the last, with its child
    EXPECT_EQ(0, eci_json_remove_value(doc, 0));
    EXPECT_EQ(0, eci_json_remove_value(doc, 1));
    EXPECT_EQ(2, eci_json_get_value_count(doc));
    ASSERT_EQ(0, eci_json_add_int32(doc, "a", 1)); // the name is free again
    EXPECT_EQ("{\"b\":98,\"d\":100,\"a\":1}", Encode(doc));
    eci_json_free(doc);

    // Array elements are appended after removals without name clashes.
    ecijson_t *arr = Array(ECI_JSON_INT32);
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(0, eci_json_array_add_int32(arr, i));
    ASSERT_EQ(0, eci_json_array_remove_value(arr, 0));
    ASSERT_EQ(0, eci_json_array_add_int32(arr, 4));
    ASSERT_EQ(0, eci_json_array_add_int32(arr, 5));
    EXPECT_EQ(4, eci_json_array_get_value_count(arr));
    char *text;
    int size;
    ASSERT_EQ(0, eci_json_array_encode(arr, &text, &size));
    EXPECT_STREQ("[2,3,4,5]", text);
    eci_json_array_free(arr);
}

// The first encoding is kept: later changes do not show.
TEST_F(JsonWriter, EncodingIsKept)
{
    ecijson_t *doc = Object();
    ASSERT_EQ(0, eci_json_add_int32(doc, "a", 1));
    char *first;
    int first_size;
    ASSERT_EQ(0, eci_json_encode(doc, &first, &first_size));
    ASSERT_EQ(0, eci_json_add_int32(doc, "b", 2));
    char *second;
    int second_size;
    ASSERT_EQ(0, eci_json_encode(doc, &second, &second_size));
    EXPECT_EQ(first, second);
    EXPECT_STREQ("{\"a\":1}", second);
    EXPECT_EQ(first_size, second_size);
    eci_json_free(doc);
}

TEST_F(JsonWriter, LargeDocumentsGrowTheBuffer)
{
    ecijson_t *arr = Array(ECI_JSON_STRING);
    const std::string big(5000, 'q');
    ASSERT_EQ(0, eci_json_array_add_string(arr, big.c_str()));
    for (int i = 0; i < 100000; i++)
        ASSERT_EQ(0, eci_json_array_add_string(arr, "\"\n"));
    ecijson_t *doc = Object();
    ASSERT_EQ(0, eci_json_add_array(doc, "a", arr));
    std::vector<unsigned char> bytes(70000);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (unsigned char)i;
    ASSERT_EQ(0, eci_json_add_binary(doc, "b", bytes.data(), (uint32_t)bytes.size()));
    const std::string text = Encode(doc);
    eci_json_free(doc);
    const size_t b64 = (bytes.size() + 2) / 3 * 4;
    EXPECT_EQ(6 + big.size() + 2 + 100000 * 7 + 1 + 6 + b64 + 2, text.size());
    ecijsv_t *back = eci_jsv_parse(text.c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(100001, back->data.obj->values[0]->data.arr->count);
    eci_jsv_free(back);
}

// Wide objects look names up in an index; removals must not leave it stale.
TEST_F(JsonWriter, WideObjectNamesStayUnique)
{
    ecijson_t *doc = Object();
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(0, eci_json_add_int32(doc, ("k" + std::to_string(i)).c_str(), i));
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_int32(doc, "k0", 0));
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_int32(doc, "k4999", 0));
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_int32(doc, "k2500", 0));
    ASSERT_EQ(0, eci_json_remove_value(doc, 10));           // "k10"
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_int32(doc, "k11", 0));
    EXPECT_EQ(0, eci_json_add_int32(doc, "k10", 10));
    EXPECT_EQ(ECI_JSON_EDUP, eci_json_add_int32(doc, "k10", 10));
    EXPECT_EQ(5000, eci_json_get_value_count(doc));
    ecijsv_t *back = eci_jsv_parse(Encode(doc).c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(5000, back->data.obj->count);
    EXPECT_STREQ("10", eci_jsv_search_str(back, "k10"));
    eci_jsv_free(back);
    eci_json_free(doc);
}

TEST_F(JsonWriter, MemoryFailureWhileAddingLeavesTheDocument)
{
    ecijson_t *doc = Object();
    ASSERT_EQ(0, eci_json_add_int32(doc, "a", 1));
    for (int k = 1; k <= 3; k++) {
        SCOPED_TRACE(k);
        eci_error_clear_all();
        MemdrvProbe probe;
        probe.fail_call(k);
        const int rc = eci_json_add_string(doc, "s", "text");
        if (rc == 0) {
            ASSERT_EQ(0, eci_json_remove_value(doc, 1));
            continue;
        }
        EXPECT_EQ(ECI_JSON_EMEM, rc);
        EXPECT_EQ(1, eci_error_code());
        EXPECT_EQ(1, eci_json_get_value_count(doc));
    }
    EXPECT_EQ("{\"a\":1}", Encode(doc));
    eci_json_free(doc);
}

void *NoRealloc(void *, uint64_t) { return nullptr; }

// A failed encoding keeps no text, so the next attempt encodes afresh.
TEST_F(JsonWriter, FailedEncodingIsNotKept)
{
    ecijson_t *doc = Object();
    ASSERT_EQ(0, eci_json_add_int32(doc, "a", 1));
    const ecimemdrv_t saved = eci_g_memdrv;
    eci_g_memdrv.mem_realloc = &NoRealloc;
    char *text = nullptr;
    int size = 0;
    const int rc = eci_json_encode(doc, &text, &size);
    eci_g_memdrv = saved;
    EXPECT_EQ(ECI_JSON_EMEM, rc);
    EXPECT_EQ(1, eci_error_code());
    EXPECT_NE(nullptr, strstr(eci_error_msg(), "[JSON] realloc error (0 -> 1024) (encode json)"));
    ASSERT_EQ(0, eci_json_add_int32(doc, "b", 2));
    EXPECT_EQ("{\"a\":1,\"b\":2}", Encode(doc));
    eci_json_free(doc);
}

TEST_F(JsonWriter, FilledFromSeveralThreads)
{
    ecijson_t *arr = Array(ECI_JSON_INT32);
    ecijson_t *doc = Object();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([arr, doc, t] {
            for (int i = 0; i < 2000; i++) {
                EXPECT_EQ(0, eci_json_array_add_int32(arr, i));
                EXPECT_EQ(0, eci_json_add_int32(doc, ("k" + std::to_string(t) + "_" +
                                                      std::to_string(i)).c_str(), i));
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(8000, eci_json_array_get_value_count(arr));
    EXPECT_EQ(8000, eci_json_get_value_count(doc));
    ASSERT_EQ(0, eci_json_add_array(doc, "arr", arr));
    ecijsv_t *back = eci_jsv_parse(Encode(doc).c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(8001, back->data.obj->count);
    eci_jsv_free(back);
    eci_json_free(doc);
}

} // namespace
