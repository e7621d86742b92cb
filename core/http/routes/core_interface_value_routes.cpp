// The routes of what flows through a port or a flowlink: its column list ("/data") and the
// newest stored value of each of its columns ("/data/value").
//
// The value routes hand the service the first "pattern" and "types" of the query as they came,
// an absent one as empty text; the service reads an empty pattern as ".*" and empty types as
// every type (unlike the streams, whose selector reads an empty text literally). A pattern that
// does not compile is the expression library's error (500, error 131). Port captures go
// through parsePortCapture (see core_interface_port_routes.cpp).
#include <httplib.h>

#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "request_parameters.h"

namespace quor::core::interface {

namespace {

// The value routes' query parameters: the first value of each, empty when absent.
struct ValueQuery {
    explicit ValueQuery(const httplib::Request& request)
        : pattern(request.get_param_value("pattern")), types(request.get_param_value("types")) {}

    std::string pattern;
    std::string types;
};

// The service's media argument is not used; the routes have no parameter for it.
const std::string NO_MEDIA;

}  // namespace

// GET "/components/([-_0-9A-Za-z]+)/outport/(\d+)/data": out-port 0 lists the status columns.
void CoreInterface::getOutportData(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<OutPortColumnInfo> result = control_.getOutportData(id, port);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/components/([-_0-9A-Za-z]+)/inport/(\d+)/data": the in-port's column list, brought up
// to date first.
void CoreInterface::getInportData(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<InPortColumnInfo> result = control_.getInportData(id, port);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/components/([-_0-9A-Za-z]+)/outport/(\d+)/data/value".
void CoreInterface::getOutportValue(const httplib::Request& request, httplib::Response& response) {
    ValueQuery query(request);
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<ValueInfo> result = control_.getOutportValue(id, port, NO_MEDIA, query.pattern, query.types);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/components/([-_0-9A-Za-z]+)/inport/(\d+)/data/value".
void CoreInterface::getInportValue(const httplib::Request& request, httplib::Response& response) {
    ValueQuery query(request);
    const std::string id = request.matches[1].str();
    uint8_t port = parsePortCapture(request.matches[2].str(), id);
    ApiResult<ValueInfo> result = control_.getInportValue(id, port, NO_MEDIA, query.pattern, query.types);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/flowlinks/([-_0-9a-zA-Z]+)/data": the flowlink id as both "id" and "name"; an unknown
// flowlink is 404, error 134 (not 137).
void CoreInterface::getFlowlinkData(const httplib::Request& request, httplib::Response& response) {
    ApiResult<FlowlinkColumnInfo> result = control_.getFlowlinkData(request.matches[1].str());
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/flowlinks/([-_0-9a-zA-Z]+)/data/value": "name" is the source instance's name.
void CoreInterface::getFlowlinkValue(const httplib::Request& request, httplib::Response& response) {
    ValueQuery query(request);
    ApiResult<ValueInfo> result =
        control_.getFlowlinkValue(request.matches[1].str(), NO_MEDIA, query.pattern, query.types);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

}  // namespace quor::core::interface
