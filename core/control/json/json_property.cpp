/*
 * Reads optional members of request records and raises the number errors that the header's
 * templates report. The readers share one lookup whose null result means absent, so a present
 * member of the wrong type surfaces as the JSON library's own type error. A target is assigned
 * only after its conversion succeeds, so a failed read leaves it unchanged.
 */
#include "json_property.h"

namespace quor::core::interface {

namespace {
// The member when the value is an object that has it; null otherwise.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // Points into the caller's object, so it holds only while that object lives unchanged.
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

void convertJsonOptionalProperty(const nlohmann::json& object, const char* key, std::string& target) {
    if (const nlohmann::json* value = member(object, key)) target = value->get<std::string>();
}

void convertJsonOptionalProperty(const nlohmann::json& object, const char* key, std::string& target,
                                 const std::string& defaultText) {
    // A present null is not absent: it fails the string conversion instead of selecting the
    // default.
    if (const nlohmann::json* value = member(object, key))
        target = value->get<std::string>();
    else
        target = defaultText;
}

void convertJsonOptionalProperty(const nlohmann::json& object, const char* key,
                                 std::vector<std::string>& target) {
    if (const nlohmann::json* value = member(object, key))
        target = value->get<std::vector<std::string>>();
}

void convertJsonOptionalProperty(const nlohmann::json& object, const char* key,
                                 std::optional<std::vector<std::string>>& target) {
    const nlohmann::json* value = member(object, key);
    // Tested before get, which would throw on null. An empty array still engages the target, with
    // an empty list.
    if (value == nullptr || value->is_null()) return;
    target = value->get<std::vector<std::string>>();
}

void throwNotANumber(const nlohmann::json& value) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(), &value);
}

void throwNumberOutOfRange(const std::string& key, const nlohmann::json& value) {
    throw CoreInterfaceException(400, ErrorId::API_JSON_VALUE_ERROR, key, value.dump());
}

}  // namespace quor::core::interface
