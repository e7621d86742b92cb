// What an in-port selects and how its readers read: the in-port setting, which the control
// service replaces as a whole, and the types it is made of.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "column.h"
#include "column_window_reader.h"
#include "target_pattern.h"

namespace quor::core::fw {

// Exact names (no expressions): the column goes to the front of the list under outputName.
struct SpecifyColumn {
    std::string sourceName;
    std::string dataName;
    std::string outputName;
};

enum class ColumnOrder : int32_t { DictAsc = 0, DictDesc = 1 };

// "DictAsc", "DictDesc"; "UNKNOWN" for any other value.
const char* getColumnOrder(ColumnOrder order);
// DictDesc for exactly "DictDesc" (case-sensitive), DictAsc for every other text.
ColumnOrder toColumnOrder(const std::string& text);

struct InPortColumnOrderOutput {
    ColumnOrder order = ColumnOrder::DictAsc;
    std::vector<SpecifyColumn> specifiedColumns;
};

// The columns any target matches are read as dataSpec says.
struct InPortTargetColumnDataSpec {
    std::vector<TargetSourcePattern> targets;
    db::ColumnDataSpec dataSpec;
};

// Windows closed by changes of the first listed column the pattern matches, each at most
// maxDuration long.
struct InPortValueChangeWindow {
    TargetSourcePattern pattern;
    std::chrono::nanoseconds maxDuration{0};
};

using InPortWindow = std::variant<db::TumblingWindow, InPortValueChangeWindow>;

// The boolean column whose rising edges open read ranges, from timeBefore before the edge to
// timeAfter after the falling edge.
struct InPortEvent {
    std::string sourceName;
    std::string dataName;
    std::chrono::nanoseconds timeBefore{0};
    std::chrono::nanoseconds timeAfter{0};
};

inline constexpr std::chrono::nanoseconds DEFAULT_IN_PORT_WINDOW{1'000'000'000};
inline constexpr std::chrono::nanoseconds DEFAULT_IN_PORT_DELAY{3'000'000'000};

struct InPortSetting {
    std::vector<InPortTargetColumnDataSpec> columnDataSpecs;
    InPortWindow window = db::TumblingWindow{DEFAULT_IN_PORT_WINDOW};
    std::optional<InPortEvent> event;
    // A flowlink without a confirmed time, or a port without flowlinks, holds reads back to
    // now minus this.
    std::chrono::nanoseconds delayTime = DEFAULT_IN_PORT_DELAY;
    InPortColumnOrderOutput columnOrderOutput;
};

// One entry of an in-port's column list.
struct InPortColumnInfo {
    std::string sourceName;  // the name the flowlink recorded for its source instance
    db::Column column;
};

}  // namespace quor::core::fw
