// The depth-capped body reader: where nesting passes the limit, and what a refused or a broken
// body throws.
#include <gtest/gtest.h>

#include <string>

#include "core_interface_exception.h"
#include "json_body_reader.h"

namespace quor::core::interface {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// One pass gives both measures: the elements and members are counted up to the first opener
// past the limit.
TEST(JsonBodyReader, MeasuresNestingAndValuesInOnePass) {
    constexpr std::size_t npos = std::string_view::npos;
    const struct {
        std::string text;
        std::size_t limit;
        std::size_t at;
        std::size_t values;
    } cases[] = {
        {"", 2, npos, 0},
        {"7", 2, npos, 0},                 // the top value is no element
        {"[]", 2, npos, 0},
        {"[ ]", 2, npos, 0},
        {"[[]]", 2, npos, 1},              // an empty array is one element of its parent
        {" [ 1 , \"a\" ] ", 2, npos, 2},
        {"[\"a\"]", 2, npos, 1},            // a string counts where its quote opens it
        {"{}", 2, npos, 0},
        {"{\"a\":1,\"b\":{}}", 2, npos, 2},
        {"[[[]]]", 2, 2, 1},
        {"{\"a\":{\"b\":[1]}}", 2, 10, 2},
        {"[1,{\"a\":[2,3]},4]", 3, npos, 6},
        {"[[]][[]]", 2, npos, 2},          // siblings do not add up
        {"[\"[[[[\",\"\"]", 2, npos, 2},   // brackets and commas inside a string
        {"[\"\\\"[[[\"]", 2, npos, 1},     // an escaped quote does not end the string
        {"[\"\\\\\",[[[]]]]", 2, 7, 2},    // an escaped backslash does
        {"]]]][[[", 2, 6, 1},              // stray closers give no credit
        {"[[", 2, npos, 1},
        {"\"[[[", 2, npos, 0},             // an unterminated string
    };
    for (const auto& c : cases) {
        const JsonTextMeasure measure = measureJsonText(c.text, c.limit);
        EXPECT_EQ(measure.excessNestingAt, c.at) << c.text;
        EXPECT_EQ(measure.values, c.values) << c.text;
        EXPECT_EQ(findExcessNesting(c.text, c.limit), c.at) << c.text;
    }
}

TEST(JsonBodyReader, AcceptsTheLimitAndRefusesOneLevelMore) {
    nlohmann::json deepest = parseJsonBody(nested(JSON_BODY_MAX_DEPTH, "1"));
    EXPECT_EQ(deepest.dump().size(), 2 * JSON_BODY_MAX_DEPTH + 1);

    try {
        parseJsonBody(nested(JSON_BODY_MAX_DEPTH + 1));
        FAIL() << "accepted";
    } catch (const CoreInterfaceException& e) {
        EXPECT_EQ(e.getHttpStatus(), 400);
        EXPECT_EQ(e.getErrorId(), ErrorId::API_JSON_PARSE_ERROR);
        EXPECT_EQ(e.getArgs(), std::vector<std::string>{"nesting deeper than 512 levels at byte 512"});
    }
    // Far deeper than any stack would take when written back.
    EXPECT_THROW(parseJsonBody(nested(1'000'000)), CoreInterfaceException);
}

// An array of count zeros (count >= 1).
std::string zeros(std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
}

// Nesting past the limit is refused as such (400) wherever it lies beside too many values (413).
TEST(JsonBodyReader, TooDeepIsRefusedBeforeTooMany) {
    const std::string tooMany = zeros(JSON_BODY_MAX_VALUES + 1);
    const struct {
        const char* what;
        std::string body;
        int status;  // 0: parses
    } cases[] = {
        {"as many values as allowed", zeros(JSON_BODY_MAX_VALUES), 0},
        {"as many in an object", "{\"a\":" + zeros(JSON_BODY_MAX_VALUES - 1) + "}", 0},
        {"one value more", tooMany, 413},
        {"one member more", "{\"a\":" + zeros(JSON_BODY_MAX_VALUES) + "}", 413},
        {"too deep after too many", "[" + tooMany + "," + nested(JSON_BODY_MAX_DEPTH) + "]", 400},
        {"too deep before too many", "[" + nested(JSON_BODY_MAX_DEPTH) + "," + tooMany + "]", 400},
    };
    for (const auto& c : cases) {
        try {
            parseJsonBody(c.body);
            EXPECT_EQ(c.status, 0) << c.what;
        } catch (const CoreInterfaceException& e) {
            EXPECT_EQ(e.getHttpStatus(), c.status) << c.what;
            EXPECT_EQ(e.getErrorId(), ErrorId::API_JSON_PARSE_ERROR) << c.what;
        }
    }
}

TEST(JsonBodyReader, BrokenBodiesAreTheParsersErrors) {
    for (const char* body : {"", "{", "{\"a\":1,}", "// comment\n{}", "[1] x", "\"\xff\""})
        EXPECT_THROW(parseJsonBody(body), nlohmann::json::parse_error) << body;
    // A number past a double's range is the library's out_of_range, which the interface
    // answers like a parse error.
    for (const char* body : {"1e999", "[-2e400]", "{\"a\":22222222222222222222000000000000172866E41108841}"})
        EXPECT_THROW(parseJsonBody(body), nlohmann::json::out_of_range) << body;
    EXPECT_EQ(parseJsonBody(" {\"b\":[1,{\"c\":null}]} "), nlohmann::json::parse(R"({"b":[1,{"c":null}]})"));
}

}  // namespace
}  // namespace quor::core::interface
