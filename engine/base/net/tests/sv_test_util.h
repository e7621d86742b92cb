/*
 * Test helpers of the service server: a free port, and a plain socket
 * client that speaks the protocol byte by byte (no framework code on its
 * side except the digest), so the server is exercised from outside.
 */
#ifndef CORVANTA_TESTS_SV_TEST_UTIL_H
#define CORVANTA_TESTS_SV_TEST_UTIL_H

#include <string>

#include "eci_csproto.h"
#include "eci_digest.h"
#include "eci_socket.h"
#include "net_test_util.h"
#include "port_test_util.h"

namespace svtest {

/* A port that was free a moment ago: a name of a Unix socket in a folder
 * of the test's own; a TCP server starts through
 * porttest::start_on_free_port. */
inline int free_port() { return porttest::free_port(); }

struct Reply {
  std::string line;  /* without CR LF */
  std::string data;
  bool ok = false;   /* a whole reply arrived */
};

class RawClient {
 public:
  /* TCP when host is given, else the Unix socket of port in dir. */
  RawClient(const char *host, int port, const std::string &dir) {
    fd_ = host != nullptr ? eci_socket_open_client(host, port)
                          : eci_socket_open_client_unix(port, dir.c_str());
  }
  ~RawClient() { eci_socket_close(fd_); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool send(const std::string &bytes) { return fd_ >= 0 && nettest::send_all(fd_, bytes); }
  /* Sends one byte per write. */
  bool trickle(const std::string &bytes) {
    for (char c : bytes)
      if (!send(std::string(1, c))) return false;
    return true;
  }

  /* Reads one reply line and its data. */
  Reply read() {
    Reply r;
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos)
      if (!more()) return r;
    r.line = buf_.substr(0, eol);
    ecicsrline_t parsed;
    int taken = eci_cs_res_parse(buf_.data(), (int)buf_.size(), &parsed);
    if (taken <= 0) return r;
    buf_.erase(0, (size_t)taken);
    while (buf_.size() < (size_t)parsed.size)
      if (!more()) return r;
    r.data = buf_.substr(0, (size_t)parsed.size);
    buf_.erase(0, (size_t)parsed.size);
    r.ok = true;
    return r;
  }

  /* True when the server has closed the connection (after any bytes). */
  bool closed() {
    while (more()) {
    }
    return eof_;
  }

  /* Reads the greeting and logs in; the AUTH reply line. */
  std::string login(const std::string &user, const std::string &pass,
                    const std::string &kind = "echo-client") {
    Reply g = read();
    if (!g.ok || g.data.size() != 41) return "no greeting";
    std::string nonce = g.data.substr(8, 32);
    char resp[ECI_DIGEST_HEX_SIZE];
    if (eci_digest_generate_response(resp, sizeof resp, user.c_str(), pass.c_str(), nonce.c_str()) != 0)
      return "no digest";
    send("AUTH " + user + " " + resp + " " + kind + "\r\n");
    return read().line;
  }

  int fd() const { return fd_; }

 private:
  bool more() {
    if (fd_ < 0 || eof_ || !nettest::wait_ready(fd_)) return false;
    char tmp[4096];
    int n = eci_socket_recv(fd_, tmp, sizeof tmp);
    if (n == ECI_SOCKET_WOULD_BLOCK) return true;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, (size_t)n);
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

/* A request of the echo service with its client-side data frame. */
inline std::string echo_request(const std::string &payload) {
  std::string frame(8, '\0');
  frame[0] = (char)ECI_CS_MARK_CLIENT;
  frame[1] = 1;
  uint32_t n = (uint32_t)payload.size();
  frame[4] = (char)(n >> 24);
  frame[5] = (char)(n >> 16);
  frame[6] = (char)(n >> 8);
  frame[7] = (char)n;
  frame += payload;
  return "ECHO " + std::to_string(frame.size()) + "\r\n" + frame;
}

}  // namespace svtest

#endif /* CORVANTA_TESTS_SV_TEST_UTIL_H */
