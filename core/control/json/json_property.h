// Readers of the members of request records: optional texts and lists of texts, and numbers.
//
// Every JSON number a client sends reaches its field through readJsonNumber, which converts
// only what the field can hold: an integer field takes integers within its range, and a
// floating value cut toward zero (as the JSON library's own conversion does) when the cut value
// lies within it; an unsigned field takes no negative value at all, -0.5 included. A floating
// field takes finite values within its range. Anything else is a 400 with error 143 naming the
// key and the value as sent, never a wrapped or undefined conversion. A value that is no number
// at all is a type error of the JSON library, like every other member of the wrong JSON type.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_interface_exception.h"

namespace quor::core::interface {

// Key absent, or the value is not an object: the target stays. Key present: the value must be
// a string, which becomes the target.
void convertJsonOptionalProperty(const nlohmann::json& object, const char* key, std::string& target);
// The same, but an absent key sets the default.
void convertJsonOptionalProperty(const nlohmann::json& object, const char* key, std::string& target,
                                 const std::string& defaultText);
// Key present: the value must be an array of strings, which becomes the target.
void convertJsonOptionalProperty(const nlohmann::json& object, const char* key,
                                 std::vector<std::string>& target);
// Key present and not null: the value must be an array of strings; the target becomes engaged
// with it. Null, like an absent key, leaves the target as it was.
void convertJsonOptionalProperty(const nlohmann::json& object, const char* key,
                                 std::optional<std::vector<std::string>>& target);

// The JSON library's error for a member that should be a number.
[[noreturn]] void throwNotANumber(const nlohmann::json& value);
// 400, error 143, arguments: the key and the value's JSON text.
[[noreturn]] void throwNumberOutOfRange(const std::string& key, const nlohmann::json& value);

template <typename T>
    requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
T readJsonNumber(const nlohmann::json& value, const std::string& key) {
    using limits = std::numeric_limits<T>;
    if (!value.is_number()) throwNotANumber(value);
    if constexpr (std::is_floating_point_v<T>) {
        double d = value.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(limits::max()))
            throwNumberOutOfRange(key, value);
        return static_cast<T>(d);
    } else {
        if (value.is_number_unsigned()) {
            uint64_t u = value.get<uint64_t>();
            if (u > static_cast<uint64_t>(limits::max())) throwNumberOutOfRange(key, value);
            return static_cast<T>(u);
        }
        if (value.is_number_integer()) {
            int64_t i = value.get<int64_t>();
            bool fits = std::is_signed_v<T>
                            ? i >= static_cast<int64_t>(limits::min()) && i <= static_cast<int64_t>(limits::max())
                            : i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(limits::max());
            if (!fits) throwNumberOutOfRange(key, value);
            return static_cast<T>(i);
        }
        // A floating value: cut toward zero, then inside [min, 2^digits), both bounds exact in
        // a double. The sign is judged before the cut, so -0.5 is no unsigned value.
        double d = value.get<double>();
        double upper = std::ldexp(1.0, limits::digits);
        double lower = std::is_signed_v<T> ? -upper : 0.0;
        if (!std::isfinite(d) || (!std::is_signed_v<T> && d < 0)) throwNumberOutOfRange(key, value);
        double cut = std::trunc(d);
        if (cut < lower || cut >= upper) throwNumberOutOfRange(key, value);
        return static_cast<T>(cut);
    }
}

// Key absent, or the value is not an object: the target stays; otherwise readJsonNumber.
template <typename T>
void convertJsonOptionalNumber(const nlohmann::json& object, const char* key, T& target) {
    if (!object.is_object()) return;
    auto it = object.find(key);
    if (it == object.end()) return;
    target = readJsonNumber<T>(*it, key);
}

}  // namespace quor::core::interface
