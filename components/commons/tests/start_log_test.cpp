// What a start writes to the log, for each component type that takes an in-port, as its lists
// grow: the in-port's columns and the settings or conditions matched against them. Each type is
// started over a source of 50 columns and over one of 1,000, with 20 settings that match no
// column beside one that matches one; its log may not grow with the list (a line per column and
// setting took megabytes at a start).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "component_instance_c.h"
#include "flowlink.h"
#include "logging.h"
#include "native_fixture.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

constexpr int SETTINGS = 20;

// A list of items, item(k) for k in [0, count), as JSON.
std::string listOf(int count, const std::function<std::string(int)>& item) {
    std::string out = "[";
    for (int k = 0; k < count; ++k) out += (k ? "," : "") + item(k);
    return out + "]";
}

// Settings of the analysis components: SETTINGS that match no column, then one on column c1.
std::string analysisSettings(const std::string& body) {
    return R"({"setting_option":"regexp","pattern_settings":)" + listOf(SETTINGS + 1, [&](int k) {
               return R"({"target":[{"source_name":"s.*","data_name":")" +
                      (k < SETTINGS ? "none" + std::to_string(k) : std::string("c1")) + R"("}],)" + body + "}";
           }) +
           "}";
}

std::string conditions(const std::string& name) {
    return listOf(SETTINGS + 1, [&](int k) {
        return R"({"target":[{"source_name":"s.*","data_name":")" +
               (k < SETTINGS ? "none" + std::to_string(k) : std::string("c1")) +
               R"("}],"trigger":{"trigger_name":")" + name + std::to_string(k) +
               R"(","condition_type":"anytime","expression":""}})";
    });
}

struct TypeCase {
    const char* label;
    BaseId base;
    const char* plugin;
    std::function<std::string(const std::filesystem::path& tmp)> parameter;
    const char* started;  // a line the start writes once its lists are written
};

class StartLog : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        LogWriter::init(logs_.path(), 1, Level::INFO, 200, 5, true);
    }
    void TearDown() override {
        NativeInstance::TearDown();
        logger.reset();
    }
    uintmax_t logBytes() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(logs_.path() / LOG_FILE_NAME, error);
        return error ? 0 : size;
    }
    std::string logFrom(uintmax_t offset) const {
        std::ifstream in(logs_.path() / LOG_FILE_NAME);
        in.seekg(static_cast<std::streamoff>(offset));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A source instance named name, not started, with columns c0 ... c<count - 1> on out-port 1
    // at 100 values a second.
    std::shared_ptr<ComponentInstanceC> source(const std::string& name, int count) {
        auto s = createNative(name);
        s->setName(name);
        for (int i = 0; i < count; ++i) {
            QUOR_COLUMN_OPTIONS options{column_type_middle, 100, 0, 0, 0};
            EXPECT_NE(quor_outport_create_column(s->getHandle(), 1, ("c" + std::to_string(i)).c_str(),
                                                 QUOR_DATA_TYPE{QUOR_TYPE_DOUBLE, 0}, options),
                      nullptr);
        }
        return s;
    }
    // Bytes of log the start of one instance of the case's type over the source wrote.
    uintmax_t startBytes(const TypeCase& c, const std::shared_ptr<ComponentInstanceC>& from, const std::string& id) {
        auto instance = createNative(id, c.base);
        EXPECT_NE(instance, nullptr);
        if (instance == nullptr) return 0;
        instance->setName(id);
        instance->setParameter(c.parameter(tmp_ / id), true);
        auto link = framework_->createFlowlink();
        framework_->linkFlowlinkSource(link, from, 1);
        framework_->linkFlowlinkDestination(link, instance, 1);
        const uintmax_t before = logBytes();
        EXPECT_NO_THROW(instance->ready().go()) << id;
        EXPECT_TRUE(eventually([&] { return logFrom(before).find(c.started) != std::string::npos; }))
            << id << "\n" << logFrom(before).substr(0, 4000);
        const uintmax_t written = logBytes() - before;
        instance->stop(true, 20);
        return written;
    }

    quor::core::testing::TempDir logs_;
};

