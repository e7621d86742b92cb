/*
 * A TCP port of 127.0.0.1 held for a server a test starts: the tests of
 * the engine, the query component and the PLC components share it. It
 * needs nothing of the engine, so any test may include it by its path.
 */
#ifndef CORVANTA_TESTS_PORT_RESERVATION_H
#define CORVANTA_TESTS_PORT_RESERVATION_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace porttest {

/* A port of 127.0.0.1 held for a server for as long as this object lives.
 * Its socket is bound with SO_REUSEADDR and never listens: the kernel
 * hands the port to no other bind to port 0 and no outgoing connection,
 * while a server that binds with SO_REUSEADDR too (the service server
 * does) listens on it beside it. Closed on exec: no child inherits it. */
class Reservation {
 public:
  Reservation() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd_, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd_, (sockaddr *)&a, &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Reservation() {
    if (fd_ >= 0) close(fd_);
  }
  Reservation(const Reservation &) = delete;
  Reservation &operator=(const Reservation &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace porttest

#endif /* CORVANTA_TESTS_PORT_RESERVATION_H */
