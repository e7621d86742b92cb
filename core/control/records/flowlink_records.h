// The control service's records of flowlinks and of their filters, and their JSON:
//
//   FlowlinkConnectionInfo  {"id": string, "port": number 0..255}      (both required)
//   FlowlinkInfo            {"destination": end or null, "id" (only when not empty),
//                            "source": end or null}
//   GetFlowlinksResponse    {"<flowlink id>": FlowlinkInfo, ...}
//   FlowlinkColumnInfo      {"data": [ColumnInfo...] (always an array), "id", "name"}
//   FlowlinkFilterSetting   {"pass": bool, "target": {"data_name", "data_types": [..] or null}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "column_value_records.h"
#include "flowlink.h"

namespace quor::core::interface {

// One end of a flowlink: an out-port of the source, an in-port of the destination.
struct FlowlinkConnectionInfo {
    std::string id;
    uint8_t port = 0;
};
void to_json(nlohmann::json& j, const FlowlinkConnectionInfo& end);
// "id" must be a string. "port" must be a number or a boolean (the JSON library's type error
// otherwise); one that is no whole number within 0..255 is refused with 400, error 135 (the
// id, the port as given) rather than wrapped round onto the status port.
void from_json(const nlohmann::json& j, FlowlinkConnectionInfo& end);

struct FlowlinkInfo {
    FlowlinkInfo() = default;
    // Each end is copied under the flowlink's lock (reference and port only); an end whose
    // instance no longer exists is absent.
    explicit FlowlinkInfo(const fw::Flowlink& flowlink);

    std::string id;
    std::optional<FlowlinkConnectionInfo> source;
    std::optional<FlowlinkConnectionInfo> destination;
};
void to_json(nlohmann::json& j, const FlowlinkInfo& info);
// A body that is no object reads as an empty id without ends; null ends are absent.
void from_json(const nlohmann::json& j, FlowlinkInfo& info);

using GetFlowlinksResponse = std::unordered_map<std::string, FlowlinkInfo>;

// The source columns a flowlink passes (all names, all types, its filters applied).
struct FlowlinkColumnInfo {
    FlowlinkColumnInfo(const fw::Flowlink& flowlink, std::string id, std::string name);

    std::string id;
    std::string name;
    std::vector<ColumnInfo> data;
};
void to_json(nlohmann::json& j, const FlowlinkColumnInfo& info);

// One entry of a flowlink's filter list.
struct FlowlinkFilterSetting {
    FlowlinkFilterSetting() = default;
    explicit FlowlinkFilterSetting(const fw::FlowlinkFilter& filter);

    bool pass = false;  // an entry sent without "pass" holds its columns back
    std::string dataName = ".*";
    std::optional<std::vector<std::string>> dataTypes;  // absent: every type
};
void to_json(nlohmann::json& j, const FlowlinkFilterSetting& setting);
void from_json(const nlohmann::json& j, FlowlinkFilterSetting& setting);

// The framework's filter; a data name that does not compile: 400, error 164 (the name, the
// expression library's error code, its text).
fw::FlowlinkFilter makeFlowlinkFilter(const FlowlinkFilterSetting& setting);

}  // namespace quor::core::interface
