// The in-port setting records: what each member reads to (absent, null, wrong type, negative,
// fraction, out of range), and the normalised form a setting comes back in once it has been
// through the framework's types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_fixture.h"
#include "inport_setting_records.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::Refusal;
using testing::refusalOf;

// Checks the in-port setting record in two stages: reading it from JSON, and passing it through
// the framework's type with convert() and back into a record. Reading judges member types and
// number ranges, and its table gives each body one of three outcomes: a written value, an
// exception of the JSON library or a refusal. Regular expressions are judged later, so a record
// with a bad pattern can be read but not converted. Defaults and names are normalised on the way
// through the framework, which is why the same member can look different in the two stages.
enum class Outcome { Value, JsonError, Refused };

// One body and what reading it must lead to. The pointer is used for Value alone, and a JsonError
// row leaves both the pointer and the value empty.
struct ReadCase {
    const char* name;
    std::string body;
    Outcome outcome;
    // Written as a JSON pointer; an empty one stands for the whole record.
    std::string pointer;  // Value: the member of the written record to look at
    json value;           // Value: what it holds; Refused: the arguments as a list
};

// An event left open after its two names. A case adds one time member and closes both the event
// and the body with two braces.
const std::string EVENT = R"({"column_data": [], "event": {"source_name": "s", "data_name": "d", )";

