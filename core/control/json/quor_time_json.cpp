#include "quor_time_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quor::core::time {

void to_json(nlohmann::json& j, const QuorTime& time) { j = static_cast<uint64_t>(time.nanoseconds()); }

void from_json(const nlohmann::json& j, QuorTime& time) {
    uint64_t nanoseconds = 0;
    if (j.is_number_unsigned()) {
        nanoseconds = j.get<uint64_t>();
    } else if (j.is_number_integer()) {
        nanoseconds = static_cast<uint64_t>(j.get<int64_t>());
    } else if (j.is_number_float()) {
        // A cast of a double outside the target's range is undefined; the bounds are exact
        // powers of two.
        double d = std::trunc(j.get<double>());
        if (std::isnan(d))
            nanoseconds = 0;
        else if (d >= std::ldexp(1.0, 64))
            nanoseconds = std::numeric_limits<uint64_t>::max();
        else if (d >= 0)
            nanoseconds = static_cast<uint64_t>(d);
        else if (d >= -std::ldexp(1.0, 63))
            nanoseconds = static_cast<uint64_t>(static_cast<int64_t>(d));
        else
            nanoseconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    } else {
        // get<uint64_t> would take a boolean as a number.
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(), &j);
    }
    time = QuorTime(static_cast<int64_t>(nanoseconds));
}

}  // namespace quor::core::time
