/*
 * Opening the service framework's sockets: listening sockets for the
 * service server and client sockets for its connections.
 *
 * Network addresses come from the system resolver and only its first
 * entry is used. A Unix-domain address is built here instead, from the
 * socket directory and the port, so that a port names the same service on
 * both transports:
 *
 *   <dir>/.s.RUZIZ.<port>      dir "/tmp" when none is given
 *
 * Listening sockets, step by step (each failure closes what exists):
 *   resolve (1001) -> socket (1002) -> SO_REUSEADDR, network only (1003)
 *   -> bind (1004) -> chmod, Unix only (1002) -> listen 5 (1005)
 *   -> non-blocking (a failure closes and fails without an error)
 */
#include "eci_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "eci_error.h"

namespace {

constexpr int kBacklog = 5;

/* The Unix-domain address of port in dir; false after recording 1002 when
 * the path is too long (nothing on the file system is touched then). */
bool unix_address(int port, const char *dir, sockaddr_un *sun) {
  if (dir == nullptr || dir[0] == '\0') dir = ECI_SOCKET_UNIX_DIR;
  char path[4096];
  int n = snprintf(path, sizeof path, "%s/.s.RUZIZ.%d", dir, port);
  if (n < 0 || n > ECI_SOCKET_UNIX_PATH_MAX) {
    eci_error_set(nullptr, 0, ECI_SOCK_E_SOCKET, 0,
                  "Failed to open socket. [unix sock path:%s is too long]", nullptr, 0,
                  path);
    return false;
  }
  memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  memcpy(sun->sun_path, path, (size_t)n + 1);
  return true;
}

/* The first resolver entry for host and port, or null after 1001. */
addrinfo *resolve(const char *host, int port, int family, int type) {
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = family;
  hints.ai_socktype = type;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, service, &hints, &res);
  if (rc != 0 || res == nullptr) {
    eci_error_set(nullptr, 0, ECI_SOCK_E_RESOLVE, 0,
                  "[SOCK] Failed to open socket. [getaddrinfo:%d]", nullptr, 0, rc);
    return nullptr;
  }
  return res;
}

int fail_open(int fd, int code, const char *text) {
  if (text != nullptr) eci_error_set(nullptr, 0, code, 0, text, nullptr, 0);
  if (fd >= 0) close(fd);
  return -1;
}

/* Socket, options, bind, listen on one address. path is the Unix socket
 * file whose bits become perm, or null for a network address. */
int listen_on(int family, const sockaddr *addr, socklen_t addrlen, const char *path, int perm) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_open(-1, ECI_SOCK_E_SOCKET, "[SOCK] Failed to open socket.[socket]");
  if (path == nullptr) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return fail_open(fd, ECI_SOCK_E_REUSE, "[SOCK] Failed to open socket.[setsockopt]");
  }
  if (bind(fd, addr, addrlen) != 0)
    return fail_open(fd, ECI_SOCK_E_BIND, "[SOCK] Failed to open socket.[bind]");
  if (path != nullptr && chmod(path, (mode_t)perm) != 0)
    return fail_open(fd, ECI_SOCK_E_SOCKET, "[SOCK] Failed to open socket.[chmod]");
  if (listen(fd, kBacklog) != 0)
    return fail_open(fd, ECI_SOCK_E_LISTEN, "[SOCK] Failed to open socket.[listen]");
  if (eci_socket_set_none_blocking(fd, 1) != 0) return fail_open(fd, 0, nullptr);
  return fd;
}

int open_network(const char *addr, int port, int family) {
  addrinfo *res = resolve(addr, port, family, SOCK_STREAM);
  if (res == nullptr) return -1;
  int fd = listen_on(res->ai_family, res->ai_addr, res->ai_addrlen, nullptr, 0);
  freeaddrinfo(res);
  return fd;
}

/* Connects fd to addr: blocking, or started without waiting for it. */
int connect_client(int fd, const addrinfo *ai, int block) {
  bool udp = ai->ai_protocol == IPPROTO_UDP;
  if (block) {
    if (!udp && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0)
      return fail_open(fd, ECI_SOCK_E_CONNECT, "Failed to open socket. [connecnt]");
    return fd;
  }
  if (eci_socket_set_none_blocking(fd, 1) != 0) return fail_open(fd, 0, nullptr);
  /* The outcome shows at the first read or write. */
  if (!udp) (void)connect(fd, ai->ai_addr, ai->ai_addrlen);
  return fd;
}

int open_client(const addrinfo *ai, int block) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return fail_open(-1, ECI_SOCK_E_SOCKET, "Failed to open socket. [socket]");
  return connect_client(fd, ai, block);
}

}  // namespace

extern "C" {

int eci_socket_init(void) { return 1; }

void eci_socket_term(void) {}

int eci_socket_open_v4(const char *addr, int port) { return open_network(addr, port, AF_INET); }

int eci_socket_open_v4_any(int port) { return open_network(nullptr, port, AF_INET); }

int eci_socket_open_v6(const char *addr, int port) { return open_network(addr, port, AF_INET6); }

int eci_socket_open_v6_any(int port) { return open_network(nullptr, port, AF_INET6); }

int eci_socket_open_unix(int port, const char *dir, int perm) {
  sockaddr_un sun;
  if (!unix_address(port, dir, &sun)) return -1;
  /* A socket file left by a process that ended without removing it. */
  (void)unlink(sun.sun_path);
  return listen_on(AF_UNIX, (const sockaddr *)&sun, sizeof sun, sun.sun_path, perm);
}

int eci_socket_open_client_opt(const char *host, int port, int type, int block) {
  addrinfo *res = resolve(host, port, AF_UNSPEC, type);
  if (res == nullptr) return -1;
  int fd = open_client(res, block);
  freeaddrinfo(res);
  return fd;
}

int eci_socket_open_client(const char *host, int port) {
  return eci_socket_open_client_opt(host, port, SOCK_STREAM, 0);
}

int eci_socket_open_client_block(const char *host, int port) {
  return eci_socket_open_client_opt(host, port, SOCK_STREAM, 1);
}

int eci_socket_open_client_unix(int port, const char *dir) {
  if (dir == nullptr) return eci_socket_open_client(nullptr, port);
  sockaddr_un sun;
  if (!unix_address(port, dir, &sun)) return -1;
  addrinfo ai;
  memset(&ai, 0, sizeof ai);
  ai.ai_family = AF_UNIX;
  ai.ai_socktype = SOCK_STREAM;
  ai.ai_addr = (sockaddr *)&sun;
  ai.ai_addrlen = sizeof sun;
  return open_client(&ai, 0);
}

}  // extern "C"
