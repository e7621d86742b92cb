/*
 * Turns flowlinks, the columns they pass and their filters into client records and JSON, and reads
 * such JSON back. Framework objects go in through the record constructors, and the to_json
 * functions then write the records out. In the other direction from_json fills a record, and
 * makeFlowlinkFilter turns a filter record into the framework's filter. Ports are checked while
 * the JSON is read, data name patterns only when the filter is made.
 */
#include "flowlink_records.h"

#include <cmath>

#include "component_instance.h"
#include "core_interface_exception.h"
#include "json_property.h"
#include "json_serialize_deserialize.h"

namespace quor::core::interface {

using nlohmann::json;

namespace {

// The end as a client sees it; absent once its instance is gone.
std::optional<FlowlinkConnectionInfo> endOf(const fw::FlowlinkEnd& end) {
    // The locked pointer keeps the instance alive while its id is read, even if its other owners
    // let go meanwhile.
    std::shared_ptr<fw::ComponentInstance> instance = end.instance.lock();
    if (!instance) return std::nullopt;
    return FlowlinkConnectionInfo{instance->getId().text(), end.port};
}

// A port as given: a boolean counts as 0 or 1, a number must be whole and fit 0..255.
uint8_t readPort(const json& value, const std::string& id) {
    // Booleans come first because the JSON library does not count them as numbers, so the next
    // check would refuse them.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (!value.is_number()) throwNotANumber(value);
    bool fits = false;
    if (value.is_number_unsigned()) {
        // The range is tested at full width before narrowing: 256 cast straight to uint8_t would
        // become 0.
        fits = value.get<uint64_t>() <= 255;
    } else if (value.is_number_integer()) {
        int64_t i = value.get<int64_t>();
        fits = i >= 0 && i <= 255;
    } else {
        double d = value.get<double>();
        // 3.0 passes as port 3, while 3.5 and 256.0 are refused.
        fits = std::isfinite(d) && d == std::trunc(d) && d >= 0 && d <= 255;
    }
    if (!fits) throw CoreInterfaceException(400, ErrorId::API_INSTANCE_LACKS_PORT, id, value.dump());
    // Whole numbers from 0 to 255 are exact in a double, so one conversion serves all three number
    // kinds.
    return static_cast<uint8_t>(value.get<double>());
}

json endJson(const std::optional<FlowlinkConnectionInfo>& end) { return end ? json(*end) : json(nullptr); }

std::optional<FlowlinkConnectionInfo> readEnd(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<FlowlinkConnectionInfo>();
}

}  // namespace

void to_json(json& j, const FlowlinkConnectionInfo& end) { j = json{{"id", end.id}, {"port", end.port}}; }

void from_json(const json& j, FlowlinkConnectionInfo& end) {
    // The id is read before the port because the error for a bad port quotes it.
    end.id = j.at("id").get<std::string>();
    end.port = readPort(j.at("port"), end.id);
}

FlowlinkInfo::FlowlinkInfo(const fw::Flowlink& flowlink)
    : id(flowlink.id().text()), source(endOf(flowlink.getSource())), destination(endOf(flowlink.getDestination())) {}

void to_json(json& j, const FlowlinkInfo& info) {
    j = json{{"source", endJson(info.source)}, {"destination", endJson(info.destination)}};
    if (!info.id.empty()) j["id"] = info.id;
}

void from_json(const json& j, FlowlinkInfo& info) {
    // Resetting first keeps an id or end from an earlier read out of a reused record.
    info = FlowlinkInfo{};
    if (!j.is_object()) return;
    convertJsonOptionalProperty(j, "id", info.id);
    info.source = readEnd(j, "source");
    info.destination = readEnd(j, "destination");
}

FlowlinkColumnInfo::FlowlinkColumnInfo(const fw::Flowlink& flowlink, std::string id, std::string name)
    : id(std::move(id)), name(std::move(name)) {
    for (const db::Column& column : flowlink.getSourceColumns(fw::TargetPattern(".*", db::DataTypeBitSet::FULL)))
        data.emplace_back(column);
}

void to_json(json& j, const FlowlinkColumnInfo& info) {
    // Starting from an explicit array makes a flowlink without columns give [] rather than null.
    j = json{{"data", json::array()}, {"id", info.id}, {"name", info.name}};
    json& data = j["data"];
    for (const ColumnInfo& column : info.data) data.push_back(column);
}

FlowlinkFilterSetting::FlowlinkFilterSetting(const fw::FlowlinkFilter& filter) : pass(filter.pass) {
    OutportTarget target(filter.pattern);
    dataName = std::move(target.dataName);
    dataTypes = std::move(target.dataTypes);
}

void to_json(json& j, const FlowlinkFilterSetting& setting) {
    OutportTarget target;
    target.dataName = setting.dataName;
    target.dataTypes = setting.dataTypes;
    j = json{{"pass", setting.pass}, {"target", target}};
}

void from_json(const json& j, FlowlinkFilterSetting& setting) {
    // After the reset, a missing "target" leaves ".*" and no type list, so the entry covers every
    // column.
    setting = FlowlinkFilterSetting{};
    if (auto it = j.find("pass"); it != j.end()) setting.pass = it->get<bool>();
    if (auto it = j.find("target"); it != j.end()) {
        OutportTarget target = it->get<OutportTarget>();
        setting.dataName = std::move(target.dataName);
        setting.dataTypes = std::move(target.dataTypes);
    }
}

fw::FlowlinkFilter makeFlowlinkFilter(const FlowlinkFilterSetting& setting) {
    OutportTarget target;
    target.dataName = setting.dataName;
    target.dataTypes = setting.dataTypes;
    return fw::FlowlinkFilter{setting.pass, makeTargetPattern(target)};
}

}  // namespace quor::core::interface
