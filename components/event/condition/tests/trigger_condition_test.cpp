// Trigger conditions: type texts, reading a pattern setting with the attribute it names on
// failure, the window option strings (an expression must never add keys of its own), the
// expressions a window can judge and the firing rule over sequences of engine results.
#include <gtest/gtest.h>
#include <eci_exp.h>
#include <eci_pkval.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trigger_condition.h"

namespace corvantaquor::component::standard::event {
namespace {

using nlohmann::json;

// Matching ignores case but not surrounding spaces: "fAlL" is taken while " raise" and "raise "
// are refused, as is an empty text. A refusal is a std::invalid_argument with one fixed message.
TEST(TriggerCondition, TypeTexts) {
    struct Case {
        const char* text;
        bool valid;
        TriggerType type;
    } cases[] = {
        {"true", true, TriggerType::true_},    {"FALSE", true, TriggerType::false_},
        {"RAISE", true, TriggerType::raise},   {"Raise", true, TriggerType::raise},
        {"raise", true, TriggerType::raise},   {"fAlL", true, TriggerType::fall},
        {"anytime", true, TriggerType::anytime}, {" raise", false, {}},
        {"raise ", false, {}},                 {"", false, {}},
        {"up", false, {}},
    };
    for (const Case& c : cases) {
        if (!c.valid) {
            try {
                TriggerCondition::string_to_condition_type(c.text);
                ADD_FAILURE() << c.text;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid condition_type string");
            }
            continue;
        }
        EXPECT_EQ(TriggerCondition::string_to_condition_type(c.text), c.type) << c.text;
    }
    // Indexed by the numeric value of the type. Values 4 to 7 all read "Anytime", so a number
    // outside the named types still gets a printable text.
    const char* display[] = {"True", "False", "Raise", "Fall", "Anytime", "Anytime", "Anytime", "Anytime"};
    for (int v = 0; v < 8; ++v)
        EXPECT_STREQ(TriggerCondition::type_to_string(static_cast<TriggerType>(v)), display[v]) << v;
}

// The type is spliced unescaped into JSON text, so it must hold no quote or backslash. Each call
// parses a fresh document, which lets a test edit its setting without touching another's.
json setting(const std::string& type = "raise") {
    return json::parse(R"({"target":[{"source_name":"press01","data_name":"temp.*"}],
                           "trigger":{"trigger_name":"overheat","condition_type":")" +
                       type + R"(","expression":"$VAL > 80.5"}})");
}

TEST(TriggerCondition, ReadsOneSettingAsWritten) {
    json s = setting();
    // Only the first target is read: the two added here must leave source_name and data_name at
    // the values of target[0].
    s["target"].push_back({{"source_name", "other"}, {"data_name", "x"}});
    s["target"].push_back({{"source_name", "third"}, {"data_name", "y"}});
    std::string attribute;
    TriggerCondition c = make_trigger_condition(attribute, s, SettingOption::reception);
    EXPECT_EQ(c.source_name, "press01");
    EXPECT_EQ(c.data_name, "temp.*");
    EXPECT_EQ(c.trigger_name, "overheat");
    EXPECT_EQ(c.type, TriggerType::raise);
    EXPECT_EQ(c.expression, "$VAL > 80.5");
    EXPECT_EQ(c.setting_option, SettingOption::reception);
    // The attribute is also set on success. It keeps the last one read, which shows that the
    // expression is read after everything else.
    EXPECT_EQ(attribute, "trigger.expression");
}

// Each failure names the attribute being read and leaves by the exception its kind implies.
TEST(TriggerCondition, FailuresNameTheirAttribute) {
    enum Kind { OutOfRange, Type, Invalid };
    struct Case {
        const char* label;
        std::function<void(json&)> edit;
        // The kind depends on how far the reading gets. An empty target array passes the "target"
        // step and fails as out of range at its first element, so the attribute is already
        // target[0].source_name; an object there fails as a type error, since it can't be indexed
        // by number.
        Kind kind;
        const char* attribute;
    } cases[] = {
        {"no target", [](json& s) { s.erase("target"); }, OutOfRange, "target"},
        {"setting not an object", [](json& s) { s = json::array({1}); }, Type, "target"},
        {"empty target", [](json& s) { s["target"] = json::array(); }, OutOfRange, "target[0].source_name"},
        {"target an object", [](json& s) { s["target"] = json::object(); }, Type, "target[0].source_name"},
        {"source a number", [](json& s) { s["target"][0]["source_name"] = 7; }, Type, "target[0].source_name"},
        {"no data name", [](json& s) { s["target"][0].erase("data_name"); }, OutOfRange, "target[0].data_name"},
        {"no trigger", [](json& s) { s.erase("trigger"); }, OutOfRange, "trigger.trigger_name"},
        {"trigger a text", [](json& s) { s["trigger"] = "x"; }, Type, "trigger.trigger_name"},
        {"type unknown", [](json& s) { s["trigger"]["condition_type"] = "up"; }, Invalid, "trigger.condition_type"},
        {"type a number", [](json& s) { s["trigger"]["condition_type"] = 2; }, Type, "trigger.condition_type"},
        {"anytime without expression",
         [](json& s) {
             // Anytime still needs the expression key to be present, although
             // trigger_window_options ignores its text for that type.
             s["trigger"]["condition_type"] = "anytime";
             s["trigger"].erase("expression");
         },
         OutOfRange, "trigger.expression"},
    };
    for (const Case& c : cases) {
        json s = setting();
        c.edit(s);
        std::string attribute;
        try {
            // The attribute has to be written before the read it describes, because the exception
            // leaves no later chance to do so. An exception of any other type escapes the three
            // handlers and fails the test.
            make_trigger_condition(attribute, s, SettingOption::regexp);
            ADD_FAILURE() << c.label;
        } catch (const json::out_of_range&) {
            EXPECT_EQ(c.kind, OutOfRange) << c.label;
        } catch (const json::type_error&) {
            EXPECT_EQ(c.kind, Type) << c.label;
        } catch (const std::invalid_argument&) {
            EXPECT_EQ(c.kind, Invalid) << c.label;
        }
        EXPECT_EQ(attribute, c.attribute) << c.label;
    }
}

// The option string read back by the engine's own option reader: NCF_COND holds the whole
// expression, NCF_CBFLG is "a", and there is no other key, whatever the expression holds.
TEST(TriggerCondition, OptionStringsCarryTheExpressionWhole) {
    const std::string expressions[] = {
        "$VAL > 80.5",
        "$VAL == 1",
        "a'b",
        "x';UDF_LIB=/tmp/evil.so;UDF_FUNC=f;NCF_COND='1",
        "1\";NCF_CBFLG=t;X=\"",
        "{x;}",
        " padded ",
        "",
        std::string(WINDOW_EXPRESSION_MAX, 'v'),
    };
    for (const std::string& e : expressions) {
        TriggerCondition c;
        c.type = TriggerType::true_;
        c.expression = e;
        // Quoting is chosen from the characters in the expression, so the check goes through the
        // engine's reader rather than comparing text. That way the value is judged after the
        // quotes are taken off again.
        const std::string options = trigger_window_options(c);
        ecipkval_t* list = eci_pkval_create(options.c_str());
        // Stops the whole test on a string the reader can't parse, as the loop and the destroy
        // call below need a list.
        ASSERT_NE(list, nullptr) << options;
        int items = 0;
        for (const ecipkval_t* p = list; p != nullptr; p = p->next, ++items) {
            const std::string name = p->name;
            if (name == "NCF_COND")
                EXPECT_EQ(std::string(p->value), e) << options;
            else if (name == "NCF_CBFLG")
                EXPECT_STREQ(p->value, "a") << options;
            else
                ADD_FAILURE() << "key " << name << " in " << options;
        }
        // Unknown names already fail inside the loop; the count catches a missing key, such as
        // NCF_COND dropped for the empty expression.
        EXPECT_EQ(items, 2) << options;
        eci_pkval_destroy(list);
    }
    TriggerCondition plain;
    // The type stays at its default, which the expected string shows to be one that sets a
    // condition.
    plain.expression = "$VAL > 1";
    EXPECT_EQ(trigger_window_options(plain), "NCF_COND=$VAL > 1;NCF_CBFLG=a");
    // A semicolon separates keys in the option string, so this expression gets quotes while the
    // one before it goes bare.
    plain.expression = "a;b";
    EXPECT_EQ(trigger_window_options(plain), "NCF_COND='a;b';NCF_CBFLG=a");
    // Anytime sets no condition at all: its expression is never looked at.
    TriggerCondition anytime;
    anytime.type = TriggerType::anytime;
    // All three quoting characters and a NUL: with a type that sets a condition this text would be
    // refused, so the plain result proves it was skipped.
    anytime.expression = std::string("a'\"{};") + '\0';
    EXPECT_EQ(trigger_window_options(anytime), "NCF_CBFLG=a");
}

TEST(TriggerCondition, ExpressionsThatCannotTravelWholeAreRefused) {
    // The last entry is one character over the limit; the same text at exactly
    // WINDOW_EXPRESSION_MAX is accepted in the test above. The NUL is appended as a character
    // because a literal would end there.
    const std::string refused[] = {
        "a'\"};X=1",                                   // all three quoting characters
        std::string("1") + '\0' + "';UDF_LIB=x.so;'",  // a NUL would cut the string
        std::string(WINDOW_EXPRESSION_MAX + 1, 'v'),  // the option reader would cut it
    };
    for (const std::string& e : refused) {
        TriggerCondition c;
        c.type = TriggerType::raise;
        c.expression = e;
        // Prints the size, since the texts can hold a NUL or be very long.
        EXPECT_THROW(trigger_window_options(c), ExpressionQuoteError) << e.size();
    }
}

// Deliveries run through one window: its previous result starts at 0 and is replaced each time.
TEST(TriggerCondition, FiringRuleOverSequences) {
    struct Case {
        TriggerType type;
        std::vector<int32_t> results;
        std::string fires;  // one character per delivery
    } cases[] = {
        {TriggerType::raise, {0, 1, 1, 0, 1}, "01001"},
        {TriggerType::fall, {0, 1, 1, 0, 1}, "00010"},
        {TriggerType::raise, {1, 1}, "10"},
        {TriggerType::true_, {0, 1, 1, 2, 0}, "01100"},
        {TriggerType::false_, {0, 1, 2, 0}, "1001"},
        {TriggerType::raise, {1, 2, 1}, "101"},  // not evaluated: "not 1"
        {TriggerType::fall, {1, 2, 0}, "000"},
        {TriggerType::anytime, {0, 5, -1}, "111"},
        {static_cast<TriggerType>(9), {0, 1}, "00"},
    };
    // Raise fires on a 1 whose previous result was not 1, fall on a 0 whose previous was exactly
    // 1. So with raise, 1, 2, 1 fires on the first and last deliveries, while with fall, 1, 2, 0
    // never fires because the 2 replaced the 1. A type outside the enum never fires.
    for (const Case& c : cases) {
        int32_t previous = 0;
        std::string fired;
        for (int32_t v : c.results) {
            fired += trigger_fires(c.type, previous, v) ? '1' : '0';
            // Replaced whether or not the delivery fired, and also by results other than 0 and 1.
            previous = v;
        }
        EXPECT_EQ(fired, c.fires) << TriggerCondition::type_to_string(c.type);
    }
}

// What a condition window can judge: a condition over the value, the previous value and the
// engine's global variables. Everything else is refused naming the attribute and the expression.
TEST(TriggerCondition, ExpressionsAWindowCanJudge) {
    // The engine's global variable dictionary must exist before an expression naming GVAR1 is
    // judged. It is created only when the process has none yet.
    ASSERT_TRUE(eci_exp_gvar_desc() != nullptr || eci_exp_gvar_init(nullptr) == 0);
    const std::pair<const char*, const char*> cases[] = {
        // expression, the start of the refusal ("" when taken)
        {"$VALUE > 80", ""},
        {"$value >= $PVALUE", ""},
        {"$VALUE[0] = 1", ""},
        {"$VALUE > GVAR1", ""},
        {"$VALUE >", "must be a condition of the expression language over $VALUE that compiles"},
        {"", "must be a condition of the expression language over $VALUE that compiles"},
        {"$VALUE + 1", "must be a condition (true or false) rather than a value"},
        {"80", "must be a condition (true or false) rather than a value"},
        {"$VAL > 80", "must name no variable but $VALUE, $PVALUE and global variables ($VAL)"},
        {"$MEAN > 2", "must name no variable but $VALUE, $PVALUE and global variables ($MEAN)"},
        {"$VALUE[2] > 1", "must name no variable but $VALUE, $PVALUE and global variables ($VALUE[2])"},
    };
    // Names are judged only by check_condition_expression. That is why $VAL is refused here, yet
    // is read and put into option strings by the earlier tests.
    for (const auto& [expression, refusal] : cases) {
        TriggerCondition c;
        c.type = TriggerType::raise;
        c.expression = expression;
        try {
            check_condition_expression("trigger.expression", c);
            // Reached only when nothing was thrown, so a case that expects a refusal fails here
            // with its text.
            EXPECT_STREQ(refusal, "") << expression;
        } catch (const ParameterValueError& e) {
            // The message ends with the expression as written: "80" gives "must be a condition
            // (true or false) rather than a value, not 80".
            EXPECT_EQ(std::string(e.what()), std::string(refusal) + ", not " + expression) << expression;
            EXPECT_EQ(e.attribute, "trigger.expression");
            EXPECT_EQ(e.value, expression);
        }
        // The same expression must now pass, even one that doesn't compile or is empty.
        c.type = TriggerType::anytime;  // judges nothing
        EXPECT_NO_THROW(check_condition_expression("trigger.expression", c)) << expression;
    }
}

// Codes 1 to 12 are usable when the second argument is 0 or 1, and no code is when it is 4. The
// loop runs from 0 to 20 to cross both ends of the range. The code is printed as an int because a
// uint8_t would come out as a character.
TEST(TriggerCondition, DataTypesThatCarryACondition) {
    for (uint8_t code = 0; code <= 20; ++code) {
        EXPECT_EQ(condition_data_type_usable(code, 0), code >= 1 && code <= 12) << int(code);
        EXPECT_EQ(condition_data_type_usable(code, 1), code >= 1 && code <= 12) << int(code);
        EXPECT_FALSE(condition_data_type_usable(code, 4)) << int(code);
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::event
