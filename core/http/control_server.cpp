#include "control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "connection_hub.h"

namespace quor::core::interface {

namespace {

std::chrono::milliseconds millisecondsOf(time_t seconds, time_t microseconds) {
    return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

// The library's task queue for one listen: runs the accept job at once (it only hands the
// socket on) and stops the hub when the library shuts the queue down.
class HubQueue final : public httplib::TaskQueue {
public:
    explicit HubQueue(std::shared_ptr<ConnectionHub> hub) : hub_(std::move(hub)) {}
    void enqueue(std::function<void()> job) override { job(); }
    void shutdown() override { hub_->stop(); }

private:
    std::shared_ptr<ConnectionHub> hub_;
};

}  // namespace

ControlServer::ControlServer(std::size_t workers) : workers_(workers) {
    new_task_queue = [this] { return new HubQueue(startHub()); };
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
    settings.readTimeout = millisecondsOf(read_timeout_sec_, read_timeout_usec_);
    settings.writeTimeout = millisecondsOf(write_timeout_sec_, write_timeout_usec_);
    // Bodies of the control API are small; larger ones (up to the server's limit) are read by
    // the worker, so that the bodies held by waiting connections stay within a few MiB each.
    settings.bodyLimit = std::min<std::size_t>(payload_max_length_, BUFFERED_BODY_LIMIT);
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

bool ControlServer::process_and_close_socket(socket_t sock) {
    if (hub_) {
        hub_->add(sock);
    } else {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    return true;
}

}  // namespace quor::core::interface
