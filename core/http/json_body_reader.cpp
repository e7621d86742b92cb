#include "json_body_reader.h"

#include <string>

#include "core_interface_exception.h"

namespace quor::core::interface {

std::size_t findExcessNesting(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth) return i;
            break;
        case ']':
        case '}':
            // An unbalanced closer is the parser's to refuse; it must not let a later opener
            // in below the limit.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return std::string_view::npos;
}

std::size_t countJsonValues(std::string_view text) {
    std::size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{' || c == ',')
            ++values;
    }
    return values;
}

nlohmann::json parseJsonBody(std::string_view body) {
    std::size_t at = findExcessNesting(body, JSON_BODY_MAX_DEPTH);
    if (at != std::string_view::npos)
        throw CoreInterfaceException(400, ErrorId::API_JSON_PARSE_ERROR,
                                     "nesting deeper than " + std::to_string(JSON_BODY_MAX_DEPTH) +
                                         " levels at byte " + std::to_string(at));
    if (countJsonValues(body) > JSON_BODY_MAX_VALUES)
        throw CoreInterfaceException(413, ErrorId::API_JSON_PARSE_ERROR,
                                     "more than " + std::to_string(JSON_BODY_MAX_VALUES) + " values in a body");
    return nlohmann::json::parse(body, nullptr, true, false);
}

}  // namespace quor::core::interface
