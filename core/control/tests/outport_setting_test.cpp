// Reading and replacing out-port column settings through the control service, on instances of
// the native test component.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "component_instance.h"
#include "client_regex.h"
#include "component_out_port.h"
#include "control_fixture.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// A text of the wrong shape throws here, before the service is called, so a row meant to be
// refused by the service must still be readable as records.
std::vector<OutportSetting> settingsOf(const char* text) {
    return json::parse(text).get<std::vector<OutportSetting>>();
}

std::string textOf(const std::vector<OutportSetting>& settings) { return json(settings).dump(); }

// get() and set() return the answer as text, so a test can compare the answer to a change with
// what a later read gives, or send one answer back as the next request. Port 1 is the default.
class OutportSettings : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        instance_ = create("inst");
    }
    std::string get(int64_t port = 1) {
        auto answer = control_->getOutportSetting("inst", port);
        EXPECT_EQ(answer.status, 200);
        return textOf(answer.payload);
    }
    std::string set(const char* settings, int64_t port = 1) {
        auto answer = control_->setOutportSetting("inst", port, settingsOf(settings));
        EXPECT_EQ(answer.status, 200);
        return textOf(answer.payload);
    }

    std::shared_ptr<fw::ComponentInstance> instance_;
};

// Storage types are matched by exact case, so Long becomes none, while data type names are matched
// in any case, so DOUBLE is answered as double. An unknown data type is dropped and not refused:
// the conversion keeps its expression, and a list of DOUBLE, nosuch, int8 and Double shrinks to
// int8 and double, without the repeat and in the order of the types rather than of the request.
TEST_F(OutportSettings, StoredSettingsComeBackNormalised) {
    // Twenty names, in mixed case and not in the order used for answers. Together they make the
    // full set, which is answered as null, just as if no list had been sent.
    const std::string all20 =
        R"(["COMPONENTSTATUS","messagepack","bson","json","file","complexdouble","binary","string",)"
        R"("timestamp","double","float","uint64","uint32","uint16","uint8","int64","int32","int16","int8","bool"])";
    const std::string noTargets = R"(,"target":null})";
    struct Case {
        std::string in;   // one setting
        std::string out;  // as answered, and as read again
    } cases[] = {
        {R"({"storage_type":"Long"})", R"({"file_index":false,"storage_type":"none")" + noTargets},
        {R"({})", R"({"file_index":false,"storage_type":"none")" + noTargets},
        {R"({"storage_type":"short","target":[]})", R"({"file_index":false,"storage_type":"short")" + noTargets},
        {R"({"storage_type":"middle","file_index":true})", R"({"file_index":true,"storage_type":"middle")" + noTargets},
        {R"({"conversion":{"data_type":"DOUBLE","expression":"$VALUE*2"}})",
         R"({"conversion":{"data_type":"double","expression":"$VALUE*2"},"file_index":false,"storage_type":"none")" +
             noTargets},
        {R"({"conversion":{"data_type":"float"}})",
         R"({"conversion":{"data_type":"float"},"file_index":false,"storage_type":"none")" + noTargets},
        {R"({"conversion":{"data_type":"nosuch","expression":"$VALUE"}})",
         R"({"conversion":{"expression":"$VALUE"},"file_index":false,"storage_type":"none")" + noTargets},
        {R"({"conversion":{"data_type":"","expression":""}})", R"({"file_index":false,"storage_type":"none")" + noTargets},
        {R"({"value_filter":{}})", R"({"file_index":false,"storage_type":"none")" + noTargets},
        {R"({"value_filter":{"expression":"$VALUE > 0"}})",
         R"({"file_index":false,"storage_type":"none","target":null,"value_filter":{"expression":"$VALUE > 0"}})"},
        {R"({"storage_type":"long","target":[{"data_name":"t.*","data_types":[]}]})",
         R"({"file_index":false,"storage_type":"long","target":[{"data_name":"t.*","data_types":[]}]})"},
        {R"({"target":[{"data_name":"a"},{"data_types":null}]})",
         R"({"file_index":false,"storage_type":"none","target":[{"data_name":"a","data_types":null},)"
         R"({"data_name":".*","data_types":null}]})"},
        {R"({"target":[{"data_types":)" + all20 + "}]}",
         R"({"file_index":false,"storage_type":"none","target":[{"data_name":".*","data_types":null}]})"},
        {R"({"target":[{"data_types":["DOUBLE","nosuch","int8","Double"]}]})",
         R"({"file_index":false,"storage_type":"none","target":[{"data_name":".*","data_types":["int8","double"]}]})"},
    };
    for (const Case& c : cases) {
        std::string in = "[" + c.in + "]";
        EXPECT_EQ(set(in.c_str()), "[" + c.out + "]") << c.in;
        EXPECT_EQ(get(), "[" + c.out + "]") << c.in;
    }
}

