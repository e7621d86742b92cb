// The event state (limits, state changes, time-out and ignore tests) and the parameter reader,
// whose failures premain reports under the attribute the reader names.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "et_context.h"
#include "event_trigger.h"

namespace corvantaquor::component::standard::event {
namespace {

// Checks the event state and the parameter reader without the framework around them. The state
// tests pass explicit nanosecond times to one EventTrigger, so each boundary is hit to the
// nanosecond and no real clock is involved. The reader tests build JSON texts from small string
// helpers, hand them to read_parameter and look at two outputs: the EventTrigger it fills and the
// attribute string it leaves behind. On a failure that string, or the path carried by the
// exception, must name the refused key.
constexpr uint64_t S = NANOSECONDS_PER_SECOND;

TEST(EventTrigger, LimitsAreCheckedWithTheirTexts) {
    EventTrigger e;
    // The limit itself is still accepted: 86400 passes here, and 86401 below is the first refused
    // value.
    e.set_ignore_event_sec(86400);
    e.set_basic_recording_sec(86400);
    EXPECT_EQ(e.ignore_event_sec(), 86400u);
    EXPECT_EQ(e.basic_recording_sec(), 86400u);
    try {
        // If the setter returns, ADD_FAILURE marks the test as failed. An exception of another
        // type is not caught here and fails the test as well, so both the type and the exact text
        // are fixed.
        e.set_ignore_event_sec(86401);
        ADD_FAILURE();
    } catch (const std::range_error& x) {
        EXPECT_STREQ(x.what(), "event_ignore_time is out of range.(max:86400)");
    }
    try {
        e.set_basic_recording_sec(std::numeric_limits<unsigned int>::max());
        ADD_FAILURE();
    } catch (const std::range_error& x) {
        EXPECT_STREQ(x.what(), "basic_record_time is out of range.(max:86400)");
    }
    // A refused value must not be stored: the earlier 86400 is still there after the attempt with
    // 86401.
    EXPECT_EQ(e.ignore_event_sec(), 86400u);
}

// Two start detections at 0 s and 50 s, then an end: the start time stays at the first, the
// time-out counts from the newest start detection.
TEST(EventTrigger, StateFollowsDetections) {
    // S is a 64-bit value, so the product is formed in 64 bits; 1700000000 s is about 1.7e18 ns,
    // far beyond 32 bits.
    const quor_time_t t0 = 1700000000 * S;
    EventTrigger e;
    e.set_basic_recording_sec(60);
    EXPECT_FALSE(e.is_timeout(t0 + 1000 * S));  // nothing active
    e.update_state(true, t0);
    e.update_state(true, t0 + 50 * S);
    EXPECT_TRUE(e.active());
    EXPECT_EQ(e.event_start_time(), t0);
    EXPECT_EQ(e.last_detection_time(), t0 + 50 * S);
    // The newest start detection is at 50 s and the recording time is 60 s, so the limit lies at
    // 110 s. The limit itself still belongs to the event; one nanosecond later it has timed out.
    // Counted from the first detection, it would have ended at 60 s.
    EXPECT_FALSE(e.is_timeout(t0 + 110 * S));
    EXPECT_TRUE(e.is_timeout(t0 + 110 * S + 1));
    // Values stamped ahead of the clock: no wrap-around into an immediate time-out.
    EXPECT_FALSE(e.is_timeout(t0 + 49 * S));
    EXPECT_FALSE(e.is_timeout(0));
    e.update_state(false, t0 + 70 * S);
    EXPECT_FALSE(e.active());
    EXPECT_EQ(e.event_start_time(), 0u);
    // Ending the event clears the start time but keeps the last start detection, because the
    // ignore time is measured from it afterwards. The end at 70 s does not move it.
    EXPECT_EQ(e.last_detection_time(), t0 + 50 * S);
    EXPECT_FALSE(e.is_timeout(t0 + 1000 * S));

    EventTrigger zero;  // basic recording time 0: any later tick ends the event
    zero.update_state(true, t0);
    EXPECT_FALSE(zero.is_timeout(t0));
    EXPECT_TRUE(zero.is_timeout(t0 + 1));
}

TEST(EventTrigger, IgnoreTimeCountsFromTheLastStartDetection) {
    const quor_time_t t0 = 1700000000 * S;
    EventTrigger e;
    e.set_ignore_event_sec(120);
    EXPECT_FALSE(e.is_ignored(t0));  // no detection yet: last detection time 0
    e.update_state(true, t0);
    // The end at 60 s must not restart the ignore time. Counted from the start detection, 120 s
    // run out at t0 + 120 s, and that instant is no longer ignored; counted from the end they
    // would last until 180 s, and the case at 130 s would fail.
    e.update_state(false, t0 + 60 * S);
    struct Case {
        quor_time_t t;
        bool ignored;
    } cases[] = {
        {t0, true}, {t0 + 90 * S, true}, {t0 + 120 * S - 1, true}, {t0 + 120 * S, false},
        {t0 + 130 * S, false}, {t0 - 1, true},  // a late value is within the ignore time too
    };
    for (const Case& c : cases) EXPECT_EQ(e.is_ignored(c.t), c.ignored) << (c.t - t0);
    EventTrigger none;  // ignore time 0 ignores nothing, late values included
    // With an ignore time of 120 s a value before the last detection is ignored, as the last case
    // above shows. Zero has to switch the check off before that rule applies.
    none.update_state(true, t0);
    EXPECT_FALSE(none.is_ignored(t0 - S));
}

// ---- parameter reader -------------------------------------------------------------------------

std::string pattern(const std::string& type = "raise", const std::string& data = "temp") {
    // One entry of a pattern_settings list. The arguments go into the text unescaped, so they must
    // not contain quotes or backslashes.
    return R"({"target":[{"source_name":"press01","data_name":")" + data +
           R"("}],"trigger":{"trigger_name":"hot","condition_type":")" + type +
           R"(","expression":"$VALUE > 80"}})";
}

