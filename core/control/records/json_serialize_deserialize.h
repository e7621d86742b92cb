// The control service's interface records and their JSON form.
//
// Objects are written with their keys in ascending byte order (nlohmann::json keeps object
// members sorted). Reading is lenient: an absent optional member takes its default, null read
// into an optional leaves it absent, unknown members are ignored. A member of the wrong JSON
// type is the JSON library's error, which the HTTP interface answers with 400 and error 142.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "component_base.h"
#include "quor_status.h"
#include "target_pattern.h"

namespace quor::core::interface {

// One error of a component, as clients see it: the name of its error type and its parameters.
struct ComponentsError {
    std::string id;
    nlohmann::json parameters = nlohmann::json::array();

    // Parameters in order: signed as a JSON integer, unsigned as an unsigned integer, double
    // as a number, text as a string; any other kind is skipped.
    static ComponentsError fromQuorError(const fw::QuorError& error,
                                         const std::vector<fw::ComponentErrorType>& types);
};
// {"id", "parameter"}
void to_json(nlohmann::json& j, const ComponentsError& error);

struct ComponentErrorType {
    std::string id;
    std::vector<std::string> parameterNames;
};
// {"id", "parameter_names"}
void to_json(nlohmann::json& j, const ComponentErrorType& type);

// One component type.
struct ComponentBaseInfo {
    ComponentBaseInfo() = default;
    explicit ComponentBaseInfo(const fw::ComponentInfo& info);

    std::string id;  // 36 lower-case characters
    std::string name;
    std::string tag;
    uint8_t inPorts = 0;
    uint8_t outPorts = 0;
    std::vector<ComponentErrorType> errorTypes;
};
// {"id", "name", "tag", "inports", "outports", "error_types"}
void to_json(nlohmann::json& j, const ComponentBaseInfo& info);

// Which columns a setting covers: a name expression over data names and, when present, the
// data type names it is limited to.
struct OutportTarget {
    OutportTarget() = default;
    // Data types absent when the pattern takes all 20.
    explicit OutportTarget(const fw::TargetPattern& pattern);

    std::string dataName = ".*";
    std::optional<std::vector<std::string>> dataTypes;
};
// {"data_name", "data_types": array or null}
void to_json(nlohmann::json& j, const OutportTarget& target);
// Not an object: ".*" with all types. "data_name" absent: ".*"; "data_types" absent or null:
// all types.
void from_json(const nlohmann::json& j, OutportTarget& target);

// One column setting of an out-port.
struct OutportSetting {
    OutportSetting() = default;
    explicit OutportSetting(const fw::TargetColumnSetting& setting);

    std::string storageType;
    std::string conversionDataType;
    std::string conversionExpression;
    std::string valueFilterExpression;
    std::vector<OutportTarget> target;
    bool fileIndex = false;
};
// "storage_type" always; "conversion" and "value_filter" only with something in them; "target"
// null when empty; "file_index".
void to_json(nlohmann::json& j, const OutportSetting& setting);
// Not an object: all defaults. "conversion" or "value_filter" absent, null or no object: their
// texts stay empty. "target" null is the empty list, as it is written.
void from_json(const nlohmann::json& j, OutportSetting& setting);

// The framework's setting made from the record: storage type names matched exactly (anything
// else is none), a conversion when either of its texts is given, a filter when its expression
// is given, targets compiled in order (all types when a target names none). Throws
// CoreInterfaceException 400 with error 143 ("expression", the text) for an expression that
// cannot be handed to the engine as one value, and 400 with error 164 (the data name, the
// expression library's error code, its text) for a data name that does not compile.
fw::TargetColumnSetting makeTargetColumnSetting(const OutportSetting& setting);

// The pattern of a target: its data types from the labels (unknown ones skipped; absent: all
// types). A data name that does not compile: 400, error 164 (the name, the expression
// library's error code, its text).
fw::TargetPattern makeTargetPattern(const OutportTarget& target);

}  // namespace quor::core::interface
