// Fuzz target of the request parameter parsers. The input is a query text, split and decoded
// by the HTTP library's query parser as the server does; every parser reads its parameters out
// of it. A parser may fail only in its documented ways, and a value it returns keeps its
// bounds. The input's leading digits are also read as a port capture.
#include <stdint.h>
#include <stddef.h>

#include <httplib.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "core_interface_exception.h"
#include "fuzz_check.h"
#include "request_parameters.h"

using namespace quor::core;
using namespace quor::core::interface;

namespace {

void expectQueryRefusal(const CoreInterfaceException& e) {
    FUZZ_CHECK(e.getHttpStatus() == 400);
    FUZZ_CHECK(e.getErrorId() == ErrorId::API_INVALID_QUERY_PARAMETER ||
               e.getErrorId() == ErrorId::API_QUERY_PARAMETER_OUT_RANGE);
    FUZZ_CHECK(e.getArgs().size() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    httplib::Request request;
    httplib::detail::parse_query_text(text, request.params);

    try {
        (void)parseQueryParameterToQuorTime(request, "begin_time", time::QuorTime(0));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }

    try {
        (void)parseQueryParamToBoolean(request, "on_storage");
    } catch (const CoreInterfaceException& e) {
        expectQueryRefusal(e);
    }

    try {
        uint64_t delay = parseQueryParamToInteger<uint64_t>(request, "delay", 3000, 1000, 60000);
        FUZZ_CHECK(delay >= 1000 && delay <= 60000);
        uint8_t small = parseQueryParamToInteger<uint8_t>(request, "offset", 0, 0, 255);
        (void)small;
    } catch (const CoreInterfaceException& e) {
        expectQueryRefusal(e);
    }

    try {
        fw::TargetPattern pattern = parseQueryParamToTargetPattern(request, "pattern", "types");
        FUZZ_CHECK(request.has_param("pattern") || pattern.text() == ".*");
        (void)pattern.match("temp1", db::DataType::Double);
    } catch (const std::regex_error&) {
    }

    std::size_t digits = 0;
    while (digits < text.size() && digits < 24 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0) {
        try {
            (void)parsePortCapture(text.substr(0, digits), "id");
        } catch (const CoreInterfaceException& e) {
            FUZZ_CHECK(e.getHttpStatus() == 404 && e.getErrorId() == ErrorId::API_INSTANCE_LACKS_PORT);
        } catch (const std::out_of_range&) {
        }
    }
    return 0;
}
