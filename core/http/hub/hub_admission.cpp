// The waiting thread's doors: connections let in as room allows, first come first, and the
// eviction of the waiting connection that costs least to lose when one more must be let in
// (see "Eviction" in connection_hub.h, and Loss in hub_waiter.h).
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "hub_waiter.h"

namespace quor::core::interface {

void ConnectionHub::Waiter::shortenFirstByteGrace(Clock::time_point now) {
    const std::size_t backlog = backlogOf(hub_.listening_);
    const auto grace = backlog <= hub_.settings_.maxWaiting
                           ? hub_.settings_.speakGrace
                           : std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            hub_.settings_.speakGrace * hub_.settings_.maxWaiting / backlog),
                                        std::min(MIN_FIRST_BYTE_GRACE, hub_.settings_.speakGrace), hub_.settings_.speakGrace);
    // The shortest kept while the backlog is long and for a grace after: lengthened as the
    // backlog shrinks, the grace would let in fewer the fewer are left, and the last of a
    // wave would wait several graces.
    if (grace < firstByteGrace_ || now >= shortenedUntil_) firstByteGrace_ = grace;
    if (backlog > hub_.settings_.maxWaiting) shortenedUntil_ = now + hub_.settings_.speakGrace;
}

std::chrono::milliseconds ConnectionHub::Waiter::graceOf(const Connection& connection) const {
    return connection.heard ? hub_.settings_.speakGrace : firstByteGrace_;
}

bool ConnectionHub::Waiter::idle(const Connection& connection) const {
    return connection.used == connection.data.size() &&
           (connection.served > 0 || (connection.established && hub_.transport_.shakesHands));
}

std::pair<ConnectionHub::Waiter::Loss, Clock::time_point> ConnectionHub::Waiter::lossOf(const Connection& connection, Clock::time_point now) const {
    const bool silent = connection.used == connection.data.size();
    if (idle(connection))
        return std::make_pair(connection.served == 0 && now - connection.since < requestAfterHandshake_ ? NEVER : IDLE,
                              connection.since);
    if (silent) return std::make_pair(now - connection.since < graceOf(connection) ? NEVER : SILENT, connection.since);
    const bool progressing = connection.paused || now - connection.lastProgress < hub_.settings_.speakGrace;
    return std::make_pair(progressing ? PROGRESSING_REQUEST : STALLED_REQUEST, connection.lastProgress);
}

// Room for one more: false when nothing may be evicted. A request still progressing goes
// only when no new connection is left silent, as each of those speaks or falls idle within
// its grace: newcomers evicted and coming back at once then cannot push such requests out.
bool ConnectionHub::Waiter::makeRoom(Clock::time_point now) {
    if (waiting_.size() < hub_.settings_.maxWaiting) return true;
    auto cheapest = waiting_.end();
    std::pair<Loss, Clock::time_point> least{NEVER, {}};
    bool newSilent = false;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const auto loss = lossOf(*it->second, now);
        newSilent = newSilent || loss.first == NEVER;
        if (loss.first != NEVER && (cheapest == waiting_.end() || loss < least)) {
            cheapest = it;
            least = loss;
        }
    }
    if (cheapest == waiting_.end() || (least.first == PROGRESSING_REQUEST && newSilent)) return false;
    drop(cheapest->first);
    return true;
}

// When the connection may lose its protection from eviction, if it has any.
std::optional<Clock::time_point> ConnectionHub::Waiter::protectedUntil(const Connection& connection) const {
    if (idle(connection))
        return connection.served == 0 ? std::optional(connection.since + requestAfterHandshake_) : std::nullopt;
    if (connection.used == connection.data.size()) return std::optional(connection.since + graceOf(connection));
    if (connection.paused) return std::nullopt;
    return connection.lastProgress + hub_.settings_.speakGrace;
}

void ConnectionHub::Waiter::admit(std::unique_ptr<Connection> connection) {
    const int fd = connection->fd;
    const Clock::time_point now = Clock::now();
    connection->since = now;
    connection->lastProgress = now;
    Connection& held = *connection;
    waiting_.emplace(fd, std::move(connection));
    if (!held.opened) held.opened = hub_.transport_.open(hub_.transportContext_, fd, &held.session);
    if (!held.opened || !watch(held, EPOLL_CTL_ADD)) {
        drop(fd);
        return;
    }
    if (!held.established) {
        char byte;
        held.heard = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;  // its hello came already
        if (!shake(held)) return;
    }
    readBufferedLater(held);
    examine(held);  // a kept-alive client may have sent its next request already
}

void ConnectionHub::Waiter::admitDeferred() {
    const Clock::time_point now = Clock::now();
    while (!unadmitted_.empty() && makeRoom(now)) {
        admit(std::move(unadmitted_.front()));
        unadmitted_.pop_front();
    }
    std::lock_guard lock(hub_.mutex_);
    hub_.deferred_ = unadmitted_.size() + hub_.incoming_.size();
    hub_.freeSlots_ = hub_.settings_.maxWaiting - std::min(hub_.settings_.maxWaiting, waiting_.size());
    if (hub_.deferred_ == 0 || hub_.deferred_ < hub_.freeSlots_) hub_.room_.notify_all();
}

}  // namespace quor::core::interface
