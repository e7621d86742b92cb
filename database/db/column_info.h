// Column kinds and storage groups of catalogue columns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data_type.h"
#include "insert_hold.h"
#include "repeated_line.h"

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

// Values are converted by an engine expression before they are stored, as storedType.
struct ColumnValueConversion {
    DataType storedType = DataType::None;
    std::string expression;
    bool operator==(const ColumnValueConversion&) const = default;
};

// A caller's column definition.
struct ColumnOptions {
    ColumnType columnType = ColumnType::Low;
    StorageGroup storageGroup = StorageGroup::None;
    double samplingRate = 0;   // samples per second; required for Middle; 0 means not set
    int32_t compressionUnit = 0;  // samples per compressed block of a Middle column; <= 0 none
    int32_t dataSize = 0;      // fixed byte size of binary values; 0 means varying length
    int32_t maxLength = 0;     // largest length of a value of varying length; 0 means not set
    std::optional<ColumnValueConversion> conversion;
    std::optional<std::string> condition;  // engine condition each stored value must meet
    bool useIndex = false;                 // the stored data of a Low column is indexed
};

// The type whose values the column stores: a conversion's stored type when it names one, else
// the column's own type. Readers of stored bytes decode them by this type.
DataType storedTypeOf(DataType type, const ColumnOptions& options);

// The options with the defaults filled in: rate 10, maximum length 512, and no conversion or
// condition unless the type is a scalar of bool to double.
ColumnOptions normaliseOptions(DataType type, uint16_t arraySize, ColumnOptions options);

// What a user of the layer attaches to a catalogue entry.
class ColumnAdditionalInfo {
public:
    virtual ~ColumnAdditionalInfo() = default;
};

class Corvanta;

// One entry of a database object's column catalogue.
class ColumnInfo {
public:
    ColumnInfo(Corvanta* database, std::string name, DataType dataType, uint16_t arraySize,
               ColumnOptions options, int32_t columnId)
        : name(std::move(name)),
          dataType(dataType),
          arraySize(arraySize),
          options(std::move(options)),
          columnId(columnId),
          database(database) {}
    virtual ~ColumnInfo() = default;

    // Sets the engine window that realises the options' conversion and condition ("expcnd-"
    // and the column id), replacing an earlier one, or removes it when there is neither. The
    // expression and condition come from outside: each is quoted as one value, and one that
    // cannot be quoted sets no window. Failures are logged, never thrown.
    void setupFilteringWindow();
    // The option string of the filtering window, empty for none; false when a value cannot be
    // quoted.
    static bool makeFilteringWindowParameters(const ColumnOptions& options, std::string* out);

    std::string name;  // the engine column name, also the catalogue key
    DataType dataType;
    uint16_t arraySize;
    ColumnOptions options;
    std::unique_ptr<ColumnAdditionalInfo> additionalInfo;
    // The in-ports of several instances, each on its own thread, set and remove windows on one
    // source column. The mutex is held for the list alone, never across the engine call, so a
    // window callback asking hasWindow never waits behind a change waiting for the window set.
    mutable std::mutex windowMutex;
    std::vector<std::string> windowNames;  // guarded by windowMutex
    int32_t columnId;
    Corvanta* database;
    std::string filterWindowName;
    // The "synchronisation behind" warning about this column: the inserts that find its slot
    // ring full are refused one by one, the log hears of them once, then once a minute with
    // their count.
    mutable RepeatedLine syncBehindWarnings;
    // The same for the "memory ring too small" warning: inserts that would overwrite samples
    // not yet written to the data files are refused.
    mutable RepeatedLine ringFullWarnings;
    // The sampling rate its writer declared: a Middle column's rate, or the rate a Low
    // column's writer expects to write at (its ring was sized by it); 0 when a Low column's
    // writer declared none (options then hold the default 10, which is no rate of the data).
    // Components that size their own columns by their source's rate read it. Each creation of
    // the column sets it, while in-ports read it on other threads.
    std::atomic<double> declaredRate{0};
    // Failed inserts as their callers (the component interfaces) log them.
    mutable RepeatedLine insertFailures;
    // Inserts refused while the synchronisation slots all wait, held and retried in order.
    mutable InsertHold held;
};

}  // namespace quor::core::db
