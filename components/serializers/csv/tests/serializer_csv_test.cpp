// CsvSerializer on a native instance of the framework's test plug-in: exact bytes of stored
// files for a table of column lists, records and settings, the write buffer grown for long
// fields, and the failures that stop the component.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "serializer_fixtures.h"
#include "serializer_csv.h"
#include "serializer_records.h"
#include "writer_cases.h"

namespace quor::core::fw {
namespace {

using namespace serializer_records;
namespace commons = corvantaquor::component::standard::serializer::commons;
using corvantaquor::component::standard::serializer::csv::CONFIG;
using corvantaquor::component::standard::serializer::csv::CsvSerializer;
using corvantaquor::component::standard::serializer::csv::LAST;

// Checks the CSV writer by the exact bytes it stores. run feeds the columns and records of a case
// to a TestCsv, which only makes inherited members public, and returns the file, so a case is
// plain data: settings, columns, records and expected text. Other tests drive the writer step by
// step where the return value or a failure matters, and two need no writer: the doubling of quotes
// and the reading of settings. The calls have a fixed order: set up the columns, open the file,
// write the records, save.
class TestCsv : public CsvSerializer {
public:
    using CsvSerializer::CsvSerializer;
    using CsvSerializer::clm_file;
    using CsvSerializer::close_file;
    using CsvSerializer::file_ops;
    using CsvSerializer::held;
    using CsvSerializer::hf;
    using CsvSerializer::open_file;
    using CsvSerializer::save_file;
    using CsvSerializer::setup_statistics_columns;
    using CsvSerializer::write_buf_size;
    using CsvSerializer::write_data;
};

// A null setup leaves the settings as run prepares them. The values of a record go with the
// columns by position, so ABSENT holds the place of a column without a value. expected is the
// whole file, with byte order mark, header and line ends.
struct Case {
    const char* label;
    std::function<void(commons::BASE_CONFIG&, CONFIG&)> setup;
    std::vector<QUOR_INCOLUMN> columns;
    std::vector<Rec> records;
    std::string expected;
};

class CsvWriter : public testing::WriterFixture {
protected:
    // Writes the records into one file and returns the stored bytes.
    std::string run(const Case& c, commons::BASE_CONFIG& base, CONFIG& config) {
        // Cleared before setup runs, so a case can still set a limit of its own. With 0 the
        // long-field test stores a line of about 100 KB in one file.
        base.max_size_kb = 0;
        if (c.setup) c.setup(base, config);
        // Made only after setup, because the constructor takes base and config and has to find the
        // case's values in them.
        TestCsv w(base, comp_, status_, config);
        // list borrows the array inside c.columns and rr borrows list, so both must stay in place
        // until the last record is written.
        QUOR_INCOLUMN_LIST list{1, static_cast<int>(c.columns.size()), c.columns.data()};
        w.setup_statistics_columns(&list);
        QUOR_COLUMN_READ_RESULT rr{};
        rr.incolumn_list = &list;
        rr.window_id = 42;
        // The file opens with the time of its first record. T0 serves a case without records,
        // where records[0] must not be read.
        w.open_file(&list, c.records.empty() ? T0 : c.records[0].ts, &rr);
        for (const Rec& r : c.records) {
            // bytes owns the record. write_data gets a pointer into it, so it has to live until
            // that call returns.
            std::string bytes = build(r);
            rr.timerange_end = r.ts;
            // 0 means the record was taken; 1 would mean it did not fit under the size limit, as
            // SizeLimitCountsTheLineEnd shows.
            EXPECT_EQ(w.write_data(reinterpret_cast<const QUOR_RECORD*>(bytes.data()), &rr), 0) << c.label;
        }
        w.save_file();
        return lastFile(w.clm_file);
    }
};

void header(commons::BASE_CONFIG&, CONFIG& c) { c.output_header = true; }

TEST_F(CsvWriter, ExactBytes) {
    // NaN and infinity have no number to print: the second record of the first case and the double
    // of the scalar case both end up as empty fields, with the delimiters around them kept.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The times T0 and T0 + S as the file shows them, 30 bytes each with nine digits of fraction.
    const std::string ts0 = "2024-03-05T06:07:08.000000000Z";
    const std::string ts1 = "2024-03-05T06:07:09.000000000Z";
    const std::vector<Case> cases = {
        {"the example",
         [](commons::BASE_CONFIG& b, CONFIG& c) {
             // The fixed column stands between the time stamp and the data columns. The second
             // data column appears as press instead of x:y because its last argument names it, and
             // 1.25 becomes 1.250 with the three digits used by default.
             c.output_header = true;
             b.fix_columns.emplace_back("line", "A");
         },
         {col("plc1", "temp", QUOR_TYPE_INT32), col("x", "y", QUOR_TYPE_DOUBLE, 0, 0, "press")},
         {{T0, {val<int32_t>({21}), val<double>({1.25})}}, {T0 + S, {val<int32_t>({22}), val<double>({nan})}}},
         "timestamp,line,plc1:temp,press\n" + ts0 + ",A,21,1.250\n" + ts1 + ",A,22,\n"},
        {"every scalar type",
         nullptr,
         {col("s", "b", QUOR_TYPE_BOOLEAN), col("s", "i8", QUOR_TYPE_INT8), col("s", "i16", QUOR_TYPE_INT16),
          col("s", "i32", QUOR_TYPE_INT32), col("s", "i64", QUOR_TYPE_INT64), col("s", "u8", QUOR_TYPE_UINT8),
          col("s", "u16", QUOR_TYPE_UINT16), col("s", "u32", QUOR_TYPE_UINT32), col("s", "u64", QUOR_TYPE_UINT64),
          col("s", "f", QUOR_TYPE_FLOAT), col("s", "d", QUOR_TYPE_DOUBLE), col("s", "str", QUOR_TYPE_STRING),
          col("s", "bin", QUOR_TYPE_BINARY)},
         {{T0,
           {val<uint8_t>({1}), val<int8_t>({-128}), val<int16_t>({-32768}), val<int32_t>({INT32_MIN}),
            val<int64_t>({INT64_MIN}), val<uint8_t>({255}), val<uint16_t>({65535}), val<uint32_t>({UINT32_MAX}),
            val<uint64_t>({UINT64_MAX}), val<float>({-0.5f}), val<double>({inf}), text(std::string("hi\0", 3)),
            text("abcd")}}},
         ts0 + ",true,-128,-32768,-2147483648,-9223372036854775808,255,65535,4294967295,18446744073709551615,"
               "-0.500,,\"hi\",\"YWJjZA==\"\n"},
        {"arrays, string arrays, missing and empty items",
         header,
         {col("s", "a", QUOR_TYPE_INT16, 3), col("s", "t", QUOR_TYPE_STRING, 2), col("s", "m", QUOR_TYPE_UINT8, 2),
          col("s", "e", QUOR_TYPE_DOUBLE, 2)},
         {{T0, {val<int16_t>({1, -2, 3}), text("v"), ABSENT, EMPTY}},
          {T0 + S, {val<int16_t>({4}), EMPTY}}},  // short array, items beyond data_count
         "timestamp,s:a[0],s:a[1],s:a[2],s:t[0],s:t[1],s:m[0],s:m[1],s:e[0],s:e[1]\n" + ts0 +
             ",1,-2,3,\"v\",,,,,\n" + ts1 + ",4,,,,,,,,\n"},
        {"statistics columns",
         header,
         {col("s", "d", QUOR_TYPE_DOUBLE, 2, QUOR_AGGREGATION_STAT_TYPE_BASICMEAN),
          col("s", "o", QUOR_TYPE_INT32, 0, QUOR_AGGREGATION_STAT_TYPE_TYPICALOLDER), col("s", "r", QUOR_TYPE_INT32)},
         {{T0, {val<double>({1, 2}), val<int32_t>({3}), ABSENT}, 1}, {T0 + S, {ABSENT, ABSENT, val<int32_t>({9})}}},
         "timestamp,window_id,record_type,s:d[0].mean,s:d[1].mean,s:o.older,s:r\n" + ts0 + ",42,S,1.000,2.000,3,\n" +
             ts1 + ",42,D,,,,9\n"},
        {"quotes, delimiters and line breaks",
         [](commons::BASE_CONFIG& b, CONFIG& c) {
             // Names and fixed values get quotes only when their text needs them: a delimiter, a
             // quote or a line break inside. So plain and s:u stay bare, while values of string
             // columns are quoted in any case and keep their line breaks as they are.
             c.output_header = true;
             b.fix_columns.emplace_back("a,b", "x\ny");
             b.fix_columns.emplace_back("q\"", "plain");
         },
         {col("s", "t", QUOR_TYPE_STRING, 0, 0, "n,1"), col("s", "u", QUOR_TYPE_STRING)},
         {{T0, {text("a\"b"), text("l1\r\nl2,x")}}},
         "timestamp,\"a,b\",\"q\"\"\",\"n,1\",s:u\n" + ts0 + ",\"x\ny\",plain,\"a\"\"b\",\"l1\r\nl2,x\"\n"},
        {"bom, crlf, tab, fixed columns last, nanoseconds",
         [](commons::BASE_CONFIG& b, CONFIG& c) {
             c.output_header = true;
             c.output_bom = true;
             std::strcpy(c.newline, "\r\n");
             // What needs quotes follows the delimiter in use: the fixed value with a tab inside
             // is quoted here because the tab separates the fields.
             std::strcpy(c.delimiter, "\t");
             c.fix_columns_pos = LAST;
             // Adds the time as a plain nanosecond count beside the text. The 5 added to T0 must
             // show in both: as the last digit of the fraction and in the number.
             b.output_ts_nano = true;
             b.fix_columns.emplace_back("k", "a\tb");
         },
         {col("s", "v", QUOR_TYPE_UINT32)},
         {{T0 + 5, {val<uint32_t>({7})}}},
         "\xEF\xBB\xBFtimestamp\ttimestamp_nano\ts:v\tk\r\n2024-03-05T06:07:08.000000005Z\t" +
             std::to_string(T0 + 5) + "\t7\t\"a\tb\"\r\n"},
        // A source's out-columns made again (Event Trigger's and the compute collector's when their
        // rate changes) are new engine columns under the same names; the in-port lists the ones they
        // replaced until read past, beside the new ones. Each name is one column of the file, fed by
        // whichever engine column holds the record's value. Before, the header named each twice and
        // the rows moved from the first set to the second. Swept: the replaced set first or last in
        // the list, one column or three, a scalar made again as an array, a statistic of the same
        // name, a column of another name between them.
        {"out-columns made again, the replaced ones first",
         header,
         {col("et", "$event_detect", QUOR_TYPE_BOOLEAN), col("et", "$event_source_component", QUOR_TYPE_STRING),
          col("et", "$event_data_name", QUOR_TYPE_STRING), col("et", "$event_detect", QUOR_TYPE_BOOLEAN),
          col("et", "$event_source_component", QUOR_TYPE_STRING), col("et", "$event_data_name", QUOR_TYPE_STRING)},
         {{T0, {val<uint8_t>({1}), text("plc"), text("t"), ABSENT, ABSENT, ABSENT}},
          {T0 + S, {ABSENT, ABSENT, ABSENT, val<uint8_t>({0}), text("plc"), text("u")}}},
         "timestamp,et:$event_detect,et:$event_source_component,et:$event_data_name\n" + ts0 +
             ",true,\"plc\",\"t\"\n" + ts1 + ",false,\"plc\",\"u\"\n"},
        {"an out-column made again, the replaced one last, another column between",
         header,
         {col("cc", "y", QUOR_TYPE_DOUBLE), col("cc", "x", QUOR_TYPE_INT32), col("cc", "y", QUOR_TYPE_DOUBLE)},
         {{T0, {ABSENT, val<int32_t>({1}), val<double>({0.5})}}, {T0 + S, {val<double>({2}), ABSENT, ABSENT}}},
         "timestamp,cc:y,cc:x\n" + ts0 + ",0.500,1\n" + ts1 + ",2.000,\n"},
        {"a scalar made again as an array, and a statistic of the same name",
         header,
         {col("s", "v", QUOR_TYPE_INT32), col("s", "v", QUOR_TYPE_INT32, 2),
          col("s", "v", QUOR_TYPE_INT32, 0, QUOR_AGGREGATION_STAT_TYPE_TYPICALOLDER)},
         {{T0, {val<int32_t>({7}), ABSENT, ABSENT}}, {T0 + S, {ABSENT, val<int32_t>({8, 9}), ABSENT}}},
         "timestamp,window_id,record_type,s:v[0],s:v[1],s:v.older\n" + ts0 + ",42,D,7,,\n" + ts1 + ",42,D,8,9,\n"},
        {"bom without header, no float digits",
         [](commons::BASE_CONFIG& b, CONFIG& c) {
             // The mark opens the file even without a header line, directly before the first time
             // stamp. With 0 digits the value 1.0 is written as 1, without a decimal point.
             c.output_bom = true;
             b.float_digits = 0;
         },
         {col("s", "v", QUOR_TYPE_DOUBLE)},
         {{T0, {val<double>({1.0})}}},
         "\xEF\xBB\xBF" + ts0 + ",1\n"},
    };
    for (const Case& c : cases) {
        // Fresh settings for each case: setup changes them in place, and fixed columns added by
        // one case would otherwise turn up in the files of the next.
        commons::BASE_CONFIG base;
        CONFIG config;
        EXPECT_EQ(run(c, base, config), c.expected) << c.label;
    }
}

// The line is far longer than its single fields: 30 bytes of time stamp, 20000 of fixed text,
// 40000 of string and 40000 of base64 make 100038 with delimiters, quotes and line end. None of it
// may be cut when the buffer grows.
TEST_F(CsvWriter, LongFieldsGrowTheBufferAndStayWhole) {
    const std::string big(40000, 'z');
    const std::string fixed(20000, 'f');
    Case c{"long",
           [&](commons::BASE_CONFIG& b, CONFIG&) { b.fix_columns.emplace_back("k", fixed.c_str()); },
           {col("s", "t", QUOR_TYPE_STRING), col("s", "b", QUOR_TYPE_BINARY)},
           {{T0, {text(big), text(std::string(30000, '\xff'))}}},
           ""};
    commons::BASE_CONFIG base;
    CONFIG config;
    const std::string out = run(c, base, config);
    // 30000 bytes are 10000 groups of three, and each group gives four characters, so 40000
    // without padding. All bits are set, so each six-bit part is 63, which base64 writes as a
    // slash.
    const std::string b64 = std::string(40000, '/');
    EXPECT_EQ(out, "2024-03-05T06:07:08.000000000Z," + fixed + ",\"" + big + "\",\"" + b64 + "\"\n");
}

TEST_F(CsvWriter, SizeLimitCountsTheLineEnd) {
    commons::BASE_CONFIG base;
    CONFIG config;
    // One unit of max_size_kb is 1024 bytes, and a record that brings the file exactly to that
    // size is already refused.
    base.max_size_kb = 1;
    TestCsv w(base, comp_, status_, config);
    serializer_writer_cases::OpenColumns open({col("s", "t", QUOR_TYPE_STRING)});
    open.open(w);
    // 30 bytes of time stamp, ",\"", text, "\"" and the line end: 1024 exactly is over.
    EXPECT_EQ(open.write(w, build({T0, {text(std::string(1024 - 30 - 3 - 1, 'a'))}})), 1);
    // 989 letters give 30 + 2 + 989 + 1 + 1 = 1023 bytes, the most that fits. The size checked
    // below also proves that the refused record left nothing in the file.
    EXPECT_EQ(open.write(w, build({T0, {text(std::string(1024 - 30 - 3 - 2, 'a'))}})), 0);
    w.save_file();
    EXPECT_EQ(lastFile(w.clm_file).size(), 1023u);
}

TEST_F(CsvWriter, UnsupportedTypeStops) {
    commons::BASE_CONFIG base;
    CONFIG config;
    TestCsv w(base, comp_, status_, config);
    serializer_writer_cases::expectUnsupportedTypeStops(w);
}

// A device that refuses a write holds the record, whose line ends it.
TEST_F(CsvWriter, ARefusedWriteHoldsTheRecord) {
    // The helper supplies the settings and asks for a writer on them, so the lambda uses the base
    // and config it is handed. The last argument is the byte that ends a stored record.
    serializer_writer_cases::expectARefusedWriteHoldsTheRecord<CONFIG>(
        [&](commons::BASE_CONFIG& base, CONFIG& config) { return std::make_unique<TestCsv>(base, comp_, status_, config); },
        '\n');
}

TEST(CsvEscape, QuotesDoubled) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {"a\"b", "a\"\"b"}, {"\"\"", "\"\"\"\""}, {"plain", "plain"}};
    for (auto& c : cases) {
        // The result is a block of its own that the caller releases with free. Only inner quotes
        // are doubled; the outer ones are not added, and empty text gives an empty string, not
        // null.
        char* e = CsvSerializer::csv_str_escape(c.in);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.out);
        free(e);
    }
}

}  // namespace
}  // namespace quor::core::fw

