// The records of a database query and their JSON (object keys in ascending byte order):
//
//   DatabaseQueryRequest      {"query" (required), "timeout" (seconds; a boolean counts as 0
//                             or 1), "timestamp_unit" (absent: "nanosecond"), "omit_option"
//                             (absent: 0)}
//   DatabaseQueryResponse     {"query", "success", "timestamp_unit"} and either "result"
//                             (success) or "error": {"code", "message"}, never both
//   DatabaseQueryResult       {"columns": [names]} when the column-name list is not empty,
//                             else {"record_columns": [..], "records": [..]}
//   DatabaseQueryColumnMeta   {"data_array", "data_type", "name"}
//   DatabaseQueryRecord       {"data": [..], "record_type": "S" or "D", "timestamp",
//                             "window_id"}
//   DatabaseQueryRecordData   {"data_array", "data_type", "name", "value"}: null for a null
//                             cell, else the stored value as JSON by its type name and element
//                             count (convertColumnValueToJson)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "query_executer.h"

namespace quor::core::interface {

struct DatabaseQueryRequest {
    std::string query;
    int32_t timeout = 0;  // seconds
    std::string timestampUnit = "nanosecond";
    int32_t omitOption = 0;
};
// A missing or non-string "query" and a "timeout" or "omit_option" that is no number are the
// JSON library's errors; a number beyond 32 bits is a 400 with error 143.
void from_json(const nlohmann::json& j, DatabaseQueryRequest& request);

struct DatabaseQueryColumnMeta {
    DatabaseQueryColumnMeta() = default;
    explicit DatabaseQueryColumnMeta(const db::ColumnMeta& meta);

    std::string name;
    std::string dataType;  // the data type's name, empty for a code without one
    int32_t arraySize = 0;
};
void to_json(nlohmann::json& j, const DatabaseQueryColumnMeta& meta);

struct DatabaseQueryRecordData {
    DatabaseQueryRecordData() = default;
    // Takes the cell's value bytes over.
    explicit DatabaseQueryRecordData(db::QueryRecordData&& cell);

    std::string name;
    std::string dataType;
    int32_t arraySize = 0;  // as the database reports it
    bool isNull = false;
    std::vector<uint8_t> value;
    uint64_t valueSize = 0;
    int32_t elementCount = 0;  // the array size, 1 counting as 0 (a scalar)
};
void to_json(nlohmann::json& j, const DatabaseQueryRecordData& data);

struct DatabaseQueryRecord {
    uint64_t timestamp = 0;  // in the query's timestamp unit
    int32_t windowId = 0;
    char recordType = 0;  // 'S' statistics, anything else data
    std::vector<DatabaseQueryRecordData> data;
};
void to_json(nlohmann::json& j, const DatabaseQueryRecord& record);

struct DatabaseQueryResult {
    std::vector<DatabaseQueryRecord> records;
    std::vector<DatabaseQueryColumnMeta> recordColumns;
    std::vector<std::string> columnNames;
};
void to_json(nlohmann::json& j, const DatabaseQueryResult& result);

struct DatabaseQueryResponse {
    std::string query;
    std::string timestampUnit;  // empty when the query failed before the unit was known
    bool success = false;
    std::string errorCode;
    std::string errorMessage;
    DatabaseQueryResult result;
};
void to_json(nlohmann::json& j, const DatabaseQueryResponse& response);

}  // namespace quor::core::interface
