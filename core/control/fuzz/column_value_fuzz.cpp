// Fuzz target of the converter of stored values to JSON. The input is one value as the
// database could hand it over, with the type and count a column could claim for it:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     data type code (any byte, named or not)
//   1       4     count, signed, little-endian (the column's array size; 0 a scalar)
//   5       ...   the value's bytes
//
// Array counts beyond 4096 are skipped (every element is built by contract, so a large count
// costs time, not coverage); counts whose low 16 bits are 0 (scalars) are kept whatever their
// high bits. Conversion may fail only with QuorException 46 (a file reference that cannot be
// read); it never reads past the value (the bytes are copied into a buffer of their exact size
// for the address sanitizer); an array has count elements; and every result can be written as
// JSON text.
#include <stdint.h>
#include <stddef.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "column_value_json.h"
#include "fuzz_check.h"
#include "quor_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quor::core::interface::convertColumnValueToJson;
    if (size < 5) return 0;
    const auto type = static_cast<quor::core::db::DataType>(data[0]);
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                                               static_cast<uint32_t>(data[3]) << 16 |
                                               static_cast<uint32_t>(data[4]) << 24);
    if ((count & 0xFFFF) != 0 && count > 4096) return 0;
    const size_t length = size - 5;
    std::unique_ptr<uint8_t[]> value(new uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(value.get(), data + 5, length);

    nlohmann::json converted;
    try {
        converted = convertColumnValueToJson(type, count, value.get(), length);
    } catch (const quor::core::QuorException& e) {
        FUZZ_CHECK(e.getErrorId() == quor::core::ErrorId::DB_INVALID_FILE_TYPE_DATA);
        return 0;
    }
    if ((count & 0xFFFF) != 0) {
        FUZZ_CHECK(converted.is_array());
        FUZZ_CHECK(converted.size() == (count > 0 ? static_cast<size_t>(count) : 0));
    }
    static_cast<void>(converted.dump());  // throws on a text that is not UTF-8
    return 0;
}
