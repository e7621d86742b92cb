#include "route_body_readers.h"

#include <optional>

#include "core_interface_exception.h"
#include "echo_text.h"
#include "json_body_reader.h"
#include "json_repeated_member.h"

namespace quor::core::interface {

namespace {

// The member's name and its place in a refusal, each cut to this: together they stay within
// the echo limit of an answer's parameter.
constexpr std::size_t MEMBER_ECHO_LIMIT = 64;

// List entries must be objects: the entry readers take any other value as an entry with every
// member absent (a filter that holds back every column, a pattern setting that covers none),
// so a client's slip would silently change the flow instead of being refused.
void requireObjectEntries(const nlohmann::json& list) {
    if (!list.is_array()) return;
    for (const nlohmann::json& entry : list)
        if (!entry.is_object())
            throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + entry.type_name(),
                                                     &entry);
}

[[noreturn]] void refuseRepeatedMember(const std::string& name, const std::string& place) {
    throw CoreInterfaceException(400, ErrorId::API_JSON_PARSE_ERROR,
                                 "member \"" + cutForEcho(name, MEMBER_ECHO_LIMIT) + "\" named twice in one object at " +
                                     cutForEcho(place, MEMBER_ECHO_LIMIT));
}

// Every body as parseJsonBody reads it, a member named twice in one object refused: the parsed
// body kept the last one, so an instance would run on a parameter its client did not send (a
// second, empty "registers" reads nothing), a flowlink would link the port named last, a keep
// time would be the second one given.
nlohmann::json parseBody(std::string_view body) {
    nlohmann::json value = parseJsonBody(body);
    if (std::optional<RepeatedMember> twice = findRepeatedMember(body)) refuseRepeatedMember(twice->name, twice->place);
    return value;
}

// A parameter sent as a text reaches its component as that text, and every type that reads
// JSON reads it with a reader that keeps the last of two members of one name, as the body's
// does: a writer given "fix_value" twice wrote the second. So a text that is JSON is held to
// the body's rule, its places under "parameter"; a text that is no JSON is its type's to read.
// The parameter's bound is kept first, so the search reads at most that much; a text nested
// past the body's depth is left to its component, which refuses it (the search keeps a level
// per open bracket).
void refuseRepeatedMemberInText(const std::string& text) {
    requireParameterWithinBound(text);
    if (measureJsonText(text, JSON_BODY_MAX_DEPTH).tooDeep()) return;
    std::optional<RepeatedMember> twice = findRepeatedMember(text);
    // The search stops at the repetition: only a text that is JSON to its end is refused.
    if (!twice || !nlohmann::json::accept(text)) return;
    refuseRepeatedMember(twice->name, "parameter" + std::string(twice->place.starts_with('[') ? "" : ".") + twice->place);
}

}  // namespace

PostComponentRequest readPostComponentRequestBody(std::string_view body) {
    nlohmann::json value = parseBody(body);
    PostComponentRequest request = value.get<PostComponentRequest>();
    if (!request.parameterIsJson) refuseRepeatedMemberInText(request.parameter);
    return request;
}

std::vector<std::string> readBatchIdsBody(std::string_view body) {
    nlohmann::json value = parseBody(body);
    if (!value.is_object()) return {};
    auto ids = value.find("ids");
    if (ids == value.end()) return {};
    return ids->get<std::vector<std::string>>();
}

FlowlinkInfo readFlowlinkInfoBody(std::string_view body) { return parseBody(body).get<FlowlinkInfo>(); }

std::vector<FlowlinkFilterSetting> readFlowlinkFiltersBody(std::string_view body) {
    nlohmann::json list = parseBody(body);
    requireObjectEntries(list);
    return list.get<std::vector<FlowlinkFilterSetting>>();
}

std::vector<OutportSetting> readOutportSettingsBody(std::string_view body) {
    // at() refuses a body that is no object, or one without the member, as the JSON library's
    // type or range error.
    const nlohmann::json value = parseBody(body);
    const nlohmann::json& list = value.at("pattern_settings");
    requireObjectEntries(list);
    return list.get<std::vector<OutportSetting>>();
}

InPortSetting readInPortSettingBody(std::string_view body) { return parseBody(body).get<InPortSetting>(); }

DataBaseParam readDataBaseParamBody(std::string_view body) { return parseBody(body).get<DataBaseParam>(); }

LogInfo readLogInfoBody(std::string_view body) { return parseBody(body).get<LogInfo>(); }

ComponentMethodRequest readComponentMethodRequestBody(std::string_view body) {
    nlohmann::json value = parseBody(body);
    ComponentMethodRequest request = value.get<ComponentMethodRequest>();
    if (request.parameter && !request.parameterIsJson) refuseRepeatedMemberInText(*request.parameter);
    return request;
}

namespace {

[[noreturn]] void refuseExpressions(const char* key, const std::string& limit) {
    throw CoreInterfaceException(413, ErrorId::API_JSON_VALUE_ERROR, key, limit);
}

const std::string EXPRESSION_LIMIT_TEXT = "at most " + std::to_string(EXPRESSION_MAX_BYTES) + " bytes an expression";

}  // namespace

// at() throws the JSON library's type error for a body that is no object and its range error
// for a missing key.
std::string readExpressionBody(std::string_view body) {
    std::string text = parseBody(body).at("expression").get<std::string>();
    if (text.size() > EXPRESSION_MAX_BYTES) refuseExpressions("expression", EXPRESSION_LIMIT_TEXT);
    return text;
}

std::vector<std::string> readExpressionsBody(std::string_view body) {
    const nlohmann::json value = parseBody(body);
    const nlohmann::json& list = value.at("expressions");
    if (list.is_array() && list.size() > EXPRESSIONS_MAX_COUNT)
        refuseExpressions("expressions", "at most " + std::to_string(EXPRESSIONS_MAX_COUNT) + " expressions");
    std::vector<std::string> texts = list.get<std::vector<std::string>>();
    std::size_t total = 0;
    for (const std::string& text : texts) {
        if (text.size() > EXPRESSION_MAX_BYTES) refuseExpressions("expressions", EXPRESSION_LIMIT_TEXT);
        total += text.size();
    }
    if (total > EXPRESSIONS_MAX_TOTAL_BYTES)
        refuseExpressions("expressions",
                          "at most " + std::to_string(EXPRESSIONS_MAX_TOTAL_BYTES) + " bytes of expressions together");
    return texts;
}

}  // namespace quor::core::interface
