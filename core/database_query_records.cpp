/*
 * Turns a JSON request into a query request, and the engine's cells, records and results into the
 * JSON answer. The constructors take over the engine's column descriptions and cells, replacing
 * each type by its name. Serialisation then nests: the response writes its result, the result its
 * records, and a record its cells, each through the to_json overload for its type.
 */
#include "database_query_records.h"

#include <algorithm>

#include "column_value_json.h"
#include "data_type.h"
#include "json_property.h"

namespace quor::core::interface {

using nlohmann::json;

// Names and messages come from components and the engine, which may hold any bytes: what is
// not well-formed UTF-8 is replaced so that the answer can always be written as JSON text.

namespace {

// A null name becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string typeName(db::DataType type) {
    const char* name = db::toString(type);
    return name != nullptr ? name : "";
}

}  // namespace

void from_json(const json& j, DatabaseQueryRequest& request) {
    // Resetting first keeps values of an earlier parse out of a reused object. A missing "query"
    // throws the JSON library's exception.
    request = DatabaseQueryRequest{};
    request.query = j.at("query").get<std::string>();
    // A boolean timeout counts as a number: true gives 1, false gives 0.
    if (auto it = j.find("timeout"); it != j.end())
        request.timeout = it->is_boolean() ? (it->get<bool>() ? 1 : 0) : readJsonNumber<int32_t>(*it, "timeout");
    convertJsonOptionalProperty(j, "timestamp_unit", request.timestampUnit, "nanosecond");
    convertJsonOptionalNumber(j, "omit_option", request.omitOption);
}

DatabaseQueryColumnMeta::DatabaseQueryColumnMeta(const db::ColumnMeta& meta)
    : name(meta.name), dataType(typeName(meta.dataType)), arraySize(meta.arraySize) {}

void to_json(json& j, const DatabaseQueryColumnMeta& meta) {
    j = json{{"data_array", meta.arraySize}, {"data_type", meta.dataType}, {"name", validUtf8(meta.name)}};
}

// The name and bytes are moved out of the cell. An array size of 1 marks a scalar and gives
// element count 0, while 3 stays 3.
DatabaseQueryRecordData::DatabaseQueryRecordData(db::QueryRecordData&& cell)
    : name(std::move(cell.name)),
      dataType(typeName(cell.dataType)),
      arraySize(cell.arraySize),
      isNull(cell.null),
      value(std::move(cell.bytes)),
      valueSize(cell.size),
      elementCount(cell.arraySize == 1 ? 0 : cell.arraySize) {}

void to_json(json& j, const DatabaseQueryRecordData& data) {
    j = json{{"data_array", data.arraySize}, {"data_type", data.dataType}, {"name", validUtf8(data.name)}};
    // A null cell still carries the "value" key, and its bytes are never looked at.
    if (data.isNull) {
        j["value"] = nullptr;
        return;
    }
    // Never past the bytes held, whatever size was recorded beside them.
    uint64_t size = std::min<uint64_t>(data.valueSize, data.value.size());
    // The type is recovered from its name, as the cell keeps only the text. With a recorded size
    // of 16 but 8 bytes held, 8 is passed.
    j["value"] = convertColumnValueToJson(db::getDataTypeFromString(data.dataType), data.elementCount,
                                          data.value.data(), size);
}

void to_json(json& j, const DatabaseQueryRecord& record) {
    j = json{{"data", record.data},
             {"record_type", record.recordType == 'S' ? "S" : "D"},
             {"timestamp", record.timestamp},
             {"window_id", record.windowId}};
}

void to_json(json& j, const DatabaseQueryResult& result) {
    // Column names take precedence: when there are some, "columns" is the only key and any records
    // are left out.
    if (!result.columnNames.empty()) {
        json names = json::array();
        for (const std::string& name : result.columnNames) names.push_back(validUtf8(name));
        j = json{{"columns", std::move(names)}};
        return;
    }
    j = json{{"record_columns", result.recordColumns}, {"records", result.records}};
}

void to_json(json& j, const DatabaseQueryResponse& response) {
    j = json{{"query", validUtf8(response.query)}, {"success", response.success}, {"timestamp_unit", response.timestampUnit}};
    // Exactly one of "result" and "error" is present, chosen by the success flag.
    if (response.success)
        j["result"] = response.result;
    else
        j["error"] = json{{"code", response.errorCode}, {"message", validUtf8(response.errorMessage)}};
}

}  // namespace quor::core::interface
