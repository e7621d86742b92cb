/*
 * Reply and request lines of the service protocol (formats in
 * eci_csproto.h): writing a reply line, and reading reply lines (client)
 * and request lines (server) out of received bytes.
 *
 * Both readers work on the bytes as received, which need not be
 * terminated and may hold anything: they look no further than len, copy
 * into fixed fields with their bounds, and read numbers without letting
 * them wrap.
 */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "eci_csproto.h"
#include "eci_error.h"

namespace {

/* Position of the first "\r\n" in buf, or -1. */
int find_crlf(const char *buf, int len) {
  for (int i = 0; i + 1 < len; ++i)
    if (buf[i] == '\r' && buf[i + 1] == '\n') return i;
  return -1;
}

/* A decimal field [p, end): optional "-", then digits only. Values beyond
 * 32 bits become INT32_MAX or INT32_MIN. */
bool decimal(const char *p, const char *end, int32_t *out) {
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  if (p == end) return false;
  int64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (v <= (int64_t)INT32_MAX + 1) v = v * 10 + (*p - '0');
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = (int32_t)v;
  return true;
}

int bad_reply() {
  eci_error_set(nullptr, 0, ECI_CS_E_RES_FORMAT, 0, "Failed to receive data. Invalid command format",
                nullptr, 0);
  return -1;
}

__attribute__((format(printf, 3, 4))) int bad_request(char *detail, int size, const char *fmt, ...) {
  if (detail != nullptr && size > 0) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, (size_t)size, fmt, ap);
    va_end(ap);
  }
  return ECI_SVRES_BAD_REQUEST;
}

const ecicscmd_t *lookup(const char *name, const ecicscmd_t *cmds, int count) {
  for (const ecicscmd_t &c : g_ccs_cmd)
    if (memcmp(c.name, name, 5) == 0) return &c;
  for (int i = 0; cmds != nullptr && i < count; ++i)
    if (cmds[i].name != nullptr && strlen(cmds[i].name) == 4 && memcmp(cmds[i].name, name, 5) == 0)
      return &cmds[i];
  return nullptr;
}

}  // namespace

extern "C" {

int eci_sv_ccs_set_res(int ok, int code, int count, int size, const char *msg, char *out,
                       int outsize) {
  if (out == nullptr || outsize < ECI_CS_LINE_MAX) {
    eci_error_set(nullptr, 0, ECI_CS_E_RES_ARGS, 0,
                  "[SV] Failed to create response message. (arguments error)", nullptr, 0);
    return -1;
  }
  const char *status = ok ? "*OK" : "-NG";
  int n;
  if (msg != nullptr && msg[0] != '\0') {
    n = snprintf(out, (size_t)outsize, "%s %d %d %d %s\r\n", status, code, count, size, msg);
    if (n < 0 || n > ECI_CS_RES_LINE_MAX) {
      out[0] = '\0';
      eci_error_set(nullptr, 0, ECI_CS_E_RES_LONG, 0,
                    "Failed to create response message. (message to long)", nullptr, 0);
      return -1;
    }
  } else {
    n = snprintf(out, (size_t)outsize, "%s %d %d %d\r\n", status, code, count, size);
  }
  return n;
}

int eci_cs_res_parse(const char *buf, int len, ecicsrline_t *out) {
  if (buf == nullptr || out == nullptr || len <= 0) return 0;
  int end_pos = find_crlf(buf, len);
  if (end_pos < 0) return 0;
  const char *p = buf;
  const char *end = buf + end_pos;
  const char *field[4][2];
  for (auto &f : field) {
    while (p < end && *p == ' ') ++p;
    if (p == end) return bad_reply();
    f[0] = p;
    while (p < end && *p != ' ') ++p;
    f[1] = p;
  }
  int32_t num[3];
  for (int i = 0; i < 3; ++i)
    if (!decimal(field[i + 1][0], field[i + 1][1], &num[i])) return bad_reply();
  if (num[2] < 0) return bad_reply();
  out->ok = field[0][1] - field[0][0] >= 3 && memcmp(field[0][0], "*OK", 3) == 0;
  out->code = num[0];
  out->count = num[1];
  out->size = num[2];
  /* The message is what follows the blank after the size. */
  if (p < end) ++p;
  size_t m = (size_t)(end - p);
  if (m > ECI_CS_MSG_SIZE - 1) m = ECI_CS_MSG_SIZE - 1;
  memcpy(out->msg, p, m);
  out->msg[m] = '\0';
  return end_pos + 2;
}

int eci_cs_req_parse(const char *buf, int len, const ecicscmd_t *cmds, int count,
                     ecicsreqln_t *out, char *detail, int detail_size) {
  if (detail != nullptr && detail_size > 0) detail[0] = '\0';
  if (buf == nullptr || out == nullptr || len < 0)
    return bad_request(detail, detail_size, "Command format error (CR+LF not found).");
  /* The line ends at its first CR or LF; it must be a CR and an LF. */
  int eol = -1;
  for (int i = 0; i < len && i < ECI_CS_LINE_MAX; ++i)
    if (buf[i] == '\r' || buf[i] == '\n') {
      eol = i;
      break;
    }
  if (eol < 0 || (buf[eol] == '\r' && eol + 1 == len)) {
    if (len < ECI_CS_LINE_MAX) return ECI_SVRES_PENDING;
    /* No end within the longest line: it is at least one byte too long,
     * however much has arrived by now. */
    return bad_request(detail, detail_size, "Command format error(too long length:[%d]).",
                       ECI_CS_LINE_MAX + 1);
  }
  /* Only CR LF ends a line: a bare LF (or a CR before anything else) would
   * let a client and this reader disagree on where the data begins. */
  if (buf[eol] != '\r' || buf[eol + 1] != '\n')
    return bad_request(detail, detail_size, "Command format error (CR+LF not found).");
  int taken = eol + 2;
  int line_len = eol + 2;
  if (line_len > ECI_CS_LINE_MAX)
    return bad_request(detail, detail_size, "Command format error(too long length:[%d]).", line_len);
  if (line_len <= 5)
    return bad_request(detail, detail_size, "Command format error(too short length:[%d]).", line_len);
  if (memchr(buf, '\0', (size_t)eol) != nullptr)
    return bad_request(detail, detail_size, "Command format error.(invalid character)");
  memcpy(out->line, buf, (size_t)eol);
  out->line[eol] = '\0';
  out->argc = 0;
  out->code = 0;
  out->cmd = nullptr;
  out->taken = 0;
  if (out->line[4] != ' ' && out->line[4] != '\0')
    return bad_request(detail, detail_size, "Command format error.(invalid command name)");
  out->line[4] = '\0';
  const ecicscmd_t *cmd = lookup(out->line, cmds, count);
  if (cmd == nullptr) return bad_request(detail, detail_size, "Unknown command '%s'.", out->line);
  char *p = out->line + 5;
  char *end = out->line + eol;
  int argc = 0;
  while (eol > 4 && p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) *p++ = '\0';
    if (p == end) break;
    if (argc < ECI_CS_REQ_ARGS_MAX) out->argv[argc] = p;
    ++argc;
    while (p < end && *p != ' ' && *p != '\t') ++p;
  }
  if (argc > ECI_CS_REQ_ARGS_MAX)
    return bad_request(detail, detail_size, "command arguments count error[%d]. (%s)", argc,
                       out->line);
  out->argc = argc;
  out->code = cmd->code;
  out->cmd = cmd;
  out->taken = taken;
  return 0;
}

}  // extern "C"
