#include "control_server.h"

#include "core_interface_exception.h"
#include "core_interface_frame.h"

namespace quor::core::interface {

namespace {

// The answer to requests still queued when the server stops: 503, error 170, the connection
// closed.
std::string stopAnswer() {
    const std::string body =
        dumpAnswer(makeApiErrorBody(CoreInterfaceException(503, ErrorId::API_CORE_SHUTTING_DOWN)));
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ConnectionHubSettings controlHubSettings(std::size_t workers) {
    ConnectionHubSettings settings = serverHubSettings(workers);
    settings.stopAnswer = stopAnswer();
    return settings;
}

}  // namespace

bool isShortRequest(std::string_view head) {
    constexpr std::string_view PING = "GET /ping";
    if (head.substr(0, PING.size()) != PING) return false;
    const std::size_t after = PING.size();
    return after < head.size() && (head[after] == ' ' || head[after] == '?');
}

ConnectionHubSettings serverHubSettings(std::size_t workers) {
    ConnectionHubSettings settings;
    settings.workers = workers;
    settings.bodyDeadline = BODY_DEADLINE;
    settings.writeTimeout = WRITE_TIMEOUT;
    settings.maxSlowAnswers = SLOW_ANSWER_LIMIT;
    settings.placesWithoutBodies = PLACES_WITHOUT_BODIES;
    settings.placesForShort = PLACES_FOR_SHORT;
    settings.isShort = isShortRequest;
    settings.placesPerAddress = PLACES_PER_ADDRESS;
    // Once the library freed a large request and its answer, not after its access line (when
    // the answer still held its memory).
    settings.giveBackAfterBytes = TRIM_AFTER_BYTES;
    settings.speakGrace = SPEAK_GRACE;
    settings.stopGrace = STOP_GRACE;
    settings.headLimit = HEAD_LIMIT;
    settings.connectionAllowance = CONNECTION_ALLOWANCE;
    settings.sharedBudget = HELD_BODY_BUDGET;
    settings.rangeHeaderAlias = REQUESTED_RANGE_HEADER;
    return settings;
}

ControlServer::ControlServer(std::size_t workers) : HubServer(controlHubSettings(workers)) {}

}  // namespace quor::core::interface
