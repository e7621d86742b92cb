// Fuzz target of the type and statistic texts that arrive in HTTP requests and component
// parameters. The input is one text, given to every parser of this vocabulary. A type text
// either yields a named type whose name it starts with, and an array size that it spells, or
// the unknown type; the engine's column type reader never accepts what the general reader
// refuses; and a named statistic or type prints back to the text in lower case.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aggregation_stat_type.h"
#include "column_info.h"
#include "data_type.h"
#include "fuzz_check.h"

namespace quor::core::db {
namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void checkTypeText(const std::string& text) {
    DataType plain = getDataTypeFromString(text);
    FUZZ_CHECK(static_cast<int>(plain) <= DATA_TYPE_NAMED_COUNT);
    if (plain != DataType::None) FUZZ_CHECK(lower(text) == toString(plain));

    uint32_t pair = getDataTypeArrayFromString(text.c_str());
    DataType type = dataTypeOf(pair);
    FUZZ_CHECK((pair & 0xFF00u) == 0);
    FUZZ_CHECK(static_cast<int>(type) <= DATA_TYPE_NAMED_COUNT);
    if (type == DataType::None) {
        FUZZ_CHECK(pair == 0);
    } else {
        const char* name = toString(type);
        size_t n = std::strlen(name);
        FUZZ_CHECK(lower(text.substr(0, n)) == name);
        if (arraySizeOf(pair) != 0) {
            FUZZ_CHECK(text.size() > n && text[n] == '[');
            // The size is spelled in the text, not cut down from a larger number.
            FUZZ_CHECK(text.find(std::to_string(arraySizeOf(pair)), n) != std::string::npos);
        }
        // The engine's type text of the pair is never empty and reads back as its native type.
        std::string label = getDataTypeArrayLabel(type, arraySizeOf(pair));
        DataType back = DataType::None;
        uint16_t backSize = 0;
        FUZZ_CHECK(parseCorvantaDatatype(label.c_str(), back, backSize));
        FUZZ_CHECK(back == getNativeDataType(type) && backSize == arraySizeOf(pair));
    }

    DataType engineType = DataType::None;
    uint16_t engineSize = 0;
    if (parseCorvantaDatatype(text.c_str(), engineType, engineSize)) {
        FUZZ_CHECK(engineType != DataType::None);
        FUZZ_CHECK(pair == makeDataTypeArray(engineType, engineSize));
    } else {
        FUZZ_CHECK(engineType == DataType::None && engineSize == 0);
    }

    DataTypeBitSet set(text);
    FUZZ_CHECK((set & ~DataTypeBitSet::FULL).none());
    if (plain != DataType::None) FUZZ_CHECK(set.contains(plain));
}

void checkStatText(const std::string& text) {
    AggregationStatType stat = getAggregationStatTypeFrom(text);
    FUZZ_CHECK(static_cast<int>(stat) <= AGGREGATION_STAT_TYPE_COUNT);
    AggregationStatTypeBitSet set(std::vector<std::string>{text});
    if (stat == AggregationStatType::None) {
        FUZZ_CHECK(set.none());
    } else {
        FUZZ_CHECK(lower(text) == toString(stat));
        FUZZ_CHECK(set == AggregationStatTypeBitSet(stat));
    }
    StorageGroup group = toStorageGroup(text);
    if (group != StorageGroup::None) FUZZ_CHECK(text == toString(group));
}

}  // namespace
}  // namespace quor::core::db

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Texts reach the parsers as NUL-terminated strings: cut at the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    quor::core::db::checkTypeText(text);
    quor::core::db::checkStatText(text);
    return 0;
}
