// JsonSerializer on a native instance of the framework's test plug-in: exact bytes of stored
// files for a table of column lists, records and settings (each file also read strictly by
// Python's json module), buffers grown for long texts, the size limit with the footer reserved,
// and the failures that stop the component.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "serializer_fixtures.h"
#include "serializer_json.h"
#include "serializer_records.h"
#include "writer_cases.h"

namespace quor::core::fw {
namespace {

using namespace serializer_records;
namespace commons = corvantaquor::component::standard::serializer::commons;
using corvantaquor::component::standard::serializer::json::CONFIG;
using corvantaquor::component::standard::serializer::json::JsonSerializer;

class TestJson : public JsonSerializer {
public:
    using JsonSerializer::JsonSerializer;
    using JsonSerializer::clm_file;
    using JsonSerializer::close_file;
    using JsonSerializer::file_ops;
    using JsonSerializer::held;
    using JsonSerializer::curr_event_id;
    using JsonSerializer::data_last_ts;
    using JsonSerializer::escape_buf_size;
    using JsonSerializer::hf;
    using JsonSerializer::indent2_str;
    using JsonSerializer::indent3_str;
    using JsonSerializer::indent4_str;
    using JsonSerializer::indent_str;
    using JsonSerializer::newline_str;
    using JsonSerializer::open_file;
    using JsonSerializer::save_file;
    using JsonSerializer::sep_str;
    using JsonSerializer::setup_statistics_columns;
    using JsonSerializer::total_write_cnt;
    using JsonSerializer::write_data;
};

struct Case {
    const char* label;
    std::function<void(commons::BASE_CONFIG&, CONFIG&)> setup;
    std::vector<QUOR_INCOLUMN> columns;
    std::vector<Rec> records;
    std::string expected;
};

void formatted(commons::BASE_CONFIG&, CONFIG& c) {
    c.do_format = true;
    c.indent = 2;
}

// Python's json module reads the text strictly (UTF-8, no NaN): empty when it does, else why not.
std::string strictJsonFault(const std::string& text, const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "check.json";
    std::ofstream(path, std::ios::binary) << text;
    FILE* pipe = popen(("/usr/bin/python3 " JSON_READ_BACK " '" + path.string() + "' 2>&1").c_str(), "r");
    std::string out;
    char line[512];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    const bool ok = pipe != nullptr && pclose(pipe) == 0;
    return ok ? "" : out.empty() ? "python3 failed" : out;
}

class JsonWriter : public testing::WriterFixture {
protected:
    // Writes the records into one file and returns the stored bytes.
    std::string run(const Case& c, commons::BASE_CONFIG& base, CONFIG& config) {
        base.max_size_kb = 0;
        if (c.setup) c.setup(base, config);
        TestJson w(base, comp_, status_, config);
        QUOR_INCOLUMN_LIST list{1, static_cast<int>(c.columns.size()), c.columns.data()};
        w.setup_statistics_columns(&list);
        QUOR_COLUMN_READ_RESULT rr{};
        rr.incolumn_list = &list;
        rr.window_id = 42;
        w.open_file(&list, c.records.empty() ? T0 : c.records[0].ts, &rr);
        for (const Rec& r : c.records) {
            std::string bytes = build(r);
            rr.timerange_end = r.ts;
            EXPECT_EQ(w.write_data(reinterpret_cast<const QUOR_RECORD*>(bytes.data()), &rr), 0) << c.label;
        }
        w.save_file();
        return lastFile(w.clm_file);
    }
    TestJson* make(commons::BASE_CONFIG& base, CONFIG& config) {
        writer_ = std::make_unique<TestJson>(base, comp_, status_, config);
        return writer_.get();
    }
    void TearDown() override {
        writer_.reset();
        testing::WriterFixture::TearDown();
    }
    std::unique_ptr<TestJson> writer_;
};

TEST_F(JsonWriter, ExactBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string ts0 = "2024-03-05T06:07:08.000000000Z";
    const std::string ts1 = "2024-03-05T06:07:09.000000000Z";
    const auto example = [](commons::BASE_CONFIG& b, CONFIG& c) {
        formatted(b, c);
        b.fix_columns.emplace_back("line", "A");
    };
    const std::vector<QUOR_INCOLUMN> example_columns = {col("plc1", "temp", QUOR_TYPE_INT32),
                                                        col("x", "y", QUOR_TYPE_DOUBLE, 2, 0, "press")};
    const std::vector<Rec> example_records = {{T0, {val<int32_t>({21}), val<double>({1.25, nan})}},
                                              {T0 + S, {val<int32_t>({22}), val<double>({1.3, 1.31})}}};
    const std::vector<Case> cases = {
        {"the example, formatted", example, example_columns, example_records,
         "{\n"
         "  \"line\": \"A\",\n"
         "  \"records\": [\n"
         "    {\n"
         "      \"timestamp\": \"2024-03-05T06:07:08.000000000Z\",\n"
         "      \"plc1:temp\": 21,\n"
         "      \"press\": [\n"
         "        1.250,\n"
         "        null\n"
         "      ]\n"
         "    },\n"
         "    {\n"
         "      \"timestamp\": \"2024-03-05T06:07:09.000000000Z\",\n"
         "      \"plc1:temp\": 22,\n"
         "      \"press\": [\n"
         "        1.300,\n"
         "        1.310\n"
         "      ]\n"
         "    }\n"
         "  ]\n"
         "}"},
        {"the example, one line",
         [](commons::BASE_CONFIG& b, CONFIG& c) {
             c.indent = 4;  // ignored without do_format
             b.fix_columns.emplace_back("line", "A");
         },
         example_columns, example_records,
         "{\"line\":\"A\",\"records\":[{\"timestamp\":\"" + ts0 + "\",\"plc1:temp\":21,\"press\":[1.250,null]},"
         "{\"timestamp\":\"" + ts1 + "\",\"plc1:temp\":22,\"press\":[1.300,1.310]}]}"},
        {"formatted without indentation",
         [](commons::BASE_CONFIG&, CONFIG& c) { c.do_format = true; },
         {col("s", "a", QUOR_TYPE_UINT8, 2)},
         {{T0, {val<uint8_t>({1, 2})}}},
         "{\n\"records\": [\n{\n\"timestamp\": \"" + ts0 + "\",\n\"s:a\": [\n1,\n2\n]\n}\n]\n}"},
        {"every scalar type",
         nullptr,
         {col("s", "b", QUOR_TYPE_BOOLEAN), col("s", "i8", QUOR_TYPE_INT8), col("s", "i16", QUOR_TYPE_INT16),
          col("s", "i32", QUOR_TYPE_INT32), col("s", "i64", QUOR_TYPE_INT64), col("s", "u8", QUOR_TYPE_UINT8),
          col("s", "u16", QUOR_TYPE_UINT16), col("s", "u32", QUOR_TYPE_UINT32), col("s", "u64", QUOR_TYPE_UINT64),
          col("s", "f", QUOR_TYPE_FLOAT), col("s", "d", QUOR_TYPE_DOUBLE), col("s", "str", QUOR_TYPE_STRING),
          col("s", "bin", QUOR_TYPE_BINARY), col("s", "neg", QUOR_TYPE_DOUBLE)},
         {{T0,
           {val<uint8_t>({0}), val<int8_t>({-128}), val<int16_t>({-32768}), val<int32_t>({INT32_MIN}),
            val<int64_t>({INT64_MIN}), val<uint8_t>({255}), val<uint16_t>({65535}), val<uint32_t>({UINT32_MAX}),
            val<uint64_t>({UINT64_MAX}), val<float>({-0.5f}), val<double>({inf}), text(std::string("hi\0x", 4)),
            text("abcd"), val<double>({-0.0})}}},
         "{\"records\":[{\"timestamp\":\"" + ts0 +
             "\",\"s:b\":false,\"s:i8\":-128,\"s:i16\":-32768,\"s:i32\":-2147483648,"
             "\"s:i64\":-9223372036854775808,\"s:u8\":255,\"s:u16\":65535,\"s:u32\":4294967295,"
             "\"s:u64\":18446744073709551615,\"s:f\":-0.500,\"s:d\":null,\"s:str\":\"hi\",\"s:bin\":\"YWJjZA==\","
             "\"s:neg\":-0.000}]}"},
        {"missing, empty and short items; string and binary arrays",
         nullptr,
         {col("s", "a", QUOR_TYPE_INT16, 3), col("s", "t", QUOR_TYPE_STRING, 2), col("s", "m", QUOR_TYPE_UINT8),
          col("s", "e", QUOR_TYPE_DOUBLE), col("s", "bb", QUOR_TYPE_BINARY, 2)},
         {{T0, {val<int16_t>({4}), text("v"), ABSENT, EMPTY, text("ab")}}, {T0 + S, {val<int16_t>({1, 2, 3})}}},
         "{\"records\":[{\"timestamp\":\"" + ts0 +
             "\",\"s:a\":[4,null,null],\"s:t\":[\"v\",null],\"s:m\":null,\"s:e\":null,\"s:bb\":[\"YWI=\",null]},"
             "{\"timestamp\":\"" + ts1 +
             "\",\"s:a\":[1,2,3],\"s:t\":[null,null],\"s:m\":null,\"s:e\":null,\"s:bb\":[null,null]}]}"},
        {"statistic columns: each record holds its own kind",
         nullptr,
         {col("s", "d", QUOR_TYPE_DOUBLE, 0, QUOR_AGGREGATION_STAT_TYPE_BASICMEAN),
          col("s", "o", QUOR_TYPE_INT32, 0, QUOR_AGGREGATION_STAT_TYPE_TYPICALOLDER), col("s", "r", QUOR_TYPE_INT32)},
         {{T0, {val<double>({1.5}), val<int32_t>({3}), ABSENT}, 1}, {T0 + S, {ABSENT, ABSENT, val<int32_t>({9})}}},
         "{\"records\":[{\"timestamp\":\"" + ts0 +
             "\",\"window_id\":42,\"record_type\":\"S\",\"s:d.mean\":1.500,\"s:o.older\":3},"
             "{\"timestamp\":\"" + ts1 + "\",\"window_id\":42,\"record_type\":\"D\",\"s:r\":9}]}"},
        {"a record with no member of its kind ends without a comma",
         nullptr,
         {col("s", "d", QUOR_TYPE_DOUBLE, 0, QUOR_AGGREGATION_STAT_TYPE_BASICMAX)},
         {{T0, {ABSENT}}},
         "{\"records\":[{\"timestamp\":\"" + ts0 + "\",\"window_id\":42,\"record_type\":\"D\"}]}"},
        {"escapes in names, fixed columns and values",
         [](commons::BASE_CONFIG& b, CONFIG&) { b.fix_columns.emplace_back("q\"\\", "a\tb/\x7f"); },
         {col("s", "t", QUOR_TYPE_STRING, 0, 0, "n\n1"), col("s", "u", QUOR_TYPE_STRING)},
         {{T0, {text("l1\r\nl2\"\x01\x1f\b\f"), text("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")}}},
         "{\"q\\\"\\\\\":\"a\\tb/\x7f\",\"records\":[{\"timestamp\":\"" + ts0 +
             "\",\"n\\n1\":\"l1\\r\\nl2\\\"\\u0001\\u001F\\b\\f\","
             "\"s:u\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}]}"},
        {"each byte that starts no UTF-8 character becomes U+FFFD",
         nullptr,
         {col("s", "t", QUOR_TYPE_STRING)},
         {{T0, {text("\xff\xc3(\xed\xa0\x80\xe2\x82")}}},
         "{\"records\":[{\"timestamp\":\"" + ts0 +
             "\",\"s:t\":\"\\uFFFD\\uFFFD(\\uFFFD\\uFFFD\\uFFFD\\uFFFD\\uFFFD\"}]}"},
        {"nanoseconds, no float digits, a statistic column left out of a data record",
         [](commons::BASE_CONFIG& b, CONFIG&) {
             b.output_ts_nano = true;
             b.float_digits = 0;
         },
         {col("s", "v", QUOR_TYPE_DOUBLE), col("s", "w", QUOR_TYPE_DOUBLE, 0, QUOR_AGGREGATION_STAT_TYPE_BASICMEAN)},
         {{T0 + 5, {val<double>({2.5}), ABSENT}}},
         "{\"records\":[{\"timestamp\":\"2024-03-05T06:07:08.000000005Z\",\"timestamp_nano\":" +
             std::to_string(T0 + 5) + ",\"window_id\":42,\"record_type\":\"D\",\"s:v\":2}]}"},
        {"indentation wider than 15",
         [](commons::BASE_CONFIG&, CONFIG& c) {
             c.do_format = true;
             c.indent = 20;
         },
         {col("s", "a", QUOR_TYPE_INT8, 1)},
         {{T0, {val<int8_t>({-1})}}},
         "{\n" + std::string(20, ' ') + "\"records\": [\n" + std::string(40, ' ') + "{\n" + std::string(60, ' ') +
             "\"timestamp\": \"" + ts0 + "\",\n" + std::string(60, ' ') + "\"s:a\": [\n" + std::string(80, ' ') +
             "-1\n" + std::string(60, ' ') + "]\n" + std::string(40, ' ') + "}\n" + std::string(20, ' ') + "]\n}"},
        // Out-columns made again: each name once in a record (see the CSV writer's cases).
        {"out-columns made again",
         nullptr,
         {col("et", "$event_detect", QUOR_TYPE_BOOLEAN), col("et", "$event_data_name", QUOR_TYPE_STRING),
          col("et", "$event_detect", QUOR_TYPE_BOOLEAN), col("et", "$event_data_name", QUOR_TYPE_STRING)},
         {{T0, {val<uint8_t>({1}), text("t"), ABSENT, ABSENT}}, {T0 + S, {ABSENT, ABSENT, val<uint8_t>({0}), text("u")}}},
         "{\"records\":[{\"timestamp\":\"" + ts0 + "\",\"et:$event_detect\":true,\"et:$event_data_name\":\"t\"},"
         "{\"timestamp\":\"" + ts1 + "\",\"et:$event_detect\":false,\"et:$event_data_name\":\"u\"}]}"},
        {"a column made again between others, as an array",
         nullptr,
         {col("s", "v", QUOR_TYPE_INT32), col("s", "w", QUOR_TYPE_INT32), col("s", "v", QUOR_TYPE_INT32, 2)},
         {{T0, {val<int32_t>({7}), val<int32_t>({1}), ABSENT}}, {T0 + S, {ABSENT, ABSENT, val<int32_t>({8, 9})}}},
         "{\"records\":[{\"timestamp\":\"" + ts0 + "\",\"s:v\":[7,null],\"s:w\":1},"
         "{\"timestamp\":\"" + ts1 + "\",\"s:v\":[8,9],\"s:w\":null}]}"},
        {"no records, formatted", formatted, {col("s", "v", QUOR_TYPE_INT32)}, {}, "{\n  \"records\": [\n\n  ]\n}"},
        {"no records", nullptr, {col("s", "v", QUOR_TYPE_INT32)}, {}, "{\"records\":[]}"},
    };
    for (const Case& c : cases) {
        commons::BASE_CONFIG base;
        CONFIG config;
        const std::string out = run(c, base, config);
        EXPECT_EQ(out, c.expected) << c.label;
        EXPECT_EQ(strictJsonFault(out, tmp_.path()), "") << c.label;
    }
}

// The stored value names the media type; a file of an event is named after the event, its first
// record's time and the extension.
TEST_F(JsonWriter, StoredFileIsNamedJson) {
    commons::BASE_CONFIG base;
    CONFIG config;
    TestJson* w = make(base, config);
    std::vector<QUOR_INCOLUMN> columns = {col("s", "v", QUOR_TYPE_INT32)};
    QUOR_INCOLUMN_LIST list{1, 1, columns.data()};
    QUOR_COLUMN_READ_RESULT rr{};
    rr.incolumn_list = &list;
    w->curr_event_id = 7;
    w->open_file(&list, T0, &rr);
    std::string r = build({T0, {val<int32_t>({1})}});
    ASSERT_EQ(w->write_data(reinterpret_cast<const QUOR_RECORD*>(r.data()), &rr), 0);
    w->save_file();
    QUOR_FILE_INFO info = lastFileInfo(w->clm_file);
    ASSERT_NE(info.file_path, nullptr);
    EXPECT_STREQ(info.media_type, "application/json");
    EXPECT_STREQ(info.filename, "7_20240305060708.json");
}

// The read position a save keeps: a record's own time while later records of its read are still
// to be stored, the read's range end only after the last record of a read that ends its window.
TEST_F(JsonWriter, ReadPositionNeverPassesUnstoredRecords) {
    commons::BASE_CONFIG base;
    CONFIG config;
    TestJson* w = make(base, config);
    std::vector<QUOR_INCOLUMN> columns = {col("s", "v", QUOR_TYPE_INT32)};
    QUOR_INCOLUMN_LIST list{1, 1, columns.data()};
    const std::string block = build({T0, {val<int32_t>({1})}}) + build({T0 + S, {val<int32_t>({2})}});
    const auto* first = reinterpret_cast<const QUOR_RECORD*>(block.data());
    const auto* second = reinterpret_cast<const QUOR_RECORD*>(block.data() + first->data_size);
    for (bool continued : {false, true}) {
        QUOR_COLUMN_READ_RESULT rr{};
        rr.incolumn_list = &list;
        rr.timerange_end = T0 + 10 * S;
        rr.is_continued = continued;
        rr.buffer = block.data();
        rr.buffer_size = block.size();
        w->open_file(&list, T0, &rr);
        ASSERT_EQ(w->write_data(first, &rr), 0);
        EXPECT_EQ(w->data_last_ts, T0) << continued;
        ASSERT_EQ(w->write_data(second, &rr), 0);
        EXPECT_EQ(w->data_last_ts, continued ? T0 + S : T0 + 10 * S) << continued;
        w->close_file();
    }
}

TEST_F(JsonWriter, LayoutStrings) {
    struct {
        bool do_format;
        uint8_t indent;
        const char *nl, *sep;
        size_t i1;
    } cases[] = {{false, 4, "", ":", 0},
                 {true, 0, "\n", ": ", 0},
                 {true, 15, "\n", ": ", 15},
                 {true, 200, "\n", ": ", 200},
                 {true, 255, "\n", ": ", 255}};
    for (const auto& c : cases) {
        commons::BASE_CONFIG base;
        CONFIG config;
        config.do_format = c.do_format;
        config.indent = c.indent;
        TestJson* w = make(base, config);
        EXPECT_EQ(w->newline_str, c.nl);
        EXPECT_EQ(w->sep_str, c.sep);
        EXPECT_EQ(std::string(w->indent_str), std::string(c.i1, ' ')) << int(c.indent);
        EXPECT_EQ(std::string(w->indent2_str), std::string(2 * c.i1, ' '));
        EXPECT_EQ(std::string(w->indent3_str), std::string(3 * c.i1, ' '));
        EXPECT_EQ(std::string(w->indent4_str), std::string(4 * c.i1, ' '));
    }
}

TEST_F(JsonWriter, EscapeTable) {
    commons::BASE_CONFIG base;
    CONFIG config;
    TestJson* w = make(base, config);
    const std::string R = "\\uFFFD";
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain / text", "plain / text"},
        {"\b\t\n\f\r\"\\", "\\b\\t\\n\\f\\r\\\"\\\\"},
        {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001F\x7f"},
        {"\xc3\xa9\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xc3\xa9\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // é, U+FFFF, U+10FFFF
        {"\xc0\x80\xf4\x90\x80\x80\x80", R + R + R + R + R + R + R},  // overlong, beyond U+10FFFF
        {"\xed\xa0\x80", R + R + R},                          // a surrogate
        {"a\xe2\x82", "a" + R + R},                            // cut at the end
        {"\xff\xfe", R + R},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(w->json_str_escape(c.in.data(), c.in.size()));
        EXPECT_EQ(std::string(w->escaped()), c.out) << c.in;
    }
}

// Texts whose escaped form needs many growth steps of either buffer are written whole.
TEST_F(JsonWriter, LongTextsGrowTheBuffersAndStayWhole) {
    const std::string lines(20000, '\n');  // 40000 bytes escaped
    const std::string controls(3000, '\x01');  // 18000 bytes escaped: the worst case per byte
    const std::string fixed(20000, 'f');
    Case c{"long",
           [&](commons::BASE_CONFIG& b, CONFIG&) { b.fix_columns.emplace_back("k", fixed.c_str()); },
           {col("s", "t", QUOR_TYPE_STRING), col("s", "c", QUOR_TYPE_STRING), col("s", "b", QUOR_TYPE_BINARY)},
           {{T0, {text(lines), text(controls), text(std::string(30000, '\xff'))}}},
           ""};
    commons::BASE_CONFIG base;
    CONFIG config;
    const std::string out = run(c, base, config);
    std::string escaped_lines, escaped_controls;
    for (size_t i = 0; i < lines.size(); ++i) escaped_lines += "\\n";
    for (size_t i = 0; i < controls.size(); ++i) escaped_controls += "\\u0001";
    EXPECT_EQ(out, "{\"k\":\"" + fixed + "\",\"records\":[{\"timestamp\":\"2024-03-05T06:07:08.000000000Z\"," +
                       "\"s:t\":\"" +
                       escaped_lines + "\",\"s:c\":\"" + escaped_controls + "\",\"s:b\":\"" + std::string(40000, '/') +
                       "\"}]}");
    EXPECT_EQ(strictJsonFault(out, tmp_.path()), "");
}

// The size test reserves the footer: a record that would leave no room for it goes to the next
// file, so a file closed for size is always complete and below the limit.
TEST_F(JsonWriter, SizeLimitReservesTheFooter) {
    commons::BASE_CONFIG base;
    CONFIG config;
    base.max_size_kb = 1;
    TestJson* w = make(base, config);
    serializer_writer_cases::OpenColumns open({col("s", "t", QUOR_TYPE_STRING)});
    open.open(*w);
    // {"records":[ is 12 bytes, the footer ]} 2; a record {"timestamp":"<30>","s:t":"<n>"} is
    // 55 + n bytes: 12 + 55 + n + 2 = 1024 is over, one byte less fits.
    EXPECT_EQ(open.write(*w, build({T0, {text(std::string(1024 - 12 - 55 - 2, 'a'))}})), 1);
    EXPECT_EQ(w->total_write_cnt, 0u);
    EXPECT_EQ(open.write(*w, build({T0, {text(std::string(1024 - 12 - 55 - 2 - 1, 'a'))}})), 0);
    w->save_file();
    const std::string out = lastFile(w->clm_file);
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(strictJsonFault(out, tmp_.path()), "");
}

TEST_F(JsonWriter, UnsupportedTypeStops) {
    commons::BASE_CONFIG base;
    CONFIG config;
    serializer_writer_cases::expectUnsupportedTypeStops(*make(base, config));
}

// A device that refuses a write holds the record, whose object closes it.
TEST_F(JsonWriter, ARefusedWriteHoldsTheRecord) {
    serializer_writer_cases::expectARefusedWriteHoldsTheRecord<CONFIG>(
        [&](commons::BASE_CONFIG& base, CONFIG& config) { return std::make_unique<TestJson>(base, comp_, status_, config); },
        '}');
}

TEST(JsonConfig, KeysAndTheirDefaults) {
    using corvantaquor::component::standard::serializer::json::ConfigTexts;
    using corvantaquor::component::standard::serializer::json::read_config;
    struct {
        const char* json;
        bool do_format;
        unsigned indent;
        commons::CHANGE_MODE mode;
    } cases[] = {
        {"{}", false, 0, commons::TIME},
        {R"({"do_format":true,"indent":4,"file_change":"count"})", true, 4, commons::COUNT},
        {R"({"do_format":"yes","indent":260,"file_change":"window"})", true, 4, commons::WINDOW},
        {R"({"do_format":null,"indent":null,"file_change":7})", false, 0, commons::TIME},
    };
    for (const auto& c : cases) {
        json_object* root = json_tokener_parse(c.json);
        ASSERT_NE(root, nullptr);
        commons::BASE_CONFIG base;
        CONFIG config;
        ConfigTexts texts;
        read_config(root, base, config, texts);
        json_object_put(root);
        EXPECT_EQ(config.do_format, c.do_format) << c.json;
        EXPECT_EQ(config.indent, c.indent) << c.json;
        EXPECT_EQ(base.change_mode, c.mode) << c.json;
    }
}

}  // namespace
}  // namespace quor::core::fw
