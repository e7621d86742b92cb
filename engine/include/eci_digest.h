/*
 * eci_digest.h - MD5 (RFC 1321) and the digest login of the engine
 * services.
 *
 * The login never sends or stores a password:
 *
 *   HA1      = MD5(user ":" "Corvanta" ":" password)   kept in password files
 *   HA2      = MD5("auth" ":" "/corvanta")             a constant
 *   response = MD5(HA1 ":" nonce ":" HA2)              sent with "AUTH"
 *
 * each digest written as 32 lower-case hexadecimal characters. The nonce
 * is 32 characters of a-z, A-Z, 0-9 from the kernel's random source, sent
 * in the server's greeting.
 */
#ifndef ECI_DIGEST_H
#define ECI_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_DIGEST_REALM "Corvanta"
#define ECI_DIGEST_QOP "auth"
#define ECI_DIGEST_URI "/corvanta"

#define ECI_MD5_SIZE 16       /* digest bytes */
#define ECI_DIGEST_HEX_LEN 32 /* hexadecimal form */
#define ECI_DIGEST_HEX_SIZE 33 /* with its NUL */

/* Every digest failure: missing or empty texts, a size of 32 or less, or
 * a random source that cannot be read. */
#define ECI_DIGEST_E_ARGS 11201

typedef struct ecimd5 {
    uint32_t state[4];
    uint64_t count;        /* bytes appended */
    uint8_t block[64];     /* the part of a block not yet processed */
} ecimd5_t;

void eci_md5_init(ecimd5_t *ctx);
void eci_md5_append(ecimd5_t *ctx, const void *data, size_t len);
/* Writes the 16-byte digest; the context must be initialised again before
 * another use. */
void eci_md5_finish(ecimd5_t *ctx, uint8_t digest[ECI_MD5_SIZE]);
/* eci_md5_finish, written as 32 lower-case hexadecimal characters and a
 * NUL. */
void eci_md5_finish_hex(ecimd5_t *ctx, char out[ECI_DIGEST_HEX_SIZE]);
/* The lower-case hexadecimal digest of len bytes and a NUL (33 bytes). */
void eci_md5_hex(const void *data, size_t len, char out[ECI_DIGEST_HEX_SIZE]);

/* A nonce of size - 1 characters and a NUL; size must be more than 32. */
int eci_digest_generate_nonce(char *out, int size);
/* HA1 (32 characters and a NUL); size more than 32, texts not empty. */
int eci_digest_generate_passwd(char *out, int size, const char *user, const char *passwd);
/* The response to nonce; size more than 32, texts not empty. */
int eci_digest_generate_response(char *out, int size, const char *user, const char *passwd,
                                 const char *nonce);
/* Recomputes the response from the stored HA1 and the nonce and compares
 * it with response in constant time: 1 equal, 0 not, -1 when a text is
 * null or empty. */
int eci_digest_validate_auth(const char *ha1, const char *nonce, const char *response);

/* Builds the client's login line "AUTH <user> <response> <kind>\r\n" for
 * the greeting's nonce into out; -1 (11201) when the nonce is empty or any
 * text is missing: a login is never sent without a digest. Returns the
 * line's length. */
int eci_digest_auth_line(char *out, int size, const char *user, const char *passwd,
                         const char *nonce, const char *kind);

#ifdef __cplusplus
}
#endif

#endif /* ECI_DIGEST_H */
