#include "quor_jws.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base64url.h"
#include "json_repeated_member.h"
#include "quor_exception.h"
#include "quor_time.h"

namespace quor::core::utils {

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000ULL;
constexpr uint64_t EXP_LIMIT = 4294967295ULL;

static_assert(base64urlRoom(QuorJws::HEADER_TEXT_LIMIT) == QuorJws::HEADER_BYTES);
static_assert(base64urlRoom(QuorJws::PAYLOAD_TEXT_LIMIT) == QuorJws::PAYLOAD_BYTES);
static_assert(base64urlRoom(QuorJws::SIGNATURE_TEXT_LIMIT) == QuorJws::SIGNATURE_BYTES);

// The JSON of a zero-filled buffer: its bytes up to the first zero. Strict: only white space may
// follow the value. Nullopt when it is no JSON, or when an object names a member twice: the
// parser keeps the last one, where another reader of the same token may take the first ("exp"
// or "token_name" given twice would mean two things).
template <std::size_t N>
std::optional<nlohmann::json> parseBuffer(const std::array<uint8_t, N>& buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), uint8_t{0});
    nlohmann::json value = nlohmann::json::parse(buffer.begin(), end, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(end - buffer.begin()));
    if (quor::core::findRepeatedMember(text)) return std::nullopt;
    return value;
}

// A member of an object, or null when the value is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// "exp" as a count of seconds within 0 .. 4294967295: negative numbers count as 0 (long past),
// larger ones as the limit, fractions are dropped.
uint64_t expirationSeconds(const nlohmann::json& exp) {
    if (exp.is_boolean()) return exp.get<bool>() ? 1 : 0;
    if (exp.is_number_unsigned()) return std::min<uint64_t>(exp.get<uint64_t>(), EXP_LIMIT);
    if (exp.is_number_integer()) {
        const int64_t value = exp.get<int64_t>();
        return value < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(value), EXP_LIMIT);
    }
    const double value = std::trunc(exp.get<double>());
    if (!(value > 0)) return 0;
    return value >= static_cast<double>(EXP_LIMIT) ? EXP_LIMIT : static_cast<uint64_t>(value);
}

}  // namespace

QuorJws::QuorJws(const std::string& token) {
    // Three non-empty parts joined by exactly two dots (no regular expression: a token is
    // outside input of any length).
    const std::size_t first = token.find('.');
    const std::size_t second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    if (first == 0 || second == std::string::npos || second == first + 1 || second + 1 == token.size() ||
        token.find('.', second + 1) != std::string::npos)
        throw QuorException(ErrorId::CORE_JWS_FORMAT_INVALID, token);

    headerText_ = token.substr(0, first);
    payloadText_ = token.substr(first + 1, second - first - 1);
    signatureText_ = token.substr(second + 1);

    if (headerText_.size() > HEADER_TEXT_LIMIT || payloadText_.size() > PAYLOAD_TEXT_LIMIT ||
        signatureText_.size() > SIGNATURE_TEXT_LIMIT)
        throw QuorException(ErrorId::CORE_ERROR_DECODING_JWS_BASE64, token);

    std::optional<std::size_t> signatureSize;
    if (!base64urlDecode(headerText_, header_.data(), header_.size()) ||
        !base64urlDecode(payloadText_, payload_.data(), payload_.size()) ||
        !(signatureSize = base64urlDecode(signatureText_, signature_.data(), signature_.size())))
        throw QuorException(ErrorId::CORE_ERROR_DECODING_JWS_BASE64, token);
    signatureSize_ = *signatureSize;
}

int QuorJws::validate(const std::string& secret, const std::vector<std::string>& tokenNames) const {
    if (!checkAlgorithm()) return BAD_ALGORITHM;
    if (!checkSignature(secret)) return BAD_SIGNATURE;
    if (!checkExpirationTime()) return EXPIRED;
    if (!checkToken(tokenNames)) return UNKNOWN_TOKEN;
    return VALID;
}

bool QuorJws::checkAlgorithm() const {
    std::optional<nlohmann::json> header = parseBuffer(header_);
    if (!header) throw QuorException(ErrorId::CORE_ERROR_HEADER_JSON_PARSER);
    const nlohmann::json* alg = member(*header, "alg");
    if (alg == nullptr) return false;
    if (!alg->is_string()) throw QuorException(ErrorId::CORE_ERROR_HEADER_JSON_PARSER);
    return alg->get_ref<const std::string&>() == "HS256";
}

bool QuorJws::checkSignature(const std::string& secret) const {
    // A shorter signature would be compared with its zero fill, which a MAC with zero bytes at
    // the end could match.
    if (signatureSize_ != SIGNATURE_BYTES) return false;
    std::string message;
    message.reserve(headerText_.size() + 1 + payloadText_.size());
    message += headerText_;
    message += '.';
    message += payloadText_;

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    // HMAC wants a key pointer even for an empty key.
    static const unsigned char NO_KEY = 0;
    const void* key = secret.empty() ? &NO_KEY : static_cast<const void*>(secret.data());
    const bool computed = HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
                               &macSize) != nullptr;
    const bool equal = computed && macSize == SIGNATURE_BYTES &&
                       CRYPTO_memcmp(mac, signature_.data(), SIGNATURE_BYTES) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    return equal;
}

bool QuorJws::checkExpirationTime() const {
    std::optional<nlohmann::json> payload = parseBuffer(payload_);
    if (!payload) throw QuorException(ErrorId::CORE_ERROR_PAYLOAD_JSON_PARSER);
    const nlohmann::json* exp = member(*payload, "exp");
    if (exp == nullptr) return false;
    if (!exp->is_number() && !exp->is_boolean()) throw QuorException(ErrorId::CORE_ERROR_PAYLOAD_JSON_PARSER);
    const uint64_t expires = expirationSeconds(*exp) * NANOSECONDS_PER_SECOND;
    const int64_t now = time::QuorTime::now().nanoseconds();
    return now < 0 || expires > static_cast<uint64_t>(now);
}

bool QuorJws::checkToken(const std::vector<std::string>& tokenNames) const {
    std::optional<nlohmann::json> payload = parseBuffer(payload_);
    if (!payload) throw QuorException(ErrorId::CORE_ERROR_PAYLOAD_JSON_PARSER);
    const nlohmann::json* name = member(*payload, "token_name");
    if (name == nullptr) return false;
    if (!name->is_string()) throw QuorException(ErrorId::CORE_ERROR_PAYLOAD_JSON_PARSER);
    const std::string& text = name->get_ref<const std::string&>();
    return std::find(tokenNames.begin(), tokenNames.end(), text) != tokenNames.end();
}

}  // namespace quor::core::utils
