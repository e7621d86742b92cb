// The status queries: an instance's stored status records over a time range, and how far the
// in-ports of chosen instances have read.
//
//   GET  "/components/<id>/status"  query "begin_time" (else "start_time"), "end_time",
//                                   "on_storage"                    -> StatusSearchInfo
//   POST "/component-inportstatus"  {"ids": [text...]}, any other JSON: every instance
//                                   -> {id: {port number text: InPortStatus}}
//
// Both read through the control service's shared lock; the query values and the body are read
// before the instance is looked at, so a bad value is refused for any id.
#include <httplib.h>

#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "request_parameters.h"
#include "route_body_readers.h"

namespace quor::core::interface {

// GET "/components/([-_0-9A-Za-z]+)/status": a begin without an end is refused by the control
// service (end 0 lies before it), so a client asks either for a range or for the newest record.
void CoreInterface::getComponentStatus(const httplib::Request& request, httplib::Response& response) {
    time::QuorTime begin = parseQueryParameterToQuorTime(request, "begin_time", time::QuorTime(0));
    if (begin.nanoseconds() == 0) begin = parseQueryParameterToQuorTime(request, "start_time", time::QuorTime(0));
    const time::QuorTime end = parseQueryParameterToQuorTime(request, "end_time", time::QuorTime(0));
    const bool onStorage = parseQueryParamToBoolean(request, "on_storage");
    ApiResult<StatusSearchInfo> result = control_.getComponentStatus(request.matches[1].str(), begin, end, onStorage);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// POST "/component-inportstatus": the body reads as the batch routes' does. Both levels of the
// answer are ordered by key text ("10" before "2"), as the maps and the JSON writer keep them.
void CoreInterface::postComponentInportStatus(const httplib::Request& request, httplib::Response& response) {
    std::vector<std::string> ids = readBatchIdsBody(request.body);
    ApiResult<InPortStatusMap> result = control_.getInportStatus(ids);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

}  // namespace quor::core::interface
