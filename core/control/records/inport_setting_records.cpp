/*
 * Translates in-port settings between the framework's form and the records that clients exchange
 * as JSON. For output, constructors build the records from framework objects and to_json writes
 * them. For input, from_json fills the records and checks times and the window type, then
 * convert() builds the framework objects, compiling the patterns on the way. InPortSetting ties
 * the parts together and its convert() calls those of its members. Times stay unsigned nanosecond
 * counts in the records and become signed durations only in convert(), which relies on the range
 * check done while reading.
 */
#include "inport_setting_records.h"

#include <chrono>
#include <limits>
#include <regex>

#include "aggregation_stat_type.h"
#include "core_interface_exception.h"
#include "data_type.h"
#include "json_property.h"

namespace quor::core::interface {

using nlohmann::json;

namespace {

// A time in nanoseconds as the framework's durations hold it: whole, not negative, within
// their signed 64 bits.
uint64_t readNanoseconds(const json& value, const char* key) {
    uint64_t ns = readJsonNumber<uint64_t>(value, key);
    // The unsigned reader accepts values up to 2^64-1, but a duration holds at most 2^63-1.
    // Without this check 9223372036854775808 would turn negative in toDuration.
    if (ns > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throwNumberOutOfRange(key, value);
    return ns;
}

// A missing key leaves the target's default in place. A null counts as present and goes to the
// number reader.
void readOptionalNanoseconds(const json& j, const char* key, uint64_t& target) {
    if (auto it = j.find(key); it != j.end()) target = readNanoseconds(*it, key);
}

// The cast does not check its range: counts read from JSON were bounded by readNanoseconds, and a
// count set by other code must also stay within 2^63-1.
std::chrono::nanoseconds toDuration(uint64_t ns) { return std::chrono::nanoseconds(static_cast<int64_t>(ns)); }
uint64_t fromDuration(std::chrono::nanoseconds d) { return static_cast<uint64_t>(d.count()); }

// A member that must be a string when present.
void readString(const json& j, const char* key, std::string& target) {
    // A null is not treated as missing here: get raises the JSON library's type error for it.
    if (auto it = j.find(key); it != j.end()) target = it->get<std::string>();
}

}  // namespace

// --- source pattern ---

InPortTargetSourcePattern::InPortTargetSourcePattern(const fw::TargetSourcePattern& pattern)
    : sourceName(pattern.sourceText()), dataName(pattern.text()) {
    // A full set leaves the list absent, which to_json writes as null. A set with no named type
    // gives an empty list instead, so the two stay distinct.
    if (pattern.dataTypes() == db::DataTypeBitSet::FULL) return;
    dataTypes.emplace();
    // Type codes start at 1 and bits at 0, so code 1 is tested at bit 0 and code 20 at bit 19.
    for (int32_t code = 1; code <= db::DATA_TYPE_NAMED_COUNT; ++code)
        if (pattern.dataTypes().test(static_cast<std::size_t>(code - 1)))
            dataTypes->emplace_back(db::getMetaDataTypeLabel(static_cast<db::DataType>(code)));
}

fw::TargetSourcePattern InPortTargetSourcePattern::convert() const {
    db::DataTypeBitSet types = dataTypes ? db::DataTypeBitSet(*dataTypes) : db::DataTypeBitSet::FULL;
    // The expressions are compiled when the pattern is constructed, so a bad text first shows up
    // here and not in from_json. Catching it turns the library's exception into a client error
    // that carries both texts.
    try {
        return fw::TargetSourcePattern(sourceName, dataName, types);
    } catch (const std::regex_error& e) {
        throw CoreInterfaceException(400, ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_SOURCE_PATTERN, sourceName,
                                     dataName, static_cast<int32_t>(e.code()), e.what());
    }
}

void to_json(json& j, const InPortTargetSourcePattern& pattern) {
    j = json{{"source_name", pattern.sourceName},
             {"data_name", pattern.dataName},
             {"data_types", pattern.dataTypes ? json(*pattern.dataTypes) : json(nullptr)}};
}

void from_json(const json& j, InPortTargetSourcePattern& pattern) {
    // Anything that is no object, null included, stops after this reset and therefore means all
    // sources, all names and all types.
    pattern = InPortTargetSourcePattern{};
    if (!j.is_object()) return;
    readString(j, "source_name", pattern.sourceName);
    readString(j, "data_name", pattern.dataName);
    convertJsonOptionalProperty(j, "data_types", pattern.dataTypes);
}

// --- column data ---

InPortColumnDataSetting::InPortColumnDataSetting(const fw::InPortTargetColumnDataSpec& rule)
    : rawData(rule.dataSpec.raw) {
    for (const fw::TargetSourcePattern& pattern : rule.targets) target.emplace_back(pattern);
    const db::AggregationStatTypeBitSet& stats = rule.dataSpec.statistics;
    // Bit n stands for the statistic type with value n + 1. Each set bit goes to the first group
    // that contains it; a bit in none of the four groups does not appear in the record.
    for (std::size_t bit = 0; bit < static_cast<std::size_t>(db::AGGREGATION_STAT_TYPE_COUNT); ++bit) {
        if (!stats.test(bit)) continue;
        std::string name = db::toString(static_cast<db::AggregationStatType>(bit + 1));
        // Both typical bits set: the later one, "newer", is the value.
        if (db::AggregationStatTypeBitSet::TYPICAL_ALL.test(bit)) typicalValue = name;
        else if (db::AggregationStatTypeBitSet::BASIC_ALL.test(bit)) basicStatistics.push_back(name);
        else if (db::AggregationStatTypeBitSet::EX1_ALL.test(bit)) ex1Statistics.push_back(name);
        else if (db::AggregationStatTypeBitSet::EX2_ALL.test(bit)) ex2Statistics.push_back(name);
    }
}

fw::InPortTargetColumnDataSpec InPortColumnDataSetting::convert() const {
    fw::InPortTargetColumnDataSpec rule;
    for (const InPortTargetSourcePattern& pattern : target) rule.targets.push_back(pattern.convert());
    rule.dataSpec.raw = rawData;
    // The three lists are merged into one bit set, so a name given twice sets a single bit and the
    // list it came from is forgotten.
    db::AggregationStatTypeBitSet stats(basicStatistics);
    stats |= db::AggregationStatTypeBitSet(ex1Statistics);
    stats |= db::AggregationStatTypeBitSet(ex2Statistics);
    // The enum starts at 1, hence the minus one. An absent or different typical value matches
    // neither line and adds no bit. As the record holds one value, a framework rule with both bits
    // set comes back from a round trip with "newer" alone.
    if (typicalValue == "older") stats.set(static_cast<std::size_t>(db::AggregationStatType::Older) - 1);
    if (typicalValue == "newer") stats.set(static_cast<std::size_t>(db::AggregationStatType::Newer) - 1);
    rule.dataSpec.statistics = stats;
    return rule;
}

void to_json(json& j, const InPortColumnDataSetting& setting) {
    j = json{{"target", setting.target}, {"raw_data", setting.rawData}};
    // The typical value is left out when absent, whereas the three statistic lists are written
    // even when empty.
    if (setting.typicalValue) j["typical_value"] = *setting.typicalValue;
    j["basic_statistics"] = setting.basicStatistics;
    j["ex1_statistics"] = setting.ex1Statistics;
    j["ex2_statistics"] = setting.ex2Statistics;
}

void from_json(const json& j, InPortColumnDataSetting& setting) {
    // The reset restores raw_data to true before the optional keys are read. A null
    // "typical_value" counts as absent, but a null "raw_data" is a type error. An empty "target"
    // array is accepted and gives a rule without patterns.
    setting = InPortColumnDataSetting{};
    setting.target = j.at("target").get<std::vector<InPortTargetSourcePattern>>();
    if (auto it = j.find("raw_data"); it != j.end()) setting.rawData = it->get<bool>();
    if (auto it = j.find("typical_value"); it != j.end() && !it->is_null())
        setting.typicalValue = it->get<std::string>();
    convertJsonOptionalProperty(j, "basic_statistics", setting.basicStatistics);
    convertJsonOptionalProperty(j, "ex1_statistics", setting.ex1Statistics);
    convertJsonOptionalProperty(j, "ex2_statistics", setting.ex2Statistics);
}

// --- windows ---

TumblingWindow::TumblingWindow(const db::TumblingWindow& window) : timeSpan(fromDuration(window.length)) {}

db::TumblingWindow TumblingWindow::convert() const { return db::TumblingWindow{toDuration(timeSpan)}; }

void to_json(json& j, const TumblingWindow& window) { j = json{{"time_span", window.timeSpan}}; }

void from_json(const json& j, TumblingWindow& window) {
    // The JSON value is kept at hand so that the error for a zero span can quote it as the client
    // sent it.
    const json& value = j.at("time_span");
    window.timeSpan = readNanoseconds(value, "time_span");
    if (window.timeSpan == 0) throwNumberOutOfRange("time_span", value);
}

ValueChangeWindow::ValueChangeWindow(const fw::InPortValueChangeWindow& window)
    : columns(window.pattern), maxDuration(fromDuration(window.maxDuration)) {}

// Converting the columns compiles their pattern, so this can throw the 400 for an invalid
// expression.
fw::InPortValueChangeWindow ValueChangeWindow::convert() const {
    return fw::InPortValueChangeWindow{columns.convert(), toDuration(maxDuration)};
}

void to_json(json& j, const ValueChangeWindow& window) {
    j = json{{"columns", window.columns}, {"max_duration", window.maxDuration}};
}

// No reset is needed because both members are required and overwritten. Unlike a tumbling span, a
// maximum duration of 0 is accepted here.
void from_json(const json& j, ValueChangeWindow& window) {
    window.columns = j.at("columns").get<InPortTargetSourcePattern>();
    window.maxDuration = readNanoseconds(j.at("max_duration"), "max_duration");
}

// The member shares its name with the parameter, so it must be reached through this. If neither
// alternative matches, the variant keeps its default, a tumbling window of 1 s.
InportSettingWindow::InportSettingWindow(const fw::InPortWindow& window) {
    if (const auto* tumbling = std::get_if<db::TumblingWindow>(&window)) this->window = TumblingWindow(*tumbling);
    else if (const auto* change = std::get_if<fw::InPortValueChangeWindow>(&window))
        this->window = ValueChangeWindow(*change);
}

void to_json(json& j, const InportSettingWindow& window) {
    if (const auto* change = std::get_if<ValueChangeWindow>(&window.window)) {
        // This assignment replaces the whole JSON object, so "window_type" has to be added after
        // it or it would be lost.
        j = *change;
        j["window_type"] = "value_change";
    } else {
        j = std::get<TumblingWindow>(window.window);
        j["window_type"] = "tumbling";
    }
}

void from_json(const json& j, InportSettingWindow& window) {
    window = InportSettingWindow{};
    // The window's own fields sit beside "window_type" in the same object, which is why the chosen
    // type is read from j itself and not from a nested member.
    std::string type = j.at("window_type").get<std::string>();
    if (type == "tumbling") window.window = j.get<TumblingWindow>();
    else if (type == "value_change") window.window = j.get<ValueChangeWindow>();
    else throw CoreInterfaceException(400, ErrorId::API_JSON_VALUE_ERROR, "window_type", type);
}

// --- event ---

InPortEvent::InPortEvent(const fw::InPortEvent& event)
    : sourceName(event.sourceName), dataName(event.dataName), preEventTime(fromDuration(event.timeBefore)),
      postEventTime(fromDuration(event.timeAfter)) {}

// The names are handed on as plain text, and the 120 s limit is not tested again: it is applied
// only when the event is read from JSON.
fw::InPortEvent InPortEvent::convert() const {
    return fw::InPortEvent{sourceName, dataName, toDuration(preEventTime), toDuration(postEventTime)};
}

void to_json(json& j, const InPortEvent& event) {
    j = json{{"source_name", event.sourceName},
             {"data_name", event.dataName},
             {"pre_event_time", event.preEventTime},
             {"post_event_time", event.postEventTime}};
}

// Writes an empty optional as null. The whole setting does not depend on this, since it leaves the
// "event" key out when there is none.
void to_json(json& j, const std::optional<InPortEvent>& event) {
    if (event) to_json(j, *event);
    else j = nullptr;
}

void from_json(const json& j, InPortEvent& event) {
    event = InPortEvent{};
    event.sourceName = j.at("source_name").get<std::string>();
    event.dataName = j.at("data_name").get<std::string>();
    readOptionalNanoseconds(j, "pre_event_time", event.preEventTime);
    readOptionalNanoseconds(j, "post_event_time", event.postEventTime);
    // The limit itself is allowed: 120000000000 passes and 120000000001 is refused. The two times
    // are checked separately, so an event may span 240 s in total.
    if (event.preEventTime > MAX_INPORT_EVENT_TIME_NS)
        throw CoreInterfaceException(400, ErrorId::API_JSON_VALUE_ERROR, "pre_event_time",
                                     std::to_string(event.preEventTime));
    if (event.postEventTime > MAX_INPORT_EVENT_TIME_NS)
        throw CoreInterfaceException(400, ErrorId::API_JSON_VALUE_ERROR, "post_event_time",
                                     std::to_string(event.postEventTime));
}

// --- column order output ---

InportSettingSpecifyColumn::InportSettingSpecifyColumn(fw::SpecifyColumn column)
    : sourceName(std::move(column.sourceName)), dataName(std::move(column.dataName)),
      outputName(std::move(column.outputName)) {}

void to_json(json& j, const InportSettingSpecifyColumn& column) {
    // The key is "outputname", without an underscore, unlike its neighbours. The reader looks for
    // the same spelling, so both must change together.
    j = json{{"source_name", column.sourceName}, {"data_name", column.dataName}, {"outputname", column.outputName}};
}

void from_json(const json& j, InportSettingSpecifyColumn& column) {
    column = InportSettingSpecifyColumn{};
    column.sourceName = j.at("source_name").get<std::string>();
    column.dataName = j.at("data_name").get<std::string>();
    // Only the output name is optional; it stays empty when the key is missing.
    readString(j, "outputname", column.outputName);
}

InportSettingColumnOrderOutput::InportSettingColumnOrderOutput(fw::InPortColumnOrderOutput output)
    : orderType(fw::getColumnOrder(output.order)) {
    // The output was taken by value, so its strings can be moved out without touching the caller's
    // setting.
    for (fw::SpecifyColumn& column : output.specifiedColumns) specifyColumns.emplace_back(std::move(column));
}

fw::InPortColumnOrderOutput InportSettingColumnOrderOutput::convert() const {
    fw::InPortColumnOrderOutput output;
    // A missing "order_type" leaves the text empty, and the conversion takes that as ascending
    // order.
    output.order = fw::toColumnOrder(orderType);
    for (const InportSettingSpecifyColumn& column : specifyColumns)
        output.specifiedColumns.push_back(fw::SpecifyColumn{column.sourceName, column.dataName, column.outputName});
    return output;
}

void to_json(json& j, const InportSettingColumnOrderOutput& output) {
    j = json{{"order_type", output.orderType}};
    // Leaving out an empty list loses nothing, as the reader turns a missing key back into an
    // empty list.
    if (!output.specifyColumns.empty()) j["specify_columns"] = output.specifyColumns;
}

void from_json(const json& j, InportSettingColumnOrderOutput& output) {
    output = InportSettingColumnOrderOutput{};
    // Null or any other non-object is accepted and gives the defaults.
    if (!j.is_object()) return;
    readString(j, "order_type", output.orderType);
    if (auto it = j.find("specify_columns"); it != j.end())
        output.specifyColumns = it->get<std::vector<InportSettingSpecifyColumn>>();
}

// --- the whole setting ---

InPortSetting::InPortSetting(const fw::InPortSetting& setting)
    : window(setting.window), delayTime(fromDuration(setting.delayTime)),
      columnOrderOutput(setting.columnOrderOutput) {
    // Rules keep their order here, as they do in convert(), so the list a client reads matches the
    // framework's.
    for (const fw::InPortTargetColumnDataSpec& rule : setting.columnDataSpecs) columnData.emplace_back(rule);
    if (setting.event) event = InPortEvent(*setting.event);
}

fw::InPortSetting InPortSetting::convert() const {
    fw::InPortSetting out;
    for (const InPortColumnDataSetting& data : columnData) out.columnDataSpecs.push_back(data.convert());
    // Anything but a value change window is taken as tumbling. A third window type added to the
    // variant would make std::get throw here until it gets its own branch.
    if (const auto* change = std::get_if<ValueChangeWindow>(&window.window)) out.window = change->convert();
    else out.window = std::get<TumblingWindow>(window.window).convert();
    if (event) out.event = event->convert();
    out.delayTime = toDuration(delayTime);
    out.columnOrderOutput = columnOrderOutput.convert();
    return out;
}

void to_json(json& j, const InPortSetting& setting) {
    j = json{{"column_data", setting.columnData}, {"window", setting.window}};
    if (setting.event) j["event"] = *setting.event;
    j["delaytime"] = setting.delayTime;
    j["column_order_output"] = setting.columnOrderOutput;
}

void from_json(const json& j, InPortSetting& setting) {
    // The reset supplies the defaults for keys that are missing: a 1 s tumbling window, no event
    // and a 3 s delay. Only "column_data" must be there, though it may be an empty array.
    setting = InPortSetting{};
    setting.columnData = j.at("column_data").get<std::vector<InPortColumnDataSetting>>();
    if (auto it = j.find("window"); it != j.end()) setting.window = it->get<InportSettingWindow>();
    // A null event means none, so a client can clear it either by sending null or by leaving the
    // key out.
    if (auto it = j.find("event"); it != j.end() && !it->is_null()) setting.event = it->get<InPortEvent>();
    readOptionalNanoseconds(j, "delaytime", setting.delayTime);
    if (auto it = j.find("column_order_output"); it != j.end())
        setting.columnOrderOutput = it->get<InportSettingColumnOrderOutput>();
}

}  // namespace quor::core::interface
