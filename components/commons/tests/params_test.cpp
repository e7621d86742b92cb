// The parameter check: types, ranges, texts, absent keys and nested paths, as a start sees them.
#include "quorcomp_params.h"
#include "quorcomp_json_c.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using quorcomp::params::check;
using quorcomp::params::check_text;
using quorcomp::params::Key;
using quorcomp::params::Type;
using quorcomp::params::NO_LIMIT;
using quorcomp::params::BOOLEAN_AS_NUMBER;

const Key TABLE[] = {
    {"digits", Type::Integer, false, "3", 0, 255},
    {"ratio", Type::Number, false, "0", 0, 1, nullptr, BOOLEAN_AS_NUMBER},
    {"zone", Type::Text, false, "`\"utc\"`", -NO_LIMIT, NO_LIMIT, "utc|local"},
    {"header", Type::Boolean, false, "false"},
    {"name", Type::Text, true, "required"},
    {"items", Type::Array, false, "none"},
    {"items[].interval", Type::Integer, false, "0", 100, NO_LIMIT},
    {"vars", Type::Object, false, "none"},
    {"vars.<name>.source", Type::Text, true, "required"},
    {"names", Type::TextArray, false, "`[]`"},
    {"mode", Type::Text, false, "`\"a\"`", -NO_LIMIT, NO_LIMIT, "a|b", quorcomp::params::OUT_OF_RANGE_TAKEN},
    {"period", Type::Integer, false, "1", 1, NO_LIMIT, nullptr, quorcomp::params::OUT_OF_RANGE_TAKEN},
};

struct Case {
    const char* parameter;
    const char* path;  // "" when the parameter passes
    const char* value;
    const char* reason;
};

// Checks a case's parameter against the table: no fault where the case has neither path nor
// reason, else the fault it names; the fault found, if any.
auto expectCheck(const Case& c) {
    SCOPED_TRACE(c.parameter);
    auto fault = check_text(c.parameter, TABLE);
    if (*c.path == '\0' && *c.reason == '\0') {
        EXPECT_FALSE(fault.has_value()) << fault->text();
    } else if (!fault.has_value()) {
        ADD_FAILURE() << "no fault found";
    } else {
        EXPECT_EQ(fault->path, c.path);
        EXPECT_EQ(fault->value, c.value);
        EXPECT_EQ(fault->reason, c.reason);
    }
    return fault;
}

TEST(ParameterCheck, FindsTheFirstBrokenKeyWithItsPlaceAndValue) {
    const Case cases[] = {
        {R"({"name": "a"})", "", "", ""},
        {R"({"name": "a", "digits": 0, "ratio": 1, "zone": "local", "header": true})", "", "", ""},
        {R"({"name": "a", "digits": 256})", "digits", "256", "must be an integer from 0 to 255"},
        {R"({"name": "a", "digits": -1})", "digits", "-1", "must be an integer from 0 to 255"},
        {R"({"name": "a", "digits": "3"})", "digits", "3", "must be an integer from 0 to 255"},
        {R"({"name": "a", "digits": 2.5})", "digits", "2.5", "must be an integer from 0 to 255"},
        {R"({"name": "a", "digits": 2.0})", "", "", ""},
        {R"({"name": "a", "digits": null})", "digits", "null", "must be an integer from 0 to 255"},
        {R"({"name": "a", "ratio": true})", "", "", ""},
        {R"({"name": "a", "ratio": 1.5})", "ratio", "1.5", "must be a number from 0 to 1"},
        {R"({"name": "a", "zone": "mars"})", "zone", "mars", "must be one of \"utc\", \"local\""},
        {R"({"name": "a", "zone": 1})", "zone", "1", "must be one of \"utc\", \"local\""},
        {R"({"name": "a", "header": "yes"})", "header", "yes", "must be a boolean (true or false)"},
        {R"({"name": "a", "header": 1})", "header", "1", "must be a boolean (true or false)"},
        {R"({})", "name", "", "is required"},
        {R"({"name": "a", "items": [{"interval": 100}, {"interval": 50}]})", "items[1].interval", "50",
         "must be an integer of at least 100"},
        {R"({"name": "a", "items": {"interval": 50}})", "items", R"({"interval":50})", "must be an array"},
        {R"({"name": "a", "items": [{}]})", "", "", ""},
        {R"({"name": "a", "vars": {"t": {"source": "plc"}, "n": {}}})", "vars.n.source", "", "is required"},
        {R"({"name": "a", "vars": {"t": {"source": 5}}})", "vars.t.source", "5", "must be a string"},
        {R"({"name": "a", "names": ["x", 1]})", "names", R"(["x",1])", "must be an array of strings"},
        {R"({"name": "a", "unknown": {"anything": 1}})", "", "", ""},
        {R"({"name": "a", "mode": "c", "period": 0})", "", "", ""},
        {R"({"name": "a", "mode": 3})", "mode", "3", "must be one of \"a\", \"b\""},
        {R"({"name": "a", "period": "0"})", "period", "0", "must be an integer of at least 1"},
    };
    for (const Case& c : cases) expectCheck(c);
}

