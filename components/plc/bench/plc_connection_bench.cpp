// Request/reply exchanges per second through TcpPlcConnection (sliced waits that test the stop
// event, the select set, one read per receive) beside a plain blocking send/recv loop on a raw
// socket to the same loopback peer: the plain loop is the limit. A 12-byte request and a
// 25-byte reply, the size of a Modbus TCP read of a few registers. Best of alternating rounds;
// every reply must arrive whole.
//
//   plc_connection_bench [--tiny]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plc_common.h"
#include "plc_connection.h"

namespace plc = corvantaquor::component::standard::commons::plc;
using Clock = std::chrono::steady_clock;

namespace {

// Peer and both client loops share these two sizes, and only the sizes matter: the request is all
// zeros, the reply all 'r', and nothing here parses either.
constexpr size_t REQUEST = 12;
constexpr size_t REPLY = 25;

// Turns off Nagle's algorithm, so a small message leaves at once instead of waiting for an
// acknowledgement, which would swamp the times compared here.
void no_delay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A peer that answers every whole request with one reply, for one connection after another.
class Peer {
public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the kernel picks a free one; getsockname below reads it back for
        // port().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 4);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses fd_ at once. The socket already listens, so a client
        // may connect before the thread reaches accept.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked accept fail, which ends serve(); the descriptor is closed only
    // after the join, while no thread uses it. A client still connected would hold up the join,
    // since serve() then sits in recv.
    ~Peer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    // Serves one client at a time: the next accept comes only after the current client has closed
    // or failed.
    void serve() {
        for (;;) {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            no_delay(client);
            char request[REQUEST];
            char reply[REPLY];
            memset(reply, 'r', sizeof reply);
            size_t have = 0;
            ssize_t n;
            // Asks only for the bytes the current request still lacks, so a read cannot run into
            // the next one: 5 bytes, then 7, make 12 and trigger one reply.
            while ((n = recv(client, request + have, REQUEST - have, 0)) > 0) {
                have += static_cast<size_t>(n);
                if (have < REQUEST) continue;
                have = 0;
                send(client, reply, sizeof reply, MSG_NOSIGNAL);
            }
            close(client);
        }
    }
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

// Returns the seconds spent on the exchanges alone, with connecting and closing outside the clock.
// It only ever clears *whole, so a failure in one round survives later good ones.
double run_connection(uint16_t port, int exchanges, bool* whole) {
    plc::TcpPlcConnection connection("127.0.0.1", port, 1000, 1000);
    connection.connect();
    // Nothing here sets this event; it is passed so that the waits do their usual stop test.
    event_t* stop = quorcomp_sys_event_create();
    unsigned char request[REQUEST] = {};
    unsigned char reply[REPLY];
    const auto begin = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
        connection.send(request, sizeof request, stop);
        size_t have = 0;
        // A receive may bring part of the reply, so 10 bytes leave 15 to ask for.
        while (have < sizeof reply) {
            const int n = connection.receive(reply + have, sizeof reply - have, stop);
            if (n <= 0) {
                *whole = false;
                break;
            }
            have += static_cast<size_t>(n);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Ends the peer's recv loop, freeing it to accept the next run's connection.
    connection.close();
    quorcomp_sys_event_dispose(stop);
    return seconds;
}

// The same exchange and the same clock limits as run_connection, so the two times differ only by
// the client side.
double run_plain(uint16_t port, int exchanges, bool* whole) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    no_delay(fd);
    unsigned char request[REQUEST] = {};
    unsigned char reply[REPLY];
    const auto begin = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
        send(fd, request, sizeof request, MSG_NOSIGNAL);
        size_t have = 0;
        while (have < sizeof reply) {
            const ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
            if (n <= 0) {
                *whole = false;
                break;
            }
            have += static_cast<size_t>(n);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    close(fd);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
    const int exchanges = tiny ? 200 : 20000;
    const int rounds = tiny ? 1 : 5;
    Peer peer;
    bool whole = true;
    double best_connection = 1e9, best_plain = 1e9;
    try {
        for (int round = 0; round < rounds; ++round) {
            // Alternating the sides within a round spreads changes in machine load over both; the
            // minimum keeps the least disturbed run.
            best_connection = std::min(best_connection, run_connection(peer.port(), exchanges, &whole));
            best_plain = std::min(best_plain, run_plain(peer.port(), exchanges, &whole));
        }
    } catch (const plc::PlcException& e) {
        std::fprintf(stderr, "exchange failed: %s\n", e.get_message().c_str());
        return 1;
    }
    // Checked before printing, so times that include a broken exchange are not reported.
    if (!whole) {
        std::fprintf(stderr, "a reply did not arrive whole\n");
        return 1;
    }
    std::printf("request/reply %d x (%zu + %zu bytes) over loopback\n", exchanges, REQUEST, REPLY);
    // Seconds per run to microseconds per exchange: 0.4 s over 20000 exchanges is 20 us.
    std::printf("  TcpPlcConnection  %8.2f us/exchange\n", best_connection * 1e6 / exchanges);
    std::printf("  plain send/recv   %8.2f us/exchange\n", best_plain * 1e6 / exchanges);
    // Compares the two best runs, which may come from different rounds; the ratio does not affect
    // the exit status.
    std::printf("  ratio (connection / plain) %.2f\n", best_connection / best_plain);
    return 0;
}
