// TCP sockets over loopback, IPv4 and IPv6: servers on system-chosen ports, non-blocking
// clients whose connection shows as writability, would-block results, peers that close, and
// the address texts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quorcomp_common.h"

namespace {

using quorcomp::testing::takeLogLines;

// Servers are opened on port 0, the system is asked which port it chose, and clients then connect,
// exchange data and close over loopback. One parameterised test runs the same exchange for IPv4
// and IPv6 with wildcard and named hosts; a plain test covers blocking clients, refused
// connections and failure lines. Since most sockets here do not block, each step first waits on a
// select set, where 0 means ready and 1 means time-out. The captured log is shared state and is
// emptied before a step whose lines are checked.
int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Ports are stored in network byte order: 8080 is 0x1F90, and read unconverted on a
    // little-endian machine it would be 0x901F, or 36895.
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// 0 once fd is ready for mode within a generous bound.
int waitFor(int fd, int mode) {
    // The set serves one wait and is disposed of before returning, so callers own nothing.
    select_t* set = quorcomp_sys_select_create();
    quorcomp_sys_select_entry(set, fd);
    select_result_t result;
    const int rc = quorcomp_sys_select_wait(set, mode, 10000, &result);
    quorcomp_sys_select_dispose(set);
    return rc;
}

// Creating an IPv6 socket can succeed on a host without the ::1 address, so only a successful bind
// counts as proof. Port 0 avoids a clash with a port in use.
bool loopbackV6() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// loopback is both the address clients connect to and the text expected back from the address
// calls; anyHost only changes how the server is bound.
struct Family {
    const char* name;
    bool v6;
    bool anyHost;
    const char* loopback;
    int family;
};

class Loopback : public ::testing::TestWithParam<Family> {};

TEST_P(Loopback, ConnectExchangeAndPeerClose) {
    const Family& f = GetParam();
    if (f.v6 && !loopbackV6()) GTEST_SKIP() << "no IPv6 loopback here";
    int server = -1;
    if (f.v6)
        server = f.anyHost ? quorcomp_socket_open_v6_any(0) : quorcomp_socket_open_v6(f.loopback, 0);
    else
        server = f.anyHost ? quorcomp_socket_open_v4_any(0) : quorcomp_socket_open_v4(f.loopback, 0);
    ASSERT_GE(server, 0);
    const int port = localPort(server);
    ASSERT_GT(port, 0);

    takeLogLines();
    // Accept reports would-block as -1 with a log line (errno 11 is EAGAIN on Linux), unlike recv
    // below, which returns -2 silently.
    EXPECT_EQ(quorcomp_socket_accept(server), -1);  // non-blocking: nobody waits yet
    auto lines = takeLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("0 Failed to accept. [accept] [errno:11 ", 0), 0u) << lines[0];

    const int client = quorcomp_socket_open_client(f.loopback, port);
    ASSERT_GE(client, 0);
    // A non-blocking connect may still be in progress; writability marks its end. The server
    // becoming readable then means a connection is queued, so accept does not fail as it did
    // above.
    ASSERT_EQ(waitFor(client, QUORCOMP_SELECT_WRITE), 0);
    ASSERT_EQ(waitFor(server, QUORCOMP_SELECT_READ), 0);
    const int accepted = quorcomp_socket_accept(server);
    ASSERT_GE(accepted, 0);

    char buf[64];
    takeLogLines();
    // -2 keeps "no data yet" apart from 0, a closed peer, and -1, an error.
    EXPECT_EQ(quorcomp_socket_recv(client, buf, sizeof buf), -2);
    EXPECT_EQ(quorcomp_socket_recv(accepted, buf, sizeof buf), -2);
    EXPECT_TRUE(takeLogLines().empty());
    // This set is kept for the wait on the peer's close further down.
    select_t* set = quorcomp_sys_select_create();
    quorcomp_sys_select_entry(set, client);
    select_result_t result;
    EXPECT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 20, &result), 1);  // time-out

    EXPECT_EQ(quorcomp_socket_send(client, "hello", 5), 5);
    ASSERT_EQ(waitFor(accepted, QUORCOMP_SELECT_READ), 0);
    ASSERT_EQ(quorcomp_socket_recv(accepted, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    char text[64];
    int family = -1;
    EXPECT_EQ(quorcomp_socket_get_client_address(accepted, text, sizeof text, &family), 1);
    EXPECT_STREQ(text, f.loopback);
    EXPECT_EQ(family, f.family);
    family = -1;
    // The client's own end also has the loopback address, because a connection to loopback is made
    // from it.
    EXPECT_EQ(quorcomp_socket_get_host_address(client, text, sizeof text, &family), 1);
    EXPECT_STREQ(text, f.loopback);
    EXPECT_EQ(family, f.family);
    EXPECT_EQ(quorcomp_socket_get_client_address(client, text, sizeof text, nullptr), 1);
    // The text is cut to the buffer's size and terminated.
    memset(text, '#', sizeof text);
    EXPECT_EQ(quorcomp_socket_get_client_address(accepted, text, 3, nullptr), 1);
    EXPECT_EQ(std::string(text, 3), std::string(f.loopback, 2) + '\0');
    EXPECT_EQ(text[3], '#');

    // The peer closes: recv reports 0, and sends end in -1 without SIGPIPE ending the process.
    quorcomp_socket_close(accepted);
    // End of stream also counts as readable, so the wait returns ready although no bytes came.
    ASSERT_EQ(quorcomp_sys_select_wait(set, QUORCOMP_SELECT_READ, 10000, &result), 0);
    EXPECT_EQ(quorcomp_socket_recv(client, buf, sizeof buf), 0);
    takeLogLines();
    ssize_t sent = 0;
    // The first send after the close may still succeed, since the failure shows only once the
    // peer's reset has arrived. The loop therefore retries up to 100 times and treats -2, a full
    // buffer, as no failure.
    for (int i = 0; i < 100 && sent >= 0; ++i) {
        sent = quorcomp_socket_send(client, "x", 1);
        if (sent == -2) sent = 0;
        if (sent >= 0) waitFor(client, QUORCOMP_SELECT_WRITE);
    }
    EXPECT_EQ(sent, -1);
    lines = takeLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("4 socket send : [fd:" + std::to_string(client) + " errno:", 0), 0u)
        << lines.back();

    quorcomp_sys_select_dispose(set);
    quorcomp_socket_close(client);
    quorcomp_socket_close(server);
    // Closing -1 has to be harmless.
    quorcomp_socket_close(-1);
}

