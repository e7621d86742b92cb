#include "connection_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quor::core::interface {

namespace {

// An endpoint as the library writes it into a request (a numeric host, IPv6 possibly with a
// "%zone"), in the socket layer's form; false when the text is no numeric address.
bool endpointOf(const std::string& address, int port, sockaddr_storage& out) {
    if (port < 0 || port > 65535) return false;
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    const std::string host = address.substr(0, address.find('%'));
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    return false;
}

// Same family, port and address; other fields (flow info, scope) are not compared.
bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// Whether the descriptor is a socket connected from local to remote.
bool connects(int fd, const sockaddr_storage& local, bool checkLocal, const sockaddr_storage& remote) {
    sockaddr_storage seen{};
    socklen_t length = sizeof seen;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&seen), &length) != 0 || !sameEndpoint(seen, remote))
        return false;
    if (!checkLocal) return true;
    length = sizeof seen;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&seen), &length) == 0 && sameEndpoint(seen, local);
}

}  // namespace

ConnectionProbe ConnectionProbe::of(const httplib::Request& request) {
    sockaddr_storage remote{};
    sockaddr_storage local{};
    if (!endpointOf(request.remote_addr, request.remote_port, remote)) return {};
    // A library that does not fill in the local end leaves the remote one, which another
    // connection of this process could share only by talking to that very client port.
    const bool checkLocal = endpointOf(request.local_addr, request.local_port, local);

    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) return {};
    int found = -1;
    while (dirent* entry = readdir(descriptors)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(descriptors)) continue;
        if (connects(static_cast<int>(fd), local, checkLocal, remote)) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(descriptors);
    return found < 0 ? ConnectionProbe() : ConnectionProbe(found);
}

bool ConnectionProbe::peerLeft() const {
    if (socket_ < 0) return false;
    pollfd watched{socket_, POLLIN | POLLRDHUP, 0};
    if (poll(&watched, 1, 0) <= 0) return false;  // nothing happened (or EINTR: ask again next time)
    if ((watched.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return true;
    if ((watched.revents & POLLIN) == 0) return false;
    // Readable: either bytes the client sent, which stay for the library, or the end of the
    // connection.
    char byte = 0;
    ssize_t n = recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace quor::core::interface
