// The connection hub: its threads started and stopped, connections added (the parts it is made
// of are mapped in core/http/README.md and hub_waiter.h).
#include "connection_hub.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <string_view>
#include <system_error>

#include "hub_connection.h"
#include "hub_waiter.h"

namespace quor::core::interface {

ConnectionHub::ConnectionHub(ConnectionHubSettings settings, ServeRequest serve, const SocketTransport& transport,
                             void* transportContext)
    : settings_(settings), serve_(std::move(serve)), transport_(transport), transportContext_(transportContext) {}

ConnectionHub::~ConnectionHub() { stop(); }

void ConnectionHub::start() {
    if (started_) return;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "connection hub");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    started_ = true;
    if (settings_.parkedBell) settings_.parkedBell->attach(this);
    waiter_ = std::thread([this] { waitLoop(); });
    std::lock_guard lock(mutex_);  // a worker stepping aside may add one
    freeSlots_ = settings_.maxWaiting;
    for (std::size_t i = 0; i < settings_.workers; ++i) addWorker();
}

void ConnectionHub::lookAgain() {
    std::lock_guard lock(mutex_);
    queued_.notify_all();
}

void QueueBell::ring() {
    std::lock_guard lock(mutex_);
    for (ConnectionHub* hub : hubs_) hub->lookAgain();
}

void QueueBell::attach(ConnectionHub* hub) {
    std::lock_guard lock(mutex_);
    hubs_.push_back(hub);
}

void QueueBell::detach(ConnectionHub* hub) {
    std::lock_guard lock(mutex_);
    std::erase(hubs_, hub);
}

void ConnectionHub::watchBacklog(int listeningSocket) {
    if (started_ || listening_ >= 0) return;
    listening_ = ::fcntl(listeningSocket, F_DUPFD_CLOEXEC, 0);
}

void ConnectionHub::add(int socket) {
    auto connection = std::make_unique<Connection>(*this, socket);
    int port = 0;
    socketAddress(socket, true, connection->address, port);
    {
        std::unique_lock lock(mutex_);
        // While the connections waiting to be let in fill the room the waiting thread had, the
        // next ones wait in the kernel's backlog, not here. Bounded, so that a server stopping
        // gets its listening thread back. (Waiting here until the waiting thread had let in each
        // one, the backlog went a connection a round: on a processor shared with the workers,
        // 597 connections arriving at once took 2.5-5.5 s to be taken in, and another client's
        // request waited behind every one of them, whatever its address's turn.)
        room_.wait_for(lock, settings_.speakGrace,
                       [&] { return deferred_ == 0 || deferred_ < freeSlots_ || stopping_; });
        if (!started_ || stopping_) return;  // closed by its destructor
        incoming_.push_back(std::move(connection));
        ++deferred_;
    }
    wakeWaiter();
}

void ConnectionHub::stop() {
    if (!started_) return;
    if (settings_.parkedBell) settings_.parkedBell->detach(this);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Answers being served or sent by the waiting thread have until then.
        stopBy_ = Clock::now() + settings_.stopGrace;
    }
    wakeWaiter();
    queued_.notify_all();
    room_.notify_all();
    returned_.notify_all();
    // The requests no worker began are refused at once: however many queued, the stop does not
    // wait for them, and their clients learn why the connection ends. Once more after the
    // waiting thread ended, for those it handed on meanwhile.
    const std::string_view refusal = settings_.stopAnswer.empty() ? std::string_view(UNAVAILABLE_ANSWER)
                                                                  : std::string_view(settings_.stopAnswer);
    auto refuseQueued = [&] {
        std::deque<std::unique_ptr<Connection>> unserved;
        {
            std::lock_guard lock(mutex_);
            unserved.swap(queue_);
        }
        for (const auto& connection : unserved) connection->sendBestEffort(refusal);
    };
    refuseQueued();
    waiter_.join();
    refuseQueued();
    {
        // A worker still sending to a client that takes its answer slowly, or not at all,
        // learns of the stop when its writes fail. (The library itself ends content providers,
        // downloads and event streams, at their next piece once the server stops.)
        std::unique_lock lock(mutex_);
        if (!served_.wait_until(lock, stopBy_, [&] { return serving_.empty(); }))
            for (Connection* connection : serving_) ::shutdown(connection->fd, SHUT_RDWR);
    }
    // No worker is added, and none moves itself to ended_, once stopping_ is set.
    for (auto& [id, worker] : workers_) worker.join();
    workers_.clear();
    joinEnded();
    busy_ = busyWithBody_ = busyNotShort_ = busyExclusive_ = aside_ = 0;
    accounts_.clear();
    incoming_.clear();
    lingering_.clear();
    handed_.clear();
    handedBytes_.store(0);
    ::close(epoll_);
    ::close(wake_);
    if (listening_ >= 0) ::close(listening_);
    epoll_ = wake_ = listening_ = -1;
    started_ = false;
}

void ConnectionHub::wakeWaiter() {
    uint64_t one = 1;
    ssize_t written = ::write(wake_, &one, sizeof one);
    (void)written;  // a full counter still wakes the waiter
}
std::size_t ConnectionHub::lingerBytes() const {
    return std::max(LINGER_MIN_BYTES, settings_.bodyLimit > SIZE_MAX / 2 ? SIZE_MAX : 2 * settings_.bodyLimit);
}

void ConnectionHub::release(Connection& connection) {
    if (connection.reserved == 0) return;
    reserved_.fetch_sub(connection.reserved);
    connection.reserved = 0;
    wakeWaiter();  // connections waiting for room may go on
}
void ConnectionHub::waitLoop() { Waiter(*this).run(); }

}  // namespace quor::core::interface