// A NUL ends a text where the components hand it on as a C string: refused in every place,
// in a key of the table, in an array of texts, in a key no table names and in a member name;
// the value is shown with the NUL written out, so the line and the status carry all of it.
TEST(ParameterCheck, RefusesATextHoldingANulWherever) {
    const char* const nul = "must not hold a NUL character (\\u0000)";
    const Case cases[] = {
        {R"({"name": "a\u0000b"})", "name", "a\\u0000b", nul},
        {R"({"name": "a", "zone": "local\u0000x"})", "zone", "local\\u0000x", nul},
        // Taken with its default when out of range, but not when cut by a NUL.
        {R"({"name": "a", "mode": "a\u0000"})", "mode", "a\\u0000", nul},
        {R"({"name": "a", "names": ["x", "y\u0000"]})", "names", R"(["x","y\u0000"])", nul},
        {R"({"name": "a", "vars": {"t": {"source": "\u0000"}}})", "vars.t.source", "\\u0000", nul},
        {R"({"name": "a", "unknown": [{"deep": "x\u0000"}]})", "unknown[0].deep", "x\\u0000", nul},
        {R"({"name": "a", "vars": {"t\u0000u": {"source": "plc"}}})", "vars.t\\u0000u", "t\\u0000u", nul},
        // Of two, the first in the order the walk meets them.
        {R"({"name": "a", "u1": "1\u0000", "u2": "2\u0000"})", "u1", "1\\u0000", nul},
        {R"({"name": "a", "unknown": ["x", "y\u0000", {"z": "\u0000"}]})", "unknown[1]", "y\\u0000", nul},
        // The table's own faults come first.
        {R"({"name": "a", "digits": 300, "unknown": "\u0000"})", "digits", "300", "must be an integer from 0 to 255"},
        {R"({"name": "a", "unknown": "\\u0000 written out is no NUL"})", "", "", ""},
    };
    for (const Case& c : cases) {
        auto fault = expectCheck(c);
        if (fault) {
            EXPECT_EQ(fault->text().find('\0'), std::string::npos) << c.parameter;
        }
    }
}

TEST(ParameterCheck, FindsAMemberNamedTwiceInOneObject) {
    struct Named {
        const char* text;
        const char* place;  // "" when no member is named twice
    } cases[] = {
        {R"({"a": 1, "b": 2})", ""},
        {R"({"a": 1, "a": 2})", "a"},
        {R"({"v": {"x": {}, "y": {}, "x": {"s": 1}}})", "v.x"},
        {R"({"e": [{"o": 1}, {"o": 1, "p": 2, "o": 3}]})", "e[1].o"},
        {R"({"e": [1, [2, {"k": 0, "k": 0}]]})", "e[1][1].k"},
        // The same name in two objects is no repetition.
        {R"({"a": {"x": 1}, "b": {"x": 1}, "x": 2})", ""},
        {R"({"a\u0000": 1, "a\u0000": 2})", "a\\u0000"},
        {R"({"a": [1, )", ""},  // no JSON: the parse refuses it elsewhere
    };
    for (const Named& c : cases) {
        std::optional<std::string> found = quorcomp::params::first_duplicate_key(c.text);
        if (*c.place == '\0')
            EXPECT_FALSE(found.has_value()) << c.text << ": " << *found;
        else
            EXPECT_EQ(found.value_or("(none)"), c.place) << c.text;
    }
}

// A repetition's place is written only once one is found, and cut as a check's fault is: a
// megabyte member name above 400,000 objects is read about as fast as a one-byte name above them
// (copying its path into every object it holds took 21 s), and echoed in 64 bytes.
TEST(ParameterCheck, FindsARepeatedMemberBelowALongNameQuicklyAndCutsItsPlace) {
    auto document = [](const std::string& name) {
        std::string text = R"({")" + name + R"(": [)";
        for (int i = 0; i < 400000; ++i) text += "{},";
        return text + R"({"k": 1, "k": 2}]})";
    };
    auto timed = [](const std::string& text, std::optional<std::string>& found) {
        const auto started = std::chrono::steady_clock::now();
        found = quorcomp::params::first_duplicate_key(text);
        return std::chrono::steady_clock::now() - started;
    };
    std::optional<std::string> found;
    // The same walk with a short name: some milliseconds, a few seconds under the address
    // sanitizer on a busy machine, which a fixed bound of 5 s met.
    const auto walk = timed(document("n"), found);
    ASSERT_EQ(found, "n[400000].k");
    const auto took = timed(document(std::string(1 << 20, 'n')), found);

    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->substr(0, 200), std::string(64, 'n') + "...(1048522 bytes left out)");
    EXPECT_LT(took, 4 * walk + std::chrono::seconds(3))
        << "the walk with a one-byte name took " << std::chrono::duration<double>(walk).count() << " s";
}

TEST(ParameterCheck, NamesTheElementHoldingTheKeyAndWritesOneLine) {
    auto fault = check_text(R"({"name": "a", "items": [{"name": "r1", "interval": 50}]})", TABLE);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->element.value("name", ""), "r1");
    EXPECT_EQ(fault->text(), "items[0].interval: must be an integer of at least 100, not 50");
    EXPECT_EQ(check_text("{}", TABLE)->text(), "name: is required");
}

// A parameter comes from a request body of up to 16 MiB, and a fault is echoed into a log line
// and a status error: the place and the value are cut to 64 bytes, saying how many were left
// out, so that they fit the status error whole.
TEST(ParameterCheck, CutsAMegabytePlaceOrValue) {
    const std::string mb(1 << 20, 'm');
    const std::string cut = std::string(64, 'm') + "...(1048512 bytes left out)";
    const struct {
        const char* label;
        std::string parameter;
        std::string path;
        std::string value;
    } cases[] = {
        {"value of a key", R"({"name": "a", "zone": ")" + mb + R"("})", "zone", cut},
        {"value holding a NUL", R"({"name": "a", "zone": ")" + mb + R"(\u0000"})", "zone",
         std::string(64, 'm') + "...(1048518 bytes left out)"},
        {"member name of a path", R"({"name": "a", "vars": {")" + mb + R"(": {"source": 5}}})",
         "vars." + std::string(59, 'm') + "...(1048524 bytes left out)", "5"},
        {"no JSON object", "{\"name\":" + mb, "", "{\"name\":" + std::string(56, 'm') + "...(1048520 bytes left out)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto fault = check_text(c.parameter, TABLE);
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->path, c.path);
        EXPECT_EQ(fault->value, c.value);
        EXPECT_LT(fault->text().size(), 512u);
    }
}

// The walk looking for a NUL keeps one place per level and writes a path only for what it
// reports: a megabyte member name above fifty thousand members costs its megabyte once, not
// once per member below it.
TEST(ParameterCheck, WalksALongNameOverManyMembersInBoundedMemory) {
    const std::string name(1 << 20, 'n');
    std::string parameter = R"({"name": "a", ")" + name + R"(": {)";
    constexpr int members = 50000;
    char member[32];
    for (int i = 0; i < members; ++i) {
        std::snprintf(member, sizeof member, "\"m%05d\": %s", i, i == members - 1 ? "\"\\u0000\"" : "0,");
        parameter += member;
    }
    parameter += "}}";

    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    auto fault = check_text(parameter, TABLE);
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);

    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->path, std::string(64, 'n') + "...(1048519 bytes left out)");
    EXPECT_EQ(fault->value, "\\u0000");
    // The text, its parse and the cut echo: some megabytes, where a path per member was 50 GB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128L * 1024) << "kilobytes";
}

TEST(ParameterCheck, RefusesATextThatIsNoObject) {
    for (const char* text : {"", "[1]", "{\"name\":", "3"}) {
        auto fault = check_text(text, TABLE);
        ASSERT_TRUE(fault.has_value()) << text;
        EXPECT_EQ(fault->reason, "must be a JSON object");
    }
}

std::string nested(std::size_t levels, const std::string& inside = "") {
    return std::string(levels, '[') + inside + std::string(levels, ']');
}

