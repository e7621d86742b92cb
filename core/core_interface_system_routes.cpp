// The liveness and diagnostic routes of the control interface.
#include <httplib.h>

#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "logging.h"
#include "request_parameters.h"

namespace quor::core::interface {

namespace {
const std::string TEXT_CONTENT_TYPE = "text/plain";
}

// GET "/test"
void CoreInterface::getTest(const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content("Hello World!", TEXT_CONTENT_TYPE);
}

// GET "/ping": touches nothing shared, so it answers while another request holds the control
// lock, and it leaves no access line.
void CoreInterface::getPing(const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content("alive", TEXT_CONTENT_TYPE);
}

// GET "/test/([0-9]+)": the control service's diagnostic operation; a number beyond 32 bits
// fails the conversion (500, error 131).
void CoreInterface::getTestNumber(const httplib::Request& request, httplib::Response& response) {
    const std::string digits = request.matches[1].str();
    writeLog(Level::INFO, "req.matches.str(1): %s", digits.c_str());
    ApiResult<std::string> result = control_.test(parseInt32Capture(digits));
    response.status = result.status;
    response.set_content(result.payload, TEXT_CONTENT_TYPE);
}

// GET "/test/*/aa" and GET "/componentbases/": every described component type by its id.
void CoreInterface::getComponentbases(const httplib::Request&, httplib::Response& response) {
    ApiResult<ComponentBaseMap> result = control_.getComponentbases();
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

}  // namespace quor::core::interface
