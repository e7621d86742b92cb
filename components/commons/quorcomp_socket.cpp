// TCP sockets for components and the PLC libraries: listening sockets over IPv4 and IPv6,
// client sockets that connect without blocking, and sends and receives that report a would-
// block as -2 so that a component thread can check its stop event between short waits.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quorcomp_common.h"
#include "quorcomp_log.h"

namespace {

// format must hold exactly one %d, which takes code; error is the errno value for the log.
void logWithCode(const char* format, int code, int error) {
    char message[96];
    snprintf(message, sizeof message, format, code);
    quorcomp::logSysError(message, error);
}

// The first address of host (every local address when host is null) for port; null after
// logging. The caller frees the list.
addrinfo* resolve(const char* host, int port, int family, int socketType) {
    char service[16];
    // The port is reduced to 16 bits, so 65616 becomes "80" and at most five digits reach the
    // buffer.
    snprintf(service, sizeof service, "%d", static_cast<unsigned int>(static_cast<uint16_t>(port)));
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    // Matters only for a null host, where it yields the wildcard address; with a host given it is
    // ignored.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const int code = getaddrinfo(host, service, &hints, &list);
    if (code != 0) {
        // code is getaddrinfo's own error number; errno explains the failure only when code is
        // EAI_SYSTEM.
        logWithCode("Failed to open socket. [getaddrinfo:%d]", code, errno);
        return nullptr;
    }
    return list;
}

// Tries the first resolved address only. The result is a listening, non-blocking descriptor owned
// by the caller, or -1 after the failure was logged.
int openServer(const char* host, int port, int family) {
    addrinfo* list = resolve(host, port, family, SOCK_STREAM);
    if (list == nullptr) return -1;
    int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd < 0) {
        quorcomp::logSysError("Failed to open socket.[socket]", errno);
        freeaddrinfo(list);
        return -1;
    }
    const char* failed = nullptr;
    const int reuse = 1;
    // Must come before bind, so that a restarted server can take its port again while old
    // connections linger in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        failed = "Failed to open socket.[setsockopt]";
    else if (bind(fd, list->ai_addr, list->ai_addrlen) != 0)
        failed = "Failed to open socket.[bind]";
    else if (listen(fd, 5) != 0)
        failed = "Failed to open socket.[listen]";
    // Logged before close can change errno. The non-blocking step below runs only if nothing has
    // failed so far, and logs its own failure.
    if (failed != nullptr) quorcomp::logSysError(failed, errno);
    if (failed != nullptr || quorcomp_socket_set_none_blocking(fd, 1) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    return fd;
}

// A blocking stream socket comes back connected or as -1. A non-blocking one comes back while the
// connection may still be pending, so a valid descriptor does not mean a connected one. UDP
// sockets are never connected here.
int openClient(const char* host, int port, int socketType, bool blocking) {
    addrinfo* list = resolve(host, port, AF_UNSPEC, socketType);
    if (list == nullptr) return -1;
    int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd < 0) {
        quorcomp::logSysError("Failed to open socket. [socket]", errno);
    } else if (blocking) {
        if (list->ai_protocol != IPPROTO_UDP && connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    } else if (quorcomp_socket_set_none_blocking(fd, 1) != 0) {
        close(fd);
        fd = -1;
    } else if (list->ai_protocol != IPPROTO_UDP) {
        // The outcome (EINPROGRESS or a refusal) shows as writability in a select wait.
        (void)connect(fd, list->ai_addr, list->ai_addrlen);
    }
    // Freed only now, because connect reads the address out of this list.
    freeaddrinfo(list);
    return fd;
}

using NameFunction = int (*)(int, sockaddr*, socklen_t*);

// Shared by the peer and the local lookup, which differ in the name function and the log texts.
// Returns 1 when found and 0 otherwise. On failure dst still receives "<unknown>" and family keeps
// its old value. The text is the numeric address, without a name lookup.
int addressText(int fd, char* dst, int size, int* family, NameFunction name, const char* nameFailed,
                const char* infoFailed) {
    // Large enough for IPv4 and IPv6 addresses alike, so the socket's family need not be known
    // beforehand.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char text[NI_MAXHOST];
    const char* shown = "<unknown>";
    int found = 0;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        quorcomp::logSysError(nameFailed, errno);
    } else if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, text, sizeof text, nullptr, 0,
                           NI_NUMERICHOST) != 0) {
        quorcomp::logSysError(infoFailed, errno);
    } else {
        shown = text;
        found = 1;
        if (family != nullptr) *family = address.ss_family;
    }
    // A short dst gets a cut but terminated text, and the result is still 1 if the address was
    // found.
    if (dst != nullptr && size > 0) snprintf(dst, static_cast<size_t>(size), "%s", shown);
    return found;
}

}  // namespace

