// The plain transport: the connection's bytes on its socket as they are.
#include "socket_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quor::core::interface {

namespace {

bool plainOpen(void*, int, void** session) {
    *session = nullptr;
    return true;
}

SocketTransport::Step plainHandshake(void*, int, short*) { return SocketTransport::Step::Done; }

ssize_t plainReceive(void*, int fd, char* buffer, std::size_t size, short* wait) {
    ssize_t got;
    // MSG_DONTWAIT keeps this call from blocking whatever the descriptor's own mode; EINTR is
    // retried here, so the caller never takes a signal for a failed connection.
    do got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    *wait = POLLIN;
    return got;
}

// plainReceive reads straight into the caller's buffer, so nothing is held back.
std::size_t plainBuffered(void*) { return 0; }

ssize_t plainSend(void*, int fd, const char* data, std::size_t size, short* wait) {
    ssize_t sent;
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE, which by default ends the
    // process. A short count is returned as it is.
    do sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    *wait = POLLOUT;
    return sent;
}

void plainClose(void*, int) {}

}  // namespace

// The header's extern declaration gives this const table external linkage.
const SocketTransport PLAIN_TRANSPORT = {
    plainOpen, plainHandshake, plainReceive, plainBuffered, plainSend, plainClose, false,
};

}  // namespace quor::core::interface
