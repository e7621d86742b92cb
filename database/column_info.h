// Column kinds and storage groups of catalogue columns.
#pragma once

#include <cstdint>
#include <string>

namespace quor::core::db {

// Low: samples with their own timestamps (the engine's L kinds); Middle: samples at a fixed
// sampling rate with a rate history (the engine's M kind). Hight is a name only: the layer
// creates no such column.
enum class ColumnType : int32_t {
    Low = 0,
    Middle = 1,
    Hight = 2,
};

// Where a column's data is kept beyond memory. Short, Middle and Long are the engine's save
// groups 0, 1 and 2, each with its own data-file suffix and keep time; None is memory only.
enum class StorageGroup : int32_t {
    None = 0,
    Short = 1,
    Middle = 2,
    Long = 3,
};

// "Low", "Middle", "Hight"; "None" for any other value.
const char* toString(ColumnType type);
// "Short", "Middle", "Long"; "None" for any other value.
const char* toString(StorageGroup group);
// "S", "M", "L" (the letters of stored file names); "N" for any other value.
const char* toShortString(StorageGroup group);
// The names of toString(StorageGroup), compared exactly; None for any other text.
StorageGroup toStorageGroup(const std::string& text);

// The engine's save group (0, 1, 2) of Short, Middle and Long; -1 for a memory-only column.
int32_t toSaveGroup(StorageGroup group);
// The storage group of an engine save group; None for anything but 0, 1 and 2.
StorageGroup fromSaveGroup(int32_t saveGroup);

}  // namespace quor::core::db
