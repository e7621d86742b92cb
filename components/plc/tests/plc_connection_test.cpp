// TcpPlcConnection against loopback servers run by the test: one that refuses, one that never
// accepts (its backlog full), one that stays silent, one that trickles its reply byte by byte,
// one that closes or resets mid-reply; and the stop event set from another thread.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "plc_common.h"
#include "plc_connection.h"

namespace corvantaquor::component::standard::commons::plc {
namespace {

// A listening socket on 127.0.0.1 (a port of the system's choice) whose one accepted client is
// handed to a handler on the server's thread; the accepted socket stays open until the end
// unless the handler closes it (and sets it to -1).
class LoopbackServer {
public:
    explicit LoopbackServer(int backlog = 8) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackServer() {
        shutdown(fd_, SHUT_RDWR);  // wakes an accept that still waits
        if (thread_.joinable()) thread_.join();
        for (int fd : accepted_) close(fd);
        for (int fd : fillers_) close(fd);
        close(fd_);
    }
    uint16_t port() const { return port_; }

    void serve(std::function<void(int&)> handler) {
        thread_ = std::thread([this, handler] {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            handler(client);
            if (client >= 0) accepted_.push_back(client);
        });
    }
    // Connects until one attempt stays pending: the accept queue is full and new attempts are
    // dropped from then on.
    void fillBacklog() {
        for (int i = 0; i < 16; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port_);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
            pollfd polled{fd, POLLOUT, 0};
            if (poll(&polled, 1, 200) == 0) return;
        }
        ADD_FAILURE() << "the backlog never filled";
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> accepted_;  // written by the server thread, read after it was joined
    std::vector<int> fillers_;
};

// A port nothing listens on.
uint16_t closedPort() {
    LoopbackServer server;
    return server.port();
}

// What the call threw: the exception caught as the family's base, for its type and fields.
template <typename Call>
std::exception_ptr thrown(Call call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

template <typename E>
const E* as(const std::exception_ptr& p, E& storage) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const E& e) {
        storage = e;
        return &storage;
    } catch (...) {
    }
    return nullptr;
}

struct Event {
    Event() : event(quorcomp_sys_event_create()) {}
    ~Event() { quorcomp_sys_event_dispose(event); }
    event_t* event;
};

TEST(TcpPlcConnection, ConnectsOnceAndReportsAnOpenConnectionAfterwards) {
    LoopbackServer server;
    server.serve([](int) {});
    TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 500);
    quorcomp::testing::takeLogLines();
    EXPECT_TRUE(connection.connect());
    EXPECT_FALSE(connection.connect());
    const auto lines = quorcomp::testing::takeLogLines();
    EXPECT_EQ(lines.back(), "3 [TcpPlcConnection][connect]Allready connected");
    connection.close();
    connection.close();  // closing a closed connection does nothing
}

TEST(TcpPlcConnection, FailedConnectsThrowTheirCauseAndStayClosed) {
    LoopbackServer full(0);
    full.fillBacklog();
    struct Case {
        const char* label;
        std::string host;
        uint16_t port;
        unsigned connTimeout;
        PLC_ERROR_CAUSE cause;
        std::string what;  // "" when the text is not fixed
        int errorNo;
        uint32_t timeout;
    };
    const std::vector<Case> cases = {
        {"refused", "127.0.0.1", closedPort(), 1000, PLC_ERROR_CAUSE_NETWORK_ACCESS, "getsockopt error. (ret:0 err:111)",
         ECONNREFUSED, 0},
        {"never accepted", "127.0.0.1", full.port(), 200, PLC_ERROR_CAUSE_NETWORK_TIMEOUT,
         "Socket open timeout (200 ms) [127.0.0.1:" + std::to_string(full.port()) + "]", 0, 200},
        {"a time-out of 0 only polls", "127.0.0.1", full.port(), 0, PLC_ERROR_CAUSE_NETWORK_TIMEOUT,
         "Socket open timeout (0 ms) [127.0.0.1:" + std::to_string(full.port()) + "]", 0, 0},
        {"unknown host", "no-such-host.invalid", 502, 200, PLC_ERROR_CAUSE_NETWORK_ACCESS, "Can not open socket client",
         -1, 0},
    };
    for (const Case& c : cases) {
        TcpPlcConnection connection(c.host, c.port, c.connTimeout, 500);
        PlcNetworkException storage("", PLC_ERROR_CAUSE_INTERNAL, "", 0, PlcNetworkException::CLOSE);
        const PlcNetworkException* e = as(thrown([&] { connection.connect(); }), storage);
        ASSERT_NE(e, nullptr) << c.label;
        EXPECT_EQ(e->get_error_cause(), c.cause) << c.label;
        EXPECT_EQ(e->get_operation(), PlcNetworkException::CONNECT) << c.label;
        EXPECT_EQ(e->get_host(), c.host) << c.label;
        EXPECT_EQ(e->get_port(), c.port) << c.label;
        EXPECT_EQ(e->get_timeout(), c.timeout) << c.label;
        if (!c.what.empty()) {
            EXPECT_EQ(std::string(e->what()), c.what) << c.label;
        }
        if (c.errorNo >= 0) {
            EXPECT_EQ(e->get_error_no(), c.errorNo) << c.label;
        }
        // Closed again: a send fails as on a connection never opened.
        unsigned char byte = 0;
        PlcNetworkException later("", PLC_ERROR_CAUSE_INTERNAL, "", 0, PlcNetworkException::CLOSE);
        const PlcNetworkException* l = as(thrown([&] { connection.send(&byte, 1, nullptr); }), later);
        ASSERT_NE(l, nullptr) << c.label;
        EXPECT_STREQ(l->what(), "Connection is disconnected") << c.label;
    }
}