// Fractions are cut before the range is checked. A time_span of 1.5 reads as 1, but 0.5 becomes 0
// and is refused, because a span must be above zero. A delaytime of 0.25 also becomes 0, which is
// allowed there. Event times may go up to 120000000000, so 120000000000.9 is cut to the limit and
// accepted, while 120000000001 is refused. 9223372036854775808 is one more than a signed 64-bit
// number can hold. The "bare" case shows the defaults: a tumbling window of 1000000000 and a delay
// of 3000000000.
std::vector<ReadCase> readCases() {
    return {
        {"bare", R"({"column_data": []})", Outcome::Value, "",
         json::parse(R"({"column_data": [], "window": {"time_span": 1000000000, "window_type": "tumbling"},
                        "delaytime": 3000000000, "column_order_output": {"order_type": ""}})")},
        {"no column data", R"({})", Outcome::JsonError, "", {}},
        {"column data not an array", R"({"column_data": {}})", Outcome::JsonError, "", {}},
        {"target absent", R"({"column_data": [{}]})", Outcome::JsonError, "", {}},
        {"raw data absent", R"({"column_data": [{"target": []}]})", Outcome::Value, "/column_data/0/raw_data", true},
        {"raw data null", R"({"column_data": [{"target": [], "raw_data": null}]})", Outcome::JsonError, "", {}},
        {"typical value null", R"({"column_data": [{"target": [], "typical_value": null}]})", Outcome::Value,
         "/column_data/0", json::parse(R"({"target": [], "raw_data": true, "basic_statistics": [],
                                           "ex1_statistics": [], "ex2_statistics": []})")},
        {"statistics null", R"({"column_data": [{"target": [], "basic_statistics": null}]})", Outcome::JsonError, "",
         {}},
        {"target not an object", R"({"column_data": [{"target": [5]}]})", Outcome::Value, "/column_data/0/target/0",
         json::parse(R"({"source_name": ".*", "data_name": ".*", "data_types": null})")},
        {"source name null", R"({"column_data": [{"target": [{"source_name": null}]}]})", Outcome::JsonError, "", {}},
        {"window null", R"({"column_data": [], "window": null})", Outcome::JsonError, "", {}},
        {"window type absent", R"({"column_data": [], "window": {"time_span": 5}})", Outcome::JsonError, "", {}},
        {"window type in capitals", R"({"column_data": [], "window": {"window_type": "Tumbling", "time_span": 5}})",
         Outcome::Refused, "", json{"window_type", "Tumbling"}},
        {"time span absent", R"({"column_data": [], "window": {"window_type": "tumbling"}})", Outcome::JsonError, "",
         {}},
        {"time span text", R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": "5"}})",
         Outcome::JsonError, "", {}},
        {"time span zero", R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": 0}})",
         Outcome::Refused, "", json{"time_span", "0"}},
        {"time span negative", R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": -1}})",
         Outcome::Refused, "", json{"time_span", "-1"}},
        {"time span fraction", R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": 1.5}})",
         Outcome::Value, "/window/time_span", 1},
        {"time span fraction cut to zero",
         R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": 0.5}})", Outcome::Refused, "",
         json{"time_span", "0.5"}},
        {"time span negative fraction",
         R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": -0.5}})", Outcome::Refused, "",
         json{"time_span", "-0.5"}},
        {"time span beyond durations",
         R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": 9223372036854775808}})",
         Outcome::Refused, "", json{"time_span", "9223372036854775808"}},
        {"time span whole float", R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": 2.0}})",
         Outcome::Value, "/window/time_span", 2},
        {"value change", R"({"column_data": [], "window": {"window_type": "value_change", "columns": {},
                             "max_duration": 7}})",
         Outcome::Value, "/window",
         json::parse(R"({"window_type": "value_change", "max_duration": 7,
                        "columns": {"source_name": ".*", "data_name": ".*", "data_types": null}})")},
        {"max duration absent", R"({"column_data": [], "window": {"window_type": "value_change", "columns": {}}})",
         Outcome::JsonError, "", {}},
        {"max duration negative",
         R"({"column_data": [], "window": {"window_type": "value_change", "columns": {}, "max_duration": -2}})",
         Outcome::Refused, "", json{"max_duration", "-2"}},
        {"delay absent", R"({"column_data": []})", Outcome::Value, "/delaytime", 3000000000u},
        {"delay null", R"({"column_data": [], "delaytime": null})", Outcome::JsonError, "", {}},
        {"delay negative", R"({"column_data": [], "delaytime": -5})", Outcome::Refused, "", json{"delaytime", "-5"}},
        {"delay fraction", R"({"column_data": [], "delaytime": 2500000000.75})", Outcome::Value, "/delaytime",
         2500000000u},
        {"delay below one", R"({"column_data": [], "delaytime": 0.25})", Outcome::Value, "/delaytime", 0u},
        {"event null", R"({"column_data": [], "event": null})", Outcome::Value, "/event", nullptr},
        {"event names only", R"({"column_data": [], "event": {"source_name": "s", "data_name": "d"}})", Outcome::Value, "/event",
         json::parse(R"({"source_name": "s", "data_name": "d", "pre_event_time": 0, "post_event_time": 0})")},
        {"event without data name", R"({"column_data": [], "event": {"source_name": "s"}})", Outcome::JsonError, "",
         {}},
        {"pre event at the limit", EVENT + R"("pre_event_time": 120000000000}})", Outcome::Value,
         "/event/pre_event_time", 120000000000u},
        {"pre event beyond", EVENT + R"("pre_event_time": 120000000001}})", Outcome::Refused, "",
         json{"pre_event_time", "120000000001"}},
        {"post event beyond", EVENT + R"("post_event_time": 120000000001}})", Outcome::Refused, "",
         json{"post_event_time", "120000000001"}},
        {"pre event negative", EVENT + R"("pre_event_time": -1}})", Outcome::Refused, "",
         json{"pre_event_time", "-1"}},
        {"post event fraction", EVENT + R"("post_event_time": 120000000000.9}})", Outcome::Value,
         "/event/post_event_time", 120000000000u},
        {"max duration fraction",
         R"({"column_data": [], "window": {"window_type": "value_change", "columns": {}, "max_duration": 7.9}})",
         Outcome::Value, "/window/max_duration", 7},
        {"pre event null", EVENT + R"("pre_event_time": null}})", Outcome::JsonError, "", {}},
        {"order output not an object", R"({"column_data": [], "column_order_output": 3})", Outcome::Value,
         "/column_order_output", json::parse(R"({"order_type": ""})")},
        {"order type null", R"({"column_data": [], "column_order_output": {"order_type": null}})", Outcome::JsonError,
         "", {}},
        {"specify columns null", R"({"column_data": [], "column_order_output": {"specify_columns": null}})",
         Outcome::JsonError, "", {}},
        {"output name absent",
         R"({"column_data": [], "column_order_output": {"specify_columns": [{"source_name": "s", "data_name": "d"}]}})",
         Outcome::Value, "/column_order_output/specify_columns/0",
         json::parse(R"({"source_name": "s", "data_name": "d", "outputname": ""})")},
        {"specified data name absent",
         R"({"column_data": [], "column_order_output": {"specify_columns": [{"source_name": "s"}]}})",
         Outcome::JsonError, "", {}},
    };
}

