// The records of component method calls and their JSON:
//
//   ComponentMethod                  {"name"}; a list of them answers a method listing
//   ComponentMethodRequest           {"parameter"}: a string is passed as it is; any other
//                                    JSON value as its compact text, marked as JSON; no
//                                    "parameter" (or a body that is no object): none
//   ComponentMethodExecutionResult   {"method_name", "result"}: null without a result, the
//                                    parsed value of a JSON result (the text as a string when
//                                    it does not parse), else the text as a string
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quor::core::interface {

struct ComponentMethod {
    std::string name;
};
void to_json(nlohmann::json& j, const ComponentMethod& method);

struct ComponentMethodRequest {
    std::optional<std::string> parameter;
    bool parameterIsJson = false;
};
void to_json(nlohmann::json& j, const ComponentMethodRequest& request);
// Never fails: every body is some request.
void from_json(const nlohmann::json& j, ComponentMethodRequest& request);

struct ComponentMethodExecutionResult {
    std::string methodName;
    std::optional<std::string> result;
    bool resultIsJson = false;
};
void to_json(nlohmann::json& j, const ComponentMethodExecutionResult& result);

}  // namespace quor::core::interface
