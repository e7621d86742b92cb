/*
 * Pins the column type vocabulary: the table of named types, the readers of type texts, the packed
 * pair of type and array size, and the bit sets and storage groups built around them. A text is
 * read into a DataType or a pair, and labels lead back to text, but through the native type, so
 * that "json" comes back as "string". Two readers take the same texts: the general one reports
 * failure as pair 0, the engine's one as false with its outputs untouched. The expected values are
 * written out by hand, and no test depends on another.
 */
#include "data_type.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "column_info.h"
#include "sdts_col.h"

namespace quor::core::db {
namespace {

// Every row: name, native type, element size; and the name parses back to the code.
TEST(DataType, TableRowsAndRoundTrip) {
    // The native type is the one that labels use. An element size of 0 marks a type without a
    // fixed width, and ComplexDouble has 16 bytes although its native type, Binary, has no fixed
    // size.
    struct Row {
        DataType type;
        const char* name;
        DataType native;
        uint32_t elementSize;
    };
    const Row rows[] = {
        {DataType::Bool, "bool", DataType::Bool, 1},
        {DataType::Int8, "int8", DataType::Int8, 1},
        {DataType::Int16, "int16", DataType::Int16, 2},
        {DataType::Int32, "int32", DataType::Int32, 4},
        {DataType::Int64, "int64", DataType::Int64, 8},
        {DataType::UInt8, "uint8", DataType::UInt8, 1},
        {DataType::UInt16, "uint16", DataType::UInt16, 2},
        {DataType::UInt32, "uint32", DataType::UInt32, 4},
        {DataType::UInt64, "uint64", DataType::UInt64, 8},
        {DataType::Float, "float", DataType::Float, 4},
        {DataType::Double, "double", DataType::Double, 8},
        {DataType::Timestamp, "timestamp", DataType::Timestamp, 8},
        {DataType::String, "string", DataType::String, 0},
        {DataType::Binary, "binary", DataType::Binary, 0},
        {DataType::ComplexDouble, "complexdouble", DataType::Binary, 16},
        {DataType::File, "file", DataType::String, 0},
        {DataType::Json, "json", DataType::String, 0},
        {DataType::Bson, "bson", DataType::Binary, 0},
        {DataType::MessagePack, "messagepack", DataType::Binary, 0},
        {DataType::ComponentStatus, "componentstatus", DataType::Binary, 0},
    };
    // Every named type needs a row, otherwise the loop would skip a new type without notice.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(DATA_TYPE_NAMED_COUNT));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Row and code must agree, because the code itself is the index into TYPE_INFO_LIST.
        EXPECT_EQ(static_cast<int>(TYPE_INFO_LIST[static_cast<int>(r.type)].type),
                  static_cast<int>(r.type));
        EXPECT_STREQ(toString(r.type), r.name);
        EXPECT_STREQ(getMetaDataTypeLabel(r.type), r.name);
        EXPECT_EQ(getNativeDataType(r.type), r.native);
        EXPECT_EQ(getFixedElementSize(r.type), r.elementSize);
        EXPECT_EQ(getDataTypeFromString(r.name), r.type);
        EXPECT_EQ(getDataTypeFromString(std::string(r.name)), r.type);
        std::string upper(r.name);
        for (char& c : upper) c = static_cast<char>(toupper(c));
        EXPECT_EQ(getDataTypeFromString(upper), r.type);
        // The array form ignores case as well, and the pair keeps the named type: "JSON[3]" gives
        // Json, not its native String.
        EXPECT_EQ(getDataTypeArrayFromString((upper + "[3]").c_str()),
                  makeDataTypeArray(r.type, 3));
        EXPECT_TRUE(DataTypeBitSet(r.type).contains(r.type));
        EXPECT_TRUE(DataTypeBitSet::FULL.contains(r.type));
        EXPECT_FALSE(DataTypeBitSet::EMPTY.contains(r.type));
    }
    // The unnamed rows and codes beyond the table.
    for (int code : {0, 21, 22, 255}) {
        // 20 is the last named code, so 21 is the first one past it. Such codes must give null,
        // None or 0 instead of a neighbouring row's values.
        SCOPED_TRACE(code);
        auto t = static_cast<DataType>(code);
        EXPECT_EQ(toString(t), nullptr);
        EXPECT_EQ(getNativeDataType(t), DataType::None);
        EXPECT_EQ(getFixedElementSize(t), 0u);
        // With no name to print, only the size remains in the label.
        EXPECT_EQ(getDataTypeArrayLabel(t, 2), "[2]");
    }
}

TEST(DataType, NameLookupForms) {
    struct Case {
        const char* text;
        DataType expected;
    };
    // Only case is forgiven. A longer word, a shorter word or a blank on either side makes the
    // text unknown.
    const Case cases[] = {
        {"BOOL", DataType::Bool}, {"Bool", DataType::Bool}, {"bool", DataType::Bool},
        {"boolean", DataType::None}, {"", DataType::None}, {"bool ", DataType::None},
        {" int8", DataType::None}, {"int", DataType::None}, {"MessagePack", DataType::MessagePack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(getDataTypeFromString(c.text), c.expected);
        std::string copy(c.text);
        EXPECT_EQ(getDataTypeFromString(copy), c.expected);
        EXPECT_EQ(copy, c.text) << "the reference form must leave its argument alone";
    }
    std::string lowered("DOUBLE");
    // The moved string is not read again, since its content after the move is unspecified.
    EXPECT_EQ(getDataTypeFromString(std::move(lowered)), DataType::Double);
    // The length form stops at the length, even inside a longer text.
    EXPECT_EQ(getDataTypeFromString("int8[4]", 4), DataType::Int8);
    // The first four characters are "int1", which names no type, although the full text does.
    EXPECT_EQ(getDataTypeFromString("int16", 4), DataType::None);
    // A null text is a permitted input and reads as no type. The cast picks the pointer form.
    EXPECT_EQ(getDataTypeFromString(static_cast<const char*>(nullptr)), DataType::None);
}

TEST(DataType, ArrayLabelsUseTheNativeName) {
    struct Case {
        DataType type;
        uint16_t size;
        const char* label;
    };
    // Size 0 means a scalar and prints no brackets. The number counts elements, not bytes:
    // ComplexDouble with 4 gives "binary[4]", not 64.
    const Case cases[] = {
        {DataType::Double, 0, "double"},       {DataType::ComplexDouble, 4, "binary[4]"},
        {DataType::File, 2, "string[2]"},      {DataType::ComponentStatus, 0, "binary"},
        {DataType::Int16, 65535, "int16[65535]"}, {DataType::Json, 0, "string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(getDataTypeArrayLabel(c.type, c.size), c.label);
    }
    EXPECT_EQ(getDataTypeArrayLabel(DataType::Bson), "binary");
}

TEST(DataType, FixedDataSize) {
    // Size 0 still takes the room of one element, 8 bytes, while size 4 takes 4 * 8 = 32.
    EXPECT_EQ(getFixedDataSize(DataType::Double, 0), 8u);
    EXPECT_EQ(getFixedDataSize(DataType::Double, 4), 32u);
    EXPECT_EQ(getFixedDataSize(DataType::ComplexDouble, 3), 48u);
    // The largest array size gives 524280 bytes, which does not fit 16 bits, so the product has to
    // be formed in a wider type.
    EXPECT_EQ(getFixedDataSize(DataType::UInt64, 65535), 8u * 65535);
    // The element size of 0 carries through: a result of 0 means that the size is not fixed, not
    // that there is no data.
    EXPECT_EQ(getFixedDataSize(DataType::String, 4), 0u);
}

// The pair of a type text, and whether the engine's column type reader takes the same text.
TEST(DataType, TypeTextParsing) {
    struct Case {
        const char* text;
        uint32_t pair;  // getDataTypeArrayFromString
        bool engineAccepts;
        DataType engineType;
        uint16_t engineSize;
    };
    // The readers differ on an explicit "[0]": the general one takes it as a scalar, the engine's
    // one refuses it. Both skip blanks before the digits and ignore what follows the bracket. The
    // oversized texts are chosen so that truncation would look valid: 65537 would become 1,
    // 4294967300 is 2^32 + 4 and would become 4, and -65535 would become 1.
    const Case cases[] = {
        {"Double", makeDataTypeArray(DataType::Double, 0), true, DataType::Double, 0},
        {"int16[8]", makeDataTypeArray(DataType::Int16, 8), true, DataType::Int16, 8},
        {"int32[0]", makeDataTypeArray(DataType::Int32, 0), false, {}, 0},
        {"int8[65535]", makeDataTypeArray(DataType::Int8, 65535), true, DataType::Int8, 65535},
        {"int16[8]junk", makeDataTypeArray(DataType::Int16, 8), true, DataType::Int16, 8},
        {"int16[ 8]", makeDataTypeArray(DataType::Int16, 8), true, DataType::Int16, 8},
        {"int16[x]", 0, false, {}, 0},
        {"int16[]", 0, false, {}, 0},
        {"int16[", 0, false, {}, 0},
        {"foo[2]", 0, false, {}, 0},
        {"[2]", 0, false, {}, 0},
        {"foo", 0, false, {}, 0},
        {"", 0, false, {}, 0},
        // Array sizes that do not fit 16 bits give the unknown type, not their low 16 bits.
        {"int8[65536]", 0, false, {}, 0},
        {"int8[65537]", 0, false, {}, 0},
        {"double[4294967300]", 0, false, {}, 0},
        {"double[99999999999999999999999]", 0, false, {}, 0},
        {"int8[-1]", 0, false, {}, 0},
        {"int8[-65535]", 0, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(getDataTypeArrayFromString(c.text), c.pair);
        // No accepted row expects Json or 77, so any write to the outputs during a refusal shows
        // up below.
        DataType type = DataType::Json;
        uint16_t size = 77;
        EXPECT_EQ(parseCorvantaDatatype(c.text, type, size), c.engineAccepts);
        if (c.engineAccepts) {
            EXPECT_EQ(type, c.engineType);
            EXPECT_EQ(size, c.engineSize);
        } else {
            EXPECT_EQ(type, DataType::Json) << "a refusal leaves the outputs alone";
            EXPECT_EQ(size, 77);
        }
    }
    EXPECT_EQ(getDataTypeArrayFromString(nullptr), 0u);
}

TEST(DataType, PairPacking) {
    // The size fills the upper 16 bits and the type code the low byte, here 20 = 0x14. Bits 8 to
    // 15 stay zero.
    uint32_t pair = makeDataTypeArray(DataType::ComponentStatus, 0xABCD);
    EXPECT_EQ(pair, 0xABCD0014u);
    EXPECT_EQ(dataTypeOf(pair), DataType::ComponentStatus);
    EXPECT_EQ(arraySizeOf(pair), 0xABCD);
}

TEST(DataType, MetaEntryNamesTheType) {
    // The value is read without regard to case, the key is not. "double" stands under a foreign
    // key and must not be picked up.
    sdtscolmetainfo_t meta[] = {
        {"META_OTHER", "double"},
        {"meta_quordatatype", "int8"},  // the key is matched exactly
        {"META_QUORDATATYPE", "Json"},
        {"META_QUORDATATYPE", "bool"},  // only the first one counts
    };
    EXPECT_EQ(parseMetaDataType(meta, 4), DataType::Json);
    // A count of 2 ends the search just before the first matching entry, so entries beyond the
    // count must not be read.
    EXPECT_EQ(parseMetaDataType(meta, 2), DataType::None);
    EXPECT_EQ(parseMetaDataType(nullptr, 0), DataType::None);
    sdtscolmetainfo_t unknown[] = {{"META_QUORDATATYPE", "nosuch"}};
    EXPECT_EQ(parseMetaDataType(unknown, 1), DataType::None);
}

TEST(DataTypeBitSet, FromTexts) {
    struct Case {
        const char* text;
        unsigned long bits;
    };
    // Comma, blank and bar separate names, and runs of them yield no entries. The bit is the code
    // minus 1: int8 is code 2 and bit 1, double code 11 and bit 10, json code 17 and bit 16. With
    // ";" the whole text is one unknown name.
    const Case cases[] = {
        {"int8, double|json", (1ul << 1) | (1ul << 10) | (1ul << 16)},
        {"", 0},
        {",, |", 0},
        {"BOOL nosuch componentstatus", (1ul << 0) | (1ul << 19)},
        {"int8;double", 0},  // ";" is not a separator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DataTypeBitSet(c.text).to_ulong(), c.bits);
    }
    EXPECT_EQ(DataTypeBitSet(std::vector<std::string>{"int8", "nosuch", "", "DOUBLE"}).to_ulong(),
              (1ul << 1) | (1ul << 10));
    // 20 named types fill the 20 low bits.
    EXPECT_EQ(DataTypeBitSet::FULL.to_ulong(), 0xFFFFFul);
    EXPECT_EQ(DataTypeBitSet({DataType::Bool, DataType::ComponentStatus}).to_ulong(), 0x80001ul);
}

TEST(DataTypeBitSet, UnnamedCodesAreOutOfRange) {
    for (int code : {0, 21, 200}) {
        SCOPED_TRACE(code);
        // Unknown texts are skipped, but unnamed codes throw, also when a valid type stands before
        // them in the list.
        EXPECT_THROW(DataTypeBitSet(static_cast<DataType>(code)), std::out_of_range);
        EXPECT_THROW(DataTypeBitSet({DataType::Bool, static_cast<DataType>(code)}),
                     std::out_of_range);
    }
}

TEST(ColumnInfo, Names) {
    struct GroupCase {
        int32_t value;
        const char* name;
        const char* letter;
        int32_t saveGroup;
    };
    // The save group is the storage group minus 1, so Short is 0 and Long is 2. Values outside 1
    // to 3 behave like None and give -1.
    const GroupCase groups[] = {
        {0, "None", "N", -1}, {1, "Short", "S", 0}, {2, "Middle", "M", 1},
        {3, "Long", "L", 2},  {4, "None", "N", -1}, {-1, "None", "N", -1},
    };
    for (const GroupCase& g : groups) {
        SCOPED_TRACE(g.value);
        auto group = static_cast<StorageGroup>(g.value);
        EXPECT_STREQ(toString(group), g.name);
        EXPECT_STREQ(toShortString(group), g.letter);
        EXPECT_EQ(toSaveGroup(group), g.saveGroup);
        // Only real groups make the round trip. 4 and -1 also print as "None", so they cannot be
        // recovered from their text.
        if (g.saveGroup >= 0) {
            EXPECT_EQ(fromSaveGroup(g.saveGroup), group);
            EXPECT_EQ(toStorageGroup(g.name), group);
        }
    }
    EXPECT_EQ(fromSaveGroup(3), StorageGroup::None);
    EXPECT_EQ(fromSaveGroup(-1), StorageGroup::None);
    // Unlike type names, group names must match in case.
    EXPECT_EQ(toStorageGroup("short"), StorageGroup::None);
    EXPECT_EQ(toStorageGroup("None"), StorageGroup::None);

    EXPECT_STREQ(toString(ColumnType::Low), "Low");
    EXPECT_STREQ(toString(ColumnType::Middle), "Middle");
    EXPECT_STREQ(toString(ColumnType::Hight), "Hight");
    // An unknown column type prints as "None", where toString of a DataType gives null.
    EXPECT_STREQ(toString(static_cast<ColumnType>(7)), "None");
    EXPECT_STREQ(toString(static_cast<ColumnType>(-1)), "None");
}

}  // namespace
}  // namespace quor::core::db
