/*
 * Test helpers of the service framework: waits for a socket to become
 * ready (states, never timings: the limit only ends a test that hangs),
 * the port a socket is bound to, and a connected pair of sockets over the
 * framework's own listening and client sockets.
 */
#ifndef CORVANTA_TESTS_NET_TEST_UTIL_H
#define CORVANTA_TESTS_NET_TEST_UTIL_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "eci_socket.h"

namespace nettest {

/* True when fd became readable (or writable) before the hang limit. */
inline bool wait_ready(int fd, bool write = false, int limit_ms = 10000) {
  pollfd p{fd, (short)(write ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, limit_ms) == 1;
}

/* The port a network socket is bound to, 0 when unknown. */
inline int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, (sockaddr *)&ss, &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(((sockaddr_in *)&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(((sockaddr_in6 *)&ss)->sin6_port);
  return 0;
}

/* Accepts the connection a client started on listener; -1 on failure. */
inline int accept_one(int listener) {
  if (!wait_ready(listener)) return -1;
  return eci_socket_accept(listener);
}

/* Sends all of data through the non-blocking socket. */
inline bool send_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = eci_socket_send(fd, data.data() + done, (int)(data.size() - done));
    if (n == ECI_SOCKET_WOULD_BLOCK) {
      if (!wait_ready(fd, true)) return false;
      continue;
    }
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

/* A connected pair over IPv4 loopback: server side and client side. */
struct TcpPair {
  int listener = -1, server = -1, client = -1;
  TcpPair() {
    listener = eci_socket_open_v4("127.0.0.1", 0);
    if (listener < 0) return;
    client = eci_socket_open_client("127.0.0.1", bound_port(listener));
    if (client >= 0) server = accept_one(listener);
  }
  ~TcpPair() {
    eci_socket_close(client);
    eci_socket_close(server);
    eci_socket_close(listener);
  }
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;
  bool ok() const { return server >= 0 && client >= 0; }
};

}  // namespace nettest

#endif /* CORVANTA_TESTS_NET_TEST_UTIL_H */
