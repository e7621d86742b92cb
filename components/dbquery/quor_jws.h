// The token a client of the database query server sends in "X-quor-api-key": a JWS in compact
// form, base64url(header) "." base64url(payload) "." base64url(signature), signed with
// HMAC-SHA256 under the shared secret.
//
//   part       text limit  buffer  JSON members read
//   header     342         256     "alg": "HS256" (a string)
//   payload    342         256     "exp": seconds since 1970 (a number), "token_name" (a string)
//   signature  43          32      -
//
// A part longer than its limit does not fit its buffer and is refused before it is decoded. The
// decoded header and payload are zero-filled; their JSON is the bytes up to the first zero.
//
// validate runs the checks in this order and answers the first that fails; the payload is only
// parsed once the signature matched:
//
//   0 all passed, 1 algorithm, 2 signature, 3 expiration time, 4 token name
//
// The secret and the computed MAC never leave this class (no exception, no log line).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::core::utils {

class QuorJws {
public:
    static constexpr std::size_t HEADER_BYTES = 256;
    static constexpr std::size_t PAYLOAD_BYTES = 256;
    static constexpr std::size_t SIGNATURE_BYTES = 32;
    static constexpr std::size_t HEADER_TEXT_LIMIT = 342;
    static constexpr std::size_t PAYLOAD_TEXT_LIMIT = 342;
    static constexpr std::size_t SIGNATURE_TEXT_LIMIT = 43;

    enum Result : int { VALID = 0, BAD_ALGORITHM = 1, BAD_SIGNATURE = 2, EXPIRED = 3, UNKNOWN_TOKEN = 4 };

    // Splits and decodes the token: QuorException 22 (not three non-empty parts joined by two
    // dots) or 23 (a part too long or not base64url), each with the token as its argument.
    explicit QuorJws(const std::string& token);

    // The first failing check, or VALID; QuorException 24 or 25 for a header or payload that is
    // no JSON or holds a member of the wrong type.
    int validate(const std::string& secret, const std::vector<std::string>& tokenNames) const;

    // "alg" is exactly "HS256"; 24 for a header that is no JSON or a non-string "alg".
    bool checkAlgorithm() const;
    // The signature decodes to exactly 32 bytes equal to HMAC-SHA256(secret, header "." payload)
    // over the texts as received; compared in constant time.
    bool checkSignature(const std::string& secret) const;
    // "exp" (taken as 0 .. 4294967295 seconds, negative as 0) lies after now; 25 for a payload
    // that is no JSON or an "exp" that is no number.
    bool checkExpirationTime() const;
    // "token_name" equals one of the names; 25 for a payload that is no JSON or a non-string
    // "token_name".
    bool checkToken(const std::vector<std::string>& tokenNames) const;

private:
    std::string headerText_;
    std::string payloadText_;
    std::string signatureText_;
    std::array<uint8_t, HEADER_BYTES> header_{};
    std::array<uint8_t, PAYLOAD_BYTES> payload_{};
    std::array<uint8_t, SIGNATURE_BYTES> signature_{};
    std::size_t signatureSize_ = 0;  // decoded bytes; only a full 32 can match
};

}  // namespace quor::core::utils
