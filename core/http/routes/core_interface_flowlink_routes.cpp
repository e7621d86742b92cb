// The routes of flowlinks: create, relink (or create under a chosen id), list, read and delete
// them, and read and replace a flowlink's filter list.
//
// Each handler reads its body through route_body_readers, calls one control-service operation
// and answers its status; the operation checks both ends before anything changes, and the
// exception handler answers every refusal.
#include <httplib.h>

#include <map>

#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "route_body_readers.h"

namespace quor::core::interface {

// POST "/flowlinks/": a new flowlink under a new id (a body "id" is ignored), 201.
void CoreInterface::postFlowlinks(const httplib::Request& request, httplib::Response& response) {
    FlowlinkInfo body = readFlowlinkInfoBody(request.body);
    ApiResult<FlowlinkInfo> result = control_.createFlowlink(body);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// PUT "/flowlinks/([-_0-9a-zA-Z]+)": the flowlink relinked at the given ends and unlinked at
// the absent ones (200), or created under the id (201).
void CoreInterface::putFlowlink(const httplib::Request& request, httplib::Response& response) {
    FlowlinkInfo body = readFlowlinkInfoBody(request.body);
    ApiResult<FlowlinkInfo> result = control_.updateFlowlink(body, request.matches[1].str());
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/flowlinks/": an array of every flowlink. The service keeps them in no order; the
// answer lists them by id so that two reads of the same links read the same.
void CoreInterface::getFlowlinks(const httplib::Request&, httplib::Response& response) {
    ApiResult<GetFlowlinksResponse> result = control_.getFlowlinks();
    std::map<std::string, const FlowlinkInfo*> byId;
    for (const auto& [id, info] : result.payload) byId.emplace(id, &info);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, info] : byId) list.push_back(*info);
    setJsonAnswer(response, result.status, list);
}

// GET "/flowlinks/([-_0-9a-zA-Z]+)": 404, error 137 for an id no flowlink has.
void CoreInterface::getFlowlink(const httplib::Request& request, httplib::Response& response) {
    ApiResult<FlowlinkInfo> result = control_.getFlowlinkId(request.matches[1].str());
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// DELETE "/flowlinks/([-_0-9a-zA-Z]+)": 204, also for an id no flowlink has.
void CoreInterface::deleteFlowlink(const httplib::Request& request, httplib::Response& response) {
    response.status = control_.deleteFlowlinkId(request.matches[1].str());
}

// PUT "/flowlinks/([-_0-9a-zA-Z]+)/filter": the body is the list itself; answers the list now
// in force. An unknown flowlink is 404, error 134 here (not 137).
void CoreInterface::putFlowlinkFilter(const httplib::Request& request, httplib::Response& response) {
    std::vector<FlowlinkFilterSetting> body = readFlowlinkFiltersBody(request.body);
    ApiResult<std::vector<FlowlinkFilterSetting>> result = control_.setFlowlinkFilter(request.matches[1].str(), body);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/flowlinks/([-_0-9a-zA-Z]+)/filter": the entries in their stored order.
void CoreInterface::getFlowlinkFilter(const httplib::Request& request, httplib::Response& response) {
    ApiResult<std::vector<FlowlinkFilterSetting>> result = control_.getFlowlinkFilter(request.matches[1].str());
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

}  // namespace quor::core::interface
