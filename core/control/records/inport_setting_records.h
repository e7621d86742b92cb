// The in-port setting as clients read and write it, and its JSON. The framework keeps compiled
// expressions and bit sets; these records keep texts and name lists, so what a client writes
// comes back normalised (statistic names regrouped and lower-cased, a full type list as null).
//
//   InPortSetting            {"column_data": [..] (required), "window" (absent: tumbling 1 s;
//                             null refused), "event" (only when present), "delaytime" (ns,
//                             absent: 3 s), "column_order_output"}
//   InPortColumnDataSetting  {"target": [pattern..] (required), "raw_data": bool (absent: true),
//                             "typical_value" (only when present), "basic_statistics",
//                             "ex1_statistics", "ex2_statistics": [string..]}
//   InPortTargetSourcePattern {"source_name", "data_name" (absent: ".*"),
//                             "data_types": [..] or null (all types)}
//   window                   {"window_type": "tumbling", "time_span"} or
//                            {"window_type": "value_change", "columns": pattern, "max_duration"}
//   InPortEvent              {"source_name", "data_name", "pre_event_time", "post_event_time"}
//   column order output      {"order_type", "specify_columns" (only when not empty)}
//   specify column           {"source_name", "data_name", "outputname"}
//
// Every time is a count of nanoseconds read through the checked number reader: a fraction is
// refused, and so is a negative value or one beyond what the framework's durations hold
// (400, error 143, the key and the value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "in_port_setting.h"

namespace quor::core::interface {

inline constexpr uint64_t DEFAULT_INPORT_WINDOW_NS = 1'000'000'000;
inline constexpr uint64_t DEFAULT_INPORT_DELAY_NS = 3'000'000'000;
inline constexpr uint64_t MAX_INPORT_EVENT_TIME_NS = 120'000'000'000;

struct InPortTargetSourcePattern {
    InPortTargetSourcePattern() = default;
    // Data types absent when the pattern takes all 20.
    explicit InPortTargetSourcePattern(const fw::TargetSourcePattern& pattern);
    // A text that does not compile: 400, error 165 (source text, data text, the expression
    // library's code and text).
    fw::TargetSourcePattern convert() const;

    std::string sourceName = ".*";
    std::string dataName = ".*";
    std::optional<std::vector<std::string>> dataTypes;
};
void to_json(nlohmann::json& j, const InPortTargetSourcePattern& pattern);
// Not an object: all defaults.
void from_json(const nlohmann::json& j, InPortTargetSourcePattern& pattern);

struct InPortColumnDataSetting {
    InPortColumnDataSetting() = default;
    explicit InPortColumnDataSetting(const fw::InPortTargetColumnDataSpec& rule);
    // A statistic name counts for its own type whatever list it stands in; unknown names are
    // skipped. The typical value counts only as exactly "older" or "newer".
    fw::InPortTargetColumnDataSpec convert() const;

    std::vector<InPortTargetSourcePattern> target;
    bool rawData = true;
    std::optional<std::string> typicalValue;
    std::vector<std::string> basicStatistics;
    std::vector<std::string> ex1Statistics;
    std::vector<std::string> ex2Statistics;
};
void to_json(nlohmann::json& j, const InPortColumnDataSetting& setting);
void from_json(const nlohmann::json& j, InPortColumnDataSetting& setting);

struct TumblingWindow {
    TumblingWindow() = default;
    explicit TumblingWindow(const db::TumblingWindow& window);
    db::TumblingWindow convert() const;

    uint64_t timeSpan = DEFAULT_INPORT_WINDOW_NS;
};
void to_json(nlohmann::json& j, const TumblingWindow& window);
// "time_span" required; 0 is refused (400, error 143), as the engine reads no empty window.
void from_json(const nlohmann::json& j, TumblingWindow& window);

struct ValueChangeWindow {
    ValueChangeWindow() = default;
    explicit ValueChangeWindow(const fw::InPortValueChangeWindow& window);
    fw::InPortValueChangeWindow convert() const;

    InPortTargetSourcePattern columns;
    uint64_t maxDuration = 0;
};
void to_json(nlohmann::json& j, const ValueChangeWindow& window);
void from_json(const nlohmann::json& j, ValueChangeWindow& window);

struct InportSettingWindow {
    InportSettingWindow() = default;
    explicit InportSettingWindow(const fw::InPortWindow& window);

    std::variant<TumblingWindow, ValueChangeWindow> window;
};
void to_json(nlohmann::json& j, const InportSettingWindow& window);
// "window_type" neither "tumbling" nor "value_change" (exactly): 400, error 143.
void from_json(const nlohmann::json& j, InportSettingWindow& window);

struct InPortEvent {
    InPortEvent() = default;
    explicit InPortEvent(const fw::InPortEvent& event);
    fw::InPortEvent convert() const;

    std::string sourceName;
    std::string dataName;
    uint64_t preEventTime = 0;
    uint64_t postEventTime = 0;
};
void to_json(nlohmann::json& j, const InPortEvent& event);
void to_json(nlohmann::json& j, const std::optional<InPortEvent>& event);
// Either time above 120 s (or negative): 400, error 143, the key and the value.
void from_json(const nlohmann::json& j, InPortEvent& event);

struct InportSettingSpecifyColumn {
    InportSettingSpecifyColumn() = default;
    explicit InportSettingSpecifyColumn(fw::SpecifyColumn column);

    std::string sourceName;
    std::string dataName;
    std::string outputName;
};
void to_json(nlohmann::json& j, const InportSettingSpecifyColumn& column);
void from_json(const nlohmann::json& j, InportSettingSpecifyColumn& column);

struct InportSettingColumnOrderOutput {
    InportSettingColumnOrderOutput() = default;
    explicit InportSettingColumnOrderOutput(fw::InPortColumnOrderOutput output);
    // Exactly "DictDesc" is DictDesc; every other text DictAsc.
    fw::InPortColumnOrderOutput convert() const;

    std::string orderType;
    std::vector<InportSettingSpecifyColumn> specifyColumns;
};
void to_json(nlohmann::json& j, const InportSettingColumnOrderOutput& output);
void from_json(const nlohmann::json& j, InportSettingColumnOrderOutput& output);

struct InPortSetting {
    InPortSetting() = default;
    explicit InPortSetting(const fw::InPortSetting& setting);
    // Builds a new setting and changes nothing: a pattern that does not compile (400, error
    // 165) leaves the in-port as it was.
    fw::InPortSetting convert() const;

    std::vector<InPortColumnDataSetting> columnData;
    InportSettingWindow window;
    std::optional<InPortEvent> event;
    uint64_t delayTime = DEFAULT_INPORT_DELAY_NS;
    InportSettingColumnOrderOutput columnOrderOutput;
};
void to_json(nlohmann::json& j, const InPortSetting& setting);
void from_json(const nlohmann::json& j, InPortSetting& setting);

}  // namespace quor::core::interface
