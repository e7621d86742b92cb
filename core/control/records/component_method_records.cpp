#include "component_method_records.h"

#include "json_instance_records.h"

namespace quor::core::interface {

using nlohmann::json;

void to_json(json& j, const ComponentMethod& method) { j = json{{"name", method.name}}; }

void to_json(json& j, const ComponentMethodRequest& request) {
    j = json::object();
    if (request.parameter) j["parameter"] = parameterJson(*request.parameter, request.parameterIsJson);
}

void from_json(const json& j, ComponentMethodRequest& request) {
    request = ComponentMethodRequest{};
    if (!j.is_object()) return;
    auto it = j.find("parameter");
    if (it == j.end()) return;
    if (it->is_string()) {
        request.parameter = it->get<std::string>();
        return;
    }
    // Compact, UTF-8 kept as it is. A parsed body holds only valid UTF-8; a value built in
    // code may not, and replacing its bad bytes beats failing the call.
    request.parameter = it->dump(-1, ' ', false, json::error_handler_t::replace);
    request.parameterIsJson = true;
}

void to_json(json& j, const ComponentMethodExecutionResult& result) {
    j = json::object();
    j["method_name"] = result.methodName;
    j["result"] = result.result ? parameterJson(*result.result, result.resultIsJson) : json(nullptr);
}

}  // namespace quor::core::interface
