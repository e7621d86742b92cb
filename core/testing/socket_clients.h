// Raw TCP sockets on 127.0.0.1, for what curl and http.client cannot do: connect and send
// nothing, read until the server closes, send a request's body a byte at a time, take an answer
// a byte at a time, keep hundreds of idle connections open; and a bare listening socket for a
// server under test.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quor::core::interface::testing {

// A socket connected to the port of 127.0.0.1, or -1. A receive buffer size other than 0 is set
// before connecting, where it also sets the window the connection offers the server.
// From: the client's own address, another of 127.0.0.0/8 (as another client to the server), or
// 0 for the kernel's choice.
inline int connectLoopback(int port, int receiveBuffer = 0, uint32_t from = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (fd >= 0 && from != 0) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(from);
        if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// A socket listening on a free port of 127.0.0.1 (written to port), or -1.
inline int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

inline bool sendAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t sent = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += static_cast<std::size_t>(sent);
    }
    return true;
}

// What the server sends on the socket until it closes it, with "<still open>" appended when it
// has not within the time.
inline std::string readUntilClosed(int fd, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got + "<still open>";
}

// A probe that a test times while a crowd of clients costs the server waits up to PROBE_LIMIT for
// its answer, far past the bounds below, so that a worker the crowd holds shows as the whole wait
// it causes, not as the probe giving up near the bound. The bounds sit between what a machine
// busy on every core adds to an answer among a crowd (1.2 s to 3 s seen beside a busy loop per
// core and a load of 35 to 57) and the fault each catches:
//  - HELD_WORKER_BOUND where a held worker would wait on a client that goes on sending, on idle
//    connections reopened as fast as they are closed, or behind several waves of a 5 s time-out
//    of the server's: a wait of 20 s or more, the probe's limit;
//  - TIME_OUT_BOUND where it would wait out one such time-out, some 5 s.
inline constexpr std::chrono::milliseconds PROBE_LIMIT{20000};
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds HELD_WORKER_BOUND{10000};
#else
inline constexpr std::chrono::milliseconds HELD_WORKER_BOUND{6000};
#endif
inline constexpr std::chrono::milliseconds TIME_OUT_BOUND{3000};

// Clients that each send a request head at once and then its body one byte per period, all on
// one thread, until stopped or the body is sent. The body is `body` repeated to `bodySize`
// bytes: "x" for a body of stated length, "1\r\nx\r\n" for chunks of one byte.
class SlowBodySenders {
public:
    SlowBodySenders(int port, std::size_t clients, const std::string& head, std::string body, std::size_t bodySize,
                    std::chrono::milliseconds period)
        : body_(std::move(body)), bodySize_(bodySize), period_(period) {
        for (std::size_t i = 0; i < clients; ++i) {
            int fd = connectLoopback(port);
            if (fd < 0) continue;
            sendAll(fd, head);
            sockets_.push_back(fd);
        }
        thread_ = std::thread([this] { trickle(); });
    }
    SlowBodySenders(const SlowBodySenders&) = delete;
    SlowBodySenders& operator=(const SlowBodySenders&) = delete;
    ~SlowBodySenders() {
        stop();
        for (int fd : sockets_) close(fd);
    }

