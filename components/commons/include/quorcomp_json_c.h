// Reading a component's parameter text with json-c to the depth every reader takes
// (JSON_MAX_DEPTH levels). json-c's own json_tokener_parse counts the level it is about to
// open against its default depth of 32 and so refuses a text exactly 32 levels deep ("nesting
// too deep"), which the check of quorcomp_json_text.h lets through. Header only, for the
// components that read their parameter with json-c.
#pragma once

#include <json-c/json.h>

#include "quorcomp_json_text.h"

namespace quorcomp {

// As json_tokener_parse_verbose: the parsed value (its owner calls json_object_put) or null,
// with why in *error when given; json_tokener_error_size when no tokener could be made (no
// memory).
inline json_object* parse_json_c(const char* text, json_tokener_error* error = nullptr) {
    json_tokener* tokener = json_tokener_new_ex(static_cast<int>(JSON_MAX_DEPTH) + 1);
    if (tokener == nullptr) {
        if (error != nullptr) *error = json_tokener_error_size;
        return nullptr;
    }
    json_object* value = json_tokener_parse_ex(tokener, text, -1);
    const json_tokener_error why = json_tokener_get_error(tokener);
    if (why != json_tokener_success) {
        json_object_put(value);
        value = nullptr;
    }
    json_tokener_free(tokener);
    if (error != nullptr) *error = why;
    return value;
}

}  // namespace quorcomp
