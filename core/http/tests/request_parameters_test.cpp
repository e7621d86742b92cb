// The request parameter parsers as tables of (query -> value or failure). Queries are split and
// decoded by the HTTP library's own query parser, as the server does before a handler runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core_interface_exception.h"
#include "request_parameters.h"

namespace quor::core::interface {
namespace {

// The text is split and percent-decoded here, so the tables hold queries in encoded form:
// "%20%207" reaches a parser as two spaces and a 7, and a plus sign has to be written "%2B"
// because a bare one decodes to a space.
httplib::Request requestWithQuery(const std::string& query) {
    httplib::Request request;
    httplib::detail::parse_query_text(query, request.params);
    return request;
}

// What a parser gave: its value as text, or how it failed.
struct Outcome {
    std::string value;
    int status = 0;  // of a CoreInterfaceException
    ErrorId error = ErrorId::CORE_NONE;
    std::vector<std::string> args;
    std::string standardError;  // what() of any other standard exception

    // Compares all five members, so a row that expects a value also asserts that no status, error
    // id, args or standard error was recorded.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest prints both sides of a failed EXPECT_EQ through this operator; without it a mismatch
// would show as raw bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "{value '" << o.value << "' status " << o.status << " error " << static_cast<int>(o.error) << " args [";
    for (const auto& a : o.args) out << a << ",";
    return out << "] std '" << o.standardError << "'}";
}

// The value is assigned only once parse returns, so a throw leaves it empty. Handlers are tried in
// order, and the one for CoreInterfaceException stands first so that the general one cannot take
// the exception and lose its status, id and args.
Outcome outcomeOf(const std::function<std::string()>& parse) {
    Outcome out;
    try {
        out.value = parse();
    } catch (const CoreInterfaceException& e) {
        out.status = e.getHttpStatus();
        out.error = e.getErrorId();
        out.args = e.getArgs();
    } catch (const std::exception& e) {
        out.standardError = e.what();
    }
    return out;
}

Outcome value(const std::string& text) { return {text, 0, ErrorId::CORE_NONE, {}, ""}; }
Outcome refused(int status, ErrorId error, std::vector<std::string> args) { return {"", status, error, std::move(args), ""}; }
// libstdc++ gives the bare function name as what() both for text without a number and for
// overflow, so "stoull" covers either case; another standard library may word it differently.
Outcome failed(const std::string& what) { return {"", 0, ErrorId::CORE_NONE, {}, what}; }

struct Case {
    std::string query;
    Outcome expected;
};

// INVALID goes with text that yields no value at all, OUT_OF_RANGE with a number beyond the bounds
// or too large to convert.
const ErrorId INVALID = ErrorId::API_INVALID_QUERY_PARAMETER;
const ErrorId OUT_OF_RANGE = ErrorId::API_QUERY_PARAMETER_OUT_RANGE;

// The unsigned conversion skips leading blanks, stops at the first non-digit and negates a "-"
// modulo 2^64. So -1 and 18446744073709551615 are the same bits and both print as -1, while
// 9223372036854775808 (2^63) becomes the lowest signed value. 2^64 itself no longer fits, and the
// standard exception passes through the parser unchanged.
TEST(RequestParameters, TimeTakesTheBitsOfAnUnsigned64BitReading) {
    const Case cases[] = {
        {"", value("42")},  // absent: the default
        {"begin_time=", value("42")},
        {"begin_time=123", value("123")},
        {"begin_time=%20%207", value("7")},
        {"begin_time=12abc", value("12")},
        {"begin_time=5&begin_time=9", value("5")},  // the first value
        {"begin_time=-1", value("-1")},
        {"begin_time=18446744073709551615", value("-1")},
        {"begin_time=9223372036854775808", value("-9223372036854775808")},
        {"begin_time=18446744073709551616", failed("stoull")},
        {"begin_time=abc", failed("stoull")},
        {"begin_time=%2B", failed("stoull")},
    };
    for (const Case& c : cases) {
        httplib::Request request = requestWithQuery(c.query);
        Outcome got = outcomeOf([&] {
            // No row spells out 42, so that result can only come from the default.
            return std::to_string(parseQueryParameterToQuorTime(request, "begin_time", time::QuorTime(42)).nanoseconds());
        });
        EXPECT_EQ(got, c.expected) << c.query;
    }
}

// Letter case is ignored and the first of several values decides. "true%00" decodes to five
// characters, the last a NUL, and is refused: the whole length counts, not the text up to the NUL.
TEST(RequestParameters, BooleanIsTrueFalseOrPresentAlone) {
    const Case cases[] = {
        {"", value("false")},
        {"other=true", value("false")},
        {"on_storage", value("true")},
        {"on_storage=", value("true")},
        {"on_storage=true", value("true")},
        {"on_storage=TRUE", value("true")},
        {"on_storage=False", value("false")},
        {"on_storage=false&on_storage=true", value("false")},
        {"on_storage=yes", refused(400, INVALID, {"on_storage"})},
        {"on_storage=1", refused(400, INVALID, {"on_storage"})},
        {"on_storage=true%00", refused(400, INVALID, {"on_storage"})},
    };
    for (const Case& c : cases) {
        httplib::Request request = requestWithQuery(c.query);
        Outcome got = outcomeOf([&] { return parseQueryParamToBoolean(request, "on_storage") ? "true" : "false"; });
        EXPECT_EQ(got, c.expected) << c.query;
    }
}

// Unlike the time parser, this one turns conversion failures into 400 answers: 2^64 counts as out
// of range and "ms" as invalid. A "-1" must be refused as well, though an unsigned reading would
// turn it into a huge positive number. An empty value gives the default, as an absent one does.
TEST(RequestParameters, IntegerWithinInclusiveBounds) {
    // The stream routes' thinning interval: default 1000, 10 to 10000.
    const Case cases[] = {
        {"", value("1000")},
        {"thinning_interval=", value("1000")},
        {"thinning_interval=10", value("10")},
        {"thinning_interval=10000", value("10000")},
        {"thinning_interval=15ms", value("15")},
        {"thinning_interval=%2010", value("10")},
        {"thinning_interval=9", refused(400, OUT_OF_RANGE, {"thinning_interval"})},
        {"thinning_interval=10001", refused(400, OUT_OF_RANGE, {"thinning_interval"})},
        {"thinning_interval=-1", refused(400, OUT_OF_RANGE, {"thinning_interval"})},
        {"thinning_interval=18446744073709551615", refused(400, OUT_OF_RANGE, {"thinning_interval"})},
        {"thinning_interval=18446744073709551616", refused(400, OUT_OF_RANGE, {"thinning_interval"})},
        {"thinning_interval=ms", refused(400, INVALID, {"thinning_interval"})},
        {"thinning_interval=%2B", refused(400, INVALID, {"thinning_interval"})},
    };
    for (const Case& c : cases) {
        httplib::Request request = requestWithQuery(c.query);
        Outcome got = outcomeOf([&] {
            return std::to_string(parseQueryParamToInteger<uint64_t>(request, "thinning_interval", 1000, 10, 10000));
        });
        EXPECT_EQ(got, c.expected) << c.query;
    }
}

TEST(RequestParameters, IntegerDefaultIsNotCheckedAndTheTypeBoundsTheValue) {
    // The default 5 lies below the minimum 10 and still comes back: bounds apply to what the
    // client sent, not to what the caller chose.
    httplib::Request none = requestWithQuery("");
    EXPECT_EQ(parseQueryParamToInteger<uint64_t>(none, "offset", 5, 10, 20), 5u);
    httplib::Request zero = requestWithQuery("offset=0");
    EXPECT_EQ(parseQueryParamToInteger<uint64_t>(zero, "offset", 0, 0, 120000), 0u);

    // 256 cut to eight bits would be 0, which lies within 0 to 255, so the bounds have to be
    // checked before the value is narrowed to the result type.
    httplib::Request wide = requestWithQuery("small=256");
    Outcome got = outcomeOf([&] { return std::to_string(parseQueryParamToInteger<uint8_t>(wide, "small", 1, 0, 255)); });
    EXPECT_EQ(got, refused(400, OUT_OF_RANGE, {"small"}));
}

// What a column selector selects among a few (name, type) pairs.
std::string selection(const fw::TargetPattern& pattern) {
    // Three columns share a name and differ in type, which shows the type filter apart from the
    // name filter. The unnamed column shows whether a pattern matches empty text.
    const std::pair<std::string, db::DataType> columns[] = {
        {"temp1", db::DataType::Int32}, {"temp1", db::DataType::Double}, {"temp1", db::DataType::Float},
        {"x", db::DataType::Int32},     {"", db::DataType::String},
    };
    std::string out = "'" + pattern.text() + "':";
    for (const auto& [name, type] : columns)
        if (pattern.match(name, type)) out += " " + name + "/" + std::to_string(static_cast<int>(type));
    return out;
}

// Absent and empty differ here: no "pattern" means ".*", but an empty one matches only the unnamed
// column. Likewise no "types" admits every listed type, while an empty or unknown list admits
// none. Type names ignore case and may be separated by "|" or ",", with blanks around them.
TEST(RequestParameters, TargetPatternFromPatternAndTypes) {
    // A well-formed expression, so its length alone is the reason for refusal.
    const std::string longPattern(2000, 'a');
    const Case cases[] = {
        {"", value("'.*': temp1/4 temp1/11 temp1/10 x/4 /13")},
        {"pattern=", value("'': /13")},
        {"pattern=temp.*", value("'temp.*': temp1/4 temp1/11 temp1/10")},
        {"pattern=temp.*&types=INT32|double", value("'temp.*': temp1/4 temp1/11")},
        {"types=int32,%20string", value("'.*': temp1/4 x/4 /13")},
        {"types=", value("'.*':")},
        {"types=foo,bar", value("'.*':")},
        {"pattern=x&pattern=temp1", value("'x': x/4")},
    };
    for (const Case& c : cases) {
        httplib::Request request = requestWithQuery(c.query);
        Outcome got = outcomeOf([&] { return selection(parseQueryParamToTargetPattern(request, "pattern", "types")); });
        EXPECT_EQ(got, c.expected) << c.query;
    }

    // Patterns the client-pattern compiler refuses: malformed, a back-reference, too long.
    for (const std::string& query : std::vector<std::string>{"pattern=(", "pattern=(a)%5C1", "pattern=" + longPattern}) {
        httplib::Request request = requestWithQuery(query);
        EXPECT_THROW(parseQueryParamToTargetPattern(request, "pattern", "types"), std::regex_error) << query;
    }
}

// Cut to eight bits, 256 would address port 0; it must give 404 instead. Leading zeros stay
// decimal, so "0255" is 255, and the refusal of "0256" names the number as read, "256". From
// 2147483648 on, the int conversion itself throws.
TEST(RequestParameters, PathCapturesNeverWrapIntoSmallerPorts) {
    const Case cases[] = {
        {"0", value("0")},
        {"1", value("1")},
        {"255", value("255")},
        {"0255", value("255")},
        {"256", refused(404, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "256"})},
        {"0256", refused(404, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "256"})},
        {"2147483647", refused(404, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "2147483647"})},
        {"2147483648", failed("stoi")},
        {"99999999999", failed("stoi")},
    };
    for (const Case& c : cases) {
        // The query field holds the bare capture text here; nothing is split or decoded.
        Outcome got = outcomeOf([&] { return std::to_string(parsePortCapture(c.query, "inst")); });
        EXPECT_EQ(got, c.expected) << c.query;
    }
    // This capture has no port limit, so the largest int is accepted and the next number fails in
    // the conversion.
    EXPECT_EQ(parseInt32Capture("2147483647"), 2147483647);
    EXPECT_EQ(outcomeOf([] { return std::to_string(parseInt32Capture("2147483648")); }), failed("stoi"));
}

}  // namespace
}  // namespace quor::core::interface
