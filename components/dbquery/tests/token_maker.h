// Tokens for the tests: made by hand (any header, payload, signature) or by Debian's
// python3-jwt, a client library users sign with, run as a child process.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base64url.h"
#include "http_client.h"

namespace quor::core::utils::testing {

inline std::string b64(const std::string& bytes) { return base64urlEncode(bytes.data(), bytes.size()); }

inline std::string hmacSha256(const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    static const unsigned char none = 0;
    HMAC(EVP_sha256(), key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data()),
         static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
         &size);
    return std::string(reinterpret_cast<char*>(mac), size);
}

// header "." payload "." HMAC-SHA256 under secret, all base64url without padding.
inline std::string handToken(const std::string& headerJson, const std::string& payloadJson, const std::string& secret) {
    std::string signingInput = b64(headerJson) + "." + b64(payloadJson);
    return signingInput + "." + b64(hmacSha256(secret, signingInput));
}

inline int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A payload with "exp" seconds from now and the token name.
inline std::string payload(int64_t expiresIn, const std::string& name) {
    return nlohmann::json{{"exp", nowSeconds() + expiresIn}, {"token_name", name}}.dump();
}

// One token per request {"payload": {...}, "key": text or null, "alg": "HS256" | ... | "none"},
// signed by python3-jwt.
inline std::vector<std::string> pyjwtTokens(const nlohmann::json& requests) {
    static const char* SCRIPT =
        "import json, sys, jwt\n"
        "for r in json.loads(sys.argv[1]):\n"
        "    print(jwt.encode(r['payload'], r['key'], algorithm=r['alg']))\n";
    std::string out = quor::core::interface::testing::python(SCRIPT, {requests.dump()});
    std::vector<std::string> tokens;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) tokens.push_back(line);
    return tokens;
}

}  // namespace quor::core::utils::testing