TEST(TcpPlcConnection, ClosedConnectionRefusesSendAndReceive) {
    TcpPlcConnection connection("127.0.0.1", 1, 100, 100);
    unsigned char buffer[4] = {};
    for (bool sending : {true, false}) {
        PlcNetworkException storage("", PLC_ERROR_CAUSE_INTERNAL, "", 0, PlcNetworkException::CLOSE);
        const PlcNetworkException* e = as(thrown([&] {
                                              if (sending) connection.send(buffer, 4, nullptr);
                                              else connection.receive(buffer, 4, nullptr);
                                          }),
                                          storage);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->what(), "Connection is disconnected");
        EXPECT_EQ(e->get_error_cause(), PLC_ERROR_CAUSE_CONN_REFUSED);
        EXPECT_EQ(e->get_operation(), sending ? PlcNetworkException::SEND : PlcNetworkException::RECEIVE);
    }
}

TEST(TcpPlcConnection, AtMost1400BytesPerCall) {
    LoopbackServer server;
    std::promise<std::string> received;
    server.serve([&](int client) {
        std::string all;
        char chunk[2048];
        ssize_t n;
        while (all.size() < 1400 && (n = recv(client, chunk, sizeof chunk, 0)) > 0) all.append(chunk, n);
        received.set_value(all);
    });
    TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 1000);
    ASSERT_TRUE(connection.connect());
    std::vector<unsigned char> data(1401, 'z');
    for (bool sending : {true, false}) {
        PlcException storage("", PLC_ERROR_CAUSE_REGISTER);
        const PlcException* e = as(thrown([&] {
                                       if (sending) connection.send(data.data(), 1401, nullptr);
                                       else connection.receive(data.data(), 1401, nullptr);
                                   }),
                                   storage);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->what(), "Spec error. (buf size < 1400)");
        EXPECT_EQ(e->get_error_cause(), PLC_ERROR_CAUSE_INTERNAL);
    }
    EXPECT_EQ(connection.send(data.data(), 1400, nullptr), 1400);
    EXPECT_EQ(received.get_future().get(), std::string(1400, 'z'));
}

TEST(TcpPlcConnection, SilentPeerTimesOutTheReceive) {
    LoopbackServer server;
    server.serve([](int) {});
    TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 120);
    ASSERT_TRUE(connection.connect());
    unsigned char buffer[16];
    PlcNetworkException storage("", PLC_ERROR_CAUSE_INTERNAL, "", 0, PlcNetworkException::CLOSE);
    const PlcNetworkException* e = as(thrown([&] { connection.receive(buffer, sizeof buffer, nullptr); }), storage);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->what(), "Socket timeout");
    EXPECT_EQ(e->get_error_cause(), PLC_ERROR_CAUSE_NETWORK_TIMEOUT);
    EXPECT_EQ(e->get_timeout(), 120u);
    EXPECT_EQ(e->get_operation(), PlcNetworkException::RECEIVE);
    // The connection stays open for the owner to decide: a send still goes out.
    unsigned char byte = 1;
    EXPECT_EQ(connection.send(&byte, 1, nullptr), 1);
}