// Brackets are counted outside strings only, and the bound is json-c's: 32 levels pass, the
// opener of the 33rd is the place named.
TEST(ParameterNesting, FindsTheOpenerPastTheBound) {
    using quorcomp::json_excess_nesting;
    constexpr std::size_t npos = std::string_view::npos;
    const std::string at_bound = "{\"a\":" + nested(31) + "}";
    const std::string past_bound = "{\"a\":" + nested(32) + "}";
    const struct {
        std::string text;
        std::size_t at;
    } cases[] = {
        {at_bound, npos},
        {past_bound, 5 + 31},
        {"{\"a\":\"" + std::string(100, '[') + "\"}", npos},
        {"{\"a\":\"\\\"" + std::string(100, '[') + "\"}", npos},        // an escaped quote keeps the string open
        {"{\"a\":\"\\\\\"," + nested(40) + "}", 10 + 31},              // an escaped backslash does not
        {std::string(100, ']') + nested(33), 100 + 32},                // closers never open room below the bound
        {std::string(10000, '['), 32},                                 // unfinished texts too
        {nested(20000), 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(json_excess_nesting(c.text), c.at);
    }
}

TEST(ParameterNesting, TextsNestedPastTheBoundAreRefusedBeforeTheyAreParsed) {
    // A value deep enough to overflow a thread's stack where a refusal prints or copies it.
    const std::string deep = R"({"name": "a", "digits": )" + nested(200000) + "}";
    auto fault = check_text(deep, TABLE);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->path, "");
    EXPECT_EQ(fault->reason, "must not have nesting deeper than 32 levels at byte 55");
    EXPECT_EQ(fault->value, quorcomp::params::cut_for_status(deep));

    try {
        quorcomp::parse_json(deep);
        ADD_FAILURE() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(e.id, 101);
        // The place counted from 0, as the check's refusal and the reference give it.
        EXPECT_STREQ(e.what(), "[json.exception.parse_error.101] parse error: nesting deeper than 32 levels at byte 55");
    }
    EXPECT_TRUE(quorcomp::parse_json_or_discarded(deep).is_discarded());

    const std::string within = R"({"name": "a", "extra": )" + nested(31) + "}";
    EXPECT_FALSE(check_text(within, TABLE).has_value());
    EXPECT_EQ(quorcomp::parse_json(within)["name"], "a");
    EXPECT_FALSE(quorcomp::parse_json_or_discarded(within).is_discarded());
}

// A text bounded in bytes passes at its bound and is refused one byte past it, naming the key
// and the bound, with the value cut for the status; each text of an array of texts alike.
TEST(ParameterCheck, RefusesATextPastItsBoundOfBytes) {
    const Key bounded[] = {
        {"host", Type::Text, false, "`\"\"`", 0, 8},
        {"names", Type::TextArray, false, "`[]`", 0, 4},
    };
    const struct {
        nlohmann::json parameter;
        const char* path;  // "" when it passes
        const char* reason;
    } cases[] = {
        {{{"host", std::string(8, 'h')}}, "", ""},
        {{{"host", std::string(9, 'h')}}, "host", "must be a string of at most 8 bytes"},
        {{{"host", "\u00e9\u00e9\u00e9\u00e9"}}, "", ""},  // bytes, not characters: 8 of them
        {{{"host", "\u00e9\u00e9\u00e9\u00e9h"}}, "host", "must be a string of at most 8 bytes"},
        {{{"names", {"abcd", ""}}}, "", ""},
        {{{"names", {"abcd", "abcde"}}}, "names", "must be an array of strings of at most 4 bytes each"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter.dump());
        auto fault = check(c.parameter, bounded);
        if (*c.path == '\0') {
            EXPECT_FALSE(fault.has_value()) << fault->text();
            continue;
        }
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->path, c.path);
        EXPECT_EQ(fault->reason, c.reason);
    }
    // A 4 MiB host costs its refusal a short value, whatever the line around it.
    const std::string huge(4u << 20, 'h');
    auto fault = check(nlohmann::json{{"host", huge}}, bounded);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->value, quorcomp::params::cut_for_status(huge));
    EXPECT_LT(fault->text().size(), 200u);
    EXPECT_EQ(quorcomp::params::allowed_text(bounded[0]), "at most 8 bytes");
    EXPECT_EQ(quorcomp::params::allowed_text(bounded[1]), "at most 4 bytes");
}

// Every reader takes what the check takes: json-c, whose own parse stops one level short of its
// default depth, reads a text exactly 32 levels deep and refuses the 33rd as the check does.
TEST(ParameterNesting, JsonCReadsToTheSameBound) {
    const struct {
        std::size_t levels;  // the parameter object counted
        bool taken;
    } cases[] = {{31, true}, {32, true}, {33, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        const std::string text = R"({"name": "a", "extra": )" + nested(c.levels - 1, "1") + "}";
        EXPECT_EQ(!check_text(text, TABLE).has_value(), c.taken);
        json_tokener_error why = json_tokener_success;
        json_object* value = quorcomp::parse_json_c(text.c_str(), &why);
        EXPECT_EQ(value != nullptr, c.taken);
        EXPECT_EQ(why, c.taken ? json_tokener_success : json_tokener_error_depth);
        json_object_put(value);
    }
}

TEST(ParameterCheck, StatesTheAllowedValuesAsTheReferenceWritesThem) {
    EXPECT_EQ(quorcomp::params::allowed_text(TABLE[0]), "0 to 255");
    EXPECT_EQ(quorcomp::params::allowed_text(TABLE[2]), "`\"utc\"`, `\"local\"`");
    EXPECT_EQ(quorcomp::params::allowed_text(TABLE[3]), "");
    EXPECT_EQ(quorcomp::params::allowed_text(TABLE[6]), "100 and up");
}

}  // namespace
