// Service round trips: "ECHO" requests carrying a 1 KiB data frame through
// the echo test service over loopback TCP (client connection, session
// thread, request reader, dispatch, reply), beside the limit, a bare echo
// of the same bytes over the same kind of sockets with no protocol at all.
// Prints microseconds per round trip of each and their ratio.
//
//   svecho_bench [--tiny]      --tiny: 1000 round trips (the CTest smoke run)
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "bench_util.h"
#include "eci_socket.h"

namespace {

constexpr int kPayload = 1024;

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

bool wait_fd(int fd, short ev) {
  pollfd p{fd, ev, 0};
  return poll(&p, 1, 10000) == 1;
}

bool send_all(int fd, const char *p, int n) {
  while (n > 0) {
    int w = eci_socket_send(fd, p, n);
    if (w == ECI_SOCKET_WOULD_BLOCK) {
      if (!wait_fd(fd, POLLOUT)) return false;
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

bool recv_all(int fd, char *p, int n) {
  while (n > 0) {
    int r = eci_socket_recv(fd, p, n);
    if (r == ECI_SOCKET_WOULD_BLOCK) {
      if (!wait_fd(fd, POLLIN)) return false;
      continue;
    }
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

/* The bare echo: the same request bytes (line and frame) go out and come
 * back, with nothing parsed. */
double bare_echo(int rounds, const std::string &request) {
  int listener = eci_socket_open_v4("127.0.0.1", 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(listener, (sockaddr *)&sa, &len);
  int n = (int)request.size();
  std::thread server([&] {
    if (!wait_fd(listener, POLLIN)) return;
    int fd = eci_socket_accept(listener);
    std::vector<char> buf((size_t)n);
    for (int i = 0; i < rounds; ++i)
      if (!recv_all(fd, buf.data(), n) || !send_all(fd, buf.data(), n)) break;
    eci_socket_close(fd);
  });
  int fd = eci_socket_open_client_block("127.0.0.1", ntohs(sa.sin_port));
  eci_socket_set_none_blocking(fd, 1);
  std::vector<char> back((size_t)n);
  double t0 = now_us();
  for (int i = 0; i < rounds; ++i)
    if (!send_all(fd, request.data(), n) || !recv_all(fd, back.data(), n)) {
      fprintf(stderr, "bare echo failed\n");
      break;
    }
  double us = (now_us() - t0) / rounds;
  eci_socket_close(fd);
  server.join();
  eci_socket_close(listener);
  return us;
}

double service_echo(int rounds, int port) {
  std::string connect = "HOST=127.0.0.1;PORT=" + std::to_string(port) + ";USER=bench;PASSWORD=bench";
  ecicl_t *cl = eci_cl_connect(&echosvc::kClDef, connect.c_str(), nullptr);
  if (cl == nullptr) {
    fprintf(stderr, "connect failed: %s\n", eci_error_msg());
    return -1;
  }
  std::vector<char> payload(kPayload, 'p');
  /* The client sends a finished frame, as a service's client does. */
  auto round = [&] {
    ecicsdbuf_t *buf = cl->send;
    eci_cs_dbuf_set_init(buf);
    eci_cs_dbuf_set_dat(buf, payload.data(), kPayload);
    eci_cs_dbuf_set_end(buf, ECI_CS_TYPE_KVS, 0);
    char line[32];
    snprintf(line, sizeof line, "ECHO %d\r\n", buf->len);
    return eci_cl_send_request(cl, line, buf) == 0 && eci_cl_res_read(cl, cl->res) == 0 && cl->res->ok &&
           cl->res->dbuf->len == kPayload + ECI_CS_HDR_SIZE;
  };
  double t0 = now_us();
  for (int i = 0; i < rounds; ++i)
    if (!round()) {
      fprintf(stderr, "service echo failed: %s\n", eci_error_msg());
      break;
    }
  double us = (now_us() - t0) / rounds;
  eci_cl_disconnect(cl);
  return us;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 && strcmp(argv[1], "--tiny") == 0 ? 1000 : 100000;
  echosvc::install();
  if (eci_cs_init() != 1) return 1;
  int port = bench_free_port();
  std::string spar = "address_v4=127.0.0.1;port_no=" + std::to_string(port) +
                     ";unix_socket_dir=/tmp;account=bench:bench";
  ecisv_t *sv = eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr);
  if (sv == nullptr) return 1;
  std::string request = "ECHO 1032\r\n" + std::string(ECI_CS_HDR_SIZE + kPayload, 'p');
  double bare = bare_echo(rounds, request);
  double service = service_echo(rounds, port);
  eci_server_stop(sv);
  eci_cs_term();
  if (service < 0) return 1;
  printf("%d round trips of a %d-byte frame over loopback TCP\n", rounds, kPayload);
  printf("  service echo (ECHO through the framework)  %8.2f us/op\n", service);
  printf("  bare echo (same bytes, no protocol)        %8.2f us/op\n", bare);
  printf("  ratio service/bare                         %8.2f (target 2.0 or less)\n", service / bare);
  return 0;
}
