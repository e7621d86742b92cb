// The converter of stored bytes to JSON: one table of (type, count, bytes) -> JSON over every
// type code, arrays, Base64 lengths, file references and values too short for their type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "column_value_json.h"
#include "file_type_helper.h"
#include "quor_exception.h"

namespace quor::core::interface {
namespace {

using db::DataType;
using nlohmann::json;

// The bytes of the values, back to back in the machine's order.
template <typename... T>
std::string bytes(T... values) {
    // The fold appends the arguments from left to right, each with the width of its own type.
    // Callers therefore spell the type out: bytes(int16_t{1}, int16_t{-2}) is 4 bytes, while
    // bytes(1, -2) would be two whole ints.
    std::string out;
    (out.append(reinterpret_cast<const char*>(&values), sizeof values), ...);
    return out;
}

// A stored file reference as a file-type column holds it (with the insert's terminator).
std::string fileValue(const char* path, uint64_t size, const char* media, const char* name, int64_t begin, int64_t end) {
    // The terminator is added by hand because serialize() alone doesn't stand for the stored form.
    // The converter has to accept the value with this extra byte at its end.
    return db::FileTypeData(path, size, media, name, time::QuorTime(begin), time::QuorTime(end)).serialize() +
           std::string(1, '\0');
}

// One row of the table; the label is what a failure prints, since the raw bytes would say little.
struct Case {
    const char* label;
    DataType type;
    // 0 asks for a single value. The rows fit a rule in which the low 16 bits choose the form and
    // the whole number is the length: 0x10000 has zero low bits and gives a scalar, 0x10001 gives
    // an array of 65537 elements, and -1 gives an array with no elements.
    int32_t count;
    std::string data;
    json expected;
};

// Each row goes through the form of the converter that takes a count. Three answers must be kept
// apart: an empty object for types that aren't rendered, null for values too short for their type,
// and the converted value otherwise.
TEST(ConvertColumnValueToJson, Table) {
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    // Eight bytes suffice for an eight-byte type such as the timestamp and are too few for a
    // complex double. The content is arbitrary, because no row that uses it expects a value
    // derived from it.
    const std::string raw8(8, '\x11');
    // Data with a NUL inside is built with an explicit length, since a plain literal would end at
    // the first NUL. In "int16[3] of 5 bytes" the first four bytes fill two elements and the one
    // left over is too short for the third, hence 1, -2, null. A string element isn't cut by a
    // width, so every element repeats the whole value.
    const Case cases[] = {
        // Scalars of every code.
        {"bool 0x02", DataType::Bool, 0, "\x02", true},
        {"bool 0x00", DataType::Bool, 0, std::string(1, '\0'), false},
        {"int8 0xFF", DataType::Int8, 0, "\xff", -1},
        {"int16", DataType::Int16, 0, bytes(int16_t{-300}), -300},
        {"int32", DataType::Int32, 0, bytes(int32_t{-70000}), -70000},
        {"int64", DataType::Int64, 0, bytes(int64_t{-(int64_t{1} << 40)}), -(int64_t{1} << 40)},
        {"uint8 0xFF", DataType::UInt8, 0, "\xff", 255},
        {"uint16", DataType::UInt16, 0, bytes(uint16_t{65535}), 65535},
        {"uint32", DataType::UInt32, 0, bytes(uint32_t{4294967295u}), 4294967295u},
        {"uint64", DataType::UInt64, 0, bytes(u64max), u64max},
        {"float 1.5", DataType::Float, 0, bytes(1.5f), 1.5},
        {"double", DataType::Double, 0, bytes(-2.25), -2.25},
        {"timestamp", DataType::Timestamp, 0, raw8, json::object()},
        {"string up to its NUL", DataType::String, 0, std::string("abc\0def", 7), "abc"},
        {"string without a NUL", DataType::String, 0, "abc", "abc"},
        {"string empty", DataType::String, 0, "", ""},
        {"string of UTF-8", DataType::String, 0, "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
        {"string of Latin-1", DataType::String, 0, "caf\xe9", "caf\xef\xbf\xbd"},
        {"binary of 0", DataType::Binary, 0, "", ""},
        {"binary of 1", DataType::Binary, 0, "a", "YQ=="},
        {"binary of 2", DataType::Binary, 0, "ab", "YWI="},
        {"binary of 3", DataType::Binary, 0, "abc", "YWJj"},
        {"binary of 4 with a NUL", DataType::Binary, 0, std::string("\0\xff\x10z", 4), "AP8Qeg=="},
        {"complexdouble", DataType::ComplexDouble, 0, bytes(1.0, 2.0), json::object()},
        {"file with media type, no name", DataType::File, 0, fileValue("/var/files/a.png", 10, "image/png", "", 0, 0),
         json::parse(R"({"url": "/filetypedata/a.png?media_type=image/png", "media_type": "image/png",
                         "file_size": 10})")},
        {"file without media type", DataType::File, 0, fileValue("/var/files/a.png", 10, "", "", 0, 0),
         json::parse(R"({"url": "/filetypedata/a.png?media_type=application/octet-stream", "file_size": 10})")},
        {"file with name and times", DataType::File, 0, fileValue("b", 0, "text/csv", "report.csv", 5, 7),
         json::parse(R"({"url": "/filetypedata/b?media_type=text/csv", "media_type": "text/csv", "file_size": 0,
                         "filename": "report.csv", "begin": 5, "end": 7})")},
        {"file with a media type that must be escaped", DataType::File, 0,
         fileValue("/f/c", 1, "text/plain; charset=utf-8&x", "", 0, 0),
         json::parse(R"({"url": "/filetypedata/c?media_type=text/plain;%20charset%3Dutf-8%26x",
                         "media_type": "text/plain; charset=utf-8&x", "file_size": 1})")},
        {"json", DataType::Json, 0, "{\"a\":1}", json::object()},
        {"bson", DataType::Bson, 0, raw8, json::object()},
        {"messagepack", DataType::MessagePack, 0, raw8, json::object()},
        {"componentstatus", DataType::ComponentStatus, 0, std::string("\x01\x00", 2), json::object()},
        {"code 0", DataType::None, 0, raw8, json::object()},
        {"code 21", static_cast<DataType>(21), 0, raw8, json::object()},
        {"code 200", static_cast<DataType>(200), 0, raw8, json::object()},

        // Values shorter than their type: null, nothing read past them.
        {"bool of 0 bytes", DataType::Bool, 0, "", nullptr},
        {"int32 of 3 bytes", DataType::Int32, 0, "\x01\x02\x03", nullptr},
        {"uint64 of 7 bytes", DataType::UInt64, 0, std::string(7, '\x01'), nullptr},
        {"double of 7 bytes", DataType::Double, 0, std::string(7, '\x01'), nullptr},
        {"timestamp of 4 bytes", DataType::Timestamp, 0, "\x01\x02\x03\x04", nullptr},
        {"complexdouble of 8 bytes", DataType::ComplexDouble, 0, raw8, nullptr},

        // Arrays.
        {"int16[3]", DataType::Int16, 3, bytes(int16_t{1}, int16_t{-2}, int16_t{3}), json::array({1, -2, 3})},
        {"bool[2]", DataType::Bool, 2, std::string("\x00\x07", 2), json::array({false, true})},
        {"double[2]", DataType::Double, 2, bytes(0.5, -1.0), json::array({0.5, -1.0})},
        {"uint8[1]", DataType::UInt8, 1, "\x80", json::array({128})},
        {"timestamp[2]", DataType::Timestamp, 2, raw8 + raw8, json::array({json::object(), json::object()})},
        {"int16[3] of 5 bytes", DataType::Int16, 3, bytes(int16_t{1}, int16_t{-2}) + "\x03",
         json::array({1, -2, nullptr})},
        {"double[2] of no bytes", DataType::Double, 2, "", json::array({nullptr, nullptr})},
        {"int32[2] with bytes to spare", DataType::Int32, 2, bytes(int32_t{4}, int32_t{5}, int32_t{6}), json::array({4, 5})},
        {"string[2]: each element the whole value", DataType::String, 2, std::string("ab\0", 3), json::array({"ab", "ab"})},
        {"binary[1]", DataType::Binary, 1, "ab", json::array({"YWI="})},
        {"count 0x10000 is a scalar", DataType::Int16, 0x10000, bytes(int16_t{9}, int16_t{8}), 9},
        {"count 0x10001", DataType::UInt8, 0x10001, "\x01", [] {
             // One data byte backs the first element and the loop adds the other 65536 as null.
             // The length is thus not reduced to 16 bits, which would leave a single element.
             json a = json::array({1});
             for (int i = 1; i < 0x10001; ++i) a.push_back(nullptr);
             return a;
         }()},
        {"count -1", DataType::Int16, -1, bytes(int16_t{9}), json::array()},
        {"count of the lowest int", DataType::Int16, std::numeric_limits<int32_t>::min() + 1, bytes(int16_t{9}),
         json::array()},
    };
    for (const Case& c : cases) {
        // The bytes live in a buffer of exactly their size, so a read past them is the address
        // sanitizer's to see.
        std::unique_ptr<char[]> exact(new char[c.data.size() == 0 ? 1 : c.data.size()]);
        // Copies the bytes without the terminator that std::string keeps behind them, so "string
        // without a NUL" really has none in reach. For an empty value one byte is allocated, but
        // the size handed to the converter stays 0.
        std::memcpy(exact.get(), c.data.data(), c.data.size());
        EXPECT_EQ(convertColumnValueToJson(c.type, c.count, exact.get(), c.data.size()), c.expected) << c.label;
    }
}

// This overload takes no count and converts one element from the bytes at hand.
TEST(ConvertColumnValueToJson, ScalarFormIsTheElementConversion) {
    // Four bytes are offered but an int16 uses the first two, so the result is -5 and the 6 is
    // ignored. The temporary string lives until the end of the full expression, which keeps data()
    // valid during the call.
    EXPECT_EQ(convertColumnValueToJson(DataType::Int16, bytes(int16_t{-5}, int16_t{6}).data(), 4), -5);
    // An empty string may come with a null pointer and is still "", not null.
    EXPECT_EQ(convertColumnValueToJson(DataType::String, nullptr, 0), "");
    // The size would be enough for a double here, so it is the null pointer alone that must lead
    // to null.
    EXPECT_EQ(convertColumnValueToJson(DataType::Double, nullptr, 8), nullptr);
}

// A file reference differs from the short scalars above: when it can't be read the converter
// throws instead of answering null.
TEST(ConvertColumnValueToJson, AFileValueThatCannotBeReadIsError46) {
    // The three values are an empty one, one that breaks off after its second NUL, and thirty
    // characters with no NUL at all. The explicit length 8 keeps both NULs of the second inside
    // the string.
    for (const std::string& value : {std::string(), std::string("FILE\0/p\0", 8), std::string(30, 'x')}) {
        try {
            convertColumnValueToJson(DataType::File, 0, value.data(), value.size());
            // Reached only if the call returned. Without this line a value that was converted
            // after all would pass unnoticed, because the check sits in the handler.
            ADD_FAILURE() << "converted";
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::DB_INVALID_FILE_TYPE_DATA);
        }
    }
}

// The replacement is done byte by byte and not once per broken sequence, so the number of marks
// equals the number of rejected bytes.
TEST(ValidUtf8, EveryByteThatStartsNoSequenceIsReplaced) {
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string R = "\xef\xbf\xbd";
    // F4 8F BF BF is U+10FFFF, the highest code point, and stays; F4 90 would lie above it, so
    // that byte and the three after it are replaced singly, giving four marks. The literal "a\xff"
    // "b" is split because a hexadecimal escape would otherwise take the b as a further digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9 \xe6\x97\xa5 \xf4\x8f\xbf\xbf", "\xc3\xa9 \xe6\x97\xa5 \xf4\x8f\xbf\xbf"},
        {"a\xff" "b", "a" + R + "b"},
        {"\xc0\x80", R + R},                  // overlong NUL
        {"\xe0\x80\xaf", R + R + R},          // overlong "/"
        {"\xed\xa0\x80", R + R + R},          // a surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xe6\x97", R + R},                  // cut short
        {"\x80x", R + "x"},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(validUtf8(text), valid);
        // By default dump() throws on a string that is not valid UTF-8, so the JSON library serves
        // as a second judge that doesn't depend on the expected column.
        EXPECT_NO_THROW(json(validUtf8(text)).dump());
    }
}

// The encoding works on bytes, not characters, and writes upper-case hexadecimal: é is C3 A9 and
// becomes %C3%A9.
TEST(PercentEncodeQueryValue, KeepsTheQueryCharactersThatDelimitNothing) {
    // The characters &, # and = have a meaning in a query and % starts an escape, so they are
    // encoded. A plus sign is encoded too, since form decoding reads it as a space. Slash,
    // semicolon and question mark remain, which keeps "image/png" readable.
    const std::pair<const char*, const char*> cases[] = {
        {"image/png", "image/png"},
        {"application/octet-stream", "application/octet-stream"},
        {"application/vnd.ms-excel", "application/vnd.ms-excel"},
        {"application/atom+xml", "application/atom%2Bxml"},
        {"text/plain; charset=utf-8", "text/plain;%20charset%3Dutf-8"},
        {"a&b#c%d", "a%26b%23c%25d"},
        {"x\r\ny", "x%0D%0Ay"},
        {"\xc3\xa9", "%C3%A9"},
        {"~_.-:@!$'()*,;?", "~_.-:@!$'()*,;?"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(percentEncodeQueryValue(text), encoded) << text;
}

}  // namespace
}  // namespace quor::core::interface