// A client may read the settings and send them back whole. That works only if reading accepts null
// wherever writing produces it, and if a form that is already normalised stays the same when it is
// stored again.
TEST_F(OutportSettings, AnAnswerSentBackChangesNothing) {
    set(R"([{"storage_type":"long"},{"conversion":{"data_type":"int8"},"target":[{"data_types":["bool"]}]}])");
    std::string answer = get();
    // The first setting has no targets and is answered with "target": null.
    EXPECT_EQ(set(answer.c_str()), answer);
}

TEST_F(OutportSettings, ListOrderKeptAndEmptyListClears) {
    std::string two = set(R"([{"storage_type":"short","target":[{"data_name":"a"}]},{"storage_type":"long"}])");
    EXPECT_EQ(json::parse(two)[0]["storage_type"], "short");
    EXPECT_EQ(json::parse(two)[1]["storage_type"], "long");
    // An empty list of settings is answered as [], unlike an empty target list inside a setting,
    // which becomes null.
    EXPECT_EQ(set("[]"), "[]");
    EXPECT_EQ(get(), "[]");
}

TEST_F(OutportSettings, RefusedSettingLeavesTheListAsItWas) {
    const char* before = R"([{"storage_type":"short","target":[{"data_name":"keep"}]}])";
    // The answered form is kept, not the text sent: it has gained file_index and data_types, so a
    // comparison with the request would fail.
    std::string kept = set(before);
    const std::string longName(utils::CLIENT_REGEX_MAX_LENGTH + 1, 'a');
    struct Case {
        std::string settings;
        ErrorId error;
        std::vector<std::string> args;  // empty: only the first is checked
    } cases[] = {
        // The second setting's second target does not compile.
        {R"([{"storage_type":"long"},{"target":[{"data_name":"ok"},{"data_name":"(unclosed"}]}])",
         ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN, {"(unclosed"}},
        // Back-references and over-long patterns are refused as too costly: code 11.
        {R"([{"target":[{"data_name":"(a)\\1"}]}])", ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN,
         {"(a)\\1", "11"}},
        {R"([{"target":[{"data_name":")" + longName + R"("}]}])", ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN,
         {longName, "11"}},
        // Expressions the engine cannot take as one value: they need quoting (a leading quote,
        // a ";") and hold all three closing quote characters.
        {R"([{"storage_type":"long"},{"conversion":{"expression":"'\"}"}}])", ErrorId::API_JSON_VALUE_ERROR,
         {"expression", "'\"}"}},
        {R"([{"value_filter":{"expression":"$VALUE != '\";}'"}}])", ErrorId::API_JSON_VALUE_ERROR,
         {"expression", "$VALUE != '\";}'"}},
    };
    // In the first and fourth rows the opening setting is valid and only the second one fails. The
    // list must still be the old one afterwards, so every setting has to be checked before any is
    // stored.
    for (const Case& c : cases) {
        Refusal refused = refusalOf([&] { control_->setOutportSetting("inst", 1, settingsOf(c.settings.c_str())); });
        EXPECT_EQ(refused.status, 400) << c.settings.substr(0, 80);
        EXPECT_EQ(refused.error, c.error) << c.settings.substr(0, 80);
        // The row for "(unclosed" gives no code, so its second argument is left unchecked, and the
        // library's text is only required not to be empty. For the other error all arguments are
        // compared exactly.
        if (c.error == ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN) {
            // The pattern, the expression library's code, its text.
            ASSERT_EQ(refused.args.size(), 3u);
            EXPECT_EQ(refused.args[0], c.args[0]);
            if (c.args.size() > 1) {
                EXPECT_EQ(refused.args[1], c.args[1]);
            }
            EXPECT_FALSE(refused.args[2].empty());
        } else {
            EXPECT_EQ(refused.args, c.args);
        }
        EXPECT_EQ(get(), kept) << c.settings.substr(0, 80);
    }
}

TEST_F(OutportSettings, PortsOutsideTheListAreNotFound) {
    // The full type has out-ports 1 and 2 behind the status port 0.
    struct Case {
        const char* id;
        // Wide enough for numbers that eight bits would wrap: 256 would become 0, 257 would become
        // 1 and -1 would become 255. The range has to be checked on the full number, before it is
        // narrowed.
        int64_t port;
        ErrorId error;
        std::vector<std::string> args;
    } cases[] = {
        {"nobody", 1, ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}},
        {"inst", 3, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "3"}},
        {"inst", 256, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "256"}},  // not the status port
        {"inst", 257, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "257"}},  // not port 1
        {"inst", -1, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "-1"}},
        {"inst", int64_t{1} << 40, ErrorId::API_INSTANCE_LACKS_PORT, {"inst", "1099511627776"}},
    };
    set(R"([{"storage_type":"long"}])", 0);
    set(R"([{"storage_type":"short"}])", 1);
    for (const Case& c : cases) {
        // Each row is tried as a read and as a write. The write sends an empty list, so had it
        // reached port 0 or 1, the long or short setting stored above would be gone afterwards.
        for (bool setting : {false, true}) {
            Refusal refused = refusalOf([&] {
                if (setting)
                    control_->setOutportSetting(c.id, c.port, settingsOf("[]"));
                else
                    control_->getOutportSetting(c.id, c.port);
            });
            EXPECT_EQ(refused.status, 404) << c.id << " " << c.port;
            EXPECT_EQ(refused.error, c.error) << c.id << " " << c.port;
            EXPECT_EQ(refused.args, c.args) << c.id << " " << c.port;
        }
    }
    // Nothing was changed on the way.
    EXPECT_EQ(json::parse(get(0))[0]["storage_type"], "long");
    EXPECT_EQ(json::parse(get(1))[0]["storage_type"], "short");
    // Port 2 exists but was given no settings: that is an empty list, not a refusal.
    EXPECT_EQ(get(2), "[]");
}

