// After a refusal for a body too long: what the client still sends is read and dropped for a
// bounded time before its connection closes, so that a client that sends its whole body before
// it reads gets the answer, not a reset.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "hub_waiter.h"

namespace quor::core::interface {

void ConnectionHub::Waiter::startLingering(std::unique_ptr<Connection> connection) {
    const int fd = connection->fd;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(hub_.epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return;  // closed as it goes
    const Clock::time_point now = Clock::now();
    draining_.emplace(fd, Lingering{std::move(connection), now + LINGER_TIME, now, hub_.lingerBytes()});
}

// False once the connection is done with: its client closed or failed, or sent its bound.
bool ConnectionHub::Waiter::drain(Lingering& drained) {
    static thread_local char scratch[RECEIVE_CHUNK];
    while (drained.left > 0) {
        ssize_t got = ::recv(drained.connection->fd, scratch, std::min(drained.left, sizeof scratch), MSG_DONTWAIT);
        if (got > 0) {
            drained.left -= static_cast<std::size_t>(got);
            drained.lastByte = Clock::now();
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false;
}

}  // namespace quor::core::interface
