// Names of column kinds and storage groups, and the storage groups' engine save groups.
#include "column_info.h"

#include <sd.h>
#include <sdts_col.h>
#include <sdts_db.h>
#include <sdts_win.h>

#include <vector>

#include "database_corvanta.h"
#include "logging.h"

namespace quor::core::db {

DataType storedTypeOf(DataType type, const ColumnOptions& options) {
    if (options.conversion && options.conversion->storedType != DataType::None)
        return options.conversion->storedType;
    return type;
}

const char* toString(ColumnType type) {
    switch (type) {
    case ColumnType::Low: return "Low";
    case ColumnType::Middle: return "Middle";
    case ColumnType::Hight: return "Hight";
    }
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

// Any text that is not an exact match gives None, so a misspelt or lower-case name such as "short"
// turns into a memory-only group without an error.
StorageGroup toStorageGroup(const std::string& text) {
    if (text == "Short") return StorageGroup::Short;
    if (text == "Middle") return StorageGroup::Middle;
    if (text == "Long") return StorageGroup::Long;
    return StorageGroup::None;
}

// Save groups are one lower than the enum values: Short is 1 in the enum but 0 in the engine. A
// plain cast in place of this switch would pick the neighbouring group.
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

ColumnOptions normaliseOptions(DataType type, uint16_t arraySize, ColumnOptions options) {
    // Only an exact 0 counts as not set. The options are a copy, so the caller's own still show
    // whether a rate was given, which createColumn needs for the declared rate.
    if (options.samplingRate == 0) options.samplingRate = 10;
    if (options.maxLength == 0) options.maxLength = 512;
    auto code = static_cast<int32_t>(type);
    // The test relies on the numeric order of DataType from Bool to Double. An arraySize of 1
    // already counts as an array here and loses its conversion and condition; only 0 is a scalar.
    if (code < static_cast<int32_t>(DataType::Bool) || code > static_cast<int32_t>(DataType::Double) ||
        arraySize != 0) {
        options.conversion.reset();
        options.condition.reset();
    }
    return options;
}

namespace {

// key=value; with the value quoted for the engine's parameter reader, so that an expression
// from outside stays one value and cannot add keys (a user-function library, for one).
bool appendPair(std::string* out, const char* key, const std::string& value) {
    // c_str() below ends at the first NUL, so an expression containing one would reach the engine
    // cut short. It is refused before anything is added to out.
    if (value.find('\0') != std::string::npos) return false;
    // Room for every character doubled plus eight bytes: an expression of 10 characters gets 28.
    std::vector<char> quoted(value.size() * 2 + 8);
    if (sdts_quote_value(value.c_str(), quoted.data(), quoted.size()) < 0) return false;
    *out += key;
    *out += '=';
    *out += quoted.data();
    *out += ';';
    return true;
}

}  // namespace

// On false, out may already hold the conversion's pair, because the condition is quoted after it;
// the text must not be used then.
bool ColumnInfo::makeFilteringWindowParameters(const ColumnOptions& options, std::string* out) {
    out->clear();
    if (options.conversion && !options.conversion->expression.empty() &&
        !appendPair(out, "UDP_EXPR", options.conversion->expression))
        return false;
    if (options.condition && !options.condition->empty() &&
        !appendPair(out, "UDP_COND", *options.condition))
        return false;
    return true;
}

void ColumnInfo::setupFilteringWindow() {
    sdtsdb_t* db = database->engineHandle();
    // The old window is removed before the new options are looked at, so options without
    // conversion and condition leave none behind. Clearing the name keeps a later call from
    // unsetting it again.
    if (!filterWindowName.empty()) {
        sdts_unset_win(db, columnId, filterWindowName.c_str());
        filterWindowName.clear();
    }
    std::string params;
    if (!makeFilteringWindowParameters(options, &params)) {
        // Handled like a refusal of the engine: logged, no window.
        writeLog(Level::ERROR, "set_win failed: cid=%d, windowName=expcnd-%d, params=<unquotable>, err=%d\n",
                 columnId, columnId, SDTS_E_UNQUOTABLE);
        return;
    }
    if (params.empty()) return;
    // Column 7 gets "expcnd-7". The name is recorded before the engine answers and stays after a
    // refusal, so the next call unsets it in either case and ignores the result.
    filterWindowName = "expcnd-" + std::to_string(columnId);
    writeLog(Level::DEBUG, "set_exprcond_window: windowName=%s, params='%s'\n", filterWindowName.c_str(),
             params.c_str());
    if (sdts_set_win(db, columnId, filterWindowName.c_str(), 1, params.c_str(), nullptr, nullptr) < 0)
        writeLog(Level::ERROR, "set_win failed: cid=%d, windowName=%s, params=%s, err=%d\n", columnId,
                 filterWindowName.c_str(), params.c_str(), sd_get_err());
}

}  // namespace quor::core::db
