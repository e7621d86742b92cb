/*
 * The digest login's computations (formulas in eci_digest.h): nonces,
 * HA1, responses, their check on the server, and the client's AUTH line.
 *
 * No text handled here (password, HA1, response, AUTH line) ever goes
 * into an error text or the engine log.
 */
#include <stdio.h>
#include <string.h>

#include "eci_digest.h"
#include "eci_error.h"
#include "eci_strconv.h"

namespace {

bool empty(const char *s) { return s == nullptr || s[0] == '\0'; }

int args_error(const char *what) {
  eci_error_set(nullptr, 0, ECI_DIGEST_E_ARGS, 0, "[DIGEST] Failed to %s.(arguments error)", nullptr,
                0, what);
  return -1;
}

/* MD5 of the texts joined by ":" in lower-case hexadecimal. */
void md5_joined(char out[ECI_DIGEST_HEX_SIZE], const char *a, const char *b, const char *c) {
  ecimd5_t ctx;
  eci_md5_init(&ctx);
  eci_md5_append(&ctx, a, strlen(a));
  eci_md5_append(&ctx, ":", 1);
  eci_md5_append(&ctx, b, strlen(b));
  if (c != nullptr) {
    eci_md5_append(&ctx, ":", 1);
    eci_md5_append(&ctx, c, strlen(c));
  }
  eci_md5_finish_hex(&ctx, out);
}

void response_of(char out[ECI_DIGEST_HEX_SIZE], const char *ha1, const char *nonce) {
  char ha2[ECI_DIGEST_HEX_SIZE];
  md5_joined(ha2, ECI_DIGEST_QOP, ECI_DIGEST_URI, nullptr);
  md5_joined(out, ha1, nonce, ha2);
}

/* A text that would split the login line into other arguments. */
bool has_separator(const char *s) { return strpbrk(s, " \t\r\n") != nullptr; }

}  // namespace

extern "C" {

int eci_digest_generate_nonce(char *out, int size) {
  if (out == nullptr || size <= ECI_DIGEST_HEX_LEN) return args_error("generate digest nonce");
  if (eci_str_random(out, size) != 0) {
    /* Never a weaker source: a guessable nonce lets a recorded login be
     * replayed. */
    eci_error_set(nullptr, 0, ECI_DIGEST_E_ARGS, 0,
                  "[DIGEST] Failed to generate digest nonce.(random source error)", nullptr, 0);
    return -1;
  }
  return 0;
}

int eci_digest_generate_passwd(char *out, int size, const char *user, const char *passwd) {
  if (out == nullptr || size <= ECI_DIGEST_HEX_LEN || empty(user) || empty(passwd))
    return args_error("generate digest password");
  md5_joined(out, user, ECI_DIGEST_REALM, passwd);
  return 0;
}

int eci_digest_generate_response(char *out, int size, const char *user, const char *passwd,
                                 const char *nonce) {
  if (out == nullptr || size <= ECI_DIGEST_HEX_LEN || empty(user) || empty(passwd) || empty(nonce))
    return args_error("generate digest response");
  char ha1[ECI_DIGEST_HEX_SIZE];
  md5_joined(ha1, user, ECI_DIGEST_REALM, passwd);
  response_of(out, ha1, nonce);
  memset(ha1, 0, sizeof ha1);
  return 0;
}

int eci_digest_validate_auth(const char *ha1, const char *nonce, const char *response) {
  if (empty(ha1) || empty(nonce) || empty(response))
    return args_error("validate digest authentication");
  char want[ECI_DIGEST_HEX_SIZE];
  response_of(want, ha1, nonce);
  /* Every byte is compared whatever the first difference, so the time
   * taken tells nothing about how much of a guess was right. */
  size_t n = strnlen(response, ECI_DIGEST_HEX_SIZE);
  unsigned diff = n != ECI_DIGEST_HEX_LEN;
  for (size_t i = 0; i < ECI_DIGEST_HEX_LEN; ++i)
    diff |= (unsigned)(unsigned char)want[i] ^ (unsigned char)(i < n ? response[i] : 0);
  memset(want, 0, sizeof want);
  return diff == 0 ? 1 : 0;
}

int eci_digest_auth_line(char *out, int size, const char *user, const char *passwd,
                         const char *nonce, const char *kind) {
  if (out == nullptr || empty(user) || empty(kind) || has_separator(user) || has_separator(kind))
    return args_error("generate digest response");
  char response[ECI_DIGEST_HEX_SIZE];
  if (eci_digest_generate_response(response, sizeof response, user, passwd, nonce) != 0) return -1;
  int n = snprintf(out, size > 0 ? (size_t)size : 0, "AUTH %s %s %s\r\n", user, response, kind);
  memset(response, 0, sizeof response);
  if (n < 0 || n >= size) {
    if (size > 0) out[0] = '\0';
    return args_error("generate digest response");
  }
  return n;
}

}  // extern "C"
