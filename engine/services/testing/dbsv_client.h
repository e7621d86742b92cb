/*
 * A small database-service client for tests and the benchmark: the
 * framework's client connection, requests with their data frames, and the
 * big-endian payload fields of the service.
 */
#ifndef CORVANTA_TESTS_DBSV_CLIENT_H
#define CORVANTA_TESTS_DBSV_CLIENT_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "eci_cl.h"
#include "eci_csdbuf.h"

namespace dbsvc {

/* The client side of the service: no client thread, plain connections. */
inline const ecicldef_t kDef = {
    "dbsv", nullptr, "DBCS", 1, 0, 0, 33541, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

/* Builds a payload field by field, big-endian. */
struct Pay {
  std::string b;
  Pay &u8(uint8_t x) { b.push_back((char)x); return *this; }
  Pay &u16(uint16_t x) { return u8((uint8_t)(x >> 8)).u8((uint8_t)x); }
  Pay &u32(uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((char)(x >> s));
    return *this;
  }
  Pay &u64(uint64_t x) { return u32((uint32_t)(x >> 32)).u32((uint32_t)x); }
  Pay &dbl(double d) { uint64_t x; memcpy(&x, &d, 8); return u64(x); }
  Pay &raw(const std::string &s) { b += s; return *this; }
  Pay &raw(const void *p, size_t n) { b.append((const char *)p, n); return *this; }
};

/* Reads a reply payload; past the end it gives zeros and clears ok. */
struct Get {
  const std::string &b;
  size_t at = 0;
  bool ok = true;
  bool need(size_t n) { return ok = ok && at + n <= b.size(); }
  uint8_t u8() { return need(1) ? (uint8_t)b[at++] : 0; }
  uint16_t u16() { uint16_t hi = u8(); return (uint16_t)(hi << 8 | u8()); }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t x = 0;
    for (int i = 0; i < 4; i++) x = x << 8 | (uint8_t)b[at++];
    return x;
  }
  uint64_t u64() { uint64_t hi = u32(); return hi << 32 | u32(); }
  double dbl() { uint64_t x = u64(); double d; memcpy(&d, &x, 8); return d; }
  std::string raw(size_t n) { if (!need(n)) return ""; std::string s = b.substr(at, n); at += n; return s; }
  std::string text() { return raw(u32()); }
  size_t left() const { return b.size() - at; }
};

struct Reply {
  bool sent = false;     /* a whole reply arrived */
  bool ok = false;       /* "*OK" */
  int code = 0;
  int count = 0;         /* the engine error field */
  std::string msg;
  std::string data;      /* the payload, frame header stripped */
};

/* One connection; connect is the framework's connect string. The
 * database service's client by default; def and the frame type choose
 * another service (the key-value store: its replica client definition
 * and type 7). */
class Client {
 public:
  explicit Client(const std::string &connect, const ecicldef_t *def = &kDef, int type = ECI_CS_TYPE_DBSV)
      : type_(type) {
    cl_ = eci_cl_connect(def, connect.c_str(), nullptr);
  }
  ~Client() { if (cl_ != nullptr) eci_cl_disconnect(cl_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  bool ok() const { return cl_ != nullptr; }

  /* "CMD [args] <size>" with a frame of the payload; the size argument is
   * appended when payload is given. */
  Reply call(const std::string &cmd, const std::string *payload = nullptr) {
    if (!send(cmd, payload)) return Reply{};
    return reply();
  }
  Reply call(const std::string &cmd, const Pay &p) { return call(cmd, &p.b); }

  /* Sends a request without waiting for its reply: the server answers a
   * connection's requests in order, so requests may be sent ahead and
   * their replies read later, one reply() each, oldest first. A request's
   * failure is known only from its reply; false here means it was not
   * sent whole (the connection is then unusable). */
  bool send(const std::string &cmd, const std::string *payload = nullptr) {
    ecicsdbuf_t *buf = cl_->send;
    eci_cs_dbuf_clear(buf);
    std::string line = cmd;
    if (payload != nullptr) {
      if (eci_cs_dbuf_set_init(buf) != 0 ||
          (!payload->empty() && eci_cs_dbuf_set_dat(buf, payload->data(), (int)payload->size()) != 0) ||
          eci_cs_dbuf_set_end(buf, type_, 0) != 0)
        return false;
      line += " " + std::to_string(buf->len);
    }
    line += "\r\n";
    return eci_cl_send_request(cl_, line.c_str(), payload != nullptr ? buf : nullptr) == 0;
  }
  bool send(const std::string &cmd, const Pay &p) { return send(cmd, &p.b); }

  /* Requests built like send's but kept until flush, which writes all of
   * them at once: a client sending ahead pays one write (and the server
   * one wake-up) for a run of requests instead of one each. */
  bool queue(const std::string &cmd, const std::string *payload = nullptr) {
    std::string line = cmd;
    ecicsdbuf_t *buf = cl_->send;
    eci_cs_dbuf_clear(buf);
    if (payload != nullptr) {
      if (eci_cs_dbuf_set_init(buf) != 0 ||
          (!payload->empty() && eci_cs_dbuf_set_dat(buf, payload->data(), (int)payload->size()) != 0) ||
          eci_cs_dbuf_set_end(buf, type_, 0) != 0)
        return false;
      line += " " + std::to_string(buf->len);
    }
    queued_ += line + "\r\n";
    if (payload != nullptr) queued_.append(buf->data, (size_t)buf->len);
    nqueued_++;
    return true;
  }
  bool queue(const std::string &cmd, const Pay &p) { return queue(cmd, &p.b); }
  int queued() const { return nqueued_; }
  bool flush() {
    if (nqueued_ == 0) return true;
    bool ok = eci_cl_send_data(cl_, queued_.data(), (int)queued_.size()) == 0;
    /* The requests are outstanding as if each had gone through
     * eci_cl_send_request, so replies are read as for requests sent ahead. */
    if (ok) cl_->unread += nqueued_;
    queued_.clear();
    nqueued_ = 0;
    return ok;
  }

  /* The reply of the oldest request sent and not yet answered; sent is
   * false when none arrived whole (the error is the thread's). */
  Reply reply() {
    Reply r;
    if (eci_cl_res_read(cl_, cl_->res) != 0) return r;
    r.sent = true;
    r.ok = cl_->res->ok != 0;
    r.code = cl_->res->code;
    r.count = cl_->res->count;
    r.msg = cl_->res->msg;
    if (cl_->res->dbuf != nullptr && cl_->res->dbuf->len > ECI_CS_HDR_SIZE)
      r.data.assign(cl_->res->dbuf->data + ECI_CS_HDR_SIZE, (size_t)cl_->res->dbuf->len - ECI_CS_HDR_SIZE);
    return r;
  }
  /* Requests sent whose replies are not read yet. */
  int owed() const { return cl_->unread; }

  /* Raw bytes, for requests no well-behaved client would build. */
  bool send_raw(const std::string &bytes) { return eci_cl_send_data(cl_, bytes.data(), (int)bytes.size()) == 0; }
  Reply read() {
    Reply r;
    if (eci_cl_res_read(cl_, cl_->res) != 0) return r;
    r.sent = true;
    r.ok = cl_->res->ok != 0;
    r.code = cl_->res->code;
    r.msg = cl_->res->msg;
    return r;
  }

 private:
  ecicl_t *cl_ = nullptr;
  int type_;
  std::string queued_; /* lines and frames of requests not yet written */
  int nqueued_ = 0;
};

/* The head of a cursor reply. */
struct CurHead {
  int no = 0, kind = 0, end = 0;
  uint64_t st = 0, et = 0, intv = 0;
  uint32_t flags = 0, ncol = 0, c1 = 0, c2 = 0, records = 0;
};

inline CurHead cur_head(Get &g) {
  CurHead h;
  h.no = g.u8();
  h.kind = g.u8();
  h.end = g.u8();
  h.st = g.u64();
  h.et = g.u64();
  h.intv = g.u64();
  h.flags = g.u32();
  h.ncol = g.u32();
  h.c1 = g.u32();
  h.c2 = g.u32();
  h.records = g.u32();
  return h;
}

/* A DOPN cursor request. */
inline Pay cursor_request(const std::initializer_list<int32_t> &cols, uint64_t st, uint64_t et, uint64_t intv = 0,
                          uint32_t flags = 0) {
  Pay p;
  p.u32((uint32_t)cols.size());
  for (int32_t c : cols) p.u32((uint32_t)c);
  p.u64(st).u64(et).u64(intv).u32(flags);
  return p;
}

}  // namespace dbsvc

#endif /* CORVANTA_TESTS_DBSV_CLIENT_H */