INSTANTIATE_TEST_SUITE_P(Families, Loopback,
                         ::testing::Values(Family{"v4_any", false, true, "127.0.0.1", AF_INET},
                                           Family{"v4_host", false, false, "127.0.0.1", AF_INET},
                                           Family{"v6_any", true, true, "::1", AF_INET6},
                                           Family{"v6_host", true, false, "::1", AF_INET6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sockets, BlockingClientAndRefusals) {
    EXPECT_EQ(quorcomp_socket_init(), 1);
    const int server = quorcomp_socket_open_v4("127.0.0.1", 0);
    ASSERT_GE(server, 0);
    const int port = localPort(server);

    const int client = quorcomp_socket_open_client_block("127.0.0.1", port);
    ASSERT_GE(client, 0);
    // There is no wait before this send: the blocking client must already be connected.
    EXPECT_EQ(quorcomp_socket_send(client, "ab", 2), 2);  // connected at return
    quorcomp_socket_close(client);
    const int viaOpt = quorcomp_socket_open_client_opt("127.0.0.1", port, SOCK_STREAM, 1);
    ASSERT_GE(viaOpt, 0);
    quorcomp_socket_close(viaOpt);

    // A port where nothing listens: the blocking client fails without a log; the
    // non-blocking one returns its socket and learns the refusal from the wait.
    quorcomp_socket_close(server);
    takeLogLines();
    EXPECT_EQ(quorcomp_socket_open_client_block("127.0.0.1", port), -1);
    EXPECT_TRUE(takeLogLines().empty());
    const int refused = quorcomp_socket_open_client_opt("127.0.0.1", port, SOCK_STREAM, 0);
    ASSERT_GE(refused, 0);
    // A failed connect makes the socket writable too, so readiness alone does not prove success;
    // SO_ERROR holds the outcome.
    EXPECT_EQ(waitFor(refused, QUORCOMP_SELECT_WRITE), 0);
    int error = 0;
    socklen_t length = sizeof error;
    ASSERT_EQ(getsockopt(refused, SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, ECONNREFUSED);
    quorcomp_socket_close(refused);

    // Failures and their lines.
    takeLogLines();
    EXPECT_EQ(quorcomp_socket_open_unix("/tmp/x"), -1);
    EXPECT_EQ(quorcomp_socket_open_client_unix("/tmp/x"), -1);
    EXPECT_EQ(quorcomp_socket_open_v4("no such host.invalid", 0), -1);
    EXPECT_NE(quorcomp_socket_set_none_blocking(-1, 1), 0);
    char text[16];
    // 0x7fff is 32767, a number assumed not to be open in this process, which gives errno 9,
    // EBADF.
    EXPECT_EQ(quorcomp_socket_get_client_address(0x7fff, text, sizeof text, nullptr), 0);
    EXPECT_STREQ(text, "<unknown>");
    EXPECT_EQ(quorcomp_socket_get_host_address(0x7fff, text, 4, nullptr), 0);
    // The fallback text obeys the buffer size as well: 4 bytes hold "<un" and the NUL.
    EXPECT_STREQ(text, "<un");
    char buf[4];
    EXPECT_EQ(quorcomp_socket_recv(0x7fff, buf, sizeof buf), -1);
    const auto lines = takeLogLines();
    // One expected start per failing call, in call order; the error texts after them are left
    // open.
    const std::vector<std::string> starts = {
        "0 Failed to open socket. [unix sock is not supported] [errno:",
        "0 Failed to open socket. [unix sock is not supported] [errno:",
        "0 Failed to open socket. [getaddrinfo:",
        "0 Failed to set none blocking socket.[ioctl:-1] [errno:9 ",
        "0 Failed to get client address. [getpeername] [errno:9 ",
        "0 Failed to get host address. [getsockname] [errno:9 ",
        "4 socket recive :[fd:32767 errno:9]",
    };
    // Must be an ASSERT, because the loop indexes lines by the size of starts.
    ASSERT_EQ(lines.size(), starts.size());
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    quorcomp_socket_term();
}

}  // namespace
