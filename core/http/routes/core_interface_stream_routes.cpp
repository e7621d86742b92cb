// The live value routes: an out-port's, an in-port's or a flowlink's columns as server-sent
// events (event_stream.h), window after window.
//
//   GET "/components/<id>/outport/<n>/data/stream"
//   GET "/components/<id>/inport/<n>/data/stream"
//   GET "/flowlinks/<id>/data/stream"
//
// Query parameters, read in this order (the first bad one decides the answer):
//
//   NAME                 DEFAULT  RANGE        UNIT  MEANING
//   "pattern", "types"   ".*", all                   column selector (request_parameters.h)
//   "thinning_interval"  1000     10..10000    ms    window length
//   "delay"              3000     1000..60000  ms    how long after its end a window is read
//   "offset"             0        0..120000    ms    how far before now the first window starts
//
// Every refusal (bad parameter, no such instance, port or flowlink, all stream slots taken) is
// answered with the API error body before the stream starts; once it has started the answer
// is 200 and ends only with the client, the server or the source.
#include <httplib.h>

#include "core_control.h"
#include "core_interface.h"
#include "event_stream.h"
#include "request_parameters.h"

namespace quor::core::interface {

namespace {

constexpr uint64_t THINNING_INTERVAL_DEFAULT_MS = 1000;
constexpr uint64_t THINNING_INTERVAL_MIN_MS = 10;
constexpr uint64_t THINNING_INTERVAL_MAX_MS = 10000;
constexpr uint64_t DELAY_DEFAULT_MS = 3000;
constexpr uint64_t DELAY_MIN_MS = 1000;
constexpr uint64_t DELAY_MAX_MS = 60000;
constexpr uint64_t OFFSET_DEFAULT_MS = 0;
constexpr uint64_t OFFSET_MIN_MS = 0;
constexpr uint64_t OFFSET_MAX_MS = 120000;
constexpr int64_t NS_PER_MS = 1'000'000;

// The first window and the pacing a request asks for.
struct StreamWindow {
    time::QuorTime start;
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds delay;
};

StreamWindow readStreamWindow(const httplib::Request& request) {
    const uint64_t thinning = parseQueryParamToInteger<uint64_t>(
        request, "thinning_interval", THINNING_INTERVAL_DEFAULT_MS, THINNING_INTERVAL_MIN_MS, THINNING_INTERVAL_MAX_MS);
    const uint64_t delay = parseQueryParamToInteger<uint64_t>(request, "delay", DELAY_DEFAULT_MS, DELAY_MIN_MS,
                                                              DELAY_MAX_MS);
    const uint64_t offset = parseQueryParamToInteger<uint64_t>(request, "offset", OFFSET_DEFAULT_MS, OFFSET_MIN_MS,
                                                               OFFSET_MAX_MS);
    return StreamWindow{time::QuorTime::now() - static_cast<int64_t>(offset) * NS_PER_MS,
                        std::chrono::nanoseconds(static_cast<int64_t>(thinning) * NS_PER_MS),
                        std::chrono::nanoseconds(static_cast<int64_t>(delay) * NS_PER_MS)};
}

}  // namespace

void CoreInterface::startEventStream(httplib::Response& response,
                                     std::unique_ptr<DataStream> stream) {
    StreamSlots::Ticket slot = streamSlots_->tryTake();
    if (!slot)
        throw CoreInterfaceException(503, ErrorId::API_ERROR_OCCURRED_ON_SERVER_SIDE, "open event streams",
                                     static_cast<uint64_t>(streamSlots_->limit()));
    setupEventStream(response, std::move(stream), std::move(slot));
}

// GET "/components/([-_0-9A-Za-z]+)/outport/(\d+)/data/stream": a port above 255 is refused
// as one the instance does not have (404, error 135) before the query is read.
void CoreInterface::getOutportDataStream(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1].str();
    const uint8_t port = parsePortCapture(request.matches[2].str(), id);
    const fw::TargetPattern pattern = parseQueryParamToTargetPattern(request, "pattern", "types");
    const StreamWindow window = readStreamWindow(request);
    startEventStream(response,
                     control_.openOutPortValueStream(id, port, pattern, window.start, window.period, window.delay));
}

// GET "/components/([-_0-9A-Za-z]+)/inport/(\d+)/data/stream": as the out-port route.
void CoreInterface::getInportDataStream(const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1].str();
    const uint8_t port = parsePortCapture(request.matches[2].str(), id);
    const fw::TargetPattern pattern = parseQueryParamToTargetPattern(request, "pattern", "types");
    const StreamWindow window = readStreamWindow(request);
    startEventStream(response,
                     control_.openInPortValueStream(id, port, pattern, window.start, window.period, window.delay));
}

// GET "/flowlinks/([-_0-9a-zA-Z]+)/data/stream": the flowlink's source columns; an unknown
// flowlink is 404, error 134.
void CoreInterface::getFlowlinkDataStream(const httplib::Request& request, httplib::Response& response) {
    const fw::TargetPattern pattern = parseQueryParamToTargetPattern(request, "pattern", "types");
    const StreamWindow window = readStreamWindow(request);
    startEventStream(response,
                     control_.openFlowlinkValueStream(request.matches[1].str(), pattern, window.start, window.period,
                                                      window.delay));
}

}  // namespace quor::core::interface
