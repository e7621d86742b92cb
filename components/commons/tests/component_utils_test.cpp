// Setting options in both forms and the matching of (component, data) names against patterns.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "component_utils.h"

namespace corvantaquor::component::standard::commons::util {
namespace {

// Checks how ComponentUtils turns a SettingOption into text and back, and how it matches a
// component name and a data name against a pair of patterns. The tests walk tables of inputs and
// name the failing row in the message. The work string handed to the matching call is an output:
// under regexp it is left holding the pattern looked at last, so after an exception it tells which
// of the two patterns was refused. The tests share no state and can run in any order.
TEST(ComponentUtils, OptionTexts) {
    EXPECT_STREQ(ComponentUtils::option_to_string(SettingOption::reception), "reception");
    EXPECT_STREQ(ComponentUtils::option_to_string(SettingOption::regexp), "regexp");
    // Numbers that name no option still give a text, "regexp", from above and below the range
    // alike, so a caller can print the result without a null check.
    EXPECT_STREQ(ComponentUtils::option_to_string(static_cast<SettingOption>(7)), "regexp");
    EXPECT_STREQ(ComponentUtils::option_to_string(static_cast<SettingOption>(-1)), "regexp");

    struct Case {
        const char* text;
        SettingOption option;
    } accepted[] = {
        {"regexp", SettingOption::regexp},       {"RegExp", SettingOption::regexp},
        {"REGEXP", SettingOption::regexp},       {"reception", SettingOption::reception},
        {"RECEPTION", SettingOption::reception}, {"rEcEpTiOn", SettingOption::reception},
    };
    for (const Case& c : accepted) EXPECT_EQ(ComponentUtils::string_to_option(c.text), c.option) << c.text;

    // Near misses: a shortened word, a blank behind or in front, a plural, the digits of the enum
    // values. Letter case is the one difference that is forgiven.
    for (const char* text : {"", "regex", "regexp ", " reception", "receptions", "0", "1"}) {
        try {
            ComponentUtils::string_to_option(text);
            // Reached when no exception came. The try block stands in for EXPECT_THROW because the
            // message text is checked too.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid setting_option string") << text;
        }
    }
    // A text with a NUL inside is not "regexp" cut at the NUL.
    EXPECT_THROW(ComponentUtils::string_to_option(std::string("regexp\0x", 8)), std::invalid_argument);
}

// Differs from the patterns in the table, so finding it in work afterwards proves that the call
// wrote nothing there.
constexpr const char* UNTOUCHED = "untouched";

TEST(ComponentUtils, MatchTable) {
    const SettingOption R = SettingOption::regexp, E = SettingOption::reception;
    // With "(a*)*b" this text has no b to end on, and nested repeats give a backtracking matcher a
    // vast number of ways to split the letters. The row expects a plain false, not an exception or
    // an endless run.
    const std::string manyA(4000, 'a');
    struct Case {
        SettingOption option;
        const char* componentPattern;
        const char* dataPattern;
        const char* componentName;
        const char* dataName;
        bool matches;
        const char* work;  // what work holds afterwards
    } cases[] = {
        {R, "comp.*", ".*", "comp1", "temp", true, ".*"},
        {R, "comp.*", ".*", "comp1", "", true, ".*"},             // ".*" takes the empty name
        {R, "omp", ".*", "comp1", "temp", false, "omp"},          // full match, never a search
        {R, "comp1", "te", "comp1", "temp", false, "te"},
        {R, "c(o|x)mp\\d", "t[a-z]+", "comp7", "temp", true, "t[a-z]+"},
        {R, "x", "(", "comp1", "temp", false, "x"},               // data pattern never looked at
        {R, "", "", "", "", true, ""},
        {R, "(a*)*b", ".*", manyA.c_str(), "d", false, "(a*)*b"},
        {E, "comp1", "temp", "comp1", "temp", true, UNTOUCHED},
        {E, "comp1", "temp", "COMP1", "temp", false, UNTOUCHED},  // case counts
        {E, "comp1", "temp", "comp1", "Temp", false, UNTOUCHED},
        {E, "comp.*", ".*", "comp1", "temp", false, UNTOUCHED},   // patterns are plain names here
        {static_cast<SettingOption>(5), "c", "d", "c", "d", true, UNTOUCHED},
    };
    for (const Case& c : cases) {
        std::string work = UNTOUCHED;
        EXPECT_EQ(ComponentUtils::is_match_data_source(c.option, c.componentPattern, c.dataPattern,
                                                       c.componentName, c.dataName, work),
                  c.matches)
            << c.componentPattern << " / " << c.dataPattern;
        // Shows the order of the two checks: "omp" fails on the component name and stays in work,
        // while "comp.*" succeeds and is replaced by the data pattern.
        EXPECT_EQ(work, c.work) << c.componentPattern << " / " << c.dataPattern;
    }
}

// A pattern that does not compile, or that the core's rules refuse (too long, a
// back-reference), leaves the function as std::regex_error with that pattern in work; checked
// alone, it is refused the same way.
TEST(ComponentUtils, BadPatternsNamedInWork) {
    // One letter over the limit; the same pattern with 1024 letters is accepted at the end of this
    // test.
    const std::string tooLong(1025, 'a');
    struct Case {
        std::string componentPattern;
        std::string dataPattern;
        std::string work;
    } cases[] = {
        {"(", ".*", "("},
        {"comp.*", "[", "["},
        {"comp.*", "(a)\\1", "(a)\\1"},
        {tooLong, ".*", tooLong},
        {"comp.*", "a{1234567890}", "a{1234567890}"},
    };
    for (const Case& c : cases) {
        std::string work;
        EXPECT_THROW(ComponentUtils::is_match_data_source(SettingOption::regexp, c.componentPattern,
                                                          c.dataPattern, "comp1", "temp", work),
                     std::regex_error)
            << c.work.substr(0, 20);
        // work is passed by reference, so what was written before the throw is still readable
        // here.
        EXPECT_EQ(work, c.work);
        EXPECT_THROW(ComponentUtils::check_pattern(c.work), std::regex_error) << c.work.substr(0, 20);
    }
    std::string work;
    EXPECT_TRUE(ComponentUtils::is_match_data_source(SettingOption::regexp, std::string(1024, 'a'), ".*",
                                                     std::string(1024, 'a'), "x", work));
    for (const std::string& pattern : {std::string(1024, 'a'), std::string(), std::string("c(o|x)mp\\d")})
        EXPECT_NO_THROW(ComponentUtils::check_pattern(pattern)) << pattern.substr(0, 20);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::util
