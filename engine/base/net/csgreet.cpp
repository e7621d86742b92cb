/*
 * The greeting that opens every service connection, built by the server
 * and unpacked by the client:
 *
 *   "*OK 200 0 41 <service> <major>.<minor>.<patch> (7.3.1)\r\n"
 *   then a frame of type 1, never compressed:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       8     frame header: mark 6, type 1, flag 0, 0, length 33
 *   8       32    the nonce, characters of a-z, A-Z and 0-9
 *   40      1     NUL
 *
 * The client signs its login with the nonce; a payload of any other shape
 * is refused rather than signed, so a damaged or hostile greeting can
 * never make the client send something weaker than a digest.
 */
#include <stdio.h>
#include <string.h>

#include "eci_csproto.h"
#include "eci_error.h"

namespace {

bool nonce_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_nonce(const char *p, int len) {
  if (p == nullptr || len != ECI_CS_NONCE_SIZE || p[ECI_CS_NONCE_LEN] != '\0') return false;
  for (int i = 0; i < ECI_CS_NONCE_LEN; ++i)
    if (!nonce_char(p[i])) return false;
  return true;
}

}  // namespace

extern "C" {

int eci_cs_greet_build(ecicsdbuf_t *buf, const char *name, int major, int minor, int patch,
                       const char *nonce) {
  if (buf == nullptr || name == nullptr || nonce == nullptr ||
      strnlen(nonce, ECI_CS_NONCE_SIZE) != ECI_CS_NONCE_LEN) {
    eci_error_set(nullptr, 0, ECI_CS_E_RES_ARGS, 0,
                  "[SV] Failed to create response message. (arguments error)", nullptr, 0);
    return -1;
  }
  char msg[ECI_CS_LINE_MAX];
  snprintf(msg, sizeof msg, "%s %d.%d.%d (%d.%d.%d)", name, major, minor, patch,
           ECI_CS_ENGINE_MAJOR, ECI_CS_ENGINE_MINOR, ECI_CS_ENGINE_PATCH);
  if (eci_cs_dbuf_set_init(buf) != 0 || eci_cs_dbuf_set_dat(buf, nonce, ECI_CS_NONCE_SIZE) != 0 ||
      eci_cs_dbuf_set_end(buf, ECI_CS_TYPE_NONCE, 0) != 0)
    return -1;
  char line[ECI_CS_LINE_MAX];
  int n = eci_sv_ccs_set_res(1, 200, 0, buf->len, msg, line, sizeof line);
  if (n < 0) return -1;
  return eci_cs_dbuf_ins_dat(buf, 0, line, n);
}

int eci_cs_greet_nonce(ecicsdbuf_t *buf, char *nonce, int size) {
  ecicsdget_t got;
  if (nonce == nullptr || size < ECI_CS_NONCE_SIZE) {
    eci_error_set(nullptr, 0, ECI_CS_E_GREETING, 0,
                  "[CL] Failed to connect. greeting error(arguments error)", nullptr, 0);
    return -1;
  }
  nonce[0] = '\0';
  bool unpacked = eci_cs_dbuf_get(buf, ECI_CS_TYPE_NONCE, &got) == 0;
  if (!unpacked || !is_nonce(got.data, got.len)) {
    eci_error_set(nullptr, 0, ECI_CS_E_GREETING, 0,
                  "[CL] Failed to connect. greeting error(invalid nonce[%d])", nullptr, 0, unpacked ? got.len : -1);
    return -1;
  }
  memcpy(nonce, got.data, ECI_CS_NONCE_SIZE);
  return 0;
}

}  // extern "C"
