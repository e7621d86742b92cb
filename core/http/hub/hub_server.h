// The HTTP library's server, plain (httplib::Server) or TLS (httplib::SSLServer), with its
// accepted connections handed to a ConnectionHub instead of being served on one worker each from
// accept to close (connection_hub.h says why): the control server (control_server.h) and the
// query component's server. A TLS server's hub shakes hands, reads and writes through
// TLS_TRANSPORT on the server's own SSL_CTX, so that a client never reaches a worker before its
// handshake and its whole request are in.
//
// The library's listen loop asks its task queue to run each accepted connection; the queue made here runs that job at once on the listening
// thread, and the job only gives the socket to the hub. The hub's workers run the library's own
// request processing, so routing, handlers and answers are unchanged. The hub takes the
// library's settings when listening begins (keep-alive count and time, read time-out as the head
// deadline, body limit) and the rest from the settings given; it starts when listening begins
// (which also widens the listening backlog) and stops when the library shuts its queue down,
// after its listen loop ended.
#pragma once

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "connection_hub.h"

namespace quor::core::interface {

// The accept job of a server whose connections a hub serves: the
// socket goes to the hub, or, when the hub could not be made, is closed, so that the client is
// not left waiting on a connection nobody reads.
inline bool handSocketToHub(const std::shared_ptr<ConnectionHub>& hub, socket_t sock) {
    if (hub) {
        hub->add(sock);
    } else {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    return true;
}

// The library's task queue for one listen of a HubServer: runs the accept job at once (it only
// hands the socket on) and stops the hub when the library shuts the queue down.
class HubTaskQueue final : public httplib::TaskQueue {
public:
    explicit HubTaskQueue(std::shared_ptr<ConnectionHub> hub) : hub_(std::move(hub)) {}
    void enqueue(std::function<void()> job) override { job(); }
    void shutdown() override { hub_->stop(); }

private:
    std::shared_ptr<ConnectionHub> hub_;
};

template <typename Library>
class HubServer : public Library {
public:
    // settings: the hub's, but for the keep-alive count and time, the head deadline and the
    // body limit, which follow the library's settings when listening begins. The arguments make
    // the library's server.
    template <typename... Arguments>
    explicit HubServer(const ConnectionHubSettings& settings, Arguments&&... arguments)
        : Library(std::forward<Arguments>(arguments)...), settings_(settings) {
        this->new_task_queue = [this] { return new HubTaskQueue(startHub()); };
    }
    ~HubServer() override {
        if (hub_) hub_->stop();
    }

private:
    bool process_and_close_socket(socket_t sock) override { return handSocketToHub(hub_, sock); }

    std::shared_ptr<ConnectionHub> startHub() {
        ConnectionHubSettings settings = settings_;
        settings.keepAliveMaxCount = this->keep_alive_max_count_;
        settings.idleTimeout = std::chrono::seconds(this->keep_alive_timeout_sec_);
        settings.headDeadline = std::chrono::milliseconds(this->read_timeout_sec_ * 1000 + this->read_timeout_usec_ / 1000);
        settings.bodyLimit = this->payload_max_length_;
        auto serve = [this](httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
            return this->process_request(stream, closeConnection, connectionClosed, nullptr);
        };
        if constexpr (std::is_base_of_v<httplib::SSLServer, Library>) {
            hub_ = std::make_shared<ConnectionHub>(settings, serve, TLS_TRANSPORT, this->ssl_context());
        } else {
            hub_ = std::make_shared<ConnectionHub>(settings, serve);
        }
        if (socket_t listening = this->svr_sock_.load(); listening != INVALID_SOCKET) hub_->watchBacklog(listening);
        hub_->start();
        // The library listens with a backlog of 5, at which a burst of connections had the
        // kernel drop handshakes that clients repeat only a second or more later. A second
        // listen resizes it, before the first accept.
        if (socket_t listening = this->svr_sock_.load(); listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
        return hub_;
    }

    const ConnectionHubSettings settings_;
    // Made on the listening thread when listen begins, used by that thread only; released by
    // the owner after the listener was joined.
    std::shared_ptr<ConnectionHub> hub_;
};

}  // namespace quor::core::interface
