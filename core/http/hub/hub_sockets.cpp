// The socket calls the hub's parts share (hub_connection.h says what each does).
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "hub_connection.h"

namespace quor::core::interface {

// Zero means an empty queue, but also a negative descriptor or a failed query; callers cannot tell
// these apart.
std::size_t backlogOf(int listening) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (listening < 0 || ::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_unacked;  // for a listening socket: its accept queue's length
}

// A moment already past gives 0, since epoll_wait would take a negative timeout as waiting without
// end. Fractions are cut off and long waits capped: 0.6 ms left gives 0, 2500 ms gives 1000.
int millisecondsUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        pollfd entry{fd, events, 0};
        // Counted anew from the fixed end, so signals do not lengthen the wait: interrupted after
        // 30 of 100 ms, it polls for about 70 more.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        // A hang-up or error also counts as ready; the caller's next socket call meets it.
        if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The poll never blocks, so serveLoop can ask while holding the mutex. A client that shut only its
// sending side counts as gone too.
bool clientGone(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Includes bytes not yet sent; on failure 0, which makes noteCutAnswer count everything written as
// taken.
std::size_t unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

std::size_t unsent(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

bool waitForRoomOrProgress(int fd, std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    std::size_t held = unacknowledged(fd);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        if (waitFor(fd, POLLOUT, std::min(left, PROGRESS_LOOK))) return true;
        const std::size_t now = unacknowledged(fd);
        // A slow client may take bytes without freeing enough for POLLOUT: 5000 falling to 4000 is
        // progress.
        if (now < held) return true;
        held = now;
    }
}

// On failure ip and port stay untouched, so noteLeftQueued's preset address survives.
void socketAddress(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* any = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd, any, &length) : ::getsockname(fd, any, &length)) != 0) return;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    // Numeric flags avoid name lookups, which could stall a caller holding the mutex.
    if (::getnameinfo(any, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

}  // namespace quor::core::interface
