// The liveness and diagnostic routes of the control interface, and the system settings: the
// database keep times, the run information and the core log settings.
//
// The settings handlers read their body through route_body_readers and hand the record to the
// control service unchanged: it refuses negative keep times and unusable rotation sizes (400,
// error 143) before it sets anything, and the exception handler answers every refusal.
#include <httplib.h>

#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "logging.h"
#include "request_parameters.h"
#include "route_body_readers.h"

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

// GET "/system/database/parameters": the keep times in force.
void CoreInterface::getDataBaseParameters(const httplib::Request&, httplib::Response& response) {
    ApiResult<DataBaseParam> result = control_.getDataBaseParam();
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// PUT "/system/database/parameters": all four keep times, answered as now in force.
void CoreInterface::putDataBaseParameters(const httplib::Request& request, httplib::Response& response) {
    DataBaseParam body = readDataBaseParamBody(request.body);
    ApiResult<DataBaseParam> result = control_.updateDataBaseParam(body);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/system/runinfo": a database directory stat cannot read is 500, error 131.
void CoreInterface::getRunInfo(const httplib::Request&, httplib::Response& response) {
    ApiResult<RunInfo> result = control_.getRunInfo();
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/system/loginfo": the settings with the log directory and its files.
void CoreInterface::getLogInfo(const httplib::Request&, httplib::Response& response) {
    ApiResult<LogInfo> result = control_.getLogInfo();
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// PATCH "/system/loginfo": only what is given changes; the answer carries the settings in
// force without directory and files.
void CoreInterface::patchLogInfo(const httplib::Request& request, httplib::Response& response) {
    LogInfo body = readLogInfoBody(request.body);
    ApiResult<LogInfo> result = control_.updateLogInfo(body);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

}  // namespace quor::core::interface
