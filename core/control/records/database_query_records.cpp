/*
 * Turns a query request's JSON into a record and query answers back into JSON. Cells and column
 * descriptions are taken over from the engine's structures by the constructors. Writing runs top
 * down: a response converts its result, which converts its record list, and each record its cells,
 * with the JSON library picking the to_json overload for each nested type.
 */
#include "database_query_records.h"

#include <algorithm>

#include "column_value_json.h"
#include "data_type.h"
#include "json_property.h"

namespace quor::core::interface {

using nlohmann::json;

// Objects are filled member by member in key order with their values moved in: an answer may
// hold a hundred thousand rows, and an initializer list would copy every subtree once more.
//
// Names and messages come from components and the engine, which may hold any bytes: what is
// not well-formed UTF-8 is replaced so that the answer can always be written as JSON text.

namespace {

std::string typeName(db::DataType type) {
    const char* name = db::toString(type);
    // Building a std::string from a null pointer is undefined, so a type without a name becomes
    // empty text.
    return name != nullptr ? name : "";
}

}  // namespace

void from_json(const json& j, DatabaseQueryRequest& request) {
    // Starts from the defaults, so a reused request keeps nothing from an earlier body.
    request = DatabaseQueryRequest{};
    // The one required member: at throws when the key is missing or the body is not an object, so
    // the lookups below always see an object.
    request.query = j.at("query").get<std::string>();
    // readJsonNumber rejects booleans, so they are mapped here first: true gives 1, false 0.
    if (auto it = j.find("timeout"); it != j.end())
        request.timeout = it->is_boolean() ? (it->get<bool>() ? 1 : 0) : readJsonNumber<int32_t>(*it, "timeout");
    convertJsonOptionalProperty(j, "timestamp_unit", request.timestampUnit, "nanosecond");
    convertJsonOptionalNumber(j, "omit_option", request.omitOption);
}

DatabaseQueryColumnMeta::DatabaseQueryColumnMeta(const db::ColumnMeta& meta)
    : name(meta.name), dataType(typeName(meta.dataType)), arraySize(meta.arraySize) {}

void to_json(json& j, const DatabaseQueryColumnMeta& meta) {
    j = json::object();
    json::object_t& object = j.get_ref<json::object_t&>();
    // The hint makes each insertion constant time only while every new key sorts after the last
    // one; a key added out of order still lands correctly but costs a search.
    object.emplace_hint(object.end(), "data_array", meta.arraySize);
    object.emplace_hint(object.end(), "data_type", meta.dataType);
    object.emplace_hint(object.end(), "name", validUtf8(meta.name));
}

// Takes over the cell's name and bytes without copying. An array size of 1 becomes element count
// 0, which the converter treats as a scalar: a single 7 is written as 7, not [7], while
// "data_array" still shows 1.
DatabaseQueryRecordData::DatabaseQueryRecordData(db::QueryRecordData&& cell)
    : name(std::move(cell.name)),
      dataType(typeName(cell.dataType)),
      arraySize(cell.arraySize),
      isNull(cell.null),
      value(std::move(cell.bytes)),
      valueSize(cell.size),
      elementCount(cell.arraySize == 1 ? 0 : cell.arraySize) {}

void to_json(json& j, const DatabaseQueryRecordData& data) {
    j = json::object();
    json::object_t& object = j.get_ref<json::object_t&>();
    object.emplace_hint(object.end(), "data_array", data.arraySize);
    object.emplace_hint(object.end(), "data_type", data.dataType);
    object.emplace_hint(object.end(), "name", validUtf8(data.name));
    if (data.isNull) {
        object.emplace_hint(object.end(), "value", nullptr);
        return;
    }
    // Never past the bytes held, whatever size was recorded beside them.
    uint64_t size = std::min<uint64_t>(data.valueSize, data.value.size());
    // Only the type's name is kept in the record, so the type is looked up from it again. With
    // four int32 elements but 10 bytes held, the first two are converted and the other two become
    // null.
    object.emplace_hint(object.end(), "value",
                        convertColumnValueToJson(db::getDataTypeFromString(data.dataType), data.elementCount,
                                                 data.value.data(), size));
}

void to_json(json& j, const DatabaseQueryRecord& record) {
    j = json::object();
    json::object_t& object = j.get_ref<json::object_t&>();
    object.emplace_hint(object.end(), "data", json(record.data));
    // Any code other than 'S' is written as "D".
    object.emplace_hint(object.end(), "record_type", record.recordType == 'S' ? "S" : "D");
    object.emplace_hint(object.end(), "timestamp", record.timestamp);
    object.emplace_hint(object.end(), "window_id", record.windowId);
}

void to_json(json& j, const DatabaseQueryResult& result) {
    j = json::object();
    json::object_t& object = j.get_ref<json::object_t&>();
    // The two forms exclude each other: with column names present, records are left out even if
    // there are some.
    if (!result.columnNames.empty()) {
        json names = json::array();
        for (const std::string& name : result.columnNames) names.push_back(validUtf8(name));
        object.emplace("columns", std::move(names));
        return;
    }
    // "record_columns" goes first because '_' sorts before 's'.
    object.emplace_hint(object.end(), "record_columns", json(result.recordColumns));
    object.emplace_hint(object.end(), "records", json(result.records));
}

void to_json(json& j, const DatabaseQueryResponse& response) {
    j = json::object();
    json::object_t& object = j.get_ref<json::object_t&>();
    // A failed answer carries "error" and no "result", a successful one the reverse; the query
    // text is echoed in both.
    if (!response.success)
        object.emplace("error", json{{"code", response.errorCode}, {"message", validUtf8(response.errorMessage)}});
    object.emplace("query", validUtf8(response.query));
    if (response.success) object.emplace("result", json(response.result));
    object.emplace("success", response.success);
    object.emplace("timestamp_unit", response.timestampUnit);
}

}  // namespace quor::core::interface