TEST(InPortSettingRecords, ReadingCases) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        // Parsed outside the expectations below, so a slip in a case's own text fails the test and
        // is not mistaken for an expected JsonError.
        json body = json::parse(c.body);
        switch (c.outcome) {
        case Outcome::Value: {
            // Written straight from the record, without convert(), so an order type that was not
            // given is still "" here. A target or a column_order_output that is not an object
            // reads as if it were an empty one: the target 5 gives ".*" for both names.
            json written = body.get<InPortSetting>();
            json::json_pointer at(c.pointer);
            // A null value together with a pointer means that the member must be missing: "event":
            // null leaves no event in the written record. The whole record cannot be missing,
            // hence the check for an empty pointer.
            if (c.value.is_null() && !c.pointer.empty()) EXPECT_FALSE(written.contains(at)) << written.dump();
            else EXPECT_EQ(written.at(at), c.value) << written.dump();
            break;
        }
        // Null is not the same as absent. An absent delaytime, window or raw_data falls back to
        // its default, but null in its place throws. For typical_value and event, null does count
        // as absent. The library also throws for a required member that is not there, such as
        // column_data, or max_duration in a value_change window.
        case Outcome::JsonError:
            EXPECT_THROW(body.get<InPortSetting>(), json::exception);
            break;
        case Outcome::Refused: {
            Refusal r = refusalOf([&] { body.get<InPortSetting>(); });
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.error, ErrorId::API_JSON_VALUE_ERROR);
            // The arguments are the member's name and the value as the client wrote it: a time
            // span of 0.5 is reported as "0.5" and not as the 0 it is cut to.
            EXPECT_EQ(json(r.args), c.value);
            break;
        }
        }
    }
}

// What a client wrote, and what it reads back once the framework holds it.
struct RoundTrip {
    const char* name;
    // One entry of column_data, not a whole body; the test wraps it.
    const char* sent;
    // Leads into the whole setting that comes back, so it begins with /column_data/0.
    const char* pointer;
    const char* back;
};

// A statistic goes to the group it belongs to, whichever list it was sent in: "MEDIAN" sent as
// basic comes back under ex1, "mean" sent as ex2 comes back under basic, and "nonsense" is
// dropped. With both "older" and "newer" among the statistics, "newer" becomes the typical value
// and neither stays in the list. The typical_value member itself is matched with its case, so
// "Older" is lost. A full list of types and an empty one stay apart: the first becomes null, the
// second remains [].
const RoundTrip ROUND_TRIPS[] = {
    {"typical value differing in case is dropped", R"({"target": [], "typical_value": "Older"})", "/column_data/0",
     R"({"target": [], "raw_data": true, "basic_statistics": [], "ex1_statistics": [], "ex2_statistics": []})"},
    {"statistic names regrouped and lower-cased",
     R"({"target": [], "basic_statistics": ["MEDIAN", "nonsense", "Count"], "ex2_statistics": ["skew", "mean"]})",
     "/column_data/0",
     R"({"target": [], "raw_data": true, "basic_statistics": ["count", "mean"], "ex1_statistics": ["median"],
         "ex2_statistics": ["skew"]})"},
    {"newer wins the typical value", R"({"target": [], "raw_data": false, "basic_statistics": ["older", "newer"]})",
     "/column_data/0",
     R"({"target": [], "raw_data": false, "typical_value": "newer", "basic_statistics": [], "ex1_statistics": [],
         "ex2_statistics": []})"},
    {"type names in any case, unknown skipped",
     R"({"target": [{"source_name": "a.*", "data_types": ["INT32", "nothing"]}]})", "/column_data/0/target/0",
     R"({"source_name": "a.*", "data_name": ".*", "data_types": ["int32"]})"},
    {"all 20 types written as null",
     R"({"target": [{"data_types": ["componentstatus", "messagepack", "bson", "json", "file", "complexdouble",
         "binary", "string", "timestamp", "double", "float", "uint64", "uint32", "uint16", "uint8", "int64", "int32",
         "int16", "int8", "bool"]}]})",
     "/column_data/0/target/0/data_types", "null"},
    {"no types stays an empty list", R"({"target": [{"data_types": []}]})", "/column_data/0/target/0/data_types",
     "[]"},
};

