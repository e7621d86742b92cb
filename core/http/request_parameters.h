// Typed values out of an HTTP request for the control interface's route handlers: query
// parameters (a time, a boolean, a bounded unsigned integer, a column selector) and numeric
// path captures.
//
// A query parameter is read as its first value in the library's decoded query; absent or
// empty, it takes the caller's default unless a parser says otherwise. Bad values throw
// CoreInterfaceException 400 with the parameter's name: error 130 for a value of the wrong
// form, 132 for one out of range. The time parser and the column selector let the standard
// library's conversion and regular-expression errors through (the interface answers them 500,
// error 131), as clients of the interface have always seen them.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>

#include "core_interface_exception.h"
#include "quor_time.h"
#include "target_pattern.h"

namespace httplib {
struct Request;
}

namespace quor::core::interface {

// Absent or empty: the default. Otherwise std::stoull's reading (blanks skipped, an optional
// sign, a leading "-" negating modulo 2^64) taken as the time's bits; no digit or more than 64
// bits throw std::invalid_argument or std::out_of_range with the text "stoull".
time::QuorTime parseQueryParameterToQuorTime(const httplib::Request& request, const std::string& name,
                                             time::QuorTime defaultTime);

// Absent: false. Present with an empty value: true. Otherwise "true" or "false" in any case;
// anything else 400, error 130.
bool parseQueryParamToBoolean(const httplib::Request& request, const std::string& name);

// The parameter's value read as std::stoull reads it (trailing text ignored, so "15ms" is 15);
// false when it is absent or empty. No digit: 400, error 130; more than 64 bits: 400, 132.
bool readQueryUnsigned(const httplib::Request& request, const std::string& name, uint64_t& value);

// Absent or empty: the default, which is not compared with the bounds. Otherwise a value above
// the type, below minimum or above maximum (inclusive bounds, compared unsigned, so "-1" is
// above any maximum) is 400, error 132.
template <std::unsigned_integral T>
T parseQueryParamToInteger(const httplib::Request& request, const std::string& name, T defaultValue, T minimum,
                           T maximum) {
    uint64_t value = 0;
    if (!readQueryUnsigned(request, name, value)) return defaultValue;
    if (value > std::numeric_limits<T>::max() || value < minimum || value > maximum)
        throw CoreInterfaceException(400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, name);
    return static_cast<T>(value);
}

// Pattern: the parameter's first value when it is present, even empty (which then matches only
// an empty name); ".*" when absent. Types: the set named by the parameter's first value when
// present (unknown labels skipped, so an empty text selects nothing); every type when absent.
// The pattern is compiled as every client's pattern is (bounded length, no back-references,
// non-backtracking); one it refuses throws std::regex_error.
fw::TargetPattern parseQueryParamToTargetPattern(const httplib::Request& request, const std::string& patternName,
                                                 const std::string& typesName);

// A path capture of digits read as a 32-bit signed number with std::stoi: beyond its range
// std::out_of_range ("stoi") passes through (500, error 131).
int32_t parseInt32Capture(const std::string& capture);

// A port capture of the instance with the given id: read as parseInt32Capture reads it, then a
// port of 256 or more is 404, error 135 (the id, the port), so that no port number wraps round
// to the status port 0 on its way to an 8-bit port.
uint8_t parsePortCapture(const std::string& capture, const std::string& id);

}  // namespace quor::core::interface
