#include "control_server.h"

#include <sys/socket.h>

#include "connection_hub.h"
#include "core_interface_exception.h"
#include "core_interface_frame.h"
#include "hub_server.h"

namespace quor::core::interface {

namespace {

std::chrono::milliseconds millisecondsOf(time_t seconds, time_t microseconds) {
    return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

// The answer to requests still queued when the server stops: 503, error 170, the connection
// closed.
std::string stopAnswer() {
    const std::string body =
        dumpAnswer(makeApiErrorBody(CoreInterfaceException(503, ErrorId::API_CORE_SHUTTING_DOWN)));
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

bool isShortRequest(std::string_view head) {
    constexpr std::string_view PING = "GET /ping";
    if (head.substr(0, PING.size()) != PING) return false;
    const std::size_t after = PING.size();
    return after < head.size() && (head[after] == ' ' || head[after] == '?');
}

ControlServer::ControlServer(std::size_t workers) : workers_(workers) {
    new_task_queue = [this] { return new HubTaskQueue(startHub()); };
}

ControlServer::~ControlServer() {
    if (hub_) hub_->stop();
}

std::shared_ptr<ConnectionHub> ControlServer::startHub() {
    ConnectionHubSettings settings;
    settings.workers = workers_;
    settings.keepAliveMaxCount = keep_alive_max_count_;
    settings.idleTimeout = std::chrono::seconds(keep_alive_timeout_sec_);
    settings.headDeadline = millisecondsOf(read_timeout_sec_, read_timeout_usec_);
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
    settings.stopAnswer = stopAnswer();
    settings.speakGrace = SPEAK_GRACE;
    settings.stopGrace = STOP_GRACE;
    // Every body the server takes is gathered before a worker is involved.
    settings.bodyLimit = payload_max_length_;
    settings.headLimit = HEAD_LIMIT;
    settings.connectionAllowance = CONNECTION_ALLOWANCE;
    settings.sharedBudget = HELD_BODY_BUDGET;
    settings.rangeHeaderAlias = REQUESTED_RANGE_HEADER;
    hub_ = std::make_shared<ConnectionHub>(
        settings, [this](httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
            return process_request(stream, closeConnection, connectionClosed, nullptr);
        });
    hub_->start();
    return hub_;
}

void ControlServer::widenListenBacklog() {
    socket_t listening = svr_sock_.load();
    if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);  // a second listen resizes it
}

bool ControlServer::process_and_close_socket(socket_t sock) { return handSocketToHub(hub_, sock); }

}  // namespace quor::core::interface
