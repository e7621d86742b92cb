// The control service's records of component instances and their JSON:
//
//   ComponentInstanceInfo  {"baseid", "id", "name", "parameter", "status"}; "parameter" is the
//                          JSON value of a JSON parameter text, else the text as a string
//   PostComponentRequest   {"baseid", "name", "parameter"}, all three required; an object or
//                          array "parameter" is kept as its compact text and marked as JSON
//   BatchStartStopResult   {"success"} and, when it failed, "error": {"code", "codeHex"
//                          ("0x" and 8 lower-case hex digits), "message"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_exception.h"

namespace quor::core::fw {
class ComponentInstance;
}

namespace quor::core::interface {

// A text marked as JSON as its JSON value when it parses; any other text as a string.
nlohmann::json parameterJson(const std::string& parameter, bool parameterIsJson);

// The most bytes of an instance's parameter or a method call's, as its text (an object or
// array parameter as its compact text). A start reads the parameter under the control lock,
// which holds every other client: a compute collector's 15 MiB parameter held them for a
// second before its own refusal. The largest real parameters (a PLC reader's registers, a
// thousand of them) take some hundred kilobytes.
inline constexpr std::size_t PARAMETER_MAX_BYTES = 1024 * 1024;

// CoreInterfaceException 413, error 143 "json value error" with "parameter" and the limit, for
// a parameter past PARAMETER_MAX_BYTES.
void requireParameterWithinBound(const std::string& parameter);

// One instance as it is at the moment of the call.
struct ComponentInstanceInfo {
    ComponentInstanceInfo() = default;
    explicit ComponentInstanceInfo(const fw::ComponentInstance& instance);

    std::string id;
    std::string baseId;  // 36 lower-case characters
    std::string name;
    std::string status;  // "Standby", "Running", "Stopping", "Error", "None"
    std::string parameter;
    bool parameterIsJson = false;
};
// What a listing of instances shows of each but its parameter's text, which its version
// stands for (ComponentInstance::getParameterVersion): two listings made from equal keys are
// the same bytes. Entries in the order of their ids.
struct InstanceListingKey {
    struct Entry {
        std::string id;
        std::string baseId;
        std::string name;
        std::string status;
        uint64_t parameterVersion = 0;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;
    bool operator==(const InstanceListingKey&) const = default;
};

// A parameter marked as JSON whose text does not parse (an instance configured by other means)
// is written as a string: a listing never fails on one instance's parameter.
void to_json(nlohmann::json& j, const ComponentInstanceInfo& info);

// A request to create an instance or to change one's name and parameter.
struct PostComponentRequest {
    std::string baseId;
    std::string name;
    std::string parameter;
    bool parameterIsJson = false;
};
void to_json(nlohmann::json& j, const PostComponentRequest& request);
// A missing key, or "baseid", "name" or a "parameter" that is neither object, array nor string
// of another JSON type, is the JSON library's error.
void from_json(const nlohmann::json& j, PostComponentRequest& request);

// The outcome of one id of a batch start or stop.
struct BatchStartStopResult {
    static BatchStartStopResult succeeded() { return {true, 0, {}}; }
    // The catalogue row's code and message; the exception's arguments are not carried.
    static BatchStartStopResult failed(ErrorId id);

    bool success = false;
    uint32_t code = 0;
    std::string message;
};
// "error" goes with every failure, also one whose catalogue message is empty, so that its
// code is never lost.
void to_json(nlohmann::json& j, const BatchStartStopResult& result);

using ComponentInstanceMap = std::unordered_map<std::string, ComponentInstanceInfo>;
using BatchStartStopResultMap = std::unordered_map<std::string, BatchStartStopResult>;

}  // namespace quor::core::interface
