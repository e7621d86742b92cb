// The readers of optional members and the checked number readers of request records.
#include "json_property.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quor::core::interface {
namespace {

using nlohmann::json;

enum class Outcome { Value, TypeError, OutOfRange };

// What reading the member did: the outcome, and on OutOfRange the exception's arguments.
struct Read {
    Outcome outcome = Outcome::Value;
    std::vector<std::string> args;
};

Read attempt(const std::function<void()>& read) {
    Read out;
    try {
        read();
    } catch (const json::type_error&) {
        out.outcome = Outcome::TypeError;
    } catch (const CoreInterfaceException& e) {
        EXPECT_EQ(e.getHttpStatus(), 400);
        EXPECT_EQ(e.getErrorId(), ErrorId::API_JSON_VALUE_ERROR);
        out.outcome = Outcome::OutOfRange;
        out.args = e.getArgs();
    }
    return out;
}

TEST(OptionalProperty, TextForms) {
    struct Case {
        const char* body;
        Outcome outcome;
        const char* plain;        // target after the plain reader, starting from "old"
        const char* withDefault;  // after the reader with the default "dflt"
    } cases[] = {
        {R"({"k": "v"})", Outcome::Value, "v", "v"},
        {R"({"k": ""})", Outcome::Value, "", ""},
        {R"({"other": "v"})", Outcome::Value, "old", "dflt"},
        {R"(["k"])", Outcome::Value, "old", "dflt"},  // not an object: as if absent
        {R"("k")", Outcome::Value, "old", "dflt"},
        {R"({"k": 5})", Outcome::TypeError, "old", "old"},
        {R"({"k": null})", Outcome::TypeError, "old", "old"},
        {R"({"k": ["v"]})", Outcome::TypeError, "old", "old"},
    };
    for (const Case& c : cases) {
        json body = json::parse(c.body);
        std::string plain = "old", withDefault = "old";
        EXPECT_EQ(attempt([&] { convertJsonOptionalProperty(body, "k", plain); }).outcome, c.outcome) << c.body;
        EXPECT_EQ(attempt([&] { convertJsonOptionalProperty(body, "k", withDefault, "dflt"); }).outcome, c.outcome)
            << c.body;
        EXPECT_EQ(plain, c.plain) << c.body;
        EXPECT_EQ(withDefault, c.withDefault) << c.body;
    }
}

TEST(OptionalProperty, ListForms) {
    using List = std::vector<std::string>;
    struct Case {
        const char* body;
        Outcome outcome;      // the same for both readers, except null (below)
        List list;            // the plain list after reading, starting from {"old"}
        bool engaged;         // the optional list after reading, starting absent
    } cases[] = {
        {R"({"k": ["a", "b"]})", Outcome::Value, {"a", "b"}, true},
        {R"({"k": []})", Outcome::Value, {}, true},
        {R"({"x": ["a"]})", Outcome::Value, {"old"}, false},
        {R"([1, 2])", Outcome::Value, {"old"}, false},
        {R"({"k": "a"})", Outcome::TypeError, {"old"}, false},
        {R"({"k": ["a", 1]})", Outcome::TypeError, {"old"}, false},
    };
    for (const Case& c : cases) {
        json body = json::parse(c.body);
        List list{"old"};
        std::optional<List> optional;
        EXPECT_EQ(attempt([&] { convertJsonOptionalProperty(body, "k", list); }).outcome, c.outcome) << c.body;
        EXPECT_EQ(attempt([&] { convertJsonOptionalProperty(body, "k", optional); }).outcome, c.outcome) << c.body;
        EXPECT_EQ(list, c.list) << c.body;
        EXPECT_EQ(optional.has_value(), c.engaged) << c.body;
        if (c.engaged) {
            EXPECT_EQ(*optional, c.list) << c.body;
        }
    }
    // Null: the optional stays absent; the plain list takes no null.
    json null = json::parse(R"({"k": null})");
    std::optional<List> optional;
    convertJsonOptionalProperty(null, "k", optional);
    EXPECT_FALSE(optional.has_value());
    List list{"old"};
    EXPECT_EQ(attempt([&] { convertJsonOptionalProperty(null, "k", list); }).outcome, Outcome::TypeError);
}

// One row: a JSON value read into one target type, and what must come of it.
struct NumberCase {
    const char* value;
    const char* type;
    Outcome outcome;
    double expected;  // exact in a double for every case below
};

template <typename T>
Read readAs(const json& value, double* result) {
    return attempt([&] { *result = static_cast<double>(readJsonNumber<T>(value, "key")); });
}

Read readNumber(const NumberCase& c, double* result) {
    json value = json::parse(c.value);
    std::string type = c.type;
    if (type == "int8") return readAs<int8_t>(value, result);
    if (type == "uint8") return readAs<uint8_t>(value, result);
    if (type == "int16") return readAs<int16_t>(value, result);
    if (type == "uint16") return readAs<uint16_t>(value, result);
    if (type == "int32") return readAs<int32_t>(value, result);
    if (type == "uint32") return readAs<uint32_t>(value, result);
    if (type == "int64") return readAs<int64_t>(value, result);
    if (type == "uint64") return readAs<uint64_t>(value, result);
    if (type == "float") return readAs<float>(value, result);
    return readAs<double>(value, result);
}

TEST(CheckedNumber, EachTargetTypeTakesOnlyWhatItHolds) {
    const NumberCase cases[] = {
        {"127", "int8", Outcome::Value, 127},
        {"-128", "int8", Outcome::Value, -128},
        {"128", "int8", Outcome::OutOfRange, 0},
        {"-129", "int8", Outcome::OutOfRange, 0},
        {"255", "uint8", Outcome::Value, 255},
        {"256", "uint8", Outcome::OutOfRange, 0},  // never wraps to 0
        {"-1", "uint8", Outcome::OutOfRange, 0},
        {"255.0", "uint8", Outcome::Value, 255},   // a whole floating value
        {"2.5", "uint8", Outcome::Value, 2},       // a fraction is cut toward zero
        {"255.9", "uint8", Outcome::Value, 255},   // cut into the range
        {"256.0", "uint8", Outcome::OutOfRange, 0},
        {"-0.5", "uint8", Outcome::OutOfRange, 0},  // negative, whatever the cut gives
        {"-2.7", "int8", Outcome::Value, -2},       // toward zero, not down
        {"-128.9", "int8", Outcome::Value, -128},
        {"-129.0", "int8", Outcome::OutOfRange, 0},
        {"1e-300", "int64", Outcome::Value, 0},
        {"65536", "uint16", Outcome::OutOfRange, 0},
        {"-32769", "int16", Outcome::OutOfRange, 0},
        {"2147483647", "int32", Outcome::Value, 2147483647},
        {"2147483648", "int32", Outcome::OutOfRange, 0},
        {"-2147483648", "int32", Outcome::Value, -2147483648.0},
        {"4294967296", "uint32", Outcome::OutOfRange, 0},
        {"-1", "uint32", Outcome::OutOfRange, 0},
        {"9223372036854775807", "int64", Outcome::Value, 9223372036854775807.0},
        {"9223372036854775808", "int64", Outcome::OutOfRange, 0},
        {"-9223372036854775808", "int64", Outcome::Value, -9223372036854775808.0},
        {"9.3e18", "int64", Outcome::OutOfRange, 0},  // past the range as a float
        {"-9.3e18", "int64", Outcome::OutOfRange, 0},
        {"18446744073709551615", "uint64", Outcome::Value, 18446744073709551615.0},
        {"1.8446744073709552e19", "uint64", Outcome::OutOfRange, 0},  // 2^64 itself
        {"-1", "uint64", Outcome::OutOfRange, 0},
        {"-1e39", "float", Outcome::OutOfRange, 0},
        {"1e308", "double", Outcome::Value, 1e308},
        {"-3", "double", Outcome::Value, -3},
        {"1e39", "float", Outcome::OutOfRange, 0},
        {"0.5", "float", Outcome::Value, 0.5},
        {"true", "int32", Outcome::TypeError, 0},  // booleans are no numbers
        {"\"5\"", "int32", Outcome::TypeError, 0},
        {"null", "double", Outcome::TypeError, 0},
    };
    for (const NumberCase& c : cases) {
        double result = 0;
        Read read = readNumber(c, &result);
        EXPECT_EQ(read.outcome, c.outcome) << c.value << " as " << c.type;
        if (c.outcome == Outcome::Value) {
            EXPECT_EQ(result, c.expected) << c.value << " as " << c.type;
        }
        if (c.outcome == Outcome::OutOfRange) {
            // The key and the value as sent.
            ASSERT_EQ(read.args.size(), 2u) << c.value;
            EXPECT_EQ(read.args[0], "key");
            EXPECT_EQ(read.args[1], json::parse(c.value).dump());
        }
    }
}

// No JSON text holds these, but a value built in code can: nothing is cut out of them.
TEST(CheckedNumber, NotFiniteIsRefusedForEveryTarget) {
    for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        json value = d;
        double result = 0;
        EXPECT_EQ(readAs<int32_t>(value, &result).outcome, Outcome::OutOfRange) << d;
        EXPECT_EQ(readAs<uint64_t>(value, &result).outcome, Outcome::OutOfRange) << d;
        EXPECT_EQ(readAs<double>(value, &result).outcome, Outcome::OutOfRange) << d;
    }
}

TEST(CheckedNumber, OptionalMemberLeavesTheTargetWhenAbsent) {
    int32_t target = 7;
    convertJsonOptionalNumber(json::parse(R"({"other": 1})"), "k", target);
    convertJsonOptionalNumber(json::parse("[1]"), "k", target);
    EXPECT_EQ(target, 7);
    convertJsonOptionalNumber(json::parse(R"({"k": -4})"), "k", target);
    EXPECT_EQ(target, -4);
    uint8_t port = 1;
    Read read = attempt([&] { convertJsonOptionalNumber(json::parse(R"({"port": 256})"), "port", port); });
    EXPECT_EQ(read.outcome, Outcome::OutOfRange);
    EXPECT_EQ(read.args, (std::vector<std::string>{"port", "256"}));
    EXPECT_EQ(port, 1);
}

}  // namespace
}  // namespace quor::core::interface
