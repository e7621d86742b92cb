// Names of column kinds and storage groups, and the storage groups' engine save groups.
#include "column_info.h"

namespace quor::core::db {

const char* toString(ColumnType type) {
    switch (type) {
    case ColumnType::Low: return "Low";
    case ColumnType::Middle: return "Middle";
    case ColumnType::Hight: return "Hight";
    }
    // The switch has no default, so a number cast to the enum from outside 0 to 2 ends up here
    // instead of running off the end.
    return "None";
}

const char* toString(StorageGroup group) {
    switch (group) {
    case StorageGroup::Short: return "Short";
    case StorageGroup::Middle: return "Middle";
    case StorageGroup::Long: return "Long";
    case StorageGroup::None: break;
    }
    return "None";
}

const char* toShortString(StorageGroup group) {
    switch (group) {
    case StorageGroup::Short: return "S";
    case StorageGroup::Middle: return "M";
    case StorageGroup::Long: return "L";
    case StorageGroup::None: break;
    }
    return "N";
}

// Case counts: "short" gives None, and so does a misspelt name, so a caller can't tell bad text
// from a real "None".
StorageGroup toStorageGroup(const std::string& text) {
    if (text == "Short") return StorageGroup::Short;
    if (text == "Middle") return StorageGroup::Middle;
    if (text == "Long") return StorageGroup::Long;
    return StorageGroup::None;
}

// The engine counts from 0 and the enum from 1, so a plain cast would pick the neighbouring group:
// Long is 3 here but 2 there.
int32_t toSaveGroup(StorageGroup group) {
    switch (group) {
    case StorageGroup::Short: return 0;
    case StorageGroup::Middle: return 1;
    case StorageGroup::Long: return 2;
    case StorageGroup::None: break;
    }
    return -1;
}

StorageGroup fromSaveGroup(int32_t saveGroup) {
    switch (saveGroup) {
    case 0: return StorageGroup::Short;
    case 1: return StorageGroup::Middle;
    case 2: return StorageGroup::Long;
    }
    return StorageGroup::None;
}

// Works on its own copy, so the caller's options keep their zeros. Conversion and condition
// survive only for a single value whose type code lies from Bool to Double: a Double with
// arraySize 4 loses both without an error.
ColumnOptions normaliseOptions(DataType type, uint16_t arraySize, ColumnOptions options) {
    if (options.samplingRate == 0) options.samplingRate = 10;
    if (options.maxLength == 0) options.maxLength = 512;
    auto code = static_cast<int32_t>(type);
    if (code < static_cast<int32_t>(DataType::Bool) || code > static_cast<int32_t>(DataType::Double) ||
        arraySize != 0) {
        options.conversion.reset();
        options.condition.reset();
    }
    return options;
}

}  // namespace quor::core::db
