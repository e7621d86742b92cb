/*
 * Turns component instances, requests to create or change them, and outcomes of batch starts and
 * stops into JSON, and reads the requests back. A parameter travels as a text plus a flag saying
 * whether that text is JSON: reading a request sets the pair, and both writers turn it back into a
 * value through parameterJson. The size bound is a check of its own that neither from_json nor the
 * constructor runs, so callers have to invoke it themselves.
 */
#include "json_instance_records.h"

#include <cstdio>

#include "component_base.h"
#include "component_instance.h"
#include "core_interface_exception.h"

namespace quor::core::interface {

using nlohmann::json;

json parameterJson(const std::string& parameter, bool parameterIsJson) {
    if (parameterIsJson) {
        // The false turns off exceptions: a text that does not parse gives a discarded value and
        // falls through to the string return.
        json parsed = json::parse(parameter, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
    }
    return parameter;
}

void requireParameterWithinBound(const std::string& parameter) {
    if (parameter.size() > PARAMETER_MAX_BYTES)
        throw CoreInterfaceException(413, ErrorId::API_JSON_VALUE_ERROR, "parameter",
                                     "at most " + std::to_string(PARAMETER_MAX_BYTES) + " bytes");
}

ComponentInstanceInfo::ComponentInstanceInfo(const fw::ComponentInstance& instance)
    : id(instance.getId().text()),
      baseId(instance.getType().id.toString()),
      name(*instance.getName()),
      status(fw::toString(instance.getStatus())) {
    std::tie(parameter, parameterIsJson) = instance.getParameter();
}

void to_json(json& j, const ComponentInstanceInfo& info) {
    j = json{{"id", info.id},
             {"name", info.name},
             {"status", info.status},
             {"baseid", info.baseId},
             {"parameter", parameterJson(info.parameter, info.parameterIsJson)}};
}

void to_json(json& j, const PostComponentRequest& request) {
    j = json{{"baseid", request.baseId},
             {"name", request.name},
             {"parameter", parameterJson(request.parameter, request.parameterIsJson)}};
}

void from_json(const json& j, PostComponentRequest& request) {
    request.baseId = j.at("baseid").get<std::string>();
    request.name = j.at("name").get<std::string>();
    const json& parameter = j.at("parameter");
    // An object {"a": 1} becomes the text {"a":1} with the flag set; a string holding that same
    // text keeps the flag clear and is written back as a string. Numbers, booleans and null reach
    // the else branch, where get throws.
    if (parameter.is_object() || parameter.is_array()) {
        request.parameter = parameter.dump();
        request.parameterIsJson = true;
    } else {
        request.parameter = parameter.get<std::string>();
        request.parameterIsJson = false;
    }
}

BatchStartStopResult BatchStartStopResult::failed(ErrorId id) {
    const ErrorInfo& row = QuorException::getErrorInfo(id);
    return {false, row.code, row.message};
}

void to_json(json& j, const BatchStartStopResult& result) {
    j = json{{"success", result.success}};
    if (result.success) return;
    char hex[16];
    // Ten characters and the terminator fit the buffer; a code of 143 gives 0x0000008f.
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(result.code));
    j["error"] = json{{"code", result.code}, {"codeHex", hex}, {"message", result.message}};
}

}  // namespace quor::core::interface
