// Reading a component's parameter text as JSON, with a bound on how deep objects and arrays
// nest. Parsing itself costs no stack, but copying or printing a value does, once per level (a
// refusal quotes the value it refuses and keeps the object holding it), so a text nested tens
// of thousands of levels deep would overflow the stack of the thread that starts the instance.
// The bound is json-c's own, which several types read their parameter with too, so every type
// refuses the same texts; no documented key sits deeper than four levels.
//
// Header only, like the parameter tables: the components that use it link different libraries.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "json_text_scan.h"

namespace quorcomp {

inline constexpr std::size_t JSON_MAX_DEPTH = 32;

// The offset of the bracket that opens level max_depth + 1, or npos when the text stays within
// max_depth levels.
inline std::size_t json_excess_nesting(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH) {
    return quor::core::findExcessNesting(text, max_depth);
}

// "nesting deeper than 32 levels at byte 33" (the offset counted from 0, as json_excess_nesting
// gives it).
inline std::string json_nesting_refusal(std::size_t at) { return quor::core::nestingRefusal(JSON_MAX_DEPTH, at); }

// The text as JSON. A text nested past the bound is refused before it is parsed, with the
// parse error any unreadable text gets (id 101), whose text names the place as every other
// refusal of the bound does: "... parse error: nesting deeper than 32 levels at byte 33" (no
// byte of the parser's own, which counts from 1, so that one line holds one count).
inline nlohmann::json parse_json(std::string_view text) {
    const std::size_t at = json_excess_nesting(text);
    if (at != std::string_view::npos) throw nlohmann::json::parse_error::create(101, 0, json_nesting_refusal(at), nullptr);
    return nlohmann::json::parse(text);
}

// The same without exceptions: a discarded value for any text it cannot read.
inline nlohmann::json parse_json_or_discarded(std::string_view text) {
    if (json_excess_nesting(text) != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace quorcomp
