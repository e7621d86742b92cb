// A point in time in the JSON of the control service's records: an unsigned integer, the
// nanoseconds since the epoch.
#pragma once

#include <nlohmann/json.hpp>

#include "quor_time.h"

namespace quor::core::time {

// The nanoseconds as an unsigned integer (a time before 1970 wraps, as it always has).
void to_json(nlohmann::json& j, const QuorTime& time);
// Any JSON number: an unsigned integer as it is, a negative integer wrapped to 64 unsigned
// bits, a floating number truncated the same way (NaN as 0, beyond either end of the range at
// that end). Any other JSON type is the JSON library's type error.
void from_json(const nlohmann::json& j, QuorTime& time);

}  // namespace quor::core::time