// Each receive returns what one read yields; the caller gathers the reply.
TEST(TcpPlcConnection, TrickledReplyArrivesInPieces) {
    const std::string reply = "TRICKLE";
    LoopbackServer server;
    server.serve([&](int client) {
        for (char c : reply) {
            send(client, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 1000);
    ASSERT_TRUE(connection.connect());
    std::string gathered;
    int calls = 0;
    while (gathered.size() < reply.size()) {
        unsigned char buffer[64];
        const int n = connection.receive(buffer, sizeof buffer, nullptr);
        ASSERT_GT(n, 0);
        gathered.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        ++calls;
    }
    EXPECT_EQ(gathered, reply);
    EXPECT_GT(calls, 1);
}

TEST(TcpPlcConnection, PeerClosingMidReplyGivesThePartThenZero) {
    LoopbackServer server;
    server.serve([](int client) {
        send(client, "abc", 3, MSG_NOSIGNAL);
        shutdown(client, SHUT_WR);
    });
    TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 1000);
    ASSERT_TRUE(connection.connect());
    unsigned char buffer[16];
    std::string got;
    int n;
    while ((n = connection.receive(buffer, sizeof buffer, nullptr)) > 0) got.append(reinterpret_cast<char*>(buffer), n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "abc");
}

TEST(TcpPlcConnection, PeerResettingMidReplyFailsTheReceive) {
    LoopbackServer server;
    std::promise<void> sent;
    server.serve([&](int& client) {
        char request[4];
        recv(client, request, sizeof request, 0);  // the reset must come after the client's data
        linger hard{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(client);  // with a zero linger time: a reset instead of the end of the stream
        client = -1;
        sent.set_value();
    });
    TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 1000);
    ASSERT_TRUE(connection.connect());
    unsigned char request[4] = {1, 2, 3, 4};
    ASSERT_EQ(connection.send(request, 4, nullptr), 4);
    sent.get_future().wait();
    unsigned char buffer[16];
    PlcNetworkException storage("", PLC_ERROR_CAUSE_INTERNAL, "", 0, PlcNetworkException::CLOSE);
    const PlcNetworkException* e = as(thrown([&] { connection.receive(buffer, sizeof buffer, nullptr); }), storage);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->what(), "Can not receive");
    EXPECT_EQ(e->get_error_cause(), PLC_ERROR_CAUSE_NETWORK_ACCESS);
    EXPECT_EQ(e->get_error_no(), ECONNRESET);
}

// With no time-out the receive waits until the stop event, set from another thread, ends it at
// the next slice.
TEST(TcpPlcConnection, StopEventEndsAWaitingReceive) {
    LoopbackServer server;
    server.serve([](int) {});
    TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 0);
    ASSERT_TRUE(connection.connect());
    Event stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        quorcomp_sys_event_set(stop.event);
    });
    unsigned char buffer[16];
    const auto started = std::chrono::steady_clock::now();
    PlcInterruptException storage;
    const PlcInterruptException* e = as(thrown([&] { connection.receive(buffer, sizeof buffer, stop.event); }), storage);
    stopper.join();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->what(), "");
    EXPECT_EQ(e->get_error_cause(), PLC_ERROR_CAUSE_INTERRUPT);
    // Only a receive that ignored the event would still be waiting (bound for a hung test only).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // A set event also refuses a send before it waits.
    unsigned char byte = 0;
    EXPECT_NE(as(thrown([&] { connection.send(&byte, 1, stop.event); }), storage), nullptr);
}

TEST(TcpPlcConnection, DestructorClosesAnOpenSocket) {
    LoopbackServer server;
    std::promise<ssize_t> eof;
    server.serve([&](int client) {
        char byte;
        eof.set_value(recv(client, &byte, 1, 0));  // blocks until the client's socket is closed
    });
    {
        TcpPlcConnection connection("127.0.0.1", server.port(), 1000, 1000);
        ASSERT_TRUE(connection.connect());
    }
    auto result = eof.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

TEST(TcpPlcConnection, GettersGiveTheLow16BitsOfTheTimeouts) {
    TcpPlcConnection connection("plc", 502, 70000, 65536 + 500);
    EXPECT_EQ(connection.get_host(), "plc");
    EXPECT_EQ(connection.get_port(), 502);
    EXPECT_EQ(connection.get_conn_timeout(), 70000 - 65536);
    EXPECT_EQ(connection.get_timeout(), 500);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc
