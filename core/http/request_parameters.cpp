/*
 * Turns the text of query parameters and path captures into typed values by the standard library's
 * conversions. The query functions look their text up through firstValue, whose null tells an
 * absent parameter from an empty one, and each decides what those two cases mean. Captures are
 * converted directly, a port by way of the 32-bit reading.
 */
#include "request_parameters.h"

#include <httplib.h>

#include <cctype>
#include <stdexcept>

#include "data_type.h"

namespace quor::core::interface {

namespace {

// The first value of the parameter, or null when the request has none of that name.
const std::string* firstValue(const httplib::Request& request, const std::string& name) {
    // The pointer handed back refers into the request's own map, so it must not outlive the
    // request.
    auto range = request.params.equal_range(name);
    return range.first == range.second ? nullptr : &range.first->second;
}

}  // namespace

time::QuorTime parseQueryParameterToQuorTime(const httplib::Request& request, const std::string& name,
                                             time::QuorTime defaultTime) {
    const std::string* value = firstValue(request, name);
    if (value == nullptr || value->empty()) return defaultTime;
    // "-5" reads as 2^64 - 5, which the cast turns into -5.
    return time::QuorTime(static_cast<int64_t>(std::stoull(*value)));
}

bool parseQueryParamToBoolean(const httplib::Request& request, const std::string& name) {
    const std::string* value = firstValue(request, name);
    if (value == nullptr) return false;
    std::string lower = *value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty() || lower == "true") return true;
    if (lower == "false") return false;
    throw CoreInterfaceException(400, ErrorId::API_INVALID_QUERY_PARAMETER, name);
}

bool readQueryUnsigned(const httplib::Request& request, const std::string& name, uint64_t& value) {
    const std::string* text = firstValue(request, name);
    if (text == nullptr || text->empty()) return false;
    try {
        // Assigned only when the conversion succeeds, so a refused text leaves the caller's value
        // as it was.
        value = std::stoull(*text);
    } catch (const std::invalid_argument&) {
        throw CoreInterfaceException(400, ErrorId::API_INVALID_QUERY_PARAMETER, name);
    } catch (const std::out_of_range&) {
        throw CoreInterfaceException(400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, name);
    }
    return true;
}

fw::TargetPattern parseQueryParamToTargetPattern(const httplib::Request& request, const std::string& patternName,
                                                 const std::string& typesName) {
    const std::string* pattern = firstValue(request, patternName);
    const std::string* types = firstValue(request, typesName);
    // Only null is tested: an empty text is passed on, unlike in the time and unsigned readers.
    return fw::TargetPattern(pattern != nullptr ? *pattern : std::string(".*"),
                             types != nullptr ? db::DataTypeBitSet(*types) : db::DataTypeBitSet::FULL);
}

int32_t parseInt32Capture(const std::string& capture) { return std::stoi(capture); }

uint8_t parsePortCapture(const std::string& capture, const std::string& id) {
    int32_t port = parseInt32Capture(capture);
    // Tested at 32 bits, before the narrowing cast, which would turn 300 into port 44.
    if (port < 0 || port > 255) throw CoreInterfaceException(404, ErrorId::API_INSTANCE_LACKS_PORT, id, port);
    return static_cast<uint8_t>(port);
}

}  // namespace quor::core::interface
