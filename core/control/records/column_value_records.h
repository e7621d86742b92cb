// The control service's records of columns and their stored values, and their JSON:
//
//   ColumnInfo          {"column_type", "data_array" (array columns only), "data_type", "name",
//                        "sampling_rate" (Middle columns only), "source"}
//   ColumnValue2        the keys of its ColumnInfo, "timestamp" (unsigned ns), "value"
//   ValueInfo           {"data": [ColumnValue2...] or null when empty, "id", "name"}
//   OutPortColumnInfo,
//   InPortColumnInfo    {"data": [ColumnInfo...] or null when empty, "id", "name"}
//
// The records are plain values, built while the caller holds the control lock shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "column.h"
#include "multi_column_reader.h"
#include "quor_time.h"

namespace quor::core::fw {
class ComponentInPort;
class ComponentOutPort;
}  // namespace quor::core::fw

namespace quor::core::interface {

// How one database column looks to clients.
struct ColumnInfo {
    // The data name and owning instance come from the framework data of the column (the owner's
    // name is read as one complete text, however often it is replaced). A column without
    // framework data shows the name its creator gave the database and an empty source.
    explicit ColumnInfo(const db::Column& column);

    std::string name;
    std::string source;
    std::string dataType;   // the type's name, empty for a code without one
    int32_t arraySize = 0;  // 0 for a scalar
    std::string columnType;  // "low", "middle", "hight", "none"
    std::optional<double> samplingRate;  // Middle columns only
};
void to_json(nlohmann::json& j, const ColumnInfo& info);

// One stored value of a column. Its bytes are decoded by the type the engine stored them as
// (a conversion's type when the column converts its values) and the column's array size; no
// bytes at all give null.
struct ColumnValue2 {
    // A value read from the column (no data pointer: null).
    ColumnValue2(const db::Column& column, const db::ColumnValue& value);
    // One entry of a reader's record (data size 0: null).
    ColumnValue2(const db::Column& column, const db::RecordEntryView& entry);

    ColumnInfo info;
    time::QuorTime timestamp;
    nlohmann::json value;
};
void to_json(nlohmann::json& j, const ColumnValue2& value);

// The values of one port or flowlink.
struct ValueInfo {
    ValueInfo(std::string id, std::string name) : id(std::move(id)), name(std::move(name)) {}

    std::string id;
    std::string name;
    std::vector<ColumnValue2> data;
};
void to_json(nlohmann::json& j, const ValueInfo& info);

// Every column of an out-port, in the port's order.
struct OutPortColumnInfo {
    OutPortColumnInfo(const fw::ComponentOutPort& port, std::string id, std::string name);

    std::string id;
    std::string name;
    std::vector<ColumnInfo> data;
};
void to_json(nlohmann::json& j, const OutPortColumnInfo& info);

// An in-port's column list, brought up to date and copied under the port's lock.
struct InPortColumnInfo {
    InPortColumnInfo(fw::ComponentInPort& port, std::string id, std::string name);

    std::string id;
    std::string name;
    std::vector<ColumnInfo> data;
};
void to_json(nlohmann::json& j, const InPortColumnInfo& info);

}  // namespace quor::core::interface