    // Sends no more; the sockets stay open until destruction.
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    const std::vector<int>& sockets() const { return sockets_; }

private:
    void trickle() {
        for (std::size_t at = 0; at < bodySize_ && !done_.load(); ++at) {
            const char byte = body_[at % body_.size()];
            for (int fd : sockets_) send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            const auto next = std::chrono::steady_clock::now() + period_;
            while (!done_.load() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const std::string body_;
    const std::size_t bodySize_;
    const std::chrono::milliseconds period_;
    std::vector<int> sockets_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The local port of a socket (0 when it has none).
inline int localPort(int fd) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
    return ntohs(own.sin_port);
}

// Each IPv4 TCP socket of this host as the kernel lists it: its local and remote ports, its
// state (as /proc/net/tcp writes it: "01" established, "0A" listening...) and its receive queue
// (for a listening socket, the connections waiting to be accepted).
template <typename Visit>
void forEachTcpSocket(Visit visit) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        auto hexAfter = [](const std::string& text) {
            const std::size_t colon = text.find(':');
            return colon == std::string::npos ? 0ul : std::stoul(text.substr(colon + 1), nullptr, 16);
        };
        visit(static_cast<int>(hexAfter(local)), static_cast<int>(hexAfter(remote)), state,
              static_cast<std::size_t>(hexAfter(queues)));
    }
}

// How many of the server's ends (on serverPort of this host, IPv4) of connections from the
// client ports are still open, as the kernel lists them: established, or with the client's close
// unanswered. A server that closed its end, even with bytes still to send, has it in another state.
inline std::size_t serverEndsOpen(int serverPort, const std::set<int>& clientPorts) {
    std::size_t open = 0;
    forEachTcpSocket([&](int local, int remote, const std::string& state, std::size_t) {
        const bool stillOpen = state == "01" || state == "08";  // ESTABLISHED, CLOSE_WAIT
        if (stillOpen && local == serverPort && clientPorts.count(remote) > 0) ++open;
    });
    return open;
}

// The most bytes the server (on serverPort of this host, IPv4) holds in the kernel for any one of
// the connections from the client ports: written and not yet acknowledged by the client, what
// /proc/net/tcp lists as a socket's transmit queue.
inline std::size_t largestSendQueue(int serverPort, const std::set<int>& clientPorts) {
    std::size_t largest = 0;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        auto portOf = [](const std::string& text) { return std::stoul(text.substr(text.find(':') + 1), nullptr, 16); };
        if (static_cast<int>(portOf(local)) != serverPort || clientPorts.count(static_cast<int>(portOf(remote))) == 0)
            continue;
        largest = std::max<std::size_t>(largest, std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    }
    return largest;
}

// The connections waiting to be accepted by the server listening on port (IPv4, this host).
inline std::size_t acceptQueueOf(int port) {
    std::size_t waiting = 0;
    forEachTcpSocket([&](int local, int, const std::string& state, std::size_t queue) {
        if (state == "0A" && local == port) waiting = queue;
    });
    return waiting;
}

// Clients that each send a request at once and then take one byte of its answer a period (a
// second unless given), all on one thread, with a small receive buffer so that the server's
// sending soon waits for them. From: when not 0, client i connects from that address + i (each
// another client to the server).
class SlowAnswerReaders {
public:
    SlowAnswerReaders(int port, std::size_t clients, const std::string& request,
                      std::chrono::milliseconds period = std::chrono::seconds(1), uint32_t from = 0,
                      int receiveBuffer = 4096)
        : port_(port), received_(clients), period_(period) {
        for (std::size_t i = 0; i < clients; ++i) {
            const int fd = connectLoopback(port, receiveBuffer, from == 0 ? 0 : from + static_cast<uint32_t>(i));
            if (fd >= 0) sendAll(fd, request);
            sockets_.push_back(fd);
        }
        thread_ = std::thread([this] { trickle(); });
    }
    SlowAnswerReaders(const SlowAnswerReaders&) = delete;
    SlowAnswerReaders& operator=(const SlowAnswerReaders&) = delete;
    ~SlowAnswerReaders() {
        stop();
        for (int fd : sockets_)
            if (fd >= 0) close(fd);
    }

