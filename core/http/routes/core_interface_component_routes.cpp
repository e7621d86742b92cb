// The routes of component types and instances: one type or all, create (under a new id or a
// chosen one), change, delete, start and stop instances, one at a time or in batches.
//
// Each handler reads its body through route_body_readers and its path groups as captured, calls
// one control-service operation and answers its status; the operation checks every value and
// the exception handler answers every refusal. Operations that return only a status (delete,
// start, stop) answer without a body.
#include <httplib.h>

#include "connection_hub.h"
#include "core_control.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "request_parameters.h"
#include "route_body_readers.h"

namespace quor::core::interface {

namespace {

// The stop route's wait: 1 to 60 seconds, 10 when the query gives none.
constexpr uint64_t STOP_TIMEOUT_DEFAULT_SECONDS = 10;
constexpr uint64_t STOP_TIMEOUT_MIN_SECONDS = 1;
constexpr uint64_t STOP_TIMEOUT_MAX_SECONDS = 60;

}  // namespace

// GET "/componentbases/([-0-9a-fA-F]+)": a group that is no well-formed UUID fails in the
// UUID parser (500, error 12); an unknown type is 404, error 134.
void CoreInterface::getComponentbaseId(const httplib::Request& request, httplib::Response& response) {
    ApiResult<ComponentBaseInfo> result = control_.getComponentbaseId(request.matches[1].str());
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// POST "/components/": an instance of the body's type under a new id, 201.
void CoreInterface::postComponents(const httplib::Request& request, httplib::Response& response) {
    PostComponentRequest body = readPostComponentRequestBody(request.body);
    ApiResult<ComponentInstanceInfo> result = control_.createComponent(body);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// PUT "/components/batchstart": registered ahead of the instance route, whose id pattern
// "batchstart" would match as well.
void CoreInterface::putBatchStart(const httplib::Request& request, httplib::Response& response) {
    std::vector<std::string> ids = readBatchIdsBody(request.body);
    ApiResult<BatchStartStopResultMap> result = control_.batchStart(ids);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// PUT "/components/batchstop": every id succeeds, also one whose wait ran out.
void CoreInterface::putBatchStop(const httplib::Request& request, httplib::Response& response) {
    std::vector<std::string> ids = readBatchIdsBody(request.body);
    ApiResult<BatchStartStopResultMap> result = control_.batchStop(ids);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// GET "/components/([-_0-9A-Za-z]*)": the empty group (the path "/components/") lists every
// instance, the built-in one included (the text made last, while it still shows them as they
// are: instanceListing); otherwise the one instance.
void CoreInterface::getComponents(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1].str();
    if (id.empty()) {
        std::shared_ptr<const std::string> listing = instanceListing();
        // Slow readers of it hold the one text, not a copy each.
        ConnectionHub::answerIsSharedText(listing);
        setJsonAnswerText(response, 200, std::move(listing));
        return;
    }
    ApiResult<ComponentInstanceInfo> result = control_.getComponentId(id);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

std::shared_ptr<const std::string> CoreInterface::instanceListing() {
    const uint64_t looksBefore = listingLooks_.load();
    std::lock_guard lock(listingMutex_);
    // A look at the instances begun since this reader came shows every change answered before
    // it came: its listing is the reader's too. Without this, while instances changed more often
    // than a listing took to make, each reader queued behind a making found the instances
    // changed again and made its own, one after the other.
    if (listing_ && listingLooks_.load() != looksBefore) return listing_;
    ++listingLooks_;
    auto [key, listing] = control_.getComponentsUnless(listing_ ? &listingKey_ : nullptr);
    if (listing) {
        // The old text is let go first: two of them would be held at the peak.
        listing_.reset();
        listing_ = std::make_shared<const std::string>(dumpAnswer(nlohmann::json(*listing)));
        listingKey_ = std::move(key);
        ++listingMakings_;
    }
    return listing_;
}

// PUT "/components/([-_0-9A-Za-z]+)": the body is read before the id is looked at; 201 when
// the instance was created under the id, 200 when an existing one was renamed and reconfigured.
void CoreInterface::putComponent(const httplib::Request& request, httplib::Response& response) {
    PostComponentRequest body = readPostComponentRequestBody(request.body);
    ApiResult<ComponentInstanceInfo> result = control_.createComponentId(request.matches[1].str(), body);
    setJsonAnswer(response, result.status, nlohmann::json(result.payload));
}

// DELETE "/components/([-_0-9A-Za-z]+)": 204, also for an id no instance has.
void CoreInterface::deleteComponent(const httplib::Request& request, httplib::Response& response) {
    response.status = control_.deleteComponentId(request.matches[1].str());
}

// PUT "/components/([-_0-9A-Za-z]+)/start": 204 once the instance runs its main.
void CoreInterface::putComponentStart(const httplib::Request& request, httplib::Response& response) {
    response.status = control_.startComponentId(request.matches[1].str());
}

// PUT "/components/([-_0-9A-Za-z]+)/stop": "timeout" is read before the id is looked at. The
// unsigned reading refuses exactly what a signed one would with these bounds: a negative text
// reads above the maximum, as it reads below the minimum signed, and both are 400, error 132.
void CoreInterface::putComponentStop(const httplib::Request& request, httplib::Response& response) {
    uint64_t timeout = parseQueryParamToInteger<uint64_t>(request, "timeout", STOP_TIMEOUT_DEFAULT_SECONDS,
                                                          STOP_TIMEOUT_MIN_SECONDS, STOP_TIMEOUT_MAX_SECONDS);
    response.status = control_.stopComponentId(request.matches[1].str(), static_cast<int32_t>(timeout));
}

}  // namespace quor::core::interface