std::string parameter(const std::string& ignore, const std::string& basic, const std::string& rest) {
    return R"({"event_ignore_time":)" + ignore + R"(,"basic_record_time":)" + basic + rest + "}";
}

// A start_event with one valid condition, for cases whose subject lies elsewhere.
const std::string START = R"(,"start_event":{"setting_option":"reception","pattern_settings":[)" + pattern() + "]}";

TEST(EventTriggerParameter, ReadsLimitsAndConditions) {
    // The ignore time is read in seconds, the basic recording time in minutes: 1440 becomes 1440 x
    // 60 = 86400 s. Fractions are cut before the conversion, so 1.99 becomes 1 minute and 60 s,
    // not 119 s. Booleans count as 1 and 0.
    struct Case {
        std::string ignore, basic;
        unsigned ignoreSec, basicSec;
    } cases[] = {
        {"0", "0", 0, 0},          {"86400", "1440", 86400, 86400}, {"true", "false", 1, 0},
        {"2.9", "1.99", 2, 60},
    };
    for (const Case& c : cases) {
        EventTrigger e;
        std::string attribute;
        read_parameter(parameter(c.ignore, c.basic, START).c_str(), e, attribute);
        EXPECT_EQ(e.ignore_event_sec(), c.ignoreSec) << c.ignore;
        EXPECT_EQ(e.basic_recording_sec(), c.basicSec) << c.basic;
        EXPECT_EQ(e.start_condition_count(), 1u);
        EXPECT_FALSE(e.has_stop_trigger_condition());
        // The reader moves the attribute along as it works, so after a success it holds the last
        // key looked at, even though this parameter has no end_event.
        EXPECT_EQ(attribute, "end_event.pattern_settings");
    }
    EventTrigger e;
    std::string attribute;
    // The setting options are written in mixed and upper case on purpose: both must be recognised.
    // Two start conditions with different data names show that the list order is kept.
    const std::string both = parameter("1", "1", R"(,"start_event":{"setting_option":"Regexp","pattern_settings":[)" +
                                                     pattern() + "," + pattern("true", "t2") +
                                                     R"(]},"end_event":{"setting_option":"RECEPTION","pattern_settings":[)" +
                                                     pattern("fall") + "]}");
    read_parameter(both.c_str(), e, attribute);
    ASSERT_EQ(e.start_condition_count(), 2u);
    ASSERT_EQ(e.stop_condition_count(), 1u);
    EXPECT_EQ(e.begin_start_condition()->setting_option, SettingOption::regexp);
    EXPECT_EQ(std::next(e.begin_start_condition())->data_name, "t2");
    EXPECT_EQ(e.begin_stop_condition()->type, TriggerType::fall);
    EXPECT_EQ(e.begin_stop_condition()->setting_option, SettingOption::reception);
}