TEST_F(StartLog, AStartsLogStaysBoundedAsItsListsGrow) {
    describe(BaseId(std::string("dbb76b38-7d59-4c16-ab43-4e63185673c6")), MOVING_AVERAGE_PLUGIN);
    describe(BaseId(std::string("31c0734d-57e3-47c6-852a-0dda0fbb3847")), BASIC_STATISTICS_PLUGIN);
    describe(BaseId(std::string("9b38ac82-0dc6-4070-87aa-a1694785707f")), FFT_PLUGIN);
    describe(BaseId(std::string("187de11d-7716-ff2c-f403-a2f68c3f273a")), EVENT_TRIGGER_PLUGIN);
    describe(BaseId(std::string("0d4918a2-e115-1c20-d3f3-7bf98f4a0fde")), EVENT_DATA_PLUGIN);
    describe(BaseId(std::string("60d9439a-0762-43c9-81f6-c896e59a176f")), CSV_SERIALIZER_PLUGIN);
    describe(BaseId(std::string("dd551254-a467-4009-bbb9-476bbb4a1f0b")), JSON_SERIALIZER_PLUGIN);
    describe(BaseId(std::string("487ed08d-a1d3-40b7-8640-4c5a9fcae19f")), FILE_EMITTER_PLUGIN);
    describe(BaseId(std::string("3f9d2a61-7c4e-4b58-a0d2-6e1b8c5f4a93")), PLC_WRITER_PLUGIN);
    const std::vector<TypeCase> cases = {
        {"moving average", BaseId(std::string("dbb76b38-7d59-4c16-ab43-4e63185673c6")), MOVING_AVERAGE_PLUGIN,
         [](const auto&) {
             return analysisSettings(
                 R"("moving_average":{"period_1":3,"analysis":{"sma":true,"wma":false,"ema":false,"teq":false}})");
         },
         "mainloop begin."},
        {"basic statistics", BaseId(std::string("31c0734d-57e3-47c6-852a-0dda0fbb3847")), BASIC_STATISTICS_PLUGIN,
         [](const auto&) {
             return analysisSettings(
                 R"("basic_stats":{"window_width":5,"analysis_unit":"count","statistics":{"mean":true}})");
         },
         "mainloop begin."},
        {"fft", BaseId(std::string("9b38ac82-0dc6-4070-87aa-a1694785707f")), FFT_PLUGIN,
         [](const auto&) { return analysisSettings(R"("fft":{"count":256,"window_function":"rectangle"})"); },
         "mainloop begin."},
        {"event trigger", BaseId(std::string("187de11d-7716-ff2c-f403-a2f68c3f273a")), EVENT_TRIGGER_PLUGIN,
         [](const auto&) {
             return R"({"event_ignore_time":0,"basic_record_time":1,"start_event":{"setting_option":"regexp",)"
                    R"("pattern_settings":)" +
                    conditions("t") + R"(},"end_event":{"setting_option":"regexp","pattern_settings":)" +
                    conditions("e") + "}}";
         },
         "mainloop begin."},
        {"event data", BaseId(std::string("0d4918a2-e115-1c20-d3f3-7bf98f4a0fde")), EVENT_DATA_PLUGIN,
         [](const auto&) {
             return R"({"event_ignore_time":0,"event_data":{"setting_option":"regexp","pattern_settings":)" +
                    conditions("d") + "}}";
         },
         "mainloop begin."},
        {"csv serializer", BaseId(std::string("60d9439a-0762-43c9-81f6-c896e59a176f")), CSV_SERIALIZER_PLUGIN,
         [](const auto&) {
             return std::string(R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",)"
                                R"("file_change":"count","change_count":10,"max_size":0})");
         },
         "search_begin"},
        {"json serializer", BaseId(std::string("dd551254-a467-4009-bbb9-476bbb4a1f0b")), JSON_SERIALIZER_PLUGIN,
         [](const auto&) {
             return std::string(R"({"timezone":"utc","file_change":"count","change_count":10,"max_size":0})");
         },
         "search_begin"},
        {"file emitter", BaseId(std::string("487ed08d-a1d3-40b7-8640-4c5a9fcae19f")), FILE_EMITTER_PLUGIN,
         [](const std::filesystem::path& tmp) {
             std::filesystem::create_directories(tmp);
             return R"({"section":"S1","output_dir":")" + tmp.string() + R"(","timezone":"utc"})";
         },
         "search_begin"},
        {"plc writer", BaseId(std::string("3f9d2a61-7c4e-4b58-a0d2-6e1b8c5f4a93")), PLC_WRITER_PLUGIN,
         [](const auto&) {
             return std::string(R"({"machine_id":13,"host":"127.0.0.1","slave_id":1,"port":1,"setting_option":)"
                                R"("REGEXP","registers":[{"address":"10","enable":true,"data_type":"uint16",)"
                                R"("write_type":"fix","fix_value":"1","trigger_component":"s.*",)"
                                R"("trigger_data":"c1"}]})");
         },
         "search_begin"},
    };
    // Columns are made one by one, some milliseconds each: 20 times the columns stays within
    // seconds at 50 and 1,000.
    auto small = source("s50", 50);
    auto large = source("s1000", 1000);
    int n = 0;
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const uintmax_t few = startBytes(c, small, "few" + std::to_string(n));
        const uintmax_t many = startBytes(c, large, "many" + std::to_string(n));
        ++n;
        // 20 times the columns: some lines are longer (wider numbers), none more.
        EXPECT_LT(many, few + 2048) << few << " bytes over 50 columns, " << many << " over 1,000";
        EXPECT_LT(many, 64u * 1024) << many << " bytes over 1,000 columns";
    }
}

}  // namespace
}  // namespace quor::core::fw
