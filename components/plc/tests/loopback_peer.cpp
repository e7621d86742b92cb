/*
 * Runs a single-threaded TCP server on a loopback port. The constructor has the listener ready
 * before its thread starts, so a client may connect at once. That thread accepts a connection,
 * hands it to the session function and closes it when the function returns. The destructor shuts
 * the sockets down to wake a blocked accept or recv, then joins the thread.
 */
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace fakepeer {

LoopbackPeer::LoopbackPeer(std::function<void(int fd)> session) : session_(std::move(session)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, which getsockname reads back
    // below.
    bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listen_, 4);
    socklen_t length = sizeof address;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackPeer::~LoopbackPeer() {
    shutdown(listen_, SHUT_RDWR);
    const int client = client_.load();
    if (client >= 0) shutdown(client, SHUT_RDWR);
    thread_.join();
    close(listen_);
}

void LoopbackPeer::serve() {
    for (;;) {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        ++connections_;
        client_ = fd;
        session_(fd);
        client_ = -1;
        close(fd);
    }
}

bool LoopbackPeer::readExact(int fd, uint8_t* buf, size_t len) {
    size_t have = 0;
    while (have < len) {
        const ssize_t n = recv(fd, buf + have, len - have, 0);
        // 0 means the client closed, -1 an error; bytes already gathered stay in buf.
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

bool LoopbackPeer::send(int fd, const Reply& reply) {
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!reply.pieces[i].empty()) ::send(fd, reply.pieces[i].data(), reply.pieces[i].size(), MSG_NOSIGNAL);
    }
    return !reply.close;
}

}  // namespace fakepeer