// What premain reports: the exception's family and the attribute path (for a refused value, the
// one the exception names: a key of the type's table by its place).
TEST(EventTriggerParameter, FailuresNameTheirAttribute) {
    enum Kind { Parse, Type, Other, Refused, Range, Array, Quote };
    // The text stops right after the expression key. Each case appends the expression as a JSON
    // string and then closes the trigger, the entry, the list and start_event; parameter() adds
    // the last brace.
    const std::string condition = R"(,"start_event":{"setting_option":"regexp","pattern_settings":[{"target":[{"source_name":"a","data_name":"b"}],"trigger":{"trigger_name":"t","condition_type":"true","expression":)";
    // The wrap-around case in numbers: 71582789 x 60 = 4294967340, which is 44 modulo 2^32, so a
    // 32-bit product would pass the limit as 44 s. The two events also differ: a missing
    // setting_option is a refused value in start_event, but a JSON type error in end_event.
    struct Case {
        std::string text;
        Kind kind;
        const char* attribute;
    } cases[] = {
        {"{", Parse, ""},
        {"[1]", Type, "event_ignore_time"},
        {parameter("86401", "1", START), Refused, "event_ignore_time"},
        {parameter("-1", "1", START), Refused, "event_ignore_time"},
        {parameter("-0.5", "1", START), Refused, "event_ignore_time"},
        {parameter("\"10\"", "1", START), Refused, "event_ignore_time"},
        {R"({"basic_record_time":1})", Refused, "event_ignore_time"},
        {parameter("0", "1441", START), Refused, "basic_record_time"},
        {parameter("0", "4294967295", START), Refused, "basic_record_time"},
        {parameter("0", "71582789", START), Refused, "basic_record_time"},  // x 60 wraps in 32 bits
        {parameter("0", "1", ""), Array, "start_event.pattern_settings"},
        {parameter("0", "1", R"(,"start_event":{"pattern_settings":{}})"), Refused, "start_event.pattern_settings"},
        {parameter("0", "1", R"(,"start_event":7)"), Type, "start_event.pattern_settings"},
        {parameter("0", "1", R"(,"start_event":{"pattern_settings":[]})"), Refused, "start_event.setting_option"},
        {parameter("0", "1", R"(,"start_event":{"setting_option":"regex","pattern_settings":[]})"), Refused,
         "start_event.setting_option"},
        {parameter("0", "1", R"(,"start_event":{"setting_option":"regexp","pattern_settings":[{"target":[]}]})"),
         Refused, "start_event.pattern_settings[0].trigger"},
        {parameter("0", "1",
                   R"(,"start_event":{"setting_option":"regexp","pattern_settings":[{"target":[],"trigger":{"trigger_name":"t","condition_type":"true","expression":"$VALUE > 1"}}]})"),
         Other, "target[0].source_name"},
        {parameter("0", "1", R"(,"start_event":{"setting_option":"regexp","pattern_settings":[)" + pattern("up") + "]}"),
         Refused, "trigger.condition_type"},
        {parameter("0", "1", START + R"(,"end_event":{"pattern_settings":[]})"), Type, "end_event.setting_option"},
        {parameter("0", "1", START + R"(,"end_event":{"pattern_settings":5})"), Refused, "end_event.pattern_settings"},
        {parameter("0", "1", condition + R"("a'\"};"}}]})"), Quote, "trigger.expression"},
        // A NUL is refused with every text of the parameter, before the expression is read.
        {parameter("0", "1", condition + R"("1\u0000';UDF_LIB=x"}}]})"), Refused,
         "start_event.pattern_settings[0].trigger.expression"},
        {parameter("0", "1", condition + R"("$VALUE >"}}]})"), Refused, "trigger.expression"},
        {parameter("0", "1", condition + R"("$VALUE * 2"}}]})"), Refused, "trigger.expression"},
        {parameter("0", "1", condition + R"("$MEAN > 2"}}]})"), Refused, "trigger.expression"},
    };
    for (const Case& c : cases) {
        EventTrigger e;
        std::string attribute;
        Kind got;
        // The order of the handlers matters: parse_error and type_error derive from
        // nlohmann::json::exception, so the general handler has to follow them or they would be
        // counted as Other.
        try {
            read_parameter(c.text.c_str(), e, attribute);
            ADD_FAILURE() << c.text;
            // ADD_FAILURE does not leave the loop, and got has no value when nothing was thrown,
            // so the comparison must be skipped.
            continue;
        } catch (const nlohmann::json::parse_error&) {
            got = Parse;
        } catch (const nlohmann::json::type_error&) {
            got = Type;
        } catch (const nlohmann::json::exception&) {
            got = Other;
        } catch (const ParameterValueError& x) {
            got = Refused;
            // This exception carries its own path, which replaces whatever the reader had noted so
            // far.
            attribute = x.attribute;
        } catch (const std::range_error&) {
            // No case expects this kind. A plain range_error arriving here therefore shows up as a
            // mismatch, for example if 86401 were refused without its attribute.
            got = Range;
        } catch (const ParameterArrayError&) {
            got = Array;
        } catch (const ExpressionQuoteError&) {
            got = Quote;
        }
        EXPECT_EQ(got, c.kind) << c.text;
        EXPECT_EQ(attribute, c.attribute) << c.text;
    }
}

// An empty start list is a valid parameter; a missing end_event means no end conditions.
TEST(EventTriggerParameter, EmptyStartListAndNoEnd) {
    EventTrigger e;
    std::string attribute;
    // The list has to be present to count as empty; without start_event the reader throws
    // ParameterArrayError, as in the table above.
    read_parameter(parameter("0", "1", R"(,"start_event":{"setting_option":"regexp","pattern_settings":[]})").c_str(), e,
                   attribute);
    EXPECT_EQ(e.start_condition_count(), 0u);
    EXPECT_FALSE(e.has_stop_trigger_condition());
}

}  // namespace
}  // namespace corvantaquor::component::standard::event
