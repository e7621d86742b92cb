// Sockets over real loopback connections: TCP over IPv4 and IPv6, on an
// address and on all addresses, and Unix-domain sockets in a scratch
// directory; would-block, peer-closed and refused connections; the
// failure codes.
#include "eci_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "error_test_util.h"
#include "net_test_util.h"
#include "scratch_dir.h"

namespace {

using nettest::accept_one;
using nettest::bound_port;
using nettest::send_all;
using nettest::wait_ready;

/* A byte sent each way over a connected pair, then both address texts. */
void exchange(int server, int client) {
  ASSERT_TRUE(send_all(client, "ping"));
  ASSERT_TRUE(wait_ready(server));
  char buf[16] = {};
  EXPECT_EQ(eci_socket_recv(server, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  ASSERT_TRUE(send_all(server, "pong!"));
  ASSERT_TRUE(wait_ready(client));
  EXPECT_EQ(eci_socket_recv(client, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");
}

struct NetCase {
  const char *name;
  int (*open)(int port);   /* listening socket on an ephemeral port */
  const char *connect_to;  /* the client's host */
  const char *text;        /* both ends' address text */
  int family;
};

int open_v4(int port) { return eci_socket_open_v4("127.0.0.1", port); }
int open_v6(int port) { return eci_socket_open_v6("::1", port); }

class NetSockets : public ScratchTest<::testing::TestWithParam<NetCase>> {};

TEST_P(NetSockets, ConnectAcceptExchangeAndAddressTexts) {
  const NetCase &c = GetParam();
  int listener = c.open(0);
  if (listener < 0 && c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_GE(listener, 0) << eci_error_last_msg();
  int port = bound_port(listener);
  ASSERT_GT(port, 0);
  int client = eci_socket_open_client(c.connect_to, port);
  ASSERT_GE(client, 0) << eci_error_last_msg();
  int server = accept_one(listener);
  ASSERT_GE(server, 0) << eci_error_last_msg();
  exchange(server, client);

  char text[ECI_SOCKET_ADDR_SIZE];
  int family = -1;
  EXPECT_EQ(eci_socket_get_host_address(server, text, sizeof text, &family), 1);
  EXPECT_STREQ(text, c.text);
  EXPECT_EQ(family, c.family);
  EXPECT_EQ(eci_socket_get_client_address(server, text, sizeof text, nullptr), 1);
  EXPECT_STREQ(text, c.text);

  eci_socket_close(client);
  eci_socket_close(server);
  eci_socket_close(listener);
  EXPECT_EQ(eci_error_last_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, NetSockets,
    ::testing::Values(NetCase{"v4", open_v4, "127.0.0.1", "127.0.0.1", AF_INET},
                      NetCase{"v4_any", eci_socket_open_v4_any, "127.0.0.1", "127.0.0.1", AF_INET},
                      NetCase{"v6", open_v6, "::1", "::1", AF_INET6},
                      NetCase{"v6_any", eci_socket_open_v6_any, "::1", "::1", AF_INET6}),
    [](const auto &info) { return std::string(info.param.name); });

class Sockets : public ScratchTest<> {};

TEST_F(Sockets, UnixSocketReplacesStaleFileWithItsPermissionBits) {
  const int port = 33641;
  const std::string name = ".s.RUZIZ.33641";
  ASSERT_TRUE(dir_.put(name, "left by a dead process"));
  int listener = eci_socket_open_unix(port, dir_.path().c_str(), 0660);
  ASSERT_GE(listener, 0) << eci_error_last_msg();
  struct stat st;
  ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  int client = eci_socket_open_client_unix(port, dir_.path().c_str());
  ASSERT_GE(client, 0) << eci_error_last_msg();
  int server = accept_one(listener);
  ASSERT_GE(server, 0);
  exchange(server, client);

  // The family is reported; whether the system renders a host text for a
  // Unix-domain address is its own business ("localhost" on glibc).
  char text[ECI_SOCKET_ADDR_SIZE];
  int family = -1;
  int rc = eci_socket_get_client_address(server, text, sizeof text, &family);
  EXPECT_EQ(family, AF_UNIX);
  EXPECT_TRUE(rc == 1 ? text[0] != '\0' : std::string(text) == "<unknown>") << text;

  eci_socket_close(client);
  eci_socket_close(server);
  eci_socket_close(listener);
}

TEST_F(Sockets, UnixSocketWithoutDirectoryLiesInTmp) {
  // A port of our own so that parallel runs do not meet.
  const int port = 40000 + (int)(getpid() % 20000);
  const std::string path = "/tmp/.s.RUZIZ." + std::to_string(port);
  int listener = eci_socket_open_unix(port, "", 0700);
  ASSERT_GE(listener, 0) << eci_error_last_msg();
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  int client = eci_socket_open_client_unix(port, "");
  ASSERT_GE(client, 0);
  int server = accept_one(listener);
  ASSERT_GE(server, 0);
  exchange(server, client);
  eci_socket_close(client);
  eci_socket_close(server);
  eci_socket_close(listener);
  unlink(path.c_str());
}

TEST_F(Sockets, UnixPathOverLimitFailsBeforeTouchingFiles) {
  // "<dir>/.s.RUZIZ.33641" at exactly 107 characters still fits; one more does not.
  std::string base = dir_.path() + "/";
  const std::string tail = "/.s.RUZIZ.33641";
  std::string fits = base + std::string(107 - base.size() - tail.size(), 'd');
  std::string over = fits + "e";
  ASSERT_EQ((fits + tail).size(), 107u);
  ASSERT_EQ(mkdir(fits.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(over.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((over + tail).c_str(), 0700), 0);  // would be removed if touched

  EXPECT_EQ(eci_socket_open_unix(33641, over.c_str(), 0700), -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_SOCKET);
  struct stat st;
  EXPECT_EQ(stat((over + tail).c_str(), &st), 0);
  EXPECT_EQ(eci_socket_open_client_unix(33641, over.c_str()), -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_SOCKET);

  int fd = eci_socket_open_unix(33641, fits.c_str(), 0700);
  EXPECT_GE(fd, 0) << eci_error_last_msg();
  eci_socket_close(fd);
}

TEST_F(Sockets, AddressOfNonSocketIsUnknown) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  char text[ECI_SOCKET_ADDR_SIZE];
  EXPECT_EQ(eci_socket_get_client_address(p[0], text, sizeof text, nullptr), 0);
  EXPECT_STREQ(text, "<unknown>");
  char tiny[4];
  EXPECT_EQ(eci_socket_get_host_address(p[0], tiny, sizeof tiny, nullptr), 0);
  EXPECT_STREQ(tiny, "<un");
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(eci_error_last_code(), 0);  // a warning in the log, no error
}

TEST_F(Sockets, RecvTellsIdleFromClosedPeer) {
  nettest::TcpPair pair;
  ASSERT_TRUE(pair.ok());
  char buf[8];
  EXPECT_EQ(eci_socket_recv(pair.server, buf, sizeof buf), ECI_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(eci_error_last_code(), 0);
  eci_socket_close(pair.client);
  pair.client = -1;
  ASSERT_TRUE(wait_ready(pair.server));
  EXPECT_EQ(eci_socket_recv(pair.server, buf, sizeof buf), 0);
}

TEST_F(Sockets, SendFillsUpToWouldBlock) {
  nettest::TcpPair pair;
  ASSERT_TRUE(pair.ok());
  std::string chunk(65536, 'x');
  int rc = 0;
  for (int i = 0; i < 10000 && rc != ECI_SOCKET_WOULD_BLOCK; ++i)
    rc = eci_socket_send(pair.client, chunk.data(), (int)chunk.size());
  EXPECT_EQ(rc, ECI_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(eci_error_last_code(), 0);
}

TEST_F(Sockets, SendToClosedPeerFailsWithoutSignal) {
  // The test process keeps SIGPIPE's default action: a plain write would
  // end it here.
  nettest::TcpPair pair;
  ASSERT_TRUE(pair.ok());
  eci_socket_close(pair.server);
  pair.server = -1;
  std::string chunk(4096, 'x');
  int rc = 0;
  for (int i = 0; i < 1000 && rc >= 0; ++i) rc = eci_socket_send(pair.client, chunk.data(), 4096);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_SEND);
}

TEST_F(Sockets, ConnectToClosedPort) {
  int probe = eci_socket_open_v4("127.0.0.1", 0);
  ASSERT_GE(probe, 0);
  int port = bound_port(probe);
  eci_socket_close(probe);

  // Blocking: refused at once.
  EXPECT_EQ(eci_socket_open_client_block("127.0.0.1", port), -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_CONNECT);

  // Non-blocking: a descriptor, the refusal shows at the first read.
  int fd = eci_socket_open_client("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_ready(fd));
  char buf[4];
  EXPECT_EQ(eci_socket_recv(fd, buf, sizeof buf), -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_RECV);
  eci_socket_close(fd);
}

TEST_F(Sockets, ListenFailures) {
  int first = eci_socket_open_v4("127.0.0.1", 0);
  ASSERT_GE(first, 0);
  EXPECT_EQ(eci_socket_open_v4("127.0.0.1", bound_port(first)), -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_BIND);
  eci_socket_close(first);

  // An IPv6 text for an IPv4 socket is refused by the resolver.
  EXPECT_EQ(eci_socket_open_v4("::1", 0), -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_RESOLVE);

  // A directory that does not exist: nothing to bind in.
  EXPECT_EQ(eci_socket_open_unix(33641, (dir_ / "missing").c_str(), 0700), -1);
  EXPECT_EQ(last_code(), ECI_SOCK_E_BIND);
}

TEST_F(Sockets, BlockingClientAndModeSwitch) {
  int listener = eci_socket_open_v4_any(0);
  ASSERT_GE(listener, 0);
  int client = eci_socket_open_client_block("127.0.0.1", bound_port(listener));
  ASSERT_GE(client, 0) << eci_error_last_msg();
  int server = accept_one(listener);
  ASSERT_GE(server, 0);
  EXPECT_EQ(eci_socket_set_none_blocking(client, 1), 0);
  exchange(server, client);
  EXPECT_NE(eci_socket_set_none_blocking(-1, 1), 0);
  eci_socket_close(-1);  // ignored
  eci_socket_close(client);
  eci_socket_close(server);
  eci_socket_close(listener);
}

}  // namespace
