/*
 * Scans a request body as text for nesting depth and then for its number of values, and builds the
 * JSON tree only when both are within their limits.
 */
#include "json_body_reader.h"

#include <string>

#include "core_interface_exception.h"

namespace quor::core::interface {

nlohmann::json parseJsonBody(std::string_view body) {
    const JsonTextMeasure measure = measureJsonText(body, JSON_BODY_MAX_DEPTH);
    if (measure.tooDeep())
        throw CoreInterfaceException(400, ErrorId::API_JSON_PARSE_ERROR,
                                     nestingRefusal(JSON_BODY_MAX_DEPTH, measure.excessNestingAt));
    if (measure.values > JSON_BODY_MAX_VALUES)
        throw CoreInterfaceException(413, ErrorId::API_JSON_PARSE_ERROR,
                                     "more than " + std::to_string(JSON_BODY_MAX_VALUES) + " values in a body");
    // No callback, exceptions on, comments not skipped: a syntax error throws instead of giving
    // back a discarded value.
    return nlohmann::json::parse(body, nullptr, true, false);
}

}  // namespace quor::core::interface
