// The TCP side of the protocol fakes in the tests: a listener on 127.0.0.1 that serves one
// connection after another on its own thread through its owner's session function, and sends
// scripted replies in pieces. Declared as the owner's last member, it starts after and stops
// before everything the session uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace fakepeer {

using Bytes = std::vector<uint8_t>;

struct Reply {
    std::vector<Bytes> pieces;  // sent one after the other with a short pause between
    bool close = false;         // close the connection after the last piece
};

class LoopbackPeer {
public:
    // session(fd) serves one connection until it returns; the peer closes it then.
    explicit LoopbackPeer(std::function<void(int fd)> session);
    // Stops accepting, shuts the open connection down and joins the thread.
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t port() const { return port_; }
    size_t connections() const { return connections_.load(); }

    // len bytes into buf; false when the client closed first.
    static bool readExact(int fd, uint8_t* buf, size_t len);
    // The pieces with a 20 ms pause between; false when the reply closes the connection.
    static bool send(int fd, const Reply& reply);

private:
    void serve();

    std::function<void(int)> session_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> client_{-1};
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

}  // namespace fakepeer
