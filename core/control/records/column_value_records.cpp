#include "column_value_records.h"

#include <algorithm>
#include <cctype>

#include "column_value_json.h"
#include "component_in_port.h"
#include "component_out_port.h"
#include "framework_column_info.h"
#include "quor_time_json.h"
#include "target_pattern.h"

namespace quor::core::interface {

using nlohmann::json;

namespace {

std::string lowerCase(const char* text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The engine stores a converting column's values as the conversion's type.
json convertStored(const db::Column& column, const void* data, uint64_t size) {
    const db::ColumnInfo& info = column.info();
    return convertColumnValueToJson(db::storedTypeOf(info.dataType, info.options), info.arraySize, data, size);
}

// {"data": the list, or null when it is empty, "id", "name"}. Members are moved in: an
// initializer list would copy the whole converted list once more.
template <typename T>
json listRecord(const std::vector<T>& list, const std::string& id, const std::string& name) {
    json j = json::object();
    j["data"] = list.empty() ? json(nullptr) : json(list);
    j["id"] = id;
    j["name"] = name;
    return j;
}

}  // namespace

ColumnInfo::ColumnInfo(const db::Column& column) {
    const db::ColumnInfo& info = column.info();
    if (const fw::ColumnInfo* framework = fw::frameworkInfo(column)) {
        name = framework->dataName();
        source = *framework->parentName();
    } else {
        // The engine name is the creator's name, ":" and the column's definition, which holds
        // no ":" of its own.
        name = info.name.substr(0, std::min(info.name.rfind(':'), info.name.size()));
    }
    const char* label = db::toString(info.dataType);
    dataType = label ? label : "";
    arraySize = info.arraySize;
    columnType = lowerCase(db::toString(info.options.columnType));
    if (info.options.columnType == db::ColumnType::Middle) samplingRate = info.options.samplingRate;
}

namespace {

// The members in ascending key order, each appended at the end of the object: a value stream
// writes one such object per value, and a search per key is what would cost there.
void putColumnInfo(json::object_t& object, const ColumnInfo& info) {
    object.emplace_hint(object.end(), "column_type", info.columnType);
    if (info.arraySize > 0) object.emplace_hint(object.end(), "data_array", info.arraySize);
    object.emplace_hint(object.end(), "data_type", info.dataType);
    object.emplace_hint(object.end(), "name", info.name);
    if (info.samplingRate) object.emplace_hint(object.end(), "sampling_rate", *info.samplingRate);
    object.emplace_hint(object.end(), "source", info.source);
}

}  // namespace

void to_json(json& j, const ColumnInfo& info) {
    j = json::object();
    putColumnInfo(j.get_ref<json::object_t&>(), info);
}

ColumnValue2::ColumnValue2(const db::Column& column, const db::ColumnValue& value)
    : info(column),
      timestamp(value.time),
      value(value.data == nullptr ? json(nullptr) : convertStored(column, value.data, value.size)) {}

ColumnValue2::ColumnValue2(const db::Column& column, const db::RecordEntryView& entry)
    : info(column),
      timestamp(static_cast<int64_t>(entry.header.timestamp)),
      value(entry.header.dataSize == 0 || entry.data == nullptr
                ? json(nullptr)
                : convertStored(column, entry.data, entry.header.dataSize)) {}

void to_json(json& j, const ColumnValue2& value) {
    j = json::object();
    json::object_t& object = j.get_ref<json::object_t&>();
    putColumnInfo(object, value.info);
    object.emplace_hint(object.end(), "timestamp", static_cast<uint64_t>(value.timestamp.nanoseconds()));
    object.emplace_hint(object.end(), "value", value.value);
}

void to_json(json& j, const ValueInfo& info) { j = listRecord(info.data, info.id, info.name); }

OutPortColumnInfo::OutPortColumnInfo(const fw::ComponentOutPort& port, std::string id, std::string name)
    : id(std::move(id)), name(std::move(name)) {
    for (const db::Column& column : port.getColumns(fw::TargetPattern(".*", db::DataTypeBitSet::FULL)))
        data.emplace_back(column);
}

void to_json(json& j, const OutPortColumnInfo& info) { j = listRecord(info.data, info.id, info.name); }

InPortColumnInfo::InPortColumnInfo(fw::ComponentInPort& port, std::string id, std::string name)
    : id(std::move(id)), name(std::move(name)) {
    std::unique_lock<std::mutex> lock = port.lock();
    port.ensureColumnListUpdated();
    for (const fw::InPortColumnInfo& entry : port.getColumnList()) data.emplace_back(entry.column);
}

void to_json(json& j, const InPortColumnInfo& info) { j = listRecord(info.data, info.id, info.name); }

}  // namespace quor::core::interface
