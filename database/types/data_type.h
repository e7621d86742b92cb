// The data types of stored values and their names.
//
// A column value is the pair (data type, array size); the array size is an unsigned 16-bit
// count, 0 for a scalar. Where one 32-bit value carries the pair, the type code is its low byte,
// the second byte is 0 and the array size is the high 16 bits:
//
//   BITS   FIELD
//   0-7    DataType code
//   8-15   0
//   16-31  array size
//
// The codes are also the primitive type numbers of the components' C interface, and the names
// travel as text in JSON and component parameters, so neither may change.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct sdtscolmetainfo;

namespace quor::core::db {

enum class DataType : uint8_t {
    None = 0,
    Bool = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    UInt8 = 6,
    UInt16 = 7,
    UInt32 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    Timestamp = 12,
    String = 13,
    Binary = 14,
    ComplexDouble = 15,
    File = 16,
    Json = 17,
    Bson = 18,
    MessagePack = 19,
    ComponentStatus = 20,
};

// Codes 1 to 20 have names; rows 0 and 21 are unnamed.
inline constexpr int32_t DATA_TYPE_NAMED_COUNT = 20;
inline constexpr int32_t TYPE_INFO_COUNT = 22;

// One row of TYPE_INFO_LIST, indexed by the code. The native type is the code under which the
// engine stores the value (its name is what the engine is given). A fixed element size of 0
// means the values carry their own length.
struct TypeInfo {
    DataType type;
    const char* name;  // null in rows 0 and 21
    DataType nativeType;
    uint32_t fixedElementSize;
};

extern const TypeInfo TYPE_INFO_LIST[TYPE_INFO_COUNT];

// The pair (type, array size) in one 32-bit value.
constexpr uint32_t makeDataTypeArray(DataType type, uint16_t arraySize) {
    return static_cast<uint32_t>(type) | (static_cast<uint32_t>(arraySize) << 16);
}
constexpr DataType dataTypeOf(uint32_t pair) { return static_cast<DataType>(pair & 0xFF); }
constexpr uint16_t arraySizeOf(uint32_t pair) { return static_cast<uint16_t>(pair >> 16); }

// Codes without a row (above 21) yield null, None and 0 from these lookups.
const char* getMetaDataTypeLabel(DataType type);
const char* toString(DataType type);
DataType getNativeDataType(DataType type);

// Size in bytes of one element, 0 when the type has no fixed size.
uint32_t getFixedElementSize(DataType type);
// Size of a whole value: element size times the array size (times 1 for a scalar); 0 when the
// type has no fixed size.
uint32_t getFixedDataSize(DataType type, uint16_t arraySize);

// The engine's type text: the native type's name, with "[n]" for an array.
std::string getDataTypeArrayLabel(DataType type);
std::string getDataTypeArrayLabel(DataType type, uint16_t arraySize);

// The named code (1 to 20) whose name equals the text without regard to ASCII case; None when
// nothing matches. The rvalue form lowers the case of its argument in place.
DataType getDataTypeFromString(std::string&& text);
DataType getDataTypeFromString(const std::string& text);
DataType getDataTypeFromString(const char* text);
DataType getDataTypeFromString(const char* text, size_t length);

// "name" or "name[n]" to the pair; 0 (the unknown type) for an unknown name, a bracket without a
// number, or an array size outside 0..65535.
uint32_t getDataTypeArrayFromString(const char* text);

// The engine's type text of a column back to the pair. Accepts "name" or "name[n]" with
// 1 <= n <= 65535; on a refusal returns false and leaves both outputs as they were.
bool parseCorvantaDatatype(const char* text, DataType& type, uint16_t& arraySize);

// The type that the layer records in a column's "META_QUORDATATYPE" meta entry; None without one.
DataType parseMetaDataType(const sdtscolmetainfo* meta, int32_t count);

// A set of the named types, bit (code - 1).
class DataTypeBitSet : public std::bitset<DATA_TYPE_NAMED_COUNT> {
public:
    DataTypeBitSet() = default;
    explicit DataTypeBitSet(const std::bitset<DATA_TYPE_NAMED_COUNT>& bits)
        : std::bitset<DATA_TYPE_NAMED_COUNT>(bits) {}
    // Codes outside 1..20 throw std::out_of_range.
    explicit DataTypeBitSet(DataType type);
    DataTypeBitSet(std::initializer_list<DataType> types);
    // Names separated by ",", "|" or blanks; pieces that name no type are skipped.
    explicit DataTypeBitSet(const std::string& text);
    explicit DataTypeBitSet(const char* text) : DataTypeBitSet(std::string(text ? text : "")) {}
    // One name per entry; unknown names are skipped.
    explicit DataTypeBitSet(const std::vector<std::string>& names);

    bool contains(DataType type) const;

    static const DataTypeBitSet FULL;
    static const DataTypeBitSet EMPTY;
};

}  // namespace quor::core::db
