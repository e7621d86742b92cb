// Socket pieces shared by the fake PLC servers of the tests: a listening socket on 127.0.0.1 with
// a port the system picks, reading an exact count of bytes, and sending a reply in pieces with a
// short pause between them (so that the client sees it split over several segments).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace fakepeer {

// The listening socket (backlog 4); its port into *port.
inline int listen_loopback(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// false when the peer closed or failed before len bytes arrived.
inline bool read_exact(int fd, uint8_t* buf, size_t len) {
    size_t have = 0;
    while (have < len) {
        const ssize_t n = recv(fd, buf + have, len - have, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

inline void send_pieces(int fd, const std::vector<std::vector<uint8_t>>& pieces) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!pieces[i].empty()) send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
}

}  // namespace fakepeer
