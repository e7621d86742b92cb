// The common parameter keys: defaults, accepted texts, values of the wrong JSON type (reported
// and taken as absent, never reaching json-c's assertions) and fixed columns.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "base_serializer.h"

namespace {

using namespace corvantaquor::component::standard::serializer::commons;

// Parses text, hands the root to read_base_config and returns the filled configuration; the two
// texts that call also produces are copied out only when the caller passes a pointer for them.
BASE_CONFIG read(const char* text, std::string* tz = nullptr, std::string* change = nullptr) {
    json_object* root = json_tokener_parse(text);
    // A gtest ASSERT can't be used in a function that returns a value, so a text that fails to
    // parse is reported here and the run goes on with a null root.
    EXPECT_NE(root, nullptr) << text;
    BASE_CONFIG config;
    config.change_time_sec = 77;  // overwritten by the default
    std::string a, b;
    read_base_config(root, config, a, b);
    if (tz) *tz = a;
    if (change) *change = b;
    // Drops the only reference to the tree, so nothing in the returned config may point into it.
    json_object_put(root);
    return config;
}

TEST(SerializerConfig, EmptyObjectGivesTheDefaults) {
    std::string tz, change;
    BASE_CONFIG c = read("{}", &tz, &change);
    EXPECT_EQ(c.tz, UTC);
    EXPECT_EQ(c.change_mode, TIME);
    // Shows that a missing key writes its default, since read() had put 77 here beforehand.
    EXPECT_EQ(c.change_time_sec, 1u);
    EXPECT_EQ(c.change_cnt, 1u);
    EXPECT_EQ(c.change_window_cnt, 1u);
    EXPECT_EQ(c.max_size_kb, 96u);
    EXPECT_EQ(c.float_digits, 3);
    EXPECT_FALSE(c.output_ts_nano);
    EXPECT_FALSE(c.use_history_on_restart);
    EXPECT_TRUE(c.fix_columns.empty());
    EXPECT_EQ(tz, "");
    EXPECT_EQ(change, "");
}

// Matching is case-sensitive: "LOCAL" falls back to UTC although "local" is accepted. Null, array,
// object and number values fall back in the same way.
TEST(SerializerConfig, TextKeys) {
    struct Case {
        const char* json;
        TIMESTAMP_TZ tz;
        CHANGE_MODE mode;
    } cases[] = {
        {R"({"timezone":"local","file_change":"count"})", LOCAL, COUNT},
        {R"({"timezone":"utc","file_change":"window"})", UTC, WINDOW},
        {R"({"timezone":"LOCAL","file_change":"Time"})", UTC, TIME},
        {R"({"timezone":null,"file_change":["count"]})", UTC, TIME},
        {R"({"timezone":{"local":1},"file_change":3})", UTC, TIME},
    };
    for (const Case& c : cases) {
        BASE_CONFIG config = read(c.json);
        EXPECT_EQ(config.tz, c.tz) << c.json;
        EXPECT_EQ(config.change_mode, c.mode) << c.json;
    }
}

TEST(SerializerConfig, NumbersAndBooleans) {
    BASE_CONFIG c = read(R"({"change_time":60,"change_count":"5","change_window_count":-1,"max_size":0,
                             "float_digits":258,"output_time_nano":true,"use_history_on_restart":1})");
    EXPECT_EQ(c.change_time_sec, 60u);
    // The string "5" is converted to a number.
    EXPECT_EQ(c.change_cnt, 5u);
    EXPECT_EQ(c.change_window_cnt, UINT64_MAX);  // sign-extended
    // An explicit zero is kept and not replaced by the default 96.
    EXPECT_EQ(c.max_size_kb, 0u);
    // 258 is 0x102, and its low byte is 2.
    EXPECT_EQ(c.float_digits, 2);  // kept in 8 bits
    EXPECT_TRUE(c.output_ts_nano);
    EXPECT_TRUE(c.use_history_on_restart);
}

// Only an array yields columns. Elements that aren't objects are skipped, while an object with a
// missing or null name or value still gives a column with empty text there; the number 5 becomes
// "5".
TEST(SerializerConfig, FixedColumnsOfEveryShape) {
    struct Case {
        const char* json;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {R"({"fix_columns":[{"name":"line","value":"A"},{"name":"x"},{"value":null}]})",
         {{"line", "A"}, {"x", ""}, {"", ""}}},
        {R"({"fix_columns":{"name":"line"}})", {}},
        {R"({"fix_columns":"line"})", {}},
        {R"({"fix_columns":[1,null,"s",[],{"name":"n","value":5}]})", {{"n", "5"}}},
        {R"({"fix_columns":null})", {}},
    };
    for (const Case& c : cases) {
        BASE_CONFIG config = read(c.json);
        // Must be fatal: the loop below indexes fix_columns by the expected size and would read
        // past the end of a shorter result.
        ASSERT_EQ(config.fix_columns.size(), c.expected.size()) << c.json;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(config.fix_columns[i].name, c.expected[i].first) << c.json;
            EXPECT_EQ(config.fix_columns[i].value, c.expected[i].second) << c.json;
        }
    }
}

// These texts are valid JSON, so parsing succeeds and the fallback has to come from
// read_base_config finding a root that isn't an object.
TEST(SerializerConfig, RootOfAnotherTypeGivesDefaults) {
    for (const char* text : {"[1,2]", "\"x\"", "5"}) {
        BASE_CONFIG c = read(text);
        EXPECT_EQ(c.max_size_kb, 96u) << text;
        EXPECT_TRUE(c.fix_columns.empty()) << text;
    }
}

}  // namespace