TEST_F(OutportSettings, ExistingColumnsKeepTheirOptionsNewOnesFollowTheNewList) {
    fw::ComponentOutPort& port = instance_->getOutPort(1);
    set(R"([{"storage_type":"short","value_filter":{"expression":"$VALUE > 1"},"target":[{"data_name":"a"}]}])");
    // The column takes its options from the list in force when it is created: short storage and
    // the filter.
    db::Column before = port.createColumn("a", static_cast<uint8_t>(db::DataType::Double), 0, {});

    set(R"([{"storage_type":"long","file_index":true,"conversion":{"data_type":"float","expression":"$VALUE * 2"},)"
        R"("target":[{"data_name":"[ab]","data_types":["double"]}]}])");
    // This name and type fit the new target, so the column gets the new options. Column a would
    // fit as well, which is why its old options, checked below, prove that a new list is not
    // applied to existing columns.
    db::Column after = port.createColumn("b", static_cast<uint8_t>(db::DataType::Double), 0, {});
    db::Column otherType = port.createColumn("b2", static_cast<uint8_t>(db::DataType::Int32), 0, {});

    EXPECT_EQ(before.info().options.storageGroup, db::StorageGroup::Short);
    EXPECT_EQ(before.info().options.condition, std::optional<std::string>("$VALUE > 1"));
    EXPECT_FALSE(before.info().options.conversion.has_value());
    EXPECT_FALSE(before.info().options.useIndex);

    EXPECT_EQ(after.info().options.storageGroup, db::StorageGroup::Long);
    ASSERT_TRUE(after.info().options.conversion.has_value());
    EXPECT_EQ(after.info().options.conversion->storedType, db::DataType::Float);
    EXPECT_EQ(after.info().options.conversion->expression, "$VALUE * 2");
    EXPECT_FALSE(after.info().options.condition.has_value());
    EXPECT_TRUE(after.info().options.useIndex);

    EXPECT_EQ(otherType.info().options.storageGroup, db::StorageGroup::None);  // no target matches
}

TEST_F(OutportSettings, CatastrophicPatternOnALongNameFinishes) {
    // A backtracking matcher takes exponential time here; the port's matcher is linear in the
    // name for a given pattern.
    set(R"([{"target":[{"data_name":"(a|aa)*(a*)*b"}]}])");
    std::vector<fw::TargetColumnSetting> settings = instance_->getOutPort(1).getColumnSettings();
    ASSERT_EQ(settings.size(), 1u);
    // There is no b at the end, so the match must fail, and a backtracking matcher would first try
    // every way of splitting the run.
    const std::string name(20000, 'a');
    // std::launch::async is needed: with a deferred task, wait_for would return deferred at once.
    // The task uses name and settings by reference; they outlive it because the future is declared
    // after them and its destructor waits for the task.
    auto matched = std::async(std::launch::async, [&] { return settings[0].covers(name, db::DataType::Double); });
    // A generous bound that only a runaway match reaches.
    ASSERT_EQ(matched.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(matched.get());
    // The same pattern does match once the b is there, so the false above is a real answer and not
    // a pattern that fits nothing.
    EXPECT_TRUE(settings[0].covers(name + "b", db::DataType::Double));
}

}  // namespace
}  // namespace quor::core::interface
