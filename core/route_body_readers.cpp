#include "route_body_readers.h"

#include "json_body_reader.h"

namespace quor::core::interface {

PostComponentRequest readPostComponentRequestBody(std::string_view body) {
    return parseJsonBody(body).get<PostComponentRequest>();
}

std::vector<std::string> readBatchIdsBody(std::string_view body) {
    nlohmann::json value = parseJsonBody(body);
    if (!value.is_object()) return {};
    auto ids = value.find("ids");
    if (ids == value.end()) return {};
    return ids->get<std::vector<std::string>>();
}

FlowlinkInfo readFlowlinkInfoBody(std::string_view body) { return parseJsonBody(body).get<FlowlinkInfo>(); }

std::vector<FlowlinkFilterSetting> readFlowlinkFiltersBody(std::string_view body) {
    nlohmann::json list = parseJsonBody(body);
    // The entry reader would take a number or a text as an entry without "pass", which holds
    // back every column: a client's slip must not silently stop the flow.
    if (list.is_array())
        for (const nlohmann::json& entry : list)
            if (!entry.is_object())
                throw nlohmann::json::type_error::create(
                    302, std::string("type must be object, but is ") + entry.type_name(), &entry);
    return list.get<std::vector<FlowlinkFilterSetting>>();
}

DataBaseParam readDataBaseParamBody(std::string_view body) { return parseJsonBody(body).get<DataBaseParam>(); }

LogInfo readLogInfoBody(std::string_view body) { return parseJsonBody(body).get<LogInfo>(); }

ComponentMethodRequest readComponentMethodRequestBody(std::string_view body) {
    return parseJsonBody(body).get<ComponentMethodRequest>();
}

// at() throws the JSON library's type error for a body that is no object and its range error
// for a missing key.
std::string readExpressionBody(std::string_view body) {
    return parseJsonBody(body).at("expression").get<std::string>();
}

std::vector<std::string> readExpressionsBody(std::string_view body) {
    return parseJsonBody(body).at("expressions").get<std::vector<std::string>>();
}

}  // namespace quor::core::interface