    // Whether every client got the first byte of its answer (its request was served) within the
    // time; they go on taking a byte a period.
    bool allAnswersBegin(std::chrono::milliseconds within) {
        const auto connected =
            static_cast<std::size_t>(std::count_if(sockets_.begin(), sockets_.end(), [](int fd) { return fd >= 0; }));
        return until(within, [&] { return begun_.load() == connected; });
    }
    // The local ports of the clients connected.
    std::set<int> ports() const {
        std::set<int> ports;
        for (int fd : sockets_)
            if (fd >= 0) ports.insert(localPort(fd));
        return ports;
    }
    // Whether the server closed its end of every client's connection within the time (cut the
    // answers they take too slowly): only then may a client read on at full speed and still
    // see its answer cut. They go on taking a byte a period.
    bool allClosedByServer(std::chrono::milliseconds within) {
        std::set<int> ports;
        for (int fd : sockets_)
            if (fd >= 0) ports.insert(localPort(fd));
        return until(within, [&] { return serverEndsOpen(port_, ports) == 0; });
    }

    // Takes no more bytes a second, then reads each answer to where the server closes its
    // connection (with "<still open>" appended when it has not within the time).
    std::vector<std::string> answersOnceClosed(std::chrono::milliseconds within) {
        stop();
        const auto end = std::chrono::steady_clock::now() + within;
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            if (sockets_[i] < 0) {
                answers.push_back("no connection");
                continue;
            }
            int large = 1 << 20;  // what the server still sends comes quickly
            setsockopt(sockets_[i], SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            answers.push_back(received_[i] + readUntilClosed(sockets_[i], std::max(left, std::chrono::milliseconds(1))));
        }
        return answers;
    }

private:
    template <typename Condition>
    static bool until(std::chrono::milliseconds within, Condition condition) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void trickle() {
        while (!done_.load()) {
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                char byte;
                if (sockets_[i] < 0 || recv(sockets_[i], &byte, 1, MSG_DONTWAIT) != 1) continue;
                if (received_[i].empty()) begun_.fetch_add(1);
                received_[i] += byte;
            }
            const auto next = std::chrono::steady_clock::now() + period_;
            while (!done_.load() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const int port_;
    std::vector<int> sockets_;
    std::vector<std::string> received_;  // the trickling thread's until it is joined
    const std::chrono::milliseconds period_;
    std::atomic<std::size_t> begun_{0};  // clients that got a byte of their answer
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Idle connections, more than the server watches: whichever the server closes is opened again
// at once (and asks for /ping first when `ask`), so connections are evicted all the time.
class ChurningIdleConnections {
public:
    ChurningIdleConnections(int port, std::size_t count, bool ask) : port_(port), ask_(ask), sockets_(count, -1) {
        for (std::size_t i = 0; i < count; ++i) reopen(i);
        thread_ = std::thread([this] { churn(); });
    }
    ~ChurningIdleConnections() {
        done_.store(true);
        thread_.join();
        for (int fd : sockets_)
            if (fd >= 0) close(fd);
    }
    std::size_t reopened() const { return reopened_.load(); }

private:
    void reopen(std::size_t i) {
        if (sockets_[i] >= 0) close(sockets_[i]);
        sockets_[i] = connectLoopback(port_);
        if (sockets_[i] >= 0 && ask_) sendAll(sockets_[i], "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    void churn() {
        std::vector<pollfd> entries(sockets_.size());
        while (!done_.load()) {
            for (std::size_t i = 0; i < sockets_.size(); ++i) entries[i] = {sockets_[i], POLLIN, 0};
            if (poll(entries.data(), entries.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].revents == 0) continue;
                char buffer[1024];
                ssize_t got = recv(sockets_[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0 || (got < 0 && errno == EAGAIN)) continue;  // its answer: now it idles
                reopen(i);
                reopened_.fetch_add(1);
            }
        }
    }

    const int port_;
    const bool ask_;
    std::vector<int> sockets_;  // the churn thread's once it runs
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

// Raises this process's limit of open files to at least `wanted` where its hard limit allows;
// the limit in force afterwards.
inline rlim_t openFilesRaisedTo(rlim_t wanted) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < wanted && files.rlim_max >= wanted) {
        files.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur;
}

}  // namespace quor::core::interface::testing
