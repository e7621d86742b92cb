// Request bodies of the control interface read as JSON.
//
// The JSON library parses without recursion, but writing a value (dump), comparing it and
// turning it into records recurse once per level of nesting, so a body nested deep enough
// would overflow a worker thread's stack long after it was accepted. A body is therefore
// measured before it is parsed and refused when it opens more than JSON_BODY_MAX_DEPTH arrays
// and objects inside one another.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_text_scan.h"

namespace quor::core::interface {

inline constexpr std::size_t JSON_BODY_MAX_DEPTH = 512;

// The most values a body may hold. A parsed value costs up to about 90 bytes however few bytes
// it takes in the text ("[{},{},...]" of 16 MiB parsed into 500 MB), so the body limit alone
// bounds neither a request's memory nor its time; this bounds the parsed body to some 9 MB
// beside its text. The largest real bodies (a PLC reader's registers) hold a few thousand.
inline constexpr std::size_t JSON_BODY_MAX_VALUES = 100'000;

// Measured as text, before anything is parsed (json_text_scan.h).
using quor::core::findExcessNesting;
using quor::core::JsonTextMeasure;
using quor::core::measureJsonText;

// Parses the whole body strictly (no comments), measured first in one pass. Nested too deep:
// CoreInterfaceException 400, error 142 "json parse error" with a text naming the limit and
// the offset, however many values it holds; else more than JSON_BODY_MAX_VALUES values: the
// same error with status 413; any other fault:
// the JSON library's parse_error, or its out_of_range for a number too large for a double
// ("1e999"); the interface answers every JSON library exception 400, error 142.
nlohmann::json parseJsonBody(std::string_view body);

}  // namespace quor::core::interface
