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

TEST(JsonBodyReader, FindsTheFirstOpenerPastTheLimit) {
    constexpr std::size_t npos = std::string_view::npos;
    const struct {
        std::string text;
        std::size_t limit;
        std::size_t at;
    } cases[] = {
        {"", 2, npos},
        {"[[]]", 2, npos},
        {"[[[]]]", 2, 2},
        {"{\"a\":{\"b\":[1]}}", 2, 10},
        {"[[]][[]]", 2, npos},          // siblings do not add up
        {"[\"[[[[\"]", 2, npos},        // brackets inside a string
        {"[\"\\\"[[[\"]", 2, npos},     // an escaped quote does not end the string
        {"[\"\\\\\",[[[]]]]", 2, 7},    // an escaped backslash does
        {"]]]][[[", 2, 6},              // stray closers give no credit
        {"[[", 2, npos},
        {"\"[[[", 2, npos},             // an unterminated string
    };
    for (const auto& c : cases) EXPECT_EQ(findExcessNesting(c.text, c.limit), c.at) << c.text;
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