TEST(InPortSettingRecords, ColumnDataComesBackNormalised) {
    for (const RoundTrip& c : ROUND_TRIPS) {
        SCOPED_TRACE(c.name);
        // The entry becomes the single element of column_data, the one member a body must have.
        json body = {{"column_data", json::array({json::parse(c.sent)})}};
        // Goes there and back in one line: the JSON is read into a record, convert() makes the
        // framework's type of it, a new record is built from that and then written as JSON.
        json back = InPortSetting(body.get<InPortSetting>().convert());
        EXPECT_EQ(back.at(json::json_pointer(c.pointer)), json::parse(c.back)) << back.dump();
    }
}

// Order types are matched with their case, so "dictdesc" is not taken for "DictDesc" and falls
// back to "DictAsc", as the empty text does. An empty specify_columns list is left out on the way
// back and not written as [].
TEST(InPortSettingRecords, OrderTypeAndSpecifiedColumnsComeBackNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"order_type": "dictdesc"})", R"({"order_type": "DictAsc"})"},
        {R"({"order_type": ""})", R"({"order_type": "DictAsc"})"},
        {R"({"order_type": "DictDesc", "specify_columns": []})", R"({"order_type": "DictDesc"})"},
        {R"({"order_type": "DictDesc", "specify_columns": [{"source_name": "s", "data_name": "d", "outputname": "o"}]})",
         R"({"order_type": "DictDesc", "specify_columns": [{"source_name": "s", "data_name": "d", "outputname": "o"}]})"},
    };
    for (const auto& [sent, back] : cases) {
        SCOPED_TRACE(sent);
        // column_data is given as an empty list because reading throws without it.
        json body = {{"column_data", json::array()}, {"column_order_output", json::parse(sent)}};
        json written = InPortSetting(body.get<InPortSetting>().convert());
        EXPECT_EQ(written.at("column_order_output"), json::parse(back));
    }
}

TEST(InPortSettingRecords, WindowAndEventSurviveTheFramework) {
    // The numbers 42, 9, 1 and 2 all differ, so two members swapped on the way would show up. The
    // single data type also has to come back as a list of one.
    json body = json::parse(R"({"column_data": [], "delaytime": 42,
        "window": {"window_type": "value_change", "max_duration": 9,
                   "columns": {"source_name": "src", "data_name": "flag", "data_types": ["bool"]}},
        "event": {"source_name": "s", "data_name": "d", "pre_event_time": 1, "post_event_time": 2}})");
    json back = InPortSetting(body.get<InPortSetting>().convert());
    // The body that was sent now serves as the expected answer. It gave no column order, and the
    // framework's default is added here; the rest must come back as it was sent.
    body["column_order_output"] = {{"order_type", "DictAsc"}};
    body["window"]["window_type"] = "value_change";
    EXPECT_EQ(back, body);
}

// Puts "(" in turn into the data name of a target, its source name, and the data name of the
// columns a value_change window watches, so each of these places must have its pattern checked.
TEST(InPortSettingRecords, AnInvalidPatternIsRefusedWithBothTexts) {
    const char* bodies[] = {
        R"({"column_data": [{"target": [{"source_name": "s", "data_name": "("}]}]})",
        R"({"column_data": [{"target": [{"source_name": "(", "data_name": "d"}]}]})",
        R"({"column_data": [], "window": {"window_type": "value_change", "max_duration": 1,
                                            "columns": {"source_name": "s", "data_name": "("}}})",
    };
    for (const char* text : bodies) {
        SCOPED_TRACE(text);
        // Reading has to succeed, as the patterns are still plain text in the record. It stands
        // outside refusalOf, so a refusal that came this early would fail the test.
        InPortSetting setting = json::parse(text).get<InPortSetting>();
        Refusal r = refusalOf([&] { setting.convert(); });
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.error, ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_SOURCE_PATTERN);
        // Checked before the arguments are indexed. A pattern refused in a flowlink filter carries
        // three arguments, one fewer than here, where there is a source name as well as a data
        // name.
        ASSERT_EQ(r.args.size(), 4u);
        // Either of the first two may be the bad one, since the cases place "(" in the source name
        // as well as in the data name.
        EXPECT_TRUE(r.args[0] == "(" || r.args[1] == "(");
    }
}

}  // namespace
}  // namespace quor::core::interface