namespace quor::core::fw {
namespace {

// Whatever the reader does not know leaves the default in place. That holds for unknown words,
// such as semicolon, cr or middle, and for values of another JSON type, such as an array around
// tab, null or a number.
TEST(CsvConfig, KeysAndTheirDefaults) {
    using corvantaquor::component::standard::serializer::csv::ConfigTexts;
    using corvantaquor::component::standard::serializer::csv::FIRST;
    using corvantaquor::component::standard::serializer::csv::read_config;
    struct Case {
        const char* json;
        const char* delimiter;
        const char* newline;
        bool bom, header;
        int position;
    } cases[] = {
        {"{}", ",", "\n", false, false, FIRST},
        {R"({"delimiter":"tab","newline_code":"crlf","bom":true,"header":true,"fix_column_position":"last"})", "\t",
         "\r\n", true, true, LAST},
        {R"({"delimiter":"semicolon","newline_code":"cr","fix_column_position":"middle"})", ",", "\n", false, false,
         FIRST},
        {R"({"delimiter":["tab"],"newline_code":null,"fix_column_position":1})", ",", "\n", false, false, FIRST},
    };
    for (const Case& c : cases) {
        json_object* root = json_tokener_parse(c.json);
        ASSERT_NE(root, nullptr);
        commons::BASE_CONFIG base;
        CONFIG config;
        ConfigTexts texts;
        read_config(root, base, config, texts);
        // The tree is released before the checks, so the delimiter and newline compared below must
        // not point into its texts.
        json_object_put(root);
        EXPECT_STREQ(config.delimiter, c.delimiter) << c.json;
        EXPECT_STREQ(config.newline, c.newline) << c.json;
        EXPECT_EQ(config.output_bom, c.bom) << c.json;
        EXPECT_EQ(config.output_header, c.header) << c.json;
        EXPECT_EQ(config.fix_columns_pos, c.position) << c.json;
    }
}

}  // namespace
}  // namespace quor::core::fw