extern "C" {

int quorcomp_socket_init(void) { return 1; }

void quorcomp_socket_term(void) {}

int quorcomp_socket_open_unix(const char*) {
    quorcomp::logSysError("Failed to open socket. [unix sock is not supported]", EAFNOSUPPORT);
    // Set again after logging, which may have changed errno, so that the caller sees this reason.
    errno = EAFNOSUPPORT;
    return -1;
}

int quorcomp_socket_open_client_unix(const char* path) { return quorcomp_socket_open_unix(path); }

// Negative values are ignored, so the -1 of a failed open can be passed in.
void quorcomp_socket_close(int fd) {
    if (fd >= 0) close(fd);
}

int quorcomp_socket_open_v4_any(int port) { return openServer(nullptr, port, AF_INET); }
int quorcomp_socket_open_v4(const char* host, int port) { return openServer(host, port, AF_INET); }
// IPV6_V6ONLY is not set, so the system default decides whether this socket also takes IPv4
// connections.
int quorcomp_socket_open_v6_any(int port) { return openServer(nullptr, port, AF_INET6); }
int quorcomp_socket_open_v6(const char* host, int port) { return openServer(host, port, AF_INET6); }

// The listening sockets opened here do not block: with no connection pending this logs an error
// and returns -1, so wait for readability first. On Linux the accepted socket does not inherit the
// non-blocking state, hence the separate call.
int quorcomp_socket_accept(int fd) {
    const int accepted = accept(fd, nullptr, nullptr);
    if (accepted < 0) {
        quorcomp::logSysError("Failed to accept. [accept]", errno);
        return -1;
    }
    (void)quorcomp_socket_set_none_blocking(accepted, 1);  // logged there; the connection stays usable
    return accepted;
}

int quorcomp_socket_open_client(const char* host, int port) { return openClient(host, port, SOCK_STREAM, false); }

int quorcomp_socket_open_client_block(const char* host, int port) {
    return openClient(host, port, SOCK_STREAM, true);
}

// With SOCK_DGRAM the socket has no peer yet, and quorcomp_socket_send needs one.
int quorcomp_socket_open_client_opt(const char* host, int port, int socket_type, char blocking) {
    return openClient(host, port, socket_type, blocking != 0);
}

// Any nonzero on makes the socket non-blocking and 0 makes it blocking again. Returns 0 on
// success.
int quorcomp_socket_set_none_blocking(int fd, char on) {
    int value = on != 0 ? 1 : 0;
    const int result = ioctl(fd, FIONBIO, &value);
    if (result != 0) logWithCode("Failed to set none blocking socket.[ioctl:%d]", result, errno);
    return result;
}

// Needs a connected socket; before that getpeername fails and dst reads "<unknown>".
int quorcomp_socket_get_client_address(int fd, char* dst, int size, int* family) {
    return addressText(fd, dst, size, family, getpeername, "Failed to get client address. [getpeername]",
                       "Failed to get client address. [getnameinfo]");
}

int quorcomp_socket_get_host_address(int fd, char* dst, int size, int* family) {
    return addressText(fd, dst, size, family, getsockname, "Failed to get host address. [getsockname]",
                       "Failed to get host address. [getnameinfo]");
}

// May send only part: if 300 of 1000 bytes are taken it returns 300, and the caller must send the
// remaining 700. -2 means try again later, -1 a real failure.
ssize_t quorcomp_socket_send(int fd, const void* data, size_t length) {
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not end the process.
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    quor_log(QUOR_LOG_LEVEL_TRACE, "socket send : [fd:%d errno:%d]", fd, errno);
    return -1;
}

// On a stream 0 means the peer has closed its side (or size was 0), whereas -2 means that no data
// has arrived yet; callers must keep the two apart.
ssize_t quorcomp_socket_recv(int fd, void* buf, size_t size) {
    const ssize_t got = recv(fd, buf, size, 0);
    if (got >= 0) return got;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    quor_log(QUOR_LOG_LEVEL_TRACE, "socket recive :[fd:%d errno:%d]", fd, errno);
    return -1;
}

}  // extern "C"
