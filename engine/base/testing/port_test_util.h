/*
 * TCP ports of 127.0.0.1 for the servers the tests start. A port found
 * free is free only until another process binds it: a test command run
 * beside another on the same machine may lose it between the look and the
 * server's bind. A service server names its Unix socket by its port too,
 * so it cannot be started on port 0; it is started through
 * start_on_free_port, which takes another port when the bind found the
 * one it was given taken, or given a port a Reservation holds (a server of
 * a child process, whose failure the test cannot read).
 */
#ifndef CORVANTA_TESTS_PORT_TEST_UTIL_H
#define CORVANTA_TESTS_PORT_TEST_UTIL_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "eci_error.h"
#include "eci_socket.h"
#include "error_test_util.h"
#include "port_reservation.h"

namespace porttest {

/* Tries of start_on_free_port: each loses its port only to a bind of
 * another process within a moment. */
constexpr int kStartTries = 20;

/* A port of 127.0.0.1 that was free a moment ago; -1 when none could be
 * had. */
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &n) == 0) port = ntohs(a.sin_port);
  close(fd);
  return port;
}

/* start(port) on a port free a moment ago, again on another while it
 * fails (a null or false result) with a bind or listen failure recorded in
 * the thread's error record; *port is the last port given. Any other
 * failure is returned at once, its records kept for the caller's message. */
template <class Start>
auto start_on_free_port(int *port, Start start) -> decltype(start(0)) {
  for (int tried = 1;; ++tried) {
    *port = free_port();
    eci_error_clear_all();
    auto started = start(*port);
    if (started || tried == kStartTries || !(code_recorded(ECI_SOCK_E_BIND) || code_recorded(ECI_SOCK_E_LISTEN)))
      return started;
  }
}

}  // namespace porttest

#endif /* CORVANTA_TESTS_PORT_TEST_UTIL_H */
