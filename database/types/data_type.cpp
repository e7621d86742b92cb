// Data type names, sizes and parsing.
#include "data_type.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "database_util.h"
#include "sdts_col.h"

namespace quor::core::db {

// Maps data type codes to names, native types and element sizes, and parses type texts back into
// codes or (type, array size) pairs. The table is indexed by the code, so its rows must keep the
// order of the enum. Code lookups go through rowOf, which bounds the index, and name lookups end
// in lookUp, which scans the named rows. The two parsers of "name[n]" share readBracketNumber but
// differ on a size of 0.
const TypeInfo TYPE_INFO_LIST[TYPE_INFO_COUNT] = {
    {DataType::None, nullptr, DataType::None, 0},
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
    {static_cast<DataType>(21), nullptr, DataType::None, 0},
};

// Twenty one-bits, one for each named code.
const DataTypeBitSet DataTypeBitSet::FULL{std::bitset<DATA_TYPE_NAMED_COUNT>(0xFFFFF)};
const DataTypeBitSet DataTypeBitSet::EMPTY{};

namespace {

// A row found here can still have a null name (codes 0 and 21), so callers that use the name must
// handle that as well as a null row.
const TypeInfo* rowOf(DataType type) {
    auto code = static_cast<size_t>(type);
    return code < TYPE_INFO_COUNT ? &TYPE_INFO_LIST[code] : nullptr;
}

DataType lookUp(std::string_view text) {
    // Rows 0 and 21 stay out of the scan because their null names cannot be compared.
    for (int32_t code = 1; code <= DATA_TYPE_NAMED_COUNT; ++code) {
        if (equalsLowerName(text, TYPE_INFO_LIST[code].name)) return TYPE_INFO_LIST[code].type;
    }
    return DataType::None;
}

// Reads "[<decimal>" at text (which points at the "["), as "[%d" would: blanks may precede the
// number, a sign is allowed, and what follows the digits is not looked at. A number too large
// for a 64-bit integer counts as out of range rather than wrapping.
bool readBracketNumber(const char* text, long long& value) {
    if (*text != '[') return false;
    const char* start = text + 1;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // turn a good number into -1.
    errno = 0;
    long long v = std::strtoll(start, &end, 10);
    // No digits were consumed, as in "[]" or "[x]"; value is left untouched.
    if (end == start) return false;
    // The -1 fails the range check of both callers.
    if (errno == ERANGE) v = -1;
    value = v;
    return true;
}

}  // namespace

const char* getMetaDataTypeLabel(DataType type) {
    const TypeInfo* row = rowOf(type);
    return row ? row->name : nullptr;
}

const char* toString(DataType type) { return getMetaDataTypeLabel(type); }

// Json and File yield String, for example, while ComplexDouble and Bson yield Binary.
DataType getNativeDataType(DataType type) {
    const TypeInfo* row = rowOf(type);
    return row ? row->nativeType : DataType::None;
}

uint32_t getFixedElementSize(DataType type) {
    const TypeInfo* row = rowOf(type);
    return row ? row->fixedElementSize : 0;
}

uint32_t getFixedDataSize(DataType type, uint16_t arraySize) {
    // Double with array size 3 gives 24 and a scalar gives 8. The largest product, 16 * 65535,
    // fits easily in 32 bits.
    return getFixedElementSize(type) * (arraySize == 0 ? 1u : arraySize);
}

std::string getDataTypeArrayLabel(DataType type) {
    // Only the native name is written, so the label of Json is "string" and parsing it back gives
    // String, not Json. None has no name and gives an empty label.
    const char* name = getMetaDataTypeLabel(getNativeDataType(type));
    return name ? name : "";
}

std::string getDataTypeArrayLabel(DataType type, uint16_t arraySize) {
    std::string label = getDataTypeArrayLabel(type);
    if (arraySize != 0) label += "[" + std::to_string(arraySize) + "]";
    return label;
}

DataType getDataTypeFromString(std::string&& text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lookUp(text);
}

DataType getDataTypeFromString(const std::string& text) { return lookUp(text); }

DataType getDataTypeFromString(const char* text) {
    return text ? lookUp(text) : DataType::None;
}

// The text need not end at length, which lets the parsers below pass just the part before the
// bracket.
DataType getDataTypeFromString(const char* text, size_t length) {
    return text ? lookUp(std::string_view(text, length)) : DataType::None;
}

// "double[3]" has its bracket at offset 6, so the name is "double" (11) and the result is 11 + 3 *
// 65536 = 196619. "double[0]" is accepted and equals the scalar "double".
uint32_t getDataTypeArrayFromString(const char* text) {
    if (text == nullptr) return 0;
    const char* bracket = std::strchr(text, '[');
    if (bracket == nullptr) return makeDataTypeArray(getDataTypeFromString(text), 0);
    long long size = 0;
    if (!readBracketNumber(bracket, size)) return 0;
    // An array size that does not fit 16 bits is refused, not cut to its low bits: "int8[65537]"
    // must not turn into a one-element array.
    if (size < 0 || size > UINT16_MAX) return 0;
    DataType type = getDataTypeFromString(text, static_cast<size_t>(bracket - text));
    // Without this check an unknown name such as "foo[3]" would return 0x00030000 instead of the 0
    // that means unknown.
    if (type == DataType::None) return 0;
    return makeDataTypeArray(type, static_cast<uint16_t>(size));
}

// Results are gathered in locals and the outputs assigned only once nothing can be refused any
// more, which keeps them unchanged on failure.
bool parseCorvantaDatatype(const char* text, DataType& type, uint16_t& arraySize) {
    if (text == nullptr) return false;
    const char* bracket = std::strchr(text, '[');
    if (bracket == nullptr) {
        DataType found = getDataTypeFromString(text);
        if (found == DataType::None) return false;
        type = found;
        arraySize = 0;
        return true;
    }
    long long size = 0;
    // Unlike getDataTypeArrayFromString, a size of 0 is refused here: a scalar has to come without
    // a bracket.
    if (!readBracketNumber(bracket, size) || size <= 0 || size > UINT16_MAX) return false;
    DataType found = getDataTypeFromString(text, static_cast<size_t>(bracket - text));
    if (found == DataType::None) return false;
    type = found;
    arraySize = static_cast<uint16_t>(size);
    return true;
}

DataType parseMetaDataType(const sdtscolmetainfo* meta, int32_t count) {
    if (meta == nullptr) return DataType::None;
    for (int32_t i = 0; i < count; ++i) {
        // The key must match exactly, case included, and entries with a null key are passed over.
        // The first match decides, even if its value names no type and the result is None.
        if (meta[i].key != nullptr && std::strcmp(meta[i].key, "META_QUORDATATYPE") == 0)
            return getDataTypeFromString(meta[i].value);
    }
    return DataType::None;
}

DataTypeBitSet::DataTypeBitSet(DataType type) { set(static_cast<size_t>(type) - 1); }

DataTypeBitSet::DataTypeBitSet(std::initializer_list<DataType> types) {
    for (DataType type : types) set(static_cast<size_t>(type) - 1);
}

DataTypeBitSet::DataTypeBitSet(const std::string& text) {
    size_t start = 0;
    // "int32, double" yields the pieces "int32", an empty one between comma and space, and
    // "double", setting bits 3 and 10. The last piece ends at the text's size, so the next start
    // lies one past it and stops the loop before substr could throw.
    while (start <= text.size()) {
        size_t end = text.find_first_of(", |", start);
        if (end == std::string::npos) end = text.size();
        DataType type = lookUp(std::string_view(text).substr(start, end - start));
        if (type != DataType::None) set(static_cast<size_t>(type) - 1);
        start = end + 1;
    }
}

DataTypeBitSet::DataTypeBitSet(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // Each entry is compared whole, so "int32,double" as a single entry matches nothing; only
        // the text constructor splits.
        DataType type = lookUp(name);
        if (type != DataType::None) set(static_cast<size_t>(type) - 1);
    }
}

bool DataTypeBitSet::contains(DataType type) const {
    auto code = static_cast<size_t>(type);
    // Checking the range first keeps test from throwing for None and for codes above 20.
    return code >= 1 && code <= DATA_TYPE_NAMED_COUNT && test(code - 1);
}

}  // namespace quor::core::db
