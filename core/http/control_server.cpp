/*
 * Turns the limits of control_server.h into hub settings and sorts requests by the raw text of
 * their head, before the library has parsed anything. The shared limits are filled in first, then
 * the control server's own rules on top, and the constructor hands the result to its base. The
 * head tests are plain functions without state, stored in the settings as callbacks. They match
 * case-sensitively from the first byte and answer false or "" for text cut short.
 */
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
    // The length counts the bytes of the same string that is appended, so body must stay unchanged
    // between the two uses.
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ConnectionHubSettings controlHubSettings(std::size_t workers, std::function<bool(std::string_view)> wouldWait,
                                         std::shared_ptr<QueueBell> parkedBell) {
    ConnectionHubSettings settings = serverHubSettings(workers);
    settings.waitsFor = instanceTurnOf;
    settings.waitsInOrder = true;
    settings.wouldWait = std::move(wouldWait);
    settings.parkedBell = std::move(parkedBell);
    settings.stopAnswer = stopAnswer();
    // isExclusiveCall below picks out a subset: a head it accepts starts with "POST " and none of
    // the exempt paths, so isExclusiveRequest accepts it too.
    settings.isExclusive = isExclusiveRequest;
    settings.placesForExclusive = PLACES_FOR_EXCLUSIVE;
    settings.isExclusiveCall = isMethodCallRequest;
    return settings;
}

// The head's request line starts with the method and path given, the path whole.
bool startsRequest(std::string_view head, std::string_view methodAndPath) {
    if (head.substr(0, methodAndPath.size()) != methodAndPath) return false;
    // The size test guards the index. The blank or "?" ends the path: "GET /test/4?x" matches "GET
    // /test/4", while "GET /test/42" does not.
    return methodAndPath.size() < head.size() && (head[methodAndPath.size()] == ' ' || head[methodAndPath.size()] == '?');
}

}  // namespace

bool isShortRequest(std::string_view head) {
    constexpr std::string_view PING = "GET /ping";
    if (head.substr(0, PING.size()) != PING) return false;
    const std::size_t after = PING.size();
    return after < head.size() && (head[after] == ' ' || head[after] == '?');
}

bool isExclusiveRequest(std::string_view head) {
    if (startsRequest(head, "GET /test/4")) return true;
    // These must be ruled out before the method test below, which would accept them. Both
    // spellings are needed, since the whole-path match keeps "/misc/expression" from covering
    // "/misc/expressions".
    for (std::string_view reading : {"PUT /misc/expression", "PUT /misc/expressions", "POST /component-inportstatus"})
        if (startsRequest(head, reading)) return false;
    for (std::string_view method : {"PUT ", "POST ", "PATCH ", "DELETE "})
        if (head.substr(0, method.size()) == method) return true;
    return false;
}

bool isMethodCallRequest(std::string_view head) {
    constexpr std::string_view COMPONENTS = "POST /components/";
    constexpr std::string_view METHODS = "/methods/";
    if (head.substr(0, COMPONENTS.size()) != COMPONENTS) return false;
    // Without a delimiter the count is huge and substr cuts it to the end of the head.
    const std::string_view path = head.substr(COMPONENTS.size(), head.find_first_of(" ?\r\n", COMPONENTS.size()) - COMPONENTS.size());
    const std::size_t methods = path.find(METHODS);
    // For "c1/methods/run" the first slash is at 2, where "/methods/" starts, and the name runs
    // from 11 to the end. An empty id, an empty name or a further slash fails.
    return methods != std::string_view::npos && methods > 0 && path.find('/') == methods &&
           methods + METHODS.size() < path.size() && path.find('/', methods + METHODS.size()) == std::string_view::npos;
}

std::string instanceTurnOf(std::string_view head) {
    constexpr std::string_view PUT = "PUT /components/";
    constexpr std::string_view DELETE = "DELETE /components/";
    const bool put = head.substr(0, PUT.size()) == PUT;
    if (!put && head.substr(0, DELETE.size()) != DELETE) return {};
    std::string_view path = head.substr(put ? PUT.size() : DELETE.size());
    path = path.substr(0, path.find_first_of(" ?\r\n"));
    const std::size_t slash = path.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view rest = path.substr(slash);
        // "PUT /components/c1/start" gives "c1"; a DELETE with anything after the id, or a PUT
        // with another tail, takes no turn.
        if (!put || (rest != "/start" && rest != "/stop")) return {};
    }
    // Without a slash the count is npos, which keeps the whole path; an empty id reads as no turn.
    return std::string(path.substr(0, slash));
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
    settings.serviceHalfLife = SERVICE_HALF_LIFE;
    settings.answerBudget = HANDED_ANSWER_BUDGET;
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

ControlServer::ControlServer(std::size_t workers, std::function<bool(std::string_view)> wouldWait,
                             std::shared_ptr<QueueBell> parkedBell)
    : HubServer(controlHubSettings(workers, std::move(wouldWait), std::move(parkedBell))) {}

}  // namespace quor::core::interface
