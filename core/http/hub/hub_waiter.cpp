// The waiting thread's loop: each round waits, takes over what was handed in, passes each event
// to the phase its connection is in, and keeps the deadlines (the order is drawn in
// hub_waiter.h).
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "hub_waiter.h"

namespace quor::core::interface {

ConnectionHub::Waiter::Waiter(ConnectionHub& hub)
    : hub_(hub),
      requestAfterHandshake_(std::min(hub.settings_.speakGrace, REQUEST_AFTER_HANDSHAKE)),
      firstByteGrace_(hub.settings_.speakGrace) {}

void ConnectionHub::Waiter::run() {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!unadmitted_.empty()) shortenFirstByteGrace(now);
        const int ready = waitForEvents(nextWake(now));
        if (!takeHandedOver()) return;
        for (int i = 0; i < ready; ++i) onEvent(events_[i]);
        resumePaused();
        const Clock::time_point after = Clock::now();
        watchSending(after);
        std::erase_if(draining_, [&](const auto& entry) { return entry.second.end() <= after; });
        closeExpired(after);
        // Once what arrived was read: a connection whose request came is not evicted as silent,
        // and requests handed on and connections closed made room.
        admitDeferred();
    }
}

Clock::time_point ConnectionHub::Waiter::nextWake(Clock::time_point now) const {
    Clock::time_point nearest = now + std::chrono::seconds(1);
    for (const auto& [fd, drained] : draining_) nearest = std::min(nearest, drained.end());
    for (const auto& [fd, connection] : sending_) nearest = std::min(nearest, connection->nextLook);
    if (stopAt_) nearest = std::min(nearest, *stopAt_);
    for (const auto& [fd, connection] : waiting_) {
        nearest = std::min(nearest, connection->deadline);
        if (unadmitted_.empty()) continue;
        if (std::optional<Clock::time_point> until = protectedUntil(*connection); until && *until > now)
            nearest = std::min(nearest, *until);
    }
    return nearest;
}

int ConnectionHub::Waiter::waitForEvents(Clock::time_point wake) {
    // Room is kept for the connections whose transport holds bytes, read as if epoll said so
    // (an event of no kind marks them).
    const int held = static_cast<int>(std::min<std::size_t>(buffered_.size(), MAX_EVENTS / 2));
    int ready = ::epoll_wait(hub_.epoll_, events_, MAX_EVENTS - held, held > 0 ? 0 : millisecondsUntil(wake));
    ready = std::max(ready, 0);
    for (int i = 0; i < held; ++i, buffered_.pop_front()) {
        events_[ready].events = 0;
        events_[ready++].data.fd = buffered_.front();
    }
    return ready;
}

bool ConnectionHub::Waiter::takeHandedOver() {
    // Before incoming_ is taken: a wake for what is added later must stay for the next wait.
    uint64_t wakes;
    ssize_t drained = ::read(hub_.wake_, &wakes, sizeof wakes);
    (void)drained;

    std::vector<std::unique_ptr<Connection>> toLinger, toSend;
    {
        std::lock_guard lock(hub_.mutex_);
        if (hub_.stopping_ && !stopAt_) stopAt_ = hub_.stopBy_;
        if (!hub_.stopping_) {
            for (auto& connection : hub_.incoming_) unadmitted_.push_back(std::move(connection));
            hub_.incoming_.clear();
            toLinger.swap(hub_.lingering_);
        }
        toSend.swap(hub_.handed_);
    }
    if (stopAt_) {
        // Every connection but those taking their answers closes now; those have until
        // the stop's grace ends.
        waiting_.clear();
        draining_.clear();
        unadmitted_.clear();
        paused_.clear();
        buffered_.clear();
        toLinger.clear();
        if (toSend.empty() && (sending_.empty() || Clock::now() >= *stopAt_)) return false;
    }
    for (auto& connection : toLinger) startLingering(std::move(connection));
    for (auto& connection : toSend) startSending(std::move(connection));
    return true;
}

void ConnectionHub::Waiter::onEvent(const epoll_event& event) {
    const int fd = event.data.fd;
    if (fd == hub_.wake_) return;
    if (auto drained = draining_.find(fd); drained != draining_.end()) {
        if (!drain(drained->second)) draining_.erase(drained);
        return;
    }
    if (sending_.count(fd) > 0) {
        // A client that closed its side reads no more of its answer.
        if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) stopSending(fd);
        else sendHeld(fd);
        return;
    }
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) {
        if (event.events != 0) dropIfGone(fd);
        return;
    }
    onWaitingEvent(*it->second, event.events);
}

void ConnectionHub::Waiter::onWaitingEvent(Connection& connection, uint32_t events) {
    if (connection.paused) {
        // Only a hang-up is watched for: the request can no longer end.
        if (events != 0) drop(connection.fd);
        return;
    }
    if (!connection.established) {
        connection.heard = connection.heard || (events & EPOLLIN) != 0;
        if (shake(connection)) {
            readBufferedLater(connection);
            examine(connection);
        }
        return;
    }
    if (connection.data.size() >= hub_.settings_.connectionAllowance && connection.reserved == 0 &&
        !reserve(connection)) {
        setPaused(connection, true);
        return;
    }
    if (!receive(connection)) {
        drop(connection.fd);
        return;
    }
    examine(connection);
}

void ConnectionHub::Waiter::resumePaused() {
    while (!paused_.empty()) {
        auto it = waiting_.find(paused_.front());
        if (it != waiting_.end() && it->second->paused) {
            if (!reserve(*it->second)) break;
            setPaused(*it->second, false);
        }
        paused_.pop_front();
    }
}

void ConnectionHub::Waiter::closeExpired(Clock::time_point now) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        Connection& connection = *it->second;
        if (connection.deadline > now) {
            ++it;
            continue;
        }
        // Part of a request came: the client learns why the connection ends.
        if (connection.used < connection.data.size() || connection.bodyStarted)
            connection.sendBestEffort(TIMEOUT_ANSWER);
        it = waiting_.erase(it);
    }
}

bool ConnectionHub::Waiter::watch(Connection& connection, int operation) {
    epoll_event event{};
    const uint32_t readable = connection.transportWait == POLLOUT ? EPOLLOUT : EPOLLIN;
    event.events = EPOLLRDHUP | (connection.paused ? 0u : readable);
    event.data.fd = connection.fd;
    return ::epoll_ctl(hub_.epoll_, operation, connection.fd, &event) == 0;
}

// A queued request whose client left is dropped unrun, its place in the queue freed.
void ConnectionHub::Waiter::dropIfGone(int fd) {
    std::unique_ptr<Connection> gone;
    {
        std::lock_guard lock(hub_.mutex_);
        auto it = std::find_if(hub_.queue_.begin(), hub_.queue_.end(), [&](const auto& queued) { return queued->fd == fd; });
        if (it != hub_.queue_.end() && clientGone(fd)) {
            hub_.noteLeftQueued(**it);
            gone = std::move(*it);
            hub_.queue_.erase(it);
        }
    }
}

}  // namespace quor::core::interface
