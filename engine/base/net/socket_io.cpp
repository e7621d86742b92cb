/*
 * Accept, send, receive and close on the service framework's sockets, and
 * the numeric texts of a connection's addresses.
 *
 * Send and receive make one system call each. Only the system's try-again
 * error becomes the would-block result; anything else, an interrupted call
 * included, is a failure, so a connection never spins on an error. Sends
 * never raise SIGPIPE: a peer that has closed gives 1012 instead of
 * killing a process that did not ignore the signal.
 */
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_socket.h"

namespace {

constexpr const char *kUnknown = "<unknown>";

int unknown_address(char *text, int size) {
  if (text != nullptr && size > 0) snprintf(text, (size_t)size, "%s", kUnknown);
  return 0;
}

using namefn = int (*)(int, sockaddr *, socklen_t *);

/* Renders the address that fn (getsockname or getpeername) gives for fd. */
int address_text(int fd, namefn fn, const char *name_fail, const char *info_fail, char *text,
                 int size, int *family) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  memset(&ss, 0, sizeof ss);
  if (fn(fd, (sockaddr *)&ss, &len) != 0) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "%s", name_fail);
    return unknown_address(text, size);
  }
  if (family != nullptr) *family = ss.ss_family;
  char host[NI_MAXHOST];
  if (getnameinfo((sockaddr *)&ss, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "%s", info_fail);
    return unknown_address(text, size);
  }
  if (text == nullptr || size <= 0) return 1;
  snprintf(text, (size_t)size, "%s", host);
  return 1;
}

}  // namespace

extern "C" {

int eci_socket_accept(int fd) {
  int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) {
    eci_error_set(nullptr, 0, ECI_SOCK_E_ACCEPT, 0, "[SOCK] Failed to accept. [accept]", nullptr, 0);
    return -1;
  }
  eci_socket_set_nodelay(c);
  return c;
}

void eci_socket_set_nodelay(int fd) {
  int on = 1;
  /* Fails harmlessly (and is ignored) on a Unix-domain socket. */
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int eci_socket_send(int fd, const void *data, int len) {
  ssize_t n = send(fd, data, len > 0 ? (size_t)len : 0, MSG_NOSIGNAL);
  if (n >= 0) return (int)n;
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return ECI_SOCKET_WOULD_BLOCK;
  eci_error_set(nullptr, 0, ECI_SOCK_E_SEND, 0, "[SOCK] socket send : [fd:%d errno:%d]", nullptr, 0,
                fd, e);
  return -1;
}

int eci_socket_send2(int fd, const void *head, int head_len, const void *data, int len) {
  iovec iov[2];
  iov[0].iov_base = const_cast<void *>(head);
  iov[0].iov_len = head_len > 0 ? (size_t)head_len : 0;
  iov[1].iov_base = const_cast<void *>(data);
  iov[1].iov_len = len > 0 ? (size_t)len : 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n >= 0) return (int)n;
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return ECI_SOCKET_WOULD_BLOCK;
  eci_error_set(nullptr, 0, ECI_SOCK_E_SEND, 0, "[SOCK] socket send : [fd:%d errno:%d]", nullptr, 0,
                fd, e);
  return -1;
}

int eci_socket_recv(int fd, void *buf, int size) {
  ssize_t n = recv(fd, buf, size > 0 ? (size_t)size : 0, 0);
  if (n >= 0) return (int)n;
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return ECI_SOCKET_WOULD_BLOCK;
  eci_error_set(nullptr, 0, ECI_SOCK_E_RECV, 0, "[SOCK] socket recive :[fd:%d errno:%d]", nullptr,
                0, fd, e);
  return -1;
}

void eci_socket_close(int fd) {
  if (fd >= 0) close(fd);
}

int eci_socket_set_none_blocking(int fd, int on) {
  int flag = on != 0 ? 1 : 0;
  int rc = ioctl(fd, FIONBIO, &flag);
  if (rc != 0)
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SOCK] Failed to set none blocking socket.[ioctl:%d]",
                  rc);
  return rc;
}

int eci_socket_get_host_address(int fd, char *text, int size, int *family) {
  return address_text(fd, getsockname, "[SOCK] Failed to get host address. [getsockname]",
                      "[SOCK] Failed to get host address. [getnameinfo]", text, size, family);
}

int eci_socket_get_client_address(int fd, char *text, int size, int *family) {
  return address_text(fd, getpeername, "[SOCK] Failed to get client address. [getpeername]",
                      "[SOCK] Failed to get client address. [getnameinfo]", text, size, family);
}

}  // extern "C"
